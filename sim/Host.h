// A simulated clearing house: what answers once the modem has connected.
// Each protocol is its own class in its own file (KivHost.cpp, ...), made by
// makeHost() from the name on the command line.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "Script.h"
#include "SimLine.h"

namespace sim {

// Appends each message the host received to a file, one escaped line each.
class Recorder {
public:
    explicit Recorder(std::string path) : path_(std::move(path)) {}
    void record(int call, std::string_view bytes) const;

private:
    std::string path_;
};

class Host {
public:
    virtual ~Host() = default;
    // Plays one call after CONNECT. Returns when the dialogue is over; throws
    // LineClosed when the device drops the line, HostHangup to hang up.
    virtual void serve(SimLine &line, const Call &call, int callNumber, const Recorder &recorder) = 0;
    // The script words this host understands.
    virtual const std::set<std::string> &keys() const = 0;
    // Why a call's words cannot be played, or "" when they can.
    virtual std::string check(const Call &call) const = 0;
};

// Plays the line faults every host knows by the same script word: "silent",
// "eot", "flood", "hangup", "drip", and "stall", which sends an STX and
// stallBody and then nothing more. Which of them a host accepts is its
// check()'s business; any other word is left to the host.
void playFault(SimLine &line, const std::string &what, const std::string &stallBody);

// nullptr for a protocol the simulator does not play. `books`: the file in
// which a host that keeps batches keeps them, shared by its lines ("" for
// the process's own).
std::unique_ptr<Host> makeHost(const std::string &name, bool verbose, const std::string &books = "");

}  // namespace sim
