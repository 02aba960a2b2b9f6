// The modem line of one device.
//
// The lock follows the HDB UUCP convention: "LCK.." + device in the lock
// folder, holding the owner's pid as "%10d\n". It is written whole under a
// unique temporary name and then linked to the lock name, so other dial-out
// programs never see a half-written lock. Every wait on the modem is bounded
// by alarm(); the device process installs a SIGALRM handler that does not
// restart calls, so the blocked read or write returns with EINTR.

#include "Modem.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "config.h"
#include "exceptions.h"

std::string Modem::lockDir_ = "/usr/spool/uucp";
std::string Modem::devDir_ = "/dev/";
unsigned int Modem::commandTimeout_ = 5;
useconds_t Modem::initPause_ = 1001000;
useconds_t Modem::hangupPause_ = 850000;
volatile sig_atomic_t Modem::expired_ = 0;

namespace {

// "connect time" as a decimal integer; a value that does not start with a
// digit gives 0.
int leadingNumber(const std::string &text)
{
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(value);
}

void pauseMicros(useconds_t micros)
{
    struct timespec ts;
    ts.tv_sec = micros / 1000000;
    ts.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    nanosleep(&ts, nullptr);  // a signal may end it early, as it would a sleep
}

bool sameSettings(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

struct SpeedEntry {
    const char *text;
    speed_t code;
};

const SpeedEntry speeds[] = {
    {"38400", B38400}, {"19200", B19200}, {"9600", B9600}, {"4800", B4800}, {"2400", B2400},
    {"1800", B1800},   {"1200", B1200},   {"600", B600},   {"300", B300},   {"200", B200},
    {"150", B150},     {"134", B134},     {"110", B110},   {"75", B75},     {"50", B50},
};

}  // namespace

int Modem::connectTimeOf(const std::string &device)
{
    return leadingNumber(config::deviceValue(device, "connect time"));
}

Modem::Modem(const std::string &device)
    : fd_(-1),
      lockFile_(lockDir_ + "/LCK.." + device),
      device_(device),
      speed_(config::deviceValue(device, "speed")),
      number_(config::deviceValue(device, "number") + "\r"),
      init_(config::deviceValue(device, "init") + "\r"),
      modemCode_(0),
      connectTime_(connectTimeOf(device)),
      linePath_(devDir_ + device),
      template_{},
      pidText_{},
      tempFd_(-1),
      flags_(0),
      lockPid_(0),
      speedCode_(B0),
      saved_{},
      working_{},
      readBack_{},
      opened_(false),
      locked_(false),
      raw_(false)
{
}

Modem::~Modem()
{
    if (raw_)
        reset();
    release();
}

void Modem::release()
{
    closeLine();
    if (locked_) {
        ::unlink(lockFile_.c_str());
        locked_ = false;
    }
}

void Modem::closeLine()
{
    if (opened_)
        ::close(fd_);
    fd_ = -1;
    opened_ = false;
    raw_ = false;
}

void Modem::lock()
{
    linePath_ = devDir_ + device_;
    lockFile_ = lockDir_ + "/LCK.." + device_;
    const std::string tmpl = lockDir_ + "/LCK..IB.XXXXXX";
    if (tmpl.size() >= sizeof template_)
        lockFault(ENAMETOOLONG);
    std::memcpy(template_, tmpl.c_str(), tmpl.size() + 1);

    // mkstemp names and creates the file in one step, so no other file can
    // take the name between the two.
    tempFd_ = ::mkstemp(template_);
    tempFile_ = template_;
    if (tempFd_ < 0)
        lockFault(errno);
    ::fchmod(tempFd_, 0644);

    std::snprintf(pidText_, sizeof pidText_, "%10d\n", static_cast<int>(::getpid()));
    const size_t pidLength = std::strlen(pidText_);
    const ssize_t written = ::write(tempFd_, pidText_, pidLength);
    if (written != static_cast<ssize_t>(pidLength)) {
        const int error = written < 0 ? errno : ENOSPC;  // a short write: the disk is full
        ::unlink(tempFile_.c_str());
        ::close(tempFd_);
        tempFd_ = -1;
        lockFault(error);
    }
    ::close(tempFd_);
    tempFd_ = -1;

    for (;;) {
        if (::link(tempFile_.c_str(), lockFile_.c_str()) == 0)
            break;
        if (errno != EEXIST) {
            const int error = errno;
            ::unlink(tempFile_.c_str());
            lockFault(error);
        }
        lockPid_ = readlock(lockFile_);
        if (lockPid_ < 0) {
            if (errno == ENOENT)
                continue;  // the owner let it go meanwhile
            ::unlink(tempFile_.c_str());
            throw GenericFailed(EX_MODEM_FAILED, "cannot read lockfile");
        }
        if (lockPid_ == ::getpid())
            break;  // ours already, as after a ttyOpen that failed
        if (::kill(lockPid_, 0) < 0 && errno == ESRCH) {
            // Stale. A stale lock that cannot be removed is left to the next
            // try rather than spun on here.
            if (::unlink(lockFile_.c_str()) == 0 || errno == ENOENT)
                continue;
        }
        ::unlink(tempFile_.c_str());
        throw GenericFailed(EX_MODEM_FAILED, "lock not made: lock file exists");
    }
    ::unlink(tempFile_.c_str());
    locked_ = true;
}

void Modem::lockFault(int error)
{
    // Named after the lock file, which tells the administrator the folder.
    throw LockFault("Can't create lock file " + lockFile_ + ": " + std::strerror(error));
}

int Modem::readlock(const std::string &path)
{
    tempFd_ = ::open(path.c_str(), O_RDONLY);
    if (tempFd_ < 0)
        return -1;
    const ssize_t got = ::read(tempFd_, pidText_, sizeof pidText_);
    const int readErrno = errno;
    ::close(tempFd_);
    tempFd_ = -1;
    if (got < 0) {
        errno = readErrno;
        return -1;
    }

    int pid = 0;
    if (got == 4) {
        std::memcpy(&pid, pidText_, sizeof pid);  // binary lock format
    } else if (got > 0) {
        const std::string text(pidText_, static_cast<size_t>(got));
        char *end = nullptr;
        errno = 0;
        const long value = std::strtol(text.c_str(), &end, 10);
        const bool number = end != text.c_str() && errno == 0 && value >= INT_MIN && value <= INT_MAX;
        if (number)
            pid = static_cast<int>(value);
        if ((!number || value == 0) && got >= 4)
            std::memcpy(&pid, pidText_, sizeof pid);
    }
    // No owner to test: kill() would read 0 or a negative number as a
    // process group, so such a file holds no process id.
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return pid;
}

void Modem::failOpen(const std::string &reason)
{
    if (raw_)
        reset();
    closeLine();
    throw LineFault(reason, "serial line");
}

void Modem::ttyOpen()
{
    // No wait for the carrier: the modem raises it only once connected.
    fd_ = ::open(linePath_.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0) {
        const int error = errno;
        const std::string reason = "Can't open " + linePath_ + ": " + std::strerror(error);
        // Only a program holding the line exclusively goes away by itself.
        if (error == EBUSY)
            throw GenericFailed(EX_MODEM_FAILED, reason);
        throw LineFault(reason, "serial line");
    }
    opened_ = true;
    if (!::isatty(fd_))
        failOpen(device_ + " is not a tty");
    if (tty_raw() == -1)
        failOpen("Couldn't place tty " + device_ + " in RAW mode");
    raw_ = true;
    flags_ = ::fcntl(fd_, F_GETFL);
    if (flags_ < 0)
        failOpen("fcntl F_GETFL error");
    if (::fcntl(fd_, F_SETFL, flags_ & ~O_NONBLOCK) < 0)
        failOpen("fcntl F_SETFL error");
}

int Modem::tty_raw()
{
    if (::tcgetattr(fd_, &saved_) < 0)
        return -1;
    working_ = saved_;
    working_.c_iflag = IGNBRK;
    working_.c_oflag = 0;
    // 7 data bits, even parity, 1 stop bit, hardware flow control, and no
    // CLOCAL: the line follows the modem's carrier.
    working_.c_cflag = CS7 | CREAD | PARENB | HUPCL | CRTSCTS;
    working_.c_lflag = 0;
    working_.c_cc[VMIN] = 1;
    working_.c_cc[VTIME] = 0;

    const SpeedEntry *found = nullptr;
    for (const SpeedEntry &s : speeds)
        if (speed_ == s.text) {
            found = &s;
            break;
        }
    if (!found) {
        syslog(LOG_ERR, "invalid baud rate: %s", speed_.c_str());
        return -1;
    }
    speedCode_ = found->code;
    cfsetispeed(&working_, speedCode_);
    cfsetospeed(&working_, speedCode_);

    if (::tcsetattr(fd_, TCSAFLUSH, &working_) < 0)
        return -1;
    // Only a warning: a line may not take every setting (a pty keeps 8 bits).
    if (::tcgetattr(fd_, &readBack_) < 0 || !sameSettings(readBack_, working_))
        syslog(LOG_ERR, "tmp2_termios != tmp_termios\n");
    return 0;
}

void Modem::reset()
{
    ::tcsetattr(fd_, TCSANOW, &saved_);
}

int Modem::dial()
{
    alarm(commandTimeout_);
    if (::write(fd_, init_.data(), init_.size()) != static_cast<ssize_t>(init_.size())) {
        alarm(0);
        syslog(LOG_ERR, "Error writing to modem");
        return -1;
    }
    alarm(0);

    pauseMicros(initPause_);

    expired_ = 0;
    alarm(commandTimeout_);
    modemCode_ = getModemCode("OK");
    alarm(0);
    if (modemCode_ != 0) {
        syslog(LOG_ERR, "Error initializing modem");
        return -1;
    }

    alarm(commandTimeout_);
    if (::write(fd_, "ATDT ", 5) != 5) {
        syslog(LOG_ERR, "Error sending dial command to modem");
        alarm(0);
        return -1;
    }
    if (::write(fd_, number_.data(), number_.size()) != static_cast<ssize_t>(number_.size())) {
        alarm(0);
        return -1;
    }

    // A connect time of 0 arms nothing: the wait ends only with an answer,
    // a signal or a read failure.
    expired_ = 0;
    alarm(static_cast<unsigned int>(connectTime_));
    modemCode_ = getModemCode("CONNECT");
    alarm(0);
    return modemCode_;
}

int Modem::getModemCode(const char *expected)
{
    // Everything since the call began counts, the command's echo included.
    std::string text;
    sigset_t ending, waiting;
    sigemptyset(&ending);
    sigaddset(&ending, SIGALRM);
    sigaddset(&ending, SIGUSR1);
    for (;;) {
        // Block the signals that end the wait, look at the mark, then wait with
        // them unblocked in one step.
        sigprocmask(SIG_BLOCK, &ending, &waiting);
        if (expired_) {
            sigprocmask(SIG_SETMASK, &waiting, nullptr);
            return -3;
        }
        struct pollfd ready = {fd_, POLLIN, 0};
        const int polled = ::ppoll(&ready, 1, nullptr, &waiting);
        const int pollErrno = errno;
        sigprocmask(SIG_SETMASK, &waiting, nullptr);
        if (polled < 0)
            return pollErrno == EINTR ? -3 : -1;

        char c;
        const ssize_t got = ::read(fd_, &c, 1);
        if (got < 0)
            return errno == EINTR ? -3 : -1;
        if (got == 0)
            return -1;
        text += c;
        if (c == '\r') {
            if (text.find(expected) != std::string::npos)
                return 0;
            if (text.find("BUSY") != std::string::npos)
                return -2;
        }
    }
}

int Modem::hangup()
{
    struct termios t;
    if (::tcgetattr(fd_, &t) < 0)
        return -1;
    const speed_t in = cfgetispeed(&t);
    const speed_t out = cfgetospeed(&t);
    // Speed 0 drops DTR; the modem hangs up.
    cfsetispeed(&t, B0);
    cfsetospeed(&t, B0);
    ::tcsetattr(fd_, TCSANOW, &t);
    pauseMicros(hangupPause_);
    cfsetispeed(&t, in);
    cfsetospeed(&t, out);
    return ::tcsetattr(fd_, TCSANOW, &t);
}
