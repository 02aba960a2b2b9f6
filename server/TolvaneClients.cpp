// The client side of the daemon: the TCP and local listeners, the greeting and
// ident exchange of a TCP client, the request reader and the replies that end
// or keep a connection (estimated wait, cancel, "Not supported yet", drop).
#include "Tolvane.h"
#include "printable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char *const unixPath = "/dev/tolvane";
const char *const greetingVersion = "TOLV-1.0-Version 1.0 Jun 5/96";
const int protocolMajor = 1;
const int protocolMinor = 0;

// Seconds a TCP client has for its whole ident line. It answers the greeting,
// so the budget holds a round trip besides the line itself.
const unsigned identSeconds = 5;
// Seconds for the request code, and for the whole record after it.
const unsigned requestSeconds = 2;

// Writes to a client never raise SIGPIPE: a client that has gone away is
// dropped by the caller, it does not shut the server down.
ssize_t sendClient(int fd, const void *buf, size_t len)
{
    return send(fd, buf, len, MSG_NOSIGNAL);
}

// Holds SIGALRM back while a client's bytes are read under an alarm. Between
// two reads the alarm can only become pending; it is taken only inside the
// wait of waitByte, so an alarm that expires between two reads still ends the
// next wait instead of being lost and leaving the loop blocked for ever.
class AlarmWindow {
public:
    explicit AlarmWindow(unsigned seconds)
    {
        sigset_t alrm;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alrm, &saved_);
        open_ = saved_;
        sigdelset(&open_, SIGALRM);
        alarm(seconds);
    }
    ~AlarmWindow()
    {
        alarm(0);
        // An alarm that expired after the last wait is taken here, harmlessly.
        sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    AlarmWindow(const AlarmWindow &) = delete;
    AlarmWindow &operator=(const AlarmWindow &) = delete;

    // Reads one byte of `fd`: 1, 0 at end of stream, or -1 with errno (EINTR
    // when the alarm, or any other signal, ended the wait).
    ssize_t readByte(int fd, char *c)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &open_) == -1)
            return -1;
        return read(fd, c, 1);
    }

private:
    sigset_t saved_;  // the caller's mask
    sigset_t open_;   // the mask to wait with: the caller's, SIGALRM let through
};

} // namespace

void Tolvane::tcp_init()
{
    std::memset(&tcpAddr_, 0, sizeof tcpAddr_);
    tcpAddr_.sin_family = AF_INET;
    tcpAddr_.sin_addr.s_addr = htonl(INADDR_ANY);

    servEntry_ = getservbyname("tolvane", "tcp");
    if (!servEntry_)
        throw GenericFailed(EX_TCPINIT_FAILED, "Can not get \"tolvane\" service entry");
    tcpAddr_.sin_port = static_cast<in_port_t>(servEntry_->s_port);

    protoEntry_ = getprotobyname("tcp");
    if (!protoEntry_)
        throw GenericFailed(EX_TCPINIT_FAILED, "Can't get 'tolvane' protocol entry");

    tcpFd_ = socket(AF_INET, SOCK_STREAM, protoEntry_->p_proto);
    if (tcpFd_ == -1)
        throw GenericFailed(EX_TCPINIT_FAILED, errorText_ = std::string("can't create socket: ") + std::strerror(errno));

    // Connections of an earlier daemon in TIME_WAIT must not keep a restarted
    // one from its port. Should the option be refused, bind reports the rest.
    int on = 1;
    (void)setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    if (bind(tcpFd_, reinterpret_cast<struct sockaddr *>(&tcpAddr_), sizeof tcpAddr_) == -1)
        throw GenericFailed(EX_TCPINIT_FAILED,
                            errorText_ = std::string("can't bind to tolvane port: ") + std::strerror(errno));
    if (listen(tcpFd_, backlog_) == -1)
        throw GenericFailed(EX_TCPINIT_FAILED,
                            errorText_ = std::string("can't listen on tolvane port: ") + std::strerror(errno));
    tcpActive_ = true;
}

void Tolvane::unix_init()
{
    syslog(LOG_ERR, "unix_init()");
    // Every step is tried; only a listener that passed them all is watched.
    bool ok = true;

    unixFd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    if (unixFd_ == -1) {
        syslog(LOG_ERR, "UNIX domain socket() failure");
        ok = false;
    }

    unlink(unixPath);
    std::memset(&unixAddr_, 0, sizeof unixAddr_);
    unixAddr_.sun_family = AF_UNIX;
    std::strncpy(unixAddr_.sun_path, unixPath, sizeof unixAddr_.sun_path - 1);
    if (bind(unixFd_, reinterpret_cast<struct sockaddr *>(&unixAddr_), sizeof unixAddr_) == -1) {
        syslog(LOG_ERR, "bind() to UNIXfd failed");
        ok = false;
    }

    // Any local program may be a client.
    (void)chmod(unixPath, 0666);

    if (listen(unixFd_, backlog_) == -1) {
        syslog(LOG_ERR, "listen() to UNIXfd failed");
        ok = false;
    }
    unixActive_ = ok;
}

bool Tolvane::fitsSelect(int fd)
{
    if (fd < nfds_)
        return true;
    // select cannot watch it: better no connection than one never served.
    syslog(LOG_ERR, "Client descriptor %d does not fit the select set; connection closed", fd);
    close(fd);
    return false;
}

void Tolvane::addClient(int fd)
{
    FD_SET(fd, &allFds_);
    clientFds_.push_back(fd);
}

void Tolvane::acceptTcp()
{
    peerAddrLen_ = sizeof peerAddr_;
    newFd_ = accept(tcpFd_, &peerAddr_, &peerAddrLen_);
    if (newFd_ == -1) {
        syslog(LOG_ERR, "accept failed for new TCP connection: %s", std::strerror(errno));
        return;
    }
    if (!fitsSelect(newFd_))
        return;

    int len = std::snprintf(scratch_, sizeof scratch_, "TOLV-%d.%d-%s\n", protocolMajor, protocolMinor,
                            greetingVersion);
    if (sendClient(newFd_, scratch_, len) != len) {
        syslog(LOG_ERR, "socket write error: %s", std::strerror(errno));
        close(newFd_);
        return;
    }

    // The ident line: at most 255 bytes, ended by a line feed or a carriage
    // return (stored as a line feed), always followed by a 0 byte.
    std::size_t n = 0;
    bool complete = true;
    {
        AlarmWindow window(identSeconds);
        while (n < sizeof scratch_ - 1) {
            char c;
            if (window.readByte(newFd_, &c) != 1) {
                complete = false;
                break;
            }
            if (c == '\r')
                c = '\n';
            scratch_[n++] = c;
            if (c == '\n')
                break;
        }
    }
    scratch_[n] = '\0';
    if (!complete) {
        syslog(LOG_ERR, "Did not receive ident string");
        close(newFd_);
        return;
    }

    if (std::sscanf(scratch_, "TOLV-%d.%d-%[^\n]\n", &identMajor_, &identMinor_, identText_) < 3) {
        static const char mismatch[] = "Protocol mismatch.\n";
        (void)sendClient(newFd_, mismatch, sizeof mismatch - 1);
        syslog(LOG_ERR, "Bad protocol version identification");
        close(newFd_);
        return;
    }
    if (identMajor_ != protocolMajor) {
        len = std::snprintf(scratch_, sizeof scratch_, "Protocol major versions differ: %d vs %d\n", protocolMajor,
                            identMajor_);
        (void)sendClient(newFd_, scratch_, len);
        syslog(LOG_ERR, "Fatal: Protocol major versions differ: %d vs %d", protocolMajor, identMajor_);
        close(newFd_);
        return;
    }
    addClient(newFd_);
}

void Tolvane::acceptUnix()
{
    peerAddrLen_ = 0;
    newFd_ = accept(unixFd_, &peerAddr_, &peerAddrLen_);
    if (newFd_ == -1) {
        syslog(LOG_ERR, "accept failed for new UNIX connection: %s", std::strerror(errno));
        return;
    }
    if (!fitsSelect(newFd_))
        return;

    if (stat(unixAddr_.sun_path, &statBuf_) == -1) {
        syslog(LOG_ERR, "Local client tried to connect via incorrect UNIX socket:%s", unixAddr_.sun_path);
        close(newFd_);
        return;
    }
    if (!S_ISSOCK(statBuf_.st_mode)) {
        syslog(LOG_ERR, "Local client tried to connect via NON-UNIX socket:%s", unixAddr_.sun_path);
        close(newFd_);
        return;
    }
    addClient(newFd_);
}

bool Tolvane::hasRequest(int fd) const
{
    if (clientPendingMap_.count(fd))
        return true;
    return std::any_of(deviceClientMap_.begin(), deviceClientMap_.end(),
                       [fd](const auto &entry) { return entry.second == fd; });
}

void Tolvane::read_tcp(int fd)
{
    ssize_t n;
    int err;
    char c = 0;
    {
        AlarmWindow window(requestSeconds);
        n = window.readByte(fd, &c);
        err = errno;
    }
    if (n == 0) {
        bad_tcp(fd);
        return;
    }
    if (n == -1) {
        if (err == EINTR)
            syslog(LOG_ERR, "tcp client took too long to send command");
        else
            syslog(LOG_ERR, "read_tcp(%d) failed reading command:%s", fd, std::strerror(err));
        bad_tcp(fd);
        return;
    }
    code_ = c;

    switch (static_cast<signed char>(code_)) {
    case LIB_TRANSMIT: {
        // A connection carries one request. A second one while the first is
        // queued or in service is refused by dropping the client, which also
        // takes the first off the queue or tells its device to cancel: nothing
        // is then left that could answer a closed descriptor.
        if (hasRequest(fd)) {
            syslog(LOG_ERR, "read_tcp(%d): second request while one is pending; client dropped", fd);
            bad_tcp(fd);
            return;
        }

        transaction record;
        char *bytes = reinterpret_cast<char *>(&record);
        byteCount_ = 0;
        {
            // One budget for the whole record.
            AlarmWindow window(requestSeconds);
            while (byteCount_ < static_cast<int>(sizeof record)) {
                n = window.readByte(fd, bytes + byteCount_);
                if (n != 1)
                    break;
                ++byteCount_;
            }
            err = errno;
        }
        if (byteCount_ < static_cast<int>(sizeof record)) {
            if (n == -1 && err == EINTR)
                syslog(LOG_ERR, "tcp client took too long. Made it to byte: %d", byteCount_);
            else
                syslog(LOG_ERR, "read_tcp() failed reading byte %d:%s", byteCount_,
                       std::strerror(n == 0 ? 0 : err));
            bad_tcp(fd);
            return;
        }
        current_ = &record;

        requestText_.assign(record.merchant, strnlen(record.merchant, sizeof record.merchant));
        auto merchant = config::MerchantMap_.find(requestText_);
        if (merchant == config::MerchantMap_.end() || merchant->second.count("clearing protocol") == 0 ||
            merchant->second.at("clearing protocol").empty()) {
            syslog(LOG_ERR, "Invalid merchant or clearing house(%s)", tolv::printable(requestText_).c_str());
            tcp_cancel(fd, "Invalid merchant or clearing house");
            current_ = nullptr;
            return;
        }

        pendingList_.push_front(record);
        clientPendingMap_[fd] = pendingList_.begin();
        current_ = &pendingList_.front();
        if (eta(fd) != 0) {
            bad_tcp(fd);
            current_ = nullptr;
            return;
        }
        route();
        current_ = nullptr;
        return;
    }
    case 0:
        // A client in service gets no answer from its device after this.
        cancelDevice(fd);
        tcp_cancel(fd, "Illegal command");
        return;
    case LIB_QUERY:
        return;
    case LIB_ETA:
    default: {
        replyBuf_[0] = code_ == LIB_ETA ? SRV_QUERY_RESULT : SRV_CANCEL;
        std::memcpy(replyBuf_ + 1, "Not supported yet", 17);
        if (sendClient(fd, replyBuf_, 18) != 18)
            bad_tcp(fd);
        return;
    }
    }
}

int Tolvane::eta(int fd)
{
    // Each queued request, this one included, counts ten seconds.
    int wait = 10 * static_cast<int>(pendingList_.size()) + 15;
    replyBuf_[0] = SRV_ETA_RESULT;
    int digits = std::snprintf(replyBuf_ + 1, sizeof replyBuf_ - 1, "%d", wait);
    replyBuf_[1 + digits] = 0;
    replyBuf_[2 + digits] = 3;
    ssize_t len = digits + 3;
    return sendClient(fd, replyBuf_, len) == len ? 0 : -1;
}

void Tolvane::forgetClient(int fd)
{
    FD_CLR(fd, &allFds_);
    // Not to be read later in this pass, even if its number is given again.
    FD_CLR(fd, &readFds_);
    clientFds_.erase(std::remove(clientFds_.begin(), clientFds_.end(), fd), clientFds_.end());
    auto pending = clientPendingMap_.find(fd);
    if (pending != clientPendingMap_.end()) {
        pendingList_.erase(pending->second);
        clientPendingMap_.erase(pending);
    }
}

void Tolvane::tcp_cancel(int fd, const std::string &reason)
{
    forgetClient(fd);

    // Code, reason, 0, 3: the reason's length plus 3 bytes.
    std::size_t len = std::min(reason.size(), sizeof replyBuf_ - 3);
    replyBuf_[0] = SRV_CANCEL;
    std::memcpy(replyBuf_ + 1, reason.data(), len);
    replyBuf_[len + 1] = 0;
    replyBuf_[len + 2] = 3;
    (void)sendClient(fd, replyBuf_, len + 3);

    std::memset(sendBuf_, 0, sizeof sendBuf_);
    close(fd);
}

void Tolvane::bad_tcp(int fd)
{
    forgetClient(fd);
    cancelDevice(fd);
    std::memset(sendBuf_, 0, sizeof sendBuf_);
    close(fd);
}
