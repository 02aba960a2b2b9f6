// libtolvane used from the test process the way a merchant program uses it:
// tolvConnect, tolvTransmit and, when the request was queued, tolvQuery. The
// test process lives in the sandbox's namespaces, so "/dev/tolvane" and the
// "tolvane" service of the sandbox's /etc/services are the daemon's. The
// library's waits have no bound of their own: a receive timeout on the socket
// turns a daemon that never answers into a failed call instead of a hung test.
#pragma once

#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "libtolvane.h"

namespace tolvtest {

struct LibCall {
    int connected = -1;        // tolvConnect's result
    std::string connectError;  // tolvErrMsg after a failed tolvConnect
    response first{};          // tolvTransmit's answer
    response outcome{};        // tolvQuery's answer; code 0 when it was not asked
    bool queued() const { return first.response == -2; }
    std::string firstText() const { return first.data; }
    std::string outcomeText() const { return outcome.data; }
};

// A card transaction as a merchant program fills it: amount with its point,
// an expiry far ahead.
inline transaction cardRecord(const std::string &merchant, char command, const std::string &amount,
                              const std::string &position = "")
{
    transaction t;
    std::memset(&t, 0, sizeof t);
    std::strncpy(t.merchant, merchant.c_str(), sizeof t.merchant - 1);
    t.command = command;
    std::strcpy(t.cardnum, "4111111111111111");
    std::strcpy(t.expiry, "1299");
    std::strncpy(t.amount, amount.c_str(), sizeof t.amount - 1);
    std::strncpy(t.position, position.c_str(), sizeof t.position - 1);
    return t;
}

// host null: the local socket; otherwise TCP to that host.
inline int libConnect(const char *host, std::string *error = nullptr, int limitSeconds = 30)
{
    int fd = tolvConnect(host);
    if (fd == -1) {
        if (error)
            *error = tolvErrMsg;
        return -1;
    }
    struct timeval limit = {limitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Connects and transmits; the caller queries (libFinish) when it wants the outcome.
inline LibCall libStart(const char *host, transaction t, int &fd)
{
    LibCall call;
    fd = libConnect(host, &call.connectError);
    call.connected = fd;
    if (fd == -1)
        return call;
    call.first = tolvTransmit(fd, &t);
    if (!call.queued()) {
        close(fd);
        fd = -1;
    }
    return call;
}

inline void libFinish(LibCall &call, int &fd)
{
    if (fd == -1)
        return;
    call.outcome = tolvQuery(fd);
    close(fd);
    fd = -1;
}

// The whole conversation of one transaction.
inline LibCall libCall(const char *host, const transaction &t)
{
    int fd;
    LibCall call = libStart(host, t, fd);
    libFinish(call, fd);
    return call;
}

}  // namespace tolvtest
