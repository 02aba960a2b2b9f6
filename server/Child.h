// A device process: the worker that owns one modem line, serves one
// transaction at a time through its clearing house's plug-in and records the
// outcome through Log.
#pragma once

#include <csignal>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>

#include "records.h"

class BatchClose;
class Log;
class Modem;

// Entry functions of a plug-in: segment base, line, merchant totals, success log.
using dslEntry = int (*)(transaction *, int, totals *, int);

class Child {
public:
    explicit Child(const std::string &device);
    // A worker over a given segment, with no plug-in, pipes or line: what the
    // void bookkeeping needs, and all it needs, to run on its own.
    explicit Child(DeviceSegment *segment);
    ~Child()
    {
        if (handle_)
            dlclose(handle_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void signal();
    void loadDSL();
    [[noreturn]] void run();

    // Before dialling: 0 when the void named by `position` may go on, -1 with
    // the reason (if any) in reply_text. `batch` is the merchant's batch
    // number when the device took the void: the position names a line of
    // that batch only.
    int checkVoid(int successFd, const totals *t, int32_t batch);
    // After an approved void: marks the line 'D', reverses its totals and puts
    // its key into `position`; 0, or -1 with the reason in reply_text.
    int successVoid(totals *t, int successFd);

    void adjtty();
    void fixtty();
    void badCommand();
    void cancel(const char *reason);

    static void hupHandler(int sig);
    static void child_segv_handler(int sig);
    static void usr1Handler(int sig);
    static void pipeHandler(int sig);
    static void alrmHandler(int sig);

    // The cancel_flag byte of this process's own segment (base + 444).
    static char *USR1;

    // The dial attempts of a transaction on `device`, as its device process
    // reads them.
    static int redialOf(const std::string &device);
    // Whether the host of `protocol` closes with a batch close whatever it
    // has approved of the merchant, whichever line it came in on.
    static bool closesWhatItApproved(const std::string &protocol);

private:
    // One transaction, from SRV_TRANSMIT to the answer and the line's release:
    // the steps below in their order. A step that returns false has answered.
    void serve(Log &log, BatchClose &close, Modem &modem);
    // What a transaction holds beyond its line, let go of in one place.
    struct Transaction;
    // Clears the outcome of the last transaction; the merchant's files, or
    // nullptr once a request that cannot go on is answered.
    merchantInfo *checkRequest(Log &log);
    // A void's share of the batch (told to the daemon), or a close's lock on
    // it, taken before the line is waited for.
    bool shareBatch(Transaction &t);
    // A transaction's share of the batch, for a host that closes whatever
    // it has approved: waits for a close of the merchant to end; false once
    // answered.
    bool waitForClose(Transaction &t);
    // Answers a close whose wait for the batch or the merchant ended with
    // `error` (ECANCELED: its client left; ESHUTDOWN: the shutdown began);
    // the line too, when it has one.
    void batchRefused(Transaction &t, int error, Modem *modem);
    // Waits for the line and opens it; the client's leaving ends the wait.
    bool takeLine(Transaction &t, Modem &modem);
    // What must hold before the host is called: no close left unarchived, a
    // void's record, the room for what will be written, and the sequence
    // number.
    bool settleBeforeCall(Transaction &t, Modem &modem);
    // Dials when the command calls for it; a cancel meanwhile ends here.
    bool dial(Modem &modem);
    // Whether the daemon has closed this device's pipe: it is shutting down.
    bool shuttingDown() const;
    // The plug-in's call to the host; a close to be recorded is noted.
    void call(Transaction &t, Modem &modem);
    // Marks an approved void's record; true when it could not be.
    bool markVoid(Transaction &t);
    // A client that left during the call: records what the host has, and
    // acknowledges the cancel.
    void answerCancelled(Transaction &t, Modem &modem, bool unmarked);
    // Writes the code byte to the server; `failure` is the text raised when the
    // write fails for another reason than a closed pipe.
    void answer(char code, const char *failure = "Server died. Child exiting");
    // Closes the line and removes its lock file.
    void release(Modem &modem);
    // Ends a transaction that goes no further than the open line: restores
    // standard input, hangs up when asked, resets and releases the line, and
    // answers `code` with what reply_text holds.
    void refuse(Modem &modem, char code, bool hangup = false);
    // BatchClose::logDrawn, except that a log write or SQL statement that fails ends
    // neither the transaction nor the device: it is logged with what is
    // needed to enter the outcome by hand.
    void record(Log &log, BatchClose &close);
    // The SERIOUS line of an outcome the host gave that the books lack: where
    // it is missing, why, and the key (or void position) to enter it by;
    // with `lookFor`, what to look for first, as the record may be there.
    void serious(const char *where, const std::string &why, const std::string &key,
                 const std::string &lookFor = "");
    // Lets go of the record that checkVoid held, if any.
    void releaseVoid();

    void *handle_;
    dslEntry transmit_;
    dslEntry settle_;
    int *dataBits_;
    int *stopBits_;
    int *parity_;
    int *voids_;
    int *dialVoid_;
    int *dialRefund_;
    int *dialSettle_;
    int *authRefund_;
    int *version_;
    int *protocolItem_;
    int (**commitHook_)(int) = nullptr;  // the plug-in's commit hook, if it has one
    transaction *segment_;    // the DeviceSegment base; request comes first
    char *replyText_;         // base + 312
    hostReply *hostReply_;    // base + 448
    struct stat stat_;        // the success log's status, for the void bookkeeping
    struct termios tty_;      // working settings of standard input
    struct termios savedTty_; // settings restored by fixtty
    struct sigaction action_;
    int redial;
    char connected_;
    std::string loadError_;
    std::string device_;
    std::string protocol_;
    std::string libName_;
    char code_;               // last byte read from or written to the server
    char cancelBuf_[256];
    int readFd_;              // read end of toChild
    int writeFd_;             // write end of fromChild
    int result_;              // the wait for the server's byte, then the last dial
    int dslResult_;           // the plug-in entry's result, kept only
    int lastTime_;            // time stamp of the last plug-in return
    bool batchShared_ = false; // the void in hand took its share of the batch
    int voidFd_ = -1;         // the success log whose record a void holds,
    off_t voidLetter_ = -1;   // and the offset of that record's letter
};

// The daemon's own text for a request it ends at shutdown before its call.
inline constexpr char kShuttingDown[] = "Server shutting down; transaction not processed";

// Terminate handler of a device process.
void childTerminate();
