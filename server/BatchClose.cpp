#include "BatchClose.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "Log.h"

std::string BatchClose::notePath(const std::string &merchant) const
{
    return log_.workingDir_ + "." + merchant + "." + log_.protocol_ + ".close";
}

std::string BatchClose::archiveName(const std::string &merchant, char code) const
{
    std::time_t now = log_.clock_();
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d", tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
    std::string name = stamp;
    if (code == 'F')
        name += ".fail";
    // A second close in the same minute: the suffix sorts after the first
    // close's name and in the order of the closes.
    std::string base = log_.workingDir_ + merchant + "/";
    struct stat st {};
    for (int n = 2; lstat((base + name).c_str(), &st) == 0 && n < 1000; ++n) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "-%02d", n);
        name = name.substr(0, name.find('-')) + suffix;
    }
    return name;
}

bool BatchClose::replaceFile(const std::string &path, const std::string &text)
{
    // Written beside it and renamed over it: a full disk or a kill leaves
    // the old file whole or the new one, never a part of either.
    const std::string fresh = path + ".new";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd == -1)
        return false;
    bool ok = Log::writeAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    int err = errno;
    close(fd);
    if (ok && rename(fresh.c_str(), path.c_str()) == -1) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(fresh.c_str());
        errno = err;
        return false;
    }
    // The new name must reach the disk too.
    std::string folder = path.substr(0, path.rfind('/') + 1);
    int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir != -1 && fsync(dir) == 0;
    err = errno;
    if (dir != -1)
        close(dir);
    errno = err;
    return ok;
}

bool BatchClose::writeNote(const std::string &path, const Close &c)
{
    std::string text = std::string(1, c.code) + " " + std::to_string(c.transactionNumber) + " " +
                       std::to_string(c.batchNumber) + " " + c.name + " " + (c.copied ? "copied" : "answered") + "\n";
    return replaceFile(path, text);
}

BatchClose::NoteRead BatchClose::readNote(const std::string &path, Close &c)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return errno == ENOENT ? NoteRead::none : NoteRead::unreadable;
    char buf[256] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    int err = errno;
    close(fd);
    if (n < 0) {
        errno = err;
        return NoteRead::unreadable;
    }
    if (n == 0)
        return NoteRead::empty;
    char code = 0, name[200] = {}, state[16] = {};
    int transactionNumber = 0, batchNumber = 0;
    if (std::sscanf(buf, "%c %d %d %199s %15s", &code, &transactionNumber, &batchNumber, name, state) != 5 ||
        std::strchr(name, '/') || name[0] == '.')
        return NoteRead::damaged;
    c = {code, transactionNumber, batchNumber, name, std::strcmp(state, "copied") == 0};
    return NoteRead::read;
}

void BatchClose::note()
{
    const transaction &rq = log_.segment_->request;
    std::string merchant(rq.merchant, strnlen(rq.merchant, sizeof rq.merchant));
    auto it = log_.merchantInfoMap_.find(merchant);
    close_.reset();
    noted_ = false;
    if (it == log_.merchantInfoMap_.end())
        return;
    const totals *t = it->second.totals;
    Close c;
    c.code = static_cast<char>(log_.segment_->reply_code & 0xff);
    c.transactionNumber = t->transaction_number;
    c.batchNumber = t->batch_number;
    c.name = archiveName(merchant, c.code);
    noted_ = writeNote(notePath(merchant), c);
    if (!noted_) {
        syslog(LOG_ERR, "Couldn't note the batch close of merchant %s (%s)", merchant.c_str(),
               std::strerror(errno));
        unlink(notePath(merchant).c_str());
    }
    close_ = c;
}

void BatchClose::record(const std::string &merchant, const merchantInfo &info)
{
    // Noted by the device as soon as the host answered; noted here when
    // the close comes another way.
    if (!close_)
        note();
    Close c = *close_;
    bool noted = noted_;
    close_.reset();
    Log::MerchantLock lock(info.successFd);
    if (!lock.held()) {
        syslog(LOG_ERR, "Couldn't lock the files of merchant %s for settlement (%s)",
               merchant.c_str(), std::strerror(lock.error()));
        unarchived(merchant, c, noted, std::string("the merchant's files cannot be locked: ") +
                                               std::strerror(lock.error()));
        return;
    }
    log_.giveArchiveRoom();
    std::string why;
    if (!settle(merchant, info, c, noted, why))
        unarchived(merchant, c, noted, why);
}

bool BatchClose::finishPending(const std::string &merchant, merchantInfo &info)
{
    std::string path = notePath(merchant);
    struct stat st {};
    if (lstat(path.c_str(), &st) == -1)
        return true;  // none pending
    // The device that noted a close holds the merchant until it has archived
    // it or failed to: a lock to be had means nobody is at it any more.
    Log::MerchantLock lock(info.successFd, false);
    if (!lock.held())
        return true;
    Close c;
    NoteRead found = readNote(path, c);
    switch (found) {
    case NoteRead::read:
        break;
    case NoteRead::none:
        return true;  // completed meanwhile
    case NoteRead::unreadable:
        syslog(LOG_ERR, "SERIOUS: the note %s of an unfinished batch close of merchant %s cannot be read (%s). "
                        "Archive and reset the batch it names by hand, then remove the note.",
               path.c_str(), merchant.c_str(), std::strerror(errno));
        return false;
    case NoteRead::empty:
    case NoteRead::damaged:
        syslog(LOG_ERR, "SERIOUS: the note %s of an unfinished batch close of merchant %s is %s. "
                        "Archive and reset the batch it names by hand, then remove the note.",
               path.c_str(), merchant.c_str(), found == NoteRead::empty ? "empty" : "damaged");
        return false;
    }
    // Reset already: only the note was left.
    if (info.totals->batch_number != c.batchNumber) {
        unlink(path.c_str());
        return true;
    }
    std::string why;
    if (!settle(merchant, info, c, true, why)) {
        unarchived(merchant, c, true, why);
        return false;
    }
    syslog(LOG_ERR, "Batch close of merchant %s (reply code %c) completed from its note: archived in %s%s/%s",
           merchant.c_str(), c.code, log_.workingDir_.c_str(), merchant.c_str(), c.name.c_str());
    return true;
}

void BatchClose::unarchived(const std::string &merchant, const Close &c, bool noted, const std::string &why)
{
    if (noted) {
        syslog(LOG_ERR,
               "SERIOUS: batch close of merchant %s (reply code %c) not archived: %s. Its batch stays in the live "
               "logs; once the cause is mended, the merchant's next transaction or the next start of a device "
               "archives and resets it from the note %s. Do not close this batch again before.",
               merchant.c_str(), c.code, why.c_str(), notePath(merchant).c_str());
    } else {
        syslog(LOG_ERR,
               "SERIOUS: batch close of merchant %s (reply code %c) not archived: %s; no note of it could be kept. "
               "By hand, before the merchant's next transaction: copy its success, errors and totals files into "
               "%s%s/%s, empty both logs, and set the totals to zero with transaction number %d and batch number %d.",
               merchant.c_str(), c.code, why.c_str(), log_.workingDir_.c_str(), merchant.c_str(), c.name.c_str(),
               c.transactionNumber, Log::following(c.batchNumber));
    }
}

bool BatchClose::settle(const std::string &merchant, const merchantInfo &info, Close &c, bool noted, std::string &why)
{
    const std::string note = notePath(merchant);
    std::string merchantDir = log_.workingDir_ + merchant;
    struct stat st {};
    if (stat(merchantDir.c_str(), &st) == -1 && mkdir(merchantDir.c_str(), 0760) == -1) {
        why = "Couldn't make logging dir " + merchantDir + " (" + std::strerror(errno) + ")";
        syslog(LOG_ERR, "Couldn't make logging dir %s(%s) - VERY BAD -", merchantDir.c_str(), std::strerror(errno));
        return false;
    }
    std::string dir = merchantDir + "/" + c.name;
    if (!c.copied) {
        // A noted name was new when it was chosen: a folder of that name is
        // what an earlier attempt at this close left, and is filled anew.
        if (mkdir(dir.c_str(), 0760) == -1 && !(noted && errno == EEXIST)) {
            why = "Couldn't make logging dir " + dir + " (" + std::strerror(errno) + ")";
            syslog(LOG_ERR, "Couldn't make logging dir %s(%s) - VERY BAD -", dir.c_str(), std::strerror(errno));
            return false;
        }
        for (const char *kind : {"success", "errors", "totals"})
            if (noted)
                unlink((dir + "/" + kind).c_str());
        if (copy(info.successFd, dir + "/success") == -1 || copy(info.errorsFd, dir + "/errors") == -1 ||
            copy(info.totalsFd, dir + "/totals") == -1) {
            why = "the copies into " + dir + " could not be made";
            return false;
        }
        c.copied = true;
        // Once the logs are emptied, the copies are the batch: an attempt
        // after a crash must not take them again.
        if (noted && !writeNote(note, c)) {
            why = std::string("the note ") + note + " could not be brought up to date (" + std::strerror(errno) + ")";
            return false;
        }
    }

    if (ftruncate(info.successFd, 0) == -1) {
        why = std::string("Error truncating success file (") + std::strerror(errno) + ")";
        syslog(LOG_ERR,
               "Error truncating success file:%s (SERIOUS). Settlement has completed successfully, but it "
               "will probably fail next time as there are problems with your success file for merchant %s",
               std::strerror(errno), merchant.c_str());
        return false;
    }
    if (ftruncate(info.errorsFd, 0) == -1)
        syslog(LOG_ERR, "Error truncating error file:%s (MINOR) for merchant %s. (Settlement has completed successfully)",
               std::strerror(errno), merchant.c_str());
    // The truncation freed the room that sales in their calls on other devices
    // took beyond the logs' ends: take it again. Where it cannot be had, the
    // sale's record is written as before.
    for (int fd : {info.successFd, info.errorsFd})
        (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(log_.roomBytes_));

    totals *t = info.totals;
    std::memset(t, 0, sizeof *t);
    t->transaction_number = c.transactionNumber;
    t->batch_number = Log::following(c.batchNumber);
    if (noted) {
        // The reset reaches the file before the note goes.
        msync(t, sizeof *t, MS_SYNC);
        unlink(note.c_str());
    }
    return true;
}

int BatchClose::copy(int fd, const std::string &path)
{
    int out = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
    if (out == -1) {
        syslog(LOG_ERR,
               "Couldn't create settlement backup file %s(%s). (Settlement with clearing house was successful)",
               path.c_str(), std::strerror(errno));
        return -1;
    }
    int result = -1;
    char *buf = nullptr;
    struct stat st {};
    if (fstat(fd, &st) == -1) {
        syslog(LOG_ERR, "Couldn't stat successlog - settlement logging aborted. (Settlement with clearing house "
                        "was successful)");
    } else if (st.st_size > 0 && (buf = static_cast<char *>(std::malloc(st.st_size))) == nullptr) {
        syslog(LOG_ERR, "Couldn't alloca memory for successlog file copy - settlement logging aborted. "
                        "(Settlement with clearing house was successful)");
    } else {
        std::size_t size = static_cast<std::size_t>(st.st_size);
        ssize_t got = 0, put = 0;
        errno = 0;
        if (lseek(fd, 0, SEEK_SET) == -1 || (size > 0 && (got = read(fd, buf, size)) != static_cast<ssize_t>(size))) {
            syslog(LOG_ERR, "Couldn't read successlog during settlement (%s). Settlement logging aborted "
                            "(Settlement with clearing house was successful)",
                   std::strerror(errno));
        } else if (size > 0 && (put = write(out, buf, size)) != static_cast<ssize_t>(size)) {
            // A short write leaves errno unset; the cause is a full disk.
            syslog(LOG_ERR, "Couldn't write successlog during settlement (%s). Settlement logging aborted "
                            "(Settlement with clearing house was successful)",
                   std::strerror(put < 0 ? errno : ENOSPC));
        } else if (fdatasync(out) == -1) {
            syslog(LOG_ERR, "Sync to disk failed (%s)", std::strerror(errno));
        } else {
            result = 0;
        }
    }
    std::free(buf);
    close(out);
    return result;
}
