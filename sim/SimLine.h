// The simulator's own line layer: bytes on the pty master, framed messages
// with their block check, and the escapes used by scripts and records. It
// shares no code with the plug-ins, so a misreading on their side shows here.
#pragma once

#include <string>
#include <string_view>

namespace sim {

namespace ctl {
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr char EOT = 0x04;
constexpr char ENQ = 0x05;
constexpr char ACK = 0x06;
constexpr char NAK = 0x15;
constexpr char FS = 0x1c;
constexpr char GS = 0x1d;
}  // namespace ctl

// The call is over on the device's side: it closed the line (every opener
// went away) or dropped DTR (speed B0) to hang up.
struct LineClosed {};
// SIGTERM or SIGINT asked the simulator to stop.
struct StopRequested {};
// The host's side hangs up: the line must be dropped and made anew.
struct HostHangup {};

// Set by the simulator's signal handlers; every wait looks at it.
extern volatile int stopRequested;

class PtyPort;

// Every wait looks at the line at least this often: the device holds B0
// for 0.85 s when it hangs up, and a close can be followed by a new open.
constexpr int kWatchSliceMs = 50;

class SimLine {
public:
    explicit SimLine(PtyPort &port) : port_(port) {}

    // One byte from the device. timeoutMs < 0 waits without limit.
    // Returns false on timeout; throws LineClosed or StopRequested.
    bool readByte(char &c, int timeoutMs);
    // Skips to an STX and reads the frame up to its ETX and block check into
    // `bytes`; true when the check holds. A line silent for patienceMs, or a
    // frame longer than `longest` without its ETX, ends the call.
    bool readFrame(std::string &bytes, int patienceMs, std::size_t longest);
    // Waits ms without reading, watching the line like readByte: a host's
    // delay must not sleep through the device hanging up.
    void pause(int ms);
    void write(std::string_view bytes);

    // Drops everything the device sends until it closes the line or hangs up.
    [[noreturn]] void waitClosed();
    // Sends `byte` every `everyMs` until the device closes the line or hangs up.
    [[noreturn]] void flood(char byte, int everyMs);

private:
    PtyPort &port_;
};

// Exclusive OR of every byte of text (what follows the STX, ETX included).
unsigned char blockCheck(std::string_view afterStx);

// STX, body, ETX and the block check; a wrong check when `spoil` is set.
std::string frame(std::string_view body, bool spoil = false);

// Script texts: \xNN, \\, \s (blank), \t, \r, \n.
std::string unescape(std::string_view text);
// Record texts: printable ASCII as is (and '\\' doubled), the rest as \xNN.
std::string escape(std::string_view bytes);

long long nowMs();
void sleepMs(int ms);

}  // namespace sim
