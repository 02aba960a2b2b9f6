#include "BatchClose.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <vector>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "Log.h"
#include "printable.h"

BatchClose *BatchClose::armed_ = nullptr;

namespace {

constexpr int kWords = sizeof(totals) / sizeof(int32_t);
// Enough for the note and its replacement beside it, and their names.
constexpr off_t kNoteRoom = 16 * 1024;
// Longer than any note this system writes.
constexpr off_t kNoteMost = 512;

int32_t *words(totals &t)
{
    return reinterpret_cast<int32_t *>(&t);
}

// The totals `now` less `closed`, word by word as postings add them.
totals less(totals now, totals closed)
{
    totals out{};
    for (int i = 0; i < kWords; ++i)
        words(out)[i] = static_cast<int32_t>(static_cast<uint32_t>(words(now)[i]) -
                                             static_cast<uint32_t>(words(closed)[i]));
    return out;
}

// Whether `t` can be what postings added: no count or amount below zero,
// and no card moved further than the sales or the refunds.
bool carriable(const totals &t)
{
    if (t.sale_count < 0 || t.sale_total < 0 || t.return_count < 0 || t.return_total < 0)
        return false;
    for (int32_t card : t.card_total)
        if (card > t.sale_total || card < -static_cast<int64_t>(t.return_total))
            return false;
    return true;
}

// The CRC-32 of zlib and Ethernet.
uint32_t crc32(std::string_view text)
{
    uint32_t crc = 0xffffffffu;
    for (unsigned char byte : text) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Whether `name` is one archiveName() gives: the stamp's digits, "_" and
// the close's number in its minute, ".fail".
bool archiveNamed(const std::string &name)
{
    std::size_t at = 0;
    auto digits = [&] {
        std::size_t from = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9')
            ++at;
        return at - from;
    };
    if (digits() < 10)
        return false;
    if (at < name.size() && name[at] == '_') {
        ++at;
        std::size_t n = digits();
        if (n < 2 || n > 3)
            return false;
    }
    return name.compare(at, std::string::npos, "") == 0 || name.compare(at, std::string::npos, ".fail") == 0;
}

// Bytes [from, end of file) of fd; false when they cannot be read.
bool readFrom(int fd, int64_t from, std::string &out)
{
    struct stat st {};
    if (fstat(fd, &st) == -1)
        return false;
    if (st.st_size < from) {
        errno = EIO;  // shorter than the batch it held: cut by hand
        return false;
    }
    out.assign(static_cast<std::size_t>(st.st_size - from), '\0');
    std::size_t have = 0;
    while (have < out.size()) {
        ssize_t n = pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(from + have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// The whole of fd, a regular file of at most `most` bytes (any size when
// -1), opened without blocking; `damaged` with `why` for another kind of
// file or a larger one, `unreadable` with errno.
BatchClose::NoteRead readRegular(int fd, off_t most, std::string &out, std::string *why)
{
    struct stat st {};
    if (fstat(fd, &st) == -1)
        return BatchClose::NoteRead::unreadable;
    if (!S_ISREG(st.st_mode) || (most >= 0 && st.st_size > most)) {
        if (why)
            *why = S_ISREG(st.st_mode) ? "longer than any note" : "not a regular file";
        return BatchClose::NoteRead::damaged;
    }
    if (st.st_size == 0)
        return BatchClose::NoteRead::empty;
    return readFrom(fd, 0, out) ? BatchClose::NoteRead::read : BatchClose::NoteRead::unreadable;
}

// Whether the archive folder `dir` holds nothing but the batch of the close
// `c`: the whole of it (`whole`), or what an earlier attempt at the close
// copied, each file at most its part of the batch. Its totals tell one
// batch from another.
bool holdsOnly(const std::string &dir, const BatchClose::Close &c, bool whole)
{
    struct stat st {};
    if (lstat(dir.c_str(), &st) == -1)
        return errno == ENOENT && !whole;
    if (!S_ISDIR(st.st_mode))
        return false;
    const std::string closed(reinterpret_cast<const char *>(&c.closed), sizeof c.closed);
    const std::pair<const char *, int64_t> parts[] = {
        {"success", c.successEnd}, {"errors", c.errorsEnd}, {"totals", static_cast<int64_t>(closed.size())}};
    for (const auto &[kind, size] : parts) {
        if (lstat((dir + "/" + kind).c_str(), &st) == -1) {
            if (errno == ENOENT && !whole)
                continue;
            return false;
        }
        if (!S_ISREG(st.st_mode) || st.st_size > size || (whole && st.st_size != size))
            return false;
    }
    int fd = open((dir + "/totals").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return errno == ENOENT && !whole;
    std::string held;
    bool ok = readFrom(fd, 0, held);
    close(fd);
    return ok && closed.compare(0, held.size(), held) == 0;
}

// Sets the whole file to `text`: the old content goes first, so that the
// room it held is there for the new.
bool setFile(int fd, const std::string &text)
{
    if (ftruncate(fd, 0) == -1)
        return false;
    if (lseek(fd, 0, SEEK_SET) == -1 || !Log::writeAll(fd, text.data(), text.size()))
        return false;
    return fdatasync(fd) == 0;
}

// Syncs the folder of `path`, so that a name made or removed there reaches
// the disk; false with errno.
bool syncFolder(const std::string &path)
{
    std::string folder = path.substr(0, path.rfind('/') + 1);
    int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dir != -1 && fsync(dir) == 0;
    int err = errno;
    if (dir != -1)
        close(dir);
    errno = err;
    return ok;
}

}  // namespace

BatchClose::~BatchClose()
{
    giveArchiveRoom();
    if (armed_ == this)
        armed_ = nullptr;
}

void BatchClose::initLog()
{
    // What a device that ended in a close left; a device of an earlier
    // daemon still in its close keeps its own.
    removeUnheldArchiveRoom(archiveRoomPath(log_.workingDir(), log_.device()));
    log_.init([this](const std::string &merchant, merchantInfo &info) {
        finishPending(merchant, info);
    });
}

bool BatchClose::finishPending(const std::string &merchant, merchantInfo &info)
{
    return finishPending(merchant, info, LockWait{nullptr, std::chrono::milliseconds(0)}) == Pending::none;
}

void BatchClose::log(char kind)
{
    logWith(kind, true);
}

void BatchClose::logDrawn(char kind)
{
    logWith(kind, false);
}

void BatchClose::logWith(char kind, bool draw)
{
    const transaction &rq = log_.segment()->request;
    std::string merchant(rq.merchant, strnlen(rq.merchant, sizeof rq.merchant));
    auto it = log_.merchantInfoMap_.find(merchant);
    if (it == log_.merchantInfoMap_.end()) {
        // The log tells of a merchant without files, and records nothing.
        draw ? log_.log(kind) : log_.logDrawn(kind);
        return;
    }
    if (draw)
        log_.draw();
    if (Log::posts(rq.command)) {
        // Held around the log's own posting, which takes it again nested.
        Log::MerchantLock lock(it->second.successFd);
        if (!lock.held())
            throw Log::WriteFailed(EX_OPEN_FAILED, std::strerror(lock.error()));
        if (!finishPending(merchant, it->second) && carrying(merchant))
            throw Log::WriteFailed(EX_OPEN_FAILED,
                                   "the last batch close of the merchant is half carried into the next batch");
        log_.logDrawn(kind);
        return;
    }
    merchantInfo info = it->second;
    log_.logDrawn(kind);
    if (rq.command == CMD_SETTLE)
        record(merchant, info);
}

std::string BatchClose::notePath(const std::string &merchant) const
{
    return log_.workingDir() + "." + merchant + "." + log_.protocol() + ".close";
}

std::string BatchClose::restPath(const std::string &merchant) const
{
    return log_.workingDir() + "." + merchant + "." + log_.protocol() + ".rest";
}

std::string BatchClose::archiveName(const std::string &merchant, bool accepted) const
{
    std::time_t now = log_.clock_();
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d", tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
    // The n-th close of a minute, accepted or not, is "_0n" after the stamp:
    // '_' sorts after the '.' of ".fail", so names sort in close order.
    const std::string base = log_.workingDir() + merchant + "/" + stamp;
    auto taken = [](const std::string &path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 || lstat((path + ".fail").c_str(), &st) == 0;
    };
    std::string slot;
    for (int n = 2; taken(base + slot) && n < 1000; ++n) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "_%02d", n);
        slot = suffix;
    }
    return std::string(stamp) + slot + (accepted ? "" : ".fail");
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
    return syncFolder(path);
}

std::string BatchClose::noteText(const Close &c)
{
    std::ostringstream text;
    text << c.state << ' ' << c.code << ' ' << c.name << ' ' << c.successEnd << ' ' << c.errorsEnd;
    totals closed = c.closed;
    for (int i = 0; i < kWords; ++i)
        text << ' ' << words(closed)[i];
    const std::string line = text.str();
    char sum[16];
    std::snprintf(sum, sizeof sum, " %08" PRIx32 "\n", crc32(line));
    return line + sum;
}

bool BatchClose::writeNote(const std::string &path, const Close &c)
{
    return replaceFile(path, noteText(c));
}

BatchClose::NoteRead BatchClose::readNote(const std::string &path, Close &c, std::string *why)
{
    // Without blocking: a FIFO at its path must not hold the device, which
    // holds the merchant meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return errno == ENOENT ? NoteRead::none : NoteRead::unreadable;
    std::string text;
    NoteRead found = readRegular(fd, kNoteMost, text, why);
    int err = errno;
    close(fd);
    errno = err;
    if (found != NoteRead::read)
        return found;
    std::istringstream in(text);
    Close got;
    in >> got.state >> got.code >> got.name >> got.successEnd >> got.errorsEnd;
    for (int i = 0; i < kWords; ++i)
        in >> words(got.closed)[i];
    // Exactly what this system writes for what was read: no word more or
    // less, no other spelling of a number, the final newline, the sum.
    if (!in || (got.state != "sending" && got.state != "answered" && got.state != "carrying" && got.state != "withdrawn") ||
        !archiveNamed(got.name) || got.successEnd < 0 || got.errorsEnd < 0 || noteText(got) != text) {
        if (why)
            *why = "not a note as written";
        return NoteRead::damaged;
    }
    c = got;
    return NoteRead::read;
}

std::string BatchClose::restText(const Rest &rest)
{
    std::string out(reinterpret_cast<const char *>(&rest.sums), sizeof rest.sums);
    for (const std::string *part : {&rest.success, &rest.errors}) {
        uint64_t len = part->size();
        out.append(reinterpret_cast<const char *>(&len), sizeof len);
        out += *part;
    }
    const uint32_t sum = crc32(out);
    out.append(reinterpret_cast<const char *>(&sum), sizeof sum);
    return out;
}

BatchClose::NoteRead BatchClose::readRest(const std::string &path, Rest &rest)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return errno == ENOENT ? NoteRead::none : NoteRead::unreadable;
    std::string all;
    NoteRead found = readRegular(fd, -1, all, nullptr);
    int err = errno;
    close(fd);
    errno = err;
    if (found == NoteRead::none || found == NoteRead::unreadable)
        return found;
    errno = EBADMSG;
    uint32_t sum = 0;
    if (found != NoteRead::read || all.size() < sizeof sum)
        return NoteRead::damaged;
    std::memcpy(&sum, all.data() + all.size() - sizeof sum, sizeof sum);
    all.resize(all.size() - sizeof sum);
    std::size_t at = sizeof rest.sums;
    if (sum != crc32(all) || all.size() < at)
        return NoteRead::damaged;
    std::memcpy(&rest.sums, all.data(), sizeof rest.sums);
    for (std::string *part : {&rest.success, &rest.errors}) {
        uint64_t len = 0;
        if (all.size() - at < sizeof len)
            return NoteRead::damaged;
        std::memcpy(&len, all.data() + at, sizeof len);
        at += sizeof len;
        if (all.size() - at < len)
            return NoteRead::damaged;
        part->assign(all, at, static_cast<std::size_t>(len));
        at += static_cast<std::size_t>(len);
    }
    return at == all.size() ? NoteRead::read : NoteRead::damaged;
}

BatchClose::Close BatchClose::takeEnd(const merchantInfo &info) const
{
    Close c;
    struct stat st {};
    c.successEnd = fstat(info.successFd, &st) == 0 ? st.st_size : 0;
    c.errorsEnd = fstat(info.errorsFd, &st) == 0 ? st.st_size : 0;
    c.closed = *info.totals;
    return c;
}

void BatchClose::arm(const std::string &merchant, const merchantInfo &info)
{
    merchant_ = merchant;
    close_ = takeEnd(info);
    close_->state = "sending";
    close_->code = '-';
    // Archived as refused should its verdict be lost.
    close_->name = archiveName(merchant, false);
    noted_ = committed_ = unsent_ = verdict_ = false;
    hostNet_ = -1;
    lostWhy_.clear();
    armed_ = this;
}

void BatchClose::verdict(long long hostNet)
{
    BatchClose *self = armed_;
    if (!self || !self->close_)
        return;
    self->verdict_ = true;
    self->hostNet_ = hostNet;
}

int BatchClose::commit(int stage)
{
    BatchClose *self = armed_;
    if (!self || !self->close_)
        return 0;
    const std::string path = self->notePath(self->merchant_);
    if (stage != 0) {
        self->committed_ = stage == 1;
        // 2: the host closed nothing and asks for the batch again (calvora's
        // first "ZX"). The note goes until the next commit byte notes it
        // again: a device that ends meanwhile must not leave "sending" for a
        // batch the host is known to have left open.
        if (stage == 2 && self->noted_ && (unlink(path.c_str()) == 0 || errno == ENOENT)) {
            self->noted_ = false;
            syncFolder(path);
        }
        return 0;
    }
    if (self->noted_)
        return 0;  // a second commit of the same close (calvora's second pass)
    // The note's room comes out of the archive's: a disk that filled during
    // the call must not keep a close the books can take from its host.
    self->spareArchiveRoom(kNoteRoom);
    self->noted_ = self->writeNote(path, *self->close_);
    if (self->noted_)
        return 0;
    int err = errno;
    // The note may stand although its folder's sync failed: the byte is kept
    // back, so no note may say it went.
    unlink(path.c_str());
    syslog(LOG_ERR, "Couldn't note the batch close of merchant %s (%s): not sent", self->merchant_.c_str(),
           std::strerror(err));
    return -1;
}

void BatchClose::returned(bool hooked, bool interrupted, bool called)
{
    armed_ = nullptr;
    called_ = called;
    if (!close_)
        return;
    const DeviceSegment &seg = *log_.segment();
    char code = static_cast<char>(seg.reply_code & 0xff);
    // A plug-in that reports its commit point has reached it when its byte
    // went out. The stage 0 note without stage 1 is a byte the write never
    // handed to the line (it returned none): the host cannot have it, so the
    // close did not happen. A host that approved had the batch whatever the
    // plug-in reported; one without the hook is taken at its verdict, unless
    // the client's leaving ended the call first.
    bool reached = code == 'S' || (hooked ? committed_ : !interrupted);
    const std::string text =
        tolv::printable(std::string_view(seg.reply_text, strnlen(seg.reply_text, sizeof seg.reply_text)));
    if (!reached) {
        // A note left "sending" would be archived as a close the host may
        // have taken: it goes, or says it was withdrawn.
        bool gone = !noted_ || withdraw(merchant_, *close_);
        int err = errno;
        noted_ = false;
        unsent_ = true;
        syslog(LOG_ERR, "Batch close of merchant %s ended before the clearing house took it (%s): nothing "
                        "archived, its batch stays open",
               merchant_.c_str(), text.c_str());
        if (!gone) {
            struct stat left {};
            if (lstat(notePath(merchant_).c_str(), &left) == 0)
                unwithdrawn_[merchant_] = left;
            unwithdrawn(merchant_, err);
        }
        return;
    }
    if (hooked && committed_ && code != 'S' && !verdict_) {
        // Past the commit byte without a verdict read (the line failed or
        // went silent, the limit ran out): the host may have closed the
        // batch. The note stays "sending", as a device that ended leaves
        // it, and the close is recorded the same way.
        close_->code = 'F';
        lostWhy_ = text.empty() ? "no reason given" : text;
        return;
    }
    Close sending = *close_;
    close_->state = "answered";
    close_->code = code;
    close_->name = archiveName(merchant_, code == 'S');
    bool noted = writeNote(notePath(merchant_), *close_);
    if (noted) {
        noted_ = true;
        return;
    }
    int err = errno;
    if (!called) {
        // Nothing is at a host: a close that cannot be kept is not made, and
        // its client hears so, rather than of a batch that would stay live.
        unlink(notePath(merchant_).c_str());
        noted_ = false;
        unsent_ = true;
        notMade(std::string("its note cannot be written (") + std::strerror(err) + ")");
        return;
    }
    syslog(LOG_ERR, "Couldn't note the batch close of merchant %s (%s)", merchant_.c_str(), std::strerror(err));
    // The note that stands says "sending": the close is archived under its
    // name, now or by whoever completes it, so that one folder holds it.
    if (noted_) {
        close_->state = sending.state;
        close_->name = sending.name;
        // That name says refused: one the host accepted must not be taken for
        // a batch still to be settled.
        if (code == 'S')
            syslog(LOG_ERR,
                   "SERIOUS: batch close of merchant %s was accepted by the clearing house (reply code S), but its "
                   "note could not say so: it is archived in %s%s/%s, the name of a refused close. Do not settle "
                   "that batch again.",
                   merchant_.c_str(), log_.workingDir().c_str(), merchant_.c_str(), sending.name.c_str());
    }
}

void BatchClose::note()
{
    const transaction &rq = log_.segment()->request;
    std::string merchant(rq.merchant, strnlen(rq.merchant, sizeof rq.merchant));
    auto it = log_.merchantInfoMap_.find(merchant);
    close_.reset();
    noted_ = committed_ = unsent_ = verdict_ = false;
    called_ = true;
    lostWhy_.clear();
    if (it == log_.merchantInfoMap_.end())
        return;
    merchant_ = merchant;
    Close c = takeEnd(it->second);
    c.state = "answered";
    c.code = static_cast<char>(log_.segment()->reply_code & 0xff);
    c.name = archiveName(merchant, c.code == 'S');
    noted_ = writeNote(notePath(merchant), c);
    if (!noted_) {
        syslog(LOG_ERR, "Couldn't note the batch close of merchant %s (%s)", merchant.c_str(), std::strerror(errno));
        unlink(notePath(merchant).c_str());
    }
    close_ = c;
}

void BatchClose::record(const std::string &merchant, const merchantInfo &info)
{
    // Noted by the device when the plug-in returned; noted here when the
    // close comes another way.
    if (!close_ || merchant_ != merchant)
        note();
    if (unsent_ || !close_) {
        close_.reset();
        unsent_ = false;
        return;
    }
    Close c = *close_;
    bool noted = noted_;
    const std::string lostWhy = lostWhy_;
    const bool refusedAfterCommit = verdict_ && c.code != 'S';
    const long long hostNet = verdict_ ? hostNet_ : -1;
    const bool called = called_;
    close_.reset();
    Log::MerchantLock lock(info.successFd);
    if (!lock.held()) {
        syslog(LOG_ERR, "Couldn't lock the files of merchant %s for settlement (%s)", merchant.c_str(),
               std::strerror(lock.error()));
        unarchived(merchant, c, noted,
                   std::string("the merchant's files cannot be locked: ") + std::strerror(lock.error()));
        return;
    }
    // Told before the archive, which may wait: the figures are the batch's
    // whatever becomes of it.
    bool explained = hostNet >= 0 &&
                     resolveDoubts(merchant, hostNet, static_cast<long long>(c.closed.sale_total) - c.closed.return_total);
    if (!lostWhy.empty())
        lost(merchant, info, c, lostWhy);
    else if (refusedAfterCommit)
        refused(merchant, info, c, explained);
    giveArchiveRoom();
    std::string why;
    if (settle(merchant, info, c, noted, why))
        return;
    if (!called && undo(merchant, c, noted)) {
        notMade(why);
        return;
    }
    unarchived(merchant, c, noted, why);
    // Without a note nothing on disk stops the next transaction from going
    // into this batch: this device refuses the merchant's until the note can
    // be written.
    if (!noted)
        unkept_[merchant] = c;
}

void BatchClose::drop()
{
    if (armed_ == this)
        armed_ = nullptr;
    close_.reset();
    noted_ = committed_ = unsent_ = verdict_ = false;
    lostWhy_.clear();
}

bool BatchClose::carrying(const std::string &merchant) const
{
    // A note that cannot be read may be one: nothing is appended then.
    Close c;
    NoteRead found = readNote(notePath(merchant), c);
    return found == NoteRead::unreadable || (found == NoteRead::read && c.state == "carrying");
}

std::string BatchClose::flaw(const std::string &merchant, const merchantInfo &info, const Close &c) const
{
    const totals &live = *info.totals;
    const bool carrying = c.state == "carrying";
    const std::string dir = log_.workingDir() + merchant + "/" + c.name;
    // A carrying note's batch is past once the carry set the totals.
    if (live.batch_number != c.closed.batch_number &&
        !(carrying && live.batch_number == Log::following(c.closed.batch_number)))
        return "its batch " + std::to_string(c.closed.batch_number) + " is not the live batch " +
               std::to_string(live.batch_number);
    if (carrying) {
        const std::string restFile = restPath(merchant);
        Rest rest;
        switch (readRest(restFile, rest)) {
        case NoteRead::read:
            break;
        case NoteRead::unreadable:
            return "the records after its batch, " + restFile + ", cannot be read (" + std::strerror(errno) + ")";
        default:
            return "the records after its batch, " + restFile + ", are missing or not as written";
        }
        if (rest.sums.batch_number != Log::following(c.closed.batch_number) || !carriable(rest.sums))
            return "the records after its batch, " + restFile + ", are not those of its next batch";
        if (!holdsOnly(dir, c, true))
            return "its archive " + dir + " does not hold its batch";
        return "";
    }
    struct stat success {}, errors {};
    if (fstat(info.successFd, &success) == -1 || fstat(info.errorsFd, &errors) == -1 ||
        success.st_size < c.successEnd || errors.st_size < c.errorsEnd)
        return "its batch end lies beyond the logs";
    if (!carriable(less(live, c.closed)))
        return "its closed totals are not within the live ones";
    if (!holdsOnly(dir, c, false))
        return "it names the archive " + dir + ", which holds another batch";
    return "";
}

BatchClose::Pending BatchClose::finishPending(const std::string &merchant, merchantInfo &info, const LockWait &wait)
{
    std::string path = notePath(merchant);
    // What only this device knows of the merchant's last close is seen to
    // whether or not a note is there.
    const bool known = unwithdrawn_.count(merchant) || unkept_.count(merchant);
    struct stat st {};
    if (!known && lstat(path.c_str(), &st) == -1) {
        if (errno == ENOENT)
            return Pending::none;
        // A note that may be there is never passed.
        syslog(LOG_ERR, "The note %s of merchant %s cannot be looked for (%s)", path.c_str(), merchant.c_str(),
               std::strerror(errno));
        return Pending::refused;
    }
    // The device that noted a close holds the merchant from before its call
    // until it has archived it or failed to: only the lock tells that nobody
    // is at it any more. A lock merely busy is waited for, never passed.
    Log::MerchantLock lock(info.successFd, wait);
    if (!lock.held())
        return lock.error() == ECANCELED   ? Pending::cancelled
               : lock.error() == ESHUTDOWN ? Pending::shutdown
                                           : Pending::refused;
    // A note this device withdrew and could neither remove nor mark still
    // says "sending": only this device knows it was not sent. The very file
    // only: another close's note since is not this one.
    if (auto u = unwithdrawn_.find(merchant); u != unwithdrawn_.end()) {
        struct stat now {};
        if (lstat(path.c_str(), &now) == -1 || now.st_dev != u->second.st_dev || now.st_ino != u->second.st_ino ||
            now.st_mtim.tv_sec != u->second.st_mtim.tv_sec || now.st_mtim.tv_nsec != u->second.st_mtim.tv_nsec) {
            unwithdrawn_.erase(u);
        } else if (unlink(path.c_str()) == -1) {
            unwithdrawn(merchant, errno);
            return Pending::refused;
        } else {
            syncFolder(path);
            unwithdrawn_.erase(u);
            return Pending::none;
        }
    }
    // A close past its commit point that could keep neither its note nor its
    // archive: its note first, then it is completed like any other; unless
    // its batch was closed by hand meanwhile.
    if (auto u = unkept_.find(merchant); u != unkept_.end()) {
        if (info.totals->batch_number != u->second.closed.batch_number) {
            unkept_.erase(u);
        } else if (!writeNote(path, u->second)) {
            syslog(LOG_ERR, "SERIOUS: batch close of merchant %s (reply code %c) is neither archived nor noted (%s): "
                            "the merchant's transactions are refused until its note %s can be written.",
                   merchant.c_str(), u->second.code, std::strerror(errno), path.c_str());
            return Pending::refused;
        } else {
            unkept_.erase(u);
        }
    }
    Close c;
    std::string damage;
    NoteRead found = readNote(path, c, &damage);
    if (found == NoteRead::read && !(damage = flaw(merchant, info, c)).empty())
        found = NoteRead::damaged;
    switch (found) {
    case NoteRead::read:
        break;
    case NoteRead::none:
        return Pending::none;  // completed meanwhile
    case NoteRead::unreadable:
        syslog(LOG_ERR, "SERIOUS: the note %s of an unfinished batch close of merchant %s cannot be read (%s). "
                        "Archive and reset the batch it names by hand, then remove the note.",
               path.c_str(), merchant.c_str(), std::strerror(errno));
        return Pending::refused;
    case NoteRead::empty:
    case NoteRead::damaged:
        syslog(LOG_ERR, "SERIOUS: the note %s of an unfinished batch close of merchant %s is %s. "
                        "Archive and reset the batch it names by hand, then remove the note.",
               path.c_str(), merchant.c_str(),
               found == NoteRead::empty ? "empty" : ("damaged (" + damage + ")").c_str());
        return Pending::refused;
    }
    if (c.state == "withdrawn") {
        // Its close never reached its commit point: nothing to archive.
        if (unlink(path.c_str()) == -1 && errno != ENOENT) {
            unwithdrawn(merchant, errno);
            return Pending::refused;
        }
        syncFolder(path);
        return Pending::none;
    }
    if (c.state == "sending") {
        // Its device ended between the commit byte and the verdict: the host
        // may have closed the batch. It is archived as refused, never sent
        // again, and the operator is told what to do.
        c.code = 'F';
        lost(merchant, info, c, "its device did not finish it");
    }
    std::string why;
    if (!settle(merchant, info, c, true, why)) {
        unarchived(merchant, c, true, why);
        return Pending::refused;
    }
    syslog(LOG_ERR, "Batch close of merchant %s (reply code %c) completed from its note: archived in %s%s/%s",
           merchant.c_str(), c.code, log_.workingDir().c_str(), merchant.c_str(), c.name.c_str());
    return Pending::none;
}

void BatchClose::unarchived(const std::string &merchant, const Close &c, bool noted, const std::string &why)
{
    if (noted) {
        syslog(LOG_ERR,
               "SERIOUS: batch close of merchant %s (reply code %c) not archived: %s. Its batch stays in the live "
               "logs and the merchant's transactions are refused until the cause is mended; then the merchant's "
               "next transaction or the next start of a device archives it from the note %s.",
               merchant.c_str(), c.code, why.c_str(), notePath(merchant).c_str());
    } else {
        syslog(LOG_ERR,
               "SERIOUS: batch close of merchant %s (reply code %c) not archived: %s; no note of it could be kept. "
               "By hand, before the merchant's next transaction: copy the first %" PRId64 " bytes of its success "
               "log, the first %" PRId64 " of its errors log and its totals into %s%s/%s, keep only what follows "
               "them in the logs, and set the totals to what those records add up to, with transaction number "
               "unchanged and batch number %d.",
               merchant.c_str(), c.code, why.c_str(), c.successEnd, c.errorsEnd, log_.workingDir().c_str(),
               merchant.c_str(), c.name.c_str(), Log::following(c.closed.batch_number));
    }
}

std::string BatchClose::doubtPath(const std::string &merchant) const
{
    return log_.workingDir() + "." + merchant + "." + log_.protocol() + ".doubt";
}

bool BatchClose::hostKeepsOpenBatch() const
{
    // vesk's host keeps one open batch per merchant and closes all of it at
    // each close (record 81); calvora's closes only what a close uploads.
    return log_.protocol() == "vesk";
}

std::string BatchClose::figures(const merchantInfo &info, const Close &c) const
{
    totals t = c.closed;
    const long long net = static_cast<long long>(t.sale_total) - t.return_total;
    std::string out = std::to_string(t.sale_count) + " sales and " + std::to_string(t.return_count) +
                      " refunds, net " + std::to_string(net) + " cents";
    // The times of the batch's first and last sale or refund, as the host
    // has them (field 8); voided records are not counted.
    std::string batch;
    if (!readFrom(info.successFd, 0, batch))
        return out;
    batch.resize(std::min<std::size_t>(batch.size(), static_cast<std::size_t>(std::max<int64_t>(c.successEnd, 0))));
    long long first = -1, last = -1;
    std::istringstream lines(batch);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::size_t at = 0;
        for (std::size_t comma; f.size() < 9 && (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
            f.push_back(line.substr(at, comma - at));
        if (f.size() < 9 || f[4].size() != 1 || std::strchr("BCEK", f[4][0]) == nullptr)
            continue;
        char *end = nullptr;
        long long when = std::strtoll(f[8].c_str(), &end, 10);
        if (f[8].empty() || *end != '\0')
            continue;
        if (first == -1)
            first = when;
        last = when;
    }
    auto stamp = [](long long when) {
        std::time_t at = static_cast<std::time_t>(when);
        struct tm tm {};
        char text[32] = "?";
        if (localtime_r(&at, &tm))
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        return std::string(text);
    };
    if (first != -1)
        out += ", the first at " + stamp(first) + ", the last at " + stamp(last);
    return out;
}

void BatchClose::lost(const std::string &merchant, const merchantInfo &info, const Close &c, const std::string &cause)
{
    const long long net = static_cast<long long>(c.closed.sale_total) - c.closed.return_total;
    std::string todo;
    if (hostKeepsOpenBatch()) {
        // Settling them by hand would pay them twice: a host that did not
        // close them closes them with the next close.
        todo = "If the clearing house closed them, nothing is left to do. If it did not, it keeps them in the "
               "merchant's open batch and closes them with the merchant's next close, whose host total is then the "
               "merchant's own plus " + std::to_string(net) + " cents, as that close's log line will say. Do not "
               "settle them by hand.";
        // The next close's verdict tells which it was.
        std::string kept, line = c.name + " " + std::to_string(net) + "\n";
        int fd = open(doubtPath(merchant).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd != -1) {
            readFrom(fd, 0, kept);
            close(fd);
        }
        if (kept.find(line) != 0 && kept.find("\n" + line) == std::string::npos && !replaceFile(doubtPath(merchant), kept + line))
            syslog(LOG_ERR, "Couldn't keep the batch close of merchant %s without a verdict in %s (%s): the next "
                            "close cannot tell whether the clearing house closed it",
                   merchant.c_str(), doubtPath(merchant).c_str(), std::strerror(errno));
    } else {
        todo = "Ask the clearing house whether it closed them: if it did, nothing is left to do; if it did not, "
               "settle them with it by hand, since no later close sends them.";
    }
    syslog(LOG_ERR,
           "SERIOUS: the batch close of merchant %s was sent to the clearing house, but its verdict was not read "
           "(%s). It is archived as refused in %s%s/%s and is not sent again: %s. %s",
           merchant.c_str(), cause.c_str(), log_.workingDir().c_str(), merchant.c_str(), c.name.c_str(),
           figures(info, c).c_str(), todo.c_str());
}

void BatchClose::refused(const std::string &merchant, const merchantInfo &info, const Close &c, bool explained)
{
    const DeviceSegment &seg = *log_.segment();
    const std::string text =
        tolv::printable(std::string_view(seg.reply_text, strnlen(seg.reply_text, sizeof seg.reply_text)));
    const long long own = static_cast<long long>(c.closed.sale_total) - c.closed.return_total;
    std::string holds;
    if (hostNet_ >= 0 && explained) {
        holds = "The clearing house closed everything it held for the merchant: these and the batches without a "
                "verdict named above. Nothing is left to do.";
    } else if (hostNet_ >= 0) {
        holds = "The clearing house closed everything it held for the merchant, at net " + std::to_string(hostNet_) +
                " cents against these " + std::to_string(own) + ": it holds none of them open. Compare its review "
                "file with the archive, and settle with it only what it did not close.";
    } else {
        holds = "The clearing house closed none of them: it holds them unsettled. Settle them with it by hand, "
                "since no later close sends them.";
    }
    syslog(LOG_ERR,
           "SERIOUS: the batch close of merchant %s was refused by the clearing house after it was sent (%s). It is "
           "archived as refused in %s%s/%s and no later close sends it: %s. %s",
           merchant.c_str(), text.c_str(), log_.workingDir().c_str(), merchant.c_str(), c.name.c_str(),
           figures(info, c).c_str(), holds.c_str());
}

bool BatchClose::resolveDoubts(const std::string &merchant, long long hostNet, long long ownNet)
{
    const std::string path = doubtPath(merchant);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return false;
    std::string kept;
    bool read = readFrom(fd, 0, kept);
    close(fd);
    std::istringstream lines(kept);
    std::string names, name;
    long long sum = 0, net = 0;
    while (lines >> name >> net) {
        names += (names.empty() ? "" : ", ") + log_.workingDir() + merchant + "/" + name;
        sum += net;
    }
    if (!read || names.empty())
        return false;
    bool explained = false;
    if (hostNet == ownNet) {
        syslog(LOG_ERR, "Batch close of merchant %s: the clearing house's total agrees with the merchant's own, so it "
                        "had closed the batch without a verdict archived as refused in %s when its verdict was lost. "
                        "Nothing is left to do for it.",
               merchant.c_str(), names.c_str());
    } else if (hostNet == ownNet + sum) {
        explained = true;
        syslog(LOG_ERR, "Batch close of merchant %s: the clearing house's total %lld is the merchant's own %lld plus "
                        "%lld, the net of the batch without a verdict archived as refused in %s: the clearing house "
                        "had not closed it, and has closed it now with this one. Nothing is left to do for either; "
                        "do not settle them by hand.",
               merchant.c_str(), hostNet, ownNet, sum, names.c_str());
    } else {
        syslog(LOG_ERR, "SERIOUS: batch close of merchant %s: the clearing house's total %lld is neither the "
                        "merchant's own %lld nor that plus %lld, the net of the batch without a verdict archived as "
                        "refused in %s. Compare the review file with those archives, and settle with the clearing "
                        "house only what it did not close.",
               merchant.c_str(), hostNet, ownNet, sum, names.c_str());
    }
    // The host has closed all it held: those closes are answered now.
    if (unlink(path.c_str()) == 0)
        syncFolder(path);
    else
        syslog(LOG_ERR, "Couldn't remove %s (%s)", path.c_str(), std::strerror(errno));
    return explained;
}

bool BatchClose::withdraw(const std::string &merchant, const Close &c)
{
    const std::string path = notePath(merchant);
    if (unlink(path.c_str()) == 0 || errno == ENOENT) {
        syncFolder(path);
        return true;
    }
    int err = errno;
    Close withdrawn = c;
    withdrawn.state = "withdrawn";
    if (writeNote(path, withdrawn))
        return true;
    errno = err;
    return false;
}

void BatchClose::unwithdrawn(const std::string &merchant, int error)
{
    syslog(LOG_ERR,
           "SERIOUS: the batch close of merchant %s was not sent to the clearing house, but its note %s can be "
           "neither removed nor marked withdrawn (%s). Its batch stays open and the next close sends it; the "
           "merchant's transactions are refused until the note is gone: remove it by hand.",
           merchant.c_str(), notePath(merchant).c_str(), std::strerror(error));
}

void BatchClose::notMade(const std::string &why)
{
    DeviceSegment &seg = *log_.segment();
    seg.reply_code = 'F';
    std::memset(seg.reply_text, 0, sizeof seg.reply_text);
    std::snprintf(seg.reply_text, sizeof seg.reply_text, "Batch close not recorded, nothing closed");
    syslog(LOG_ERR, "Batch close of merchant %s not recorded: %s. Nothing closed, its batch stays open",
           merchant_.c_str(), why.c_str());
}

bool BatchClose::undo(const std::string &merchant, const Close &c, bool noted)
{
    const std::string note = notePath(merchant);
    Close onDisk;
    if (noted && readNote(note, onDisk) == NoteRead::read && onDisk.state == "carrying")
        return false;
    const std::string dir = log_.workingDir() + merchant + "/" + c.name;
    for (const char *kind : {"success", "errors", "totals"})
        unlink((dir + "/" + kind).c_str());
    rmdir(dir.c_str());
    unlink(restPath(merchant).c_str());
    if (noted && unlink(note.c_str()) == -1 && errno != ENOENT)
        return false;
    syncFolder(note);
    return true;
}

bool BatchClose::archive(const std::string &merchant, const merchantInfo &info, const Close &c, bool noted,
                         std::string &why)
{
    std::string merchantDir = log_.workingDir() + merchant;
    struct stat st {};
    if (stat(merchantDir.c_str(), &st) == -1 && mkdir(merchantDir.c_str(), 0760) == -1) {
        why = "Couldn't make logging dir " + merchantDir + " (" + std::strerror(errno) + ")";
        syslog(LOG_ERR, "Couldn't make logging dir %s(%s) - VERY BAD -", merchantDir.c_str(), std::strerror(errno));
        return false;
    }
    std::string dir = merchantDir + "/" + c.name;
    // A noted name was new when it was chosen: a folder of that name is what
    // an earlier attempt at this close left, and is filled anew.
    if (mkdir(dir.c_str(), 0760) == -1 && !(noted && errno == EEXIST)) {
        why = "Couldn't make logging dir " + dir + " (" + std::strerror(errno) + ")";
        syslog(LOG_ERR, "Couldn't make logging dir %s(%s) - VERY BAD -", dir.c_str(), std::strerror(errno));
        return false;
    }
    for (const char *kind : {"success", "errors", "totals"})
        if (noted)
            unlink((dir + "/" + kind).c_str());
    if (copyPart(info.successFd, dir + "/success", c.successEnd, nullptr) == -1 ||
        copyPart(info.errorsFd, dir + "/errors", c.errorsEnd, nullptr) == -1 ||
        copyPart(info.totalsFd, dir + "/totals", sizeof c.closed, reinterpret_cast<const char *>(&c.closed)) == -1) {
        why = "the copies into " + dir + " could not be made";
        return false;
    }
    return true;
}

bool BatchClose::carry(const std::string &merchant, const merchantInfo &info, const Rest &rest, std::string &why)
{
    if (!setFile(info.successFd, rest.success)) {
        why = std::string("Error truncating success file (") + std::strerror(errno) + ")";
        syslog(LOG_ERR,
               "Error truncating success file:%s (SERIOUS). Settlement has completed successfully, but it "
               "will probably fail next time as there are problems with your success file for merchant %s",
               std::strerror(errno), merchant.c_str());
        return false;
    }
    if (!setFile(info.errorsFd, rest.errors)) {
        if (!rest.errors.empty()) {
            // The next batch's refused records must not be lost.
            why = std::string("Error truncating error file (") + std::strerror(errno) + ")";
            syslog(LOG_ERR, "Error truncating error file:%s (MINOR) for merchant %s. (Settlement has completed "
                            "successfully)",
                   std::strerror(errno), merchant.c_str());
            return false;
        }
        syslog(LOG_ERR, "Error truncating error file:%s (MINOR) for merchant %s. (Settlement has completed successfully)",
               std::strerror(errno), merchant.c_str());
    }
    // The emptying freed the room that sales in their calls on other devices
    // took beyond the logs' ends: take it again. Where it cannot be had, the
    // sale's record is written as before.
    for (int fd : {info.successFd, info.errorsFd}) {
        struct stat st {};
        if (fstat(fd, &st) == 0)
            (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(log_.roomBytes()));
    }
    *info.totals = rest.sums;
    msync(info.totals, sizeof *info.totals, MS_SYNC);
    return true;
}

bool BatchClose::settle(const std::string &merchant, const merchantInfo &info, Close &c, bool noted, std::string &why)
{
    const std::string note = notePath(merchant), restFile = restPath(merchant);
    // Only a note read as carrying may have been carried already.
    const bool readCarrying = c.state == "carrying";
    Rest rest;
    if (readCarrying) {
        // Set from what was kept, never taken again from logs that may be
        // half set already.
        if (readRest(restFile, rest) != NoteRead::read) {
            why = "the records after the batch (" + restFile + ") cannot be read: " + std::strerror(errno);
            return false;
        }
    } else {
        if (!archive(merchant, info, c, noted, why))
            return false;
        // The next batch: the records after the batch end, and the totals
        // less the closed batch's, word by word as postings add them.
        if (!readFrom(info.successFd, c.successEnd, rest.success) ||
            !readFrom(info.errorsFd, c.errorsEnd, rest.errors)) {
            why = std::string("the records after the batch cannot be read (") + std::strerror(errno) + ")";
            return false;
        }
        totals now = *info.totals;
        rest.sums = less(now, c.closed);
        rest.sums.transaction_number = now.transaction_number;
        rest.sums.batch_number = Log::following(c.closed.batch_number);
        if (noted) {
            // Kept whole before the logs change: a crash from here on sets
            // them from this again.
            if (!replaceFile(restFile, restText(rest))) {
                why = "the records after the batch cannot be kept in " + restFile + " (" + std::strerror(errno) + ")";
                return false;
            }
            c.state = "carrying";
            if (!writeNote(note, c)) {
                why = "the note " + note + " could not be brought up to date (" + std::strerror(errno) + ")";
                return false;
            }
        }
    }
    // A carrying note whose carry ended but could not be removed: the logs
    // and totals are the rest's already, with what was posted since. Setting
    // them again would drop that.
    bool carried = readCarrying && info.totals->batch_number == rest.sums.batch_number;
    if (!carried && !carry(merchant, info, rest, why))
        return false;
    if (noted) {
        if (unlink(note.c_str()) == -1 && errno != ENOENT) {
            why = "the note " + note + " cannot be removed (" + std::strerror(errno) + ")";
            return false;
        }
        unlink(restFile.c_str());
    }
    return true;
}

int BatchClose::copy(int fd, const std::string &path)
{
    return copyPart(fd, path, -1, nullptr);
}

int BatchClose::copyPart(int fd, const std::string &path, int64_t length, const char *data)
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
    if (data) {
        st.st_size = static_cast<off_t>(length);
    } else if (fstat(fd, &st) == -1) {
        syslog(LOG_ERR, "Couldn't stat successlog - settlement logging aborted. (Settlement with clearing house "
                        "was successful)");
        close(out);
        return -1;
    }
    // The batch ends at `length`: what follows belongs to the next one. A log
    // shorter than that was cut by hand, and its read fails.
    bool shorter = length >= 0 && st.st_size < length;
    std::size_t size = static_cast<std::size_t>(length >= 0 ? length : st.st_size);
    if (size > 0 && !shorter && (buf = static_cast<char *>(std::malloc(size))) == nullptr) {
        syslog(LOG_ERR, "Couldn't alloca memory for successlog file copy - settlement logging aborted. "
                        "(Settlement with clearing house was successful)");
    } else {
        ssize_t got = 0, put = 0;
        errno = 0;
        if (data) {
            if (size > 0)
                std::memcpy(buf, data, size);
        } else if (shorter || lseek(fd, 0, SEEK_SET) == -1 ||
                   (size > 0 && (got = read(fd, buf, size)) != static_cast<ssize_t>(size))) {
            syslog(LOG_ERR, "Couldn't read successlog during settlement (%s). Settlement logging aborted "
                            "(Settlement with clearing house was successful)",
                   std::strerror(errno ? errno : EIO));
            size = 0;
            got = -1;
        }
        if (got == -1) {
            // told above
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

bool BatchClose::takeArchiveRoom(const merchantInfo &info, std::string &why)
{
    // The archive: a copy of each file and two directories. The batch is
    // locked, so the sizes hold until the copies are made.
    std::uint64_t bytes = 0;
    for (int fd : {info.successFd, info.errorsFd, info.totalsFd}) {
        struct stat st {};
        if (fstat(fd, &st) == 0)
            bytes += static_cast<std::uint64_t>(st.st_size);
    }
    // A close the host accepted must be archived and reset, or its batch
    // would be sent again: the room is taken now and given back just before
    // the copies are made.
    switch (allocateArchiveRoom(bytes + 8 * 4096)) {
    case 1:
        return true;
    case 0:
        why = log_.noRoomText();
        return false;
    default:
        break;  // a file system that cannot allocate ahead
    }
    if (Log::freeSpace(info, bytes, 5, 5))
        return true;
    why = log_.noRoomText();
    return false;
}

std::string BatchClose::archiveRoomPath(const std::string &workingDir, const std::string &device)
{
    return workingDir + "." + device + ".archive-room";
}

namespace {

// Whether fd is still the file at path: a room removed as unheld between its
// open and its lock is not the room.
bool sameFile(int fd, const std::string &path)
{
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void BatchClose::removeUnheldArchiveRoom(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return;
    // The device that holds its room holds this lock until it gives it back.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, path))
        unlink(path.c_str());
    close(fd);
}

int BatchClose::allocateArchiveRoom(std::uint64_t bytes)
{
    giveArchiveRoom();  // one room per device
    std::string path = archiveRoomPath(log_.workingDir(), log_.device());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1)
        return -1;
    // Locked for as long as it is held, so that no start of a device and no
    // daemon takes it away; one held by a device of an earlier daemon is
    // left to it.
    if (flock(fd, LOCK_EX | LOCK_NB) == -1 || !sameFile(fd, path)) {
        close(fd);
        return -1;
    }
    int result = 1;
    if (ftruncate(fd, 0) == -1 || fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == -1)
        result = errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? 0 : -1;
    if (result == 1) {
        archiveRoom_ = path;
        archiveRoomFd_ = fd;
    } else {
        unlink(path.c_str());
        close(fd);
    }
    return result;
}

void BatchClose::giveArchiveRoom()
{
    if (archiveRoomFd_ == -1)
        return;
    if (sameFile(archiveRoomFd_, archiveRoom_))
        unlink(archiveRoom_.c_str());
    close(archiveRoomFd_);
    archiveRoomFd_ = -1;
    archiveRoom_.clear();
}

void BatchClose::spareArchiveRoom(off_t bytes)
{
    struct stat st {};
    if (archiveRoomFd_ != -1 && fstat(archiveRoomFd_, &st) == 0)
        (void)ftruncate(archiveRoomFd_, st.st_size > bytes ? st.st_size - bytes : 0);
}
