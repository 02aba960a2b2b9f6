// libcalvora's settle: the 70 record, the RJE records and their blocks, the
// host's acknowledgements and verdicts, restarts, the "/tmp" copies and the
// success log as it is read.
#include "calvora_fixture.h"

#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <set>

extern char **environ;

using namespace calvoratest;
using namespace std::string_literals;

namespace {

constexpr time_t k2005 = 1118843100;  // 2005-06-15 13:45 UTC
constexpr time_t k1999 = 946684770;   // 1999-12-31 23:59 UTC
constexpr long kRecordTime = 1118000000;  // 2005-06-05 (MMDD 0605)

time_t fixedClock = k2005;

}  // namespace

// The clock of the 70 record: the plug-in binds to this program's time()
// ahead of the C library's, as it binds to the configuration tables.
extern "C" time_t time(time_t *t)
{
    if (t)
        *t = fixedClock;
    return fixedClock;
}

// The drain of the line. A serial line's drain waits while the modem holds
// the output back, which a pty cannot show: its drain returns at once. The
// drain call numbered drainHeld (from 1, counted in drainCalls) blocks for a
// second instead, ended early by a signal, or fails with EIO when drainFails.
namespace {
int drainCalls = 0;
int drainHeld = 0;
bool drainFails = false;
}  // namespace

extern "C" int tcdrain(int fd)
{
    if (++drainCalls != drainHeld)
        return ioctl(fd, TCSBRK, 1);
    if (drainFails) {
        errno = EIO;
        return -1;
    }
    const timespec held{1, 0};
    return ppoll(nullptr, 0, &held, nullptr) < 0 ? -1 : 0;
}

namespace {

// One success-log record of 22 fields, as Log writes it.
std::string logLine(char code, const std::string &card, const std::string &amount, int number,
                    const std::string &auth, long when = kRecordTime)
{
    std::ostringstream s;
    s << "ttyS1,shop,N,S," << code << ',' << card << ",1299," << amount << ',' << when << ',' << number << ','
      << auth << ",,,,,,,,,,C," << 100 + number << '\n';
    return s.str();
}

// The RJE record the host must receive for the configuration below.
std::string rje(const char *kind, const std::string &card16, const char *mmdd, const std::string &amount8,
                const std::string &number4, const std::string &auth6)
{
    return "93\x1c" "123456789" "12" "QUAL1"s + kind + card16 + mmdd + amount8 + number4 + "0000" + auth6;
}

// A host that runs the whole close and records what it received. Each pass
// ends with the verdict of `verdicts` in turn, or with a NAK after the last
// block for the passes listed in `nakPasses`.
struct SettleHost {
    int expected = 0;
    std::vector<std::string> verdicts{"ZC"};
    std::set<std::size_t> damaged;  // verdicts sent with a wrong block check
    std::set<int> nakPasses;

    std::vector<std::string> seventies;                          // every 70 record received
    std::vector<std::vector<std::vector<std::string>>> passes;  // pass, block, record
    std::string afterVerdict;                                    // what followed a "ZC"

    static std::vector<std::string> blockBody(Host &h)
    {
        std::vector<std::string> records;
        unsigned char check = 0;
        for (;;) {
            char c = h.byte();
            if (c == ETX) {
                check ^= ETX;
                if (static_cast<unsigned char>(h.byte()) != check)
                    throw std::runtime_error("host: wrong block check");
                return records;
            }
            std::string r = c + h.bytes(62);
            for (unsigned char b : r)
                check ^= b;
            records.push_back(r);
        }
    }

    void play(Host &h)
    {
        h.send(std::string(1, ENQ));
        std::size_t verdict = 0;
        int zx = 0;
        for (;;) {
            seventies.push_back(h.message());
            h.send(ack("ZX"));
            for (;;) {
                std::vector<std::vector<std::string>> blocks;
                if (h.byte() != STX)
                    throw std::runtime_error("host: no STX before a block");
                int total = 0;
                for (;;) {
                    blocks.push_back(blockBody(h));
                    total += static_cast<int>(blocks.back().size());
                    if (total >= expected)
                        break;
                    h.send(ack("ZX"));
                    if (h.byte() != STX)
                        throw std::runtime_error("host: no STX after a block's ZX");
                }
                passes.push_back(blocks);
                if (nakPasses.count(static_cast<int>(passes.size()) - 1)) {
                    h.send(std::string(1, NAK));
                    break;  // the 70 record comes again
                }
                h.send(ack("ZX"));
                seventies.push_back(h.message());
                const bool good = !damaged.count(verdict);
                const std::string v = verdict < verdicts.size() ? verdicts[verdict++] : "ZX";
                h.send(ack(v.c_str(), good));
                if (v != "ZX") {
                    int c = h.tryByte(500);
                    if (c >= 0)
                        afterVerdict += static_cast<char>(c);
                    return;
                }
                if (++zx == 2)
                    return;  // the second "ZX" ends the close
            }
        }
    }
};

class CalvoraSettle : public LineTest {
protected:
    void SetUp() override
    {
        LineTest::SetUp();
        auto &m = merchant();
        m["merchant number"] = "123456789";
        m["serial number"] = "12";
        m["qual code"] = "QUAL1";
        fixedClock = k2005;
        for (const char *f : {"/tmp/calvora.settle70", "/tmp/calvora.settlerje", "/tmp/calvora.settlere70"})
            unlink(f);
        log_fd_ = open("/tmp/shop.calvora.success", O_RDWR | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(log_fd_, 0);
    }

    void TearDown() override
    {
        close(log_fd_);
        unlink("/tmp/shop.calvora.success");
        LineTest::TearDown();
    }

    void writeLog(const std::string &text)
    {
        ASSERT_EQ(ftruncate(log_fd_, 0), 0);
        ASSERT_EQ(pwrite(log_fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        // The device's writers keep the offset at the end; the plug-in must not rely on it.
        lseek(log_fd_, 0, SEEK_END);
    }

    // n sale lines, with a voided line before every fifth.
    void writeSales(int n)
    {
        std::string text;
        for (int i = 0; i < n; ++i) {
            if (i % 5 == 0)
                text += logLine('D', "4111111111111111", "777", 900 + i, "VOIDED");
            text += logLine('B', "4111111111111111", std::to_string(100 + i), i, "AUTH" + std::to_string(i % 10));
        }
        writeLog(text);
        totals_.sale_count = n;
        totals_.sale_total = 12345;
    }

    int settle(SettleHost &host)
    {
        return call(plugin().settle, [&](Host &h) { host.play(h); }, log_fd_);
    }

    // A host that stops after the 70 record's "ZX" and collects what comes.
    int settleUntilQuiet(std::string *rest = nullptr)
    {
        return call(
            plugin().settle,
            [&](Host &h) {
                h.send(std::string(1, ENQ));
                h.message();
                h.send(ack("ZX"));
                std::string got;
                for (int c; (c = h.tryByte(300)) >= 0;)
                    got += static_cast<char>(c);
                if (rest)
                    *rest = got;
            },
            log_fd_);
    }

    static std::string record70(const char *stamp, const char *counts)
    {
        return frame("93\x1c" "123456789" "12" "QUAL1" "70" "00000"s + stamp + counts + "00000000000");
    }

    int log_fd_ = -1;
};

// The host of a one-sale close, up to the 70 record sent after the upload:
// what is left is its verdict.
void toTheVerdict(Host &h)
{
    h.send(std::string(1, ENQ));
    h.message();
    h.send(ack("ZX"));
    h.bytes(1 + 63 + 2);
    h.send(ack("ZX"));
    h.message();
}

TEST_F(CalvoraSettle, SaleAndRefundInOneBlockByteForByte)
{
    writeLog(logLine('B', "378282246310005", "1995", 42, "A7X204") +
             logLine('C', "4111111111111111", "500", 43, "      "));
    totals_.sale_count = 1;
    totals_.sale_total = 12345;
    totals_.return_count = 1;
    totals_.return_total = 500;

    SettleHost host;
    host.expected = 2;
    const int r = settle(host);
    EXPECT_EQ(hostError_, "");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(replyText(), "Settled successfully");

    const std::string r70 = record70("0506151345", "001" "00012345" "001" "00000500");
    ASSERT_EQ(r70.size(), 72u);
    EXPECT_EQ(host.seventies, (std::vector<std::string>{r70, r70}));
    const std::string sale = rje("05", "0378282246310005", "0605", "00001995", "0042", "A7X204");
    const std::string refund = rje("06", "4111111111111111", "0605", "00000500", "0043", "      ");
    ASSERT_EQ(sale.size(), 63u);
    ASSERT_EQ(host.passes.size(), 1u);
    EXPECT_EQ(host.passes[0], (std::vector<std::vector<std::string>>{{sale, refund}}));
    EXPECT_EQ(host.afterVerdict, std::string(1, ACK));

    EXPECT_EQ(readFile("/tmp/calvora.settle70"), r70);
    EXPECT_EQ(readFile("/tmp/calvora.settlere70"), r70);
    EXPECT_EQ(readFile("/tmp/calvora.settlerje"), sale + refund);
    for (const char *f : {"/tmp/calvora.settle70", "/tmp/calvora.settlerje", "/tmp/calvora.settlere70"})
        EXPECT_EQ(modeOf(f), 0600u) << f;

    const int check1 = static_cast<unsigned char>(xorOf(sale));
    const int check2 = static_cast<unsigned char>(xorOf(sale) ^ xorOf(refund));
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "Wrote 1st 70 record. 72 bytes",
                        "got proper ZX acknowledgement",
                        "2 transactions to log",
                        "lrctemp=" + std::to_string(check1) + ".Sending transaction 0, size:63",
                        "lrctemp=" + std::to_string(check2) + ".Sending transaction 1, size:63",
                        "Done RJE blocks. Sending last ETX and LRC",
                    }));
}

TEST_F(CalvoraSettle, RecordFields)
{
    const struct {
        std::string line;
        std::string record;  // empty: the close fails with "Problem creating RJE"
    } cases[] = {
        {logLine('B', "4111 1111-1111 1111", "1", 7, "AB"),
         rje("05", "4111111111111111", "0605", "00000001", "0007", "AB\0\0\0\0"s)},
        // As the client library lets it be typed: 25 characters, 16 digits.
        {logLine('C', "4111 - 1111 - 1111 - 1111", "2", 8, "      "),
         rje("06", "4111111111111111", "0605", "00000002", "0008", "      ")},
        // The whole width of the client's field, which a client without the
        // library may fill to the last byte.
        {logLine('B', "4111 -- 1111 -- 1111 -- 1111 -- ", "3", 9, "A"),
         rje("05", "4111111111111111", "0605", "00000003", "0009", "A\0\0\0\0\0"s)},
        {logLine('B', "4111111111111", "99999999", 12345, "ABCDEFGH"),
         rje("05", "0004111111111111", "0605", "99999999", "1234", "ABCDEF")},
        {logLine('C', "4111111111111111", "", 0, "      ", 946684770),
         rje("06", "4111111111111111", "1231", "00000000", "0000", "      ")},
        {logLine('B', "41111111111111112", "1", 1, "A"), ""},
        {logLine('B', "4111111111111111", "123456789", 1, "A"), ""},
        {logLine('B', "4111-1111-1111-1111-1111", "1", 1, "A"), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        writeLog(c.line);
        totals_.sale_count = 1;
        SettleHost host;
        host.expected = 1;
        std::string rest;
        if (c.record.empty()) {
            EXPECT_EQ(settleUntilQuiet(&rest), -1);
            EXPECT_EQ(replyText(), "Problem creating RJE");
            EXPECT_EQ(rest, std::string(1, STX));
            continue;
        }
        EXPECT_EQ(settle(host), 0);
        EXPECT_EQ(hostError_, "");
        ASSERT_EQ(host.passes.size(), 1u);
        EXPECT_EQ(host.passes[0], (std::vector<std::vector<std::string>>{{c.record}}));
    }
}

TEST_F(CalvoraSettle, VoidedLinesAreSkipped)
{
    writeLog(logLine('D', "4000000000000002", "1", 1, "X") + logLine('B', "4111111111111111", "10", 2, "S1") +
             logLine('D', "4000000000000002", "1", 3, "X") + logLine('C', "4111111111111111", "20", 4, "      ") +
             logLine('B', "4111111111111111", "30", 5, "S2") + logLine('D', "4000000000000002", "1", 6, "X"));
    totals_.sale_count = 2;
    totals_.return_count = 1;
    SettleHost host;
    host.expected = 3;
    EXPECT_EQ(settle(host), 0);
    EXPECT_EQ(hostError_, "");
    ASSERT_EQ(host.passes.size(), 1u);
    ASSERT_EQ(host.passes[0].size(), 1u);
    const auto &records = host.passes[0][0];
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].substr(19, 2) + records[1].substr(19, 2) + records[2].substr(19, 2), "050605");
    EXPECT_EQ(records[2].substr(41, 8), "00000030");
    EXPECT_EQ(countLog("Not sale or refund, skipping"), 2);
}

TEST_F(CalvoraSettle, BlocksOfSeventeenThenEighteen)
{
    const struct {
        int records;
        std::vector<std::size_t> blocks;
    } cases[] = {{17, {17}}, {18, {17, 1}}, {35, {17, 18}}, {36, {17, 18, 1}}};
    fixedClock = k1999;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.records);
        writeSales(c.records);
        SettleHost host;
        host.expected = c.records;
        EXPECT_EQ(settle(host), 0);
        EXPECT_EQ(hostError_, "");
        ASSERT_EQ(host.passes.size(), 1u);
        std::vector<std::size_t> sizes;
        int number = 0;
        for (const auto &block : host.passes[0]) {
            sizes.push_back(block.size());
            for (const auto &record : block) {
                char expect[16];
                std::snprintf(expect, sizeof expect, "%04d", number++);
                EXPECT_EQ(record.substr(49, 4), expect);
            }
        }
        EXPECT_EQ(sizes, c.blocks);
        char counts[16];
        std::snprintf(counts, sizeof counts, "%03d", c.records);
        EXPECT_EQ(host.seventies.at(0), record70("9912312359", (counts + "00012345"s + "000" + "00000000").c_str()));
        EXPECT_EQ(readFile("/tmp/calvora.settlerje").size(), 63u * static_cast<std::size_t>(c.records));
    }
}

TEST_F(CalvoraSettle, NakAfterTheLastBlockRestartsFromThe70Record)
{
    writeSales(3);
    SettleHost host;
    host.expected = 3;
    host.nakPasses = {0};
    EXPECT_EQ(settle(host), 0);
    EXPECT_EQ(hostError_, "");
    ASSERT_EQ(host.passes.size(), 2u);
    EXPECT_EQ(host.passes[0], host.passes[1]);
    ASSERT_EQ(host.seventies.size(), 3u);
    EXPECT_EQ(host.seventies[0], host.seventies[1]);
    EXPECT_EQ(countLog("Wrote 1st 70 record. 72 bytes"), 2);
    EXPECT_EQ(replyText(), "Settled successfully");
}

// A "ZX" verdict, its block check right or wrong, closes nothing: the first
// asks for one more pass, the second ends the close.
TEST_F(CalvoraSettle, ZxVerdicts)
{
    writeSales(2);
    const struct {
        const char *name;
        std::vector<std::string> verdicts;
        std::set<std::size_t> damaged;
        std::set<int> nakPasses;
        int result;
        std::size_t passes;
        const char *text;
    } cases[] = {
        {"ZX, then ZC", {"ZX", "ZC"}, {}, {}, 0, 2, "Settled successfully"},
        {"a damaged ZX, then ZC", {"ZX", "ZC"}, {0}, {}, 0, 2, "Settled successfully"},
        {"ZX twice", {"ZX", "ZX"}, {}, {}, -1, 2, "Totals mismatch during close procedure (tried twice)"},
        {"ZX, then a damaged ZX", {"ZX", "ZX"}, {1}, {}, -1, 2, "Totals mismatch during close procedure (tried twice)"},
        {"ZX, a NAK restart, ZX", {"ZX", "ZX"}, {}, {1}, -1, 3, "Totals mismatch during close procedure (tried twice)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seg_.reply_code = 'F';
        SettleHost host;
        host.expected = 2;
        host.verdicts = c.verdicts;
        host.damaged = c.damaged;
        host.nakPasses = c.nakPasses;
        EXPECT_EQ(settle(host), c.result);
        EXPECT_EQ(hostError_, "");
        EXPECT_EQ(host.passes.size(), c.passes);
        EXPECT_EQ(host.seventies.size(), c.passes + 1);
        EXPECT_EQ(replyText(), c.text);
        EXPECT_EQ(seg_.reply_code, c.result == 0 ? 'S' : 'F');
        EXPECT_EQ(host.afterVerdict, c.result == 0 ? std::string(1, ACK) : "");
    }
}

// The 70 record after the upload goes only while the close's limit leaves
// time for its write, its drain and the verdict (80 s); with less, the host
// hears nothing that would close the batch.
TEST_F(CalvoraSettle, Last70RecordGoesOnlyWithTimeForItsDrainAndTheVerdict)
{
    writeSales(1);
    seg_.request.command = CMD_SETTLE;  // the close's limit is the one that counts
    const struct {
        const char *limit;
        int result;
        std::size_t seventies;
        const char *text;
    } cases[] = {
        {"75", -1, 1, "Problems resending 70 record"},
        {"90", 0, 2, "Settled successfully"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("batch close limit ") + c.limit);
        config::GlobalConfigMap_["batch close limit"] = c.limit;
        seg_.reply_code = 'F';
        SettleHost host;
        host.expected = 1;
        EXPECT_EQ(settle(host), c.result);
        EXPECT_EQ(host.seventies.size(), c.seventies);
        EXPECT_EQ(replyText(), c.text);
        EXPECT_EQ(seg_.reply_code, c.result == 0 ? 'S' : 'F');
        EXPECT_EQ(countLog("70 record not sent again: too little time left for the verdict"), c.result == 0 ? 0 : 1);
    }
    config::GlobalConfigMap_.erase("batch close limit");
}

TEST_F(CalvoraSettle, VerdictAndAcknowledgementFaults)
{
    writeSales(1);
    const struct {
        std::string verdict;
        const char *text;
    } verdicts[] = {
        {ack("ZC", false), "MainFrame ZC LRC error"},
        {ack("QQ"), "MainFrame response error"},
    };
    for (const auto &v : verdicts) {
        SCOPED_TRACE(v.text);
        std::string after;
        const int r = call(
            plugin().settle,
            [&](Host &h) {
                toTheVerdict(h);
                h.send(v.verdict);
                for (int c; (c = h.tryByte(300)) >= 0;)
                    after += static_cast<char>(c);
            },
            log_fd_);
        EXPECT_EQ(hostError_, "");
        EXPECT_EQ(r, -1);
        EXPECT_EQ(replyText(), v.text);
        EXPECT_EQ(after, "") << "no ACK, no upload after a refused verdict";
    }

    const struct {
        std::string answer;
        const char *text;
    } firstAcks[] = {
        {ack("ZC"), "MainFrame response error"},
        {ack("ZX", false), "MainFrame ZX LRC error"},
    };
    for (const auto &a : firstAcks) {
        SCOPED_TRACE(a.text);
        const int r = call(
            plugin().settle,
            [&](Host &h) {
                h.send(std::string(1, ENQ));
                h.message();
                h.send(a.answer);
            },
            log_fd_);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(replyText(), a.text);
        EXPECT_EQ(countLog(a.text), 1);
    }
}

// "ZC" is the host's acceptance: the close is recorded as accepted whatever
// becomes of our ACK. A client that leaves while the ACK is held up does not
// break it, and an ACK the line never takes is logged, not a failed close.
TEST_F(CalvoraSettle, AcceptedCloseStandsWhateverBecomesOfTheAck)
{
    writeSales(1);
    for (const bool lineComesBack : {true, false}) {
        SCOPED_TRACE(lineComesBack ? "the line takes the ACK late" : "the ACK is never taken");
        std::string after;
        const int r = call(
            plugin().settle,
            [&](Host &h) {
                toTheVerdict(h);
                tcflow(slave_, TCOOFF);
                h.send(ack("ZC"));
                for (int i = 0; i < 3; ++i) {  // the client goes away under the ACK
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    pthread_kill(mainThread_, SIGUSR1);
                }
                if (lineComesBack)
                    tcflow(slave_, TCOON);
                for (int c; (c = h.tryByte(300)) >= 0;)
                    after += static_cast<char>(c);
            },
            log_fd_);
        tcflow(slave_, TCOON);
        tcflush(master_, TCIOFLUSH);
        EXPECT_EQ(hostError_, "");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(seg_.reply_code, 'S');
        EXPECT_EQ(replyText(), "Settled successfully");
        EXPECT_EQ(after, lineComesBack ? std::string(1, ACK) : "");
        EXPECT_EQ(countLog("Error writing last ACK"), lineComesBack ? 0 : 1);
        EXPECT_LT(elapsed_, 6.0);
        seg_.cancel_flag = 0;
        seg_.reply_code = 'F';
    }
}

// The 70 record after the upload asks the host to close: a client leaving
// then does not abandon a close the host may already have made, nor does a
// drain of that record that the client's leaving lands in or that fails.
TEST_F(CalvoraSettle, ClientLeavingAfterTheSecond70RecordStillReadsTheVerdict)
{
    writeSales(1);
    const struct {
        const char *name;
        int held;  // the drain held: the 70 record's is the second
        bool fails;
    } cases[] = {
        {"the client leaves before the verdict", 0, false},
        {"the client leaves during the drain", 2, false},
        {"the drain fails", 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        drainCalls = 0;
        drainHeld = c.held;
        drainFails = c.fails;
        const int r = call(
            plugin().settle,
            [&](Host &h) {
                toTheVerdict(h);
                for (int i = 0; i < 3; ++i) {  // the client goes away before the verdict
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    pthread_kill(mainThread_, SIGUSR1);
                }
                h.send(ack("ZC"));
                h.byte();
            },
            log_fd_);
        drainHeld = 0;
        EXPECT_EQ(hostError_, "");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(seg_.reply_code, 'S');
        EXPECT_EQ(replyText(), "Settled successfully");
        EXPECT_EQ(countLog("Problems resending 70 record"), c.fails ? 1 : 0);
        seg_.cancel_flag = 0;
        seg_.reply_code = 'F';
    }
}

TEST_F(CalvoraSettle, NakAfterThe70RecordAndStrayBytes)
{
    writeSales(1);
    std::vector<std::string> seventies;
    const int r = call(
        plugin().settle,
        [&](Host &h) {
            h.send("ab"s + ENQ);  // before the invitation: dropped without a log line
            seventies.push_back(h.message());
            h.send(std::string(1, NAK));
            seventies.push_back(h.message());
            h.send("x" + ack("ZX"));
            h.bytes(1 + 63 + 2);
            h.send(ack("ZX"));
            h.message();
            h.send(ack("ZC"));
            h.byte();
        },
        log_fd_);
    EXPECT_EQ(hostError_, "");
    EXPECT_EQ(r, 0);
    ASSERT_EQ(seventies.size(), 2u);
    EXPECT_EQ(seventies[0], seventies[1]);
    const std::vector<std::string> head(log_.begin(), log_.begin() + std::min<std::size_t>(5, log_.size()));
    EXPECT_EQ(head, (std::vector<std::string>{"Wrote 1st 70 record. 72 bytes", "received NAK",
                                              "Wrote 1st 70 record. 72 bytes", "Received 120",
                                              "got proper ZX acknowledgement"}));
}

TEST_F(CalvoraSettle, SuccessLogEndsAndTooLongLines)
{
    const struct {
        std::string log;
        int count;
        const char *text;
    } cases[] = {
        {logLine('B', "4111111111111111", "1", 1, "A") + "ttyS1,shop,N,S,B,4111111111111111,1299,2", 2,
         "End of success log reached"},
        {logLine('B', "4111111111111111", "1", 1, "A"), 2, "End of success log reached"},
        {std::string(300, 'x') + "\n", 1, "Bad success file - line too long"},
        {"ttyS1,shop,N,S,B,4111111111111111\n", 1, "Problem creating RJE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        writeLog(c.log);
        totals_.sale_count = c.count;
        EXPECT_EQ(settleUntilQuiet(), -1);
        EXPECT_EQ(replyText(), c.text);
    }

    // A line of exactly 256 bytes, its newline included, is read whole.
    std::string line = logLine('B', "4111111111111111", "1", 1, "A");
    line.insert(line.size() - 1, std::string(256 - line.size(), '9'));
    ASSERT_EQ(line.size(), 256u);
    writeLog(line);
    totals_.sale_count = 1;
    SettleHost host;
    host.expected = 1;
    EXPECT_EQ(settle(host), 0);
    EXPECT_EQ(hostError_, "");
}

// Anything may stand at a copy's name in the shared /tmp. Each name gets a
// file of the device's own, mode 0600, the close goes on, and nothing
// reaches what stood there.
TEST_F(CalvoraSettle, CopiesReplaceWhateverHeldTheirNames)
{
    writeSales(1);
    std::vector<int> held;  // descriptors on what stood at the names
    auto plantFile = [&](const char *path, uid_t owner) {
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "planted", 7), 7);
        fchmod(fd, 0666);
        ASSERT_EQ(fchown(fd, owner, owner), 0);
        held.push_back(fd);
    };
    const std::function<void()> layouts[] = {
        [&] {
            plantFile("/tmp/calvora.settle70", 4321);  // another user's, open to all
            ASSERT_EQ(mkfifo("/tmp/calvora.settlerje", 0666), 0);
            held.push_back(open("/tmp/calvora.settlerje", O_RDONLY | O_NONBLOCK));
            ASSERT_EQ(symlink("/tmp/victim", "/tmp/calvora.settlere70"), 0);
        },
        [&] { plantFile("/tmp/calvora.settle70", geteuid()); },  // our older copy, open to all
    };
    for (const auto &layout : layouts) {
        for (const char *f : {"/tmp/calvora.settle70", "/tmp/calvora.settlerje", "/tmp/calvora.settlere70"})
            unlink(f);
        held.clear();
        layout();
        SettleHost host;
        host.expected = 1;
        EXPECT_EQ(settle(host), 0);
        EXPECT_EQ(hostError_, "");
        EXPECT_NE(access("/tmp/victim", F_OK), 0) << "the link was followed";
        for (int fd : held) {
            char buf[128];
            const ssize_t n = pread(fd, buf, sizeof buf, 0);
            EXPECT_TRUE(n <= 0 || std::string(buf, static_cast<std::size_t>(n)) == "planted");
            close(fd);
        }
        // Regular files of mode 0600 (a FIFO left at a name would also block
        // the reads below).
        for (const char *f : {"/tmp/calvora.settle70", "/tmp/calvora.settlerje", "/tmp/calvora.settlere70"}) {
            struct stat st {};
            ASSERT_EQ(lstat(f, &st), 0) << f;
            ASSERT_TRUE(S_ISREG(st.st_mode)) << f;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
        }
        EXPECT_EQ(readFile("/tmp/calvora.settle70").size(), 72u);
        EXPECT_EQ(readFile("/tmp/calvora.settlerje").size(), 63u);
        EXPECT_EQ(readFile("/tmp/calvora.settlere70").size(), 72u);
    }
}

TEST_F(CalvoraSettle, ClientGoingAwayWhileABlockIsAcknowledged)
{
    writeSales(20);
    std::string after;
    const int r = call(
        plugin().settle,
        [&](Host &h) {
            h.send(std::string(1, ENQ));
            h.message();
            h.send(ack("ZX"));
            h.bytes(1 + 17 * 63 + 2);  // the first block and its end
            clientGoesAway();
            for (int c; (c = h.tryByte(200)) >= 0;)
                after += static_cast<char>(c);
        },
        log_fd_);
    EXPECT_EQ(hostError_, "");
    EXPECT_EQ(r, -2);
    EXPECT_EQ(replyText(), "Interrupted by client");
    EXPECT_EQ(after, "");
    EXPECT_LT(elapsed_, 5.0);
}

// The upload's writes that fail with -1 whatever stopped them give -2 when
// the client's leaving broke them: the host has closed nothing, and a -1
// would have the device archive and reset the batch all the same. The host
// stops the line before its "ZX", so the next write blocks until the cancel.
TEST_F(CalvoraSettle, ClientGoingAwayDuringAnUploadWrite)
{
    const struct {
        const char *write;
        int sales;
        std::vector<std::size_t> before;  // after the 70 record: a "ZX", then bytes read; the line stops
    } cases[] = {
        {"the first STX of the pass", 1, {}},
        {"the STX after a block's ZX", 18, {1 + 17 * 63 + 2}},
        {"the 70 record sent again", 1, {1 + 63 + 2}},
        {"the STX of the pass after a first ZX verdict", 1, {1 + 63 + 2, 72}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.write);
        writeSales(c.sales);
        seg_.cancel_flag = 0;
        const int r = call(
            plugin().settle,
            [&](Host &h) {
                h.send(std::string(1, ENQ));
                h.message();
                for (std::size_t n : c.before) {
                    h.send(ack("ZX"));
                    h.bytes(n);
                }
                tcflow(slave_, TCOOFF);
                h.send(ack("ZX"));
                clientGoesAway();
            },
            log_fd_);
        tcflow(slave_, TCOON);
        tcflush(master_, TCIOFLUSH);
        tcflush(slave_, TCIOFLUSH);
        EXPECT_EQ(hostError_, "");
        EXPECT_EQ(r, -2);
        EXPECT_EQ(replyText(), "Interrupted by client");
        EXPECT_LT(elapsed_, 5.0);
    }
}

TEST_F(CalvoraSettle, BlockEndRefusedByNak)
{
    writeSales(18);
    const int r = call(
        plugin().settle,
        [&](Host &h) {
            h.send(std::string(1, ENQ));
            h.message();
            h.send(ack("ZX"));
            h.bytes(1 + 17 * 63 + 2);
            h.send(std::string(1, NAK));
        },
        log_fd_);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(replyText(), "Error ending block");
}

// tolvsim playing the calvora host, on a pty linked in the private /tmp;
// the test plays the device: open the line raw, initialise, dial, call the
// plug-in, close the line.
class CalvoraSim : public CalvoraSettle {
protected:
    void start(const std::vector<std::string> &calls)
    {
        std::vector<std::string> args = {TOLV_BIN_DIR "/tolvsim", "--link", kLink, "--host", "calvora",
                                         "--record", kRecord};
        for (const std::string &c : calls) {
            args.push_back("--call");
            args.push_back(c);
        }
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        ASSERT_EQ(posix_spawn(&sim_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string ready;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            ready += c;
        close(out[0]);
        ASSERT_EQ(ready, std::string("ready ") + kLink);
    }

    void TearDown() override
    {
        if (sim_ > 0) {
            kill(sim_, SIGTERM);
            int status = 0;
            waitpid(sim_, &status, 0);
        }
        unlink(kRecord);
        CalvoraSettle::TearDown();
    }

    // Opens and dials the line in place of the fixture's pty.
    bool dial()
    {
        close(slave_);
        slave_ = open(kLink, O_RDWR | O_NOCTTY);
        if (slave_ < 0)
            return false;
        // The simulator puts the line's settings back when it finds the line
        // closed, which it may do only now; raw mode is set after that.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSAFLUSH, &t);
        return command("ATZ\r", "OK") && command("ATDT 5551234\r", "CONNECT");
    }

    // A whole call: dial, the entry function, hang up (close the line).
    int callThroughSim(Entry entry)
    {
        if (!dial())
            return 99;
        const int r = call(entry, nullptr, log_fd_);
        close(slave_);
        slave_ = open("/dev/null", O_RDWR);
        return r;
    }

    std::vector<std::string> recorded() const
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(kRecord));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    static constexpr const char *kLink = "/tmp/ttyC0";
    static constexpr const char *kRecord = "/tmp/calvora-sim.record";

private:
    bool command(const char *text, const char *word)
    {
        if (write(slave_, text, std::strlen(text)) < 0)
            return false;
        std::string answer;
        pollfd p{slave_, POLLIN, 0};
        char c;
        while (poll(&p, 1, 3000) > 0 && read(slave_, &c, 1) == 1) {
            answer += c;
            if (c == '\n' && answer.find(word) != std::string::npos)
                return true;
        }
        return false;
    }

    pid_t sim_ = -1;
};

TEST_F(CalvoraSim, SalesThroughTheSimulatedHost)
{
    start({"approve auth=A7X204", "decline", "nak=1 enq=1 badlrc=1 garbage=zz garbage-enq=\\x15q"});
    merchant()["state code"] = "CA";
    merchant()["country code"] = "USA";
    merchant()["zip code"] = "94105";
    merchant()["category code"] = "5812";
    seg_.request.command = CMD_SALE;
    seg_.request.ctype = ccard_type_visa;
    std::strcpy(seg_.request.cardnum, "4111111111111111");
    std::strcpy(seg_.request.expiry, "1299");
    std::strcpy(seg_.request.amount, "1995");

    EXPECT_EQ(callThroughSim(plugin().transmit), 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(authorization(), "A7X204");
    EXPECT_EQ(replyText(), "APPROVAL A7X204 ");

    seg_.reply_code = 'F';
    EXPECT_EQ(callThroughSim(plugin().transmit), 0);
    EXPECT_EQ(seg_.reply_code, 'F');
    EXPECT_EQ(replyText(), "DECLINED BY ISSUER");

    seg_.reply_code = 'F';
    EXPECT_EQ(callThroughSim(plugin().transmit), 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(authorization(), "123456");

    // The host saw the same 75-byte request every time: once in each of the
    // first two calls, three times in the third (NAK, ENQ).
    const std::string request = "B.123456789" "0" "0012" "QUAL1" "\\x1c@4111111111111111\\x1c" "1299"
                                "\\x1c" "00001995" "\\x1c" "CAUSA941055812" "1809\\x03";
    const auto lines = recorded();
    ASSERT_EQ(lines.size(), 5u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string call = "call " + std::to_string(i < 2 ? i : 2) + ": \\x02" + request;
        EXPECT_EQ(lines[i].substr(0, call.size()), call) << lines[i];
    }
}

TEST_F(CalvoraSim, BatchClosesThroughTheSimulatedHost)
{
    // A sale, a voided sale and a refund; the totals agree with the log.
    writeLog(logLine('B', "378282246310005", "1995", 1, "A7X204") +
             logLine('D', "4111111111111111", "700", 2, "B11111") +
             logLine('C', "4111111111111111", "500", 3, "      "));
    totals_.sale_count = 1;
    totals_.sale_total = 1995;
    totals_.return_count = 1;
    totals_.return_total = 500;
    start({"", "nak70=1 naklast=1 stray70=\\x07", "verdicts=ZX,auto", ""});

    EXPECT_EQ(callThroughSim(plugin().settle), 0);
    EXPECT_EQ(replyText(), "Settled successfully");

    seg_.reply_code = 'F';
    EXPECT_EQ(callThroughSim(plugin().settle), 0);
    EXPECT_EQ(replyText(), "Settled successfully");
    EXPECT_EQ(countLog("received NAK"), 1);
    EXPECT_EQ(countLog("Received 7"), 2);  // once after each sending of the 70 record
    EXPECT_EQ(countLog("Not sale or refund, skipping"), 2);

    seg_.reply_code = 'F';
    EXPECT_EQ(callThroughSim(plugin().settle), 0);
    EXPECT_EQ(replyText(), "Settled successfully");

    // Totals that the log does not add up to: the host says ZX twice.
    totals_.sale_total = 2000;
    seg_.reply_code = 'F';
    EXPECT_EQ(callThroughSim(plugin().settle), -1);
    EXPECT_EQ(seg_.reply_code, 'F');
    EXPECT_EQ(replyText(), "Totals mismatch during close procedure (tried twice)");

    std::size_t blocks = 0;
    for (const std::string &line : recorded())
        blocks += line.find("\\x02" "93\\x1c" "123456789" "12" "QUAL1" "05") != std::string::npos;
    // One pass in the first call, two in the second (NAK), the third and the fourth.
    EXPECT_EQ(blocks, 1u + 2u + 2u + 2u);
}

}  // namespace
