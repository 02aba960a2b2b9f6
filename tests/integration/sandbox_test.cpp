// The sandbox every integration test stands on: what is written inside stays
// inside, what runs inside ends with it, and what it reports is what happened.
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "SandboxTest.h"

using namespace tolvtest;

namespace {

// Host pids whose command line is exactly `cmdline` (NULs as blanks).
int hostProcesses(const std::string &cmdline)
{
    int count = 0;
    // Every entry under /proc is tried, not only pids; an entry whose cmdline cannot be read gives
    // empty text and never matches.
    DIR *proc = opendir("/proc");
    while (dirent *entry = readdir(proc)) {
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // cmdline ends each argument with a NUL, so "sleep\0 300\0" becomes "sleep 300 " and the
        // trailing blank is dropped below, giving the same form as a marker joined with one space.
        for (char &c : text)
            if (c == '\0')
                c = ' ';
        if (!text.empty() && text.back() == ' ')
            text.pop_back();
        // Counting, not stopping at the first match, lets callers tell one matching process from
        // two.
        if (text == cmdline)
            ++count;
    }
    closedir(proc);
    return count;
}

class SandboxSelfTest : public SandboxTest {};

TEST_F(SandboxSelfTest, FixedPathsServicesAndUsersStayInside)
{
    Sandbox &sb = sandbox();
    // The second call must return the same uid, so addUser has to find an existing user rather
    // than create another.
    uid_t uid = sb.addUser("tolvane");
    EXPECT_EQ(sb.addUser("tolvane"), uid) << "a second call finds the user";
    sb.addService(7070);
    sb.writeConfig("<global>\nuser = tolvane\n</global>\n");
    sb.writeFile("/etc/tolvane.num", "1\n", 0600, "tolvane");
    sb.makeDir("/usr/spool/uucp", 0775, "tolvane");
    sb.writeFile("/tmp/tolv.sandbox", "tmp\n");
    sb.writeFile("/run/tolvane.pid", "1\n", 0444);

    // The pid file is written as /run/tolvane.pid but read as /var/run/tolvane.pid, and the config
    // given to writeConfig is read back from /etc/tolvane.conf; the expected output requires each
    // pair to name one file.
    RunResult r = sb.run({"sh", "-c",
                          "cat /etc/tolvane.conf /var/run/tolvane.pid /tmp/tolv.sandbox; "
                          "getent services tolvane; id -un " + std::to_string(uid) +
                              "; stat -c '%U %a' /etc/tolvane.num /usr/spool/uucp"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // stat's %a prints the mode in octal without a leading zero, so 0600 shows as 600 and 0775 as
    // 775.
    EXPECT_EQ(r.out, "<global>\nuser = tolvane\n</global>\n1\ntmp\n"
                     "tolvane               7070/tcp\ntolvane\ntolvane 600\ntolvane 775\n");

    // The configured user reaches the build (plug-ins are loaded from it).
    RunOptions asUser;
    asUser.user = "tolvane";
    // $0 and $1 are the two words after the script: the binary and the directory. The script fails
    // unless the user can read the one and enter the other, and id -u must print the uid addUser
    // returned.
    r = sb.run({"sh", "-c", "id -u; test -r \"$0\" && test -x \"$1\"", Sandbox::binDir() + "/tolvane",
                Sandbox::binDir()},
               asUser);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(uid) + "\n");

    // A path under /work is refused with std::runtime_error instead of being written.
    EXPECT_THROW(sb.writeFile("/work/outside", "x"), std::runtime_error);
    // The fixture's teardown checks that none of this reached the host.
}

TEST_F(SandboxSelfTest, RunReportsOutputStatusAndTimeouts)
{
    struct Case {
        std::vector<std::string> argv;
        std::string input;
        int exitCode, signal;
        std::string out, err;
    };
    // 200000 bytes exceed a Linux pipe's default 64 KiB, so the cat case passes only if run feeds
    // input while it drains output. A process killed by a signal reports exitCode -1 with the
    // signal set, and a program that cannot be found gives 127 with empty stderr.
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, 0, "out\n", "err\n"},
        {{"cat"}, std::string(200000, 'x'), 0, 0, std::string(200000, 'x'), ""},
        {{"sh", "-c", "kill -TERM $$"}, "", -1, SIGTERM, "", ""},
        {{"no-such-program-here"}, "", 127, 0, "", ""},
    };
    for (const Case &c : cases) {
        RunOptions options;
        options.input = c.input;
        RunResult r = sandbox().run(c.argv, options);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.argv[0];
        EXPECT_EQ(r.signal, c.signal) << c.argv[0];
        EXPECT_EQ(r.out, c.out) << c.argv[0];
        EXPECT_EQ(r.err, c.err) << c.argv[0];
        EXPECT_FALSE(r.timedOut);
    }

    RunOptions quick;
    // With a 300 ms timeout, "sleep 30" must be ended by SIGKILL with timedOut set, and the whole
    // call must return within 5 s.
    quick.timeout = Millis(300);
    auto begin = std::chrono::steady_clock::now();
    RunResult r = sandbox().run({"sleep", "30"}, quick);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(SandboxSelfTest, SpawnedProcessesAreReportedAndCountAsLeftovers)
{
    Sandbox &sb = sandbox();
    // The empty braces are default options; the last argument sends the child's stdout to a file
    // inside the sandbox.
    int pid = sb.spawn({"sh", "-c", "echo spawned; logger -t probe \"pid $$\"; exit 7"}, {}, "/tmp/spawned.out");
    auto status = sb.waitExit(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
    EXPECT_EQ(sb.readFile("/tmp/spawned.out").value_or(""), "spawned\n");
    // Its log line came before its end; logger's own pid is a child of it.
    long line = sb.waitForLog("pid " + std::to_string(pid), Millis(0));
    ASSERT_GE(line, 0);
    EXPECT_EQ(sb.logLines()[line].ident, "probe");

    int sleeper = sb.spawn({"sleep", "300"});
    EXPECT_TRUE(sb.alive(sleeper));
    // A process still running is reported as "process <pid>: <command line>" on its own line.
    EXPECT_EQ(sb.leftovers(Millis(100)), "process " + std::to_string(sleeper) + ": sleep 300\n");
    EXPECT_TRUE(sb.signal(sleeper, SIGKILL));
    status = sb.waitExit(sleeper);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_FALSE(sb.alive(sleeper));
    // Signal 0 only probes for the process, and it fails once the process is reaped.
    EXPECT_FALSE(sb.signal(sleeper, 0)) << "gone";

    // A shared memory segment also counts as a leftover until IPC_RMID removes it.
    int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_NE(shm, -1);
    EXPECT_NE(sb.leftovers(Millis(100)), "");
    shmctl(shm, IPC_RMID, nullptr);
    EXPECT_EQ(sb.leftovers(Millis(100)), "");
}

TEST_F(SandboxSelfTest, LoopbackAndPseudoTerminalsWork)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(7070); // free here whatever the host runs
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener, 1), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
    close(client);
    close(listener);

    // A devpts of its own: the first pty is number 0, reachable through /dev/ptmx.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(master, -1) << std::strerror(errno);
    EXPECT_STREQ(ptsname(master), "/dev/pts/0");
    close(master);
}

TEST(SandboxLifetime, EndingTheSandboxEndsEverythingInsideAndLeavesIt)
{
    // Namespace links' inode numbers identify namespaces: different values while the Sandbox lives
    // show this process entered new ones, and equal values afterwards show it left them.
    auto namespaces = [] {
        std::string ids;
        for (const char *ns : {"mnt", "ipc", "net", "pid_for_children"}) {
            struct stat st;
            stat((std::string("/proc/self/ns/") + ns).c_str(), &st);
            ids += std::to_string(st.st_ino) + " ";
        }
        return ids;
    };
    const std::string before = namespaces();
    // Other runs of this test may share the host: the marker is this run's.
    const std::string seconds = "4242." + std::to_string(getpid());
    const std::string marker = "sleep " + seconds;
    // A process shows its command line once it has started it.
    auto waitHostProcesses = [&marker](int n) {
        auto end = std::chrono::steady_clock::now() + 10s;
        // Polls every 20 ms for up to 10 s, then counts once more so that a mismatch shows the
        // actual number.
        while (hostProcesses(marker) != n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return hostProcesses(marker);
    };
    {
        Sandbox sb;
        EXPECT_NE(namespaces(), before);
        // Two processes carry the marker: one spawned directly and one the shell puts in the
        // background, which outlives run. Both are counted through the host's /proc, and both must
        // be gone once the Sandbox is destroyed.
        sb.spawn({"sleep", seconds});
        RunResult r = sb.run({"sh", "-c", marker + " & echo started"});
        EXPECT_EQ(r.out, "started\n");
        EXPECT_EQ(waitHostProcesses(2), 2);
    }
    EXPECT_EQ(hostProcesses(marker), 0);
    EXPECT_EQ(namespaces(), before);
}

} // namespace
