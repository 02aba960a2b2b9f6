// Card-number classification and check digit. Pure computation on one text:
// the leading digits pick the card type, the type the allowed lengths and
// whether the Luhn digit is tested.
#pragma once

#include "records.h"

// One row of the prefix table.
struct table_ty {
    const char *prefix;
    unsigned int length_mask; // bit n set: 12 + n digits allowed
    ccard_type_ty type;
    int check_digit;          // nonzero: the Luhn digit is tested
};

// Copies the digits of s1 into s2 (which must hold max + 1 bytes), skipping
// white space and '-'. Returns ccard_error_none, ccard_error_non_numeric or
// ccard_error_too_long; s2 is terminated in every case.
int all_numeric(const char *s1, char *s2, int max);

// Luhn check on a text of digits: 1 when it holds, 0 otherwise.
int verify_checksum(const char *credit_card);

ccard_error_ty ccard_valid(const char *credit_card_in, ccard_type_ty *card_type);

// Code = card type (1 to 8) and data = its display name, or code -1 and a
// "FAILED:..." text.
response validate_cc(const char *card);

// Both take an int so that a value outside the enumeration (9, -1) can be
// named without an out-of-range enum conversion.
const char *ccard_type_name(int n);
const char *ccard_error_name(int n);
