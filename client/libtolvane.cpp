#include "libtolvane.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

char tolvErrMsg[256];
const char *tolvSocketPath = "/dev/tolvane";

namespace {

const char *const serviceName = "tolvane";
const char *const identText = "TOLV-1.0-Version 1.0 Jun 5/96";

// Every text handed back in a response is cut to 127 characters.
void setData(response &r, const char *text)
{
    std::snprintf(r.data, sizeof r.data, "%s", text);
}

// Writes without SIGPIPE: a server that went away must come back to the
// caller as a failed write, not end the caller's process.
ssize_t sendAll(int s, const void *buf, std::size_t len)
{
    const char *p = static_cast<const char *>(buf);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = send(s, p + done, len - done, MSG_NOSIGNAL);
        if (n < 0)
            return -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A field without a NUL inside its width does not hold its text.
template <std::size_t N>
bool overLong(const char (&f)[N])
{
    return fieldLen(f) == N;
}

// Reads up to two leading decimal digits; no digits read as 0.
int twoDigits(const char *p)
{
    int v = 0;
    for (int i = 0; i < 2 && p[i] >= '0' && p[i] <= '9'; ++i)
        v = v * 10 + (p[i] - '0');
    return v;
}

// MMYY against today's local date. Returns the failure text, or null.
const char *expiryProblem(const char *expiry)
{
    int mm = twoDigits(expiry);
    int yy = twoDigits(expiry + 2);
    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    int thisYear = today.tm_year % 100;
    int thisMonth = today.tm_mon + 1;
    if (yy < thisYear)
        return "Expiry year wrong. Format is MMYY.";
    if (mm < 1 || mm > 12)
        return "Expiry month wrong. Format is MMYY.";
    if (yy == thisYear && mm < thisMonth)
        return "Expiry month wrong. Format is MMYY.";
    return nullptr;
}

// Digits with at most one point followed by exactly two digits; on success
// the point is removed in place (15.99 -> 1599).
bool amountToCents(char (&amount)[12])
{
    bool point = false;
    int after = 0;
    std::size_t len = fieldLen(amount);
    for (std::size_t i = 0; i < len; ++i) {
        char c = amount[i];
        if (c >= '0' && c <= '9') {
            if (point && ++after > 2)
                return false;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (point && after != 2)
        return false;

    char cents[sizeof amount] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i)
        if (amount[i] != '.')
            cents[n++] = amount[i];
    std::memcpy(amount, cents, sizeof amount);
    return true;
}

// Reads one byte at a time until stop() says the message is complete or the
// buffer is full. Returns the count read, or -1 on a failed read or end of
// stream. The buffer is NUL-terminated after what was read.
template <typename Stop>
int readMessage(int s, unsigned char (&buf)[257], Stop stop)
{
    int n = 0;
    while (n < 256) {
        ssize_t got = read(s, buf + n, 1);
        if (got != 1)
            return -1;
        ++n;
        if (stop(n))
            break;
    }
    buf[n] = 0;
    return n;
}

// Text of a message from index `from` to its first NUL, or also to a byte 3
// when `atEtx`; never past the bytes read.
void copyText(response &r, const unsigned char *buf, int n, int from, bool atEtx)
{
    std::size_t len = 0;
    for (int i = from; i < n && buf[i] != 0 && !(atEtx && buf[i] == 3); ++i)
        ++len;
    if (len > sizeof r.data - 1)
        len = sizeof r.data - 1;
    if (len)
        std::memcpy(r.data, buf + from, len);
    r.data[len] = '\0';
}

int connectLocal()
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) {
        std::snprintf(tolvErrMsg, sizeof tolvErrMsg, "Can't create UNIX socket");
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t pathLen = std::strlen(tolvSocketPath);
    int rc = -1;
    if (pathLen < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, tolvSocketPath, pathLen);
        rc = connect(s, reinterpret_cast<sockaddr *>(&addr), static_cast<socklen_t>(pathLen + 2));
    }
    if (rc < 0) {
        // The caller never sees this descriptor, so it is ours to close.
        close(s);
        std::snprintf(tolvErrMsg, sizeof tolvErrMsg, "Can't connect to UNIX socket %s", tolvSocketPath);
        return -1;
    }
    return s;
}

int connectTcp(const char *host)
{
    servent *se = getservbyname(serviceName, "tcp");
    if (!se) {
        std::snprintf(tolvErrMsg, sizeof tolvErrMsg, "can't get \"%s\" service entry\n", serviceName);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = static_cast<in_port_t>(se->s_port); // already in network order

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
        addr.sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    } else if (inet_aton(host, &addr.sin_addr) == 0) {
        std::snprintf(tolvErrMsg, sizeof tolvErrMsg, "can't get \"%s\" host entry\n", host);
        return -1;
    }

    protoent *pe = getprotobyname("tcp");
    if (!pe) {
        std::snprintf(tolvErrMsg, sizeof tolvErrMsg, "can't get \"%s\" protocol entry\n", "tcp");
        return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM, pe->p_proto);
    if (s < 0) {
        std::snprintf(tolvErrMsg, sizeof tolvErrMsg, "can't create socket: %s\n", std::strerror(errno));
        return -1;
    }
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        int err = errno;
        close(s);
        std::snprintf(tolvErrMsg, sizeof tolvErrMsg, "can't connect to %s.%s: %s\n", host, serviceName,
                      std::strerror(err));
        return -1;
    }
    if (tolvGreeting(s) < 0)
        return -1;
    return s;
}

} // namespace

int tolvGreeting(int s)
{
    // The greeting line: a carriage return counts as a line feed and ends it.
    char line[128];
    std::size_t n = 0;
    while (n < sizeof line - 1) {
        char c;
        if (read(s, &c, 1) != 1) {
            close(s);
            std::snprintf(tolvErrMsg, sizeof tolvErrMsg, "Socket failure");
            return -1;
        }
        if (c == '\r')
            c = '\n';
        line[n++] = c;
        if (c == '\n')
            break;
    }
    line[n] = '\0';

    // The version is the server's to judge; we only need the line's form.
    int major = 0, minor = 0;
    char rest[sizeof line];
    if (std::sscanf(line, "TOLV-%d.%d-%[^\n]\n", &major, &minor, rest) != 3) {
        close(s);
        std::snprintf(tolvErrMsg, sizeof tolvErrMsg, "Unknown packet received");
        return -1;
    }

    char ident[128];
    int len = std::snprintf(ident, sizeof ident, "TOLV-%d.%d-%s\n", 1, 0, identText);
    if (sendAll(s, ident, static_cast<std::size_t>(len)) != len) {
        int err = errno;
        close(s);
        std::snprintf(tolvErrMsg, sizeof tolvErrMsg, "Fatal: write to socket: %s\n", std::strerror(err));
        return -1;
    }
    return 0;
}

int tolvConnect(const char *host)
{
    return host ? connectTcp(host) : connectLocal();
}

response tolvTransmit(int s, transaction *t)
{
    response r{};
    r.response = -1;
    const int cmd = static_cast<signed char>(t->command);
    const bool card = isCardCommand(cmd);

    // Size checks first, in this order, then the command, then the contents.
    const char *sizeProblem = nullptr;
    if (overLong(t->merchant))
        sizeProblem = "Illegal merchant size";
    else if (card && overLong(t->cardnum))
        sizeProblem = "Illegal card size";
    else if (card && fieldLen(t->expiry) != 4)
        sizeProblem = "Illegal expiry size. Must be 4 digits.";
    else if (card && overLong(t->amount))
        sizeProblem = "Illegal amount size";
    else if (card && fieldLen(t->amount) <= 3)
        sizeProblem = "Illegal amount. Format x.xx";
    else if ((cmd == CMD_REFUND || cmd == CMD_VOID) && overLong(t->auth))
        sizeProblem = "Illegal auth size";
    else if (cmd == CMD_ADDRCHECK_BOTH && overLong(t->st_address))
        sizeProblem = "Illegal st_address size";
    else if ((cmd == CMD_ADDRCHECK_ZIP || cmd == CMD_ADDRCHECK_BOTH) && overLong(t->zip))
        sizeProblem = "Illegal zip size";
    else if ((cmd == CMD_REFUND || cmd == CMD_VOID) && overLong(t->position))
        sizeProblem = "Illegal position size";
    else if (cmd < 1 || cmd > 17)
        sizeProblem = "Invalid command";
    if (sizeProblem) {
        setData(r, sizeProblem);
        return r;
    }

    // A reserve carries a card already authorised: neither classified nor dated.
    if (card && cmd != CMD_RESERVE) {
        response cc = validate_cc(t->cardnum);
        if (cc.response == -1)
            return cc;
        t->ctype = cc.response;
    }
    if (card && cmd != CMD_RESERVE && cmd != CMD_REFUND) {
        if (const char *why = expiryProblem(t->expiry)) {
            setData(r, why);
            return r;
        }
    }
    if (card && !amountToCents(t->amount)) {
        setData(r, "Invalid amount");
        return r;
    }
    if (t->merchant[0] == '\0') {
        setData(r, "Missing Merchant");
        return r;
    }

    const char code = LIB_TRANSMIT;
    if (send(s, &code, 1, MSG_NOSIGNAL) != 1) {
        std::snprintf(r.data, sizeof r.data, "Write to server failed:%s", std::strerror(errno));
        return r;
    }
    if (sendAll(s, t, sizeof *t) != static_cast<ssize_t>(sizeof *t)) {
        setData(r, "Write to server failed");
        return r;
    }

    // The answer ends with a byte 3 after its code byte and at least one more.
    unsigned char buf[257];
    int n = readMessage(s, buf, [&buf](int got) { return got >= 3 && buf[got - 1] == 3; });
    if (n < 0) {
        setData(r, "Reading response from server failed");
        return r;
    }
    switch (static_cast<signed char>(buf[0])) {
    case SRV_CLOSE:
        setData(r, "Server has shut down, request ignored.");
        break;
    case SRV_CANCEL: {
        response text{};
        copyText(text, buf, n, 1, false);
        std::snprintf(r.data, sizeof r.data, "Server has cancelled request: %.97s", text.data);
        break;
    }
    case SRV_ETA_RESULT:
        r.response = -2;
        copyText(r, buf, n, 1, false);
        break;
    default:
        std::snprintf(r.data, sizeof r.data, "Received unknown command '%d' from server!",
                      static_cast<signed char>(buf[0]));
        break;
    }
    return r;
}

response tolvQuery(int s)
{
    response r{};
    r.response = -1;
    unsigned char buf[257];
    int n = readMessage(s, buf, [&buf](int got) { return buf[got - 1] == 3; });
    if (n < 0) {
        setData(r, "Server error");
        return r;
    }
    if (buf[0] == static_cast<unsigned char>(SRV_FINISHED) && n >= 2) {
        r.response = static_cast<signed char>(buf[1]);
        copyText(r, buf, n, 2, true);
    } else {
        copyText(r, buf, n, 1, true);
    }
    return r;
}
