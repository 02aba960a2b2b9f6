// The modem line of one device: the UUCP lock file shared with the host's
// other dial-out programs, the serial line in raw mode and the Hayes dialogue.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <termios.h>

#include "exceptions.h"

class Modem {
public:
    // The line cannot be used for a reason of the host's set-up (the lock
    // folder or the line missing or not accessible, a read-only or full file
    // system, a line that is no terminal), not because another program holds
    // it: waiting would not help.
    class LineFault : public GenericFailed {
    public:
        LineFault(const std::string &reason, const char *part)
            : GenericFailed(EX_MODEM_FAILED, reason), part_(part) {}
        // What could not be used, for the log: "lock file" or "serial line".
        const char *part() const { return part_; }

    private:
        const char *part_;
    };
    // No lock file can be made at all.
    class LockFault : public LineFault {
    public:
        explicit LockFault(const std::string &reason) : LineFault(reason, "lock file") {}
    };

    explicit Modem(const std::string &device);
    ~Modem();
    Modem(const Modem &) = delete;
    Modem &operator=(const Modem &) = delete;

    // Takes the line's lock file; raises GenericFailed (EX_MODEM_FAILED), a
    // LockFault when no lock file can be made at all.
    void lock();
    // The process id recorded in a lock file, or -1 (errno ENOENT when the
    // file does not exist).
    int readlock(const std::string &path);
    // Opens the line, raw and blocking; raises GenericFailed (EX_MODEM_FAILED)
    // when another program holds the line, a LineFault for any other failure.
    void ttyOpen();
    // 0, or -1 when the settings could not be read or applied or the speed is unknown.
    int tty_raw();
    // Puts back the settings the line had before tty_raw.
    void reset();
    // 0 connected, -1 failure, -2 busy, -3 no CONNECT in time or interrupted.
    int dial();
    // Waits for a line holding `expected` (0) or "BUSY" (-2); -3 interrupted, -1 read failure.
    int getModemCode(const char *expected);
    // Drops DTR for a moment so that the modem hangs up.
    int hangup();
    // Closes the line and removes the lock file, whichever of them is held.
    void release();

    // The seconds one dial attempt on `device` waits for CONNECT.
    static int connectTimeOf(const std::string &device);

    int getFd() const { return fd_; }
    int lastModemCode() const { return modemCode_; }
    const std::string &lockFile() const { return lockFile_; }
    bool isLocked() const { return locked_; }

    // Folders of the lock files and of the lines, and the dialogue's fixed
    // waits. Tests point them into a private folder and shorten the waits.
    static std::string lockDir_;          // "/usr/spool/uucp"
    static std::string devDir_;           // "/dev/"
    static unsigned int commandTimeout_;  // seconds for each modem command, 5
    static useconds_t initPause_;         // after the init string, 1001000 µs
    static useconds_t hangupPause_;       // DTR low, 850000 µs

    // Set by the device process's SIGALRM and SIGUSR1 handlers: the wait in
    // progress is over. An alarm or a cancel that comes between two reads of
    // a wait interrupts no read; getModemCode tests this mark with those
    // signals blocked and waits with them unblocked, so none is lost. dial
    // clears it as it arms each wait.
    static volatile sig_atomic_t expired_;

private:
    void closeLine();
    [[noreturn]] void lockFault(int error);
    [[noreturn]] void failOpen(const std::string &reason);

    int fd_;
    std::string lockFile_;
    std::string device_;
    std::string speed_;
    std::string number_;
    std::string init_;
    int modemCode_;
    int connectTime_;
    std::string linePath_;
    std::string tempFile_;
    char template_[256];
    char pidText_[16];
    int tempFd_;
    int flags_;
    int lockPid_;
    speed_t speedCode_;
    struct termios saved_;
    struct termios working_;
    struct termios readBack_;
    bool opened_;
    bool locked_;
    bool raw_;
};
