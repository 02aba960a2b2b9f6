// The device process's worker, run as a real forked device: this test is its
// server (the two pipes and the segment) and its modem (the master side of a
// pseudo-terminal linked where the device opens its line), and libtestplug
// stands in for the clearing house. The process gets private IPC and mount
// namespaces; files live in a private folder of the build tree, and syslog
// lines go to a file of that folder through a syslog() of this program, which
// the device and its plug-in call too.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Child.h"
#include "GlobalIPC.h"
#include "BatchClose.h"
#include "Log.h"
#include "Modem.h"
#include "Tolvane.h"
#include "config.h"
#include "records.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- syslog catcher

namespace {
int logFd = -1;  // the folder's syslog file, O_APPEND; inherited by the device
}

extern "C" void vsyslog(int, const char *format, va_list args)
{
    char text[1024];
    int n = std::vsnprintf(text, sizeof text - 1, format, args);
    if (n < 0)
        return;
    std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 2);
    text[len++] = '\n';
    if (logFd != -1 && write(logFd, text, len) != static_cast<ssize_t>(len)) {
        // A test that misses the line fails on its own.
    }
}

#include "SyslogForward.h"

namespace {

const char *const kDevice = "ttyT0";

bool privateNamespaces()
{
    static const bool done = [] {
        if (unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0)
            return false;
        return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return done;
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The modem on the master side: "OK" to every AT command, and to a dial what
// `dial` says ("connect", "busy" or "silent"). Keeps what the line wrote.
// It runs in a process of its own, forked while the test is single-threaded:
// the test forks its devices, and a thread of the test's process that held a
// lock (the sanitizer's allocator, say) at that fork would leave the device
// waiting for it for ever.
class FakeModem {
public:
    explicit FakeModem(int master)
    {
        void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            ADD_FAILURE() << "no shared memory for the modem: " << std::strerror(errno);
            return;
        }
        shared_ = new (p) Shared;
        const pid_t test = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Ends with the test, however the test ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == test)
                serve(master, *shared_);
            _exit(0);
        }
        EXPECT_GT(pid_, 0) << std::strerror(errno);
    }
    ~FakeModem()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (shared_)
            munmap(shared_, sizeof *shared_);
    }
    FakeModem(const FakeModem &) = delete;
    FakeModem &operator=(const FakeModem &) = delete;

    void setDial(const std::string &dial)
    {
        shared_->dial = dial == "connect" ? kConnect : dial == "busy" ? kBusy : kSilent;
    }
    std::string heard()
    {
        EXPECT_FALSE(shared_->overflow) << "the modem heard more than it keeps";
        return std::string(shared_->heard, shared_->length.load(std::memory_order_acquire));
    }
    bool waitHeard(const std::string &text, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (heard().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    enum Dial { kConnect, kBusy, kSilent };
    // What the test and the modem's process both see.
    struct Shared {
        std::atomic<int> dial{kConnect};
        std::atomic<std::size_t> length{0};
        std::atomic<bool> overflow{false};
        char heard[1 << 20];
    };
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free &&
                      std::atomic<bool>::is_always_lock_free,
                  "atomics shared between processes must be lock-free");

    [[noreturn]] static void serve(int master, Shared &shared)
    {
        std::string command;
        for (;;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, -1) <= 0)
                continue;
            if (!(p.revents & POLLIN)) {
                // Never expected (the test keeps the line open): no busy loop.
                usleep(10000);
                continue;
            }
            char c;
            if (read(master, &c, 1) != 1)
                continue;
            std::size_t n = shared.length.load(std::memory_order_relaxed);
            if (n < sizeof shared.heard) {
                shared.heard[n] = c;
                shared.length.store(n + 1, std::memory_order_release);
            } else {
                shared.overflow = true;
            }
            if (c != '\r') {
                command += c;
                continue;
            }
            std::string reply;
            if (command.find("ATDT") != std::string::npos) {
                int dial = shared.dial;
                if (dial == kConnect)
                    reply = "CONNECT 9600\r\n";
                else if (dial == kBusy)
                    reply = "BUSY\r\n";
            } else if (command.find("AT") != std::string::npos) {
                reply = "OK\r\n";
            }
            command.clear();
            if (!reply.empty() && write(master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                continue;
        }
    }

    Shared *shared_ = nullptr;
    pid_t pid_ = -1;
};

struct Answer {
    int code = -1;       // the byte from the device, -1 when none came
    bool lockHeld = false;  // the line's lock file existed when it came
    bool shared = false;    // a void's share of the batch was told first (CHLD_ACKCOM)
};

class ChildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateNamespaces()) << "needs root for private IPC and mount namespaces";
        fs::path base = fs::path(TOLV_BIN_DIR).parent_path() / "test-tmp";
        fs::create_directories(base);
        std::string tmpl = (base / "child_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        for (const char *sub : {"work", "lock", "dev"})
            fs::create_directory(dir_ / sub);
        logFd = open((dir_ / "syslog").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_NE(logFd, -1);

        config::GlobalConfigMap_ = {{"working dir", (dir_ / "work").string()}};
        config::MerchantMap_ = {{"shop", {{"clearing protocol", "testplug"}}}};
        config::DeviceOptionMap_ = {{kDevice,
                                     {{"protocol", "testplug"},
                                      {"redial", "2"},
                                      {"speed", "9600"},
                                      {"number", "5551234"},
                                      {"init", "ATZ"},
                                      {"connect time", "2"}}}};
        Modem::lockDir_ = (dir_ / "lock").string();
        Modem::devDir_ = (dir_ / "dev").string() + "/";
        Modem::commandTimeout_ = 2;
        Modem::initPause_ = 10000;
        // Long enough to tell an answer sent before the hang-up from one after it.
        Modem::hangupPause_ = 400000;

        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_NE(master_, -1);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        std::string slave = ptsname(master_);
        // Kept open here, so the master never sees the line's last close.
        slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_NE(slave_, -1);
        fs::create_symlink(slave, dir_ / "dev" / kDevice);

        ipc_.GlobalInit(100);
        segment_ = static_cast<DeviceSegment *>(
            mmap(nullptr, sizeof(DeviceSegment), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(segment_, MAP_FAILED);
        modem_ = std::make_unique<FakeModem>(master_);
    }

    void TearDown() override
    {
        stopDevice();
        for (pid_t pid : helpers_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        modem_.reset();
        if (other_)
            munmap(other_, sizeof(DeviceSegment));
        if (segment_ && segment_ != MAP_FAILED)
            munmap(segment_, sizeof(DeviceSegment));
        if (GlobalIPC::globalRAM_)
            shmdt(GlobalIPC::globalRAM_);
        if (GlobalIPC::gshramid != -1)
            shmctl(GlobalIPC::gshramid, IPC_RMID, nullptr);
        if (GlobalIPC::semaphoreid != -1)
            semctl(GlobalIPC::semaphoreid, 0, IPC_RMID);
        GlobalIPC::gshramid = GlobalIPC::semaphoreid = -1;
        GlobalIPC::globalRAM_ = nullptr;
        for (int fd : {master_, slave_, logFd})
            if (fd != -1)
                close(fd);
        logFd = -1;
        if (HasFailure())
            std::cerr << "device log:\n" << slurp(dir_ / "syslog");
        if (!mounted_.empty())
            umount2(mounted_.c_str(), MNT_DETACH);
        if (!dir_.empty())
            fs::remove_all(dir_);
        config::GlobalConfigMap_.clear();
        config::MerchantMap_.clear();
        config::DeviceOptionMap_.clear();
        Tolvane::pipeMap_.clear();
        Tolvane::sramMap_.clear();
    }

    // Forks the device process the way the daemon does, with fresh pipes.
    void startDevice()
    {
        ASSERT_EQ(pipe(pipes_.fromChild), 0);
        ASSERT_EQ(pipe(pipes_.toChild), 0);
        Tolvane::pipeMap_[kDevice] = pipes_;
        Tolvane::sramMap_[pipes_.fromChild[0]] = shmem{-1, segment_};
        std::memset(static_cast<void *>(segment_), 0, sizeof *segment_);
        pid_ = fork();
        ASSERT_NE(pid_, -1);
        if (pid_ == 0) {
            // The device body never returns; its object is never destroyed.
            auto *server = new Tolvane(0, nullptr);
            server->startOutputMethod(kDevice);
        }
        close(pipes_.fromChild[1]);
        close(pipes_.toChild[0]);
    }

    // Closes the server's ends and collects the device; its exit status.
    int stopDevice()
    {
        if (pid_ <= 0)
            return -1;
        close(pipes_.toChild[1]);
        close(pipes_.fromChild[0]);
        int status = 0;
        // A device stuck in its plug-in would never see its pipe close: a
        // failed test must still end.
        for (int i = 0; i < 1500 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            ADD_FAILURE() << "the device did not end when its pipe closed";
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return status;
    }

    void request(char command, const char *amount = "1000", const char *position = "")
    {
        transaction &t = segment_->request;
        std::memset(&t, 0, sizeof t);
        std::strcpy(t.merchant, "shop");
        t.command = command;
        std::strcpy(t.cardnum, "4111111111111111");
        std::strcpy(t.expiry, "1229");
        std::strcpy(t.amount, amount);
        std::strcpy(t.position, position);
        t.ctype = ccard_type_visa;
        // As the daemon does when it hands a request over.
        segment_->cancel_flag = 0;
    }

    void send(char byte)
    {
        ASSERT_EQ(write(pipes_.toChild[1], &byte, 1), 1);
    }

    Answer answer(std::chrono::milliseconds limit = 15s)
    {
        Answer a;
        struct pollfd p = {pipes_.fromChild[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return a;
        char byte;
        if (read(pipes_.fromChild[0], &byte, 1) != 1)
            return a;
        if (byte == CHLD_ACKCOM) {
            a.shared = true;
            if (poll(&p, 1, static_cast<int>(limit.count())) != 1 || read(pipes_.fromChild[0], &byte, 1) != 1)
                return a;
        }
        a.lockHeld = fs::exists(lockFile());
        a.code = byte;
        // Whatever the path, the line is free again soon after.
        for (int i = 0; i < 300 && fs::exists(lockFile()); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(fs::exists(lockFile())) << "the line was not released";
        return a;
    }

    Answer transact(char command, const char *amount = "1000", const char *position = "")
    {
        request(command, amount, position);
        send(SRV_TRANSMIT);
        return answer();
    }

    void script(const std::string &text) { writeFile(dir_ / "work" / "shop.script", text); }
    static void writeFile(const fs::path &p, const std::string &text)
    {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }

    fs::path lockFile() const { return dir_ / "lock" / (std::string("LCK..") + kDevice); }
    fs::path merchantFile(const std::string &kind) const { return dir_ / "work" / ("shop.testplug." + kind); }
    std::string replyText() const { return std::string(segment_->reply_text, strnlen(segment_->reply_text, 128)); }
    std::vector<std::string> logged() const { return lines(slurp(dir_ / "syslog")); }
    // The lines that say what to enter by hand.
    std::vector<std::string> seriousLines() const
    {
        std::vector<std::string> serious;
        for (const std::string &line : logged())
            if (line.rfind("SERIOUS", 0) == 0)
                serious.push_back(line);
        return serious;
    }
    int count(const std::string &line) const
    {
        auto all = logged();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    bool waitLog(const std::string &line, int times = 1, std::chrono::milliseconds limit = 10s) const
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (times > 0 && count(line) >= times)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return times <= 0;
    }
    totals merchantTotals() const
    {
        totals t{};
        std::ifstream(merchantFile("totals"), std::ios::binary).read(reinterpret_cast<char *>(&t), sizeof t);
        return t;
    }
    // Opens a FIFO the plug-in's "gate"/"hold" step reads; a byte written lets it on.
    int makeGate(const std::string &name)
    {
        fs::path p = dir_ / "work" / name;
        EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
        int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_NE(fd, -1);
        return fd;
    }

    // Another device of the merchant: a helper process with files of its own
    // runs f with its Log, its close and its segment, which the test sees
    // too; f's result becomes the exit status.
    pid_t otherDevice(const std::function<int(Log &, BatchClose &, DeviceSegment &)> &f)
    {
        if (!other_) {
            void *p = mmap(nullptr, sizeof(DeviceSegment), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            other_ = p == MAP_FAILED ? nullptr : static_cast<DeviceSegment *>(p);
        }
        pid_t pid = other_ ? fork() : -1;
        if (pid == 0) {
            int result = 99;
            try {
                std::memset(static_cast<void *>(other_), 0, sizeof *other_);
                Log log(&other_->request, "testplug", "ttyT1");
                BatchClose close(log);
                close.initLog();
                std::strcpy(other_->request.merchant, "shop");
                result = f(log, close, *other_);
            } catch (...) {
            }
            _exit(result);
        }
        EXPECT_GT(pid, 0);
        if (pid > 0)
            helpers_.push_back(pid);
        return pid;
    }
    // The helper's exit status once it ends within `limit`; -1 while it runs.
    int helperEnd(pid_t pid, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        do {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                helpers_.erase(std::find(helpers_.begin(), helpers_.end(), pid));
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }

    // After an approved sale of 1000 (line 0), sends `command` and leaves the
    // plug-in waiting at gate "g" in its call; the gate's descriptor.
    int callHeld(char command, const char *position = "")
    {
        EXPECT_EQ(transact(CMD_SALE, "1000").code, CHLD_RESULT);
        script("hold g\n");
        int gate = makeGate("g");
        std::string call = std::string("testplug: shop ") + char('A' + command) + " 1000";
        int calls = count(call);
        request(command, "1000", position);
        send(SRV_TRANSMIT);
        EXPECT_TRUE(waitLog(call, calls + 1));
        return gate;
    }
    // Lets the held call on to its approval; the device's answer.
    Answer approveHeld(int gate)
    {
        EXPECT_EQ(write(gate, "x", 1), 1);
        Answer a = answer();
        close(gate);
        EXPECT_EQ(segment_->reply_code, 'S');
        script("");
        return a;
    }

    // Fills the working directory's file system to the last byte.
    void fill()
    {
        int fd = open((dir_ / "work" / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_NE(fd, -1);
        char block[4096] = {};
        for (int i = 0; i < 100000 && write(fd, block, sizeof block) > 0; ++i) {
        }
        while (write(fd, block, 1) == 1) {
        }
        close(fd);
    }

    fs::path dir_;
    fs::path mounted_;
    std::vector<pid_t> helpers_;
    DeviceSegment *other_ = nullptr;
    int master_ = -1;
    int slave_ = -1;
    GlobalIPC ipc_;
    DeviceSegment *segment_ = nullptr;
    std::unique_ptr<FakeModem> modem_;
    pipes pipes_{};
    pid_t pid_ = -1;
};

struct PathCase {
    const char *name;
    char command;
    const char *script;
    const char *dial;       // what the modem answers to ATDT
    int code;               // the answer byte
    char reply;             // reply_code
    const char *text;       // reply_text
    bool answerBeforeRelease;
    bool dialled;           // the modem heard a dial command
    const char *logLine;    // one line the device must have logged ("" for none)
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class ChildPathTest : public ChildTest, public ::testing::WithParamInterface<PathCase> {};

// Each path of a transaction: its answer, its outcome and where the answer
// falls among the release steps (a recorded outcome is answered before the
// hang-up and release; every other path releases the line first).
TEST_P(ChildPathTest, AnswersAndReleasesInItsOrder)
{
    const PathCase &c = GetParam();
    script(c.script);
    modem_->setDial(c.dial);
    startDevice();
    // What a previous transaction left in the host's reply must not reach this one.
    std::strcpy(segment_->host_reply.authorization, "OLD001");
    segment_->reply_code = 'S';
    std::strcpy(segment_->reply_text, "previous text");

    auto before = static_cast<int32_t>(time(nullptr));
    Answer a = transact(c.command);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(segment_->reply_code, c.reply);
    EXPECT_EQ(replyText(), c.text);
    EXPECT_EQ(a.lockHeld, c.answerBeforeRelease) << "lock file at the moment of the answer";
    EXPECT_EQ(a.shared, c.command == CMD_VOID) << "the daemon told of a void's share of the batch";
    EXPECT_EQ(modem_->heard().find("ATDT") != std::string::npos, c.dialled) << modem_->heard();
    if (*c.logLine) {
        EXPECT_EQ(count(c.logLine), 1) << c.logLine;
    }

    bool pluginCalled = count(std::string("testplug: shop ") + char('A' + c.command) + " 1000") == 1;
    EXPECT_EQ(pluginCalled, c.answerBeforeRelease);
    if (pluginCalled) {
        EXPECT_GE(segment_->host_reply.time, before);
        EXPECT_LE(segment_->host_reply.time, static_cast<int32_t>(time(nullptr)));
        EXPECT_EQ(std::string(segment_->host_reply.authorization), c.reply == 'S' ? "TP0001" : "");
    }
    EXPECT_EQ(stopDevice(), 255 << 8);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ChildPathTest,
    ::testing::Values(
        PathCase{"ApprovedSale", CMD_SALE, "", "connect", CHLD_RESULT, 'S', "APPROVED", true, true, ""},
        PathCase{"DeclinedSale", CMD_SALE, "decline Not today", "connect", CHLD_RESULT, 'F', "Not today", true, true,
                 ""},
        PathCase{"RefundNotDialled", CMD_REFUND, "", "connect", CHLD_RESULT, 'S', "APPROVED", true, false, ""},
        PathCase{"NothingToSettle", CMD_SETTLE, "", "connect", CHLD_RESULT, 'F', "No transactions to settle", false,
                 false, ""},
        PathCase{"VoidRefusedBeforeDialling", CMD_VOID, "", "connect", CHLD_RESULT, 'F',
                 "No transactions to void in success log", false, false, "Checking voids before dialing"},
        PathCase{"Busy", CMD_SALE, "", "busy", CHLD_RESULT, 'F', "Error dialing clearing house", false, true,
                 "testplug was BUSY"},
        PathCase{"NoCarrierInTime", CMD_SALE, "", "silent", CHLD_RESULT, 'F', "Error dialing clearing house", false,
                 true, "ttyT0 Timed out while dialing"}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

TEST_F(ChildTest, ApprovedSaleIsRecordedAndAVoidReversesIt)
{
    startDevice();
    EXPECT_EQ(transact(CMD_SALE, "1250").code, CHLD_RESULT);
    totals t = merchantTotals();
    EXPECT_EQ(t.sale_count, 1);
    EXPECT_EQ(t.sale_total, 1250);
    auto records = lines(slurp(merchantFile("success")));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(0, 19), "ttyT0,shop,N,S,B,41");

    EXPECT_EQ(transact(CMD_VOID, "", "0").code, CHLD_RESULT);
    EXPECT_EQ(segment_->reply_code, 'S');
    t = merchantTotals();
    EXPECT_EQ(t.sale_count, 0);
    EXPECT_EQ(t.sale_total, 0);
    records = lines(slurp(merchantFile("success")));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(0, 16), "ttyT0,shop,N,S,D");
    EXPECT_EQ(stopDevice(), 255 << 8);
}

// A "redial" that gives no attempt: every dialled command fails at once, the
// modem hears nothing and no dial-failure line is logged.
TEST_F(ChildTest, RedialWithoutAttemptsAnswersErrorDialing)
{
    for (const char *redial : {"0", "-1", "x"}) {
        SCOPED_TRACE(redial);
        config::DeviceOptionMap_[kDevice]["redial"] = redial;
        startDevice();
        Answer a = transact(CMD_SALE);
        EXPECT_EQ(a.code, CHLD_RESULT);
        EXPECT_FALSE(a.lockHeld);
        EXPECT_EQ(replyText(), "Error dialing clearing house");
        EXPECT_EQ(segment_->reply_code, 'F');
        EXPECT_EQ(stopDevice(), 255 << 8);
    }
    EXPECT_EQ(modem_->heard(), "");
    for (const std::string &line : logged()) {
        EXPECT_EQ(line.find("while dialing"), std::string::npos) << line;
        EXPECT_EQ(line.find("BUSY"), std::string::npos) << line;
        EXPECT_EQ(line.find("read/write error"), std::string::npos) << line;
    }
}

// SIGUSR1 during a dial attempt that gets no answer ends dialling at once:
// CHLD_ACKCAN, no further attempt and no dial-failure line.
TEST_F(ChildTest, CancelWhileDiallingEndsTheAttempts)
{
    config::DeviceOptionMap_[kDevice]["redial"] = "3";
    config::DeviceOptionMap_[kDevice]["connect time"] = "20";
    modem_->setDial("silent");
    startDevice();
    request(CMD_SALE);
    send(SRV_TRANSMIT);
    ASSERT_TRUE(modem_->waitHeard("ATDT", 10s));
    std::this_thread::sleep_for(100ms);
    auto sent = std::chrono::steady_clock::now();
    kill(pid_, SIGUSR1);
    Answer a = answer(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
    EXPECT_EQ(a.code, CHLD_ACKCAN);
    EXPECT_EQ(replyText(), "Client died while dialing clearing house");
    EXPECT_EQ(segment_->cancel_flag, 0);
    EXPECT_EQ(count("Client/Server cancelled transaction while dialing."), 1);
    EXPECT_EQ(count("ttyT0 Timed out while dialing"), 0);
    std::string heard = modem_->heard();
    EXPECT_EQ(heard.find("ATDT"), heard.rfind("ATDT")) << "only one attempt: " << heard;
    EXPECT_EQ(count("testplug: shop B 1000"), 0);
    EXPECT_EQ(stopDevice(), 255 << 8);
}

// A client that leaves in the pause after the modem's initialisation, which
// the dial survives: the line is dialled and connects, and the device answers
// the cancel then, without calling the plug-in.
TEST_F(ChildTest, CancelInTheInitPauseCallsNoPlugIn)
{
    Modem::initPause_ = 1500000;
    startDevice();
    request(CMD_SALE);
    send(SRV_TRANSMIT);
    ASSERT_TRUE(modem_->waitHeard("ATZ", 10s));
    kill(pid_, SIGUSR1);
    Answer a = answer();
    EXPECT_EQ(a.code, CHLD_ACKCAN);
    EXPECT_EQ(replyText(), "Client died while dialing clearing house");
    EXPECT_NE(modem_->heard().find("ATDT"), std::string::npos) << "the dial did not go on: " << modem_->heard();
    EXPECT_EQ(count("Client/Server cancelled transaction while dialing."), 1);
    EXPECT_EQ(count("testplug: shop B 1000"), 0) << "the plug-in was called for a client that had left";
    EXPECT_EQ(stopDevice(), 255 << 8);
}

struct LateCancelCase {
    const char *name;
    const char *script;      // the plug-in waits at gate "g", then ends so
    bool recorded;           // the outcome reaches the merchant's files
};

void PrintTo(const LateCancelCase &c, std::ostream *os) { *os << c.name; }

class ChildLateCancelTest : public ChildTest, public ::testing::WithParamInterface<LateCancelCase> {};

// A client that goes away while the plug-in runs: the device answers
// CHLD_ACKCAN; an approval is recorded all the same, anything else is not.
TEST_P(ChildLateCancelTest, AnswersAckcanAndRecordsOnlyAnApproval)
{
    const LateCancelCase &c = GetParam();
    script(c.script);
    int gate = makeGate("g");
    startDevice();
    request(CMD_SALE, "777");
    send(SRV_TRANSMIT);
    ASSERT_TRUE(waitLog("testplug: shop B 777"));
    kill(pid_, SIGUSR1);
    // The gate opens only once the device has taken the cancel, however slow
    // the machine. A plug-in that gives up on a cancel says so; one that holds
    // on keeps the flag set until it returns.
    if (std::string(c.script).rfind("gate", 0) == 0) {
        ASSERT_TRUE(waitLog("testplug: interrupted"));
    } else {
        for (int i = 0; i < 1000 && segment_->cancel_flag != 1; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(segment_->cancel_flag, 1);
    }
    ASSERT_EQ(write(gate, "x", 1), 1);
    Answer a = answer();
    close(gate);

    EXPECT_EQ(a.code, CHLD_ACKCAN);
    EXPECT_FALSE(a.lockHeld);
    EXPECT_EQ(replyText(), "Client cancelled transaction");
    totals t = merchantTotals();
    EXPECT_EQ(t.sale_count, c.recorded ? 1 : 0);
    EXPECT_EQ(t.sale_total, c.recorded ? 777 : 0);
    EXPECT_EQ(lines(slurp(merchantFile("success"))).size(), c.recorded ? 1u : 0u);
    EXPECT_EQ(slurp(merchantFile("errors")), "");

    // The cancel is spent: the next transaction is served normally.
    script("");
    EXPECT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
    EXPECT_EQ(segment_->reply_code, 'S');
    EXPECT_EQ(stopDevice(), 255 << 8);
}

INSTANTIATE_TEST_SUITE_P(LateCancel, ChildLateCancelTest,
                         ::testing::Values(LateCancelCase{"Approved", "hold g\napprove\n", true},
                                           LateCancelCase{"Declined", "hold g\ndecline\n", false},
                                           LateCancelCase{"InterruptedPlugIn", "gate g\napprove\n", false}),
                         [](const ::testing::TestParamInfo<LateCancelCase> &info) {
                             return std::string(info.param.name);
                         });

// A batch close whose client went away is recorded whatever its verdict (the
// host may have closed the batch), unless the cancel interrupted it.
TEST_F(ChildTest, CloseWhoseClientLeftIsRecordedUnlessInterrupted)
{
    const struct {
        const char *script;
        bool recorded;
    } cases[] = {
        {"hold g\ndecline Closed, but the totals differ\n", true},
        {"gate g\ndecline\n", false},
    };
    int gate = makeGate("g");
    startDevice();
    int closes = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        script("");
        ASSERT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
        const int batch = merchantTotals().batch_number;
        script(c.script);
        request(CMD_SETTLE);
        send(SRV_TRANSMIT);
        ASSERT_TRUE(waitLog("testplug: shop F 1000", ++closes));
        kill(pid_, SIGUSR1);
        ASSERT_TRUE(waitLog("testplug: interrupted", closes));
        ASSERT_EQ(write(gate, "x", 1), 1);
        EXPECT_EQ(answer().code, CHLD_ACKCAN);
        totals t = merchantTotals();
        EXPECT_EQ(t.batch_number, c.recorded ? batch + 1 : batch);
        EXPECT_EQ(t.sale_count, c.recorded ? 0 : 1);
        EXPECT_EQ(slurp(merchantFile("success")).empty(), c.recorded);
    }
    close(gate);
    EXPECT_EQ(stopDevice(), 255 << 8);
}

// Each wait a device meets before the host is called ends as soon as its
// client leaves: for a line another program holds, for the merchant's files
// another program holds at a void's check, and for a batch a void holds at a
// close, which waits without its line. Nothing reaches the host and nothing
// stays held: once the holder lets go, the same request is approved.
TEST_F(ChildTest, AWaitBeforeTheCallEndsWhenItsClientLeaves)
{
    auto openLog = [this] { return open(merchantFile("success").c_str(), O_RDWR | O_CLOEXEC); };
    struct Case {
        const char *name;
        char command;
        const char *position;
        const char *waiting;  // the device's log line once it waits; "" none
        // Takes what the device will wait for; what it returns lets go.
        std::function<std::function<void()>()> hold;
    };
    const Case cases[] = {
        {"LineOfAnotherProgram", CMD_SALE, "", "Caught(device busy/in use): lock not made: lock file exists.",
         [this] {
             writeFile(lockFile(), "    " + std::to_string(getpid()) + "\n");
             return std::function<void()>([this] { fs::remove(lockFile()); });
         }},
        {"MerchantFilesAtAVoidsCheck", CMD_VOID, "0", "Checking voids before dialing",
         [openLog] {
             int fd = openLog();
             EXPECT_EQ(flock(fd, LOCK_EX), 0);
             return std::function<void()>([fd] { close(fd); });
         }},
        {"BatchAtAClose", CMD_SETTLE, "", "",
         [openLog] {
             int fd = openLog();
             auto share = std::make_shared<Log::BatchShare>(fd);
             EXPECT_TRUE(share->held());
             return std::function<void()>([fd, share]() mutable {
                 share.reset();
                 close(fd);
             });
         }},
    };
    startDevice();
    ASSERT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string call = std::string("testplug: shop ") + char('A' + c.command) + " 1000";
        const int calls = count(call);
        std::function<void()> letGo = c.hold();
        // Counted before the device can log it.
        const int waited = *c.waiting ? count(c.waiting) : 0;
        request(c.command, "1000", c.position);
        send(SRV_TRANSMIT);
        if (*c.waiting) {
            EXPECT_TRUE(waitLog(c.waiting, waited + 1));
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(fs::exists(lockFile())) << "the line is held while the batch is waited for";
        }
        auto sent = std::chrono::steady_clock::now();
        kill(pid_, SIGUSR1);
        char byte = 0;
        struct pollfd p = {pipes_.fromChild[0], POLLIN, 0};
        while (poll(&p, 1, 5000) == 1 && read(pipes_.fromChild[0], &byte, 1) == 1 && byte == CHLD_ACKCOM) {
        }
        EXPECT_EQ(byte, CHLD_ACKCAN);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
        EXPECT_EQ(segment_->cancel_flag, 0);
        letGo();
        EXPECT_EQ(count(call), calls) << "the host got what the client left";
        Answer a = transact(c.command, "1000", c.position);
        EXPECT_EQ(a.code, CHLD_RESULT);
        EXPECT_EQ(segment_->reply_code, 'S') << replyText();
        EXPECT_EQ(count(call), calls + 1);
    }
    EXPECT_EQ(stopDevice(), 255 << 8);
}

// Each wait a device meets before the host is called ends as soon as the
// shutdown begins (the daemon closes the device's pipe and sends nothing
// else): a close's for the merchant's files and for the voids ahead of it, a
// transaction's for a pending close, a void's at its check. So does a close
// whose wait was over when the shutdown had begun: stopped in its wait, the
// files let go and the pipe closed, then continued. Each is told
// "Server shutting down; transaction not processed", and nothing reaches the
// host.
TEST_F(ChildTest, AWaitBeforeTheCallEndsWhenTheShutdownBegins)
{
    auto openLog = [this] { return open(merchantFile("success").c_str(), O_RDWR | O_CLOEXEC); };
    const fs::path note = dir_ / "work" / ".shop.testplug.close";
    auto merchantFiles = [openLog] {
        int fd = openLog();
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
        return std::function<void()>([fd] { close(fd); });
    };
    struct Case {
        const char *name;
        char command;
        const char *position;
        const char *waiting;  // the device's log line once it waits; "line": once it holds its line
        // Takes what the device will wait for; what it returns lets go.
        std::function<std::function<void()>()> hold;
        bool stoppedInTheWait = false;
    };
    const Case cases[] = {
        {"MerchantFilesAtAClose", CMD_SETTLE, "", "line", merchantFiles},
        {"VoidsAheadOfAClose", CMD_SETTLE, "", "",
         [openLog] {
             int fd = openLog();
             auto share = std::make_shared<Log::BatchShare>(fd);
             EXPECT_TRUE(share->held());
             return std::function<void()>([fd, share]() mutable {
                 share.reset();
                 close(fd);
             });
         }},
        {"PendingClose", CMD_SALE, "", "line",
         [this, merchantFiles, note] {
             writeFile(note, "a close another device has not finished");
             std::function<void()> letGo = merchantFiles();
             return std::function<void()>([letGo, note] {
                 letGo();
                 fs::remove(note);
             });
         }},
        {"MerchantFilesAtAVoidsCheck", CMD_VOID, "0", "Checking voids before dialing", merchantFiles},
        {"CloseWhoseWaitEndsAfterTheShutdownBegan", CMD_SETTLE, "", "line", merchantFiles, true},
    };
    auto state = [this] {
        std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
        auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    };
    auto waitState = [&state](bool stopped) {
        for (int i = 0; i < 500 && (state() == 'T') != stopped; ++i)
            std::this_thread::sleep_for(10ms);
        return (state() == 'T') == stopped;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startDevice();
        ASSERT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
        const std::string call = std::string("testplug: shop ") + char('A' + c.command) + " 1000";
        const int calls = count(call);
        std::function<void()> letGo = c.hold();
        const int waited = count(c.waiting);
        request(c.command, "1000", c.position);
        send(SRV_TRANSMIT);
        if (std::string(c.waiting) == "line") {
            for (int i = 0; i < 1000 && !fs::exists(lockFile()); ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(fs::exists(lockFile())) << "the device did not take its line";
        } else if (*c.waiting) {
            EXPECT_TRUE(waitLog(c.waiting, waited + 1));
        }
        // A moment for the device to go from there into its wait; the
        // shutdown must end the wait whether it has begun or not.
        std::this_thread::sleep_for(300ms);
        if (c.stoppedInTheWait) {
            ASSERT_EQ(kill(pid_, SIGSTOP), 0);
            ASSERT_TRUE(waitState(true));
            letGo();
        }
        auto shutdownAt = std::chrono::steady_clock::now();
        close(pipes_.toChild[1]);
        pipes_.toChild[1] = -1;
        if (c.stoppedInTheWait) {
            ASSERT_EQ(kill(pid_, SIGCONT), 0);
            ASSERT_TRUE(waitState(false));
        }
        Answer a = answer(20s);
        EXPECT_EQ(a.code, CHLD_RESULT);
        EXPECT_EQ(replyText(), "Server shutting down; transaction not processed");
        EXPECT_LT(std::chrono::steady_clock::now() - shutdownAt, 10s);
        EXPECT_EQ(count(call), calls) << "the host was called after the shutdown began";
        if (c.command == CMD_SETTLE) {
            EXPECT_FALSE(fs::exists(note)) << "a close noted after the shutdown began";
        }
        if (!c.stoppedInTheWait)
            letGo();
        EXPECT_EQ(stopDevice(), 255 << 8);
    }
}

// A byte other than SRV_TRANSMIT is refused with CHLD_CANCEL; a SIGUSR1 while
// idle cancels nothing; the end of the server's pipe ends the device.
TEST_F(ChildTest, BadCommandIdleCancelAndTheEndOfThePipe)
{
    startDevice();
    send(7);
    EXPECT_EQ(answer().code, CHLD_CANCEL);
    EXPECT_EQ(replyText(), "Received bad command");
    send(static_cast<char>(-3));
    EXPECT_EQ(answer().code, CHLD_CANCEL);
    EXPECT_EQ(count("Child::badCommand():7"), 1);
    EXPECT_EQ(count("Child::badCommand():-3"), 1);

    kill(pid_, SIGUSR1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
    EXPECT_EQ(segment_->reply_code, 'S');

    EXPECT_EQ(stopDevice(), 255 << 8);
    auto all = logged();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "(tolv)Caught: Parent shut down, child exiting");
}

// A batch close on the device while a sale of another device of the merchant
// is approved: the sale waits for the close and lands in the next batch,
// never in the archive of a batch the plug-in has read already.
TEST_F(ChildTest, ASaleApprovedDuringACloseGoesIntoTheNextBatch)
{
    startDevice();
    int gate = callHeld(CMD_SETTLE);
    pid_t sale = otherDevice([](Log &, BatchClose &close, DeviceSegment &seg) {
        seg.request.command = CMD_SALE;
        std::strcpy(seg.request.amount, "250");
        seg.request.ctype = ccard_type_visa;
        seg.reply_code = 'S';
        close.log('N');
        return 0;
    });
    EXPECT_EQ(helperEnd(sale, 300ms), -1) << "the sale did not wait for the close";
    EXPECT_EQ(approveHeld(gate).code, CHLD_RESULT);
    EXPECT_EQ(helperEnd(sale, 10s), 0);

    std::vector<fs::path> closes(fs::directory_iterator(dir_ / "work" / "shop"), {});
    ASSERT_EQ(closes.size(), 1u);
    auto archived = lines(slurp(closes[0] / "success"));
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].rfind("ttyT0,shop,N,S,B,4111111111111111,1229,1000,", 0), 0u) << archived[0];
    auto next = lines(slurp(merchantFile("success")));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].substr(0, 16), "ttyT1,shop,N,S,B");
    totals t = merchantTotals();
    EXPECT_EQ(t.batch_number, 2);
    EXPECT_EQ(t.sale_count, 1);
    EXPECT_EQ(t.sale_total, 250);
    EXPECT_EQ(stopDevice(), 255 << 8);
}

// Two voids of one record at once: while the device's void is in its host
// call, another device's check of the record is refused, and a batch close
// waits; the void is approved and marked once, and the device goes on.
TEST_F(ChildTest, ASecondVoidOfARecordInFlightIsRefused)
{
    startDevice();
    int gate = callHeld(CMD_VOID, "0");
    pid_t second = otherDevice([](Log &log, BatchClose &, DeviceSegment &seg) {
        seg.request.command = CMD_VOID;
        std::strcpy(seg.request.position, "0");
        merchantInfo &info = log.merchantInfoMap_["shop"];
        return Child(&seg).checkVoid(info.successFd, info.totals, info.totals->batch_number) == -1 ? 0 : 1;
    });
    EXPECT_EQ(helperEnd(second, 10s), 0) << "the second void was let through";
    EXPECT_STREQ(other_->reply_text, "VOID already in progress");
    pid_t closer = otherDevice([](Log &log, BatchClose &, DeviceSegment &) {
        return Log::BatchLock(log.merchantInfoMap_["shop"].successFd, LockWait{{}, std::chrono::seconds(60)}).held() ? 0 : 1;
    });
    EXPECT_EQ(helperEnd(closer, 300ms), -1) << "the close did not wait for the void in flight";
    EXPECT_EQ(approveHeld(gate).code, CHLD_RESULT);
    EXPECT_EQ(helperEnd(closer, 10s), 0);

    auto records = lines(slurp(merchantFile("success")));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(0, 16), "ttyT0,shop,N,S,D");
    EXPECT_EQ(merchantTotals().sale_count, 0);
    EXPECT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
    EXPECT_EQ(stopDevice(), 255 << 8);
}

// A full file system under the merchant's files: a transaction is refused
// before the line is dialled. The room for a record is taken before the call,
// so a disk that fills while the host answers loses no approval. The device
// goes on.
TEST_F(ChildTest, AFullLogFileSystemRefusesBeforeTheCallAndLosesNoApproval)
{
    mounted_ = dir_ / "work";
    ASSERT_EQ(mount("tmpfs", mounted_.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
    startDevice();
    // Answered once the device has made its files: only then fill the disk.
    ASSERT_EQ(transact(CMD_VOID, "", "0").code, CHLD_RESULT);
    fill();
    EXPECT_EQ(transact(CMD_SALE).code, CHLD_CANCEL);
    // The reply field cuts the text at its width when the folder's path is long.
    EXPECT_EQ(replyText(), ("Log file system full, transaction not sent: " + mounted_.string())
                               .substr(0, sizeof(DeviceSegment::reply_text) - 1));
    EXPECT_EQ(modem_->heard().find("ATDT"), std::string::npos) << modem_->heard();
    EXPECT_EQ(count("testplug: shop B 1000"), 0);

    // The first record of the log needs a block of its own: the disk is full
    // again by the time the host has answered.
    fs::remove(mounted_ / "filler");
    script("hold g\n");
    int gate = makeGate("g");
    request(CMD_SALE);
    send(SRV_TRANSMIT);
    ASSERT_TRUE(waitLog("testplug: shop B 1000"));
    fill();
    EXPECT_EQ(approveHeld(gate).code, CHLD_RESULT);
    EXPECT_EQ(segment_->reply_code, 'S');
    EXPECT_EQ(replyText(), "APPROVED");
    EXPECT_EQ(lines(slurp(merchantFile("success"))).size(), 1u);
    EXPECT_EQ(merchantTotals().sale_count, 1);

    fs::remove(mounted_ / "filler");
    EXPECT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
    EXPECT_EQ(lines(slurp(merchantFile("success"))).size(), 2u);
    EXPECT_EQ(stopDevice(), 255 << 8);
}

// A close whose note cannot be made when its commit byte is due (here the
// working folder's file system has no file left to give once the call has
// begun) keeps that byte back: the device would otherwise be the only witness
// of a batch the host closed, and one killed right after it (the script's
// crash) would leave that batch to be sent again. The close ends before its
// commit point, changes nothing, and the next close sends the batch.
TEST_F(ChildTest, ACloseWhoseNoteCannotBeMadeKeepsItsCommitByteBack)
{
    mounted_ = dir_ / "work";
    ASSERT_EQ(mount("tmpfs", mounted_.c_str(), "tmpfs", 0, "size=1m,nr_inodes=64,mode=0755"), 0)
        << std::strerror(errno);
    startDevice();
    ASSERT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
    const std::string batch = slurp(merchantFile("success")), totalsBytes = slurp(merchantFile("totals"));
    script("hold g\ncommit\ncrash\n");
    int gate = makeGate("g");
    request(CMD_SETTLE);
    send(SRV_TRANSMIT);
    ASSERT_TRUE(waitLog("testplug: shop F 1000"));
    std::vector<fs::path> fillers;
    for (int i = 0; i < 1000; ++i) {
        fs::path p = mounted_ / ("filler" + std::to_string(i));
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd == -1) {
            ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
            break;
        }
        close(fd);
        fillers.push_back(p);
    }
    ASSERT_LT(fillers.size(), 1000u) << "the file system never ran out of files";
    ASSERT_EQ(write(gate, "x", 1), 1);
    Answer a = answer();
    close(gate);
    ASSERT_EQ(a.code, CHLD_RESULT) << "the device sent the commit byte without its note, and was killed";
    EXPECT_EQ(segment_->reply_code, 'F');
    EXPECT_EQ(replyText(), "Couldn't note the close");
    EXPECT_EQ(count(std::string("Couldn't note the batch close of merchant shop (") + std::strerror(ENOSPC) +
                    "): not sent"),
              1);
    EXPECT_EQ(count("Batch close of merchant shop ended before the clearing house took it (Couldn't note the "
                    "close): nothing archived, its batch stays open"),
              1);
    for (const fs::path &p : fillers)
        fs::remove(p);
    EXPECT_FALSE(fs::exists(mounted_ / "shop"));
    EXPECT_EQ(slurp(merchantFile("success")), batch);
    EXPECT_EQ(slurp(merchantFile("totals")), totalsBytes);

    script("");
    EXPECT_EQ(transact(CMD_SETTLE).code, CHLD_RESULT);
    EXPECT_EQ(segment_->reply_code, 'S') << replyText();
    std::vector<fs::path> archives;
    if (fs::is_directory(mounted_ / "shop"))
        for (const auto &entry : fs::directory_iterator(mounted_ / "shop"))
            archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(slurp(archives[0] / "success"), batch);
    EXPECT_EQ(slurp(merchantFile("success")), "");
    EXPECT_EQ(stopDevice(), 255 << 8);
}

// A record that still cannot be written once the host has approved (here the
// device may write no further into the success log): the client hears the
// approval, and one line, card masked, says what to enter by hand. The
// device goes on and records the next sale.
TEST_F(ChildTest, AnApprovalThatCannotBeRecordedIsToldAndLoggedForEntryByHand)
{
    startDevice();
    ASSERT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
    // A long batch: the limit falls at the log's end, well beyond the end of
    // the device's syslog file, which must still take the line.
    std::string record = slurp(merchantFile("success"));
    for (int i = 0; i < 99; ++i)
        std::ofstream(merchantFile("success"), std::ios::binary | std::ios::app) << record;
    struct rlimit old {};
    ASSERT_EQ(prlimit(pid_, RLIMIT_FSIZE, nullptr, &old), 0) << std::strerror(errno);
    struct rlimit lim = {static_cast<rlim_t>(fs::file_size(merchantFile("success"))), old.rlim_max};
    ASSERT_EQ(prlimit(pid_, RLIMIT_FSIZE, &lim, nullptr), 0) << std::strerror(errno);
    std::string totalsBefore = slurp(merchantFile("totals"));

    EXPECT_EQ(transact(CMD_SALE, "2000").code, CHLD_RESULT);
    EXPECT_EQ(segment_->reply_code, 'S');
    EXPECT_EQ(replyText(), "APPROVED");
    EXPECT_EQ(lines(slurp(merchantFile("success"))).size(), 100u);
    EXPECT_EQ(slurp(merchantFile("totals")), totalsBefore);
    std::vector<std::string> serious = seriousLines();
    ASSERT_EQ(serious.size(), 1u);
    const std::string &line = serious[0];
    EXPECT_EQ(line.rfind(std::string("SERIOUS: not recorded in the merchant's files (") + std::strerror(EFBIG) +
                             "). Enter by hand: device ttyT0, merchant shop, command B, reply code S, amount 2000, "
                             "card 411111******1111, authorization TP0001, reference , sequence number 101, date ",
                         0),
              0u)
        << line;
    EXPECT_EQ(line.find("4111111111111111"), std::string::npos) << line;

    ASSERT_EQ(prlimit(pid_, RLIMIT_FSIZE, &old, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(transact(CMD_SALE, "3000").code, CHLD_RESULT);
    EXPECT_EQ(lines(slurp(merchantFile("success"))).size(), 101u);
    EXPECT_EQ(stopDevice(), 255 << 8);
}

// A void the host approved whose record cannot be marked (here the log was
// damaged during the call): the client hears the approval, one line says
// what to enter by hand, the totals are not touched and the device goes on.
// Its position is no sequence number: the SQL row whose key is that number
// stays as it is.
TEST_F(ChildTest, AnApprovedVoidThatCannotBeMarkedIsToldAndLoggedForEntryByHand)
{
    const std::string db = (dir_ / "work" / "testplug").string();
    // What a statement's rows hold, each value followed by ';'.
    auto sql = [&db](const std::string &statement) {
        sqlite3 *h = nullptr;
        std::string out = "(no database)";
        if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
            out.clear();
            if (sqlite3_exec(
                    h, statement.c_str(),
                    [](void *o, int n, char **values, char **) {
                        for (int i = 0; i < n; ++i)
                            *static_cast<std::string *>(o) += std::string(values[i] ? values[i] : "NULL") + ";";
                        return 0;
                    },
                    &out, nullptr) != SQLITE_OK)
                out = std::string("(failed: ") + sqlite3_errmsg(h) + ")";
        }
        sqlite3_close(h);
        return out;
    };
    // The Empress back end finds its tables made; one row has key 0.
    ASSERT_EQ(sql("CREATE TABLE success (authorization CHAR(7), merchant CHAR(32), date CHAR(12), time CHAR(12), "
                  "product_code int, keynum int, amount CHAR(12), transaction_code CHAR(3), transaction_number "
                  "CHAR(5), description_code CHAR(5), card_number CHAR(17), expiry CHAR(5), ritid CHAR(16), ltd "
                  "CHAR(7), rrn CHAR(13), raci CHAR(1), authsc CHAR(1), rcc CHAR(3), vcc CHAR(5), tsn CHAR(5));"
                  "CREATE TABLE fail (merchant CHAR(32), card_number CHAR(17), transaction_code CHAR(3), amount "
                  "CHAR(9), expiry CHAR(5), response CHAR(128), date CHAR(7), time CHAR(7), description_code "
                  "CHAR(5));"
                  "INSERT INTO success (keynum, transaction_code, amount) VALUES (0, 'B', '777')"),
              "");
    config::GlobalConfigMap_["testplug.database"] = "true";
    config::GlobalConfigMap_["testplug.database.type"] = "empress";
    startDevice();
    int gate = callHeld(CMD_VOID, "0");
    std::string totalsBefore = slurp(merchantFile("totals"));
    writeFile(merchantFile("success"), "damaged\n");
    EXPECT_EQ(approveHeld(gate).code, CHLD_RESULT);
    EXPECT_EQ(sql("select transaction_code from success where keynum = 0"), "B;");
    EXPECT_EQ(replyText(), "APPROVED");
    EXPECT_EQ(slurp(merchantFile("totals")), totalsBefore);
    std::vector<std::string> serious = seriousLines();
    ASSERT_EQ(serious.size(), 1u);
    EXPECT_EQ(serious[0].rfind("SERIOUS: not recorded in the merchant's files (VOID transaction successful, but void "
                               "logging was unsuccessful: Trouble with success log). Enter by hand: device ttyT0, "
                               "merchant shop, command D, reply code S, amount 1000, ",
                               0),
              0u)
        << serious[0];
    EXPECT_NE(serious[0].find("sequence number line 0, date "), std::string::npos) << serious[0];

    EXPECT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
    EXPECT_EQ(segment_->reply_code, 'S');
    EXPECT_EQ(stopDevice(), 255 << 8);
}

// A void the host approved whose mark cannot be written (here the device may
// write no further into the log than the start of the voided line): the line
// that says what to enter by hand names the failure, not the host's text, and
// masks a card number the client put into the position.
TEST_F(ChildTest, AnUnmarkedVoidNamesItsOwnCauseWithThePositionMasked)
{
    startDevice();
    ASSERT_EQ(transact(CMD_SALE).code, CHLD_RESULT);
    std::string record = slurp(merchantFile("success"));
    for (int i = 0; i < 99; ++i)
        std::ofstream(merchantFile("success"), std::ios::binary | std::ios::app) << record;
    int gate = callHeld(CMD_VOID, "99;411111111111");
    struct rlimit old {};
    ASSERT_EQ(prlimit(pid_, RLIMIT_FSIZE, nullptr, &old), 0) << std::strerror(errno);
    struct rlimit lim = {static_cast<rlim_t>(99 * record.size() + 5), old.rlim_max};
    ASSERT_EQ(prlimit(pid_, RLIMIT_FSIZE, &lim, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(approveHeld(gate).code, CHLD_RESULT);
    ASSERT_EQ(prlimit(pid_, RLIMIT_FSIZE, &old, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(replyText(), "APPROVED");
    std::vector<std::string> serious = seriousLines();
    ASSERT_EQ(serious.size(), 1u);
    EXPECT_EQ(serious[0].rfind(std::string("SERIOUS: not recorded in the merchant's files (VOID transaction "
                                           "successful, but void logging was unsuccessful: ") +
                                   std::strerror(EFBIG) + "). Enter by hand: device ttyT0, merchant shop, command D",
                               0),
              0u)
        << serious[0];
    EXPECT_NE(serious[0].find("sequence number line 99;411111**1111, date "), std::string::npos) << serious[0];
    EXPECT_EQ(stopDevice(), 255 << 8);
}

}  // namespace

namespace {

// An alarm or a cancel whose signal lands while the device is between two
// reads of the modem's reply interrupts no read. Its handler's mark still ends
// the wait at once, and the next dial starts with a clear mark.
TEST_F(ChildTest, AnExpiryBetweenTwoModemReadsIsNotLost)
{
    struct sigaction action {}, old {};
    action.sa_handler = Child::alrmHandler;
    sigfillset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);

    Modem modem(kDevice);
    modem.lock();
    modem.ttyOpen();
    Child::alrmHandler(SIGALRM);  // as if the alarm fired just after the last read
    auto start = std::chrono::steady_clock::now();
    alarm(3);  // only a guard: without the mark the wait would end here
    int code = modem.getModemCode("OK");
    alarm(0);
    EXPECT_EQ(code, -3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    Child::usr1Handler(SIGUSR1);  // a cancel before the dial: USR1 is null here
    EXPECT_EQ(modem.dial(), 0);
    modem.release();
    sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
