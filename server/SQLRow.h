// The values both SQL back ends store for a transaction: fixed fields as text,
// the transaction letter, the local date and time of the host's reply, and the
// key of a voided record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "exceptions.h"

namespace sqlrow {

// The characters of a fixed field up to its first NUL, never past its width.
inline std::string text(const char *f, std::size_t width)
{
    return std::string(f, strnlen(f, width));
}

template <std::size_t N>
inline std::string field(const char (&f)[N])
{
    return text(f, N);
}

// 'A' + command: 'B' sale, 'C' refund, 'E' reserve, 'K' vouch.
inline std::string transactionCode(char command)
{
    return std::string(1, static_cast<char>('A' + command));
}

// The local date ("%02d%02d%02d": years since 1900, month, day) and time of
// day ("%02d%02d%02d": hour, minute, second) of a reply's time stamp.
struct Stamp {
    explicit Stamp(int32_t when)
    {
        std::time_t t = when;
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%02d%02d%02d", tm.tm_year, tm.tm_mon + 1, tm.tm_mday);
        date = buf;
        std::snprintf(buf, sizeof buf, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        time = buf;
    }
    std::string date;
    std::string time;
};

// The keynum of a voided record, given as its decimal text. Only a number
// reaches a statement; any other text is refused.
inline int32_t keyNumber(const std::string &key)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < key.size() && (key[i] == '-' || key[i] == '+'))
        negative = key[i++] == '-';
    int64_t value = 0;
    std::size_t digits = 0;
    for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (key[i] - '0');
        if (value > int64_t(INT32_MAX) + 1)
            break;
    }
    if (negative)
        value = -value;
    if (digits == 0 || i != key.size() || value > INT32_MAX || value < INT32_MIN)
        throw GenericFailed(EX_SQL_FAILED, "Key of the voided record is not a number: " + key);
    return static_cast<int32_t>(value);
}

} // namespace sqlrow
