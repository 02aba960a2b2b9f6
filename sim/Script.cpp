/*
 * Parses script lines into calls and picks the call for a given number. Each Call maps its words
 * to values. Script returns line k for call k and its last line for every later call. With no
 * lines it returns an empty Call, so every lookup falls back to the defaults of the host and the
 * modem.
 */
#include "Script.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "SimLine.h"

namespace sim {

Call::Call(const std::string &words)
{
    std::istringstream in(words);
    std::string word;
    // Words are split on whitespace, so a value can hold a space only as the \s escape; a repeated
    // key keeps its last value.
    while (in >> word) {
        auto eq = word.find('=');
        if (eq == std::string::npos)
            words_[word] = "";
        else
            words_[word.substr(0, eq)] = unescape(word.substr(eq + 1));
    }
}

std::string Call::text(const std::string &key, const std::string &fallback) const
{
    auto it = words_.find(key);
    return it == words_.end() ? fallback : it->second;
}

int Call::number(const std::string &key, int fallback) const
{
    auto it = words_.find(key);
    if (it == words_.end())
        return fallback;
    try {
        // stoi reads a leading number and ignores what follows it, so 12ms reads as 12.
        return std::stoi(it->second);
    } catch (const std::exception &) {
        throw std::invalid_argument("script word " + key + " needs a number");
    }
}

std::string Call::unknownKey(const std::set<std::string> &known) const
{
    for (const auto &[key, value] : words_)
        if (!known.count(key))
            return key;
    return "";
}

void Script::load(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read script " + path);
    std::string line;
    while (std::getline(in, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        addLine(line);
    }
}

const Call &Script::call(int index) const
{
    if (calls_.empty())
        return defaults_;
    if (index >= static_cast<int>(calls_.size()))
        return calls_.back();
    return calls_[static_cast<std::size_t>(index)];
}

}  // namespace sim
