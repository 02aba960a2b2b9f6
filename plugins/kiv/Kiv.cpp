// The kiv dialogue: wait for the host's ENQ, send the request, take the reply
// (NAK on a bad block check, resend on the host's NAK or ENQ), evaluate it,
// acknowledge and wait for EOT. Every wait is bounded by its own alarm.
#include "Kiv.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

// The configuration tables live in the daemon and are bound at load time.
#pragma GCC visibility push(default)
#include "config.h"
#pragma GCC visibility pop

#include "control.h"
#include "line.h"
#include "log.h"
#include "lrc.h"
#include "reply.h"

using tolv::ACK;
using tolv::ENQ;
using tolv::EOT;
using tolv::ETX;
using tolv::FS;
using tolv::GS;
using tolv::NAK;
using tolv::STX;

namespace {

// Reply texts for requests that buildRequest refuses; kNoType takes the command's numeric value.
const char kNoVoid[] = "KIV does not support transaction type VOID";
const char kNoType[] = "KIV does not support transaction type %d";
const char kTooLong[] = "KIV request too long";
const char kBadCharacter[] = "KIV request field holds a control character";

}  // namespace

// The line's limit is picked by whether the command is a settle; replyCode starts at 'F', and only
// evaluate and KivSettle set 'S'.
Kiv::Kiv(transaction *segment, int line, totals *merchantTotals, int successLog)
    : totals_(merchantTotals), successLog_(successLog),
      serial_(line, tolv::Segment(segment).cancelFlag, tolv::configuredLimit(segment->command == CMD_SETTLE)),
      requestLen_(0), requestOverflow_(false), badCharacter_(false),
      etxIndex_(-1), cell_(0), jLetter_(0), gsSeen_(false)
{
    // A second Segment only to read the field pointers; the one in the initializer list served the
    // line's cancel flag.
    tolv::Segment seg(segment);
    request_ = seg.request;
    replyText_ = seg.replyText;
    replyCode_ = seg.replyCode;
    hostReply_ = seg.hostReply;
    *replyCode_ = 'F';

    // The time is read once; only the batch total request uses it, as its date token.
    std::time_t t = std::time(nullptr);
    std::memset(&now_, 0, sizeof now_);
    ::localtime_r(&t, &now_);

    // Zeroed so the text stores read as empty before any reply is parsed.
    std::memset(requestBuf_, 0, sizeof requestBuf_);
    std::memset(replyBuf_, 0, sizeof replyBuf_);
    std::memset(dText_, 0, sizeof dText_);
    std::memset(hText_, 0, sizeof hText_);
    std::memset(lText_, 0, sizeof lText_);
    std::memset(mText_, 0, sizeof mText_);
    std::memset(rText_, 0, sizeof rText_);
}

int Kiv::lrc(const unsigned char *buf, int n) { return tolv::lrc(buf, n); }
int Kiv::lrc2(const unsigned char *buf, int n) { return tolv::lrc2(buf, n); }

// The merchant key is the request's merchant field up to fieldLen; a missing merchant or key
// yields an empty string, which buildRequest puts out as an empty token.
std::string Kiv::merchantValue(const char *key) const
{
    // find(), not operator[]: a lookup must not add to the daemon's table.
    auto merchant = config::MerchantMap_.find(std::string(request_->merchant, fieldLen(request_->merchant)));
    if (merchant == config::MerchantMap_.end())
        return {};
    auto value = merchant->second.find(key);
    return value == merchant->second.end() ? std::string() : value->second;
}

// ------------------------------------------------------------------ request

// Room is kept for ETX and the block check; a request that does not fit is
// refused rather than cut.
void Kiv::put(const char *text, std::size_t n)
{
    // Once one piece did not fit, every later put is dropped, so no token is left half-written.
    // With 250 bytes held, a 5-byte piece overflows: 255 exceeds the 254 allowed.
    if (requestOverflow_ || requestLen_ + n > BUFSIZE - 2) {
        requestOverflow_ = true;
        return;
    }
    std::memcpy(requestBuf_ + requestLen_, text, n);
    requestLen_ += n;
}

void Kiv::put(const char *text) { put(text, std::strlen(text)); }

void Kiv::putByte(unsigned char c) { put(reinterpret_cast<const char *>(&c), 1); }

// A text of the request, up to its NUL or its width. A control byte inside it
// would let the text end the token early and add tokens of its own choosing.
void Kiv::putField(const char *field, std::size_t width)
{
    // strnlen because a full-width field has no NUL. A bad byte is only noted here and still
    // copied; buildRequest refuses the whole request afterwards.
    std::size_t n = strnlen(field, width);
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(field[i]) < 0x20 || field[i] == 0x7f)
            badCharacter_ = true;
    put(field, n);
}

void Kiv::putCardTokens(char type)
{
    // Every token is a letter, its value and an FS; the card tokens carry number, expiry, amount
    // and the transaction type letter passed in.
    putByte('c');
    putField(request_->cardnum, sizeof request_->cardnum);
    putByte(FS);
    putField(request_->expiry, sizeof request_->expiry);
    putByte(FS);
    put("fC");
    putByte(FS);
    putByte('a');
    putField(request_->amount, sizeof request_->amount);
    putByte(FS);
    putByte('t');
    putByte(static_cast<unsigned char>(type));
    putByte(FS);
    putByte('w');
    putByte(0x40);
    putByte(FS);
}

bool Kiv::buildRequest()
{
    // All builder state is reset first, so a second call starts from an empty buffer.
    std::memset(requestBuf_, 0, sizeof requestBuf_);
    requestLen_ = 0;
    requestOverflow_ = false;
    badCharacter_ = false;

    const char command = request_->command;
    // Void gets its own text; any other command not listed below gets the numbered kNoType text.
    if (command == CMD_VOID) {
        tolv::setReplyText(replyText_, kNoVoid);
        return false;
    }
    if (command != CMD_SALE && command != CMD_VOUCH && command != CMD_REFUND && command != CMD_RESERVE &&
        command != CMD_ADDRCHECK_ZIP && command != CMD_ADDRCHECK_STREET && command != CMD_ADDRCHECK_BOTH &&
        command != CMD_BATCHSUM) {
        char text[64];
        std::snprintf(text, sizeof text, kNoType, command);
        tolv::setReplyText(replyText_, text);
        return false;
    }

    // A voucher uses its own merchant number, every other command the plain one.
    const std::string merchantNumber = merchantValue(command == CMD_VOUCH ? "vouch merchant number" : "merchant number");
    putByte(STX);
    putByte('P');
    putByte(0x60);
    putByte(FS);
    putField(merchantNumber.c_str(), merchantNumber.size());
    putByte(FS);

    // Type letters: sale, voucher and address checks '2', refund '3', reserve '1'. Refund and
    // reserve add the authorization as a 'u' token.
    switch (command) {
    case CMD_SALE:
    case CMD_VOUCH:
        putCardTokens('2');
        break;
    case CMD_REFUND:
    case CMD_RESERVE:
        putCardTokens(command == CMD_REFUND ? '3' : '1');
        putByte('u');
        putField(request_->auth, sizeof request_->auth);
        putByte(FS);
        break;
    case CMD_ADDRCHECK_ZIP:
    case CMD_ADDRCHECK_STREET:
    case CMD_ADDRCHECK_BOTH:
        putCardTokens('2');
        // The ZIP check sends only the j token, the street check only k, the combined check both.
        if (command != CMD_ADDRCHECK_STREET) {
            putByte('j');
            putField(request_->zip, sizeof request_->zip);
            putByte(FS);
        }
        if (command != CMD_ADDRCHECK_ZIP) {
            putByte('k');
            putField(request_->st_address, sizeof request_->st_address);
            putByte(FS);
        }
        break;
    // The batch total asks for two more merchant values and the date; a missing value goes out as
    // an empty token.
    case CMD_BATCHSUM: {
        const std::string kivNumber = merchantValue("kiv number");
        const std::string storeNumber = merchantValue("store number");
        putByte('t');
        putByte(static_cast<unsigned char>(request_->host_total_level));
        putByte('3');
        putByte(FS);
        putByte('i');
        putField(kivNumber.c_str(), kivNumber.size());
        putByte(FS);
        putByte('z');
        putField(storeNumber.c_str(), storeNumber.size());
        putByte(FS);
        char date[16];
        // Each part is kept to two digits, e.g. March 5 with a tm_year of 124 gives 030524.
        std::snprintf(date, sizeof date, "%02d%02d%02d", (now_.tm_mon + 1) % 100, now_.tm_mday % 100,
                      now_.tm_year % 100);
        putByte('l');
        put(date);
        putByte(FS);
        break;
    }
    default:
        break;
    }

    // Overflow is reported before a control byte, so a request with both reads as too long.
    if (requestOverflow_) {
        tolv::setReplyText(replyText_, kTooLong);
        return false;
    }
    if (badCharacter_) {
        tolv::setReplyText(replyText_, kBadCharacter);
        return false;
    }
    // put() kept two bytes free for these.
    requestBuf_[requestLen_] = ETX;
    // requestBuf_[0] is the STX and requestLen_ still indexes the ETX, so the check covers bytes 1
    // through the ETX.
    requestBuf_[requestLen_ + 1] = static_cast<unsigned char>(lrc(requestBuf_, static_cast<int>(requestLen_)));
    requestLen_ += 2;
    return true;
}

// --------------------------------------------------------------- line steps

int Kiv::failed(const char *text)
{
    ::alarm(0);
    // A cancelled client turns any line failure into -2 with no text; finishEntry then sets the
    // interrupted text.
    if (serial_.gone())
        return -2;
    tolv::setReplyText(replyText_, text);
    return -1;
}

int Kiv::sendRequest()
{
    ssize_t written = serial_.writeOnce(requestBuf_, requestLen_, kWriteWait);
    if (written != static_cast<ssize_t>(requestLen_))
        return failed("Error talking to MainFrame");
    return 0;
}

int Kiv::KivTransmit()
{
    if (!buildRequest())
        return -1;
    // Checked once the request is built and before anything goes on the line.
    if (serial_.gone())
        return -2;

    {
        // Nothing is sent until the host's ENQ arrives within kEnqWait seconds.
        tolv::TimedWait wait(serial_, kEnqWait);
        if (wait.waitFor({ENQ}) < 0)
            return failed("Error reading from MainFrame");
    }

    // send starts true so the first pass writes the request; afterwards it is set only when the
    // host answers with NAK or ENQ instead of STX, as counted by resends.
    bool send = true;
    tolv::Repeats resends, naks;
    for (;;) {
        if (send) {
            int sent = sendRequest();
            if (sent != 0)
                return sent;
            send = false;
        }
        int start;
        {
            tolv::TimedWait wait(serial_, kReplyStart);
            // The STX itself is not stored: replyBuf_ starts with the first byte after it.
            start = wait.waitFor({STX, NAK, ENQ});
        }
        if (start < 0)
            return failed("Error receiving message from MainFrame");
        if (start != STX) {
            if (!resends.another())
                return failed("Error receiving message from MainFrame");
            send = true;  // the host asks for the request again
            continue;
        }

        int check;
        int n = 0;
        {
            tolv::TimedWait wait(serial_, kReplyBody);
            for (;;) {
                int c = wait.readByte();
                if (c < 0)
                    return failed("Error receiving response");
                // Checked before storing, so a 257th byte is read but never written past
                // replyBuf_.
                if (n == static_cast<int>(BUFSIZE)) {
                    // No ETX within the reply buffer: nothing more is stored.
                    ::alarm(0);
                    tolv::setReplyText(replyText_, "Error receiving response");
                    return -1;
                }
                replyBuf_[n++] = static_cast<unsigned char>(c);
                if (c == ETX)
                    break;
            }
            // The byte after the ETX is the sender's block check.
            check = wait.readByte();
            if (check < 0)
                return failed("Error receiving response");
        }
        etxIndex_ = n - 1;
        cell_ = static_cast<unsigned char>(check);
        // lrc2 runs over bytes 0 through the ETX, and only its low byte is compared. For a body of
        // P, p, ETX the check must be 0x50 ^ 0x70 ^ 0x03 = 0x23.
        if (static_cast<unsigned char>(lrc2(replyBuf_, etxIndex_)) == cell_)
            break;
        if (!naks.another())
            return failed("Error receiving response");
        // cell_ doubles as the one-byte send buffer. After a NAK the loop waits for the reply
        // again without resending the request.
        cell_ = NAK;
        if (serial_.writeOnce(&cell_, 1, kNakWrite) != 1)
            return failed("Error talking to mainframe");
    }

    // A nonzero result returns before the ACK, so a refused or unreadable reply is never
    // acknowledged.
    int result = evaluate();
    if (result != 0)
        return result;

    // Without our ACK the host books nothing: neither may the device.
    cell_ = ACK;
    // evaluate may have set 'S' already; a failed ACK puts back 'F'.
    if (serial_.writeOnce(&cell_, 1, kAckWrite) != 1) {
        *replyCode_ = 'F';
        return failed("Error talking to GPS/KIV");
    }
    {
        tolv::TimedWait wait(serial_, kEotWait);
        if (wait.waitFor({EOT}) < 0)
            return failed("Error reading EOT MainFrame");
    }
    return 0;
}

// ------------------------------------------------------------------- reply

int Kiv::tokenParse(int index)
{
    // The reply is a run of tokens, each a letter, its value and an FS; D and R stop storing at a
    // GS, so only the text before it is kept.
    const unsigned char letter = replyBuf_[index];
    char *store = nullptr;
    int limit = 0;
    bool gsRule = false;
    switch (letter) {
    case 'D': store = dText_; limit = 32; gsRule = true; break;
    case 'R': store = rText_; limit = 8; gsRule = true; break;
    case 'H': store = hText_; limit = 16; break;
    case 'L': store = lText_; limit = 16; break;
    case 'M': store = mText_; limit = 32; break;
    case 'J':
        // J carries one letter; that byte and the one after it are skipped unchecked, giving index
        // + 3.
        if (index + 1 >= etxIndex_)
            return -1;
        jLetter_ = static_cast<char>(replyBuf_[index + 1]);
        return index + 3;
    default:
        tolv::logErr("Strange token received(%c:%d)", letter, letter);
        return -1;
    }

    // At most limit - 1 characters are kept, so the store always has room
    // for its NUL. Nothing after the ETX is looked at.
    gsSeen_ = false;
    int stored = 0;
    // The FS must come within limit bytes of the letter, so a value may have at most limit - 1
    // characters. For R, "0000" then an FS at index + 5 stores "0000" and returns index + 6; eight
    // characters before the FS return -1.
    for (int k = 1; k <= limit; ++k) {
        int at = index + k;
        if (at >= etxIndex_)
            return -1;
        const unsigned char c = replyBuf_[at];
        if (c == FS) {
            store[stored] = '\0';
            return at + 1;
        }
        // The GS itself is never stored, since gsSeen_ is set before the store test.
        if (gsRule && c == GS)
            gsSeen_ = true;
        if (!gsSeen_ && stored < limit - 1)
            store[stored++] = static_cast<char>(c);
    }
    return -1;
}

void Kiv::takeAuthorization()
{
    // Characters 11 to 16 of the D text; a shorter text leaves NUL bytes.
    std::memcpy(hostReply_->authorization, dText_ + 10, 6);
    hostReply_->authorization[6] = '\0';
}

// R texts such as 0000 or 00001 approve; 0001 does not, nor does an empty R.
bool Kiv::approvedByR() const { return std::strncmp(rText_, "0000", 4) == 0; }

int Kiv::evaluate()
{
    // Byte 2 is not examined; tokens start at index 3.
    if (etxIndex_ < 2 || replyBuf_[0] != 'P' || replyBuf_[1] != 'p') {
        tolv::setReplyText(replyText_, "Bad format received");
        return -1;
    }
    // Cleared so a token missing from this reply reads as empty; without an R token approvedByR
    // fails.
    std::memset(dText_, 0, sizeof dText_);
    std::memset(hText_, 0, sizeof hText_);
    std::memset(lText_, 0, sizeof lText_);
    std::memset(mText_, 0, sizeof mText_);
    std::memset(rText_, 0, sizeof rText_);
    jLetter_ = 0;
    // Each step resumes where the last token ended; a single bad token fails the whole reply.
    for (int i = 3; i < etxIndex_;) {
        i = tokenParse(i);
        if (i < 0) {
            tolv::setReplyText(replyText_, "Received unknown token");
            return -1;
        }
    }

    switch (request_->command) {
    case CMD_SALE:
    case CMD_VOUCH:
    case CMD_REFUND:
    case CMD_RESERVE:
        // The D text and the authorization are written before the R check, so a decline keeps them
        // too.
        tolv::setReplyText(replyText_, dText_);
        takeAuthorization();
        if (!approvedByR())
            return -1;
        *replyCode_ = 'S';
        return 0;
    case CMD_ADDRCHECK_ZIP:
    case CMD_ADDRCHECK_STREET:
    case CMD_ADDRCHECK_BOTH:
        hostReply_->avs_code = jLetter_;
        tolv::setReplyText(replyText_, dText_);
        // A reply without a J token leaves avs_code 0 and lets R decide.
        if (jLetter_ != 0 && std::memchr(request_->avsop, jLetter_, fieldLen(request_->avsop)) != nullptr) {
            tolv::setReplyText(replyText_, "AVS mismatch");
            return -1;
        }
        if (!approvedByR())
            return -1;
        *replyCode_ = 'S';
        return 0;
    default:  // CMD_BATCHSUM: the totals are in the D text, whatever R says
        tolv::setReplyText(replyText_, dText_);
        *replyCode_ = 'S';
        return 0;
    }
}

// Nothing goes over the line for the batch close; the call only reports success.
int Kiv::KivSettle()
{
    tolv::setReplyText(replyText_, "KIV settle successful");
    *replyCode_ = 'S';
    return 0;
}
