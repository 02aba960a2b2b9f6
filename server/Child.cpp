// A device process's worker: construction from the daemon's tables, the
// signal handlers, the plug-in loading and the transaction loop.
//
// The loop serves one transaction at a time. The server hands it over with one
// byte on the pipe and the request in the shared segment; the answer is one
// byte back, with the outcome in the segment. The void bookkeeping lives in
// ChildVoid.cpp.
#include "Child.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "BatchClose.h"
#include "Log.h"
#include "Modem.h"
#include "SQLRow.h"
#include "Tolvane.h"
#include "config.h"
#include "exceptions.h"
#include "mask.h"
#include "printable.h"

char *Child::USR1 = nullptr;

namespace {

// Set by the SIGPIPE handler; the ordinary code raises the end.
volatile sig_atomic_t pipeSignal = 0;

// What the SIGSEGV handler may still do: remove the lock file of a held line
// and send its one log line. Both are prepared outside the handler, so that it
// only calls unlink, send and _exit.
char segvLockPath[PATH_MAX];
volatile sig_atomic_t segvLockHeld = 0;
int segvLogFd = -1;
char segvMessage[128];
std::size_t segvMessageLen = 0;

const char serverDied[] = "Server died. Child exiting";

// How long a close waits for the voids in flight and the merchant's other
// recordings; each of them ends within its own exchange's time.
constexpr std::chrono::seconds kBatchWait(300);

// "redial" as a decimal integer; text that does not start with a number gives 0.
int decimal(const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str())
        return 0;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// A datagram socket to the system logger, for the SIGSEGV handler only: the
// C library's syslog takes locks that the faulting code may hold.
void prepareSegvLog()
{
    if (segvLogFd == -1) {
        segvLogFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (segvLogFd != -1) {
            struct sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, "/dev/log");
            if (connect(segvLogFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1) {
                close(segvLogFd);
                segvLogFd = -1;
            }
        }
    }
    // Priority LOG_ERR of facility LOG_DAEMON, the daemon's ident and pid; the
    // logger adds the time.
    int len = std::snprintf(segvMessage, sizeof segvMessage, "<%d>Tolvane[%d]: (tolv)Caught: child::Segv. Child exiting",
                            LOG_DAEMON | LOG_ERR, static_cast<int>(getpid()));
    segvMessageLen = len > 0 ? static_cast<std::size_t>(len) : 0;
}

volatile char &cancelFlag()
{
    return *static_cast<volatile char *>(Child::USR1);
}

}  // namespace

Child::Child(const std::string &device)
    : handle_(nullptr), transmit_(nullptr), settle_(nullptr), dataBits_(nullptr), stopBits_(nullptr),
      parity_(nullptr), voids_(nullptr), dialVoid_(nullptr), dialRefund_(nullptr), dialSettle_(nullptr),
      authRefund_(nullptr), version_(nullptr), protocolItem_(nullptr), segment_(nullptr), replyText_(nullptr),
      hostReply_(nullptr), stat_{}, tty_{}, savedTty_{}, action_{}, redial(0), connected_(0), code_(0),
      cancelBuf_{}, readFd_(-1), writeFd_(-1), result_(0), dslResult_(0), lastTime_(0)
{
    device_ = device;
    protocol_ = config::deviceValue(device, "protocol");
    libName_ = "lib" + protocol_ + ".so.1";

    auto p = Tolvane::pipeMap_.find(device);
    auto s = p == Tolvane::pipeMap_.end() ? Tolvane::sramMap_.end()
                                          : Tolvane::sramMap_.find(p->second.fromChild[0]);
    if (p == Tolvane::pipeMap_.end() || s == Tolvane::sramMap_.end()) {
        syslog(LOG_ERR, "child ctor failed to close unneeded fds");
        // Without its pipes and segment the device has nothing to serve with.
        throw GenericFailed(EX_PIPE_FAILED, "No pipes or segment for device " + device);
    }
    readFd_ = p->second.toChild[0];
    writeFd_ = p->second.fromChild[1];
    auto *base = static_cast<DeviceSegment *>(s->second.address);
    segment_ = &base->request;
    replyText_ = base->reply_text;
    hostReply_ = &base->host_reply;
    USR1 = &base->cancel_flag;
    cancelFlag() = 0;

    close(p->second.fromChild[0]);
    close(p->second.toChild[1]);

    redial = redialOf(device);

    std::set_terminate(childTerminate);
}

int Child::redialOf(const std::string &device)
{
    return decimal(config::deviceValue(device, "redial"));
}

void Child::signal()
{
    sigset_t mask;
    sigfillset(&mask);
    for (int sig : {SIGALRM, SIGHUP, SIGPIPE, SIGSEGV, SIGUSR1})
        sigdelset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);

    prepareSegvLog();

    sigfillset(&action_.sa_mask);
    action_.sa_flags = 0;
    struct Install {
        int sig;
        void (*handler)(int);
        const char *failure;
    };
    static const Install installs[] = {
        {SIGHUP, hupHandler, "Problem instantiating HUP handler"},
        {SIGSEGV, child_segv_handler, "Problem instantiating SEGV handler"},
        {SIGUSR1, usr1Handler, "Problem instantiating USR1 handler"},
        {SIGPIPE, pipeHandler, "Problem instantiating PIPE handler"},
        {SIGALRM, alrmHandler, "Problem instantiating ALRM handler"},
    };
    for (const Install &install : installs) {
        action_.sa_handler = install.handler;
        if (sigaction(install.sig, &action_, nullptr) == -1)
            throw GenericFailed(EX_SIGNAL_FAILED, install.failure);
    }
}

void Child::loadDSL()
{
    handle_ = dlopen(libName_.c_str(), RTLD_NOW);
    if (!handle_) {
        const char *why = dlerror();
        loadError_ = libName_ + "error: " + (why ? why : "");
        throw GenericFailed(EX_LIB_FAILED, loadError_);
    }

    auto resolve = [this](const char *name) {
        dlerror();
        void *symbol = dlsym(handle_, name);
        if (const char *why = dlerror()) {
            loadError_ = why;
            dlclose(handle_);
            handle_ = nullptr;
            throw GenericFailed(EX_LIB_FAILED, loadError_);
        }
        return symbol;
    };
    transmit_ = reinterpret_cast<dslEntry>(resolve("transmit"));
    settle_ = reinterpret_cast<dslEntry>(resolve("settle"));
    dataBits_ = static_cast<int *>(resolve("dataBits"));
    stopBits_ = static_cast<int *>(resolve("stopBits"));
    parity_ = static_cast<int *>(resolve("parity"));
    voids_ = static_cast<int *>(resolve("voids"));
    dialVoid_ = static_cast<int *>(resolve("dialVoid"));
    dialRefund_ = static_cast<int *>(resolve("dialRefund"));
    dialSettle_ = static_cast<int *>(resolve("dialSettle"));
    authRefund_ = static_cast<int *>(resolve("authRefund"));
    version_ = static_cast<int *>(resolve("version"));
    protocolItem_ = static_cast<int *>(resolve("protocol"));
    // Optional: a plug-in that calls it before the byte that commits a
    // batch close at its host lets the device note the close first.
    dlerror();
    commitHook_ = static_cast<int (**)(int)>(dlsym(handle_, "commitHook"));
    if (dlerror() != nullptr)
        commitHook_ = nullptr;
    if (commitHook_)
        *commitHook_ = &BatchClose::commit;
    // Optional too: a plug-in that reports the host's verdict on a close
    // past its commit point; without it, such a close has lost its verdict.
    dlerror();
    auto verdictHook = static_cast<void (**)(long long)>(dlsym(handle_, "verdictHook"));
    if (dlerror() == nullptr && verdictHook)
        *verdictHook = &BatchClose::verdict;
}

void Child::run()
{
    Log log(segment_, protocol_, device_);
    BatchClose close(log);
    close.initLog();
    log.SQLSetup();

    Modem modem(device_);

    // Interruption on: what siginterrupt(sig, 1) does, without its deprecated
    // call. The handlers were installed without restart; this keeps it so.
    for (int sig : {SIGALRM, SIGHUP, SIGUSR1, SIGPIPE, SIGSEGV}) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_RESTART)) {
            current.sa_flags &= ~SA_RESTART;
            sigaction(sig, &current, nullptr);
        }
    }

    // In service, every wait for a lock before the call ends when the daemon
    // shuts down (its pipe says so only while it writes nothing else).
    lockWaitShutdown = [this] { return shuttingDown(); };

    for (;;) {
        for (;;) {
            result_ = static_cast<int>(read(readFd_, &code_, 1));
            if (result_ == 1)
                break;
            if (result_ == -1 && errno == EINTR)
                continue;
            throw GenericFailed(EX_CHILD_DIE, "Parent shut down, child exiting");
        }
        if (code_ != SRV_TRANSMIT) {
            badCommand();
            continue;
        }
        serve(log, close, modem);
    }
}

// What one transaction holds beyond its line, and lets go of however it ends.
// Each step that takes something puts it here; the line itself is released
// by the step that answers, in the order the answer needs.
struct Child::Transaction {
    Transaction(Child &c, Log &l, BatchClose &b, merchantInfo &i, std::string m)
        : child(c), log(l), close(b), info(i), merchant(std::move(m)), batchTaken(i.totals->batch_number)
    {
    }
    // In this order: the close's archive room (a no-op when the close's
    // recording gave it back already), the close's lock on the batch, the
    // void's share of the batch, and last the void's hold on its record,
    // which the share kept a close from overtaking.
    ~Transaction()
    {
        close.drop();
        close.giveArchiveRoom();
        batch.reset();
        child.batchShared_ = false;
        share.reset();
        child.releaseVoid();
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    Child &child;
    Log &log;
    BatchClose &close;
    merchantInfo &info;
    const std::string merchant;
    // Every recorded close moves the batch number on; a void checks that none
    // came between its share of the batch and its check.
    int32_t batchTaken;
    std::optional<Log::BatchShare> share;  // a void's, from before its line
    std::optional<Log::BatchLock> batch;   // a close's, from before its line
};

void Child::serve(Log &log, BatchClose &close, Modem &modem)
{
    merchantInfo *info = checkRequest(log);
    if (!info)
        return;
    Transaction t(*this, log, close, *info,
                  std::string(segment_->merchant, strnlen(segment_->merchant, sizeof segment_->merchant)));
    if (!shareBatch(t) || !takeLine(t, modem) || !settleBeforeCall(t, modem) || !dial(modem))
        return;
    call(t, modem);
    bool unmarked = markVoid(t);
    if (cancelFlag() == 1) {
        answerCancelled(t, modem, unmarked);
        return;
    }
    if (!unmarked)
        record(log, close);
    // The books hold what the client is about to hear: should this device
    // end before its answer, the daemon tells it.
    reinterpret_cast<DeviceSegment *>(segment_)->progress = DEVICE_RECORDED;
    t.batch.reset();  // the batch is whole again before the client hears
    if (pipeSignal)
        throw GenericFailed(EX_PIPE_FAILED, serverDied);
    answer(CHLD_RESULT);
    fixtty();
    modem.reset();
    modem.hangup();
    release(modem);
}

merchantInfo *Child::checkRequest(Log &log)
{
    auto *seg = reinterpret_cast<DeviceSegment *>(segment_);
    const transaction &rq = *segment_;

    // The cancel is the daemon's to clear when it hands the request over: a
    // client gone before this device began has left it set.
    std::memset(replyText_, 0, sizeof seg->reply_text);
    seg->reply_code = 'F';
    // A plug-in writes only some fields of the host's reply, and Log records all
    // of them: nothing of the previous transaction may go into this record.
    std::memset(hostReply_, 0, sizeof *hostReply_);

    if (*protocolItem_ == 1 && (rq.command == CMD_REFUND || rq.command == CMD_RESERVE) && rq.auth[0] == 0) {
        std::strcpy(replyText_, "Need an auth value");
        answer(CHLD_RESULT);
        return nullptr;
    }

    // Routing sends only merchants of this protocol, whose files init opened;
    // one without them is refused before the line is taken.
    std::string merchant(rq.merchant, strnlen(rq.merchant, sizeof rq.merchant));
    auto found = log.merchantInfoMap_.find(merchant);
    if (found == log.merchantInfoMap_.end()) {
        syslog(LOG_ERR, "Child::run(): merchant %s has no files for protocol %s", merchant.c_str(),
               protocol_.c_str());
        std::strcpy(replyText_, "Merchant not set up for this clearing house");
        answer(CHLD_RESULT);
        return nullptr;
    }
    return &found->second;
}

bool Child::shareBatch(Transaction &t)
{
    // Both are taken before the line is waited for, so that no device holds
    // its line while it waits for a batch, nor a batch while it waits for a
    // line another program holds, unless it is the batch's own close.
    //
    // One batch at a time: from before the plug-in reads the batch until it
    // is archived and reset, no record enters or leaves it. The close waits
    // for the voids that hold a share; its client's leaving ends the wait.
    // It takes the merchant only once it has its line (settleBeforeCall).
    if (segment_->command == CMD_SETTLE) {
        t.batch.emplace(t.info.successFd, LockWait{[] { return cancelFlag() == 1; }, kBatchWait});
        if (t.batch->held())
            return true;
        int error = t.batch->error();
        t.batch.reset();
        batchRefused(t, error, nullptr);
        return false;
    }
    // A host that closes whatever it has approved would close a transaction
    // that reached it during a close of its merchant, while the close
    // archives the batch it took before its call: no transaction of the
    // merchant goes to such a host while a close runs, and a close waits for
    // those in flight, as for the voids. The wait comes before the line, as
    // a close's does; the client's leaving and the shutdown end it.
    if (segment_->command != CMD_VOID && segment_->command != CMD_SETTLE && closesWhatItApproved(protocol_))
        return waitForClose(t);
    // A void's batch is the one it holds its share of. The daemon routes no
    // close of the merchant that came after the void until the void has told
    // it holds its share (CHLD_ACKCOM), and refuses a void beside a close that
    // came before it; so that batch is the one the void came in.
    if (segment_->command != CMD_VOID)
        return true;
    t.share.emplace(t.info.successFd);
    if (t.share->error() == EAGAIN) {
        std::strcpy(replyText_, "Batch close in progress");
        answer(CHLD_RESULT);
        return false;
    }
    batchShared_ = t.share->held();
    t.batchTaken = t.info.totals->batch_number;
    if (batchShared_)
        answer(CHLD_ACKCOM);
    return true;
}

bool Child::closesWhatItApproved(const std::string &protocol)
{
    // vesk's record 81 closes the merchant's batch as its host holds it;
    // calvora's close sends its items, and kiv's makes no call.
    return protocol == "vesk";
}

bool Child::waitForClose(Transaction &t)
{
    t.share.emplace(t.info.successFd);
    if (t.share->held())
        return true;
    if (t.share->error() == EAGAIN) {
        syslog(LOG_ERR, "Transaction of merchant %s waits for its batch close", t.merchant.c_str());
        t.share.reset();
        t.share.emplace(t.info.successFd,
                        LockWait{[this] { return cancelFlag() == 1 || shuttingDown(); }, kBatchWait});
        if (t.share->held())
            return true;
    }
    int error = t.share->error();
    t.share.reset();
    // Told by what ended the wait, whichever error the wait gave for it.
    if (cancelFlag() == 1) {
        cancelFlag() = 0;
        syslog(LOG_ERR, "Client/Server cancelled transaction while waiting for the batch close of merchant %s.",
               t.merchant.c_str());
        std::strcpy(replyText_, "Client cancelled transaction");
        answer(CHLD_ACKCAN);
        return false;
    }
    if (shuttingDown()) {
        std::strcpy(replyText_, kShuttingDown);
    } else {
        if (error == ETIMEDOUT)
            syslog(LOG_ERR, "Batch close of merchant %s still in progress after %ld seconds: transaction not sent",
                   t.merchant.c_str(), static_cast<long>(kBatchWait.count()));
        else
            syslog(LOG_ERR, "Couldn't wait for the batch close of merchant %s (%s): transaction not sent",
                   t.merchant.c_str(), std::strerror(error));
        std::strcpy(replyText_, "Batch close in progress");
    }
    answer(CHLD_RESULT);
    return false;
}

void Child::batchRefused(Transaction &t, int error, Modem *modem)
{
    auto *seg = reinterpret_cast<DeviceSegment *>(segment_);
    char code = CHLD_RESULT;
    if (error == ECANCELED) {
        cancelFlag() = 0;
        std::strcpy(replyText_, "Client cancelled transaction");
        code = CHLD_ACKCAN;
    } else if (error == ESHUTDOWN) {
        std::strcpy(replyText_, kShuttingDown);
    } else {
        std::snprintf(replyText_, sizeof seg->reply_text, "Couldn't lock the files of merchant %s for settlement (%s)",
                      t.merchant.c_str(), std::strerror(error));
        syslog(LOG_ERR, "%s", replyText_);
    }
    if (modem)
        refuse(*modem, code);
    else
        answer(code);
}

bool Child::takeLine(Transaction &t, Modem &modem)
{
    auto *seg = reinterpret_cast<DeviceSegment *>(segment_);
    // The line may be held by another program: wait for it, once a second,
    // until it is free or the client leaves.
    for (;;) {
        try {
            modem.lock();
            modem.ttyOpen();
            break;
        } catch (const Modem::LineFault &e) {
            // No other program has the line: waiting would not mend it.
            syslog(LOG_ERR, "Caught(%s): %s.", e.part(), e.why().c_str());
            std::snprintf(replyText_, sizeof seg->reply_text, "%s", e.why().c_str());
            release(modem);
            answer(CHLD_RESULT);
            return false;
        } catch (const GenericFailed &e) {
            syslog(LOG_ERR, "Caught(device busy/in use): %s.", e.why().c_str());
            if (cancelFlag() != 1)
                sleep(1);  // the cancel signal ends it early
            bool gone = cancelFlag() == 1;
            if (gone || shuttingDown()) {
                if (gone) {
                    cancelFlag() = 0;
                    syslog(LOG_ERR, "Client/Server cancelled transaction while waiting for the line.");
                    std::strcpy(replyText_, "Client cancelled transaction");
                } else {
                    std::strcpy(replyText_, kShuttingDown);
                }
                release(modem);
                // Nothing of the batch is held once the daemon sees the device idle.
                t.batch.reset();
                batchShared_ = false;
                t.share.reset();
                answer(gone ? CHLD_ACKCAN : CHLD_RESULT);
                return false;
            }
        }
    }
    std::snprintf(segvLockPath, sizeof segvLockPath, "%s", modem.lockFile().c_str());
    segvLockHeld = 1;

    adjtty();
    return true;
}

bool Child::settleBeforeCall(Transaction &t, Modem &modem)
{
    auto *seg = reinterpret_cast<DeviceSegment *>(segment_);
    const transaction &rq = *segment_;
    merchantInfo &info = t.info;
    Log &log = t.log;

    // The close holds the batch's records since before its line; with the
    // line it takes the merchant too, before the plug-in reads the batch.
    if (rq.command == CMD_SETTLE && !t.batch->takeMerchant(LockWait{[] { return cancelFlag() == 1; }, kBatchWait})) {
        batchRefused(t, t.batch->error(), &modem);
        return false;
    }

    // A close past its commit point whose device ended before its archive,
    // or whose archive failed, takes its batch out of the live logs first.
    // Nothing passes it: the host never gets a transaction while the logs
    // hold a batch it closed.
    switch (t.close.finishPending(t.merchant, info, LockWait{[] { return cancelFlag() == 1; }, kBatchWait})) {
    case BatchClose::Pending::none:
        break;
    case BatchClose::Pending::cancelled:
        cancelFlag() = 0;
        syslog(LOG_ERR, "Client/Server cancelled transaction while waiting for the last batch close of merchant %s",
               t.merchant.c_str());
        std::strcpy(replyText_, "Client cancelled transaction");
        refuse(modem, CHLD_ACKCAN);
        return false;
    case BatchClose::Pending::shutdown:
        std::strcpy(replyText_, kShuttingDown);
        refuse(modem, CHLD_RESULT);
        return false;
    case BatchClose::Pending::refused:
        syslog(LOG_ERR, "Last batch close of merchant %s not archived, transaction not sent", t.merchant.c_str());
        std::strcpy(replyText_, "Last batch close not archived, transaction not sent");
        refuse(modem, CHLD_RESULT);
        return false;
    }
    if (rq.command == CMD_SETTLE && info.totals->sale_count == 0 && info.totals->return_count == 0) {
        std::strcpy(replyText_, "No transactions to settle");
        refuse(modem, CHLD_RESULT);
        return false;
    }
    if (rq.command == CMD_VOID && checkVoid(info.successFd, info.totals, t.batchTaken) == -1) {
        // A client that left while the check waited for the merchant is
        // answered as gone; nothing was sent.
        if (cancelFlag() == 1) {
            cancelFlag() = 0;
            std::strcpy(replyText_, "Client cancelled transaction");
            refuse(modem, CHLD_ACKCAN);
            return false;
        }
        refuse(modem, CHLD_RESULT);
        return false;
    }
    // The host is not called for what the merchant's books could not take.
    std::string full;
    bool room = Log::posts(rq.command)       ? log.reserveRecordRoom(info, full)
                : rq.command == CMD_SETTLE ? t.close.takeArchiveRoom(info, full)
                                           : true;  // nothing written to the merchant's files
    if (!room) {
        syslog(LOG_ERR, "%s (merchant %s)", full.c_str(), t.merchant.c_str());
        std::snprintf(replyText_, sizeof seg->reply_text, "%s", full.c_str());
        refuse(modem, CHLD_CANCEL);
        return false;
    }
    // Nor for a record without its sequence number. Other commands take one
    // too, but use none: they go on without.
    std::string noKey;
    bool drawn = log.drawKey(noKey);
    seg->sequence_number = drawn ? log.key() : -1;
    if (!drawn) {
        syslog(LOG_ERR, "No sequence number (%s), merchant %s", noKey.c_str(), t.merchant.c_str());
        if (Log::posts(rq.command)) {
            std::snprintf(replyText_, sizeof seg->reply_text, "No sequence number, transaction not sent: %s",
                          noKey.c_str());
            refuse(modem, CHLD_RESULT);
            return false;
        }
    }
    return true;
}

bool Child::dial(Modem &modem)
{
    auto *seg = reinterpret_cast<DeviceSegment *>(segment_);
    const transaction &rq = *segment_;
    bool dialIt = !((rq.command == CMD_REFUND && *dialRefund_ == 0) ||
                    (rq.command == CMD_VOID && *dialVoid_ == 0) ||
                    (rq.command == CMD_SETTLE && *dialSettle_ == 0));
    // A shutdown gives a device the time of the call it was handed, not
    // that of waits nobody can bound (another program holding the
    // merchant's files, a void's call ahead of a close): every wait before
    // the call ends when the shutdown begins, and a call that has not begun
    // by now does not begin, so that it cannot be ended between the host's
    // booking and its record.
    if (shuttingDown()) {
        std::strcpy(replyText_, kShuttingDown);
        seg->reply_code = 'F';
        refuse(modem, CHLD_RESULT);
        return false;
    }
    if (dialIt) {
        connected_ = 0;
        for (int attempt = 0; attempt < redial; ++attempt) {
            result_ = modem.dial();
            if (result_ == 0) {
                connected_ = 1;
                break;
            }
            if (cancelFlag() == 1)
                break;  // answered below, as a cancel after the dial is
            modem.hangup();
        }
        if (!connected_ && cancelFlag() != 1) {
            switch (result_) {
            case -3:
                syslog(LOG_ERR, "%s Timed out while dialing", device_.c_str());
                break;
            case -2:
                syslog(LOG_ERR, "%s was BUSY", protocol_.c_str());
                break;
            case -1:
                syslog(LOG_ERR, "%s had a read/write error", device_.c_str());
                break;
            default:
                break;
            }
            std::strcpy(replyText_, "Error dialing clearing house");
            seg->reply_code = 'F';
            refuse(modem, CHLD_RESULT, true);
            return false;
        }
    }

    // The host never sees what the client left before the call, whatever
    // the dial made of the cancel.
    if (cancelFlag() == 1) {
        cancelFlag() = 0;
        syslog(LOG_ERR, "Client/Server cancelled transaction while dialing.");
        std::strcpy(replyText_, "Client died while dialing clearing house");
        seg->reply_code = 'F';
        refuse(modem, CHLD_ACKCAN, dialIt);
        return false;
    }
    return true;
}

void Child::call(Transaction &t, Modem &modem)
{
    const transaction &rq = *segment_;
    dslEntry entry = rq.command == CMD_SETTLE ? settle_ : transmit_;
    // A close is noted on disk from right before the byte that commits it at
    // the host (the plug-in's commit hook) and, with its verdict, as soon as
    // the plug-in returns, so that its archive survives the device and a
    // close the host never took changes nothing.
    if (rq.command == CMD_SETTLE)
        t.close.arm(t.merchant, t.info);
    // From here the host may have the request: a device that ends before it
    // has recorded the outcome leaves it unknown to its client.
    reinterpret_cast<DeviceSegment *>(segment_)->progress = DEVICE_IN_CALL;
    dslResult_ = entry(segment_, modem.getFd(), t.info.totals, t.info.successFd);
    if (rq.command == CMD_SETTLE)
        t.close.returned(commitHook_ != nullptr, cancelFlag() == 1 && dslResult_ == -2, *dialSettle_ != 0);
    lastTime_ = static_cast<int>(std::time(nullptr));
    hostReply_->time = lastTime_;
    if (pipeSignal)
        throw GenericFailed(EX_PIPE_FAILED, serverDied);
}

bool Child::markVoid(Transaction &t)
{
    auto *seg = reinterpret_cast<DeviceSegment *>(segment_);
    const transaction &rq = *segment_;
    // A void the host approved but that cannot be marked is told as approved
    // like any other; its record is entered by hand, and no SQL row is
    // changed by a position that is not a key.
    if (!(rq.command != CMD_SETTLE && seg->reply_code == 'S' && rq.command == CMD_VOID))
        return false;
    std::string hostText(replyText_, strnlen(replyText_, sizeof seg->reply_text));
    // The bookkeeping leaves its reason here, or none when a system call
    // failed: the host's text must not pass for it.
    std::memset(replyText_, 0, sizeof seg->reply_text);
    errno = 0;
    int marked = successVoid(t.info.totals, t.info.successFd);
    int err = errno;
    std::string why(replyText_, strnlen(replyText_, sizeof seg->reply_text));
    // The client hears the host's text either way.
    std::memset(replyText_, 0, sizeof seg->reply_text);
    std::memcpy(replyText_, hostText.data(), hostText.size());
    if (marked == 0)
        return false;
    serious("the merchant's files",
            "VOID transaction successful, but void logging was unsuccessful: " +
                (!why.empty() ? why : err ? std::string(std::strerror(err)) : std::string("unknown cause")),
            "line " + tolv::printable(tolv::maskField(
                          std::string_view(rq.position, strnlen(rq.position, sizeof rq.position)))));
    return true;
}

void Child::answerCancelled(Transaction &t, Modem &modem, bool unmarked)
{
    auto *seg = reinterpret_cast<DeviceSegment *>(segment_);
    const transaction &rq = *segment_;
    cancelFlag() = 0;
    // The clearing house has what it approved: the merchant's files must
    // agree with it even though nobody waits for the answer. A batch close
    // that the cancel did not interrupt may have been closed by the host
    // whatever its verdict, so it is recorded as if the client had stayed.
    if (!unmarked && (seg->reply_code == 'S' || (rq.command == CMD_SETTLE && dslResult_ != -2))) {
        record(t.log, t.close);
        if (pipeSignal)
            throw GenericFailed(EX_PIPE_FAILED, serverDied);
    }
    t.batch.reset();
    std::strcpy(replyText_, "Client cancelled transaction");
    fixtty();
    modem.hangup();
    modem.reset();
    release(modem);
    answer(CHLD_ACKCAN, "Server died");
}

bool Child::shuttingDown() const
{
    // The daemon writes nothing to a device in service: its pipe readable
    // means the daemon has closed it.
    pollfd p{readFd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

void Child::answer(char code, const char *failure)
{
    code_ = code;
    ssize_t n;
    while ((n = write(writeFd_, &code_, 1)) == -1 && errno == EINTR && !pipeSignal) {
    }
    if (n != 1)
        throw GenericFailed(EX_PIPE_FAILED, pipeSignal || errno == EPIPE ? serverDied : failure);
}

void Child::release(Modem &modem)
{
    segvLockHeld = 0;
    modem.release();
}

void Child::refuse(Modem &modem, char code, bool hangup)
{
    fixtty();
    if (hangup)
        modem.hangup();
    modem.reset();
    release(modem);
    answer(code);
}

void Child::record(Log &log, BatchClose &close)
{
    const transaction &rq = *segment_;
    // The key drawn before the call.
    auto keyText = [&] {
        return rq.command == CMD_VOID
                   ? tolv::printable(tolv::maskField(std::string_view(rq.position, strnlen(rq.position, sizeof rq.position))))
                   : std::to_string(log.key());
    };
    try {
        close.logDrawn('N');
        return;
    } catch (const Log::WriteFailed &e) {
        serious("the merchant's files", e.why(), keyText());
        return;
    } catch (const Log::SQLFailed &e) {
        std::string key = keyText();
        // The statement may have been carried out all the same (a server
        // gone while it worked on it): the row is looked for before it is
        // entered, by what the back end stores it under.
        std::string lookFor;
        if (rq.command == CMD_VOID) {
            lookFor = "transaction_code D at keynum " + key + " in table success";
        } else if (reinterpret_cast<DeviceSegment *>(segment_)->reply_code == 'S') {
            lookFor = "keynum " + key + " in table success";
        } else {
            sqlrow::Stamp when(hostReply_->time);
            lookFor = "merchant " + tolv::printable(rq.merchant) + ", date " + when.date + " and time " + when.time +
                      " in table fail";
        }
        // A database's message may quote the statement, card number and all.
        serious("the SQL database", tolv::maskCardNumbers(e.why()), key, lookFor);
    }
}

void Child::serious(const char *where, const std::string &why, const std::string &key, const std::string &lookFor)
{
    // The host's verdict stands and its client hears it; what the books
    // lack is entered by hand from this line.
    auto *seg = reinterpret_cast<DeviceSegment *>(segment_);
    const transaction &rq = *segment_;
    std::time_t when = hostReply_->time;
    struct tm tm {};
    char date[32] = "";
    if (localtime_r(&when, &tm))
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::string card(rq.cardnum, strnlen(rq.cardnum, sizeof rq.cardnum));
    std::string lead = lookFor.empty() ? std::string("not recorded in ") + where + " (" + tolv::printable(why) + ")."
                                       : std::string("perhaps not recorded in ") + where + " (" +
                                             tolv::printable(why) + "). The row may already be stored: look for " +
                                             lookFor + " before entering it.";
    syslog(LOG_ERR,
           "SERIOUS: %s Enter by hand: device %s, merchant %s, command %c, reply code %c, "
           "amount %s, card %s, authorization %s, reference %s, sequence number %s, date %s",
           lead.c_str(), device_.c_str(), tolv::printable(rq.merchant).c_str(), 'A' + rq.command,
           seg->reply_code & 0xff, tolv::printable(rq.amount).c_str(), tolv::printable(tolv::maskCard(card)).c_str(),
           tolv::printable(hostReply_->authorization).c_str(), tolv::printable(hostReply_->rrn).c_str(), key.c_str(),
           date);
}

void Child::badCommand()
{
    syslog(LOG_ERR, "Child::badCommand():%d", static_cast<int>(static_cast<signed char>(code_)));
    cancel("Received bad command");
}

void Child::cancel(const char *reason)
{
    std::memset(cancelBuf_, 0, sizeof cancelBuf_);
    cancelBuf_[0] = CHLD_CANCEL;
    std::snprintf(replyText_, sizeof(DeviceSegment::reply_text), "%s", reason);
    ssize_t n;
    while ((n = write(writeFd_, cancelBuf_, 1)) == -1 && errno == EINTR && !pipeSignal) {
    }
    if (n != 1)
        throw GenericFailed(EX_PIPE_FAILED, serverDied);
}

void Child::adjtty()
{
    tcgetattr(0, &savedTty_);
    tty_ = savedTty_;
    tty_.c_lflag &= ~(ISIG | ICANON | ECHO);
    tty_.c_cflag = CS7 | PARENB | HUPCL | CLOCAL;
    tty_.c_iflag &= ~(ICRNL | IXON | IXANY);
    tty_.c_oflag &= ~(OPOST | ONLCR);
    tcsetattr(0, TCSANOW, &tty_);
}

void Child::fixtty()
{
    tcsetattr(0, TCSANOW, &savedTty_);
}

void Child::hupHandler(int)
{
    // Only interrupts the blocked call.
}

void Child::child_segv_handler(int)
{
    // Neither returns into the faulting code nor unwinds its stack.
    if (segvLockHeld)
        unlink(segvLockPath);
    if (segvLogFd != -1 && segvMessageLen > 0)
        send(segvLogFd, segvMessage, segvMessageLen, MSG_NOSIGNAL);
    _exit(255);
}

void Child::usr1Handler(int)
{
    if (USR1)
        cancelFlag() = 1;
    Modem::expired_ = 1;
    alarm(0);
}

void Child::pipeHandler(int)
{
    pipeSignal = 1;
}

void Child::alrmHandler(int)
{
    // The blocked call fails with EINTR; a wait between two reads sees the mark.
    Modem::expired_ = 1;
}

void childTerminate()
{
    syslog(LOG_ERR, "(child) Unhandled exception caught");
    std::exit(-1);
}
