#include "line.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <unistd.h>

namespace tolv {

ssize_t Line::writeOnce(const void *buf, std::size_t n, unsigned seconds) const
{
    ::alarm(seconds);
    ssize_t written = ::write(fd_, buf, n);
    int saved = errno;
    ::alarm(0);
    errno = saved;
    return written;
}

TimedWait::TimedWait(const Line &line, unsigned seconds)
    : line_(line), limited_(seconds != 0), cancelledBefore_(line.cancelled())
{
    ::clock_gettime(CLOCK_MONOTONIC, &deadline_);
    deadline_.tv_sec += seconds;
    ::alarm(seconds);
}

TimedWait::~TimedWait() { ::alarm(0); }

int TimedWait::readByte()
{
    for (;;) {
        timespec left{};
        if (limited_) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            long long ns = (deadline_.tv_sec - now.tv_sec) * 1000000000LL + (deadline_.tv_nsec - now.tv_nsec);
            if (ns <= 0) {
                expired_ = true;
                errno = EINTR;
                return -1;
            }
            left.tv_sec = static_cast<time_t>(ns / 1000000000LL);
            left.tv_nsec = static_cast<long>(ns % 1000000000LL);
        }
        // The cancel is held back from the test of the flag until the poll,
        // so that one coming in between still breaks the poll. A cancel that
        // came during this wait but not during a poll breaks the wait as
        // soon as the line has nothing more to deliver; one that came before
        // the wait began breaks nothing.
        sigset_t usr1, old;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &usr1, &old);
        const bool broken = !cancelledBefore_ && line_.cancelled();
        const timespec none{};
        pollfd p{line_.fd(), POLLIN, 0};
        int ready = ::ppoll(&p, 1, broken ? &none : limited_ ? &left : nullptr, &old);
        const int saved = errno;
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        if (ready < 0) {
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
