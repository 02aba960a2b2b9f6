#include "mask.h"

#include <cctype>
#include <vector>

namespace tolv {

namespace {

constexpr std::size_t kKeepFirst = 6;
constexpr std::size_t kKeepLast = 4;
constexpr std::size_t kShortestCard = 12;
// A card number that lines of host text join: the lengths cards are issued in.
constexpr std::size_t kShortestJoinedCard = 13;
constexpr std::size_t kLongestCard = 19;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Stars the digits of text[begin, end) that lie between the first six and
// the last four; digits counts the digits in that range.
void starRange(const std::string &text, std::vector<bool> &star, std::size_t begin, std::size_t end,
               std::size_t digits)
{
    std::size_t seen = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (!isDigit(text[i]))
            continue;
        if (seen >= kKeepFirst && seen + kKeepLast < digits)
            star[i] = true;
        ++seen;
    }
}

std::string starred(std::string text, const std::vector<bool> &star)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (star[i])
            text[i] = '*';
    return text;
}

// A run of digits from text[begin], with any run of separators between two
// digits (line breaks among them only when `acrossLines`): its end and its
// digit count.
struct Run {
    std::size_t begin, end, digits;
};

Run runAt(const std::string &text, std::size_t begin, bool acrossLines)
{
    Run run{begin, begin, 0};
    while (run.end < text.size()) {
        if (isDigit(text[run.end])) {
            ++run.digits;
            ++run.end;
            continue;
        }
        std::size_t next = run.end;
        while (next < text.size() && isCardSeparator(text[next]) && (acrossLines || !isLineBreak(text[next])))
            ++next;
        if (next == run.end || next == text.size() || !isDigit(text[next]))
            break;
        run.end = next;
    }
    return run;
}

// The check digit of a card number (Luhn): digits of text[begin, end).
bool passesLuhn(const std::string &text, std::size_t begin, std::size_t end)
{
    int sum = 0;
    bool doubled = false;
    for (std::size_t i = end; i-- > begin;) {
        if (!isDigit(text[i]))
            continue;
        int d = text[i] - '0';
        if (doubled && (d *= 2) > 9)
            d -= 9;
        sum += d;
        doubled = !doubled;
    }
    return sum % 10 == 0;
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
    std::vector<bool> star(out.size());
    starRange(out, star, 0, out.size(), digits);
    return starred(out, star);
}

void maskOccurrences(std::string &text, const std::string &card)
{
    if (card.empty())
        return;
    const std::string masked = maskCard(card);
    for (std::size_t at = text.find(card); at != std::string::npos; at = text.find(card, at + masked.size()))
        text.replace(at, card.size(), masked);
}

std::string maskField(std::string_view field)
{
    const std::string in(field);
    std::vector<bool> star(in.size());
    for (std::size_t i = 0; i < in.size();) {
        if (!isDigit(in[i])) {
            ++i;
            continue;
        }
        Run run = runAt(in, i, true);
        if (run.digits >= kShortestCard)
            starRange(in, star, run.begin, run.end, run.digits);
        i = run.end;
    }
    return starred(in, star);
}

std::string maskCardNumbers(std::string_view text)
{
    const std::string in(text);
    std::vector<bool> star(in.size());
    // Runs within one line: digits with any run of blanks, tabs or dashes
    // between two digits, as a card number is typed ("4111 - 1111").
    std::vector<Run> runs;
    for (std::size_t i = 0; i < in.size();) {
        if (!isDigit(in[i])) {
            ++i;
            continue;
        }
        runs.push_back(runAt(in, i, false));
        if (runs.back().digits >= kShortestCard)
            starRange(in, star, runs.back().begin, runs.back().end, runs.back().digits);
        i = runs.back().end;
    }
    // Runs on consecutive lines, with nothing but separators between them,
    // are one number only where they make a plausible card: 13 to 19 digits
    // that pass the check digit. So a host's column of amounts stays
    // readable, and a card number typed over lines does not.
    std::vector<bool> joinsNext(runs.size());
    for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
        std::size_t i = runs[r].end;
        while (i < runs[r + 1].begin && isCardSeparator(in[i]))
            ++i;
        joinsNext[r] = i == runs[r + 1].begin;
    }
    for (std::size_t first = 0; first < runs.size(); ++first) {
        std::size_t digits = runs[first].digits;
        for (std::size_t last = first + 1; last < runs.size() && joinsNext[last - 1]; ++last) {
            digits += runs[last].digits;
            if (digits > kLongestCard)
                break;
            if (digits >= kShortestJoinedCard && passesLuhn(in, runs[first].begin, runs[last].end))
                starRange(in, star, runs[first].begin, runs[last].end, digits);
        }
    }
    return starred(in, star);
}

}  // namespace tolv
