/*
 * Checks a typed card number. all_numeric copies its digits, skipping blanks and dashes. The first
 * prefix-table row those digits begin with gives the card type, that row's mask the allowed
 * lengths and its flag whether verify_checksum runs. ccard_valid reports, in this order, an
 * unknown prefix, a failed copy, a wrong length or a failed check digit. validate_cc turns that
 * result into a response.
 */
#include "ccard.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Searched in order; the first row whose prefix begins the digits wins, so
// the bare "3" row only takes what the longer 3x rows leave.
const table_ty prefixTable[] = {
    {"1800", 0x8, ccard_type_jcb, 1},
    {"2014", 0x8, ccard_type_enroute, 0},
    {"2131", 0x8, ccard_type_jcb, 1},
    {"2149", 0x8, ccard_type_enroute, 0},
    {"300", 0x4, ccard_type_diners, 1},
    {"301", 0x4, ccard_type_diners, 1},
    {"302", 0x4, ccard_type_diners, 1},
    {"303", 0x4, ccard_type_diners, 1},
    {"304", 0x4, ccard_type_diners, 1},
    {"305", 0x4, ccard_type_diners, 1},
    {"34", 0x8, ccard_type_amex, 1},
    {"36", 0x4, ccard_type_diners, 1},
    {"37", 0x8, ccard_type_amex, 1},
    {"38", 0x4, ccard_type_diners, 1},
    {"3", 0x10, ccard_type_jcb, 1},
    {"4", 0x12, ccard_type_visa, 1},
    {"51", 0x10, ccard_type_mastercard, 1},
    {"52", 0x10, ccard_type_mastercard, 1},
    {"53", 0x10, ccard_type_mastercard, 1},
    {"54", 0x10, ccard_type_mastercard, 1},
    {"55", 0x10, ccard_type_mastercard, 1},
    {"56", 0x10, ccard_type_bankcard, 1},
    {"6011", 0x10, ccard_type_discover, 1},
};
// Adding or removing a row fails this check until the count changes. The masks read as in
// table_ty: 0x12 sets bits 1 and 4, so a Visa may have 13 or 16 digits.
static_assert(sizeof prefixTable / sizeof prefixTable[0] == 23, "prefix table has 23 rows");

// Indexed by card type value, so the order must follow the enumeration up to ccard_type_bankcard,
// the last index ccard_type_name allows.
const char *const typeNames[] = {
    "unknown",
    "Mastercard",
    "Visa",
    "American Express",
    "Diners Club/Carte Blanche",
    "Discover",
    "enRoute",
    "Japanese Credit Bureau",
    "Australian Bankcard",
};

const char *const errorNames[] = {"OK", "UNKNOWN", "BAD", "LONG", "LENGTH", "CHECKSUM"};

const int maxDigits = 28;

} // namespace

int all_numeric(const char *s1, char *s2, int max)
{
    int copied = 0;
    for (; *s1; ++s1) {
        unsigned char c = static_cast<unsigned char>(*s1);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '-')
            continue;
        if (c < '0' || c > '9') {
            s2[copied] = '\0';
            return ccard_error_non_numeric;
        }
        // Checked before writing, so s2 holds at most max digits and its NUL at index max; with
        // max 28 the 29th digit ends the copy.
        if (copied >= max) {
            s2[copied] = '\0';
            return ccard_error_too_long;
        }
        s2[copied++] = static_cast<char>(c);
    }
    s2[copied] = '\0';
    return ccard_error_none;
}

int verify_checksum(const char *credit_card)
{
    int sum = 0;
    bool doubled = false;
    for (std::size_t i = std::strlen(credit_card); i-- > 0;) {
        int d = credit_card[i] - '0';
        if (doubled) {
            d *= 2;
            // Subtracting 9 adds the product's two digits: 7 doubled is 14, giving 5.
            if (d > 9)
                d -= 9;
        }
        sum += d;
        doubled = !doubled;
    }
    return sum % 10 == 0 ? 1 : 0;
}

ccard_error_ty ccard_valid(const char *credit_card_in, ccard_type_ty *card_type)
{
    char digits[maxDigits + 1];
    int copy = all_numeric(credit_card_in, digits, maxDigits);

    // A failed copy still classifies the digits it got before the failure.
    const table_ty *row = nullptr;
    for (const table_ty &r : prefixTable) {
        // A digit string shorter than the prefix fails at its NUL, so it matches no row.
        if (std::strncmp(digits, r.prefix, std::strlen(r.prefix)) == 0) {
            row = &r;
            break;
        }
    }
    // An unmatched prefix is reported as an unknown type even when the copy also failed.
    if (!row) {
        *card_type = ccard_type_unknown;
        return ccard_error_type_unknown;
    }
    *card_type = row->type;
    if (copy != ccard_error_none)
        return static_cast<ccard_error_ty>(copy);

    std::size_t len = std::strlen(digits);
    // len is at least 12 before the shift. A 16-digit Visa tests bit 4 of 0x12 and passes; a
    // 15-digit one tests bit 3 and fails.
    if (len < 12 || !(row->length_mask & (1u << (len - 12))))
        return ccard_error_length_incorrect;
    if (row->check_digit && !verify_checksum(digits))
        return ccard_error_checksum;
    return ccard_error_none;
}

response validate_cc(const char *card)
{
    response r{};
    ccard_type_ty type = ccard_type_unknown;
    ccard_error_ty err = ccard_valid(card, &type);
    if (err == ccard_error_none) {
        r.response = static_cast<signed char>(type);
        std::snprintf(r.data, sizeof r.data, "%s", ccard_type_name(type));
    } else if (type != ccard_type_unknown) {
        r.response = -1;
        std::snprintf(r.data, sizeof r.data, "FAILED:%s:%s:%s", ccard_type_name(type),
                      ccard_error_name(err), card);
    } else {
        r.response = -1;
        std::snprintf(r.data, sizeof r.data, "FAILED:UNKNOWN CARD");
    }
    return r;
}

const char *ccard_type_name(int n)
{
    if (n < 0 || n > ccard_type_bankcard)
        n = ccard_type_unknown;
    return typeNames[n];
}

const char *ccard_error_name(int n)
{
    // errorNames is indexed directly by n, so its order follows the error values up to
    // ccard_error_checksum.
    if (n < 0 || n > ccard_error_checksum)
        return "UNKNOWN";
    return errorNames[n];
}
