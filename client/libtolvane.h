// libtolvane: the client side of the server's request protocol. A program
// connects (tolvConnect), sends one checked transaction (tolvTransmit) and,
// once it is queued, waits for the outcome (tolvQuery). Nothing is thrown:
// failures come back as -1 or as a response with code -1 and its reason.
#pragma once

#include "ccard.h"
#include "records.h"

// Reason of the last failed tolvConnect; not cleared on success.
extern char tolvErrMsg[256];

// The server's local socket, "/dev/tolvane". Only tests point it elsewhere,
// so that they never have to create the product path.
extern const char *tolvSocketPath;

// host null: the local socket; otherwise a host name or dotted IPv4 address
// of the server, reached over TCP on the "tolvane" service. Returns the
// connected socket, or -1 with the reason in tolvErrMsg.
int tolvConnect(const char *host);

// The TCP greeting and ident exchange that tolvConnect runs after its TCP
// connect: reads the server's greeting line, answers with our ident. Returns
// 0, or -1 with the reason in tolvErrMsg (the socket is then closed).
int tolvGreeting(int s);

// Checks and completes *t (ctype, amount in cents), sends it on s and returns
// the server's first answer: code -2 and the estimated wait when queued,
// otherwise code -1 and the reason.
response tolvTransmit(int s, transaction *t);

// Blocks until the server sends the outcome: its result code ('S' or 'F') and
// reply text, or code -1 and the reason.
response tolvQuery(int s);

// The process's terminate handler: an uncaught exception ends the process
// with status -1 (255). The library installs it at start-up.
[[noreturn]] void terminate();
