// The main flow that the seven transaction tools share: usage, filling the
// record, and one transaction over the local socket with its printed lines.
#pragma once

#include "libtolvane.h"

#include <cstdio>
#include <cstring>

// Prints the two usage lines; the tool then ends with status 255.
inline int toolUsage(const char *line1, const char *line2)
{
    std::printf("%s", line1);
    std::printf("%s", line2);
    return 255;
}

// Copies at most the field's width: an argument that fills the whole field is
// left without its NUL, and the library's size check then refuses it. The
// record was cleared, so a shorter argument stays terminated.
template <std::size_t N>
inline void fillField(char (&field)[N], const char *arg)
{
    std::memcpy(field, arg, strnlen(arg, N));
}

// Sends t and prints the estimated wait and the outcome. Returns the exit
// status: 0 once an outcome is printed (a decline too), 1 on any failure.
inline int sendTransaction(transaction &t)
{
    int s = tolvConnect(nullptr);
    if (s == -1) {
        std::printf("tolvConnect() failed.\n");
        std::printf("tolvErrMsg=%s\n", tolvErrMsg);
        return 1;
    }
    std::printf("\nConnecting..\n");

    response r = tolvTransmit(s, &t);
    if (r.response == -1) {
        std::printf("Rats, tolvTransmit failed.\n");
        std::printf("response.response=%d \n", r.response);
        std::printf("response.data=%s\n", r.data);
        return 1;
    }
    std::printf("ETA for a finished transaction: %s\n", r.data);

    r = tolvQuery(s);
    if (r.response == -1) {
        std::printf("Rats, tolvGetResult failed.\n");
        std::printf("response.response=%d \n", r.response);
        std::printf("response.data=%s\n", r.data);
        return 1;
    }
    std::printf("\nResult code:%c(%d), message:%s\n", r.response, r.response, r.data);
    return 0;
}

// A record of 312 zero bytes with the command set.
inline transaction emptyTransaction(COMMAND command)
{
    transaction t;
    std::memset(&t, 0, sizeof t);
    t.command = command;
    return t;
}
