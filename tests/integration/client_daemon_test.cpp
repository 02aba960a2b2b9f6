// libtolvane and the tools against the real daemon in the sandbox, over the
// local socket and over TCP: the estimated wait, the cancel of an unknown
// merchant, and outcomes that a device process got from libtestplug over a
// dialled tolvsim line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceFixture.h"
#include "LibClient.h"

using namespace tolvtest;

namespace {

class ClientDaemonTest : public DeviceFixture {
protected:
    // One merchant "shop" of the protocol "tp" (libtestplug) on line ttyT.
    void startShop()
    {
        installPlugin("tp");
        startSim("ttyT");
        startDaemon(global() + merchant("shop", "tp") + device("ttyT", "tp"));
    }
};

const char *name(const char *host)
{
    return host ? host : "local";
}

// Over each socket the library reports what the daemon answered: a cancel of
// an unknown merchant as tolvTransmit's failure, otherwise the estimated wait
// and then the device's outcome with its text (cut to the 126 characters the
// daemon sends). The amount arrives in cents and the card classified.
TEST_F(ClientDaemonTest, OutcomesOverBothSockets)
{
    startShop();
    const std::string longText(140, 'x');

    struct Case {
        const char *merchant;
        std::string script;
        int code;  // tolvQuery's code; 0: tolvTransmit's failure
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nosuch", "", 0, "Server has cancelled request: Invalid merchant or clearing house"},
        {"shop", "approve", 'S', "APPROVED"},
        {"shop", "decline Card refused", 'F', "Card refused"},
        {"shop", "approve " + longText, 'S', longText.substr(0, 126)},
    };
    for (const char *host : {static_cast<const char *>(nullptr), "localhost"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(name(host)) + " " + c.merchant + " " + c.script.substr(0, 20));
            script("shop", c.script);
            LibCall call = libCall(host, cardRecord(c.merchant, CMD_SALE, "12.50"));
            ASSERT_NE(call.connected, -1) << call.connectError;
            if (c.code == 0) {
                EXPECT_EQ(call.first.response, -1);
                EXPECT_EQ(call.firstText(), c.text);
                continue;
            }
            ASSERT_TRUE(call.queued()) << call.firstText();
            EXPECT_EQ(call.firstText(), "25");
            EXPECT_EQ(call.outcome.response, c.code);
            EXPECT_EQ(call.outcomeText(), c.text);
        }
    }
    EXPECT_TRUE(sandbox().waitForLogTimes("Invalid merchant or clearing house(nosuch)", 2, 10s));
    EXPECT_TRUE(sandbox().waitForLogTimes("testplug: shop B 1250", 6, 10s));
    EXPECT_EQ(countLog("Invalid merchant or clearing house(nosuch)", daemon_), 2);
    EXPECT_EQ(countLog("testplug: shop B 1250"), 6);

    auto success = records("shop", "tp");
    auto errors = records("shop", "tp", "errors");
    ASSERT_EQ(success.size(), 4u);
    ASSERT_EQ(errors.size(), 2u);
    // device, merchant, kind, result, command, card, expiry, amount in cents;
    // the card's type (field 20) was set by the library: 'A' + visa.
    EXPECT_EQ(success[0].rfind("ttyT,shop,N,S,B,4111111111111111,1299,1250,", 0), 0u) << success[0];
    EXPECT_EQ(errors[0].rfind("ttyT,shop,N,F,B,4111111111111111,1299,1250,", 0), 0u) << errors[0];
    std::string visa = std::string(",") + static_cast<char>('A' + ccard_type_visa) + ",";
    EXPECT_NE(success[0].find(visa), std::string::npos) << success[0];

    // The tools on the local socket print the same answers.
    script("shop", "");
    RunResult approved = tool({"vouch", "shop", "4111111111111111", "1299", "3.00"});
    EXPECT_EQ(approved.exitCode, 0);
    EXPECT_NE(approved.out.find("ETA for a finished transaction: 25\n"), std::string::npos) << approved.out;
    EXPECT_NE(approved.out.find("\nResult code:S(83), message:APPROVED\n"), std::string::npos) << approved.out;
    RunResult cancelled = tool({"vouch", "nosuch", "4111111111111111", "1299", "3.00"});
    EXPECT_EQ(cancelled.exitCode, 1);
    EXPECT_NE(cancelled.out.find("Rats, tolvTransmit failed.\nresponse.response=-1 \nresponse.data=Server has "
                                 "cancelled request: Invalid merchant or clearing house\n"),
              std::string::npos)
        << cancelled.out;
    EXPECT_TRUE(sandbox().alive(daemon_));
}

// The estimated wait the library returns is the daemon's: 10 seconds for each
// queued request plus 15, whichever socket the request came by. Every client
// then gets its own outcome.
TEST_F(ClientDaemonTest, EstimatedWaitFollowsTheQueue)
{
    script("shop", "hold g\napprove\n");
    int hold = openGate("g");
    startShop();

    struct Client {
        const char *host;
        const char *amount;
        const char *wait;
    };
    // The first goes to the device and waits there; the others queue.
    const std::vector<Client> clients = {
        {nullptr, "1.01", "25"}, {"localhost", "1.02", "25"}, {nullptr, "1.03", "35"}, {"127.0.0.1", "1.04", "45"}};
    std::vector<int> fds(clients.size(), -1);
    std::vector<LibCall> calls(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(clients[i].amount);
        calls[i] = libStart(clients[i].host, cardRecord("shop", CMD_SALE, clients[i].amount), fds[i]);
        ASSERT_TRUE(calls[i].queued()) << calls[i].connectError << calls[i].firstText();
        EXPECT_EQ(calls[i].firstText(), clients[i].wait);
        if (i == 0) {
            ASSERT_TRUE(waitLog("testplug: shop B 101", 15s));
        }
    }
    ASSERT_EQ(write(hold, "xxxx", 4), 4);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(clients[i].amount);
        libFinish(calls[i], fds[i]);
        EXPECT_EQ(calls[i].outcome.response, 'S');
        EXPECT_EQ(calls[i].outcomeText(), "APPROVED");
    }
    EXPECT_EQ(records("shop", "tp").size(), 4u);
}

// A daemon that stopped leaves its local socket file in place: the library
// and the tools report that nobody listens there or at the TCP port. (Its
// device processes, which hold neither listener, ended before it.)
TEST_F(ClientDaemonTest, AfterTheDaemonStopped)
{
    startShop();
    EXPECT_EQ(libCall("localhost", cardRecord("shop", CMD_VOUCH, "1.00")).outcome.response, 'S');
    int device = pidOf("tp.Database != true. No SQL logging for this protocol.");
    ASSERT_GT(device, 0);
    ASSERT_TRUE(sandbox().stopDaemon(SIGTERM, 10s, daemon_).has_value());
    daemon_ = 0;
    ASSERT_FALSE(sandbox().alive(device));
    ASSERT_TRUE(sandbox().exists("/dev/tolvane"));

    std::string error;
    EXPECT_EQ(libConnect(nullptr, &error), -1);
    EXPECT_EQ(error, "Can't connect to UNIX socket /dev/tolvane");
    EXPECT_EQ(libConnect("localhost", &error), -1);
    EXPECT_EQ(error, "can't connect to localhost.tolvane: Connection refused\n");

    RunResult r = tool({"vouch", "shop", "4111111111111111", "1299", "1.00"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "tolvConnect() failed.\ntolvErrMsg=Can't connect to UNIX socket /dev/tolvane\n");
}

}  // namespace
