// Card numbers never reach syslog in full: the first six and the last four
// digits are kept, every other digit becomes '*'.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace tolv {

// What the client library lets stand between the digits of a card number:
// white space and dashes.
inline bool isCardSeparator(char c)
{
    return c == '-' || std::isspace(static_cast<unsigned char>(c));
}

// Masks one card number; blanks and dashes typed inside it are kept.
std::string maskCard(std::string_view card);

// Replaces every occurrence of the card number in text by its masked form.
void maskOccurrences(std::string &text, const std::string &card);

// Masks every run of 12 or more digits (any run of separators allowed
// between them, but no line break) in a text about to be logged, whatever it
// came from.
std::string maskCardNumbers(std::string_view text);

}  // namespace tolv
