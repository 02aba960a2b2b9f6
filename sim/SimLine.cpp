/*
 * Carries the host's side of the line over the pty master. Reads and pauses watch in slices for a
 * stop request, a drop of DTR or the line's close, and turn each into StopRequested or LineClosed,
 * so any wait can end a call. readFrame, waitClosed and flood are built on readByte. frame and
 * blockCheck make and check the XOR block check of STX frames, and escape and unescape turn script
 * text into bytes and bytes into printable records.
 */
#include "SimLine.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "PtyPort.h"

namespace sim {

volatile int stopRequested = 0;

long long nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void sleepMs(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

bool SimLine::readByte(char &c, int timeoutMs)
{
    const long long until = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
    for (;;) {
        if (stopRequested)
            throw StopRequested{};
        // The device drops DTR for most of a second to hang up; a modem ends
        // the call then, and what it has not passed on is lost with it.
        if (port_.dtrDropped())
            throw LineClosed{};
        // Polling in slices of kWatchSliceMs means a stop or a DTR drop is seen within one slice,
        // even while the device is silent.
        int slice = kWatchSliceMs;
        if (until >= 0) {
            long long left = until - nowMs();
            if (left <= 0)
                return false;
            if (left < slice)
                slice = static_cast<int>(left);
        }
        pollfd p{port_.master(), POLLIN, 0};
        int ready = poll(&p, 1, slice);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll on the pty failed");
        }
        if (ready == 0)
            continue;
        if (p.revents & POLLIN) {
            ssize_t n = ::read(port_.master(), &c, 1);
            if (n == 1)
                return true;
            if (n < 0 && errno == EINTR)
                continue;
            throw LineClosed{};  // EIO: the slave's last opener closed it
        }
        // A poll event without POLLIN, such as a hang-up or an error, ends the call.
        throw LineClosed{};
    }
}

void SimLine::pause(int ms)
{
    const long long until = nowMs() + ms;
    for (;;) {
        if (stopRequested)
            throw StopRequested{};
        if (port_.dtrDropped())
            throw LineClosed{};
        const long long left = until - nowMs();
        if (left <= 0)
            return;
        // No events asked: only a hang-up ends the poll early, and the
        // device's bytes stay unread.
        pollfd p{port_.master(), 0, 0};
        if (poll(&p, 1, static_cast<int>(left < kWatchSliceMs ? left : kWatchSliceMs)) > 0 && (p.revents & POLLHUP))
            throw LineClosed{};
    }
}

bool SimLine::readFrame(std::string &bytes, int patienceMs, std::size_t longest)
{
    char c;
    do {
        // Bytes before the STX are skipped, and silence longer than patienceMs at any point ends
        // in waitClosed rather than a return.
        if (!readByte(c, patienceMs))
            waitClosed();
    } while (c != ctl::STX);
    bytes.assign(1, c);
    do {
        if (!readByte(c, patienceMs))
            waitClosed();
        bytes += c;
        if (bytes.size() > longest)
            waitClosed();  // no ETX: not a frame
    } while (c != ctl::ETX);
    if (!readByte(c, patienceMs))
        waitClosed();
    bytes += c;
    // The check covers the bytes after the STX up to and including the ETX; for STX 'A' ETX it is
    // 0x41 XOR 0x03, which is 0x42.
    return blockCheck(std::string_view(bytes).substr(1, bytes.size() - 2)) == static_cast<unsigned char>(c);
}

void SimLine::write(std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, so the loop resumes after what it took; any error
        // other than EINTR means the device is gone.
        ssize_t n = ::write(port_.master(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                if (stopRequested)
                    throw StopRequested{};
                continue;
            }
            throw LineClosed{};
        }
        done += static_cast<std::size_t>(n);
    }
}

void SimLine::waitClosed()
{
    char c;
    // Never returns normally: readByte with no timeout leaves only through its throws, once the
    // line closes, DTR drops or a stop is requested.
    for (;;)
        readByte(c, -1);
}

void SimLine::flood(char byte, int everyMs)
{
    char c;
    for (;;) {
        write(std::string_view(&byte, 1));
        long long until = nowMs() + everyMs;
        // Reads and discards the device's bytes in the meantime, so the wait between sent bytes
        // still watches for the end of the line.
        for (long long left = everyMs; left > 0; left = until - nowMs())
            if (!readByte(c, static_cast<int>(left)))
                break;
    }
}

unsigned char blockCheck(std::string_view afterStx)
{
    unsigned char x = 0;
    for (char c : afterStx)
        x = static_cast<unsigned char>(x ^ static_cast<unsigned char>(c));
    return x;
}

std::string frame(std::string_view body, bool spoil)
{
    std::string f(1, ctl::STX);
    f += body;
    f += ctl::ETX;
    unsigned char check = blockCheck(std::string_view(f).substr(1));
    // XOR with a nonzero constant always changes the byte, so the device sees a check that does
    // not match.
    if (spoil)
        check ^= 0x5a;
    f += static_cast<char>(check);
    return f;
}

std::string unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char e = text[++i];
        switch (e) {
        case 's': out += ' '; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 'x':
            // \x needs exactly two hex digits after it, e.g. \x1c gives the byte 0x1c; anything
            // else throws.
            if (i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
                break;
            }
            throw std::invalid_argument("bad \\x escape in script text");
        default: out += e; break;
        }
    }
    return out;
}

std::string escape(std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        unsigned char u = static_cast<unsigned char>(c);
        // Backslashes are doubled, so unescape turns escape's output back into the same bytes.
        if (c == '\\') {
            out += "\\\\";
        } else if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    return out;
}

}  // namespace sim
