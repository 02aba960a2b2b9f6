// The daemon's life in a sandbox: detaching, the pid lock, the signals that end
// it and the shutdown steps, with the real binary and its real paths.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SandboxTest.h"
#include "Tolvane.h"

using namespace tolvtest;

namespace {

const char *const pidFile = "/var/run/tolvane.pid";

// The value of a "Name:\t..." line of /proc/<pid>/status.
std::string statusField(Sandbox &sb, int pid, const std::string &name)
{
    std::istringstream status(sb.readProc(pid, "status").value_or(""));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

// The daemon has its six handlers once its caught-signal mask shows them; a
// signal sent before that would meet the default action instead.
bool waitForHandlers(Sandbox &sb, int pid)
{
    unsigned long long want = 0;
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGPIPE, SIGSEGV, SIGALRM})
        want |= 1ULL << (sig - 1);
    for (int i = 0; i < 200; ++i) {
        unsigned long long caught = std::strtoull(statusField(sb, pid, "SigCgt").c_str(), nullptr, 16);
        if ((caught & want) == want)
            return true;
        usleep(25 * 1000);
    }
    return false;
}

// Whether some process holds the flock of the pid file.
bool pidFileLocked()
{
    int fd = open(pidFile, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

// Whether the daemon's main loop answers a local client (code 23 gets its
// 18-byte reply): start-up is over.
bool waitForLoop()
{
    for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/tolvane");
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            char code = LIB_ETA, reply[18];
            struct timeval limit = {5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::size_t got = 0;
            ssize_t n = 0;
            if (send(fd, &code, 1, MSG_NOSIGNAL) == 1)
                while (got < sizeof reply && (n = recv(fd, reply + got, sizeof reply - got, 0)) > 0)
                    got += static_cast<std::size_t>(n);
            close(fd);
            return got == sizeof reply;
        }
        close(fd);
        usleep(10 * 1000);
    }
    return false;
}

class DaemonTest : public SandboxTest {
protected:
    // A configuration that passes start-up: one merchant and one device whose
    // plug-in is libtestplug, so the daemon runs with one idle device process.
    void SetUp() override
    {
        SandboxTest::SetUp();
        sandbox().addUser("tolvane");
        sandbox().makeDir("/tmp/tolv", 0755, "tolvane");
        sandbox().addService(7447);
        std::ifstream in(std::string(TOLV_LIB_DIR) + "/libtestplug.so.1", std::ios::binary);
        std::string plugin((std::istreambuf_iterator<char>(in)), {});
        ASSERT_FALSE(plugin.empty()) << "libtestplug.so.1 is not built";
        sandbox().writeFile("/usr/lib/libtestp.so.1", plugin, 0755);
        sandbox().writeConfig("<global>\nuser = tolvane\ngroup = tolvane\nworking dir = /tmp/tolv\n</global>\n"
                              "<merchant shop>\ninput method = tool\nclearing protocol = testp\n"
                              "merchant number = 1\n</merchant>\n"
                              "<device ttyA>\nprotocol = testp\nredial = 1\nnumber = 1\nconnect time = 5\n"
                              "speed = 9600\ninit = ATZ\n</device>\n");
    }

    // Starts a daemon and waits until it has its pid lock and its handlers,
    // and has finished its start-up.
    int startIdle()
    {
        DaemonStart start = sandbox().startDaemon();
        EXPECT_EQ(start.launcher.exitCode, 0);
        EXPECT_GT(start.pid, 0) << "no \"Started.\" line";
        if (start.pid <= 0)
            return 0;
        EXPECT_TRUE(waitForHandlers(sandbox(), start.pid));
        EXPECT_TRUE(waitForLoop()) << "the main loop does not answer";
        return start.pid;
    }
};

TEST_F(DaemonTest, DetachesAndTakesThePidLock)
{
    DaemonStart start = sandbox().startDaemon();

    // The start-up process exits at once with 0 and prints nothing.
    EXPECT_EQ(start.launcher.exitCode, 0);
    EXPECT_EQ(start.launcher.out, "");
    ASSERT_GT(start.pid, 0);
    int pid = start.pid;
    ASSERT_TRUE(waitForHandlers(sandbox(), pid));
    ASSERT_TRUE(waitForLoop());

    // Detached: orphaned to the sandbox's init, leader of its own session with
    // no terminal, in "/", with /dev/null on 0 to 2.
    EXPECT_EQ(statusField(sandbox(), pid, "PPid"), "1");
    std::string procStat = sandbox().readProc(pid, "stat").value_or("");
    std::istringstream fields(procStat.substr(procStat.rfind(')') + 2));
    std::string state, ppid, pgrp, session, ttyNr;
    fields >> state >> ppid >> pgrp >> session >> ttyNr;
    EXPECT_EQ(session, std::to_string(pid));
    EXPECT_EQ(ttyNr, "0");
    EXPECT_EQ(sandbox().procLink(pid, "cwd"), "/");
    for (const char *fd : {"fd/0", "fd/1", "fd/2"})
        EXPECT_EQ(sandbox().procLink(pid, fd), "/dev/null") << fd;

    // The pid lock: mode 0444, "%d\n", held.
    struct stat st;
    ASSERT_EQ(stat(pidFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(sandbox().readFile(pidFile).value_or(""), std::to_string(pid) + "\n");
    EXPECT_TRUE(pidFileLocked());

    // syslog: ident "Tolvane", facility LOG_DAEMON, priority LOG_ERR.
    long started = sandbox().waitForLog("Started.", 1s, pid);
    ASSERT_GE(started, 0);
    LogLine line = sandbox().logLines()[started];
    EXPECT_EQ(line.ident, "Tolvane");
    EXPECT_EQ(line.priority, (3 << 3) | 3);

    auto status = sandbox().stopDaemon(SIGTERM);
    ASSERT_TRUE(status.has_value()) << "the daemon did not end";
}

struct SignalCase {
    int sig;
    std::vector<std::string> messages; // everything the daemon logs, in order
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
    *os << "SIG" << sigabbrev_np(c.sig);
}

class DaemonSignalTest : public DaemonTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(DaemonSignalTest, RunsTheShutdownStepsAndEnds)
{
    const SignalCase &c = GetParam();
    int pid = startIdle();
    ASSERT_GT(pid, 0);

    // The main loop waits without a limit here: only the signal ends the wait.
    auto status = sandbox().stopDaemon(c.sig, 5s);
    ASSERT_TRUE(status.has_value()) << "the daemon did not end on signal " << c.sig;
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    EXPECT_EQ(sandbox().messages(pid), c.messages);
    EXPECT_FALSE(sandbox().exists(pidFile)) << "the pid file must be removed";
    // Created with 1 at start-up; nothing was drawn, so 1 is the next number.
    EXPECT_EQ(sandbox().readFile("/etc/tolvane.num").value_or(""), "1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DaemonSignalTest,
    ::testing::Values(
        SignalCase{SIGTERM, {"Started.", "unix_init()", "Caught(main): INT/TERM received. Shutting down.", "Ended."}},
        SignalCase{SIGINT, {"Started.", "unix_init()", "Caught(main): INT/TERM received. Shutting down.", "Ended."}},
        SignalCase{SIGPIPE, {"Started.", "unix_init()", "Caught(main): Pipe received. Shutting down.", "Ended."}},
        SignalCase{SIGSEGV,
                   {"Started.", "unix_init()", "tolvane:segvHandler", "Caught(main): SEGV received. Shutting down.",
                    "Ended."}}),
    [](const ::testing::TestParamInfo<SignalCase> &info) { return std::string(sigabbrev_np(info.param.sig)); });

TEST_F(DaemonTest, SecondDaemonLeavesTheFirstOnesLockAlone)
{
    int first = startIdle();
    ASSERT_GT(first, 0);
    auto semaphores = [&] {
        std::vector<std::string> sets;
        for (const std::string &object : sandbox().ipcObjects())
            if (object.rfind("sem: ", 0) == 0)
                sets.push_back(object);
        return sets;
    };
    const std::vector<std::string> sets = semaphores();
    ASSERT_EQ(sets.size(), 1u);

    DaemonStart second = sandbox().startDaemon();
    EXPECT_EQ(second.launcher.exitCode, 0);
    ASSERT_GT(second.pid, 0);
    ASSERT_NE(second.pid, first);
    auto status = sandbox().waitExit(second.pid);
    ASSERT_TRUE(status.has_value()) << "the second daemon did not end";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(sandbox().messages(second.pid),
              (std::vector<std::string>{
                  "Started.", "Caught(main): Couldn't lock /var/run/tolvane.pid. Is TolVane already running?",
                  "Ended."}));

    // The first daemon, its pid file, its lock and its semaphore are as they were.
    EXPECT_EQ(semaphores(), sets);
    EXPECT_TRUE(sandbox().alive(first));
    EXPECT_EQ(sandbox().readFile(pidFile).value_or(""), std::to_string(first) + "\n");
    EXPECT_TRUE(pidFileLocked());
    EXPECT_EQ(sandbox().messages(first), (std::vector<std::string>{"Started.", "unix_init()"}));

    ASSERT_TRUE(sandbox().stopDaemon(SIGTERM, 10s, first).has_value());
    EXPECT_FALSE(sandbox().exists(pidFile));
}

TEST_F(DaemonTest, StalePidFileIsReusedWithoutTruncation)
{
    // Left by a killed daemon; longer than any pid the new one can get here.
    const std::string stale = "4194303999\n";
    sandbox().writeFile(pidFile, stale, 0444);

    int pid = startIdle();
    ASSERT_GT(pid, 0);
    std::string text = std::to_string(pid) + "\n";
    EXPECT_EQ(sandbox().readFile(pidFile).value_or(""), text + stale.substr(text.size()));
    EXPECT_TRUE(pidFileLocked());

    ASSERT_TRUE(sandbox().stopDaemon(SIGTERM).has_value());
    EXPECT_FALSE(sandbox().exists(pidFile));
    EXPECT_EQ(sandbox().messages(pid), (std::vector<std::string>{"Started.", "unix_init()",
                                                                 "Caught(main): INT/TERM received. Shutting down.",
                                                                 "Ended."}));
}

TEST_F(DaemonTest, UnopenablePidFileEndsTheDaemon)
{
    // A directory where the pid file belongs cannot be opened for writing.
    sandbox().makeDir(pidFile, 0755);

    DaemonStart start = sandbox().startDaemon();
    ASSERT_GT(start.pid, 0);
    auto status = sandbox().waitExit(start.pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(sandbox().messages(start.pid),
              (std::vector<std::string>{
                  "Started.", "Caught(main): Problem creating lock file: /var/run/tolvane.pid : Is a directory",
                  "Ended."}));
    // Not held, so not removed.
    EXPECT_TRUE(sandbox().exists(pidFile));
}

// The signal check and the shutdown steps, on a daemon object of the test
// process (in the sandbox: its log lines, files and IPC objects stay there).
class DaemonObjectTest : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        Tolvane::shutdownCode_ = 0;
        Tolvane::childEnded_ = 0;
        Tolvane::numChildren = 0;
        Tolvane::pidSet_.clear();
    }
    void TearDown() override
    {
        closelog();
        DaemonTest::TearDown();
    }

    // A child that has ended and waits to be collected.
    static pid_t endedChild()
    {
        pid_t pid = fork();
        if (pid == 0)
            _exit(255);
        siginfo_t info;
        waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
        return pid;
    }
};

TEST_F(DaemonObjectTest, CollectsEveryEndedDeviceAndEndsWithTheLast)
{
    Tolvane server(0, nullptr);
    Tolvane::numChildren = 3;

    // Two devices that end together are both collected.
    pid_t a = endedChild();
    pid_t b = endedChild();
    Tolvane::childEnded_ = 1;
    server.checkSignals();
    EXPECT_EQ(Tolvane::numChildren, 1);
    EXPECT_EQ(Tolvane::pidSet_, (std::set<int>{a, b}));
    EXPECT_EQ(Tolvane::childEnded_, 0);

    // Nothing recorded: nothing happens, even with an ended child waiting.
    pid_t c = endedChild();
    server.checkSignals();
    EXPECT_EQ(Tolvane::numChildren, 1);

    Tolvane::childEnded_ = 1;
    try {
        server.checkSignals();
        ADD_FAILURE() << "the end of the last device must raise";
    } catch (const GenericFailed &e) {
        EXPECT_EQ(e.GetExCode(), EX_CHILD_DIE);
        EXPECT_EQ(e.why(), "All output devices have stopped. Ending.");
    }
    EXPECT_EQ(Tolvane::numChildren, 0);
    EXPECT_TRUE(Tolvane::pidSet_.count(c));
    EXPECT_GE(sandbox().waitForLog("All output devices have stopped. Ending.", 5s), 0);
}

TEST_F(DaemonObjectTest, RaisesTheFirstRecordedShutdownBeforeCollecting)
{
    struct Case {
        std::vector<void (*)(int)> handlers;
        ErrorCode code;
        std::string text;
    };
    const Case cases[] = {
        {{Tolvane::termHandler}, EX_TERM_SIGNAL, "INT/TERM received. Shutting down."},
        {{Tolvane::pipeHandler}, EX_PIPE_SIGNAL, "Pipe received. Shutting down."},
        {{Tolvane::termHandler, Tolvane::pipeHandler}, EX_TERM_SIGNAL, "INT/TERM received. Shutting down."},
        {{Tolvane::pipeHandler, Tolvane::termHandler}, EX_PIPE_SIGNAL, "Pipe received. Shutting down."},
    };
    Tolvane server(0, nullptr);
    for (const Case &c : cases) {
        Tolvane::shutdownCode_ = 0;
        Tolvane::numChildren = 2;
        Tolvane::pidSet_.clear();
        pid_t child = endedChild();
        Tolvane::childDie(SIGCHLD);
        for (auto handler : c.handlers)
            handler(0);
        try {
            server.checkSignals();
            ADD_FAILURE() << c.text << ": nothing raised";
        } catch (const GenericFailed &e) {
            EXPECT_EQ(e.GetExCode(), c.code);
            EXPECT_EQ(e.why(), c.text);
        }
        // The shutdown comes first; the ended device is still to be collected.
        EXPECT_TRUE(Tolvane::pidSet_.empty()) << c.text;
        EXPECT_EQ(Tolvane::numChildren, 2);
        waitpid(child, nullptr, 0);
        Tolvane::childEnded_ = 0;
    }
    Tolvane::shutdownCode_ = 0;
}

TEST_F(DaemonObjectTest, ShutdownStepsSaveTheCounterAndReleaseEverything)
{
    sandbox().writeFile("/etc/tolvane.num", "7\nrest of an older file\n");
    {
        Tolvane server(0, nullptr);
        server.makeLocks();
        server.globalIPC_.GlobalInit(500);
        EXPECT_EQ(server.globalIPC_.get_global_num(), 500);
        EXPECT_EQ(server.globalIPC_.get_global_num(), 501);
        for (int key : {7, 9}) {
            int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0700);
            ASSERT_NE(id, -1);
            Tolvane::sramMap_[key] = shmem{id, shmat(id, nullptr, 0)};
        }
        ASSERT_EQ(sandbox().ipcObjects().size(), 4u);
        ASSERT_TRUE(sandbox().exists(pidFile));
    }
    Tolvane::sramMap_.clear();

    // The next number, the file cut to it; no pid file, no segment, no semaphore.
    EXPECT_EQ(sandbox().readFile("/etc/tolvane.num").value_or(""), "502\n");
    EXPECT_FALSE(sandbox().exists(pidFile));
    EXPECT_EQ(sandbox().ipcObjects(), std::vector<std::string>{});
    // No step failed, so nothing was logged before this line of ours.
    syslog(LOG_ERR, "end of the shutdown steps");
    ASSERT_GE(sandbox().waitForLog("end of the shutdown steps", 5s), 0);
    EXPECT_EQ(sandbox().messages(), std::vector<std::string>{"end of the shutdown steps"});
}

TEST_F(DaemonObjectTest, ShutdownStepsReportAMissingCounterFileAndGoOn)
{
    {
        Tolvane server(0, nullptr);
        server.makeLocks();
        server.globalIPC_.GlobalInit(12);
    }
    // Not created, reported, and the later steps still ran.
    EXPECT_FALSE(sandbox().exists("/etc/tolvane.num"));
    EXPECT_GE(sandbox().waitForLog("Error with /etc/tolvane.num file!", 5s), 0);
    EXPECT_FALSE(sandbox().exists(pidFile));
    EXPECT_EQ(sandbox().ipcObjects(), std::vector<std::string>{});
}

} // namespace
