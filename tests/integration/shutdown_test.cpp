// How the real daemon ends and starts again: a device in a call finishes and
// records it before the daemon releases anything, every client held hears an
// answer, a device outliving a killed daemon holds nothing of it, and a device
// stopped and continued is not an ended one.
#include <chrono>
#include <csignal>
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
    EXPECT_EQ(served.drain(10s), cancelReply("Output processing error"));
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

    // The old device finishes its call and ends; the killed daemon's segments
    // and semaphore are then removed by hand.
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
