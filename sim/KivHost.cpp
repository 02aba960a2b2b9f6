/*
 * Plays the kiv dialogue for one call: serve sends the ENQ, reads request frames until one is
 * accepted, builds the reply with replyBody, resends it until the device ACKs it, and ends with
 * EOT. The counts from nak, enq and badlrc are used up one per message, and the at-enq, at-reply
 * and at-eot faults take the place of the step they name.
 */
#include "KivHost.h"

#include <cstdio>
#include <vector>

namespace sim {

namespace {

// After two minutes without a byte, the host stops answering and waits for the device to close the
// line.
constexpr int kHostPatienceMs = 120000;  // a host gives up on a silent line

struct Request {
    std::string merchant;
    std::vector<std::string> tokens;  // each without its FS
};

// Splits "P`" FS merchant FS token FS ... of a request text (no STX/ETX).
Request parse(const std::string &text)
{
    Request r;
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == ctl::FS) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (parts.size() >= 2) {
        r.merchant = parts[1];
        r.tokens.assign(parts.begin() + 2, parts.end());
    }
    return r;
}

// For example, token('R', "0000") gives R0000 followed by a closing FS.
std::string token(char letter, const std::string &text) { return std::string(1, letter) + text + ctl::FS; }

}  // namespace

const std::set<std::string> &KivHost::keys() const
{
    static const std::set<std::string> k{"approve", "decline", "auth", "dtext", "rtext", "avs", "extra", "body",
                                         "nak", "enq", "badlrc", "garbage", "garbage-enq", "delay", "enq-delay",
                                         "at-enq", "at-reply", "at-eot"};
    return k;
}

std::string KivHost::check(const Call &call) const
{
    // One set per entry of where: only at-reply accepts stall and drip, and at-eot does not accept
    // eot.
    const std::set<std::string> allowed[] = {{"silent", "eot", "flood", "hangup"},
                                             {"silent", "eot", "flood", "hangup", "stall", "drip"},
                                             {"silent", "flood", "hangup"}};
    const char *where[] = {"at-enq", "at-reply", "at-eot"};
    for (int i = 0; i < 3; ++i)
        if (call.has(where[i]) && !allowed[i].count(call.text(where[i], "")))
            return std::string("unknown ") + where[i] + " value " + call.text(where[i], "");
    for (const char *n : {"nak", "enq", "badlrc", "delay", "enq-delay"})
        (void)call.number(n, 0);  // throws on a word that is not a number
    return "";
}

void KivHost::fault(SimLine &line, const std::string &what, const std::string &where)
{
    if (verbose_)
        std::fprintf(stderr, "tolvsim: kiv: %s at %s\n", what.c_str(), where.c_str());
    playFault(line, what, "Pp0D");
}

std::string KivHost::replyBody(const Call &call, const std::string &requestFrame) const
{
    if (call.has("body"))
        return call.text("body", "");

    // Drops the STX at the front and the ETX and block check at the back before splitting.
    const Request request = parse(requestFrame.substr(1, requestFrame.size() - 3));
    std::string type;
    bool addressCheck = false;
    for (const std::string &t : request.tokens) {
        if (!t.empty() && t[0] == 't')
            type = t.substr(1);
        if (!t.empty() && (t[0] == 'j' || t[0] == 'k'))
            addressCheck = true;
    }
    const bool approve = !call.has("decline");
    const std::string auth = call.text("auth", "123456");
    std::string d, r;
    // A t token whose second character is 3, e.g. t13, is a totals inquiry; it gets the totals D
    // text and R 0000 whatever approve or decline says.
    if (type.size() == 2 && type[1] == '3') {  // totals inquiry: level and '3'
        d = "TOTAL 0003 000012345";
        r = "0000";
    } else {
        d = approve ? "APPROVED  " + auth : "DECLINED";
        r = approve ? "0000" : "1000";
    }
    d = call.text("dtext", d);
    r = call.text("rtext", r);

    std::string body = "Pp0";
    body += token('D', d);
    body += token('R', r);
    // By default J appears only when the request had a j or k token; avs=none or an empty avs
    // leaves it out, and only the first letter of avs is sent.
    const std::string avs = call.text("avs", addressCheck ? "Y" : "none");
    if (avs != "none" && !avs.empty())
        body += std::string(1, 'J') + avs[0] + ctl::FS;
    body += token('H', "120000");
    body += token('L', "010126");
    body += call.text("extra", "");
    return body;
}

void KivHost::serve(SimLine &line, const Call &call, int callNumber, const Recorder &recorder)
{
    line.pause(call.number("enq-delay", 100));
    line.write(call.text("garbage-enq", ""));
    if (call.has("at-enq"))
        fault(line, call.text("at-enq", ""), "enq");
    line.write(std::string(1, ctl::ENQ));

    int naks = call.number("nak", 0);
    int enqs = call.number("enq", 0);
    std::string request;
    for (;;) {
        const bool good = line.readFrame(request, kHostPatienceMs, 4096);
        recorder.record(callNumber, request);
        if (verbose_)
            std::fprintf(stderr, "tolvsim: kiv: request %s%s\n", escape(request).c_str(), good ? "" : " (bad check)");
        // A frame with a bad check is NAKed without using up a nak count. The first good frame
        // after the nak and enq counts run out is the request that replyBody reads.
        if (!good || naks > 0) {
            naks -= good ? 1 : 0;
            line.write(std::string(1, ctl::NAK));
        } else if (enqs > 0) {
            --enqs;
            line.write(std::string(1, ctl::ENQ));
        } else {
            break;
        }
    }

    if (call.has("at-reply"))
        fault(line, call.text("at-reply", ""), "reply");
    line.pause(call.number("delay", 0));
    const std::string body = replyBody(call, request);
    int spoiled = call.number("badlrc", 0);
    for (;;) {
        line.write(call.text("garbage", ""));
        line.write(frame(body, spoiled > 0));
        if (spoiled > 0)
            --spoiled;
        char c;
        // Bytes other than ACK and NAK are skipped, and silence past the patience ends in
        // waitClosed.
        do {
            if (!line.readByte(c, kHostPatienceMs))
                line.waitClosed();
        } while (c != ctl::ACK && c != ctl::NAK);
        if (c == ctl::ACK)
            break;
        if (verbose_)
            std::fprintf(stderr, "tolvsim: kiv: NAK, sending the reply again\n");
    }

    if (call.has("at-eot"))
        fault(line, call.text("at-eot", ""), "eot");
    line.write(std::string(1, ctl::EOT));
}

}  // namespace sim
