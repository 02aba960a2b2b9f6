// SQL logging: SQLSetup's choice of back end, and the mSQL back end on a
// private MariaDB server and the Empress back end on an SQLite file, each
// checked through the rows it leaves and the lines it logs.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "PrivateMariaDB.h"
#include "SandboxTest.h"
#include "config.h"
#include "empressSQL.h"
#include "exceptions.h"
#include "miniSQL.h"
#include "msql.h"

namespace {

using tolvtest::PrivateMariaDB;
using Rows = PrivateMariaDB::Rows;
using Millis = std::chrono::milliseconds;

constexpr Millis kNoWait{0};

// Seconds since the epoch of a UTC date and time (the tests run in UTC).
int32_t at(int year, int month, int day, int hour, int min, int sec)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return static_cast<int32_t>(timegm(&tm));
}

template <std::size_t N>
void put(char (&field)[N], const std::string &value)
{
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), std::min(N, value.size()));
}

// The segment of a device, the configuration and a Log as a device process has them.
class SQLTestBase : public tolvtest::SandboxTest {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        unsetenv("MYSQL_UNIX_PORT");
        SandboxTest::SetUp();
        config::GlobalConfigMap_.clear();
        std::memset(&seg_, 0, sizeof seg_);
    }
    void TearDown() override
    {
        config::GlobalConfigMap_.clear();
        SandboxTest::TearDown();
    }

    transaction *segment() { return &seg_.request; }

    // Log::SQLSetup for vesk; the back end it built, if any.
    SQL *setUp(std::unique_ptr<Log> &log)
    {
        log = std::make_unique<Log>(segment(), "vesk", "ttyS1");
        log->SQLSetup();
        EXPECT_LE(log->sqlSet_.size(), 1u);
        return log->sqlSet_.empty() ? nullptr : *log->sqlSet_.begin();
    }

    // An approved sale on 3 March 1998 at 09:05:07.
    void sale()
    {
        put(seg_.request.merchant, "acme");
        seg_.request.command = CMD_SALE;
        put(seg_.request.cardnum, "4111111111111111");
        put(seg_.request.expiry, "0699");
        put(seg_.request.amount, "1250");
        seg_.request.product_code = 7;
        put(seg_.reply_text, "APPROVED 123456");
        seg_.reply_code = 'S';
        seg_.host_reply.time = at(1998, 3, 3, 9, 5, 7);
        put(seg_.host_reply.authorization, "123456");
        put(seg_.host_reply.description_code, "00");
        put(seg_.host_reply.ritid, "ritid");
        put(seg_.host_reply.rrn, "rrn");
    }
    // A declined refund on 15 December 2026 at 23:59:58, with no reply text.
    void decline()
    {
        put(seg_.request.merchant, "acme");
        seg_.request.command = CMD_REFUND;
        put(seg_.request.cardnum, "5500000000000004");
        put(seg_.request.expiry, "1227");
        put(seg_.request.amount, "999");
        put(seg_.reply_text, "");
        seg_.reply_code = 'F';
        seg_.host_reply.time = at(2026, 12, 15, 23, 59, 58);
        put(seg_.host_reply.authorization, "");
        put(seg_.host_reply.description_code, "");
    }

    bool logged(const std::string &message)
    {
        return sandbox().waitForLog(message, Millis(5000)) >= 0;
    }
    // Waits until every line logged so far has been collected.
    void sync()
    {
        static int n = 0;
        std::string marker = "sql_test marker " + std::to_string(++n);
        syslog(LOG_ERR, "%s", marker.c_str());
        ASSERT_GE(sandbox().waitForLog(marker, Millis(5000)), 0);
    }

    // Runs f, which must throw GenericFailed; its code and text.
    template <typename F>
    std::pair<ErrorCode, std::string> failure(F f)
    {
        try {
            f();
        } catch (const GenericFailed &e) {
            return {e.GetExCode(), e.why()};
        }
        ADD_FAILURE() << "no GenericFailed thrown";
        return {EX_GENERIC_ERROR, ""};
    }

    DeviceSegment seg_;
};

// --- SQLSetup without a database server -----------------------------------

using SQLSetupNoBackEnd = SQLTestBase;

TEST_F(SQLSetupNoBackEnd, OffOrUnsupportedRunsWithoutSQLLogging)
{
    struct Case {
        std::optional<std::string> database, type;
        std::string message;
    } cases[] = {
        {std::nullopt, "msql", "vesk.Database != true. No SQL logging for this protocol."},
        {"yes", "msql", "vesk.Database != true. No SQL logging for this protocol."},
        {"", "msql", "vesk.Database != true. No SQL logging for this protocol."},
        {"TRUE", "Empress", "database Empress is not supported"},
        {"true", "EMPRESS", "database EMPRESS is not supported"},
        {"True", "oracle", "database oracle is not supported"},
        {"true", std::nullopt, "database  is not supported"},
        {"true", "%s%n", "database %s%n is not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        config::GlobalConfigMap_.clear();
        if (c.database)
            config::GlobalConfigMap_["vesk.database"] = *c.database;
        if (c.type)
            config::GlobalConfigMap_["vesk.database.type"] = *c.type;
        std::size_t from = sandbox().logCount();
        std::unique_ptr<Log> log;
        EXPECT_EQ(setUp(log), nullptr);
        EXPECT_GE(sandbox().waitForLog(c.message, Millis(5000), 0, from), 0);
    }
}

TEST_F(SQLSetupNoBackEnd, MsqlNeedsAMachineAndAServer)
{
    config::GlobalConfigMap_["vesk.database"] = "true";
    config::GlobalConfigMap_["vesk.database.type"] = "msql";
    std::unique_ptr<Log> log;
    auto [code, text] = failure([&] { setUp(log); });
    EXPECT_EQ(code, EX_SQL_FAILED);
    EXPECT_EQ(text, "For mSQL databases, you need both a database.type AND a database.machine");
    EXPECT_TRUE(log->sqlSet_.empty());

    // No server on the local socket: the client's reason.
    config::GlobalConfigMap_["vesk.database.machine"] = "localhost";
    std::tie(code, text) = failure([&] { setUp(log); });
    EXPECT_EQ(code, EX_CONFIG_SQL_FAILED);
    EXPECT_NE(text.find("mysqld.sock"), std::string::npos) << text;
    EXPECT_TRUE(log->sqlSet_.empty());
}

// --- the mSQL back end -------------------------------------------------------

class MiniSQLTest : public SQLTestBase {
protected:
    void SetUp() override
    {
        SQLTestBase::SetUp();
        db_ = std::make_unique<PrivateMariaDB>(sandbox());
        config::GlobalConfigMap_["vesk.database"] = "true";
        config::GlobalConfigMap_["vesk.database.type"] = "msql";
        config::GlobalConfigMap_["vesk.database.machine"] = "localhost";
    }
    void TearDown() override
    {
        log_.reset();
        if (db_) {
            EXPECT_TRUE(db_->stop()) << "mariadbd had to be killed";
        }
        db_.reset();
        SQLTestBase::TearDown();
    }

    // Connections of the back end (the test's own root connection left out).
    long sessions()
    {
        Rows r = db_->query("SELECT COUNT(*) FROM information_schema.processlist "
                            "WHERE user = 'root' AND id <> CONNECTION_ID()");
        return std::atol(r.at(0).at(0)->c_str());
    }
    // The server drops a closed session a moment after the client went.
    long sessionsAfterClose()
    {
        long n = sessions();
        for (int i = 0; n != 0 && i < 100; ++i) {
            std::this_thread::sleep_for(Millis(50));
            n = sessions();
        }
        return n;
    }

    // A back end set up through SQLSetup on a database vesk with both tables.
    miniSQL *ready()
    {
        db_->exec("CREATE DATABASE vesk");
        SQL *sql = setUp(log_);
        auto *mini = dynamic_cast<miniSQL *>(sql);
        EXPECT_NE(mini, nullptr);
        return mini;
    }

    std::unique_ptr<PrivateMariaDB> db_;
    std::unique_ptr<Log> log_;
};

TEST_F(MiniSQLTest, EmptyDatabaseGetsBothTablesAndPassesTheSelfTests)
{
    db_->exec("CREATE DATABASE vesk");
    for (const char *type : {"MSQL", "mSQL", "msql"}) {
        for (const char *on : {"TRUE", "True", "true"}) {
            SCOPED_TRACE(std::string(on) + " " + type);
            config::GlobalConfigMap_["vesk.database"] = on;
            config::GlobalConfigMap_["vesk.database.type"] = type;
            std::size_t from = sandbox().logCount();
            std::unique_ptr<Log> log;
            SQL *sql = setUp(log);
            ASSERT_NE(dynamic_cast<miniSQL *>(sql), nullptr);
            EXPECT_EQ(sql->name, "vesk");
            EXPECT_GE(sandbox().waitForLog("mSQL Database and tables passed all tests",
                                           Millis(5000), 0, from),
                      0);
            EXPECT_EQ(sessions(), 1);
            log.reset(); // the destructor closes the connection
            EXPECT_EQ(sessionsAfterClose(), 0);
        }
    }
    // Only the first set-up found the database empty.
    sync();
    EXPECT_EQ(sandbox().countLog("No tables in vesk, creating"), 1);
    EXPECT_EQ(sandbox().countLog("mSQL Database and tables passed all tests"), 9);

    // The tables as the DDL defines them, and no test row left.
    Rows columns = db_->query(
        "SELECT table_name, column_name, column_type, column_key FROM information_schema.columns "
        "WHERE table_schema = 'vesk' ORDER BY table_name, ordinal_position");
    Rows expected;
    for (const char *c : {"merchant char(32)", "card_number char(17)", "transaction_code char(3)",
                          "amount char(9)", "expiry char(5)", "response char(128)", "date char(7)",
                          "time char(7)", "description_code char(5)"}) {
        std::string s = c;
        expected.push_back({"fail", s.substr(0, s.find(' ')), s.substr(s.find(' ') + 1), ""});
    }
    for (const char *c : {"authorization char(7)", "merchant char(32)", "date char(12)",
                          "time char(12)", "product_code int(11)", "keynum int(11)",
                          "amount char(12)", "transaction_code char(3)",
                          "transaction_number char(5)", "description_code char(5)",
                          "card_number char(17)", "expiry char(5)", "ritid char(16)",
                          "ltd char(7)", "rrn char(13)", "raci char(1)", "authsc char(1)",
                          "rcc char(3)", "vcc char(5)", "tsn char(5)"}) {
        std::string s = c;
        std::string name = s.substr(0, s.find(' '));
        expected.push_back(
            {"success", name, s.substr(s.find(' ') + 1), name == "keynum" ? "MUL" : ""});
    }
    EXPECT_EQ(columns, expected);
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM vesk.success"), (Rows{{"0"}}));
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM vesk.fail"), (Rows{{"0"}}));
}

TEST_F(MiniSQLTest, SetUpFailures)
{
    std::unique_ptr<Log> log;
    // No database.
    auto [code, text] = failure([&] { setUp(log); });
    EXPECT_EQ(code, EX_NO_DATABASE);
    EXPECT_EQ(text, "Database vesk doesn't exist. Please see section 'creating databases' in the manual");
    EXPECT_TRUE(logged("Didn't find database"));
    EXPECT_TRUE(log->sqlSet_.empty());
    log.reset();
    EXPECT_EQ(sessionsAfterClose(), 0); // the failed back end closed its connection

    // Listings that do not start with the two tables.
    struct Case {
        const char *name;
        std::vector<const char *> tables;
    } cases[] = {
        {"another table listed first", {"accounts", "fail", "success"}},
        {"success alone", {"success"}},
        {"fail alone", {"fail"}},
        {"something between", {"fail", "other", "success"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        db_->exec("DROP DATABASE IF EXISTS vesk");
        db_->exec("CREATE DATABASE vesk");
        for (const char *t : c.tables)
            db_->exec(std::string("CREATE TABLE vesk.") + t + " (date CHAR(12), keynum INT)");
        std::tie(code, text) = failure([&] { setUp(log); });
        EXPECT_EQ(code, EX_CONFIG_SQL_FAILED);
        EXPECT_EQ(text, "Tables missing in  database: vesk");
        EXPECT_TRUE(log->sqlSet_.empty());
    }

    // Tables listed "fail", "success" with a later extra table pass.
    db_->exec("DROP DATABASE vesk");
    db_->exec("CREATE DATABASE vesk");
    db_->exec("CREATE TABLE vesk.success (date CHAR(12), keynum INT PRIMARY KEY)");
    db_->exec("CREATE TABLE vesk.fail (date CHAR(7))");
    db_->exec("CREATE TABLE vesk.zzz (c INT)");
    EXPECT_NE(setUp(log), nullptr);
    log.reset();

    // A self-test that fails stops the rest: the success row is in and out
    // again, the fail table can't take its row.
    db_->exec("DROP TABLE vesk.fail");
    db_->exec("CREATE TABLE vesk.fail (response CHAR(128))");
    std::tie(code, text) = failure([&] { setUp(log); });
    EXPECT_EQ(code, EX_CONFIG_SQL_FAILED);
    EXPECT_NE(text.find("Unknown column 'date'"), std::string::npos) << text;
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM vesk.success"), (Rows{{"0"}}));

    // A key already taken makes the first self-test fail.
    db_->exec("DROP TABLE vesk.fail");
    db_->exec("CREATE TABLE vesk.fail (date CHAR(7))");
    db_->exec("INSERT INTO vesk.success VALUES ('980303', 2147483647)");
    std::tie(code, text) = failure([&] { setUp(log); });
    EXPECT_EQ(code, EX_CONFIG_SQL_FAILED);
    EXPECT_NE(text.find("Duplicate entry"), std::string::npos) << text;
}

TEST_F(MiniSQLTest, CreateRefusedIsAConfigurationFailure)
{
    // A database with no table whose creation the server refuses.
    db_->exec("CREATE DATABASE vesk");
    db_->exec("CREATE USER nobody@localhost IDENTIFIED VIA unix_socket");
    db_->exec("GRANT SELECT, INSERT, DELETE ON vesk.* TO nobody@localhost");
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(seteuid(nobody->pw_uid), 0);
    std::unique_ptr<Log> log;
    auto [code, text] = failure([&] { setUp(log); });
    log.reset();
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(code, EX_CONFIG_SQL_FAILED);
    EXPECT_NE(text.find("CREATE command denied"), std::string::npos) << text;
    EXPECT_TRUE(logged("No tables in vesk, creating"));
}

// The server made table success, but its answer was lost: the start goes on
// and ends with both tables.
TEST_F(MiniSQLTest, ATableCreatedWhoseAnswerWasLostDoesNotFailTheStart)
{
    db_->exec("CREATE DATABASE vesk");
    tolvtest::AnswerLosingProxy proxy("CREATE TABLE");
    setenv("MYSQL_UNIX_PORT", proxy.socketPath, 1);
    SQL *sql = setUp(log_);
    unsetenv("MYSQL_UNIX_PORT");
    EXPECT_NE(sql, nullptr);
    EXPECT_EQ(proxy.answersLost(), 1);
    EXPECT_TRUE(logged("mSQL Database and tables passed all tests"));
    EXPECT_EQ(db_->query("SELECT table_name FROM information_schema.tables WHERE table_schema = 'vesk' "
                         "ORDER BY 1"),
              (Rows{{"fail"}, {"success"}}));
    log_.reset(); // its session runs through the proxy
}

// A statement whose answer does not come back, because the session drops
// after the server carried it out or because a lock holds it past the time
// limit (then it would run as the lock goes): the row is there exactly once,
// beside rows like it that were there before (an identical decline in the
// same second, one that differs in letter case only), the device is told
// nothing went wrong, and one line says how the answer was settled.
TEST_F(MiniSQLTest, ARowWhoseAnswerIsLostIsStoredOnce)
{
    const unsigned limit = 3;
    msqllayer::setTimeLimit(limit);
    struct Restore {
        ~Restore() { msqllayer::setTimeLimit(30); }
    } restore;
    db_->exec("CREATE DATABASE vesk");
    {
        std::unique_ptr<Log> tables;
        ASSERT_NE(setUp(tables), nullptr);
    }
    totals t{};
    t.transaction_number = 42;
    const char *salesOf1077 = "SELECT COUNT(*) FROM vesk.success WHERE keynum = 1077 AND transaction_code = 'B'";
    const char *voidsOf1077 = "SELECT COUNT(*) FROM vesk.success WHERE keynum = 1077 AND transaction_code = 'D'";
    // Over-long card number and amount: the row is found as the table cut it.
    const char *declines = "SELECT COUNT(*) FROM vesk.fail WHERE card_number = '4111 1111 1111 11' "
                           "AND amount = '123456789'";
    const std::string declined = "mSQL answer lost for merchant acme, date 1261215 and time 235958 in table fail: ";
    const std::string stored = "the row was stored, once";
    const std::string sentAgain = "the row was not stored and has been sent again";
    auto logDecline = [&](miniSQL *m) { m->logFail(&t); };
    // Writes wait on a read lock, the lookups do not.
    const char *failLocked = "LOCK TABLES vesk.fail READ";
    struct Case {
        const char *name;
        const char *dropAnswerOf; // the proxy's trigger, or none
        const char *lock;         // held for limit + 1 seconds, or none
        std::function<void(miniSQL *)> earlier, log;
        const char *rows;
        const char *count;
        std::string settled; // the line that says so, if any
    } cases[] = {
        {"sale, answer dropped", "insert into success(merchant", nullptr, nullptr,
         [&](miniSQL *m) { sale(); m->logSuccess(&t, 1077); }, salesOf1077, "1",
         "mSQL answer lost for keynum 1077 in table success: " + stored},
        {"void, answer dropped", "update success", nullptr, nullptr, [&](miniSQL *m) { m->logVoid("1077"); },
         voidsOf1077, "1", "mSQL answer lost for transaction_code D at keynum 1077 in table success: the update has been sent again"},
        {"decline, answer dropped", "insert into fail(merchant", nullptr, nullptr,
         [&](miniSQL *m) {
             decline();
             put(seg_.request.cardnum, "4111 1111 1111 1111");
             put(seg_.request.amount, "12345678901");
             m->logFail(&t);
         },
         declines, "1", declined + stored},
        {"decline, held by a lock", nullptr, failLocked, nullptr, logDecline, declines, "1", declined + sentAgain},
        {"decline identical to one of the same second, held by a lock", nullptr, failLocked, logDecline, logDecline,
         declines, "2", declined + sentAgain},
        {"decline that differs in letter case only, held by a lock", nullptr, failLocked,
         [&](miniSQL *m) {
             put(seg_.reply_text, "Declined");
             m->logFail(&t);
             put(seg_.reply_text, "DECLINED");
         },
         logDecline, declines, "2", declined + sentAgain},
        // Here the lookup before the insert waits, and is sent again.
        {"sale, held by a lock", nullptr, "LOCK TABLES vesk.success WRITE", nullptr,
         [&](miniSQL *m) { sale(); m->logSuccess(&t, 1078); },
         "SELECT COUNT(*) FROM vesk.success WHERE keynum = 1078", "1", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        db_->exec("DELETE FROM vesk.fail");
        std::optional<tolvtest::AnswerLosingProxy> proxy;
        if (c.dropAnswerOf) {
            proxy.emplace(c.dropAnswerOf);
            setenv("MYSQL_UNIX_PORT", proxy->socketPath, 1);
        }
        std::unique_ptr<Log> log;
        auto *mini = dynamic_cast<miniSQL *>(setUp(log));
        unsetenv("MYSQL_UNIX_PORT");
        ASSERT_NE(mini, nullptr);
        if (c.earlier)
            c.earlier(mini);
        std::optional<tolvtest::LockForAWhile> lock;
        if (c.lock)
            lock.emplace(c.lock, limit + 1);
        std::size_t from = sandbox().logCount();
        auto start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(c.log(mini));
        if (proxy)
            EXPECT_EQ(proxy->answersLost(), 1);
        else
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(limit)) << "no lock met";
        lock.reset();
        log.reset();
        // A statement that would still run could do so only once its lock went.
        EXPECT_EQ(db_->query("SELECT SLEEP(1)"), (Rows{{"0"}}));
        EXPECT_EQ(db_->query(c.rows), (Rows{{c.count}}));
        sync();
        EXPECT_EQ(sandbox().waitForLogContaining("mSQL answer lost", kNoWait, 0, from) >= 0, !c.settled.empty());
        if (!c.settled.empty()) {
            EXPECT_GE(sandbox().waitForLog(c.settled, kNoWait, 0, from), 0);
        }
    }
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM vesk.success"), (Rows{{"2"}}));
}

// A server whose answers trickle in, each byte well within the time limit of
// a read: a statement still ends by its own limit, as one whose answer is
// lost, the new session that would settle it by the record's, and past the
// record's limit nothing more is sent.
TEST_F(MiniSQLTest, StatementsEndByTheirLimitsHoweverSlowlyTheServerAnswers)
{
    msqllayer::setTimeLimit(3);
    struct Restore {
        ~Restore()
        {
            msqllayer::setTimeLimit(30);
            msqllayer::setRecordLimit(0);
            unsetenv("MYSQL_UNIX_PORT");
        }
    } restore;
    db_->exec("CREATE DATABASE vesk");
    db_->exec("CREATE TABLE vesk.success (keynum INT)");
    tolvtest::SlowAnswersProxy proxy("from success where keynum", std::chrono::seconds(1));
    // New sessions too go through the proxy.
    setenv("MYSQL_UNIX_PORT", proxy.socketPath, 1);
    int sock = msqlConnect("localhost");
    ASSERT_GE(sock, 0) << msqlErrMsg;
    ASSERT_EQ(msqlSelectDB(sock, "vesk"), 0) << msqlErrMsg;

    msqllayer::setRecordLimit(5);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(msqlQuery(sock, "select keynum from success where keynum = 1"), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(proxy.slow());
    EXPECT_NE(msqllayer::lastFailure(), msqllayer::Failure::notCarriedOut) << msqlErrMsg;
    // Its own 3 s, then a new session to settle it, cut at the record's 5 s;
    // the answer alone would take a minute.
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_LT(took, std::chrono::seconds(15));
    std::this_thread::sleep_until(start + std::chrono::seconds(5));
    EXPECT_EQ(msqlQuery(sock, "select keynum from success"), -1);
    EXPECT_STREQ(msqlErrMsg, "The record's time for the SQL server is over");
    EXPECT_EQ(msqllayer::lastFailure(), msqllayer::Failure::notCarriedOut);
    msqlClose(sock);
}

// The server restarts (a crash) while a decline waits on a lock, and hands
// the id of the session that sent it to the next session it opens: the
// device's own new one, or another device's. The old session ended with the
// old run, so neither is ended: the lookup alone finds the row missing, and
// it is stored once. When a row like it went meanwhile (by hand), the count
// can't tell, and the failure says so.
TEST_F(MiniSQLTest, ARestartedServerLeavesTheSessionThatTookTheOldIdAlone)
{
    db_->exec("CREATE DATABASE vesk");
    totals t{};
    decline();
    const std::string lost = "mSQL answer lost for merchant acme, date 1261215 and time 235958 in table fail: "
                             "the row was not stored and has been sent again";
    const std::string untold = "device failed: Lost connection to server during query; whether the row was stored "
                               "cannot be told: rows like it were 1 before the statement and 0 after it";
    struct Case {
        const char *name;
        bool anotherTakesTheId;
        bool rowLikeItGoes;
        const char *rows;
        const std::string &line;
    } cases[] = {
        {"the device's own new session", false, false, "1", lost},
        {"another device's session", true, false, "1", lost},
        {"a row like it deleted meanwhile", false, true, "0", untold},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Log> log;
        auto *mini = dynamic_cast<miniSQL *>(setUp(log));
        ASSERT_NE(mini, nullptr);
        db_->exec("DELETE FROM vesk.fail");
        if (c.rowLikeItGoes)
            mini->logFail(&t);
        std::size_t from = sandbox().logCount();
        std::optional<tolvtest::LockForAWhile> lock;
        lock.emplace("LOCK TABLES vesk.fail READ", 600);
        // The device in a process of its own, stopped while the server restarts,
        // so that it meets the lost answer only on the new run.
        pid_t device = fork();
        ASSERT_GE(device, 0);
        if (device == 0) {
            try {
                mini->logFail(&t);
            } catch (const GenericFailed &e) {
                syslog(LOG_ERR, "device failed: %s", e.why().c_str());
                _exit(1);
            }
            _exit(0);
        }
        struct Reap {
            pid_t pid;
            int status = -1;
            ~Reap()
            {
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } reap{device};
        std::string old;
        for (int i = 0; i < 600 && old.empty(); ++i) {
            Rows id = db_->query("SELECT id FROM information_schema.processlist WHERE info LIKE 'insert into fail%'");
            if (id.empty())
                std::this_thread::sleep_for(Millis(50));
            else
                old = *id[0][0];
        }
        ASSERT_FALSE(old.empty()) << "the insert never waited on the lock";
        ASSERT_EQ(kill(device, SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(device, &status, WUNTRACED), device);
        ASSERT_TRUE(WIFSTOPPED(status));
        db_->restart();
        lock.reset();
        if (c.rowLikeItGoes)
            db_->exec("DELETE FROM vesk.fail");

        // Ids go up by one a session: new sessions take them up to the old one.
        unsigned long oldId = std::stoul(old);
        unsigned long next = std::stoul(*db_->query("SELECT CONNECTION_ID()").at(0).at(0)) + 1;
        for (; next < oldId; ++next)
            ASSERT_EQ(tolvtest::Session().id(), next);
        ASSERT_EQ(next, oldId);
        std::optional<tolvtest::Session> other;
        if (c.anotherTakesTheId) {
            other.emplace();
            ASSERT_EQ(other->id(), oldId);
        }
        ASSERT_EQ(kill(device, SIGCONT), 0);
        ASSERT_EQ(waitpid(device, &status, 0), device);
        reap.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.rowLikeItGoes ? 1 : 0)) << "status " << status;
        if (other) {
            EXPECT_TRUE(other->alive());
        }
        EXPECT_EQ(db_->query("SELECT COUNT(*) FROM vesk.fail"), (Rows{{c.rows}}));
        EXPECT_GE(sandbox().waitForLog(c.line, Millis(5000), 0, from), 0);
    }
}

TEST_F(MiniSQLTest, RowsOfASaleADeclineAndAVoid)
{
    miniSQL *mini = ready();
    ASSERT_NE(mini, nullptr);
    totals t{};

    sale();
    t.transaction_number = 42;
    mini->logSuccess(&t, 1077);
    decline();
    t.transaction_number = 43;
    mini->logFail(&t);

    EXPECT_EQ(db_->query("SELECT authorization, merchant, date, time, product_code, keynum, amount, "
                         "transaction_code, transaction_number, description_code, card_number, "
                         "expiry, ritid, ltd, rrn, raci, authsc, rcc, vcc, tsn FROM vesk.success"),
              (Rows{{"123456", "acme", "980303", "090507", "7", "1077", "1250", "B", "42", "00",
                     "4111111111111111", "0699", std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(db_->query("SELECT merchant, card_number, transaction_code, amount, expiry, response, "
                         "date, time, description_code FROM vesk.fail"),
              (Rows{{"acme", "5500000000000004", "C", "999", "1227", "", "1261215", "235958",
                     ""}}));

    mini->logVoid("1077");
    EXPECT_TRUE(logged("Success log Query = update success set transaction_code = 'D' where keynum = 1077"));
    EXPECT_EQ(db_->query("SELECT keynum, transaction_code FROM vesk.success"),
              (Rows{{"1077", "D"}}));

    // Only a number reaches the statement.
    auto [code, text] = failure([&] { mini->logVoid("1077 OR 1=1"); });
    EXPECT_EQ(code, EX_SQL_FAILED);
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM vesk.success"), (Rows{{"1"}}));

    // A statement the server refuses ends the device with the server's reason.
    db_->exec("DROP TABLE vesk.success");
    std::tie(code, text) = failure([&] { mini->logSuccess(&t, 1078); });
    EXPECT_EQ(code, EX_SQL_FAILED);
    EXPECT_NE(text.find("vesk.success' doesn't exist"), std::string::npos) << text;
    std::tie(code, text) = failure([&] { mini->logVoid("1077"); });
    EXPECT_EQ(code, EX_SQL_FAILED);
    db_->exec("DROP TABLE vesk.fail");
    std::tie(code, text) = failure([&] { mini->logFail(&t); });
    EXPECT_EQ(code, EX_SQL_FAILED);
    EXPECT_NE(text.find("vesk.fail' doesn't exist"), std::string::npos) << text;
}

// A row holds the self-test row's key at set-up, as another device's test row
// does while the two set up together: the set-up in the tables the back end
// made still passes, and a row that is no test row stays.
TEST_F(MiniSQLTest, PostingWithTheSelfTestKeyKeepsTheNextSetUpWorking)
{
    miniSQL *mini = ready();
    ASSERT_NE(mini, nullptr);
    totals t{};
    sale();
    mini->logSuccess(&t, 2147483647);
    std::unique_ptr<Log> next;
    EXPECT_NE(setUp(next), nullptr);
    EXPECT_EQ(db_->query("SELECT keynum, date FROM vesk.success"),
              (Rows{{"2147483647", "980303"}}));
}

TEST_F(MiniSQLTest, ValuesAreStoredAsGivenAndNeverChangeTheStatement)
{
    miniSQL *mini = ready();
    ASSERT_NE(mini, nullptr);
    totals t{};
    t.transaction_number = 5;

    sale();
    // Quotes and backslashes that would end a literal or escape its end.
    put(seg_.request.merchant, "O'Brien\\'); DROP TABLE fail; --");
    put(seg_.host_reply.authorization, "a\\b'c");
    put(seg_.request.expiry, "\\\\\\\\\\");             // five backslashes, no NUL
    put(seg_.request.cardnum, "4111 1111 1111 1111");   // 19 characters, typed with blanks
    // A NUL ends a value; nothing after it is stored or sent.
    std::memcpy(seg_.host_reply.description_code, "0\0';X", 5);
    mini->logSuccess(&t, 1);

    decline();
    // A field filled to its width without a NUL stops at its width.
    std::memset(seg_.request.merchant, 'M', sizeof seg_.request.merchant);
    put(seg_.reply_text, "DECLINED 'x' \\' \"y\" \\");
    mini->logFail(&t);

    EXPECT_EQ(db_->query("SELECT merchant, authorization, expiry, card_number, description_code "
                         "FROM vesk.success"),
              (Rows{{"O'Brien\\'); DROP TABLE fail; --", "a\\b'c", "\\\\\\\\\\",
                     "4111 1111 1111 11", "0"}}));
    EXPECT_EQ(db_->query("SELECT merchant, response FROM vesk.fail"),
              (Rows{{std::string(32, 'M'), "DECLINED 'x' \\' \"y\" \\"}}));
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'vesk'"),
              (Rows{{"2"}}));
}

TEST_F(MiniSQLTest, TransactionsLoggedByLogReachTheTables)
{
    // A device process's Log: merchant files in the working directory, keys
    // from the sequence counter (private to the sandbox's IPC namespace).
    sandbox().makeDir("/tmp/pay");
    config::GlobalConfigMap_["working dir"] = "/tmp/pay";
    config::MerchantMap_.clear();
    config::MerchantMap_["acme"]["clearing protocol"] = "vesk";
    GlobalIPC ipc;
    ipc.GlobalInit(500);
    db_->exec("CREATE DATABASE vesk");
    log_ = std::make_unique<Log>(segment(), "vesk", "ttyS1");
    log_->init();
    log_->SQLSetup();
    ASSERT_EQ(log_->sqlSet_.size(), 1u);

    sale();
    log_->log('N');
    decline();
    log_->log('N');
    std::memset(&seg_, 0, sizeof seg_);
    put(seg_.request.merchant, "acme");
    seg_.request.command = CMD_VOID;
    put(seg_.request.position, "500");
    seg_.reply_code = 'S';
    log_->log('N');
    log_.reset();

    // The row carries field 21 of the log record as its key and the
    // transaction number after the posting's increment (field 9 + 1).
    std::string record = sandbox().readFile("/tmp/pay/acme.vesk.success").value_or("");
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = record.find_first_of(",\n", start)) != std::string::npos;
         start = comma + 1)
        fields.push_back(record.substr(start, comma - start));
    ASSERT_EQ(fields.size(), 22u) << record;
    EXPECT_EQ(fields[21], "500");
    std::string advanced = std::to_string(std::atoi(fields[9].c_str()) + 1);
    EXPECT_EQ(db_->query("SELECT keynum, transaction_number, transaction_code, date, time "
                         "FROM vesk.success"),
              (Rows{{"500", advanced, "D", "980303", "090507"}}));
    EXPECT_EQ(db_->query("SELECT merchant, transaction_code, response, date FROM vesk.fail"),
              (Rows{{"acme", "C", "", "1261215"}}));

    config::MerchantMap_.clear();
    if (GlobalIPC::globalRAM_)
        shmdt(GlobalIPC::globalRAM_);
    shmctl(GlobalIPC::gshramid, IPC_RMID, nullptr);
    semctl(GlobalIPC::semaphoreid, 0, IPC_RMID);
    GlobalIPC::gshramid = GlobalIPC::semaphoreid = -1;
    GlobalIPC::globalRAM_ = nullptr;
}

// --- the Empress back end ----------------------------------------------------

class EmpressSQLTest : public SQLTestBase {
protected:
    static constexpr const char *path = "/tmp/pay/vesk";

    void SetUp() override
    {
        SQLTestBase::SetUp();
        config::GlobalConfigMap_["vesk.database"] = "true";
        config::GlobalConfigMap_["vesk.database.type"] = "empress";
        config::GlobalConfigMap_["working dir"] = "/tmp/pay";
        sandbox().makeDir("/tmp/pay");
    }
    void TearDown() override
    {
        log_.reset();
        SQLTestBase::TearDown();
    }

    // The tables as the README makes them.
    void makeDatabase(bool withFail = true)
    {
        exec("CREATE TABLE success (authorization CHAR(7), merchant CHAR(32), date CHAR(12), "
             "time CHAR(12), product_code int, keynum int, amount CHAR(12), "
             "transaction_code CHAR(3), transaction_number CHAR(5), description_code CHAR(5), "
             "card_number CHAR(17), expiry CHAR(5), ritid CHAR(16), ltd CHAR(7), rrn CHAR(13), "
             "raci CHAR(1), authsc CHAR(1), rcc CHAR(3), vcc CHAR(5), tsn CHAR(5));"
             "CREATE INDEX success_keynum ON success (keynum)");
        if (withFail)
            exec("CREATE TABLE fail (merchant CHAR(32), card_number CHAR(17), transaction_code "
                 "CHAR(3), amount CHAR(9), expiry CHAR(5), response CHAR(128), date CHAR(7), "
                 "time CHAR(7), description_code CHAR(5))");
    }
    void exec(const std::string &sql)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path, &db), SQLITE_OK);
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    Rows rows(const std::string &sql)
    {
        Rows out;
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::optional<std::string>> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i)
                if (sqlite3_column_type(st, i) == SQLITE_NULL)
                    row.emplace_back();
                else
                    row.emplace_back(std::string(
                        reinterpret_cast<const char *>(sqlite3_column_text(st, i)),
                        sqlite3_column_bytes(st, i)));
            out.push_back(row);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    empressSQL *ready()
    {
        makeDatabase();
        auto *e = dynamic_cast<empressSQL *>(setUp(log_));
        EXPECT_NE(e, nullptr);
        return e;
    }

    std::unique_ptr<Log> log_;
};

TEST_F(EmpressSQLTest, SetUpOpensBothTablesAndRunsTheSelfTests)
{
    empressSQL *e = ready();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "/tmp/pay/vesk");
    EXPECT_TRUE(logged("Empress SQL Database and tables passed all tests"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM success"), (Rows{{"0"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM fail"), (Rows{{"0"}}));
}

TEST_F(EmpressSQLTest, SetUpFailures)
{
    std::unique_ptr<Log> log;
    // No database file: it is not made.
    auto [code, text] = failure([&] { setUp(log); });
    EXPECT_EQ(code, EX_CONFIG_SQL_FAILED);
    EXPECT_EQ(text, "Couldn't open database (/tmp/pay/vesk)");
    EXPECT_FALSE(sandbox().exists(path));

    // No table fail: refused before any self-test (which would delete this row).
    makeDatabase(false);
    exec("INSERT INTO success(date, keynum) VALUES ('9999', 1)");
    std::tie(code, text) = failure([&] { setUp(log); });
    EXPECT_EQ(code, EX_CONFIG_SQL_FAILED);
    EXPECT_EQ(text, "Couldn't open database (/tmp/pay/vesk)");
    EXPECT_EQ(rows("SELECT keynum FROM success"), (Rows{{"1"}}));
    EXPECT_TRUE(log->sqlSet_.empty());

    // Each self-test failure with its own text; the statements after it don't run.
    struct Case {
        const char *change;
        const char *text;
        const char *successRows;
    } cases[] = {
        {"DROP TABLE success; CREATE TABLE success (date CHAR(12))",
         "Table success failed insert test", "0"},
        {"CREATE TRIGGER keep BEFORE DELETE ON success BEGIN SELECT RAISE(ABORT, 'kept'); END",
         "Table success failed delete test", "1"},
        {"DROP TABLE fail; CREATE TABLE fail (response CHAR(128))", "Table fail failed insert test",
         "0"},
        {"CREATE TRIGGER keep BEFORE DELETE ON fail BEGIN SELECT RAISE(ABORT, 'kept'); END",
         "Table fail failed delete test", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sandbox().remove(path);
        makeDatabase();
        exec(c.change);
        std::tie(code, text) = failure([&] { setUp(log); });
        EXPECT_EQ(code, EX_CONFIG_SQL_FAILED);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM success"), (Rows{{c.successRows}}));
    }
}

TEST_F(EmpressSQLTest, RowsOfASaleADeclineAndAVoid)
{
    empressSQL *e = ready();
    ASSERT_NE(e, nullptr);
    totals t{};

    sale();
    t.transaction_number = 42;
    e->logSuccess(&t, 1077);
    // An approval without authorization or description code stores NULLs.
    sale();
    put(seg_.host_reply.authorization, "");
    put(seg_.host_reply.description_code, "");
    seg_.request.command = CMD_VOUCH;
    seg_.host_reply.time = at(2026, 12, 15, 0, 0, 1);
    t.transaction_number = 43;
    e->logSuccess(&t, 1078);

    decline();
    e->logFail(&t);
    decline();
    put(seg_.reply_text, "DECLINED");
    put(seg_.host_reply.description_code, "05");
    e->logFail(&t);

    EXPECT_EQ(rows("SELECT merchant, authorization, date, time, amount, product_code, "
                   "transaction_code, transaction_number, description_code, card_number, expiry, "
                   "keynum, ritid, rrn FROM success ORDER BY keynum"),
              (Rows{{"acme", "123456", "980303", "090507", "1250", "7", "B", "42", "00",
                     "4111111111111111", "0699", "1077", std::nullopt, std::nullopt},
                    {"acme", std::nullopt, "1261215", "000001", "1250", "7", "K", "43",
                     std::nullopt, "4111111111111111", "0699", "1078", std::nullopt,
                     std::nullopt}}));
    EXPECT_EQ(rows("SELECT merchant, card_number, transaction_code, amount, expiry, response, "
                   "date, time, description_code FROM fail ORDER BY rowid"),
              (Rows{{"acme", "5500000000000004", "C", "999", "1227", "No Response", "1261215",
                     "235958", std::nullopt},
                    {"acme", "5500000000000004", "C", "999", "1227", "DECLINED", "1261215",
                     "235958", "05"}}));

    e->logVoid("1077");
    EXPECT_TRUE(logged("Success log Query = update success set transaction_code = 'D' where keynum = 1077"));
    EXPECT_EQ(rows("SELECT keynum, transaction_code FROM success ORDER BY keynum"),
              (Rows{{"1077", "D"}, {"1078", "K"}}));
    auto [code, text] = failure([&] { e->logVoid("1078'; delete from success; --"); });
    EXPECT_EQ(code, EX_SQL_FAILED);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM success"), (Rows{{"2"}}));
}

TEST_F(EmpressSQLTest, ValuesAreStoredAsGivenAndNeverChangeTheStatement)
{
    empressSQL *e = ready();
    ASSERT_NE(e, nullptr);
    totals t{};
    sale();
    put(seg_.request.merchant, "O'Brien'); DROP TABLE fail; --");
    put(seg_.host_reply.authorization, "a\\b'c");
    put(seg_.request.cardnum, "4111 1111 1111 1111");
    std::memcpy(seg_.host_reply.description_code, "0\0');", 5);
    e->logSuccess(&t, 1);
    decline();
    std::memset(seg_.request.merchant, '\'', sizeof seg_.request.merchant);
    put(seg_.reply_text, "it's \\' \"x\"");
    e->logFail(&t);

    EXPECT_EQ(rows("SELECT merchant, authorization, card_number, description_code FROM success"),
              (Rows{{"O'Brien'); DROP TABLE fail; --", "a\\b'c", "4111 1111 1111 1111", "0"}}));
    EXPECT_EQ(rows("SELECT merchant, response FROM fail"),
              (Rows{{std::string(32, '\''), "it's \\' \"x\""}}));
}

TEST_F(EmpressSQLTest, LoggingFailures)
{
    empressSQL *e = ready();
    ASSERT_NE(e, nullptr);
    totals t{};
    exec("DROP TABLE success; DROP TABLE fail");

    decline();
    auto [code, text] = failure([&] { e->logFail(&t); });
    EXPECT_EQ(code, EX_SQL_FAILED);
    EXPECT_EQ(text, "Problem logging to fail table");
    sync();
    EXPECT_EQ(sandbox().waitForLogContaining("dbname = ", kNoWait), -1);

    sale();
    std::size_t from = sandbox().logCount();
    std::tie(code, text) = failure([&] { e->logSuccess(&t, 9); });
    EXPECT_EQ(code, EX_SQL_FAILED);
    EXPECT_EQ(text, "Problem logging to success table");
    EXPECT_GE(sandbox().waitForLog("dbname = /tmp/pay/vesk, emperror=1, mroperr=1, "
                                   "mrerrmsg=no such table: success",
                                   Millis(5000), 0, from),
              0);

    from = sandbox().logCount();
    std::tie(code, text) = failure([&] { e->logVoid("9"); });
    EXPECT_EQ(code, EX_SQL_FAILED);
    EXPECT_EQ(text, "Problem logging to success table");
    EXPECT_GE(sandbox().waitForLogContaining("dbname = /tmp/pay/vesk, emperror=1", Millis(5000), 0,
                                             from),
              0);
}

} // namespace
