// The calvora clearing house. After its ENQ the first message tells the call:
// a sale request ("B." ...) is answered with one reply text and nothing
// more; a 70 record (the batch totals) starts the batch close: "ZX" for it,
// the RJE blocks each acknowledged with "ZX", the 70 record again, and the
// verdict, "ZC" (answered with the plug-in's ACK) or "ZX" (one more upload).
// A block or record with a wrong block check is answered with NAK.
//
// Script words (besides the modem's):
//   approve | decline        sale outcome (approve by default)
//   auth=CODE                authorisation code of an approval (123456)
//   text=T                   the whole reply text of a sale
//   nak=N enq=N              answer the first N sale requests with NAK / ENQ
//   badlrc=N                 the first N sale replies carry a wrong block check
//   garbage=T garbage-enq=T  bytes sent before the reply / before the ENQ
//   delay=MS enq-delay=MS    pauses before the reply / before the ENQ (100)
//   at-enq=silent|flood|hangup          in place of the ENQ
//   at-reply=silent|flood|hangup|stall  in place of a sale's reply
//   nak70=N                  answer the first N 70 records with NAK
//   stray70=T                bytes sent after the 70 record, before its "ZX"
//   ack70=XX                 the two letters that acknowledge the 70 record (ZX)
//   nakblock=N               answer the first N block ends with NAK
//   naklast=N                answer the last block of the first N passes with NAK
//   verdicts=V,V...          verdict of each pass: ZC, ZX, or auto (the default):
//                            ZC when the records add up to the 70 record's
//                            counts and totals, ZX otherwise
//   badverdicts=N,N...       the verdicts (1 for the call's first) sent with a
//                            wrong block check
//   at-upload=silent|flood|hangup       in place of the 70 record's "ZX"
//   at-verdict=silent|flood|hangup      in place of the verdict
#pragma once

#include "Host.h"

namespace sim {

class CalvoraHost : public Host {
public:
    explicit CalvoraHost(bool verbose) : verbose_(verbose) {}
    void serve(SimLine &line, const Call &call, int callNumber, const Recorder &recorder) override;
    const std::set<std::string> &keys() const override;
    std::string check(const Call &call) const override;

private:
    void sale(SimLine &line, const Call &call, int callNumber, const Recorder &recorder, std::string request);
    void settle(SimLine &line, const Call &call, int callNumber, const Recorder &recorder, std::string record70);
    void fault(SimLine &line, const std::string &what, const std::string &where);
    void say(const std::string &what) const;

    bool verbose_;
};

}  // namespace sim
