// mSQL operations on the MariaDB client library (see msql.h).
#include "msql.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern "C" {
char msqlErrMsg[512] = "";
}

struct m_result {
    MYSQL_RES *res;
};

namespace {

// One connection as its user sees it. The server may close the session under
// it (idle past wait_timeout, a restart, KILL); the layer then opens a new
// one in its place, so the host and the selected database are kept.
struct Connection {
    MYSQL *m;
    std::string host;
    std::string db; // selected through msqlSelectDB; empty while none is
};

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
    if (mysql_real_query(m, query, std::strlen(query)) != 0) {
        setError(mysql_error(m));
        return -1;
    }
    unsigned long long rows;
    if (MYSQL_RES *res = mysql_store_result(m)) {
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

// A new session on `host` with the layer's settings; nullptr with the reason
// in msqlErrMsg.
MYSQL *open(const std::string &host)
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

    MYSQL *m = mysql_init(nullptr);
    if (!m) {
        setError("Out of memory");
        return nullptr;
    }
    unsigned int timeout = 10;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "latin1");
    if (local) {
        unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
        mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    }
    // No multiple statements: one call carries exactly one statement.
    if (!mysql_real_connect(m, local ? "localhost" : host.c_str(), pw->pw_name, nullptr, nullptr,
                            0, socketPath, 0)) {
        setError(mysql_error(m));
        mysql_close(m);
        return nullptr;
    }
    // mSQL cut an over-long value to its column and knew no other quoting
    // than the backslash; an empty sql_mode gives both.
    if (run(m, "SET SESSION sql_mode = ''") < 0) {
        mysql_close(m);
        return nullptr;
    }
    return m;
}

// Whether the last failure on m was the session going away rather than the
// server refusing what was asked.
bool lost(MYSQL *m)
{
    switch (mysql_errno(m)) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
        return true;
    default:
        return false;
    }
}

// Replaces the closed session of c by a new one on the same database. On
// failure c keeps its dead session, and msqlErrMsg says why.
bool restore(Connection &c)
{
    MYSQL *m = open(c.host);
    if (!m)
        return false;
    if (!c.db.empty() && mysql_select_db(m, c.db.c_str()) != 0) {
        setError(mysql_error(m));
        mysql_close(m);
        return false;
    }
    mysql_close(c.m);
    c.m = m;
    return true;
}

// Carries out op (true on success) on the connection `sock`; a session the
// server closed is restored and op tried once more on the new one.
template <typename Op>
bool carryOut(int sock, Op op)
{
    Connection *c = find(sock);
    if (!c)
        return false;
    if (op(*c))
        return true;
    return lost(c->m) && restore(*c) && op(*c);
}

m_result *listing(int sock, const char *query)
{
    MYSQL_RES *res = nullptr;
    bool done = carryOut(sock, [&](Connection &c) {
        if (mysql_real_query(c.m, query, std::strlen(query)) != 0 ||
            !(res = mysql_store_result(c.m))) {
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

extern "C" int msqlConnect(const char *host)
{
    std::string name = host ? host : "";
    MYSQL *m = open(name);
    if (!m)
        return -1;
    int sock = freeDescriptor(m);
    if (sock < 0) {
        setError("Connection has no usable descriptor");
        mysql_close(m);
        return -1;
    }
    connections()[sock] = Connection{m, name, ""};
    return sock;
}

extern "C" int msqlSelectDB(int sock, const char *dbName)
{
    std::string db = dbName ? dbName : "";
    bool done = carryOut(sock, [&](Connection &c) {
        if (mysql_select_db(c.m, db.c_str()) != 0) {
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
