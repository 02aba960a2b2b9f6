// Device processes in the sandbox: the real daemon forks them on lines played
// by tolvsim; they dial, call their plug-in, record and answer; and they end
// as the daemon or their plug-in makes them.
#include <climits>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceFixture.h"

using namespace tolvtest;

namespace {

const std::string kivKeys = "store number = 12\nkiv number = 34\nvouch merchant number = 56\n";

class DeviceTest : public DeviceFixture {};

// A vouch from the tool travels over a dialled line to the kiv host: the modem
// gets its init string ("OK") and then the dial ("CONNECT"); the tool gets the
// outcome; the record and the totals are in the merchant's files.
TEST_F(DeviceTest, VouchOverADialledLineIsAnsweredAndRecorded)
{
    startSim("ttyK", {"approve auth=AB1234"}, true);
    startDaemon(global() + merchant("shop", "kiv", kivKeys) + device("ttyK", "kiv"));

    RunResult r = tool({"vouch", "shop", "4111111111111111", "1229", "12.50"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Result code:S(83), message:"), std::string::npos) << r.out;

    std::string sim = simOutput("ttyK");
    auto init = sim.find("modem command \"ATZ\"");
    auto dial = sim.find("modem command \"ATDT 5551234\"");
    auto connected = sim.find("connected");
    ASSERT_NE(init, std::string::npos) << sim;
    ASSERT_NE(dial, std::string::npos) << sim;
    ASSERT_NE(connected, std::string::npos) << sim;
    EXPECT_LT(init, dial);
    EXPECT_LT(dial, connected);

    auto success = records("shop", "kiv");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].rfind("ttyK,shop,N,S,K,4111111111111111,1229,1250,", 0), 0u) << success[0];
    EXPECT_NE(success[0].find(",AB1234,"), std::string::npos) << success[0];
    totals t = merchantTotals("shop", "kiv");
    EXPECT_EQ(t.sale_count, 1);
    EXPECT_EQ(t.sale_total, 1250);
    EXPECT_EQ(t.card_total[ccard_type_visa], 1250);
    EXPECT_TRUE(waitGone("/usr/spool/uucp/LCK..ttyK"));
}

// Refusals that never dial: a refund without an authorisation code to a
// plug-in whose "protocol" item is 1 (not even the line is touched: its lock
// is held by another program meanwhile), a batch close with nothing to
// settle, and a void of a record that is not there.
TEST_F(DeviceTest, RefusalsBeforeDialling)
{
    installPlugin("tp");
    startSim("ttyK", {}, true);
    startSim("ttyT");
    startDaemon(global() + merchant("kshop", "kiv", kivKeys) + merchant("tshop", "tp") + device("ttyK", "kiv") +
                device("ttyT", "tp"));
    // A live lock: the daemon's own pid.
    sandbox().writeFile("/usr/spool/uucp/LCK..ttyK", "    " + std::to_string(daemon_) + "\n", 0644);

    RunResult refund = tool({"refund", "kshop", "4111111111111111", "1229", "5.00"});
    EXPECT_NE(refund.out.find("Result code:F(70), message:Need an auth value"), std::string::npos) << refund.out;
    EXPECT_EQ(countLog("Caught(device busy/in use): lock not made: lock file exists."), 0);
    sandbox().remove("/usr/spool/uucp/LCK..ttyK");

    RunResult settle = tool({"settle", "tshop"});
    EXPECT_NE(settle.out.find("Result code:F(70), message:No transactions to settle"), std::string::npos)
        << settle.out;

    RawClient client;
    EXPECT_EQ(client.transmit(request("tshop", CMD_VOID, "", "3")).code, SRV_ETA_RESULT);
    RawClient::Message m = client.next();
    EXPECT_EQ(m.code, SRV_FINISHED);
    EXPECT_EQ(m.result, 'F');
    EXPECT_EQ(m.text, "No transactions to void in success log");

    for (const char *dev : {"ttyK", "ttyT"})
        EXPECT_EQ(simOutput(dev).find("modem command"), std::string::npos) << dev << ":\n" << simOutput(dev);
    EXPECT_TRUE(records("tshop", "tp").empty());
    EXPECT_TRUE(records("tshop", "tp", "errors").empty());
}

// Dialling that fails: a busy line names the protocol, a modem that never
// connects times out after the connect time and names the device, and a
// redial of 0 makes no attempt at all. Each device has a protocol of its own.
TEST_F(DeviceTest, DiallingFailures)
{
    for (const char *p : {"tpbusy", "tpquiet", "tpzero"})
        installPlugin(p);
    startSim("ttyB", {"modem=busy"});
    startSim("ttyQ", {"modem=silent"});
    startSim("ttyZ");
    startDaemon(global() + merchant("busy", "tpbusy") + merchant("quiet", "tpquiet") + merchant("zero", "tpzero") +
                device("ttyB", "tpbusy") + device("ttyQ", "tpquiet", "1", "2") + device("ttyZ", "tpzero", "0"));

    struct Case {
        const char *merchant;
        const char *logLine;  // "" for none
        double minSeconds;
    };
    for (const Case &c : {Case{"busy", "tpbusy was BUSY", 0}, Case{"quiet", "ttyQ Timed out while dialing", 2},
                          Case{"zero", "", 0}}) {
        SCOPED_TRACE(c.merchant);
        auto start = std::chrono::steady_clock::now();
        RunResult r = tool({"vouch", c.merchant, "4111111111111111", "1229", "1.00"});
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_NE(r.out.find("Result code:F(70), message:Error dialing clearing house"), std::string::npos) << r.out;
        EXPECT_GE(took, c.minSeconds);
        if (*c.logLine) {
            EXPECT_EQ(countLog(c.logLine), 1) << c.logLine;
        }
    }
    EXPECT_NE(simOutput("ttyQ").find("ATDT"), std::string::npos);
    EXPECT_EQ(simOutput("ttyZ").find("modem command"), std::string::npos) << simOutput("ttyZ");
    for (const std::string &m : sandbox().messages()) {
        EXPECT_EQ(m.find("ttyZ"), std::string::npos) << m;
        EXPECT_EQ(m.find("testplug:"), std::string::npos) << "the plug-in was called: " << m;
    }
}

// A stale lock file is taken over; a live one keeps the device waiting, trying
// once a second, until it is removed.
TEST_F(DeviceTest, LockFilesOfOtherPrograms)
{
    installPlugin("tp");
    startSim("ttyT");
    startDaemon(global() + merchant("shop", "tp") + device("ttyT", "tp"));
    const std::string lock = "/usr/spool/uucp/LCK..ttyT";
    const std::string busy = "Caught(device busy/in use): lock not made: lock file exists.";

    // No process has this pid in the sandbox.
    sandbox().writeFile(lock, "   4000000\n", 0644);
    RunResult r = tool({"vouch", "shop", "4111111111111111", "1229", "1.00"});
    EXPECT_NE(r.out.find("Result code:S(83), message:APPROVED"), std::string::npos) << r.out;
    ASSERT_TRUE(waitGone(lock));
    EXPECT_EQ(countLog(busy), 0);

    sandbox().writeFile(lock, "    " + std::to_string(daemon_) + "\n", 0644);
    RawClient client;
    auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(client.transmit(request("shop", CMD_VOUCH)).code, SRV_ETA_RESULT);
    // It keeps trying, a second apart: the third try comes, and not before
    // two seconds have passed.
    EXPECT_TRUE(sandbox().waitForLogTimes(busy, 3, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 2s);
    sandbox().remove(lock);
    RawClient::Message m = client.next();
    EXPECT_EQ(m.code, SRV_FINISHED);
    EXPECT_EQ(m.result, 'S');
    EXPECT_EQ(records("shop", "tp").size(), 2u);

    // A program that holds the line itself open exclusively is waited for too.
    ASSERT_TRUE(waitGone(lock));
    const std::string held = "Caught(device busy/in use): Can't open /dev/ttyT: Device or resource busy.";
    int line = ::open("/dev/ttyT", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(line, -1);
    ASSERT_EQ(ioctl(line, TIOCEXCL), 0);
    RawClient waiting;
    EXPECT_EQ(waiting.transmit(request("shop", CMD_VOUCH)).code, SRV_ETA_RESULT);
    // Tried again a second later: it is not given up.
    EXPECT_TRUE(sandbox().waitForLogTimes(held, 2, 10s));
    ioctl(line, TIOCNXCL);
    ::close(line);
    m = waiting.next();
    EXPECT_EQ(m.code, SRV_FINISHED);
    EXPECT_EQ(m.result, 'S');
    EXPECT_EQ(records("shop", "tp").size(), 3u);
}

// A lock folder the device cannot write to, or a line it cannot open, is no line
// held by another program: the transaction ends at once with the lock file or
// the line named, logged once, and the device serves the next one once the
// fault is put right.
TEST_F(DeviceTest, LockFoldersAndLinesTheDeviceCannotUse)
{
    installPlugin("tp");
    startSim("ttyT");
    startDaemon(global() + merchant("shop", "tp") + device("ttyT", "tp"));
    const std::string folder = "/usr/spool/uucp";
    char slave[PATH_MAX];
    ASSERT_NE(realpath("/dev/ttyT", slave), nullptr);
    const uid_t uid = sandbox().addUser(kUser);
    struct Case {
        const char *what;
        std::function<void()> spoil, mend;
        std::string logged;  // "Caught(...): " + the client's text + "."
    };
    const Case cases[] = {
        {"lock folder owned by root", [&] { ASSERT_EQ(chown(folder.c_str(), 0, 0), 0); },
         [&] { ASSERT_EQ(chown(folder.c_str(), uid, static_cast<gid_t>(-1)), 0); },
         "lock file): Can't create lock file " + folder + "/LCK..ttyT: Permission denied"},
        {"lock folder missing", [&] { ASSERT_EQ(rmdir(folder.c_str()), 0); },
         [&] { sandbox().makeDir(folder, 0755, kUser); },
         "lock file): Can't create lock file " + folder + "/LCK..ttyT: No such file or directory"},
        {"line owned by root", [&] { ASSERT_EQ(chown(slave, 0, 0), 0); },
         [&] { ASSERT_EQ(chown(slave, uid, static_cast<gid_t>(-1)), 0); },
         "serial line): Can't open /dev/ttyT: Permission denied"},
        {"line missing", [&] { ASSERT_EQ(rename("/dev/ttyT", "/dev/ttyT.away"), 0); },
         [&] { ASSERT_EQ(rename("/dev/ttyT.away", "/dev/ttyT"), 0); },
         "serial line): Can't open /dev/ttyT: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(waitGone(folder + "/LCK..ttyT"));
        c.spoil();
        const std::string text = c.logged.substr(c.logged.find(": ") + 2);
        auto start = std::chrono::steady_clock::now();
        RawClient client;
        EXPECT_EQ(client.transmit(request("shop", CMD_VOUCH)).code, SRV_ETA_RESULT);
        RawClient::Message m = client.next(5s);
        EXPECT_EQ(m.code, SRV_FINISHED);
        EXPECT_EQ(m.result, 'F');
        EXPECT_EQ(m.text, text);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        // The lock file goes with the transaction.
        EXPECT_TRUE(waitGone(folder + "/LCK..ttyT"));
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(countLog("Caught(" + c.logged + "."), 1);

        c.mend();
        RunResult r = tool({"vouch", "shop", "4111111111111111", "1229", "1.00"});
        EXPECT_NE(r.out.find("Result code:S(83), message:APPROVED"), std::string::npos) << r.out;
    }
    for (const std::string &m : sandbox().messages())
        EXPECT_EQ(m.find("Caught(device busy/in use)"), std::string::npos) << m;
    EXPECT_EQ(records("shop", "tp").size(), 4u);
}

// A client that leaves while its line is dialled: the device is signalled,
// stops dialling and records nothing. One that leaves while the plug-in works
// is signalled once (a client that leaves while queued signals nobody); the
// plug-in's approval is recorded all the same.
TEST_F(DeviceTest, ClientsThatLeave)
{
    installPlugin("tp");
    startSim("ttyT", {"modem=silent", "modem=connect"});
    startDaemon(global() + merchant("shop", "tp") + device("ttyT", "tp", "3", "20"));

    {
        RawClient client;
        EXPECT_EQ(client.transmit(request("shop", CMD_VOUCH, "111")).code, SRV_ETA_RESULT);
        ASSERT_TRUE(waitSim("ttyT", "ATDT", 10s));
    }
    ASSERT_TRUE(waitLog("Client/Server cancelled transaction while dialing."));
    EXPECT_EQ(countLog("ttyT Timed out while dialing"), 0);
    EXPECT_TRUE(records("shop", "tp").empty());
    EXPECT_TRUE(records("shop", "tp", "errors").empty());

    int hold = gate("g");
    script("shop", "hold g\napprove\n");
    RawClient served;
    EXPECT_EQ(served.transmit(request("shop", CMD_VOUCH, "222")).code, SRV_ETA_RESULT);
    ASSERT_TRUE(waitLog("testplug: shop K 222", 15s));
    {
        RawClient queued;
        EXPECT_EQ(queued.transmit(request("shop", CMD_VOUCH, "333")).code, SRV_ETA_RESULT);
    }
    served.close();
    ASSERT_TRUE(waitLog("testplug: interrupted"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(countLog("testplug: interrupted"), 1);
    ASSERT_EQ(write(hold, "x", 1), 1);
    close(hold);

    // The device answers CHLD_ACKCAN once it has recorded the approval; the
    // next request then finds it idle.
    script("shop", "");
    RunResult r = tool({"vouch", "shop", "4111111111111111", "1229", "4.44"});
    EXPECT_NE(r.out.find("Result code:S(83)"), std::string::npos) << r.out;
    auto success = records("shop", "tp");
    ASSERT_EQ(success.size(), 2u);
    EXPECT_NE(success[0].find(",222,"), std::string::npos) << success[0];
    EXPECT_EQ(countLog("testplug: shop K 333"), 0);
    EXPECT_EQ(merchantTotals("shop", "tp").sale_total, 222 + 444);
}

// A device whose plug-in file is missing, and one whose plug-in lacks an
// item, end before serving; with both gone the daemon ends.
TEST_F(DeviceTest, PlugInsThatCannotBeLoaded)
{
    startDaemon(global() + merchant("shop", "nosuch") + device("ttyA", "nosuch") + device("ttyB", "testmissing"));
    ASSERT_TRUE(sandbox().waitExit(daemon_, 15s).has_value()) << "the daemon did not end";

    EXPECT_EQ(countLog("(tolv)Caught: libnosuch.so.1error: libnosuch.so.1: cannot open shared object file: No such "
                       "file or directory"),
              1);
    EXPECT_EQ(countLog("(tolv)Caught: " + std::string(TOLV_LIB_DIR) + "/libtestmissing.so.1: undefined symbol: version"),
              1);
    EXPECT_EQ(countLog("All output devices have stopped. Ending."), 1);
    EXPECT_EQ(countLog("Caught(main): All output devices have stopped. Ending."), 1);
}

// Devices start in name order (capitals first); SIGTERM to the daemon ends
// every device through the end of its pipe and leaves nothing behind.
TEST_F(DeviceTest, StartInNameOrderAndEndWithTheDaemon)
{
    installPlugin("tp");
    startSim("modem1");
    startSim("Modem2");
    startDaemon(global() + merchant("shop", "tp") + device("modem1", "tp") + device("Modem2", "tp"));

    // Both idle: the first in name order serves.
    RunResult r = tool({"vouch", "shop", "4111111111111111", "1229", "1.00"});
    EXPECT_NE(r.out.find("Result code:S(83)"), std::string::npos) << r.out;
    auto success = records("shop", "tp");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].rfind("Modem2,", 0), 0u) << success[0];
    int modem2 = pidOf("testplug: shop K 100");
    ASSERT_GT(modem2, 0);

    std::vector<int> devices;
    for (const LogLine &line : sandbox().logLines())
        if (line.message == "tp.Database != true. No SQL logging for this protocol.")
            devices.push_back(line.pid);
    ASSERT_EQ(devices.size(), 2u);
    int modem1 = devices[0] == modem2 ? devices[1] : devices[0];
    EXPECT_LT(modem2, modem1) << "Modem2 is forked first";

    auto status = sandbox().stopDaemon(SIGTERM, 10s, daemon_);
    ASSERT_TRUE(status.has_value());
    // The daemon ends only after its devices have.
    for (int pid : {modem1, modem2}) {
        EXPECT_FALSE(sandbox().alive(pid)) << pid;
        EXPECT_EQ(countLog("(tolv)Caught: Parent shut down, child exiting", pid), 1) << pid;
    }
    EXPECT_FALSE(sandbox().exists("/var/run/tolvane.pid"));
    EXPECT_FALSE(sandbox().exists("/usr/spool/uucp/LCK..modem1"));
    EXPECT_FALSE(sandbox().exists("/usr/spool/uucp/LCK..Modem2"));
    EXPECT_EQ(sandbox().ipcObjects(), std::vector<std::string>{});
}

}  // namespace
