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

// How a device waits for a lock that another process may hold: until `gone`
// says its client has left, the shutdown begins (lockWaitShutdown), or
// `limit` has passed.
struct LockWait {
    std::function<bool()> gone;
    std::chrono::milliseconds limit;
};

// Whether the daemon's shutdown has begun, as a device process sees it; set
// once by the device. Every LockWait ends when it says so: a wait before the
// call must not outlast the shutdown's start.
inline std::function<bool()> lockWaitShutdown;

// Runs `attempt` (0 when the lock is taken, or the errno of the refusal) until
// it succeeds: 0; ECANCELED once the client has gone, ESHUTDOWN once the
// shutdown has begun, ETIMEDOUT past the limit, or the first refusal that is
// not a lock held elsewhere.
//
// With `block` the attempt blocks on the lock (F_OFD_SETLKW, flock without
// LOCK_NB) and returns EINTR when a signal breaks it, so the wait costs no CPU:
// the cancel signal breaks it, and a timer of the wait's own breaks it at the
// limit and once a second, which covers a cancel that came just before the
// call blocked and a shutdown, which sends no signal.
int waitForLock(const std::function<int(bool block)> &attempt, const LockWait &wait);
// The same for a lock that can only be tried: tried again after pauses that
// grow to a second.
int waitForLock(const std::function<int()> &attempt, const LockWait &wait);
