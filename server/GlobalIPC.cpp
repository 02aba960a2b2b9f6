#include "GlobalIPC.h"

#include <cerrno>
#include <cstring>

#include "exceptions.h"

int GlobalIPC::gshramid = -1;
int *GlobalIPC::globalRAM_ = nullptr;
int GlobalIPC::semaphoreid = -1;
struct sembuf GlobalIPC::sembuf_ = {0, 0, 0};
void *GlobalIPC::shmAddress_ = nullptr;

GlobalIPC::GlobalIPC() : shmCreated_(false), semCreated_(false), shmCtl_(nullptr), semCtl_(0) {}

GlobalIPC::~GlobalIPC() = default;

void GlobalIPC::raise(const char *what, int err)
{
    errorMessage_ = std::string(what) + std::strerror(err);
    throw GenericFailed(EX_IPC_FAILED, errorMessage_);
}

void GlobalIPC::semChange(short op, short flags)
{
    sembuf_.sem_num = 0;
    sembuf_.sem_op = op;
    sembuf_.sem_flg = flags;
    // A signal (an alarm, SIGUSR1 of a cancel) must not cost the device its key.
    while (semop(semaphoreid, &sembuf_, 1) == -1) {
        if (errno != EINTR)
            raise("semop error: ", errno);
    }
}

void GlobalIPC::GlobalInit(int start)
{
    gshramid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0700);
    if (gshramid == -1)
        raise("shmget create error: ", errno);

    void *addr = shmat(gshramid, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        int err = errno;
        shmctl(gshramid, IPC_RMID, nullptr);
        raise("shmat create error: ", err);
    }
    shmAddress_ = addr;
    globalRAM_ = static_cast<int *>(addr);
    std::memset(globalRAM_, 0, sizeof *globalRAM_);
    *globalRAM_ = start;
    shmCreated_ = true;

    semaphoreid = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (semaphoreid == -1)
        raise("semget create error: ", errno);

    // The starting value is not undone when the daemon exits (no SEM_UNDO):
    // the daemon removes the set itself at shutdown.
    sembuf_ = {0, 1, 0};
    if (semop(semaphoreid, &sembuf_, 1) == -1) {
        // Nothing would remove a set whose flag is clear; remove it here.
        int err = errno;
        semctl(semaphoreid, 0, IPC_RMID);
        raise("semop error: ", err);
    }
    semCreated_ = true;
}

int GlobalIPC::get_global_num()
{
    // SEM_UNDO: a device that dies holding the semaphore gives it back.
    semChange(-1, SEM_UNDO);
    int num = *globalRAM_;
    *globalRAM_ = num + 1;
    semChange(1, SEM_UNDO);
    return num;
}

int GlobalIPC::getNum()
{
    return *globalRAM_;
}
