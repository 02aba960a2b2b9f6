// End to end with the kiv clearing house: the daemon, libkiv over a tolvsim
// line, every tool and tolvsend walk one batch of a kiv merchant, from the
// first sale to the batch close, whose archive and reset are checked.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2EFixture.h"

using namespace tolvtest;

namespace {

const std::string kMerchant =
    "<merchant kshop>\ninput method = tool\nclearing protocol = kiv\nmerchant number = 4455667\n"
    "vouch merchant number = 4455668\nkiv number = 34\nstore number = 12\n</merchant>\n";

class E2EKivTest : public E2EFixture {};

// A kiv batch: sale, vouch, reserve, a refund without and one with an
// authorisation code, address checks by zip and by street (an AVS mismatch),
// a totals inquiry, a declined sale and a void, which libkiv refuses without
// a call. The requests reach the host byte for byte; the approved ones are in
// the success log, the decline in the errors log, and the totals add up.
// libkiv closes the batch without a call: the three files are archived, the
// logs emptied and the totals reset with the next batch number.
TEST_F(E2EKivTest, AWholeBatchWithTheKivHost)
{
    startHost("ttyK", "kiv",
              {"auth=S00001", "auth=V00002", "auth=E00003", "auth=C00004", "auth=Z00005", "avs=N", "approve",
               "decline"});
    startDaemon(global() + kMerchant + device("ttyK", "kiv"));
    const std::time_t start = std::time(nullptr);
    const std::string card = std::string("card=") + kVisa;

    EXPECT_EQ(send({"tolvsend", "kshop", "sale", card, "expiry=1229", "amount=12.50"}),
              outcome('S', "APPROVED  S00001"));
    EXPECT_EQ(send({"vouch", "kshop", kVisa, "1229", "15.99"}), outcome('S', "APPROVED  V00002"));
    EXPECT_EQ(send({"reserve", "kshop", kVisa, "1229", "20.00", "A1B2C3"}), outcome('S', "APPROVED  E00003"));
    EXPECT_EQ(send({"refund", "kshop", kVisa, "1229", "5.00"}), outcome('F', "Need an auth value"));
    EXPECT_EQ(send({"rebate", "kshop", kVisa, "1229", "5.00", "A1B2C3"}), outcome('S', "APPROVED  C00004"));
    EXPECT_EQ(send({"addrcheck", "kshop", kVisa, "1229", "1.00", "12345"}), outcome('S', "APPROVED  Z00005"));
    EXPECT_EQ(send({"tolvsend", "kshop", "street", card, "expiry=1229", "amount=1.00", "address=12 Main Street",
                    "avsop=NZ"}),
              outcome('F', "AVS mismatch"));
    const std::time_t inquiry = std::time(nullptr);
    EXPECT_EQ(send({"batchsum", "kshop", "5"}), outcome('S', "TOTAL 0003 000012345"));
    const std::time_t inquiryEnd = std::time(nullptr);
    EXPECT_EQ(send({"tolvsend", "kshop", "sale", card, "expiry=1229", "amount=3.33"}), outcome('F', "DECLINED"));
    EXPECT_EQ(send({"tolvsend", "kshop", "void", "position=0"}),
              outcome('F', "KIV does not support transaction type VOID"));
    const std::time_t end = std::time(nullptr);

    // Eight calls: neither the refund without a code nor the void dialled.
    EXPECT_EQ(connectedCalls("ttyK"), 8) << simOutput("ttyK");
    std::vector<std::string> messages = recorded("ttyK");
    ASSERT_EQ(messages.size(), 8u) << ::testing::PrintToString(messages);
    // The totals inquiry carries the date of its call, MMDDYY.
    auto mmddyy = [](std::time_t t) {
        char date[8];
        std::tm tm{};
        localtime_r(&t, &tm);
        std::strftime(date, sizeof date, "%m%d%y", &tm);
        return std::string(date);
    };
    std::string date = mmddyy(inquiry);
    if (messages[6].find("l" + mmddyy(inquiryEnd)) != std::string::npos)
        date = mmddyy(inquiryEnd);  // a call across midnight
    const std::string head = "\\x02P`\\x1c4455667\\x1c";
    const std::string sale = "c4111111111111111\\x1c1229\\x1cfC\\x1ca";
    const std::vector<std::string> expected = {
        head + sale + "1250\\x1ct2\\x1cw@\\x1c\\x03",
        "\\x02P`\\x1c4455668\\x1c" + sale + "1599\\x1ct2\\x1cw@\\x1c\\x03",
        head + sale + "2000\\x1ct1\\x1cw@\\x1cuA1B2C3\\x1c\\x03",
        head + sale + "500\\x1ct3\\x1cw@\\x1cuA1B2C3\\x1c\\x03",
        head + sale + "100\\x1ct2\\x1cw@\\x1cj12345\\x1c\\x03",
        head + sale + "100\\x1ct2\\x1cw@\\x1ck12 Main Street\\x1c\\x03",
        head + "t53\\x1ci34\\x1cz12\\x1cl" + date + "\\x1c\\x03",
        head + sale + "333\\x1ct2\\x1cw@\\x1c\\x03",
    };
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(messages[i].rfind("call " + std::to_string(i) + ": " + expected[i], 0), 0u)
            << messages[i] << "\nexpected: " << expected[i];

    // Sale, vouch, reserve and refund approved, the declined sale in the
    // errors log; the address checks (the mismatch too) and the inquiry are
    // recorded nowhere, and the refused void left the sale as it was. A
    // reserve is not classified by the client library: card type 0.
    struct Expect {
        const char *code, *amount, *number, *auth, *card;
    };
    const std::vector<Expect> approved = {{"B", "1250", "1", "S00001", "C"},
                                          {"K", "1599", "2", "V00002", "C"},
                                          {"E", "2000", "3", "E00003", "A"},
                                          {"C", "500", "4", "C00004", "C"}};
    std::vector<Record> success = log("kshop", "kiv", "success");
    std::vector<Record> errors = log("kshop", "kiv", "errors");
    ASSERT_EQ(success.size(), approved.size());
    ASSERT_EQ(errors.size(), 1u);
    std::vector<Record> all = success;
    all.push_back(errors[0]);
    long lastKey = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const Record &r = all[i];
        ASSERT_EQ(r.f.size(), 22u);
        const bool ok = i < approved.size();
        EXPECT_EQ(r[0], "ttyK");
        EXPECT_EQ(r[1], "kshop");
        EXPECT_EQ(r[2], "N");
        EXPECT_EQ(r[3], ok ? "S" : "F");
        EXPECT_EQ(r[4], ok ? approved[i].code : "B");
        EXPECT_EQ(r[5], kVisa);
        EXPECT_EQ(r[6], "1229");
        EXPECT_EQ(r[7], ok ? approved[i].amount : "333");
        EXPECT_GE(std::stol(r[8]), start);
        EXPECT_LE(std::stol(r[8]), end);
        EXPECT_EQ(r[9], ok ? approved[i].number : "5");
        EXPECT_EQ(r[10], ok ? approved[i].auth : "");  // a D text of 8 characters holds no code
        for (int f = 11; f <= 19; ++f)
            EXPECT_EQ(r[f], "") << "field " << f;
        EXPECT_EQ(r[20], ok ? approved[i].card : "C");
        EXPECT_GT(std::stol(r[21]), lastKey);
        lastKey = std::stol(r[21]);
    }

    // Transaction number 1 + 5 posted; the reserve counts as a sale on card
    // type 0, which showsums does not print.
    EXPECT_EQ(showsums("kshop", "kiv"), sums(6, 1, 1, 500, 3, 4849, 1250 + 1599 - 500));
    EXPECT_EQ(merchantTotals("kshop", "kiv").card_total[ccard_type_unknown], 2000);

    settleAndArchive("kshop", "kiv", outcome('S', "KIV settle successful"));
    EXPECT_EQ(connectedCalls("ttyK"), 8) << "the batch close dialled";
    EXPECT_EQ(merchantFile("kshop", "kiv", "success"), "");
    EXPECT_EQ(merchantFile("kshop", "kiv", "errors"), "");
    EXPECT_EQ(showsums("kshop", "kiv"), sums(6, 2, 0, 0, 0, 0, 0));
    EXPECT_EQ(merchantTotals("kshop", "kiv").card_total[ccard_type_unknown], 0);
}

}  // namespace

namespace {

// The modes the README gives hold whatever umask the daemon was started with:
// here that of a shell with umask 022, which would take the group's write bit.
TEST_F(E2EKivTest, FileModesHoldUnderTheStartersUmask)
{
    startHost("ttyK", "kiv", {"auth=S00001"});
    const mode_t saved = ::umask(022);
    startDaemon(global() + kMerchant + device("ttyK", "kiv"));
    ::umask(saved);
    EXPECT_EQ(send({"tolvsend", "kshop", "sale", std::string("card=") + kVisa, "expiry=1229", "amount=12.50"}),
              outcome('S', "APPROVED  S00001"));
    const std::string archive = settleAndArchive("kshop", "kiv", outcome('S', "KIV settle successful"));
    ASSERT_NE(archive, "");

    const std::string prefix = std::string(kWork) + "/kshop.kiv.";
    const std::pair<std::string, unsigned> modes[] = {
        {prefix + "success", 0640},       {prefix + "errors", 0640},        {prefix + "totals", 0660},
        {std::string(kWork) + "/kshop", 0760}, {archive, 0760},            {archive + "/success", 0640},
        {archive + "/errors", 0640},      {archive + "/totals", 0640},
    };
    for (const auto &[path, mode] : modes)
        EXPECT_EQ(modeOf(path), mode) << path;
}

}  // namespace
