// libtolvane against scripted servers: the checks of tolvTransmit and their
// order, the answers it and tolvQuery understand, the expiry date, the TCP
// greeting, and connecting over the local socket and over TCP.
#include "libtolvane.h"

#include "client_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/un.h>

#include <ctime>
#include <exception>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace std::string_literals;

namespace {

// Default answer a peer queues: code byte 0x0e, the digits "25", a NUL and a final 3. The cases
// below show tolvTransmit returns -2 for it, with the digits as data.
const std::string eta25 = "\x0e"s + "25" + "\0\x03"s;

// Builds the outcome answer that tolvQuery reads: byte 0x0f, then a 128-byte zero-filled block
// with the outcome code at 0, the text from 1 and a 3 at byte 127. Text of up to 126 bytes fits
// between the code and the 3. "Approved" leaves bytes 9 to 126 zero.
std::string finished(char code, const std::string &text)
{
    std::string block(128, '\0');
    block[0] = code;
    block.replace(1, text.size(), text);
    block[127] = 3;
    return "\x0f"s + block;
}

transaction sale()
{
    // The memset zeroes every field and any padding, so two records built this way compare equal
    // byte for byte in wireOf. The values given pass every check for a sale.
    transaction t;
    std::memset(&t, 0, sizeof t);
    std::strcpy(t.merchant, "dralo");
    t.command = CMD_SALE;
    std::strcpy(t.cardnum, "4111111111111111");
    std::strcpy(t.expiry, "1299");
    std::strcpy(t.amount, "15.99");
    return t;
}

template <std::size_t N>
void fill(char (&field)[N])
{
    // Fills the whole array and leaves no NUL, so a check that needs a terminator inside the field
    // fails on it.
    std::memset(field, 'x', N);
}

struct Sent {
    response r;
    std::string wire; // everything the library wrote
};

// Transmits t to a peer that has already queued `answer`.
Sent transmit(transaction &t, const std::string &answer = eta25)
{
    // The answer is queued before the call, so the library's read finds it at once. drain
    // afterwards never blocks and gives "" when the library wrote nothing.
    peer::Pair p;
    peer::put(p.server, answer);
    Sent s;
    // t goes by pointer, so the card type and amount that tolvTransmit rewrites stay visible to
    // the caller.
    s.r = tolvTransmit(p.client, &t);
    s.wire = peer::drain(p.server);
    return s;
}

std::string wireOf(const transaction &t)
{
    // A sent record is the byte 0x15 followed by the record's raw bytes. With the 313-byte wire
    // checks below, that makes the record 312 bytes.
    return "\x15"s + peer::bytes(reinterpret_cast<const char *>(&t), sizeof t);
}

struct CheckCase {
    const char *name;
    std::function<void(transaction &)> change;
    // The data string of the first check that fails after change has spoilt a good sale.
    const char *expected;
};

TEST(TolvTransmit, ChecksRunInOrderAndAFailedOneSendsNothing)
{
    // Most cases spoil two fields, so the message shows which check runs first. A full merchant
    // beats a bad command, a bad checksum beats bad expiry and amount, and Invalid amount beats an
    // empty merchant. All size checks come before the command check, which comes before the card,
    // expiry, amount and merchant checks.
    const CheckCase cases[] = {
        {"merchant full, bad command too", [](transaction &t) { fill(t.merchant); t.command = 0; fill(t.cardnum); },
         "Illegal merchant size"},
        {"card number full, expiry bad too", [](transaction &t) { fill(t.cardnum); std::strcpy(t.expiry, "1"); },
         "Illegal card size"},
        {"expiry 3 long", [](transaction &t) { std::strcpy(t.expiry, "129"); std::strcpy(t.amount, "1"); },
         "Illegal expiry size. Must be 4 digits."},
        {"expiry without NUL", [](transaction &t) { fill(t.expiry); }, "Illegal expiry size. Must be 4 digits."},
        {"amount full", [](transaction &t) { fill(t.amount); }, "Illegal amount size"},
        {"amount 3 long", [](transaction &t) { std::strcpy(t.amount, "159"); }, "Illegal amount. Format x.xx"},
        {"amount .99", [](transaction &t) { std::strcpy(t.amount, ".99"); }, "Illegal amount. Format x.xx"},
        {"amount empty", [](transaction &t) { t.amount[0] = 0; }, "Illegal amount. Format x.xx"},
        {"refund auth full, position full", [](transaction &t) { t.command = CMD_REFUND; fill(t.auth); fill(t.position); },
         "Illegal auth size"},
        {"void auth full", [](transaction &t) { t.command = CMD_VOID; fill(t.auth); }, "Illegal auth size"},
        {"street check st_address full, zip full",
         [](transaction &t) { t.command = CMD_ADDRCHECK_BOTH; fill(t.st_address); fill(t.zip); }, "Illegal st_address size"},
        {"zip check zip full", [](transaction &t) { t.command = CMD_ADDRCHECK_ZIP; fill(t.zip); }, "Illegal zip size"},
        {"both check zip full", [](transaction &t) { t.command = CMD_ADDRCHECK_BOTH; fill(t.zip); }, "Illegal zip size"},
        {"refund position full", [](transaction &t) { t.command = CMD_REFUND; fill(t.position); }, "Illegal position size"},
        {"void position full, card bad", [](transaction &t) { t.command = CMD_VOID; fill(t.position); std::strcpy(t.cardnum, "x"); },
         "Illegal position size"},
        {"command 0", [](transaction &t) { t.command = 0; }, "Invalid command"},
        {"command 18", [](transaction &t) { t.command = 18; }, "Invalid command"},
        {"command -1", [](transaction &t) { t.command = -1; }, "Invalid command"},
        {"command 0, merchant empty", [](transaction &t) { t.command = 0; t.merchant[0] = 0; }, "Invalid command"},
        {"card bad, expiry and amount bad too",
         [](transaction &t) { std::strcpy(t.cardnum, "4111111111111112"); std::strcpy(t.expiry, "0101"); std::strcpy(t.amount, "1.5.9"); },
         "FAILED:Visa:CHECKSUM:4111111111111112"},
        {"unknown card", [](transaction &t) { std::strcpy(t.cardnum, "9111111111111111"); }, "FAILED:UNKNOWN CARD"},
        {"expiry past, amount bad", [](transaction &t) { std::strcpy(t.expiry, "1201"); std::strcpy(t.amount, "1.5.9"); },
         "Expiry year wrong. Format is MMYY."},
        {"amount bad, merchant empty", [](transaction &t) { std::strcpy(t.amount, "15.9"); t.merchant[0] = 0; }, "Invalid amount"},
        {"merchant empty", [](transaction &t) { t.merchant[0] = 0; }, "Missing Merchant"},
        {"settle, merchant empty", [](transaction &t) { t.command = CMD_SETTLE; t.merchant[0] = 0; }, "Missing Merchant"},
    };
    // Every case expects -1 and an empty wire. This shows all checks finish before any byte is
    // written.
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        transaction t = sale();
        c.change(t);
        Sent s = transmit(t);
        EXPECT_EQ(s.r.response, -1);
        EXPECT_STREQ(s.r.data, c.expected);
        EXPECT_EQ(s.wire, "") << "a failed check must send nothing";
    }
}

TEST(TolvTransmit, CardTypeAndAmountAreAlreadyChangedWhenALaterCheckFails)
{
    // The refund fails on its amount only after ctype has been set. Nothing resets it on the way
    // out.
    transaction t = sale();
    t.command = CMD_REFUND;
    std::strcpy(t.amount, "15.9");
    Sent s = transmit(t);
    EXPECT_STREQ(s.r.data, "Invalid amount");
    EXPECT_EQ(t.ctype, ccard_type_visa);

    t = sale();
    // Spaces inside the number still classify it as Mastercard. The amount rewrite from 15.99 to
    // 1599 also stays in t, though nothing is sent.
    std::strcpy(t.cardnum, "5555 5555 5555 4444");
    t.merchant[0] = 0;
    s = transmit(t);
    EXPECT_STREQ(s.r.data, "Missing Merchant");
    EXPECT_EQ(t.ctype, ccard_type_mastercard);
    EXPECT_STREQ(t.amount, "1599");
    EXPECT_EQ(s.wire, "");
}

TEST(TolvTransmit, AmountTestAndRewrite)
{
    // Accepted amounts lose their point, so "0.99" becomes "099", and pure digits pass unchanged.
    // Refused forms include one digit after the point, three digits after it, two points, a comma
    // or a sign. Three-character values fail the earlier format check. The 12-character value
    // fails the size check, while 11 characters pass.
    struct Case {
        const char *amount;
        const char *sent;     // null: refused
        const char *failure;
    } cases[] = {
        {"15.99", "1599", nullptr},
        {"0.99", "099", nullptr},
        {"1599", "1599", nullptr},
        {"12345678.90", "1234567890", nullptr},
        {"15.9", nullptr, "Invalid amount"},
        {"15.999", nullptr, "Invalid amount"},
        {"1.5.99", nullptr, "Invalid amount"},
        {"15,99", nullptr, "Invalid amount"},
        {"150.", nullptr, "Invalid amount"},
        {"15.9a", nullptr, "Invalid amount"},
        {"-15.99", nullptr, "Invalid amount"},
        {".99", nullptr, "Illegal amount. Format x.xx"},
        {"159", nullptr, "Illegal amount. Format x.xx"},
        {"123456789.99", nullptr, "Illegal amount size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.amount);
        transaction t = sale();
        std::memset(t.amount, 0, sizeof t.amount);
        // Copying at most the field's length lets a case as long as the field arrive without a
        // NUL, which strcpy could not do.
        std::memcpy(t.amount, c.amount, strnlen(c.amount, sizeof t.amount));
        Sent s = transmit(t);
        if (c.sent) {
            EXPECT_EQ(s.r.response, -2);
            EXPECT_STREQ(t.amount, c.sent);
            ASSERT_EQ(s.wire.size(), 313u);
            transaction onWire;
            // The amount is read back from the copy on the wire, skipping the leading byte. This
            // shows that the rewritten value is the one sent.
            std::memcpy(&onWire, s.wire.data() + 1, sizeof onWire);
            EXPECT_STREQ(onWire.amount, c.sent);
        } else {
            EXPECT_STREQ(s.r.data, c.failure);
            EXPECT_EQ(s.wire, "");
        }
    }
}

TEST(TolvTransmit, ACheckedRecordIsSentWholeAndTheEstimatedWaitReturned)
{
    // terminal_id, product_code and from_date are not checked and must travel untouched. The
    // expected record differs from the input only in ctype and amount.
    transaction t = sale();
    std::strcpy(t.terminal_id, "T-7");
    t.product_code = 0x01020304;
    std::strcpy(t.from_date, "010126");
    Sent s = transmit(t);
    EXPECT_EQ(s.r.response, -2);
    EXPECT_STREQ(s.r.data, "25");

    transaction expected = sale();
    std::strcpy(expected.terminal_id, "T-7");
    expected.product_code = 0x01020304;
    std::strcpy(expected.from_date, "010126");
    expected.ctype = ccard_type_visa;
    std::strcpy(expected.amount, "1599");
    EXPECT_EQ(s.wire, wireOf(expected));
}

TEST(TolvTransmit, CommandsWithoutCardChecksAreSentAsLeft)
{
    // For these commands no card, expiry or amount check runs, and ctype 77 is kept. The wire
    // matches the record as it was before the call, byte for byte.
    for (int cmd : {int(CMD_VOID), int(CMD_SETTLE), int(CMD_BATCHSUM), 11, 14, 17}) {
        SCOPED_TRACE(cmd);
        transaction t = sale();
        t.command = static_cast<char>(cmd);
        std::strcpy(t.cardnum, "not a card");
        std::strcpy(t.expiry, "9");
        std::strcpy(t.amount, "1.5.9");
        t.ctype = 77;
        transaction before = t;
        Sent s = transmit(t);
        EXPECT_EQ(s.r.response, -2);
        EXPECT_EQ(s.wire, wireOf(before));
    }

    // A reserve is neither classified nor dated; only its amount is rewritten.
    transaction t = sale();
    t.command = CMD_RESERVE;
    // This number would not classify and 0190 lies in the past, yet the reserve is sent.
    std::strcpy(t.cardnum, "1234567891234");
    std::strcpy(t.expiry, "0190");
    t.ctype = 77;
    Sent s = transmit(t);
    EXPECT_EQ(s.r.response, -2) << s.r.data;
    EXPECT_EQ(t.ctype, 77);
    EXPECT_STREQ(t.amount, "1599");
    EXPECT_EQ(s.wire.size(), 313u);

    // A refund is classified but not dated.
    t = sale();
    t.command = CMD_REFUND;
    // An expiry in the past passes for a refund, while ctype is still set from the card.
    std::strcpy(t.expiry, "0190");
    s = transmit(t);
    EXPECT_EQ(s.r.response, -2) << s.r.data;
    EXPECT_EQ(t.ctype, ccard_type_visa);
}

TEST(TolvTransmit, FirstAnswerOfTheServer)
{
    // The first byte chooses the case. 0x0e gives -2 and the text up to its NUL; 0x0b and 0x0c
    // give -1 with fixed messages. A cancellation message is cut to 127 characters. Any other
    // byte, including the outcome byte 0x0f, is reported by its signed value, so 0xc8 shows as
    // -56.
    struct Case {
        std::string answer;
        int code;
        std::string data;
    } cases[] = {
        {eta25, -2, "25"},
        {"\x0e"s + "105" + "\0\x03"s, -2, "105"},
        {"\x0b\0\x03"s, -1, "Server has shut down, request ignored."},
        {"\x0c"s + "Invalid merchant or clearing house" + "\0\x03"s, -1,
         "Server has cancelled request: Invalid merchant or clearing house"},
        {"\x0c"s + std::string(200, 'r') + "\0\x03"s, -1,
         ("Server has cancelled request: " + std::string(200, 'r')).substr(0, 127)},
        {finished('S', "Approved"), -1, "Received unknown command '15' from server!"},
        {"\xc8\0\x03"s, -1, "Received unknown command '-56' from server!"},
        // A 3 right after the code byte does not end the answer.
        {"\x0e\x03"s + "5" + "\0\x03"s, -2, "\x03" "5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        transaction t = sale();
        Sent s = transmit(t, c.answer);
        EXPECT_EQ(s.r.response, c.code);
        EXPECT_EQ(std::string(s.r.data), c.data);
        // The record is always written before the answer is read, so it is sent whatever the
        // answer.
        EXPECT_EQ(s.wire.size(), 313u);
    }
}

TEST(TolvTransmit, ServerGoneIsAFailureNotASignal)
{
    transaction t = sale();
    {
        peer::Pair p;
        // The library's read sees end of stream with no answer, and that is reported as a read
        // failure.
        shutdown(p.server, SHUT_WR); // the server reads but never answers
        response r = tolvTransmit(p.client, &t);
        EXPECT_EQ(r.response, -1);
        EXPECT_STREQ(r.data, "Reading response from server failed");
    }
    // t is rebuilt so that the second call starts again from an untouched sale.
    t = sale();
    peer::Pair p;
    close(p.server);
    p.server = -1;
    // With the far end closed, the send fails with EPIPE. The expected text carries strerror's
    // wording.
    response r = tolvTransmit(p.client, &t); // would end the test on SIGPIPE
    EXPECT_EQ(r.response, -1);
    EXPECT_STREQ(r.data, "Write to server failed:Broken pipe");
}

TEST(TolvQuery, Outcomes)
{
    // For 0x0f, the code is the byte after it and data is the text up to a NUL or the 3. For 0x0c,
    // data is the text without a prefix; 0x0b gives -1 and empty data. An unknown byte such as
    // 0x63 gives -1 and at most 127 bytes.
    struct Case {
        std::string answer;
        int code;
        std::string data;
    } cases[] = {
        {finished('S', "Approved 406523"), 'S', "Approved 406523"},
        {finished('F', "Declined by host"), 'F', "Declined by host"},
        {finished('S', std::string(126, 'a')), 'S', std::string(126, 'a')},
        {"\x0fSno nul\x03"s, 'S', "no nul"},
        {"\x0c"s + "Received bad command" + "\0\x03"s, -1, "Received bad command"},
        {"\x0b\0\x03"s, -1, ""},
        {"\x63"s + std::string(200, 'z') + "\x03"s, -1, std::string(127, 'z')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        peer::Pair p;
        // "trailing" must never show up in data. In the "no nul" case, reading stops at the 3.
        peer::put(p.server, c.answer + "trailing");
        response r = tolvQuery(p.client);
        EXPECT_EQ(r.response, c.code);
        EXPECT_EQ(std::string(r.data), c.data);
    }

    peer::Pair p;
    // The answer breaks off after the outcome byte and the stream ends, which must give "Server
    // error".
    peer::put(p.server, "\x0fS"s);
    shutdown(p.server, SHUT_WR);
    response r = tolvQuery(p.client);
    EXPECT_EQ(r.response, -1);
    EXPECT_STREQ(r.data, "Server error");
}

TEST(TolvQuery, ReadsTheOutcomeThatFollowsTheEstimatedWait)
{
    peer::Pair p;
    // Both answers are queued at once. tolvTransmit must consume only the wait answer and leave
    // the outcome on the socket for tolvQuery.
    peer::put(p.server, eta25 + finished('S', "Approved 1"));
    transaction t = sale();
    response r = tolvTransmit(p.client, &t);
    EXPECT_EQ(r.response, -2);
    EXPECT_STREQ(r.data, "25");
    r = tolvQuery(p.client);
    EXPECT_EQ(r.response, 'S');
    EXPECT_STREQ(r.data, "Approved 1");
}

// ---- expiry date -------------------------------------------------------------

struct ExpiryCase {
    std::string expiry;
    // For an accepted expiry, -2 shows the sale got through all checks to the send. On failure,
    // data is printed.
    const char *failure; // null: accepted
};

void checkExpiries(const std::vector<ExpiryCase> &cases)
{
    for (const ExpiryCase &c : cases) {
        SCOPED_TRACE(c.expiry);
        transaction t = sale();
        std::strcpy(t.expiry, c.expiry.c_str());
        Sent s = transmit(t);
        if (c.failure) {
            EXPECT_EQ(s.r.response, -1);
            EXPECT_STREQ(s.r.data, c.failure);
        } else {
            EXPECT_EQ(s.r.response, -2) << s.r.data;
        }
    }
}

// The year message is expected whenever the two year digits are refused, before the month is
// looked at. "12ab" in June is one such case.
const char *const yearWrong = "Expiry year wrong. Format is MMYY.";
const char *const monthWrong = "Expiry month wrong. Format is MMYY.";

std::string mmyy(int mm, int yy)
{
    char buf[16];
    // Month and year as two digits each, e.g. mmyy(1, 27) gives "0127". A month of 0 or 13 is
    // printed as is.
    std::snprintf(buf, sizeof buf, "%02d%02d", mm, yy % 100);
    return buf;
}

TEST(TolvTransmitExpiry, RelativeToToday)
{
    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    // The current month and later months of this year pass, as does January of next year. Last
    // year fails the year check. Month 0 or 13 fails the month check even in a later year, and so
    // does a non-digit month.
    int yy = today.tm_year % 100, mm = today.tm_mon + 1;
    std::vector<ExpiryCase> cases = {
        {mmyy(mm, yy), nullptr},        {mmyy(12, yy), nullptr},      {mmyy(1, yy + 1), nullptr},
        {mmyy(mm, yy - 1), yearWrong},  {mmyy(12, yy - 1), yearWrong}, {mmyy(13, yy + 1), monthWrong},
        {mmyy(0, yy + 1), monthWrong},  {"ab" + mmyy(0, yy + 1).substr(2), monthWrong},
    };
    // In January the month before lies in last year and would fail the year check instead, so this
    // case is added only from February on.
    if (mm > 1)
        cases.push_back({mmyy(mm - 1, yy), monthWrong});
    checkExpiries(cases);
}

// The fixed-date cases run in a copy of this test program whose clock is set
// by libfaketime (Debian package "faketime").
void rerunUnderFakeClock(const char *stamp)
{
    const char *lib = nullptr;
    // If both copies exist, the later path wins, since the loop does not stop at the first hit.
    for (const char *p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1"})
        if (access(p, R_OK) == 0)
            lib = p;
    // GTEST_SKIP returns only from this helper. Each caller returns straight after it, so the
    // whole test ends skipped.
    if (!lib)
        GTEST_SKIP() << "libfaketime is not installed (apt-get install faketime)";
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime is linked in statically and hangs when libfaketime
    // is preloaded before it; the plain build runs these cases.
    GTEST_SKIP() << "libfaketime cannot be preloaded into a sanitized program";
#endif

    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter names just the current test, so the child runs this one test again. Its
    // TOLV_FAKED_CLOCK makes it take the test's other branch.
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout and stderr both go into the pipe, and the parent prints them on
        // failure. The parent reads to end of file before waitpid, so a full pipe cannot stall the
        // child.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        setenv("LD_PRELOAD", lib, 1);
        setenv("FAKETIME", stamp, 1);
        setenv("TOLV_FAKED_CLOCK", stamp, 1);
        // A sanitizer build would otherwise refuse a library preloaded before it.
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        // execl returns only on failure, and exit code 127 then fails the status check.
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string output;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        output.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // Exit code 0 alone would also come from a run that matched no test or skipped it. The banner
    // text requires that exactly one test really passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// True in the copy that runs with the faked clock at the wanted month.
bool onFakeClock(int year, int month)
{
    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    // If the preload had no effect, these failures make the child fail, and so the parent's check
    // fails. The caller then returns rather than judge expiries against the real date.
    EXPECT_EQ(today.tm_year + 1900, year) << "the clock was not faked";
    EXPECT_EQ(today.tm_mon + 1, month) << "the clock was not faked";
    return today.tm_year + 1900 == year && today.tm_mon + 1 == month;
}

TEST(TolvTransmitExpiry, InJune2026)
{
    if (!std::getenv("TOLV_FAKED_CLOCK"))
        return rerunUnderFakeClock("@2026-06-15 12:00:00");
    if (!onFakeClock(2026, 6))
        return;
    // Under the faked clock (month 06, year 26), months 06 to 12 of 26 pass and months 00, 01, 05
    // and 13 fail the month check. Year 25 and "12ab" fail the year check. "ab27" and "1327" fail
    // the month check even in a later year.
    checkExpiries({{"1230", nullptr}, {"1299", nullptr}, {"1226", nullptr}, {"0626", nullptr},
                   {"0127", nullptr}, {"1225", yearWrong}, {"0125", yearWrong}, {"12ab", yearWrong},
                   {"1326", monthWrong}, {"0526", monthWrong}, {"0126", monthWrong}, {"0026", monthWrong},
                   {"ab27", monthWrong}, {"1327", monthWrong}});
}

TEST(TolvTransmitExpiry, InJanuary2026)
{
    if (!std::getenv("TOLV_FAKED_CLOCK"))
        return rerunUnderFakeClock("@2026-01-15 12:00:00");
    if (!onFakeClock(2026, 1))
        return;
    // In January the current month itself, 0126, still passes.
    checkExpiries({{"0126", nullptr}, {"1226", nullptr}, {"1225", yearWrong}, {"1326", monthWrong},
                   {"0026", monthWrong}});
}

// ---- TCP greeting --------------------------------------------------------------

const std::string ourIdent = "TOLV-1.0-TOLV-1.0-Version 1.0 Jun 5/96\n";

TEST(TolvGreeting, AcceptsAnyVersionOfTheRightFormAndAnswersWithItsIdent)
{
    // The greeting passes when it is TOLV-, a numeric version and a dash, followed by any text and
    // a line end of \n or \r. The library answers with ourIdent whatever version the server named.
    for (std::string greeting : {ourIdent, "TOLV-2.5-later server\n"s, "TOLV-1.0-cr ended\r"s}) {
        SCOPED_TRACE(greeting);
        peer::Pair p;
        peer::put(p.server, greeting + "LEFT");
        EXPECT_EQ(tolvGreeting(p.client), 0) << tolvErrMsg;
        EXPECT_EQ(peer::drain(p.server), ourIdent);
        char rest[8] = {};
        // "LEFT" is still unread, so the library reads the greeting no further than its line end.
        EXPECT_EQ(recv(p.client, rest, sizeof rest, MSG_DONTWAIT), 4) << "read past the greeting line";
    }
}

TEST(TolvGreeting, FailuresCloseTheSocket)
{
    // Malformed greetings are refused without an answer. End of stream before a line end is a
    // socket failure. A good greeting from a closed peer fails when the ident is written.
    struct Case {
        std::string greeting;
        bool peerCloses;
        const char *message;
    } cases[] = {
        {"HELLO\n", false, "Unknown packet received"},
        {"TOLV-1.0-\n", false, "Unknown packet received"},
        {"TOLV-x.0-text\n", false, "Unknown packet received"},
        {"", true, "Socket failure"},
        {"TOLV-1.0-no line end", true, "Socket failure"},
        {ourIdent, true, "Fatal: write to socket: Broken pipe\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.greeting);
        peer::Pair p;
        if (!c.greeting.empty())
            peer::put(p.server, c.greeting);
        if (c.peerCloses) {
            close(p.server);
            p.server = -1;
        }
        EXPECT_EQ(tolvGreeting(p.client), -1);
        EXPECT_STREQ(tolvErrMsg, c.message);
        // F_GETFD fails on a closed descriptor, so -1 shows that the library closed the socket
        // itself.
        EXPECT_EQ(fcntl(p.client, F_GETFD), -1) << "socket left open";
        // Pair must not close this number again, since by now it may belong to another descriptor.
        p.client = -1;
        if (p.server >= 0) {
            EXPECT_EQ(peer::drain(p.server), "") << "answered a greeting it refused";
        }
    }
}

// ---- terminate handler ------------------------------------------------------------

TEST(TolvTerminate, AnUncaughtExceptionEndsTheProcessWith255)
{
    // The library's handler must be the one installed. The threadsafe style runs the death test in
    // a fresh copy of the program, which copes with the thread started inside it.
    EXPECT_EQ(std::get_terminate(), &terminate);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An exception leaving a thread's function reaches no handler of ours.
    EXPECT_EXIT(std::thread([] { throw std::runtime_error("nobody catches this"); }).join(),
                ::testing::ExitedWithCode(255), "");
}

// ---- connecting ------------------------------------------------------------------

int lowestFreeFd()
{
    // dup takes the lowest free number and closing it frees that number again. Comparing the
    // result before and after a call shows whether the call leaked a descriptor.
    int fd = dup(0);
    close(fd);
    return fd;
}

TEST(TolvConnect, LocalSocketExchangesNothingAndReportsAMissingServer)
{
    EXPECT_STREQ(tolvSocketPath, "/dev/tolvane");
    peer::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // Named through a descriptor of the folder, so that the socket's path
    // stays short however deep the build tree lies.
    int folder = open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string at = "/proc/self/fd/" + std::to_string(folder);
    const std::string live = at + "/live", gone = at + "/gone";

    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(live.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, live.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 5), 0);

    const char *product = tolvSocketPath;
    // tolvSocketPath is a writable pointer, so the test points it at a path that was never bound
    // to make the connect fail.
    tolvSocketPath = gone.c_str();
    int free = lowestFreeFd();
    EXPECT_EQ(tolvConnect(nullptr), -1);
    EXPECT_EQ(std::string(tolvErrMsg), "Can't connect to UNIX socket " + gone);
    EXPECT_EQ(lowestFreeFd(), free) << "failed connect left its socket open";

    tolvSocketPath = live.c_str();
    int s = tolvConnect(nullptr);
    // The product path is restored before the ASSERT below, so an early return cannot leave it
    // pointing into this test's strings.
    tolvSocketPath = product;
    ASSERT_GE(s, 0);
    // The error text of the failed attempt survives the later success.
    EXPECT_EQ(std::string(tolvErrMsg), "Can't connect to UNIX socket " + gone) << "cleared on success";
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_EQ(peer::drain(server), "") << "the local socket has no ident";
    EXPECT_EQ(peer::drain(s), "");
    close(server);
    close(s);
    close(listener);
    close(folder);
}

TEST(TolvConnect, TcpWithoutAServiceEntry)
{
    // The service lookup comes before any connect, so without the entry the call fails at once
    // with that message.
    if (getservbyname("tolvane", "tcp"))
        GTEST_SKIP() << "this host has a \"tolvane\" service entry";
    EXPECT_EQ(tolvConnect("127.0.0.1"), -1);
    EXPECT_STREQ(tolvErrMsg, "can't get \"tolvane\" service entry\n");
}

void bringLoopbackUp()
{
    // A new network namespace starts with lo down. Reading the flags first keeps the others while
    // IFF_UP is added. Errors are not checked here; a failure shows up later as a failed bind or
    // connect.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ioctl(fd, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
    close(fd);
}

// A private network and a private /etc/services that names the port of a
// scripted server, so the whole TCP path runs as in the product.
TEST(TolvConnect, TcpGreetingAndIdentOverAPrivateNetwork)
{
    peer::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string services = dir.path + "/services";

    // The lambda runs only in the child, in new mount and network namespaces. The bind mount over
    // /etc/services stays private to it and vanishes when it exits, and the temp directory is
    // visible there as on the host.
    peer::Isolated run = peer::isolated(CLONE_NEWNS | CLONE_NEWNET, [&]() {
        std::string out;
        bringLoopbackUp();
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Binding to port 0 lets the kernel choose the port, and getsockname reads it back so it
        // can go into the services file that the library consults.
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 5) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return "listener: "s + std::strerror(errno);
        std::ofstream(services) << "tolvane " << ntohs(addr.sin_port) << "/tcp\n";
        if (mount(services.c_str(), "/etc/services", nullptr, MS_BIND, nullptr) != 0)
            return "bind /etc/services: "s + std::strerror(errno);

        std::string idents;
        std::thread server([&]() {
            // Exactly two accepts, one for each host name tried below. A failed connect would
            // leave the thread waiting until the child's 30-second alarm ends it.
            for (int i = 0; i < 2; ++i) {
                int c = accept(listener, nullptr, nullptr);
                if (c < 0)
                    return;
                std::string greeting = "TOLV-1.0-TOLV-1.0-Version 1.0 Jun 5/96\n";
                (void)!write(c, greeting.data(), greeting.size());
                // 39 bytes is the length of one ident like ourIdent. Reading stops there and does
                // not wait for the peer to close.
                char buf[39];
                std::size_t got = 0;
                ssize_t n;
                while (got < sizeof buf && (n = read(c, buf + got, sizeof buf - got)) > 0)
                    got += static_cast<std::size_t>(n);
                idents.append(buf, got);
                close(c);
            }
        });
        for (const char *host : {"localhost", "127.0.0.1"}) {
            int s = tolvConnect(host);
            peer::pack(out, s >= 0 ? "connected" : tolvErrMsg);
            if (s >= 0)
                close(s);
        }
        server.join();
        peer::pack(out, idents);
        close(listener);
        // With the listener closed the port refuses, and the message names host and service joined
        // by a dot.
        peer::pack(out, tolvConnect("127.0.0.1") == -1 ? tolvErrMsg : "connected");
        // Names under .invalid never resolve, so this reaches the host lookup failure.
        peer::pack(out, tolvConnect("no-such-host.invalid") == -1 ? tolvErrMsg : "connected");
        return out;
    });
    // Exit code 77 means unshare or the private remount failed in the child, and the payload says
    // which.
    if (run.skipped)
        GTEST_SKIP() << run.payload;
    // A signal, such as the 30-second alarm, or a non-zero exit shows up here with the payload for
    // context.
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.payload;
    std::size_t pos = 0;
    EXPECT_EQ(peer::unpack(run.payload, pos), "connected");
    EXPECT_EQ(peer::unpack(run.payload, pos), "connected");
    EXPECT_EQ(peer::unpack(run.payload, pos), ourIdent + ourIdent);
    EXPECT_EQ(peer::unpack(run.payload, pos), "can't connect to 127.0.0.1.tolvane: Connection refused\n");
    EXPECT_EQ(peer::unpack(run.payload, pos), "can't get \"no-such-host.invalid\" host entry\n");
}

} // namespace
