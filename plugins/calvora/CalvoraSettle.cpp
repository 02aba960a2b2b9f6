// Calvora: the batch close. The success log is read into memory once and
// uploaded as RJE records, in blocks of 17 and then 18, between two sendings
// of the 70 record that carries the batch totals.
//
// Choices where the protocol leaves room:
// - The two bytes that end a block are written under a limit of 4 seconds,
//   like the other short writes that end a block; the drain after each record
//   under 15 seconds, like the record's own write.
// - A card number goes into the 16-digit field without the blanks and dashes
//   it may have been typed with, so its field of the log is read whole (as
//   wide as the client's field), not cut at 19 characters first. A line whose
//   card number still has more than 16 characters, or whose amount has more
//   than 8, cannot be uploaded and fails the close ("Problem creating RJE")
//   rather than send a cut number or amount; the sale refuses both.
// - A transaction number above 9999 keeps its first four digits, like every
//   other number printed into a fixed field.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <termios.h>
#include <unistd.h>

#include "Calvora.h"
#include "CalvoraFields.h"
#include "control.h"
#include "deadline.h"
#include "copy.h"
#include "log.h"

using namespace calvora;

namespace {

constexpr const char *kSettle70 = "/tmp/calvora.settle70";
constexpr const char *kSettleRje = "/tmp/calvora.settlerje";
constexpr const char *kSettleRe70 = "/tmp/calvora.settlere70";

constexpr int kFirstBlock = 17;
constexpr int kLaterBlock = 18;

}  // namespace

void Calvora::build70()
{
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);

    std::memset(message_, 0, sizeof message_);
    char *m = message_;
    m[0] = tolv::STX;
    std::memcpy(m + 1, "93", 2);
    m[3] = tolv::FS;
    putText(m + 4, merchantKey("merchant number"), 9);
    putText(m + 13, merchantKey("serial number"), 2);
    putText(m + 15, merchantKey("qual code"), 5);
    std::memcpy(m + 20, "70", 2);
    std::memcpy(m + 22, "00000", 5);
    putNumber(m + 27, (tm.tm_year + 1900) % 100, 2);
    putNumber(m + 29, tm.tm_mon + 1, 2);
    putNumber(m + 31, tm.tm_mday, 2);
    putNumber(m + 33, tm.tm_hour, 2);
    putNumber(m + 35, tm.tm_min, 2);
    putNumber(m + 37, totals_->sale_count, 3);
    putNumber(m + 40, totals_->sale_total, 8);
    putNumber(m + 48, totals_->return_count, 3);
    putNumber(m + 51, totals_->return_total, 8);
    std::memset(m + 59, '0', 11);
    m[70] = tolv::ETX;
    m[71] = static_cast<char>(lrc(m, 70));
    messageLength_ = kRecord70Length;
    record70Length_ = kRecord70Length;
}

int Calvora::getlogline()
{
    std::memset(line_, 0, sizeof line_);
    const std::size_t size = static_cast<std::size_t>(logStatus_.st_size);
    for (std::size_t i = 0; i < sizeof line_; ++i) {
        const std::size_t at = static_cast<std::size_t>(logPosition_) + i;
        if (at >= size) {
            setReply("End of success log reached");
            return -1;
        }
        line_[i] = logImage_[at];
        if (line_[i] == '\n') {
            logPosition_ = static_cast<int>(at + 1);
            return 0;
        }
    }
    setReply("Bad success file - line too long");
    return -1;
}

int Calvora::getlinevalue(int n, char *dest, std::size_t width, bool *cut)
{
    std::size_t i = 0;
    for (int commas = 0; commas < n; ++i) {
        if (i >= sizeof line_)
            return -1;
        if (line_[i] == ',')
            ++commas;
    }
    const std::size_t start = i;
    while (i < sizeof line_ && line_[i] != ',')
        ++i;
    if (i >= sizeof line_)
        return -1;
    const std::size_t len = i - start;
    const std::size_t copy = len < width ? len : width;
    std::memcpy(dest, line_ + start, copy);
    dest[copy] = '\0';
    if (cut)
        *cut = len > width;
    return 0;
}

Calvora::Rje Calvora::createRJE(unsigned char *check)
{
    char code[kCodeWidth + 1], card[kCardWidth + 1], amount[kAmountWidth + 1];
    char when[kTimeWidth + 1], number[kNumberWidth + 1], auth[kAuthWidth + 1];
    char desc[kDescWidth + 1];
    bool cardCut = false, amountCut = false;
    if (getlinevalue(4, code, kCodeWidth) < 0 || getlinevalue(5, card, kCardWidth, &cardCut) < 0 ||
        getlinevalue(7, amount, kAmountWidth, &amountCut) < 0 ||
        getlinevalue(8, when, kTimeWidth) < 0 || getlinevalue(9, number, kNumberWidth) < 0 ||
        getlinevalue(10, auth, kAuthWidth) < 0 || getlinevalue(11, desc, kDescWidth) < 0)
        return Rje::failed;

    const char *kind;
    if (code[0] == 'B')
        kind = "05";
    else if (code[0] == 'C')
        kind = "06";
    else
        return Rje::skipped;

    const std::string digits = cardDigits(card, std::strlen(card));
    const std::size_t amountLen = std::strlen(amount);
    if (cardCut || amountCut || digits.size() > 16 || amountLen > 8)
        return Rje::failed;

    recordTime_ = static_cast<time_t>(readDecimal(when, std::strlen(when)));
    std::memset(&recordTm_, 0, sizeof recordTm_);
    localtime_r(&recordTime_, &recordTm_);

    char *r = uploadRecord_;
    std::memset(uploadRecord_, 0, sizeof uploadRecord_);
    std::memcpy(r, "93", 2);
    r[2] = tolv::FS;
    putText(r + 3, merchantKey("merchant number"), 9);
    putText(r + 12, merchantKey("serial number"), 2);
    putText(r + 14, merchantKey("qual code"), 5);
    std::memcpy(r + 19, kind, 2);
    putZeroPadded(r + 21, digits.data(), digits.size(), 16);
    putNumber(r + 37, recordTm_.tm_mon + 1, 2);
    putNumber(r + 39, recordTm_.tm_mday, 2);
    putZeroPadded(r + 41, amount, amountLen, 8);
    putNumber(r + 49, readDecimal(number, std::strlen(number)), 4);
    putNumber(r + 53, readDecimal(desc, std::strlen(desc)), 4);
    putText(r + 57, auth, 6);
    uploadRecordLength_ = kRjeLength;

    *check = static_cast<unsigned char>(lrc2(uploadRecord_, kRjeLength - 1));
    return Rje::built;
}

// Five bytes after an STX: "ZX" and a correct block check. -1 with the
// reason set otherwise; logBad and logLrc choose which reasons are logged.
int Calvora::checkZX(bool logBad, bool logLrc)
{
    if (reply_[0] != 'Z' || reply_[1] != 'X') {
        logBad ? setReplyLogged("MainFrame response error") : setReply("MainFrame response error");
        return -1;
    }
    if (static_cast<unsigned char>(lrc2(reply_, 3)) != static_cast<unsigned char>(reply_[4])) {
        logLrc ? setReplyLogged("MainFrame ZX LRC error") : setReply("MainFrame ZX LRC error");
        return -1;
    }
    return 0;
}

int Calvora::endRJE()
{
    setReply("Error ending block");
    const unsigned char end[2] = {tolv::ETX,
                                  static_cast<unsigned char>((runningCheck_ ^ tolv::ETX) & 0xff)};
    if (serial_.writeOnce(end, 2, kBlockEndWrite) != 2)
        return failed("Error ending block", false);
    {
        tolv::TimedWait wait(serial_, kBlockAck);
        const int c = wait.waitFor({tolv::STX, tolv::NAK});
        if (c < 0)
            return failed("Timeout reading ZX from MainFrame", false);
        if (c == tolv::NAK)
            return -1;
    }
    std::size_t got;
    {
        tolv::TimedWait wait(serial_, kBlockAck);
        got = wait.read(reinterpret_cast<unsigned char *>(reply_), 5);
    }
    if (got < 5)
        return failed("Problem reading MainFrame ZX response", false);
    if (checkZX(false, false) < 0)
        return -1;
    if (!writeByte(tolv::STX, kLastWrite))
        return failed("Error ending block", false);
    return 0;
}

// From the 70 record to the host's "ZX" for it; a NAK sends it again, a
// few times in the whole close.
int Calvora::send70(tolv::Repeats &resends)
{
    for (;;) {
        if (serial_.writeOnce(message_, static_cast<std::size_t>(record70Length_), k70Write) !=
            record70Length_)
            return failed("Error writing to MainFrame", true);
        tolv::logErr("Wrote 1st 70 record. %d bytes", record70Length_);

        bool nak = false;
        {
            tolv::TimedWait wait(serial_, k70Ack);
            for (;;) {
                const int c = wait.readByte();
                if (c < 0)
                    return failed("Error reading from MainFrame", true);
                if (c == tolv::NAK) {
                    tolv::logErr("received NAK");
                    nak = true;
                    break;
                }
                if (c == tolv::STX)
                    break;
                tolv::logErr("Received %d", c);
            }
        }
        if (nak) {
            if (!resends.another())
                return failed("Error reading from MainFrame", true);
            continue;
        }

        std::size_t got;
        {
            tolv::TimedWait wait(serial_, kAckRead);
            got = wait.read(reinterpret_cast<unsigned char *>(reply_), 5);
        }
        if (got < 5)
            return failed("Problem reading MainFrame ZX response", false);
        if (checkZX(true, true) < 0)
            return -1;
        tolv::logErr("got proper ZX acknowledgement");
        return 0;
    }
}

// One record: its write, the drain, and its copy.
int Calvora::sendRecord(tolv::CopyFile &copy)
{
    const auto len = static_cast<std::size_t>(uploadRecordLength_);
    if (serial_.writeOnce(uploadRecord_, len, kRecordWrite) != uploadRecordLength_)
        return failed("Problems writing RJE", false);
    if (!serial_.drain(kDrain))
        return failed("Problems writing RJE", false);
    copy.append(uploadRecord_, len);
    return 0;
}

// One pass over the log image: every sale and refund line as an RJE record,
// in blocks, up to the last ETX and block check.
int Calvora::uploadPass()
{
    if (lseek(successFd_, 0, SEEK_SET) < 0) {
        setReply("Couldn't seek on success log");
        return -1;
    }
    logPosition_ = 0;
    if (!writeByte(tolv::STX, kStxWrite))
        return failed("Problem writing to MainFrame", false);
    runningCheck_ = 0;
    int sent = 0;
    replyIndex_ = kFirstBlock;
    tolv::CopyFile copy(kSettleRje);
    if (copy.failed()) {
        setReply("Couldn't open calvora.settlerje file");
        return -1;
    }

    while (sent < uploadCount_) {
        if (sent == replyIndex_) {
            const int r = endRJE();
            if (r != 0)
                return r;
            replyIndex_ += kLaterBlock;
            runningCheck_ = 0;
        }
        if (getlogline() < 0)
            return -1;
        unsigned char check = 0;
        switch (createRJE(&check)) {
        case Rje::failed:
            setReply("Problem creating RJE");
            return -1;
        case Rje::skipped:
            tolv::logErr("Not sale or refund, skipping");
            continue;
        case Rje::built:
            break;
        }
        runningCheck_ ^= check;
        tolv::logErr("lrctemp=%d.Sending transaction %d, size:%d", runningCheck_ & 0xff, sent,
                     uploadRecordLength_);
        if (sendRecord(copy) < 0)
            return -1;
        ++sent;
    }
    copy.close();
    tolv::logErr("Done RJE blocks. Sending last ETX and LRC");

    if (!writeByte(tolv::ETX, kLastWrite))
        return failed("Problems writing last ETX/LRC", false);
    runningCheck_ ^= tolv::ETX;
    if (!writeByte(static_cast<unsigned char>(runningCheck_ & 0xff), kLastWrite))
        return failed("Problems writing last ETX", false);
    return 0;
}

// After the upload's "ZX": the 70 record again and the host's verdict.
// 0 when the batch is accepted, 1 for a first "ZX" (one more pass), or the
// failure.
int Calvora::verdict(bool &zxSeen)
{
    // The 70 record after the upload asks the host to close the batch: its
    // first byte commits the line, and from there the verdict is read
    // whatever the client does, and decides the close. A copy or a drain
    // that fails now is logged, and the verdict still read. It goes only
    // while the exchange's limit leaves time for the verdict.
    static_assert(tolv::kCalvoraLast70Seconds == 2 * k70Write + kVerdictWait);
    if (!serial_.leaves(tolv::kCalvoraLast70Seconds)) {
        tolv::logErr("70 record not sent again: too little time left for the verdict");
        return failed("Problems resending 70 record", false);
    }
    if (serial_.writeOnce(message_, static_cast<std::size_t>(record70Length_), k70Write, true) !=
        record70Length_)
        return failed("Problems resending 70 record", false);
    if (!tolv::writeCopy(kSettleRe70, message_, static_cast<std::size_t>(record70Length_)))
        tolv::logErr("Couldn't open calvora.settle70 file");
    if (!serial_.drain(k70Write))
        tolv::logErr("Problems resending 70 record");
    std::size_t got;
    {
        tolv::TimedWait wait(serial_, kVerdictWait);
        if (wait.waitFor({tolv::STX}) < 0)
            return failed("Read error waiting for ZC response", true);
        got = wait.read(reinterpret_cast<unsigned char *>(reply_), 5);
    }
    if (got < 5)
        return failed("Problems during settlement", false);

    if (reply_[0] == 'Z' && reply_[1] == 'C') {
        if (static_cast<unsigned char>(lrc2(reply_, 3)) != static_cast<unsigned char>(reply_[4])) {
            setReply("MainFrame ZC LRC error");
            return -1;
        }
        // The host has accepted the batch: the close is recorded as
        // accepted whatever becomes of our ACK.
        tolv::Line::verdict(-1);
        // The device drops DTR as soon as we return, which would discard an
        // ACK still queued for the line: let it leave first, within the same
        // limit as its write.
        if (writeByte(tolv::ACK, kLastWrite))
            serial_.drain(kLastWrite);
        else
            tolv::logErr("Error writing last ACK");
        segment()->reply_code = 'S';
        setReply("Settled successfully");
        return 0;
    }
    // A "ZX" verdict closes nothing, whatever its block check: a first one
    // asks for the upload again, a second one ends the close refused.
    if (reply_[0] == 'Z' && reply_[1] == 'X') {
        if (zxSeen) {
            tolv::Line::verdict(-1);
            setReply("Totals mismatch during close procedure (tried twice)");
            return -1;
        }
        zxSeen = true;
        return 1;
    }
    setReply("MainFrame response error");
    return -1;
}

int Calvora::Csettle()
{
    if (fstat(successFd_, &logStatus_) < 0)
        return -1;
    const std::size_t size = static_cast<std::size_t>(logStatus_.st_size);
    logImage_ = logStatus_.st_size > INT32_MAX ? nullptr
                                                : static_cast<char *>(std::malloc(size ? size : 1));
    if (!logImage_) {
        setReply("Not enough free memory!");
        return -1;
    }
    std::unique_ptr<char, decltype(&std::free)> image(logImage_, &std::free);
    if (lseek(successFd_, 0, SEEK_SET) < 0)
        return -1;
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = read(successFd_, logImage_ + got, size - got);
        if (n <= 0)
            return -1;
        got += static_cast<std::size_t>(n);
    }

    {
        tolv::TimedWait wait(serial_, kSettleEnqWait);
        if (wait.waitFor({tolv::ENQ}) < 0)
            return failed("Error reading from MainFrame", true);
    }
    if (tcflush(lineFd_, TCIFLUSH) < 0) {
        setReplyLogged("Error flushing input queue");
        return -1;
    }
    build70();
    if (!tolv::writeCopy(kSettle70, message_, static_cast<std::size_t>(record70Length_))) {
        setReply("Couldn't open calvora.settle70 file");
        return -1;
    }

    // The first "ZX" verdict and the count of NAKs survive a NAK restart.
    bool zxSeen = false;
    tolv::Repeats resends;
    for (;;) {
        int r = send70(resends);
        if (r != 0)
            return r;
        const long long count = static_cast<long long>(totals_->sale_count) + totals_->return_count;
        uploadCount_ = static_cast<int>(std::clamp(count, 0LL, static_cast<long long>(INT32_MAX)));
        tolv::logErr("%d transactions to log", uploadCount_);

        for (;;) {
            r = uploadPass();
            if (r != 0)
                return r;
            int c;
            {
                tolv::TimedWait wait(serial_, kLastZXWait);
                c = wait.waitFor({tolv::STX, tolv::NAK});
                if (c < 0)
                    return failed("Error reading last ZX from MainFrame", true);
            }
            if (c == tolv::NAK) {
                if (!resends.another())
                    return failed("Error reading last ZX from MainFrame", true);
                break;  // from the 70 record again
            }
            std::size_t got;
            {
                tolv::TimedWait wait(serial_, kLastZXRead);
                got = wait.read(reinterpret_cast<unsigned char *>(reply_), 5);
            }
            if (got < 5)
                return failed("Error reading ZX response from MainFrame", true);
            if (checkZX(true, false) < 0)
                return -1;
            r = verdict(zxSeen);
            if (r != 1)
                return r;
            // A first "ZX": the host closed nothing and wants the upload
            // again. A client gone since the 70 record, even while the
            // verdict was awaited, stops it before its first byte.
            serial_.uncommit();
        }
    }
}
