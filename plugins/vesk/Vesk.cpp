// The vesk host dialogue. The line is raw and returns each byte as it comes;
// every wait is bounded by a one-shot alarm (tolv::TimedWait), whose handler,
// installed by the device process, only interrupts the blocked call.
//
// Buffers: a request that would not fit its 256 bytes (a very long merchant
// or serial number) is refused before anything is sent or copied. A reply
// longer than its buffer keeps its first bytes and the rest is read and
// dropped; the block check still covers every byte received, so a damaged
// long reply is NAK'ed like any other, and an intact one is judged by what
// was kept (the terminal id and the response code come first, and the text
// is cut to 127 characters anyway).

#include "Vesk.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "config.h"
#include "control.h"
#include "deadline.h"
#include "copy.h"
#include "log.h"
#include "lrc.h"
#include "mask.h"

using tolv::ACK;
using tolv::ENQ;
using tolv::EOT;
using tolv::ESC;
using tolv::ETX;
using tolv::FS;
using tolv::logErr;
using tolv::NAK;
using tolv::STX;

namespace {

constexpr const char *TRANSMIT_COPY = "/tmp/Vesk.transmit";
constexpr const char *SETTLE80_COPY = "/tmp/Vesk.settle80";
constexpr const char *SETTLE81_COPY = "/tmp/Vesk.settle81";

constexpr const char *REQUEST_TOO_LONG = "Vesk request does not fit its buffer";

// Limits of the steps, in seconds.
constexpr unsigned ENQ_WAIT = 15;
constexpr unsigned REQUEST_WRITE = 9;
constexpr unsigned REPLY_WAIT = 45;
constexpr unsigned ACK_WRITE = 4;
constexpr unsigned EOT_WAIT = 6;
constexpr unsigned SETTLE_ENQ_WAIT = 40;
constexpr unsigned RECORD_WRITE = 15;
constexpr unsigned RECORD_STX_WAIT = 40;
constexpr unsigned RECORD_BODY_WAIT = 45;

// A host that keeps the "more pages" flag gets no more pages than these, of
// one review type and in all: the review file and the close stay bounded,
// and the close ends before record 81.
constexpr int REVIEW_PAGES_PER_TYPE = 100;
constexpr int REVIEW_PAGES = 200;

const char *const reviewHeadings[6] = {
    "\nMASTERCARD\n",
    "\nVISA\n",
    "\nAMERICAN EXPRESS\n",
    "\nPRIVATE LABEL - CARD TRANSACTIONS\n",
    "\nPRIVATE LABEL - PAYMENT TRANSACTIONS\n",
    "\nENROUTE\n",
};

// The number at the start of text as atoi reads it, without atoi's overflow:
// the low bits, all that is asked of a response code (odd or even, the review
// flag 8), come out right for any count of digits.
long decimalValue(const char *text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '-' || *text == '+')
        negative = *text++ == '-';
    unsigned long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + static_cast<unsigned long>(*text - '0');
    return static_cast<long>(negative ? 0 - value : value);
}

template <std::size_t N>
std::string fieldText(const char (&f)[N])
{
    return std::string(f, fieldLen(f));
}

// Copies at most N-1 bytes and a NUL.
template <std::size_t N>
void copyField(char (&dst)[N], const char *src, std::size_t len)
{
    if (len > N - 1)
        len = N - 1;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// The success log as it may be logged: field 5 of every record masked
// (logErr masks any other card number).
std::string maskedLog(const char *log)
{
    std::string out;
    for (const char *line = log; *line;) {
        std::size_t len = std::strcspn(line, "\n");
        std::string text(line, len);
        std::size_t start = 0;
        for (int commas = 0; commas < 5 && start != std::string::npos; ++commas) {
            start = text.find(',', start);
            if (start != std::string::npos)
                ++start;
        }
        if (start != std::string::npos) {
            std::size_t end = text.find(',', start);
            if (end == std::string::npos)
                end = text.size();
            text.replace(start, end - start, tolv::maskCard(text.substr(start, end - start)));
        }
        out += text;
        line += len;
        if (*line == '\n') {
            out += '\n';
            ++line;
        }
    }
    return out;
}

}  // namespace

Vesk::Vesk(transaction *segment, int line, totals *merchantTotals, int successLog)
    : seg_(segment), request_(seg_.request), totals_(merchantTotals), successLog_(successLog),
      line_(line, seg_.cancelFlag, tolv::configuredLimit(request_->command == CMD_SETTLE))
{
    logErr("Vesk constructor");
    auto dir = config::GlobalConfigMap_.find("working dir");
    workDir_ = dir == config::GlobalConfigMap_.end() ? std::string() : dir->second;
    workDir_ += "/";
    if (workDir_.size() > 511)
        workDir_.resize(511);

    clearRequest();
    std::memset(replyBuf_, 0, sizeof replyBuf_);
    replyLen_ = 0;
    replyReceived_ = 0;
    replyEtx_ = 0;
    std::memset(fieldBuf_, 0, sizeof fieldBuf_);
    std::memset(textBuf_, 0, sizeof textBuf_);
    cell_ = 0;
    responseCode_ = 0;
    reviewFd_ = -1;
    reviewEndless_ = false;

    *seg_.replyCode = 'F';
}

Vesk::~Vesk()
{
    ::alarm(0);
    if (reviewFd_ >= 0)
        ::close(reviewFd_);
}

int Vesk::lrc(const unsigned char *buf, int n) { return tolv::lrc(buf, n); }

int Vesk::lrc2(const unsigned char *buf, int n) { return tolv::lrc2(buf, n); }

// Looked up at each use; a missing merchant or key reads as empty text and
// adds nothing to the table.
std::string Vesk::merchantValue(const char *key) const
{
    auto m = config::MerchantMap_.find(fieldText(request_->merchant));
    if (m == config::MerchantMap_.end())
        return {};
    auto v = m->second.find(key);
    return v == m->second.end() ? std::string() : v->second;
}

void Vesk::setReply(const char *text) { tolv::setReplyText(seg_.replyText, text); }

// ---------------------------------------------------------------- requests

void Vesk::clearRequest()
{
    std::memset(requestBuf_, 0, sizeof requestBuf_);
    requestLen_ = 0;
    requestOverflow_ = false;
    cardOffset_ = 0;
    cardLength_ = 0;
}

// Three bytes stay free: ETX, the block check, and a NUL that keeps the
// request a text for the logs.
void Vesk::put(const char *text, std::size_t n)
{
    if (requestOverflow_ || n > BUFSIZE - 3 - requestLen_) {
        requestOverflow_ = true;
        return;
    }
    std::memcpy(requestBuf_ + requestLen_, text, n);
    requestLen_ += n;
}

void Vesk::put(const std::string &text) { put(text.data(), text.size()); }

void Vesk::putByte(unsigned char c) { put(reinterpret_cast<const char *>(&c), 1); }

void Vesk::buildHeader()
{
    clearRequest();
    putByte(STX);
    put(merchantValue("merchant number"));
    putByte(ESC);
    putByte('A');
    putByte('A');
    putByte(merchantValue("language") == "french" ? 0x60 : 0x40);
    putByte(FS);
    put(merchantValue("serial number"));
    putByte(FS);
}

// Records 80 and 81 (last "0") and the review pages (last the type digit).
bool Vesk::buildRecord(const char *code, const char *last)
{
    buildHeader();
    put(code, std::strlen(code));
    putByte(FS);
    put(merchantValue("serial number"));
    putByte(FS);
    put(last, std::strlen(last));
    return finishRequest();
}

bool Vesk::finishRequest()
{
    if (requestOverflow_) {
        setReply(REQUEST_TOO_LONG);
        logErr("%s", REQUEST_TOO_LONG);
        return false;
    }
    requestBuf_[requestLen_] = ETX;
    requestBuf_[requestLen_ + 1] = static_cast<unsigned char>(lrc(requestBuf_, static_cast<int>(requestLen_)));
    requestLen_ += 2;
    return true;
}

// ---------------------------------------------------------------- line steps

int Vesk::failed(const char *text, bool log)
{
    ::alarm(0);
    if (line_.gone())
        return -2;
    setReply(text);
    if (log)
        logErr("%s", text);
    return -1;
}

int Vesk::waitForEnq(unsigned seconds, bool logOthers)
{
    logErr("Searching for ENQ from MainFrame");
    {
        tolv::TimedWait wait(line_, seconds);
        for (;;) {
            int c = wait.readByte();
            if (c < 0)
                return failed("Error reading from MainFrame", true);
            if (c == ENQ)
                break;
            if (c == EOT) {
                setReply("Mainframe stopped transaction");
                return -1;
            }
            if (logOthers)
                logErr("Received: %c:%d", c, c);
        }
    }
    logErr("Found ENQ");
    if (::tcflush(line_.fd(), TCIFLUSH) != 0) {
        logErr("Error flushing input queue");
        setReply("Error flushing input queue");
        return -1;
    }
    return 0;
}

int Vesk::sendRequest()
{
    ssize_t n = line_.writeOnce(requestBuf_, requestLen_, REQUEST_WRITE);
    if (n != static_cast<ssize_t>(requestLen_))
        return failed("Error writing to MainFrame", true);
    std::string shown(reinterpret_cast<const char *>(requestBuf_));
    if (cardLength_ && cardOffset_ + cardLength_ <= shown.size())
        shown.replace(cardOffset_, cardLength_, tolv::maskCard(shown.substr(cardOffset_, cardLength_)));
    logErr("message: %s", shown.c_str());
    logErr("Message sent. Length %d bytes", static_cast<int>(requestLen_));
    return 0;
}

// Waits for the reply (sending the request again on ENQ or NAK), reads it and
// checks it, NAK'ing a damaged one. On 0 the reply is in replyBuf_ with its
// STX first and its ETX replaced by NUL.
int Vesk::readReply()
{
    tolv::Repeats resends, naks;
    for (;;) {
        bool resend = false;
        {
            tolv::TimedWait wait(line_, REPLY_WAIT);
            int c;
            for (;;) {
                std::memset(replyBuf_, 0, sizeof replyBuf_);
                c = wait.readByte();
                if (c < 0)
                    return failed("Error reading MainFrame response", true);
                if (c == STX || c == ENQ || c == NAK)
                    break;
                if (c == EOT) {
                    setReply("Mainframe stopped transaction");
                    return -1;
                }
            }
            if (c == NAK)
                logErr("NAK received!!");
            resend = c != STX;

            if (!resend) {
                logErr("Found beginning of response");
                replyBuf_[0] = STX;
                replyLen_ = 1;
                replyReceived_ = 0;
                unsigned char check = 0;
                // Room stays for the ETX and a NUL after it.
                do {
                    c = wait.readByte();
                    if (c < 0)
                        return failed("Problem reading MainFrame response", false);
                    check ^= static_cast<unsigned char>(c);
                    ++replyReceived_;
                    if (c == ETX || replyLen_ < BUFSIZE - 2)
                        replyBuf_[replyLen_++] = static_cast<unsigned char>(c);
                } while (c != ETX);
                logErr("Found response ETX");
                c = wait.readByte();
                if (c < 0)
                    return failed("Problem reading MainFrame response", false);

                bool whole = replyReceived_ == replyLen_ - 1;
                if (whole)
                    check = static_cast<unsigned char>(lrc(replyBuf_, static_cast<int>(replyLen_ - 1)));
                if (check == c) {
                    replyBuf_[replyLen_ - 1] = '\0';
                    if (!whole)
                        logErr("Response of %d bytes kept to its first %d", static_cast<int>(replyReceived_),
                               static_cast<int>(replyLen_ - 2));
                    return 0;
                }
                if (!naks.another())
                    return failed("Problem reading MainFrame response", false);
                logErr("received LRC doesn't match calculated LRC. NAK'ing");
                // Within what is left of this wait.
                cell_ = NAK;
                ssize_t n = wait.write(&cell_, 1);
                if (n != 1)
                    return failed("Problem writing to MainFrame", false);
            }
        }
        if (resend) {
            if (!resends.another())
                return failed("Error reading MainFrame response", true);
            int rc = sendRequest();
            if (rc != 0)
                return rc;
        }
    }
}

// ACKs the reply and waits for the host's EOT; any other byte is ACK'ed
// again, a few times. Silence is no failure. The first ACK makes the host
// book the outcome, so whatever follows (a cancel, which ends the wait and
// sends no more, stray bytes and re-ACKs that fail, stall or run out) still
// lets the reply be judged: an approval must be recorded, not dropped.
int Vesk::acknowledge()
{
    tolv::Repeats reAcks;
    for (bool acked = false;; acked = true) {
        if (acked && !reAcks.another())
            return 0;
        cell_ = ACK;
        ssize_t n = line_.writeOnce(&cell_, 1, ACK_WRITE);
        if (n != 1) {
            if (acked)
                return 0;
            return failed("Problem writing to MainFrame", false);
        }
        tolv::TimedWait wait(line_, EOT_WAIT);
        int c = wait.readByte();
        if (c < 0 || c == EOT)
            return 0;
    }
}

// ---------------------------------------------------------------- transactions

int Vesk::Vtransmit()
{
    logErr("Vesk transmitting for %s", fieldText(request_->merchant).c_str());
    // A client that left before the call: nothing is built, copied or sent.
    if (line_.gone())
        return -2;
    setReply("Transmit error");

    const char *code;
    switch (request_->command) {
    case CMD_SALE: code = ""; break;
    case CMD_REFUND: code = "03"; break;
    case CMD_VOID: code = "10"; break;
    default:
        setReply("Vesk library received bad command");
        return -1;
    }

    buildHeader();
    put(code, std::strlen(code));
    putByte(FS);
    int sequence;
    if (request_->command == CMD_VOID) {
        sequence = getReference();
        if (sequence == -1)
            return -1;
    } else {
        sequence = totals_->transaction_number;
    }
    cardOffset_ = requestLen_;
    put(request_->cardnum, fieldLen(request_->cardnum));
    cardLength_ = requestOverflow_ ? 0 : requestLen_ - cardOffset_;
    putByte(FS);
    put(request_->expiry, fieldLen(request_->expiry));
    putByte(FS);
    put(request_->amount, fieldLen(request_->amount));
    putByte(FS);
    char number[16];
    std::snprintf(number, sizeof number, "%04d", sequence);
    put(number, std::strlen(number));
    if (!finishRequest())
        return -1;

    if (!tolv::writeCopy(TRANSMIT_COPY, requestBuf_, requestLen_)) {
        setReply("Couldn't open Vesk.transmit file");
        return -1;
    }

    int rc = waitForEnq(ENQ_WAIT, true);
    if (rc == 0)
        rc = sendRequest();
    if (rc == 0)
        rc = readReply();
    if (rc == 0)
        rc = acknowledge();
    if (rc != 0)
        return rc;
    return evaluate();
}

// Judges the reply held in replyBuf_ (STX first, ETX replaced by NUL).
int Vesk::evaluate()
{
    ::alarm(0);
    *seg_.replyCode = 'F';
    setReply("Incorrect response from host");
    const char *reply = reinterpret_cast<const char *>(replyBuf_);
    logErr("vesk0. response=%s", reply);

    const char *body = reply + 1;
    const char *fs[5];
    const char *p = body;
    for (int i = 0; i < 5; ++i) {
        fs[i] = std::strchr(p, FS);
        if (!fs[i])
            return -1;
        if (i == 0) {
            std::string ours = merchantValue("merchant number");
            std::size_t n = static_cast<std::size_t>(fs[0] - body);
            if (ours.size() < n || ours.compare(0, n, body, n) != 0) {
                logErr("our tid is '%s', vesk returns '%s'", ours.c_str(), body);
                return -1;
            }
        }
        p = fs[i] + 1;
    }

    copyField(fieldBuf_, fs[2] + 1, static_cast<std::size_t>(fs[3] - fs[2] - 1));
    responseCode_ = decimalValue(fieldBuf_);
    setReply(fs[4] + 1);
    if (responseCode_ % 2 == 0)
        return -1;
    *seg_.replyCode = 'S';
    copyField(seg_.hostReply->authorization, fs[4] + 1, strnlen(fs[4] + 1, 6));
    return 0;
}

// The voided record is read from the success log as it stands now. Its card
// number, expiry and amount replace the client's, and its transaction number
// is the result. Nothing of the request changes unless the record is sound.
int Vesk::getReference()
{
    struct stat st;
    if (::fstat(successLog_, &st) != 0 || st.st_size < 0 || ::lseek(successLog_, 0, SEEK_SET) != 0)
        return -1;
    std::size_t size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<char, decltype(&std::free)> text(static_cast<char *>(std::malloc(size + 1)), &std::free);
    if (!text) {
        setReply("Not enough free memory!");
        return -1;
    }
    char *log = text.get();
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(successLog_, log + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += static_cast<std::size_t>(n);
    }
    log[size] = '\0';
    // The whole log may be long; it is logged in one line, its line ends
    // escaped.
    logErr("logfile=%s", maskedLog(log).c_str());

    char position[sizeof request_->position + 1];
    copyField(position, request_->position, fieldLen(request_->position));
    long k = std::strtol(position, nullptr, 10);
    if (k < 0) {
        setReply("Tried to void non-existant transaction");
        return -1;
    }
    const char *line = log;
    for (long i = 0; i < k; ++i) {
        const char *end = std::strchr(line, '\n');
        if (!end) {
            setReply("Tried to void non-existant transaction");
            return -1;
        }
        line = end + 1;
        logErr("position loop %ld", i);
    }

    const char *lineEnd = line + std::strcspn(line, "\n");
    const char *comma[10];
    int commas = 0;
    for (const char *p = line; p < lineEnd && commas < 10; ++p)
        if (*p == ',')
            comma[commas++] = p;
    if (commas < 4) {
        setReply("success log is in wrong format");
        return -1;
    }
    if (comma[3][1] == 'D') {
        setReply("Already VOID");
        return -1;
    }
    // Field 9 must be closed by its comma: a cut line may carry a cut number.
    if (commas < 10) {
        setReply("success log is in wrong format");
        return -1;
    }
    auto field = [&](int i) { return comma[i - 1] + 1; };
    auto width = [&](int i) { return static_cast<std::size_t>(comma[i] - comma[i - 1] - 1); };
    copyField(request_->cardnum, field(5), width(5));
    copyField(request_->expiry, field(6), width(6));
    copyField(request_->amount, field(7), width(7));

    char number[16];
    copyField(number, field(9), width(9));
    logErr("transnum=%s", number);
    long value = std::strtol(number, nullptr, 10);
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    return static_cast<int>(value);
}

// ---------------------------------------------------------------- batch close

// FS is searched for only up to the ETX: the block check after it may itself
// be an FS, a '$' or anything else.
const char *Vesk::findFs(const char *from) const
{
    const char *end = reinterpret_cast<const char *>(replyBuf_) + replyEtx_;
    if (from >= end)
        return nullptr;
    return static_cast<const char *>(std::memchr(from, FS, static_cast<std::size_t>(end - from)));
}

// One record (80, 81, 82 or 83) sent, and its reply read, checked and judged.
// On 0 the reply's text is in textBuf_ and its response code in responseCode_.
// Record 81 closes the batch at the host once it is out: its answer is read
// whatever the client does, and decides the close.
int Vesk::exchange(const char *code)
{
    const bool closing = std::strcmp(code, "81") == 0;
    char readError[64];
    std::snprintf(readError, sizeof readError, "Error reading %s response", code);
    tolv::Repeats resends, naks;
    for (bool again = false;; again = true) {
        if (again && !resends.another())
            return failed("Error reading from MainFrame", true);
        // The host closes the batch once record 81 is out: it goes only
        // while the exchange's limit leaves time for its answer.
        static_assert(tolv::kVeskRecord81Seconds == RECORD_WRITE + RECORD_STX_WAIT + RECORD_BODY_WAIT);
        if (closing && !line_.leaves(tolv::kVeskRecord81Seconds)) {
            logErr("Record 81 not sent: too little time left for its answer");
            return failed("Error writing to MainFrame", true);
        }
        ssize_t n = line_.writeOnce(requestBuf_, requestLen_, RECORD_WRITE, closing);
        if (n != static_cast<ssize_t>(requestLen_))
            return failed("Error writing to MainFrame", true);
        logErr("array=%s", reinterpret_cast<const char *>(requestBuf_));
        logErr("Wrote %s record. %d bytes", code, static_cast<int>(requestLen_));

        for (;;) {
            {
                tolv::TimedWait wait(line_, RECORD_STX_WAIT);
                int c;
                for (;;) {
                    c = wait.readByte();
                    if (c < 0)
                        return failed("Error reading from MainFrame", true);
                    if (c == NAK || c == STX)
                        break;
                    if (c == EOT) {
                        setReply("Mainframe stopped transaction");
                        return -1;
                    }
                    logErr("Received %d", c);
                }
                if (c == NAK) {
                    logErr("received NAK");
                    break;
                }
            }

            unsigned char check = 0;
            int c;
            {
                tolv::TimedWait wait(line_, RECORD_BODY_WAIT);
                std::memset(replyBuf_, 0, sizeof replyBuf_);
                replyLen_ = 0;
                replyReceived_ = 0;
                // Room stays for the ETX, the block check and a NUL.
                do {
                    c = wait.readByte();
                    if (c < 0)
                        return failed(readError, true);
                    check ^= static_cast<unsigned char>(c);
                    ++replyReceived_;
                    if (c == ETX || replyLen_ < BUFSIZE - 3)
                        replyBuf_[replyLen_++] = static_cast<unsigned char>(c);
                } while (c != ETX);
                c = wait.readByte();
                if (c < 0)
                    return failed(readError, true);
            }
            replyEtx_ = replyLen_ - 1;
            replyBuf_[replyLen_++] = static_cast<unsigned char>(c);

            bool whole = replyReceived_ == replyEtx_ + 1;
            if (whole)
                check = static_cast<unsigned char>(lrc2(replyBuf_, static_cast<int>(replyEtx_)));
            if (check != c) {
                if (!naks.another())
                    return failed(readError, true);
                // No limit is given for this one byte; the record's own write
                // limit keeps a stalled line from holding the device.
                cell_ = NAK;
                ssize_t w = line_.writeOnce(&cell_, 1, RECORD_WRITE);
                if (w != 1)
                    return failed("Problem writing NAK", false);
                continue;
            }
            logErr("got proper %s response: %s", code, reinterpret_cast<const char *>(replyBuf_));
            return evaluateRecord(std::strcmp(code, "80") == 0);
        }
    }
}

int Vesk::evaluateRecord(bool record80)
{
    *seg_.replyCode = 'F';
    setReply("Incorrect response from host");
    const char *body = reinterpret_cast<const char *>(replyBuf_);

    const char *fs[5];
    fs[0] = findFs(body);
    if (!fs[0])
        return -1;
    std::string ours = merchantValue("merchant number");
    std::size_t n = static_cast<std::size_t>(fs[0] - body);
    if (ours.size() < n || ours.compare(0, n, body, n) != 0)
        return -1;
    for (int i = 1; i < 5; ++i) {
        if (i == 3 && record80)
            logErr("Getting response code");
        fs[i] = findFs(fs[i - 1] + 1);
        if (!fs[i])
            return -1;
        if (i == 3) {
            copyField(fieldBuf_, fs[2] + 1, static_cast<std::size_t>(fs[3] - fs[2] - 1));
            responseCode_ = decimalValue(fieldBuf_);
            if (responseCode_ % 2 == 0)
                return -1;
        }
    }
    // The text keeps the ETX and the block check after it, as received.
    const char *text = fs[4] + 1;
    copyField(textBuf_, text, static_cast<std::size_t>(body + replyLen_ - text));
    if (record80)
        logErr("Done parsing response");
    return 0;
}

// The host's net: the digits after the first '$' of the text, up to the
// first FS or ETX, with separators and the decimal point skipped. The digits
// stay in fieldBuf_ for the logs.
bool Vesk::hostAmount(long long &amount)
{
    std::size_t textEnd = std::strcspn(textBuf_, "\x03");
    const char *dollar = static_cast<const char *>(std::memchr(textBuf_, '$', textEnd));
    if (!dollar)
        return false;
    std::size_t digits = 0;
    amount = 0;
    for (const char *p = dollar + 1; p < textBuf_ + textEnd && *p != static_cast<char>(FS); ++p) {
        if (*p < '0' || *p > '9')
            continue;
        fieldBuf_[digits++] = *p;
        // Far beyond any 32-bit total it can no longer agree; stop it growing.
        if (amount < 1000000000000LL)
            amount = amount * 10 + (*p - '0');
    }
    fieldBuf_[digits] = '\0';
    return true;
}

int Vesk::Vsettle()
{
    logErr("Vesk closing for %s", fieldText(request_->merchant).c_str());
    int rc = waitForEnq(SETTLE_ENQ_WAIT, false);
    if (rc != 0)
        return rc;

    long long own = static_cast<long long>(totals_->sale_total) - totals_->return_total;
    long long host = 0;

    if (!buildRecord("80", "0"))
        return -1;
    if (!tolv::writeCopy(SETTLE80_COPY, requestBuf_, requestLen_)) {
        setReply("Couldn't open Vesk.settle80 file");
        return -1;
    }
    rc = exchange("80");
    if (rc != 0)
        return rc;
    if (!hostAmount(host)) {
        setReply("MainFrame response error");
        return -1;
    }
    // The review reuses the buffers; the digits are kept for the log line.
    std::string digits(fieldBuf_);
    // A failed review goes on to record 81; a review without end does not.
    if (host != own && review() != 0 && reviewEndless_)
        return -1;
    logErr("Host total amount = %s", digits.c_str());

    if (!buildRecord("81", "0"))
        return -1;
    if (!tolv::writeCopy(SETTLE81_COPY, requestBuf_, requestLen_)) {
        setReply("Couldn't open Vesk.settle81 file");
        return -1;
    }
    rc = exchange("81");
    if (rc != 0)
        return rc;
    if (!hostAmount(host)) {
        setReply("MainFrame response error");
        return -1;
    }
    logErr("total=%s. My total=%lld", fieldBuf_, own);
    // The host has closed its batch, with this net.
    tolv::Line::verdict(host);
    if (host != own) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Closed, but the Clearing House's totals were: %lld vs yours: %lld. Check the review file.",
                      host, own);
        setReply(text);
        return -1;
    }
    setReply("Settled successfully");
    *seg_.replyCode = 'S';
    return 0;
}

// ---------------------------------------------------------------- review report

void Vesk::writeReview(const char *text, std::size_t n)
{
    if (::write(reviewFd_, text, n) != static_cast<ssize_t>(n))
        logErr("Error writing to Review file.");
}

int Vesk::review()
{
    logErr("review()");
    std::string path = workDir_ + "review.XXXXXX";
    if (path.size() > 255) {
        setReply("Couldn't open review file");
        return -1;
    }
    char name[256];
    std::memcpy(name, path.c_str(), path.size() + 1);
    reviewFd_ = ::mkostemp(name, O_CLOEXEC);  // created exclusively
    if (reviewFd_ < 0) {
        setReply("Couldn't open review file");
        return -1;
    }
    (void)::fchmod(reviewFd_, 0640);  // the host's review of the batch: as private as the logs

    int rc = 0;
    int pages = 0;
    for (int type = 1; type <= 6 && rc == 0; ++type) {
        const char *heading = reviewHeadings[type - 1];
        ssize_t ignored = ::write(reviewFd_, heading, std::strlen(heading));
        (void)ignored;
        const char digit[2] = {static_cast<char>('0' + type), '\0'};
        const char *code = "82";
        for (int ofType = 0;; ++ofType) {
            if (ofType == REVIEW_PAGES_PER_TYPE || pages == REVIEW_PAGES) {
                logErr("Review pages past their bound: %d of type %d, %d in all", ofType, type, pages);
                char text[64];
                std::snprintf(text, sizeof text, "Error reading %s response", code);
                reviewEndless_ = true;
                rc = failed(text, true);
                break;
            }
            ++pages;
            if (!buildRecord(code, digit)) {
                rc = -1;
                break;
            }
            rc = exchange(code);
            if (rc != 0)
                break;
            logErr("pdf that needs prettying:%s. count=%x", textBuf_, static_cast<unsigned>(replyReceived_));
            char page[BUFSIZE];
            std::size_t len = std::strcspn(textBuf_, "\x03");
            std::memcpy(page, textBuf_, len);
            page[len] = '\0';
            for (std::size_t i = 0; i < len; ++i)
                if (page[i] == static_cast<char>(FS))
                    page[i] = '\n';
            logErr("pdf after prettying:%s", page);
            if (len > 2)
                writeReview(page, len);
            writeReview("\n", 1);
            if (!(responseCode_ & 8))
                break;
            code = "83";
        }
    }
    ::close(reviewFd_);
    reviewFd_ = -1;
    return rc;
}
