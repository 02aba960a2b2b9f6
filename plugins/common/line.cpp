#include "line.h"

#include <cerrno>
#include <csignal>
#include <optional>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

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

// The cancel breaks the write only while it waits for room on the line,
// where ppoll lets it through atomically; the write itself runs with the
// cancel held, under an alarm that nothing else can cancel.
ssize_t Line::writeOnce(const void *buf, std::size_t n, unsigned seconds) const
{
    const timespec deadline = deadlineAfter(seconds);
    const char *p = static_cast<const char *>(buf);
    std::size_t done = 0;
    int err = 0;
    CancelHeld held;
    while (done < n) {
        const long long ns = nsUntil(deadline);
        if (seconds != 0 && ns <= 0) {
            err = EINTR;  // the limit
            break;
        }
        const timespec left = span(ns);
        pollfd room{fd_, POLLOUT, 0};
        const int ready = ::ppoll(&room, 1, seconds != 0 ? &left : nullptr, held.waiting());
        if (ready < 0) {
            err = errno;
            if (err == EINTR && committed_)
                continue;  // the limit is tested above
            break;  // EINTR: the client's cancel
        }
        if (ready == 0)
            continue;  // the limit, tested above
        ::alarm(seconds != 0 ? alarmUntil(deadline) : 0);
        const ssize_t written = ::write(fd_, p + done, n - done);
        err = errno;
        ::alarm(0);
        if (written > 0)
            done += static_cast<std::size_t>(written);
        else if (written == 0 || err != EINTR)
            break;
        // EINTR: the limit, which the loop tests.
    }
    if (done < n)
        errno = err;
    if (done == 0 && n != 0)
        return -1;
    return static_cast<ssize_t>(done);
}

bool Line::drain(unsigned seconds) const
{
    const timespec deadline = deadlineAfter(seconds);
    for (;;) {
        unsigned left = alarmUntil(deadline);
        if (seconds != 0 && left == 0)
            return false;
        int drained, saved;
        {
            // On a committed line the cancel breaks nothing: it is held for
            // the drain, so that it cannot take the drain's limit away.
            std::optional<CancelHeld> held;
            if (committed_)
                held.emplace();
            ::alarm(left);
            drained = ::tcdrain(fd_);
            saved = errno;
            ::alarm(0);
        }
        errno = saved;
        if (drained == 0)
            return true;
        if (saved != EINTR || !committed_)
            return false;
    }
}

TimedWait::TimedWait(const Line &line, unsigned seconds)
    : line_(line), limited_(seconds != 0), cancelledBefore_(line.cancelled()), deadline_(deadlineAfter(seconds))
{
    ::alarm(seconds);
}

TimedWait::~TimedWait() { ::alarm(0); }

int TimedWait::readByte()
{
    for (;;) {
        timespec left{};
        if (limited_) {
            long long ns = nsUntil(deadline_);
            if (ns <= 0) {
                expired_ = true;
                errno = EINTR;
                return -1;
            }
            left = span(ns);
        }
        // The cancel is held back from the test of the flag until the poll,
        // so that one coming in between still breaks the poll. A cancel that
        // came during this wait but not during a poll breaks the wait as
        // soon as the line has nothing more to deliver; one that came before
        // the wait began breaks nothing, nor does one on a committed line.
        bool broken;
        int ready, saved;
        {
            CancelHeld held;
            broken = !cancelledBefore_ && line_.interrupted();
            const timespec none{};
            pollfd p{line_.fd(), POLLIN, 0};
            ready = ::ppoll(&p, 1, broken ? &none : limited_ ? &left : nullptr, held.waiting());
            saved = errno;
        }
        if (ready < 0) {
            if (saved == EINTR && line_.committed())
                continue;  // the limit is tested above
            errno = saved;
            return -1;  // EINTR: the alarm or the client's cancel
        }
        if (ready == 0) {
            if (broken) {
                errno = EINTR;
                return -1;
            }
            continue;  // the deadline is tested above
        }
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
    if (!limited_)
        return 0;
    unsigned left = alarmUntil(deadline_);
    if (left == 0)
        expired_ = true;
    return left;
}

ssize_t TimedWait::write(const void *buf, std::size_t n)
{
    unsigned left = secondsLeft();
    if (expired_) {
        errno = ETIMEDOUT;  // the wait's limit, not a cancel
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
