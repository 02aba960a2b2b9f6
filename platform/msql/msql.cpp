// mSQL operations on the MariaDB client library (see msql.h).
#include "msql.h"

#include <mysql.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

extern "C" {
char msqlErrMsg[512] = "";
}

struct m_result {
    MYSQL_RES *res;
};

namespace {

// Open connections by their descriptor. The daemon's device processes are
// single-threaded, and so is every user of this table.
std::map<int, MYSQL *> &connections()
{
    static std::map<int, MYSQL *> table;
    return table;
}

void setError(const char *text)
{
    std::snprintf(msqlErrMsg, sizeof msqlErrMsg, "%s", text ? text : "");
}

MYSQL *find(int sock)
{
    auto it = connections().find(sock);
    if (it == connections().end()) {
        setError("Not connected");
        return nullptr;
    }
    return it->second;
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

m_result *listing(int sock, const char *query)
{
    MYSQL *m = find(sock);
    if (!m)
        return nullptr;
    if (mysql_real_query(m, query, std::strlen(query)) != 0) {
        setError(mysql_error(m));
        return nullptr;
    }
    MYSQL_RES *res = mysql_store_result(m);
    if (!res) {
        setError(mysql_error(m));
        return nullptr;
    }
    return new m_result{res};
}

} // namespace

extern "C" int msqlConnect(const char *host)
{
    const passwd *pw = getpwuid(geteuid());
    if (!pw) {
        setError("Can't find the name of the effective user");
        return -1;
    }
    bool local = !host || !*host || std::strcmp(host, "localhost") == 0;
    // The client library's default socket unless the environment names one.
    const char *socketPath = local ? std::getenv("MYSQL_UNIX_PORT") : nullptr;
    if (socketPath && !*socketPath)
        socketPath = nullptr;

    MYSQL *m = mysql_init(nullptr);
    if (!m) {
        setError("Out of memory");
        return -1;
    }
    unsigned int timeout = 10;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "latin1");
    if (local) {
        unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
        mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    }
    // No multiple statements: one call carries exactly one statement.
    if (!mysql_real_connect(m, local ? "localhost" : host, pw->pw_name, nullptr, nullptr, 0,
                            socketPath, 0)) {
        setError(mysql_error(m));
        mysql_close(m);
        return -1;
    }
    // mSQL cut an over-long value to its column and knew no other quoting
    // than the backslash; an empty sql_mode gives both.
    if (run(m, "SET SESSION sql_mode = ''") < 0) {
        mysql_close(m);
        return -1;
    }
    int sock = static_cast<int>(mysql_get_socket(m));
    if (sock < 0 || connections().count(sock)) {
        setError("Connection has no usable descriptor");
        mysql_close(m);
        return -1;
    }
    connections()[sock] = m;
    return sock;
}

extern "C" int msqlSelectDB(int sock, const char *dbName)
{
    MYSQL *m = find(sock);
    if (!m)
        return -1;
    if (mysql_select_db(m, dbName ? dbName : "") != 0) {
        setError(mysql_error(m));
        return -1;
    }
    return 0;
}

extern "C" int msqlQuery(int sock, const char *query)
{
    MYSQL *m = find(sock);
    if (!m)
        return -1;
    if (!query) {
        setError("No query");
        return -1;
    }
    return run(m, query);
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
    mysql_close(it->second);
    connections().erase(it);
}
