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
// The client's cancel counts from the entry on, not only while a wait runs:
// until the exchange is committed, a cancel that came at any time ends every
// wait at once, and no write on the line hands over its first byte (the
// decision is taken here, with the cancel held, right before that byte).
// Nothing more then goes to the host.
//
// A write that commits the exchange (the record that makes the host close a
// batch) commits the line when its first byte goes:
// from then on the client's leaving breaks no wait and no write, each step
// runs to its own limit, and a failure is a failure of the step, not an
// interruption, so that the outcome the host holds is recorded.
//
// The whole exchange has a limit of its own (deadline.h): every wait, write and
// drain ends by then at the latest, whatever its own limit, and fails as at
// its own limit. Past the commit point too: what the host holds then is what
// a step at its own limit would have left, and the shutdown, which ends a
// device soon after its exchange's limit, cannot cut the record.
//
// A limit is reported as ETIMEDOUT, the client's leaving as ECANCELED.
//
// Before the first byte that commits a batch close goes out, the device
// process is asked, through `commitHook`, to note the close (stage 0); when
// it cannot, the byte is not sent and the write fails with EIO. Once the
// byte went, it is told (stage 1); when the host lets go of the commit, it is
// told that too (stage 2). Once the host's verdict on the close is read
// (accepted or refused, not a line that failed or went silent), the plug-in
// tells it through `verdictHook`, with the host's net amount when the
// verdict carries one (vesk), -1 when not: a committed close without it has
// lost its verdict. Without a device (the plug-ins' own tests) the hooks are
// unset and nothing is asked.
#pragma once

#include <cstddef>
#include <ctime>
#include <initializer_list>

#include <sys/types.h>

// Set by the device process after it loads the plug-in.
extern "C" __attribute__((visibility("default"))) int (*commitHook)(int stage);
extern "C" __attribute__((visibility("default"))) void (*verdictHook)(long long hostNet);

namespace tolv {

// The limit of an exchange (a batch close's or a transaction's), as the
// global configuration sets it (deadline.h).
unsigned configuredLimit(bool batchClose);

// The line and the segment's cancel flag, for one entry-function call.
class Line {
public:
    // The exchange ends within `limitSeconds` from now.
    Line(int fd, const volatile char *cancelFlag, unsigned limitSeconds);

    int fd() const { return fd_; }
    // The client has gone and nothing is committed: the exchange ends (-2).
    bool gone() const { return *cancel_ == 1 && !committed_; }

    // The host has let go of what committed the exchange (it refused a
    // close and asks for the upload again): the client's leaving breaks the
    // steps again until the next commit.
    void uncommit()
    {
        committed_ = false;
        if (commitHook)
            commitHook(2);
    }

    // A write of the whole buffer within `seconds`. Returns the count
    // written, or -1 when nothing was; errno tells why when it is short.
    // Nothing is written once the client has gone (ECANCELED); a cancel
    // that comes while the write waits for room for its first byte breaks
    // it. Once the first byte went, the write goes on, within the same
    // limit, with what is left; `commits` then commits the line.
    ssize_t writeOnce(const void *buf, std::size_t n, unsigned seconds, bool commits = false);

    // The host's verdict on what committed the exchange is read.
    static void verdict(long long hostNet)
    {
        if (verdictHook)
            verdictHook(hostNet);
    }

    // Waits until the line has sent what was written, within `seconds`,
    // whatever the cancel does; the caller asks gone() afterwards.
    bool drain(unsigned seconds) const;

    // Whether `seconds` are still left of the exchange: a step that makes
    // the host book starts only when the answer's waits fit in what is left.
    bool leaves(unsigned seconds) const;

    // The end of a step of `seconds` (0: no limit of its own): its own or
    // the exchange's, whichever comes first.
    timespec until(unsigned seconds) const;

    // A step's limit has come: errno ETIMEDOUT, and the first time the
    // exchange's own limit is what ended a step, a line in the log.
    void timedOut() const;

private:
    int fd_;
    const volatile char *cancel_;
    bool committed_ = false;
    unsigned limit_;
    timespec deadline_;
    mutable bool overLogged_ = false;
};

// One timed wait: arms the alarm when built and cancels it on every way out.
// seconds 0 means no limit of its own: the exchange's still holds.
class TimedWait {
public:
    TimedWait(Line &line, unsigned seconds);
    ~TimedWait();
    TimedWait(const TimedWait &) = delete;
    TimedWait &operator=(const TimedWait &) = delete;

    // Reads one byte. Returns it (0..255), or -1 when the read failed, met
    // the end of input (errno 0) or the limit, or the client has gone.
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
    // Whole seconds left, at least 1; 0 (expired_ then set) when none is
    // left.
    unsigned secondsLeft();

    Line &line_;
    bool expired_ = false;
    timespec deadline_{};
};

// Repeats of one kind within one exchange (the request sent again, a NAK of
// a damaged reply, an ACK again): a noisy line needs a few; a host that
// would repeat for ever gets no more, and the exchange ends with its step.
inline constexpr int kMaxRepeats = 5;

class Repeats {
public:
    // True while one more repeat is allowed; counts it.
    bool another() { return ++used_ <= kMaxRepeats; }

private:
    int used_ = 0;
};

}  // namespace tolv
