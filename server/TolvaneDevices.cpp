// The device processes: each device section gets its own pipes and shared
// segment, then a forked process that becomes its worker. The daemon is root
// only around each fork; the device process takes the configured user for good.
// numChildren is set by initServer from the number of device sections.
#include "Tolvane.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include "Child.h"

void Tolvane::startDevices()
{
    for (auto &device : config::DeviceOptionMap_) {
        const std::string &name = device.first;
        initPipes(name);
        initSRAM(name);

        if (seteuid(0) == -1) {
            // Ignored: a fork as the configured user still starts the device.
        }
        pid_t pid = fork();
        if (pid == -1) {
            errorText_ = std::string("Error forking: ") + std::strerror(errno);
            throw GenericFailed(EX_CONFIG_FAILED, errorText_);
        }
        if (pid == 0) {
            if (userEntry_ && setuid(userEntry_->pw_uid) == -1) {
                syslog(LOG_ERR, "setuid failed: %s", std::strerror(errno));
                // A device must never talk to the line, the plug-in and the
                // merchants' files as root: it ends instead of carrying on.
                std::exit(-1);
            }
            dropInherited(name);
            startOutputMethod(name);
        }
        if (userEntry_ && seteuid(userEntry_->pw_uid) == -1) {
            // Ignored, as the daemon's later steps do not depend on it.
        }
        childNameMap_[pid] = name;
        devicePidMap_[pipeMap_[name].fromChild[0]] = pid;
    }
}

void Tolvane::dropInherited(const std::string &device)
{
    // A listener or the pid lock held here would keep a restarted daemon from
    // its port and its lock, and take clients nobody reads, while this device
    // finishes a call after the daemon has gone. Another device's pipe held
    // here would keep that device from seeing its end.
    for (int *fd : {&tcpFd_, &unixFd_, &lockFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
    tcpActive_ = unixActive_ = false;
    lockHeld_ = false;
    for (int fd : clientFds_)
        close(fd);
    clientFds_.clear();
    for (auto it = pipeMap_.begin(); it != pipeMap_.end();) {
        if (it->first == device) {
            ++it;
            continue;
        }
        for (int fd : {it->second.fromChild[0], it->second.fromChild[1], it->second.toChild[0], it->second.toChild[1]})
            close(fd);
        it = pipeMap_.erase(it);
    }
}

void Tolvane::initPipes(const std::string &device)
{
    pipes p;
    if (pipe(p.fromChild) == -1)
        throw GenericFailed(EX_PIPE_FAILED, std::strerror(errno));
    if (pipe(p.toChild) == -1) {
        int err = errno;
        close(p.fromChild[0]);
        close(p.fromChild[1]);
        throw GenericFailed(EX_PIPE_FAILED, std::strerror(err));
    }
    pipeMap_[device] = p;
}

void Tolvane::initSRAM(const std::string &device)
{
    shmId_ = shmget(IPC_PRIVATE, sizeof(DeviceSegment), IPC_CREAT | 0700);
    if (shmId_ == -1)
        throw GenericFailed(EX_IPC_FAILED, std::string("shmget create error: ") + std::strerror(errno));
    shmAddress_ = shmat(shmId_, nullptr, 0);
    if (shmAddress_ == reinterpret_cast<void *>(-1)) {
        int err = errno;
        shmctl(shmId_, IPC_RMID, nullptr);
        shmAddress_ = nullptr;
        throw GenericFailed(EX_IPC_FAILED, std::string("shmat create error: ") + std::strerror(err));
    }
    // Marked for removal at once: the daemon and its device have it attached,
    // and it goes when both have ended, even when neither ends in order.
    shmctl(shmId_, IPC_RMID, nullptr);
    std::memset(shmAddress_, 0, sizeof(DeviceSegment));
    sramMap_[pipeMap_.at(device).fromChild[0]] = shmem{shmId_, shmAddress_};
}

void Tolvane::startOutputMethod(const std::string &device)
{
    try {
        std::optional<Child> child;
        child.emplace(device);
        child->signal();
        child->loadDSL();
        child->run();
        child.reset();
        std::exit(-1);
    } catch (const GenericFailed &e) {
        // The Child is gone by now: its plug-in is closed, its line released.
        syslog(LOG_ERR, "(tolv)Caught: %s", e.why().c_str());
        std::exit(-1);
    } catch (...) {
        // Nothing may return into the daemon's start-up from here.
        childTerminate();
    }
    std::exit(-1);
}
