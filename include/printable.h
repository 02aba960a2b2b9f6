// Text that came from outside (a client's field, a merchant name as sent) as
// it may appear inside one syslog message: control characters and the
// backslash are written as escapes ("\n", "\x1b", "\\"), so a line break in a
// field can neither split the message nor forge a line after it.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace tolv {

inline std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

// A fixed-width record field, which holds no NUL when it is full.
template <std::size_t N>
std::string printable(const char (&field)[N])
{
    return printable(std::string_view(field, strnlen(field, N)));
}

}  // namespace tolv
