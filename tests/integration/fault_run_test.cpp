// Fault runs: the real daemon in a sandbox, two devices on tolvsim lines with
// libtestplug as the clearing house (and for some events a third line with a
// real one), taken through events that must neither
// lose nor double an approved transaction. After each, the daemon must still
// serve; then it is stopped and one check compares the merchants' books with
// what the clearing house approved (testplug logs every call it gets) and what
// each client was told, and looks for anything the daemon left behind.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "E2EFixture.h"

using namespace tolvtest;

namespace {

using Clock = std::chrono::steady_clock;

const char *const kLocks = "/usr/spool/uucp";
// What the client of a device that ended in its call hears.
const char *const kOutcomeUnknown =
    "Outcome unknown (device ended in its call): see the merchant's success log before trying again";
const int kDevices = 2;
// A third line for events that need a real clearing house: merchant "real" of
// that house's protocol, with the keys its plug-in reads, on line ttyR.
const std::map<std::string, std::string> kRealMerchantKeys = {
    {"vesk", "serial number = 12\nlanguage = english\n"},
    {"calvora", "serial number = 12\nqual code = ABCDE\nstate code = ON\ncountry code = CAN\n"
                "category code = 5411\nzip code = M5V3A\n"},
    {"kiv", "vouch merchant number = 4455668\nkiv number = 34\nstore number = 12\n"},
};

// One request of the run and what its client was told.
struct Tx {
    std::string merchant;
    char letter = 0;          // 'A' + command, as the plug-in and the log write it
    std::string tag;          // the amount, unique per sale; a void carries its sale's
    std::unique_ptr<RawClient> client;
    RawClient::Message told;  // code -1: nothing yet
    bool cut = false;         // its device was killed in the host call: never answered
    bool lost = false;        // could not be answered: the daemon holding its client was
                              // killed, or the client left
    int device = 0;           // the device process that called the host, once known
    bool failArchive = false; // a close past its commit point the host did not accept:
                              // archived as ".fail" all the same
    int hostCloses = -1;      // a vesk close: the closes its house had narrated when it was answered
};

class FaultRun;

struct Event {
    const char *name;
    std::string sections;  // added to the configuration
    void (FaultRun::*drive)();
    std::string host = "";  // the real clearing house on line ttyR, if any
    // What a sale after the event is refused with; empty: it is approved.
    std::string saleAfter = "";
    // The real clearing house's script, one line per call (tolvsim --call).
    std::vector<std::string> hostCalls = {};
    // A second line, ttyS, to the same real clearing house.
    bool secondHostLine = false;
};

void PrintTo(const Event &event, std::ostream *os)
{
    *os << event.name;
}

class FaultRun : public E2EFixture, public ::testing::WithParamInterface<Event> {
protected:
    void SetUp() override
    {
        E2EFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The working directory on a file system of its own, small enough to fill.
        uid_t uid = sandbox().addUser(kUser);
        struct group *g = getgrnam(kUser);
        ASSERT_NE(g, nullptr);
        std::string options = "size=1m,mode=0755,uid=" + std::to_string(uid) + ",gid=" + std::to_string(g->gr_gid);
        ASSERT_EQ(mount("tolvwork", kWork, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0) << strerror(errno);
        installPlugin("tp");
        startSim("ttyA");
        startSim("ttyB");
        if (!GetParam().host.empty()) {
            startHost("ttyR", GetParam().host, GetParam().hostCalls);
            merchants_["real"] = GetParam().host;
            ++devices_;
        }
        if (GetParam().secondHostLine) {
            startHost("ttyS", GetParam().host, GetParam().hostCalls);
            ++devices_;
        }
    }

    // --- the daemon ---

    // Starts the daemon and waits until it listens and its devices have set up.
    void serve()
    {
        launch();
        if (!HasFatalFailure())
            awaitDevices();
    }
    // Starts the daemon and waits until it listens; start-up that fails ends it first.
    void launch()
    {
        sandbox().writeConfig(conf_);
        DaemonStart start = sandbox().startDaemon();
        EXPECT_EQ(start.launcher.exitCode, 0);
        ASSERT_GT(start.pid, 0) << "no \"Started.\" line";
        daemon_ = start.pid;
        auto end = Clock::now() + 10s;
        while (countLog("unix_init()", daemon_) == 0 && sandbox().alive(daemon_) && Clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(countLog("unix_init()", daemon_), 1) << "the daemon did not come up";
        killedBefore_ = killed_.size();
    }
    void awaitDevices()
    {
        // Each device has opened the merchants' files once it has set up its SQL logging.
        auto setUp = [this](int pid) {
            const std::string none = ".Database != true. No SQL logging for this protocol.";
            for (const std::string &m : sandbox().messages(pid))
                if (m == "Empress SQL Database and tables passed all tests" ||
                    (m.size() > none.size() && m.compare(m.size() - none.size(), none.size(), none) == 0))
                    return true;
            return false;
        };
        auto ready = [this, setUp] {
            std::vector<int> pids = devices();
            return pids.size() == static_cast<std::size_t>(devices_) && std::all_of(pids.begin(), pids.end(), setUp);
        };
        for (int i = 0; i < 500 && !ready(); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(ready()) << "the devices did not start";
    }

    // The daemon's device processes.
    std::vector<int> devices()
    {
        std::vector<int> out;
        for (const auto &[pid, cmd] : sandbox().processes()) {
            std::istringstream status(sandbox().readProc(pid, "status").value_or(""));
            for (std::string line; std::getline(status, line);)
                if (line == "PPid:\t" + std::to_string(daemon_))
                    out.push_back(pid);
        }
        return out;
    }

    // Processes other than the simulated lines, once they have ended or `limit` has passed.
    std::map<int, std::string> others(Millis limit)
    {
        auto end = Clock::now() + limit;
        for (;;) {
            auto procs = sandbox().processes();
            for (const auto &[dev, pid] : sims_)
                procs.erase(pid);
            if (procs.empty() || Clock::now() >= end)
                return procs;
            std::this_thread::sleep_for(25ms);
        }
    }

    // --- requests ---

    Tx &begin(const std::string &merchantName, char command, const std::string &tag = "",
              const std::string &position = "")
    {
        Tx tx;
        tx.merchant = merchantName;
        tx.letter = static_cast<char>('A' + command);
        tx.tag = tag.empty() ? std::to_string(++lastTag_) : tag;
        tx.client = std::make_unique<RawClient>();
        EXPECT_EQ(tx.client->transmit(request(merchantName, command, tx.tag, position)).code, SRV_ETA_RESULT)
            << "no estimated wait for " << merchantName << " " << tx.letter << " " << tx.tag;
        ledger_.push_back(std::move(tx));
        return ledger_.back();
    }
    // The outcome, unless the client has it already.
    void finish(Tx &tx, Millis limit = 20s)
    {
        if (tx.told.code == -1)
            tx.told = tx.client->next(limit);
        if (tx.letter == 'A' + CMD_SETTLE && merchants_.at(tx.merchant) == "vesk" && tx.told.code != -1)
            tx.hostCloses = veskCloses();
    }
    // How often the real house narrated `said`, on all its lines.
    int houseSaid(const std::string &said) const
    {
        int n = 0;
        for (const char *dev : {"ttyR", "ttyS"}) {
            const std::string out = simOutput(dev);
            for (auto at = out.find(said); at != std::string::npos; at = out.find(said, at + 1))
                ++n;
        }
        return n;
    }
    // How many batches the vesk house has closed; a row has one merchant of
    // that house, known to it by its number.
    int veskCloses() const { return houseSaid("tolvsim: vesk: closed the batch of "); }
    std::string callLine(const Tx &tx) const { return "testplug: " + tx.merchant + " " + tx.letter + " " + tx.tag; }
    // Waits until the clearing house has the request; notes the device that called.
    void called(Tx &tx)
    {
        long at = sandbox().waitForLog(callLine(tx), 15s);
        ASSERT_GE(at, 0) << "the host never got " << callLine(tx);
        tx.device = sandbox().logLines()[at].pid;
    }
    // A request whose host call waits at `gate` until let go; later requests of
    // the merchant are approved at once.
    // `before`: script steps ahead of the gate.
    Tx &held(const std::string &merchantName, char command, const std::string &gateName,
             const std::string &tag = "", const std::string &position = "", const std::string &before = "")
    {
        if (!gatesByName_.count(gateName))
            gatesByName_[gateName] = openGate(gateName);
        script(merchantName, before + "hold " + gateName + "\n");
        Tx &tx = begin(merchantName, command, tag, position);
        called(tx);
        awaitGate(tx, gateName);
        script(merchantName, "");
        return tx;
    }
    // Until the request's plug-in waits at the gate: it has read its script.
    void awaitGate(const Tx &tx, const std::string &gateName)
    {
        const std::string path = std::string(kWork) + "/" + gateName;
        bool waiting = false;
        for (int i = 0; i < 500 && !waiting && tx.device > 0; ++i) {
            for (int fd = 0; fd < 64 && !waiting; ++fd)
                waiting = sandbox().procLink(tx.device, "fd/" + std::to_string(fd)) == path;
            if (!waiting)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(waiting) << callLine(tx) << " never reached its gate";
    }
    // A close whose archive folder cannot be made (a file in its place): the
    // host takes the batch, the close is told 'S' and stays pending.
    void pendingClose(const std::string &obstacle)
    {
        sandbox().writeFile(obstacle, "");
        hostTakesBatch("shop");
        Tx &close = begin("shop", CMD_SETTLE);
        finish(close);
        EXPECT_EQ(close.told.result, 'S') << close.told.text;
        EXPECT_GE(sandbox().waitForLogContaining("SERIOUS: batch close of merchant shop (reply code S) not archived",
                                                 10s),
                  0);
    }
    // A batch close of "shop" held in its call at gate "g", the host having
    // taken the batch as it stands.
    Tx &heldClose()
    {
        Tx &close = held("shop", CMD_SETTLE, "g");
        hostTakesBatch("shop");
        return close;
    }
    void release(const std::string &gateName)
    {
        ASSERT_EQ(write(gatesByName_.at(gateName), "x", 1), 1);
    }
    // A close of "shop" after one the host took: none of the sale `tag` of
    // the closed batch goes to the host again.
    void closeWithout(const std::string &tag)
    {
        hostTakesBatch("shop");
        EXPECT_EQ(hostBatches_["shop"].back().find("," + tag + ","), std::string::npos)
            << "the closed batch is sent again";
        finish(begin("shop", CMD_SETTLE));
    }
    // Once both lines are free, ttyA's lock file names a live program that
    // is not its device; the lock file's path.
    std::string lockLineForeign()
    {
        for (const char *line : {"ttyA", "ttyB"})
            EXPECT_TRUE(waitGone(std::string(kLocks) + "/LCK.." + line));
        const std::string foreign = std::string(kLocks) + "/LCK..ttyA";
        sandbox().writeFile(foreign, "    " + std::to_string(daemon_) + "\n", 0644);
        return foreign;
    }
    // A sale that must be approved.
    void sale(const std::string &merchantName)
    {
        Tx &tx = begin(merchantName, CMD_SALE);
        finish(tx);
        EXPECT_EQ(tx.told.code, SRV_FINISHED) << callLine(tx) << ": " << tx.told.text;
        EXPECT_EQ(tx.told.result, 'S') << callLine(tx) << ": " << tx.told.text;
    }
    // The merchant's success log as the host gets it at a batch close.
    void hostTakesBatch(const std::string &merchantName)
    {
        hostBatches_[merchantName].push_back(file(logPath(merchantName, "success")));
    }
    std::string logPath(const std::string &merchantName, const std::string &kind) const
    {
        return std::string(kWork) + "/" + merchantName + "." + merchants_.at(merchantName) + "." + kind;
    }
    // The line a device holds in a call, by the pid in its lock; "" when none.
    std::string lineOf(int pid)
    {
        for (const char *dev : {"ttyA", "ttyB"})
            if (std::atoi(file(std::string(kLocks) + "/LCK.." + dev).c_str()) == pid)
                return dev;
        return "";
    }
    // The time the daemon `pid`, shutting down, gives a device in a call; -1
    // when it waits for none on that line.
    long shutdownBound(int pid, const std::string &line)
    {
        long at = sandbox().waitForLogContaining("Waiting for device " + line + " to finish", 10s, pid);
        if (at < 0)
            return -1;
        std::string message = sandbox().logLines()[at].message;
        auto most = message.find("(at most ");
        return most == std::string::npos ? -1 : std::atol(message.c_str() + most + 9);
    }

    // The daemon stopped, `meanwhile` done, and the daemon started again.
    void restart(const std::function<void()> &meanwhile)
    {
        ASSERT_TRUE(sandbox().stopDaemon(SIGTERM, 15s, daemon_).has_value()) << "the daemon did not end";
        meanwhile();
        serve();
    }
    // Fills the working file system to its last block.
    void fill()
    {
        int fd = open(kFiller.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_NE(fd, -1);
        static const char block[65536] = {};
        for (int i = 0; i < 64 && write(fd, block, sizeof block) > 0; ++i) {
        }
        close(fd);
        struct statvfs vfs {};
        ASSERT_EQ(statvfs(kWork, &vfs), 0);
        ASSERT_EQ(vfs.f_bavail, 0u) << "the working file system is not full";
    }
    const std::string kFiller = std::string(kWork) + "/filler";
    // Whether `path` comes to exist within `limit`.
    bool waitFor(const std::string &path, Millis limit)
    {
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
            if (sandbox().exists(path))
                return true;
        return sandbox().exists(path);
    }

public:
    // --- the events ---

    // SIGTERM while a device is in a call that outlasts the time an idle
    // device is given; a new daemon starts the moment the old one has logged
    // "Ended.".
    void sigtermInCall()
    {
        Tx &tx = held("shop", CMD_SALE, "g");
        int old = daemon_;
        ASSERT_TRUE(sandbox().signal(old, SIGTERM));
        // The signal came while the device was in its call.
        ASSERT_GE(shutdownBound(old, lineOf(tx.device)), 0) << "no wait for the device in its call";
        std::this_thread::sleep_for(11s);
        EXPECT_TRUE(sandbox().alive(tx.device)) << "the device was not let finish its call";
        release("g");
        ASSERT_GE(sandbox().waitForLog("Ended.", 15s, old), 0) << "the daemon did not end";
        serve();
        finish(tx, 5s);
        EXPECT_TRUE(sandbox().waitExit(old, 5s).has_value());
    }

    // A device stopped and continued (a debugger, job control) in a call.
    void stopAndContinueInCall()
    {
        Tx &tx = held("shop", CMD_SALE, "g");
        ASSERT_TRUE(sandbox().signal(tx.device, SIGSTOP));
        ASSERT_TRUE(sandbox().waitStopped(tx.device, true));
        ASSERT_TRUE(sandbox().signal(tx.device, SIGCONT));
        ASSERT_TRUE(sandbox().waitStopped(tx.device, false));
        release("g");
        finish(tx);
    }

    // A device killed with SIGKILL in a call, before the host answered: the
    // host may have booked it, so its client hears that nobody knows, and
    // one line names what to look for.
    void killDeviceInCall()
    {
        Tx &tx = held("shop", CMD_SALE, "g");
        const std::string line = lineOf(tx.device);
        ASSERT_TRUE(sandbox().signal(tx.device, SIGKILL));
        tx.cut = true;
        killed_.insert(tx.device);
        finish(tx);
        EXPECT_EQ(tx.told.code, SRV_CANCEL);
        EXPECT_EQ(tx.told.text, kOutcomeUnknown);
        const std::string named = "Device " + line + " ended in its call: outcome unknown of merchant shop, command B, "
                                  "amount " + tx.tag + ", sequence number ";
        long at = sandbox().waitForLogContaining(named, 10s);
        ASSERT_GE(at, 0) << "no line names the sale";
        std::string message = sandbox().logLines()[at].message;
        EXPECT_GT(std::atol(message.c_str() + message.find(named) + named.size()), 0) << message;
    }

    // A device that ends after it recorded an approval and before its answer
    // reached the daemon: the client hears the approval the books hold.
    void deviceEndedAtItsAnswer()
    {
        script("shop", "cutanswer\napprove\n");
        Tx &tx = begin("shop", CMD_SALE);
        called(tx);
        killed_.insert(tx.device);
        finish(tx);
        script("shop", "");
        EXPECT_EQ(tx.told.code, SRV_FINISHED) << tx.told.text;
        EXPECT_EQ(tx.told.result, 'S');
        EXPECT_EQ(tx.told.text, "APPROVED");
    }

    // The daemon killed with SIGKILL while a device is in a call; the call
    // ends, the old devices go, and the daemon is started again.
    void killDaemonInCall()
    {
        sale("shop");
        Tx &tx = held("shop", CMD_SALE, "g");
        int old = daemon_;
        ASSERT_TRUE(sandbox().signal(old, SIGKILL));
        ASSERT_TRUE(sandbox().waitExit(old, 5s).has_value());
        tx.lost = true;
        release("g");
        auto left = others(10s);
        ASSERT_TRUE(left.empty()) << "the old devices did not end: " << ::testing::PrintToString(left);
        // The killed daemon's semaphore stays until the next start removes
        // it; cleared here, so the next daemon starts as after an orderly end.
        for (const std::string &object : sandbox().ipcObjects())
            sandbox().removeIpcObject(object);
        serve();
    }

    // A batch close on one device while a sale of the same merchant is
    // approved on the other.
    void closeWhileSelling()
    {
        sale("shop");
        Tx &close = heldClose();
        Tx &tx = begin("shop", CMD_SALE);
        called(tx);
        // Told at once, unless the close keeps the merchant's books meanwhile.
        finish(tx, 1s);
        release("g");
        finish(close);
        finish(tx);
    }

    // Two voids of one record at once, on the two devices.
    void twoVoidsAtOnce()
    {
        sale("shop");
        const std::string tag = ledger_.back().tag;
        Tx &first = held("shop", CMD_VOID, "g", tag, "0");
        Tx &second = begin("shop", CMD_VOID, tag, "0");
        finish(second, 3s);
        release("g");
        finish(first);
        finish(second);
    }

    // The working file system full: a sale for each device, then the space comes back.
    void fullDisk()
    {
        fill();
        for (int i = 0; i < kDevices; ++i)
            finish(begin("shop", CMD_SALE), 10s);
        ASSERT_EQ(unlink(kFiller.c_str()), 0);
    }

    // The working file system fills while the host is about to approve.
    void diskFilledInCall()
    {
        Tx &tx = held("shop", CMD_SALE, "g");
        fill();
        release("g");
        finish(tx);
        ASSERT_EQ(unlink(kFiller.c_str()), 0);
    }

    // The working file system fills while the host is about to accept a
    // batch close: the close is archived and its logs reset all the same.
    void diskFilledInAClose()
    {
        sale("shop");
        Tx &close = heldClose();
        fill();
        release("g");
        finish(close);
        EXPECT_EQ(close.told.result, 'S');
        ASSERT_EQ(unlink(kFiller.c_str()), 0);
    }

    // The client leaves during the pause after the modem's initialisation,
    // a pause the dial survives; the line's real clearing house never hears
    // of the sale.
    void clientGoneInInitPause()
    {
        Tx &tx = begin("real", CMD_SALE);
        ASSERT_TRUE(waitSim("ttyR", "modem command \"ATZ\"", 10s)) << simOutput("ttyR");
        tx.client->close();
        tx.lost = true;
        EXPECT_TRUE(waitLog("Client/Server cancelled transaction while dialing.", 15s));
        EXPECT_TRUE(waitGone(std::string(kLocks) + "/LCK..ttyR"));
        EXPECT_EQ(recorded("ttyR"), std::vector<std::string>{}) << "the host got what the client left";
    }

    // The sequence counter two numbers short of the largest: two sales take
    // them, the third cannot have one and is refused before the call, and a
    // batch close, which records no number, still goes.
    void counterAtItsTop()
    {
        restart([this] { sandbox().writeFile("/etc/tolvane.num", std::to_string(INT_MAX - 2) + "\n", 0644); });
        sale("shop");
        sale("shop");
        Tx &tx = begin("shop", CMD_SALE);
        finish(tx);
        EXPECT_EQ(tx.told.result, 'F');
        EXPECT_EQ(tx.told.text, GetParam().saleAfter);
        hostTakesBatch("shop");
        finish(begin("shop", CMD_SETTLE));
    }

    // The Empress (SQLite) database held by another program past the busy
    // wait while a sale is recorded; once it is free, the next sale's row
    // goes in.
    void sqlDatabaseLocked()
    {
        const std::string db = std::string(kWork) + "/tp";
        restart([&] {
            sqlite3 *h = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(h,
                                   "CREATE TABLE success (authorization CHAR(7), merchant CHAR(32), date CHAR(12), "
                                   "time CHAR(12), product_code int, keynum int, amount CHAR(12), "
                                   "transaction_code CHAR(3), transaction_number CHAR(5), description_code CHAR(5), "
                                   "card_number CHAR(17), expiry CHAR(5), ritid CHAR(16), ltd CHAR(7), rrn CHAR(13), "
                                   "raci CHAR(1), authsc CHAR(1), rcc CHAR(3), vcc CHAR(5), tsn CHAR(5));"
                                   "CREATE TABLE fail (merchant CHAR(32), card_number CHAR(17), transaction_code "
                                   "CHAR(3), amount CHAR(9), expiry CHAR(5), response CHAR(128), date CHAR(7), "
                                   "time CHAR(7), description_code CHAR(5))",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(h);
            struct passwd *pw = getpwnam(kUser);
            ASSERT_NE(pw, nullptr);
            ASSERT_EQ(chown(db.c_str(), pw->pw_uid, pw->pw_gid), 0);
            conf_.insert(conf_.find("</global>"), "tp.database = true\ntp.database.type = empress\n");
        });
        sqlite3 *holder = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        Tx &tx = begin("shop", CMD_SALE);
        finish(tx, 60s);
        // The operator is sent to the row's key first: a statement whose
        // answer is lost may have stored it.
        std::vector<std::string> logged = lines(file(logPath("shop", "success")));
        ASSERT_FALSE(logged.empty());
        Record posted = splitRecord(logged.back());
        ASSERT_EQ(posted.f.size(), 22u);
        long serious = sandbox().waitForLogContaining("SERIOUS: perhaps not recorded in the SQL database (", 1s);
        ASSERT_GE(serious, 0);
        const std::string line = sandbox().messages().at(static_cast<std::size_t>(serious));
        EXPECT_NE(line.find("). The row may already be stored: look for keynum " + posted[21] +
                            " in table success before entering it. Enter by hand: device "),
                  std::string::npos)
            << line;
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(holder);

        sale("shop");
        auto rows = [&](const std::string &amount) {
            sqlite3 *h = nullptr;
            sqlite3_stmt *st = nullptr;
            int n = -1;
            if (sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
                sqlite3_prepare_v2(h, "select count(*) from success where amount = ?", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_bind_text(st, 1, amount.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
            sqlite3_close(h);
            return n;
        };
        EXPECT_EQ(rows(tx.tag), 0);
        EXPECT_EQ(rows(ledger_.back().tag), 1) << "the sale after the lock has no row";
    }

    // The totals file of "big" says transaction and batch number 2147483647 (a
    // damaged file, or a very long life); then a sale and a batch close.
    void numbersAtTheirLimit()
    {
        totals t{};
        t.transaction_number = INT_MAX;
        t.batch_number = INT_MAX;
        int fd = open(logPath("big", "totals").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(pwrite(fd, &t, sizeof t, 0), static_cast<ssize_t>(sizeof t));
        close(fd);
        finish(begin("big", CMD_SALE));
        hostTakesBatch("big");
        finish(begin("big", CMD_SETTLE));
    }

    // A void sent while a batch close holds the books, then a sale approved
    // beside the close: the void is refused at once, before any call, and the
    // sale goes into the next batch.
    void voidDuringAClose()
    {
        sale("shop");
        const std::string tag = ledger_.back().tag;
        Tx &close = heldClose();
        Tx &refused = begin("shop", CMD_VOID, tag, "0");
        finish(refused, 5s);
        EXPECT_EQ(refused.told.text, "Batch close in progress");
        Tx &tx = begin("shop", CMD_SALE);
        called(tx);
        release("g");
        finish(close);
        finish(tx);
    }

    // A void sent while one device closes the batch and the other is in a
    // sale of the next batch: with no device free, the daemon refuses it at
    // once, and the sale that becomes line 0 of the next batch stays a sale.
    void voidQueuedDuringAClose()
    {
        sale("shop");
        const std::string tag = ledger_.back().tag;
        Tx &close = heldClose();
        Tx &tx = held("shop", CMD_SALE, "h");
        Tx &refused = begin("shop", CMD_VOID, tag, "0");
        finish(refused, 3s);
        EXPECT_EQ(refused.told.code, SRV_CANCEL);
        EXPECT_EQ(refused.told.text, "Batch close in progress");
        release("h");
        release("g");
        finish(close);
        finish(tx);
        finish(refused);
        std::vector<std::string> next = lines(file(logPath("shop", "success")));
        ASSERT_FALSE(next.empty());
        Record first = splitRecord(next.front());
        ASSERT_EQ(first.f.size(), 22u);
        EXPECT_EQ(first[7] + " " + first[4], tx.tag + " B") << "line 0 of the next batch";
    }

    // A batch close whose client leaves while the host has it: the call ends,
    // nothing is recorded, and the room the close took for its archive is
    // given back.
    void closeLeftInItsCall()
    {
        sale("shop");
        gatesByName_["c"] = openGate("c");
        script("shop", "gate c\n");
        Tx &close = begin("shop", CMD_SETTLE);
        called(close);
        awaitGate(close, "c");
        script("shop", "");
        const std::string room = std::string(kWork) + "/." + lineOf(close.device) + ".archive-room";
        EXPECT_TRUE(sandbox().exists(room)) << "the close took no room for its archive";
        close.client->close();
        // Interrupted before the host answered: the host approved nothing.
        close.cut = true;
        close.lost = true;
        EXPECT_TRUE(waitLog("testplug: interrupted"));
        EXPECT_TRUE(waitGone(room)) << "the room of a close that was not recorded was kept";
    }

    // SIGTERM while a sale the host approved waits for the books behind a
    // batch close on the other device: it is given as long as the close, and
    // more, and the daemon keeps to that: the close outlasts the time the sale
    // would have on its own, and the sale is still not killed.
    void sigtermWhileASaleWaitsBehindAClose()
    {
        sale("shop");
        Tx &close = heldClose();
        Tx &tx = begin("shop", CMD_SALE);
        called(tx);
        int old = daemon_;
        ASSERT_TRUE(sandbox().signal(old, SIGTERM));
        long closing = shutdownBound(old, lineOf(close.device));
        ASSERT_GT(closing, 0);
        long selling = shutdownBound(old, lineOf(tx.device));
        EXPECT_GT(selling, closing) << "the sale may be killed before the close ends";
        // The daemon took its deadlines before it logged them.
        long own = selling - closing;
        ASSERT_GT(own, 0);
        EXPECT_LT(sandbox().waitForLogContaining("did not end in time; killed", Millis((own + 5) * 1000), old), 0)
            << "a device was killed within the time a sale has on its own";
        EXPECT_TRUE(sandbox().alive(tx.device)) << "the sale behind the close was killed";
        release("g");
        ASSERT_GE(sandbox().waitForLog("Ended.", 15s, old), 0) << "the daemon did not end";
        serve();
        finish(close, 5s);
        finish(tx, 5s);
    }

    // A device that answers and ends at once: the daemon, stopped meanwhile,
    // finds the answer in the pipe of a device that has ended.
    void answerAndEnd()
    {
        Tx &tx = held("shop", CMD_SALE, "g");
        const std::string lock = std::string(kLocks) + "/LCK.." + lineOf(tx.device);
        ASSERT_TRUE(sandbox().signal(daemon_, SIGSTOP));
        ASSERT_TRUE(sandbox().waitStopped(daemon_, true));
        release("g");
        // The line is let go after the answer.
        EXPECT_TRUE(waitGone(lock)) << "the device did not finish";
        ASSERT_TRUE(sandbox().signal(tx.device, SIGKILL));
        killed_.insert(tx.device);
        for (int i = 0; i < 500 && sandbox().alive(tx.device); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(sandbox().signal(daemon_, SIGCONT));
        finish(tx);
    }

    // Two closes of one merchant in one minute of the clock: the second
    // archives its own batch in a folder of its own.
    void twoClosesInOneMinute()
    {
        // Four transactions take a few seconds: begin with 40 s of the minute left.
        for (int i = 0; i < 700 && std::time(nullptr) % 60 > 20; ++i)
            std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 2; ++i) {
            sale("shop");
            hostTakesBatch("shop");
            Tx &close = begin("shop", CMD_SETTLE);
            finish(close);
            EXPECT_EQ(close.told.result, 'S') << close.told.text;
        }
        std::vector<std::string> names = archives("shop");
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[1], names[0] + "_02");
    }

    // The device that closed is killed after the host accepted the close and
    // before its archive was made (the merchant's archive folder is in the
    // way, so the archive waits); the next start of the daemon's devices
    // finishes it, and the next close sends only what was sold since.
    void deviceKilledBetweenTheVerdictOnACloseAndItsArchive()
    {
        sale("shop");
        const std::string first = ledger_.back().tag;
        const std::string obstacle = std::string(kWork) + "/shop";
        sandbox().writeFile(obstacle, "");
        Tx &close = heldClose();
        release("g");
        finish(close);
        EXPECT_EQ(close.told.result, 'S');
        ASSERT_GE(sandbox().waitForLogContaining("SERIOUS: batch close of merchant shop (reply code S) not archived",
                                                 10s, close.device),
                  0);
        ASSERT_TRUE(sandbox().signal(close.device, SIGKILL));
        killed_.insert(close.device);
        sandbox().remove(obstacle);
        restart([] {});
        EXPECT_GE(sandbox().waitForLogContaining("Batch close of merchant shop (reply code S) completed from its note",
                                                 10s),
                  0);
        sale("shop");
        closeWithout(first);
    }

    // The daemon is killed while a close is in its call and started again;
    // the working file system fills before the host accepts. The old device
    // still has the room it took for the archive.
    void daemonKilledInACloseThenDiskFilled()
    {
        sale("shop");
        Tx &close = heldClose();
        close.lost = true;
        ASSERT_TRUE(sandbox().signal(daemon_, SIGKILL));
        ASSERT_TRUE(sandbox().waitExit(daemon_, 5s).has_value());
        std::vector<std::string> oldObjects = sandbox().ipcObjects();
        launch();
        ASSERT_FALSE(HasFatalFailure());
        // The new devices are past their start's clean-up once they have the
        // merchant's files open.
        const std::string success = logPath("shop", "success");
        auto opened = [&] {
            std::vector<int> pids = devices();
            if (pids.size() != static_cast<std::size_t>(devices_))
                return false;
            for (int pid : pids) {
                bool has = false;
                for (int fd = 0; fd < 64 && !has; ++fd)
                    has = sandbox().procLink(pid, "fd/" + std::to_string(fd)) == success;
                if (!has)
                    return false;
            }
            return true;
        };
        for (int i = 0; i < 500 && !opened(); ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(opened()) << "the new devices did not start";
        fill();
        release("g");
        ASSERT_TRUE(sandbox().waitExit(close.device, 15s).has_value()) << "the old device did not end";
        EXPECT_LT(sandbox().waitForLogContaining("not archived", 0s, close.device), 0);
        ASSERT_EQ(unlink(kFiller.c_str()), 0);
        for (const std::string &object : oldObjects)
            sandbox().removeIpcObject(object);
        awaitDevices();
    }

    // The daemon killed while a close of "shop" is in its call on the second
    // line, and started again: the old device holds "shop" through its close,
    // and the new devices start all the same, so a sale of another merchant
    // of the clearing house is answered while that close is still held.
    void daemonKilledInACloseThenAnotherMerchantSells()
    {
        sale("shop");
        Tx &first = held("big", CMD_SALE, "h");  // the close takes the other line
        Tx &close = heldClose();
        release("h");
        finish(first);
        close.lost = true;
        ASSERT_TRUE(sandbox().signal(daemon_, SIGKILL));
        ASSERT_TRUE(sandbox().waitExit(daemon_, 5s).has_value());
        std::vector<std::string> oldObjects = sandbox().ipcObjects();
        launch();
        ASSERT_FALSE(HasFatalFailure());
        Tx &tx = begin("big", CMD_SALE);
        finish(tx, 30s);
        EXPECT_EQ(tx.told.result, 'S') << "the sale waited for the old daemon's close: " << tx.told.text;
        EXPECT_TRUE(sandbox().alive(close.device)) << "the old close did not hold on";
        release("g");
        ASSERT_TRUE(sandbox().waitExit(close.device, 15s).has_value()) << "the old device did not end";
        for (const std::string &object : oldObjects)
            sandbox().removeIpcObject(object);
        awaitDevices();
    }

    // A device killed in a close: its archive room goes once the daemon has
    // seen it end, not at the next start.
    void deviceKilledInAClose()
    {
        sale("shop");
        Tx &close = heldClose();
        const std::string room = std::string(kWork) + "/." + lineOf(close.device) + ".archive-room";
        EXPECT_TRUE(sandbox().exists(room)) << "no room taken for the archive";
        ASSERT_TRUE(sandbox().signal(close.device, SIGKILL));
        close.cut = true;
        killed_.insert(close.device);
        finish(close);
        EXPECT_EQ(close.told.text, kOutcomeUnknown);
        EXPECT_TRUE(waitGone(room)) << "the room of the ended device stays";
    }

    // A void and then a close of its merchant queued while both lines are
    // busy: the void, which came first, is served first, and approved.
    void voidThenCloseQueued()
    {
        sale("shop");
        const std::string tag = ledger_.back().tag;
        sale("shop");  // what the close has left to settle
        Tx &a = held("shop", CMD_SALE, "g");
        Tx &b = held("big", CMD_SALE, "h");
        Tx &v = begin("shop", CMD_VOID, tag, "0");
        Tx &close = begin("shop", CMD_SETTLE);
        release("h");
        finish(v);
        EXPECT_EQ(v.told.result, 'S') << v.told.text;
        finish(close);
        EXPECT_EQ(close.told.result, 'S') << close.told.text;
        EXPECT_LT(sandbox().waitForLog(callLine(v), 0s), sandbox().waitForLog(callLine(close), 0s));
        release("g");
        finish(a);
        finish(b);
    }

    // A void that waits for its line (another program holds it) when a close
    // of its merchant comes and takes the other line: the void, which came
    // first, is served first.
    void voidWaitingForItsLineThenClose()
    {
        sale("shop");
        const std::string tag = ledger_.back().tag;
        sale("shop");
        const std::string foreign = lockLineForeign();
        Tx &v = begin("shop", CMD_VOID, tag, "0");
        ASSERT_GE(sandbox().waitForLogContaining("Caught(device busy/in use)", 10s), 0);
        Tx &close = begin("shop", CMD_SETTLE);
        // The close waits for the void without the other line.
        EXPECT_FALSE(waitFor(std::string(kLocks) + "/LCK..ttyB", 2s)) << "the close holds a line while it waits";
        sandbox().remove(foreign);
        finish(v);
        EXPECT_EQ(v.told.result, 'S') << v.told.text;
        finish(close);
        EXPECT_EQ(close.told.result, 'S') << close.told.text;
    }

    // A void handed to the device that has just answered a sale and is still
    // hanging up (stopped there, as a loaded machine may leave it), then a
    // close of its merchant and a sale on the idle line. Continued, the
    // device serves the void, which came first, on its line of its own batch
    // (not line 0 of the next, the sale), and the close comes after it;
    // killed, it holds the close back no longer.
    void voidToAStoppedDeviceThenClose(bool kill)
    {
        Tx &first = begin("shop", CMD_SALE);
        called(first);
        finish(first);
        ASSERT_TRUE(sandbox().signal(first.device, SIGSTOP));
        ASSERT_TRUE(sandbox().waitStopped(first.device, true));
        Tx &v = begin("shop", CMD_VOID, first.tag, "0");
        Tx &close = begin("shop", CMD_SETTLE);
        // Time for the close to reach the host, were it let go before the void.
        sandbox().waitForLog(callLine(close), 3s);
        sale("shop");
        if (kill) {
            ASSERT_TRUE(sandbox().signal(first.device, SIGKILL));
            killed_.insert(first.device);
            finish(v);
            EXPECT_EQ(v.told.text, "Output processing error");
        } else {
            ASSERT_TRUE(sandbox().signal(first.device, SIGCONT));
            ASSERT_TRUE(sandbox().waitStopped(first.device, false));
            finish(v);
            EXPECT_EQ(v.told.result, 'S') << v.told.text;
        }
        finish(close);
        EXPECT_EQ(close.told.result, 'S') << close.told.text;
        if (!kill) {
            long voidCall = sandbox().waitForLog(callLine(v), 0s);
            EXPECT_GE(voidCall, 0);
            EXPECT_LT(voidCall, sandbox().waitForLog(callLine(close), 0s))
                << "the close went to the host before the void that came first";
        }
    }
    void voidToADeviceHangingUpThenClose() { voidToAStoppedDeviceThenClose(false); }
    void voidToADeviceHangingUpKilledThenClose() { voidToAStoppedDeviceThenClose(true); }

    // Another program holds the line of a void that waits for it; a close of
    // the void's merchant waits for the void without taking the other line,
    // and its client's leaving ends that wait: a sale of another merchant of
    // the same clearing house is answered at once. The void's client leaving
    // ends the void's wait for its line too: the line, once free, is not
    // taken for it.
    void voidWaitingForAForeignLineAndACloseLeft()
    {
        sale("shop");
        const std::string tag = ledger_.back().tag;
        const std::string foreign = lockLineForeign();
        Tx &v = begin("shop", CMD_VOID, tag, "0");
        ASSERT_GE(sandbox().waitForLogContaining("Caught(device busy/in use)", 10s), 0);
        Tx &close = begin("shop", CMD_SETTLE);
        EXPECT_FALSE(waitFor(std::string(kLocks) + "/LCK..ttyB", 2s)) << "the close holds a line while it waits";
        close.client->close();
        close.lost = true;
        Tx &tx = begin("big", CMD_SALE);
        finish(tx, 5s);
        EXPECT_EQ(tx.told.result, 'S') << "the sale of another merchant waited: " << tx.told.text;
        v.client->close();
        v.lost = true;
        EXPECT_TRUE(waitLog("Client/Server cancelled transaction while waiting for the line."));
        sandbox().remove(foreign);
        EXPECT_FALSE(waitFor(foreign, 2s)) << "the line was taken for a void its client left";
    }

    // A close that waits for a line another program holds keeps no approved
    // sale of its merchant on the other line from its record.
    void closeWaitingForAForeignLineBesideASale()
    {
        Tx &tx = held("shop", CMD_SALE, "g");
        const std::string foreign = std::string(kLocks) + "/LCK.." + (lineOf(tx.device) == "ttyA" ? "ttyB" : "ttyA");
        ASSERT_TRUE(waitGone(foreign));
        sandbox().writeFile(foreign, "    " + std::to_string(daemon_) + "\n", 0644);
        Tx &close = begin("shop", CMD_SETTLE);
        ASSERT_GE(sandbox().waitForLogContaining("Caught(device busy/in use)", 10s), 0);
        release("g");
        finish(tx, 5s);
        EXPECT_EQ(tx.told.result, 'S') << "the approved sale waited for the close: " << tx.told.text;
        hostTakesBatch("shop");
        sandbox().remove(foreign);
        finish(close);
    }

    // Two lines: a close the host accepts whose archive folder cannot be
    // made, while a sale is in its call on the other line. The sale goes
    // into the next batch; until the folder can be made every transaction is
    // refused before its call; then the close archives the batch the host
    // took, and nothing more.
    void saleBesideAnUnarchivedClose()
    {
        sale("shop");
        const std::string obstacle = std::string(kWork) + "/shop";
        sandbox().writeFile(obstacle, "");
        Tx &close = heldClose();
        Tx &tx = held("shop", CMD_SALE, "h");
        release("g");
        finish(close);
        EXPECT_EQ(close.told.result, 'S') << close.told.text;
        release("h");
        finish(tx);
        EXPECT_EQ(tx.told.result, 'S') << tx.told.text;
        Tx &refused = begin("shop", CMD_SALE);
        finish(refused);
        EXPECT_EQ(refused.told.text, "Last batch close not archived, transaction not sent");
        sandbox().remove(obstacle);
    }

    // A close pending while another process holds the merchant's lock: a
    // sale waits for it and does not reach the host until the close is
    // completed; one whose client leaves meanwhile is answered as a cancel.
    void pendingCloseWhileTheMerchantIsLocked()
    {
        sale("shop");
        const std::string obstacle = std::string(kWork) + "/shop";
        pendingClose(obstacle);
        int holder = open(logPath("shop", "success").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(holder, -1);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        sandbox().remove(obstacle);
        Tx &tx = begin("shop", CMD_SALE);
        Tx &left = begin("shop", CMD_SALE);
        EXPECT_LT(sandbox().waitForLog(callLine(tx), 3s), 0) << "the sale passed the pending close";
        left.client->close();
        left.lost = true;
        EXPECT_TRUE(waitLog("Client/Server cancelled transaction while waiting for the last batch close of merchant shop"));
        close(holder);
        finish(tx);
        EXPECT_EQ(tx.told.result, 'S') << tx.told.text;
        EXPECT_EQ(countLog(callLine(left)), 0) << "the host got what the client left";
    }

    // The host ends a close before its commit point: the client hears the
    // failure, nothing is archived or reset, and the next close sends the
    // batch.
    void closeEndedBeforeItsCommitPoint()
    {
        sale("shop");
        const std::string success = file(logPath("shop", "success")), totalsBytes = file(logPath("shop", "totals"));
        script("shop", "hangup\n");
        Tx &close = begin("shop", CMD_SETTLE);
        finish(close);
        script("shop", "");
        close.cut = true;  // the host took nothing
        EXPECT_EQ(close.told.result, 'F');
        EXPECT_EQ(close.told.text, "HUNG UP");
        EXPECT_EQ(countLog("Batch close of merchant shop ended before the clearing house took it (HUNG UP): nothing "
                           "archived, its batch stays open"),
                  1);
        EXPECT_FALSE(sandbox().exists(std::string(kWork) + "/shop")) << "an archive of a close the host never took";
        EXPECT_EQ(file(logPath("shop", "success")), success);
        EXPECT_EQ(file(logPath("shop", "totals")), totalsBytes);
        hostTakesBatch("shop");
        Tx &next = begin("shop", CMD_SETTLE);
        finish(next);
        EXPECT_EQ(next.told.result, 'S') << next.told.text;
    }

    // The device that closes is stopped right after its commit point, and a
    // sale of the merchant comes meanwhile: it waits. Then the device is
    // killed: the sale archives the close the cautious way, as refused, and
    // the operator is told what to ask; the next close does not send the
    // batch again.
    void deviceKilledRightAfterTheCommitPoint()
    {
        sale("shop");
        const std::string first = ledger_.back().tag;
        hostTakesBatch("shop");
        Tx &close = held("shop", CMD_SETTLE, "g", "", "", "commit\n");
        Tx &tx = begin("shop", CMD_SALE);
        EXPECT_LT(sandbox().waitForLog(callLine(tx), 2s), 0) << "the sale passed the close in flight";
        ASSERT_TRUE(sandbox().signal(close.device, SIGKILL));
        close.lost = true;  // the host has the batch; its client hears a failure
        killed_.insert(close.device);
        finish(close);
        finish(tx);
        EXPECT_EQ(tx.told.result, 'S') << tx.told.text;
        std::vector<std::string> names = archives("shop");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_NE(names[0].find(".fail"), std::string::npos) << names[0];
        EXPECT_GE(sandbox().waitForLogContaining("SERIOUS: the batch close of merchant shop was sent to the clearing "
                                                 "house, but its verdict was not read (its device did not finish it). It is "
                                                 "archived as refused in " + std::string(kWork) + "/shop/" + names[0] +
                                                 " and is not sent again: 1 sales and 0 refunds, net " + first +
                                                 " cents, the first at ",
                                                 5s),
                  0);
        closeWithout(first);
    }

    // A calvora close whose first verdict, a "ZX", comes with a damaged block
    // check: a "ZX" closes nothing whatever its check, so the second pass
    // follows and the host's "ZC" closes the batch.
    void damagedFirstZxVerdictOfACalvoraClose()
    {
        sale("real");
        hostTakesBatch("real");
        Tx &close = begin("real", CMD_SETTLE);
        finish(close, 60s);
        EXPECT_NE(simOutput("ttyR").find("tolvsim: calvora: verdict ZX with a wrong block check\n"), std::string::npos)
            << simOutput("ttyR");
        EXPECT_EQ(close.told.result, 'S') << close.told.text;
        EXPECT_EQ(close.told.text, "Settled successfully");
        std::vector<std::string> names = archives("real");
        ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
        EXPECT_EQ(names[0].find(".fail"), std::string::npos) << names[0];
    }

    // A sale handed to the device that is still hanging up after its last
    // answer (stopped there), whose client leaves before the device begins:
    // the host never gets it.
    void saleLeftBeforeItsDeviceBegan()
    {
        Tx &first = begin("shop", CMD_SALE);
        called(first);
        finish(first);
        ASSERT_TRUE(sandbox().signal(first.device, SIGSTOP));
        ASSERT_TRUE(sandbox().waitStopped(first.device, true));
        Tx &left = begin("shop", CMD_SALE);
        std::this_thread::sleep_for(1s);
        left.client->close();
        left.lost = true;
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(sandbox().signal(first.device, SIGCONT));
        ASSERT_TRUE(sandbox().waitStopped(first.device, false));
        EXPECT_TRUE(waitLog("Client/Server cancelled transaction while dialing."));
        EXPECT_EQ(countLog(callLine(left)), 0) << "the host got the sale whose client left";
    }

    // A sale waiting for a line another program holds when the shutdown
    // begins: the shutdown gives it no time for that wait, so it ends there,
    // before any call, and is told so; it is never killed in a call begun late.
    void sigtermWhileASaleWaitsForAForeignLine()
    {
        sale("shop");
        const std::string foreign = lockLineForeign();
        Tx &tx = begin("shop", CMD_SALE);
        ASSERT_GE(sandbox().waitForLogContaining("Caught(device busy/in use)", 10s), 0);
        int old = daemon_;
        ASSERT_TRUE(sandbox().signal(old, SIGTERM));
        finish(tx, 10s);
        EXPECT_EQ(tx.told.text, "Server shutting down; transaction not processed") << "the wait outlived the shutdown";
        sandbox().remove(foreign);
        EXPECT_GE(sandbox().waitForLog("Ended.", 15s, old), 0) << "the daemon did not end";
        EXPECT_EQ(countLog(callLine(tx)), 0) << "the host was called after the shutdown began";
        serve();
    }

    // Another program holds the merchant's files (flock on its success log)
    // when a close comes, and the shutdown begins while the close waits for
    // them with its line: the close is told so at once, while the files are
    // still held, and the daemon ends; the host never hears of the close, and
    // no note of one is left.
    void sigtermWhileACloseWaitsForAForeignMerchantLock()
    {
        sale("shop");
        const std::string success = logPath("shop", "success");
        int holder = sandbox().spawn({"/bin/sh", "-c", "exec 9<>" + success + " && flock 9 && exec sleep 600"});
        ASSERT_GT(holder, 0);
        auto held = [&success] {
            int fd = open(success.c_str(), O_RDONLY | O_CLOEXEC);
            bool busy = fd != -1 && flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
            if (fd != -1)
                close(fd);
            return busy;
        };
        for (int i = 0; i < 1000 && !held(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(held()) << "the other program did not take the merchant's files";
        Tx &close = begin("shop", CMD_SETTLE);
        auto lineTaken = [this] {
            return sandbox().exists(std::string(kLocks) + "/LCK..ttyA") ||
                   sandbox().exists(std::string(kLocks) + "/LCK..ttyB");
        };
        for (int i = 0; i < 1000 && !lineTaken(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(lineTaken()) << "the close did not take its line";
        int old = daemon_;
        ASSERT_TRUE(sandbox().signal(old, SIGTERM));
        finish(close, 10s);
        EXPECT_EQ(close.told.text, "Server shutting down; transaction not processed")
            << "the close's wait outlived the shutdown";
        EXPECT_GE(sandbox().waitForLog("Ended.", 15s, old), 0) << "the daemon did not end";
        EXPECT_TRUE(held());
        EXPECT_EQ(countLog(callLine(close)), 0) << "the host was called after the shutdown began";
        EXPECT_FALSE(sandbox().exists(std::string(kWork) + "/.shop.tp.close")) << "a close was noted";
        ASSERT_TRUE(sandbox().signal(holder, SIGKILL));
        EXPECT_TRUE(sandbox().waitExit(holder, 5s).has_value());
        serve();
    }

    // A cancel signal that reaches a device whose client has not left (a
    // stray one, late from its last client): the client still waits and is
    // told how its transaction ended.
    void strayCancelSignalInACall()
    {
        Tx &tx = held("shop", CMD_SALE, "g");
        ASSERT_TRUE(sandbox().signal(tx.device, SIGUSR1));
        release("g");
        finish(tx, 10s);
        EXPECT_EQ(tx.told.code, SRV_FINISHED) << "the client was left waiting";
        EXPECT_EQ(tx.told.result, 'S') << tx.told.text;
    }

    // The real house's line goes silent right after the byte that commits a
    // close (calvora's last 70 record, vesk's record 81), and the house
    // closes nothing: the device archives the batch as refused and logs the
    // one line of a close without a verdict, with its figures and what to do
    // for that protocol. A vesk house keeps the batch open and closes it
    // with the next close, whose line says so.
    void closeWithoutAVerdict()
    {
        const bool vesk = GetParam().host == "vesk";
        sale("real");
        const std::string tag = ledger_.back().tag;
        hostTakesBatch("real");
        Tx &close = begin("real", CMD_SETTLE);
        finish(close, 150s);
        close.failArchive = true;
        EXPECT_EQ(close.told.result, 'F');
        EXPECT_EQ(close.told.text, vesk ? "Error reading from MainFrame" : "Read error waiting for ZC response");
        std::vector<std::string> names = archives("real");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_NE(names[0].find(".fail"), std::string::npos) << names[0];
        const std::string where = std::string(kWork) + "/real/" + names[0];
        long at = sandbox().waitForLogContaining(
            "SERIOUS: the batch close of merchant real was sent to the clearing house, but its verdict was not read (" +
                close.told.text + "). It is archived as refused in " + where + " and is not sent again: 1 sales and 0 "
                "refunds, net " + tag + " cents, the first at ",
            10s);
        ASSERT_GE(at, 0);
        const std::string line = sandbox().logLines()[at].message;
        EXPECT_NE(line.find(vesk ? "closes them with the merchant's next close, whose host total is then the merchant's "
                                   "own plus " + tag + " cents, as that close's log line will say. Do not settle them "
                                   "by hand."
                                 : "if it did not, settle them with it by hand, since no later close sends them."),
                  std::string::npos)
            << line;
        const std::vector<std::string> messages = sandbox().messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string &m) { return m.find("verdict was not read") != std::string::npos; }),
                  1);
        if (!vesk)
            return;
        sale("real");
        const std::string next = ledger_.back().tag;
        Tx &second = begin("real", CMD_SETTLE);
        // Its ".fail" archive holds a batch the house closed, as its text says.
        finish(second, 150s);
        const std::string both = std::to_string(std::stoll(tag) + std::stoll(next));
        EXPECT_EQ(second.told.text, "Closed, but the Clearing House's totals were: " + both + " vs yours: " + next +
                                        ". Check the review file.");
        EXPECT_GE(sandbox().waitForLogContaining(
                      "Batch close of merchant real: the clearing house's total " + both + " is the merchant's own " +
                          next + " plus " + tag + ", the net of the batch without a verdict archived as refused in " +
                          where + ": the clearing house had not closed it, and has closed it now with this one.",
                      10s),
                  0);
        EXPECT_EQ(archives("real").size(), 2u);
    }

    // A kiv close, which makes no call, whose merchant folder lies on a file
    // system out of inodes: it fails and changes nothing, so the next sale
    // joins the open batch, and once there is room the next close archives
    // both sales.
    void kivCloseWithoutInodesForItsArchive()
    {
        sale("real");
        const std::string folder = std::string(kWork) + "/real";
        struct passwd *pw = getpwnam(kUser);
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(mkdir(folder.c_str(), 0760), 0) << strerror(errno);
        const std::string options = "nr_inodes=1,mode=0760,uid=" + std::to_string(pw->pw_uid) +
                                    ",gid=" + std::to_string(pw->pw_gid);
        ASSERT_EQ(mount("tolvfull", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
            << strerror(errno);
        const std::string success = file(logPath("real", "success")), totalsBytes = file(logPath("real", "totals"));
        Tx &close = begin("real", CMD_SETTLE);
        finish(close);
        EXPECT_EQ(close.told.result, 'F');
        EXPECT_EQ(close.told.text, "Batch close not recorded, nothing closed");
        EXPECT_EQ(file(logPath("real", "success")), success);
        EXPECT_EQ(file(logPath("real", "totals")), totalsBytes);
        EXPECT_FALSE(sandbox().exists(std::string(kWork) + "/.real.kiv.close"));
        sale("real");  // into the open batch, not refused
        ASSERT_EQ(umount2(folder.c_str(), 0), 0) << strerror(errno);
        ASSERT_EQ(chown(folder.c_str(), pw->pw_uid, pw->pw_gid), 0);
        hostTakesBatch("real");
        Tx &next = begin("real", CMD_SETTLE);
        finish(next);
        EXPECT_EQ(next.told.result, 'S') << next.told.text;
    }

    // Sections that hold no key: the configuration is the event.
    void nothingMore() {}

    // --- vesk, two lines to one host that keeps one batch per merchant ---

    // Whether a message holding `text` (escaped as recorded) has reached the
    // real house on either line within `limit`.
    bool reachedRealHost(const std::string &text, Millis limit)
    {
        for (auto end = Clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
            for (const char *dev : {"ttyR", "ttyS"})
                for (const std::string &line : recorded(dev))
                    if (line.find(text) != std::string::npos)
                        return true;
            if (Clock::now() >= end)
                return false;
        }
    }
    static std::string amountField(const Tx &tx) { return "\\x1c" + tx.tag + "\\x1c"; }
    // A close of "real" whose record 80 has reached the host, after one sale.
    Tx &veskCloseAtItsHost()
    {
        sale("real");
        hostTakesBatch("real");
        Tx &close = begin("real", CMD_SETTLE);
        EXPECT_TRUE(reachedRealHost("\\x1c80\\x1c", 30s)) << "the close never reached its host";
        return close;
    }
    void closeAccepted(Tx &close)
    {
        finish(close, 90s);
        EXPECT_EQ(close.told.code, SRV_FINISHED);
        EXPECT_EQ(close.told.text, "Settled successfully");
    }

    // A sale whose host answers after 3 s, and a close of its merchant sent
    // once the sale has reached the host: the close waits for the sale and
    // archives the batch the host closes, sale and all.
    void veskCloseBesideASaleInItsCall()
    {
        sale("real");
        Tx &tx = begin("real", CMD_SALE);
        ASSERT_TRUE(reachedRealHost(amountField(tx), 30s)) << "the sale never reached its host";
        Tx &close = begin("real", CMD_SETTLE);
        finish(tx, 60s);
        EXPECT_EQ(tx.told.result, 'S') << tx.told.text;
        // The close has 6 s of the host's pauses ahead of it.
        hostTakesBatch("real");
        closeAccepted(close);
        std::vector<std::string> names = archives("real");
        ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
        EXPECT_NE(file(std::string(kWork) + "/real/" + names[0] + "/success").find("," + tx.tag + ","),
                  std::string::npos)
            << "the sale the host closed is not in the archive";
    }

    // A close whose host holds its answer to record 80 for 2.5 s, and a sale
    // of its merchant sent meanwhile: the sale waits for the close's verdict,
    // so it opens the next batch at the host as in the books, and the next
    // close agrees with the host.
    void veskSaleDuringAClose()
    {
        Tx &close = veskCloseAtItsHost();
        Tx &tx = begin("real", CMD_SALE);
        closeAccepted(close);
        finish(tx, 60s);
        EXPECT_EQ(tx.told.result, 'S') << tx.told.text;
        hostTakesBatch("real");
        closeAccepted(begin("real", CMD_SETTLE));
        std::vector<std::string> names = archives("real");
        ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
        EXPECT_EQ(file(std::string(kWork) + "/real/" + names[0] + "/success").find("," + tx.tag + ","),
                  std::string::npos)
            << "a sale the host got after the close's batch end is archived with it";
    }

    // A sale waiting for its merchant's close, left by its client: the wait
    // ends at once, answered as a cancel, and the host never hears of it.
    void veskSaleLeftWhileItWaitsForAClose()
    {
        Tx &close = veskCloseAtItsHost();
        Tx &tx = begin("real", CMD_SALE);
        ASSERT_TRUE(waitLog("Transaction of merchant real waits for its batch close", 15s));
        tx.client->close();
        tx.lost = true;
        EXPECT_TRUE(waitLog("Client/Server cancelled transaction while waiting for the batch close of merchant real.",
                            15s));
        closeAccepted(close);
        EXPECT_FALSE(reachedRealHost(amountField(tx), 0s)) << "the host got the sale whose client left";
    }

    // The shutdown begins while a close waits for a sale of its merchant in
    // its call on the other line: the sale is recorded and told, and the
    // close, still before its call, is told the shutdown and sends nothing.
    // Each line is given the other's time on top of its own all the same.
    void sigtermWhileAVeskCloseWaitsForASale()
    {
        sale("real");
        Tx &tx = begin("real", CMD_SALE);
        ASSERT_TRUE(reachedRealHost(amountField(tx), 30s)) << "the sale never reached its host";
        Tx &close = begin("real", CMD_SETTLE);
        // The close marks its wait on the byte after every void's share.
        int probe = open(logPath("real", "success").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE(probe, -1);
        bool waiting = false;
        for (auto end = Clock::now() + 20s; !waiting && Clock::now() < end; std::this_thread::sleep_for(10ms)) {
            struct flock query {};
            query.l_type = F_RDLCK;
            query.l_whence = SEEK_SET;
            query.l_start = (off_t(1) << 62) + 1;
            query.l_len = 1;
            ASSERT_EQ(fcntl(probe, F_OFD_GETLK, &query), 0);
            waiting = query.l_type != F_UNLCK;
        }
        ::close(probe);
        ASSERT_TRUE(waiting) << "the close never began to wait";
        int old = daemon_;
        ASSERT_TRUE(sandbox().signal(old, SIGTERM));
        // Redial 1 and connect time 5: a dial is 25 s; then the exchange's
        // limit and 40 s to record. The close's own, and the sale's.
        const long closeOwn = 25 + 560 + 40, saleOwn = 25 + 140 + 40;
        for (const char *dev : {"ttyR", "ttyS"})
            EXPECT_GE(shutdownBound(old, dev), closeOwn + saleOwn) << dev;
        finish(tx, 60s);
        EXPECT_EQ(tx.told.result, 'S') << tx.told.text;
        finish(close, 60s);
        EXPECT_EQ(close.told.text, "Server shutting down; transaction not processed");
        EXPECT_FALSE(reachedRealHost("\\x1c80\\x1c", 0s)) << "the close reached its host after the shutdown began";
        EXPECT_GE(sandbox().waitForLog("Ended.", 30s, old), 0) << "the daemon did not end";
        serve();
    }

    // The shutdown begins while a sale waits for its merchant's close: the
    // wait ends at once (the close still has 6 s of its host's pauses
    // ahead), the sale is told so, nothing is sent, and the close ends.
    void sigtermWhileAVeskSaleWaitsForAClose()
    {
        Tx &close = veskCloseAtItsHost();
        Tx &tx = begin("real", CMD_SALE);
        ASSERT_TRUE(waitLog("Transaction of merchant real waits for its batch close", 15s));
        int old = daemon_;
        ASSERT_TRUE(sandbox().signal(old, SIGTERM));
        finish(tx, 30s);
        EXPECT_EQ(tx.told.text, "Server shutting down; transaction not processed");
        for (const char *dev : {"ttyR", "ttyS"})
            EXPECT_EQ(simOutput(dev).find("tolvsim: vesk: closed the batch of "), std::string::npos)
                << "the sale's wait outlived the shutdown's start";
        closeAccepted(close);
        EXPECT_GE(sandbox().waitForLog("Ended.", 30s, old), 0) << "the daemon did not end";
        EXPECT_FALSE(reachedRealHost(amountField(tx), 0s)) << "the host was called after the shutdown began";
        serve();
    }

protected:
    // --- the books ---

    // One log file with the totals record that goes with it.
    struct Batch {
        std::string where;
        std::vector<Record> success, errors;
        std::string totalsBytes;
    };

    std::vector<Batch> batches(const std::string &merchantName)
    {
        auto read = [this](const std::string &path) {
            std::vector<Record> out;
            for (const std::string &line : lines(file(path)))
                out.push_back(splitRecord(line));
            return out;
        };
        std::vector<Batch> out;
        for (const std::string &name : archives(merchantName)) {
            std::string dir = std::string(kWork) + "/" + merchantName + "/" + name;
            out.push_back({dir, read(dir + "/success"), read(dir + "/errors"), file(dir + "/totals")});
        }
        out.push_back({"the live files of " + merchantName, read(logPath(merchantName, "success")),
                       read(logPath(merchantName, "errors")), file(logPath(merchantName, "totals"))});
        return out;
    }

    // How often the clearing house approved the request: testplug logs each
    // call it gets; the real house on ttyR (calvora's, approving every sale
    // its script leaves alone) by the sale requests it recorded and its
    // "ZC" verdicts. A row with a real house closes at most once.
    int hostApprovals(const Tx &tx)
    {
        if (merchants_.at(tx.merchant) == "tp")
            return countLog(callLine(tx));
        const std::string house = merchants_.at(tx.merchant);
        if (house == "vesk") {
            // The vesk house narrates each record it books (once our ACK
            // came) and each batch its record 81 closes, whatever the
            // totals, on all its lines. A close closed when the house closed
            // once more between the merchant's previous close's answer and
            // its own.
            if (tx.letter == 'B')
                return houseSaid("tolvsim: vesk: booked sale " + tx.tag + " #");
            if (tx.letter != 'F')
                return 0;
            int before = 0;
            for (const Tx &other : ledger_) {
                if (&other == &tx)
                    break;
                if (other.merchant == tx.merchant && other.letter == 'F' && other.hostCloses >= 0)
                    before = other.hostCloses;
            }
            const int now = tx.hostCloses >= 0 ? tx.hostCloses : veskCloses();
            return now > before ? 1 : 0;
        }
        if (house == "kiv") {
            // A kiv close makes no call: it closed as its client was told.
            if (tx.letter == 'F')
                return tx.told.code == SRV_FINISHED && tx.told.result == 'S';
            if (tx.letter != 'B')
                return 0;
            // The amount as a field of the request, after its 'a' token.
            const std::string amount = "\\x1ca" + tx.tag + "\\x1c";
            std::set<std::string> calls;
            for (const std::string &line : recorded("ttyR")) {
                const auto colon = line.find(": ");
                if (colon != std::string::npos && line.find(amount, colon) != std::string::npos)
                    calls.insert(line.substr(0, colon));
            }
            return static_cast<int>(calls.size());
        }
        if (tx.letter == 'F') {
            // Its "ZC" closes the batch; it narrates that before it writes
            // it. (Its "batch accepted" waits for our ACK, which the line's
            // hang-up may flush before the house reads it.)
            const std::string out = simOutput("ttyR"), accepted = "tolvsim: calvora: verdict ZC\n";
            int n = 0;
            for (auto at = out.find(accepted); at != std::string::npos; at = out.find(accepted, at + 1))
                ++n;
            return n;
        }
        if (tx.letter != 'B')
            return 0;
        // The amount field of a calvora sale request, between two FS.
        const std::string amount = "\\x1c" + std::string(8 - std::min<std::size_t>(8, tx.tag.size()), '0') +
                                   tx.tag + "\\x1c";
        std::set<std::string> calls;
        for (const std::string &line : recorded("ttyR")) {
            const auto colon = line.find(": ");
            if (colon != std::string::npos && line.compare(colon + 2, 6, "\\x02B.") == 0 &&
                line.find(amount) != std::string::npos)
                calls.insert(line.substr(0, colon));
        }
        return static_cast<int>(calls.size());
    }

    void checkBooks()
    {
        std::map<std::string, int> keys;  // every key handed out, and how often
        std::map<std::tuple<std::string, char, std::string>, int> booked;  // (merchant, letter, amount) records
        std::map<std::string, int> closes;  // archives per merchant
        for (const auto &[m, protocol] : merchants_) {
            std::vector<Batch> all = batches(m);
            closes[m] = static_cast<int>(all.size()) - 1;
            for (const Batch &b : all) {
                SCOPED_TRACE(b.where);
                // The totals are the sum of the approved records less the voided ones.
                ASSERT_EQ(b.totalsBytes.size(), sizeof(totals));
                totals have{};
                std::memcpy(&have, b.totalsBytes.data(), sizeof have);
                totals want{};
                for (const Record &r : b.success) {
                    ASSERT_EQ(r.f.size(), 22u) << ::testing::PrintToString(r.f);
                    ++booked[{m, r[4][0], r[7]}];
                    EXPECT_GE(std::stoll(r[9]), 1) << "transaction number of " << r[7];
                    long long amount = std::stoll(r[7]);
                    int card = r[20][0] - 'A';
                    ASSERT_TRUE(card >= 0 && card <= 8) << r[20];
                    if (r[4] == "B" || r[4] == "K" || r[4] == "E") {
                        want.sale_count += 1;
                        want.sale_total += static_cast<int32_t>(amount);
                        want.card_total[card] += static_cast<int32_t>(amount);
                    } else if (r[4] == "C") {
                        want.return_count += 1;
                        want.return_total += static_cast<int32_t>(amount);
                        want.card_total[card] -= static_cast<int32_t>(amount);
                    }
                }
                EXPECT_EQ(have.sale_count, want.sale_count);
                EXPECT_EQ(have.sale_total, want.sale_total);
                EXPECT_EQ(have.return_count, want.return_count);
                EXPECT_EQ(have.return_total, want.return_total);
                for (int i = 0; i < 9; ++i)
                    EXPECT_EQ(have.card_total[i], want.card_total[i]) << "card total " << i;
                EXPECT_GE(have.transaction_number, 1);
                EXPECT_GE(have.batch_number, 1);
                for (const auto *log : {&b.success, &b.errors})
                    for (const Record &r : *log)
                        if (r.f.size() == 22)
                            ++keys[r[21]];
            }
        }

        // What the host approved (each call it got, less those cut off before it
        // answered), what the books hold, and what the clients were told.
        std::map<std::tuple<std::string, char, std::string>, std::vector<const Tx *>> requests;
        for (const Tx &tx : ledger_)
            requests[{tx.merchant, tx.letter, tx.tag}].push_back(&tx);
        std::map<std::string, int> approvedCloses;
        for (const auto &[key, txs] : requests) {
            const auto &[m, letter, tag] = key;
            SCOPED_TRACE(m + " " + letter + " " + tag);
            int cut = 0, toldS = 0;
            bool lost = false;
            for (const Tx *tx : txs) {
                cut += tx->cut;
                lost = lost || tx->lost;
                // "Closed, but ..." (vesk's totals that disagree) tells of a
                // batch the host closed.
                toldS += tx->told.code == SRV_FINISHED &&
                         (tx->told.result == 'S' || (letter == 'F' && tx->told.text.rfind("Closed, but", 0) == 0));
                if (!tx->lost) {
                    EXPECT_NE(tx->told.code, -1) << "a client the daemon held got no answer";
                }
            }
            int approved = hostApprovals(*txs.front()) - cut;
            EXPECT_LE(approved, 1) << "the host approved one sale, close or void of a record twice";
            if (lost) {
                EXPECT_LE(toldS, approved) << "told of an approval the host never gave";
            } else {
                EXPECT_EQ(toldS, approved) << "a client told otherwise than the host decided";
            }
            const int sold = booked[std::make_tuple(m, 'B', tag)], voided = booked[std::make_tuple(m, 'D', tag)];
            if (letter == 'B') {
                EXPECT_EQ(sold + voided, approved) << "success records of a sale";
            } else if (letter == 'D') {
                EXPECT_EQ(voided, approved) << "void marks of a sale";
            } else if (letter == 'F') {
                approvedCloses[m] += approved;
                for (const Tx *tx : txs)
                    approvedCloses[m] += tx->failArchive;
            }
        }
        for (const auto &[key, n] : booked) {
            const auto &[m, letter, tag] = key;
            EXPECT_TRUE(n == 0 || requests.count({m, 'B', tag})) << "a record no client asked for: " << m << " " << letter << " "
                                                       << tag;
        }
        for (const auto &[m, protocol] : merchants_) {
            EXPECT_EQ(closes[m], approvedCloses[m]) << "archives of " << m;
            // Each archived batch is the batch the host took.
            std::vector<std::string> names = archives(m);
            const auto &taken = hostBatches_[m];
            for (std::size_t i = 0; i < std::min(names.size(), taken.size()); ++i)
                EXPECT_EQ(file(std::string(kWork) + "/" + m + "/" + names[i] + "/success"), taken[i])
                    << "batch " << names[i] << " of " << m << " differs from what the host took";
        }

        // Sequence numbers never repeat, and the counter lies ahead of them all.
        long long highest = 0;
        for (const auto &[key, n] : keys) {
            EXPECT_EQ(n, 1) << "sequence number " << key << " handed out " << n << " times";
            highest = std::max(highest, std::stoll(key));
        }
        std::string counter = file("/etc/tolvane.num");
        EXPECT_GT(std::atoll(counter.c_str()), highest) << "the counter file holds " << counter;
    }

    // Nothing is left of the daemon: no process, IPC object, pid file, or line
    // lock but a stale one of a device the event killed.
    void checkNothingLeft()
    {
        auto left = others(5s);
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        EXPECT_EQ(sandbox().ipcObjects(), std::vector<std::string>{});
        EXPECT_FALSE(sandbox().exists("/var/run/tolvane.pid"));
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(kLocks, ec)) {
            std::string name = entry.path().filename().string();
            int owner = std::atoi(file(entry.path().string()).c_str());
            EXPECT_TRUE(name.rfind("LCK..IB.", 0) != 0 && killed_.count(owner))
                << "lock file " << name << " of process " << owner << " left";
        }
    }

    std::string conf_;
    std::deque<Tx> ledger_;  // the drivers keep references into it
    std::map<std::string, int> gatesByName_;
    std::map<std::string, std::vector<std::string>> hostBatches_;
    std::set<int> killed_;
    std::size_t killedBefore_ = 0;  // of killed_, those killed before the daemon started
    int lastTag_ = 1000;
    std::map<std::string, std::string> merchants_ = {{"shop", "tp"}, {"big", "tp"}};  // name, protocol
    int devices_ = kDevices;
};

TEST_P(FaultRun, BooksBalance)
{
    const Event &event = GetParam();
    // The daemon reads only the first global section: a <global> section of
    // the event's adds its keys to that one.
    std::string sections = event.sections, globalKeys;
    const std::string globalOpen = "<global>\n", globalClose = "</global>\n";
    const auto open = sections.find(globalOpen), close = sections.find(globalClose);
    if (open != std::string::npos && close != std::string::npos && close > open) {
        globalKeys = sections.substr(open + globalOpen.size(), close - open - globalOpen.size());
        sections.erase(open, close + globalClose.size() - open);
    }
    conf_ = global() + merchant("shop", "tp") + merchant("big", "tp") + device("ttyA", "tp") + device("ttyB", "tp") +
            sections;
    conf_.insert(conf_.find(globalClose), globalKeys);
    if (!event.host.empty())
        conf_ += merchant("real", event.host, kRealMerchantKeys.at(event.host)) + device("ttyR", event.host);
    if (event.secondHostLine)
        conf_ += device("ttyS", event.host);
    serve();
    ASSERT_FALSE(HasFatalFailure());
    (this->*event.drive)();

    // The daemon serves on, with every device the event did not kill.
    EXPECT_TRUE(sandbox().alive(daemon_)) << "the daemon ended";
    if (sandbox().alive(daemon_)) {
        EXPECT_EQ(devices().size() + killed_.size() - killedBefore_, static_cast<std::size_t>(devices_))
            << "a device process ended";
        if (event.saleAfter.empty()) {
            sale("shop");
        } else {
            Tx &tx = begin("shop", CMD_SALE);
            finish(tx);
            EXPECT_EQ(tx.told.text, event.saleAfter);
        }
        auto status = sandbox().stopDaemon(SIGTERM, 15s, daemon_);
        ASSERT_TRUE(status.has_value()) << "the daemon did not end";
    }
    checkBooks();
    checkNothingLeft();
}

const Event kEvents[] = {
    {"SigtermInACallThenRestartAtEnded", "", &FaultRun::sigtermInCall},
    {"DeviceStoppedAndContinuedInACall", "", &FaultRun::stopAndContinueInCall},
    {"DeviceKilledInACall", "", &FaultRun::killDeviceInCall},
    {"DeviceEndedAfterItsRecordBeforeItsAnswer", "", &FaultRun::deviceEndedAtItsAnswer},
    {"DaemonKilledInACallAndStartedAgain", "", &FaultRun::killDaemonInCall},
    {"BatchCloseWhileTheOtherDeviceSells", "", &FaultRun::closeWhileSelling},
    {"TwoVoidsOfOneRecordAtOnce", "", &FaultRun::twoVoidsAtOnce},
    {"FullWorkingFileSystem", "", &FaultRun::fullDisk},
    {"TotalsNumbersAtTheirLimit", "", &FaultRun::numbersAtTheirLimit},
    {"SectionsWithoutKeys", "<merchant idle>\n</merchant>\n<device ttyC>\n</device>\n", &FaultRun::nothingMore},
    {"VoidDuringABatchCloseWithASaleBeside", "", &FaultRun::voidDuringAClose},
    {"VoidQueuedDuringABatchCloseWithEveryDeviceBusy", "", &FaultRun::voidQueuedDuringAClose},
    {"BatchCloseLeftByItsClientInTheCall", "", &FaultRun::closeLeftInItsCall},
    // The sale's own allowance, which the row waits out, kept short.
    {"SigtermWhileASaleWaitsBehindABatchClose", "<global>\ntransaction limit = 10\n</global>\n",
     &FaultRun::sigtermWhileASaleWaitsBehindAClose},
    {"DeviceAnswersAndEndsAtOnce", "", &FaultRun::answerAndEnd},
    {"ClientGoneInTheInitPauseVesk", "", &FaultRun::clientGoneInInitPause, "vesk"},
    {"ClientGoneInTheInitPauseCalvora", "", &FaultRun::clientGoneInInitPause, "calvora"},
    {"ClientGoneInTheInitPauseKiv", "", &FaultRun::clientGoneInInitPause, "kiv"},
    {"SequenceCounterAtTheTopOfItsRange", "", &FaultRun::counterAtItsTop, "",
     "No sequence number, transaction not sent: sequence counter at the end of its range"},
    {"DiskFilledWhileTheHostAnswers", "", &FaultRun::diskFilledInCall},
    {"DiskFilledWhileTheHostAcceptsAClose", "", &FaultRun::diskFilledInAClose},
    {"SQLDatabaseLockedPastTheBusyWait", "", &FaultRun::sqlDatabaseLocked},
    {"TwoClosesInOneMinute", "", &FaultRun::twoClosesInOneMinute},
    {"DeviceKilledBetweenTheVerdictOnACloseAndItsArchive", "",
     &FaultRun::deviceKilledBetweenTheVerdictOnACloseAndItsArchive},
    {"DaemonKilledInACloseAndStartedAgainThenDiskFilled", "", &FaultRun::daemonKilledInACloseThenDiskFilled},
    {"DaemonKilledInACloseAndStartedAgainThenAnotherMerchantSells", "",
     &FaultRun::daemonKilledInACloseThenAnotherMerchantSells},
    {"DeviceKilledInACloseGivesBackItsRoom", "", &FaultRun::deviceKilledInAClose},
    {"VoidThenCloseQueuedBehindBusyDevices", "", &FaultRun::voidThenCloseQueued},
    {"VoidWaitingForItsLineThenClose", "", &FaultRun::voidWaitingForItsLineThenClose},
    {"CloseWaitingForAForeignLineBesideASale", "", &FaultRun::closeWaitingForAForeignLineBesideASale},
    {"SaleLeftBeforeItsDeviceBegan", "", &FaultRun::saleLeftBeforeItsDeviceBegan},
    {"StrayCancelSignalInACall", "", &FaultRun::strayCancelSignalInACall},
    {"SigtermWhileASaleWaitsForAForeignLine", "", &FaultRun::sigtermWhileASaleWaitsForAForeignLine},
    {"SigtermWhileACloseWaitsForAForeignLockOnItsMerchant", "",
     &FaultRun::sigtermWhileACloseWaitsForAForeignMerchantLock},
    {"VoidHandedToADeviceStillHangingUpThenClose", "", &FaultRun::voidToADeviceHangingUpThenClose},
    {"VoidHandedToADeviceKilledWhileHangingUpThenClose", "", &FaultRun::voidToADeviceHangingUpKilledThenClose},
    {"VoidWaitingForAForeignLineThenACloseItsClientLeaves", "", &FaultRun::voidWaitingForAForeignLineAndACloseLeft},
    {"SaleBesideAnAcceptedCloseWhoseArchiveFolderIsBlocked", "", &FaultRun::saleBesideAnUnarchivedClose},
    {"PendingCloseWhileAnotherProcessHoldsTheMerchant", "", &FaultRun::pendingCloseWhileTheMerchantIsLocked},
    {"HostEndsACloseBeforeItsCommitPoint", "", &FaultRun::closeEndedBeforeItsCommitPoint},
    {"DeviceKilledRightAfterTheCommitPointOfAClose", "", &FaultRun::deviceKilledRightAfterTheCommitPoint},
    {"DamagedFirstZxVerdictOfACalvoraClose", "", &FaultRun::damagedFirstZxVerdictOfACalvoraClose, "calvora", "",
     {"verdicts=ZX,ZC badverdicts=1"}},
    {"VeskCloseBesideASaleInItsCallOnTheOtherLine", "", &FaultRun::veskCloseBesideASaleInItsCall, "vesk", "",
     {"delay=3000"}, true},
    {"VeskSaleOnTheOtherLineDuringAClose", "", &FaultRun::veskSaleDuringAClose, "vesk", "", {"delay=2500"}, true},
    {"VeskSaleLeftWhileItWaitsForAClose", "", &FaultRun::veskSaleLeftWhileItWaitsForAClose, "vesk", "",
     {"delay=2500"}, true},
    {"SigtermWhileAVeskSaleWaitsForAClose", "", &FaultRun::sigtermWhileAVeskSaleWaitsForAClose, "vesk", "",
     {"delay=6000"}, true},
    {"SigtermWhileAVeskCloseWaitsForASaleInItsCall", "", &FaultRun::sigtermWhileAVeskCloseWaitsForASale, "vesk", "",
     {"delay=3000"}, true},
    {"CalvoraHostSilentAfterTheLast70Record", "", &FaultRun::closeWithoutAVerdict, "calvora", "",
     {"approve", "at-verdict=silent", "approve"}},
    {"VeskHostSilentAfterRecord81ThenTheNextClose", "", &FaultRun::closeWithoutAVerdict, "vesk", "",
     {"approve", "at-81=silent", "approve"}},
    {"KivCloseWhoseMerchantFolderIsOutOfInodes", "", &FaultRun::kivCloseWithoutInodesForItsArchive, "kiv"},
};

INSTANTIATE_TEST_SUITE_P(Events, FaultRun, ::testing::ValuesIn(kEvents),
                         [](const ::testing::TestParamInfo<Event> &info) { return std::string(info.param.name); });

}  // namespace
