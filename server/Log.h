// A device process's record of finished transactions: per merchant of its
// protocol a success log, an errors log and a mapped totals record, and the
// SQL copies. The batch close (BatchClose.h) uses them; they never call it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

#include "GlobalIPC.h"
#include "SQL.h"
#include "rangeLock.h"
#include "exceptions.h"
#include "records.h"

class Log {
public:
    Log(transaction *segment, const std::string &protocol, const std::string &device);
    ~Log();
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    // Opens the three files of every merchant of the protocol and maps the
    // totals. `held`, when given, is called for each merchant whose lock
    // init holds once its files are open, before it lets go of the lock.
    void init(const std::function<void(const std::string &merchant, merchantInfo &info)> &held = {});
    // Builds the SQL back end the configuration asks for (server/LogSQL.cpp).
    void SQLSetup();
    // Records the transaction in the segment with its outcome, under a
    // sequence number it draws itself. The batch close's part in it (a
    // pending close first, a close's own record) is BatchClose::log's.
    void log(char kind);
    // Records it under the number drawKey drew before the call (the one
    // drawn last, when that draw failed).
    void logDrawn(char kind);
    // The 22-field record of the current transaction, into logString_.
    void createfileLogString(char kind);
    // Exclusive lock on one merchant's files, held around every append, totals
    // change, void mark and reversal, and the whole batch close, so that device
    // processes serving the same merchant never interleave. It is an flock on
    // the merchant's success log, which every one of those paths has at hand.
    // An flock belongs to the open file, so taking it again through the same
    // descriptor would neither wait nor nest (its unlock would end the outer
    // hold): a nested MerchantLock only counts.
    class MerchantLock {
    public:
        // Without `wait`, a lock another process holds is not waited for:
        // held() is false.
        explicit MerchantLock(int successFd, bool wait = true);
        // Waits as `wait` says: error() is ECANCELED when the client left
        // first, ESHUTDOWN when the shutdown began, ETIMEDOUT past its limit.
        MerchantLock(int successFd, const LockWait &wait);
        ~MerchantLock();
        MerchantLock(const MerchantLock &) = delete;
        MerchantLock &operator=(const MerchantLock &) = delete;
        bool held() const { return held_; }
        int error() const { return error_; }

    private:
        int fd_;
        bool held_;
        int error_;
    };

    // A void holds its record from its check to its mark: a write lock on the
    // byte of the record's transaction letter, owned by the device's own open
    // file, so the kernel drops it when the device ends. Returns 0 when held;
    // otherwise -1 with errno, EAGAIN when another device holds the byte.
    static int holdRecord(int successFd, off_t letter);
    static void releaseRecord(int successFd, off_t letter);

    // A void's share in the current batch, from its check until it holds its
    // record: a read lock on one byte far beyond any record, which the batch
    // close's lock on the whole file covers. Taken without waiting, so a void
    // never waits for a close (error() is EAGAIN while one runs), and while it
    // is held no close begins.
    class BatchShare {
    public:
        explicit BatchShare(int successFd);
        // Waits as `wait` says for a close that runs or waits to end: the
        // share of a transaction whose host closes whatever it has approved,
        // so that none reaches that host between a close's batch end and its
        // verdict. error() is ECANCELED when `wait.gone` ended it, ETIMEDOUT
        // past its limit.
        BatchShare(int successFd, const LockWait &wait);
        ~BatchShare();
        BatchShare(const BatchShare &) = delete;
        BatchShare &operator=(const BatchShare &) = delete;
        bool held() const { return error_ == 0; }
        int error() const { return error_; }

    private:
        // One try at the share: 0, or the errno of the refusal.
        int take();

        int fd_;
        int error_;
    };

    // The whole batch close, from the plug-in's read of the batch to the
    // archive and reset: a lock on every record of the success log, taken
    // once each void in flight has marked or let go of its record, and then,
    // once the close has its line, the merchant lock. A sale approved
    // meanwhile on another device waits for the merchant and goes into the
    // next batch; a void is refused. The merchant is taken only with the
    // line: a close that waits for a line another program holds must not keep
    // the merchant's approved sales from their records.
    class BatchLock {
    public:
        // Waits for the voids in flight as `wait` says: held() once every
        // record is locked.
        BatchLock(int successFd, const LockWait &wait);
        ~BatchLock();
        BatchLock(const BatchLock &) = delete;
        BatchLock &operator=(const BatchLock &) = delete;
        // Then the merchant, as `wait` says; false with error() set.
        bool takeMerchant(const LockWait &wait);
        bool held() const { return records_; }
        int error() const { return error_; }

    private:
        int fd_;
        bool records_;
        int error_;
        std::optional<MerchantLock> merchant_;
    };

    // A log record that could not be written: nothing of it stays, and
    // nothing else of the transaction was recorded.
    class WriteFailed : public GenericFailed {
    public:
        using GenericFailed::GenericFailed;
    };
    // An SQL back end that refused the outcome: the files and the totals
    // hold it already.
    class SQLFailed : public GenericFailed {
    public:
        using GenericFailed::GenericFailed;
    };

    // Before the host is called, the merchant's files must be able to take
    // what the transaction will write there; when they cannot, `why` names it
    // for the client and the host is not called.
    //
    // A record's room is taken at once beyond the ends of both logs, which
    // keep their sizes, so that a disk that fills during the call cannot
    // refuse it; where the file system cannot allocate ahead, a look at its
    // free space stands in.
    bool reserveRecordRoom(const merchantInfo &info, std::string &why);

    // What the batch close (server/BatchClose.h) reads of the device's
    // books: the working directory (with its final slash), the protocol,
    // the device, the segment, the room taken beyond a log's end before a
    // call, and the client's text when the merchant's files have no room.
    const std::string &workingDir() const { return workingDir_; }
    const std::string &protocol() const { return protocol_; }
    const std::string &device() const { return device_; }
    DeviceSegment *segment() const { return segment_; }
    std::size_t roomBytes() const { return roomBytes_; }
    std::string noRoomText() const;
    // Whether the file system of the merchant's files has `bytes` and
    // `blocks` more blocks free, and `files` inodes; true when it cannot tell.
    static bool freeSpace(const merchantInfo &info, std::uint64_t bytes, std::uint64_t blocks, std::uint64_t files);

    // Draws the sequence number as log() does before it records: what fails
    // throws.
    void draw() { unique_ = globalIPC_.get_global_num(); }
    // Draws the sequence number of the transaction about to be sent, which
    // logDrawn() then records it under; false with the reason when none can
    // be had.
    bool drawKey(std::string &why);
    // The sequence number of the transaction drawn or logged last.
    int32_t key() const { return unique_; }
    // Whether `command` puts a record with its own key into a log.
    static bool posts(char command);

    // The totals change of an approved record with transaction letter `code`
    // (direction 1), or its exact undoing (direction -1). Sales, vouches and
    // reserves move the sale words, refunds the return words; a card index
    // outside 0..8 moves no card total. transaction_number is not touched.
    static void applyTotals(totals *t, char code, int cardIndex, int64_t amount, int direction);
    // The decimal integer at the start of a text of at most len characters
    // (leading blanks, a sign, digits); 0 when there is none.
    static int64_t amountValue(const char *text, std::size_t len);
    // The number after n. A damaged file or a very long life may hold the
    // largest value; the count then starts again at 1 rather than overflow.
    static int32_t following(int32_t n);
    // Writes all of buf at the current offset; a short write goes on with the rest.
    static bool writeAll(int fd, const char *buf, std::size_t len);

    std::map<std::string, merchantInfo> merchantInfoMap_;
    std::set<SQL *> sqlSet_;
    // Local time source of the batch close's archive name.
    std::function<std::time_t()> clock_;

private:
    void post(char kind, int targetFd);
    // log() and logDrawn(): `draw` draws the number once the merchant is known.
    void logWith(char kind, bool draw);
    void appendRecord(int fd);
    // Runs one call of an SQL back end; what it throws becomes SQLFailed.
    template <typename Call>
    void toSQL(Call call);

    DeviceSegment *segment_;
    std::string protocol_;
    std::string device_;
    std::string workingDir_;
    merchantInfo current_;
    std::string logString_;
    int32_t unique_;
    GlobalIPC globalIPC_;
    // Bytes taken beyond a log's end before a call: one record for each
    // device of the protocol, which may all be about to append to one log.
    std::size_t roomBytes_ = 0;
};
