// Reader of the configuration file and of the counter file.
//
// Lines longer than 127 characters: a line is held in a 128-byte buffer, so
// only its first 127 characters are examined and the rest of that line is
// dropped; the next read starts after its newline. A long line is never split
// into two lines (the tail could otherwise be read as an entry or a tag of its
// own), and a cut line never counts as an end tag, since the line as written
// is not one.
//
// A counter above 2147483647 is refused with its own text, in the same manner
// as a counter holding a non-digit: the daemon must not start from a wrapped
// or clipped sequence number.
//
// Two sections of one name fill one entry, but when they give one key two
// different values the file is refused, naming the key and both lines: a block
// copied from another merchant and left with its name would otherwise run one
// merchant under another's numbers. A key set twice within one section keeps
// its last value, as before. Keys that begin with '#' or a blank (comment
// lines, indented lines) are read by nobody and are not compared.

#include "config.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <limits>
// g++ 12 reports a false "may be used uninitialized" inside the standard
// library's own regex automaton at -O2; it is not about this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exceptions.h"

config::SectionMap config::MerchantMap_;
config::SectionMap config::DeviceOptionMap_;
config::Section config::GlobalConfigMap_;
std::string config::configFile_ = "/etc/tolvane.conf";
std::string config::numconfigFile_ = "/etc/tolvane.num";

namespace {

const std::regex sectionTag("<[ \t]*([A-Za-z0-9]+)[ \t]+([A-Za-z0-9]+)>");
const std::regex globalTag("<[ \t]*global[ \t]*>");
const std::regex merchantEnd("<[ \t]*/merchant[ \t]*>");
const std::regex deviceEnd("<[ \t]*/device[ \t]*>");
const std::regex globalEnd("<[ \t]*/global[ \t]*>");
// Any closing tag, so that one of another kind inside a section is caught.
const std::regex anyEnd("<[ \t]*/[ \t]*[A-Za-z0-9]+[ \t]*>");
// What may be meant as an opening tag: a word, perhaps more, and a '>'.
const std::regex looseTag("<[ \t]*[A-Za-z0-9_.-]+([ \t]+[^<>]*)?>");
const std::regex separator("[ \t]*=[ \t]*");
const std::regex valueChars("[A-Za-z0-9./]+");
const std::regex deviceValueChars("[A-Za-z0-9./-]+");

// ASCII only: the file's words are ASCII and the result must not hang on a locale.
std::string lower(const std::string &text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lookup(const config::SectionMap &table, const std::string &section,
                   const std::string &key)
{
    auto s = table.find(section);
    if (s == table.end())
        return {};
    auto v = s->second.find(key);
    return v == s->second.end() ? std::string() : v->second;
}

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() { ::close(fd_); }
    FdCloser(const FdCloser &) = delete;
    FdCloser &operator=(const FdCloser &) = delete;

private:
    int fd_;
};

}  // namespace

config::config()
    : buf_{}, commentPos_(-1), overlong_(false), lineNumber_(0)
{
}

config::~config() = default;

void config::openConfig(std::ifstream &in)
{
    in.open(configFile_);
    if (!in.is_open()) {
        error_ = "Config file " + configFile_ + " couldn't be opened for reading";
        throw GenericFailed(EX_CONFIG_ENOEXIST, error_);
    }
    checkSections(in);
    in.clear();
    in.seekg(0);
    lineNumber_ = 0;
    keyLines_.clear();
}

// Each pass sees only its own kind of section, so a section left without its
// end tag would swallow the next one whole in one pass (its keys merged into
// the open section) and be read apart in another. One walk over the whole
// file, knowing every kind, refuses such a file before any pass takes from it.
// A section still open at the end of the file is left to the passes, which
// name it.
void config::checkSections(std::istream &in)
{
    std::string kind, name;  // the open section; kind empty outside sections
    int opened = 0, number = 0;
    auto refuse = [&](const std::string &what) {
        error_ = "Config file " + configFile_ + " line " + std::to_string(number) + ": " + what;
        throw GenericFailed(EX_CONFIG_FAILED, error_);
    };
    for (bool atEnd = false; !atEnd;) {
        atEnd = readLine(in);
        ++number;
        if (atEnd && (kind.empty() || line_.empty()))
            break;  // a last line without its newline opens nothing
        cutComment();
        lowerLine_ = lower(cutLine_);

        std::string opens, openName;
        if (findTag(cutLine_, false)) {
            // A type word holding both would be a merchant to one pass and a
            // device to the other: it opens nothing (refused below).
            const bool merchant = tagType_.find("merchant") != std::string::npos;
            const bool device = tagType_.find("device") != std::string::npos;
            if (merchant && !device) {
                opens = "merchant";
                openName = lower(tagName_);
            } else if (device && !merchant) {
                opens = "device";
                openName = tagName_;
            }
        }
        if (opens.empty() && std::regex_search(lowerLine_, globalTag))
            opens = "global";
        // A tag no pass takes would lose its section's lines without a word.
        std::smatch loose;
        if (opens.empty() && std::regex_search(cutLine_, loose, looseTag)) {
            const std::string tag = loose.str(0);
            if (std::regex_match(tag, sectionTag))
                refuse(tag + " opens no section: its type word must hold either merchant or device");
            refuse(tag + " opens no section: a section's tag is <global> or <type name>, both words of letters "
                         "and digits only");
        }

        if (kind.empty()) {
            if (!opens.empty()) {
                kind = opens;
                name = openName;
                opened = number;
            }
            continue;
        }

        const std::string section = kind == "global" ? kind : kind + " " + name;
        const std::string endTag = "</" + kind + ">";
        // The same test as the pass that reads the section.
        bool closes;
        if (kind == "global")
            closes = !cutLine_.empty() && (!overlong_ || commentPos_ >= 0) &&
                     std::regex_match(lowerLine_, globalEnd);
        else
            closes = !overlong_ && std::regex_match(lower(line_), kind == "device" ? deviceEnd : merchantEnd);
        if (closes) {
            kind.clear();
            continue;
        }
        std::smatch end;
        if (std::regex_search(cutLine_, end, anyEnd)) {
            std::string what = end.str(0) + " cannot close " + section + " (line " + std::to_string(opened) +
                               "); only " + endTag + " alone on its line does";
            if (line_.find('\r') != std::string::npos)
                what += " (this line ends in a carriage return)";
            refuse(what);
        }
        if (!opens.empty()) {
            const std::string inner = opens == "global" ? opens : opens + " " + openName;
            refuse(inner + " opens inside " + section + " (line " + std::to_string(opened) + "); end that with " +
                   endTag + " first");
        }
        if (std::optional<std::string> dropped =
                droppedWords(kind == "global" ? cutLine_ : line_, kind == "device", section))
            refuse(*dropped);
    }
}

// An entry line whose value the passes would read short ("merchant number =
// 1 999" as "1", "init = AT&F1" as "AT"): the refusal's text. A comment
// after a blank, and blanks or a carriage return at the end, are not part of
// what was written; keys that nobody reads (a comment line's, an indented
// one's) are left alone.
std::optional<std::string> config::droppedWords(const std::string &text, bool device, const std::string &section)
{
    if (!parseEntry(text, device) || key_.empty() || key_[0] == '#' || key_[0] == ' ' || key_[0] == '\t')
        return std::nullopt;
    std::smatch sep;
    std::regex_search(text, sep, separator);
    std::string written = text.substr(sep.position(0) + sep.length(0));
    std::size_t comment = 0;
    while (comment < written.size() &&
           !(written[comment] == '#' && (comment == 0 || written[comment - 1] == ' ' || written[comment - 1] == '\t')))
        ++comment;
    // The pass takes the first word of the text before the next separator.
    std::string valueText = written;
    std::smatch next, run;
    if (std::regex_search(valueText, next, separator))
        valueText.resize(next.position(0));
    const std::regex &chars = device ? deviceValueChars : valueChars;
    const bool found = std::regex_search(valueText, run, chars);
    if (found && static_cast<std::size_t>(run.position(0)) >= comment)
        comment = written.size();  // the value is read out of it: no comment
    written.resize(comment);
    std::string dropped = written;
    if (found)
        dropped.erase(run.position(0), run.length(0));
    if (!std::regex_search(dropped, chars))
        return std::nullopt;
    while (!written.empty() && (written.back() == ' ' || written.back() == '\t' || written.back() == '\r'))
        written.pop_back();
    return "'" + key_ + "' of " + section + " would be read as '" + value_ + "', not '" + written +
           "': a value is one word of letters, digits, " + (device ? "'.', '/' and '-'" : "'.' and '/'");
}

// Reads the next line into line_. Returns true when this read reached the end
// of the file (or the stream failed, which must end the pass just the same).
bool config::readLine(std::istream &in)
{
    buf_[0] = '\0';
    overlong_ = false;
    in.getline(buf_, sizeof buf_);
    ++lineNumber_;
    if (in.fail() && !in.eof() && !in.bad()) {
        // 127 characters stored and the line goes on: drop its tail.
        overlong_ = true;
        in.clear();
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    line_ = buf_;
    return !in.good();
}

void config::cutComment()
{
    auto pos = line_.find('#');
    commentPos_ = pos == std::string::npos ? -1 : static_cast<int>(pos);
    cutLine_ = commentPos_ < 0 ? line_ : line_.substr(0, pos);
}

// Finds the first "<type name>" tag of text; only the type word is lower-cased
// here, the caller decides about the name.
bool config::findTag(const std::string &text, bool lowerName)
{
    std::smatch m;
    if (!std::regex_search(text, m, sectionTag))
        return false;
    tag_ = m.str(0);
    tagType_ = lower(m.str(1));
    tagName_ = lowerName ? lower(m.str(2)) : m.str(2);
    return true;
}

// Reads the entry lines of a merchant or device section, opened on line
// `opened`, up to its end tag.
void config::readBody(std::istream &in, bool device, int opened)
{
    SectionMap &table = device ? DeviceOptionMap_ : MerchantMap_;
    // The section enters the table with its first key: one that yields none
    // is no merchant and no device.
    const std::regex &endTag = device ? deviceEnd : merchantEnd;
    for (;;) {
        bool atEnd = readLine(in);
        lowerLine_ = lower(line_);
        if (!overlong_ && std::regex_match(lowerLine_, endTag))
            return;
        if (atEnd) {
            error_ = device ? "Could not find </device> for device "
                            : "Could not find </Merchant> for merchant ";
            error_ += tagName_;
            throw GenericFailed(EX_CONFIG_FAILED, error_);
        }
        if (parseEntry(line_, device))
            store(table[tagName_], device, opened);
    }
}

// Stores key_ and value_ in the section of tagName_, refusing a value that
// differs from one an earlier section of that name gave the key.
void config::store(Section &section, bool device, int opened)
{
    if (key_[0] != '#' && key_[0] != ' ' && key_[0] != '\t') {
        auto [at, isNew] = keyLines_[tagName_].try_emplace(key_, KeyLine{lineNumber_, opened, std::nullopt});
        KeyLine &given = at->second;
        // A later section of the name must agree with what the earlier ones
        // gave, at each of its lines; within one section the last line wins.
        if (!isNew && given.opened != opened)
            given.before.emplace(given.line, section[key_]);
        if (given.before && given.before->second != value_) {
            error_ = "Config file " + configFile_ + " line " + std::to_string(lineNumber_) + ": '" + key_ + "' of " +
                     (device ? "device " : "merchant ") + tagName_ + " differs from line " +
                     std::to_string(given.before->first);
            throw GenericFailed(EX_CONFIG_FAILED, error_);
        }
        given.line = lineNumber_;
        given.opened = opened;
    }
    section[key_] = value_;
}

// Splits "key = value" into key_ and value_; false when the line yields no key.
bool config::parseEntry(const std::string &text, bool deviceValues)
{
    std::smatch sep;
    if (!std::regex_search(text, sep, separator))
        return false;
    const std::size_t from = sep.position(0) + sep.length(0);
    if (from >= text.size())
        return false;
    key_ = lower(text.substr(0, sep.position(0)));

    std::string valueText = text.substr(from);
    std::smatch next;
    if (std::regex_search(valueText, next, separator))
        valueText.resize(next.position(0));

    std::smatch run;
    if (std::regex_search(valueText, run, deviceValues ? deviceValueChars : valueChars))
        value_ = run.str(0);
    else
        value_.clear();
    return true;
}

int config::getDevices()
{
    sectionBegin_ = DeviceOptionMap_.begin();
    sectionEnd_ = DeviceOptionMap_.end();
    DeviceOptionMap_.erase(sectionBegin_, sectionEnd_);

    std::ifstream in;
    openConfig(in);
    while (!readLine(in)) {
        cutComment();
        if (!findTag(cutLine_, false) || tagType_.find("device") == std::string::npos)
            continue;
        readBody(in, true, lineNumber_);
    }
    return static_cast<int>(DeviceOptionMap_.size());
}

void config::getMerchants()
{
    sectionBegin_ = MerchantMap_.begin();
    sectionEnd_ = MerchantMap_.end();
    MerchantMap_.erase(sectionBegin_, sectionEnd_);

    std::ifstream in;
    openConfig(in);
    while (!readLine(in)) {
        cutComment();
        lowerLine_ = lower(cutLine_);
        if (!findTag(lowerLine_, true) || tagType_.find("merchant") == std::string::npos)
            continue;
        readBody(in, false, lineNumber_);
    }
}

int config::getGlobalOptions()
{
    globalBegin_ = GlobalConfigMap_.begin();
    globalEnd_ = GlobalConfigMap_.end();
    GlobalConfigMap_.erase(globalBegin_, globalEnd_);

    std::ifstream in;
    openConfig(in);
    while (!readLine(in)) {
        cutComment();
        lowerLine_ = lower(cutLine_);
        if (!std::regex_search(lowerLine_, globalTag))
            continue;
        // Only the first global section is read.
        for (;;) {
            bool atEnd = readLine(in);
            cutComment();
            if (cutLine_.empty() && !atEnd)
                continue;
            lowerLine_ = lower(cutLine_);
            // A cut line whose '#' came before the cut is whole once its comment goes.
            bool whole = !overlong_ || commentPos_ >= 0;
            if (!cutLine_.empty() && whole && std::regex_match(lowerLine_, globalEnd))
                return 0;
            if (atEnd) {
                error_ = "Could not find </global> for devices ";
                throw GenericFailed(EX_CONFIG_FAILED, error_);
            }
            if (parseEntry(cutLine_, false))
                GlobalConfigMap_.emplace(key_, value_);  // the first value stays
        }
    }
    return 0;
}

int config::getNum()
{
    const char *path = numconfigFile_.c_str();
    error_ = "Config file " + numconfigFile_ + " couldn't be opened or created for reading";

    struct stat st;
    if (::stat(path, &st) != 0) {
        // O_EXCL: never write through a link left at the path.
        int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL, 0640);
        if (fd < 0 && errno != EEXIST)
            throw GenericFailed(EX_CONFIG_ENOEXIST, error_);
        if (fd >= 0) {
            static const char initial[3] = {'1', '\n', '\0'};
            // An unwritten file is caught below as an empty one.
            ssize_t written = ::write(fd, initial, sizeof initial);
            (void)written;
            ::close(fd);
        }
    }

    int fd = ::open(path, O_RDONLY);
    if (fd < 0)
        throw GenericFailed(EX_CONFIG_ENOEXIST, error_);
    FdCloser closer(fd);

    std::memset(buf_, 0, sizeof buf_);
    if (::read(fd, buf_, sizeof buf_ - 1) < 0)
        buf_[0] = '\0';  // nothing read: reported as empty

    if (buf_[0] == '\0') {
        error_ = numconfigFile_ + " is empty";
        throw GenericFailed(EX_CONFIG_ENOEXIST, error_);
    }
    long long number = 0;
    for (const char *p = buf_; *p != '\0' && *p != '\n'; ++p) {
        if (*p < '0' || *p > '9') {
            error_ = numconfigFile_ + " has non-digit characters in it";
            throw GenericFailed(EX_CONFIG_ENOEXIST, error_);
        }
        number = number * 10 + (*p - '0');
        if (number > INT_MAX) {
            error_ = numconfigFile_ + " holds a number larger than 2147483647";
            throw GenericFailed(EX_CONFIG_ENOEXIST, error_);
        }
    }
    return static_cast<int>(number);
}

std::string config::merchantValue(const std::string &merchant, const std::string &key)
{
    return lookup(MerchantMap_, merchant, key);
}

std::string config::deviceValue(const std::string &device, const std::string &key)
{
    return lookup(DeviceOptionMap_, device, key);
}

std::string config::globalValue(const std::string &key)
{
    auto v = GlobalConfigMap_.find(key);
    return v == GlobalConfigMap_.end() ? std::string() : v->second;
}
