#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include "config.h"
#include "exceptions.h"
#include "rangeLock.h"

namespace {

// Text of a fixed field: up to its first NUL, never past its width.
void appendText(std::string &out, const char *src, std::size_t width)
{
    out.append(src, strnlen(src, width));
}

// A field from the client or the host goes into a record without quoting,
// and every reader counts commas and newlines, so those characters are
// written as blanks.
char clean(char c)
{
    return (c == ',' || c == '\n' || c == '\r') ? ' ' : c;
}

void appendCleanText(std::string &out, const char *src, std::size_t width)
{
    std::size_t len = strnlen(src, width);
    for (std::size_t i = 0; i < len; ++i)
        out += clean(src[i]);
}

}  // namespace

bool Log::writeAll(int fd, const char *buf, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

int32_t Log::following(int32_t n)
{
    return n < INT32_MAX ? n + 1 : 1;
}

namespace {

std::string lookup(const config::Section &section, const std::string &key)
{
    auto it = section.find(key);
    return it == section.end() ? std::string() : it->second;
}

// No record lies this far into a success log: the byte a void's share of the
// batch locks.
constexpr off_t kBatchShareByte = off_t(1) << 62;
// The byte a close locks while it waits for the voids in flight: no void
// takes a share ahead of a close that waits.
constexpr off_t kCloseWaitingByte = kBatchShareByte + 1;

// A lock that another open file holds reads as EAGAIN, whichever of EAGAIN and
// EACCES the kernel gave.
int heldElsewhere(int error)
{
    return error == EACCES ? EAGAIN : error;
}

// Nesting depth of the merchant lock per descriptor, in this process.
std::map<int, int> &merchantHolds()
{
    static std::map<int, int> holds;
    return holds;
}

}  // namespace

Log::MerchantLock::MerchantLock(int successFd, bool wait) : fd_(successFd), held_(false), error_(0)
{
    int &depth = merchantHolds()[fd_];
    if (depth == 0) {
        while (flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == -1) {
            if (errno != EINTR) {
                error_ = errno;
                return;
            }
        }
    }
    ++depth;
    held_ = true;
}

Log::MerchantLock::MerchantLock(int successFd, const LockWait &wait) : fd_(successFd), held_(false), error_(0)
{
    int &depth = merchantHolds()[fd_];
    if (depth == 0) {
        error_ = waitForLock(
            [this](bool block) { return flock(fd_, block ? LOCK_EX : LOCK_EX | LOCK_NB) == -1 ? errno : 0; }, wait);
        if (error_ != 0)
            return;
    }
    ++depth;
    held_ = true;
}

Log::MerchantLock::~MerchantLock()
{
    if (held_ && --merchantHolds()[fd_] == 0)
        flock(fd_, LOCK_UN);
}

int Log::holdRecord(int successFd, off_t letter)
{
    if (setLock(successFd, F_OFD_SETLK, F_WRLCK, letter, 1))
        return 0;
    errno = heldElsewhere(errno);
    return -1;
}

void Log::releaseRecord(int successFd, off_t letter)
{
    setLock(successFd, F_OFD_SETLK, F_UNLCK, letter, 1);
}

Log::BatchShare::BatchShare(int successFd) : fd_(successFd), error_(0)
{
    error_ = take();
}

Log::BatchShare::BatchShare(int successFd, const LockWait &wait) : fd_(successFd), error_(0)
{
    // The close holds its waiting byte from its wait to its end: the wait
    // blocks on that byte, then tries the share.
    error_ = waitForLock(
        [this](bool block) {
            if (block) {
                struct flock l = lockRange(F_RDLCK, kCloseWaitingByte, 1);
                if (fcntl(fd_, F_OFD_SETLKW, &l) == -1)
                    return errno;
            }
            return take();
        },
        wait);
}

int Log::BatchShare::take()
{
    // The share keeps a close out only because BatchLock locks the whole
    // file, this far byte with it: a close that took less would not wait for
    // the voids in flight, nor a void see that a close runs.
    if (!setLock(fd_, F_OFD_SETLK, F_RDLCK, kCloseWaitingByte, 1))
        return heldElsewhere(errno);
    setLock(fd_, F_OFD_SETLK, F_UNLCK, kCloseWaitingByte, 1);
    if (!setLock(fd_, F_OFD_SETLK, F_RDLCK, kBatchShareByte, 1))
        return heldElsewhere(errno);
    return 0;
}

Log::BatchShare::~BatchShare()
{
    if (error_ == 0)
        setLock(fd_, F_OFD_SETLK, F_UNLCK, kBatchShareByte, 1);
}

Log::BatchLock::BatchLock(int successFd, const LockWait &wait) : fd_(successFd), records_(false), error_(0)
{
    // Marks the wait first; the lock on the whole file then takes this byte in.
    // The whole file, not just its records: it must cover the far byte of
    // every void's share (BatchShare), so that the close waits for the voids
    // in flight and a void that comes during the close is refused.
    auto take = [this](off_t start, off_t len) {
        return [this, start, len](bool block) {
            struct flock l = lockRange(F_WRLCK, start, len);
            return fcntl(fd_, block ? F_OFD_SETLKW : F_OFD_SETLK, &l) == -1 ? errno : 0;
        };
    };
    error_ = waitForLock(take(kCloseWaitingByte, 1), wait);
    if (error_ == 0)
        error_ = waitForLock(take(0, 0), wait);
    if (error_ != 0) {
        setLock(fd_, F_OFD_SETLK, F_UNLCK, kCloseWaitingByte, 1);
        return;
    }
    records_ = true;
}

bool Log::BatchLock::takeMerchant(const LockWait &wait)
{
    merchant_.emplace(fd_, wait);
    error_ = merchant_->error();
    if (error_ != 0)
        merchant_.reset();
    return error_ == 0;
}

Log::BatchLock::~BatchLock()
{
    // The merchant goes first: until the records are let go too, a void is
    // refused rather than read the batch that follows.
    merchant_.reset();
    if (records_)
        setLock(fd_, F_OFD_SETLK, F_UNLCK);
}

void Log::applyTotals(totals *t, char code, int cardIndex, int64_t amount, int direction)
{
    // The words are 32-bit; wrap rather than overflow so that a reversal
    // undoes a posting exactly whatever the amounts.
    auto add = [](int32_t &word, int64_t delta) {
        word = static_cast<int32_t>(static_cast<uint32_t>(word) + static_cast<uint32_t>(delta));
    };
    int64_t a = direction * amount;
    bool card = cardIndex >= 0 && cardIndex <= 8;
    switch (code) {
    case 'A' + CMD_SALE:
    case 'A' + CMD_VOUCH:
    case 'A' + CMD_RESERVE:  // a reserve is money taken from the card, like a sale
        add(t->sale_count, direction);
        add(t->sale_total, a);
        if (card)
            add(t->card_total[cardIndex], a);
        break;
    case 'A' + CMD_REFUND:
        add(t->return_count, direction);
        add(t->return_total, a);
        if (card)
            add(t->card_total[cardIndex], -a);
        break;
    default:
        break;
    }
}

int64_t Log::amountValue(const char *text, std::size_t len)
{
    std::size_t i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\v' ||
                       text[i] == '\f' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    // At most 15 characters reach here (an amount, a key): no overflow.
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

Log::Log(transaction *segment, const std::string &protocol, const std::string &device)
    : clock_([] { return std::time(nullptr); }),
      segment_(reinterpret_cast<DeviceSegment *>(segment)),
      protocol_(protocol),
      device_(device),
      current_{-1, -1, -1, nullptr},
      unique_(0)
{
    workingDir_ = lookup(config::GlobalConfigMap_, "working dir") + "/";
}

Log::~Log()
{
    for (SQL *sql : sqlSet_)
        delete sql;
    for (auto &[name, info] : merchantInfoMap_) {
        if (info.totals && munmap(info.totals, sizeof(totals)) == -1)
            syslog(LOG_ERR, "Error unmapping total: %s", std::strerror(errno));
    }
}

void Log::init(const std::function<void(const std::string &merchant, merchantInfo &info)> &held)
{
    // The longest record a device of the protocol writes: its fixed fields,
    // three numbers of at most 11 characters, and the separators.
    const transaction &rq = segment_->request;
    const hostReply &hr = segment_->host_reply;
    std::size_t record = device_.size() + sizeof rq.merchant + sizeof rq.cardnum + sizeof rq.expiry +
                         sizeof rq.amount + sizeof hr.authorization + sizeof hr.description_code + sizeof hr.ritid +
                         sizeof hr.ltd + sizeof hr.rrn + sizeof hr.rcc + sizeof hr.vcc + sizeof hr.tsn + 6 + 3 * 11 +
                         22;
    std::size_t devices = 0;
    for (const auto &[name, section] : config::DeviceOptionMap_)
        devices += lookup(section, "protocol") == protocol_;
    roomBytes_ = record * std::max<std::size_t>(devices, 1);
    for (auto &[merchant, section] : config::MerchantMap_) {
        if (lookup(section, "clearing protocol") != protocol_)
            continue;
        merchantInfo &info = merchantInfoMap_[merchant];
        info = {-1, -1, -1, nullptr};
        std::string prefix = workingDir_ + merchant + "." + protocol_ + ".";

        // The logs hold card numbers: never follow a link planted in their place.
        // Every failure names the file and what was done to it.
        auto fail = [](ErrorCode code, const char *what, const std::string &path, int error) {
            throw GenericFailed(code, std::string(what) + " " + path + ": " + std::strerror(error));
        };
        info.errorsFd = open((prefix + "errors").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0640);
        if (info.errorsFd == -1)
            fail(EX_OPEN_FAILED, "Can't open", prefix + "errors", errno);
        info.successFd = open((prefix + "success").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0640);
        if (info.successFd == -1)
            fail(EX_OPEN_FAILED, "Can't open", prefix + "success", errno);
        info.totalsFd = open((prefix + "totals").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0660);
        if (info.totalsFd == -1)
            fail(EX_OPEN_FAILED, "Can't open", prefix + "totals", errno);

        // The merchant is not waited for: a device of an earlier daemon may
        // hold it through a whole close. Its pending close, if any, is then
        // left to the merchant's next transaction, which waits for it.
        std::optional<MerchantLock> lock(std::in_place, info.successFd, false);
        if (!lock->held() && lock->error() != EWOULDBLOCK)
            fail(EX_OPEN_FAILED, "Can't lock", prefix + "success", lock->error());
        auto isFresh = [&] {
            struct stat st {};
            if (fstat(info.totalsFd, &st) == -1)
                fail(EX_OPEN_FAILED, "Can't read the size of", prefix + "totals", errno);
            return st.st_size < static_cast<off_t>(sizeof(totals));
        };
        bool fresh = isFresh();
        if (fresh && !lock->held()) {
            // Another device of the protocol may be starting on the same new
            // file: only one of them zeroes it. No close holds a new file.
            lock.emplace(info.successFd);
            if (!lock->held())
                fail(EX_OPEN_FAILED, "Can't lock", prefix + "success", lock->error());
            fresh = isFresh();
        }
        if (fresh) {
            char zeros[sizeof(totals)] = {};
            if (pwrite(info.totalsFd, zeros, sizeof zeros, 0) != static_cast<ssize_t>(sizeof zeros))
                fail(EX_OPEN_FAILED, "Can't write", prefix + "totals", errno ? errno : ENOSPC);
        }
        void *map = mmap(nullptr, sizeof(totals), PROT_READ | PROT_WRITE, MAP_SHARED, info.totalsFd, 0);
        if (map == MAP_FAILED)
            fail(EX_MMAP_FAILED, "Can't map", prefix + "totals", errno);
        info.totals = static_cast<totals *>(map);
        if (fresh) {
            info.totals->transaction_number = 1;
            info.totals->batch_number = 1;
        }
        if (lock->held() && held)
            held(merchant, info);
    }
}

void Log::createfileLogString(char kind)
{
    const transaction &rq = segment_->request;
    const hostReply &hr = segment_->host_reply;
    std::string &s = logString_;
    s.clear();
    s += device_;
    s += ',';
    appendText(s, rq.merchant, sizeof rq.merchant);
    s += ',';
    s += kind;
    s += ',';
    s += static_cast<char>(segment_->reply_code & 0xff);
    s += ',';
    s += static_cast<char>('A' + rq.command);
    s += ',';
    appendCleanText(s, rq.cardnum, sizeof rq.cardnum);
    s += ',';
    appendCleanText(s, rq.expiry, sizeof rq.expiry);
    s += ',';
    appendCleanText(s, rq.amount, sizeof rq.amount);
    s += ',';
    s += std::to_string(hr.time);
    s += ',';
    s += std::to_string(current_.totals->transaction_number);
    s += ',';
    appendCleanText(s, hr.authorization, sizeof hr.authorization);
    s += ',';
    appendCleanText(s, hr.description_code, sizeof hr.description_code);
    s += ',';
    appendCleanText(s, hr.ritid, sizeof hr.ritid);
    s += ',';
    appendCleanText(s, hr.ltd, sizeof hr.ltd);
    s += ',';
    appendCleanText(s, hr.rrn, sizeof hr.rrn);
    s += ',';
    if (hr.raci)
        s += clean(hr.raci);
    s += ',';
    if (hr.authsc)
        s += clean(hr.authsc);
    s += ',';
    appendCleanText(s, hr.rcc, sizeof hr.rcc);
    s += ',';
    appendCleanText(s, hr.vcc, sizeof hr.vcc);
    s += ',';
    appendCleanText(s, hr.tsn, sizeof hr.tsn);
    s += ',';
    s += clean(static_cast<char>('A' + rq.ctype));
    s += ',';
    s += std::to_string(unique_);
    s += '\n';
}

void Log::appendRecord(int fd)
{
    off_t end = lseek(fd, 0, SEEK_END);
    if (end == -1)
        throw WriteFailed(EX_OPEN_FAILED, std::strerror(errno));
    if (!writeAll(fd, logString_.data(), logString_.size())) {
        int err = errno;
        // A partial record would run into the next one; take it back out.
        if (ftruncate(fd, end) == -1)
            syslog(LOG_ERR, "Couldn't remove a partial log record: %s", std::strerror(errno));
        throw WriteFailed(EX_OPEN_FAILED, std::strerror(err));
    }
}

bool Log::posts(char command)
{
    switch (static_cast<signed char>(command)) {
    case CMD_SALE:
    case CMD_REFUND:
    case CMD_RESERVE:
    case CMD_VOUCH:
        return true;
    default:
        return false;
    }
}

bool Log::drawKey(std::string &why)
{
    try {
        draw();
        return true;
    } catch (const GenericFailed &e) {
        why = e.why();
        return false;
    }
}

std::string Log::noRoomText() const
{
    return "Log file system full, transaction not sent: " + workingDir_.substr(0, workingDir_.size() - 1);
}

bool Log::freeSpace(const merchantInfo &info, std::uint64_t bytes, std::uint64_t blocks, std::uint64_t files)
{
    struct statvfs fsys {};
    if (fstatvfs(info.successFd, &fsys) == -1)
        return true;  // cannot tell: the writes themselves will say
    std::uint64_t block = fsys.f_frsize ? fsys.f_frsize : fsys.f_bsize;
    if (block == 0)
        return true;
    std::uint64_t need = (bytes + block - 1) / block + blocks;
    return fsys.f_bavail >= need && (fsys.f_files == 0 || fsys.f_favail >= files);
}

bool Log::reserveRecordRoom(const merchantInfo &info, std::string &why)
{
    // Not under the merchant's lock, which a batch close holds: a sale does
    // not wait for the close before its call. An append between the look and
    // the allocation does no harm, since each device appends at most one
    // record per allocation.
    for (int fd : {info.successFd, info.errorsFd}) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(roomBytes_)) == 0)
            continue;
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
            why = noRoomText();
            return false;
        }
        // Nothing taken, or a file system that cannot allocate ahead: a look
        // at the free space is the best there is, room for the record and a
        // few more, each of which may start a block of its own.
        constexpr std::uint64_t kRecords = 4, kRecordBytes = 1024;
        if (freeSpace(info, kRecords * kRecordBytes, kRecords, 0))
            return true;
        why = noRoomText();
        return false;
    }
    return true;
}

template <typename Call>
void Log::toSQL(Call call)
{
    for (SQL *sql : sqlSet_) {
        try {
            call(sql);
        } catch (const GenericFailed &e) {
            throw SQLFailed(EX_SQL_FAILED, e.why());
        }
    }
}

void Log::post(char kind, int targetFd)
{
    createfileLogString(kind);
    appendRecord(targetFd);

    const transaction &rq = segment_->request;
    totals *t = current_.totals;
    int64_t amount = amountValue(rq.amount, strnlen(rq.amount, sizeof rq.amount));
    if (segment_->reply_code == 'S') {
        t->transaction_number = following(t->transaction_number);
        applyTotals(t, static_cast<char>('A' + rq.command), rq.ctype, amount, 1);
        toSQL([&](SQL *sql) { sql->logSuccess(t, unique_); });
    } else if (segment_->reply_code == 'F') {
        t->transaction_number = following(t->transaction_number);
        toSQL([&](SQL *sql) { sql->logFail(t); });
    }
}

void Log::log(char kind)
{
    logWith(kind, true);
}

void Log::logDrawn(char kind)
{
    logWith(kind, false);
}

void Log::logWith(char kind, bool draw)
{
    const transaction &rq = segment_->request;
    std::string merchant(rq.merchant, strnlen(rq.merchant, sizeof rq.merchant));
    auto it = merchantInfoMap_.find(merchant);
    if (it == merchantInfoMap_.end()) {
        // Routing sends only this protocol's merchants here; write through no entry.
        syslog(LOG_ERR, "Log::log(): merchant %s has no files for protocol %s. Nothing logged.",
               merchant.c_str(), protocol_.c_str());
        return;
    }
    current_ = it->second;
    if (draw)
        unique_ = globalIPC_.get_global_num();
    int target = segment_->reply_code == 'S' ? current_.successFd : current_.errorsFd;

    switch (static_cast<signed char>(rq.command)) {
    case CMD_SALE:
    case CMD_REFUND:
    case CMD_RESERVE:
    case CMD_VOUCH: {
        MerchantLock lock(current_.successFd);
        if (!lock.held())
            throw WriteFailed(EX_OPEN_FAILED, std::strerror(lock.error()));
        post(kind, target);
        break;
    }
    case CMD_VOID:
        if (segment_->reply_code == 'S') {
            std::string key(rq.position, strnlen(rq.position, sizeof rq.position));
            toSQL([&](SQL *sql) { sql->logVoid(key); });
        }
        break;
    case CMD_SETTLE:  // recorded by the close (BatchClose::log)
    case CMD_ADDRCHECK_ZIP:
    case CMD_ADDRCHECK_STREET:
    case CMD_ADDRCHECK_BOTH:
    case CMD_BATCHSUM:
        break;
    default:
        syslog(LOG_ERR, "An illegal command was tried!");
        break;
    }
}
