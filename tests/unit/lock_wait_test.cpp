// A device's wait for a lock that another process holds (waitForLock): it
// ends when the client leaves, when the shutdown begins, at its limit, and
// when the lock is let go, each promptly, whether the wait blocks on the lock
// or can only try it. The waiter runs with a device's signal mask: every
// signal blocked but the cancel.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rangeLock.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

volatile sig_atomic_t cancelFlag = 0;

void onCancel(int)
{
    cancelFlag = 1;
}

// The two locks a device waits for: the merchant's flock, and a range of the
// success log (the batch's).
enum class Kind { merchant, range };
struct Param {
    Kind kind;
    bool block;  // the attempt can block on the lock; otherwise it only tries
};

std::string PrintToString(const Param &p)
{
    return std::string(p.kind == Kind::merchant ? "MerchantFlock" : "LogRange") + (p.block ? "Blocking" : "TryOnly");
}

class LockWaitTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        fs::path base = fs::path(TOLV_BIN_DIR).parent_path() / "test-tmp";
        fs::create_directories(base);
        std::string tmpl = (base / "lock_wait_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        const std::string file = (dir_ / "shop.success").string();
        holder_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        waiter_ = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE(holder_, -1);
        ASSERT_NE(waiter_, -1);

        struct sigaction sa {};
        sa.sa_handler = onCancel;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // as a device: the cancel breaks a blocked call
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &oldCancel_), 0);
        cancelFlag = 0;
    }
    void TearDown() override
    {
        lockWaitShutdown = nullptr;
        sigaction(SIGUSR1, &oldCancel_, nullptr);
        for (int fd : {holder_, waiter_})
            if (fd != -1)
                close(fd);
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Takes the lock through the holder's own open file, or lets it go.
    bool hold(bool on)
    {
        if (GetParam().kind == Kind::merchant)
            return flock(holder_, on ? LOCK_EX | LOCK_NB : LOCK_UN) == 0;
        struct flock l = lockRange(on ? F_WRLCK : F_UNLCK);
        return fcntl(holder_, F_OFD_SETLK, &l) == 0;
    }
    // The waiter's attempt, as the merchant and batch locks make it.
    int attempt(bool block)
    {
        if (GetParam().kind == Kind::merchant)
            return flock(waiter_, block ? LOCK_EX : LOCK_EX | LOCK_NB) == -1 ? errno : 0;
        struct flock l = lockRange(F_WRLCK);
        return fcntl(waiter_, block ? F_OFD_SETLKW : F_OFD_SETLK, &l) == -1 ? errno : 0;
    }
    // Waits with a device's signal mask; the result.
    int wait(const LockWait &w)
    {
        sigset_t device, old;
        sigfillset(&device);
        sigdelset(&device, SIGUSR1);
        pthread_sigmask(SIG_SETMASK, &device, &old);
        int result = GetParam().block ? waitForLock([this](bool block) { return attempt(block); }, w)
                                      : waitForLock([this] { return attempt(false); }, w);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return result;
    }

    fs::path dir_;
    int holder_ = -1;
    int waiter_ = -1;
    struct sigaction oldCancel_ {};
};

TEST_P(LockWaitTest, EndsPromptlyOnTheCancelTheShutdownTheLimitAndTheLockLetGo)
{
    struct Case {
        const char *name;
        std::chrono::milliseconds limit;
        // Done by a second thread `after` into the wait; `waiter` is the
        // waiting thread.
        std::function<void(pthread_t waiter)> event;
        int result;
        std::chrono::milliseconds after = 300ms;
    };
    std::atomic<bool> shutdown{false};
    std::atomic<int> looks{0};
    const Case cases[] = {
        // The client leaves: its cancel signal reaches the waiting device.
        {"CancelSignal", 60s,
         [](pthread_t waiter) {
             cancelFlag = 1;
             pthread_kill(waiter, SIGUSR1);
         },
         ECANCELED},
        // The cancel came just after the wait looked at the flag and before
        // the attempt blocked: its signal is spent, and nothing else comes.
        {"CancelJustBeforeTheAttemptBlocked", 60s, nullptr, ECANCELED},
        // The daemon closes the device's pipe and sends no signal; late in a
        // long wait too.
        {"Shutdown", 60s, [&shutdown](pthread_t) { shutdown = true; }, ESHUTDOWN},
        {"ShutdownLateInTheWait", 60s, [&shutdown](pthread_t) { shutdown = true; }, ESHUTDOWN, 8s},
        {"Limit", 2s, nullptr, ETIMEDOUT},
        {"LockLetGo", 60s, [this](pthread_t) { EXPECT_TRUE(hold(false)); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(hold(true));
        shutdown = false;
        looks = 0;
        cancelFlag = 0;
        lockWaitShutdown = [&shutdown] { return shutdown.load(); };
        std::function<bool()> gone = [] { return cancelFlag == 1; };
        if (std::string(c.name) == "CancelJustBeforeTheAttemptBlocked")
            gone = [&looks] { return looks++ > 0; };

        pthread_t self = pthread_self();
        std::atomic<bool> done{false};
        Clock::time_point eventAt = Clock::now() + c.after;
        // A wait that does not end lets go of the lock at last, so that the
        // test ends and fails.
        std::thread helper([&] {
            std::this_thread::sleep_until(eventAt);
            if (c.event)
                c.event(self);
            for (auto end = Clock::now() + 30s; !done && Clock::now() < end;)
                std::this_thread::sleep_for(10ms);
            if (!done)
                hold(false);
        });
        Clock::time_point start = Clock::now();
        int result = wait(LockWait{gone, c.limit});
        Clock::time_point end = Clock::now();
        done = true;
        helper.join();

        EXPECT_EQ(result, c.result) << std::strerror(result);
        // Promptly: within a few seconds of what ended it, on a busy machine.
        Clock::time_point cause = c.event ? eventAt : c.limit < 60s ? start + c.limit : start;
        EXPECT_LT(end - cause, 10s);
        EXPECT_GE(end - start, c.limit < 60s ? c.limit : 0ms) << "the wait ended before its limit";
        // The lock is the waiter's exactly when it was taken.
        EXPECT_EQ(hold(true), result != 0);
        hold(false);
        if (result == 0) {
            if (GetParam().kind == Kind::merchant) {
                flock(waiter_, LOCK_UN);
            } else {
                struct flock l = lockRange(F_UNLCK);
                fcntl(waiter_, F_OFD_SETLK, &l);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Locks, LockWaitTest,
                         ::testing::Values(Param{Kind::merchant, true}, Param{Kind::range, true},
                                           Param{Kind::merchant, false}, Param{Kind::range, false}),
                         [](const ::testing::TestParamInfo<Param> &info) { return PrintToString(info.param); });

}  // namespace
