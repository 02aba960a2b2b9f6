// The copies a plug-in keeps of what it sent, under fixed names in the
// shared "/tmp". Another user may have put anything at such a name first: a
// link, a FIFO, a file of theirs that they can read. So the name is always
// removed and the copy created afresh, never through a link and without
// blocking, as a regular file of the device's user with mode 0600. A name
// that cannot be removed (another user's file in a sticky /tmp) only skips
// the copy, with a log line; the transaction goes on without it.
#pragma once

#include <cstddef>

namespace tolv {

class CopyFile {
public:
    explicit CopyFile(const char *path);
    ~CopyFile();
    CopyFile(const CopyFile &) = delete;
    CopyFile &operator=(const CopyFile &) = delete;

    // The copy could not be created at all (no /tmp, no room, no
    // descriptor): the plug-in's own failure to report.
    bool failed() const { return failed_; }

    // A failed write is ignored: the copy keeps what it got. Nothing is
    // written when the copy was skipped or failed.
    void append(const void *data, std::size_t length);

    void close();

private:
    int fd_ = -1;
    bool failed_ = false;
};

// A whole copy in one go: false when it could not be created at all.
bool writeCopy(const char *path, const void *data, std::size_t length);

}  // namespace tolv
