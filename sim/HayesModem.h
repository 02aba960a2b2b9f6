// The simulated modem's command mode: "OK" to an AT command, and to a dial
// "CONNECT ...", "BUSY", "NO CARRIER" or silence as the call's script says.
#pragma once

#include <set>
#include <string>

#include "Script.h"
#include "SimLine.h"

namespace sim {

class HayesModem {
public:
    HayesModem(SimLine &line, const Script &script, bool echo, bool verbose)
        : line_(line), script_(script), echo_(echo), verbose_(verbose) {}

    // Answers commands until a dial is answered with CONNECT; returns the
    // number of that call. Throws LineClosed when the device closes the line
    // or drops DTR; the modem is then in command mode again.
    int awaitConnect();

    static const std::set<std::string> &keys();

private:
    bool command(const std::string &text);  // true when a call connected

    SimLine &line_;
    const Script &script_;
    bool echo_;
    bool verbose_;
    int nextCall_ = 0;
    int connected_ = -1;
};

}  // namespace sim
