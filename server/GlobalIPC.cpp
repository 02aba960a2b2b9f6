#include "GlobalIPC.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "exceptions.h"
#include "rangeLock.h"

int GlobalIPC::gshramid = -1;
int *GlobalIPC::globalRAM_ = nullptr;
int GlobalIPC::semaphoreid = -1;
struct sembuf GlobalIPC::sembuf_ = {0, 0, 0};
void *GlobalIPC::shmAddress_ = nullptr;
int GlobalIPC::numFileFd_ = -1;

namespace {

// The end of the block reserved in the counter file, beside the counter.
int &reservedEnd()
{
    return GlobalIPC::globalRAM_[1];
}

// Puts "%d\n" at the start of the counter file and cuts the file after it.
// The file is never emptied first, and the few bytes go in one write, so a
// crash leaves the old number or the new one; the new one is on the disk
// before this returns.
bool writeNumber(int fd, int value)
{
    char text[16];
    int len = std::snprintf(text, sizeof text, "%d\n", value);
    return pwrite(fd, text, len, 0) == len && ftruncate(fd, len) == 0 && fsync(fd) == 0;
}

// The number at the start of the counter file (0 when it starts with none),
// or -1 with errno set when it cannot be read.
long long readNumber(int fd)
{
    char text[16] = {};
    if (pread(fd, text, sizeof text - 1, 0) < 0)
        return -1;
    long long value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9' && value <= INT_MAX; ++p)
        value = value * 10 + (*p - '0');
    return value;
}

// The counter file is shared by every daemon that uses it, not only by the
// devices of one: a daemon killed and started again at once may still have a
// device finishing its call, drawing from the dead daemon's counter. A record
// lock (not flock, which a device dying with it would leave held on the
// descriptor its daemon shares) makes the reading and writing of the file
// one step between them.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd), held_(setLock(fd, F_SETLKW, F_WRLCK)) {}
    ~FileLock()
    {
        if (held_)
            setLock(fd_, F_SETLKW, F_UNLCK);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_;
};

}  // namespace

GlobalIPC::GlobalIPC() : shmCreated_(false), semCreated_(false), shmCtl_(nullptr), semCtl_(0) {}

GlobalIPC::~GlobalIPC() = default;

void GlobalIPC::raise(const char *what, int err)
{
    errorMessage_ = std::string(what) + std::strerror(err);
    throw GenericFailed(EX_IPC_FAILED, errorMessage_);
}

bool GlobalIPC::semChange(short op, short flags)
{
    sembuf_.sem_num = 0;
    sembuf_.sem_op = op;
    sembuf_.sem_flg = flags;
    // A signal (an alarm, SIGUSR1 of a cancel) must not cost the device its key.
    while (semop(semaphoreid, &sembuf_, 1) == -1) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

void GlobalIPC::GlobalInit(int start, key_t key)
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
    // Attached here and in every device forked later, it stays until the
    // last of them ends, however it ends.
    shmctl(gshramid, IPC_RMID, nullptr);
    shmAddress_ = addr;
    globalRAM_ = static_cast<int *>(addr);
    std::memset(globalRAM_, 0, sizeof *globalRAM_);
    *globalRAM_ = start;
    reservedEnd() = start;  // nothing reserved yet
    shmCreated_ = true;

    semaphoreid = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (semaphoreid == -1)
        raise("semget create error: ", errno);

    // The counter's starting value is not undone when the daemon exits (no
    // SEM_UNDO): the daemon removes the set itself at shutdown. The life
    // semaphore is: the kernel lowers it when this process ends, and the
    // devices, which do not inherit the adjustment, cannot hold it up. A
    // start elsewhere that meets the set before this takes it for a leftover;
    // this then fails, and this start with it, before anything is served.
    struct sembuf ops[2] = {{0, 1, 0}, {lifeSem_, 1, SEM_UNDO}};
    if (semop(semaphoreid, ops, 2) == -1) {
        // Nothing would remove a set whose flag is clear; remove it here.
        int err = errno;
        semctl(semaphoreid, 0, IPC_RMID);
        raise("semop error: ", err);
    }
    semCreated_ = true;
}

void GlobalIPC::removeLeftover(key_t key)
{
    // A device the killed daemon left in a call may still draw from the set:
    // its draw then fails before its host is called, and the counter file
    // keeps the numbers of both apart. Nothing else failed here is reported:
    // the set's creation names what stands in its way.
    int id = semget(key, 0, 0);
    if (id == -1)
        return;
    struct semid_ds ds {};
    union {
        int val;
        struct semid_ds *buf;
    } arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) == -1)
        return;
    char text[160];
    if (ds.sem_nsems != 2) {
        std::snprintf(text, sizeof text,
                      "semaphore set %#x (id %d) is not a tolvane daemon's; remove it (ipcrm -s %d) if no program "
                      "uses it",
                      static_cast<unsigned>(key), id, id);
        throw GenericFailed(EX_IPC_FAILED, text);
    }
    int life = semctl(id, lifeSem_, GETVAL);
    if (life > 0) {
        std::snprintf(text, sizeof text,
                      "semaphore set %#x (id %d) belongs to a running daemon that shares this system's IPC; not "
                      "started",
                      static_cast<unsigned>(key), id);
        throw GenericFailed(EX_IPC_FAILED, text);
    }
    if (life == 0)
        semctl(id, 0, IPC_RMID);
}

int GlobalIPC::get_global_num()
{
    // SEM_UNDO: a device that dies holding the semaphore gives it back.
    if (!semChange(-1, SEM_UNDO))
        raise("semop error: ", errno);
    int num = *globalRAM_;
    if (numFileFd_ != -1 && num >= reservedEnd() && !reserve(&num)) {
        int err = errno;
        if (!semChange(1, SEM_UNDO))
            raise("semop error: ", errno);
        if (err == ERANGE) {
            // Every number up to the largest has been handed out, and none is
            // handed out twice.
            errorMessage_ = "sequence counter at the end of its range";
            throw GenericFailed(EX_IPC_FAILED, errorMessage_);
        }
        raise("counter file write error: ", err);
    }
    *globalRAM_ = num + 1;
    if (!semChange(1, SEM_UNDO))
        raise("semop error: ", errno);
    return num;
}

bool GlobalIPC::reserve(int *num)
{
    FileLock lock(numFileFd_);
    if (!lock.held())
        return false;
    // A number the file has passed may have been handed out by another
    // daemon's device: the block starts at the file's number then.
    long long onFile = readNumber(numFileFd_);
    if (onFile < 0)
        return false;
    long long from = std::max(static_cast<long long>(*num), onFile);
    // The file holds at most INT_MAX, so every number handed out has a successor.
    long long end = std::min(from + reserveBlock_, static_cast<long long>(INT_MAX));
    if (end <= from) {
        errno = ERANGE;
        return false;
    }
    if (!writeNumber(numFileFd_, static_cast<int>(end)))
        return false;
    reservedEnd() = static_cast<int>(end);
    *num = static_cast<int>(from);
    return true;
}

int GlobalIPC::getNum()
{
    return *globalRAM_;
}

void GlobalIPC::openNumFile(const std::string &path)
{
    numFileFd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (numFileFd_ == -1) {
        errorMessage_ = path + " couldn't be opened for writing: " + std::strerror(errno);
        throw GenericFailed(EX_CONFIG_ENOEXIST, errorMessage_);
    }
}

bool GlobalIPC::saveNum(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1)
        return false;
    // Under the semaphore, so that no device draws between the read and the
    // write; a device that draws later reserves anew and so writes a higher
    // number. Without the semaphore (a removed set) the save still goes on.
    bool held = semChange(-1, SEM_UNDO);
    bool saved = false;
    {
        FileLock lock(fd);
        // A file past this daemon's block holds another daemon's reservation,
        // which must stay.
        long long onFile = readNumber(fd);
        int next = *globalRAM_;
        saved = onFile > reservedEnd() || writeNumber(fd, next);
        reservedEnd() = next;
    }
    if (held)
        semChange(1, SEM_UNDO);
    close(fd);
    return saved;
}
