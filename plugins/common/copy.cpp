#include "copy.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

namespace tolv {

namespace {

// Other device processes of the protocol replace the same names: a name
// that one of them created again between our removal and our creation is
// removed once more, a few times at most.
constexpr int kAttempts = 3;

}  // namespace

CopyFile::CopyFile(const char *path)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (::unlink(path) != 0 && errno != ENOENT) {
            logErr("Couldn't replace %s (%s): copy skipped", path, std::strerror(errno));
            return;
        }
        // O_EXCL: nothing that is there already is ever opened.
        fd_ = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // The umask may have narrowed it; no wider mode is ever set.
            (void)::fchmod(fd_, 0600);
            return;
        }
        if (errno != EEXIST) {
            failed_ = true;
            return;
        }
    }
    logErr("Couldn't replace %s (%s): copy skipped", path, std::strerror(EEXIST));
}

CopyFile::~CopyFile() { close(); }

void CopyFile::append(const void *data, std::size_t length)
{
    if (fd_ < 0)
        return;
    ssize_t ignored = ::write(fd_, data, length);
    (void)ignored;
}

void CopyFile::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool writeCopy(const char *path, const void *data, std::size_t length)
{
    CopyFile copy(path);
    copy.append(data, length);
    return !copy.failed();
}

}  // namespace tolv
