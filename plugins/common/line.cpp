#include "line.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "log.h"

extern "C" {
__attribute__((visibility("default"))) int (*commitHook)(int stage) = nullptr;
__attribute__((visibility("default"))) void (*verdictHook)(long long hostNet) = nullptr;
}

namespace tolv {

namespace {

timespec deadlineAfter(unsigned seconds)
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += seconds;
    return t;
}

long long nsUntil(const timespec &deadline)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec span(long long ns)
{
    return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

// Whole seconds for an alarm that fires no earlier than the deadline; 0 when
// it has passed.
unsigned alarmUntil(const timespec &deadline)
{
    long long ns = nsUntil(deadline);
    return ns <= 0 ? 0 : static_cast<unsigned>((ns + 999999999LL) / 1000000000LL);
}

// Holds the client's cancel back while a limit is armed and its call runs:
// the cancel's handler also cancels the alarm, and one landing between the
// arming and the call would leave the call without a limit.
class CancelHeld {
public:
    CancelHeld()
    {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &usr1, &old_);
    }
    ~CancelHeld()
    {
        const int saved = errno;
        ::sigprocmask(SIG_SETMASK, &old_, nullptr);  // a held cancel runs now
        errno = saved;
    }
    CancelHeld(const CancelHeld &) = delete;
    CancelHeld &operator=(const CancelHeld &) = delete;

    // The mask to wait under, with the cancel let through.
    const sigset_t *waiting() const { return &old_; }

private:
    sigset_t old_;
};

}  // namespace

Line::Line(int fd, const volatile char *cancelFlag, unsigned limitSeconds)
    : fd_(fd), cancel_(cancelFlag), limit_(limitSeconds), deadline_(deadlineAfter(limitSeconds))
{
}

timespec Line::until(unsigned seconds) const
{
    if (seconds == 0)
        return deadline_;
    const timespec own = deadlineAfter(seconds);
    return before(own, deadline_) ? own : deadline_;
}

bool Line::leaves(unsigned seconds) const { return nsUntil(deadline_) >= seconds * 1000000000LL; }

void Line::timedOut() const
{
    if (!overLogged_ && nsUntil(deadline_) <= 0) {
        overLogged_ = true;
        logErr("The exchange with the host reached its limit of %u seconds", limit_);
    }
    errno = ETIMEDOUT;
}

// The one place where the client's leaving stops what goes to the host: with
// the cancel held, the flag is read right before the first byte is handed to
// the line. Before that byte the cancel may break the wait for room (ppoll
// lets it through atomically); after it the write is the host's and runs on
// with the cancel held, under an alarm that nothing else can cancel.
ssize_t Line::writeOnce(const void *buf, std::size_t n, unsigned seconds, bool commits)
{
    const timespec deadline = until(seconds);
    const char *p = static_cast<const char *>(buf);
    std::size_t done = 0;
    int err = 0;
    bool noted = false;
    CancelHeld held;
    while (done < n) {
        if (done == 0 && gone()) {
            err = ECANCELED;
            break;
        }
        const long long ns = nsUntil(deadline);
        if (ns <= 0) {
            timedOut();
            err = ETIMEDOUT;
            break;
        }
        const timespec left = span(ns);
        pollfd room{fd_, POLLOUT, 0};
        const int ready = ::ppoll(&room, 1, &left, done == 0 ? held.waiting() : nullptr);
        if (ready < 0 && errno != EINTR) {
            err = errno;
            break;
        }
        if (ready <= 0)
            continue;  // a signal or the limit: both are tested above
        // The close is noted before its commit byte can go: a note that
        // cannot be written keeps the byte back, and the close ends here.
        const bool committing = commits && !committed_ && done == 0;
        if (committing && !noted && commitHook && commitHook(0) != 0) {
            err = EIO;
            break;
        }
        noted = noted || committing;
        ::alarm(alarmUntil(deadline));
        const ssize_t written = ::write(fd_, p + done, n - done);
        err = errno;
        ::alarm(0);
        if (written > 0) {
            // Only a byte the write handed to the line commits: a write that
            // returned none sent nothing, and the device, told no stage 1,
            // takes the close as never sent and withdraws its note.
            if (committing && commitHook)
                commitHook(1);
            if (commits)
                committed_ = true;
            done += static_cast<std::size_t>(written);
        } else if (written == 0 || err != EINTR) {
            break;
        }
        // EINTR: the limit, which the loop tests.
    }
    if (done < n)
        errno = err;
    if (done == 0 && n != 0)
        return -1;
    return static_cast<ssize_t>(done);
}

// The cancel is held for the whole drain: its handler cancels the alarm,
// which would leave tcdrain without a limit.
bool Line::drain(unsigned seconds) const
{
    const timespec deadline = until(seconds);
    CancelHeld held;
    for (;;) {
        const unsigned left = alarmUntil(deadline);
        if (left == 0) {
            timedOut();
            return false;
        }
        ::alarm(left);
        const int drained = ::tcdrain(fd_);
        const int saved = errno;
        ::alarm(0);
        if (drained == 0)
            return true;
        errno = saved;
        if (saved != EINTR)
            return false;
    }
}

TimedWait::TimedWait(Line &line, unsigned seconds) : line_(line), deadline_(line.until(seconds))
{
    ::alarm(alarmUntil(deadline_));  // none when nothing is left: the first read ends at once
}

TimedWait::~TimedWait() { ::alarm(0); }

int TimedWait::readByte()
{
    for (;;) {
        const long long ns = nsUntil(deadline_);
        if (ns <= 0) {
            expired_ = true;
            line_.timedOut();
            return -1;
        }
        const timespec left = span(ns);
        // The flag is read with the cancel held and the poll lets it
        // through atomically, so a cancel at any moment ends the wait.
        int ready, saved;
        {
            CancelHeld held;
            if (line_.gone()) {
                errno = ECANCELED;
                return -1;
            }
            pollfd p{line_.fd(), POLLIN, 0};
            ready = ::ppoll(&p, 1, &left, held.waiting());
            saved = errno;
        }
        if (ready < 0 && saved != EINTR) {
            errno = saved;
            return -1;
        }
        if (ready <= 0)
            continue;  // a signal or the limit: both are tested above
        unsigned char c = 0;
        ssize_t got = ::read(line_.fd(), &c, 1);
        if (got == 1)
            return c;
        if (got == 0)
            errno = 0;
        return -1;
    }
}

int TimedWait::waitFor(std::initializer_list<unsigned char> wanted)
{
    for (;;) {
        int c = readByte();
        if (c < 0)
            return -1;
        for (unsigned char w : wanted)
            if (c == w)
                return c;
    }
}

unsigned TimedWait::secondsLeft()
{
    unsigned left = alarmUntil(deadline_);
    if (left == 0)
        expired_ = true;
    return left;
}

ssize_t TimedWait::write(const void *buf, std::size_t n)
{
    unsigned left = secondsLeft();
    if (expired_) {
        line_.timedOut();  // the wait's limit, not a cancel
        return -1;
    }
    ssize_t written = line_.writeOnce(buf, n, left);
    int saved = errno;
    ::alarm(secondsLeft());  // the rest of the wait, as before the write
    errno = saved;
    return written;
}

std::size_t TimedWait::read(unsigned char *buf, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        int c = readByte();
        if (c < 0)
            break;
        buf[got++] = static_cast<unsigned char>(c);
    }
    return got;
}

}  // namespace tolv
