// The Empress operations on SQLite: the Empress insert form, one statement per
// call, errors through results and the status record, tables opened for
// update, and waiting on a database another process holds locked.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "empress.h"

namespace fs = std::filesystem;

namespace {

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Each test gets a fresh database file in its own temporary directory. The tables are made through
// SQLite directly, and then the layer is set up with msinit. Setting mxerret to 1 makes failures
// come back as results; with it at 0 the library ends the process instead.
class EmpressLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in the buffer itself, so pattern then holds the real
        // directory name.
        std::string pattern = std::string(TOLV_BIN_DIR) + "/../empress_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        db_ = dir_ + "/vesk";
        // sqlite3_open in exec creates the file, so this first exec is what brings the database
        // into being. The tables must exist already, because mxopen refuses a table that is
        // missing.
        exec("CREATE TABLE success (authorization CHAR(7), merchant CHAR(32), date CHAR(12), "
             "time CHAR(12), product_code int, keynum int, amount CHAR(12), "
             "transaction_code CHAR(3), transaction_number CHAR(5), description_code CHAR(5), "
             "card_number CHAR(17), expiry CHAR(5));"
             "CREATE INDEX success_keynum ON success (keynum);"
             "CREATE TABLE fail (merchant CHAR(32), card_number CHAR(17), transaction_code "
             "CHAR(3), amount CHAR(9), expiry CHAR(5), response CHAR(128), date CHAR(7), time "
             "CHAR(7), description_code CHAR(5));");
        msinit();
        mxerret = 1;
    }
    void TearDown() override
    {
        // The layer's open tables are closed before their directory is removed.
        mxaclose();
        fs::remove_all(dir_);
    }

    // Direct access to the file, beside the layer under test.
    void exec(const std::string &sql)
    {
        // Each call opens its own connection and closes it again, so nothing is held open beside
        // the layer under test.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        char *err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        // err may stay null, so it is only streamed when SQLite set it.
        EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    Rows rows(const std::string &sql)
    {
        Rows out;
        sqlite3 *db = nullptr;
        // The database is opened read-only, so a check cannot create or change the file.
        EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        // If prepare failed, st is null and no rows are read.
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::optional<std::string>> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // A stored NULL becomes nullopt, so it is kept apart from an empty string.
                if (sqlite3_column_type(st, i) == SQLITE_NULL) {
                    row.emplace_back();
                } else {
                    auto p = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
                    // The length comes from sqlite3_column_bytes, not from the first zero byte.
                    row.emplace_back(std::string(p, sqlite3_column_bytes(st, i)));
                }
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    std::string dir_;
    std::string db_;
};

TEST_F(EmpressLayer, TakesTheEmpressInsertFormAndTheBracketedForm)
{
    // Every self-test statement of the Empress back end, as it sends them.
    EXPECT_EQ(mscall(db_.c_str(), "insert into success(date,keynum) values '9999',32767;"), 0)
        << mrerrmsg();
    // keynum is stored as an integer; sqlite3_column_text returns it as the text "32767".
    EXPECT_EQ(rows("SELECT date, keynum FROM success"), (Rows{{"9999", "32767"}}));
    EXPECT_EQ(mscall(db_.c_str(), "select date from success where date = '9999';"), 0);
    EXPECT_EQ(mscall(db_.c_str(), "delete from success where date = '9999';"), 0);
    EXPECT_TRUE(rows("SELECT * FROM success").empty());
    // The value 9999 has no quotes, but the CHAR column's text affinity stores it as the text
    // "9999".
    EXPECT_EQ(mscall(db_.c_str(), "insert into fail(date) values 9999"), 0) << mrerrmsg();
    EXPECT_EQ(rows("SELECT date FROM fail"), (Rows{{"9999"}}));
    EXPECT_EQ(mscall(db_.c_str(), "select date from fail where date = 9999"), 0);
    EXPECT_EQ(mscall(db_.c_str(), "delete from fail where date = 9999"), 0);
    EXPECT_TRUE(rows("SELECT * FROM fail").empty());

    // Keywords, semicolons and brackets inside literals stay literal.
    EXPECT_EQ(mscall(db_.c_str(),
                     "INSERT INTO fail(merchant,response,date) VALUES 'a values (b', 'it''s;', NULL;"),
              0)
        << mrerrmsg();
    EXPECT_EQ(mscall(db_.c_str(), "insert into fail(merchant, date) values ('x', '1')"), 0);
    // ORDER BY rowid gives insert order. 'it''s;' comes back as it's;, and the keyword NULL is
    // stored as NULL rather than as text.
    EXPECT_EQ(rows("SELECT merchant, response, date FROM fail ORDER BY rowid"),
              (Rows{{"a values (b", "it's;", std::nullopt}, {"x", std::nullopt, "1"}}));
}

TEST_F(EmpressLayer, FailuresComeBackAsResultsWithTheirText)
{
    // inMessage is a piece of text that mrerrmsg() must contain for that statement.
    struct Case {
        const char *statement;
        const char *inMessage;
    } cases[] = {
        {"insert into nosuch(date) values '1'", "no such table"},
        {"insert into success(keynum) values 1, 2", "values"},  // two values for one column
        {"this is not sql", "syntax error"},
        // One call carries one statement: a second one is refused, not run.
        {"delete from fail; drop table success", "more than one statement"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statement);
        int rc = mscall(db_.c_str(), c.statement);
        EXPECT_NE(rc, 0);
        // The status record holds the same nonzero code that the call returned.
        EXPECT_EQ(gv_pub->status, rc);
        EXPECT_NE(gv_pub->errcode, 0);
        EXPECT_NE(std::string(mrerrmsg()).find(c.inMessage), std::string::npos) << mrerrmsg();
    }
    // The success table still exists, so the refused drop was never run.
    EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name = 'success'"), (Rows{{"success"}}));

    // A database that does not exist is not made.
    std::string missing = dir_ + "/calvora";
    // A read-write open would create the file. This call fails instead and leaves nothing behind.
    EXPECT_NE(mscall(missing.c_str(), "select date from fail"), 0);
    EXPECT_FALSE(fs::exists(missing));

    // A constraint of the database fails the call with the engine's code.
    exec("CREATE TABLE once (k int UNIQUE)");
    ASSERT_EQ(mscall(db_.c_str(), "insert into once(k) values 5"), 0);
    EXPECT_NE(mscall(db_.c_str(), "insert into once(k) values 5"), 0);
    // The second insert breaks UNIQUE, and errcode carries SQLite's primary code
    // SQLITE_CONSTRAINT.
    EXPECT_EQ(gv_pub->errcode, SQLITE_CONSTRAINT);
}

TEST_F(EmpressLayer, OpensExistingTablesForUpdateOnly)
{
    EXPECT_NE(mxopen(db_.c_str(), "success", "u"), nullptr) << mrerrmsg();
    EXPECT_NE(mxopen(db_.c_str(), "fail", "u"), nullptr) << mrerrmsg();
    EXPECT_EQ(mxclose("success"), 0);
    // A second close of the same table returns -1.
    EXPECT_EQ(mxclose("success"), -1); // already closed
    mxaclose();
    EXPECT_EQ(mxclose("fail"), -1);    // closed by mxaclose

    exec("DROP TABLE fail");
    EXPECT_EQ(mxopen(db_.c_str(), "fail", "u"), nullptr);
    EXPECT_NE(std::string(mrerrmsg()).find("fail"), std::string::npos) << mrerrmsg();
    std::string missing = dir_ + "/kiv";
    EXPECT_EQ(mxopen(missing.c_str(), "success", "u"), nullptr);
    EXPECT_FALSE(fs::exists(missing));
    // Only mode "u" is accepted here; "x" gets nullptr.
    EXPECT_EQ(mxopen(db_.c_str(), "success", "x"), nullptr);

    // Without mxerret the library reports the failure itself and ends the process.
    mxerret = 0;
    // EXPECT_EXIT runs the call in a child process, so the exit ends only that child. The last
    // argument must match what the child writes to stderr.
    EXPECT_EXIT(mxopen(db_.c_str(), "fail", "u"), ::testing::ExitedWithCode(EXIT_FAILURE),
                "mxopen: no such table: fail");
}

TEST_F(EmpressLayer, WaitsForAnotherProcessToReleaseTheDatabase)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Holds the write lock for a while, as another device process would.
        sqlite3 *db = nullptr;
        sqlite3_open(db_.c_str(), &db);
        // BEGIN EXCLUSIVE takes the write lock. The byte sent next tells the parent whether it got
        // the lock.
        bool locked = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        char b = locked ? 1 : 0;
        if (write(ready[1], &b, 1) != 1)
            _exit(1);
        // The lock is held about 700 ms, then the 'held' row is committed, which releases it.
        usleep(700 * 1000);
        sqlite3_exec(db, "INSERT INTO fail(date) VALUES ('held'); COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // Exit code 1 means the lock was never taken.
        _exit(locked ? 0 : 1);
    }
    close(ready[1]);
    char b = 0;
    // This read blocks until the holder has the lock, so mscall starts while the database is
    // locked.
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    ASSERT_EQ(b, 1);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mscall(db_.c_str(), "insert into fail(date) values 'waited'"), 0) << mrerrmsg();
    auto waited = std::chrono::steady_clock::now() - start;
    // The holder keeps the lock about 700 ms after it signals. So a call that waits takes at least
    // 300 ms, which leaves room for startup delay.
    EXPECT_GE(waited, std::chrono::milliseconds(300));

    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 'waited' comes after 'held', so the insert ran once the commit freed the database and did
    // not fail as busy.
    EXPECT_EQ(rows("SELECT date FROM fail ORDER BY rowid"), (Rows{{"held"}, {"waited"}}));
}

} // namespace
