// Card-number classification, lengths, Luhn digit and failure texts.
#include "ccard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Our own Luhn digit, so the table below can build a valid number of any
// prefix and length without trusting the code under test.
std::string withCheckDigit(std::string body)
{
    // Worked number: the body "4" followed by fourteen "1"s gives sum 29 (seven doubled ones 14,
    // seven plain ones 7, the doubled 4 gives 8), so the check digit is 1 and the result is
    // 4111111111111111.
    int sum = 0;
    bool dbl = true; // the digit to be appended will be the undoubled last one
    for (auto it = body.rbegin(); it != body.rend(); ++it) {
        int d = *it - '0';
        if (dbl)
            d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
        dbl = !dbl;
    }
    // The outer % 10 makes a sum that is already a multiple of ten give '0' rather than ten.
    return body + char('0' + (10 - sum % 10) % 10);
}

// Pads lead with '7's to length - 1 and appends the check digit; length must exceed the size of
// lead, or the unsigned count wraps.
std::string number(const std::string &lead, std::size_t length)
{
    return withCheckDigit(lead + std::string(length - lead.size() - 1, '7'));
}

std::string wrongDigit(std::string n)
{
    // The last digit is never doubled, so adding one (9 wraps to 0) always shifts the sum by one
    // modulo ten and always breaks the check.
    n.back() = n.back() == '9' ? '0' : char(n.back() + 1);
    return n;
}

struct Row {
    const char *lead; // digits that reach this row first (row 15 needs "35")
    // The length a valid number of this row must have.
    int length;
    ccard_type_ty type;
    // Whether a wrong check digit is reported for this row.
    bool luhn;
};

// One entry per row of the prefix table, in table order.
const Row rows[] = {
    {"1800", 15, ccard_type_jcb, true},        {"2014", 15, ccard_type_enroute, false},
    {"2131", 15, ccard_type_jcb, true},        {"2149", 15, ccard_type_enroute, false},
    {"300", 14, ccard_type_diners, true},      {"301", 14, ccard_type_diners, true},
    {"302", 14, ccard_type_diners, true},      {"303", 14, ccard_type_diners, true},
    {"304", 14, ccard_type_diners, true},      {"305", 14, ccard_type_diners, true},
    {"34", 15, ccard_type_amex, true},         {"36", 14, ccard_type_diners, true},
    {"37", 15, ccard_type_amex, true},         {"38", 14, ccard_type_diners, true},
    {"35", 16, ccard_type_jcb, true},          {"4", 16, ccard_type_visa, true},
    {"51", 16, ccard_type_mastercard, true},   {"52", 16, ccard_type_mastercard, true},
    {"53", 16, ccard_type_mastercard, true},   {"54", 16, ccard_type_mastercard, true},
    {"55", 16, ccard_type_mastercard, true},   {"56", 16, ccard_type_bankcard, true},
    {"6011", 16, ccard_type_discover, true},
};

// For each row: a valid number gets its type, a wrong check digit fails only where the row tests
// it, and one digit too few or too many fails on length while the type is still reported.
TEST(CardCheck, EveryPrefixRowTypeLengthAndCheckDigit)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lead);
        std::string good = number(row.lead, row.length);
        ccard_type_ty type = ccard_type_unknown;
        // type is written even when the result is an error, as the later checks rely on.
        EXPECT_EQ(ccard_valid(good.c_str(), &type), ccard_error_none);
        EXPECT_EQ(type, row.type);

        response r = validate_cc(good.c_str());
        EXPECT_EQ(r.response, row.type);
        EXPECT_STREQ(r.data, ccard_type_name(row.type));

        // enRoute numbers are never tested for their check digit.
        std::string bad = wrongDigit(good);
        EXPECT_EQ(ccard_valid(bad.c_str(), &type), row.luhn ? ccard_error_checksum : ccard_error_none);
        EXPECT_EQ(type, row.type);

        for (int len : {row.length - 1, row.length + 1}) {
            std::string wrong = number(row.lead, len);
            EXPECT_EQ(ccard_valid(wrong.c_str(), &type), ccard_error_length_incorrect) << wrong;
            EXPECT_EQ(type, row.type);
        }
    }
}

// Public test numbers check the Luhn routine against values not built by withCheckDigit.
TEST(CardCheck, WellKnownTestNumbersAnchorTheLuhnCheck)
{
    for (const char *n : {"4111111111111111", "4222222222222", "5555555555554444", "378282246310005",
                          "30569309025904", "6011111111111117", "3530111333300000"}) {
        EXPECT_EQ(verify_checksum(n), 1) << n;
        EXPECT_EQ(verify_checksum(wrongDigit(n).c_str()), 0) << n;
    }
}

// validate_cc returns the type and its name on success, or -1 and "FAILED:name:error:input" with
// the input as typed; blanks, tabs and dashes are skipped, visa takes 13 or 16 digits, more than
// 28 digits counts as LONG, and a letter is BAD once the prefix is known but UNKNOWN CARD before
// that.
TEST(CardCheck, LengthsBlanksLettersAndFailureTexts)
{
    const int visa = ccard_type_visa, jcb = ccard_type_jcb, failed = -1;
    struct Case {
        std::string card;
        int code;
        std::string text;
    } cases[] = {
        {"4111 1111 1111 1111", visa, "Visa"},
        {"4111-1111-1111-1111", visa, "Visa"},
        {" 4111\t1111\n1111\r1111\v\f", visa, "Visa"},
        {"4222222222222", visa, "Visa"},
        {"4111 1111 1111 1112", failed, "FAILED:Visa:CHECKSUM:4111 1111 1111 1112"},
        {number("4", 14), failed, "FAILED:Visa:LENGTH:" + number("4", 14)},
        {number("4", 15), failed, "FAILED:Visa:LENGTH:" + number("4", 15)},
        {number("4", 17), failed, "FAILED:Visa:LENGTH:" + number("4", 17)},
        {number("4", 28), failed, "FAILED:Visa:LENGTH:" + number("4", 28)},
        {number("4", 29), failed, "FAILED:Visa:LONG:" + number("4", 29)},
        {"4111", failed, "FAILED:Visa:LENGTH:4111"},
        {"3012345678901234", failed, "FAILED:Diners Club/Carte Blanche:LENGTH:3012345678901234"},
        {number("39", 16), jcb, "Japanese Credit Bureau"},
        {"4a11111111111111", failed, "FAILED:Visa:BAD:4a11111111111111"},
        {"a4111111111111111", failed, "FAILED:UNKNOWN CARD"},
        {"", failed, "FAILED:UNKNOWN CARD"},
    };
    for (const Case &c : cases) {
        response r = validate_cc(c.card.c_str());
        EXPECT_EQ(r.response, c.code) << c.card;
        EXPECT_EQ(std::string(r.data), c.text) << c.card;
    }
}

TEST(CardCheck, BeginningsNoRowTakesAreUnknownEvenWithLetters)
{
    // Each beginning gets a 16-digit number with a valid check digit, and the same beginning
    // followed by a letter; both must come back as unknown.
    for (const char *lead : {"0", "50", "57", "58", "59", "6012", "65", "7", "8", "9"}) {
        std::string n = number(lead, 16);
        ccard_type_ty type = ccard_type_visa;
        EXPECT_EQ(ccard_valid(n.c_str(), &type), ccard_error_type_unknown) << n;
        EXPECT_EQ(type, ccard_type_unknown);
        EXPECT_STREQ(validate_cc(n.c_str()).data, "FAILED:UNKNOWN CARD") << n;
        std::string lettered = std::string(lead) + "x12345678901234";
        response r = validate_cc(lettered.c_str());
        EXPECT_EQ(r.response, -1);
        EXPECT_STREQ(r.data, "FAILED:UNKNOWN CARD") << lettered;
    }
}

TEST(CardCheck, FailureTextIsCutTo127Characters)
{
    // 202 typed characters with the 19-character prefix make 221, so only the first 127 are kept.
    std::string typed = "4" + std::string(200, ' ') + "1";
    response r = validate_cc(typed.c_str());
    EXPECT_EQ(r.response, -1);
    EXPECT_EQ(std::string(r.data), ("FAILED:Visa:LENGTH:" + typed).substr(0, 127));
}

// all_numeric copies digits into out, skipping blanks, tabs and dashes, stops at any other
// character or once max digits are copied, and always ends out with a NUL.
TEST(CardCheck, AllNumericCopiesDigitsAndStopsOnLetterOrLimit)
{
    struct Case {
        const char *in;
        int max;
        int result;
        const char *digits;
    } cases[] = {
        {"12 3-4\t5", 10, ccard_error_none, "12345"},
        {"12x34", 10, ccard_error_non_numeric, "12"},
        {"12345", 3, ccard_error_too_long, "123"},
        {"123", 3, ccard_error_none, "123"},
        {"1.2", 3, ccard_error_non_numeric, "1"},
        {"", 3, ccard_error_none, ""},
    };
    for (const Case &c : cases) {
        char out[16];
        // Filling out with 'Z' first makes the string comparison prove that the terminator was
        // written.
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(all_numeric(c.in, out, c.max), c.result) << c.in;
        EXPECT_STREQ(out, c.digits) << c.in;
    }
}

TEST(CardCheck, DisplayAndShortNames)
{
    const char *types[] = {"unknown", "Mastercard", "Visa", "American Express", "Diners Club/Carte Blanche",
                           "Discover", "enRoute", "Japanese Credit Bureau", "Australian Bankcard"};
    // Names are indexed by type number; any value outside 0 to 8 gives "unknown".
    for (int i = 0; i <= 8; ++i)
        EXPECT_STREQ(ccard_type_name(i), types[i]);
    EXPECT_STREQ(ccard_type_name(9), "unknown");
    EXPECT_STREQ(ccard_type_name(-1), "unknown");

    const char *errors[] = {"OK", "UNKNOWN", "BAD", "LONG", "LENGTH", "CHECKSUM"};
    for (int i = 0; i <= 5; ++i)
        EXPECT_STREQ(ccard_error_name(i), errors[i]);
    // Error names work the same way, with "UNKNOWN" outside 0 to 5.
    EXPECT_STREQ(ccard_error_name(6), "UNKNOWN");
    EXPECT_STREQ(ccard_error_name(-1), "UNKNOWN");
}

} // namespace
