#include "line.h"

#include <cerrno>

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

TimedWait::TimedWait(const Line &line, unsigned seconds) : line_(line), limited_(seconds != 0)
{
    ::clock_gettime(CLOCK_MONOTONIC, &deadline_);
    deadline_.tv_sec += seconds;
    ::alarm(seconds);
}

TimedWait::~TimedWait() { ::alarm(0); }

int TimedWait::readByte()
{
    for (;;) {
        if (line_.cancelled()) {
            errno = EINTR;
            return -1;
        }
        int timeout = -1;
        if (limited_) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = (deadline_.tv_sec - now.tv_sec) * 1000LL + (deadline_.tv_nsec - now.tv_nsec) / 1000000;
            if (left <= 0) {
                expired_ = true;
                errno = EINTR;
                return -1;
            }
            timeout = static_cast<int>(left);
        }
        pollfd p{line_.fd(), POLLIN, 0};
        int ready = ::poll(&p, 1, timeout);
        if (ready < 0)
            return -1;  // EINTR: the alarm or the client's cancel
        if (ready == 0)
            continue;  // the deadline is tested above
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
