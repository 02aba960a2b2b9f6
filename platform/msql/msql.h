// mSQL client interface, served by a MariaDB server.
//
// The daemon's mSQL back end was written against the mSQL C client. This
// library offers the same operations and results on top of the MariaDB client
// library, so that the back end runs unchanged against a MariaDB server:
//
//  - the host "localhost" (or an empty host) means the server's local socket
//    (MYSQL_UNIX_PORT when set, else the client library's default); any other
//    name is reached over TCP on the default port;
//  - the account is the process's effective user, with no password: the
//    server authenticates it by the local socket;
//  - the session runs with an empty sql_mode, as the mSQL server behaved: a
//    value longer than its column is cut to the column, and a string literal
//    follows the mSQL rules (a backslash escapes the next character);
//  - the session's character set is latin1, so every byte of a value is a
//    character of its own and a stored value reads back unchanged;
//  - a session the server closed (idle past its wait_timeout, a restart, a
//    KILL) is replaced by a new one, with the same settings and the database
//    selected again, by the first operation that finds it closed before
//    sending; that operation is then carried out once on the new session.
//    Nothing is ever sent twice: an operation whose answer is lost (the
//    session ends while the server works on it) fails, though the server may
//    have carried it out. Before it fails, its session is ended on the server
//    (KILL from a new session, which takes its place, and a wait until the
//    server has let it go; a session of a server run that has ended since
//    is gone with it, and its id, which the new run hands out anew, is left
//    alone), so that the operation has been carried out or rolled back by
//    then and cannot be carried out later: what it did can be looked up (see
//    msqllayer::lastFailure). To be told from the sessions of other runs,
//    each session reads the server's start time as it opens, and holds a
//    user lock (GET_LOCK) of its own while it lasts. A statement the server
//    refuses, or a server that can't be reached again, fails as before;
//  - each statement (a connect, a query and the reading of its rows) has a
//    time limit, 30 seconds unless set otherwise, however its answer comes;
//    a server that has not answered within it (hung, stopped, waiting on a
//    lock, slow) fails the operation as a lost answer does. A record may be
//    given a limit of its own for all its operations together (see
//    msqllayer::setRecordLimit).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef char **m_row;
typedef struct m_result m_result;

// The reason of the last failure of any operation below.
extern char msqlErrMsg[];

// A connection descriptor (the socket's file descriptor when it was opened,
// unique among the open connections), or -1.
int msqlConnect(const char *host);
// 0, or -1 when the database cannot be selected.
int msqlSelectDB(int sock, const char *dbName);
// -1 when the statement failed; otherwise the number of rows it affected or
// returned. Rows a select returns are not kept.
int msqlQuery(int sock, const char *query);
// Listings with the names in column 0; NULL on failure.
m_result *msqlListDBs(int sock);
m_result *msqlListTables(int sock);
// The next row of a listing, or NULL at its end.
m_row msqlFetchRow(m_result *result);
void msqlFreeResult(m_result *result);
void msqlClose(int sock);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace msqllayer {
// The time limit of each read and write of connections opened from now on,
// in seconds; 0 waits without end. Not part of the mSQL interface: tests
// shorten it.
void setTimeLimit(unsigned int seconds);

// All operations from now on end within `seconds` of this call, together:
// past it nothing more is sent, and a statement in flight fails as one whose
// answer is lost. 0 takes the limit away. Not part of the mSQL interface.
void setRecordLimit(unsigned int seconds);

// What the last failed operation left behind.
enum class Failure {
    notCarriedOut, // refused by the server, or never sent
    answerLost,    // sent and its answer lost; its session is ended, so it
                   // is done or undone for good: look it up
    unknown,       // sent and its answer lost, and the session could not be
                   // ended within the limits: it may still be carried out
};
Failure lastFailure();
} // namespace msqllayer
#endif
