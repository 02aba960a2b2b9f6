// mSQL operations on the MariaDB client library (see msql.h).
#include "msql.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>

extern "C" {
char msqlErrMsg[512] = "";
}

struct m_result {
    MYSQL_RES *res;
};

namespace {

unsigned int timeLimit = 30; // seconds; see msqllayer::setTimeLimit

using Clock = std::chrono::steady_clock;

// The end of the operations of one record, if one is set; see
// msqllayer::setRecordLimit.
Clock::time_point recordEnd = Clock::time_point::max();

// The end of a statement sent now: its own limit, within the record's.
Clock::time_point statementEnd()
{
    Clock::time_point end = recordEnd;
    if (timeLimit)
        end = std::min(end, Clock::now() + std::chrono::seconds(timeLimit));
    return end;
}

// Carries one call of the client library out in its non-blocking form, so
// that the statement ends by `end` however its answer comes (a byte at a
// time, each within the library's own limit of a read): past `end` the
// session's socket is shut, and the call fails as one whose answer is lost.
template <typename Start, typename Cont>
void bounded(MYSQL *m, Clock::time_point end, Start start, Cont cont)
{
    bool cut = false;
    for (int status = start(); status != 0;) {
        pollfd p{static_cast<int>(mysql_get_socket(m)), 0, 0};
        if (status & MYSQL_WAIT_READ)
            p.events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE)
            p.events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT)
            p.events |= POLLPRI;
        auto now = Clock::now();
        long long wait = cut || now >= end
                             ? 0
                             : std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
        if (status & MYSQL_WAIT_TIMEOUT)
            wait = std::min<long long>(wait, mysql_get_timeout_value_ms(m));
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
        if (n == -1 && errno == EINTR)
            continue;
        int ready = 0;
        if (n > 0) {
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
                ready |= MYSQL_WAIT_READ;
            if (p.revents & POLLOUT)
                ready |= MYSQL_WAIT_WRITE;
            if (p.revents & POLLPRI)
                ready |= MYSQL_WAIT_EXCEPT;
        } else if (!cut && Clock::now() >= end) {
            shutdown(p.fd, SHUT_RDWR);
            cut = true;
            continue;  // the socket reads its end at once
        } else {
            ready = MYSQL_WAIT_TIMEOUT;
        }
        status = cont(ready);
    }
}

int realQuery(MYSQL *m, const char *query, std::size_t length, Clock::time_point end)
{
    int r = 0;
    bounded(
        m, end, [&] { return mysql_real_query_start(&r, m, query, length); },
        [&](int ready) { return mysql_real_query_cont(&r, m, ready); });
    return r;
}

MYSQL_RES *storeResult(MYSQL *m, Clock::time_point end)
{
    MYSQL_RES *res = nullptr;
    bounded(
        m, end, [&] { return mysql_store_result_start(&res, m); },
        [&](int ready) { return mysql_store_result_cont(&res, m, ready); });
    return res;
}

int selectDb(MYSQL *m, const char *db)
{
    int r = 0;
    bounded(
        m, statementEnd(), [&] { return mysql_select_db_start(&r, m, db); },
        [&](int ready) { return mysql_select_db_cont(&r, m, ready); });
    return r;
}

// What tells a session from the sessions of other server runs, which may
// have its id: a restarted server hands out its ids anew.
struct Identity {
    std::string started; // when the server run that holds the session started
    std::string token;   // the name of a user lock only this session holds, or
                         // empty when the server gives none
};

// One connection as its user sees it. The server may close the session under
// it (idle past wait_timeout, a restart, KILL); the layer then opens a new
// one in its place before it sends anything, so the host and the selected
// database are kept.
struct Connection {
    MYSQL *m;
    std::string host;
    std::string db; // selected through msqlSelectDB; empty while none is
    Identity who;   // of m's session
};

msqllayer::Failure failure = msqllayer::Failure::notCarriedOut; // of the last operation

// Open connections by their descriptor. The daemon's device processes are
// single-threaded, and so is every user of this table.
std::map<int, Connection> &connections()
{
    static std::map<int, Connection> table;
    return table;
}

void setError(const char *text)
{
    std::snprintf(msqlErrMsg, sizeof msqlErrMsg, "%s", text ? text : "");
}

Connection *find(int sock)
{
    auto it = connections().find(sock);
    if (it == connections().end()) {
        setError("Not connected");
        return nullptr;
    }
    return &it->second;
}

// Runs one statement and drops whatever rows it returns, so that the
// connection is ready for the next one. Returns -1 or the row count.
int run(MYSQL *m, const char *query)
{
    Clock::time_point end = statementEnd();
    if (realQuery(m, query, std::strlen(query), end) != 0) {
        setError(mysql_error(m));
        return -1;
    }
    unsigned long long rows;
    if (MYSQL_RES *res = storeResult(m, end)) {
        rows = mysql_num_rows(res);
        mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
        setError(mysql_error(m));
        return -1;
    } else {
        rows = mysql_affected_rows(m);
        if (rows == ~0ULL)
            rows = 0;
    }
    return rows > INT_MAX ? INT_MAX : static_cast<int>(rows);
}

// The value (none for NULL) of a select of one row and column; false with
// the reason in msqlErrMsg.
bool value(MYSQL *m, const std::string &query, std::optional<std::string> &out)
{
    Clock::time_point end = statementEnd();
    if (realQuery(m, query.data(), query.size(), end) != 0) {
        setError(mysql_error(m));
        return false;
    }
    MYSQL_RES *res = storeResult(m, end);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    if (!row) {
        setError(res ? "No row" : mysql_error(m));
        if (res)
            mysql_free_result(res);
        return false;
    }
    out.reset();
    if (row[0])
        out = row[0];
    mysql_free_result(res);
    return true;
}

// A user lock name that no other session of any run takes: the process and
// the time.
std::string newToken()
{
    static unsigned long count = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return "msql layer " + std::to_string(getpid()) + " " + std::to_string(now.tv_sec) + "." +
           std::to_string(now.tv_nsec) + " " + std::to_string(++count);
}

// A new session on `host` with the layer's settings, and who it is; nullptr
// with the reason in msqlErrMsg.
MYSQL *open(const std::string &host, Identity &who)
{
    const passwd *pw = getpwuid(geteuid());
    if (!pw) {
        setError("Can't find the name of the effective user");
        return nullptr;
    }
    bool local = host.empty() || host == "localhost";
    // The client library's default socket unless the environment names one.
    const char *socketPath = local ? std::getenv("MYSQL_UNIX_PORT") : nullptr;
    if (socketPath && !*socketPath)
        socketPath = nullptr;

    // Nothing new is begun past the record's end.
    if (Clock::now() >= recordEnd) {
        setError("The record's time for the SQL server is over");
        return nullptr;
    }
    MYSQL *m = mysql_init(nullptr);
    if (!m) {
        setError("Out of memory");
        return nullptr;
    }
    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
    // Never longer than a read: a lost answer's session is ended from a new
    // one, and the two waits make the operation's.
    unsigned int timeout = timeLimit && timeLimit < 10 ? timeLimit : 10;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // A hung or locked server fails the statement instead of holding the
    // device (and every device of its merchant) without end.
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeLimit);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeLimit);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "latin1");
    if (local) {
        unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
        mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    }
    // No multiple statements: one call carries exactly one statement.
    MYSQL *connected = nullptr;
    bounded(
        m, statementEnd(),
        [&] {
            return mysql_real_connect_start(&connected, m, local ? "localhost" : host.c_str(), pw->pw_name,
                                            nullptr, nullptr, 0, socketPath, 0);
        },
        [&](int ready) { return mysql_real_connect_cont(&connected, m, ready); });
    if (!connected) {
        setError(mysql_error(m));
        mysql_close(m);
        return nullptr;
    }
    // mSQL cut an over-long value to its column and knew no other quoting
    // than the backslash; an empty sql_mode gives both. The uptime is
    // counted up to the statement's start, so the server's start time comes
    // out the same to the second whenever it is read.
    std::optional<std::string> started, held;
    if (run(m, "SET SESSION sql_mode = ''") < 0 ||
        !value(m,
               "SELECT UNIX_TIMESTAMP() - VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
               "WHERE VARIABLE_NAME = 'UPTIME'",
               started) ||
        !started) {
        if (!started)
            setError("The server's start time can't be read");
        mysql_close(m);
        return nullptr;
    }
    who.started = *started;
    // A server restarted within the second of its last start is told apart
    // by the lock: a server that gives none (a cluster) has only its start.
    who.token = newToken();
    if (!value(m, "SELECT GET_LOCK('" + who.token + "', 0)", held) || held != "1")
        who.token.clear();
    return m;
}

// Whether m's session can take a statement: its socket is open and the
// server has said nothing since its last answer. A server that closes an idle
// session (wait_timeout, KILL, a restart) leaves its end readable, with the
// end of the stream or a last error packet; a session whose answer was lost
// or did not come in time has no socket left (the client library closes it).
bool idle(MYSQL *m)
{
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(m));
    if (p.fd < 0)
        return false;
    p.events = POLLIN;
    int n;
    while ((n = poll(&p, 1, 0)) == -1 && errno == EINTR) {
    }
    return n == 0;
}

// Replaces the closed session of c by a new one on the same database. On
// failure c keeps its dead session, and msqlErrMsg says why.
bool restore(Connection &c)
{
    Identity who;
    MYSQL *m = open(c.host, who);
    if (!m)
        return false;
    if (!c.db.empty() && selectDb(m, c.db.c_str()) != 0) {
        setError(mysql_error(m));
        mysql_close(m);
        return false;
    }
    mysql_close(c.m);
    c.m = m;
    c.who = who;
    return true;
}

// Whether the server has the session `id` no longer, waiting for it to go
// within the time limit. A killed session is listed until its statement has
// been rolled back.
bool gone(MYSQL *m, unsigned long id)
{
    const std::string listed =
        "SELECT id FROM information_schema.processlist WHERE id = " + std::to_string(id);
    auto deadline = statementEnd();
    for (;;) {
        int n = run(m, listed.c_str());
        if (n == 0)
            return true;
        if (n < 0 || (deadline != Clock::time_point::max() && Clock::now() >= deadline)) {
            if (n > 0)
                setError("The session is still on the server");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// After a lost answer: ends c's old session on the server from a new one,
// which takes its place, so that the statement sent on it has been carried
// out or rolled back, never later. False when the server can't be reached
// or the session won't go within the limits; msqlErrMsg then says why.
bool settle(Connection &c)
{
    unsigned long id = mysql_thread_id(c.m);
    Identity old = c.who;
    if (!restore(c))
        return false;
    // A restarted server ended the old session with its run, and may have
    // given its id to any new session (this one, another device's): nothing
    // is left to end. Nor is there when the id is this session's own.
    if (c.who.started != old.started || mysql_thread_id(c.m) == id)
        return true;
    // The old session holds its lock until it has ended, so the lock names
    // it; no holder, and it is gone.
    if (!old.token.empty()) {
        std::optional<std::string> holder;
        if (!value(c.m, "SELECT IS_USED_LOCK('" + old.token + "')", holder))
            return false;
        if (!holder)
            return true;
        id = std::strtoul(holder->c_str(), nullptr, 10);
    }
    std::string kill = "KILL CONNECTION " + std::to_string(id);
    // A session the server has ended already is unknown to it.
    if (run(c.m, kill.c_str()) < 0 && mysql_errno(c.m) != ER_NO_SUCH_THREAD)
        return false;
    return gone(c.m, id);
}

// Carries out op (true on success) once on the connection `sock`. A session
// found closed is restored before op is sent, never after: once sent, a
// statement may have been carried out even when its answer is lost, so a
// lost answer fails op, and its session is ended on the server so that the
// caller can look up what it did.
template <typename Op>
bool carryOut(int sock, Op op)
{
    failure = msqllayer::Failure::notCarriedOut;
    Connection *c = find(sock);
    if (!c)
        return false;
    // Nothing new is sent past the record's end.
    if (Clock::now() >= recordEnd) {
        setError("The record's time for the SQL server is over");
        return false;
    }
    if (!idle(c->m) && !restore(*c))
        return false;
    if (op(*c))
        return true;
    // Errors of the client library's range: the answer did not come.
    unsigned int code = mysql_errno(c->m);
    if (code < CR_MIN_ERROR || code > CR_MAX_ERROR)
        return false;
    std::string lost = msqlErrMsg;
    if (settle(*c)) {
        failure = msqllayer::Failure::answerLost;
        setError(lost.c_str());
    } else {
        failure = msqllayer::Failure::unknown;
        setError((lost + "; the session could not be ended: " + msqlErrMsg).c_str());
    }
    return false;
}

m_result *listing(int sock, const char *query)
{
    MYSQL_RES *res = nullptr;
    bool done = carryOut(sock, [&](Connection &c) {
        Clock::time_point end = statementEnd();
        if (realQuery(c.m, query, std::strlen(query), end) != 0 || !(res = storeResult(c.m, end))) {
            setError(mysql_error(c.m));
            return false;
        }
        return true;
    });
    return done ? new m_result{res} : nullptr;
}

// A descriptor for a new connection: its socket's, unless a connection
// restored onto another socket still holds that number.
int freeDescriptor(MYSQL *m)
{
    int sock = static_cast<int>(mysql_get_socket(m));
    if (sock < 0)
        return -1;
    while (connections().count(sock))
        ++sock;
    return sock;
}

} // namespace

void msqllayer::setTimeLimit(unsigned int seconds)
{
    timeLimit = seconds;
}

void msqllayer::setRecordLimit(unsigned int seconds)
{
    recordEnd = seconds ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
}

msqllayer::Failure msqllayer::lastFailure()
{
    return failure;
}

extern "C" int msqlConnect(const char *host)
{
    std::string name = host ? host : "";
    Identity who;
    MYSQL *m = open(name, who);
    if (!m)
        return -1;
    int sock = freeDescriptor(m);
    if (sock < 0) {
        setError("Connection has no usable descriptor");
        mysql_close(m);
        return -1;
    }
    connections()[sock] = Connection{m, name, "", who};
    return sock;
}

extern "C" int msqlSelectDB(int sock, const char *dbName)
{
    std::string db = dbName ? dbName : "";
    bool done = carryOut(sock, [&](Connection &c) {
        if (selectDb(c.m, db.c_str()) != 0) {
            setError(mysql_error(c.m));
            return false;
        }
        c.db = db;
        return true;
    });
    return done ? 0 : -1;
}

extern "C" int msqlQuery(int sock, const char *query)
{
    if (!query) {
        setError("No query");
        return -1;
    }
    int result = -1;
    carryOut(sock, [&](Connection &c) { return (result = run(c.m, query)) != -1; });
    return result;
}

extern "C" m_result *msqlListDBs(int sock)
{
    return listing(sock, "SHOW DATABASES");
}

// Sorted by name, so that a listing is the same every time.
extern "C" m_result *msqlListTables(int sock)
{
    return listing(sock, "SELECT table_name FROM information_schema.tables "
                         "WHERE table_schema = DATABASE() ORDER BY BINARY table_name");
}

extern "C" m_row msqlFetchRow(m_result *result)
{
    if (!result)
        return nullptr;
    return mysql_fetch_row(result->res);
}

extern "C" void msqlFreeResult(m_result *result)
{
    if (!result)
        return;
    mysql_free_result(result->res);
    delete result;
}

extern "C" void msqlClose(int sock)
{
    auto it = connections().find(sock);
    if (it == connections().end())
        return;
    mysql_close(it->second.m);
    connections().erase(it);
}
