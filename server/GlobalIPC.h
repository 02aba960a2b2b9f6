// The system-wide sequence counter: one int in a private System V segment,
// guarded by a one-semaphore set. The daemon creates both before it forks the
// device processes, which inherit the attachment and draw keys through it.
#pragma once

#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

class GlobalIPC {
public:
    GlobalIPC();
    ~GlobalIPC();

    // Creates the counter segment holding `start` and the semaphore set.
    void GlobalInit(int start);
    // Returns the next number and advances the counter, exclusive between processes.
    int get_global_num();
    // The next number that would be handed out; no semaphore, no change.
    int getNum();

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

    // The same objects under the names the daemon's shutdown uses to detach and
    // remove them: shmId_ is gshramid, shmAddress_ the attach address (globalRAM_),
    // semId_ is semaphoreid.
    static inline int &shmId_ = gshramid;
    static void *shmAddress_;
    static inline int &semId_ = semaphoreid;

private:
    // One operation on semaphore 0; an interrupted wait is retried.
    void semChange(short op, short flags);
    [[noreturn]] void raise(const char *what, int err);
};
