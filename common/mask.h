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

// Masks a field a client sent (a merchant, an amount, a position) wherever it
// is logged: its digits with any run of separators between them, line breaks
// included, as the client library takes a card number, are one number, and
// one of 12 or more digits is masked.
std::string maskField(std::string_view field);

// Masks the card numbers in a text about to be logged, whatever it came from
// (a host's reply, a log line): a run of 12 or more digits within one line,
// any run of separators but a line break allowed between them; across line
// breaks, only digits that make a plausible card number (13 to 19 that pass
// the check digit), so that a column of amounts stays readable.
std::string maskCardNumbers(std::string_view text);

}  // namespace tolv
