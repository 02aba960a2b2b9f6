// Fixed-width fields of the calvora messages. Every field is exactly as wide
// as the host expects: texts are cut or padded with NUL bytes, numbers keep
// the first characters of their zero-padded form.
#pragma once

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "mask.h"

namespace calvora {

// Copies at most width characters of value and pads with NUL bytes to width.
inline void putText(char *dst, const std::string &value, std::size_t width)
{
    std::size_t n = std::min(value.size(), width);
    std::memcpy(dst, value.data(), n);
    std::memset(dst + n, 0, width - n);
}

// The first width characters of value printed with at least width digits,
// so a larger number loses its last digits and a negative one keeps its sign.
inline void putNumber(char *dst, long long value, int width)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld", width, value);
    std::memcpy(dst, buf, static_cast<std::size_t>(width));
}

// Right-aligns the len characters of src in width bytes, '0' on the left.
// The caller has made sure that len is at most width.
inline void putZeroPadded(char *dst, const char *src, std::size_t len, std::size_t width)
{
    std::memset(dst, '0', width - len);
    std::memcpy(dst + (width - len), src, len);
}

// The card number as the card checks read it: the blanks and dashes it may
// have been typed with dropped.
inline std::string cardDigits(const char *card, std::size_t len)
{
    std::string digits;
    for (std::size_t i = 0; i < len; ++i)
        if (!tolv::isCardSeparator(card[i]))
            digits += card[i];
    return digits;
}

// A decimal number as the configuration and the log hold it: leading blanks
// and a sign, then digits up to the first other character; no digits give 0.
// Huge values stop at +-10^18 instead of wrapping.
inline long long readDecimal(const char *s, std::size_t len)
{
    constexpr long long limit = 1000000000000000000LL;
    std::size_t i = 0;
    while (i < len && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    bool negative = false;
    if (i < len && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    long long v = 0;
    for (; i < len && s[i] >= '0' && s[i] <= '9'; ++i)
        v = std::min(v * 10 + (s[i] - '0'), limit);
    return negative ? -v : v;
}

// The same, read as an int: values beyond its range stop at its ends.
inline int readInt(const std::string &s)
{
    long long v = readDecimal(s.data(), s.size());
    return static_cast<int>(std::clamp(v, static_cast<long long>(INT_MIN),
                                       static_cast<long long>(INT_MAX)));
}

}  // namespace calvora
