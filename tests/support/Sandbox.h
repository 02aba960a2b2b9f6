// A private sandbox in which the real daemon, its device processes and the
// tools run with their fixed paths ("/etc/tolvane.conf", "/var/run/tolvane.pid",
// "/dev/tolvane", "/usr/spool/uucp", "/tmp/...") while the host stays untouched.
//
// Building a Sandbox moves the calling process into new mount, IPC and network
// namespaces and makes every process it starts afterwards a member of a new
// PID namespace, whose init (pid 1) is a small reaper owned by the Sandbox:
//
//   - mounts are private; /tmp is a fresh tmpfs; /etc, /run (so /var/run),
//     /dev and /usr are overlays whose upper layers live on a tmpfs;
//   - the project's source and build trees stay reachable at their own paths
//     (bound back when they lie under /tmp, or under a directory the
//     configured user could not enter);
//   - /dev/pts is a new devpts instance (ptmxmode=0666) with /dev/ptmx bound
//     to it; /dev/shm is a fresh tmpfs;
//   - the loopback interface is up;
//   - /dev/log is a datagram socket (0666); the init collects its lines, and
//     the reports of the orphans it reaps, and passes both on in order.
//
// Destroying it kills every process inside (by ending its init) and moves the
// calling process back into the namespaces it came from, so that nothing of
// the sandbox remains. One Sandbox at a time per process. While it exists the
// calling process cannot start threads (the kernel refuses a thread to a
// process whose children go into another PID namespace): run such work in a
// program through run().
//
// Process ids taken or given by the methods below (pid files, syslog "[pid]",
// signal(), waitExit()) are those inside the sandbox.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvtest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// One datagram received on /dev/log, split the way the C library formats it:
// "<priority>Mmm dd hh:mm:ss ident[pid]: message".
struct LogLine {
    std::string raw;
    int priority = -1;   // facility | severity; -1 when the line had none
    std::string ident;
    int pid = 0;         // inside the sandbox; 0 when the line had none
    std::string message; // the raw line when it did not parse
};

struct RunOptions {
    std::string input;             // written to the program's standard input
    Millis timeout = 60s;          // then the program is killed (timedOut set)
    std::string user;              // run as this user of the sandbox (empty: root)
    std::vector<std::string> env;  // "NAME=value" added to the caller's environment
    std::string cwd;               // working directory (empty: the caller's)
    bool capture = true;           // false: the program shares the caller's stdio
};

struct RunResult {
    int status = -1;     // raw wait status; -1 if the program could not be waited for
    int exitCode = -1;   // exit status, -1 when it ended by a signal
    int signal = 0;      // the signal that ended it, 0 if it exited
    bool timedOut = false;
    std::string out;     // standard output
    std::string err;     // standard error
};

struct DaemonStart {
    RunResult launcher;  // the start-up process, which forks and exits at once
    int pid = 0;         // the daemon's pid (from its "Started." line), 0 if none came
};

class Sandbox {
public:
    // Throws std::runtime_error (after undoing what was done) when a step fails.
    Sandbox();
    ~Sandbox();

    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // --- files (paths must lie under /etc, /run, /var/run, /dev, /usr or /tmp) ---

    // Creates missing parent directories (0755). `owner` is a user name of the
    // sandbox; the file gets that user's uid and group.
    void writeFile(const std::string &path, const std::string &content, mode_t mode = 0644,
                   const std::string &owner = "");
    void appendFile(const std::string &path, const std::string &content);
    void makeDir(const std::string &path, mode_t mode = 0755, const std::string &owner = "");
    std::optional<std::string> readFile(const std::string &path) const;
    bool exists(const std::string &path) const;
    void remove(const std::string &path);

    // "/etc/tolvane.conf".
    void writeConfig(const std::string &text);
    // Appends "<name> <port>/tcp" to /etc/services.
    void addService(int port, const std::string &name = "tolvane");
    // Adds the user and its group to /etc/passwd and /etc/group unless they
    // exist; returns the uid. The group is named like the user unless given.
    uid_t addUser(const std::string &user = "tolvane", const std::string &group = "");

    // --- processes ---

    // Runs a program inside the sandbox (argv[0] is looked up in PATH) and
    // waits for it. Output is read until the program has exited.
    RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});

    // Starts a program in the background as a process of the sandbox's init,
    // in a session of its own, so that waitExit() reports its end; its output
    // goes to `outputFile` inside the sandbox (empty: /dev/null). `input`,
    // `timeout` and `capture` of the options do not apply. Returns its pid
    // inside the sandbox.
    int spawn(const std::vector<std::string> &argv, const RunOptions &options = {},
              const std::string &outputFile = "");

    // Runs build/bin/tolvane and waits for its start-up process to exit, then
    // for the "Started." line of the daemon it forked.
    DaemonStart startDaemon(Millis timeout = 10s);
    // The pid of the last daemon startDaemon saw start.
    int daemonPid() const { return daemonPid_; }
    // Sends the daemon `pid` (0: daemonPid()) `sig` and waits for it to end;
    // its raw wait status, or nullopt if it did not end in time.
    std::optional<int> stopDaemon(int sig = SIGTERM, Millis timeout = 10s, int pid = 0);

    // Sends a signal to a process of the sandbox; false if there is none.
    bool signal(int pid, int sig);
    // The raw wait status of a process of the sandbox that was orphaned (a
    // daemon, a device process) once it has ended; nullopt on timeout. The
    // sandbox's init reaps these.
    std::optional<int> waitExit(int pid, Millis timeout = 10s);
    // Whether the process exists (and is not a zombie).
    bool alive(int pid) const;
    // A file of the process's entry in the sandbox's /proc ("status", "stat",
    // "cmdline"), and the target of one of its links ("cwd", "fd/0").
    std::optional<std::string> readProc(int pid, const std::string &name) const;
    std::string procLink(int pid, const std::string &name) const;
    // Whether the process is stopped (or, with `stopped` false, is not) within
    // `timeout`, by the state letter of its /proc stat.
    bool waitStopped(int pid, bool stopped, Millis timeout = 5s) const;

    // --- syslog ---

    // Index of the first line from `pid` (0: any) at or after `from` whose
    // message is exactly `message`, waiting up to `timeout`; -1 if none came.
    // At the deadline (at once for a timeout of 0) the lines still in the
    // relay are taken in (syncLog()) before it gives up.
    long waitForLog(const std::string &message, Millis timeout = 10s, int pid = 0, std::size_t from = 0);
    // The same for a message that contains `text`.
    long waitForLogContaining(const std::string &text, Millis timeout = 10s, int pid = 0,
                              std::size_t from = 0);
    // Whether `message` came from `pid` (0: any) `n` times, waiting up to
    // `timeout` for each.
    bool waitForLogTimes(const std::string &message, int n, Millis timeout = 10s, int pid = 0);
    // Whether `holds` becomes true of the lines collected so far within
    // `timeout`, for what is logged after the event a test waited on.
    bool waitForLines(const std::function<bool(const std::vector<LogLine> &)> &holds, Millis timeout = 10s);
    // A line that a process has logged may still be on its way through the
    // init's relay: this sends a marker line to /dev/log and waits until it
    // comes back, so every line logged before the call has been taken in. The
    // reads below do it first, so they see all that was logged before them;
    // the marker itself is not kept. Throws std::runtime_error if the marker
    // does not come back within 30 s.
    void syncLog() const;
    std::vector<LogLine> logLines() const;
    // Messages only, in order of arrival.
    std::vector<std::string> messages(int pid = 0) const;
    std::size_t logCount() const;
    // Number of lines from `pid` (0: any) whose message is exactly `message`.
    int countLog(const std::string &message, int pid = 0) const;

    // --- teardown checks ---

    // Pids inside the sandbox other than its init, each with its command line.
    std::map<int, std::string> processes() const;
    // The lines of /proc/sysvipc/shm, sem and msg of the sandbox (headers left out).
    std::vector<std::string> ipcObjects() const;
    // Removes the object a line of ipcObjects() names, as an operator does
    // after a crash; false when that fails.
    bool removeIpcObject(const std::string &object);
    // Waits up to `timeout` until no process and no IPC object is left; then
    // returns "" or a description of what is left.
    std::string leftovers(Millis timeout = 5s) const;

    // Paths of the build: the bin folder (TOLV_BIN_DIR) and the source tree.
    static std::string binDir();
    static std::string sourceDir();

private:
    void setUp();
    void tearDown();
    // Takes in what the init has passed on (log lines, ended processes),
    // first waiting up to `wait` for something to arrive.
    void pump(Millis wait = Millis(0)) const;
    long findLog(std::size_t from, int pid, const std::string &text, bool exact) const;
    long waitLog(const std::string &text, bool exact, Millis timeout, int pid, std::size_t from);

    // Descriptors of the namespaces and working directory the caller came from.
    int origMnt_ = -1, origIpc_ = -1, origNet_ = -1, origPid_ = -1, origCwd_ = -1;
    bool entered_ = false;

    pid_t initPid_ = -1;     // the init, as the caller sees it
    int lifeline_ = -1;      // write end; the init ends when it closes
    int channel_ = -1;       // the init's log lines ('L') and ended processes ('X')
    int procFd_ = -1;        // the sandbox's own /proc (not mounted where anyone looks)
    mutable std::map<int, int> exits_;
    mutable std::vector<LogLine> lines_;
    mutable std::string marker_;  // the syncLog() marker on its way, "" when none
    mutable unsigned long markers_ = 0;

    int daemonPid_ = 0;
};

// What the system could have changed on the host: its fixed files, the names
// it gives files in /tmp, /etc, /run, /dev/shm, /usr/lib and /usr/spool, any
// new name in /dev, and System V IPC objects created meanwhile. Taken before a sandbox is entered and compared
// after it has been left.
class HostSnapshot {
public:
    static HostSnapshot take();
    // "" when nothing changed, else what did.
    std::string changes() const;

private:
    std::map<std::string, std::string> state_;
    long long since_ = 0;
};

// For a test program that needs only a private /tmp (a plug-in's fixed
// "/tmp" copies), not a whole Sandbox: moves the calling process for good into
// a mount namespace of its own with a fresh tmpfs on /tmp, the project's trees
// bound back at their paths when they lie under /tmp. Call it before starting
// threads; throws std::runtime_error when a step fails.
void privateTmp();

} // namespace tolvtest
