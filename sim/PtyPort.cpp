#include "PtyPort.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SimLine.h"

namespace sim {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool sameSettings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

PtyPort::PtyPort(std::string linkPath, uid_t owner, gid_t group, bool chownSlave)
    : link_(std::move(linkPath)), owner_(owner), group_(group), chown_(chownSlave)
{
}

PtyPort::~PtyPort()
{
    if (master_ >= 0)
        ::close(master_);
}

void PtyPort::create()
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        fail("posix_openpt");
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        ::close(m);
        fail("grantpt/unlockpt");
    }
    const char *name = ptsname(m);
    if (name == nullptr) {
        ::close(m);
        fail("ptsname");
    }
    slave_ = name;

    // The settings of a fresh slave are the sane ones every close returns to;
    // the master reads them without opening the slave.
    if (tcgetattr(m, &sane_) != 0) {
        ::close(m);
        fail("reading the settings of " + slave_);
    }

    // Device processes run as the configured user; a new slave is root's.
    if (chown_ && (::chown(slave_.c_str(), owner_, group_) != 0 || ::chmod(slave_.c_str(), 0600) != 0)) {
        ::close(m);
        fail("giving " + slave_ + " to its user");
    }

    struct stat st{};
    if (::lstat(link_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        ::close(m);
        errno = EEXIST;
        fail(link_ + " exists and is not a link");
    }
    const std::string tmp = link_ + ".tolvsim." + std::to_string(getpid());
    ::unlink(tmp.c_str());
    if (::symlink(slave_.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        ::close(m);
        fail("linking " + link_);
    }
    if (master_ >= 0)
        ::close(master_);
    master_ = m;
}

void PtyPort::remake()
{
    int old = master_;
    master_ = -1;
    create();
    ::close(old);
}

bool PtyPort::dtrDropped() const
{
    termios t{};
    return tcgetattr(master_, &t) == 0 && cfgetospeed(&t) == B0;
}

void PtyPort::restoreSane()
{
    // Through the master, and only when something differs: the slave is
    // never opened here, so a device that opens it meanwhile keeps its own
    // settings (the window is the few instructions since the poll).
    termios now{};
    if (tcgetattr(master_, &now) == 0 && sameSettings(now, sane_))
        return;
    tcsetattr(master_, TCSANOW, &sane_);
}

void PtyPort::waitReopen()
{
    for (;;) {
        if (stopRequested)
            throw StopRequested{};
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 0) < 0) {
            sleepMs(20);
            continue;
        }
        if (p.revents & POLLHUP)
            restoreSane();  // nobody holds the slave
        else if (!dtrDropped())
            return;  // the device holds the line with DTR up
        if (p.revents & POLLIN) {
            // Leftovers of the ended session: drop them.
            char junk[256];
            if (::read(master_, junk, sizeof junk) > 0)
                continue;
        }
        // A closed pty has no open event, and the end of B0 has none either.
        sleepMs(20);
    }
}

void PtyPort::unlink()
{
    char target[512];
    ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        if (slave_ == target)
            ::unlink(link_.c_str());
    }
}

}  // namespace sim
