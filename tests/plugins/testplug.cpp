// libtestplug.so.1: a clearing house for tests, loaded by device processes like
// the real plug-ins. Its outcome is scripted per merchant by the file
// "<working dir>/<merchant>.script" (no file: approve), read at every call,
// one step per line:
//
//   approve [text]   reply 'S' with the text ("APPROVED"), authorisation "TP0001"; return 0
//   decline [text]   reply 'F' with the text ("DECLINED"); return -1
//   gate NAME        read one byte from the FIFO "<working dir>/NAME"; a
//                    signal with cancel_flag set ends the call with -2; each
//                    signal that breaks the read is logged "testplug: interrupted"
//   hold NAME        the same, but a cancel does not end the wait
//   line SECONDS     a wait of its own limit SECONDS for a byte on the line,
//                    as a plug-in waits for its host, within the exchange's
//                    limit ("transaction limit", "batch close limit")
//   crash            the device process dies at once (SIGKILL)
//   segv             the device process faults (SIGSEGV)
//   commit           a batch close reaches its commit point, as a real house's
//                    close does with its first committing byte: the device's
//                    commit hook is asked (a refusal ends the call, 'F',
//                    "Couldn't note the close"), then told the byte went; from
//                    here a gate no longer yields to a cancel
//   hangup [text]    the host ends the call: reply 'F' with the text ("HUNG
//                    UP"); return -1, committing nothing
//   cutanswer        the device's pipe to the daemon is swapped for one
//                    nobody reads: the device records the outcome and ends
//                    at its answer, which the daemon never gets
//
// A batch close that ends with approve or decline (or the script's end)
// reaches its commit point first, if no step did.
//
// Every call is logged first as "testplug: <merchant> <command letter> <amount>".
// Built a second time without the item "version" (libtestmissing.so.1), which
// a device must refuse.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "config.h"
#include "line.h"
#include "records.h"

#define TP_EXPORT __attribute__((visibility("default")))

extern "C" {
TP_EXPORT int dataBits = 7;
TP_EXPORT int stopBits = 1;
TP_EXPORT int parity = 9;
TP_EXPORT int voids = 1;
TP_EXPORT int dialVoid = 1;
TP_EXPORT int dialRefund = 0;
TP_EXPORT int dialSettle = 1;
TP_EXPORT int authRefund = 0;
#ifndef TESTPLUG_WITHOUT_VERSION
TP_EXPORT int version = 1;
#endif
TP_EXPORT int protocol = 2;
}
// commitHook and verdictHook, which the device process sets, come with the line code, as in
// the real plug-ins.

namespace {

DeviceSegment *segmentOf(transaction *t)
{
    return reinterpret_cast<DeviceSegment *>(t);
}

void setText(DeviceSegment *seg, const std::string &text)
{
    std::memset(seg->reply_text, 0, sizeof seg->reply_text);
    std::memcpy(seg->reply_text, text.data(), std::min(text.size(), sizeof seg->reply_text - 1));
}

std::string workingDir()
{
    auto it = config::GlobalConfigMap_.find("working dir");
    return it == config::GlobalConfigMap_.end() ? std::string(".") : it->second;
}

// One byte from a FIFO; -2 when a cancel ends the wait and `cancellable`.
int waitGate(DeviceSegment *seg, const std::string &name, bool cancellable)
{
    std::string path = workingDir() + "/" + name;
    int fd;
    while ((fd = open(path.c_str(), O_RDONLY)) == -1) {
        if (errno != EINTR) {
            setText(seg, "No gate " + name);
            return -1;
        }
        if (cancellable && seg->cancel_flag == 1)
            return -2;
    }
    // SIGUSR1 is let through only inside the wait, so every signal that
    // lands during it breaks it and is counted; one that came before the
    // wait shows as the flag already set.
    sigset_t usr1, saved, during;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &saved);
    during = saved;
    sigdelset(&during, SIGUSR1);
    int result = 0;
    if (seg->cancel_flag == 1)
        syslog(LOG_ERR, "testplug: interrupted");
    for (;;) {
        if (cancellable && seg->cancel_flag == 1) {
            result = -2;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ppoll(&p, 1, nullptr, &during);
        if (ready == -1 && errno == EINTR) {
            syslog(LOG_ERR, "testplug: interrupted");
            continue;
        }
        char byte;
        ssize_t n = ready == 1 ? read(fd, &byte, 1) : -1;
        if (n == 1)
            break;
        if (n == 0 || (n == -1 && errno != EINTR)) {
            setText(seg, "Gate " + name + " closed");
            result = -1;
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(fd);
    return result;
}

// Every write-only pipe of the device (its answer pipe is its only one)
// becomes a pipe without a reader.
void cutAnswer()
{
    int broken[2];
    if (pipe(broken) == -1)
        return;
    close(broken[0]);
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st {};
        if (fd == broken[1] || fstat(fd, &st) == -1 || !S_ISFIFO(st.st_mode))
            continue;
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && (flags & O_ACCMODE) == O_WRONLY)
            dup2(broken[1], fd);
    }
    close(broken[1]);
}

int run(transaction *t, int lineFd)
{
    DeviceSegment *seg = segmentOf(t);
    tolv::Line line(lineFd, &seg->cancel_flag, tolv::configuredLimit(t->command == CMD_SETTLE));
    seg->reply_code = 'F';
    std::string merchant(t->merchant, strnlen(t->merchant, sizeof t->merchant));
    syslog(LOG_ERR, "testplug: %s %c %.*s", merchant.c_str(), 'A' + t->command,
           static_cast<int>(strnlen(t->amount, sizeof t->amount)), t->amount);

    std::ifstream script(workingDir() + "/" + merchant + ".script");
    std::string text;
    bool committed = false;
    // The commit point of a close; false when the device could not note it.
    auto commit = [&] {
        if (committed || t->command != CMD_SETTLE)
            return true;
        if (commitHook && commitHook(0) != 0) {
            setText(seg, "Couldn't note the close");
            return false;
        }
        committed = true;
        if (commitHook)
            commitHook(1);
        return true;
    };
    while (std::getline(script, text)) {
        std::istringstream words(text);
        std::string step, rest;
        words >> step;
        std::getline(words >> std::ws, rest);
        if ((step == "approve" || step == "decline" || step == "commit") && !commit())
            return -1;
        if (step == "approve") {
            seg->reply_code = 'S';
            setText(seg, rest.empty() ? "APPROVED" : rest);
            std::strcpy(seg->host_reply.authorization, "TP0001");
            return 0;
        }
        if (step == "decline") {
            // A refusal read after the commit point is the host's verdict.
            if (committed)
                tolv::Line::verdict(-1);
            setText(seg, rest.empty() ? "DECLINED" : rest);
            return -1;
        }
        if (step == "hangup") {
            setText(seg, rest.empty() ? "HUNG UP" : rest);
            return -1;
        }
        if (step == "gate" || step == "hold") {
            int r = waitGate(seg, rest, step == "gate" && !committed);
            if (r != 0)
                return r;
        } else if (step == "line") {
            tolv::TimedWait wait(line, static_cast<unsigned>(std::stoul(rest)));
            (void)wait.readByte();  // whatever ends it, the script goes on
        } else if (step == "cutanswer") {
            cutAnswer();
        } else if (step == "crash") {
            kill(getpid(), SIGKILL);
        } else if (step == "segv") {
            raise(SIGSEGV);
        }
    }
    if (!commit())
        return -1;
    seg->reply_code = 'S';
    if (seg->reply_text[0] == 0)
        setText(seg, "APPROVED");
    std::strcpy(seg->host_reply.authorization, "TP0001");
    return 0;
}

int entry(transaction *t, int line)
{
    int r;
    try {
        r = run(t, line);
    } catch (...) {
        setText(segmentOf(t), "testplug internal error");
        segmentOf(t)->reply_code = 'F';
        return -1;
    }
    if (r == -2) {
        setText(segmentOf(t), "Interrupted by client");
        segmentOf(t)->reply_code = 'F';
    }
    return r;
}

}  // namespace

extern "C" TP_EXPORT int transmit(transaction *t, int line, totals *, int)
{
    return entry(t, line);
}

extern "C" TP_EXPORT int settle(transaction *t, int line, totals *, int)
{
    return entry(t, line);
}
