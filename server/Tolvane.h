// The daemon object: one per daemon, built by main on its stack. It holds the
// configuration reader as its first part, the sequence counter, the queue of
// pending requests, the device bookkeeping and the listeners, and its
// destructor is the daemon's shutdown.
#pragma once

#include <chrono>
#include <csetjmp>
#include <csignal>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>

#include "GlobalIPC.h"
#include "config.h"
#include "exceptions.h"
#include "records.h"

class Tolvane : public config {
public:
    // The arguments are taken and not used. Raises only GenericFailed or TolvEx.
    Tolvane(int argc, char **argv);
    // The shutdown steps; raises nothing.
    ~Tolvane();

    Tolvane(const Tolvane &) = delete;
    Tolvane &operator=(const Tolvane &) = delete;

    // Start-up, in the order main calls them.
    void makeLocks();
    void doSignals();
    void initServer();
    [[noreturn]] void run();

    // Raises the shutdown a handler recorded and collects ended devices.
    void checkSignals();

    static void termHandler(int sig);
    static void pipeHandler(int sig);
    static void segvHandler(int sig);
    static void alrmHandler(int sig);
    static void childDie(int sig);

    // Listeners and client protocol (defined with the main loop's client side).
    void tcp_init();
    void unix_init();
    void read_tcp(int fd);
    int eta(int fd);
    void tcp_cancel(int fd, const std::string &reason);
    void bad_tcp(int fd);

    // Routing and device replies.
    void route();
    // A queued void whose merchant has a batch close queued or in service
    // could reach the books after the close, where its line is another
    // transaction: every such void is refused (route's first step).
    void refuseVoidsBesideCloses();
    void read_from_child(int key);
    // Sends client the outcome in the device's segment, and drops it.
    void tellOutcome(int client, const DeviceSegment *seg);
    // Answers the client of a device that ended before its answer.
    void tellEnded(int client, const std::string &device, const DeviceSegment *seg);
    void bad_pipe(std::map<std::string, pipes>::iterator device);
    void verify_children();
    // Sends the cancel signal to the device serving client `fd`, if one is, and
    // forgets that the device serves it (bad_tcp's step for a client in service).
    void cancelDevice(int fd);

    // Device start: one device process per device section, in name order; the
    // last step of initServer.
    void startDevices();
    void initPipes(const std::string &device);
    void initSRAM(const std::string &device);
    [[noreturn]] void startOutputMethod(const std::string &device);

    // The first of the shutdown steps: takes no more clients, cancels those not
    // in a call, ends idle devices at once and waits for a device in a call to
    // answer its client and end; one that overstays its time is killed. Only
    // then may the counter and the objects the devices use be released.
    void endDevices();

    // --- members, in the order of the daemon's data model ---
    GlobalIPC globalIPC_;
    int childCount_;
    std::set<int> busySet_;
    std::map<int, int> devicePidMap_;
    std::list<transaction> pendingList_;
    std::map<int, std::list<transaction>::iterator> clientPendingMap_;
    std::map<int, std::string> childNameMap_;
    std::map<int, int> deviceClientMap_;
    // Devices handed a void that has not yet told its share of the batch
    // (CHLD_ACKCOM) nor been answered, by key, with the void's merchant: a
    // close of that merchant waits in the queue meanwhile (route).
    std::map<int, std::string> voidsUnshared_;
    char scratch_[256];
    transaction *current_;
    std::string errorText_;
    std::string requestText_;   // work text of the request reader
    std::string routeText_;     // work text of the router
    // Devices logged busy in this pass of the main loop: routing runs at the
    // start of a pass and after every request read in it, and a busy device
    // is logged once per pass however often it runs.
    std::set<std::string> busyLogged_;
    int selectResult_;          // result of the last wait
    char code_;                 // request or reply code byte
    int loop_;                  // loop counter
    int count_;                 // further counters of the main loop,
    int turns_;                 // the request reader and the router
    int shmId_;
    void *shmAddress_;
    bool lockHeld_;
    int lockFd_;
    struct passwd *userEntry_;
    fd_set readFds_;
    fd_set allFds_;
    int nfds_;
    struct timeval timeout_;
    struct sockaddr peerAddr_;
    struct servent *servEntry_;
    struct protoent *protoEntry_;
    struct sockaddr_in tcpAddr_;
    int tcpFd_;
    int newFd_;
    socklen_t peerAddrLen_;
    char sendBuf_[4096];
    char replyBuf_[256];
    int backlog_;
    int identMajor_;
    int identMinor_;
    char identText_[1024];
    int byteCount_;
    bool tcpActive_;
    struct sockaddr_un unixAddr_;
    int unixFd_;
    bool unixActive_;
    std::vector<int> clientFds_;
    struct stat statBuf_;

    // --- one per process; a device process has its own copy from the fork ---
    static std::map<std::string, pipes> pipeMap_;
    static std::set<int> pidSet_;
    static std::map<int, shmem> sramMap_;
    static int numChildren;
    static const int priority_;
    static volatile sig_atomic_t shutdownCode_;
    static volatile sig_atomic_t childEnded_;

    // The handlers also write a byte here, so a signal that arrives between the
    // main loop's check and its select still ends that select at once. Both
    // ends are non-blocking; the read end is in allFds_ while run waits.
    static int wakePipe_[2];

    // SIGSEGV leaves the faulting code by a jump back into main, to a point set
    // before the object is used; main then runs the shutdown steps. Only the
    // daemon itself jumps: a device process that faults before it has its own
    // handler just ends.
    static sigjmp_buf segvJump_;
    static volatile sig_atomic_t segvArmed_;
    static pid_t daemonPid_;

    static const char *const lockFile_;

private:
    static void wake();
    void drainWakePipe();

    // initServer's steps, in its order; each raises GenericFailed with the
    // text of the first check that fails. The configuration has its
    // merchant, Global and device sections and the Global section's keys.
    void checkSections();
    // Every merchant and device section has the keys it needs, a merchant
    // those of its clearing protocol too.
    void checkRequiredKeys();
    // The batch close limit leaves each device's protocol time to close.
    void checkLimits();
    // Group, then effective user, taken as the Global section names them.
    void takeGroup();
    void takeUser();
    // Names each merchant whose clearing protocol no device serves.
    void logUnservedMerchants();

    // In a new device process: closes what only the daemon or other devices use.
    void dropInherited(const std::string &device);
    // Collects the device processes that have ended, without waiting, into pidSet_.
    void collectEnded();

    // New connections (the main loop's accept steps) and the client table.
    void acceptTcp();
    void acceptUnix();
    // Takes one connection off `listener` (the peer address, when asked, into
    // peerAddr_). When the descriptors are all in use, room is made by
    // dropping the oldest connection that has not sent a whole request; with
    // none such, the newcomer is turned away. -1: nothing taken.
    int acceptClient(int listener, socklen_t addrLen, const char *failure);
    // Counts a connection dropped or turned away for want of descriptors, and
    // logs the counts at most once a second.
    void noteShed(bool dropped);
    void logShed();
    void addClient(int fd);
    // Takes the client out of the select sets, the client list and the queue.
    void forgetClient(int fd);
    // Whether the client has a request queued or in service.
    bool hasRequest(int fd) const;

    // The loop never waits on one client: its sockets do not block, its bytes
    // are kept here as they come until the ident line or the request is whole,
    // and each stage has a deadline of its own.
    using Clock = std::chrono::steady_clock;
    struct ClientState {
        enum Stage { IDENT, CODE, RECORD };
        Stage stage;
        std::string in;       // bytes received and not acted on yet
        Clock::time_point due;    // the current stage's deadline; max(): none
        Clock::time_point bound;  // for the whole request, from the greeting
    };
    std::map<int, ClientState> clientState_;

    // endDevices' steps, in its order. Listeners closed: no new client comes.
    void closeListeners();
    // Every client not in a call is answered, once ended devices are collected.
    void answerWaitingClients();
    // Closes the pipe to every device and gives each device the time it may
    // still need: the deadline by pid, the waits of busy devices logged.
    struct BusyDevice;
    std::map<int, Clock::time_point> closeDevicePipes();
    BusyDevice busyDevice(const std::string &name, int key);
    void boundBusyDevices(std::map<int, BusyDevice> &busy, Clock::time_point now,
                          std::map<int, Clock::time_point> &deadline);
    // Reads the devices' last replies until every device has ended; one past
    // its deadline is killed.
    void awaitDevices(std::map<int, Clock::time_point> &deadline);

    // Kept open so that a connection can still be taken off the listen queue,
    // to be turned away, when every other descriptor is in use.
    int spareFd_ = -1;
    // Connections dropped and turned away for want of descriptors since the
    // last line that counted them, and when that line was written.
    int shedDropped_ = 0;
    int shedRefused_ = 0;
    Clock::time_point shedLogged_{};

    // Acts on the bytes a client has sent so far, as far as they go.
    void serveInput(int fd);
    // serveInput's step for each stage; false: nothing more to do for the
    // client now (its bytes are short, or it was answered or dropped).
    bool takeIdent(int fd, ClientState &c);
    bool takeRecord(int fd, ClientState &c);
    bool takeCode(int fd, ClientState &c);
    // A whole record checked, then queued and routed; current_ points at the
    // record, then at its queue entry. The caller clears current_.
    bool admitRequest(int fd, const transaction &record);
    // The client's stream ended (err 0) or failed while it was in `stage`.
    void clientGone(int fd, int err);
    // Drops every client past its deadline, with the stage's log line.
    void expireClients();
    // The wait of the next select: 10 s while requests are queued, and no
    // longer than the nearest client deadline; nullptr: no limit.
    struct timeval *waitLimit();
};
