// libcalvora's transmit: the sale request byte for byte, the host's reply,
// resends and timeouts, and the commands answered without the host.
#include "calvora_fixture.h"

#include <dlfcn.h>

using namespace calvoratest;
using namespace std::string_literals;

namespace {

// Fixture for transmit: before each test it fills the merchant section and sets up a visa sale, so
// a test changes only what its case needs and then plays the host through call() with a script.
class CalvoraSale : public LineTest {
protected:
    void SetUp() override
    {
        // The base setup runs first, so the merchant section and seg_ are in place before they are
        // filled.
        LineTest::SetUp();
        auto &m = merchant();
        // These values set the request's widths: a merchant number of 9 digits, a serial number
        // padded to 4, a qual code of 5, a state of 2, a country of 3, a zip of 5 and a category
        // of 4.
        m["merchant number"] = "123456789";
        m["serial number"] = "12";
        m["qual code"] = "QUAL1";
        m["state code"] = "CA";
        m["country code"] = "USA";
        m["zip code"] = "94105";
        m["category code"] = "5812";
        // Only amex has an SE number here; diners, discover and jcb sales are refused until one is
        // added.
        m["se.amex"] = "9876543210";
        sale(ccard_type_visa, "4111111111111111", "1299", "1995");
    }

    // Overwrites only the command, card type, number, expiry and amount of seg_.request; the reply
    // fields keep whatever the previous call left.
    void sale(int ctype, const char *card, const char *expiry, const char *amount)
    {
        seg_.request.command = CMD_SALE;
        seg_.request.ctype = static_cast<char>(ctype);
        std::strcpy(seg_.request.cardnum, card);
        std::strcpy(seg_.request.expiry, expiry);
        std::strcpy(seg_.request.amount, amount);
    }

    // Plays a host that invites, takes the request and answers with `text`.
    int saleWithReply(const std::string &text, std::string *request = nullptr)
    {
        // The script runs as the host: one ENQ invites the request, message() takes one whole
        // frame from the plug-in, and the framed reply follows; the result is transmit's return
        // value.
        return call(plugin().transmit, [&](Host &h) {
            h.send(std::string(1, ENQ));
            std::string r = h.message();
            if (request)
                *request = r;
            h.send(frame(text));
        });
    }

    // The request that `sale` above produces for a visa card, with the
    // configuration of SetUp: 75 bytes.
    static std::string visaRequest()
    {
        // Traced widths: "B." 2, merchant 9, "0" 1, serial 4, qual 5, separator 1, "@" and card
        // 17, separator 1, expiry 4, separator 1, amount 8, separator 1, then 2+3+5+4 address
        // bytes and "1809" 4, which comes to 72; the frame's three added bytes make 75.
        return frame("B.123456789" "0" "0012" "QUAL1" "\x1c" "@4111111111111111" "\x1c" "1299" "\x1c"
                     "00001995" "\x1c" "CA" "USA" "94105" "5812" "1809");
    }
};

// Checks that the plug-in exports both entry points and ten int settings with exact values, laid
// out next to one another in the order listed.
TEST(CalvoraExports, TwelveSymbolsWithTheirValues)
{
    void *h = plugin().handle;
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dlsym(h, "transmit"), nullptr);
    EXPECT_NE(dlsym(h, "settle"), nullptr);
    const std::pair<const char *, int> items[] = {
        {"dataBits", 7}, {"stopBits", 1},   {"parity", 9},     {"voids", 1},   {"dialVoid", 0},
        {"dialRefund", 0}, {"dialSettle", 1}, {"authRefund", 0}, {"version", 1}, {"protocol", 0}};
    // Holds the address of the previous setting so each one can be checked against its neighbour.
    const int *previous = nullptr;
    for (const auto &[name, value] : items) {
        auto *item = static_cast<const int *>(dlsym(h, name));
        ASSERT_NE(item, nullptr) << name;
        EXPECT_EQ(*item, value) << name;
        // They stand in the data in the order of the list (the sanitizer
        // puts guard space between globals, but keeps their order).
        if (previous) {
#ifdef __SANITIZE_ADDRESS__
            EXPECT_GT(item, previous) << name;
#else
            // Without the sanitizer each int must sit directly after the previous one, as in one
            // array.
            EXPECT_EQ(item, previous + 1) << name;
#endif
        }
        previous = item;
    }
}

// An approval takes the six characters after "APPROVAL " as the authorization and keeps only the
// first 16 characters of the reply as its text, here "APPROVAL A7X204 ".
TEST_F(CalvoraSale, VisaSaleIsSentByteForByteAndApproved)
{
    std::string request;
    const int r = saleWithReply("APPROVAL A7X204 THANK YOU", &request);
    EXPECT_EQ(hostError_, "");
    EXPECT_EQ(request.size(), 75u);
    EXPECT_EQ(request, visaRequest());
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(authorization(), "A7X204");
    EXPECT_EQ(replyText(), "APPROVAL A7X204 ");
    // A clean approval leaves nothing in the log.
    EXPECT_TRUE(log_.empty());
}

// Amex puts its 10-digit SE number between the qual code and the separator, and the request ends
// with the amount with no address block: 72 - 19 - 1 + 10 = 62 bytes of text, plus 3 for the
// frame, gives 65.
TEST_F(CalvoraSale, AmexSaleCarriesItsSeNumberAndNoAddressBlock)
{
    sale(ccard_type_amex, "378282246310005", "0127", "12345678");
    std::string request;
    // A decline still returns 0; only the reply code tells it apart.
    EXPECT_EQ(saleWithReply("DECLINED X", &request), 0);
    EXPECT_EQ(request.size(), 65u);
    EXPECT_EQ(request, frame("B.123456789" "0" "0012" "QUAL1" "9876543210" "\x1c" "@378282246310005" "\x1c"
                             "0127" "\x1c" "12345678"));
}

// One case per row: what the configuration or the request holds, and the
// text of the request that must travel (STX, ETX and check added).
struct RequestCase {
    // Used as the name of the generated test.
    const char *name;
    // Changes the merchant section or the request that SetUp built.
    std::function<void(config::Section &, transaction &)> change;
    // Unframed; the test adds the frame itself before comparing.
    std::string text;
};

// The parameter is an index into requestCases().
class CalvoraRequest : public CalvoraSale, public ::testing::WithParamInterface<int> {};

// The middle of every visa request: separator, "@" with the card number, separator, expiry,
// separator.
const std::string kVisaTail = "\x1c" "@4111111111111111" "\x1c" "1299" "\x1c";

// Built anew on each call, both by the test body and by the name generator, so the rows must come
// out the same every time.
std::vector<RequestCase> requestCases()
{
    // The rows with padding use std::string literals ("..."s) so that embedded NUL bytes survive;
    // a plain literal would end at its first NUL.
    return {
        {"MerchantNumberOf7IsPaddedWithNul",
         [](config::Section &m, transaction &) { m["merchant number"] = "1234567"; },
         "B.1234567\0\0"s "0" "0012" "QUAL1" + kVisaTail + "00001995" "\x1c" "CA" "USA" "94105" "5812" "1809"},
        {"MerchantNumberOf12IsCut",
         [](config::Section &m, transaction &) { m["merchant number"] = "123456789012"; },
         "B.123456789" "0" "0012" "QUAL1" + kVisaTail + "00001995" "\x1c" "CA" "USA" "94105" "5812" "1809"},
        {"ShortAndLongTextFieldsAndNumbers",
         [](config::Section &m, transaction &) {
             // Short text fields are padded with NUL bytes (qual "Q1" to 5, state "C" to 2, zip
             // "941" to 5), "USAX" is cut to 3, serial "123456" keeps "1234" and the category
             // "ABC" goes out as "0000".
             m["qual code"] = "Q1";
             m["state code"] = "C";
             m["country code"] = "USAX";
             m["zip code"] = "941";
             m["serial number"] = "123456";
             m["category code"] = "ABC";
         },
         "B.123456789" "0" "1234" "Q1\0\0\0"s + kVisaTail + "00001995" "\x1c" "C\0"s "USA" "941\0\0"s "0000"
             "1809"},
        {"AmountOfEightDigitsUnchanged",
         [](config::Section &, transaction &t) { std::strcpy(t.amount, "12345678"); },
         "B.123456789" "0" "0012" "QUAL1" + kVisaTail + "12345678" "\x1c" "CA" "USA" "94105" "5812" "1809"},
        {"EmptyAmountIsEightZeros", [](config::Section &, transaction &t) { t.amount[0] = 0; },
         "B.123456789" "0" "0012" "QUAL1" + kVisaTail + "00000000" "\x1c" "CA" "USA" "94105" "5812" "1809"},
        {"MastercardCarriesTheAddressBlock",
         [](config::Section &, transaction &t) {
             // Blanks in the card number travel as typed after the "@".
             t.ctype = ccard_type_mastercard;
             std::strcpy(t.cardnum, "5555 5555 5555 4444");
         },
         "B.123456789" "0" "0012" "QUAL1" "\x1c" "@5555 5555 5555 4444" "\x1c" "1299" "\x1c" "00001995"
         "\x1c" "CA" "USA" "94105" "5812" "1809"},
        {"JcbWithItsSeNumber",
         [](config::Section &m, transaction &t) {
             // JCB works like amex: its SE number, padded with NUL bytes to 10, and no address
             // block after the amount.
             t.ctype = ccard_type_jcb;
             m["se.jcb"] = "77";
         },
         "B.123456789" "0" "0012" "QUAL1" "77\0\0\0\0\0\0\0\0"s + kVisaTail + "00001995"},
        {"NegativeSerialKeepsItsSign",
         [](config::Section &m, transaction &) { m["serial number"] = "-5"; },
         "B.123456789" "0" "-005" "QUAL1" + kVisaTail + "00001995" "\x1c" "CA" "USA" "94105" "5812" "1809"},
    };
}

TEST_P(CalvoraRequest, FieldsHaveTheirWidths)
{
    // Copies the row, so applying its change leaves the shared list as it was.
    const RequestCase c = requestCases()[static_cast<std::size_t>(GetParam())];
    c.change(merchant(), seg_.request);
    std::string request;
    // "NO " is a decline, which still returns 0.
    EXPECT_EQ(saleWithReply("NO ", &request), 0) << c.name;
    EXPECT_EQ(hostError_, "");
    EXPECT_EQ(request, frame(c.text)) << c.name;
}

// One instance per row, each named after its row.
INSTANTIATE_TEST_SUITE_P(Rows, CalvoraRequest, ::testing::Range(0, static_cast<int>(requestCases().size())),
                         [](const auto &info) { return std::string(requestCases()[info.param].name); });

TEST_F(CalvoraSale, RefusalsComeBeforeAnyLineTraffic)
{
    // Each case is checked separately; card defaults to a valid visa number.
    struct Case {
        int ctype;
        const char *amount;
        bool dropAmexSe;
        const char *text;
        const char *card = "4111111111111111";
    } cases[] = {
        {ccard_type_amex, "1995", true, "No available amex SE value!"},
        {ccard_type_diners, "1995", false, "No available diners SE value!"},
        {ccard_type_discover, "1995", false, "No available discover SE value!"},
        {ccard_type_jcb, "1995", false, "No available jcb SE value!"},
        {ccard_type_enroute, "1995", false, "Credit card not supported"},
        {ccard_type_bankcard, "1995", false, "Credit card not supported"},
        {ccard_type_unknown, "1995", false, "Credit card not supported"},
        {ccard_type_visa, "123456789", false, "Amount has more than 8 digits"},
        // The batch upload has room for 16 digits, whatever the separators.
        {ccard_type_visa, "1995", false, "Card number has more than 16 digits", "4111 1111 1111 1111 1"},
        // Anything but digits would reach the host as typed, or as zeros.
        {ccard_type_visa, "1995", false, "Card number holds characters other than digits", "4111 1111 1111 111O"},
        {ccard_type_visa, "1995", false, "Card number holds characters other than digits", "4111.1111.1111.1111"},
        {ccard_type_visa, "1995", false, "Card number has no digits", ""},
        {ccard_type_visa, "1995", false, "Card number has no digits", " - "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Only the first case removes the amex SE number; the end of each pass puts it back.
        if (c.dropAmexSe)
            merchant().erase("se.amex");
        sale(c.ctype, c.card, "1299", c.amount);
        // Clears the reply so the checks see only what this call wrote.
        std::memset(seg_.reply_text, 0, sizeof seg_.reply_text);
        seg_.reply_code = 0;
        bool quiet = false;
        // The host never invites: a refusal must not wait for it.
        const int r = call(plugin().transmit, [&](Host &h) { quiet = h.quiet(200); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), c.text);
        EXPECT_TRUE(quiet) << "the plug-in wrote to the line";
        // Under a second, far below the 15-second wait for an invitation.
        EXPECT_LT(elapsed_, 1.0);
        merchant()["se.amex"] = "9876543210";
    }
}

TEST_F(CalvoraSale, RefundAndVoidAreApprovedWithoutTheHost)
{
    // A refund is approved locally: the authorization becomes six blanks and nothing goes on the
    // line.
    seg_.request.command = CMD_REFUND;
    std::strcpy(seg_.host_reply.authorization, "OLD123");
    bool quiet = false;
    EXPECT_EQ(call(plugin().transmit, [&](Host &h) { quiet = h.quiet(200); }), 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(replyText(), "REFUND APPROVED");
    EXPECT_EQ(authorization(), "      ");
    EXPECT_TRUE(quiet);

    seg_.request.command = CMD_VOID;
    // Preset to 'F' so the check shows that the void itself set 'S'; a void keeps the old
    // authorization.
    seg_.reply_code = 'F';
    std::strcpy(seg_.host_reply.authorization, "OLD123");
    quiet = false;
    EXPECT_EQ(call(plugin().transmit, [&](Host &h) { quiet = h.quiet(200); }), 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(replyText(), "VOID APPROVED");
    EXPECT_EQ(authorization(), "OLD123");
    EXPECT_TRUE(quiet);

    // A refund that could never be uploaded is refused at once.
    seg_.request.command = CMD_REFUND;
    seg_.reply_code = 'F';
    std::strcpy(seg_.request.amount, "123456789");
    // With no host script at all, the amount of 9 digits is refused.
    EXPECT_EQ(call(plugin().transmit, nullptr), -1);
    EXPECT_EQ(seg_.reply_code, 'F');
    EXPECT_EQ(replyText(), "Amount has more than 8 digits");
    std::strcpy(seg_.request.amount, "1995");
    // 17 digits with dashes: the dashes are skipped, but the count is still over 16.
    std::strcpy(seg_.request.cardnum, "4111-1111-1111-1111-1");
    EXPECT_EQ(call(plugin().transmit, nullptr), -1);
    EXPECT_EQ(seg_.reply_code, 'F');
    EXPECT_EQ(replyText(), "Card number has more than 16 digits");

    // Only digits, with the blanks and dashes the client library allows.
    const struct {
        const char *card;
        const char *text;
    } cards[] = {
        {"CARD", "Card number holds characters other than digits"},
        {"4111x1111-1111 1111", "Card number holds characters other than digits"},
        {"", "Card number has no digits"},
        {"4111-1111 1111\t1111", "REFUND APPROVED"},
    };
    // Only the last row, with dashes, a blank and a tab, is approved; its text starting with 'R'
    // picks the expected result and code.
    for (const auto &c : cards) {
        SCOPED_TRACE(c.card);
        seg_.reply_code = 'F';
        std::strcpy(seg_.request.cardnum, c.card);
        EXPECT_EQ(call(plugin().transmit, nullptr), c.text[0] == 'R' ? 0 : -1);
        EXPECT_EQ(seg_.reply_code, c.text[0] == 'R' ? 'S' : 'F');
        EXPECT_EQ(replyText(), c.text);
    }
}

TEST_F(CalvoraSale, EveryOtherCommandIsRefused)
{
    // Each listed command value is refused at once, with no line traffic.
    for (int command : {0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
        SCOPED_TRACE(command);
        seg_.request.command = static_cast<char>(command);
        seg_.reply_code = 'F';
        bool quiet = false;
        EXPECT_EQ(call(plugin().transmit, [&](Host &h) { quiet = h.quiet(100); }), -1);
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), "CALVORA library received bad command");
        EXPECT_TRUE(quiet);
    }
}

// Any reply that is not an approval is a decline: its text loses the last character and is cut to
// 127, and the authorization stays as it was.
TEST_F(CalvoraSale, DeclineDropsTheLastCharacter)
{
    const struct {
        std::string text, reply;
    } cases[] = {
        {"DECLINED CARD 05X", "DECLINED CARD 05"},
        {"X", ""},
        {"", ""},
        {"APPROVA", "APPROV"},  // not the whole word
        {std::string(200, 'D'), std::string(127, 'D')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        seg_.reply_code = 'F';
        std::strcpy(seg_.host_reply.authorization, "OLD123");
        EXPECT_EQ(saleWithReply(c.text), 0);
        EXPECT_EQ(hostError_, "");
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), c.reply);
        EXPECT_EQ(authorization(), "OLD123");
    }
}

TEST_F(CalvoraSale, ApprovalShorterThanItsCodeStoresWhatItHas)
{
    // A code shorter than six characters is padded with blanks, and the text is kept whole because
    // it is under 16.
    EXPECT_EQ(saleWithReply("APPROVAL A7"), 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(authorization(), "A7    ");
    EXPECT_EQ(replyText(), "APPROVAL A7");

    EXPECT_EQ(saleWithReply("APPROVAL"), 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(authorization(), "      ");
    EXPECT_EQ(replyText(), "APPROVAL");
}

// The host asks three times, with ENQ, then NAK, then ENQ after a stray byte; each time the
// plug-in must resend the same request, and noise before the reply's frame is skipped.
TEST_F(CalvoraSale, HostAsksAgainWithNakOrEnq)
{
    std::vector<std::string> requests;
    const int r = call(plugin().transmit, [&](Host &h) {
        h.send("xy"s + ENQ);  // unwanted bytes before the invitation are dropped
        requests.push_back(h.message());
        h.send(std::string(1, NAK));
        requests.push_back(h.message());
        h.send("z"s + ENQ);
        requests.push_back(h.message());
        h.send("noise" + frame("APPROVAL B00001 OK"));
    });
    EXPECT_EQ(hostError_, "");
    EXPECT_EQ(r, 0);
    ASSERT_EQ(requests.size(), 3u);
    for (const auto &q : requests)
        EXPECT_EQ(q, visaRequest());
    EXPECT_EQ(authorization(), "B00001");
}

TEST_F(CalvoraSale, WrongBlockCheckIsAnsweredWithOneNak)
{
    std::string afterBadReply;
    const int r = call(plugin().transmit, [&](Host &h) {
        h.send(std::string(1, ENQ));
        h.message();
        std::string bad = frame("APPROVAL C11111 OK");
        // Flipping bit 0x20 of the last byte, the block check, leaves the frame's shape intact but
        // makes the check wrong.
        bad.back() ^= 0x20;
        h.send(bad);
        // The first byte after a bad reply must be NAK; any further byte within 200 ms adds '+',
        // so only a single NAK passes.
        afterBadReply += h.byte();
        if (!h.quiet(200))
            afterBadReply += '+';
        h.send(frame("APPROVAL C22222 OK"));
    });
    EXPECT_EQ(hostError_, "");
    EXPECT_EQ(afterBadReply, std::string(1, NAK));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(authorization(), "C22222");
}

// A damaged reply comes, the line takes no NAK, and the client leaves while
// the NAK waits for room (the cancel sets the flag and stops the alarm): the
// NAK's write ends within the reply's wait all the same, and the call with it.
TEST_F(CalvoraSale, NakTheLineDoesNotTakeAfterACancelEndsAtItsLimit)
{
    bool released = false;
    const int r = call(plugin().transmit, [&](Host &h) {
        h.send(std::string(1, ENQ));
        h.message();
        // Suspends output on the line so the plug-in's NAK cannot be written.
        tcflow(slave_, TCOOFF);
        std::string bad = frame("APPROVAL C11111 OK");
        bad.back() ^= 0x20;
        h.send(bad);
        // The bad reply gets half a second to arrive before the cancel.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        seg_.cancel_flag = 1;
        alarm(0);
        // A write without a limit would wait for ever: let it go past the limit.
        for (int i = 0; i < 520 && !done_->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = !done_->load();
        // Resumes output so a write that is still blocked can finish and the call can return.
        tcflow(slave_, TCOON);
    });
    EXPECT_EQ(hostError_, "");
    EXPECT_FALSE(released) << "the NAK's write had no limit";
    EXPECT_NE(r, 0);
    EXPECT_EQ(seg_.reply_code, 'F');
    // The call must end within the limit of the reply wait, well before the 52 seconds of the
    // loop.
    EXPECT_LT(elapsed_, 47.0);
}

TEST_F(CalvoraSale, ReplyThatOverrunsItsBufferIsRefused)
{
    const int r = call(plugin().transmit, [&](Host &h) {
        h.send(std::string(1, ENQ));
        h.message();
        // STX and 300 bytes with no ETX: more than the reply buffer holds, refused within seconds
        // rather than read until a timeout.
        h.send(STX + std::string(300, 'A'));
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(seg_.reply_code, 'F');
    EXPECT_EQ(replyText(), "Problem reading MainFrame response");
    EXPECT_LT(elapsed_, 5.0);
}

TEST_F(CalvoraSale, ClientGoingAwayDuringTheReplyWait)
{
    const int r = call(plugin().transmit, [&](Host &h) {
        h.send(std::string(1, ENQ));
        h.message();
        clientGoesAway();
    });
    // A client that leaves during the wait gives -2, not -1.
    EXPECT_EQ(r, -2);
    EXPECT_EQ(seg_.reply_code, 'F');
    EXPECT_EQ(replyText(), "Interrupted by client");
    EXPECT_LT(elapsed_, 5.0);
}

// A client that left before the call: an invitation draws nothing, and a
// refund or void is not approved for it.
TEST_F(CalvoraSale, ClientGoneBeforeTheCallGetsNothing)
{
    // A sale, a refund and a void each get -2 when the cancel flag is set before the call.
    for (char command : {CMD_SALE, CMD_REFUND, CMD_VOID}) {
        SCOPED_TRACE(static_cast<int>(command));
        seg_.request.command = command;
        seg_.reply_code = 'F';
        seg_.cancel_flag = 1;
        bool quiet = false;
        const int r = call(plugin().transmit, [&](Host &h) {
            h.send(std::string(1, ENQ));
            // The ENQ must draw no request within 300 ms.
            quiet = h.quiet(300);
            clientGoesAway();  // ends a wait for the reply
        });
        EXPECT_EQ(r, -2);
        EXPECT_TRUE(quiet) << "the plug-in wrote to the line";
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), "Interrupted by client");
    }
}

// A test that waits out a limit: 15 seconds without ENQ, while the
// host keeps sending other bytes.
TEST_F(CalvoraSale, NoInvitationWithinFifteenSeconds)
{
    const int r = call(plugin().transmit, [&](Host &h) {
        // Stray bytes every 100 ms, sent until transmit ends, must not restart the 15-second wait
        // for ENQ.
        while (!done_->load()) {
            h.send("?");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(replyText(), "Error reading from MainFrame");
    EXPECT_GE(elapsed_, 14.5);
    EXPECT_LT(elapsed_, 17.0);
    // The timeout is logged only once.
    EXPECT_EQ(countLog("Error reading from MainFrame"), 1);
}

}  // namespace
