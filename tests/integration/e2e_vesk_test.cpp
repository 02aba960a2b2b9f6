// End to end with the vesk clearing house: the daemon, libvesk over a
// tolvsim line, every tool and tolvsend walk one batch of a vesk merchant,
// from the first sale to the batch close, whose archive and reset are checked.
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2EFixture.h"

using namespace tolvtest;

namespace {

const std::string kMerchant =
    "<merchant vshop>\ninput method = tool\nclearing protocol = vesk\nmerchant number = 123456789\n"
    "serial number = 12\nlanguage = english\n</merchant>\n";

class E2EVeskTest : public E2EFixture {};

// A vesk batch: two sales and a refund, then the commands libvesk does not
// serve (vouch, reserve, address checks, totals inquiry: each dialled and
// refused, the vouch and the reserve recorded as errors), and a void of the
// first sale, sent with that sale's card, amount and sequence number and
// marked 'D' in the success log, its amounts taken out of the totals. The
// batch close agrees with the host's net on records 80 and 81; the three
// files are archived, the logs emptied and the totals reset with the next
// batch number.
TEST_F(E2EVeskTest, AWholeBatchWithTheVeskHost)
{
    startHost("ttyV", "vesk",
              {"auth=S00001", "auth=S00002", "auth=C00003", "approve", "approve", "approve", "approve", "approve",
               "auth=V00009", "approve"});
    startDaemon(global() + kMerchant + device("ttyV", "vesk"));
    const std::time_t start = std::time(nullptr);
    const std::string card = std::string("card=") + kVisa;
    const std::string refused = outcome('F', "Vesk library received bad command");

    EXPECT_EQ(send({"tolvsend", "vshop", "sale", card, "expiry=1229", "amount=10.00"}),
              outcome('S', "S00001 APPROVED"));
    EXPECT_EQ(send({"tolvsend", "vshop", "sale", card, "expiry=1229", "amount=25.00"}),
              outcome('S', "S00002 APPROVED"));
    EXPECT_EQ(send({"refund", "vshop", kVisa, "1229", "4.00"}), outcome('S', "C00003 APPROVED"));
    EXPECT_EQ(send({"vouch", "vshop", kVisa, "1229", "15.99"}), refused);
    EXPECT_EQ(send({"reserve", "vshop", kVisa, "1229", "20.00", "A1B2C3"}), refused);
    EXPECT_EQ(send({"addrcheck", "vshop", kVisa, "1229", "1.00", "12345"}), refused);
    EXPECT_EQ(send({"tolvsend", "vshop", "street", card, "expiry=1229", "amount=1.00", "address=12 Main Street"}),
              refused);
    EXPECT_EQ(send({"batchsum", "vshop", "5"}), refused);
    EXPECT_EQ(showsums("vshop", "vesk"), sums(6, 1, 1, 400, 2, 3500, 3500 - 400));

    EXPECT_EQ(send({"tolvsend", "vshop", "void", "position=0"}), outcome('S', "V00009 APPROVED"));
    const std::time_t end = std::time(nullptr);
    EXPECT_EQ(showsums("vshop", "vesk"), sums(6, 1, 1, 400, 1, 2500, 2500 - 400));

    // Every command dialled; the refused ones sent nothing.
    EXPECT_EQ(connectedCalls("ttyV"), 9) << simOutput("ttyV");
    const std::string head = "\\x02123456789\\x1bAA@\\x1c12\\x1c";
    const std::string cardFields = "\\x1c4111111111111111\\x1c1229\\x1c";
    const std::vector<std::string> expected = {
        "call 0: " + head + cardFields + "1000\\x1c0001\\x03",
        "call 1: " + head + cardFields + "2500\\x1c0002\\x03",
        "call 2: " + head + "03" + cardFields + "400\\x1c0003\\x03",
        "call 8: " + head + "10" + cardFields + "1000\\x1c0001\\x03",
    };
    std::vector<std::string> messages = recorded("ttyV");
    ASSERT_EQ(messages.size(), expected.size()) << ::testing::PrintToString(messages);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(messages[i].rfind(expected[i], 0), 0u) << messages[i] << "\nexpected: " << expected[i];

    struct Expect {
        const char *reply, *code, *amount, *number, *auth, *card;
    };
    const std::vector<Expect> want = {{"S", "D", "1000", "1", "S00001", "C"},
                                      {"S", "B", "2500", "2", "S00002", "C"},
                                      {"S", "C", "400", "3", "C00003", "C"},
                                      {"F", "K", "1599", "4", "", "C"},
                                      {"F", "E", "2000", "5", "", "A"}};
    std::vector<Record> all = log("vshop", "vesk", "success");
    ASSERT_EQ(all.size(), 3u);
    std::vector<Record> errors = log("vshop", "vesk", "errors");
    ASSERT_EQ(errors.size(), 2u);
    all.insert(all.end(), errors.begin(), errors.end());
    long lastKey = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const Record &r = all[i];
        ASSERT_EQ(r.f.size(), 22u);
        EXPECT_EQ(r[0], "ttyV");
        EXPECT_EQ(r[1], "vshop");
        EXPECT_EQ(r[2], "N");
        EXPECT_EQ(r[3], want[i].reply);
        EXPECT_EQ(r[4], want[i].code);
        EXPECT_EQ(r[5], kVisa);
        EXPECT_EQ(r[6], "1229");
        EXPECT_EQ(r[7], want[i].amount);
        EXPECT_GE(std::stol(r[8]), start);
        EXPECT_LE(std::stol(r[8]), end);
        EXPECT_EQ(r[9], want[i].number);
        EXPECT_EQ(r[10], want[i].auth);
        EXPECT_EQ(r[20], want[i].card);
        EXPECT_GT(std::stol(r[21]), lastKey);
        lastKey = std::stol(r[21]);
    }

    // The host's net is the merchant's: 25.00 less 4.00, the voided sale out.
    settleAndArchive("vshop", "vesk", outcome('S', "Settled successfully"));
    EXPECT_EQ(connectedCalls("ttyV"), 10);
    EXPECT_TRUE(waitLog("total=2100. My total=2100"));
    messages = recorded("ttyV");
    ASSERT_EQ(messages.size(), 6u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[4].rfind("call 9: " + head + "80\\x1c12\\x1c0\\x03", 0), 0u) << messages[4];
    EXPECT_EQ(messages[5].rfind("call 9: " + head + "81\\x1c12\\x1c0\\x03", 0), 0u) << messages[5];
    for (const auto &entry : std::filesystem::directory_iterator(kWork))
        EXPECT_NE(entry.path().filename().string().rfind("review.", 0), 0u) << "a review file was made";

    EXPECT_EQ(merchantFile("vshop", "vesk", "success"), "");
    EXPECT_EQ(merchantFile("vshop", "vesk", "errors"), "");
    EXPECT_EQ(showsums("vshop", "vesk"), sums(6, 2, 0, 0, 0, 0, 0));
}

// A close the host ends before its commit point (it refuses record 80, so
// record 81 never goes out): the client hears the failure, nothing is
// archived, the logs and totals stay, and the next close sends the batch.
TEST_F(E2EVeskTest, CloseEndedBeforeRecord81ChangesNothing)
{
    startHost("ttyV", "vesk", {"auth=S00001", "code=08", "approve"});
    startDaemon(global() + kMerchant + device("ttyV", "vesk"));
    EXPECT_EQ(send({"tolvsend", "vshop", "sale", std::string("card=") + kVisa, "expiry=1229", "amount=10.00"}),
              outcome('S', "S00001 APPROVED"));
    const std::string success = merchantFile("vshop", "vesk", "success");
    const std::string totalsBytes = merchantFile("vshop", "vesk", "totals");

    EXPECT_EQ(send({"settle", "vshop"}), outcome('F', "Incorrect response from host"));
    EXPECT_TRUE(waitLog("Batch close of merchant vshop ended before the clearing house took it (Incorrect response "
                        "from host): nothing archived, its batch stays open"));
    EXPECT_EQ(archives("vshop"), std::vector<std::string>{});
    EXPECT_EQ(merchantFile("vshop", "vesk", "success"), success);
    EXPECT_EQ(merchantFile("vshop", "vesk", "totals"), totalsBytes);
    std::vector<std::string> messages = recorded("ttyV");
    ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
    EXPECT_NE(messages[1].find("80\\x1c12\\x1c0\\x03"), std::string::npos) << messages[1];

    settleAndArchive("vshop", "vesk", outcome('S', "Settled successfully"));
    EXPECT_TRUE(waitLog("total=1000. My total=1000"));
}

}  // namespace
