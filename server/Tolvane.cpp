// The daemon object: data, pid lock, signals and the shutdown steps. The
// client protocol, routing and device start live in their own files.
#include "Tolvane.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "deadline.h"

std::map<std::string, pipes> Tolvane::pipeMap_;
std::set<int> Tolvane::pidSet_;
std::map<int, shmem> Tolvane::sramMap_;
int Tolvane::numChildren = 0;
const int Tolvane::priority_ = LOG_ERR;
volatile sig_atomic_t Tolvane::shutdownCode_ = 0;
volatile sig_atomic_t Tolvane::childEnded_ = 0;
int Tolvane::wakePipe_[2] = {-1, -1};
sigjmp_buf Tolvane::segvJump_;
volatile sig_atomic_t Tolvane::segvArmed_ = 0;
pid_t Tolvane::daemonPid_ = -1;
const char *const Tolvane::lockFile_ = "/var/run/tolvane.pid";

Tolvane::Tolvane(int, char **)
    : config(),
      globalIPC_(),
      childCount_(0),
      scratch_(),
      current_(nullptr),
      selectResult_(0),
      code_(0),
      loop_(0),
      count_(0),
      turns_(0),
      shmId_(-1),
      shmAddress_(nullptr),
      lockHeld_(false),
      lockFd_(-1),
      userEntry_(nullptr),
      nfds_(0),
      timeout_{10, 0},
      peerAddr_(),
      servEntry_(nullptr),
      protoEntry_(nullptr),
      tcpAddr_(),
      tcpFd_(-1),
      newFd_(-1),
      peerAddrLen_(0),
      sendBuf_(),
      replyBuf_(),
      // A burst of clients waits in the queue until it is accepted; with a
      // short queue the kernel drops connections that the client already
      // believes open, and they would wait for a greeting for ever.
      backlog_(SOMAXCONN),
      identMajor_(0),
      identMinor_(0),
      identText_(),
      byteCount_(0),
      tcpActive_(false),
      unixAddr_(),
      unixFd_(-1),
      unixActive_(false),
      statBuf_()
{
    FD_ZERO(&readFds_);
    FD_ZERO(&allFds_);
    // select cannot watch a descriptor at or above FD_SETSIZE, whatever the
    // descriptor table allows.
    nfds_ = std::min(getdtablesize(), FD_SETSIZE);
}

Tolvane::~Tolvane()
{
    // Nothing the devices use is released while one still runs.
    try {
        endDevices();
    } catch (...) {
        syslog(LOG_ERR, "Caught an error while ending the devices");
    }

    // Root again: the counter file, the pid file and the IPC objects.
    if (seteuid(0) == -1) {
        // Ignored: every step below reports its own failure.
    }

    if (globalIPC_.semCreated_ && !globalIPC_.saveNum(numconfigFile_))
        syslog(LOG_ERR, "Error with %s file!", numconfigFile_.c_str());

    if (lockHeld_) {
        if (flock(lockFd_, LOCK_UN) == -1)
            syslog(LOG_ERR, "Could not unlock %s: %s", lockFile_, std::strerror(errno));
        if (unlink(lockFile_) == -1)
            syslog(LOG_ERR, "Could not remove lock file '%s:%s", lockFile_, std::strerror(errno));
    }

    // Each segment is removed before it is detached: it was marked for
    // removal when it was made, and goes with its last detach.
    for (auto &entry : sramMap_) {
        if (shmctl(entry.second.id, IPC_RMID, nullptr) == -1)
            syslog(LOG_ERR, "Error destroying shram segment: %s", std::strerror(errno));
        if (shmdt(entry.second.address) == -1)
            syslog(LOG_ERR, "Error deleting shared RAM: %s", std::strerror(errno));
    }

    if (globalIPC_.shmCreated_) {
        if (shmctl(GlobalIPC::shmId_, IPC_RMID, globalIPC_.shmCtl_) == -1)
            syslog(LOG_ERR, "Error destroying shram segment: %s", std::strerror(errno));
        if (shmdt(GlobalIPC::shmAddress_) == -1)
            syslog(LOG_ERR, "Error deleting shared RAM: %s", std::strerror(errno));
    }

    if (globalIPC_.semCreated_) {
        if (semctl(GlobalIPC::semId_, 0, IPC_RMID, globalIPC_.semCtl_) == -1)
            syslog(LOG_ERR, "Error removing semaphore");
    }
}

void Tolvane::makeLocks()
{
    lockHeld_ = false;

    lockFd_ = open(lockFile_, O_RDWR | O_CREAT, 0444);
    if (lockFd_ == -1) {
        errorText_ = std::string("Problem creating lock file: ") + lockFile_ + " : " + std::strerror(errno);
        throw GenericFailed(EX_MAKELOCKS_FAILED, errorText_);
    }
    if (flock(lockFd_, LOCK_EX | LOCK_NB) == -1) {
        errorText_ = std::string("Couldn't lock ") + lockFile_ + ". Is TolVane already running?";
        throw GenericFailed(EX_MAKELOCKS_FAILED, errorText_);
    }

    lockHeld_ = true;
    // A stale file is overwritten from its start and not truncated.
    int len = std::snprintf(scratch_, sizeof scratch_, "%d\n", static_cast<int>(getpid()));
    if (pwrite(lockFd_, scratch_, len, 0) != len) {
        // Ignored: the lock itself is what keeps a second daemon out.
    }
}

void Tolvane::doSignals()
{
    daemonPid_ = getpid();

    if (wakePipe_[0] == -1) {
        if (pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) == -1) {
            errorText_ = std::string("Problem instantiating signal pipe: ") + std::strerror(errno);
            throw GenericFailed(EX_SIGNAL_FAILED, errorText_);
        }
    }

    // Every signal blocked while a handler runs; no restart, so a blocking call
    // that a handler interrupts fails with EINTR.
    struct sigaction action {};
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;

    struct Install {
        int sig;
        void (*handler)(int);
        const char *failure;
    };
    static const Install installs[] = {
        {SIGCHLD, childDie, "Problem instantiating CHLD handler"},
        {SIGTERM, termHandler, "Problem instantiating TERM handler"},
        {SIGINT, termHandler, "Problem instantiating INT handler"},
        {SIGPIPE, pipeHandler, "Problem instantiating PIPE handler"},
        {SIGSEGV, segvHandler, "Problem instantiating SEGV handler"},
        {SIGALRM, alrmHandler, "Problem instantiating ALRM handler"},
    };
    for (const Install &install : installs) {
        action.sa_handler = install.handler;
        if (sigaction(install.sig, &action, nullptr) == -1)
            throw GenericFailed(EX_SIGNAL_FAILED, install.failure);
    }
}

namespace {

// A required key counts as present when its section has it, whatever its value.
bool has(const config::Section &section, const char *key)
{
    return section.find(key) != section.end();
}

} // namespace

void Tolvane::initServer()
{
    // Start-up work between the signal handlers and the main loop, in order:
    // configuration checks, listeners, group and user, sequence counter, and
    // one device process per device section. The first failed check ends it.
    numChildren = getDevices();
    getGlobalOptions();
    getMerchants();
    // Read before any section is checked: a malformed counter file is reported
    // first. Absent, it is created holding 1.
    int start = getNum();

    checkSections();
    checkRequiredKeys();
    checkLimits();

    // Root may remove the set a killed daemon left under any user. Before the
    // listeners: a start refused because another daemon shares this IPC must
    // leave that daemon's local socket alone too.
    GlobalIPC::removeLeftover(GlobalIPC::semKey_);

    if (!tcpActive_)
        tcp_init();
    if (!unixActive_)
        unix_init();

    // Still root: the device processes, which run as the configured user,
    // keep this descriptor to write the counter file ahead of their numbers.
    globalIPC_.openNumFile(numconfigFile_);

    takeGroup();
    takeUser();

    // As the configured user: the device processes may then use the counter.
    globalIPC_.GlobalInit(start, GlobalIPC::semKey_);

    logUnservedMerchants();
    startDevices();
}

void Tolvane::checkSections()
{
    if (MerchantMap_.empty())
        throw GenericFailed(EX_CONFIG_FAILED, "No merchant section");
    if (GlobalConfigMap_.empty())
        throw GenericFailed(EX_CONFIG_FAILED, "No Global section");
    if (DeviceOptionMap_.empty())
        throw GenericFailed(EX_CONFIG_FAILED, "No device section");

    if (!has(GlobalConfigMap_, "working dir"))
        throw GenericFailed(EX_CONFIG_FAILED, "Missing global 'Working Dir' option");
    if (!has(GlobalConfigMap_, "user"))
        throw GenericFailed(EX_CONFIG_FAILED, "Missing global 'User' option");
    if (!has(GlobalConfigMap_, "group"))
        throw GenericFailed(EX_CONFIG_FAILED, "Missing global 'Group' option");
}

void Tolvane::checkRequiredKeys()
{
    struct Required {
        const char *key;
        const char *suffix;
    };
    static const Required merchantKeys[] = {
        {"input method", " 'input method' missing"},
        {"clearing protocol", " 'clearing protocol' missing"},
        {"merchant number", " 'Merchant Number' missing"},
    };
    // The further keys of each clearing protocol; its name is compared with case.
    static const std::pair<const char *, std::vector<Required>> protocolKeys[] = {
        {"calvora",
         {{"qual code", " 'Qual Code' missing"},
          {"state code", " 'State Code' missing"},
          {"country code", " 'Country Code' missing"},
          {"category code", " 'Category Code' missing"},
          {"serial number", " 'Serial Number' missing"},
          {"zip code", " 'Zip Code' missing"}}},
        {"kiv",
         {{"store number", " 'Store Number' missing"},
          {"kiv number", " 'KIV Number' missing"},
          {"vouch merchant number", " 'Vouch Merchant Number' missing"}}},
        {"vesk", {{"serial number", " 'Serial Number' missing"}, {"language", " 'Language' missing"}}},
    };
    static const Required deviceKeys[] = {
        {"redial", " 'Redial' missing"},         {"number", " 'Number' missing"},
        {"connect time", " 'Connect Time' missing"}, {"speed", " 'Speed' missing"},
        {"init", " 'Init' missing"},             {"protocol", " 'Protocol' missing"},
    };

    for (const auto &[name, section] : MerchantMap_) {
        for (const Required &r : merchantKeys)
            if (!has(section, r.key))
                throw GenericFailed(EX_CONFIG_FAILED, errorText_ = name + r.suffix);
        const std::string &protocol = section.at("clearing protocol");
        for (const auto &[which, keys] : protocolKeys) {
            if (protocol != which)
                continue;
            for (const Required &r : keys)
                if (!has(section, r.key))
                    throw GenericFailed(EX_CONFIG_FAILED, errorText_ = name + r.suffix);
        }
    }
    for (const auto &[name, section] : DeviceOptionMap_)
        for (const Required &r : deviceKeys)
            if (!has(section, r.key))
                throw GenericFailed(EX_CONFIG_FAILED, errorText_ = name + r.suffix);
}

void Tolvane::checkLimits()
{
    // What the step that closes the batch needs left of the limit; the close
    // takes some time to get there, so the limit must be longer.
    static const struct {
        const char *protocol;
        unsigned seconds;
        const char *step;
    } closing[] = {
        {"calvora", tolv::kCalvoraLast70Seconds, "its last 70 record"},
        {"vesk", tolv::kVeskRecord81Seconds, "its record 81"},
    };
    const unsigned limit = tolv::exchangeLimit(config::globalValue(tolv::kBatchCloseLimitKey), true);
    for (const auto &[name, section] : DeviceOptionMap_) {
        auto protocol = section.find("protocol");
        for (const auto &c : closing) {
            if (protocol == section.end() || protocol->second != c.protocol || limit > c.seconds)
                continue;
            errorText_ = std::string("Global '") + tolv::kBatchCloseLimitKey + "' of " + std::to_string(limit) +
                         " seconds is too short for a " + c.protocol + " batch close (device " + name +
                         "): give at least " + std::to_string(c.seconds + 1) + ", since " + c.step +
                         " goes only while " + std::to_string(c.seconds) + " seconds are left";
            throw GenericFailed(EX_CONFIG_FAILED, errorText_);
        }
    }
}

void Tolvane::takeGroup()
{
    const std::string groupName = GlobalConfigMap_.at("group");
    struct group *groupEntry = getgrnam(groupName.c_str());
    if (!groupEntry) {
        errorText_ = "No group '" + groupName + "' (group= in tolvane.conf global section) available";
        throw GenericFailed(EX_CONFIG_FAILED, errorText_);
    }
    gid_t gid = groupEntry->gr_gid;
    // Root's supplementary groups go too: otherwise the device processes, which
    // run as the configured user, would still be members of group root.
    if (setgroups(1, &gid) == -1 || setgid(gid) == -1) {
        syslog(LOG_ERR, "setgid error");
        std::snprintf(scratch_, sizeof scratch_,
                      "Couldn't change to group (%s) uid (%d). (group = in tolvane.conf global section)",
                      groupName.c_str(), static_cast<int>(gid));
        throw GenericFailed(EX_CONFIG_FAILED, errorText_ = scratch_);
    }
}

void Tolvane::takeUser()
{
    const std::string userName = GlobalConfigMap_.at("user");
    userEntry_ = getpwnam(userName.c_str());
    if (!userEntry_) {
        errorText_ = "No user '" + userName + "' available";
        throw GenericFailed(EX_CONFIG_FAILED, errorText_);
    }
    // Effective only: the real user stays root, so root can be taken back
    // around each fork and for the shutdown steps.
    if (seteuid(userEntry_->pw_uid) == -1) {
        std::snprintf(scratch_, sizeof scratch_,
                      "Couldn't change to user (%s) uid (%d). (user = in tolvane.conf global section)",
                      userName.c_str(), static_cast<int>(userEntry_->pw_uid));
        throw GenericFailed(EX_CONFIG_FAILED, errorText_ = scratch_);
    }
}

void Tolvane::logUnservedMerchants()
{
    // A misspelt protocol would otherwise show only to the merchant's clients,
    // as no device found; the daemon still serves the others.
    std::set<std::string> served;
    for (const auto &[name, section] : DeviceOptionMap_)
        served.insert(config::deviceValue(name, "protocol"));
    for (const auto &[name, section] : MerchantMap_) {
        const std::string &protocol = section.at("clearing protocol");
        if (!served.count(protocol))
            syslog(LOG_ERR, "Merchant %s: no device serves its clearing protocol '%s'", name.c_str(),
                   protocol.c_str());
    }
}

void Tolvane::run()
{
    FD_ZERO(&allFds_);
    FD_SET(wakePipe_[0], &allFds_);
    for (auto &device : pipeMap_)
        FD_SET(device.second.fromChild[0], &allFds_);
    if (tcpActive_)
        FD_SET(tcpFd_, &allFds_);
    if (unixActive_)
        FD_SET(unixFd_, &allFds_);
    // Opened after the devices started: none of them holds it.
    spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);

    for (;;) {
        checkSignals();
        if (!pidSet_.empty())
            verify_children();
        busyLogged_.clear();
        route();

        readFds_ = allFds_;
        childCount_ = numChildren;
        // At most 10 s while requests are queued, and never past a client's deadline.
        selectResult_ = select(nfds_, &readFds_, nullptr, nullptr, waitLimit());
        int selectErrno = errno;

        checkSignals();

        if (selectResult_ == -1) {
            // A signal that ended no device (a device stopped or continued
            // raises SIGCHLD too) only interrupted the wait.
            if (numChildren != childCount_ || selectErrno == EINTR)
                continue;
            syslog(LOG_ERR, "Tolvane.run throwing select_failed");
            throw GenericFailed(EX_SELECT_FAILED, std::strerror(selectErrno));
        }
        if (selectResult_ == 0) {
            expireClients();
            continue;
        }
        // A ready wake pipe only brought the loop round to checkSignals.

        // One device reply per pass, the first ready device in name order.
        for (auto &device : pipeMap_) {
            if (FD_ISSET(device.second.fromChild[0], &readFds_)) {
                read_from_child(device.second.fromChild[0]);
                break;
            }
        }

        if (tcpActive_ && FD_ISSET(tcpFd_, &readFds_))
            acceptTcp();
        if (unixActive_ && FD_ISSET(unixFd_, &readFds_))
            acceptUnix();

        // Serving one client can drop others (routing cancels them), so walk a
        // copy and serve only those still connected. A dropped client's ready
        // mark is cleared too, so a new client that got its descriptor number
        // in this pass is not read before it is ready.
        std::vector<int> ready = clientFds_;
        for (int fd : ready) {
            if (FD_ISSET(fd, &readFds_) && clientState_.count(fd))
                read_tcp(fd);
        }
        expireClients();
    }
}

void Tolvane::drainWakePipe()
{
    if (wakePipe_[0] == -1)
        return;
    char buf[64];
    while (read(wakePipe_[0], buf, sizeof buf) > 0) {
    }
}

void Tolvane::checkSignals()
{
    // Emptied before the flags are read: a signal after this point leaves a
    // byte behind, so the coming wait returns at once.
    drainWakePipe();

    if (shutdownCode_ != 0) {
        ErrorCode code = static_cast<ErrorCode>(shutdownCode_);
        if (code == EX_TERM_SIGNAL)
            throw GenericFailed(code, "INT/TERM received. Shutting down.");
        throw GenericFailed(code, "Pipe received. Shutting down.");
    }

    if (childEnded_) {
        childEnded_ = 0;
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            --numChildren;
            pidSet_.insert(pid);
            if (numChildren == 0) {
                syslog(LOG_ERR, "All output devices have stopped. Ending.");
                throw GenericFailed(EX_CHILD_DIE, "All output devices have stopped. Ending.");
            }
        }
    }
}

void Tolvane::wake()
{
    int saved = errno;
    if (wakePipe_[1] != -1 && write(wakePipe_[1], "", 1) == -1) {
        // A full pipe already wakes the loop.
    }
    errno = saved;
}

void Tolvane::termHandler(int)
{
    if (shutdownCode_ == 0)
        shutdownCode_ = EX_TERM_SIGNAL;
    wake();
}

void Tolvane::pipeHandler(int)
{
    if (shutdownCode_ == 0)
        shutdownCode_ = EX_PIPE_SIGNAL;
    wake();
}

void Tolvane::childDie(int)
{
    childEnded_ = 1;
    wake();
}

void Tolvane::alrmHandler(int)
{
    // Only makes the blocking call in progress fail with EINTR.
}

void Tolvane::segvHandler(int)
{
    // A second fault (in the shutdown steps themselves) or a fault in a device
    // process that has not installed its own handler yet: just end.
    if (!segvArmed_ || getpid() != daemonPid_)
        _exit(255);
    segvArmed_ = 0;
    syslog(LOG_ERR, "tolvane:segvHandler");
    siglongjmp(segvJump_, 1);
}
