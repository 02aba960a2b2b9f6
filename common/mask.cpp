#include "mask.h"

#include <cctype>
#include <vector>

namespace tolv {

namespace {

constexpr std::size_t kKeepFirst = 6;
constexpr std::size_t kKeepLast = 4;
constexpr std::size_t kShortestCard = 12;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Masks the digits of text[begin, end) that lie between the first six and
// the last four; digits counts the digits in that range.
void maskRange(std::string &text, std::size_t begin, std::size_t end, std::size_t digits)
{
    std::size_t seen = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (!isDigit(text[i]))
            continue;
        if (seen >= kKeepFirst && seen + kKeepLast < digits)
            text[i] = '*';
        ++seen;
    }
}

}  // namespace

std::string maskCard(std::string_view card)
{
    std::string out(card);
    std::size_t digits = 0;
    for (char c : out)
        digits += isDigit(c);
    // A short text is hidden whole: keeping ten of its digits would show it all.
    if (digits <= kKeepFirst + kKeepLast) {
        for (char &c : out)
            if (isDigit(c))
                c = '*';
        return out;
    }
    maskRange(out, 0, out.size(), digits);
    return out;
}

void maskOccurrences(std::string &text, const std::string &card)
{
    if (card.empty())
        return;
    const std::string masked = maskCard(card);
    for (std::size_t at = text.find(card); at != std::string::npos; at = text.find(card, at + masked.size()))
        text.replace(at, card.size(), masked);
}

std::string maskCardNumbers(std::string_view text)
{
    std::string out(text);
    std::size_t i = 0;
    while (i < out.size()) {
        if (!isDigit(out[i])) {
            ++i;
            continue;
        }
        // A run: digits, with any run of separators between two digits, as
        // a card number is typed ("4111 - 1111", tabs between groups). A line
        // break ends the run: digits on separate lines (a host's column of
        // amounts, "  1995\n  2500\n  1250") are never one card number.
        std::size_t begin = i, end = i, digits = 0;
        while (end < out.size()) {
            if (isDigit(out[end])) {
                ++digits;
                ++end;
                continue;
            }
            std::size_t next = end;
            while (next < out.size() && isCardSeparator(out[next]) && !isLineBreak(out[next]))
                ++next;
            if (next == end || next == out.size() || !isDigit(out[next]))
                break;
            end = next;
        }
        if (digits >= kShortestCard)
            maskRange(out, begin, end, digits);
        i = end;
    }
    return out;
}

}  // namespace tolv
