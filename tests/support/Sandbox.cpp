/*
 * Builds a throwaway Linux system for tests inside the test process itself. setUp unshares the
 * mount, IPC, network and PID namespaces, lays writable overlays over /etc, /run, /dev and /usr on
 * a hidden tmpfs, puts a fresh /tmp on top and forks an init that becomes pid 1, reaps orphans and
 * relays /dev/log datagrams and exit statuses over a packet socket. The file helpers write only
 * into the overlaid places, run and spawn start programs inside, and pump moves the init's
 * messages into lines_ and exits_, which the log and exit waits poll. tearDown ends the init and
 * returns to the saved namespaces, while HostSnapshot and privateTmp work on the host side.
 */
#include "Sandbox.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, copied by Launch as the base of each child's environment.
extern char **environ;

namespace tolvtest {

namespace {

// Sent by the init byte for byte behind an 'X' tag; both ends are this same program, so pump can
// copy it back only when a packet is exactly one tag byte plus this size.
struct ExitRecord {
    int pid;
    int status;
};

// Reads errno, so it must be called before anything else can change it; for example a failed mkdir
// gives "sandbox: mkdir /etc/x: Permission denied".
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error("sandbox: " + what + ": " + std::strerror(errno));
}

// "/a/b" gives "/a", while "/a" (slash at index 0) and "a" (no slash) both give "/".
std::string parentOf(const std::string &path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Recurses towards the root and stops at the first path that exists, so only directories it makes
// get `mode`; the chmod after mkdir restores bits the umask strips, such as the 01777 asked for
// /dev/shm.
void makeDirs(const std::string &path, mode_t mode)
{
    if (path.empty() || path == "/")
        return;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return;
    makeDirs(parentOf(path), mode);
    if (mkdir(path.c_str(), mode) == -1 && errno != EEXIST)
        fail("mkdir " + path);
    chmod(path.c_str(), mode);
}

// A plain prefix is not enough: "/etc/x" is under "/etc" but "/etcx" is not, because the next
// character must be '/'.
bool isUnder(const std::string &path, const std::string &dir)
{
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

// Only the places the sandbox overlays may be written through it.
void checkWritable(const std::string &path)
{
    // The directory itself is refused, only paths below it pass: "/tmp/a" may be written, "/tmp"
    // may not.
    for (const char *dir : {"/etc", "/run", "/var/run", "/dev", "/usr", "/tmp"})
        if (isUnder(path, dir) && path != dir)
            return;
    throw std::runtime_error("sandbox: refusing to write outside the sandbox: " + path);
}

// nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// std::getline drops a trailing empty field: "grp:x:5:" yields three fields, so a group line with
// no members fails the size-4 checks in Launch.
std::vector<std::string> splitFields(const std::string &line, char sep)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep))
        fields.push_back(field);
    return fields;
}

// uid and gid of a user of the sandbox, read from its /etc/passwd.
bool lookupUser(const std::string &user, uid_t &uid, gid_t &gid)
{
    // Reads whichever /etc/passwd the current mount namespace shows, which inside the sandbox is
    // the overlay that addUser appends to; std::stoul throws on a non-numeric id.
    auto passwd = slurp("/etc/passwd");
    if (!passwd)
        return false;
    for (const auto &line : splitLines(*passwd)) {
        auto f = splitFields(line, ':');
        if (f.size() >= 4 && f[0] == user) {
            uid = static_cast<uid_t>(std::stoul(f[2]));
            gid = static_cast<gid_t>(std::stoul(f[3]));
            return true;
        }
    }
    return false;
}

// Splits one syslog datagram; "<14>Jan  5 10:00:00 tolvane[42]: Started." gives priority 14, ident
// "tolvane", pid 42 and message "Started.". When there is no ": ", message keeps the whole raw
// text.
LogLine parseLogLine(std::string raw)
{
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0'))
        raw.pop_back();
    LogLine line;
    line.raw = raw;
    line.message = raw;
    std::string rest = raw;
    if (!rest.empty() && rest[0] == '<') {
        auto close = rest.find('>');
        if (close == std::string::npos)
            return line;
        // The digits between '<' and '>'; after this the header is dropped from `rest`.
        line.priority = std::atoi(rest.substr(1, close - 1).c_str());
        rest = rest.substr(close + 1);
    }
    // "Mmm dd hh:mm:ss "
    if (rest.size() > 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' && rest[12] == ':' &&
        rest[15] == ' ')
        rest = rest.substr(16);
    auto colon = rest.find(": ");
    if (colon == std::string::npos)
        return line;
    std::string head = rest.substr(0, colon);
    line.message = rest.substr(colon + 2);
    // A pid is taken only when the head ends in "]", so "testplug: x" sets ident "testplug" and
    // leaves pid untouched.
    auto open = head.rfind('[');
    if (!head.empty() && head.back() == ']' && open != std::string::npos) {
        line.ident = head.substr(0, open);
        line.pid = std::atoi(head.substr(open + 1).c_str());
    } else {
        line.ident = head;
    }
    return line;
}

// The trees that must stay reachable inside, outermost first.
std::vector<std::string> projectTrees()
{
    // Resolved through realpath, so a tree that cannot be resolved is dropped; with the bin
    // directory's parent inside the source tree, for example /src/tolv and /src/tolv/build,
    // sorting puts the ancestor first and only /src/tolv is kept.
    std::vector<std::string> trees;
    for (std::string path : {Sandbox::sourceDir(), parentOf(Sandbox::binDir())}) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved))
            trees.push_back(resolved);
    }
    std::sort(trees.begin(), trees.end());
    std::vector<std::string> outer;
    for (const auto &tree : trees)
        if (outer.empty() || !isUnder(tree, outer.back()))
            outer.push_back(tree);
    return outer;
}

// The mount point that will hide `tree` inside: "/tmp" when it lies there, the
// highest ancestor that others may not enter (the configured user could not
// reach the plug-ins), or "" when it needs nothing.
std::string coverPoint(const std::string &tree)
{
    // The loop starts at index 1 and stops at each later '/', so for "/home/u/src" it tests
    // "/home" and then "/home/u" but never the tree itself; with /home/u at mode 0750 it returns
    // "/home/u".
    if (isUnder(tree, "/tmp"))
        return "/tmp";
    std::string dir;
    std::size_t pos = 1;
    while ((pos = tree.find('/', pos)) != std::string::npos) {
        dir = tree.substr(0, pos);
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
            return dir;
        ++pos;
    }
    return "";
}

// A copy of a tree that a mount will hide, to be put back on top of it.
struct Rebind {
    // fd is a detached clone from open_tree, owned here until bindBack moves it into place and
    // closes it.
    std::string tree, cover;
    int fd;
};

// Clones the trees that will be hidden: under /tmp only, or also under a
// directory others may not enter. Call before the covering mounts.
std::vector<Rebind> cloneHiddenTrees(const std::vector<std::string> &trees, bool tmpOnly)
{
    // OPEN_TREE_CLONE makes a detached copy of the tree's mounts that stays reachable after /tmp
    // or the cover is mounted over; mounts must already be private, and the clone must be taken
    // before the covering mount, or it would copy the cover.
    std::vector<Rebind> rebinds;
    for (const auto &tree : trees) {
        std::string cover = coverPoint(tree);
        if (cover.empty() || (tmpOnly && cover != "/tmp"))
            continue;
        int fd = open_tree(AT_FDCWD, tree.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
        if (fd == -1)
            fail("open_tree " + tree);
        rebinds.push_back({tree, cover, fd});
    }
    return rebinds;
}

// Puts the clones back at their own paths once /tmp is fresh; a cover other
// than /tmp gets a tmpfs of its own first.
void bindBack(std::vector<Rebind> &rebinds)
{
    // For cover /home/u and tree /home/u/src, a 0755 tmpfs hides /home/u, /home/u/src is made
    // inside it, and the clone is attached there, so the tree is reachable while the rest of
    // /home/u is not.
    for (auto &rebind : rebinds) {
        if (rebind.cover != "/tmp" &&
            mount("tmpfs", rebind.cover.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == -1)
            fail("tmpfs on " + rebind.cover);
        makeDirs(rebind.tree, 0755);
        if (move_mount(rebind.fd, "", AT_FDCWD, rebind.tree.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == -1)
            fail("binding back " + rebind.tree);
        close(rebind.fd);
        rebind.fd = -1;
    }
}

// The sandbox's pid 1. It reaps every orphan, reads /dev/log, and passes both
// on to the caller over a packet socket, buffering what the caller has not
// taken yet so that no process inside ever waits on a log line. It ends when
// the lifeline closes, which makes the kernel end everything else inside.
[[noreturn]] void initMain(int chanFd, int lifeFd, int readyFd, int logFd, const char *procPath)
{
    // Everything but these four descriptors goes.
    int keep[4] = {chanFd, lifeFd, readyFd, logFd};
    // With keep {3, 5, 7, 9} the loop closes 0-2, 4, 6 and 8, and the last call closes 10 upwards;
    // when a kept fd equals `from`, nothing below it is left to close.
    std::sort(keep, keep + 4);
    unsigned from = 0;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > from)
            close_range(from, fd - 1, 0);
        from = fd + 1;
    }
    close_range(from, ~0U, 0);
    // The init also dies if the thread that forked it dies, so the namespace cannot outlive its
    // owner.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    (void)!chdir("/");

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    // SIGCHLD is blocked so that it is only ever seen through the signalfd, which wakes the poll
    // loop for reaping.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);

    char ok = 1;
    // A proc mount shows the PID namespace of the process that mounts it, so it has to be mounted
    // here by pid 1; the ready byte tells setUp whether that worked.
    if (sfd == -1 || mount("proc", procPath, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == -1)
        ok = 0;
    (void)!write(readyFd, &ok, 1);
    close(readyFd);
    if (!ok)
        _exit(1);

    std::deque<std::string> queue;
    std::vector<char> buf(1 << 16);
    for (;;) {
        // The channel is polled for POLLOUT only while something is queued, so an idle relay does
        // not spin on a writable socket.
        pollfd fds[4] = {{sfd, POLLIN, 0},
                         {lifeFd, POLLIN, 0},
                         {logFd, POLLIN, 0},
                         {chanFd, static_cast<short>(queue.empty() ? 0 : POLLOUT), 0}};
        if (poll(fds, 4, -1) == -1 && errno != EINTR)
            _exit(1);
        // A read of 0 means every write end of the lifeline is closed: tearDown closed it or the
        // owning process ended.
        if (fds[1].revents) {
            char c;
            if (read(lifeFd, &c, 1) <= 0)
                _exit(0);
        }
        signalfd_siginfo info;
        // The signalfd is only emptied here; waitpid below does the reaping, so one wake-up covers
        // any number of ended children.
        while (read(sfd, &info, sizeof info) > 0) {
        }
        std::vector<ExitRecord> ended;
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            ended.push_back({pid, status});
        // Read after the reaping: every line a process sent before it ended
        // goes out ahead of its end.
        ssize_t n;
        // MSG_DONTWAIT ends the loop at -1 once the socket is empty; each datagram becomes one
        // queued packet tagged 'L'.
        while ((n = recv(logFd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0)
            queue.push_back('L' + std::string(buf.data(), n));
        for (const ExitRecord &rec : ended)
            queue.push_back('X' + std::string(reinterpret_cast<const char *>(&rec), sizeof rec));
        while (!queue.empty()) {
            // Non-blocking so that the init keeps reading /dev/log while the caller is slow;
            // EAGAIN, ENOBUFS and EINTR leave the rest queued for the next POLLOUT, and
            // MSG_NOSIGNAL turns a vanished peer into an error rather than SIGPIPE.
            if (send(chanFd, queue.front().data(), queue.front().size(), MSG_DONTWAIT | MSG_NOSIGNAL) == -1) {
                if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR)
                    break;
                _exit(0); // the caller has gone
            }
            queue.pop_front();
        }
    }
}

// Wall-clock seconds, the same scale as the ctime column of /proc/sysvipc that
// HostSnapshot::changes compares against.
long long nowSeconds()
{
    return static_cast<long long>(std::time(nullptr));
}

} // namespace

std::string Sandbox::binDir()
{
    return TOLV_BIN_DIR;
}

std::string Sandbox::sourceDir()
{
    return TOLV_SOURCE_DIR;
}

// tearDown checks each handle and entered_ before undoing it, so it can clean up after a setUp
// that stopped partway; the exception is then rethrown.
Sandbox::Sandbox()
{
    try {
        setUp();
    } catch (...) {
        tearDown();
        throw;
    }
}

Sandbox::~Sandbox()
{
    tearDown();
}

// The original namespaces and working directory are saved as descriptors first, because tearDown
// can only get back through them.
void Sandbox::setUp()
{
    origMnt_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    origIpc_ = open("/proc/self/ns/ipc", O_RDONLY | O_CLOEXEC);
    origNet_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    origPid_ = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    origCwd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (origMnt_ == -1 || origIpc_ == -1 || origNet_ == -1 || origPid_ == -1 || origCwd_ == -1)
        fail("saving the namespaces");

    // The trees are found before anything is covered, while the host's view is still in place.
    auto trees = projectTrees();

    // CLONE_NEWPID moves only later children into the new PID namespace, so this process stays
    // outside it and the first child it forks becomes pid 1.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID) == -1)
        fail("unshare");
    entered_ = true;
    // Without this, the mounts below would propagate back into the host's shared mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        fail("making mounts private");

    auto rebinds = cloneHiddenTrees(trees, false);

    // The overlays' layers and the sandbox's own /proc live on a tmpfs that the
    // fresh /tmp then hides, so nothing inside sees them.
    if (mount("tolvsandbox", "/tmp", "tmpfs", 0, "mode=0700") == -1)
        fail("mounting the layer tmpfs");
    // Each overlay reads through to the host directory and keeps every write in the hidden tmpfs:
    // /etc gets lowerdir=/etc, upperdir=/tmp/etc/upper and workdir=/tmp/etc/work.
    for (const char *dir : {"etc", "run", "dev", "usr"}) {
        std::string base = std::string("/tmp/") + dir;
        makeDirs(base + "/upper", 0755);
        makeDirs(base + "/work", 0755);
        std::string target = std::string("/") + dir;
        std::string options = "lowerdir=" + target + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
        if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == -1)
            fail("overlay on " + target);
    }
    // newinstance gives the sandbox pty numbering of its own; gid=5 and mode 0620 set the owner
    // group and mode of new slave devices.
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620,gid=5") == -1)
        fail("devpts");
    // The bind below needs an existing target, so an empty /dev/ptmx is made in the /dev overlay
    // if the host has none.
    if (access("/dev/ptmx", F_OK) == -1) {
        int fd = open("/dev/ptmx", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd != -1)
            close(fd);
    }
    if (mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) == -1)
        fail("binding /dev/ptmx");
    // A tmpfs of its own, so POSIX shared memory made inside never reaches the host's /dev/shm.
    makeDirs("/dev/shm", 01777);
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == -1)
        fail("tmpfs on /dev/shm");

    // Loopback up.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s == -1)
        fail("socket");
    // A new network namespace starts with lo down; without raising it, nothing inside can connect
    // to 127.0.0.1.
    struct ifreq ifr {};
    std::strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == -1) {
        close(s);
        fail("SIOCGIFFLAGS lo");
    }
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) == -1) {
        close(s);
        fail("SIOCSIFFLAGS lo");
    }
    close(s);

    // A burst of log lines must not stall the processes that write them.
    if (int q = open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC); q != -1) {
        (void)!write(q, "4096", 4);
        close(q);
    }

    // syslog: a datagram socket at /dev/log, handed to the init.
    unlink("/dev/log");
    // /dev/log was unlinked in the /dev overlay first because bind fails when the name exists;
    // mode 0666 lets any user inside log, and SO_RCVBUFFORCE, whose result is not checked, asks
    // for a 4 MiB queue.
    int logFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (logFd == -1)
        fail("log socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (bind(logFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1) {
        close(logFd);
        fail("binding /dev/log");
    }
    chmod("/dev/log", 0666);
    int size = 4 << 20;
    setsockopt(logFd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);

    // The init becomes pid 1 of the new PID namespace: it is the first child.
    makeDirs("/tmp/proc", 0555);
    // chan is SOCK_SEQPACKET so each 'L' or 'X' message arrives whole and separate; life and ready
    // are plain pipes.
    int chan[2], life[2], ready[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, chan) == -1 || pipe2(life, O_CLOEXEC) == -1 ||
        pipe2(ready, O_CLOEXEC) == -1) {
        close(logFd);
        fail("pipe");
    }
    setsockopt(chan[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    // The first child after unshare, so it is pid 1 of the new namespace.
    initPid_ = fork();
    if (initPid_ == -1) {
        close(logFd);
        fail("fork of the sandbox's init");
    }
    if (initPid_ == 0)
        initMain(chan[1], life[0], ready[1], logFd, "/tmp/proc");
    // Once the parent drops these ends, the init's copies are the only ones, so a dead init reads
    // as EOF on ready[0] and setUp fails rather than hanging.
    close(logFd);
    close(chan[1]);
    close(life[0]);
    close(ready[1]);
    channel_ = chan[0];
    lifeline_ = life[1];
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || !ok) {
        close(ready[0]);
        fail("starting the sandbox's init");
    }
    close(ready[0]);
    // Opened while /tmp/proc is still visible: after the fresh /tmp covers it, this descriptor is
    // the only route to the sandbox's /proc, which alive, readProc, procLink and processes rely
    // on.
    procFd_ = open("/tmp/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd_ == -1)
        fail("opening the sandbox's /proc");

    // Covers the layer tmpfs, so processes inside see an empty sticky /tmp.
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == -1)
        fail("tmpfs on /tmp");

    // Only now, on top of the fresh /tmp and of any cover, are the project trees put back.
    bindBack(rebinds);
}

void Sandbox::tearDown()
{
    // Ending the init ends every process of the namespace with it.
    if (lifeline_ != -1) {
        // The init exits on EOF from the lifeline; the SIGKILL below ends it even if it is blocked
        // elsewhere, and the death of pid 1 makes the kernel kill the rest of the namespace.
        close(lifeline_);
        lifeline_ = -1;
    }
    if (initPid_ > 0) {
        kill(initPid_, SIGKILL);
        while (waitpid(initPid_, nullptr, 0) == -1 && errno == EINTR) {
        }
        initPid_ = -1;
    }
    for (int *fd : {&channel_, &procFd_}) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
    // The mount namespace is joined before fchdir so the saved working directory resolves in the
    // host's tree; setns to the old PID namespace only affects children forked later.
    if (entered_) {
        // Back where we came from; the sandbox's mounts and IPC go with the
        // last reference to its namespaces.
        if (setns(origMnt_, CLONE_NEWNS) == -1 || fchdir(origCwd_) == -1 || setns(origIpc_, CLONE_NEWIPC) == -1 ||
            setns(origNet_, CLONE_NEWNET) == -1 || setns(origPid_, CLONE_NEWPID) == -1) {
            // Nothing sensible is left to do in this process but to end it;
            // its namespaces go with it.
            std::fprintf(stderr, "sandbox: cannot leave the namespaces: %s\n", std::strerror(errno));
            // Exit status 70, without unwinding or running destructors.
            std::_Exit(70);
        }
        entered_ = false;
    }
    for (int *fd : {&origMnt_, &origIpc_, &origNet_, &origPid_, &origCwd_}) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
}

// ---------------------------------------------------------------- files

void Sandbox::writeFile(const std::string &path, const std::string &content, mode_t mode, const std::string &owner)
{
    // The path is checked against the overlaid places before any directory is created.
    checkWritable(path);
    makeDirs(parentOf(path), 0755);
    // O_NOFOLLOW refuses a symbolic link as the last component; `mode` applies only when the file
    // is created, and then under the umask.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd == -1)
        fail("open " + path);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            fail("write " + path);
        }
        done += n;
    }
    // Applies the full mode whether the file is new or old; on an existing file open left the
    // previous mode.
    fchmod(fd, mode);
    if (!owner.empty()) {
        uid_t uid;
        gid_t gid;
        // The owner is looked up in the sandbox's own /etc/passwd, so a user added by addUser can
        // be named here.
        if (!lookupUser(owner, uid, gid)) {
            close(fd);
            throw std::runtime_error("sandbox: no user " + owner);
        }
        if (fchown(fd, uid, gid) == -1) {
            close(fd);
            fail("chown " + path);
        }
    }
    close(fd);
}

void Sandbox::appendFile(const std::string &path, const std::string &content)
{
    checkWritable(path);
    makeDirs(parentOf(path), 0755);
    // A single write with no retry; a short write is reported as a failure, and 0644 applies only
    // when the file is created.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1)
        fail("open " + path);
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        close(fd);
        fail("write " + path);
    }
    close(fd);
}

void Sandbox::makeDir(const std::string &path, mode_t mode, const std::string &owner)
{
    checkWritable(path);
    makeDirs(path, mode);
    // makeDirs returns early for a directory that already exists, so the mode is applied again
    // here.
    chmod(path.c_str(), mode);
    if (!owner.empty()) {
        uid_t uid;
        gid_t gid;
        if (!lookupUser(owner, uid, gid))
            throw std::runtime_error("sandbox: no user " + owner);
        if (chown(path.c_str(), uid, gid) == -1)
            fail("chown " + path);
    }
}

std::optional<std::string> Sandbox::readFile(const std::string &path) const
{
    return slurp(path);
}

bool Sandbox::exists(const std::string &path) const
{
    struct stat st;
    // lstat, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void Sandbox::remove(const std::string &path)
{
    checkWritable(path);
    // A path that is already gone counts as removed, so calling this twice is not an error.
    if (unlink(path.c_str()) == -1 && errno != ENOENT)
        fail("unlink " + path);
}

void Sandbox::writeConfig(const std::string &text)
{
    writeFile("/etc/tolvane.conf", text, 0644);
}

void Sandbox::addService(int port, const std::string &name)
{
    // Port 7000 with name "tolvtest" appends "tolvtest 7000/tcp", with a newline first when the
    // existing file does not end in one.
    std::string services = slurp("/etc/services").value_or("");
    std::string line = name + " " + std::to_string(port) + "/tcp\n";
    if (!services.empty() && services.back() != '\n')
        line = "\n" + line;
    appendFile("/etc/services", line);
}

uid_t Sandbox::addUser(const std::string &user, const std::string &groupName)
{
    // An empty group name means a group named after the user.
    const std::string group = groupName.empty() ? user : groupName;
    std::string passwd = slurp("/etc/passwd").value_or("");
    std::string groups = slurp("/etc/group").value_or("");

    std::set<unsigned long> uids, gids;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    for (const auto &line : splitLines(passwd)) {
        auto f = splitFields(line, ':');
        if (f.size() < 4)
            continue;
        uids.insert(std::stoul(f[2]));
        if (f[0] == user)
            uid = static_cast<uid_t>(std::stoul(f[2]));
    }
    for (const auto &line : splitLines(groups)) {
        auto f = splitFields(line, ':');
        if (f.size() < 3)
            continue;
        gids.insert(std::stoul(f[2]));
        if (f[0] == group)
            gid = static_cast<gid_t>(std::stoul(f[2]));
    }
    // An existing user is returned as it is, even when its group differs from the one asked for.
    if (uid)
        return *uid;

    if (!gid) {
        // Ids count down from 990 past every one in use: with 990 and 989 taken, the new group
        // gets 988.
        unsigned long g = 990;
        while (gids.count(g))
            --g;
        gid = static_cast<gid_t>(g);
        appendFile("/etc/group", group + ":x:" + std::to_string(*gid) + ":\n");
    }
    // The uid is chosen the same way, independently of the gid: the entry becomes, for example,
    // "name:x:988:988::/nonexistent:/usr/sbin/nologin".
    unsigned long u = 990;
    while (uids.count(u))
        --u;
    appendFile("/etc/passwd", user + ":x:" + std::to_string(u) + ":" + std::to_string(*gid) +
                                  "::/nonexistent:/usr/sbin/nologin\n");
    return static_cast<uid_t>(u);
}

// ---------------------------------------------------------------- processes

namespace {

// Everything a child needs to become the program, prepared before the fork so
// that the child only makes system calls.
class Launch {
public:
    // The arrays argv_ and envp_ point into the strings of args_ and env_, so copying is deleted
    // and neither string vector may change once the arrays are built.
    Launch(const std::vector<std::string> &argv, const RunOptions &options)
        : args_(argv), cwd_(options.cwd), asUser_(!options.user.empty())
    {
        if (args_.empty())
            throw std::runtime_error("sandbox: run without a program");
        for (char **e = environ; *e; ++e)
            env_.push_back(*e);
        for (const auto &extra : options.env) {
            // The name keeps its '=', so "TZ=UTC" removes any "TZ=" entry before being appended
            // and does not remove "TZX=".
            std::string name = extra.substr(0, extra.find('=') + 1);
            env_.erase(std::remove_if(env_.begin(), env_.end(),
                                      [&](const std::string &e) { return e.compare(0, name.size(), name) == 0; }),
                       env_.end());
            env_.push_back(extra);
        }
        for (const auto &a : args_)
            argv_.push_back(const_cast<char *>(a.c_str()));
        argv_.push_back(nullptr);
        for (const auto &e : env_)
            envp_.push_back(const_cast<char *>(e.c_str()));
        envp_.push_back(nullptr);

        if (asUser_) {
            if (!lookupUser(options.user, uid_, gid_))
                throw std::runtime_error("sandbox: no user " + options.user);
            // Supplementary groups are the primary gid plus every group whose member list names
            // the user.
            groups_.push_back(gid_);
            auto groupFile = slurp("/etc/group").value_or("");
            for (const auto &line : splitLines(groupFile)) {
                auto f = splitFields(line, ':');
                if (f.size() >= 4)
                    for (const auto &member : splitFields(f[3], ','))
                        if (member == options.user)
                            groups_.push_back(static_cast<gid_t>(std::stoul(f[2])));
            }
        }
    }
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;

    // In the child, once its standard descriptors are in place.
    [[noreturn]] void exec() const
    {
        // Descriptors from 3 up are marked close-on-exec rather than closed, so they go only when
        // execvpe succeeds.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        // A cleared mask and default dispositions keep the caller's blocked or ignored signals
        // from reaching the program, since both would survive exec.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        if (!cwd_.empty() && chdir(cwd_.c_str()) == -1)
            _exit(126);
        // Groups and gid are set before setuid, because after the uid drop they could no longer be
        // changed; setup failures exit 126 and a failed exec 127.
        if (asUser_ && (setgroups(groups_.size(), groups_.data()) == -1 || setgid(gid_) == -1 || setuid(uid_) == -1))
            _exit(126);
        execvpe(argv_[0], argv_.data(), envp_.data());
        _exit(127);
    }

private:
    std::vector<std::string> args_, env_;
    std::vector<char *> argv_, envp_;
    std::string cwd_;
    bool asUser_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
};

} // namespace

RunResult Sandbox::run(const std::vector<std::string> &argv, const RunOptions &options)
{
    RunResult result;
    Launch launch(argv, options);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Without capture the child shares the caller's standard descriptors and only the exit is
    // watched.
    if (options.capture) {
        if (pipe2(in, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1)
            fail("pipe");
    }

    // A direct child of this process, so waitpid works with the pid fork returns, and the status
    // is collected here rather than by the sandbox's init.
    pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        if (options.capture) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
        }
        launch.exec();
    }

    if (options.capture) {
        close(in[0]);
        close(out[1]);
        close(err[1]);
        // Non-blocking ends so that drain stops at EAGAIN and a slow child cannot stall the loop.
        for (int fd : {in[1], out[0], err[0]})
            fcntl(fd, F_SETFL, O_NONBLOCK);
    }

    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::size_t written = 0;
    // With no input, stdin is closed at once so the child reads EOF.
    if (options.capture && options.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    bool exited = false;
    char buf[65536];
    // Reads until EAGAIN (-1, descriptor kept) or EOF (0, descriptor closed and set to -1 so later
    // calls skip it).
    auto drain = [&](int &fd, std::string &into) {
        if (fd == -1)
            return;
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            into.append(buf, n);
        if (n == 0) {
            close(fd);
            fd = -1;
        }
    };
    for (;;) {
        if (options.capture) {
            pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
            // Waits at most 20 ms, which is also how often the child's exit is checked; the poll
            // result itself is not used.
            poll(fds, 3, 20);
            drain(out[0], result.out);
            drain(err[0], result.err);
            if (in[1] != -1 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = write(in[1], options.input.data() + written, options.input.size() - written);
                if (n > 0)
                    written += n;
                // A write error other than EAGAIN gives up the rest of the input, so the loop
                // stops trying to feed a child that stopped reading.
                if (n < 0 && errno != EAGAIN)
                    written = options.input.size();
                if (written == options.input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
            }
        } else {
            poll(nullptr, 0, 20);
        }
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result.status = status;
            exited = true;
        }
        if (exited) {
            // Whatever it wrote before it ended; descendants that keep the
            // pipes open (a daemon before it detaches) are not waited for.
            drain(out[0], result.out);
            drain(err[0], result.err);
            break;
        }
        // At the deadline the child is killed and then waited for with blocking, so timedOut
        // always comes with a collected status.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            result.timedOut = true;
            break;
        }
        // A waitpid error other than EINTR, such as ECHILD, ends the loop without a status.
        if (r == -1 && errno != EINTR)
            break;
    }
    for (int fd : {in[1], out[0], err[0]})
        if (fd != -1)
            close(fd);

    // exitCode is set only for a normal exit and signal only for death by a signal.
    if (result.status != -1) {
        if (WIFEXITED(result.status))
            result.exitCode = WEXITSTATUS(result.status);
        else if (WIFSIGNALED(result.status))
            result.signal = WTERMSIG(result.status);
    }
    return result;
}

int Sandbox::spawn(const std::vector<std::string> &argv, const RunOptions &options, const std::string &outputFile)
{
    Launch launch(argv, options);
    // With no file given, output goes to /dev/null; a named file is appended to with stdout and
    // stderr sharing it.
    std::string output = outputFile.empty() ? "/dev/null" : outputFile;
    if (!outputFile.empty())
        checkWritable(outputFile);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];
    if (out == -1 || in == -1 || pipe2(report, O_CLOEXEC) == -1) {
        if (out != -1)
            close(out);
        if (in != -1)
            close(in);
        fail("spawn " + output);
    }
    // A go-between inside the namespace learns the program's pid there and
    // leaves it to the init.
    pid_t helper = fork();
    if (helper == -1)
        fail("fork");
    // The helper is inside the new PID namespace, so fork returns the program's pid as the
    // namespace numbers it; when the helper exits the program is orphaned to the init, whose 'X'
    // reports are what waitExit sees.
    if (helper == 0) {
        pid_t child = fork();
        if (child == 0) {
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            // A new session, so the program is its own process group and has no controlling
            // terminal.
            setsid();
            launch.exec();
        }
        int pid = child;
        (void)!write(report[1], &pid, sizeof pid);
        _exit(0);
    }
    // The write end is closed before reading, so a helper that never reported gives a short read
    // and -1 rather than a hang.
    close(report[1]);
    close(out);
    close(in);
    while (waitpid(helper, nullptr, 0) == -1 && errno == EINTR) {
    }
    int pid = -1;
    if (read(report[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid))
        pid = -1;
    close(report[0]);
    if (pid <= 0)
        throw std::runtime_error("sandbox: could not start " + argv[0]);
    return pid;
}

DaemonStart Sandbox::startDaemon(Millis timeout)
{
    DaemonStart start;
    // logCount syncs the log first, so only lines logged after this point can match.
    std::size_t from = logCount();
    RunOptions options;
    options.timeout = timeout;
    start.launcher = run({binDir() + "/tolvane"}, options);
    // The launcher is waited for first; the pid comes from the log line, which is the pid inside
    // the namespace and so works with signal and waitExit. If no line comes, start.pid keeps
    // DaemonStart's default.
    long index = waitForLog("Started.", timeout, 0, from);
    if (index >= 0)
        start.pid = lines_[index].pid;
    daemonPid_ = start.pid;
    return start;
}

std::optional<int> Sandbox::stopDaemon(int sig, Millis timeout, int pid)
{
    // A pid of 0 means the one recorded by the last startDaemon.
    if (pid == 0)
        pid = daemonPid_;
    if (pid <= 0 || !signal(pid, sig))
        return std::nullopt;
    // The raw wait status, or nullopt when the exit is not reported within the timeout.
    return waitExit(pid, timeout);
}

bool Sandbox::signal(int pid, int sig)
{
    // Only a process inside the namespace knows the pid by this number.
    pid_t helper = fork();
    if (helper == -1)
        fail("fork");
    // The helper's exit status carries kill's result back.
    if (helper == 0)
        _exit(kill(pid, sig) == 0 ? 0 : 1);
    int status = 0;
    while (waitpid(helper, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Sandbox::pump(Millis wait) const
{
    if (channel_ == -1)
        return;
    // With a wait, blocks at most that long for the first packet, then drains without blocking.
    if (wait.count() > 0) {
        pollfd fd{channel_, POLLIN, 0};
        poll(&fd, 1, static_cast<int>(wait.count()));
    }
    std::vector<char> buf((1 << 16) + 1);
    ssize_t n;
    while ((n = recv(channel_, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
        if (buf[0] == 'L') {
            LogLine line = parseLogLine(std::string(buf.data() + 1, n - 1));
            // The first datagram equal to the pending sync marker is swallowed and clears marker_,
            // which is how syncLog learns the relay has caught up.
            if (!marker_.empty() && line.raw == marker_)
                marker_.clear();
            else
                lines_.push_back(std::move(line));
        } else if (buf[0] == 'X' && n == 1 + static_cast<ssize_t>(sizeof(ExitRecord))) {
            ExitRecord rec;
            std::memcpy(&rec, buf.data() + 1, sizeof rec);
            // A later exit of a reused pid replaces the earlier status.
            exits_[rec.pid] = rec.status;
        }
    }
}

std::optional<int> Sandbox::waitExit(int pid, Millis timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checks what has already arrived before sleeping, then waits in slices of at most 100 ms.
        pump();
        auto it = exits_.find(pid);
        if (it != exits_.end())
            return it->second;
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pump(std::min(left, Millis(100)));
    }
}

bool Sandbox::alive(int pid) const
{
    std::string path = std::to_string(pid) + "/stat";
    int fd = openat(procFd_, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    const char *paren = std::strrchr(buf, ')');
    // The state field follows the last ')', because the command name may itself hold ')' and
    // spaces: "42 (a) b) S ..." gives 'S'; zombie 'Z' and dead 'X' count as not alive, as does a
    // missing entry.
    return paren && paren[1] == ' ' && paren[2] != 'Z' && paren[2] != 'X';
}

std::optional<std::string> Sandbox::readProc(int pid, const std::string &name) const
{
    std::string path = std::to_string(pid) + "/" + name;
    int fd = openat(procFd_, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return std::nullopt;
    // nullopt only when the entry cannot be opened; a read error keeps what was read so far.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(fd);
    return text;
}

std::string Sandbox::procLink(int pid, const std::string &name) const
{
    std::string path = std::to_string(pid) + "/" + name;
    char buf[PATH_MAX];
    // readlinkat does not add a terminating NUL, so the length it returns bounds the string; an
    // error gives "".
    ssize_t n = readlinkat(procFd_, path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, n);
}

bool Sandbox::waitStopped(int pid, bool stopped, Millis timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A missing process gives an empty text that matches neither case, so the wait runs to the
        // deadline and returns false; the state is checked every 20 ms.
        std::string stat = readProc(pid, "stat").value_or("");
        auto at = stat.rfind(')');
        if (at != std::string::npos && at + 2 < stat.size() && (stat[at + 2] == 'T') == stopped)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(20 * 1000);
    }
}

// ---------------------------------------------------------------- syslog

long Sandbox::findLog(std::size_t from, int pid, const std::string &text, bool exact) const
{
    // A pid of 0 matches every line; the result is the index into lines_, or -1.
    for (std::size_t i = from; i < lines_.size(); ++i) {
        const LogLine &line = lines_[i];
        if (pid != 0 && line.pid != pid)
            continue;
        if (exact ? line.message == text : line.message.find(text) != std::string::npos)
            return static_cast<long>(i);
    }
    return -1;
}

long Sandbox::waitLog(const std::string &text, bool exact, Millis timeout, int pid, std::size_t from)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        long found = findLog(from, pid, text, exact);
        if (found >= 0)
            return found;
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // What was logged by the deadline counts, even if still in the relay.
            syncLog();
            return findLog(from, pid, text, exact);
        }
        pump(std::min(left, Millis(100)));
    }
}

long Sandbox::waitForLog(const std::string &message, Millis timeout, int pid, std::size_t from)
{
    return waitLog(message, true, timeout, pid, from);
}

long Sandbox::waitForLogContaining(const std::string &text, Millis timeout, int pid, std::size_t from)
{
    return waitLog(text, false, timeout, pid, from);
}

bool Sandbox::waitForLogTimes(const std::string &message, int n, Millis timeout, int pid)
{
    long at = -1;
    // Each search starts just after the previous match, so n distinct lines are needed; the
    // timeout applies to each search, so the whole wait can take up to n times it.
    for (int i = 0; i < n; ++i)
        if ((at = waitForLog(message, timeout, pid, static_cast<std::size_t>(at + 1))) < 0)
            return false;
    return true;
}

bool Sandbox::waitForLines(const std::function<bool(const std::vector<LogLine> &)> &holds, Millis timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        // The predicate sees every line received so far, not just new ones.
        if (holds(lines_))
            return true;
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            syncLog();
            return holds(lines_);
        }
        pump(std::min(left, Millis(100)));
    }
}

void Sandbox::syncLog() const
{
    if (channel_ == -1)
        return;
    // Datagrams on /dev/log are queued in the order they are sent, and the
    // init passes them on in that order.
    marker_ = "<15>tolvtest-sync: " + std::to_string(getpid()) + "." + std::to_string(++markers_);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        fail("log marker socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // A full /dev/log queue fails with EAGAIN; the send is retried with short pumps in between for
    // up to 30 s.
    while (sendto(fd, marker_.data(), marker_.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1) {
        if ((errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            marker_.clear();
            fail("sending a marker to /dev/log");
        }
        pump(Millis(10));
    }
    close(fd);
    // Pumps until pump has seen and swallowed the marker, after which every line sent before it is
    // in lines_.
    while (!marker_.empty()) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            marker_.clear();
            throw std::runtime_error("the syslog relay did not pass a marker on within 30 s");
        }
        pump(std::min(left, Millis(100)));
    }
}

std::vector<LogLine> Sandbox::logLines() const
{
    // logLines, messages, logCount and countLog all sync first, so their answers include
    // everything logged before the call.
    syncLog();
    return lines_;
}

std::vector<std::string> Sandbox::messages(int pid) const
{
    syncLog();
    std::vector<std::string> result;
    for (const auto &line : lines_)
        if (pid == 0 || line.pid == pid)
            result.push_back(line.message);
    return result;
}

std::size_t Sandbox::logCount() const
{
    syncLog();
    return lines_.size();
}

int Sandbox::countLog(const std::string &message, int pid) const
{
    syncLog();
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine &line) {
        return line.message == message && (pid == 0 || line.pid == pid);
    }));
}

// ---------------------------------------------------------------- teardown checks

std::map<int, std::string> Sandbox::processes() const
{
    std::map<int, std::string> result;
    int dirFd = openat(procFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd == -1)
        return result;
    DIR *dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return result;
    }
    while (dirent *entry = readdir(dir)) {
        char *end;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only numeric entries count, and pid 1, the sandbox's init, is left out.
        if (*end != 0 || pid <= 1)
            continue;
        std::string cmdline;
        int fd = openat(procFd_, (std::string(entry->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd != -1) {
            char buf[1024];
            // The first 1024 bytes of the command line, with its NUL separators turned into spaces
            // and trailing ones trimmed.
            ssize_t n = read(fd, buf, sizeof buf);
            close(fd);
            if (n > 0) {
                cmdline.assign(buf, n);
                std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
                while (!cmdline.empty() && cmdline.back() == ' ')
                    cmdline.pop_back();
            }
        }
        if (!alive(static_cast<int>(pid)))
            cmdline += " (ended, not reaped)";
        result[static_cast<int>(pid)] = cmdline;
    }
    closedir(dir);
    return result;
}

std::vector<std::string> Sandbox::ipcObjects() const
{
    std::vector<std::string> objects;
    // Read in the IPC namespace of the caller, which after setUp is the sandbox's own.
    for (const char *kind : {"shm", "sem", "msg"}) {
        auto text = slurp(std::string("/proc/sysvipc/") + kind);
        if (!text)
            continue;
        auto lines = splitLines(*text);
        // Index 0 is the header line of each /proc/sysvipc file; blank rows are skipped.
        for (std::size_t i = 1; i < lines.size(); ++i)
            if (lines[i].find_first_not_of(' ') != std::string::npos)
                objects.push_back(std::string(kind) + ": " + lines[i]);
    }
    return objects;
}

bool Sandbox::removeIpcObject(const std::string &object)
{
    // After the "kind:" prefix a row starts with the key and then the id, so "shm: 0 32768 ..."
    // removes shm id 32768; message queues are not removed and give false.
    std::istringstream fields(object.substr(object.find(':') + 1));
    long key = 0;
    int id = -1;
    if (!(fields >> key >> id))
        return false;
    if (object.rfind("shm: ", 0) == 0)
        return shmctl(id, IPC_RMID, nullptr) == 0;
    if (object.rfind("sem: ", 0) == 0)
        return semctl(id, 0, IPC_RMID) == 0;
    return false;
}

std::string Sandbox::leftovers(Millis timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checks every 50 ms and returns "" as soon as nothing is left; at the deadline the report
    // lists each remaining process and IPC object, one per line.
    for (;;) {
        auto procs = processes();
        auto ipc = ipcObjects();
        if (procs.empty() && ipc.empty())
            return "";
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string text;
            for (const auto &p : procs)
                text += "process " + std::to_string(p.first) + ": " + p.second + "\n";
            for (const auto &o : ipc)
                text += o + "\n";
            return text;
        }
        usleep(50 * 1000);
    }
}

// ---------------------------------------------------------------- host snapshot

namespace {

// Names the system itself creates in the places it writes to.
bool systemName(const std::string &name)
{
    // A name counts when it begins with one of these prefixes.
    for (const char *prefix : {"tolv", "Vesk.", "calvora.", "LCK..", "libvesk", "libcalvora", "libkiv", "libtolv"})
        if (name.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    return false;
}

std::string describePath(const std::string &path)
{
    struct stat st;
    // lstat, so a symbolic link is described by itself; content is hashed only for regular files.
    if (lstat(path.c_str(), &st) == -1)
        return "absent";
    std::ostringstream s;
    s << "mode " << std::oct << st.st_mode << std::dec << " uid " << st.st_uid << " size " << st.st_size;
    if (S_ISREG(st.st_mode))
        s << " content " << std::hash<std::string>{}(slurp(path).value_or(""));
    return s.str();
}

std::string listNames(const std::string &dir, bool all)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && (all || systemName(name)))
                names.push_back(name);
        }
        closedir(d);
    }
    // Sorted so that readdir's order does not change the text; a directory that cannot be opened
    // lists as "".
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &name : names)
        text += name + "\n";
    return text;
}

// System V objects of the current IPC namespace as "kind id" -> ctime.
std::map<std::string, long long> ipcCtimes()
{
    std::map<std::string, long long> result;
    for (const char *kind : {"shm", "sem", "msg"}) {
        auto text = slurp(std::string("/proc/sysvipc/") + kind);
        if (!text)
            continue;
        auto lines = splitLines(*text);
        if (lines.empty())
            continue;
        std::istringstream header(lines[0]);
        std::vector<std::string> columns;
        std::string column;
        while (header >> column)
            columns.push_back(column);
        // The ctime column is found by its header name; if it is missing, ctimeAt equals the
        // column count and every row is skipped by the size check.
        auto ctimeAt = std::find(columns.begin(), columns.end(), "ctime") - columns.begin();
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::istringstream row(lines[i]);
            std::vector<std::string> values;
            std::string value;
            while (row >> value)
                values.push_back(value);
            if (values.size() <= static_cast<std::size_t>(ctimeAt) || values.size() < 2)
                continue;
            // The key is the kind and the second column, for example "shm 32768"; the value is the
            // ctime in epoch seconds.
            result[std::string(kind) + " " + values[1]] = std::atoll(values[ctimeAt].c_str());
        }
    }
    return result;
}

const char *const fixedPaths[] = {
    "/etc/tolvane.conf", "/etc/tolvane.num", "/etc/services", "/etc/passwd", "/etc/group",
    "/run/tolvane.pid",  "/dev/tolvane",     "/dev/log",      "/dev/ptmx",   "/usr/spool",
};
const char *const fullListings[] = {"/dev"};
// Only names matching systemName are recorded for these directories, while /dev is listed in full.
const char *const systemListings[] = {"/tmp", "/etc", "/run", "/dev/shm", "/usr/lib", "/usr/spool"};

} // namespace

HostSnapshot HostSnapshot::take()
{
    HostSnapshot snapshot;
    // Read in whatever namespaces the caller is in, which for a host snapshot is before any
    // sandbox is set up.
    snapshot.since_ = nowSeconds();
    for (const char *path : fixedPaths)
        snapshot.state_[std::string("file ") + path] = describePath(path);
    for (const char *dir : fullListings)
        snapshot.state_[std::string("names in ") + dir] = listNames(dir, true);
    for (const char *dir : systemListings)
        snapshot.state_[std::string("system names in ") + dir] = listNames(dir, false);
    // IPC objects are recorded by presence only, and changes treats them apart from the other
    // entries.
    for (const auto &object : ipcCtimes())
        snapshot.state_["ipc " + object.first] = "present";
    return snapshot;
}

std::string HostSnapshot::changes() const
{
    HostSnapshot now = take();
    std::string text;
    // Only entries present in the new snapshot are compared; an entry reads "file /etc/passwd
    // changed: was [...] now [...]".
    for (const auto &entry : now.state_) {
        if (entry.first.compare(0, 4, "ipc ") == 0)
            continue;
        auto before = state_.find(entry.first);
        if (before == state_.end() || before->second != entry.second)
            text += entry.first + " changed: was [" + (before == state_.end() ? "" : before->second) +
                    "] now [" + entry.second + "]\n";
    }
    // A System V object of the host made while the sandbox ran.
    for (const auto &object : ipcCtimes())
        if (!state_.count("ipc " + object.first) && object.second >= since_)
            text += "new host IPC object " + object.first + "\n";
    return text;
}

void privateTmp()
{
    // A mount namespace and a fresh /tmp only, for DeviceEnvironment's setup; trees under /tmp are
    // cloned and put back, and trees elsewhere are left as they are.
    auto trees = projectTrees();
    if (unshare(CLONE_NEWNS) == -1)
        fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        fail("making mounts private");
    auto rebinds = cloneHiddenTrees(trees, true);
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == -1)
        fail("tmpfs on /tmp");
    bindBack(rebinds);
}

} // namespace tolvtest
