// Calvora: the object of one call, and the online sale authorisation.
//
// Choices where the protocol leaves room:
// - An amount of more than 8 characters, or a card number of more than 16
//   digits (blanks and dashes aside), has no place in the upload record; a
//   sale or a refund with one is refused before any line traffic, so that no
//   batch is left holding a record it cannot send. So is a card number with
//   anything but digits, blanks and dashes, or with no digit at all, which
//   the host could only get as typed or as zeros.
// - A reply that still has no ETX when the 256-byte reply buffer is full is
//   refused as unreadable ("Problem reading MainFrame response").
// - An approval text too short to hold the whole authorisation code stores
//   what it has, padded with blanks to six characters.

#include "Calvora.h"

#include <cstring>

#include <termios.h>
#include <unistd.h>

#include "CalvoraFields.h"
// The daemon's tables are bound at load time: they keep default visibility.
#pragma GCC visibility push(default)
#include "config.h"
#pragma GCC visibility pop
#include "control.h"
#include "log.h"
#include "lrc.h"
#include "reply.h"

using namespace calvora;

namespace {

constexpr std::size_t kAmountField = 8;
constexpr std::size_t kCardField = 16;

}  // namespace

Calvora::Calvora(transaction *base, int line, ::totals *totals, int successFd)
    : transaction_(base),
      replyText_(reinterpret_cast<char *>(base) + offsetof(DeviceSegment, reply_text)),
      hostReply_(reinterpret_cast<hostReply *>(reinterpret_cast<char *>(base) +
                                               offsetof(DeviceSegment, host_reply))),
      cancelFlag_(reinterpret_cast<char *>(base) + offsetof(DeviceSegment, cancel_flag)),
      totals_(totals),
      successFd_(successFd),
      runningCheck_(0),
      uploadCount_(0),
      logImage_(nullptr),
      logPosition_(0),
      lineFd_(line),
      byte_(0),
      messageLength_(0),
      record70Length_(0),
      replyIndex_(0),
      uploadRecordLength_(0),
      recordTime_(0),
      serial_(line, cancelFlag_, tolv::configuredLimit(base->command == CMD_SETTLE))
{
    segment()->reply_code = 'F';
}

int Calvora::lrc(const char *buf, int n) { return tolv::lrc(buf, n); }
int Calvora::lrc2(const char *buf, int n) { return tolv::lrc2(buf, n); }

std::string Calvora::merchantKey(const char *key) const
{
    const std::string merchant(transaction_->merchant, fieldLen(transaction_->merchant));
    auto section = config::MerchantMap_.find(merchant);
    if (section == config::MerchantMap_.end())
        return {};
    auto value = section->second.find(key);
    return value == section->second.end() ? std::string() : value->second;
}

void Calvora::setReply(const char *text) { tolv::setReplyText(replyText_, text); }

void Calvora::setReplyLogged(const char *text)
{
    setReply(text);
    tolv::logErr("%s", text);
}

// After a step that did not deliver (a read, a write, a drain): -2 when the
// client has gone away, otherwise the step's reason and -1. A close that the
// cancel broke off must not look like one the device archives and resets:
// the host has closed nothing.
int Calvora::failed(const char *text, bool logged)
{
    alarm(0);
    if (serial_.gone())
        return -2;
    logged ? setReplyLogged(text) : setReply(text);
    return -1;
}

// One byte through the byte cell under its own alarm.
bool Calvora::writeByte(unsigned char c, unsigned seconds)
{
    byte_ = c;
    return serial_.writeOnce(&byte_, 1, seconds) == 1;
}

// A sale or refund is uploaded at the close: one whose amount or card number
// could not travel then is refused now, with the reason set. The card number
// may hold the blanks and dashes the client library allows between digits.
bool Calvora::fitsUpload()
{
    if (fieldLen(transaction_->amount) > kAmountField) {
        setReply("Amount has more than 8 digits");
        return false;
    }
    const std::string digits = cardDigits(transaction_->cardnum, fieldLen(transaction_->cardnum));
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        setReply("Card number holds characters other than digits");
        return false;
    }
    if (digits.empty()) {
        setReply("Card number has no digits");
        return false;
    }
    if (digits.size() > kCardField) {
        setReply("Card number has more than 16 digits");
        return false;
    }
    return true;
}

// The sale request; -1 (with the reason set) when it cannot be built.
int Calvora::buildSale()
{
    std::memset(message_, 0, sizeof message_);
    int i = 0;
    message_[i++] = tolv::STX;
    message_[i++] = 'B';
    message_[i++] = '.';
    putText(message_ + i, merchantKey("merchant number"), 9);
    i += 9;
    message_[i++] = '0';
    putNumber(message_ + i, readInt(merchantKey("serial number")), 4);
    i += 4;
    putText(message_ + i, merchantKey("qual code"), 5);
    i += 5;

    const char *seKey = nullptr;
    const char *seMissing = nullptr;
    switch (transaction_->ctype) {
    case ccard_type_mastercard:
    case ccard_type_visa:
        break;
    case ccard_type_amex:
        seKey = "se.amex";
        seMissing = "No available amex SE value!";
        break;
    case ccard_type_diners:
        seKey = "se.diners";
        seMissing = "No available diners SE value!";
        break;
    case ccard_type_discover:
        seKey = "se.discover";
        seMissing = "No available discover SE value!";
        break;
    case ccard_type_jcb:
        seKey = "se.jcb";
        seMissing = "No available jcb SE value!";
        break;
    default:
        setReply("Credit card not supported");
        return -1;
    }
    if (seKey) {
        const std::string merchant(transaction_->merchant, fieldLen(transaction_->merchant));
        auto section = config::MerchantMap_.find(merchant);
        if (section == config::MerchantMap_.end() || !section->second.count(seKey)) {
            setReply(seMissing);
            return -1;
        }
        putText(message_ + i, section->second.at(seKey), 10);
        i += 10;
    }

    if (!fitsUpload())
        return -1;
    const std::size_t amountLen = fieldLen(transaction_->amount);

    message_[i++] = tolv::FS;
    message_[i++] = '@';
    const std::size_t cardLen = fieldLen(transaction_->cardnum);
    std::memcpy(message_ + i, transaction_->cardnum, cardLen);
    i += static_cast<int>(cardLen);
    message_[i++] = tolv::FS;
    const std::size_t expiryLen = fieldLen(transaction_->expiry);
    std::memcpy(message_ + i, transaction_->expiry, expiryLen);
    i += static_cast<int>(expiryLen);
    message_[i++] = tolv::FS;
    putZeroPadded(message_ + i, transaction_->amount, amountLen, kAmountField);
    i += kAmountField;

    if (transaction_->ctype == ccard_type_mastercard || transaction_->ctype == ccard_type_visa) {
        message_[i++] = tolv::FS;
        putText(message_ + i, merchantKey("state code"), 2);
        i += 2;
        putText(message_ + i, merchantKey("country code"), 3);
        i += 3;
        putText(message_ + i, merchantKey("zip code"), 5);
        i += 5;
        putNumber(message_ + i, readInt(merchantKey("category code")), 4);
        i += 4;
        std::memcpy(message_ + i, "1809", 4);
        i += 4;
    }
    message_[i] = tolv::ETX;
    message_[i + 1] = static_cast<char>(lrc(message_, i));
    messageLength_ = i + 2;
    return 0;
}

int Calvora::Ctransmit()
{
    DeviceSegment *seg = segment();
    // A client that left before the call: nothing is sent or approved for it,
    // not even a refund or a void that needs no line.
    if (serial_.gone())
        return -2;
    switch (transaction_->command) {
    case CMD_VOID:
        seg->reply_code = 'S';
        setReply("VOID APPROVED");
        return 0;
    case CMD_REFUND:
        if (!fitsUpload())
            return -1;
        seg->reply_code = 'S';
        std::memcpy(hostReply_->authorization, "      ", 7);
        setReply("REFUND APPROVED");
        return 0;
    case CMD_SALE:
        break;
    default:
        setReply("CALVORA library received bad command");
        return -1;
    }

    if (buildSale() < 0)
        return -1;

    {
        tolv::TimedWait wait(serial_, kSaleEnqWait);
        if (wait.waitFor({tolv::ENQ}) < 0)
            return failed("Error reading from MainFrame", true);
    }
    if (tcflush(lineFd_, TCIFLUSH) < 0) {
        setReplyLogged("Error flushing input queue");
        return -1;
    }
    tolv::Repeats resends;
    for (;;) {
        if (serial_.writeOnce(message_, static_cast<std::size_t>(messageLength_), kSaleWrite) !=
            messageLength_)
            return failed("Error writing to MainFrame", true);
        const int r = awaitReply();
        if (r != 1)
            return r;
        if (!resends.another())
            return failed("Error reading MainFrame response", true);
    }
}

// Waits for the host's reply to the request just sent: the result of the
// sale, or 1 when the host asks for the request again.
int Calvora::awaitReply()
{
    tolv::Repeats naks;
    for (;;) {
        // 45 seconds for the STX and the text; anew after each NAK of ours.
        tolv::TimedWait wait(serial_, kSaleReply);
        int c = wait.waitFor({tolv::STX, tolv::ENQ, tolv::NAK});
        if (c < 0)
            return failed("Error reading MainFrame response", true);
        if (c != tolv::STX)
            return 1;
        reply_[0] = tolv::STX;
        replyIndex_ = 1;
        for (;;) {
            c = wait.readByte();
            if (c < 0)
                return failed("Problem reading MainFrame response", false);
            byte_ = static_cast<unsigned char>(c);
            // The ETX must leave room for the block check behind it.
            if (replyIndex_ == static_cast<int>(sizeof reply_) - 2 && byte_ != tolv::ETX) {
                setReply("Problem reading MainFrame response");
                return -1;
            }
            reply_[replyIndex_] = static_cast<char>(byte_);
            if (byte_ == tolv::ETX)
                break;
            ++replyIndex_;
        }
        const int etx = replyIndex_;
        c = wait.readByte();
        if (c < 0)
            return failed("Problem reading MainFrame response", false);
        byte_ = static_cast<unsigned char>(c);
        reply_[etx + 1] = static_cast<char>(byte_);
        if (static_cast<unsigned char>(lrc(reply_, etx)) == byte_) {
            alarm(0);
            return evaluateSale(etx);
        }
        if (!naks.another())
            return failed("Problem reading MainFrame response", false);
        // Within what is left of the reply's wait.
        byte_ = tolv::NAK;
        if (wait.write(&byte_, 1) != 1)
            return failed("Problem writing to MainFrame", false);
    }
}

int Calvora::evaluateSale(int etx)
{
    const char *text = reply_ + 1;
    const int len = etx - 1;
    if (len >= 8 && std::memcmp(text, "APPROVAL", 8) == 0) {
        segment()->reply_code = 'S';
        for (int k = 0; k < 6; ++k)
            hostReply_->authorization[k] = 9 + k < len ? text[9 + k] : ' ';
        hostReply_->authorization[6] = '\0';
        const int n = len < 16 ? len : 16;
        std::memset(replyText_, 0, sizeof(DeviceSegment::reply_text));
        std::memcpy(replyText_, text, static_cast<std::size_t>(n));
        return 0;
    }
    int n = len > 0 ? len - 1 : 0;
    if (n > static_cast<int>(sizeof(DeviceSegment::reply_text)) - 1)
        n = sizeof(DeviceSegment::reply_text) - 1;
    std::memset(replyText_, 0, sizeof(DeviceSegment::reply_text));
    std::memcpy(replyText_, text, static_cast<std::size_t>(n));
    return 0;
}
