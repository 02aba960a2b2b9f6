// The success-log side of a void: the check before dialling and, after the
// clearing house approved, the mark, the reversal of the totals and the
// hand-on of the record's key.
#include "Child.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <syslog.h>
#include <unistd.h>

#include "Log.h"
#include "printable.h"

namespace {

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// Reads the whole file from offset 0; false when seeking or reading fails.
bool readWhole(int fd, char *buf, std::size_t size)
{
    if (lseek(fd, 0, SEEK_SET) == -1)
        return false;
    std::size_t have = 0;
    while (have < size) {
        ssize_t n = read(fd, buf + have, size - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// One line of the copy: [begin, end), where begin is the byte the walk stopped
// at (the start of the file for line 0, else the newline before the line) and
// end the line's own newline or the end of the file.
struct Line {
    std::size_t begin;
    std::size_t end;
};

// Line k of the file, counted from 0; false when the file has no line k.
bool findLine(const char *buf, std::size_t size, int64_t k, Line &line)
{
    if (k < 0)
        return false;
    std::size_t at = 0;
    if (k > 0) {
        int64_t count = 0;
        for (; at < size; ++at) {
            if (buf[at] == '\n' && ++count == k)
                break;
        }
        if (at == size)
            return false;
    }
    line.begin = at;
    const void *nl = size > at + (k > 0) ? std::memchr(buf + at + (k > 0), '\n', size - at - (k > 0)) : nullptr;
    line.end = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - buf) : size;
    return true;
}

// Offset of field n of the line: the byte after its n-th comma. The count stops
// at the line's end, so a damaged line never sends a mark into the next one.
// -1 when the field is missing or empty.
long field(const char *buf, const Line &line, int n)
{
    std::size_t at = line.begin;
    for (int commas = 0; commas < n; ++at) {
        if (at >= line.end)
            return -1;
        if (buf[at] == ',')
            ++commas;
    }
    if (at >= line.end || buf[at] == ',')
        return -1;
    return static_cast<long>(at);
}

// Text of the field at `off` up to the next comma or the line's end, at most `max`.
std::string fieldText(const char *buf, const Line &line, long off, std::size_t max)
{
    std::size_t at = static_cast<std::size_t>(off), len = 0;
    while (at + len < line.end && buf[at + len] != ',' && len < max)
        ++len;
    return std::string(buf + at, len);
}

// How long a void's check waits for the merchant's other recordings; each
// ends within its own exchange's time, and the client's leaving ends it first.
constexpr std::chrono::seconds kMerchantWait(300);

bool clientGone()
{
    return Child::USR1 && *static_cast<volatile char *>(Child::USR1) == 1;
}

}  // namespace

Child::Child(DeviceSegment *segment)
    : handle_(nullptr), transmit_(nullptr), settle_(nullptr), dataBits_(nullptr), stopBits_(nullptr),
      parity_(nullptr), voids_(nullptr), dialVoid_(nullptr), dialRefund_(nullptr), dialSettle_(nullptr),
      authRefund_(nullptr), version_(nullptr), protocolItem_(nullptr), segment_(&segment->request),
      replyText_(segment->reply_text), hostReply_(&segment->host_reply), stat_{}, tty_{}, savedTty_{},
      action_{}, redial(0), connected_(0), code_(0), cancelBuf_{}, readFd_(-1), writeFd_(-1), result_(0),
      dslResult_(0), lastTime_(0)
{
}

int Child::checkVoid(int successFd, const totals *t, int32_t batch)
{
    syslog(LOG_ERR, "Checking voids before dialing");
    releaseVoid();
    // Line k of the batch that follows a close is another transaction: a void
    // that meets a close is refused, and no close begins until it holds its
    // record.
    // A void that has its share already is not turned away by a close that
    // came after it and waits for it.
    std::optional<Log::BatchShare> share;
    if (!batchShared_) {
        share.emplace(successFd);
        if (!share->held()) {
            if (share->error() == EAGAIN)
                std::strcpy(replyText_, "Batch close in progress");
            return -1;
        }
    }
    // Another device of the protocol may be appending to or voiding in this
    // log; another program holding it is not waited for after the client left.
    Log::MerchantLock lock(successFd, LockWait{clientGone, kMerchantWait});
    if (!lock.held()) {
        if (lock.error() == ESHUTDOWN)
            std::strcpy(replyText_, kShuttingDown);
        return -1;
    }
    // A close ran while the device waited for its line: the batch the void
    // was meant for is gone.
    if (t->batch_number != batch) {
        std::strcpy(replyText_, "Batch close in progress");
        return -1;
    }
    if (fstat(successFd, &stat_) == -1)
        return -1;
    if (stat_.st_size == 0) {
        std::strcpy(replyText_, "No transactions to void in success log");
        return -1;
    }
    std::size_t size = static_cast<std::size_t>(stat_.st_size);
    Buffer buf(static_cast<char *>(std::malloc(size)));
    if (!buf || !readWhole(successFd, buf.get(), size))
        return -1;

    Line line;
    if (!findLine(buf.get(), size, Log::amountValue(segment_->position, strnlen(segment_->position, sizeof segment_->position)), line)) {
        std::strcpy(replyText_, "Tried to void non-existant transaction");
        return -1;
    }
    long code = field(buf.get(), line, 4);
    if (code == -1) {
        std::strcpy(replyText_, "Trouble with success log");
        return -1;
    }
    char letter = 0;
    if (pread(successFd, &letter, 1, code) != 1)
        return -1;
    if (letter == 'D') {
        std::strcpy(replyText_, "Already VOID");
        return -1;
    }
    // Held until the mark, so that no other device voids it meanwhile, and no
    // batch close takes it away.
    if (Log::holdRecord(successFd, code) == -1) {
        if (errno == EAGAIN)
            std::strcpy(replyText_, "VOID already in progress");
        return -1;
    }
    voidFd_ = successFd;
    voidLetter_ = code;
    return 0;
}

void Child::releaseVoid()
{
    if (voidFd_ != -1)
        Log::releaseRecord(voidFd_, voidLetter_);
    voidFd_ = -1;
    voidLetter_ = -1;
}

int Child::successVoid(totals *t, int successFd)
{
    syslog(LOG_ERR, "Child::successVoid()");
    Log::MerchantLock lock(successFd);
    if (!lock.held()) {
        errno = lock.error();
        return -1;
    }
    if (fstat(successFd, &stat_) == -1) {
        std::snprintf(replyText_, 128, "Couldn't stat .success log for merchant %.*s",
                      static_cast<int>(strnlen(segment_->merchant, sizeof segment_->merchant)), segment_->merchant);
        return -1;
    }
    if (stat_.st_size == 0) {
        std::strcpy(replyText_, "successVoid() called before checkVoid()");
        return -1;
    }
    std::size_t size = static_cast<std::size_t>(stat_.st_size);
    Buffer buf(static_cast<char *>(std::malloc(size)));
    if (!buf) {
        std::strcpy(replyText_, "Not enough free memory!");
        return -1;
    }
    syslog(LOG_ERR, "successVoid 0");
    if (!readWhole(successFd, buf.get(), size))
        return -1;
    syslog(LOG_ERR, "successVoid 1");

    Line line;
    if (!findLine(buf.get(), size, Log::amountValue(segment_->position, strnlen(segment_->position, sizeof segment_->position)), line)) {
        std::strcpy(replyText_, "Tried to void non-existant transaction");
        return -1;
    }
    // Every field is found before anything is written, so that a damaged line
    // leaves the log and the totals as they were.
    long code = field(buf.get(), line, 4);
    long card = field(buf.get(), line, 20);
    if (code == -1 || card == -1) {
        std::strcpy(replyText_, "Trouble with success log");
        return -1;
    }
    long amountAt = field(buf.get(), line, 7);
    if (amountAt == -1) {
        std::strcpy(replyText_, "Trouble with success log (amount)");
        return -1;
    }
    long keyAt = field(buf.get(), line, 21);
    if (keyAt == -1) {
        std::strcpy(replyText_, "Trouble with success log (unique)");
        return -1;
    }

    syslog(LOG_ERR, "seeking %ld. ", code);
    char letter = 0;
    if (pread(successFd, &letter, 1, code) != 1)
        return -1;
    syslog(LOG_ERR, "command=%c:%d,%d, void=%d", letter, letter, letter - 'A', CMD_VOID);
    // Voided by another device since the check: its totals are reversed already.
    if (letter == 'D') {
        std::strcpy(replyText_, "Already VOID");
        return -1;
    }
    const char mark = 'D';
    if (pwrite(successFd, &mark, 1, code) != 1)
        return -1;
    syslog(LOG_ERR, "successVoid 2");

    char cardLetter = buf.get()[card];
    syslog(LOG_ERR, "ctype = %s", tolv::printable(std::string_view(&cardLetter, 1)).c_str());
    // The posting took the whole 12-byte field when it held no NUL; the reversal
    // must read as much, or it would not undo exactly what was added.
    std::string amountText = fieldText(buf.get(), line, amountAt, sizeof segment_->amount);
    syslog(LOG_ERR, "amount = %s", tolv::printable(amountText).c_str());
    syslog(LOG_ERR, "command = %d", letter);
    int64_t amount = Log::amountValue(amountText.data(), amountText.size());
    Log::applyTotals(t, letter, cardLetter - 'A', amount, -1);

    std::string key = fieldText(buf.get(), line, keyAt, 15);
    syslog(LOG_ERR, "unique = %s", key.c_str());
    std::memset(segment_->position, 0, sizeof segment_->position);
    std::memcpy(segment_->position, key.data(), key.size());
    releaseVoid();
    return 0;
}
