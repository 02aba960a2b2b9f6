/*
 * Plays the vesk clearing house for one call on the simulated line. serve resets the per-call
 * counters from the script, sends the ENQ and reads the first request through nextRequest. A
 * record 80 then goes to batchClose, and anything else goes to transaction. Every reply passes
 * through sendReply, which applies the first-reply fault, the delay, the garbage bytes and the
 * spoiled block checks. The batches are changed only through withBatches, either in the process's
 * map or as a locked read-modify-write of the books file. naksLeft_, enqsLeft_ and spoilLeft_
 * count down across every request and reply of one call.
 */
#include "VeskHost.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sim {

namespace {

// Each wait in transaction and batchClose uses this limit; when it runs out the code calls
// waitClosed, so the host stays mute until the device hangs up.
constexpr int kHostPatienceMs = 120000;  // a host gives up on a silent line
constexpr char ESC = 0x1b;

// Indexed by the review type in field 4 of records 82 and 83, counting from 1: type 3 gives
// "AMERICAN EXPRESS", and any type outside 1..6 is named UNKNOWN.
const char *const kReviewNames[6] = {"MASTERCARD", "VISA", "AMERICAN EXPRESS", "PRIVATE LABEL CARDS",
                                     "PRIVATE LABEL PAYMENTS", "ENROUTE"};

// Starts with one empty part, so the result is never empty: "" gives one empty field, and
// "a<FS><FS>b" gives "a", "" and "b".
std::vector<std::string> splitFields(const std::string &text)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ctl::FS)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// The fields of a framed message (STX ... ETX check).
std::vector<std::string> fieldsOf(const std::string &frameBytes)
{
    // Below three bytes there is no STX, ETX and check to strip. substr(1, size-3) drops the STX
    // and the trailing ETX and check: STX,'1',ETX,check (4 bytes) leaves "1".
    if (frameBytes.size() < 3)
        return {};
    return splitFields(frameBytes.substr(1, frameBytes.size() - 3));
}

// The merchant number: the first field up to its ESC.
std::string merchantOf(const std::vector<std::string> &fields)
{
    if (fields.empty())
        return {};
    // With no ESC, find gives npos, and substr(0, npos) keeps the whole first field.
    return fields[0].substr(0, fields[0].find(ESC));
}

bool isRecord(const std::vector<std::string> &fields)
{
    // Records 80 to 83 belong to a batch close; nextRequest uses this test to keep ENQ away from
    // them.
    return fields.size() > 2 && (fields[2] == "80" || fields[2] == "81" || fields[2] == "82" || fields[2] == "83");
}

bool isNumber(const std::string &text, bool allowSign)
{
    // The '-' is skipped only when a sign is allowed; the i < size test rejects both "" and a lone
    // "-".
    std::size_t i = allowSign && !text.empty() && text[0] == '-' ? 1 : 0;
    return i < text.size() && text.find_first_not_of("0123456789", i) == std::string::npos;
}

// An odd last digit means approved: "07" gives 7 & 1 = 1, "08" gives 0. isNumber keeps a non-digit
// last character from passing the bit test.
bool odd(const std::string &code) { return !code.empty() && ((code.back() - '0') & 1) && isNumber(code, false); }

// "$1,234.56" for 123456 cents; a negative net is shown by its size alone,
// the host's texts carry no sign.
std::string dollars(long long cents)
{
    if (cents < 0)
        cents = -cents;
    std::string whole = std::to_string(cents / 100);
    // Commas go in from the right: 1234567 cents gives "12345", a comma at 2 gives "12,345", and
    // the next position (-1) stops the loop.
    for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3)
        whole.insert(static_cast<std::size_t>(at), ",");
    char frac[4];
    // Pads the cents to two digits, so 105 cents becomes "$1.05".
    std::snprintf(frac, sizeof frac, "%02lld", cents % 100);
    return "$" + whole + "." + frac;
}

std::string replyBody(const std::string &tid, const std::string &code, const std::string &text)
{
    const std::string fs(1, ctl::FS);
    return tid + fs + "01" + fs + "VSK" + fs + code + fs + "000" + fs + text;
}

}  // namespace

const std::set<std::string> &VeskHost::keys() const
{
    // main rejects any script word that is neither in this set nor among the modem's.
    static const std::set<std::string> k{"approve", "decline", "code",   "auth",        "text",     "tid",
                                         "body",    "total",   "total81", "pages",      "nak",      "enq",
                                         "badlrc",  "garbage", "garbage-enq", "delay",  "enq-delay", "at-enq",
                                         "at-reply", "at-eot", "at-81"};
    return k;
}

std::string VeskHost::check(const Call &call) const
{
    for (const char *key : {"nak", "enq", "badlrc", "delay", "enq-delay", "pages"})
        if (call.has(key) && !isNumber(call.text(key, ""), false))
            return std::string("vesk: ") + key + " needs a number";
    for (const char *key : {"total", "total81"})
        if (call.has(key) && !isNumber(call.text(key, ""), true))
            return std::string("vesk: ") + key + " needs a number of cents";
    // "0" passes the isNumber test above, so this test is the one that catches it.
    if (call.has("pages") && call.number("pages", 1) < 1)
        return "vesk: pages must be 1 or more";
    return {};
}

void VeskHost::fault(SimLine &line, const std::string &what, const std::string &where)
{
    if (verbose_)
        std::fprintf(stderr, "tolvsim: vesk: %s at %s\n", what.c_str(), where.c_str());
    // The byte fault writes its one unwanted byte here, after playFault.
    playFault(line, what, "12");
    if (what == "byte")
        line.write("x");
}

std::string VeskHost::nextRequest(SimLine &line, const Call &, int callNumber, const Recorder &recorder,
                                  bool allowEnq)
{
    std::string bytes;
    for (;;) {
        // Every frame is recorded, including one with a bad check, before the code decides how to
        // answer it.
        const bool good = line.readFrame(bytes, kHostPatienceMs, 4096);
        recorder.record(callNumber, bytes);
        if (verbose_)
            std::fprintf(stderr, "tolvsim: vesk: received %s%s\n", escape(bytes).c_str(), good ? "" : " (bad check)");
        // A bad check gets a NAK without using up naksLeft_. A good frame uses one while any are
        // left: with nak=2, the first two good requests are NAKed and the third is returned.
        if (!good || naksLeft_ > 0) {
            naksLeft_ -= good ? 1 : 0;
            line.write(std::string(1, ctl::NAK));
        } else if (allowEnq && enqsLeft_ > 0 && !isRecord(fieldsOf(bytes))) {
            // The device sends a transaction again on ENQ; during a batch
            // close an ENQ would only be skipped, so none is sent there.
            --enqsLeft_;
            line.write(std::string(1, ctl::ENQ));
        } else {
            return bytes;
        }
    }
}

void VeskHost::sendReply(SimLine &line, const Call &call, const std::function<std::string()> &body)
{
    // firstReply_ lasts for the whole call (serve resets it), so the at-reply fault comes before
    // the first reply only and not before resends.
    if (firstReply_) {
        firstReply_ = false;
        if (call.has("at-reply"))
            fault(line, call.text("at-reply", ""), "reply");
    }
    // body() is called only after the pause and the garbage, so a batch answer reads the books as
    // they stand at that moment. Each reply, resends included, uses up one spoiled check.
    line.pause(call.number("delay", 0));
    line.write(call.text("garbage", ""));
    line.write(frame(body(), spoilLeft_ > 0));
    if (spoilLeft_ > 0)
        --spoilLeft_;
}

void VeskHost::withBatches(const std::function<void(std::map<std::string, Batch> &)> &change)
{
    // Without a books file the process's own map is changed directly and no lock is taken.
    if (books_.empty()) {
        change(batches_);
        return;
    }
    // Per merchant a line "N <net> <merchant>" and one "R <sequence> <signed
    // amount> <merchant>" per record the host holds: two requests of one
    // sequence number (two lines at once) each count in the net.
    const int fd = ::open(books_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW refuses a symbolic link at the path. O_CREAT makes an empty file on first use,
    // which reads as no batches.
    if (fd < 0)
        throw std::runtime_error("vesk: cannot open the books " + books_ + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        // The destructor runs even when change or the write throws, so the lock is always
        // released.
        ~Closer() { ::close(fd); }  // and with it the lock
    } closer{fd};
    // Retried when a signal, such as the stop handler, interrupts the wait for the lock.
    while (flock(fd, LOCK_EX) == -1)
        if (errno != EINTR)
            throw std::runtime_error("vesk: cannot lock the books " + books_ + ": " + std::strerror(errno));
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error("vesk: cannot read the books " + books_ + ": " + std::strerror(errno));
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::map<std::string, Batch> batches;
    std::istringstream in(text);
    // "N 1500 12345" sets the net of merchant "12345" to 1500, and "R 7 -300 12345" sets its
    // record 7 to -300. get() skips the one blank before the merchant, so the merchant keeps the
    // rest of the line.
    for (std::string row; std::getline(in, row);) {
        std::istringstream fields(row);
        char what = 0;
        long long first = 0, amount = 0;
        std::string merchant;
        fields >> what >> first;
        if (what == 'R')
            fields >> amount;
        fields.get();
        std::getline(fields, merchant);
        Batch &batch = batches[merchant];
        if (what == 'N')
            batch.net = first;
        else
            batch.records[static_cast<long>(first)] = amount;
    }
    // The file is then rewritten from the map, so a merchant that change erased (record 81) is
    // gone from the books.
    change(batches);
    std::string out;
    for (const auto &[merchant, batch] : batches) {
        out += "N " + std::to_string(batch.net) + " " + merchant + "\n";
        for (const auto &[sequence, amount] : batch.records)
            out += "R " + std::to_string(sequence) + " " + std::to_string(amount) + " " + merchant + "\n";
    }
    // The contents are replaced from offset 0 while the lock is still held.
    if (ftruncate(fd, 0) == -1 || pwrite(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
        throw std::runtime_error("vesk: cannot write the books " + books_ + ": " + std::strerror(errno));
}

void VeskHost::transaction(SimLine &line, const Call &call, const std::vector<std::string> &fields)
{
    const std::string merchant = merchantOf(fields);
    const std::string kind = fields.size() > 2 ? fields[2] : "";
    const bool approve = !call.has("decline");
    // With decline and code=09, the text still reads "123456 APPROVED", because the odd code
    // decides it.
    const std::string code = call.text("code", approve ? "07" : "08");
    const std::string text = call.text("text", odd(code) ? call.text("auth", "123456") + " APPROVED" : "DECLINED");
    const std::string body = call.has("body") ? call.text("body", "") : replyBody(call.text("tid", merchant), code, text);

    for (;;) {
        // The reply is resent for each NAK, and other bytes are ignored. waitClosed never returns,
        // so c is always set once the inner loop ends.
        sendReply(line, call, [&body] { return body; });
        char c;
        do {
            if (!line.readByte(c, kHostPatienceMs))
                line.waitClosed();
        } while (c != ctl::ACK && c != ctl::NAK);
        if (c == ctl::ACK)
            break;
        if (verbose_)
            std::fprintf(stderr, "tolvsim: vesk: NAK, sending the reply again\n");
    }

    // The batch as the host keeps it: what it approved.
    if (odd(code) && fields.size() > 6) {
        const long sequence = std::strtol(fields[6].c_str(), nullptr, 10);
        const long long amount = std::strtoll(fields[5].c_str(), nullptr, 10);
        withBatches([&](std::map<std::string, Batch> &batches) {
            Batch &batch = batches[merchant];
            // A void takes its record's signed amount back off the net. A void of an unknown
            // sequence number changes nothing.
            if (kind == "10") {
                auto r = batch.records.find(sequence);
                if (r != batch.records.end()) {
                    batch.net -= r->second;
                    batch.records.erase(r);
                }
            } else {
                // A refund of 500 books -500. Two sales of 100 under sequence 4 leave a net of 200
                // but a record of 100, so voiding it leaves 100.
                const long long signedAmount = kind == "03" ? -amount : amount;
                batch.net += signedAmount;
                batch.records[sequence] = signedAmount;
            }
        });
        if (verbose_)
            std::fprintf(stderr, "tolvsim: vesk: booked %s %lld #%ld of %s\n",
                         kind == "03" ? "refund" : kind == "10" ? "void" : "sale", amount, sequence, merchant.c_str());
    }

    if (call.has("at-eot")) {
        const std::string what = call.text("at-eot", "");
        fault(line, what, "eot");
        // The device answers the unwanted byte with another ACK; that ACK is awaited before the
        // EOT.
        if (what == "byte") {
            char c;
            do {
                if (!line.readByte(c, kHostPatienceMs))
                    line.waitClosed();
            } while (c != ctl::ACK);
        }
    }
    line.write(std::string(1, ctl::EOT));
}

void VeskHost::batchClose(SimLine &line, const Call &call, int callNumber, const Recorder &recorder,
                          std::vector<std::string> fields)
{
    const std::string merchant = merchantOf(fields);
    const std::string tid = call.text("tid", merchant);
    const int pages = call.number("pages", 1);
    int page = 0;

    for (;;) {
        const std::string record = fields.size() > 2 ? fields[2] : "";
        std::string body;
        std::function<std::string()> answer = [&body] { return body; };
        if (record == "80" || record == "81") {
            // The net as the host holds it when it answers; its answer to 81
            // closes the batch (once: a NAK gets the same answer again).
            answer = [&, record] {
                // Once built, the answer is reused, so a resend after a NAK carries the same net
                // and does not close the batch a second time.
                if (!body.empty())
                    return body;
                long long net = 0;
                std::size_t records = 0;
                withBatches([&](std::map<std::string, Batch> &batches) {
                    // operator[] gives a merchant with no batch a net of 0.
                    net = batches[merchant].net;
                    records = batches[merchant].records.size();
                    if (record == "81")
                        batches.erase(merchant);
                });
                if (record == "81" && verbose_)
                    std::fprintf(stderr, "tolvsim: vesk: closed the batch of %s: %zu records, net %lld\n",
                                 merchant.c_str(), records, net);
                // total81 applies only to record 81, and total covers record 80 and also 81 when
                // total81 is missing. The books are still read, and for 81 erased, when a total
                // overrides the net.
                const char *key = record == "81" && call.has("total81") ? "total81" : "total";
                if (call.has(key))
                    net = std::atoll(call.text(key, "0").c_str());
                body = replyBody(tid, call.text("code", "01"), "BATCH TOTAL " + dollars(net));
                return body;
            };
        } else if (record == "82" || record == "83") {
            const int type = fields.size() > 4 ? std::atoi(fields[4].c_str()) : 0;
            // page restarts at 1 on 82 and counts up on 83. With pages=2, 82 gets page 1 with code
            // 09 and 83 gets page 2 with code 01.
            page = record == "82" ? 1 : page + 1;
            const std::string name = type >= 1 && type <= 6 ? kReviewNames[type - 1] : "UNKNOWN";
            const std::string text = name + " PAGE " + std::to_string(page) + " OF " + std::to_string(pages) +
                                     std::string(1, ctl::FS) + "NO EXCEPTIONS";
            // Bit 8 of the code: a further page of this type follows.
            body = replyBody(tid, page < pages ? "09" : "01", text);
        } else {
            if (verbose_)
                std::fprintf(stderr, "tolvsim: vesk: unknown record %s\n", record.c_str());
            // waitClosed never returns, so an unknown record ends the call here.
            line.waitClosed();
        }

        // Sent again for each NAK; the device's next record follows an
        // accepted reply, and after record 81 the device hangs up.
        std::string next;
        for (;;) {
            if (record == "81" && call.has("at-81"))
                fault(line, call.text("at-81", ""), "81");  // in place of its answer: the batch stays open
            sendReply(line, call, answer);
            char c = 0;
            bool heard = false;
            while (!heard) {
                // After record 81 the host waits only 5 s: silence there ends serve normally,
                // while silence after any other record leaves the line mute. Bytes other than NAK
                // and STX are skipped.
                if (!line.readByte(c, record == "81" ? 5000 : kHostPatienceMs)) {
                    if (record != "81")
                        line.waitClosed();
                    break;
                }
                heard = c == ctl::NAK || c == ctl::STX;
            }
            if (heard && c == ctl::NAK) {
                if (verbose_)
                    std::fprintf(stderr, "tolvsim: vesk: NAK, sending the reply again\n");
                continue;
            }
            if (record == "81" && !heard)
                return;
            // readByte has already taken the STX, so the frame is rebuilt starting from it.
            next = std::string(1, ctl::STX);
            break;
        }

        // The rest of the device's next record, its STX already read.
        std::string rest;
        char c;
        do {
            if (!line.readByte(c, kHostPatienceMs))
                line.waitClosed();
            rest += c;
            // Past 4096 bytes without an ETX the host gives up, as readFrame does at its limit.
            if (rest.size() > 4096)
                line.waitClosed();
        } while (c != ctl::ETX);
        if (!line.readByte(c, kHostPatienceMs))
            line.waitClosed();
        next += rest + c;
        recorder.record(callNumber, next);
        // The check covers everything after the STX up to and including the ETX: substr(1, size-2)
        // leaves out the STX and the check byte.
        const bool good = blockCheck(std::string_view(next).substr(1, next.size() - 2)) == static_cast<unsigned char>(c);
        if (verbose_)
            std::fprintf(stderr, "tolvsim: vesk: received %s%s\n", escape(next).c_str(), good ? "" : " (bad check)");
        // naksLeft_ is shared with nextRequest, so nak=N counts across every request of the call.
        // The resend is read with ENQ turned off.
        if (!good || naksLeft_ > 0) {
            naksLeft_ -= good ? 1 : 0;
            line.write(std::string(1, ctl::NAK));
            next = nextRequest(line, call, callNumber, recorder, false);
        }
        fields = fieldsOf(next);
    }
}

void VeskHost::serve(SimLine &line, const Call &call, int callNumber, const Recorder &recorder)
{
    // The counters start again on each call from that call's script line.
    naksLeft_ = call.number("nak", 0);
    enqsLeft_ = call.number("enq", 0);
    spoilLeft_ = call.number("badlrc", 0);
    firstReply_ = true;

    line.pause(call.number("enq-delay", 100));
    line.write(call.text("garbage-enq", ""));
    if (call.has("at-enq"))
        fault(line, call.text("at-enq", ""), "enq");
    line.write(std::string(1, ctl::ENQ));

    const std::string request = nextRequest(line, call, callNumber, recorder, true);
    const std::vector<std::string> fields = fieldsOf(request);
    // Only a record 80 starts a batch close; any other first message, including 81 to 83, is
    // treated as a transaction.
    if (fields.size() > 2 && fields[2] == "80")
        batchClose(line, call, callNumber, recorder, fields);
    else
        transaction(line, call, fields);
}

}  // namespace sim
