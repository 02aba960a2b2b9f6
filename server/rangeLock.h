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
