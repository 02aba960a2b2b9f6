// The system-wide sequence counter: one int in a private System V segment,
// guarded by a one-semaphore set. The daemon creates both before it forks the
// device processes, which inherit the attachment and draw keys through it.
//
// Nothing of it may outlive a killed daemon for good: the segment is marked
// for removal as soon as it is attached (it goes when the last process that
// has it attached ends), and the daemon's set has a key of its own, so that
// the next start finds the set a killed daemon left and removes it.
//
// The key is the same for every daemon of the machine's IPC namespace, which
// daemons with separate pid locks (a chroot, a container) may share. So the
// set carries a second semaphore, raised with SEM_UNDO by the daemon that
// created it: the kernel lowers it again when that daemon ends, however it
// ends and whatever PID namespace it ran in. A set whose daemon lives is
// never removed.
#pragma once

#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

class GlobalIPC {
public:
    GlobalIPC();
    ~GlobalIPC();

    // Creates the counter segment holding `start` and the semaphore set, the
    // set under `key` (which must not exist yet) or private.
    void GlobalInit(int start, key_t key = IPC_PRIVATE);
    // Removes the set under `key` that a daemon killed before its shutdown
    // left. A set whose daemon still lives, or that is not a daemon's set at
    // all, stays: the start fails then (EX_IPC_FAILED), naming it.
    static void removeLeftover(key_t key);
    // The key of the daemon's set.
    static constexpr key_t semKey_ = 0x746f6c76;
    // The semaphore of the set that is 1 while the daemon that created it
    // lives, 0 once it has ended (semaphore 0 guards the counter).
    static constexpr unsigned short lifeSem_ = 1;
    // Returns the next number and advances the counter, exclusive between processes.
    int get_global_num();
    // The next number that would be handed out; no semaphore, no change.
    int getNum();

    // Opens the counter file for writing into numFileFd_. The daemon calls it
    // as root, before it takes the configured user and forks the devices.
    void openNumFile(const std::string &path);
    // The orderly save: writes the next number to the counter file at `path`
    // (never creating it). Numbers drawn afterwards must first reserve a new
    // block. False when the file could not be opened or written.
    bool saveNum(const std::string &path);

    bool shmCreated_;
    bool semCreated_;
    // Control arguments the daemon's shutdown passes to the removals; unused by them.
    struct shmid_ds *shmCtl_;
    int semCtl_;
    std::string errorMessage_;

    // Shared by every GlobalIPC of the process; inherited by the device processes.
    static int gshramid;
    static int *globalRAM_;
    static int semaphoreid;
    static struct sembuf sembuf_;

    // The counter file, open for reading and writing, or -1. Device processes
    // inherit it and must keep it open: they cannot open the file themselves,
    // and each one that reserves a block writes the block's end through it.
    static int numFileFd_;
    // Numbers are reserved this many at a time: the block's end is in the
    // counter file, and on the disk, before any number of the block is
    // handed out, so a crash skips numbers but never hands one out again.
    // The counter segment holds the end of the block reserved so far in the
    // int after the counter.
    static constexpr int reserveBlock_ = 100;

    // The same objects under the names the daemon's shutdown uses to detach and
    // remove them: shmId_ is gshramid, shmAddress_ the attach address (globalRAM_),
    // semId_ is semaphoreid.
    static inline int &shmId_ = gshramid;
    static void *shmAddress_;
    static inline int &semId_ = semaphoreid;

private:
    // One operation on semaphore 0; an interrupted wait is retried. False
    // with errno set when it fails.
    bool semChange(short op, short flags);
    // Writes the end of a new block from `num` to the counter file, or from
    // the file's number when that is higher (and then moves `num` to it);
    // false with errno set when it fails.
    bool reserve(int *num);
    [[noreturn]] void raise(const char *what, int err);
};
