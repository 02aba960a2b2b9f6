// Reader of "/etc/tolvane.conf" and "/etc/tolvane.num". The tables are static
// and exported from the daemon so that plug-ins bind to them by name.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>

class config {
public:
    using Section = std::map<std::string, std::string>;
    using SectionMap = std::map<std::string, Section>;

    static SectionMap MerchantMap_;
    static SectionMap DeviceOptionMap_;
    static Section GlobalConfigMap_;
    static std::string configFile_;
    static std::string numconfigFile_;

    config();
    ~config();

    int getDevices();
    int getGlobalOptions();
    void getMerchants();
    int getNum();

    // Lookups that read a missing section or key as empty text and add nothing.
    static std::string merchantValue(const std::string &merchant, const std::string &key);
    static std::string deviceValue(const std::string &device, const std::string &key);
    static std::string globalValue(const std::string &key);

private:
    // Working state of one reading pass.
    SectionMap::iterator sectionBegin_, sectionEnd_;  // to empty a section table
    Section::iterator globalBegin_, globalEnd_;       // to empty the global table
    std::string cutLine_;    // line with its comment removed
    std::string lowerLine_;  // lower-case copy of the line examined
    std::string tag_;        // opening tag found in the line
    std::string tagType_, tagName_;
    std::string key_, value_;
    std::string error_;      // error text being built
    char buf_[128];          // line buffer, also the counter file's read buffer
    int commentPos_;         // first '#' in the line, -1 when none
    std::string line_;       // the line as read
    bool overlong_;          // the line went past 127 characters and was cut
    int lineNumber_;         // of the line last read, counted from the pass's first line
    // Where each key of a section name was last set in this pass.
    struct KeyLine {
        int line;    // where the key was last given
        int opened;  // the line of the section that gave it there
        // What the sections of the name before that one left it, and where.
        std::optional<std::pair<int, std::string>> before;
    };
    std::map<std::string, std::map<std::string, KeyLine>> keyLines_;

    void openConfig(std::ifstream &in);
    void checkSections(std::istream &in);
    bool readLine(std::istream &in);
    void cutComment();
    bool findTag(const std::string &text, bool lowerName);
    void readBody(std::istream &in, bool device, int opened);
    void store(Section &section, bool device, int opened);
    bool parseEntry(const std::string &text, bool deviceValues);
    std::optional<std::string> droppedWords(const std::string &text, bool device, const std::string &section);
};
