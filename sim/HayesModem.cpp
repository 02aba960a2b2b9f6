/*
 * Plays the modem's command mode. awaitConnect collects bytes up to each carriage return, echoing
 * them when asked, and hands each text to command. command answers from the script line of the
 * next call number. A command that is not a dial gets OK, or under modem=noinit gets nothing and
 * uses up a call number. A dial always uses up a call number and answers BUSY, NO CARRIER,
 * nothing, or the connect text; only the connect text ends awaitConnect.
 */
#include "HayesModem.h"

#include <cctype>
#include <cstdio>

namespace sim {

const std::set<std::string> &HayesModem::keys()
{
    static const std::set<std::string> k{"modem", "connect"};
    return k;
}

int HayesModem::awaitConnect()
{
    std::string text;
    for (;;) {
        char c;
        line_.readByte(c, -1);
        if (echo_)
            line_.write(std::string_view(&c, 1));
        if (c == '\r') {
            if (command(text))
                return connected_;
            text.clear();
        } else if (c != '\n' && text.size() < 256) {
            text += c;
        }
    }
}

bool HayesModem::command(const std::string &text)
{
    std::string upper;
    for (char c : text)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto at = upper.find("AT");
    if (at == std::string::npos)
        return false;  // noise from the last session, not a command
    const Call &call = script_.call(nextCall_);
    const std::string mode = call.text("modem", "connect");
    const bool dial = upper.compare(at, 3, "ATD") == 0;
    if (verbose_)
        std::fprintf(stderr, "tolvsim: call %d: modem command \"%s\"\n", nextCall_, text.c_str());

    if (!dial) {
        if (mode == "noinit") {
            ++nextCall_;  // a refused initialisation ends this call
            return false;
        }
        line_.write("OK\r\n");
        return false;
    }
    const int number = nextCall_++;
    if (mode == "busy") {
        line_.write("BUSY\r\n");
    } else if (mode == "nocarrier") {
        line_.write("NO CARRIER\r\n");
    } else if (mode == "silent") {
        // no answer: the device's connect time runs out
    } else {
        line_.write(call.text("connect", "CONNECT 2400") + "\r\n");
        connected_ = number;
        return true;
    }
    return false;
}

}  // namespace sim
