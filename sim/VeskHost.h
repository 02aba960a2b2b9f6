// The vesk clearing house. A transaction: ENQ, the request (NAK on a bad
// block check), the reply, then EOT once the reply is ACKed. A batch close:
// ENQ, record 80 and its reply, the review pages (82, 83) when the device
// asks for them, record 81 and its reply; no ACK, no EOT. Replies are the
// terminal id, two fields, the response code, one field and the text, FS
// between them.
//
// The host keeps one batch per merchant number, whatever line a
// transaction comes in on: approved sales add, refunds subtract, a void
// takes back the record of its sequence number; record 81 closes the batch
// as it stands when the host answers it. Records 80 and 81 are answered
// with "BATCH TOTAL $d,ddd.cc" of the net at their answer unless the script
// says otherwise. The batches live in the process, or, with a books file
// (tolvsim --books), in that file under its lock, so that every line
// started with the same file is one host.
//
// Script words (besides the modem's):
//   approve | decline        outcome of a transaction (approve by default):
//                            response code 07 or 08
//   code=N                   response code of every reply but review pages
//   auth=CODE                approval text starts with it (123456)
//   text=T                   message text of a transaction reply
//   tid=T                    terminal id (the request's merchant number)
//   body=T                   the whole body of a transaction reply
//   total=CENTS total81=CENTS   the net answered to record 80 / record 81
//                            (total81 defaults to total, if given)
//   pages=N                  pages of each review type (1)
//   nak=N enq=N              answer the first N requests with NAK / ENQ
//                            (ENQ only to transaction requests)
//   badlrc=N                 the first N replies carry a wrong block check
//   garbage=T garbage-enq=T  bytes sent before each reply / before the ENQ
//   delay=MS enq-delay=MS    pauses before each reply / before the ENQ (100)
//   at-enq=silent|eot|flood|hangup               in place of the ENQ
//   at-reply=silent|eot|flood|hangup|stall|drip  in place of the first reply
//   at-eot=silent|flood|hangup|byte              in place of the EOT
//   at-81=silent|eot|flood|hangup                in place of the reply to
//                                                record 81, closing nothing
// silent: say nothing more; eot: an EOT, then nothing; flood: an unwanted
// byte every 10 ms; hangup: drop the line; stall: STX and a piece of the
// body, then nothing; drip: STX, then one body byte a second and never an
// ETX; byte: one unwanted byte (answered by another ACK), then the EOT.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "Host.h"

namespace sim {

class VeskHost : public Host {
public:
    VeskHost(bool verbose, std::string books) : verbose_(verbose), books_(std::move(books)) {}
    void serve(SimLine &line, const Call &call, int callNumber, const Recorder &recorder) override;
    const std::set<std::string> &keys() const override;
    std::string check(const Call &call) const override;

private:
    struct Batch {
        long long net = 0;
        std::map<long, long long> records;  // sequence number -> signed amount
    };

    // Reads a request, answering NAK (bad check or nak=N) and ENQ (enq=N).
    std::string nextRequest(SimLine &line, const Call &call, int callNumber, const Recorder &recorder,
                            bool allowEnq);
    // Sends a reply: `body` is asked for once its pause is over, so that a
    // close's answer is the batch as it stands when it is sent.
    void sendReply(SimLine &line, const Call &call, const std::function<std::string()> &body);
    // Runs `change` on the batches under the books file's lock (read before,
    // written after), or on the process's own without a books file.
    void withBatches(const std::function<void(std::map<std::string, Batch> &)> &change);
    void fault(SimLine &line, const std::string &what, const std::string &where);
    void transaction(SimLine &line, const Call &call, const std::vector<std::string> &fields);
    void batchClose(SimLine &line, const Call &call, int callNumber, const Recorder &recorder,
                    std::vector<std::string> fields);

    bool verbose_;
    std::string books_;
    int naksLeft_ = 0;
    int enqsLeft_ = 0;
    int spoilLeft_ = 0;
    bool firstReply_ = true;
    std::map<std::string, Batch> batches_;
};

}  // namespace sim
