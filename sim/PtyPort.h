// The simulated serial line: a pseudo-terminal whose slave is linked at the
// path the device opens ("/dev/" + device in the sandbox) and owned by the
// user the device processes run as.
//
// A pty has no modem-control lines, but on Linux the master reads and sets
// the slave's settings (TCGETS/TCSETS on the master act on the slave). So the
// simulator sees the device drop DTR the way a modem would, as speed B0 on
// the slave, and it puts sane settings back without opening the slave itself.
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
    // The call ended: the device closed the line or dropped DTR. Drops what
    // the ended session left unread, puts sane settings back whenever nobody
    // holds the slave (as a real line has after a close), and returns once the
    // device holds the line with DTR up, ready for the next call.
    void waitReopen();
    // Removes the link when it still names our slave.
    void unlink();

    int master() const { return master_; }
    // The device holds the slave at speed B0: it dropped DTR to hang up.
    bool dtrDropped() const;
    const std::string &slaveName() const { return slave_; }

private:
    // Only when a poll has just shown that nobody holds the slave.
    void restoreSane();

    std::string link_;
    uid_t owner_;
    gid_t group_;
    bool chown_;
    int master_ = -1;
    std::string slave_;
    termios sane_{};
};

}  // namespace sim
