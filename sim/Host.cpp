/*
 * Holds what every host shares: the recorder that appends each received message to a file, the
 * line faults played by their script word, and the factory that makes a host from a protocol name.
 */
#include "Host.h"

#include <fcntl.h>
#include <unistd.h>

#include "CalvoraHost.h"
#include "KivHost.h"
#include "VeskHost.h"

namespace sim {

void Recorder::record(int call, std::string_view bytes) const
{
    if (path_.empty())
        return;
    // The file is opened and closed again for each record, and an open that fails drops the record
    // without any error.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    std::string line = "call " + std::to_string(call) + ": " + escape(bytes) + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

void playFault(SimLine &line, const std::string &what, const std::string &stallBody)
{
    // Every branch ends in waitClosed, flood or a throw, none of which returns normally, so
    // playFault returns only for a word it does not know.
    if (what == "silent")
        line.waitClosed();
    if (what == "eot") {
        line.write(std::string(1, ctl::EOT));
        line.waitClosed();
    }
    if (what == "flood")
        line.flood('x', 10);
    if (what == "hangup")
        throw HostHangup{};
    if (what == "stall") {
        line.write(std::string(1, ctl::STX) + stallBody);
        line.waitClosed();
    }
    if (what == "drip") {
        line.write(std::string(1, ctl::STX));
        line.flood('x', 1000);
    }
}

std::unique_ptr<Host> makeHost(const std::string &name, bool verbose, const std::string &books)
{
    if (name == "kiv")
        return std::make_unique<KivHost>(verbose);
    if (name == "calvora")
        return std::make_unique<CalvoraHost>(verbose);
    if (name == "vesk")
        return std::make_unique<VeskHost>(verbose, books);
    return nullptr;
}

}  // namespace sim
