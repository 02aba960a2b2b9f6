// A batch close's own room: its note, its archive in the merchant's folder,
// and the reset of the merchant's files and totals.
//
// The note, "<working dir>/.<merchant>.<protocol>.close", is one line: the
// host's reply code, the totals' transaction and batch numbers before the
// reset, the archive's name in the merchant's folder, and the state:
//
//   answered  the host's verdict is in; nothing of the archive is sure yet
//   copied    the three copies are made; only the emptying and reset remain
//
// No note: no close is pending. The device that closed writes it under the
// batch lock as soon as the plug-in returns, and completes and removes it
// when it records the close. A note it could not complete (the device
// ended, or its archive failed) is completed by whoever takes the merchant's
// lock next with the note still there: a later transaction of the merchant
// before its call or its posting, or a device's start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records.h"

class Log;

class BatchClose {
public:
    explicit BatchClose(Log &log) : log_(log) {}
    BatchClose(const BatchClose &) = delete;
    BatchClose &operator=(const BatchClose &) = delete;

    // A batch close the host has answered is noted on disk, synced, before
    // its archive begins, so that it is archived and reset exactly once even
    // when its device ends first. Called as soon as the host's verdict is in,
    // under the batch lock; its recording (record) then archives it and
    // removes the note.
    void note();
    // Records the close in the segment: archives and resets the merchant's
    // files, or logs what is left undone.
    void record(const std::string &merchant, const merchantInfo &info);
    // Archives and resets a close of the merchant that a device noted and
    // did not finish (it ended, or its archive failed), unless a living
    // device is still at it. False when one is pending and cannot be
    // completed: the batch in the live logs is not the merchant's current one.
    bool finishPending(const std::string &merchant, merchantInfo &info);
    // Copies all of fd into the new file path; 0, or -1 after logging why.
    static int copy(int fd, const std::string &path);
    // Puts `text` in place of the file at `path` whole, synced, with its
    // folder: the old content stays whole when it cannot. False with errno.
    static bool replaceFile(const std::string &path, const std::string &text);

private:
    // What a close's note holds: the host's verdict, the totals' numbers
    // before the reset, the archive's name in the merchant's folder, and
    // whether the copies are all made.
    struct Close {
        char code = 0;
        int32_t transactionNumber = 0;
        int32_t batchNumber = 0;
        std::string name;
        bool copied = false;
    };
    // Archives and resets the close `c` of the merchant; false with the
    // reason in `why` (the failure itself is logged where it happens).
    // `noted`: its note is on disk, and is kept up to date and removed.
    bool settle(const std::string &merchant, const merchantInfo &info, Close &c, bool noted, std::string &why);
    // The SERIOUS line of a close the host answered that is not archived.
    void unarchived(const std::string &merchant, const Close &c, bool noted, const std::string &why);
    // The archive's name for a close now: the minute's stamp (".fail" for a
    // refused close), and after a close of the same name "-02", "-03" ...
    std::string archiveName(const std::string &merchant, char code) const;
    std::string notePath(const std::string &merchant) const;
    bool writeNote(const std::string &path, const Close &c);
    enum class NoteRead { read, none, empty, damaged, unreadable };
    // What the note holds; `unreadable` with errno.
    static NoteRead readNote(const std::string &path, Close &c);

    Log &log_;
    // The close in hand, once noted (or not, when its note could not be kept).
    std::optional<Close> close_;
    bool noted_ = false;
};
