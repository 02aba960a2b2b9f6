// What the simulated modem and host do on each call. A call is one line of
// words, `key` or `key=value`; call k uses line k, and the last line holds for
// every call after it. No line at all means the defaults (connect, approve).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim {

class Call {
public:
    Call() = default;
    explicit Call(const std::string &words);

    bool has(const std::string &key) const { return words_.count(key) != 0; }
    std::string text(const std::string &key, const std::string &fallback) const;
    int number(const std::string &key, int fallback) const;
    // A key of the line that is not in known, or "" when all are known.
    std::string unknownKey(const std::set<std::string> &known) const;

private:
    std::map<std::string, std::string> words_;
};

class Script {
public:
    void addLine(const std::string &words) { calls_.emplace_back(words); }
    // Reads one call per line; blank lines and '#' comments are skipped.
    void load(const std::string &path);
    const Call &call(int index) const;
    const std::vector<Call> &calls() const { return calls_; }

private:
    std::vector<Call> calls_;
    Call defaults_;
};

}  // namespace sim
