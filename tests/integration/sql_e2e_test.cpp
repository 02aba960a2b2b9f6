// SQL logging end to end: transactions sent with libtolvane through the real
// daemon land in the tables of both back ends, an mSQL database (a private
// MariaDB server whose account is the configured user, authenticated by the
// socket) for one protocol and an Empress database (an SQLite file in the
// working directory, made the way the README tells operators) for another.
// Each row is checked against the log record of the same posting.
#include <pwd.h>

#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "DeviceFixture.h"
#include "LibClient.h"
#include "PrivateMariaDB.h"

using namespace tolvtest;

namespace {

using Rows = PrivateMariaDB::Rows;
using Row = Rows::value_type;

// The two tables, as the mSQL back end creates them in an empty database and
// as the README has operators create them in an Empress database (SQLite
// takes the index of keynum as a statement of its own).
const char *const kTables =
    "CREATE TABLE success (\n\tauthorization CHAR(7),\n\tmerchant CHAR(32),\n\tdate CHAR(12),\n\ttime "
    "CHAR(12),\n\tproduct_code int,\n\tkeynum int,\n\tamount CHAR(12),\n\ttransaction_code "
    "CHAR(3),\n\ttransaction_number CHAR(5),\n\tdescription_code CHAR(5),\n\tcard_number CHAR(17),\n\texpiry "
    "CHAR(5),\n\tritid CHAR(16),\n\tltd CHAR(7),\n\trrn CHAR(13),\n\traci CHAR(1),\n\tauthsc CHAR(1),\n\trcc "
    "CHAR(3),\n\tvcc CHAR(5),\n\ttsn CHAR(5)\n);\n"
    "CREATE INDEX success_keynum ON success (keynum);\n"
    "CREATE TABLE fail (\n\tmerchant CHAR(32),\n\tcard_number CHAR(17),\n\ttransaction_code CHAR(3),\n\tamount "
    "CHAR(9),\n\texpiry CHAR(5),\n\tresponse CHAR(128),\n\tdate CHAR(7),\n\ttime CHAR(7),\n\tdescription_code "
    "CHAR(5)\n);\n";

const char *const kSuccessRows =
    "SELECT authorization, merchant, date, time, product_code, keynum, amount, transaction_code, "
    "transaction_number, description_code, card_number, expiry FROM success ORDER BY keynum";
const char *const kFailRows =
    "SELECT merchant, card_number, transaction_code, amount, expiry, response, date, time, description_code "
    "FROM fail";

std::vector<std::string> fields(const std::string &record)
{
    std::vector<std::string> out;
    std::istringstream in(record);
    std::string f;
    while (std::getline(in, f, ','))
        out.push_back(f);
    return out;
}

// The date and time columns of a posting whose log record has `when` (field 8),
// as the device process's local time.
std::pair<std::string, std::string> dateAndTime(const std::string &when)
{
    std::time_t t = std::stol(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[16], time[16];
    std::snprintf(date, sizeof date, "%02d%02d%02d", tm.tm_year, tm.tm_mon + 1, tm.tm_mday);
    std::snprintf(time, sizeof time, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return {date, time};
}

// Rows of a query on an SQLite file, read-only, NULL as an empty optional.
Rows sqliteRows(const std::string &path, const std::string &sql)
{
    Rows out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(st); ++i)
            if (sqlite3_column_type(st, i) == SQLITE_NULL)
                row.emplace_back();
            else
                row.emplace_back(std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, i)),
                                             static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
        out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class SqlE2ETest : public DeviceFixture {
protected:
    static std::string globalWith(const std::string &keys)
    {
        return std::string("<global>\nuser = ") + kUser + "\ngroup = " + kUser + "\nworking dir = " + kWork + "\n" +
               keys + "</global>\n";
    }
    static std::string databasePath(const std::string &protocol) { return std::string(kWork) + "/" + protocol; }

    // The Empress database of a protocol as the README makes it: sqlite3 reads
    // the two CREATE TABLE statements; the file goes to the configured user,
    // who also needs the working directory for the engine's journal.
    void makeEmpressDatabase(const std::string &protocol)
    {
        std::string path = databasePath(protocol);
        RunOptions options;
        options.input = kTables;
        RunResult made = sandbox().run({"sqlite3", path}, options);
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
        ASSERT_EQ(sandbox().run({"chown", std::string(kUser) + ":" + kUser, path}).exitCode, 0);
        ASSERT_EQ(sandbox().run({"chmod", "600", path}).exitCode, 0);
    }

    // The MariaDB database of a protocol as the README makes it; the daemon's
    // first device of the protocol creates the tables.
    static void makeMsqlDatabase(PrivateMariaDB &db, const std::string &protocol)
    {
        db.exec("CREATE DATABASE " + protocol);
        db.exec(std::string("CREATE USER IF NOT EXISTS '") + kUser + "'@'localhost' IDENTIFIED VIA unix_socket");
        db.exec("GRANT SELECT, INSERT, UPDATE, DELETE, CREATE ON " + protocol + ".* TO '" + kUser + "'@'localhost'");
    }

    LibCall send(const std::string &merchantName, const std::string &scriptText, char command,
                 const std::string &amount, const std::string &position = "")
    {
        script(merchantName, scriptText);
        return libCall(nullptr, cardRecord(merchantName, command, amount, position));
    }

    // An approved sale, a declined one and the void of the approved one, for
    // `merchantName` of `protocol`; `query` reads the protocol's database.
    // Empress stores NULL where mSQL stores an empty text.
    void saleDeclineVoid(const std::string &merchantName, const std::string &protocol,
                         const std::function<Rows(const std::string &)> &query, bool empress)
    {
        SCOPED_TRACE(protocol);
        const std::optional<std::string> none = empress ? std::nullopt : std::optional<std::string>("");

        LibCall sale = send(merchantName, "approve", CMD_SALE, "12.50");
        EXPECT_EQ(sale.outcome.response, 'S') << sale.firstText() << sale.outcomeText();
        const std::string refusal = "Card refused, it's 'odd' \\";
        LibCall declined = send(merchantName, "decline " + refusal, CMD_SALE, "3.75");
        EXPECT_EQ(declined.outcome.response, 'F') << declined.firstText() << declined.outcomeText();

        auto success = records(merchantName, protocol);
        auto errors = records(merchantName, protocol, "errors");
        ASSERT_EQ(success.size(), 1u);
        ASSERT_EQ(errors.size(), 1u);
        auto s = fields(success[0]);
        auto e = fields(errors[0]);
        ASSERT_EQ(s.size(), 22u) << success[0];
        ASSERT_EQ(e.size(), 22u) << errors[0];

        Rows rows = query(kSuccessRows);
        ASSERT_EQ(rows.size(), 1u);
        auto [date, time] = dateAndTime(s[8]);
        const std::string key = s[21];
        const std::string number = std::to_string(std::stoi(s[9]) + 1);
        Row expected = {"TP0001", merchantName, date, time, "0", key, "1250", "B", number, none,
                        "4111111111111111", "1299"};
        EXPECT_EQ(rows[0], expected);

        Rows failRows = query(kFailRows);
        auto [fdate, ftime] = dateAndTime(e[8]);
        EXPECT_EQ(failRows, (Rows{{merchantName, "4111111111111111", "B", "375", "1299", refusal, fdate, ftime, none}}));

        // The void names the sale's line of the success log (line 0); the
        // update names its key.
        LibCall voided = send(merchantName, "approve", CMD_VOID, "", "0");
        EXPECT_EQ(voided.outcome.response, 'S') << voided.firstText() << voided.outcomeText();
        const std::string update = "Success log Query = update success set transaction_code = 'D' where keynum = " + key;
        EXPECT_TRUE(waitLog(update));
        EXPECT_EQ(countLog(update), 1);
        expected[7] = "D";
        EXPECT_EQ(query(kSuccessRows), Rows{expected});
        EXPECT_EQ(query(kFailRows).size(), 1u);
    }
};

// One daemon, two protocols: "tpm" logs into MariaDB, whose empty database
// gets its tables from the first of its two device processes to set up (the
// other then finds them); "tpe" logs into the SQLite file "<working dir>/tpe".
TEST_F(SqlE2ETest, MsqlAndEmpressProtocolsSideBySide)
{
    PrivateMariaDB db(sandbox());
    makeMsqlDatabase(db, "tpm");
    makeEmpressDatabase("tpe");
    installPlugin("tpm");
    installPlugin("tpe");
    startSim("ttyM1");
    startSim("ttyM2");
    startSim("ttyE");
    startDaemon(globalWith("tpm.database = true\ntpm.database.type = msql\ntpm.database.machine = localhost\n"
                           "tpe.database = TRUE\ntpe.database.type = empress\n") +
                merchant("mshop", "tpm") + merchant("eshop", "tpe") + device("ttyM1", "tpm") + device("ttyM2", "tpm") +
                device("ttyE", "tpe"));
    ASSERT_TRUE(waitLog("Empress SQL Database and tables passed all tests"));
    ASSERT_TRUE(sandbox().waitForLogTimes("mSQL Database and tables passed all tests", 2, 20s));
    EXPECT_EQ(countLog("No tables in tpm, creating"), 1);

    db.exec("USE tpm");
    saleDeclineVoid("mshop", "tpm", [&](const std::string &sql) { return db.query(sql); }, false);
    saleDeclineVoid("eshop", "tpe", [&](const std::string &sql) { return sqliteRows(databasePath("tpe"), sql); },
                    true);

    // Each database holds its own protocol's rows only.
    EXPECT_EQ(db.query("SELECT merchant FROM success UNION SELECT merchant FROM fail"), (Rows{{"mshop"}}));
    EXPECT_EQ(sqliteRows(databasePath("tpe"), "SELECT merchant FROM success UNION SELECT merchant FROM fail"),
              (Rows{{"eshop"}}));
    EXPECT_TRUE(sandbox().alive(daemon_));
    EXPECT_TRUE(sandbox().waitForLogContaining("Problem logging", 0ms) < 0);
}

// The server closes the device's session, first because it idled past
// wait_timeout, then by KILL: each following approved sale is stored through
// a restored session and its client hears the approval.
TEST_F(SqlE2ETest, MsqlSessionClosedByTheServer)
{
    PrivateMariaDB db(sandbox());
    makeMsqlDatabase(db, "tpm");
    db.exec("SET GLOBAL wait_timeout = 1");
    installPlugin("tpm");
    startSim("ttyM1");
    startDaemon(globalWith("tpm.database = true\ntpm.database.type = msql\ntpm.database.machine = localhost\n") +
                merchant("mshop", "tpm") + device("ttyM1", "tpm"));
    ASSERT_TRUE(waitLog("mSQL Database and tables passed all tests"));

    const std::string sessions =
        std::string("SELECT id FROM information_schema.processlist WHERE user = '") + kUser + "'";
    auto closed = [&] {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!db.query(sessions).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        return db.query(sessions).empty();
    };
    auto kill = [&] {
        Rows id = db.query(sessions);
        ASSERT_EQ(id.size(), 1u);
        db.exec("KILL " + *id[0][0]);
    };
    ASSERT_TRUE(closed()) << "the server kept the idle session";
    db.exec("SET GLOBAL wait_timeout = 28800");
    LibCall first = send("mshop", "approve", CMD_SALE, "12.50");
    kill();
    ASSERT_TRUE(closed());
    LibCall second = send("mshop", "approve", CMD_SALE, "7.00");

    EXPECT_EQ(first.outcome.response, 'S') << first.firstText() << first.outcomeText();
    EXPECT_EQ(second.outcome.response, 'S') << second.firstText() << second.outcomeText();
    auto success = records("mshop", "tpm");
    ASSERT_EQ(success.size(), 2u);
    EXPECT_EQ(db.query("SELECT keynum, amount FROM tpm.success ORDER BY keynum"),
              (Rows{{fields(success[0]).at(21), "1250"}, {fields(success[1]).at(21), "700"}}));
    EXPECT_TRUE(sandbox().alive(daemon_));
    EXPECT_LT(sandbox().waitForLogContaining("Caught", 0ms), 0);
}

// Approved sales whose insert loses its answer: the session drops after the
// server stored the row, or a lock holds the insert past the 30 s limit. Each
// row is stored once and nothing is left for the operator. Only a server that
// can't be reached makes the device say so, and where to look first.
TEST_F(SqlE2ETest, MsqlRowStoredOnceWhateverBecomesOfItsAnswer)
{
    PrivateMariaDB db(sandbox());
    makeMsqlDatabase(db, "tpm");
    const passwd *user = getpwnam(kUser);
    ASSERT_NE(user, nullptr);
    AnswerLosingProxy proxy("insert into success(merchant", user->pw_uid);
    setenv("MYSQL_UNIX_PORT", proxy.socketPath, 1);
    installPlugin("tpm");
    startSim("ttyM1");
    startDaemon(globalWith("tpm.database = true\ntpm.database.type = msql\ntpm.database.machine = localhost\n") +
                merchant("mshop", "tpm") + device("ttyM1", "tpm"));
    unsetenv("MYSQL_UNIX_PORT");
    ASSERT_TRUE(waitLog("mSQL Database and tables passed all tests"));

    LibCall dropped = send("mshop", "approve", CMD_SALE, "12.50");
    EXPECT_EQ(dropped.outcome.response, 'S') << dropped.firstText() << dropped.outcomeText();
    EXPECT_EQ(proxy.answersLost(), 1);
    LibCall held;
    {
        LockForAWhile lock("LOCK TABLES tpm.success WRITE", 33);
        script("mshop", "approve");
        int fd;
        held = libStart(nullptr, cardRecord("mshop", CMD_SALE, "7.00"), fd);
        // The answer comes once the lock has gone.
        struct timeval wait = {90, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        libFinish(held, fd);
    }
    EXPECT_EQ(held.outcome.response, 'S') << held.firstText() << held.outcomeText();
    auto success = records("mshop", "tpm");
    ASSERT_EQ(success.size(), 2u);
    EXPECT_EQ(db.query("SELECT keynum, amount FROM tpm.success ORDER BY keynum"),
              (Rows{{fields(success[0]).at(21), "1250"}, {fields(success[1]).at(21), "700"}}));
    EXPECT_LT(sandbox().waitForLogContaining("SERIOUS", 0ms), 0);

    // An approved sale's row is found by its key; a declined one's, which has
    // none, by its merchant, date and time.
    ASSERT_TRUE(db.stop());
    LibCall approved = send("mshop", "approve", CMD_SALE, "3.00");
    EXPECT_EQ(approved.outcome.response, 'S') << approved.firstText() << approved.outcomeText();
    LibCall declined = send("mshop", "decline No", CMD_SALE, "4.00");
    EXPECT_EQ(declined.outcome.response, 'F') << declined.firstText() << declined.outcomeText();
    success = records("mshop", "tpm");
    auto errors = records("mshop", "tpm", "errors");
    ASSERT_EQ(success.size(), 3u);
    ASSERT_EQ(errors.size(), 1u);
    auto [date, time] = dateAndTime(fields(errors[0]).at(8));
    const std::string lead = "SERIOUS: perhaps not recorded in the SQL database (";
    ASSERT_GE(sandbox().waitForLogContaining("in table fail before entering it."), 0);
    std::vector<std::string> serious;
    for (const std::string &m : sandbox().messages())
        if (m.rfind("SERIOUS", 0) == 0)
            serious.push_back(m);
    ASSERT_EQ(serious.size(), 2u);
    const std::string lookFor[] = {
        "keynum " + fields(success[2]).at(21) + " in table success before entering it. Enter by hand: device ttyM1, "
                                                "merchant mshop, command B, reply code S, amount 300,",
        "merchant mshop, date " + date + " and time " + time +
            " in table fail before entering it. Enter by hand: device ttyM1, merchant mshop, command B, reply code F, "
            "amount 400,",
    };
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(serious[i].rfind(lead, 0), 0u) << serious[i];
        EXPECT_NE(serious[i].find("). The row may already be stored: look for " + lookFor[i]), std::string::npos)
            << serious[i];
    }
    EXPECT_TRUE(sandbox().alive(daemon_));
}

// The shutdown begins while an mSQL server holds up a device's record (a
// table lock: the lookup before the insert waits past the layer's limit, is
// sent again and waits on until the lock goes). The shutdown gives a device
// that logs to mSQL the time such a record may take on top of its call's: the
// device is not killed, the client hears the approval and the row is stored
// once, or named by a SERIOUS line. The device dials no host and its exchange
// limit is the least, so without that time it is killed well before the lock
// goes.
TEST_F(SqlE2ETest, MsqlRecordHeldUpWhenTheShutdownBeginsIsWaitedFor)
{
    PrivateMariaDB db(sandbox());
    makeMsqlDatabase(db, "tpm");
    installPlugin("tpm");
    startSim("ttyM1");
    startDaemon(globalWith("transaction limit = 1\ntpm.database = true\ntpm.database.type = msql\n"
                           "tpm.database.machine = localhost\n") +
                merchant("mshop", "tpm") + device("ttyM1", "tpm", "0"));
    ASSERT_TRUE(waitLog("mSQL Database and tables passed all tests"));
    script("mshop", "approve");

    LibCall held;
    {
        LockForAWhile lock("LOCK TABLES tpm.success WRITE", 55);
        int fd;
        held = libStart(nullptr, cardRecord("mshop", CMD_REFUND, "7.00"), fd);
        ASSERT_TRUE(held.queued()) << held.firstText();
        const std::string waiting = std::string("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '") +
                                    kUser + "' AND state LIKE 'Waiting for table%'";
        bool recording = false;
        for (int i = 0; i < 600 && !(recording = db.query(waiting) != Rows{{"0"}}); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(recording) << "the device's record does not wait for the lock";
        ASSERT_TRUE(sandbox().signal(daemon_, SIGTERM));
        // The answer comes once the lock has gone.
        struct timeval wait = {240, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        libFinish(held, fd);
    }
    EXPECT_EQ(held.outcome.response, 'S') << held.firstText() << held.outcomeText();
    ASSERT_TRUE(sandbox().waitExit(daemon_, 240s).has_value()) << "the daemon did not end";
    EXPECT_EQ(countLog("Device ttyM1 did not end in time; killed"), 0);
    EXPECT_TRUE(waitLog("Ended."));

    auto success = records("mshop", "tpm");
    ASSERT_EQ(success.size(), 1u);
    const std::string key = fields(success[0]).at(21);
    Rows rows = db.query("SELECT keynum, amount FROM tpm.success");
    if (rows.empty())
        EXPECT_GE(sandbox().waitForLogContaining("look for keynum " + key + " in table success", 0ms), 0)
            << "the row is neither stored nor named";
    else
        EXPECT_EQ(rows, (Rows{{key, "700"}}));
}

// A posting takes key 32767, the key of the Empress self-test's row: the
// daemon started again still passes its self-tests, keeps the posting and
// serves.
// A SIGTERM while an approved sale's record waits on a server whose answers
// trickle in, each byte within the client library's limit of a read: the
// record ends within what the shutdown gives it, so the client hears the
// approval, the device is not killed, and the row is stored once or named in
// a SERIOUS line.
TEST_F(SqlE2ETest, MsqlRecordOfASlowServerEndsWithinTheShutdown)
{
    PrivateMariaDB db(sandbox());
    makeMsqlDatabase(db, "tpm");
    const passwd *user = getpwnam(kUser);
    ASSERT_NE(user, nullptr);
    SlowAnswersProxy proxy("from success where keynum", 10s, user->pw_uid);
    setenv("MYSQL_UNIX_PORT", proxy.socketPath, 1);
    installPlugin("tpm");
    startSim("ttyM1");
    startDaemon(globalWith("tpm.database = true\ntpm.database.type = msql\ntpm.database.machine = localhost\n") +
                merchant("mshop", "tpm") + device("ttyM1", "tpm"));
    unsetenv("MYSQL_UNIX_PORT");
    ASSERT_TRUE(waitLog("mSQL Database and tables passed all tests"));

    script("mshop", "approve");
    int fd;
    LibCall sale = libStart(nullptr, cardRecord("mshop", CMD_SALE, "5.00"), fd);
    for (int i = 0; i < 1500 && !proxy.slow(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(proxy.slow()) << "the record never reached the server";
    ASSERT_TRUE(sandbox().signal(daemon_, SIGTERM));
    // The shutdown gives the record 230 s; its statements end within 200.
    struct timeval wait = {280, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    libFinish(sale, fd);
    EXPECT_EQ(sale.outcome.response, 'S') << sale.firstText() << sale.outcomeText();
    EXPECT_TRUE(sandbox().waitExit(daemon_, 60s).has_value()) << "the daemon did not end";
    EXPECT_LT(sandbox().waitForLogContaining("did not end in time", 0ms), 0);
    proxy.calm();

    auto success = records("mshop", "tpm");
    ASSERT_EQ(success.size(), 1u);
    const std::string key = fields(success[0]).at(21);
    Rows stored = db.query("SELECT COUNT(*) FROM tpm.success WHERE keynum = " + key);
    long named = sandbox().waitForLogContaining("look for keynum " + key + " in table success before entering it.", 0ms);
    EXPECT_TRUE(stored == (Rows{{"1"}}) || named >= 0) << "the row is neither stored nor named";
    EXPECT_TRUE(stored == (Rows{{"1"}}) || stored == (Rows{{"0"}}));
}

TEST_F(SqlE2ETest, EmpressPostingWithTheSelfTestKeySurvivesARestart)
{
    makeEmpressDatabase("tpe");
    installPlugin("tpe");
    startSim("ttyE");
    sandbox().writeFile("/etc/tolvane.num", "32767\n");
    const std::string conf =
        globalWith("tpe.database = true\ntpe.database.type = empress\n") + merchant("eshop", "tpe") + device("ttyE", "tpe");
    startDaemon(conf);
    ASSERT_TRUE(waitLog("Empress SQL Database and tables passed all tests"));
    LibCall first = send("eshop", "approve", CMD_SALE, "12.50");
    ASSERT_EQ(first.outcome.response, 'S') << first.firstText() << first.outcomeText();
    ASSERT_EQ(fields(records("eshop", "tpe").at(0)).at(21), "32767");

    ASSERT_TRUE(sandbox().stopDaemon(SIGTERM, 10s, daemon_).has_value());
    startDaemon(conf);
    ASSERT_TRUE(sandbox().waitForLogTimes("Empress SQL Database and tables passed all tests", 2, 20s));
    LibCall second = send("eshop", "approve", CMD_SALE, "7.00");
    EXPECT_EQ(second.outcome.response, 'S') << second.firstText() << second.outcomeText();
    auto success = records("eshop", "tpe");
    ASSERT_EQ(success.size(), 2u);
    EXPECT_EQ(sqliteRows(databasePath("tpe"), "SELECT keynum, amount, date <> '9999' FROM success ORDER BY keynum"),
              (Rows{{"32767", "1250", "1"}, {fields(success[1]).at(21), "700", "1"}}));
}

// Two device processes of one protocol set up on the Empress database at the
// same moment, and later write into it at the same moment: both are held
// while the test keeps the database locked, and both go on once it is free,
// neither failing on the other's lock.
TEST_F(SqlE2ETest, EmpressTwoDevicesWriteAtOnce)
{
    makeEmpressDatabase("tpe");
    installPlugin("tpe");
    startSim("ttyE1");
    startSim("ttyE2");
    int hold = openGate("g");
    script("e1", "hold g\napprove\n");
    script("e2", "hold g\napprove\n");
    startDaemon(globalWith("tpe.database = true\ntpe.database.type = empress\n") + merchant("e1", "tpe") +
                merchant("e2", "tpe") + device("ttyE1", "tpe") + device("ttyE2", "tpe"));
    // Both set up at once, each running the self-tests on the same database.
    ASSERT_TRUE(sandbox().waitForLogTimes("Empress SQL Database and tables passed all tests", 2, 20s));

    int fd1, fd2;
    LibCall c1 = libStart(nullptr, cardRecord("e1", CMD_SALE, "1.11"), fd1);
    LibCall c2 = libStart(nullptr, cardRecord("e2", CMD_SALE, "2.22"), fd2);
    ASSERT_TRUE(c1.queued() && c2.queued()) << c1.firstText() << c2.firstText();
    ASSERT_TRUE(waitLog("testplug: e1 B 111", 15s));
    ASSERT_TRUE(waitLog("testplug: e2 B 222", 15s));

    // Both devices append their log records, then wait for the database.
    sqlite3 *lock = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databasePath("tpe").c_str(), &lock, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The devices read the database between their tries: the commit may wait too.
    sqlite3_busy_timeout(lock, 10000);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(write(hold, "xx", 2), 2);
    auto end = std::chrono::steady_clock::now() + 15s;
    while ((records("e1", "tpe").empty() || records("e2", "tpe").empty()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    bool bothWaiting = !records("e1", "tpe").empty() && !records("e2", "tpe").empty();
    EXPECT_EQ(sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(lock);
    ASSERT_TRUE(bothWaiting);

    libFinish(c1, fd1);
    libFinish(c2, fd2);
    EXPECT_EQ(c1.outcome.response, 'S') << c1.outcomeText();
    EXPECT_EQ(c2.outcome.response, 'S') << c2.outcomeText();
    std::string k1 = fields(records("e1", "tpe").at(0)).at(21);
    std::string k2 = fields(records("e2", "tpe").at(0)).at(21);
    Rows rows = sqliteRows(databasePath("tpe"), "SELECT merchant, keynum, amount FROM success ORDER BY merchant");
    EXPECT_EQ(rows, (Rows{{"e1", k1, "111"}, {"e2", k2, "222"}}));
    EXPECT_TRUE(sandbox().waitForLogContaining("Problem logging", 0ms) < 0);
    EXPECT_TRUE(sandbox().alive(daemon_));
}

}  // namespace
