// Fixture of the end-to-end tests: one merchant of one clearing house, the
// real daemon in a sandbox with one device on a tolvsim line playing that
// house, the real plug-in, the tools and tolvsend (the commands no tool
// sends). A test walks a whole batch and then reads the merchant's logs,
// totals and settlement archive.
#pragma once

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceFixture.h"

namespace tolvtest {

// One record of a success or errors log, split at its commas.
struct Record {
    std::vector<std::string> f;
    const std::string &operator[](std::size_t i) const { return f.at(i); }
};

inline Record splitRecord(const std::string &line)
{
    Record r;
    std::string field;
    for (char c : line) {
        if (c == ',') {
            r.f.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    r.f.push_back(field);
    return r;
}

// What a tool prints for a transaction that reached its outcome, the
// estimated wait of a lone request included.
inline std::string outcome(char code, const std::string &message)
{
    return "\nConnecting..\nETA for a finished transaction: 25\n\nResult code:" + std::string(1, code) + "(" +
           std::to_string(static_cast<int>(code)) + "), message:" + message + "\n";
}

// What showsums prints.
inline std::string sums(int transactionNumber, int batchNumber, int returnCount, int returnTotal, int saleCount,
                        int saleTotal, int visaTotal)
{
    std::ostringstream s;
    s << "\ntransaction_number = " << transactionNumber << "\nbatch_number = " << batchNumber
      << "\nreturn_count = " << returnCount << "\nreturn_total = " << returnTotal << "\nsale_count = " << saleCount
      << "\nsale_total = " << saleTotal << "\nmastercard total = 0\nVisa total = " << visaTotal
      << "\namex total = 0\ndiners total = 0\ndiscover total = 0\nenroute total = 0\njcb total = 0\n"
         "bankcard total = 0\n";
    return s.str();
}

inline const char *const kVisa = "4111111111111111";

class E2EFixture : public DeviceFixture {
protected:
    // A tolvsim line at /dev/<dev> playing `host`; call k follows calls[k-1]
    // and the last one holds for later calls. Every message the host
    // receives is recorded (recorded()). The lines of one house are one
    // host, which keeps one batch per merchant across them.
    void startHost(const std::string &dev, const std::string &host, const std::vector<std::string> &calls)
    {
        std::vector<std::string> argv = {Sandbox::binDir() + "/tolvsim", "--link", "/dev/" + dev, "--host", host,
                                         "--owner", kUser, "--verbose", "--record", recordFile(dev),
                                         "--books", "/tmp/sim-" + host + ".books"};
        for (const std::string &call : calls) {
            argv.push_back("--call");
            argv.push_back(call);
        }
        int pid = sandbox().spawn(argv, {}, simFile(dev));
        ASSERT_GT(pid, 0);
        sims_[dev] = pid;
        ASSERT_TRUE(waitSim(dev, "ready /dev/" + dev, 10s)) << simOutput(dev);
    }
    static std::string recordFile(const std::string &dev) { return "/tmp/sim-" + dev + ".rec"; }
    // The recorded messages, escaped, one per line: "call N: BYTES".
    std::vector<std::string> recorded(const std::string &dev)
    {
        return lines(sandbox().readFile(recordFile(dev)).value_or(""));
    }
    // How many calls the line has connected so far.
    int connectedCalls(const std::string &dev)
    {
        std::string out = simOutput(dev);
        int n = 0;
        for (std::size_t at = out.find(" connected\n"); at != std::string::npos;
             at = out.find(" connected\n", at + 1))
            ++n;
        return n;
    }

    // Runs a tool of the build, or tolvsend, and returns what it printed; a
    // status other than 0 is a failure of the test.
    std::string send(const std::vector<std::string> &args)
    {
        RunResult r = tool(args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ":\n" << r.out << r.err;
        EXPECT_FALSE(r.timedOut) << args[0];
        return r.out;
    }

    std::vector<Record> log(const std::string &merchantName, const std::string &protocol, const std::string &kind)
    {
        std::vector<Record> out;
        for (const std::string &line : records(merchantName, protocol, kind))
            out.push_back(splitRecord(line));
        return out;
    }
    std::string file(const std::string &path) { return sandbox().readFile(path).value_or("<missing>"); }
    std::string merchantFile(const std::string &merchantName, const std::string &protocol, const std::string &kind)
    {
        return file(std::string(kWork) + "/" + merchantName + "." + protocol + "." + kind);
    }
    std::string showsums(const std::string &merchantName, const std::string &protocol)
    {
        return send({"showsums", std::string(kWork) + "/" + merchantName + "." + protocol + ".totals"});
    }

    // The archive directory name of a close at `when`: years since 1900,
    // month, day, hour, minute.
    static std::string stamp(std::time_t when)
    {
        std::tm tm{};
        localtime_r(&when, &tm);
        char name[32];
        std::snprintf(name, sizeof name, "%02d%02d%02d%02d%02d", tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min);
        return name;
    }
    // The names in the merchant's archive directory.
    std::vector<std::string> archives(const std::string &merchantName)
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(std::string(kWork) + "/" + merchantName, ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Runs settle for the merchant and checks that it made exactly one
    // archive directory, named by the minute of the close (".fail" when
    // `failed`), with the three copies taken before the reset. Returns the
    // directory's path ("" when there is none).
    std::string settleAndArchive(const std::string &merchantName, const std::string &protocol,
                                 const std::string &expectedOutput, bool failed = false)
    {
        const std::string success = merchantFile(merchantName, protocol, "success");
        const std::string errors = merchantFile(merchantName, protocol, "errors");
        const std::string totalsBytes = merchantFile(merchantName, protocol, "totals");
        std::time_t before = std::time(nullptr);
        EXPECT_EQ(send({"settle", merchantName}), expectedOutput);
        std::time_t after = std::time(nullptr);

        std::set<std::string> names;
        for (std::time_t t = before; t <= after; ++t)
            names.insert(stamp(t) + (failed ? ".fail" : ""));
        std::vector<std::string> made = archives(merchantName);
        EXPECT_EQ(made.size(), 1u) << ::testing::PrintToString(made);
        if (made.size() != 1 || !names.count(made[0])) {
            ADD_FAILURE() << "archive " << ::testing::PrintToString(made) << ", expected one of "
                          << ::testing::PrintToString(names);
            return "";
        }
        const std::string dir = std::string(kWork) + "/" + merchantName + "/" + made[0];
        std::vector<std::string> copies;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            copies.push_back(entry.path().filename().string());
        std::sort(copies.begin(), copies.end());
        EXPECT_EQ(copies, (std::vector<std::string>{"errors", "success", "totals"}));
        // The copies hold whole card numbers: the modes 0760 and 0640, less
        // what the umask takes, and never more.
        EXPECT_EQ(modeOf(dir) & ~0760u, 0u) << dir;
        for (const std::string &copy : copies) {
            EXPECT_EQ(modeOf(dir + "/" + copy) & ~0640u, 0u) << copy;
            EXPECT_EQ(modeOf(dir + "/" + copy) & 0600u, 0600u) << copy;
        }
        EXPECT_EQ(file(dir + "/success"), success);
        EXPECT_EQ(file(dir + "/errors"), errors);
        EXPECT_EQ(file(dir + "/totals"), totalsBytes);
        EXPECT_EQ(totalsBytes.size(), sizeof(totals));
        return dir;
    }

    static unsigned modeOf(const std::string &path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 07777u;
    }

    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
};

}  // namespace tolvtest
