// A device's wait for a lock another process holds: blocked in the kernel,
// woken by the lock, the cancel signal or a timer of the wait's own.
#include "rangeLock.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <optional>

#include <pthread.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a blocked attempt lasts: how late a shutdown, or a cancel that
// came just before the attempt blocked, is seen.
constexpr milliseconds kTick(1000);
// The first pause of a wait that cannot block.
constexpr milliseconds kFirstPause(20);

struct timespec spec(milliseconds ms)
{
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ms.count() / 1000);
    ts.tv_nsec = static_cast<long>(ms.count() % 1000) * 1000000L;
    return ts;
}

bool busy(int error)
{
    return error == EAGAIN || error == EACCES || error == EWOULDBLOCK || error == EINTR;
}

// Why the wait ends without the lock, or 0 while it goes on.
int ended(const LockWait &wait, Clock::time_point end)
{
    if (wait.gone && wait.gone())
        return ECANCELED;
    if (lockWaitShutdown && lockWaitShutdown())
        return ESHUTDOWN;
    if (Clock::now() >= end)
        return ETIMEDOUT;
    return 0;
}

void onTick(int)
{
    // Only breaks the blocked attempt.
}

// A timer that breaks a blocked call of this thread with a signal
// of its own, which nothing else of the system uses. A device blocks every
// signal it does not handle: this one is let through while the timer lives.
class Tick {
public:
    Tick()
    {
        const int sig = SIGRTMIN;
        struct sigaction sa {};
        sa.sa_handler = onTick;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no restart: the attempt fails with EINTR
        if (sigaction(sig, &sa, nullptr) == -1)
            return;
        struct sigevent ev {};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = sig;
        ev._sigev_un._tid = gettid();  // the waiting thread, not any of the process
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) == -1)
            return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigset_t old;
        pthread_sigmask(SIG_UNBLOCK, &set, &old);
        wasBlocked_ = sigismember(&old, sig) == 1;
        made_ = true;
    }
    ~Tick()
    {
        if (!made_)
            return;
        // Deleted while its signal is let through: none is left pending.
        timer_delete(timer_);
        if (wasBlocked_) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGRTMIN);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
        }
    }
    Tick(const Tick &) = delete;
    Tick &operator=(const Tick &) = delete;

    // Fires after `first`, then every tick: a signal that comes before the
    // attempt blocks is followed by another; false when it cannot be set.
    bool set(milliseconds first)
    {
        if (!made_)
            return false;
        struct itimerspec it {};
        it.it_value = spec(std::max(first, milliseconds(1)));
        it.it_interval = spec(kTick);
        return timer_settime(timer_, 0, &it, nullptr) == 0;
    }

private:
    timer_t timer_{};
    bool made_ = false;
    bool wasBlocked_ = false;
};

int waitFor(const std::function<int(bool)> &attempt, const LockWait &wait, bool canBlock)
{
    const auto end = Clock::now() + wait.limit;
    std::optional<Tick> tick;
    milliseconds pause = kFirstPause;
    for (;;) {
        int error = attempt(false);
        if (!busy(error))
            return error;
        if (int why = ended(wait, end))
            return why;
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()) + milliseconds(1);
        if (canBlock && !tick)
            tick.emplace();
        if (canBlock && tick->set(std::min(left, kTick))) {
            error = attempt(true);
            if (!busy(error))
                return error;
            continue;
        }
        // No timer (or a lock that cannot block): a pause the cancel signal
        // breaks, growing steeply so that a long wait costs little.
        struct timespec nap = spec(std::min({pause, left, kTick}));
        nanosleep(&nap, nullptr);
        pause = std::min(pause * 4, kTick);
    }
}

}  // namespace

int waitForLock(const std::function<int(bool)> &attempt, const LockWait &wait)
{
    return waitFor(attempt, wait, true);
}

int waitForLock(const std::function<int()> &attempt, const LockWait &wait)
{
    return waitFor([&attempt](bool) { return attempt(); }, wait, false);
}
