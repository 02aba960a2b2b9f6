// End to end with the calvora clearing house: the daemon, libcalvora over a
// tolvsim line, the tools and tolvsend walk one batch of a calvora merchant,
// from the first sale to the batch upload, whose archive and reset are checked.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2EFixture.h"

using namespace tolvtest;

namespace {

const std::string kMerchant =
    "<merchant cshop>\ninput method = tool\nclearing protocol = calvora\nmerchant number = 1234567\n"
    "serial number = 12\nqual code = ABCDE\nstate code = ON\ncountry code = CAN\ncategory code = 5411\n"
    "zip code = M5V3A\n</merchant>\n";

class E2ECalvoraTest : public E2EFixture {};

// A calvora batch: three sales authorised online, two refunds approved
// without a call, a void of the second sale (no call either), and a declined
// sale in the errors log. The batch close sends the 70 record, uploads the
// sales and refunds that stand (the voided line skipped) and gets the host's
// "ZC"; the three files are archived, the logs emptied and the totals reset
// with the next batch number.
TEST_F(E2ECalvoraTest, AWholeBatchWithTheCalvoraHost)
{
    startHost("ttyC", "calvora", {"auth=A00001", "auth=A00002", "auth=A00003", "decline", "approve"});
    startDaemon(global() + kMerchant + device("ttyC", "calvora"));
    const std::time_t start = std::time(nullptr);
    const std::string card = std::string("card=") + kVisa;

    // An approval's reply text is the host's first 16 characters.
    EXPECT_EQ(send({"tolvsend", "cshop", "sale", card, "expiry=1229", "amount=10.00"}),
              outcome('S', "APPROVAL A00001 "));
    EXPECT_EQ(send({"tolvsend", "cshop", "sale", card, "expiry=1229", "amount=25.00"}),
              outcome('S', "APPROVAL A00002 "));
    EXPECT_EQ(send({"tolvsend", "cshop", "sale", card, "expiry=1229", "amount=7.50"}),
              outcome('S', "APPROVAL A00003 "));
    EXPECT_EQ(send({"refund", "cshop", kVisa, "1229", "4.00"}), outcome('S', "REFUND APPROVED"));
    EXPECT_EQ(send({"rebate", "cshop", kVisa, "1229", "3.00", "R12345"}), outcome('S', "REFUND APPROVED"));
    EXPECT_EQ(showsums("cshop", "calvora"), sums(6, 1, 2, 700, 3, 4250, 4250 - 700));

    EXPECT_EQ(send({"tolvsend", "cshop", "void", "position=1"}), outcome('S', "VOID APPROVED"));
    EXPECT_EQ(showsums("cshop", "calvora"), sums(6, 1, 2, 700, 2, 1750, 1750 - 700));
    // A decline's reply text is the host's less its last character.
    EXPECT_EQ(send({"tolvsend", "cshop", "sale", card, "expiry=1229", "amount=5.00"}),
              outcome('F', "DECLINED BY ISSUER"));
    const std::time_t end = std::time(nullptr);

    // Only the sales dialled.
    EXPECT_EQ(connectedCalls("ttyC"), 4) << simOutput("ttyC");
    std::vector<std::string> messages = recorded("ttyC");
    ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
    const char *amounts[] = {"00001000", "00002500", "00000750", "00000500"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(messages[i].rfind("call " + std::to_string(i) +
                                        ": \\x02B.1234567\\x00\\x0000012ABCDE\\x1c@4111111111111111\\x1c1229\\x1c" +
                                        amounts[i] + "\\x1cONCANM5V3A54111809\\x03",
                                    0),
                  0u)
            << messages[i];

    struct Expect {
        const char *reply, *code, *amount, *number, *auth;
    };
    const std::vector<Expect> want = {{"S", "B", "1000", "1", "A00001"}, {"S", "D", "2500", "2", "A00002"},
                                      {"S", "B", "750", "3", "A00003"},  {"S", "C", "400", "4", "      "},
                                      {"S", "C", "300", "5", "      "},  {"F", "B", "500", "6", ""}};
    std::vector<Record> all = log("cshop", "calvora", "success");
    ASSERT_EQ(all.size(), 5u);
    std::vector<Record> errors = log("cshop", "calvora", "errors");
    ASSERT_EQ(errors.size(), 1u);
    all.push_back(errors[0]);
    long lastKey = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const Record &r = all[i];
        ASSERT_EQ(r.f.size(), 22u);
        EXPECT_EQ(r[0], "ttyC");
        EXPECT_EQ(r[1], "cshop");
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
        EXPECT_EQ(r[20], "C");
        EXPECT_GT(std::stol(r[21]), lastKey);
        lastKey = std::stol(r[21]);
    }
    EXPECT_EQ(showsums("cshop", "calvora"), sums(7, 1, 2, 700, 2, 1750, 1050));

    settleAndArchive("cshop", "calvora", outcome('S', "Settled successfully"));
    EXPECT_EQ(connectedCalls("ttyC"), 5);
    EXPECT_TRUE(waitLog("4 transactions to log"));
    EXPECT_TRUE(waitLog("Done RJE blocks. Sending last ETX and LRC"));
    EXPECT_EQ(countLog("Not sale or refund, skipping"), 1);
    // The host added the upload up to the 70 record's counts and totals. (The
    // plug-in's ACK of the verdict is not waited for: the device drops DTR
    // right after writing it, and the line may end the call before the host
    // has read it.)
    EXPECT_TRUE(waitSim("ttyC", "tolvsim: calvora: verdict ZC\n", 5s)) << simOutput("ttyC");
    EXPECT_EQ(simOutput("ttyC").find("verdict ZX"), std::string::npos) << simOutput("ttyC");
    // What was uploaded: sale, sale, refund, refund, in log order.
    const std::string rje = file("/tmp/calvora.settlerje");
    ASSERT_EQ(rje.size(), 4u * 63);
    const char *kinds[] = {"05", "05", "06", "06"};
    const char *uploaded[] = {"00001000", "00000750", "00000400", "00000300"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rje.substr(i * 63 + 19, 2), kinds[i]) << i;
        EXPECT_EQ(rje.substr(i * 63 + 41, 8), uploaded[i]) << i;
    }

    EXPECT_EQ(merchantFile("cshop", "calvora", "success"), "");
    EXPECT_EQ(merchantFile("cshop", "calvora", "errors"), "");
    EXPECT_EQ(showsums("cshop", "calvora"), sums(7, 2, 0, 0, 0, 0, 0));
}

// A close the host ends before its commit point (it NAKs the opening 70
// record past the plug-in's bound, so nothing is uploaded): the client hears
// the failure, nothing is archived, the logs and totals stay, and the next
// close sends the batch.
TEST_F(E2ECalvoraTest, CloseWhose70RecordIsRefusedChangesNothing)
{
    startHost("ttyC", "calvora", {"auth=A00001", "nak70=6", "approve"});
    startDaemon(global() + kMerchant + device("ttyC", "calvora"));
    EXPECT_EQ(send({"tolvsend", "cshop", "sale", std::string("card=") + kVisa, "expiry=1229", "amount=10.00"}),
              outcome('S', "APPROVAL A00001 "));
    const std::string success = merchantFile("cshop", "calvora", "success");
    const std::string totalsBytes = merchantFile("cshop", "calvora", "totals");

    EXPECT_EQ(send({"settle", "cshop"}), outcome('F', "Error reading from MainFrame"));
    EXPECT_TRUE(waitLog("Batch close of merchant cshop ended before the clearing house took it (Error reading from "
                        "MainFrame): nothing archived, its batch stays open"));
    EXPECT_EQ(archives("cshop"), std::vector<std::string>{});
    EXPECT_EQ(merchantFile("cshop", "calvora", "success"), success);
    EXPECT_EQ(merchantFile("cshop", "calvora", "totals"), totalsBytes);

    settleAndArchive("cshop", "calvora", outcome('S', "Settled successfully"));
}

}  // namespace
