// How the real daemon ends and starts again: a device in a call finishes and
// records it before the daemon releases anything, every client held hears an
// answer, a device outliving a killed daemon holds nothing of it, and a device
// stopped and continued is not an ended one.
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ServerFixture.h"

using namespace tolvtest;

namespace {

const std::string kShuttingDown = "Server shutting down; transaction not processed";

std::string finished(char code)
{
    return std::string(1, SRV_FINISHED) + code;
}

class ShutdownTest : public ServerTest {
protected:
    // The pid of the device process of `protocol`, once it has set up its files.
    int devicePid(const std::string &protocol)
    {
        long at = sandbox().waitForLog(protocol + ".Database != true. No SQL logging for this protocol.", 10s);
        return at < 0 ? 0 : sandbox().logLines()[static_cast<std::size_t>(at)].pid;
    }

    // Sends a refund of `amount` for "shop" from a new local client; returns
    // the pid of the device whose plug-in took it, 0 if none did.
    int call(Conn &client, const std::string &amount)
    {
        client = Conn::local();
        client.transmit(request("shop", CMD_REFUND, amount));
        EXPECT_EQ(client.reply(), etaReply(25));
        long at = sandbox().waitForLog("testplug: shop C " + amount, 10s);
        return at < 0 ? 0 : sandbox().logLines()[static_cast<std::size_t>(at)].pid;
    }
    // A refund that waits in the queue behind a device in a call.
    void queue(Conn &client)
    {
        client = Conn::local();
        client.transmit(request("shop", CMD_REFUND, "5678"));
        EXPECT_EQ(client.reply(), etaReply(25));
    }

    long indexOf(const std::string &message, int pid)
    {
        return sandbox().waitForLog(message, 0s, pid);
    }

    // A simulated modem on "/dev/<name>" that connects every call, for the
    // commands the plug-in dials.
    void simLine(const std::string &name)
    {
        const std::string out = "/tmp/sim-" + name + ".out";
        int pid = sandbox().spawn({Sandbox::binDir() + "/tolvsim", "--link", "/dev/" + name, "--host", "kiv",
                                   "--owner", kUser, "--call", " at-enq=hangup"},
                                  {}, out);
        ASSERT_GT(pid, 0);
        sims_.push_back(pid);
        for (int i = 0; i < 500 && sandbox().readFile(out).value_or("").find("ready /dev/" + name) == std::string::npos;
             ++i)
            usleep(20 * 1000);
        ASSERT_NE(sandbox().readFile(out).value_or("").find("ready /dev/" + name), std::string::npos);
    }
    void endSims()
    {
        for (int sim : sims_) {
            sandbox().signal(sim, SIGTERM);
            EXPECT_TRUE(sandbox().waitExit(sim, 5s).has_value());
        }
        sims_.clear();
    }
    std::vector<int> sims_;
    // Whether the plug-in of device `pid` waits at gate `name` within five seconds.
    bool atGate(int pid, const std::string &name)
    {
        const std::string path = std::string(kWork) + "/" + name;
        for (int i = 0; i < 250; ++i) {
            for (int fd = 0; fd < 64; ++fd)
                if (sandbox().procLink(pid, "fd/" + std::to_string(fd)) == path)
                    return true;
            usleep(20 * 1000);
        }
        return false;
    }
    // The pid of the device whose plug-in got `call` ("testplug: ..."), 0 if none did.
    int called(const std::string &call)
    {
        long at = sandbox().waitForLog(call, 10s);
        return at < 0 ? 0 : sandbox().logLines()[static_cast<std::size_t>(at)].pid;
    }
    // The line device `pid` holds, by the pid in its lock file.
    std::string lineOf(int pid)
    {
        for (const char *line : {"ttyA", "ttyB", "ttyC"})
            if (std::atoi(sandbox().readFile(std::string("/usr/spool/uucp/LCK..") + line).value_or("0").c_str()) == pid)
                return line;
        return "";
    }
    // The time the shutting-down daemon gives device `line`; -1 when none.
    long bound(int daemon, const std::string &line)
    {
        long at = sandbox().waitForLogContaining("Waiting for device " + line + " to finish", 0s, daemon);
        if (at < 0)
            return -1;
        std::string message = sandbox().logLines()[static_cast<std::size_t>(at)].message;
        auto most = message.find("(at most ");
        return most == std::string::npos ? -1 : std::atol(message.c_str() + most + 9);
    }

    // Whether a process the daemon reaps itself is gone within five seconds.
    bool waitGone(int pid)
    {
        for (int i = 0; i < 200 && sandbox().alive(pid); ++i)
            usleep(25 * 1000);
        return !sandbox().alive(pid);
    }
};

// SIGTERM while ttyB is in a call: the queued client is told at once and no
// new one is taken, the idle ttyA (started first, so ttyB inherited its pipe)
// ends at once, and the daemon ends only after ttyB has recorded the refund,
// answered its client and ended.
TEST_F(ShutdownTest, DeviceInACallFinishesAndIsRecordedBeforeTheEnd)
{
    installPlugin();
    installPlugin("idle");
    script("shop", "hold g\napprove\n");
    int gateFd = gate("g");
    makeLine("ttyA");
    makeLine("ttyB");
    int pid = startServing(global() + merchant("shop") + device("ttyA", "idle") + device("ttyB"));
    ASSERT_GT(pid, 0);
    int idle = devicePid("idle");
    ASSERT_GT(idle, 0);

    Conn served, queued;
    int busy = call(served, "1234");
    ASSERT_GT(busy, 0);
    queue(queued);

    ASSERT_TRUE(sandbox().signal(pid, SIGTERM));
    EXPECT_EQ(queued.drain(5s), cancelReply(kShuttingDown));
    EXPECT_FALSE(Conn::local().ok());
    EXPECT_FALSE(Conn::tcp().ok());
    EXPECT_TRUE(waitGone(idle)) << "the idle device did not end at once";
    EXPECT_TRUE(sandbox().alive(pid));
    EXPECT_TRUE(sandbox().exists("/var/run/tolvane.pid"));

    ASSERT_EQ(write(gateFd, "x", 1), 1);
    EXPECT_EQ(served.read(129, 10s).substr(0, 2), finished('S'));
    ASSERT_TRUE(sandbox().waitExit(pid, 10s).has_value()) << "the daemon did not end";

    auto records = lines(std::string(kWork) + "/shop.testp.success");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("ttyB,", 0), 0u) << records[0];
    // The counter file lies beyond the number the device drew.
    long drawn = std::stol(records[0].substr(records[0].rfind(',') + 1));
    EXPECT_GT(std::stol(sandbox().readFile("/etc/tolvane.num").value_or("0")), drawn);

    long deviceEnd = indexOf("(tolv)Caught: Parent shut down, child exiting", busy);
    long ended = indexOf("Ended.", pid);
    ASSERT_GE(deviceEnd, 0);
    EXPECT_LT(deviceEnd, ended);
    long waiting = sandbox().waitForLogContaining("Waiting for device ttyB to finish its transaction", 0s, pid);
    ASSERT_GE(waiting, 0);
    EXPECT_LT(waiting, indexOf("Caught(main): INT/TERM received. Shutting down.", pid));
    EXPECT_EQ(sandbox().ipcObjects(), std::vector<std::string>{});
}

// SIGTERM while a void is in its call, a close of its merchant waits for the
// void's record on a second device, and a sale on a third is in its call. The
// close's wait ends at once: it is told the shutdown and never calls. Let on,
// the void and the sale are recorded and told before the daemon ends, each
// device given the time of those it may wait behind.
TEST_F(ShutdownTest, ACloseBehindAVoidEndsAtTheShutdownAndTheCallsBesideItAreRecorded)
{
    installPlugin();
    for (const char *line : {"ttyA", "ttyB", "ttyC"})
        simLine(line);
    int g = gate("g"), h = gate("h"), k = gate("k");
    int pid = startServing(global() + merchant("shop") + device("ttyA") + device("ttyB") + device("ttyC"));
    ASSERT_GT(pid, 0);
    for (const char *amount : {"1111", "2222"}) {
        Conn c = Conn::local();
        c.transmit(request("shop", CMD_SALE, amount));
        EXPECT_EQ(c.reply(), etaReply(25));
        EXPECT_EQ(c.read(129, 10s).substr(0, 2), finished('S')) << amount;
    }

    script("shop", "hold g\n");
    Conn voider = Conn::local();
    transaction v = request("shop", CMD_VOID, "1111");
    std::strcpy(v.position, "0");
    voider.transmit(v);
    EXPECT_EQ(voider.reply(), etaReply(25));
    int voidDevice = called("testplug: shop D 1111");
    ASSERT_TRUE(voidDevice > 0 && atGate(voidDevice, "g"));
    script("shop", "hold h\n");
    Conn closer = Conn::local();
    closer.transmit(request("shop", CMD_SETTLE, ""));
    EXPECT_EQ(closer.reply(), etaReply(25));
    // The close went to a device as it was queued (the void holds its share
    // of the batch already); it waits for the void without a line.
    auto locks = [this] {
        int n = 0;
        for (const char *line : {"ttyA", "ttyB", "ttyC"})
            n += sandbox().exists(std::string("/usr/spool/uucp/LCK..") + line);
        return n;
    };
    Conn seller = Conn::local();
    seller.transmit(request("shop", CMD_SALE, "3333"));
    EXPECT_EQ(seller.reply(), etaReply(25));
    int saleDevice = called("testplug: shop B 3333");
    ASSERT_TRUE(saleDevice > 0 && atGate(saleDevice, "h"));
    EXPECT_EQ(locks(), 2) << "the close holds a line while it waits";
    script("shop", "hold k\n");
    std::string voidLine = lineOf(voidDevice), saleLine = lineOf(saleDevice), closeLine;
    for (const char *line : {"ttyA", "ttyB", "ttyC"})
        if (line != voidLine && line != saleLine)
            closeLine = line;

    ASSERT_TRUE(sandbox().signal(pid, SIGTERM));
    ASSERT_GE(sandbox().waitForLogContaining("Waiting for device " + saleLine, 10s, pid), 0);
    // The sale is given the close's time on top of a call's; the close its
    // 600 s and the void's call.
    long call = bound(pid, saleLine) - bound(pid, closeLine);
    EXPECT_GT(call, 0) << "the sale may be killed before the close ends";
    EXPECT_GE(bound(pid, closeLine), 600 + call) << "the close may be killed before the void ends";
    EXPECT_GE(bound(pid, voidLine), call);
    // The close is told while the void it waited for is still in its call.
    std::string closed = closer.read(129, 10s);
    EXPECT_EQ(closed.substr(0, 2), finished('F'));
    EXPECT_EQ(std::string(closed.size() > 2 ? closed.c_str() + 2 : ""), kShuttingDown);

    ASSERT_EQ(write(g, "x", 1), 1);
    EXPECT_EQ(voider.read(129, 10s).substr(0, 2), finished('S'));
    ASSERT_EQ(write(h, "x", 1), 1);
    EXPECT_EQ(seller.read(129, 10s).substr(0, 2), finished('S'));
    script("shop", "");
    ASSERT_TRUE(sandbox().waitExit(pid, 15s).has_value()) << "the daemon did not end";
    EXPECT_LT(sandbox().waitForLogContaining("did not end in time", 0s, pid), 0);
    EXPECT_LT(sandbox().waitForLogContaining("testplug: shop F", 0s), 0) << "the close called after the shutdown";

    // Nothing was closed: the batch holds the voided sale, the other, and the sale.
    EXPECT_FALSE(std::filesystem::exists(std::string(kWork) + "/shop"));
    auto records = lines(std::string(kWork) + "/shop.testp.success");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].find(",D,4111111111111111,1229,1111,"), std::string::npos) << records[0];
    EXPECT_NE(records[1].find(",B,4111111111111111,1229,2222,"), std::string::npos) << records[1];
    EXPECT_NE(records[2].find(",B,4111111111111111,1229,3333,"), std::string::npos) << records[2];
    close(k);  // where the close would have held, had it called
    endSims();
}

// SIGTERM after the host has booked, while it drags every step of the
// exchange to the step's own limit: the exchange ends at its configured limit,
// inside what the shutdown gives the device, which records the approval and
// answers before the daemon ends.
TEST_F(ShutdownTest, AnExchangeDraggedToEveryLimitIsRecordedBeforeTheEnd)
{
    installPlugin();
    script("shop", "hold g\nline 30\nline 30\nline 30\nline 30\napprove\n");
    int gateFd = gate("g");
    makeLine("ttyA");
    const long limit = 5;
    std::string conf = global();
    conf.insert(conf.find("</global>"), "transaction limit = " + std::to_string(limit) + "\n");
    int pid = startServing(conf + merchant("shop") + device("ttyA"));
    ASSERT_GT(pid, 0);
    Conn served;
    int busy = call(served, "1234");
    ASSERT_TRUE(busy > 0 && atGate(busy, "g"));

    ASSERT_EQ(write(gateFd, "x", 1), 1);  // the host has booked
    ASSERT_TRUE(sandbox().signal(pid, SIGTERM));
    ASSERT_GE(sandbox().waitForLogContaining("Waiting for device ttyA to finish", 10s, pid), 0);
    // Its dial (redial 1, connect time 5), its exchange's limit and 40 s to
    // record and answer.
    EXPECT_EQ(bound(pid, "ttyA"), 1 * (5 + 20) + limit + 40);
    EXPECT_EQ(served.read(129, 90s).substr(0, 2), finished('S'));
    ASSERT_TRUE(sandbox().waitExit(pid, 20s).has_value()) << "the daemon did not end";
    EXPECT_LT(sandbox().waitForLogContaining("did not end in time", 0s, pid), 0);
    EXPECT_GE(sandbox().waitForLog("The exchange with the host reached its limit of 5 seconds", 0s, busy), 0);
    auto records = lines(std::string(kWork) + "/shop.testp.success");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(",C,4111111111111111,1229,1234,"), std::string::npos) << records[0];
}

// The last device ends while one client is in its call and another queued:
// the daemon ends, and both clients hear why.
TEST_F(ShutdownTest, EveryClientHeldIsAnsweredWhenTheLastDeviceEnds)
{
    installPlugin();
    script("shop", "hold g\ncrash\n");
    int gateFd = gate("g");
    makeLine("ttyA");
    int pid = startServing(global() + merchant("shop") + device("ttyA"));
    ASSERT_GT(pid, 0);

    Conn served, queued;
    ASSERT_GT(call(served, "1234"), 0);
    queue(queued);

    ASSERT_EQ(write(gateFd, "x", 1), 1);
    EXPECT_EQ(served.drain(10s), cancelReply("Outcome unknown (device ended in its call): see the merchant's success log before trying again"));
    EXPECT_EQ(queued.drain(5s), cancelReply(kShuttingDown));
    ASSERT_TRUE(sandbox().waitExit(pid, 10s).has_value()) << "the daemon did not end";
}

// The daemon is killed while its device is in a call. The device holds
// neither its listener nor its pid lock: nobody takes a TCP client on the
// port, and a new daemon comes up at once beside the old device, which still
// records its call without sharing a number with the new daemon.
TEST_F(ShutdownTest, RestartsAtOnceWhileAKilledDaemonsDeviceIsInACall)
{
    installPlugin();
    script("shop", "hold g\napprove\n");
    int gateFd = gate("g");
    makeLine("ttyA");
    const std::string conf = global() + merchant("shop") + device("ttyA");
    int first = startServing(conf);
    ASSERT_GT(first, 0);
    Conn served;
    int oldDevice = call(served, "1234");
    ASSERT_GT(oldDevice, 0);

    ASSERT_TRUE(sandbox().signal(first, SIGKILL));
    ASSERT_TRUE(sandbox().waitExit(first, 5s).has_value());
    std::vector<std::string> oldObjects = sandbox().ipcObjects();
    EXPECT_FALSE(Conn::tcp(kPort, 1s).ok()) << "a client was taken on the dead daemon's port";

    daemon_ = 0;
    int second = startServing(conf);
    ASSERT_GT(second, 0);
    for (const std::string &message : sandbox().messages(second))
        EXPECT_EQ(message.find("Caught(main)"), std::string::npos) << message;
    EXPECT_EQ(Conn::tcp().read(39), kGreeting);
    EXPECT_TRUE(sandbox().alive(oldDevice));

    // The old device finishes its call and ends (the new daemon has removed
    // the killed one's semaphore; its segments go with their last process).
    script("shop", "");
    ASSERT_EQ(write(gateFd, "x", 1), 1);
    ASSERT_TRUE(sandbox().waitExit(oldDevice, 10s).has_value());
    // Its record and the new daemon's first one have different numbers,
    // though both counters started from the same file.
    Conn next;
    ASSERT_GT(call(next, "2345"), 0);
    EXPECT_EQ(next.read(129, 10s).substr(0, 2), finished('S'));
    auto records = lines(std::string(kWork) + "/shop.testp.success");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].substr(records[0].rfind(',')), records[1].substr(records[1].rfind(','))) << records[0] << "\n"
                                                                                                << records[1];
    for (const std::string &object : oldObjects)
        sandbox().removeIpcObject(object);
}

// A device stopped and continued raises SIGCHLD twice without ending: the
// daemon goes on serving through it. Stopped again, it cannot end when the
// daemon does: the daemon waits its ten seconds, kills it and ends.
TEST_F(ShutdownTest, StoppedAndContinuedDeviceKeepsTheDaemonServing)
{
    installPlugin();
    makeLine("ttyA");
    int pid = startServing(global() + merchant("shop") + device("ttyA"));
    ASSERT_GT(pid, 0);
    int device = devicePid("testp");
    ASSERT_GT(device, 0);

    ASSERT_TRUE(sandbox().signal(device, SIGSTOP));
    ASSERT_TRUE(sandbox().waitStopped(device, true));
    ASSERT_TRUE(sandbox().signal(device, SIGCONT));
    ASSERT_TRUE(sandbox().waitStopped(device, false));

    Conn c;
    ASSERT_EQ(call(c, "1234"), device);
    EXPECT_EQ(c.read(129, 10s).substr(0, 2), finished('S'));
    EXPECT_TRUE(sandbox().alive(pid));

    ASSERT_TRUE(sandbox().signal(device, SIGSTOP));
    ASSERT_TRUE(sandbox().waitStopped(device, true));
    auto began = std::chrono::steady_clock::now();
    auto status = sandbox().stopDaemon(SIGTERM, 20s, pid);
    ASSERT_TRUE(status.has_value()) << "the daemon did not end";
    EXPECT_GE(std::chrono::steady_clock::now() - began, 9s);
    EXPECT_FALSE(sandbox().alive(device));
    long killed = indexOf("Device ttyA did not end in time; killed", pid);
    ASSERT_GE(killed, 0);
    EXPECT_LT(killed, indexOf("Ended.", pid));
    EXPECT_EQ(sandbox().ipcObjects(), std::vector<std::string>{});
}

}  // namespace
