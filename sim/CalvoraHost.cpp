/*
 * Plays a scripted card host on a simulated line. serve opens each call with an ENQ, reads the
 * terminal's first STX message, and hands a sale to sale and a 70 settlement record to settle; any
 * other message is recorded and the call is left to close. Each message read is given to the
 * recorder under the call's number, and say writes progress to stderr only when verbose_ is set.
 * The call's script words, listed by keys and validated by check, choose the NAKs, ENQs, wrong
 * block checks, delays and faults the host answers with. Settlement reads the upload as blocks of
 * 63-byte records and answers with a verdict which, unless scripted, compares the tallies with the
 * 70 record's counts and totals.
 */
#include "CalvoraHost.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

// Every byte read waits up to two minutes; a read that fails hands the line to waitClosed.
constexpr int kHostPatienceMs = 120000;  // a host gives up on a silent line
constexpr std::size_t kLongestMessage = 4096;
constexpr std::size_t kRecordLength = 63;
// The most records the first upload block may carry; every later block may carry one more.
constexpr int kFirstBlock = 17;
constexpr int kLaterBlock = 18;

char next(SimLine &line)
{
    char c;
    if (!line.readByte(c, kHostPatienceMs))
        line.waitClosed();
    return c;
}

void awaitStx(SimLine &line)
{
    while (next(line) != ctl::STX) {
    }
}

// After an STX: the text up to ETX and the block check. `good` tells
// whether the check holds.
std::string readMessage(SimLine &line, bool &good)
{
    // Bytes before the STX, such as scripted garbage echoed back, are skipped.
    awaitStx(line);
    std::string bytes(1, ctl::STX);
    char c;
    do {
        c = next(line);
        bytes += c;
        // Bounds a stream that never sends ETX, so a missing ETX cannot grow the buffer without
        // limit.
        if (bytes.size() > kLongestMessage)
            line.waitClosed();  // no ETX: not a message
    } while (c != ctl::ETX);
    c = next(line);
    bytes += c;
    // The check covers the text and the ETX, but not the STX or the check byte itself: for STX 'A'
    // ETX c, the four bytes give substr(1, 2), which is "A" followed by ETX.
    good = blockCheck(std::string_view(bytes).substr(1, bytes.size() - 2)) == static_cast<unsigned char>(c);
    return bytes;
}

// The acknowledgement: STX, two letters, two bytes that nobody examines,
// and the check over the four (a wrong one when `spoil` is set).
std::string ack(const std::string &code, bool spoil = false)
{
    // For example "ZC" becomes "ZC00"; spoiling flips bits of the check with 0x5a, so the check
    // never matches.
    std::string a = code.substr(0, 2) + "00";
    return std::string(1, ctl::STX) + a + static_cast<char>(blockCheck(a) ^ (spoil ? 0x5a : 0));
}

bool isSale(const std::string &m) { return m.size() > 3 && m.compare(1, 2, "B.") == 0; }

// STX "93" FS merchant(9) serial(2) qual(5) "70" ...: 72 bytes in all.
bool is70(const std::string &m) { return m.size() == 72 && m.compare(1, 3, "93\x1c") == 0 && m.compare(20, 2, "70") == 0; }

// A field that is not a number reads as 0, so a malformed 70 record gives zero counts rather than
// an error.
long field(const std::string &m, std::size_t at, std::size_t width)
{
    return std::strtol(m.substr(at, width).c_str(), nullptr, 10);
}

std::vector<std::string> split(const std::string &list)
{
    std::vector<std::string> out;
    std::string item;
    for (char c : list) {
        if (c == ',') {
            out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    // Empty items between commas are kept, but a trailing one is dropped: "1,,3" gives three
    // items, "1," gives one and "" gives none.
    if (!item.empty())
        out.push_back(item);
    return out;
}

// The numbers of a list such as "1,3"; throws on an item that is not a
// number from 1 up.
std::set<int> ordinals(const std::string &key, const std::string &list)
{
    std::set<int> out;
    for (const std::string &item : split(list)) {
        char *end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        // An empty item, as in "1,,3", is refused too; duplicates collapse in the set.
        if (item.empty() || *end != '\0' || n < 1 || n > 1000)
            throw std::invalid_argument("script word " + key + " needs numbers from 1 up");
        out.insert(static_cast<int>(n));
    }
    return out;
}

// One upload block after its STX: RJE records of 63 bytes, ETX, check.
struct Block {
    std::string bytes;
    int records = 0;
    int sales = 0, refunds = 0;
    long saleTotal = 0, refundTotal = 0;
    bool good = false;
    bool wellFormed = true;
};

Block readBlock(SimLine &line)
{
    Block b;
    b.bytes.assign(1, ctl::STX);
    // The check starts after the STX: it is the XOR of every record byte and then the ETX,
    // compared with the byte that follows the ETX.
    unsigned char check = 0;
    for (;;) {
        char c = next(line);
        b.bytes += c;
        if (c == ctl::ETX) {
            check ^= static_cast<unsigned char>(ctl::ETX);
            char got = next(line);
            b.bytes += got;
            b.good = check == static_cast<unsigned char>(got);
            return b;
        }
        // The byte just read is the record's first; 62 more complete its 63.
        std::string record(1, c);
        while (record.size() < kRecordLength)
            record += next(line);
        b.bytes += record.substr(1);
        for (char x : record)
            check ^= static_cast<unsigned char>(x);
        ++b.records;
        const std::string kind = record.substr(19, 2);
        const long amount = std::strtol(record.substr(41, 8).c_str(), nullptr, 10);
        // Record 19 is refused here; settle refuses record 18 of a first block.
        if (record.compare(0, 3, "93\x1c") != 0 || b.records > kLaterBlock)
            b.wellFormed = false;
        if (kind == "05") {
            ++b.sales;
            b.saleTotal += amount;
        } else if (kind == "06") {
            ++b.refunds;
            b.refundTotal += amount;
        } else {
            b.wellFormed = false;
        }
        // Tallying stops at the first bad record, so the bytes returned end there too.
        if (!b.wellFormed)
            return b;
    }
}

}  // namespace

const std::set<std::string> &CalvoraHost::keys() const
{
    static const std::set<std::string> k{"approve",  "decline",   "auth",      "text",     "nak",
                                         "enq",      "badlrc",    "garbage",   "garbage-enq", "delay",
                                         "enq-delay", "at-enq",   "at-reply",  "nak70",    "stray70",
                                         "ack70",    "nakblock",  "naklast",   "verdicts", "badverdicts",
                                         "at-upload", "at-verdict"};
    return k;
}

std::string CalvoraHost::check(const Call &call) const
{
    // at-reply also takes stall, which is checked separately below.
    const std::set<std::string> faults{"silent", "flood", "hangup"};
    for (const char *where : {"at-enq", "at-upload", "at-verdict"})
        if (call.has(where) && !faults.count(call.text(where, "")))
            return std::string("unknown ") + where + " value " + call.text(where, "");
    if (call.has("at-reply") && !faults.count(call.text("at-reply", "")) && call.text("at-reply", "") != "stall")
        return "unknown at-reply value " + call.text("at-reply", "");
    for (const std::string &v : split(call.text("verdicts", "")))
        if (v != "ZC" && v != "ZX" && v != "auto")
            return "unknown verdict " + v;
    if (call.has("ack70") && call.text("ack70", "").size() != 2)
        return "ack70 needs two letters";
    // Only the number's validity matters here; the value read is thrown away.
    for (const char *n : {"nak", "enq", "badlrc", "delay", "enq-delay", "nak70", "nakblock", "naklast"})
        (void)call.number(n, 0);  // throws on a word that is not a number
    (void)ordinals("badverdicts", call.text("badverdicts", ""));
    return "";
}

void CalvoraHost::say(const std::string &what) const
{
    if (verbose_)
        std::fprintf(stderr, "tolvsim: calvora: %s\n", what.c_str());
}

void CalvoraHost::fault(SimLine &line, const std::string &what, const std::string &where)
{
    say(what + " at " + where);
    playFault(line, what, "APPRO");
}

void CalvoraHost::serve(SimLine &line, const Call &call, int callNumber, const Recorder &recorder)
{
    // Unless scripted, the host waits 100 ms before its ENQ, and any garbage-enq bytes and any
    // at-enq fault come ahead of the ENQ.
    line.pause(call.number("enq-delay", 100));
    line.write(call.text("garbage-enq", ""));
    if (call.has("at-enq"))
        fault(line, call.text("at-enq", ""), "enq");
    line.write(std::string(1, ctl::ENQ));

    bool good = false;
    std::string first = readMessage(line, good);
    // A message with a bad check is NAKed until a good one arrives, so sale and settle start from
    // a message whose check holds.
    while (!good) {
        recorder.record(callNumber, first);
        say("message with a bad check: " + escape(first));
        line.write(std::string(1, ctl::NAK));
        first = readMessage(line, good);
    }
    if (isSale(first)) {
        sale(line, call, callNumber, recorder, first);
    } else if (is70(first)) {
        settle(line, call, callNumber, recorder, first);
    } else {
        recorder.record(callNumber, first);
        say("unknown message " + escape(first));
        line.waitClosed();
    }
}

void CalvoraHost::sale(SimLine &line, const Call &call, int callNumber, const Recorder &recorder,
                       std::string request)
{
    // Scripted NAKs are used first, then ENQs, one per good request; a request resent with a bad
    // check is NAKed without using either count.
    int naks = call.number("nak", 0);
    int enqs = call.number("enq", 0);
    for (;;) {
        recorder.record(callNumber, request);
        say("sale request " + escape(request));
        if (naks > 0) {
            --naks;
            line.write(std::string(1, ctl::NAK));
        } else if (enqs > 0) {
            --enqs;
            line.write(std::string(1, ctl::ENQ));
        } else {
            break;
        }
        bool good = false;
        request = readMessage(line, good);
        while (!good) {
            recorder.record(callNumber, request);
            line.write(std::string(1, ctl::NAK));
            request = readMessage(line, good);
        }
    }

    if (call.has("at-reply"))
        fault(line, call.text("at-reply", ""), "reply");
    line.pause(call.number("delay", 0));
    // The plug-in drops the text's last character of a decline.
    const std::string text =
        call.text("text", call.has("decline") ? "DECLINED BY ISSUER." : "APPROVAL " + call.text("auth", "123456") + " THANK YOU");
    // With badlrc 2 the reply goes out twice with a wrong check, each time waiting for the
    // terminal's NAK, and a third time correctly.
    int spoiled = call.number("badlrc", 0);
    for (;;) {
        // Garbage is sent again ahead of every resend of the reply.
        line.write(call.text("garbage", ""));
        line.write(frame(text, spoiled > 0));
        if (spoiled == 0)
            return;  // no ACK and no EOT follow a sale's reply
        --spoiled;
        while (next(line) != ctl::NAK) {
        }
        say("NAK, sending the reply again");
    }
}

void CalvoraHost::settle(SimLine &line, const Call &call, int callNumber, const Recorder &recorder,
                         std::string record70)
{
    int nak70 = call.number("nak70", 0);
    int nakBlock = call.number("nakblock", 0);
    int nakLast = call.number("naklast", 0);
    const std::vector<std::string> verdicts = split(call.text("verdicts", ""));
    std::size_t verdictIndex = 0;
    const std::set<int> spoiled = ordinals("badverdicts", call.text("badverdicts", ""));
    int verdictsSent = 0;
    int zx = 0;

    // Only re-reads made here can fail their check: a bad one, like a message that is not a 70
    // record, is NAKed without using a scripted nak70.
    bool checkGood = true;  // serve() answered a bad check of the first message
    for (;;) {  // from the 70 record
        recorder.record(callNumber, record70);
        say("70 record " + escape(record70));
        const bool good = checkGood && is70(record70);
        if (nak70 > 0 || !good) {
            if (good)
                --nak70;
            line.write(std::string(1, ctl::NAK));
            record70 = readMessage(line, checkGood);
            continue;
        }
        // The records to expect are the sale count plus the refund count: "005" at offset 37 and
        // "002" at offset 48 make 7.
        const int expected = static_cast<int>(field(record70, 37, 3) + field(record70, 48, 3));
        line.write(call.text("stray70", ""));
        if (call.has("at-upload"))
            fault(line, call.text("at-upload", ""), "upload");
        // Here ZX is the host's acceptance of the 70 record; any other code makes the call end.
        const std::string ack70 = call.text("ack70", "ZX");
        line.write(ack(ack70));
        if (ack70 != "ZX")
            line.waitClosed();  // the plug-in gives up

        bool restart = false;
        while (!restart) {  // one pass
            awaitStx(line);
            Block total;
            for (int blockNo = 0;; ++blockNo) {
                Block b = readBlock(line);
                recorder.record(callNumber, b.bytes);
                // readBlock allows up to 18 records, so a first block of 18 is refused only at
                // this point, and the call ends with HostHangup.
                if (!b.wellFormed || b.records > (blockNo == 0 ? kFirstBlock : kLaterBlock)) {
                    say("malformed block " + escape(b.bytes));
                    throw HostHangup{};
                }
                total.records += b.records;
                total.sales += b.sales;
                total.refunds += b.refunds;
                total.saleTotal += b.saleTotal;
                total.refundTotal += b.refundTotal;
                // The block that brings the running count to the expected one is the last; with an
                // expected count of 0, the first block is the last even when it holds no records.
                const bool last = total.records >= expected;
                if (!last) {
                    if (!b.good || nakBlock > 0) {
                        if (b.good)
                            --nakBlock;
                        line.write(std::string(1, ctl::NAK));
                        line.waitClosed();  // the plug-in gives up
                    }
                    line.write(ack("ZX"));
                    awaitStx(line);
                    continue;
                }
                // A NAK after the last block sends control back to read a fresh 70 record, which
                // starts a whole new pass.
                if (!b.good || nakLast > 0) {
                    if (b.good)
                        --nakLast;
                    say("NAK after the last block");
                    line.write(std::string(1, ctl::NAK));
                    restart = true;
                }
                break;
            }
            if (restart)
                break;
            line.write(ack("ZX"));

            bool againGood = false;
            // The terminal repeats its 70 record; auto only accepts a batch whose repeat matches
            // the first exactly.
            const std::string again = readMessage(line, againGood);
            recorder.record(callNumber, again);
            if (call.has("at-verdict"))
                fault(line, call.text("at-verdict", ""), "verdict");
            // Scripted verdicts are consumed in order across all passes and restarts; once they
            // run out, auto takes over.
            std::string verdict = verdictIndex < verdicts.size() ? verdicts[verdictIndex++] : "auto";
            if (verdict == "auto") {
                // Offsets 37 and 48 hold the sale and refund counts, and 40 and 51 their
                // eight-digit totals.
                const bool adds = total.sales == field(record70, 37, 3) && total.saleTotal == field(record70, 40, 8) &&
                                  total.refunds == field(record70, 48, 3) &&
                                  total.refundTotal == field(record70, 51, 8) && again == record70;
                verdict = adds ? "ZC" : "ZX";
            }
            // verdictsSent counts from 1 across the whole call, so badverdicts "2" spoils the
            // second verdict sent, whichever pass sends it.
            const bool spoil = spoiled.count(++verdictsSent) != 0;
            say("verdict " + verdict + (spoil ? " with a wrong block check" : ""));
            line.write(ack(verdict, spoil));
            if (verdict == "ZC") {
                while (next(line) != ctl::ACK) {
                }
                say("batch accepted");
                return;
            }
            // A first ZX leaves restart false, so the loop waits for the whole upload to be sent
            // again without a new 70 record.
            if (++zx == 2)
                line.waitClosed();  // the plug-in gives up after the second
        }
        // Reached only after a NAK of the last block.
        record70 = readMessage(line, checkGood);
    }
}

}  // namespace sim
