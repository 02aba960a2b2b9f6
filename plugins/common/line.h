// Alarm-bounded reads and writes on the dialled line, shared by the plug-ins.
//
// The device process has installed a SIGALRM handler that does nothing and
// restarts nothing, and a SIGUSR1 handler that sets cancel_flag and cancels the
// alarm. Each wait arms one alarm for its whole length. An alarm that fires
// between two reads would be lost and leave the next read blocked; so a wait
// also keeps its deadline and polls the line with the time left. A wait
// therefore ends at its limit and not later, however many unwanted bytes
// arrive.
//
// The cancel breaks the wait it lands in, as its signal breaks a blocked
// read, once the line has nothing more to deliver: a byte already there is
// taken. A cancel that came before the wait began breaks nothing, so a step
// that must still be read after the client left (the host's answer to the
// last record of a batch close, say) reads its answer.
//
// Once the host holds what commits the exchange (a close's last record, the
// host's acceptance of a batch), the plug-in commits the line: from then on
// the client's leaving breaks no wait and no write, each step runs to its own
// limit, and a failure is a failure of the step, not an interruption, so that
// the outcome the host holds is recorded.
#pragma once

#include <cstddef>
#include <ctime>
#include <initializer_list>

#include <sys/types.h>

namespace tolv {

// The line and the segment's cancel flag, for one entry-function call.
class Line {
public:
    Line(int fd, const volatile char *cancelFlag) : fd_(fd), cancel_(cancelFlag) {}

    int fd() const { return fd_; }
    bool cancelled() const { return *cancel_ == 1; }

    void commit() { committed_ = true; }
    // The host has let go of what committed the exchange (it refused a
    // close and asks for the upload again): the client's leaving breaks the
    // steps again until the next commit.
    void uncommit() { committed_ = false; }
    bool committed() const { return committed_; }
    // The client has gone and nothing is committed yet: a failed step ends
    // the call as interrupted.
    bool interrupted() const { return cancelled() && !committed_; }

    // A write of the whole buffer within `seconds`. Returns the count
    // written, or -1 when nothing was; errno tells why when it is short
    // (EINTR: the limit or the client's cancel). On a committed line the
    // client's cancel does not end the write: it goes on, within the same
    // limit, with what is left.
    ssize_t writeOnce(const void *buf, std::size_t n, unsigned seconds) const;

    // Waits until the line has sent what was written, within `seconds`; a
    // committed line's drain is not ended by the cancel either.
    bool drain(unsigned seconds) const;

private:
    int fd_;
    const volatile char *cancel_;
    bool committed_ = false;
};

// One timed wait: arms the alarm when built and cancels it on every way out.
// seconds 0 means no limit.
class TimedWait {
public:
    TimedWait(const Line &line, unsigned seconds);
    ~TimedWait();
    TimedWait(const TimedWait &) = delete;
    TimedWait &operator=(const TimedWait &) = delete;

    // Reads one byte. Returns it (0..255), or -1 when the read failed, was
    // interrupted, met the end of input or the limit, or a cancel broke the
    // wait.
    int readByte();

    // Reads and drops bytes until one of `wanted` comes; returns it, or -1.
    int waitFor(std::initializer_list<unsigned char> wanted);

    // Reads until n bytes have come or a read fails; returns the count.
    std::size_t read(unsigned char *buf, std::size_t n);

    // A write within what is left of this wait (a NAK of a damaged reply,
    // say): the wait's own alarm may have been cancelled by then.
    ssize_t write(const void *buf, std::size_t n);

    bool expired() const { return expired_; }

private:
    // Whole seconds left, at least 1; 0 when the wait has no limit or
    // (expired_ then set) none is left.
    unsigned secondsLeft();

    const Line &line_;
    bool limited_;
    bool cancelledBefore_;  // the client had gone before the wait began
    bool expired_ = false;
    timespec deadline_{};
};

}  // namespace tolv
