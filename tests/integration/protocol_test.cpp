// The client protocol of the real daemon, spoken byte by byte over its TCP
// and local sockets: greeting and ident, request codes and their replies, the
// queue and its estimated wait, clients that are slow, go away or misbehave.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "ServerFixture.h"

using namespace tolvtest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kNotSupportedQuery = std::string(1, SRV_QUERY_RESULT) + "Not supported yet";
const std::string kNotSupportedCancel = std::string(1, SRV_CANCEL) + "Not supported yet";
// Merchant names of the configuration; the second fills the whole field.
const std::string kShop = "shop";
const std::string kLongName = "abcdefghijklmnopqrstuvwxyz012345";

std::string finishedBlock(char code, const std::string &text)
{
    std::string block(128, '\0');
    block[0] = code;
    block.replace(1, text.size(), text);
    block[127] = 3;
    return std::string(1, SRV_FINISHED) + block;
}

class ProtocolTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        installPlugin();
    }

    // One merchant per name, one device on a line, libtestplug answering.
    int startShop(const std::vector<std::string> &merchants = {kShop})
    {
        std::string conf = global();
        for (const std::string &name : merchants)
            conf += merchant(name);
        conf += device("ttyA");
        makeLine("ttyA");
        return startServing(conf);
    }

    // Whether the daemon or a device logged exactly `message`, waiting a little for it.
    bool logged(const std::string &message, Millis limit = 5s)
    {
        return sandbox().waitForLog(message, limit) >= 0;
    }

    // Whether the daemon logged exactly `message` `n` times, waiting for each.
    bool loggedTimes(const std::string &message, int n, Millis limit = 5s)
    {
        return sandbox().waitForLogTimes(message, n, limit, daemon_) && sandbox().countLog(message, daemon_) == n;
    }

    // Connects a client of the given kind, past the ident for TCP.
    static Conn client(bool tcp) { return tcp ? Conn::tcpIdent() : Conn::local(); }
};

TEST_F(ProtocolTest, TcpIdentLineIsCheckedAndRefusalsClose)
{
    startShop();
    ASSERT_GT(daemon_, 0);

    struct Case {
        const char *what;
        std::string ident;
        std::string answer;  // what the server sends before it closes; "" when it accepts
        std::string log;
    };
    const Case cases[] = {
        {"the greeting itself", kGreeting, "", ""},
        {"ended by a carriage return", "TOLV-1.7-Some client\r", "", ""},
        {"major version 2", "TOLV-2.0-client\n", "Protocol major versions differ: 1 vs 2\n",
         "Fatal: Protocol major versions differ: 1 vs 2"},
        {"a bare word", "hello\n", "Protocol mismatch.\n", "Bad protocol version identification"},
        {"no free text", "TOLV-1.0-\n", "Protocol mismatch.\n", "Bad protocol version identification"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t from = sandbox().logCount();
        Conn conn = Conn::tcp();
        ASSERT_TRUE(conn.ok());
        EXPECT_EQ(conn.read(39), kGreeting);
        conn.send(c.ident);
        if (c.answer.empty()) {
            // Accepted in silence; the next byte is a request code.
            EXPECT_EQ(conn.drain(300ms), "");
            EXPECT_FALSE(conn.sawEnd());
            conn.sendCode(LIB_ETA);
            EXPECT_EQ(conn.read(18), kNotSupportedQuery);
        } else {
            EXPECT_EQ(conn.drain(3s), c.answer);
            EXPECT_TRUE(conn.sawEnd()) << "the server must close the connection";
            EXPECT_GE(sandbox().waitForLog(c.log, 5s, daemon_, from), 0);
        }
    }

    // A client that sends no ident is closed once the ident's time is up.
    Conn silent = Conn::tcp();
    EXPECT_EQ(silent.read(39), kGreeting);
    auto begin = Clock::now();
    EXPECT_TRUE(silent.closed(10s));
    auto waited = Clock::now() - begin;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LE(waited, 7s);
    EXPECT_TRUE(logged("Did not receive ident string"));
    EXPECT_TRUE(sandbox().alive(daemon_));
}

TEST_F(ProtocolTest, RequestCodesOnBothSockets)
{
    startShop({kShop, kLongName});
    ASSERT_GT(daemon_, 0);

    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "local");

        // A local client gets no greeting: its first byte is a request code.
        Conn c = client(tcp);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.drain(300ms), "");

        // 22: nothing, and the connection stays.
        c.sendCode(LIB_QUERY);
        EXPECT_EQ(c.drain(300ms), "");
        EXPECT_FALSE(c.sawEnd());
        // 23 and any unknown code: exactly 18 bytes, and the connection stays.
        c.sendCode(LIB_ETA);
        EXPECT_EQ(c.drain(300ms), kNotSupportedQuery);
        EXPECT_FALSE(c.sawEnd());
        c.sendCode(200);
        EXPECT_EQ(c.drain(300ms), kNotSupportedCancel);
        EXPECT_FALSE(c.sawEnd());
        // A request afterwards is served as usual: the wait, then the outcome.
        c.transmit(request(kShop));
        EXPECT_EQ(c.reply(), etaReply(25));
        EXPECT_EQ(c.read(129, 20s), finishedBlock('S', "APPROVED"));
        EXPECT_TRUE(c.closed());

        // 0: the 18-byte cancel "Illegal command", then the server closes.
        Conn zero = client(tcp);
        zero.sendCode(0);
        EXPECT_EQ(zero.drain(3s), cancelReply("Illegal command"));
        EXPECT_EQ(cancelReply("Illegal command").size(), 18u);
        EXPECT_TRUE(zero.sawEnd());

        // An unknown merchant is cancelled at once and the table is not grown.
        Conn unknown = client(tcp);
        unknown.transmit(request("nosuch"));
        EXPECT_EQ(unknown.drain(3s), cancelReply("Invalid merchant or clearing house"));
        EXPECT_TRUE(unknown.sawEnd());
        EXPECT_TRUE(logged("Invalid merchant or clearing house(nosuch)"));

        // A merchant field of 32 characters without a 0 byte names that merchant.
        Conn full = client(tcp);
        full.transmit(request(kLongName));
        EXPECT_EQ(full.reply(), etaReply(25));
        EXPECT_EQ(full.read(129, 20s), finishedBlock('S', "APPROVED"));
    }
    EXPECT_EQ(sandbox().countLog("Invalid merchant or clearing house(nosuch)", daemon_), 2);

    // A name with control characters gets the same cancel, and its log line
    // stays one line: the characters are escaped there.
    Conn forged = Conn::local();
    forged.transmit(request("no\nsuch\x1b[2J\\"));
    EXPECT_EQ(forged.drain(3s), cancelReply("Invalid merchant or clearing house"));
    EXPECT_TRUE(logged("Invalid merchant or clearing house(no\\nsuch\\x1b[2J\\\\)"));
    EXPECT_TRUE(sandbox().alive(daemon_));
}

TEST_F(ProtocolTest, QueueWaitAndClientsThatGoAway)
{
    // Every call waits at the gate until a byte (or a cancel) lets it on, so
    // the one device stays busy and later requests stay queued.
    script(kShop, "gate g\napprove\n");
    int gateFd = gate("g");
    startShop();
    ASSERT_GT(daemon_, 0);

    auto send = [&](Conn &c, int amount) { return c.transmit(request(kShop, CMD_REFUND, std::to_string(amount))); };

    // A lone request: 10 x 1 + 15; it goes to the device at once.
    Conn r1 = Conn::local();
    send(r1, 101);
    EXPECT_EQ(r1.reply(), etaReply(25));
    ASSERT_TRUE(logged("testplug: shop C 101", 10s));

    // Queued behind the busy device: 25, 35, then 45 with two already queued.
    Conn r2 = Conn::local(), r3 = Conn::local(), r4 = Conn::local();
    send(r2, 102);
    EXPECT_EQ(r2.reply(), etaReply(25));
    send(r3, 103);
    EXPECT_EQ(r3.reply(), etaReply(35));
    send(r4, 104);
    EXPECT_EQ(r4.reply(), etaReply(45));

    // A client that closes while queued takes its request off the queue:
    // queued are r2, r4 and the new one.
    r3.close();
    usleep(200 * 1000);
    Conn r5 = Conn::local();
    send(r5, 105);
    EXPECT_EQ(r5.reply(), etaReply(45));

    // A client that closes before reading its answer: the wait cannot be
    // written, the client is dropped with its request, the server goes on.
    {
        Conn gone = Conn::local();
        send(gone, 106);
    }
    usleep(200 * 1000);
    EXPECT_TRUE(sandbox().alive(daemon_));
    Conn r7 = Conn::local();
    send(r7, 107);
    EXPECT_EQ(r7.reply(), etaReply(55));  // r2, r4, r5, r7

    // A second request on a connection whose first is queued drops the
    // client and its first request.
    send(r5, 115);
    EXPECT_TRUE(r5.closed());
    EXPECT_GE(sandbox().waitForLogContaining("second request while one is pending; client dropped", 5s, daemon_), 0);
    Conn r8 = Conn::local();
    send(r8, 108);
    EXPECT_EQ(r8.reply(), etaReply(55));  // r2, r4, r7, r8

    // ... and one whose first is in service: the device is told to cancel,
    // and then takes the newest queued request.
    send(r1, 111);
    EXPECT_TRUE(r1.closed());
    EXPECT_TRUE(logged("testplug: shop C 108", 10s));

    // Code 0 from a client in service: the cancel "Illegal command", and its
    // device is told to cancel too, so no outcome is left for a closed
    // connection; the device goes on with the newest queued request.
    r8.sendCode(0);
    EXPECT_EQ(r8.drain(3s), cancelReply("Illegal command"));
    EXPECT_TRUE(r8.sawEnd());
    EXPECT_TRUE(logged("testplug: shop C 107", 10s));

    // The device finishes that one: its client gets the outcome, and nothing
    // was routed for the clients that went away.
    ASSERT_EQ(write(gateFd, "x", 1), 1);
    EXPECT_EQ(r7.read(129, 10s), finishedBlock('S', "APPROVED"));
    EXPECT_TRUE(r7.closed());
    EXPECT_TRUE(logged("testplug: shop C 104", 10s));
    for (int gone : {103, 105, 106, 111, 115})
        EXPECT_EQ(sandbox().countLog("testplug: shop C " + std::to_string(gone)), 0) << gone;
    EXPECT_TRUE(sandbox().alive(daemon_));
}

// A client that leaves after its device's last look at the cancel (here
// while the device waits for the merchant's files to record the approval)
// leaves the cancel mark in the device's segment. The next client of that
// device must be served, not told it went away.
TEST_F(ProtocolTest, AClientGoneAfterItsCallLeavesNoCancelForTheNext)
{
    script(kShop, "hold g\napprove\n");
    int gateFd = gate("g");
    startShop();
    ASSERT_GT(daemon_, 0);

    Conn first = Conn::local();
    first.transmit(request(kShop, CMD_REFUND, "1"));
    EXPECT_EQ(first.reply(), etaReply(25));
    ASSERT_TRUE(logged("testplug: shop C 1", 10s));

    // The merchant's files held, so the device, past its call, waits to record.
    const std::string success = std::string(kWork) + "/" + kShop + ".testp.success";
    int held = open(success.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(held, -1) << std::strerror(errno);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    struct stat st {};
    ASSERT_EQ(fstat(held, &st), 0);
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    auto deviceWaits = [&] {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line))
            if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_EQ(write(gateFd, "x", 1), 1);
    bool waits = false;
    for (int i = 0; i < 600 && !(waits = deviceWaits()); ++i)
        usleep(50 * 1000);
    EXPECT_TRUE(waits) << "the device does not wait for the merchant's files";

    // The client goes; an answered query on a newer connection shows the
    // daemon has seen it go.
    first.close();
    Conn probe = Conn::local();
    probe.sendCode(LIB_ETA);
    EXPECT_EQ(probe.read(18, 10s).size(), 18u);
    probe.close();
    flock(held, LOCK_UN);
    close(held);

    script(kShop, "approve\n");
    Conn second = Conn::local();
    second.transmit(request(kShop, CMD_REFUND, "2"));
    EXPECT_EQ(second.reply(), etaReply(25));
    EXPECT_EQ(second.read(129, 20s), finishedBlock('S', "APPROVED"));
    EXPECT_TRUE(logged("testplug: shop C 2", 10s));
    // The first client's approval is in the books all the same.
    EXPECT_EQ(lines(success).size(), 2u);
}

TEST_F(ProtocolTest, RecordThatStopsHalfWayIsDroppedAfterTwoSeconds)
{
    startShop();
    ASSERT_GT(daemon_, 0);

    Conn slow = Conn::tcpIdent();
    transaction t = request(kShop);
    slow.send(std::string(1, static_cast<char>(LIB_TRANSMIT)) + std::string(reinterpret_cast<char *>(&t), 100));
    auto begin = Clock::now();
    EXPECT_TRUE(slow.closed(6s));
    EXPECT_EQ(slow.drain(100ms), "");
    auto waited = Clock::now() - begin;
    EXPECT_GE(waited, 1500ms);
    EXPECT_LE(waited, 3500ms);
    EXPECT_TRUE(logged("tcp client took too long. Made it to byte: 100"));

    // The server goes on serving.
    Conn next = Conn::local();
    next.sendCode(LIB_ETA);
    EXPECT_EQ(next.read(18), kNotSupportedQuery);
}

// Clients that never read their replies, never send their ident or stop half
// way through their record hold up nobody: a local client beside them is
// answered at once, and each of them is dropped at its own deadline.
TEST_F(ProtocolTest, SlowAndHostileClientsHoldUpNobody)
{
    startShop();
    ASSERT_GT(daemon_, 0);
    const int each = 10;
    const transaction shop = request(kShop);
    const std::string halfRecord =
        std::string(1, static_cast<char>(LIB_TRANSMIT)) + std::string(reinterpret_cast<const char *>(&shop), 100);

    std::vector<Conn> silent, half;
    for (int i = 0; i < each; ++i) {
        silent.push_back(Conn::tcp());
        half.push_back(Conn::tcpIdent());
        half.back().send(halfRecord);
    }
    // Estimated-wait requests without pause, none of the answers read, until
    // the server drops this client or a bound is reached.
    Conn flood = Conn::local();
    const std::string codes(64 * 1024, static_cast<char>(LIB_ETA));
    std::size_t flooded = 0;
    bool floodDropped = false;
    for (auto end = Clock::now() + 5s; !floodDropped && flooded < (1u << 20) && Clock::now() < end;) {
        ssize_t n = ::send(flood.fd(), codes.data(), codes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            flooded += static_cast<std::size_t>(n);
        else if (errno == EAGAIN)
            usleep(10 * 1000);
        else
            floodDropped = true;
    }

    auto begin = Clock::now();
    Conn probe = Conn::local();
    probe.transmit(shop);
    EXPECT_EQ(probe.reply(1s), etaReply(25));
    EXPECT_EQ(probe.read(129, 2s), finishedBlock('S', "APPROVED"));
    EXPECT_LE(Clock::now() - begin, 2s);

    EXPECT_TRUE(floodDropped || flood.closed(3s)) << flooded << " bytes sent";
    for (Conn &c : half)
        EXPECT_TRUE(c.closed(4s));
    for (Conn &c : silent)
        EXPECT_TRUE(c.closed(7s));
    EXPECT_TRUE(loggedTimes("tcp client took too long. Made it to byte: 100", each));
    EXPECT_TRUE(loggedTimes("Did not receive ident string", each));
    EXPECT_TRUE(sandbox().alive(daemon_));
}

// Every one of a burst of TCP clients that connect at once is greeted: none
// is left with a connection it believes open and no greeting. Connections
// that then send no request, TCP or local, are dropped after 15 seconds, so
// idle ones cannot fill the server's descriptors.
TEST_F(ProtocolTest, BurstOfTcpClientsIsGreetedAndIdleConnectionsAreDropped)
{
    startShop();
    ASSERT_GT(daemon_, 0);
    auto begin = Clock::now();
    Conn idle = Conn::local();

    const std::size_t count = 300;
    std::vector<Conn> burst;
    for (std::size_t i = 0; i < count; ++i) {
        burst.push_back(Conn::tcp(kPort, 0ms));
        ASSERT_TRUE(burst.back().ok()) << i;
    }
    std::vector<std::string> got(count);
    std::size_t greeted = 0;
    for (auto end = Clock::now() + 10s; greeted < count && Clock::now() < end;) {
        std::vector<pollfd> ready;
        for (std::size_t i = 0; i < count; ++i)
            if (got[i].size() < 39)
                ready.push_back({burst[i].fd(), POLLIN, 0});
        if (poll(ready.data(), ready.size(), 100) <= 0)
            continue;
        for (std::size_t i = 0; i < count; ++i) {
            if (got[i].size() >= 39)
                continue;
            char buf[39];
            ssize_t n = recv(burst[i].fd(), buf, 39 - got[i].size(), MSG_DONTWAIT);
            if (n > 0)
                got[i].append(buf, static_cast<std::size_t>(n));
            if (got[i].size() == 39) {
                EXPECT_EQ(got[i], kGreeting);
                burst[i].send(kGreeting);
                ++greeted;
            }
        }
    }
    EXPECT_EQ(greeted, count);

    EXPECT_FALSE(idle.closed(13s));
    EXPECT_TRUE(idle.closed(5s));
    EXPECT_LE(Clock::now() - begin, 18s);
    std::size_t closed = 0;
    for (Conn &c : burst)
        closed += c.closed(Clock::now() < begin + 20s ? 3s : 100ms);
    EXPECT_EQ(closed, count);
    EXPECT_TRUE(loggedTimes("tcp client took too long to send command", static_cast<int>(count) + 1));

    // The server goes on serving.
    Conn next = Conn::local();
    next.sendCode(LIB_ETA);
    EXPECT_EQ(next.read(18), kNotSupportedQuery);
}

TEST_F(ProtocolTest, LocalClientIsRefusedWhenTheSocketPathIsNotTheServers)
{
    startShop();
    ASSERT_GT(daemon_, 0);
    // A second name for the listening socket, to reach it while "/dev/tolvane"
    // is something else. The daemon is stopped while the scene is set, so that
    // it accepts the connection only afterwards.
    ASSERT_EQ(link("/dev/tolvane", "/dev/tolvane.alt"), 0);

    ASSERT_TRUE(sandbox().signal(daemon_, SIGSTOP));
    Conn plain = Conn::local("/dev/tolvane.alt");
    ASSERT_TRUE(plain.ok());
    sandbox().remove("/dev/tolvane");
    sandbox().writeFile("/dev/tolvane", "not a socket\n");
    ASSERT_TRUE(sandbox().signal(daemon_, SIGCONT));
    EXPECT_TRUE(plain.closed(3s));
    EXPECT_TRUE(logged("Local client tried to connect via NON-UNIX socket:/dev/tolvane"));

    ASSERT_TRUE(sandbox().signal(daemon_, SIGSTOP));
    Conn missing = Conn::local("/dev/tolvane.alt");
    ASSERT_TRUE(missing.ok());
    sandbox().remove("/dev/tolvane");
    ASSERT_TRUE(sandbox().signal(daemon_, SIGCONT));
    EXPECT_TRUE(missing.closed(3s));
    EXPECT_TRUE(logged("Local client tried to connect via incorrect UNIX socket:/dev/tolvane"));
    EXPECT_TRUE(sandbox().alive(daemon_));
}

// More idle local connections than the daemon has descriptors, each opened
// again as soon as the daemon drops it: new clients are still served, the
// oldest idle connections make room for them, clients with a request in
// service or queued are never dropped, and the shedding is logged with counts
// at most once a second.
TEST_F(ProtocolTest, IdleConnectionsMakeRoomWhenTheDescriptorsAreFull)
{
    // The daemon watches at most FD_SETSIZE descriptors; the test holds more.
    const int holders = FD_SETSIZE + 64;
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < static_cast<rlim_t>(holders + 256))
        GTEST_SKIP() << "the descriptor limit is too low";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    script(kShop, "gate g\napprove\n");
    int gateFd = gate("g");
    startShop();
    ASSERT_GT(daemon_, 0);
    Conn inService = Conn::local(), queued = Conn::local();
    inService.transmit(request(kShop, CMD_REFUND, "101"));
    EXPECT_EQ(inService.reply(), etaReply(25));
    ASSERT_TRUE(logged("testplug: shop C 101", 10s));
    queued.transmit(request(kShop, CMD_REFUND, "102"));
    EXPECT_EQ(queued.reply(), etaReply(25));

    auto opened = Clock::now();
    std::vector<Conn> held(holders);
    for (Conn &c : held) {
        c = Conn::local();
        ASSERT_TRUE(c.ok());
    }
    auto begin = Clock::now();
    int served = 0, newcomers = 0, reopened = 0;
    for (auto next = begin; Clock::now() < begin + 4s;) {
        // Every held connection the daemon dropped is opened again at once.
        std::vector<pollfd> polls;
        for (Conn &c : held)
            polls.push_back({c.fd(), POLLIN, 0});
        if (poll(polls.data(), polls.size(), 10) > 0)
            for (std::size_t i = 0; i < held.size(); ++i)
                if (polls[i].revents != 0) {
                    held[i] = Conn::local();
                    ++reopened;
                }
        if (Clock::now() >= next) {
            next += 200ms;
            ++newcomers;
            Conn c = Conn::local();
            c.sendCode(LIB_ETA);
            served += c.read(18, 2s) == kNotSupportedQuery;
        }
    }
    EXPECT_EQ(served, newcomers);
    EXPECT_GT(reopened, 0) << "the descriptors never filled";
    held.clear();
    auto shedding = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - opened).count();

    // The two requests were never dropped, and the idle connections made room.
    EXPECT_EQ(inService.drain(100ms), "");
    EXPECT_FALSE(inService.sawEnd());
    EXPECT_EQ(queued.drain(100ms), "");
    EXPECT_FALSE(queued.sawEnd());
    ASSERT_EQ(write(gateFd, "xx", 2), 2);
    EXPECT_EQ(inService.read(129, 10s), finishedBlock('S', "APPROVED"));
    EXPECT_EQ(queued.read(129, 10s), finishedBlock('S', "APPROVED"));

    // The drops of the last second are logged within the next one: waited for.
    int lines = 0, dropped = 0, refused = 0;
    auto count = [&](const std::vector<LogLine> &logged) {
        lines = dropped = refused = 0;
        for (const LogLine &line : logged) {
            int d = 0, r = 0;
            if (line.pid == daemon_ &&
                std::sscanf(line.message.c_str(),
                            "Descriptors full: %d idle connections dropped, %d new connections refused", &d, &r) == 2) {
                ++lines;
                dropped += d;
                refused += r;
            }
        }
        return dropped >= reopened;
    };
    EXPECT_TRUE(sandbox().waitForLines(count, 10s));
    EXPECT_EQ(refused, 0);
    EXPECT_GE(dropped, reopened);
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, shedding + 2) << "more than one line a second";
    EXPECT_TRUE(sandbox().alive(daemon_));
}

// Requests that the client library would not send, raw from a client: a field
// that would corrupt the merchant's books is refused at once with a cancel;
// nothing reaches a device or the host, and the logs and totals stay as they
// were. Requests the library can send pass as before.
TEST_F(ProtocolTest, FieldsThatWouldCorruptTheBooksAreRefused)
{
    startShop();
    ASSERT_GT(daemon_, 0);
    const std::string files[] = {std::string(kWork) + "/shop.testp.success", std::string(kWork) + "/shop.testp.errors",
                                 std::string(kWork) + "/shop.testp.totals"};
    // The device makes the merchant's files when it starts, the totals last:
    // ready once they hold their first batch number.
    auto totalsReady = [&] {
        std::optional<std::string> t = sandbox().readFile(files[2]);
        return t && t->size() == sizeof(totals) && *t != std::string(sizeof(totals), '\0');
    };
    for (int i = 0; i < 500 && !totalsReady(); ++i)
        usleep(10 * 1000);
    ASSERT_TRUE(totalsReady());
    auto books = [&] {
        std::vector<std::optional<std::string>> out;
        for (const std::string &f : files)
            out.push_back(sandbox().readFile(f));
        return out;
    };
    const auto before = books();

    struct Case {
        const char *what;
        char command;
        std::string amount;
        int ctype;
        std::string position;
        std::string reason;
        std::string log;
    };
    const Case cases[] = {
        {"an amount with a comma and a line feed", CMD_SALE, "12,3\n4", ccard_type_visa, "", "Invalid amount",
         "Invalid amount(12,3\\n4)"},
        {"an amount with letters", CMD_REFUND, "12ab", ccard_type_visa, "", "Invalid amount", "Invalid amount(12ab)"},
        {"no amount", CMD_VOUCH, "", ccard_type_visa, "", "Invalid amount", "Invalid amount()"},
        {"an amount of 11 digits", CMD_SALE, "12345678901", ccard_type_visa, "", "Amount too large",
         "Amount too large(12345678901)"},
        {"one cent more than the totals hold", CMD_REFUND, "2147483648", ccard_type_visa, "", "Amount too large",
         "Amount too large(2147483648)"},
        {"card type 200", CMD_SALE, "1000", 200, "", "Invalid card type", "Invalid card type(200)"},
        {"card type 9 on a reserve", CMD_RESERVE, "1000", 9, "", "Invalid card type", "Invalid card type(9)"},
        {"a void of position x", CMD_VOID, "", 0, "x", "Invalid position", "Invalid position(x)"},
        {"a void without a position", CMD_VOID, "", 0, "", "Invalid position", "Invalid position()"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        transaction t = request(kShop, c.command, "");
        std::memcpy(t.amount, c.amount.data(), c.amount.size());
        t.ctype = static_cast<char>(c.ctype);
        std::memcpy(t.position, c.position.data(), c.position.size());
        Conn conn = Conn::local();
        conn.transmit(t);
        EXPECT_EQ(conn.drain(3s), cancelReply(c.reason));
        EXPECT_TRUE(conn.sawEnd());
        EXPECT_TRUE(logged(c.log)) << c.log;
    }

    // What the library sends passes: a void carries no amount and whatever
    // card type (its device refuses it, the log being empty) ...
    transaction theVoid = request(kShop, CMD_VOID, "");
    theVoid.ctype = static_cast<char>(200);
    std::strcpy(theVoid.position, "0");
    Conn v = Conn::local();
    v.transmit(theVoid);
    EXPECT_EQ(v.reply(), etaReply(25));
    EXPECT_EQ(v.read(129, 10s), finishedBlock('F', "No transactions to void in success log"));
    EXPECT_EQ(books(), before);
    // ... and the largest amount the totals hold is taken.
    Conn most = Conn::local();
    most.transmit(request(kShop, CMD_REFUND, "2147483647"));
    EXPECT_EQ(most.reply(), etaReply(25));
    EXPECT_EQ(most.read(129, 10s), finishedBlock('S', "APPROVED"));

    // The host was called for that one alone.
    std::vector<std::string> calls;
    for (const std::string &m : sandbox().messages())
        if (m.rfind("testplug: ", 0) == 0)
            calls.push_back(m);
    EXPECT_EQ(calls, std::vector<std::string>{"testplug: shop C 2147483647"});
    EXPECT_TRUE(sandbox().alive(daemon_));
}

// A card number typed into the merchant field does not reach the log in clear.
TEST_F(ProtocolTest, CardNumberInTheMerchantFieldIsMaskedInTheLog)
{
    startShop();
    ASSERT_GT(daemon_, 0);
    const struct {
        const char *merchant, *shown, *hidden;
    } cases[] = {
        {"5555555555554444", "555555******4444", "5555555555554444"},
        {"5555\t5555\t5555\t4444", "5555\\t55**\\t****\\t4444", "5555\\t5555\\t5555\\t4444"},
        {"4111 - 1111 - 1111 - 1111", "4111 - 11** - **** - 1111", "1111 - 1111 - 1111"},
        {"4111  1111  1111  1111", "4111  11**  ****  1111", "1111  1111  1111"},
        // A client's field is masked as the client library reads a card
        // number, whatever stands between its digits, line breaks too.
        {"4111-1111-1111-1111\r\n1250", "4111-11**-****-****\\r\\n1250", "1111-1111-1111"},
        {"4111\n1111\n1111\n1111", "4111\\n11**\\n****\\n1111", "1111\\n1111\\n1111"},
        {"5105\r\n1051\r\n0510\r\n5100", "5105\\r\\n10**\\r\\n****\\r\\n5100", "1051\\r\\n0510"},
        {"4111\n1111\n1111\n1112", "4111\\n11**\\n****\\n1112", "1111\\n1111\\n1111"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.shown);
        Conn c = Conn::local();
        c.transmit(request(k.merchant));
        EXPECT_EQ(c.drain(3s), cancelReply("Invalid merchant or clearing house"));
        EXPECT_TRUE(logged(std::string("Invalid merchant or clearing house(") + k.shown + ")"));
        for (const std::string &m : sandbox().messages())
            EXPECT_EQ(m.find(k.hidden), std::string::npos) << m;
    }
}

} // namespace
