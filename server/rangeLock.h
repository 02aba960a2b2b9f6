// POSIX record locks, as the counter file and the success logs use them.
#pragma once

#include <cerrno>

#include <fcntl.h>
#include <sys/types.h>

// The lock request `type` (F_WRLCK, F_UNLCK) on `len` bytes of fd from
// `start`; a len of 0 runs to the end of the file, however it grows.
inline struct flock lockRange(short type, off_t start = 0, off_t len = 0)
{
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    return l;
}

// Sets that lock with `cmd` (F_SETLK, F_SETLKW or their F_OFD_ forms); a wait
// that a signal breaks is taken up again. False with errno set when refused.
inline bool setLock(int fd, int cmd, short type, off_t start = 0, off_t len = 0)
{
    struct flock l = lockRange(type, start, len);
    while (fcntl(fd, cmd, &l) == -1) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

#include <chrono>
#include <functional>
#include <thread>

// How a device waits for a lock that another process may hold: until `gone`
// says its client has left, or `limit` has passed. The lock is tried without
// blocking every few milliseconds: a blocking wait could sleep through the
// cancel signal (it may come just before the wait begins) and has no bound.
struct LockWait {
    std::function<bool()> gone;
    std::chrono::milliseconds limit;
};

// Runs `attempt` (0 when the lock is taken, or the errno of the refusal)
// until it succeeds: 0; ECANCELED once the client has gone, ETIMEDOUT past the
// limit, or the first refusal that is not a lock held elsewhere.
inline int waitForLock(const std::function<int()> &attempt, const LockWait &wait)
{
    auto end = std::chrono::steady_clock::now() + wait.limit;
    for (;;) {
        int error = attempt();
        if (error != EAGAIN && error != EACCES && error != EWOULDBLOCK && error != EINTR)
            return error;
        if (wait.gone && wait.gone())
            return ECANCELED;
        if (std::chrono::steady_clock::now() >= end)
            return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
