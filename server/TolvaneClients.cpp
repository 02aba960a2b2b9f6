// The client side of the daemon: the TCP and local listeners, the greeting and
// ident exchange of a TCP client, the request reader and the replies that end
// or keep a connection (estimated wait, cancel, "Not supported yet", drop).
#include "Tolvane.h"
#include "Log.h"
#include "log.h"
#include "mask.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char *const unixPath = "/dev/tolvane";
const char *const greetingVersion = "TOLV-1.0-Version 1.0 Jun 5/96";
const int protocolMajor = 1;
const int protocolMinor = 0;

using Clock = std::chrono::steady_clock;
// A TCP client's whole ident line is due this long after its greeting. It
// answers the greeting, so the budget holds a round trip besides the line.
constexpr auto identTime = std::chrono::seconds(5);
// The whole record is due this long after its request code.
constexpr auto recordTime = std::chrono::seconds(2);
// A connection must have sent a whole request this long after its greeting
// (after its accept on the local socket); an idle one is dropped then, so
// that idle connections cannot fill the descriptor set.
constexpr auto requestBound = std::chrono::seconds(15);
// Bytes taken from one client in one pass; the rest waits for the next pass,
// so a client that sends without pause does not keep the others waiting.
constexpr std::size_t readChunk = 512;
const std::size_t identMax = 255;

// Writes to a client never wait and never raise SIGPIPE: a client that has
// gone away, or whose replies could not all be taken at once, is dropped by
// the caller; it neither holds up the loop nor shuts the server down.
ssize_t sendClient(int fd, const void *buf, size_t len)
{
    return send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A listener whose ready connection went away before accept must not block it.
void noWait(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A field that would corrupt the merchant's books: the cancel's reason and
// the field as it came.
struct Refusal {
    const char *reason;
    std::string field;
};

std::optional<Refusal> refusal(const transaction &t)
{
    const int cmd = static_cast<signed char>(t.command);
    if (isCardCommand(cmd)) {
        // Cents, as the client library sends them, that the totals' 32-bit
        // words can hold.
        std::string_view amount(t.amount, fieldLen(t.amount));
        if (amount.empty() || amount.find_first_not_of("0123456789") != std::string_view::npos)
            return Refusal{"Invalid amount", std::string(amount)};
        std::int64_t cents = Log::amountValue(amount.data(), amount.size());  // at most 12 digits
        if (cents > std::numeric_limits<std::int32_t>::max())
            return Refusal{"Amount too large", std::string(amount)};
        // The type names a card total and the record's card letter.
        unsigned type = static_cast<unsigned char>(t.ctype);
        if (type > ccard_type_bankcard)
            return Refusal{"Invalid card type", std::to_string(type)};
    }
    if (cmd == CMD_VOID) {
        // The device reads a number after blanks and a sign; without digits
        // it would read 0 and void the batch's first record.
        std::string_view position(t.position, fieldLen(t.position));
        std::size_t at = position.find_first_not_of(" \t\n\v\f\r");
        if (at != std::string_view::npos && (position[at] == '+' || position[at] == '-'))
            ++at;
        if (at >= position.size() || position[at] < '0' || position[at] > '9')
            return Refusal{"Invalid position", std::string(position)};
    }
    return std::nullopt;
}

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
    noWait(tcpFd_);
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
        syslog(LOG_ERR, "bind() to UNIXfd failed: %s: %s", unixPath, std::strerror(errno));
        ok = false;
    }

    // Any local program may be a client.
    (void)chmod(unixPath, 0666);

    if (listen(unixFd_, backlog_) == -1) {
        syslog(LOG_ERR, "listen() to UNIXfd failed");
        ok = false;
    }
    if (ok)
        noWait(unixFd_);
    unixActive_ = ok;
}

int Tolvane::acceptClient(int listener, socklen_t addrLen, const char *failure)
{
    peerAddrLen_ = addrLen;
    int fd = accept4(listener, &peerAddr_, &peerAddrLen_, SOCK_NONBLOCK);
    if (fd == -1 && (errno == EMFILE || errno == ENFILE) && spareFd_ != -1) {
        // Every descriptor is in use: the spare one takes the newcomer off the
        // queue, and the oldest connection without a whole request makes room.
        close(spareFd_);
        peerAddrLen_ = addrLen;
        fd = accept4(listener, &peerAddr_, &peerAddrLen_, SOCK_NONBLOCK);
        int err = errno;
        if (fd != -1) {
            auto idle = std::find_if(clientFds_.begin(), clientFds_.end(),
                                     [this](int client) { return !hasRequest(client); });
            if (idle != clientFds_.end()) {
                bad_tcp(*idle);
                noteShed(true);
            } else {
                close(fd);
                fd = -1;
                err = EAGAIN;
                noteShed(false);
            }
        }
        spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        errno = err;
    }
    if (fd == -1) {
        // Gone before it was taken, or turned away: nothing failed.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            syslog(LOG_ERR, failure, std::strerror(errno));
        return -1;
    }
    if (fd >= nfds_) {
        // Only when the descriptor limit could not be lowered to what select
        // watches: better no connection than one never served.
        close(fd);
        noteShed(false);
        return -1;
    }
    return fd;
}

void Tolvane::noteShed(bool dropped)
{
    ++(dropped ? shedDropped_ : shedRefused_);
    logShed();
}

void Tolvane::logShed()
{
    if (shedDropped_ + shedRefused_ == 0 || Clock::now() < shedLogged_ + std::chrono::seconds(1))
        return;
    syslog(LOG_ERR, "Descriptors full: %d idle connections dropped, %d new connections refused", shedDropped_,
           shedRefused_);
    shedDropped_ = shedRefused_ = 0;
    shedLogged_ = Clock::now();
}

void Tolvane::addClient(int fd)
{
    FD_SET(fd, &allFds_);
    clientFds_.push_back(fd);
}

void Tolvane::acceptTcp()
{
    newFd_ = acceptClient(tcpFd_, sizeof peerAddr_, "accept failed for new TCP connection: %s");
    if (newFd_ == -1)
        return;

    int len = std::snprintf(scratch_, sizeof scratch_, "TOLV-%d.%d-%s\n", protocolMajor, protocolMinor,
                            greetingVersion);
    if (sendClient(newFd_, scratch_, len) != len) {
        syslog(LOG_ERR, "socket write error: %s", std::strerror(errno));
        close(newFd_);
        return;
    }
    // The ident line is read as it comes, by the loop.
    Clock::time_point now = Clock::now();
    clientState_[newFd_] = {ClientState::IDENT, {}, now + identTime, now + requestBound};
    addClient(newFd_);
}

void Tolvane::acceptUnix()
{
    newFd_ = acceptClient(unixFd_, 0, "accept failed for new UNIX connection: %s");
    if (newFd_ == -1)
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
    Clock::time_point bound = Clock::now() + requestBound;
    clientState_[newFd_] = {ClientState::CODE, {}, bound, bound};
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
    auto state = clientState_.find(fd);
    if (state == clientState_.end())
        return;
    // What has come, without waiting for more.
    char buf[readChunk];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        state->second.in.append(buf, static_cast<std::size_t>(n));
        serveInput(fd);
        return;
    }
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    clientGone(fd, n == 0 ? 0 : errno);
}

void Tolvane::clientGone(int fd, int err)
{
    const ClientState &c = clientState_.at(fd);
    switch (c.stage) {
    case ClientState::IDENT:
        syslog(LOG_ERR, "Did not receive ident string");
        break;
    case ClientState::CODE:
        // A plain end between requests is no fault.
        if (err != 0)
            syslog(LOG_ERR, "read_tcp(%d) failed reading command:%s", fd, std::strerror(err));
        break;
    case ClientState::RECORD:
        syslog(LOG_ERR, "read_tcp() failed reading byte %d:%s", static_cast<int>(c.in.size()), std::strerror(err));
        break;
    }
    bad_tcp(fd);
}

void Tolvane::serveInput(int fd)
{
    // Serving can drop this client (a cancel, routing), so its state is looked
    // up afresh for every step.
    for (;;) {
        auto state = clientState_.find(fd);
        if (state == clientState_.end())
            return;
        ClientState &c = state->second;

        bool more;
        if (c.stage == ClientState::IDENT)
            more = takeIdent(fd, c);
        else if (c.stage == ClientState::RECORD)
            more = takeRecord(fd, c);
        else
            more = takeCode(fd, c);
        if (!more)
            return;
    }
}

bool Tolvane::takeIdent(int fd, ClientState &c)
{
    // At most 255 bytes, ended by a line feed or a carriage return
    // (kept as a line feed), always followed by a 0 byte.
    std::size_t end = c.in.find_first_of("\r\n");
    if (end == std::string::npos && c.in.size() < identMax)
        return false;
    std::size_t n = end == std::string::npos || end >= identMax ? identMax : end + 1;
    std::memcpy(scratch_, c.in.data(), n);
    if (scratch_[n - 1] == '\r')
        scratch_[n - 1] = '\n';
    scratch_[n] = '\0';
    c.in.erase(0, n);

    if (std::sscanf(scratch_, "TOLV-%d.%d-%[^\n]\n", &identMajor_, &identMinor_, identText_) < 3) {
        static const char mismatch[] = "Protocol mismatch.\n";
        (void)sendClient(fd, mismatch, sizeof mismatch - 1);
        syslog(LOG_ERR, "Bad protocol version identification");
        bad_tcp(fd);
        return false;
    }
    if (identMajor_ != protocolMajor) {
        int len = std::snprintf(scratch_, sizeof scratch_, "Protocol major versions differ: %d vs %d\n",
                                protocolMajor, identMajor_);
        (void)sendClient(fd, scratch_, len);
        syslog(LOG_ERR, "Fatal: Protocol major versions differ: %d vs %d", protocolMajor, identMajor_);
        bad_tcp(fd);
        return false;
    }
    // Accepted in silence; the request is still due by the bound.
    c.stage = ClientState::CODE;
    c.due = c.bound;
    return true;
}

bool Tolvane::takeRecord(int fd, ClientState &c)
{
    if (c.in.size() < sizeof(transaction))
        return false;
    transaction record;
    std::memcpy(&record, c.in.data(), sizeof record);
    c.in.erase(0, sizeof record);
    // A whole request: from now on the client waits for its outcome,
    // without a deadline.
    c.stage = ClientState::CODE;
    c.due = Clock::time_point::max();
    c.bound = Clock::time_point::max();
    byteCount_ = static_cast<int>(sizeof record);
    current_ = &record;
    bool more = admitRequest(fd, record);
    current_ = nullptr;
    return more;
}

bool Tolvane::admitRequest(int fd, const transaction &record)
{
    requestText_.assign(record.merchant, strnlen(record.merchant, sizeof record.merchant));
    auto merchant = config::MerchantMap_.find(requestText_);
    if (merchant == config::MerchantMap_.end() || merchant->second.count("clearing protocol") == 0 ||
        merchant->second.at("clearing protocol").empty()) {
        // Client text: masked as a card number typed into it would be, then
        // escaped.
        tolv::logErr("Invalid merchant or clearing house(%s)", tolv::maskField(requestText_).c_str());
        tcp_cancel(fd, "Invalid merchant or clearing house");
        return false;
    }
    // Refused before any device or host sees it: nothing is queued.
    if (std::optional<Refusal> refused = refusal(record)) {
        tolv::logErr("%s(%s)", refused->reason, tolv::maskField(refused->field).c_str());
        tcp_cancel(fd, refused->reason);
        return false;
    }

    pendingList_.push_front(record);
    clientPendingMap_[fd] = pendingList_.begin();
    current_ = &pendingList_.front();
    if (eta(fd) != 0) {
        bad_tcp(fd);
        return false;
    }
    route();
    return true;
}

bool Tolvane::takeCode(int fd, ClientState &c)
{
    if (c.in.empty())
        return false;
    code_ = c.in[0];
    c.in.erase(0, 1);
    switch (static_cast<signed char>(code_)) {
    case LIB_TRANSMIT:
        // A connection carries one request. A second one while the first
        // is queued or in service is refused by dropping the client, which
        // also takes the first off the queue or tells its device to
        // cancel: nothing is then left that could answer a closed
        // descriptor.
        if (hasRequest(fd)) {
            syslog(LOG_ERR, "read_tcp(%d): second request while one is pending; client dropped", fd);
            bad_tcp(fd);
            return false;
        }
        c.stage = ClientState::RECORD;
        c.due = std::min(Clock::now() + recordTime, c.bound);
        return true;
    case 0:
        // A client in service gets no answer from its device after this.
        cancelDevice(fd);
        tcp_cancel(fd, "Illegal command");
        return false;
    case LIB_QUERY:
        return true;
    case LIB_ETA:
    default:
        replyBuf_[0] = code_ == LIB_ETA ? SRV_QUERY_RESULT : SRV_CANCEL;
        std::memcpy(replyBuf_ + 1, "Not supported yet", 17);
        if (sendClient(fd, replyBuf_, 18) != 18) {
            bad_tcp(fd);
            return false;
        }
        return true;
    }
}

void Tolvane::expireClients()
{
    logShed();
    Clock::time_point now = Clock::now();
    std::vector<int> late;
    for (const auto &[fd, c] : clientState_)
        if (c.due <= now)
            late.push_back(fd);
    for (int fd : late) {
        auto state = clientState_.find(fd);
        if (state == clientState_.end())
            continue;
        const ClientState &c = state->second;
        switch (c.stage) {
        case ClientState::IDENT:
            syslog(LOG_ERR, "Did not receive ident string");
            break;
        case ClientState::CODE:
            syslog(LOG_ERR, "tcp client took too long to send command");
            break;
        case ClientState::RECORD:
            syslog(LOG_ERR, "tcp client took too long. Made it to byte: %d", static_cast<int>(c.in.size()));
            break;
        }
        bad_tcp(fd);
    }
}

struct timeval *Tolvane::waitLimit()
{
    Clock::duration wait = Clock::duration::max();
    if (!pendingList_.empty())
        wait = std::chrono::seconds(10);
    Clock::time_point now = Clock::now();
    for (const auto &entry : clientState_)
        if (entry.second.due != Clock::time_point::max())
            wait = std::min<Clock::duration>(wait, std::max<Clock::duration>(entry.second.due - now, {}));
    // Counts of connections shed are logged when their second is up.
    if (shedDropped_ + shedRefused_ != 0)
        wait = std::min<Clock::duration>(
            wait, std::max<Clock::duration>(shedLogged_ + std::chrono::seconds(1) - now, {}));
    if (wait == Clock::duration::max())
        return nullptr;
    // Rounded up, so a deadline is never woken for just before it is due.
    auto micros = std::chrono::ceil<std::chrono::microseconds>(wait).count();
    timeout_.tv_sec = static_cast<time_t>(micros / 1000000);
    timeout_.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return &timeout_;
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
    clientState_.erase(fd);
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
