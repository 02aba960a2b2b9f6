// The sequence counter: numbering, exclusion between processes, a holder that
// dies, an interrupted wait, and the failures. Every test runs in a private IPC
// namespace and removes what it created, so nothing is left on the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "GlobalIPC.h"
#include "exceptions.h"

namespace {

bool privateIpc()
{
    static const bool done = unshare(CLONE_NEWIPC) == 0;
    return done;
}

int semValue() { return semctl(GlobalIPC::semaphoreid, 0, GETVAL); }

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The number the counter file holds, as a start-up reads it.
long fileNumber(const std::string &path)
{
    return std::stol(readText(path));
}

class GlobalIPCTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ipcPrivate_ = privateIpc();
        GlobalIPC::gshramid = -1;
        GlobalIPC::semaphoreid = -1;
        GlobalIPC::globalRAM_ = nullptr;
    }
    void TearDown() override
    {
        for (auto &[path, value] : sysctls_) {
            std::ofstream(path) << value;
        }
        sysctls_.clear();
        removeAll();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
        dir_.clear();
    }
    // What a daemon leaves when it ends: its IPC objects and its descriptor.
    void removeAll()
    {
        if (GlobalIPC::globalRAM_)
            shmdt(GlobalIPC::globalRAM_);
        if (GlobalIPC::gshramid != -1)
            shmctl(GlobalIPC::gshramid, IPC_RMID, nullptr);
        if (GlobalIPC::semaphoreid != -1)
            semctl(GlobalIPC::semaphoreid, 0, IPC_RMID);
        GlobalIPC::gshramid = GlobalIPC::semaphoreid = -1;
        GlobalIPC::globalRAM_ = nullptr;
        if (GlobalIPC::numFileFd_ != -1)
            close(GlobalIPC::numFileFd_);
        GlobalIPC::numFileFd_ = -1;
    }
    // A counter file holding `text`, in a directory of the test's own.
    std::string numFile(const std::string &text)
    {
        if (dir_.empty()) {
            std::string tmpl = std::string(TOLV_BIN_DIR) + "/../globalipc_test.XXXXXX";
            if (mkdtemp(tmpl.data()))
                dir_ = tmpl;
        }
        std::string path = dir_ + "/tolvane.num";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    // Changes an IPC limit of the private namespace until the test ends.
    void setSysctl(const std::string &path, const std::string &value)
    {
        std::ifstream in(path);
        std::string old;
        std::getline(in, old);
        sysctls_.emplace_back(path, old);
        std::ofstream(path) << value;
    }

    bool ipcPrivate_ = false;
    std::vector<std::pair<std::string, std::string>> sysctls_;
    std::string dir_;
};

TEST_F(GlobalIPCTest, FirstNumberIsTheStartValueThenOneMoreEachCall)
{
    GlobalIPC ipc;
    EXPECT_FALSE(ipc.shmCreated_);
    EXPECT_FALSE(ipc.semCreated_);
    EXPECT_TRUE(ipc.errorMessage_.empty());

    ipc.GlobalInit(500);
    EXPECT_TRUE(ipc.shmCreated_);
    EXPECT_TRUE(ipc.semCreated_);
    EXPECT_EQ(ipc.getNum(), 500);
    EXPECT_EQ(ipc.get_global_num(), 500);
    // Another object of the process shares the counter.
    GlobalIPC other;
    EXPECT_EQ(other.get_global_num(), 501);
    EXPECT_EQ(ipc.getNum(), 502);
    EXPECT_EQ(semValue(), 1);

    // The names the daemon's shutdown uses denote the same objects.
    EXPECT_EQ(GlobalIPC::shmId_, GlobalIPC::gshramid);
    EXPECT_EQ(GlobalIPC::semId_, GlobalIPC::semaphoreid);
    EXPECT_EQ(GlobalIPC::shmAddress_, static_cast<void *>(GlobalIPC::globalRAM_));

    struct shmid_ds shm {};
    ASSERT_EQ(shmctl(GlobalIPC::gshramid, IPC_STAT, &shm), 0);
    EXPECT_EQ(shm.shm_segsz, 4096u);
    EXPECT_EQ(shm.shm_perm.mode & 0777, 0700u);
    struct semid_ds sem {};
    ASSERT_EQ(semctl(GlobalIPC::semaphoreid, 0, IPC_STAT, &sem), 0);
    // The counter's semaphore, and the one that says the daemon lives.
    EXPECT_EQ(sem.sem_nsems, 2u);
    EXPECT_EQ(semctl(GlobalIPC::semaphoreid, GlobalIPC::lifeSem_, GETVAL), 1);
    EXPECT_EQ(sem.sem_perm.mode & 0777, 0600u);
}

TEST_F(GlobalIPCTest, ProcessesDrawingAtOnceNeverShareANumber)
{
    GlobalIPC ipc;
    ipc.GlobalInit(7);
    constexpr int kProcs = 3, kDraws = 3000;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            close(fds[0]);
            std::vector<int> got(kDraws);
            for (int &n : got)
                n = GlobalIPC().get_global_num();
            ssize_t len = static_cast<ssize_t>(got.size() * sizeof(int));
            _exit(write(fds[1], got.data(), len) == len ? 0 : 1);
        }
        pids.push_back(pid);
    }
    close(fds[1]);
    std::vector<int> all(kProcs * kDraws);
    size_t want = all.size() * sizeof(int), have = 0;
    while (have < want) {
        ssize_t n = read(fds[0], reinterpret_cast<char *>(all.data()) + have, want - have);
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    close(fds[0]);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(have, want);
    std::set<int> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size());
    EXPECT_EQ(*distinct.begin(), 7);
    EXPECT_EQ(*distinct.rbegin(), 7 + kProcs * kDraws - 1);
    EXPECT_EQ(ipc.getNum(), 7 + kProcs * kDraws);
}

// A device killed between taking and giving back the semaphore must not stop
// every other device: the system undoes its hold.
TEST_F(GlobalIPCTest, ProcessKilledWhileDrawingLeavesTheSemaphoreFree)
{
    GlobalIPC ipc;
    ipc.GlobalInit(1);
    for (int round = 0; round < 30; ++round) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            for (;;)
                GlobalIPC().get_global_num();
        }
        usleep(2000 + 300 * round);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_EQ(semValue(), 1) << "round " << round;
    }
    int before = ipc.getNum();
    EXPECT_EQ(ipc.get_global_num(), before);
}

// The daemon crashes twice: each time its device has drawn numbers (past a
// block's end) and is killed, and nothing is saved. The counter file lies
// ahead of every number drawn, so each start hands out only new numbers.
TEST_F(GlobalIPCTest, AfterAKillTheNextStartHandsOutOnlyHigherNumbers)
{
    const std::string path = numFile("500\n");
    constexpr int kDraws = GlobalIPC::reserveBlock_ + 20;
    std::vector<int> all;
    for (int start = 0; start < 2; ++start) {
        GlobalIPC ipc;
        ipc.openNumFile(path);
        ipc.GlobalInit(static_cast<int>(fileNumber(path)));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t device = fork();
        ASSERT_NE(device, -1);
        if (device == 0) {
            close(fds[0]);
            for (int i = 0; i < kDraws; ++i) {
                int n = GlobalIPC().get_global_num();
                if (fileNumber(path) <= n)
                    _exit(3);  // the file is behind a number handed out
                if (write(fds[1], &n, sizeof n) != sizeof n)
                    _exit(1);
            }
            pause();  // killed here, never saved
            _exit(0);
        }
        close(fds[1]);
        for (int i = 0, n = 0; i < kDraws && read(fds[0], &n, sizeof n) == sizeof n; ++i)
            all.push_back(n);
        close(fds[0]);
        kill(device, SIGKILL);
        int status = 0;
        waitpid(device, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "exit status " << WEXITSTATUS(status);
        // Nothing saved: the file stays as the device left it; what the dead
        // daemon held is cleared for the next start.
        removeAll();
    }
    ASSERT_EQ(all.size(), 2u * kDraws);
    EXPECT_EQ(all.front(), 500);
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), all.size()) << "a number was handed out twice";
    EXPECT_GT(all[kDraws], all[kDraws - 1]);
}

// The orderly save writes the next number; a device that still draws after it
// writes the file ahead again before using a number. The last number a file
// can allow is refused rather than wrapped.
TEST_F(GlobalIPCTest, SaveWritesTheNextNumberAndLaterDrawsStayBelowTheFile)
{
    const std::string path = numFile("7\nrest of an older file\n");
    GlobalIPC ipc;
    ipc.openNumFile(path);
    ipc.GlobalInit(7);
    EXPECT_EQ(ipc.get_global_num(), 7);
    EXPECT_EQ(ipc.get_global_num(), 8);
    EXPECT_EQ(readText(path), std::to_string(7 + GlobalIPC::reserveBlock_) + "\n");

    EXPECT_TRUE(ipc.saveNum(path));
    EXPECT_EQ(readText(path), "9\n");
    EXPECT_EQ(ipc.get_global_num(), 9);
    EXPECT_GT(fileNumber(path), 9);
    EXPECT_FALSE(ipc.saveNum(path + ".absent"));
    EXPECT_FALSE(std::filesystem::exists(path + ".absent"));
    removeAll();

    const std::string last = numFile("2147483646\n");
    GlobalIPC top;
    top.openNumFile(last);
    top.GlobalInit(2147483646);
    EXPECT_EQ(top.get_global_num(), 2147483646);
    EXPECT_EQ(readText(last), "2147483647\n");
    EXPECT_THROW(top.get_global_num(), GenericFailed);
    EXPECT_EQ(top.getNum(), 2147483647);
    EXPECT_EQ(semValue(), 1);
}

// A daemon killed and started again at once: a device of the dead daemon
// still finishes its call and draws from the dead daemon's counter, which
// started from the same file. Both counters go through the file, so neither
// hands out a number the other did, and the orderly save of the new daemon
// keeps the file ahead of the old device's block.
TEST_F(GlobalIPCTest, DevicesOfADeadDaemonAndOfItsSuccessorNeverShareANumber)
{
    const std::string path = numFile("1\n");
    // The old daemon's device: a counter of its own from the same start.
    auto oldDeviceDraws = [&path]() {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            GlobalIPC old;
            old.openNumFile(path);
            old.GlobalInit(1);
            int n = old.get_global_num();
            shmctl(GlobalIPC::gshramid, IPC_RMID, nullptr);
            semctl(GlobalIPC::semaphoreid, 0, IPC_RMID);
            _exit(write(fds[1], &n, sizeof n) == sizeof n ? 0 : 1);
        }
        close(fds[1]);
        int n = -1;
        if (pid == -1 || read(fds[0], &n, sizeof n) != sizeof n)
            n = -1;
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        return n;
    };

    GlobalIPC ipc;
    ipc.openNumFile(path);
    ipc.GlobalInit(static_cast<int>(fileNumber(path)));
    std::vector<int> all = {oldDeviceDraws(), ipc.get_global_num(), ipc.get_global_num(), oldDeviceDraws()};
    EXPECT_EQ(all[0], 1);
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), all.size()) << all[0] << " " << all[1] << " " << all[2]
                                                                          << " " << all[3];
    EXPECT_TRUE(ipc.saveNum(path));
    EXPECT_GT(fileNumber(path), *std::max_element(all.begin(), all.end()));
}

int gSignalPipe = -1;
void noteSignal(int)
{
    char c = 's';
    (void)!write(gSignalPipe, &c, 1);
}

TEST_F(GlobalIPCTest, SignalDuringTheWaitDoesNotLoseTheNumber)
{
    GlobalIPC ipc;
    ipc.GlobalInit(42);
    // Hold the semaphore so that the child has to wait for it.
    struct sembuf take = {0, -1, 0}, give = {0, 1, 0};
    ASSERT_EQ(semop(GlobalIPC::semaphoreid, &take, 1), 0);

    int sig[2], out[2];
    ASSERT_EQ(pipe(sig), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        gSignalPipe = sig[1];
        struct sigaction sa {};
        sa.sa_handler = noteSignal;  // no SA_RESTART: the wait fails with EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        int n = -1;
        try {
            n = GlobalIPC().get_global_num();
        } catch (const GenericFailed &) {
            _exit(2);
        }
        _exit(write(out[1], &n, sizeof n) == sizeof n ? 0 : 1);
    }
    close(sig[1]);
    close(out[1]);
    for (int i = 0; i < 5000 && semctl(GlobalIPC::semaphoreid, 0, GETNCNT) != 1; ++i)
        usleep(1000);
    ASSERT_EQ(semctl(GlobalIPC::semaphoreid, 0, GETNCNT), 1);
    kill(pid, SIGUSR1);
    char c;
    EXPECT_EQ(read(sig[0], &c, 1), 1);  // the handler ran while the child waited
    ASSERT_EQ(semop(GlobalIPC::semaphoreid, &give, 1), 0);

    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 means the interrupted wait was raised";
    int n = 0;
    EXPECT_EQ(read(out[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    EXPECT_EQ(n, 42);
    EXPECT_EQ(ipc.getNum(), 43);
    close(sig[0]);
    close(out[0]);
}

TEST_F(GlobalIPCTest, DrawOnARemovedSetRaisesAndLeavesTheCounter)
{
    GlobalIPC ipc;
    ipc.GlobalInit(10);
    ASSERT_EQ(semctl(GlobalIPC::semaphoreid, 0, IPC_RMID), 0);
    GlobalIPC::semaphoreid = -1;
    try {
        ipc.get_global_num();
        FAIL() << "no exception";
    } catch (const GenericFailed &e) {
        EXPECT_EQ(e.GetExCode(), EX_IPC_FAILED);
        EXPECT_EQ(e.why(), std::string("semop error: ") + std::strerror(EINVAL));
        EXPECT_EQ(ipc.errorMessage_, e.why());
    }
    EXPECT_EQ(ipc.getNum(), 10);
}

TEST_F(GlobalIPCTest, CreationFailuresRaiseWithTheSystemText)
{
    if (!ipcPrivate_)
        GTEST_SKIP() << "needs a private IPC namespace to lower its limits";
    {
        setSysctl("/proc/sys/kernel/shmmni", "0");
        GlobalIPC ipc;
        try {
            ipc.GlobalInit(1);
            FAIL() << "no exception";
        } catch (const GenericFailed &e) {
            EXPECT_EQ(e.GetExCode(), EX_IPC_FAILED);
            EXPECT_EQ(e.why(), std::string("shmget create error: ") + std::strerror(ENOSPC));
        }
        EXPECT_FALSE(ipc.shmCreated_);
        EXPECT_FALSE(ipc.semCreated_);
        TearDown();
    }
    {
        setSysctl("/proc/sys/kernel/sem", "250 32000 32 0");
        GlobalIPC ipc;
        try {
            ipc.GlobalInit(1);
            FAIL() << "no exception";
        } catch (const GenericFailed &e) {
            EXPECT_EQ(e.GetExCode(), EX_IPC_FAILED);
            EXPECT_EQ(e.why(), std::string("semget create error: ") + std::strerror(ENOSPC));
        }
        // The segment stays, flagged, for the daemon's shutdown to remove.
        EXPECT_TRUE(ipc.shmCreated_);
        EXPECT_FALSE(ipc.semCreated_);
        struct shmid_ds shm {};
        EXPECT_EQ(shmctl(GlobalIPC::gshramid, IPC_STAT, &shm), 0);
    }
}

// A daemon of its own: a process that creates the keyed set and, with
// `device`, forks a device that draws a number and lives on, then waits to be
// killed. Its pid and its device's (0 without one), or -1 when it failed.
std::pair<pid_t, pid_t> keyedSetDaemon(bool device)
{
    int ready[2];
    if (pipe(ready) == -1)
        return {-1, -1};
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        pid_t child = 0;
        try {
            GlobalIPC ipc;
            ipc.GlobalInit(1, GlobalIPC::semKey_);
            if (device && (child = fork()) == 0) {
                GlobalIPC().get_global_num();
                // Ready once its draw is over: the counter is read next.
                pid_t me = getpid();
                (void)!write(ready[1], &me, sizeof me);
                for (;;)
                    pause();
            }
        } catch (...) {
            _exit(1);
        }
        // With a device, the device says when it is ready; should it end
        // first, the reader sees the pipe closed.
        if (!device)
            (void)!write(ready[1], &child, sizeof child);
        close(ready[1]);
        for (;;)
            pause();
    }
    close(ready[1]);
    pid_t child = -1;
    bool ok = pid > 0 && read(ready[0], &child, sizeof child) == sizeof child && child != -1;
    close(ready[0]);
    if (!ok && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return ok ? std::pair{pid, child} : std::pair{-1, -1};
}

// Daemons with separate pid locks may share the IPC namespace, and so the key:
// a start removes only the set of a daemon that has ended, however it ended,
// even while that daemon's device lives on; beside a daemon that lives, or a
// set of another program, it fails and leaves the set as it was.
TEST_F(GlobalIPCTest, OnlyTheSetOfAnEndedDaemonIsRemoved)
{
    if (!ipcPrivate_)
        GTEST_SKIP() << "needs a private IPC namespace for the daemon's key";
    const std::string running = "semaphore set 0x746f6c76 (id %d) belongs to a running daemon that shares this "
                                "system's IPC; not started";
    const std::string foreign =
        "semaphore set 0x746f6c76 (id %d) is not a tolvane daemon's; remove it (ipcrm -s %d) if no program uses it";
    struct Case {
        const char *what;
        int daemonEnd;  // how the daemon that made the set ended: 0 it lives, or a signal
        bool device;    // it forked a device that lives on
        bool byHand;    // a set of one semaphore that some program made instead
        const std::string &failure;  // "" when the set is removed
    };
    const std::string removed;
    const Case cases[] = {
        {"daemon killed", SIGKILL, false, false, removed},
        {"daemon ended", SIGTERM, false, false, removed},
        {"daemon killed, its device lives", SIGKILL, true, false, removed},
        {"daemon lives", 0, false, false, running},
        {"daemon lives, with its device", 0, true, false, running},
        {"another program's set", 0, false, true, foreign},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::pair<pid_t, pid_t> daemon{0, 0};
        int id = -1;
        if (c.byHand) {
            id = semget(GlobalIPC::semKey_, 1, IPC_CREAT | IPC_EXCL | 0600);
        } else {
            daemon = keyedSetDaemon(c.device);
            ASSERT_GT(daemon.first, 0);
            id = semget(GlobalIPC::semKey_, 0, 0);
            if (c.daemonEnd) {
                kill(daemon.first, c.daemonEnd);
                waitpid(daemon.first, nullptr, 0);
            }
        }
        ASSERT_NE(id, -1) << std::strerror(errno);
        const int counter = semctl(id, 0, GETVAL);

        std::string failure;
        try {
            GlobalIPC::removeLeftover(GlobalIPC::semKey_);
        } catch (const GenericFailed &e) {
            EXPECT_EQ(e.GetExCode(), EX_IPC_FAILED);
            failure = e.why();
        }
        char expected[200] = "";
        std::snprintf(expected, sizeof expected, c.failure.c_str(), id, id);
        EXPECT_EQ(failure, expected);
        if (c.failure.empty()) {
            EXPECT_EQ(semget(GlobalIPC::semKey_, 0, 0), -1) << "the leftover set is still there";
        } else {
            EXPECT_EQ(semget(GlobalIPC::semKey_, 0, 0), id);
            EXPECT_EQ(semctl(id, 0, GETVAL), counter);
        }

        for (pid_t pid : {daemon.second, c.daemonEnd ? 0 : daemon.first})
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);  // the device is its daemon's child: reaped there or by init
            }
        int left = semget(GlobalIPC::semKey_, 0, 0);
        if (left != -1)
            semctl(left, 0, IPC_RMID);
    }
}

// A set a killed daemon left under the daemon's key may be held (value 0):
// a start never takes it over, and draws from a new one once it is removed.
TEST_F(GlobalIPCTest, TheKeyedSetIsNeverTakenOverOnlyRemoved)
{
    if (!ipcPrivate_)
        GTEST_SKIP() << "needs a private IPC namespace for the daemon's key";
    auto daemon = keyedSetDaemon(false);
    ASSERT_GT(daemon.first, 0);
    kill(daemon.first, SIGKILL);
    waitpid(daemon.first, nullptr, 0);
    int left = semget(GlobalIPC::semKey_, 0, 0);
    ASSERT_NE(left, -1) << std::strerror(errno);
    struct sembuf hold = {0, -1, 0};
    ASSERT_EQ(semop(left, &hold, 1), 0) << std::strerror(errno);
    {
        GlobalIPC ipc;
        try {
            ipc.GlobalInit(1, GlobalIPC::semKey_);
            FAIL() << "no exception";
        } catch (const GenericFailed &e) {
            EXPECT_EQ(e.why(), std::string("semget create error: ") + std::strerror(EEXIST));
        }
        EXPECT_FALSE(ipc.semCreated_);
        GlobalIPC::semaphoreid = -1;
        removeAll();
    }
    GlobalIPC::removeLeftover(GlobalIPC::semKey_);
    EXPECT_EQ(semctl(left, 0, GETVAL), -1) << "the leftover set is still there";
    GlobalIPC ipc;
    ipc.GlobalInit(1, GlobalIPC::semKey_);
    EXPECT_TRUE(ipc.semCreated_);
    EXPECT_EQ(semget(GlobalIPC::semKey_, 0, 0), GlobalIPC::semaphoreid);
    EXPECT_EQ(ipc.get_global_num(), 1);
}

}  // namespace
