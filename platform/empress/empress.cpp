// Empress operations on SQLite (see empress.h).
#include "empress.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

namespace {

// Published through gv_pub. Only fail sets errcode, so errcode keeps the last failure's code after
// later successes, while status goes back to 0 on a successful mxopen or mscall.
empress_status statusRecord = {0, 0};
// Read by mrerrmsg. A success neither sets nor clears it, so it keeps the previous failure's text;
// only msinit clears it.
std::string lastError;

// mxopen returns the address of one of these list elements. That address stays valid while other
// tables are opened or closed, until mxclose or mxaclose erases it.
struct OpenTable {
    std::string name;
    sqlite3 *db;
};
// Tables opened by mxopen and not closed yet, oldest first.
std::list<OpenTable> openTables;

int fail(int code, const std::string &text)
{
    // A zero code would read as success in the status record, so it is recorded as SQLITE_ERROR.
    if (code == 0)
        code = SQLITE_ERROR;
    lastError = text;
    statusRecord.status = code;
    statusRecord.errcode = code;
    return code;
}

std::string dbError(sqlite3 *db, int code)
{
    // db is null when sqlite3_open_v2 could not even allocate a handle, and then only the code's
    // generic text exists.
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
}

// Opens an existing database file; never creates one.
int openDatabase(const char *path, bool update, sqlite3 **db)
{
    *db = nullptr;
    int flags = update ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    int rc = sqlite3_open_v2(path, db, flags, nullptr);
    if (rc != SQLITE_OK) {
        fail(rc, std::string(path) + ": " + dbError(*db, rc));
        // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must still be
        // closed.
        sqlite3_close(*db);
        *db = nullptr;
        return rc;
    }
    // Several device processes write into one database.
    sqlite3_busy_timeout(*db, EMPRESS_BUSY_TIMEOUT_MS);
    return SQLITE_OK;
}

bool isWordChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Where the keyword VALUES of an insert starts, outside any literal or quoted
// name; npos when the statement is no insert or has none.
std::string::size_type findValues(const std::string &s)
{
    std::string::size_type i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    // Example: "  INSERT INTO t..." skips two spaces and matches regardless of case. "inserted
    // ..." is rejected because its seventh character is a word character.
    if (s.size() - i < 6 || strncasecmp(s.c_str() + i, "insert", 6) != 0 ||
        (i + 6 < s.size() && isWordChar(s[i + 6])))
        return std::string::npos;
    // Holds the opening quote character while inside a literal or quoted name, so a 'values'
    // inside quotes is never matched.
    char quote = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            if (c == quote)
                quote = 0; // a doubled quote closes and reopens: same outcome
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            continue;
        }
        // In "insert into t(a,b) values x, y" this matches at index 19. "myvalues" and "values2"
        // fail because of the neighbouring word character.
        if ((i == 0 || !isWordChar(s[i - 1])) && s.size() - i >= 6 &&
            strncasecmp(s.c_str() + i, "values", 6) == 0 &&
            (i + 6 == s.size() || !isWordChar(s[i + 6])))
            return i;
    }
    return std::string::npos;
}

// Brackets the unbracketed value list of an Empress insert, so SQLite takes
// "insert into t(a,b) values x, y" as "insert into t(a,b) values (x, y)".
std::string empressToSqlite(const std::string &statement)
{
    auto at = findValues(statement);
    if (at == std::string::npos)
        return statement;
    auto start = at + 6;
    while (start < statement.size() && std::isspace(static_cast<unsigned char>(statement[start])))
        ++start;
    // A list that is already bracketed, or no list at all, is returned unchanged.
    if (start == statement.size() || statement[start] == '(')
        return statement;
    auto end = statement.size();
    // Trailing semicolons and spaces are trimmed so that the bracket closes right after the last
    // value: "values x, y ;" becomes "values (x, y)".
    while (end > start && (statement[end - 1] == ';' ||
                           std::isspace(static_cast<unsigned char>(statement[end - 1]))))
        --end;
    // Traced: at is 19 and start is 26, giving "insert into t(a,b) values (x, y)".
    return statement.substr(0, at) + "values (" + statement.substr(start, end - start) + ")";
}

} // namespace

extern "C" {

empress_status *gv_pub = &statusRecord;
int mxerret = 0;

int msinit(void)
{
    statusRecord = {0, 0};
    lastError.clear();
    return sqlite3_initialize() == SQLITE_OK ? 0 : -1;
}

void *mxopen(const char *database, const char *table, const char *mode)
{
    // With mxerret at 0 this prints the error and exits, so a null return reaches only callers
    // that set mxerret to 1.
    auto refuse = [&](int code, const std::string &text) -> void * {
        fail(code, text);
        if (mxerret == 0) {
            std::fprintf(stderr, "mxopen: %s\n", lastError.c_str());
            std::exit(EXIT_FAILURE);
        }
        return nullptr;
    };
    if (!database || !table || !mode)
        return refuse(SQLITE_MISUSE, "mxopen: missing argument");
    bool update = std::strcmp(mode, "u") == 0;
    // Only the exact strings "u" and "r" are accepted.
    if (!update && std::strcmp(mode, "r") != 0)
        return refuse(SQLITE_MISUSE, std::string("mxopen: unknown mode ") + mode);

    sqlite3 *db;
    int rc = openDatabase(database, update, &db);
    if (rc != SQLITE_OK)
        return refuse(rc, lastError);
    // A read-write open can still come back read-only, for example on a write-protected file, so
    // update mode checks this explicitly.
    if (update && sqlite3_db_readonly(db, "main") == 1) {
        sqlite3_close(db);
        return refuse(SQLITE_READONLY, std::string(database) + ": database is read-only");
    }
    sqlite3_stmt *st = nullptr;
    // The table name is bound as a parameter and compared without case; it is never pasted into
    // the SQL text.
    rc = sqlite3_prepare_v2(db,
                            "SELECT 1 FROM sqlite_master WHERE type = 'table' "
                            "AND name = ?1 COLLATE NOCASE",
                            -1, &st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(st, 1, table, -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    // The message is taken before finalize, which may reset the handle's error state.
    std::string error = dbError(db, rc);
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) {
        sqlite3_close(db);
        // SQLITE_DONE means the query ran but found no matching table.
        if (rc == SQLITE_DONE)
            return refuse(SQLITE_ERROR, std::string("no such table: ") + table);
        return refuse(rc, error);
    }
    statusRecord.status = 0;
    openTables.push_back({table, db});
    return &openTables.back();
}

int mxclose(const char *table)
{
    // Searching from the oldest entry closes the earliest of duplicate names. A null name matches
    // nothing and gives -1.
    for (auto it = openTables.begin(); it != openTables.end(); ++it) {
        if (table && it->name == table) {
            sqlite3_close(it->db);
            openTables.erase(it);
            return 0;
        }
    }
    return -1;
}

void mxaclose(void)
{
    for (auto &t : openTables)
        sqlite3_close(t.db);
    openTables.clear();
}

int mscall(const char *database, const char *statement)
{
    if (!database || !statement)
        return fail(SQLITE_MISUSE, "mscall: missing argument");
    sqlite3 *db;
    // Opens its own read-write connection on every call, apart from any table opened by mxopen.
    int rc = openDatabase(database, true, &db);
    if (rc != SQLITE_OK)
        return rc;
    std::string sql = empressToSqlite(statement);
    sqlite3_stmt *st = nullptr;
    const char *tail = nullptr;
    rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
    if (rc != SQLITE_OK) {
        fail(rc, dbError(db, rc));
        sqlite3_close(db);
        return rc;
    }
    // One call carries one statement; anything after it is refused.
    while (tail && (*tail == ';' || std::isspace(static_cast<unsigned char>(*tail))))
        ++tail;
    // st is null when the text holds only whitespace or comments.
    if (!st || (tail && *tail)) {
        sqlite3_finalize(st);
        sqlite3_close(db);
        return fail(SQLITE_MISUSE, st ? "mscall: more than one statement" : "mscall: no statement");
    }
    // Rows of a select are read and dropped; nothing is printed.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        ;
    if (rc != SQLITE_DONE) {
        fail(rc, dbError(db, rc));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rc;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    // errcode and lastError keep the values of the last failure.
    statusRecord.status = 0;
    return 0;
}

const char *mrerrmsg(void)
{
    return lastError.c_str();
}

} // extern "C"
