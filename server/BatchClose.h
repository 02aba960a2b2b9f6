// A batch close's own room: its note, its archive in the merchant's folder,
// and the start of the next batch.
//
// The batch a close takes is what the merchant's logs and totals hold when
// the close takes the batch lock, before its call: its end is both logs'
// lengths and the totals then. Whatever is posted after that end belongs to
// the next batch, however the close ends: completing a close archives
// exactly its batch, keeps the records after it live, and carries their
// totals into the next batch.
//
// The note, "<working dir>/.<merchant>.<protocol>.close", is replaced whole
// at every change (replaceFile). One line: its state, the host's reply code,
// the archive's name in the merchant's folder, the batch end (success and
// errors lengths), the closed batch's fifteen totals words and the CRC-32 of
// all that, in eight hex digits. It is read strictly: only what this system
// wrote (the same bytes, the sum right), for the live batch, within the
// logs and the live totals, naming an archive of its own; anything else is
// named damaged and left to the operator. States:
//
//   sending   written just before the first byte that commits the close at
//             the host (vesk's record 81, calvora's 70 record after the
//             upload); the verdict is not read yet
//   answered  the commit point was reached and the verdict read
//   carrying  the archive is made, and what follows the batch end (records
//             and totals) is kept whole in "<working dir>/.<merchant>.
//             <protocol>.rest"; the live logs and totals are set from it
//
// No note: no close is pending. The device that closes writes the note
// ("sending" from the plug-in's commit hook, "answered" when the plug-in
// returns) while it holds the batch lock, and completes and removes it when
// it records the close; a close that never reached its commit point changes
// nothing and leaves no note. A note its device did not complete (the device
// ended, or the archive failed) is completed by whoever holds the merchant's
// lock next with the note still there: a transaction of the merchant before
// its call (which never passes it: it waits, or is refused) or before its
// posting, or a device's start. A note still "sending" lost its verdict:
// its device ended, or the plug-in returned past the commit point without
// reporting a verdict read (the line failed or went silent, the limit ran
// out). Either way its batch is archived as a refused close, so that it is
// never sent twice, and one line tells the operator, with the batch's
// figures, what to do for that protocol. A close that never reached its
// commit point removes its note, or marks it "withdrawn" when it cannot: a
// withdrawn note is removed by whoever finds it, and is never archived.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "rangeLock.h"
#include "records.h"

class Log;

class BatchClose {
public:
    explicit BatchClose(Log &log) : log_(log) {}
    ~BatchClose();
    BatchClose(const BatchClose &) = delete;
    BatchClose &operator=(const BatchClose &) = delete;

    // Log::init, once what a device that ended in a close left is cleared:
    // its archive room, and each merchant's pending close, completed under
    // the lock init holds (a merchant another process holds is left to its
    // next transaction).
    void initLog();
    // Log::log and Log::logDrawn with the close's part in them: a record
    // posted under the merchant's lock first lets a close that ended
    // unfinished take its batch; one that cannot be completed keeps its batch
    // end and the record goes after it, into the next batch, unless the close
    // is setting the logs from what follows it (Log::WriteFailed). A close's
    // own outcome is recorded (record()) after the log's part.
    void log(char kind);
    void logDrawn(char kind);

    // Before the plug-in's call of a close, under the batch lock: takes the
    // batch's end and lets the commit hook note it.
    void arm(const std::string &merchant, const merchantInfo &info);
    // The plug-in's hook around the first byte that commits a close at the
    // host: stage 0 right before it writes the note "sending" (non-zero when
    // it cannot: the byte must not be sent), stage 1 once the byte is out,
    // stage 2 when the host let go of it and wants the batch again.
    // Outside an armed close's call it does nothing.
    static int commit(int stage);
    // The plug-in's hook once it has read the host's verdict on the close
    // after its commit point; `hostNet` the host's net amount of what it
    // closed, -1 when its verdict carries none.
    static void verdict(long long hostNet);
    // After the plug-in's call of an armed close. `hooked`: the plug-in
    // reports its commit point; `interrupted`: the client's leaving ended the
    // call (entry result -2). A close past its commit point (or whose host
    // approved it) is noted "answered", or stays "sending" when its verdict
    // was not read; one that never reached it is withdrawn, and its
    // recording then changes nothing. `called`: the host was dialled; a close
    // without a call whose note cannot be kept fails and changes nothing.
    void returned(bool hooked, bool interrupted, bool called = true);
    // Notes the verdict in the segment as "answered" for a close that was
    // not armed (its batch end taken now).
    void note();
    // Records the close in the segment: archives its batch and starts the
    // next, or logs what is left undone.
    void record(const std::string &merchant, const merchantInfo &info);

    // Forgets the close in hand once its transaction is over, recorded or not.
    void drop();
    // Whether the merchant's pending close is setting the live logs from
    // what follows its batch: nothing may be appended to them meanwhile.
    bool carrying(const std::string &merchant) const;

    // A close's archive room, for the copies of the merchant's files, is held
    // in a file of the device's own in the working directory (or, where the
    // file system cannot allocate ahead, looked for as free space). It is
    // given back by the close's recording just before it copies, by the
    // transaction however else it ends, and at the latest when the close goes.
    bool takeArchiveRoom(const merchantInfo &info, std::string &why);
    void giveArchiveRoom();
    // Removes the archive room at `path` unless a living device holds it:
    // what a device that ended left there.
    static void removeUnheldArchiveRoom(const std::string &path);
    static std::string archiveRoomPath(const std::string &workingDir, const std::string &device);

    enum class Pending { none, refused, cancelled, shutdown };
    // Completes a close of the merchant that a device noted and did not
    // finish. Waits for the merchant's lock as `wait` says (a lock this
    // process holds already is had at once); none when no close is pending
    // or it is completed now; refused when one is pending and cannot be
    // completed (the logs then hold a batch that is closed); cancelled when
    // the client left during the wait, shutdown when the shutdown ended it.
    Pending finishPending(const std::string &merchant, merchantInfo &info, const LockWait &wait);
    // Without waiting for a lock another process holds: false when a close
    // is pending and is not completed now.
    bool finishPending(const std::string &merchant, merchantInfo &info);

    // Copies all of fd into the new file path; 0, or -1 after logging why.
    static int copy(int fd, const std::string &path);
    // Puts `text` in place of the file at `path` whole, synced, with its
    // folder: the old content stays whole when it cannot. False with errno.
    static bool replaceFile(const std::string &path, const std::string &text);

    // What a close's note holds.
    struct Close {
        std::string state;  // "sending", "answered", "carrying" or "withdrawn"
        char code = 0;      // the host's reply code; '-' while sending
        std::string name;   // the archive's, in the merchant's folder
        int64_t successEnd = 0, errorsEnd = 0;
        totals closed{};    // the closed batch's totals
    };
    // What follows a close's batch: the next batch's start.
    struct Rest {
        totals sums{};
        std::string success, errors;
    };
    // The note's and the rest's written forms, and their strict reading:
    // `damaged` for a file that is not regular or not exactly such a form
    // (`why` says which), `unreadable` with errno.
    enum class NoteRead { read, none, empty, damaged, unreadable };
    static std::string noteText(const Close &c);
    static NoteRead readNote(const std::string &path, Close &c, std::string *why = nullptr);
    static std::string restText(const Rest &rest);
    static NoteRead readRest(const std::string &path, Rest &rest);

private:
    // log() and logDrawn(): `draw` draws the number once the merchant is known.
    void logWith(char kind, bool draw);
    // `length` bytes of fd from its start (all when -1), or with `data` those
    // bytes, into the new file path: copy() with the batch end.
    static int copyPart(int fd, const std::string &path, int64_t length, const char *data);

    // The room for a close's archive, in a file of the device's own in the
    // working directory: 1 taken, 0 no room, -1 when the file system cannot
    // allocate ahead.
    int allocateArchiveRoom(std::uint64_t bytes);
    // Gives back `bytes` of the archive room, for the close's note, which
    // is written before the room is given back for the copies.
    void spareArchiveRoom(off_t bytes);
    Close takeEnd(const merchantInfo &info) const;
    // Archives the close `c` and starts the next batch; false with the
    // reason in `why` (the failure itself is logged where it happens).
    // `noted`: its note is on disk, and is kept up to date and removed.
    bool settle(const std::string &merchant, const merchantInfo &info, Close &c, bool noted, std::string &why);
    // The archive's three files of the batch; false with `why`.
    bool archive(const std::string &merchant, const merchantInfo &info, const Close &c, bool noted,
                 std::string &why);
    // Sets the live logs and totals to the rest; false with `why`.
    bool carry(const std::string &merchant, const merchantInfo &info, const Rest &rest, std::string &why);
    // The SERIOUS line of a close past its commit point that is not archived.
    void unarchived(const std::string &merchant, const Close &c, bool noted, const std::string &why);
    // What the operator needs to find a closed batch at its host: its sales
    // and refunds, net amount, and the times of its first and last record.
    std::string figures(const merchantInfo &info, const Close &c) const;
    // The one SERIOUS line of a close past its commit point whose verdict
    // was lost (`cause`), logged before it is archived as refused.
    void lost(const std::string &merchant, const merchantInfo &info, const Close &c, const std::string &cause);
    // The SERIOUS line of a close the host refused after its commit point.
    // `explained`: the host's figure is the batch's with those of earlier
    // closes whose verdict was lost (resolveDoubts).
    void refused(const std::string &merchant, const merchantInfo &info, const Close &c, bool explained);
    // What the host's net amount at a close tells of the merchant's earlier
    // closes whose verdict was lost, for a host that closes what it holds.
    // True when the host's figure is the merchant's with all of them.
    bool resolveDoubts(const std::string &merchant, long long hostNet, long long ownNet);
    // A close that never reached its commit point: its note goes or is
    // marked "withdrawn"; false when neither can be done.
    bool withdraw(const std::string &merchant, const Close &c);
    // The refusal of a merchant whose withdrawn note could not be removed.
    void unwithdrawn(const std::string &merchant, int error);
    // A close without a call that cannot be kept: its client hears that
    // nothing was closed.
    void notMade(const std::string &why);
    // Takes back what a close without a call made before it failed (its
    // archive, its rest, its note); false when its note says it is carrying
    // or stays, so that it is completed from the note.
    bool undo(const std::string &merchant, const Close &c, bool noted);
    // Whether the protocol's host keeps a batch it did not close open and
    // closes it with the next close.
    bool hostKeepsOpenBatch() const;
    std::string doubtPath(const std::string &merchant) const;
    // The archive's name for a close now: the minute's stamp (".fail" for a
    // close the host did not accept), and for a later close of the same
    // minute "_02", "_03" ... before it, so that names sort in close order.
    std::string archiveName(const std::string &merchant, bool accepted) const;
    std::string notePath(const std::string &merchant) const;
    std::string restPath(const std::string &merchant) const;
    bool writeNote(const std::string &path, const Close &c);
    // What makes the note `c`, read from disk, other than one this system
    // wrote for the merchant's books as they stand; empty when nothing.
    std::string flaw(const std::string &merchant, const merchantInfo &info, const Close &c) const;

    Log &log_;
    // The device's close in its call, whose plug-in may call commit().
    static BatchClose *armed_;
    std::string merchant_;
    // The close in hand: taken at arm(), noted on disk when noted_.
    std::optional<Close> close_;
    bool noted_ = false;
    bool committed_ = false;  // the commit byte went out
    bool unsent_ = false;     // the call ended before its commit point
    bool verdict_ = false;    // the plug-in read the host's verdict
    bool called_ = true;      // the device dialled the host for the close
    long long hostNet_ = -1;  // with the host's net amount, if any
    std::string lostWhy_;     // the close in hand lost its verdict: why
    // Merchants whose withdrawn note this device could neither remove nor
    // mark, and that note as it was then: their transactions are refused
    // here until it is gone.
    std::map<std::string, struct stat> unwithdrawn_;
    // Closes past their commit point this device could neither note nor
    // archive: the merchant's transactions are refused here until noted.
    std::map<std::string, Close> unkept_;
    std::string archiveRoom_;  // the room a close holds for its archive, if any
    int archiveRoomFd_ = -1;   // open and locked while it is held
};
