// The server's half of the work with its device processes: routing queued
// requests to idle devices, reading their one-byte answers, the cancel signal
// and the clean-up after a device has ended. A device is keyed by the server's
// read end of its reply pipe.
#include "Tolvane.h"

#include "BatchClose.h"
#include "Log.h"
#include "printable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <set>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The pipes of devices that bad_pipe cut off, by key: their remaining ends are
// closed when the device process has ended.
std::map<int, pipes> cutOff;

// A client whose device ended in its call: the host may have booked it.
const char *const kOutcomeUnknown =
    "Outcome unknown (device ended in its call): see the merchant's success log before trying again";

std::string merchantOf(const transaction &t)
{
    return std::string(t.merchant, fieldLen(t.merchant));
}

}  // namespace

void Tolvane::refuseVoidsBesideCloses()
{
    // A merchant's requests all go to the devices of its one clearing
    // protocol, so its name alone names the books a close takes. A void is
    // refused when a close of its merchant is in service or was queued
    // before it; one that came before the close is served first (route).
    std::set<std::string> closing;
    for (int key : busySet_) {
        auto segment = sramMap_.find(key);
        if (segment == sramMap_.end())
            continue;
        const transaction &t = static_cast<DeviceSegment *>(segment->second.address)->request;
        if (t.command == CMD_SETTLE)
            closing.insert(merchantOf(t));
    }
    std::vector<std::list<transaction>::iterator> refused;
    // The queue holds the newest at the front: walk it from the oldest.
    for (auto request = pendingList_.end(); request != pendingList_.begin();) {
        --request;
        if (request->command == CMD_SETTLE)
            closing.insert(merchantOf(*request));
        else if (request->command == CMD_VOID && closing.count(merchantOf(*request)))
            refused.push_back(request);
    }
    for (auto request : refused) {
        auto owner = std::find_if(clientPendingMap_.begin(), clientPendingMap_.end(),
                                  [&](const auto &entry) { return entry.second == request; });
        if (owner != clientPendingMap_.end())
            tcp_cancel(owner->first, "Batch close in progress");  // takes it off the queue
        else
            pendingList_.erase(request);
    }
}

void Tolvane::route()
{
    refuseVoidsBesideCloses();

    // One walk over the queue from its front, the newest request first: an
    // idle device takes the newest request of its protocol, so the queue is
    // served newest first, within each protocol too. A request whose
    // protocol has every device busy keeps its place and is passed over, so
    // the requests of other protocols behind it still reach their idle
    // devices; the older requests of that protocol are passed over without a
    // second look at its devices. A busy device is logged once per pass of
    // the main loop, not once per waiting request or per walk.
    std::set<std::string> busyProtocols;
    // A close waits while a void of its merchant that came before it is
    // queued, or handed to a device that has not yet taken the void's share
    // of the batch (the device may still be hanging up, or stopped): that
    // void is served first, and in the batch it came in. A void that came
    // after a close never gets this far (refuseVoidsBesideCloses).
    std::set<const transaction *> heldCloses;
    std::set<std::string> voidsBehind;
    for (const auto &entry : voidsUnshared_)
        voidsBehind.insert(entry.second);
    for (auto request = pendingList_.end(); request != pendingList_.begin();) {
        --request;
        if (request->command == CMD_VOID)
            voidsBehind.insert(merchantOf(*request));
        else if (request->command == CMD_SETTLE && voidsBehind.count(merchantOf(*request)))
            heldCloses.insert(&*request);
    }
    turns_ = static_cast<int>(pendingList_.size());
    auto request = pendingList_.begin();
    for (int turn = 0; turn < turns_ && request != pendingList_.end(); ++turn) {
        // Only this request leaves the queue below, so the next one stays valid.
        auto next = std::next(request);
        current_ = &*request;
        routeText_ = config::merchantValue(merchantOf(*current_), "clearing protocol");
        if (busyProtocols.count(routeText_) || heldCloses.count(current_)) {
            request = next;
            continue;
        }

        int client = -1;
        auto entry = clientPendingMap_.end();
        for (auto it = clientPendingMap_.begin(); it != clientPendingMap_.end(); ++it) {
            if (it->second == request) {
                client = it->first;
                entry = it;
                break;
            }
        }

        if (!pidSet_.empty())
            verify_children();

        bool matched = false;
        std::map<std::string, pipes>::iterator chosen = pipeMap_.end();
        for (auto &device : config::DeviceOptionMap_) {
            auto p = pipeMap_.find(device.first);
            if (p == pipeMap_.end())
                continue;
            auto protocol = device.second.find("protocol");
            if (protocol == device.second.end() || protocol->second != routeText_)
                continue;
            matched = true;
            if (busySet_.insert(p->second.fromChild[0]).second) {
                chosen = p;
                break;
            }
            if (busyLogged_.insert(device.first).second)
                syslog(priority_, "device %s is busy", device.first.c_str());
        }

        if (!matched) {
            std::snprintf(scratch_, sizeof scratch_, "No available devices found for %s at this time.",
                          routeText_.c_str());
            pendingList_.erase(request);
            current_ = nullptr;
            if (entry != clientPendingMap_.end())
                clientPendingMap_.erase(entry);
            if (client != -1)
                tcp_cancel(client, scratch_);
            return;
        }
        if (chosen == pipeMap_.end()) {
            // Every device of the protocol is busy: the request waits in its place.
            busyProtocols.insert(routeText_);
            request = next;
            continue;
        }

        int key = chosen->second.fromChild[0];
        auto *handed = static_cast<DeviceSegment *>(sramMap_.at(key).address);
        std::memcpy(handed, current_, sizeof(transaction));
        // The daemon alone clears the cancel, when it hands a request over:
        // a client that leaves before its device has begun (one still hanging
        // up after its last answer) is not forgotten.
        *static_cast<volatile char *>(&handed->cancel_flag) = 0;
        handed->progress = DEVICE_BEFORE_CALL;
        handed->sequence_number = -1;
        if (current_->command == CMD_VOID)
            voidsUnshared_[key] = merchantOf(*current_);
        pendingList_.erase(request);
        current_ = nullptr;
        if (entry != clientPendingMap_.end())
            clientPendingMap_.erase(entry);
        if (client != -1)
            deviceClientMap_[key] = client;

        sendBuf_[0] = SRV_TRANSMIT;
        ssize_t n;
        while ((n = write(chosen->second.toChild[1], sendBuf_, 1)) == -1 && errno == EINTR) {
        }
        if (n != 1) {
            busySet_.erase(key);
            deviceClientMap_.erase(key);
            voidsUnshared_.erase(key);
            std::string name = chosen->first;
            bad_pipe(chosen);
            std::snprintf(scratch_, sizeof scratch_, "output device %s not available", name.c_str());
            if (client != -1)
                tcp_cancel(client, scratch_);
        }
        request = next;
    }
    current_ = nullptr;
}

void Tolvane::read_from_child(int key)
{
    char code = 0;
    ssize_t n;
    while ((n = read(key, &code, 1)) == -1 && errno == EINTR) {
    }
    if (n != 1)
        return;
    code_ = code;

    auto segment = sramMap_.find(key);
    auto *seg = segment == sramMap_.end() ? nullptr : static_cast<DeviceSegment *>(segment->second.address);

    // Once a device has told its share or answered, a void it was handed no
    // longer holds a close back: it has its share of the batch, or it is over.
    if (code_ >= CHLD_ACKCOM && code_ <= CHLD_CANCEL)
        voidsUnshared_.erase(key);
    switch (code_) {
    case CHLD_ACKCOM:
        // The void in service holds its share: the device stays busy.
        break;
    // A device answers a cancel with CHLD_ACKCAN: its client has left and is
    // served no more, so nobody hears it. One still served did not leave (a
    // stray signal reached its device), and hears the outcome as a result.
    case CHLD_ACKCAN:
    case CHLD_RESULT: {
        busySet_.erase(key);
        auto served = deviceClientMap_.find(key);
        if (served == deviceClientMap_.end())
            break;  // the client went away earlier: the outcome goes to nobody
        int client = served->second;
        deviceClientMap_.erase(served);
        tellOutcome(client, seg);
        break;
    }
    case CHLD_CANCEL: {
        busySet_.erase(key);
        auto served = deviceClientMap_.find(key);
        if (served != deviceClientMap_.end()) {
            int client = served->second;
            deviceClientMap_.erase(served);
            std::string reason = seg ? std::string(seg->reply_text, strnlen(seg->reply_text, sizeof seg->reply_text))
                                     : std::string();
            tcp_cancel(client, reason);
        }
        break;
    }
    default:
        syslog(LOG_ERR, "Received bad command from client");
        break;
    }
}

void Tolvane::tellOutcome(int client, const DeviceSegment *seg)
{
    char finished = SRV_FINISHED;
    if (seg && send(client, &finished, 1, MSG_NOSIGNAL) == 1) {
        std::memset(replyBuf_, 0, 128);
        replyBuf_[0] = static_cast<char>(seg->reply_code & 0xff);
        std::size_t len = strnlen(seg->reply_text, 126);
        std::memcpy(replyBuf_ + 1, seg->reply_text, len);
        replyBuf_[127] = 3;
        if (send(client, replyBuf_, 128, MSG_NOSIGNAL) != 128) {
            // The client is dropped below whatever the write did.
        }
    }
    bad_tcp(client);
}

void Tolvane::tellEnded(int client, const std::string &device, const DeviceSegment *seg)
{
    // What the books hold, as far as the device got: its recorded outcome;
    // nothing, when it ended before the host could have the request; or,
    // ended in its call or its record, an outcome nobody can tell here.
    if (seg && seg->progress == DEVICE_RECORDED) {
        tellOutcome(client, seg);
        return;
    }
    if (!seg || seg->progress != DEVICE_IN_CALL) {
        tcp_cancel(client, "Output processing error");
        return;
    }
    const transaction &rq = seg->request;
    std::string key = rq.command == CMD_VOID        ? "position " + tolv::printable(rq.position)
                      : seg->sequence_number >= 0 ? std::to_string(seg->sequence_number)
                                                  : std::string("none");
    syslog(LOG_ERR,
           "Device %s ended in its call: outcome unknown of merchant %s, command %c, amount %s, sequence number %s. "
           "Look in the merchant's success log before it is sent again",
           device.c_str(), tolv::printable(rq.merchant).c_str(), 'A' + rq.command,
           tolv::printable(rq.amount).c_str(), key.c_str());
    tcp_cancel(client, kOutcomeUnknown);
}

void Tolvane::bad_pipe(std::map<std::string, pipes>::iterator device)
{
    syslog(LOG_ERR, "Bad pipe to child process: %s", std::strerror(errno));
    close(device->second.toChild[1]);
    cutOff[device->second.fromChild[0]] = device->second;
    pipeMap_.erase(device);
}

void Tolvane::verify_children()
{
    while (!pidSet_.empty()) {
        int pid = *pidSet_.begin();
        auto named = childNameMap_.find(pid);
        if (named != childNameMap_.end()) {
            std::string name = named->second;
            auto p = pipeMap_.find(name);
            int key = -1;
            if (p != pipeMap_.end()) {
                key = p->second.fromChild[0];
            } else {
                for (auto &entry : devicePidMap_)
                    if (entry.second == pid) {
                        key = entry.first;
                        break;
                    }
            }

            // A device may answer and end at once: what it left in its pipe
            // is its outcome, read before its client hears of an end.
            while (key != -1 && busySet_.count(key)) {
                pollfd left{key, POLLIN, 0};
                if (poll(&left, 1, 0) != 1 || !(left.revents & POLLIN))
                    break;
                read_from_child(key);
            }
            auto served = deviceClientMap_.find(key);
            if (served != deviceClientMap_.end()) {
                int client = served->second;
                deviceClientMap_.erase(served);
                auto segment = sramMap_.find(key);
                tellEnded(client, name,
                          segment == sramMap_.end() ? nullptr
                                                    : static_cast<DeviceSegment *>(segment->second.address));
            }
            if (key != -1) {
                if (key < FD_SETSIZE)
                    FD_CLR(key, &allFds_);
                busySet_.erase(key);
                voidsUnshared_.erase(key);
            }
            config::DeviceOptionMap_.erase(name);
            // The room a device that ended in a close held for its archive.
            BatchClose::removeUnheldArchiveRoom(
                BatchClose::archiveRoomPath(config::globalValue("working dir") + "/", name));

            if (p != pipeMap_.end()) {
                close(p->second.fromChild[0]);
                close(p->second.fromChild[1]);
                close(p->second.toChild[0]);
                close(p->second.toChild[1]);
            } else if (auto cut = cutOff.find(key); cut != cutOff.end()) {
                // bad_pipe closed the request pipe's write end already.
                close(cut->second.fromChild[0]);
                close(cut->second.fromChild[1]);
                close(cut->second.toChild[0]);
                cutOff.erase(cut);
            }
            for (auto it = devicePidMap_.begin(); it != devicePidMap_.end(); ++it)
                if (it->second == pid) {
                    devicePidMap_.erase(it);
                    break;
                }
            if (p != pipeMap_.end())
                pipeMap_.erase(p);
            childNameMap_.erase(named);
        }
        pidSet_.erase(pid);
    }
}

void Tolvane::cancelDevice(int fd)
{
    for (auto it = deviceClientMap_.begin(); it != deviceClientMap_.end(); ++it) {
        if (it->second != fd)
            continue;
        // Marked before the signal, which then only breaks the device's wait.
        auto segment = sramMap_.find(it->first);
        if (segment != sramMap_.end())
            *static_cast<volatile char *>(&static_cast<DeviceSegment *>(segment->second.address)->cancel_flag) = 1;
        auto pid = devicePidMap_.find(it->first);
        if (pid != devicePidMap_.end())
            kill(pid->second, SIGUSR1);
        deviceClientMap_.erase(it);
        return;
    }
}
