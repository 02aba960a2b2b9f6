// The plug-ins' shared line discipline: block check, masking of card numbers
// in log lines, timed waits under the device process's signal handlers, and
// the reply text of the segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Sandbox.h"
#include "control.h"
#include "copy.h"
#include "line.h"
#include "log.h"
#include "lrc.h"
#include "mask.h"
#include "reply.h"

// Every syslog line of the code under test lands here instead of /dev/log.
static std::mutex g_logMutex;
static std::vector<std::string> g_log;
extern "C" void syslog(int, const char *format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(text);
}

// The process's alarm, with a hook: when cancelOnArm is set, the client's
// cancel lands at the next arming, between it and the call it limits.
static std::atomic<bool> cancelOnArm{false};
extern "C" unsigned alarm(unsigned seconds)
{
    itimerval set{}, old{};
    set.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &set, &old);
    if (seconds != 0 && cancelOnArm.exchange(false))
        pthread_kill(pthread_self(), SIGUSR1);
    // Rounded to the nearest second, but never 0 while one was armed.
    const unsigned left = static_cast<unsigned>(old.it_value.tv_sec) + (old.it_value.tv_usec >= 500000);
    return left == 0 && old.it_value.tv_usec != 0 ? 1 : left;
}

// The line's drain, with a hook: on stuckDrainFd it takes 3 s, as a slow
// line does, unless a signal ends it first, as it ends a real tcdrain.
static std::atomic<int> stuckDrainFd{-1};
extern "C" int tcdrain(int fd)
{
    if (fd != stuckDrainFd)
        return ioctl(fd, TCSBRK, 1);
    timespec slow{3, 0};
    return nanosleep(&slow, nullptr);
}

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The device process's handlers: SIGALRM does nothing, SIGUSR1 sets the
// cancel flag and cancels the alarm; neither restarts an interrupted call
// (no SA_RESTART, which is what the device's siginterrupt(sig, 1) gives).
volatile char *g_cancel = nullptr;
void onAlarm(int) {}
void onUsr1(int)
{
    if (g_cancel)
        *g_cancel = 1;
    alarm(0);
}

class LineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction sa {};
        sigfillset(&sa.sa_mask);
        sa.sa_handler = onAlarm;
        ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
        sa.sa_handler = onUsr1;
        ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
        g_cancel = &cancel_;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    }
    void TearDown() override
    {
        stop_ = true;
        if (peer_.joinable())
            peer_.join();
        alarm(0);
        g_cancel = nullptr;
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }

    // Runs the host's side on a thread that never takes our signals.
    template <typename F>
    void startPeer(F f)
    {
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        sigaddset(&block, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        peer_ = std::thread(f);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    void floodPeer(int everyMs)
    {
        startPeer([this, everyMs] {
            while (!stop_) {
                if (write(fds_[1], "x", 1) != 1)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
            }
        });
    }

    int fds_[2] = {-1, -1};
    volatile char cancel_ = 0;
    std::atomic<bool> stop_{false};
    std::thread peer_;
};

// What the dynamic loader finds in each plug-in: the two entry functions,
// the ten items and the close's commit and verdict hooks, nothing else (no test hook, no
// library code).
TEST(PluginExports, OnlyTheEntryFunctionsAndTheTenItems)
{
    const std::set<std::string> interface = {"transmit",   "settle",     "dataBits", "stopBits", "parity",
                                             "voids",      "dialVoid",   "dialRefund", "dialSettle", "authRefund",
                                             "version",    "protocol",   "commitHook", "verdictHook"};
    for (const char *lib : {"libvesk.so.1", "libcalvora.so.1", "libkiv.so.1"}) {
        // Quoted: the build tree may lie in a folder whose name has blanks.
        const std::string command = std::string("nm -D --defined-only '" TOLV_LIB_DIR "/") + lib + "'";
        FILE *nm = popen(command.c_str(), "r");
        ASSERT_NE(nm, nullptr);
        std::set<std::string> names;
        char line[4096];
        while (std::fgets(line, sizeof line, nm)) {
            std::istringstream words(line);
            std::string address, kind, name;
            words >> address >> kind >> name;
            names.insert(name);
        }
        EXPECT_EQ(pclose(nm), 0) << command;
        EXPECT_EQ(names, interface) << lib;
    }
}

TEST(BlockCheck, StxAbcEtxGives0x43BothWays)
{
    const unsigned char framed[] = {tolv::STX, 'A', 'B', 'C', tolv::ETX};
    EXPECT_EQ(tolv::lrc(framed, 4), 0x43);
    EXPECT_EQ(tolv::lrc2(framed + 1, 3), 0x43);
    // n is the index of the last byte included, not a count.
    EXPECT_EQ(tolv::lrc2(framed + 1, 2), 'A' ^ 'B' ^ 'C');
    EXPECT_EQ(tolv::lrc(reinterpret_cast<const char *>(framed), 4), 0x43);
}

TEST(BlockCheck, HighByteIsWidenedWithItsSign)
{
    const unsigned char framed[] = {tolv::STX, 0x80, tolv::ETX};
    EXPECT_EQ(tolv::lrc(framed, 2), static_cast<signed char>(0x83));
    EXPECT_LT(tolv::lrc2(framed + 1, 1), 0);
    EXPECT_EQ(tolv::lrc2(framed + 1, 1) & 0xff, 0x83);
}

TEST(Mask, CardNumbersKeepFirstSixAndLastFour)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"4111111111111111", "411111******1111"},
        {"card 378282246310005 declined", "card 378282*****0005 declined"},
        {"4111 1111 1111 1111", "4111 11** **** 1111"},
        {"5555-5555-5555-4444 and 4222222222222", "5555-55**-****-4444 and 422222***2222"},
        {"card 4111\t1111\t1111\t1111\n", "card 4111\t11**\t****\t1111\n"},
        {"5555\v5555\f5555\v4444\f", "5555\v55**\f****\v4444\f"},
        // Any run of blanks, tabs and dashes between groups joins the digits.
        {"4111 - 1111 - 1111 - 1111", "4111 - 11** - **** - 1111"},
        {"4111  1111  1111  1111.", "4111  11**  ****  1111."},
        {"4111--1111\t \t1111 -\v- 1111 --", "4111--11**\t \t**** -\v- 1111 --"},
        // A line break (CR or LF) parts digits: lines of host text are not one number.
        {"  1995\n  2500\n  1250", "  1995\n  2500\n  1250"},
        {"  1995\r\n  2500\r\n  1250\r\n  9900\r\n", "  1995\r\n  2500\r\n  1250\r\n  9900\r\n"},
        {"1995\n2500\n1250\n9900", "1995\n2500\n1250\n9900"},
        {"(4111\r\n1111\r\n1111\r\n1111)", "(4111\r\n11**\r\n****\r\n1111)"},
        {"123456 7890\r12 3456 7890", "123456 7890\r12 3456 7890"},
        {"total\n4111 1111 1111 1111\n  2500\n", "total\n4111 11** **** 1111\n  2500\n"},
        {"4111111111111111\n2500", "411111******1111\n2500"},
        {"4111--1111\t \t1111 -\n- 1111 --", "4111--11**\t \t**** -\n- 1111 --"},
        // Across line breaks, digits are one number only where they make a
        // plausible card: 13 to 19 digits that pass the check digit.
        {"5105\r\n1051\r\n0510\r\n5100", "5105\r\n10**\r\n****\r\n5100"},
        {"  2500\n4111\n1111\n1111\n1111\n  1250", "  2500\n4111\n11**\n****\n1111\n  1250"},
        {"4222\n222222\n222", "4222\n22***2\n222"},
        {"4111\n1111\n1111\n1111\n300", "4111\n11**\n****\n***1\n300"},
        {"4111\n1111\n111\n7", "4111\n1111\n111\n7"},                  // 12 digits: too short
        {"4111\n1111\n1111\n1112", "4111\n1111\n1111\n1112"},          // fails the check digit
        {"amount 1250 ref 12345678901", "amount 1250 ref 12345678901"},  // too short for a card
        {"amount 1250 -  ref 12345678901", "amount 1250 -  ref 12345678901"},
        {"\x02P`\x1c" "123\x1c" "c6011000990139424\x1c" "1225\x1c", "\x02P`\x1c" "123\x1c" "c601100******9424\x1c" "1225\x1c"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tolv::maskCardNumbers(c.in), c.out) << c.in;

    EXPECT_EQ(tolv::maskCard("4111111111111111"), "411111******1111");
    EXPECT_EQ(tolv::maskCard("1234567"), "*******");
    std::string text = "ref 4111111111111111 again 4111111111111111";
    tolv::maskOccurrences(text, "4111111111111111");
    EXPECT_EQ(text, "ref 411111******1111 again 411111******1111");
}

// A field a client sent is masked as the client library reads a card number:
// any separators, line breaks too, between its digits.
TEST(Mask, ClientFieldsAreMaskedWhateverStandsBetweenTheirDigits)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"4111\n1111\n1111\n1111", "4111\n11**\n****\n1111"},
        {"5105\r\n1051\r\n0510\r\n5100", "5105\r\n10**\r\n****\r\n5100"},
        {"4111\n1111\n1111\n1112", "4111\n11**\n****\n1112"},  // mistyped: still the card's digits
        {"4111-1111-1111-1111\r\n1250", "4111-11**-****-****\r\n1250"},
        {"4111 1111\v1111\f1111", "4111 11**\v****\f1111"},
        {"shop1", "shop1"},
        {"1599", "1599"},
        {"12345678901", "12345678901"},  // too short for a card
        {"ref 4111111111111111 x", "ref 411111******1111 x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tolv::maskField(c.in), c.out) << c.in;
}

TEST(Mask, LogLinesAreMasked)
{
    g_log.clear();
    tolv::logErr("request %s for %s", "c4111111111111111", "x");
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], "request c411111******1111 for x");
}

// A plug-in log line can neither be split nor carry terminal escapes: every
// control byte is escaped as the daemon escapes client text, after the card
// numbers that the control bytes delimit are masked; a long line stays whole.
TEST(PluginLog, ControlBytesAreEscapedAndLongLinesKeptWhole)
{
    g_log.clear();
    tolv::logErr("reply %s", "\x02" "AB\x1c" "4111111111111111\x1c" "x\ny\r\x1b[2J\x7f\\");
    const std::string longText(1500, 'a');
    tolv::logErr("logfile=%s", longText.c_str());
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[0], "reply \\x02AB\\x1c411111******1111\\x1cx\\ny\\r\\x1b[2J\\x7f\\\\");
    EXPECT_EQ(g_log[1], "logfile=" + longText);
}

TEST(ReplyText, CutTo127AndInterruptedAlwaysWins)
{
    DeviceSegment seg{};
    seg.reply_code = 'F';
    tolv::Segment view(&seg.request);
    EXPECT_EQ(reinterpret_cast<char *>(view.replyText) - reinterpret_cast<char *>(&seg), 312);
    EXPECT_EQ(reinterpret_cast<volatile char *>(view.cancelFlag) - reinterpret_cast<volatile char *>(&seg), 444);
    EXPECT_EQ(reinterpret_cast<char *>(view.hostReply) - reinterpret_cast<char *>(&seg), 448);

    const std::string host(200, 'h');
    tolv::setReplyText(view.replyText, host.c_str());
    EXPECT_EQ(std::string(seg.reply_text), host.substr(0, 127));
    EXPECT_EQ(seg.reply_code, 'F');

    EXPECT_EQ(tolv::finishEntry(-1, view.replyText), -1);
    EXPECT_EQ(std::string(seg.reply_text), host.substr(0, 127));
    EXPECT_EQ(tolv::finishEntry(-2, view.replyText), -2);
    EXPECT_STREQ(seg.reply_text, "Interrupted by client");
}

TEST_F(LineTest, WaitDropsUnwantedBytesAndReturnsTheWantedOne)
{
    ASSERT_EQ(write(fds_[1], "ab\x04" "c\x05z", 6), 6);
    tolv::Line line(fds_[0], &cancel_, 60);
    {
        tolv::TimedWait wait(line, 5);
        EXPECT_EQ(wait.waitFor({tolv::ENQ, tolv::STX}), tolv::ENQ);
        EXPECT_EQ(wait.readByte(), 'z');
    }
    EXPECT_EQ(alarm(0), 0u) << "no alarm may be left armed";
}

TEST_F(LineTest, WaitEndsAtItsLimitHoweverManyUnwantedBytesArrive)
{
    floodPeer(2);
    tolv::Line line(fds_[0], &cancel_, 60);
    auto start = Clock::now();
    int got;
    {
        tolv::TimedWait wait(line, 2);
        got = wait.waitFor({tolv::ENQ});
        EXPECT_EQ(errno, ETIMEDOUT) << "a limit is a limit, not a cancel";
    }
    double took = secondsSince(start);
    EXPECT_EQ(got, -1);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 2.6);
    EXPECT_FALSE(line.gone());
    EXPECT_EQ(alarm(0), 0u);
}

// The exchange's limit ends every step that would outlast it, as the step's
// own limit would, with one line in the log; a step after it sends nothing.
TEST_F(LineTest, EveryStepEndsAtTheExchangesLimit)
{
    floodPeer(2);
    g_log.clear();
    tolv::Line line(fds_[0], &cancel_, 2);
    EXPECT_TRUE(line.leaves(1));
    auto start = Clock::now();
    {
        tolv::TimedWait wait(line, 30);
        EXPECT_EQ(wait.waitFor({tolv::ENQ}), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    double took = secondsSince(start);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 2.6);
    EXPECT_FALSE(line.leaves(1));
    {
        tolv::TimedWait wait(line, 30);
        EXPECT_EQ(wait.readByte(), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    errno = 0;
    EXPECT_EQ(line.writeOnce("x", 1, 30), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_FALSE(line.drain(30));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(secondsSince(start), 2.6);
    EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "The exchange with the host reached its limit of 2 seconds"), 1);
    EXPECT_EQ(alarm(0), 0u);
}

TEST_F(LineTest, ClientCancelEndsTheWaitAtOnce)
{
    tolv::Line line(fds_[0], &cancel_, 60);
    // SIGUSR1 while the wait blocks, as the daemon sends it.
    startPeer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(getpid(), SIGUSR1);
    });
    auto start = Clock::now();
    {
        tolv::TimedWait wait(line, 20);
        EXPECT_EQ(wait.waitFor({tolv::ENQ}), -1);
    }
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_TRUE(line.gone());
}

TEST_F(LineTest, CancelSeenBetweenUnwantedBytesEndsTheWait)
{
    // The flag set while bytes keep coming (a signal that came between two
    // reads) must not leave the wait running to its limit.
    startPeer([this] {
        for (int i = 0; i < 100 && !stop_; ++i) {
            if (i == 20)
                cancel_ = 1;
            if (write(fds_[1], "x", 1) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    tolv::Line line(fds_[0], &cancel_, 60);
    auto start = Clock::now();
    {
        tolv::TimedWait wait(line, 20);
        EXPECT_EQ(wait.waitFor({tolv::ENQ}), -1);
    }
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_TRUE(line.gone());
}

// A cancel counts from the entry on: on an open line a wait begun after it,
// and a write asked after it, end at once and send nothing, bytes waiting or
// not; on a committed line both go on as if no client had left.
TEST_F(LineTest, ACancelThatCameBeforeEndsWaitsAndWritesUntilCommitted)
{
    for (bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "committed" : "open");
        cancel_ = 0;
        tolv::Line line(fds_[0], &cancel_, 60);
        if (committed) {
            ASSERT_EQ(line.writeOnce("C", 1, 2, true), 1);
        }
        ASSERT_EQ(write(fds_[1], "ab\x05", 3), 3);
        cancel_ = 1;
        {
            tolv::TimedWait wait(line, 5);
            EXPECT_EQ(wait.waitFor({tolv::ENQ}), committed ? tolv::ENQ : -1);
            if (!committed) {
                EXPECT_EQ(errno, ECANCELED);
            }
        }
        EXPECT_EQ(line.writeOnce("R", 1, 2), committed ? 1 : -1);
        EXPECT_EQ(line.gone(), !committed);
        char got[8];
        pollfd p{fds_[1], POLLIN, 0};
        std::string sent;
        while (poll(&p, 1, 100) > 0) {
            ssize_t n = read(fds_[1], got, sizeof got);
            if (n <= 0)
                break;
            sent.append(got, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(sent, committed ? "CR" : "");
        // Whatever the open line left unread.
        while (poll(&p, 1, 0) > 0 && read(fds_[0], got, sizeof got) > 0) {
        }
    }
    EXPECT_EQ(alarm(0), 0u);
}

// The device is asked before the first byte that commits a close, with
// nothing of it on the line yet, and told when it went; a refusal keeps the
// byte back and fails the write. Later writes of the committed exchange ask
// nothing, and a host that lets go of the commit is reported.
namespace hooked {
std::vector<std::string> calls;
int peer = -1;
int answer = 0;
int hook(int stage)
{
    int waiting = -1;
    ioctl(peer, FIONREAD, &waiting);
    calls.push_back(std::to_string(stage) + ":" + std::to_string(waiting));
    return stage == 0 ? answer : 0;
}
}  // namespace hooked

TEST_F(LineTest, CommitHookIsAskedBeforeTheCommitByteAndCanKeepItBack)
{
    struct Case {
        int answer;
        ssize_t written;
        std::string sent, calls;
    } cases[] = {
        {0, 2, "81R", "0:0 1:2 2:3"},
        {-1, -1, "", "0:0"},
    };
    hooked::peer = fds_[1];
    commitHook = hooked::hook;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        hooked::calls.clear();
        hooked::answer = c.answer;
        tolv::Line line(fds_[0], &cancel_, 60);
        errno = 0;
        EXPECT_EQ(line.writeOnce("81", 2, 2, true), c.written);
        if (c.written < 0) {
            EXPECT_EQ(errno, EIO);
        } else {
            EXPECT_EQ(line.writeOnce("R", 1, 2, true), 1);
            line.uncommit();
        }
        std::string sent;
        char got[16];
        pollfd p{fds_[1], POLLIN, 0};
        while (poll(&p, 1, 100) > 0) {
            ssize_t n = read(fds_[1], got, sizeof got);
            if (n <= 0)
                break;
            sent.append(got, static_cast<std::size_t>(n));
        }
        std::string calls;
        for (const std::string &call : hooked::calls)
            calls += (calls.empty() ? "" : " ") + call;
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(calls, c.calls);
    }
    commitHook = nullptr;
}

// ---------------------------------------------------------------- "/tmp" copies

// The copies' names lie in a private /tmp (sticky, like the real one).
class CopyFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NO_THROW(tolvtest::privateTmp()); }
    void SetUp() override
    {
        g_log.clear();
        alarm(10);  // a copy that blocks ends the test instead of hanging it
    }
    void TearDown() override { alarm(0); }

    static std::string slurp(int fd)
    {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    static std::string fileText(const char *path)
    {
        int fd = open(path, O_RDONLY | O_NONBLOCK);
        std::string text = fd < 0 ? "<none>" : slurp(fd);
        if (fd >= 0)
            close(fd);
        return text;
    }
    static void plantFile(const char *path, mode_t mode)
    {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "planted", 7), 7);
        ASSERT_EQ(fchmod(fd, mode), 0);
        ASSERT_EQ(fchown(fd, kOther, kOther), 0);
        close(fd);
    }

    static constexpr uid_t kOther = 4321;  // the user who got there first
    static constexpr const char *kCopy = "/tmp/copy";
};

TEST_F(CopyFileTest, WhateverHeldTheNameTheCopyIsOursAloneOrSkipped)
{
    // What stood at the name before, and a way to look at it afterwards.
    int held = -1;
    struct Case {
        const char *name;
        std::function<void()> plant;
        bool skipped;
    } cases[] = {
        {"nothing", [] {}, false},
        {"our older copy, readable by all",
         [] {
             int fd = open(kCopy, O_WRONLY | O_CREAT, 0644);
             ASSERT_EQ(write(fd, "an older and longer copy", 24), 24);
             fchmod(fd, 0644);
             close(fd);
         },
         false},
        {"another user's file that all may read and write",
         [&] {
             plantFile(kCopy, 0666);
             held = open(kCopy, O_RDONLY);
         },
         false},
        {"a FIFO without a reader", [] { ASSERT_EQ(mkfifo(kCopy, 0666), 0); }, false},
        {"a FIFO with a reader",
         [&] {
             ASSERT_EQ(mkfifo(kCopy, 0666), 0);
             held = open(kCopy, O_RDONLY | O_NONBLOCK);
         },
         false},
        {"a link", [] { ASSERT_EQ(symlink("/tmp/victim", kCopy), 0); }, false},
        {"a directory, which cannot be removed", [] { ASSERT_EQ(mkdir(kCopy, 0777), 0); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        held = -1;
        g_log.clear();
        c.plant();
        {
            tolv::CopyFile copy(kCopy);
            EXPECT_FALSE(copy.failed());
            copy.append("4111111111111111", 16);
        }
        struct stat st {};
        ASSERT_EQ(lstat(kCopy, &st), 0);
        if (c.skipped) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            ASSERT_EQ(g_log.size(), 1u);
            EXPECT_EQ(g_log[0], "Couldn't replace /tmp/copy (Is a directory): copy skipped");
            rmdir(kCopy);
            continue;
        }
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(fileText(kCopy), "4111111111111111");
        EXPECT_TRUE(g_log.empty());
        EXPECT_NE(access("/tmp/victim", F_OK), 0) << "the link was followed";
        if (held >= 0) {
            EXPECT_EQ(slurp(held).find("4111"), std::string::npos) << "the card number reached what was there";
            close(held);
        }
        unlink(kCopy);
    }

    EXPECT_TRUE(tolv::CopyFile("/tmp/no/such/dir/copy").failed());
}

// In the real sticky /tmp the device's user cannot remove another user's
// file: the copy is skipped, not refused, and nothing reaches that file.
TEST_F(CopyFileTest, AnotherUsersFileThatCannotBeRemovedSkipsTheCopy)
{
    plantFile(kCopy, 0666);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setresgid(kOther + 1, kOther + 1, kOther + 1) != 0 || setresuid(kOther + 1, kOther + 1, kOther + 1) != 0)
            _exit(2);
        tolv::CopyFile copy(kCopy);
        copy.append("4111111111111111", 16);
        const bool logged = g_log.size() == 1 &&
                            g_log[0] == "Couldn't replace /tmp/copy (Operation not permitted): copy skipped";
        _exit(copy.failed() ? 3 : logged ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(fileText(kCopy), "planted");
    unlink(kCopy);
}

TEST_F(LineTest, EndOfInputFailsTheWait)
{
    ASSERT_EQ(write(fds_[1], "ab", 2), 2);
    close(fds_[1]);
    fds_[1] = -1;
    tolv::Line line(fds_[0], &cancel_, 60);
    unsigned char buf[5];
    auto start = Clock::now();
    tolv::TimedWait wait(line, 10);
    EXPECT_EQ(wait.read(buf, 5), 2u);
    EXPECT_LT(secondsSince(start), 1.0);
}

TEST_F(LineTest, WriteIsCutByItsAlarm)
{
    tolv::Line line(fds_[0], &cancel_, 60);
    int big = 1 << 20;
    std::vector<char> data(static_cast<std::size_t>(big), 'x');
    // Nobody reads the other end: the write blocks once the buffer is full.
    fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) & ~O_NONBLOCK);
    auto start = Clock::now();
    ssize_t n = line.writeOnce(data.data(), data.size(), 1);
    int err = errno;
    double took = secondsSince(start);
    EXPECT_LT(n, big);
    EXPECT_EQ(err, ETIMEDOUT) << "a limit is a limit, not a cancel";
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(alarm(0), 0u);
}

// A cancel landing between the arming of a write's alarm and the write
// (its handler cancels the alarm) leaves the write its limit.
TEST_F(LineTest, CancelBetweenArmingAndWritingLeavesTheLimit)
{
    tolv::Line line(fds_[0], &cancel_, 60);
    std::vector<char> data(static_cast<std::size_t>(1 << 20), 'x');
    fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) & ~O_NONBLOCK);
    std::atomic<bool> done{false};
    // A write left without a limit ends only once the other end is read,
    // after 3 s.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread reader([&] {
        const auto start = Clock::now();
        while (!done && secondsSince(start) < 3)
            usleep(20000);
        char buf[65536];
        while (!done) {
            pollfd p{fds_[1], POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && read(fds_[1], buf, sizeof buf) < 0)
                break;
        }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    cancelOnArm = true;
    const auto start = Clock::now();
    const ssize_t n = line.writeOnce(data.data(), data.size(), 1);
    const double took = secondsSince(start);
    done = true;
    reader.join();
    cancelOnArm = false;
    EXPECT_LT(n, static_cast<ssize_t>(data.size()));
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(cancel_, 1);
}

// A cancel landing between the arming of a drain's alarm and the drain (its
// handler cancels the alarm) leaves the drain its limit, on an open line and
// on a committed one; the limit reads as a limit.
TEST_F(LineTest, CancelBetweenArmingAndDrainingLeavesTheLimit)
{
    for (bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "committed" : "open");
        cancel_ = 0;
        tolv::Line line(fds_[0], &cancel_, 60);
        ASSERT_EQ(line.writeOnce("record", 6, 2, committed), 6);
        stuckDrainFd = fds_[0];
        cancelOnArm = true;
        const auto start = Clock::now();
        const bool drained = line.drain(1);
        const int err = errno;
        const double took = secondsSince(start);
        cancelOnArm = false;
        stuckDrainFd = -1;
        EXPECT_FALSE(drained);
        EXPECT_EQ(err, ETIMEDOUT);
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 2.0);
        EXPECT_EQ(cancel_, 1);
        EXPECT_EQ(alarm(0), 0u);
    }
}

// A write when the wait's limit has passed is refused as timed out, not as
// interrupted: no cancel came.
TEST_F(LineTest, WriteAfterTheWaitsLimitTimesOut)
{
    tolv::Line line(fds_[0], &cancel_, 60);
    auto start = Clock::now();
    tolv::TimedWait wait(line, 1);
    while (secondsSince(start) < 1.1)
        usleep(20000);
    EXPECT_EQ(wait.write("x", 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
