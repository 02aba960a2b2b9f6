// Modem line: lock files in a private folder, and a pseudo-terminal whose
// master side this test drives as the modem.

#include "Modem.h"
#include "config.h"
#include "exceptions.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Returns the seconds elapsed on the monotonic clock, so the timing bounds in the tests do not
// move when the wall clock changes.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Formats a pid the way a text lock file holds it: right-aligned in ten columns, then a newline.
// For example, 4321 becomes six spaces, "4321" and "\n", which is 11 bytes plus the terminator and
// fits the 16-byte buffer.
std::string pidText(int pid)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%10d\n", pid);
    return buf;
}

// Returns the pid's raw in-memory bytes, sizeof(int) of them, which is the binary lock-file form
// the Modem also accepts.
std::string binaryPid(int pid)
{
    return std::string(reinterpret_cast<const char *>(&pid), sizeof pid);
}

// Reads the whole file as bytes. A missing file yields an empty string rather than an error.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so the file holds exactly `bytes`; an empty string leaves an empty file.
void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Counts this process's open descriptors. The iterator's own descriptor is counted on every call,
// so two counts taken around an operation still compare equal when that operation leaks nothing.
int openDescriptors()
{
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A pid that surely belongs to no process: a child that has been reaped.
int deadPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Reaping the child frees its pid, so kill(pid, 0) on it finds no process.
    waitpid(pid, nullptr, 0);
    return pid;
}

// Passes only if f throws GenericFailed with EX_MODEM_FAILED and exactly `text`. Returning
// normally is a test failure, and any other exception type propagates out of the test.
template <class F>
void expectModemFailed(F f, const std::string &text)
{
    try {
        f();
        ADD_FAILURE() << "no failure raised, expected \"" << text << "\"";
    } catch (const GenericFailed &e) {
        EXPECT_EQ(e.GetExCode(), EX_MODEM_FAILED);
        EXPECT_EQ(e.why(), text);
    }
}

// Does nothing. Its only job is to replace the default action, which would terminate the process,
// so that SIGALRM merely interrupts a blocked call.
void noAlarm(int) {}

// The modem: reads what the line sends and answers the init string and the
// dial command as scripted. Runs with SIGALRM blocked, so that every alarm
// interrupts the line's reader in the test's own thread.
class FakeModem {
public:
    FakeModem(int master, std::string initReply, std::string dialReply, int dialDelayMs = 0)
        : master_(master), initReply_(std::move(initReply)), dialReply_(std::move(dialReply)),
          dialDelayMs_(dialDelayMs)
    {
        // The new thread inherits the creating thread's mask, so SIGALRM is blocked only while the
        // thread is created. The test thread's own mask is restored right after.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        thread_ = std::thread([this] { serve(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~FakeModem() { stop(); }

    // Everything the line wrote to the modem.
    std::string stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return received_;
    }

private:
    void serve()
    {
        bool initAnswered = false, dialAnswered = false;
        while (!stop_) {
            struct pollfd p = {master_, POLLIN, 0};
            // The 20 ms poll bounds how long the loop takes to notice stop_.
            if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
                continue;
            char buf[256];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                continue;
            received_.append(buf, static_cast<size_t>(n));
            // Searching the whole accumulated text finds a command even when it arrived split
            // across reads. Each flag makes its reply go out at most once.
            if (!initAnswered && received_.find("ATZ\r") != std::string::npos) {
                initAnswered = true;
                answer(initReply_);
            }
            if (!dialAnswered && received_.find("ATDT 5551212\r") != std::string::npos) {
                dialAnswered = true;
                // Delays the dial reply. The connect-time-0 case uses this delay to show that
                // nothing times out the wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(dialDelayMs_));
                answer(dialReply_);
            }
        }
    }
    // An empty reply writes nothing, which is how a silent modem is scripted.
    void answer(const std::string &text)
    {
        if (!text.empty() && write(master_, text.data(), text.size()) < 0)
            ADD_FAILURE() << "modem could not answer";
    }

    // This is the pty master. It is owned and closed by ModemTest, not by this class.
    int master_;
    std::string initReply_, dialReply_;
    int dialDelayMs_;
    std::atomic<bool> stop_{false};
    std::string received_;
    std::thread thread_;
};

class ModemTest : public ::testing::Test {
protected:
    // Because sa_flags is 0 there is no SA_RESTART, so an alarm makes a blocked read return EINTR
    // instead of resuming.
    static void SetUpTestSuite()
    {
        // As the device process does: an alarm interrupts, nothing restarts.
        struct sigaction sa = {};
        sa.sa_handler = noAlarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &oldAlarm_);
        // Messages also go to stderr, where a test can read them.
        openlog("modem_test", LOG_PERROR, LOG_USER);
    }
    // Restores the handler that was in place before the suite ran.
    static void TearDownTestSuite()
    {
        closelog();
        sigaction(SIGALRM, &oldAlarm_, nullptr);
    }

    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
        std::string tmpl = std::string(TOLV_BIN_DIR) + "/../modem_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ + "/uucp");
        std::filesystem::create_directory(dir_ + "/dev");

        // Saves the Modem statics, which TearDown puts back, so that later tests, and
        // ProductDefaults in particular, see the original values.
        saved_ = {Modem::lockDir_, Modem::devDir_};
        savedTimes_ = {Modem::commandTimeout_, Modem::initPause_, Modem::hangupPause_};
        Modem::lockDir_ = dir_ + "/uucp";
        Modem::devDir_ = dir_ + "/dev/";
        // These shortened values keep the tests fast. The pauses are useconds_t (20 ms and 50 ms),
        // and the Dial cases that wait out a command expect about one second.
        Modem::commandTimeout_ = 1;
        Modem::initPause_ = 20000;
        Modem::hangupPause_ = 50000;

        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        // Both grantpt and unlockpt must succeed before the slave side can be opened.
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        // Copied at once, because ptsname returns a static buffer.
        const std::string slavePath = ptsname(master_);
        // Kept open so the test can read the line's settings as the Modem leaves them.
        slave_ = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        ASSERT_EQ(tcgetattr(slave_, &original_), 0);
        // With devDir_ pointing at dir_/dev/, the device name "ttyT1" resolves through this link
        // to the pty slave.
        ASSERT_EQ(symlink(slavePath.c_str(), (dir_ + "/dev/ttyT1").c_str()), 0);

        config::DeviceOptionMap_["ttyT1"] = {
            {"speed", "2400"}, {"init", "ATZ"}, {"number", "5551212"}, {"connect time", "2"}};
    }

    void TearDown() override
    {
        // Cancels any alarm a failed assertion left pending, so it cannot fire in a later test.
        alarm(0);
        // ModemCodes closes both ends itself and sets them to -1, so they are not closed twice
        // here.
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
        Modem::lockDir_ = saved_[0];
        Modem::devDir_ = saved_[1];
        Modem::commandTimeout_ = std::get<0>(savedTimes_);
        Modem::initPause_ = std::get<1>(savedTimes_);
        Modem::hangupPause_ = std::get<2>(savedTimes_);
        config::DeviceOptionMap_.clear();
        std::filesystem::remove_all(dir_);
    }

    std::string lockPath() const { return dir_ + "/uucp/LCK..ttyT1"; }

    // Files left in the lock folder besides the lock itself.
    int strayLockFiles() const
    {
        int n = 0;
        for (const auto &entry : std::filesystem::directory_iterator(dir_ + "/uucp"))
            if (entry.path().filename() != "LCK..ttyT1")
                ++n;
        return n;
    }

    void sendFromModem(const std::string &bytes)
    {
        // A short or failed write fails the assertion, so a case never runs on partial input.
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::string dir_;
    std::array<std::string, 2> saved_;
    // Holds commandTimeout_, initPause_ and hangupPause_, in that order.
    std::tuple<unsigned int, useconds_t, useconds_t> savedTimes_;
    int master_ = -1;
    int slave_ = -1;
    // The slave's settings before any Modem touched them, used to check that reset() and failed
    // opens leave the line as it was.
    struct termios original_ = {};
    static struct sigaction oldAlarm_;
};

struct sigaction ModemTest::oldAlarm_;

// A plain TEST has no fixture SetUp, so it sees the statics as the product sets them.
TEST(ModemPaths, ProductDefaults)
{
    EXPECT_EQ(Modem::lockDir_, "/usr/spool/uucp");
    EXPECT_EQ(Modem::devDir_, "/dev/");
    EXPECT_EQ(Modem::commandTimeout_, 5u);
    EXPECT_EQ(Modem::initPause_, 1001000u);
    EXPECT_EQ(Modem::hangupPause_, 850000u);
    Modem m("ttyS0");  // building one touches nothing
    EXPECT_EQ(m.lockFile(), "/usr/spool/uucp/LCK..ttyS0");
    EXPECT_EQ(m.getFd(), -1);
    EXPECT_FALSE(m.isLocked());
}

TEST_F(ModemTest, LockHoldsPidUntilReleased)
{
    {
        Modem m("ttyT1");
        m.lock();
        EXPECT_TRUE(m.isLocked());
        EXPECT_EQ(readFile(lockPath()), pidText(getpid()));
        struct stat st;
        ASSERT_EQ(stat(lockPath().c_str(), &st), 0);
        // Only the permission bits are compared, so the file-type bits do not matter.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(strayLockFiles(), 0);

        m.release();
        EXPECT_FALSE(m.isLocked());
        EXPECT_FALSE(std::filesystem::exists(lockPath()));

        // Taken again, then left to the destructor.
        m.lock();
        EXPECT_TRUE(std::filesystem::exists(lockPath()));
    }
    EXPECT_FALSE(std::filesystem::exists(lockPath()));
    EXPECT_EQ(strayLockFiles(), 0);
}

TEST_F(ModemTest, ExistingLockFiles)
{
    const int me = getpid();
    const int dead = deadPid();
    // The parent of the test process outlives the test; kill(pid, 0) only checks that the process
    // exists.
    const int live = getppid();  // alive for as long as this test runs
    ASSERT_EQ(kill(live, 0), 0);
    struct Case {
        const char *what;
        std::string bytes;
        const char *failure;  // nullptr: the lock is taken
    };
    const Case cases[] = {
        {"own pid", pidText(me), nullptr},
        {"own pid, binary", binaryPid(me), nullptr},
        {"dead owner", pidText(dead), nullptr},
        {"dead owner, binary", binaryPid(dead), nullptr},
        {"no number: first four bytes as binary, no such process", "hello world\n", nullptr},
        {"live owner", pidText(live), "lock not made: lock file exists"},
        {"live owner, binary", binaryPid(live), "lock not made: lock file exists"},
        {"empty", "", "cannot read lockfile"},
        {"short and no number", "ab", "cannot read lockfile"},
        {"short zero", "0\n", "cannot read lockfile"},
        {"binary zero", std::string(4, '\0'), "cannot read lockfile"},
        {"negative", "        -1\n", "cannot read lockfile"},
    };
    // Each case writes the file, then uses a fresh Modem in an inner scope. The Modem's destructor
    // runs before the stray-file check, and the lock file is removed afterwards, so the next case
    // starts with none.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(lockPath(), c.bytes);
        {
            Modem m("ttyT1");
            if (c.failure) {
                expectModemFailed([&] { m.lock(); }, c.failure);
                EXPECT_FALSE(m.isLocked());
                EXPECT_EQ(readFile(lockPath()), c.bytes);  // another's lock is left as it was
            } else {
                ASSERT_NO_THROW(m.lock());
                EXPECT_TRUE(m.isLocked());
                // A stale lock is replaced by ours; our own is left as it was.
                const bool ours = c.bytes == pidText(me) || c.bytes == binaryPid(me);
                EXPECT_EQ(readFile(lockPath()), ours ? c.bytes : pidText(me));
            }
        }
        EXPECT_EQ(strayLockFiles(), 0);
        std::filesystem::remove(lockPath());
    }
}

TEST_F(ModemTest, ReadlockFormats)
{
    Modem m("ttyT1");
    const std::string path = dir_ + "/uucp/LCK..other";
    struct Case {
        std::string bytes;
        int pid;
    };
    // Traced examples: "12\n" is three bytes and is parsed as the text 12. pidText(77) followed by
    // "trailing" reads 77, because parsing stops after the number. "1234" is the ASCII bytes 0x31
    // to 0x34 read as an int.
    const Case cases[] = {
        {pidText(4321), 4321},
        {"12\n", 12},
        {binaryPid(4321), 4321},
        {"1234", 0x34333231},  // exactly four bytes are always binary
        {pidText(77) + "trailing", 77},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        writeFile(path, c.bytes);
        EXPECT_EQ(m.readlock(path), c.pid);
    }
    std::filesystem::remove(path);
    // errno is cleared so the check that follows reflects only this readlock call.
    errno = 0;
    EXPECT_EQ(m.readlock(path), -1);
    EXPECT_EQ(errno, ENOENT);
    // An empty file also gives -1, but its errno is not ENOENT. That separates an unreadable lock
    // from a missing one.
    writeFile(path, "");
    EXPECT_EQ(m.readlock(path), -1);
    EXPECT_NE(errno, ENOENT);
}

// No lock file can be made: a fault of the set-up, named by the lock file's
// path, not a line that another program holds.
TEST_F(ModemTest, LockFolderMissing)
{
    Modem::lockDir_ = dir_ + "/none";
    Modem m("ttyT1");
    // The LockFault handler comes first so a LockFault is matched there. Any other GenericFailed
    // is reported as the wrong kind.
    try {
        m.lock();
        ADD_FAILURE() << "lock taken in a missing folder";
    } catch (const Modem::LockFault &e) {
        EXPECT_EQ(e.GetExCode(), EX_MODEM_FAILED);
        EXPECT_EQ(e.why(), "Can't create lock file " + dir_ + "/none/LCK..ttyT1: No such file or directory");
    } catch (const GenericFailed &e) {
        ADD_FAILURE() << "not a lock fault: " << e.why();
    }
    EXPECT_FALSE(m.isLocked());
}

TEST_F(ModemTest, OpenMakesLineRawAndBlocking)
{
    Modem m("ttyT1");
    m.lock();
    // Captures stderr, where LOG_PERROR copies the Modem's syslog messages.
    testing::internal::CaptureStderr();
    m.ttyOpen();
    // A pty keeps 8 bits and no parity: the read-back only warns.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tmp2_termios != tmp_termios"),
              std::string::npos);

    const int fd = m.getFd();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isatty(fd));
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    struct termios t;
    // The settings are read through the test's own slave descriptor, because terminal attributes
    // belong to the device, not to one descriptor.
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // VMIN 1 with VTIME 0 makes a read block until at least one byte arrives, with no inter-byte
    // timer.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
    EXPECT_TRUE(t.c_cflag & CREAD);

    m.reset();
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(t.c_lflag, original_.c_lflag);
    EXPECT_EQ(t.c_iflag, original_.c_iflag);

    m.release();
    // F_GETFD failing on the old number shows that release() closed the descriptor.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(m.getFd(), -1);
    EXPECT_FALSE(std::filesystem::exists(lockPath()));

    // The next transaction opens the line anew.
    m.lock();
    m.ttyOpen();
    EXPECT_GE(m.getFd(), 0);
    m.reset();
    m.release();
}

TEST_F(ModemTest, OpenFailures)
{
    // Cases: ttyT9 has options but no device file, ttyF1 is a regular file, and 2401 and "" are
    // not valid speeds.
    writeFile(dir_ + "/dev/ttyF1", "not a line");
    config::DeviceOptionMap_["ttyF1"] = {{"speed", "2400"}};
    config::DeviceOptionMap_["ttyT9"] = {{"speed", "2400"}};
    struct Case {
        const char *device;
        const char *speed;
        std::string failure;
        std::string logged;
    };
    const Case cases[] = {
        {"ttyT9", "2400", "Can't open " + dir_ + "/dev/ttyT9: No such file or directory", ""},
        {"ttyF1", "2400", "ttyF1 is not a tty", ""},
        {"ttyT1", "2401", "Couldn't place tty ttyT1 in RAW mode", "invalid baud rate: 2401"},
        {"ttyT1", "", "Couldn't place tty ttyT1 in RAW mode", "invalid baud rate: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failure);
        config::DeviceOptionMap_[c.device]["speed"] = c.speed;
        // Counted before the Modem exists, so an equal count afterwards shows the failed open
        // closed whatever it had opened.
        const int fds = openDescriptors();
        Modem m(c.device);
        m.lock();
        testing::internal::CaptureStderr();
        // None of these goes away by waiting: each is a fault of the line.
        try {
            m.ttyOpen();
            ADD_FAILURE() << "no failure raised";
        } catch (const Modem::LineFault &e) {
            EXPECT_EQ(e.GetExCode(), EX_MODEM_FAILED);
            EXPECT_EQ(e.why(), c.failure);
            EXPECT_STREQ(e.part(), "serial line");
        }
        const std::string log = testing::internal::GetCapturedStderr();
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        EXPECT_EQ(m.getFd(), -1);
        EXPECT_EQ(openDescriptors(), fds);
        // The line's settings are untouched.
        struct termios t;
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        EXPECT_EQ(t.c_lflag, original_.c_lflag);
        // The lock stays held, and the retry's lock takes it at once.
        EXPECT_TRUE(m.isLocked());
        // lock() succeeds again at once because the file holds our own pid.
        EXPECT_NO_THROW(m.lock());
        m.release();
        EXPECT_EQ(std::filesystem::exists(dir_ + "/uucp/LCK.." + c.device), false);
    }
}

TEST_F(ModemTest, Dial)
{
    struct Case {
        const char *what;
        std::string initReply, dialReply;
        const char *connectTime;
        int dialDelayMs;
        int result;
        const char *sent;    // what the modem received
        const char *logged;  // nullptr: nothing
        double minSeconds, maxSeconds;
    };
    // Results are 0 for connected, -2 for busy, -3 for no carrier or silence after dialling, and
    // -1 when init fails. When init fails, only "ATZ\r" reaches the modem, so the dial command is
    // never sent.
    const Case cases[] = {
        {"connects", "OK\r\n", "CONNECT 2400\r\n", "2", 0, 0, "ATZ\rATDT 5551212\r", nullptr, 0, 0.9},
        {"echo and answers", "ATZ\r\r\nOK\r\n", "ATDT 5551212\r\r\nCONNECT\r\n", "2", 0, 0,
         "ATZ\rATDT 5551212\r", nullptr, 0, 0.9},
        {"busy", "OK\r\n", "BUSY\r\n", "2", 0, -2, "ATZ\rATDT 5551212\r", nullptr, 0, 0.9},
        {"no carrier runs to the connect time", "OK\r\n", "NO CARRIER\r\n", "1", 0, -3,
         "ATZ\rATDT 5551212\r", nullptr, 0.9, 1.9},
        {"silence after dialling", "OK\r\n", "", "1", 0, -3, "ATZ\rATDT 5551212\r", nullptr, 0.9, 1.9},
        {"no alarm with connect time 0", "OK\r\n", "CONNECT 9600\r\n", "0", 1300, 0,
         "ATZ\rATDT 5551212\r", nullptr, 1.2, 2.5},
        {"init refused", "ERROR\r\n", "", "2", 0, -1, "ATZ\r", "Error initializing modem", 0.9, 1.9},
        {"silent modem", "", "", "2", 0, -1, "ATZ\r", "Error initializing modem", 0.9, 1.9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config::DeviceOptionMap_["ttyT1"]["connect time"] = c.connectTime;
        Modem m("ttyT1");
        m.lock();
        m.ttyOpen();
        // Started after ttyOpen, so the line is already raw when the modem first reads. It is also
        // destroyed before m at the end of each iteration.
        FakeModem modem(master_, c.initReply, c.dialReply, c.dialDelayMs);
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        const int result = m.dial();
        const double took = secondsSince(start);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        // alarm(0) returns the seconds left on a pending alarm, so 0 means dial() armed none that
        // is still running.
        EXPECT_EQ(alarm(0), 0u);  // no alarm left behind
        EXPECT_GE(took, c.minSeconds);
        EXPECT_LE(took, c.maxSeconds);
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Error"), std::string::npos) << log;
        }
        // Let the modem read what is still underway before it stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(modem.stop(), c.sent);
        m.reset();
        m.release();
        // Drops bytes still queued on the line so the next case starts empty.
        tcflush(slave_, TCIOFLUSH);
    }
}

TEST_F(ModemTest, ModemCodes)
{
    struct Case {
        std::string bytes;
        const char *expected;
        int result;
    };
    // As the table shows: the expected word or BUSY in the first line ending in a carriage return
    // decides; text without a carriage return never completes, so the alarm ends the wait with -3;
    // NO DIALTONE and NO CARRIER both give -3.
    const Case cases[] = {
        {"OK\r", "OK", 0},
        {"\nATZ\r\r\nOK\r", "OK", 0},
        {"\nCONNECT 2400\r", "CONNECT", 0},
        {"\nBUSY\r", "CONNECT", -2},
        {"CONNECT BUSY\r", "CONNECT", 0},
        {"BUSY\r\nOK\r", "OK", -2},  // the first line decides
        {"OK", "OK", -3},            // words count only at a carriage return
        {"NO DIALTONE\r\nNO CARRIER\r", "CONNECT", -3},
    };
    Modem m("ttyT1");
    m.lock();
    m.ttyOpen();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Discards leftovers from the previous case, such as lines after the deciding one or an
        // unterminated "OK".
        tcflush(slave_, TCIFLUSH);
        sendFromModem(c.bytes);
        // The alarm bounds the call. Its signal interrupts the blocked read, because the handler
        // does not restart it.
        alarm(1);
        EXPECT_EQ(m.getModemCode(c.expected), c.result);
        alarm(0);
    }
    // The modem goes away: the read fails.
    close(master_);
    // These are set to -1 so TearDown does not close the descriptors again.
    master_ = -1;
    close(slave_);
    slave_ = -1;
    // A guard in case the read does not fail and blocks instead.
    alarm(2);
    EXPECT_EQ(m.getModemCode("OK"), -1);
    alarm(0);
    m.release();
}

TEST_F(ModemTest, Hangup)
{
    Modem m("ttyT1");
    // Before ttyOpen there is no descriptor, so hangup() returns -1 without sleeping.
    EXPECT_EQ(m.hangup(), -1);  // no line: nothing done
    m.lock();
    m.ttyOpen();
    const auto start = Clock::now();
    EXPECT_EQ(m.hangup(), 0);
    // The lower bound matches hangupPause_, 50 ms, less some timer slack.
    EXPECT_GE(secondsSince(start), 0.045);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    // After the hangup the line reads back at its configured 2400 baud.
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
    m.reset();
    m.release();
}

TEST_F(ModemTest, DestructorReleasesOnlyWhatItHolds)
{
    int fd;
    {
        Modem m("ttyT1");
        m.lock();
        m.ttyOpen();
        fd = m.getFd();
    }
    // The destructor closed the line, removed the lock and restored the settings.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_FALSE(std::filesystem::exists(lockPath()));
    struct termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(t.c_lflag, original_.c_lflag);

    // Released, and the line since taken by another program: left alone.
    const std::string other = pidText(getppid());
    {
        Modem m("ttyT1");
        m.lock();
        m.release();
        // Written after release(), so this Modem no longer holds the lock, and its destructor must
        // leave the other program's file as it is.
        writeFile(lockPath(), other);
    }
    EXPECT_EQ(readFile(lockPath()), other);
}

}  // namespace
