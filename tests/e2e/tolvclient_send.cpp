// tolvsend: one transaction of any command through the client library, for
// the commands that no tool sends (a sale, a void, an address check by
// street). It prints what the tools print and ends with their statuses.
//
//   tolvsend <merchant> <command> [field=value]...
//
//   command: sale refund void reserve settle zip street both batchsum vouch,
//            or a code 1 to 17
//   fields:  card expiry amount auth position address zip avsop level
//            (level: its first character goes into host_total_level)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toolflow.h"

namespace {

int usage()
{
    std::printf("Usage: tolvsend <merchant> <command> [field=value]...\n"
                "  commands: sale refund void reserve settle zip street both batchsum vouch, or 1 to 17\n"
                "  fields: card expiry amount auth position address zip avsop level\n");
    return 255;
}

// The command code of a name or a number; 0 when it is neither.
int commandOf(const std::string &word)
{
    static const struct {
        const char *name;
        int code;
    } names[] = {{"sale", CMD_SALE},          {"refund", CMD_REFUND},      {"void", CMD_VOID},
                 {"reserve", CMD_RESERVE},    {"settle", CMD_SETTLE},      {"zip", CMD_ADDRCHECK_ZIP},
                 {"street", CMD_ADDRCHECK_STREET}, {"both", CMD_ADDRCHECK_BOTH}, {"batchsum", CMD_BATCHSUM},
                 {"vouch", CMD_VOUCH}};
    for (const auto &n : names)
        if (word == n.name)
            return n.code;
    if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
        long code = std::strtol(word.c_str(), nullptr, 10);
        if (code >= 1 && code <= 17)
            return static_cast<int>(code);
    }
    return 0;
}

// Copies one field=value argument into the record; false for an unknown name.
bool setField(transaction &t, const std::string &arg)
{
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos)
        return false;
    const std::string name = arg.substr(0, eq);
    const char *value = arg.c_str() + eq + 1;
    if (name == "card")
        fillField(t.cardnum, value);
    else if (name == "expiry")
        fillField(t.expiry, value);
    else if (name == "amount")
        fillField(t.amount, value);
    else if (name == "auth")
        fillField(t.auth, value);
    else if (name == "position")
        fillField(t.position, value);
    else if (name == "address")
        fillField(t.st_address, value);
    else if (name == "zip")
        fillField(t.zip, value);
    else if (name == "avsop")
        fillField(t.avsop, value);
    else if (name == "level")
        t.host_total_level = value[0];
    else
        return false;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    int command = commandOf(argv[2]);
    if (command == 0)
        return usage();
    transaction t = emptyTransaction(static_cast<COMMAND>(command));
    fillField(t.merchant, argv[1]);
    for (int i = 3; i < argc; ++i)
        if (!setField(t, argv[i]))
            return usage();
    return sendTransaction(t);
}
