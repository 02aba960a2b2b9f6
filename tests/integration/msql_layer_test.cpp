// The mSQL operations on a private MariaDB server: the effective user's
// account over the local socket, listings, statements and their failures,
// values cut to their column, and mSQL string literals whatever mode the
// server is configured with.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PrivateMariaDB.h"
#include "SandboxTest.h"
#include "msql.h"

namespace {

using tolvtest::PrivateMariaDB;
using Rows = PrivateMariaDB::Rows;

std::vector<std::string> names(m_result *result)
{
    std::vector<std::string> out;
    while (m_row row = msqlFetchRow(result))
        out.push_back(row[0] ? row[0] : "(null)");
    msqlFreeResult(result);
    return out;
}

class MsqlLayer : public tolvtest::SandboxTest {
protected:
    void SetUp() override
    {
        unsetenv("MYSQL_UNIX_PORT");
        SandboxTest::SetUp();
        db_ = std::make_unique<PrivateMariaDB>(sandbox());
    }
    void TearDown() override
    {
        if (db_) {
            EXPECT_TRUE(db_->stop()) << "mariadbd had to be killed";
        }
        db_.reset();
        SandboxTest::TearDown();
    }

    // A server configured strict and without backslash escapes, a database
    // vesk with a table fail, and a connection with vesk selected.
    int connectToStrictServer()
    {
        db_->exec("SET GLOBAL sql_mode = 'STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES,ANSI_QUOTES'");
        db_->exec("CREATE DATABASE vesk CHARACTER SET utf8mb4");
        db_->exec("CREATE TABLE vesk.fail (card_number CHAR(17), response CHAR(128))");
        int sock = msqlConnect("localhost");
        EXPECT_GE(sock, 0) << msqlErrMsg;
        EXPECT_EQ(msqlSelectDB(sock, "vesk"), 0) << msqlErrMsg;
        return sock;
    }

    // The layer's one session (user root, not the fixture's own), once it is
    // the only one listed: a session just closed or killed may stay in the
    // list a while on a busy machine. What is listed at the deadline otherwise.
    Rows theOtherSession()
    {
        const std::string others = "SELECT id FROM information_schema.processlist "
                                   "WHERE user = 'root' AND id <> CONNECTION_ID()";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        Rows rows = db_->query(others);
        while (rows.size() != 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            rows = db_->query(others);
        }
        return rows;
    }

    std::unique_ptr<PrivateMariaDB> db_;
};

TEST_F(MsqlLayer, ListsSelectsAndRunsStatementsForTheEffectiveUser)
{
    db_->exec("CREATE DATABASE vesk");
    db_->exec("CREATE TABLE vesk.success (keynum INT PRIMARY KEY, date CHAR(12))");
    db_->exec("CREATE TABLE vesk.fail (date CHAR(7))");
    db_->exec("CREATE TABLE vesk.audit (date CHAR(7))");

    int sock = msqlConnect("localhost");
    ASSERT_GE(sock, 0) << msqlErrMsg;

    std::vector<std::string> dbs = names(msqlListDBs(sock));
    EXPECT_EQ(std::set<std::string>(dbs.begin(), dbs.end()).count("vesk"), 1u);

    EXPECT_EQ(msqlSelectDB(sock, "calvora"), -1);
    EXPECT_NE(std::string(msqlErrMsg).find("calvora"), std::string::npos) << msqlErrMsg;
    ASSERT_EQ(msqlSelectDB(sock, "vesk"), 0) << msqlErrMsg;
    // Tables come in the order of their names.
    EXPECT_EQ(names(msqlListTables(sock)), (std::vector<std::string>{"audit", "fail", "success"}));

    EXPECT_EQ(msqlQuery(sock, "insert into success(date,keynum) values ('9999',2147483647)"), 1);
    EXPECT_EQ(msqlQuery(sock, "select date from success where date = '9999'"), 1);
    EXPECT_EQ(msqlQuery(sock, "insert into success(date,keynum) values ('1',2147483647)"), -1);
    EXPECT_NE(std::string(msqlErrMsg).find("Duplicate entry"), std::string::npos) << msqlErrMsg;
    // One call is one statement.
    EXPECT_EQ(msqlQuery(sock, "delete from success; drop table fail"), -1);
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM vesk.success"), (Rows{{"1"}}));
    EXPECT_EQ(msqlQuery(sock, "delete from success where date = '9999'"), 1);

    // The session belongs to the effective user, with the mSQL server's modes.
    db_->exec("CREATE TABLE vesk.who (name CHAR(80), mode CHAR(80))");
    ASSERT_EQ(msqlQuery(sock, "insert into who values (CURRENT_USER(), @@SESSION.sql_mode)"), 1);
    EXPECT_EQ(db_->query("SELECT name, mode FROM vesk.who"), (Rows{{"root@localhost", ""}}));

    msqlClose(sock);
    EXPECT_EQ(msqlQuery(sock, "select 1"), -1);
    EXPECT_EQ(msqlSelectDB(sock, "vesk"), -1);
    EXPECT_EQ(msqlListTables(sock), nullptr);
}

TEST_F(MsqlLayer, AccountIsTheEffectiveUserAuthenticatedBySocket)
{
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(seteuid(nobody->pw_uid), 0);
    int refused = msqlConnect("localhost");
    std::string why = msqlErrMsg;
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(refused, -1);
    EXPECT_NE(why.find("nobody"), std::string::npos) << why;

    db_->exec("CREATE USER nobody@localhost IDENTIFIED VIA unix_socket");
    ASSERT_EQ(seteuid(nobody->pw_uid), 0);
    int sock = msqlConnect("localhost");
    why = msqlErrMsg;
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_GE(sock, 0) << why;
    m_result *listed = msqlListDBs(sock);
    EXPECT_NE(listed, nullptr);
    msqlFreeResult(listed);
    msqlClose(sock);

    // A socket named in the environment is used instead of the default.
    setenv("MYSQL_UNIX_PORT", "/run/mysqld/elsewhere.sock", 1);
    EXPECT_EQ(msqlConnect("localhost"), -1);
    EXPECT_NE(std::string(msqlErrMsg).find("elsewhere.sock"), std::string::npos) << msqlErrMsg;
    unsetenv("MYSQL_UNIX_PORT");
}

TEST_F(MsqlLayer, CutsOverlongValuesAndKeepsMsqlLiteralsWhateverTheServerMode)
{
    // The layer's sessions still cut over-long values and read \' as a quote.
    int sock = connectToStrictServer();
    ASSERT_GE(sock, 0);
    EXPECT_EQ(msqlQuery(sock, "insert into fail(card_number) values ('4111 1111 1111 1111')"), 1)
        << msqlErrMsg;
    EXPECT_EQ(msqlQuery(sock, "insert into fail(response) values ('it\\'s a \\\\ \"x\"')"), 1)
        << msqlErrMsg;
    // Every byte above 127 is a character of its own and reads back as sent.
    std::string high;
    for (int c = 0x80; c <= 0xff; ++c)
        high += static_cast<char>(c);
    EXPECT_EQ(msqlQuery(sock, ("insert into fail(response) values ('" + high + "')").c_str()), 1)
        << msqlErrMsg;
    msqlClose(sock);

    EXPECT_EQ(db_->query("SELECT card_number, response FROM vesk.fail"),
              (Rows{{"4111 1111 1111 11", std::nullopt},
                    {std::nullopt, "it's a \\ \"x\""},
                    {std::nullopt, high}}));
}

TEST_F(MsqlLayer, ConnectionsAreIndependent)
{
    db_->exec("CREATE DATABASE vesk");
    db_->exec("CREATE DATABASE kiv");
    int a = msqlConnect("localhost");
    int b = msqlConnect(nullptr);  // no host: the local socket too
    ASSERT_GE(a, 0) << msqlErrMsg;
    ASSERT_GE(b, 0) << msqlErrMsg;
    EXPECT_NE(a, b);
    ASSERT_EQ(msqlSelectDB(a, "vesk"), 0);
    ASSERT_EQ(msqlSelectDB(b, "kiv"), 0);
    EXPECT_EQ(msqlQuery(a, "create table t (c int)"), 0) << msqlErrMsg;
    msqlClose(a);
    EXPECT_EQ(msqlQuery(b, "create table t (c int)"), 0) << msqlErrMsg;
    EXPECT_EQ(names(msqlListTables(b)), (std::vector<std::string>{"t"}));
    msqlClose(b);
    EXPECT_EQ(db_->query("SELECT table_schema FROM information_schema.tables WHERE table_name = 't' "
                         "ORDER BY 1"),
              (Rows{{"kiv"}, {"vesk"}}));
}

// A connection the server closed (killed, or idle past wait_timeout) is
// restored by whichever operation meets it, on the selected database and with
// the layer's session modes, and the operation is carried out on it. A server
// that stays away still fails the operation.
TEST_F(MsqlLayer, RestoresAConnectionTheServerClosed)
{
    // A bare new session would refuse the over-long card number and misread
    // the literal.
    int sock = connectToStrictServer();
    ASSERT_GE(sock, 0);

    auto kill = [&] {
        Rows id = theOtherSession();
        ASSERT_EQ(id.size(), 1u);
        db_->exec("KILL " + *id[0][0]);
    };
    auto idle = [&] {
        ASSERT_EQ(msqlQuery(sock, "SET SESSION wait_timeout = 1"), 0) << msqlErrMsg;
        sleep(2);
    };
    auto insert = [&] {
        return msqlQuery(sock, "insert into fail values ('4111 1111 1111 1111', 'it\\'s')") == 1;
    };
    auto tables = [&] { return names(msqlListTables(sock)) == std::vector<std::string>{"fail"}; };
    auto select = [&] { return msqlSelectDB(sock, "vesk") == 0; };
    auto databases = [&] {
        std::vector<std::string> dbs = names(msqlListDBs(sock));
        return std::count(dbs.begin(), dbs.end(), "vesk") == 1;
    };
    struct Case {
        const char *name;
        std::function<void()> drop;
        std::function<bool()> operation;
    } cases[] = {
        {"query after a kill", kill, insert},    {"query after idling", idle, insert},
        {"table listing after a kill", kill, tables}, {"select after a kill", kill, select},
        {"database listing after a kill", kill, databases},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.drop();
        EXPECT_TRUE(c.operation()) << msqlErrMsg;
        // The restored session is on the database with the layer's modes.
        EXPECT_TRUE(insert()) << msqlErrMsg;
    }
    EXPECT_EQ(db_->query("SELECT DISTINCT card_number, response FROM vesk.fail"),
              (Rows{{"4111 1111 1111 11", "it's"}}));
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM vesk.fail"), (Rows{{"7"}}));

    // A statement the server refuses is not a lost connection.
    EXPECT_EQ(msqlQuery(sock, "insert into nosuch values (1)"), -1);
    EXPECT_NE(std::string(msqlErrMsg).find("nosuch"), std::string::npos) << msqlErrMsg;

    ASSERT_TRUE(db_->stop());
    EXPECT_EQ(msqlQuery(sock, "select 1"), -1);
    EXPECT_NE(std::string(msqlErrMsg).find("mysqld.sock"), std::string::npos) << msqlErrMsg;
    EXPECT_EQ(msqlListTables(sock), nullptr);
    msqlClose(sock);
}

// An insert whose answer is lost, because the session dropped after the
// server carried it out or because a lock held it past the limit: the
// statement fails and is not sent again, and by then its session is gone from
// the server, so what it did stays as it is: the row of the first is there,
// the second never runs, not even once its lock goes. The next statement runs
// once on a new session.
TEST_F(MsqlLayer, AStatementWhoseAnswerIsLostIsCarriedOutOnceOrNotAtAll)
{
    const unsigned limit = 2;
    msqllayer::setTimeLimit(limit);
    struct Restore {
        ~Restore() { msqllayer::setTimeLimit(30); }
    } restore;
    db_->exec("CREATE DATABASE vesk");
    db_->exec("CREATE TABLE vesk.fail (response CHAR(128))");
    tolvtest::AnswerLosingProxy proxy("insert into fail values ('dropped')");
    struct Case {
        const char *value;
        bool throughProxy;
        const char *rowsAfter;
    } cases[] = {{"dropped", true, "1"}, {"locked", false, "0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        if (c.throughProxy)
            setenv("MYSQL_UNIX_PORT", proxy.socketPath, 1);
        int sock = msqlConnect("localhost");
        unsetenv("MYSQL_UNIX_PORT");
        ASSERT_GE(sock, 0) << msqlErrMsg;
        ASSERT_EQ(msqlSelectDB(sock, "vesk"), 0) << msqlErrMsg;
        Rows session = theOtherSession();
        ASSERT_EQ(session.size(), 1u);
        std::optional<tolvtest::LockForAWhile> lock;
        if (!c.throughProxy)
            lock.emplace("LOCK TABLES vesk.fail WRITE", limit + 2);

        std::string insert = std::string("insert into fail values ('") + c.value + "')";
        EXPECT_EQ(msqlQuery(sock, insert.c_str()), -1);
        EXPECT_NE(std::string(msqlErrMsg).find("Lost connection"), std::string::npos) << msqlErrMsg;
        EXPECT_EQ(msqllayer::lastFailure(), msqllayer::Failure::answerLost);
        EXPECT_EQ(db_->query("SELECT id FROM information_schema.processlist WHERE id = " + *session[0][0]),
                  Rows{});
        lock.reset();
        // Past the lock's end, with time for a statement that would still run.
        sleep(3);
        EXPECT_EQ(db_->query(std::string("SELECT COUNT(*) FROM vesk.fail WHERE response = '") + c.value + "'"),
                  (Rows{{c.rowsAfter}}));
        std::string next = std::string("insert into fail values ('after ") + c.value + "')";
        EXPECT_EQ(msqlQuery(sock, next.c_str()), 1) << msqlErrMsg;
        msqlClose(sock);
    }
    EXPECT_EQ(proxy.answersLost(), 1);
    EXPECT_EQ(db_->query("SELECT response FROM vesk.fail ORDER BY 1"),
              (Rows{{"after dropped"}, {"after locked"}, {"dropped"}}));
}

// A statement that goes on for a while after its session was killed: a file
// read that no KILL breaks (a pipe opened for writing only later), into a
// table without transactions as mSQL's were, which keeps the row of a killed
// statement. The lost answer is reported only once the session has left the
// server: the row is there when the caller looks, and none comes later.
TEST_F(MsqlLayer, ALostAnswerIsReportedOnceItsStatementHasEnded)
{
    const unsigned limit = 3;
    msqllayer::setTimeLimit(limit);
    struct Restore {
        ~Restore() { msqllayer::setTimeLimit(30); }
    } restore;
    db_->exec("CREATE DATABASE vesk");
    db_->exec("CREATE TABLE vesk.fail (response CHAR(128)) ENGINE=MyISAM");
    const char *pipe = "/tmp/mariadb/held";
    ASSERT_EQ(mkfifo(pipe, 0666), 0);
    ASSERT_EQ(chmod(pipe, 0666), 0); // the server reads only what all may read
    int sock = msqlConnect("localhost");
    ASSERT_GE(sock, 0) << msqlErrMsg;
    ASSERT_EQ(msqlSelectDB(sock, "vesk"), 0) << msqlErrMsg;
    Rows session = db_->query("SELECT id FROM information_schema.processlist "
                              "WHERE user = 'root' AND id <> CONNECTION_ID()");
    ASSERT_EQ(session.size(), 1u);
    const std::string listed = "SELECT command FROM information_schema.processlist WHERE id = " + *session[0][0];

    // Half a second after the session shows as killed, the pipe gets its
    // writer, and the server's read its end.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int code = 1;
        try {
            tolvtest::Session watch;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (watch.query(listed) != Rows{{"Killed"}} && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            code = watch.query(listed) == Rows{{"Killed"}} ? 0 : 2;
        } catch (...) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        close(open(pipe, O_WRONLY));
        _exit(code);
    }
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{writer};

    EXPECT_EQ(msqlQuery(sock, "insert into fail values (concat('read', load_file('/tmp/mariadb/held')))"), -1);
    EXPECT_EQ(msqllayer::lastFailure(), msqllayer::Failure::answerLost) << msqlErrMsg;
    Rows reported = db_->query("SELECT response FROM vesk.fail");
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the session was never seen killed";
    for (int i = 0; i < 300 && !db_->query(listed).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reported, (Rows{{"read"}}));
    EXPECT_EQ(db_->query("SELECT response FROM vesk.fail"), (Rows{{"read"}}));
    msqlClose(sock);
}

// A server that stops answering, or that stops reading a long statement,
// fails the statement once the limit has passed, as one that may still be
// carried out; the layer is of use again when the server is.
TEST_F(MsqlLayer, AServerThatStopsAnsweringFailsTheStatementWithinTheLimit)
{
    const unsigned limit = 2;
    msqllayer::setTimeLimit(limit);
    // Whatever assertion ends the test, the later tests get the usual limit
    // and a running server.
    bool stopped = false;
    struct Restore {
        std::function<void()> undo;
        ~Restore() { undo(); }
    } restore{[&] {
        if (stopped)
            sandbox().signal(db_->pid(), SIGCONT);
        msqllayer::setTimeLimit(30);
    }};
    db_->exec("CREATE DATABASE vesk");
    db_->exec("CREATE TABLE vesk.fail (response LONGTEXT)");
    struct Case {
        const char *name;
        std::string statement;
        int sock;
    } cases[] = {
        {"waiting for the answer", "select count(*) from fail", -1},
        // Far more than the socket's buffers hold.
        {"writing the statement", "insert into fail values ('" + std::string(8 << 20, 'x') + "')", -1},
    };
    for (Case &c : cases) {
        c.sock = msqlConnect("localhost");
        ASSERT_GE(c.sock, 0) << msqlErrMsg;
        ASSERT_EQ(msqlSelectDB(c.sock, "vesk"), 0) << msqlErrMsg;
    }
    ASSERT_TRUE(stopped = sandbox().signal(db_->pid(), SIGSTOP));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(msqlQuery(c.sock, c.statement.c_str()), -1);
        auto took = std::chrono::steady_clock::now() - start;
        // The statement's limit, then the limit of the new session that
        // would have ended the old one on the server.
        EXPECT_GE(took, std::chrono::seconds(limit));
        EXPECT_LT(took, std::chrono::seconds(2 * limit + 2));
        EXPECT_EQ(msqllayer::lastFailure(), msqllayer::Failure::unknown);
        EXPECT_NE(std::string(msqlErrMsg).find("the session could not be ended"), std::string::npos) << msqlErrMsg;
    }
    ASSERT_TRUE(sandbox().signal(db_->pid(), SIGCONT));
    stopped = false;
    for (const Case &c : cases) {
        EXPECT_EQ(msqlQuery(c.sock, "select 1"), 1) << msqlErrMsg;
        msqlClose(c.sock);
    }
}

using MsqlLayerNoServer = tolvtest::SandboxTest;

TEST_F(MsqlLayerNoServer, ConnectFailsWithTheReason)
{
    unsetenv("MYSQL_UNIX_PORT");
    EXPECT_EQ(msqlConnect("localhost"), -1);
    EXPECT_NE(std::string(msqlErrMsg).find("mysqld.sock"), std::string::npos) << msqlErrMsg;
    EXPECT_EQ(msqlListDBs(3), nullptr);
}

} // namespace
