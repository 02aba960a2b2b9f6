// The kiv clearing house: ENQ, the request (NAK on a bad block check), the
// reply with its D, R, J, H and L tokens, then EOT once the reply is ACKed.
//
// Script words (besides the modem's):
//   approve | decline        outcome (approve by default): R text 0000 or 1000
//   auth=CODE                authorisation code, characters 11-16 of the D text
//   dtext=T rtext=T          D and R texts as given (escapes allowed, \x1d = GS)
//   avs=L | avs=none         J letter of an address check (Y by default), or none
//   extra=T                  more tokens (letter, text, \x1c) before the ETX
//   body=T                   the whole reply body between STX and ETX
//   nak=N enq=N              answer the first N requests with NAK / ENQ
//   badlrc=N                 the first N replies carry a wrong block check
//   garbage=T garbage-enq=T  bytes sent before the reply / before the ENQ
//   delay=MS enq-delay=MS    pauses before the reply / before the ENQ (100)
//   at-enq=silent|eot|flood|hangup           in place of the ENQ
//   at-reply=silent|eot|flood|hangup|stall|drip  in place of the reply
//   at-eot=silent|flood|hangup               in place of the closing EOT
// silent: say nothing more; eot: an EOT, then nothing; flood: an unwanted byte
// every 10 ms; hangup: drop the line; stall: STX and a piece of the body, then
// nothing; drip: STX, then one body byte a second and never an ETX.
#pragma once

#include "Host.h"

namespace sim {

class KivHost : public Host {
public:
    explicit KivHost(bool verbose) : verbose_(verbose) {}
    void serve(SimLine &line, const Call &call, int callNumber, const Recorder &recorder) override;
    const std::set<std::string> &keys() const override;
    std::string check(const Call &call) const override;

private:
    std::string replyBody(const Call &call, const std::string &request) const;
    void fault(SimLine &line, const std::string &what, const std::string &where);

    bool verbose_;
};

}  // namespace sim
