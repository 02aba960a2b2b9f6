// The end of the daemon's devices, before the shutdown steps release what they
// use: a device in a call finishes it, records it and its client hears the
// outcome; the counter is saved and the segments and semaphore removed only
// once no device can draw a number or write a reply any more.
#include "Tolvane.h"

#include "Child.h"
#include "Modem.h"
#include "config.h"
#include "deadline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <poll.h>
#include <strings.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The reply to a client whose request never reached a device.
const char *const shuttingDown = "Server shutting down; transaction not processed";

// What a device in a call may still need, in seconds: each dial attempt is
// bounded by its connect time and the modem's command limits, the host
// exchange by its limit, which the plug-in keeps (deadline.h), and what
// follows it, the record above all, by tolv::kRecordSeconds.
const long modemSeconds = 20;
// An idle device reads the end of its pipe at once; this only covers one
// still starting or releasing its line after its answer.
const long idleSeconds = 10;
// After SIGKILL a process ends at once; this bounds an unkillable one.
const long killedSeconds = 5;

}  // namespace

void Tolvane::collectEnded()
{
    for (const auto &[pid, name] : childNameMap_) {
        int status;
        if (!pidSet_.count(pid) && waitpid(pid, &status, WNOHANG) == pid) {
            --numChildren;
            pidSet_.insert(pid);
        }
    }
}

void Tolvane::endDevices()
{
    closeListeners();
    answerWaitingClients();
    // A device reads the end of its pipe when it next waits for work: an idle
    // one at once, one in a call once it has answered.
    std::map<int, Clock::time_point> deadline = closeDevicePipes();
    awaitDevices(deadline);

    // A client whose device could not be ended does not learn the outcome.
    while (!deviceClientMap_.empty()) {
        int client = deviceClientMap_.begin()->second;
        deviceClientMap_.erase(deviceClientMap_.begin());
        tcp_cancel(client, "Output processing error");
    }
}

void Tolvane::closeListeners()
{
    for (int *fd : {&tcpFd_, &unixFd_}) {
        if (*fd == -1)
            continue;
        if (*fd < FD_SETSIZE)
            FD_CLR(*fd, &allFds_);
        close(*fd);
        *fd = -1;
    }
    tcpActive_ = unixActive_ = false;
}

void Tolvane::answerWaitingClients()
{
    // Clients of devices that have ended hear "Output processing error"; every
    // other client not in a call is answered now.
    collectEnded();
    verify_children();
    std::vector<int> held = clientFds_;
    for (int fd : held) {
        bool inCall = std::any_of(deviceClientMap_.begin(), deviceClientMap_.end(),
                                  [fd](const auto &entry) { return entry.second == fd; });
        if (!inCall)
            tcp_cancel(fd, shuttingDown);
    }
}

struct Tolvane::BusyDevice {
    std::string name;
    std::string merchant;
    char command;
    long seconds;
};

std::map<int, Tolvane::Clock::time_point> Tolvane::closeDevicePipes()
{
    std::map<int, BusyDevice> busy;  // by pid
    Clock::time_point now = Clock::now();
    std::map<int, Clock::time_point> deadline;
    for (auto &[name, p] : pipeMap_) {
        if (p.toChild[1] != -1)
            close(p.toChild[1]);
        p.toChild[1] = -1;
        int key = p.fromChild[0];
        auto pid = devicePidMap_.find(key);
        if (pid == devicePidMap_.end())
            continue;
        deadline[pid->second] = now + std::chrono::seconds(idleSeconds);
        if (!busySet_.count(key))
            continue;
        busy[pid->second] = busyDevice(name, key);
    }
    boundBusyDevices(busy, now, deadline);
    // Devices cut off from routing have no pipe to close here.
    for (const auto &entry : childNameMap_)
        deadline.emplace(entry.first, now + std::chrono::seconds(idleSeconds));
    return deadline;
}

Tolvane::BusyDevice Tolvane::busyDevice(const std::string &name, int key)
{
    auto segment = sramMap_.find(key);
    transaction rq{};
    if (segment != sramMap_.end())
        rq = static_cast<DeviceSegment *>(segment->second.address)->request;
    bool batchClose = rq.command == CMD_SETTLE;
    // As the device reads its settings; absurd values are bounded.
    const unsigned exchange = tolv::exchangeLimit(
        config::globalValue(batchClose ? tolv::kBatchCloseLimitKey : tolv::kTransactionLimitKey), batchClose);
    // The record: an mSQL back end may have to settle a lost answer.
    const std::string protocol = config::deviceValue(name, "protocol");
    bool msql = strcasecmp(config::globalValue(protocol + ".database").c_str(), "true") == 0 &&
                strcasecmp(config::globalValue(protocol + ".database.type").c_str(), "msql") == 0;
    long seconds = std::clamp<long>(Child::redialOf(name), 0, 100) *
                       (std::clamp<long>(Modem::connectTimeOf(name), 0, 3600) + modemSeconds) +
                   exchange + tolv::kRecordSeconds + (msql ? tolv::kLostAnswerSeconds : 0);
    return {name, std::string(rq.merchant, fieldLen(rq.merchant)), rq.command, seconds};
}

void Tolvane::boundBusyDevices(std::map<int, BusyDevice> &busy, Clock::time_point now,
                               std::map<int, Clock::time_point> &deadline)
{
    // A close waits before its call until each void of its merchant in flight
    // has marked or let go of its record (and, where its host closes whatever
    // it approved, each transaction of the merchant in flight has recorded):
    // it has that time too. Settled first, since the devices behind a close
    // wait for all of it.
    for (auto &[pid, device] : busy) {
        if (device.command != CMD_SETTLE)
            continue;
        const bool all = Child::closesWhatItApproved(config::deviceValue(device.name, "protocol"));
        long ahead = 0;
        for (const auto &[otherPid, other] : busy)
            if (otherPid != pid && (other.command == CMD_VOID || (all && other.command != CMD_SETTLE)) &&
                other.merchant == device.merchant)
                ahead = std::max(ahead, other.seconds);
        device.seconds += ahead;
    }
    // A device whose merchant another device is closing may have to wait for
    // the books until that close ends, and then record what the host told it.
    for (auto &[pid, device] : busy) {
        long behind = 0;
        for (const auto &[otherPid, other] : busy)
            if (otherPid != pid && other.command == CMD_SETTLE && other.merchant == device.merchant)
                behind = std::max(behind, other.seconds);
        long seconds = device.seconds + behind;
        syslog(LOG_ERR, "Waiting for device %s to finish its transaction (at most %ld seconds)",
               device.name.c_str(), seconds);
        deadline[pid] = now + std::chrono::seconds(seconds);
    }
}

void Tolvane::awaitDevices(std::map<int, Clock::time_point> &deadline)
{
    std::set<int> killed;
    while (!childNameMap_.empty()) {
        Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        bool overdue = false;
        for (const auto &[pid, name] : childNameMap_) {
            Clock::time_point until = deadline[pid];
            if (now >= until && !killed.count(pid)) {
                syslog(LOG_ERR, "Device %s did not end in time; killed", name.c_str());
                kill(pid, SIGKILL);
                killed.insert(pid);
            }
            if (killed.count(pid))
                until += std::chrono::seconds(killedSeconds);
            if (now >= until)
                overdue = true;
            next = std::min(next, until);
        }
        if (overdue)
            break;  // an unkillable process: the shutdown goes on without it

        std::vector<pollfd> fds;
        fds.push_back({wakePipe_[0], POLLIN, 0});
        for (const auto &[name, p] : pipeMap_)
            if (busySet_.count(p.fromChild[0]))
                fds.push_back({p.fromChild[0], POLLIN, 0});
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        int ready = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait, 1000)));
        drainWakePipe();
        for (std::size_t i = 1; ready > 0 && i < fds.size(); ++i)
            if (fds[i].revents & POLLIN)
                read_from_child(fds[i].fd);

        collectEnded();
        verify_children();
    }
}
