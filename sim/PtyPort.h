// The simulated serial line: a pseudo-terminal whose slave is linked at the
// path the device opens ("/dev/" + device in the sandbox) and owned by the
// user the device processes run as.
#pragma once

#include <string>

#include <sys/types.h>
#include <termios.h>

namespace sim {

class PtyPort {
public:
    PtyPort(std::string linkPath, uid_t owner, gid_t group, bool chownSlave);
    ~PtyPort();
    PtyPort(const PtyPort &) = delete;
    PtyPort &operator=(const PtyPort &) = delete;

    // Opens a pty and links its slave; the link is replaced atomically.
    void create();
    // The host hung up: drop this pty (the device's reads end) and make a new one.
    void remake();
    // The device closed the line: put sane settings back on the slave (as a
    // real line would have after a close) and wait until it is opened again.
    void waitReopen();
    // Removes the link when it still names our slave.
    void unlink();

    int master() const { return master_; }
    // A poll of the master without a hang-up: someone else holds the slave.
    void markUsed() { used_ = true; }
    const std::string &slaveName() const { return slave_; }

private:
    void restoreSane();

    std::string link_;
    uid_t owner_;
    gid_t group_;
    bool chown_;
    int master_ = -1;
    std::string slave_;
    termios sane_{};
    // Set once someone else has opened the slave since it was made or last
    // restored; a fresh slave needs nothing, and restoring it then could
    // undo the settings of a device that is opening it at that moment.
    bool used_ = false;
};

}  // namespace sim
