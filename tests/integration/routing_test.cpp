// Routing in the sandbox: the daemon's queue, its choice of device, the
// answers its devices send back and what it does when a device goes away.
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceFixture.h"

using namespace tolvtest;

namespace {

class RoutingTest : public DeviceFixture {};

// With the only device busy, queued requests wait and are served newest first;
// each client gets SRV_FINISHED and its 128-byte block.
TEST_F(RoutingTest, NewestFirstWhileTheDeviceIsBusy)
{
    installPlugin("tp");
    startSim("ttyA");
    startDaemon(global() + merchant("first", "tp") + merchant("older", "tp") + merchant("newer", "tp") +
                device("ttyA", "tp"));
    script("first", "hold g\napprove First done\n");
    int hold = gate("g");

    RawClient first, older, newer;
    EXPECT_EQ(first.transmit(request("first", CMD_VOUCH)).code, SRV_ETA_RESULT);
    ASSERT_TRUE(waitLog("testplug: first K 1000", 15s));
    RawClient::Message eta = older.transmit(request("older", CMD_VOUCH));
    EXPECT_EQ(eta.code, SRV_ETA_RESULT);
    EXPECT_EQ(eta.text, "25");
    EXPECT_EQ(newer.transmit(request("newer", CMD_VOUCH)).code, SRV_ETA_RESULT);
    // Once for each request's routing at least; the lines come through the
    // sandbox's relay, so they are waited for.
    long busy = sandbox().waitForLog("device ttyA is busy", 5s);
    EXPECT_GE(busy, 0);
    EXPECT_GE(sandbox().waitForLog("device ttyA is busy", 5s, 0, static_cast<std::size_t>(busy + 1)), 0);
    // The gate stays open until the answers are in: the device may not have
    // opened it yet, and a FIFO's byte goes with its last open end.
    ASSERT_EQ(write(hold, "x", 1), 1);

    for (RawClient *c : {&first, &newer, &older}) {
        RawClient::Message m = c->next();
        EXPECT_EQ(m.code, SRV_FINISHED);
        EXPECT_EQ(m.result, 'S');
        EXPECT_EQ(m.last, 3);
        EXPECT_TRUE(m.closed);
    }
    close(hold);
    std::vector<std::string> calls;
    for (const std::string &m : sandbox().messages())
        if (m.rfind("testplug: ", 0) == 0)
            calls.push_back(m);
    EXPECT_EQ(calls, (std::vector<std::string>{"testplug: first K 1000", "testplug: newer K 1000",
                                               "testplug: older K 1000"}));
}

// Three protocols with a line each: a request whose protocol's line is busy
// does not hold up the requests of other protocols queued behind it, each
// protocol is served newest first, and a busy line is logged once per walk
// over the queue, not once per request waiting for it.
TEST_F(RoutingTest, ProtocolsAreRoutedEachToItsOwnIdleLine)
{
    std::string conf = global();
    std::map<std::string, int> gates;
    for (const char *p : {"a", "b", "c"}) {
        const std::string protocol = std::string("p") + p, line = std::string("tty") + p;
        installPlugin(protocol);
        startSim(line);
        conf += merchant(std::string("m") + p, protocol);
        script(std::string("m") + p, std::string("gate g") + p + "\napprove\n");
        gates[p] = gate(std::string("g") + p);
    }
    startDaemon(conf + device("ttya", "pa") + device("ttyb", "pb") + device("ttyc", "pc"));
    auto called = [&](const char *merchantName, int amount) {
        return waitLog("testplug: " + std::string(merchantName) + " C " + std::to_string(amount), 10s);
    };

    // One request in service on each line, held at its gate.
    std::vector<std::unique_ptr<RawClient>> clients;
    auto send = [&](const char *merchantName, int amount) {
        clients.push_back(std::make_unique<RawClient>());
        EXPECT_EQ(clients.back()->transmit(request(merchantName, CMD_REFUND, std::to_string(amount))).code,
                  SRV_ETA_RESULT);
    };
    send("ma", 101);
    send("mb", 201);
    send("mc", 301);
    ASSERT_TRUE(called("ma", 101) && called("mb", 201) && called("mc", 301));

    // Queued behind them, newest last: one for a and b, then eight for c.
    send("ma", 102);
    send("mb", 202);
    // The eight for c reach the daemon in one pass of its loop: their
    // connections are served once first (so they are accepted), and the
    // daemon is stopped while the requests are sent. Routing runs after each
    // of them, yet line c is logged busy once for that pass and once for the
    // pass after, not once per request.
    const int waitingForC = 8;
    std::vector<RawClient *> forC;
    for (int i = 0; i < waitingForC; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        forC.push_back(clients.back().get());
        ASSERT_TRUE(forC.back()->sendBytes(std::string(1, static_cast<char>(LIB_ETA))));
        EXPECT_EQ(forC.back()->take(18), std::string(1, static_cast<char>(SRV_QUERY_RESULT)) + "Not supported yet");
    }
    EXPECT_EQ(countLog("device ttyc is busy"), 0);
    ASSERT_TRUE(sandbox().signal(daemon_, SIGSTOP));
    for (int i = 0; i < waitingForC; ++i)
        EXPECT_TRUE(forC[i]->send(request("mc", CMD_REFUND, std::to_string(302 + i))));
    ASSERT_TRUE(sandbox().signal(daemon_, SIGCONT));
    for (RawClient *c : forC)
        EXPECT_EQ(c->next(5s).code, SRV_ETA_RESULT);
    EXPECT_TRUE(waitLog("device ttyc is busy"));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(countLog("device ttyc is busy"), 2);

    // Lines a and b come free while the newest request (for c) still waits:
    // theirs go at once.
    ASSERT_EQ(write(gates["a"], "x", 1), 1);
    ASSERT_EQ(write(gates["b"], "x", 1), 1);
    EXPECT_TRUE(called("ma", 102));
    EXPECT_TRUE(called("mb", 202));
    EXPECT_EQ(countLog("testplug: mc C 302"), 0);

    // Line c takes its requests newest first.
    ASSERT_EQ(write(gates["c"], "xxx", 3), 3);
    EXPECT_TRUE(called("mc", 307));
    std::vector<std::string> calls;
    for (const std::string &m : sandbox().messages())
        if (m.rfind("testplug: mc", 0) == 0)
            calls.push_back(m);
    EXPECT_EQ(calls, (std::vector<std::string>{"testplug: mc C 301", "testplug: mc C 309", "testplug: mc C 308",
                                               "testplug: mc C 307"}));

    // With the clients gone nothing more is routed, and the calls held at
    // their gates end at the cancel.
    clients.clear();
    for (auto &[p, fd] : gates)
        close(fd);
}

// A device's protocol must equal the merchant's clearing protocol exactly: a
// "Vesk" device serves "Vesk" merchants and not "vesk" ones, which have no
// device at all.
TEST_F(RoutingTest, ProtocolsMatchExactly)
{
    installPlugin("Vesk");
    startSim("ttyV");
    const std::string veskKeys = "serial number = 1\nlanguage = 1\n";
    startDaemon(global() + merchant("upper", "Vesk") + merchant("lower", "vesk", veskKeys) + device("ttyV", "Vesk"));

    RawClient lower;
    RawClient::Message m = lower.transmit(request("lower", CMD_VOUCH));
    EXPECT_EQ(m.code, SRV_ETA_RESULT);
    m = lower.next();
    EXPECT_EQ(m.code, SRV_CANCEL);
    EXPECT_EQ(m.text, "No available devices found for vesk at this time.");
    EXPECT_TRUE(m.closed);

    RawClient upper;
    EXPECT_EQ(upper.transmit(request("upper", CMD_VOUCH)).code, SRV_ETA_RESULT);
    m = upper.next();
    EXPECT_EQ(m.code, SRV_FINISHED);
    EXPECT_EQ(m.result, 'S');
    EXPECT_EQ(m.text, "APPROVED");
}

// A device that dies in its call, by a fault or killed: its client hears that
// the outcome is unknown and the other device goes on; when the last one
// is gone the daemon ends. A fault ends the device with its own report, and
// the line it held is unlocked.
TEST_F(RoutingTest, DevicesThatDie)
{
    installPlugin("tp");
    startSim("ttyA");
    startSim("ttyB");
    startDaemon(global() + merchant("segv", "tp") + merchant("crash", "tp") + merchant("shop", "tp") +
                device("ttyA", "tp") + device("ttyB", "tp"));
    script("segv", "segv\n");
    script("crash", "crash\n");

    RawClient victim;
    EXPECT_EQ(victim.transmit(request("segv", CMD_VOUCH)).code, SRV_ETA_RESULT);
    RawClient::Message m = victim.next();
    EXPECT_EQ(m.code, SRV_CANCEL);
    EXPECT_EQ(m.text, "Outcome unknown (device ended in its call): see the merchant's success log before trying again");
    int faulted = pidOf("testplug: segv K 1000");
    ASSERT_GT(faulted, 0);
    // The daemon reaps it; gone is all that can be seen from here.
    for (int i = 0; i < 200 && sandbox().alive(faulted); ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(sandbox().alive(faulted));
    EXPECT_EQ(countLog("(tolv)Caught: child::Segv. Child exiting", faulted), 1);
    EXPECT_FALSE(sandbox().exists("/usr/spool/uucp/LCK..ttyA"));

    RawClient other;
    EXPECT_EQ(other.transmit(request("shop", CMD_VOUCH)).code, SRV_ETA_RESULT);
    m = other.next();
    EXPECT_EQ(m.code, SRV_FINISHED);
    EXPECT_EQ(m.result, 'S');
    auto success = records("shop", "tp");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].rfind("ttyB,", 0), 0u) << success[0];

    RawClient last;
    EXPECT_EQ(last.transmit(request("crash", CMD_VOUCH)).code, SRV_ETA_RESULT);
    ASSERT_TRUE(sandbox().waitExit(daemon_, 15s).has_value()) << "the daemon did not end";
    EXPECT_EQ(countLog("All output devices have stopped. Ending."), 1);
    EXPECT_EQ(countLog("Caught(main): All output devices have stopped. Ending."), 1);
}

}  // namespace
