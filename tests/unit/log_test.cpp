// Log: the merchant files, the record, the totals, the batch close and its
// archive, and two device processes posting to one merchant at once. Each test
// works in a private directory under the build tree, in private IPC and mount
// namespaces, and removes what it made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BatchClose.h"
#include "GlobalIPC.h"
#include "Log.h"
#include "SQL.h"
#include "config.h"
#include "exceptions.h"

namespace fs = std::filesystem;

namespace {

// Private IPC and mount namespaces for the whole test process. syslog lines are
// read back through LOG_PERROR; /dev/log, if the machine has one, is covered so
// that nothing reaches the machine's log.
bool privateNamespaces()
{
    static const bool done = [] {
        if (unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0)
            return false;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        if (access("/dev/log", F_OK) == 0)
            mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr);
        return true;
    }();
    return done;
}

// A client text into a fixed field, without its NUL when it fills the field.
template <std::size_t N>
void put(char (&field)[N], const char *text)
{
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

totals readTotals(const fs::path &p)
{
    totals t{};
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char *>(&t), sizeof t);
    return t;
}

unsigned modeOf(const fs::path &p)
{
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

int countOf(const std::string &s, char c)
{
    int n = 0;
    for (char x : s)
        n += x == c;
    return n;
}

std::time_t localTime(int year, int mon, int day, int hour, int min)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Runs f without the capabilities that pass over file modes, as a device
// under its own user would run: a folder it may write in but not read then
// cannot be opened to sync it.
void withoutModeOverride(const std::function<void()> &f)
{
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &head, saved), 0);
    __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(syscall(SYS_capset, &head, lowered), 0);
    f();
    EXPECT_EQ(syscall(SYS_capset, &head, saved), 0);
}

std::string totalsText(const totals &t)
{
    std::ostringstream s;
    s << t.transaction_number << ' ' << t.batch_number << ' ' << t.return_count << ' ' << t.return_total << ' '
      << t.sale_count << ' ' << t.sale_total << " |";
    for (int c : t.card_total)
        s << ' ' << c;
    return s.str();
}

// A back end that only notes what Log asked of it.
struct SqlCalls {
    std::vector<std::string> calls;
};
class RecordingSQL : public SQL {
public:
    explicit RecordingSQL(SqlCalls &c) : c_(c) {}
    void openDatabase() override {}
    void verifyDatabase() override {}
    void createSuccessTable() override {}
    void createFailTable() override {}
    void logFail(totals *t) override { c_.calls.push_back("fail " + std::to_string(t->transaction_number)); }
    void logSuccess(totals *t, int key) override
    {
        c_.calls.push_back("success " + std::to_string(t->transaction_number) + " " + std::to_string(key));
    }
    void logVoid(const std::string &key) override { c_.calls.push_back("void " + key); }
    void closeDatabase() override {}

private:
    SqlCalls &c_;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateNamespaces()) << "needs root for private IPC and mount namespaces";
        umask(0);
        fs::path base = fs::path(TOLV_BIN_DIR).parent_path() / "test-tmp";
        fs::create_directories(base);
        std::string tmpl = (base / "log_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        logFile_ = dir_ / "syslog.txt";
        work_ = dir_ / "work";
        fs::create_directory(work_);
        useWorkingDir(work_);
        config::MerchantMap_.clear();
        config::MerchantMap_["shop"]["clearing protocol"] = "vesk";
        config::MerchantMap_["abc"]["clearing protocol"] = "kiv";
        openlog("log_test", LOG_PERROR, LOG_DAEMON);
        ipc_.GlobalInit(500);
        seg_ = DeviceSegment{};
    }
    void TearDown() override
    {
        dropLog();
        if (GlobalIPC::globalRAM_)
            shmdt(GlobalIPC::globalRAM_);
        if (GlobalIPC::gshramid != -1)
            shmctl(GlobalIPC::gshramid, IPC_RMID, nullptr);
        if (GlobalIPC::semaphoreid != -1)
            semctl(GlobalIPC::semaphoreid, 0, IPC_RMID);
        GlobalIPC::gshramid = GlobalIPC::semaphoreid = -1;
        GlobalIPC::globalRAM_ = nullptr;
        if (mounted_)
            umount2(full_.c_str(), MNT_DETACH);
        if (!dir_.empty())
            fs::remove_all(dir_);
        config::MerchantMap_.clear();
        config::GlobalConfigMap_.clear();
    }

    void useWorkingDir(const fs::path &p)
    {
        config::GlobalConfigMap_.clear();
        config::GlobalConfigMap_["working dir"] = p.string();
    }

    Log &makeLog()
    {
        close_.reset();
        log_ = std::make_unique<Log>(&seg_.request, "vesk", "ttyS1");
        close_ = std::make_unique<BatchClose>(*log_);
        close_->initLog();
        log_->sqlSet_.insert(new RecordingSQL(sql_));
        return *log_;
    }

    // The outcome of one transaction, as a device leaves it in the segment.
    void request(char command, char reply, const char *amount, char ctype = 2, const char *card = "4111111111111111",
                 const char *expiry = "1228")
    {
        std::memset(&seg_, 0, sizeof seg_);
        std::strcpy(seg_.request.merchant, "shop");
        seg_.request.command = command;
        put(seg_.request.cardnum, card);
        put(seg_.request.expiry, expiry);
        put(seg_.request.amount, amount);
        seg_.request.ctype = ctype;
        seg_.reply_code = reply;
        hostReply &h = seg_.host_reply;
        h.time = 1765000000;
        std::strcpy(h.authorization, "A12345");
        std::strcpy(h.description_code, "00");
        std::strcpy(h.ritid, "RIT1");
        std::strcpy(h.ltd, "LTD");
        std::strcpy(h.rrn, "RRN7");
        std::strcpy(h.rcc, "RC");
        std::strcpy(h.vcc, "VC1");
        std::strcpy(h.tsn, "T9");
    }

    // Runs f with syslog lines copied into a file; returns what was logged.
    std::string logged(const std::function<void()> &f)
    {
        std::fflush(stderr);
        int saved = dup(2);
        int fd = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        auto restore = [&] {
            std::fflush(stderr);
            dup2(saved, 2);
            close(saved);
        };
        try {
            f();
        } catch (...) {
            restore();
            throw;
        }
        restore();
        return slurp(logFile_);
    }

    fs::path file(const std::string &kind) const { return work_ / ("shop.vesk." + kind); }
    totals shopTotals() const { return readTotals(file("totals")); }

    fs::path dir_, work_, logFile_, full_;
    bool mounted_ = false;
    GlobalIPC ipc_;
    DeviceSegment seg_{};
    SqlCalls sql_;
    std::unique_ptr<Log> log_;
    // The device's close over log_, which goes before it.
    std::unique_ptr<BatchClose> close_;
    void dropLog()
    {
        close_.reset();
        log_.reset();
    }
    // A row's start: no device, and a working dir with nothing in it.
    void emptyWork()
    {
        dropLog();
        fs::remove_all(work_);
        fs::create_directory(work_);
    }
};

TEST_F(LogTest, FirstSeenMerchantGetsItsThreeFiles)
{
    makeLog();
    ASSERT_EQ(log_->merchantInfoMap_.size(), 1u);
    ASSERT_EQ(log_->merchantInfoMap_.count("shop"), 1u);
    EXPECT_EQ(modeOf(file("errors")), 0640u);
    EXPECT_EQ(modeOf(file("success")), 0640u);
    EXPECT_EQ(modeOf(file("totals")), 0660u);
    EXPECT_EQ(fs::file_size(file("errors")), 0u);
    EXPECT_EQ(fs::file_size(file("success")), 0u);
    EXPECT_EQ(fs::file_size(file("totals")), 60u);
    EXPECT_EQ(totalsText(shopTotals()), "1 1 0 0 0 0 | 0 0 0 0 0 0 0 0 0");
    // The kiv merchant belongs to another protocol's devices.
    EXPECT_FALSE(fs::exists(work_ / "abc.kiv.totals"));
    EXPECT_FALSE(fs::exists(work_ / "abc.vesk.totals"));
}

TEST_F(LogTest, ShortTotalsFileIsResetLongOneKept)
{
    totals kept{};
    kept.transaction_number = 77;
    kept.batch_number = 5;
    kept.sale_count = 3;
    kept.card_total[8] = 900;
    struct Case {
        std::size_t size;
        std::string expect;
        std::size_t sizeAfter;
    } cases[] = {
        {1, "1 1 0 0 0 0 | 0 0 0 0 0 0 0 0 0", 60},
        {59, "1 1 0 0 0 0 | 0 0 0 0 0 0 0 0 0", 60},
        {60, "77 5 0 0 3 0 | 0 0 0 0 0 0 0 0 900", 60},
        {80, "77 5 0 0 3 0 | 0 0 0 0 0 0 0 0 900", 80},
    };
    for (const Case &c : cases) {
        std::string bytes(reinterpret_cast<const char *>(&kept), sizeof kept);
        bytes.resize(c.size, 'x');
        std::ofstream(file("totals"), std::ios::binary | std::ios::trunc) << bytes;
        makeLog();
        EXPECT_EQ(totalsText(*log_->merchantInfoMap_["shop"].totals), c.expect) << c.size;
        EXPECT_EQ(totalsText(shopTotals()), c.expect) << c.size;
        EXPECT_EQ(fs::file_size(file("totals")), c.sizeAfter) << c.size;
        dropLog();
    }
}

TEST_F(LogTest, PostingsWriteExactRecordsAndTotals)
{
    makeLog();
    struct Step {
        char command, reply;
        const char *amount;
        char ctype;
        const char *target;  // "success" or "errors"
        std::string record;
        std::string totals;
        std::string sql;
    } steps[] = {
        {CMD_SALE, 'S', "1234", 2, "success",
         "ttyS1,shop,N,S,B,4111111111111111,1228,1234,1765000000,1,A12345,00,RIT1,LTD,RRN7,,,RC,VC1,T9,C,500\n",
         "2 1 0 0 1 1234 | 0 0 1234 0 0 0 0 0 0", "success 2 500"},
        {CMD_REFUND, 'S', "200", 2, "success",
         "ttyS1,shop,N,S,C,4111111111111111,1228,200,1765000000,2,A12345,00,RIT1,LTD,RRN7,,,RC,VC1,T9,C,501\n",
         "3 1 1 200 1 1234 | 0 0 1034 0 0 0 0 0 0", "success 3 501"},
        {CMD_RESERVE, 'S', "50", 0, "success",
         "ttyS1,shop,N,S,E,4111111111111111,1228,50,1765000000,3,A12345,00,RIT1,LTD,RRN7,,,RC,VC1,T9,A,502\n",
         "4 1 1 200 2 1284 | 50 0 1034 0 0 0 0 0 0", "success 4 502"},
        {CMD_VOUCH, 'S', "7", 8, "success",
         "ttyS1,shop,N,S,K,4111111111111111,1228,7,1765000000,4,A12345,00,RIT1,LTD,RRN7,,,RC,VC1,T9,I,503\n",
         "5 1 1 200 3 1291 | 50 0 1034 0 0 0 0 0 7", "success 5 503"},
        {CMD_SALE, 'F', "999", 1, "errors",
         "ttyS1,shop,N,F,B,4111111111111111,1228,999,1765000000,5,A12345,00,RIT1,LTD,RRN7,,,RC,VC1,T9,B,504\n",
         "6 1 1 200 3 1291 | 50 0 1034 0 0 0 0 0 7", "fail 6"},
        {CMD_REFUND, 'F', "15", 1, "errors",
         "ttyS1,shop,N,F,C,4111111111111111,1228,15,1765000000,6,A12345,00,RIT1,LTD,RRN7,,,RC,VC1,T9,B,505\n",
         "7 1 1 200 3 1291 | 50 0 1034 0 0 0 0 0 7", "fail 7"},
        // Neither approved nor declined: recorded as an error, nothing counted.
        {CMD_SALE, 'X', "15", 1, "errors",
         "ttyS1,shop,N,X,B,4111111111111111,1228,15,1765000000,7,A12345,00,RIT1,LTD,RRN7,,,RC,VC1,T9,B,506\n",
         "7 1 1 200 3 1291 | 50 0 1034 0 0 0 0 0 7", ""},
    };
    std::string success, errors;
    for (const Step &s : steps) {
        request(s.command, s.reply, s.amount, s.ctype);
        sql_.calls.clear();
        close_->log('N');
        (std::string(s.target) == "success" ? success : errors) += s.record;
        EXPECT_EQ(countOf(s.record, ','), 21);
        EXPECT_EQ(slurp(file("success")), success) << s.record;
        EXPECT_EQ(slurp(file("errors")), errors) << s.record;
        EXPECT_EQ(totalsText(shopTotals()), s.totals) << s.record;
        EXPECT_EQ(sql_.calls, s.sql.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.sql});
    }
}

TEST_F(LogTest, HostReplyCharactersAndAmountParsing)
{
    makeLog();
    request(CMD_SALE, 'S', "  +0042abc", 3);
    seg_.host_reply.raci = 'Y';
    seg_.host_reply.authsc = 'Z';
    // Fields that fill their width carry no NUL; the record stops at the width.
    std::memcpy(seg_.host_reply.authorization, "ABCDEFG", 7);
    std::memset(seg_.request.cardnum, '4', sizeof seg_.request.cardnum);
    close_->log('N');
    EXPECT_EQ(slurp(file("success")),
              "ttyS1,shop,N,S,B," + std::string(32, '4') +
                  ",1228,  +0042abc,1765000000,1,ABCDEFG,00,RIT1,LTD,RRN7,Y,Z,RC,VC1,T9,D,500\n");
    EXPECT_EQ(totalsText(shopTotals()), "2 1 0 0 1 42 | 0 0 0 42 0 0 0 0 0");
}

TEST_F(LogTest, CommandsThatPostNothingStillTakeAKey)
{
    makeLog();
    std::string before = totalsText(shopTotals());
    for (char command : {CMD_ADDRCHECK_ZIP, CMD_ADDRCHECK_STREET, CMD_ADDRCHECK_BOTH, CMD_BATCHSUM}) {
        for (char reply : {'S', 'F'}) {
            request(command, reply, "100");
            EXPECT_EQ(logged([&] { close_->log('N'); }), "") << int(command);
        }
    }
    for (char command : {char(0), char(11), char(-1)}) {
        request(command, 'S', "100");
        EXPECT_NE(logged([&] { close_->log('N'); }).find("An illegal command was tried!"), std::string::npos)
            << int(command);
    }
    EXPECT_EQ(fs::file_size(file("success")), 0u);
    EXPECT_EQ(fs::file_size(file("errors")), 0u);
    EXPECT_EQ(totalsText(shopTotals()), before);
    EXPECT_TRUE(sql_.calls.empty());
    EXPECT_EQ(ipc_.getNum(), 500 + 11);  // one key for each of the eleven calls
}

TEST_F(LogTest, VoidReachesOnlyTheBackEnds)
{
    makeLog();
    request(CMD_VOID, 'S', "100");
    std::strcpy(seg_.request.position, "4711");
    close_->log('N');
    request(CMD_VOID, 'F', "100");
    std::strcpy(seg_.request.position, "4712");
    close_->log('N');
    EXPECT_EQ(sql_.calls, std::vector<std::string>{"void 4711"});
    EXPECT_EQ(fs::file_size(file("success")), 0u);
    EXPECT_EQ(fs::file_size(file("errors")), 0u);
    EXPECT_EQ(totalsText(shopTotals()), "1 1 0 0 0 0 | 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(ipc_.getNum(), 502);
}

TEST_F(LogTest, MerchantWithoutFilesIsNotWrittenThrough)
{
    makeLog();
    request(CMD_SALE, 'S', "100");
    std::strcpy(seg_.request.merchant, "abc");  // a kiv merchant, not opened here
    std::string text = logged([&] { close_->log('N'); });
    EXPECT_NE(text.find("abc"), std::string::npos) << text;
    EXPECT_EQ(ipc_.getNum(), 500);
    EXPECT_FALSE(fs::exists(work_ / "abc.vesk.success"));
    EXPECT_EQ(fs::file_size(file("success")), 0u);
    EXPECT_TRUE(sql_.calls.empty());
}

TEST_F(LogTest, ClientFieldsNeverBreakTheRecord)
{
    makeLog();
    struct Case {
        const char *card, *expiry, *amount;
        char ctype;
        std::string fields;  // fields 5, 6, 7 and 20 as written
        std::string cards;   // card totals afterwards
    } cases[] = {
        {"4111,1111", "12,8", "1,5", 2, "4111 1111|12 8|1 5|C", "0 0 1 0 0 0 0 0 0"},
        {"4111\n1111", "1\n28", "2\n0", 1, "4111 1111|1 28|2 0|B", "0 2 1 0 0 0 0 0 0"},
        {"41\r11", "1228", "3", 9, "41 11|1228|3|J", "0 2 1 0 0 0 0 0 0"},
        {"4111", "1228", "4", static_cast<char>(',' - 'A'), "4111|1228|4| ", "0 2 1 0 0 0 0 0 0"},
        {"4111", "1228", "5", static_cast<char>('\n' - 'A'), "4111|1228|5| ", "0 2 1 0 0 0 0 0 0"},
    };
    int line = 0;
    for (const Case &c : cases) {
        request(CMD_SALE, 'S', c.amount, c.ctype, c.card, c.expiry);
        close_->log('N');
        std::string all = slurp(file("success"));
        EXPECT_EQ(countOf(all, '\n'), line + 1);
        std::istringstream lines(all);
        std::string rec;
        for (int i = 0; i <= line; ++i)
            std::getline(lines, rec);
        std::vector<std::string> f;
        std::stringstream ss(rec);
        for (std::string part; std::getline(ss, part, ',');)
            f.push_back(part);
        ASSERT_EQ(f.size(), 22u) << rec;
        EXPECT_EQ(f[5] + "|" + f[6] + "|" + f[7] + "|" + f[20], c.fields);
        EXPECT_EQ(f[21], std::to_string(500 + line));
        std::string t = totalsText(shopTotals());
        EXPECT_EQ(t.substr(t.find('|') + 2), c.cards) << rec;
        ++line;
    }
}

// Whatever a clearing house sends ends up in these fields.
TEST_F(LogTest, HostFieldsNeverBreakTheRecord)
{
    makeLog();
    request(CMD_SALE, 'S', "100");
    hostReply &h = seg_.host_reply;
    std::strcpy(h.authorization, "12,4\n6");
    for (char *f : {h.description_code, h.ritid, h.ltd, h.rrn, h.rcc, h.vcc, h.tsn})
        std::strcpy(f, ",\r");
    h.raci = ',';
    h.authsc = '\n';
    close_->log('N');
    EXPECT_EQ(slurp(file("success")),
              "ttyS1,shop,N,S,B,4111111111111111,1228,100,1765000000,1,12 4 6,  ,  ,  ,  , , ,  ,  ,  ,C,500\n");
}

TEST_F(LogTest, BatchCloseArchivesEmptiesAndStartsTheNextBatch)
{
    struct Case {
        std::time_t when;
        char reply;
        std::string name;
    } cases[] = {
        {localTime(2026, 12, 15, 14, 30), 'S', "12612151430"},
        {localTime(1998, 3, 3, 9, 5), 'S', "9803030905"},
        {localTime(1998, 3, 3, 9, 6), 'F', "9803030906.fail"},
    };
    makeLog();
    int32_t batch = 1;
    for (const Case &c : cases) {
        request(CMD_SALE, 'S', "1000", 1);
        close_->log('N');
        request(CMD_REFUND, 'S', "300", 4);
        close_->log('N');
        request(CMD_SALE, 'F', "5", 4);
        close_->log('N');
        std::string success = slurp(file("success")), errors = slurp(file("errors"));
        std::string totalsBytes = slurp(file("totals"));
        totals before = shopTotals();
        ASSERT_EQ(before.batch_number, batch);

        log_->clock_ = [&] { return c.when; };
        request(CMD_SETTLE, c.reply, "");
        sql_.calls.clear();
        EXPECT_EQ(logged([&] { close_->log('N'); }), "") << c.name;
        fs::path arch = work_ / "shop" / c.name;
        ASSERT_TRUE(fs::is_directory(arch)) << c.name;
        EXPECT_EQ(modeOf(work_ / "shop"), 0760u);
        EXPECT_EQ(modeOf(arch), 0760u);
        EXPECT_EQ(slurp(arch / "success"), success);
        EXPECT_EQ(slurp(arch / "errors"), errors);
        EXPECT_EQ(slurp(arch / "totals"), totalsBytes);
        for (const char *f : {"success", "errors", "totals"})
            EXPECT_EQ(modeOf(arch / f), 0640u) << f;
        EXPECT_EQ(fs::file_size(file("success")), 0u);
        EXPECT_EQ(fs::file_size(file("errors")), 0u);
        // The room sales in their calls on other devices took is kept.
        for (const char *f : {"success", "errors"}) {
            struct stat st {};
            ASSERT_EQ(stat(file(f).c_str(), &st), 0);
            EXPECT_GT(st.st_blocks, 0) << f;
        }
        ++batch;
        EXPECT_EQ(totalsText(shopTotals()),
                  std::to_string(before.transaction_number) + " " + std::to_string(batch) +
                      " 0 0 0 0 | 0 0 0 0 0 0 0 0 0");
        EXPECT_TRUE(sql_.calls.empty());
    }
    // A close with empty logs copies them empty.
    log_->clock_ = [] { return localTime(2026, 12, 15, 14, 31); };
    request(CMD_SETTLE, 'S', "");
    close_->log('N');
    EXPECT_EQ(slurp(work_ / "shop" / "12612151431" / "errors"), "");
    EXPECT_EQ(slurp(work_ / "shop" / "12612151431" / "success"), "");
}

// A transaction or batch number at the top of its range (a damaged file, a
// very long life) goes on at 1 instead of overflowing.
TEST_F(LogTest, NumbersAtTheTopOfTheirRangeGoOnAtOne)
{
    makeLog();
    totals *t = log_->merchantInfoMap_["shop"].totals;
    for (char reply : {'S', 'F'}) {
        t->transaction_number = INT32_MAX;
        request(CMD_SALE, reply, "5");
        close_->log('N');
        EXPECT_EQ(shopTotals().transaction_number, 1) << reply;
    }
    t->batch_number = INT32_MAX;
    log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
    request(CMD_SETTLE, 'S', "");
    close_->log('N');
    EXPECT_EQ(shopTotals().batch_number, 1);
    EXPECT_EQ(shopTotals().transaction_number, 1);
}

// Closes in one minute: each archives its own batch, in a folder whose name
// sorts after the one before, whether the host accepted it or not.
TEST_F(LogTest, ClosesInTheSameMinuteGetFoldersOfTheirOwn)
{
    makeLog();
    log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
    const std::vector<std::pair<char, std::string>> closes = {{'F', "12612151430.fail"},
                                                              {'S', "12612151430_02"},
                                                              {'S', "12612151430_03"},
                                                              {'F', "12612151430_04.fail"},
                                                              {'S', "12612151430_05"}};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < closes.size(); ++i) {
        const std::string amount = std::to_string(1000 + i);
        request(CMD_SALE, 'S', amount.c_str(), 1);
        close_->log('N');
        std::string success = slurp(file("success"));
        request(CMD_SETTLE, closes[i].first, "");
        std::string text = logged([&] { close_->log('N'); });
        EXPECT_EQ(text.find("VERY BAD"), std::string::npos) << text;
        EXPECT_EQ(slurp(work_ / "shop" / closes[i].second / "success"), success) << closes[i].second;
        EXPECT_EQ(fs::file_size(file("success")), 0u);
        EXPECT_EQ(shopTotals().batch_number, static_cast<int32_t>(i + 2));
        names.push_back(closes[i].second);
    }
    // As a listing shows them: in the order of the closes.
    std::vector<std::string> listed;
    for (const auto &entry : fs::directory_iterator(work_ / "shop"))
        listed.push_back(entry.path().filename().string());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names);
    EXPECT_FALSE(fs::exists(work_ / ".shop.vesk.close")) << "the note outlived its close";
}

// A close whose device ended after the verdict, at any point of its
// completion, is completed once by the next start of a device, from its note:
// its archive holds exactly its batch, and what was posted after the verdict
// stays live as the next batch, with its totals, neither lost nor counted
// twice.
TEST_F(LogTest, CloseEndedAnywhereIsCompletedOnceKeepingTheNextBatch)
{
    // Completed by a device's start, or by the merchant's next posting,
    // which must not write into logs the close is still setting.
    for (const std::string crash : {"answered", "carrying", "success set", "all set"})
    for (const bool byPosting : {false, true}) {
        SCOPED_TRACE(crash + (byPosting ? ", by a posting" : ", by a start"));
        fs::remove_all(work_);
        fs::create_directory(work_);
        makeLog();
        log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
        request(CMD_SALE, 'S', "1234", 1);
        close_->log('N');
        request(CMD_SALE, 'F', "77", 1);
        close_->log('N');
        const std::string batchSuccess = slurp(file("success")), batchErrors = slurp(file("errors"));
        const std::string batchTotals = slurp(file("totals"));
        const totals closed = shopTotals();
        request(CMD_SETTLE, 'S', "");
        close_->note();  // the host's verdict is in
        // Posted after the verdict, by sales that were in their calls while
        // the archive could not be made (a file in its folder's place).
        std::ofstream(work_ / "shop") << "";
        request(CMD_REFUND, 'S', "300", 4);
        close_->log('N');
        request(CMD_SALE, 'F', "5", 4);
        close_->log('N');
        fs::remove(work_ / "shop");
        const std::string restSuccess = slurp(file("success")).substr(batchSuccess.size());
        const std::string restErrors = slurp(file("errors")).substr(batchErrors.size());
        const totals now = shopTotals();
        totals next{};
        next.transaction_number = now.transaction_number;
        next.batch_number = closed.batch_number + 1;
        next.return_count = 1;
        next.return_total = 300;
        next.card_total[4] = -300;
        if (crash != "answered") {
            // The device ended later: the archive made, the rest kept, and the
            // live files set from it so far.
            const fs::path arch = work_ / "shop" / "12612151430";
            fs::create_directories(arch);
            std::ofstream(arch / "success") << batchSuccess;
            std::ofstream(arch / "errors") << batchErrors;
            std::ofstream(arch / "totals") << batchTotals;
            std::ofstream(work_ / ".shop.vesk.rest") << BatchClose::restText({next, restSuccess, restErrors});
            BatchClose::Close note;
            ASSERT_EQ(BatchClose::readNote((work_ / ".shop.vesk.close").string(), note), BatchClose::NoteRead::read);
            ASSERT_EQ(note.state, "answered");
            note.state = "carrying";
            std::ofstream(work_ / ".shop.vesk.close", std::ios::trunc) << BatchClose::noteText(note);
            if (crash != "carrying") {
                std::ofstream(file("success"), std::ios::trunc) << restSuccess;
            }
            if (crash == "all set") {
                std::ofstream(file("errors"), std::ios::trunc) << restErrors;
                *log_->merchantInfoMap_["shop"].totals = next;
            }
        }
        std::string posted;
        std::string text;
        if (byPosting) {
            request(CMD_SALE, 'S', "999", 2);
            text = logged([&] { close_->log('N'); });
            std::string live = slurp(file("success"));
            ASSERT_GE(live.size(), restSuccess.size());
            posted = live.substr(restSuccess.size());
            EXPECT_EQ(countOf(posted, '\n'), 1) << live;
            EXPECT_NE(posted.find(",999,"), std::string::npos) << posted;
            next.transaction_number += 1;
            next.sale_count += 1;
            next.sale_total += 999;
            next.card_total[2] += 999;
        } else {
            dropLog();
            text = logged([&] { makeLog(); });
        }
        EXPECT_NE(text.find("completed from its note"), std::string::npos) << text;
        const fs::path arch = work_ / "shop" / "12612151430";
        EXPECT_EQ(slurp(arch / "success"), batchSuccess);
        EXPECT_EQ(slurp(arch / "errors"), batchErrors);
        EXPECT_EQ(slurp(arch / "totals"), batchTotals);
        EXPECT_EQ(slurp(file("success")), restSuccess + posted);
        EXPECT_EQ(slurp(file("errors")), restErrors);
        EXPECT_EQ(totalsText(shopTotals()), totalsText(next));
        EXPECT_FALSE(fs::exists(work_ / ".shop.vesk.close"));
        EXPECT_FALSE(fs::exists(work_ / ".shop.vesk.rest"));
        dropLog();
        text = logged([&] { makeLog(); });
        EXPECT_EQ(text.find("completed from its note"), std::string::npos) << "completed twice";
        EXPECT_EQ(totalsText(shopTotals()), totalsText(next));
        EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "shop"), fs::directory_iterator{}), 1);
        dropLog();
    }
}

// A close the host let go of after its commit byte (calvora's first "ZX")
// is open again: a device that ends before the next commit byte leaves no
// note, so its start archives nothing, and that byte notes the close anew.
TEST_F(LogTest, CloseTheHostLetGoOfLeavesNoNoteUntilItsNextCommit)
{
    makeLog();
    log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
    request(CMD_SALE, 'S', "1000", 1);
    close_->log('N');
    const std::string batch = slurp(file("success"));
    const fs::path note = work_ / ".shop.vesk.close";
    request(CMD_SETTLE, 'F', "");
    close_->arm("shop", log_->merchantInfoMap_["shop"]);
    ASSERT_EQ(BatchClose::commit(0), 0);
    BatchClose::commit(1);
    ASSERT_EQ(slurp(note).rfind("sending ", 0), 0u);
    BatchClose::commit(2);
    EXPECT_FALSE(fs::exists(note)) << "the note still says the batch was sent";
    ASSERT_EQ(BatchClose::commit(0), 0);
    EXPECT_EQ(slurp(note).rfind("sending ", 0), 0u) << "the next commit byte was not noted";
    BatchClose::commit(2);
    // The device ends here, in the second upload.
    dropLog();
    std::string text = logged([&] { makeLog(); });
    EXPECT_EQ(text.find("SERIOUS"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(work_ / "shop")) << "a batch the host left open was archived";
    EXPECT_EQ(slurp(file("success")), batch);
    EXPECT_EQ(shopTotals().sale_total, 1000);
}

// A close whose archive cannot be made keeps its batch end: a sale approved
// meanwhile goes after it, and once the cause is mended the close archives
// its own batch only.
TEST_F(LogTest, RecordsAfterAnUnarchivedCloseStayInTheNextBatch)
{
    makeLog();
    log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
    request(CMD_SALE, 'S', "1000", 1);
    close_->log('N');
    const std::string batch = slurp(file("success"));
    std::ofstream(work_ / "shop") << "";  // in the archive folder's place
    request(CMD_SETTLE, 'S', "");
    std::string text = logged([&] { close_->log('N'); });
    EXPECT_NE(text.find("SERIOUS: batch close of merchant shop (reply code S) not archived"), std::string::npos)
        << text;
    EXPECT_FALSE(close_->finishPending("shop", log_->merchantInfoMap_["shop"]));
    request(CMD_SALE, 'S', "2000", 3);
    close_->log('N');
    const std::string next = slurp(file("success")).substr(batch.size());
    fs::remove(work_ / "shop");
    EXPECT_TRUE(close_->finishPending("shop", log_->merchantInfoMap_["shop"]));
    EXPECT_EQ(slurp(work_ / "shop" / "12612151430" / "success"), batch);
    EXPECT_EQ(readTotals(work_ / "shop" / "12612151430" / "totals").sale_total, 1000);
    EXPECT_EQ(slurp(file("success")), next);
    totals t = shopTotals();
    EXPECT_EQ(t.sale_count, 1);
    EXPECT_EQ(t.sale_total, 2000);
    EXPECT_EQ(t.card_total[1], 0);
    EXPECT_EQ(t.card_total[3], 2000);
    EXPECT_EQ(t.batch_number, 2);
    EXPECT_EQ(t.transaction_number, 3);
}

// A carry into the next batch that stops half way (here the errors log
// cannot be set; a device killed there leaves the same files) is completed
// from what the close kept: its note says it is carrying and its rest holds
// the records after the batch, so the archive gets the closed batch only and
// no record of the next batch is lost. Meanwhile a posting is refused rather
// than appended to a log that the completion sets again.
TEST_F(LogTest, HalfCarriedCloseIsCompletedFromWhatItKept)
{
    makeLog();
    log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
    merchantInfo &info = log_->merchantInfoMap_["shop"];
    for (const char *amount : {"1000", "2000"}) {
        request(CMD_SALE, 'S', amount, 1);
        close_->log('N');
    }
    request(CMD_SALE, 'F', "5", 1);
    close_->log('N');
    const std::string batchSuccess = slurp(file("success")), batchErrors = slurp(file("errors"));
    const std::string batchTotals = slurp(file("totals"));
    // The close takes its batch; another line's refund and decline are
    // posted during its call, before its commit byte.
    request(CMD_SETTLE, 'F', "");
    close_->arm("shop", info);
    request(CMD_REFUND, 'S', "300", 4);
    close_->log('N');
    request(CMD_SALE, 'F', "7", 4);
    close_->log('N');
    const std::string restSuccess = slurp(file("success")).substr(batchSuccess.size());
    const std::string restErrors = slurp(file("errors")).substr(batchErrors.size());
    totals next{};
    next.transaction_number = shopTotals().transaction_number;
    next.batch_number = 2;
    next.return_count = 1;
    next.return_total = 300;
    next.card_total[4] = -300;
    ASSERT_EQ(BatchClose::commit(0), 0);
    BatchClose::commit(1);
    request(CMD_SETTLE, 'S', "");
    close_->returned(true, false);

    const int errorsFd = info.errorsFd;
    const int writable = dup(errorsFd);
    const int readOnly = open(file("errors").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(writable, -1);
    ASSERT_NE(readOnly, -1);
    ASSERT_EQ(dup2(readOnly, errorsFd), errorsFd);
    close(readOnly);
    std::string text = logged([&] { close_->log('N'); });
    EXPECT_NE(text.find("SERIOUS: batch close of merchant shop (reply code S) not archived"), std::string::npos)
        << text;
    ASSERT_EQ(slurp(file("success")), restSuccess) << "the carry did not stop half way";
    ASSERT_EQ(slurp(file("errors")), batchErrors + restErrors);

    request(CMD_SALE, 'S', "999", 2);
    EXPECT_THROW(logged([&] { close_->log('N'); }), Log::WriteFailed)
        << "a sale was appended to a log the close sets again";
    EXPECT_EQ(slurp(file("success")), restSuccess);

    ASSERT_EQ(dup2(writable, errorsFd), errorsFd);
    close(writable);
    text = logged([&] { EXPECT_TRUE(close_->finishPending("shop", info)); });
    const fs::path arch = work_ / "shop" / "12612151430";
    EXPECT_EQ(slurp(arch / "success"), batchSuccess) << text;
    EXPECT_EQ(slurp(arch / "errors"), batchErrors);
    EXPECT_EQ(slurp(arch / "totals"), batchTotals);
    EXPECT_EQ(slurp(file("success")), restSuccess);
    EXPECT_EQ(slurp(file("errors")), restErrors);
    EXPECT_EQ(totalsText(shopTotals()), totalsText(next));
    EXPECT_FALSE(fs::exists(work_ / ".shop.vesk.close"));
    EXPECT_FALSE(fs::exists(work_ / ".shop.vesk.rest"));
}

// A close whose commit byte never went, or that the host let go of (calvora's
// first "ZX") before the call ended, leaves nothing: no note, no archive, its
// batch open, so that no device takes it later for one the host closed. The
// byte is kept back when its note stands but cannot be made sure (its
// folder's sync fails: a crash could lose it); a write that hands the line
// nothing after the note never sent it.
TEST_F(LogTest, CloseWhoseCommitByteNeverWentLeavesNothing)
{
    const fs::path note = work_ / ".shop.vesk.close";
    for (const std::string how : {"the note could not be made sure", "the byte's write handed the line nothing",
                                  "the host let go of the byte"}) {
        SCOPED_TRACE(how);
        emptyWork();
        makeLog();
        log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
        request(CMD_SALE, 'S', "1000", 1);
        close_->log('N');
        const std::string success = slurp(file("success")), totalsBytes = slurp(file("totals"));
        request(CMD_SETTLE, 'F', "");
        close_->arm("shop", log_->merchantInfoMap_["shop"]);
        if (how != "the note could not be made sure") {
            ASSERT_EQ(BatchClose::commit(0), 0);
            ASSERT_TRUE(fs::exists(note));
            if (how == "the host let go of the byte") {
                BatchClose::commit(1);
                BatchClose::commit(2);
            }
        } else {
            // A folder its user may write in but not read: the note's file is
            // made and renamed, and the sync of its name fails.
            struct stat st {};
            ASSERT_EQ(stat(work_.c_str(), &st), 0);
            ASSERT_EQ(chmod(work_.c_str(), 0333), 0);
            int committed = 0;
            std::string text = logged([&] { withoutModeOverride([&] { committed = BatchClose::commit(0); }); });
            ASSERT_EQ(chmod(work_.c_str(), st.st_mode & 07777), 0);
            EXPECT_NE(committed, 0) << "the commit byte would go without a note that survives";
            EXPECT_NE(text.find("Couldn't note the batch close of merchant shop (" +
                                std::string(std::strerror(EACCES)) + "): not sent"),
                      std::string::npos)
                << text;
            EXPECT_FALSE(fs::exists(note)) << "a note says a byte went that never did";
        }
        // The plug-in ends the call without the byte; then a device starts.
        std::string text = logged([&] {
            close_->returned(true, false);
            close_->log('N');
        });
        EXPECT_NE(text.find("Batch close of merchant shop ended before the clearing house took it"), std::string::npos)
            << text;
        EXPECT_FALSE(fs::exists(note));
        dropLog();
        text = logged([&] { makeLog(); });
        EXPECT_EQ(text.find("SERIOUS"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(work_ / "shop")) << "a batch the host never had was archived";
        EXPECT_EQ(slurp(file("success")), success);
        EXPECT_EQ(slurp(file("totals")), totalsBytes);
    }
}

// A pending close whose merchant another device holds is waited for, and
// never passed while the lock stays busy: it is completed once the lock is
// let go.
TEST_F(LogTest, PendingCloseIsNotPassedWhileItsMerchantIsBusy)
{
    makeLog();
    log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
    merchantInfo &info = log_->merchantInfoMap_["shop"];
    request(CMD_SALE, 'S', "1000", 1);
    close_->log('N');
    const std::string batch = slurp(file("success"));
    std::ofstream(work_ / "shop") << "";  // in the archive folder's place
    request(CMD_SETTLE, 'S', "");
    logged([&] { close_->log('N'); });
    ASSERT_TRUE(fs::exists(work_ / ".shop.vesk.close"));
    fs::remove(work_ / "shop");
    int other = open(file("success").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(other, -1);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    EXPECT_EQ(close_->finishPending("shop", info, LockWait{nullptr, std::chrono::milliseconds(300)}),
              BatchClose::Pending::refused);
    EXPECT_FALSE(close_->finishPending("shop", info));
    EXPECT_TRUE(fs::exists(work_ / ".shop.vesk.close"));
    EXPECT_FALSE(fs::exists(work_ / "shop"));
    EXPECT_EQ(slurp(file("success")), batch);

    std::thread letGo([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(other);
    });
    BatchClose::Pending found =
        close_->finishPending("shop", info, LockWait{nullptr, std::chrono::milliseconds(60000)});
    letGo.join();
    EXPECT_EQ(found, BatchClose::Pending::none);
    EXPECT_EQ(slurp(work_ / "shop" / "12612151430" / "success"), batch);
    EXPECT_EQ(fs::file_size(file("success")), 0u);
    EXPECT_FALSE(fs::exists(work_ / ".shop.vesk.close"));
}

TEST_F(LogTest, CopyThatCannotBeWrittenWholeStopsTheClose)
{
    // A small file system of its own, filled by the log the close must copy.
    full_ = dir_ / "full";
    fs::create_directory(full_);
    ASSERT_EQ(mount("tmpfs", full_.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
    useWorkingDir(full_);
    work_ = full_;
    makeLog();
    request(CMD_SALE, 'F', "1", 1);
    close_->log('N');
    request(CMD_SALE, 'S', "1", 1);
    while (fs::file_size(file("success")) < 40 * 1024)
        close_->log('N');
    std::string success = slurp(file("success")), errors = slurp(file("errors")), t = slurp(file("totals"));

    log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
    request(CMD_SETTLE, 'S', "");
    std::string text = logged([&] { close_->log('N'); });
    EXPECT_NE(text.find(std::string("Couldn't write successlog during settlement (") + std::strerror(ENOSPC) +
                        "). Settlement logging aborted (Settlement with clearing house was successful)"),
              std::string::npos)
        << text;
    // What the operator must do, beside the copy's own line.
    EXPECT_NE(text.find("SERIOUS: batch close of merchant shop (reply code S) not archived: the copies into " +
                        (full_ / "shop" / "12612151430").string() + " could not be made."),
              std::string::npos)
        << text;
    EXPECT_EQ(slurp(file("success")), success);
    EXPECT_EQ(slurp(file("errors")), errors);
    EXPECT_EQ(slurp(file("totals")), t);
    fs::path arch = full_ / "shop" / "12612151430";
    EXPECT_TRUE(fs::exists(arch / "success"));  // the partial copy stays
    EXPECT_FALSE(fs::exists(arch / "errors"));
    EXPECT_FALSE(fs::exists(arch / "totals"));
}

// A close's note is replaced whole or not at all: a write that cannot be
// finished (a full disk) leaves the old note as it was, and nothing beside it.
TEST_F(LogTest, NoteIsReplacedWholeOrNotAtAll)
{
    full_ = dir_ / "full";
    fs::create_directory(full_);
    ASSERT_EQ(mount("tmpfs", full_.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
    const fs::path note = full_ / ".shop.vesk.close";
    const std::string old = "S 2 1 12612151430 answered\n";
    ASSERT_TRUE(BatchClose::replaceFile(note.string(), old));
    EXPECT_EQ(slurp(note), old);
    // A text larger than the room left: its write fails part way.
    const std::string big(256 * 1024, 'x');
    errno = 0;
    EXPECT_FALSE(BatchClose::replaceFile(note.string(), big));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(slurp(note), old) << "the old note was not left whole";
    EXPECT_EQ(std::distance(fs::directory_iterator(full_), fs::directory_iterator{}), 1) << "a part was left beside it";
    const std::string next = "S 2 1 12612151430 copied\n";
    ASSERT_TRUE(BatchClose::replaceFile(note.string(), next));
    EXPECT_EQ(slurp(note), next);
}

// A read that blocks on a FIFO at one of `paths` is let go after a minute,
// so that the test fails instead of hanging.
class FifoWatch {
public:
    explicit FifoWatch(std::vector<fs::path> paths)
        : thread_([this, paths] {
              const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              for (; !done_; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
                  if (std::chrono::steady_clock::now() < end)
                      continue;
                  for (const fs::path &p : paths) {
                      // Opened only while a read waits at the other end.
                      int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                      struct stat st {};
                      if (fd != -1 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
                          fired_ = true;
                      if (fd != -1)
                          close(fd);
                  }
              }
          })
    {
    }
    ~FifoWatch()
    {
        done_ = true;
        thread_.join();
    }
    // Whether a read was let go.
    bool fired() const { return fired_; }

private:
    std::atomic<bool> done_{false}, fired_{false};
    std::thread thread_;
};

// A note that holds nothing, or is not one this system wrote for the books
// as they stand (and its .rest the same), is named as such: the operator
// archives that batch by hand, and nothing else is done with it. Each row
// starts from a close noted "answered" whose archive is still to be made,
// with a sale posted after its batch end and an earlier close archived.
TEST_F(LogTest, EmptyOrDamagedNoteIsNamedAsSuch)
{
    using Close = BatchClose::Close;
    using Rest = BatchClose::Rest;
    const fs::path notePath = work_ / ".shop.vesk.close", restPath = work_ / ".shop.vesk.rest";
    const std::string archives = (work_ / "shop").string() + "/";
    auto write = [](const fs::path &p, const std::string &text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    };
    auto note = [&](const Close &c) { write(notePath, BatchClose::noteText(c)); };
    // Archived and kept: how a device that ended while it carried leaves it.
    auto carrying = [&](Close c, const Rest &r) {
        c.state = "carrying";
        const fs::path dir = archives + c.name;
        fs::create_directories(dir);
        write(dir / "success", slurp(file("success")).substr(0, static_cast<std::size_t>(c.successEnd)));
        write(dir / "errors", slurp(file("errors")).substr(0, static_cast<std::size_t>(c.errorsEnd)));
        write(dir / "totals", std::string(reinterpret_cast<const char *>(&c.closed), sizeof c.closed));
        note(c);
        write(restPath, BatchClose::restText(r));
    };
    // The note's text with its words from `c` and its sum from `sum`'s.
    auto spliced = [](const Close &c, const Close &sum) {
        const std::string a = BatchClose::noteText(c), b = BatchClose::noteText(sum);
        return a.substr(0, a.rfind(' ')) + b.substr(b.rfind(' '));
    };
    const std::string damaged = "is damaged (";
    struct Row {
        const char *name;
        std::function<void(Close, Rest)> make;
        std::string said;  // "" when it is completed
    };
    const std::vector<Row> rows = {
        {"as written", [&](Close c, Rest) { note(c); }, ""},
        {"carrying, as written", [&](Close c, Rest r) { carrying(c, r); }, ""},
        {"empty", [&](Close, Rest) { write(notePath, ""); }, "is empty."},
        {"two words", [&](Close, Rest) { write(notePath, "S 2\n"); }, damaged + "not a note as written)."},
        {"in another order", [&](Close, Rest) { write(notePath, "S 2 1 ../x answered\n"); },
         damaged + "not a note as written)."},
        {"a path for its archive",
         [&](Close c, Rest) {
             c.name = "../x";
             note(c);
         },
         damaged + "not a note as written)."},
        {"cut inside its last word",
         [&](Close c, Rest) {
             const std::string text = BatchClose::noteText(c);
             write(notePath, text.substr(0, text.size() - 3));
         },
         damaged + "not a note as written)."},
        {"no final newline",
         [&](Close c, Rest) {
             const std::string text = BatchClose::noteText(c);
             write(notePath, text.substr(0, text.size() - 1));
         },
         damaged + "not a note as written)."},
        {"a word after the last",
         [&](Close c, Rest) {
             std::string text = BatchClose::noteText(c);
             write(notePath, text.insert(text.size() - 1, " 7"));
         },
         damaged + "not a note as written)."},
        {"without its sum",
         [&](Close c, Rest) {
             const std::string text = BatchClose::noteText(c);
             write(notePath, text.substr(0, text.rfind(' ')) + "\n");
         },
         damaged + "not a note as written)."},
        {"a figure changed, its sum kept",
         [&](Close c, Rest) {
             Close changed = c;
             changed.closed.card_total[2] -= 12333;
             write(notePath, spliced(changed, c));
         },
         damaged + "not a note as written)."},
        {"one batch behind",
         [&](Close c, Rest) {
             c.closed.batch_number -= 1;
             note(c);
         },
         damaged + "its batch 1 is not the live batch 2)."},
        {"naming an earlier close's archive",
         [&](Close c, Rest) {
             c.name = "12612151430";
             note(c);
         },
         damaged + "it names the archive " + archives + "12612151430, which holds another batch)."},
        {"closed totals above the live ones",
         [&](Close c, Rest) {
             c.closed.sale_count += 1;
             c.closed.sale_total += 1000;
             c.closed.card_total[1] += 1000;
             note(c);
         },
         damaged + "its closed totals are not within the live ones)."},
        {"a card total carried past the sales",
         [&](Close c, Rest) {
             c.closed.card_total[2] -= 12333;
             note(c);
         },
         damaged + "its closed totals are not within the live ones)."},
        {"a huge batch end",
         [&](Close c, Rest) {
             c.successEnd = int64_t(1) << 41;
             note(c);
         },
         damaged + "its batch end lies beyond the logs)."},
        {"an errors end past its log",
         [&](Close c, Rest) {
             c.errorsEnd = static_cast<int64_t>(fs::file_size(file("errors"))) + 1;
             note(c);
         },
         damaged + "its batch end lies beyond the logs)."},
        {"a FIFO in its place", [&](Close, Rest) { ASSERT_EQ(mkfifo(notePath.c_str(), 0600), 0); },
         damaged + "not a regular file)."},
        {"carrying, a FIFO in the rest's place",
         [&](Close c, Rest r) {
             carrying(c, r);
             fs::remove(restPath);
             ASSERT_EQ(mkfifo(restPath.c_str(), 0600), 0);
         },
         damaged + "the records after its batch, " + restPath.string() + ", are missing or not as written)."},
        {"carrying, a record of the rest changed",
         [&](Close c, Rest r) {
             carrying(c, r);
             std::string text = slurp(restPath);
             const auto at = text.find(",250,");
             ASSERT_NE(at, std::string::npos);
             text[at + 1] = '9';
             write(restPath, text);
         },
         damaged + "the records after its batch, " + restPath.string() + ", are missing or not as written)."},
        {"carrying, without its rest",
         [&](Close c, Rest r) {
             carrying(c, r);
             fs::remove(restPath);
         },
         damaged + "the records after its batch, " + restPath.string() + ", are missing or not as written)."},
        {"carrying, the rest of another batch",
         [&](Close c, Rest r) {
             r.sums.batch_number = 7;
             carrying(c, r);
         },
         damaged + "the records after its batch, " + restPath.string() + ", are not those of its next batch)."},
        {"carrying, without its archive",
         [&](Close c, Rest r) {
             carrying(c, r);
             fs::remove_all(archives + c.name);
         },
         damaged + "its archive " + archives + "12612151431 does not hold its batch)."},
    };
    // The books: the live files and every archive, with their contents.
    auto books = [&] {
        std::string all = slurp(file("success")) + "|" + slurp(file("errors")) + "|" + slurp(file("totals"));
        std::vector<std::string> files;
        for (const auto &entry : fs::recursive_directory_iterator(work_ / "shop"))
            if (entry.is_regular_file())
                files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        for (const std::string &f : files)
            all += "|" + f + ":" + slurp(f);
        return all;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        emptyWork();
        makeLog();
        log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
        request(CMD_SALE, 'S', "500", 1);
        close_->log('N');
        request(CMD_SETTLE, 'S', "");
        close_->log('N');
        ASSERT_TRUE(fs::is_directory(work_ / "shop" / "12612151430"));
        request(CMD_SALE, 'S', "1000", 1);
        close_->log('N');
        request(CMD_REFUND, 'S', "300", 4);
        close_->log('N');
        request(CMD_SALE, 'F', "5", 4);
        close_->log('N');
        log_->clock_ = [] { return localTime(2026, 12, 15, 14, 31); };
        request(CMD_SETTLE, 'S', "");
        close_->note();
        Close good;
        ASSERT_EQ(BatchClose::readNote(notePath.string(), good), BatchClose::NoteRead::read);
        ASSERT_EQ(good.name, "12612151431");
        fs::remove(notePath);  // until the row puts its own
        request(CMD_SALE, 'S', "250", 2);  // after the batch end
        close_->log('N');
        Rest next;
        next.sums.transaction_number = shopTotals().transaction_number;
        next.sums.batch_number = 3;
        next.sums.sale_count = 1;
        next.sums.sale_total = 250;
        next.sums.card_total[2] = 250;
        next.success = slurp(file("success")).substr(static_cast<std::size_t>(good.successEnd));
        next.errors = slurp(file("errors")).substr(static_cast<std::size_t>(good.errorsEnd));
        dropLog();
        row.make(good, next);
        if (HasFatalFailure())
            return;
        const std::string before = books();
        FifoWatch watch({notePath, restPath});
        std::string text = logged([&] { makeLog(); });
        if (row.said.empty()) {
            EXPECT_NE(text.find("Batch close of merchant shop (reply code S) completed from its note: archived in " +
                                archives + "12612151431"),
                      std::string::npos)
                << text;
            EXPECT_FALSE(fs::exists(notePath));
            EXPECT_EQ(slurp(file("success")), next.success);
            EXPECT_EQ(totalsText(shopTotals()), totalsText(next.sums));
            continue;
        }
        EXPECT_NE(text.find("SERIOUS: the note " + notePath.string() +
                            " of an unfinished batch close of merchant shop " + row.said +
                            " Archive and reset the batch it names by hand, then remove the note."),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("completed from its note"), std::string::npos) << text;
        EXPECT_EQ(books(), before) << "the books changed";
        EXPECT_TRUE(fs::exists(fs::symlink_status(notePath)));
        EXPECT_FALSE(close_->finishPending("shop", log_->merchantInfoMap_["shop"]));
        EXPECT_FALSE(watch.fired()) << "a read waited on a FIFO";
    }
}

TEST_F(LogTest, AppendThatCannotBeWrittenRaisesAndChangesNothing)
{
    full_ = dir_ / "full";
    fs::create_directory(full_);
    ASSERT_EQ(mount("tmpfs", full_.c_str(), "tmpfs", 0, "size=16k,mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
    useWorkingDir(full_);
    work_ = full_;
    makeLog();
    request(CMD_SALE, 'S', "1", 1);
    std::string before;
    try {
        for (int i = 0; i < 100000; ++i) {
            before = slurp(file("success"));
            close_->log('N');
        }
        FAIL() << "the file system never filled";
    } catch (const GenericFailed &e) {
        EXPECT_EQ(e.GetExCode(), EX_OPEN_FAILED);
        EXPECT_EQ(e.why(), std::strerror(ENOSPC));
    }
    // No partial record stays behind, and the failed posting counted nothing.
    std::string after = slurp(file("success"));
    EXPECT_EQ(after, before);
    EXPECT_EQ(shopTotals().sale_count, countOf(after, '\n'));
}

// While another device holds the merchant, neither a posting nor a batch
// close touches its files.
TEST_F(LogTest, PostingAndCloseWaitForTheMerchantLock)
{
    makeLog();
    log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
    int other = open(file("success").c_str(), O_RDWR);
    ASSERT_NE(other, -1);
    for (char command : {CMD_SALE, CMD_SETTLE}) {
        ASSERT_EQ(flock(other, LOCK_EX), 0);
        std::string success = slurp(file("success")), t = slurp(file("totals"));
        request(command, 'S', "100");
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            try {
                close_->log('N');
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        usleep(200 * 1000);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "did not wait for the lock";
        EXPECT_EQ(slurp(file("success")), success);
        EXPECT_EQ(slurp(file("totals")), t);
        EXPECT_FALSE(fs::exists(work_ / "shop" / "12612151430"));
        ASSERT_EQ(flock(other, LOCK_UN), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_NE(slurp(file("totals")), t);
    }
    close(other);
    EXPECT_TRUE(fs::exists(work_ / "shop" / "12612151430" / "totals"));
}

// A device's start is not held by another process that holds a merchant (a
// device of an earlier daemon in its close): it completes the pending close
// of a merchant that is free and leaves the held one's to its next
// transaction. A new totals file is the exception: it is zeroed by one
// starting device only, so a start waits for one that holds it.
TEST_F(LogTest, StartPassesAMerchantAnotherProcessHolds)
{
    config::MerchantMap_["mall"]["clearing protocol"] = "vesk";
    makeLog();
    log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
    // A close of each merchant the host accepted, whose archive waits (a
    // file in its folder's place).
    for (const char *m : {"shop", "mall"}) {
        request(CMD_SALE, 'S', "1000", 1);
        std::strcpy(seg_.request.merchant, m);
        close_->log('N');
        std::ofstream(work_ / m) << "";
        request(CMD_SETTLE, 'S', "");
        std::strcpy(seg_.request.merchant, m);
        logged([&] { close_->log('N'); });
        fs::remove(work_ / m);
        ASSERT_TRUE(fs::exists(work_ / (std::string(".") + m + ".vesk.close")));
    }
    dropLog();
    const std::string shopBooks = slurp(file("success")) + slurp(file("totals"));
    int holder = open(file("success").c_str(), O_RDWR);
    ASSERT_NE(holder, -1);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto start = [this] {
        pid_t pid = fork();
        if (pid == 0) {
            try {
                Log log(&seg_.request, "vesk", "ttyS2");
                BatchClose close(log);
                close.initLog();
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        return pid;
    };
    // Whether the child ended, with status 0, within `limit`; killed if not.
    auto ended = [](pid_t pid, std::chrono::milliseconds limit) {
        int status = 0;
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             usleep(10 * 1000))
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    };
    pid_t pid = start();
    ASSERT_NE(pid, -1);
    EXPECT_TRUE(ended(pid, std::chrono::seconds(60))) << "the start waited for the merchant another process holds";
    EXPECT_FALSE(fs::exists(work_ / ".mall.vesk.close")) << "the free merchant's close was not completed";
    EXPECT_NE(slurp(work_ / "mall" / "12612151430" / "success").find(",1000,"), std::string::npos);
    EXPECT_TRUE(fs::exists(work_ / ".shop.vesk.close"));
    EXPECT_EQ(slurp(file("success")) + slurp(file("totals")), shopBooks) << "the held merchant's books changed";
    ASSERT_EQ(flock(holder, LOCK_UN), 0);
    close(holder);
    std::string text = logged([&] { makeLog(); });
    EXPECT_NE(text.find("Batch close of merchant shop (reply code S) completed from its note"), std::string::npos)
        << text;
    dropLog();

    // A new merchant's files, held by another starting device, which zeroes
    // the new totals and posts before it lets go.
    config::MerchantMap_["new"]["clearing protocol"] = "vesk";
    const fs::path newSuccess = work_ / "new.vesk.success", newTotals = work_ / "new.vesk.totals";
    std::ofstream(newSuccess) << "";
    holder = open(newSuccess.c_str(), O_RDWR);
    ASSERT_NE(holder, -1);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    pid = start();
    ASSERT_NE(pid, -1);
    usleep(300 * 1000);
    int status = 0;
    const pid_t early = waitpid(pid, &status, WNOHANG);
    EXPECT_EQ(early, 0) << "a new totals file was set up beside the device holding it";
    totals other{};
    other.transaction_number = 5;
    other.batch_number = 1;
    other.sale_count = 1;
    other.sale_total = 700;
    {
        std::ofstream out(newTotals, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(&other), sizeof other);
    }
    ASSERT_EQ(flock(holder, LOCK_UN), 0);
    close(holder);
    if (early == 0) {
        EXPECT_TRUE(ended(pid, std::chrono::seconds(60)));
    }
    EXPECT_EQ(totalsText(readTotals(newTotals)), totalsText(other)) << "the other device's posting was zeroed";
}

// Taken again through the same descriptor (a batch close recording inside
// its own hold), the merchant lock only nests: an flock would not, and its
// inner end would end the outer hold.
TEST_F(LogTest, MerchantLockNestsThroughOneDescriptor)
{
    makeLog();
    int fd = log_->merchantInfoMap_["shop"].successFd;
    int other = open(file("success").c_str(), O_RDWR);
    ASSERT_NE(other, -1);
    {
        Log::MerchantLock outer(fd);
        {
            Log::MerchantLock inner(fd);
            EXPECT_TRUE(inner.held());
        }
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1) << "the outer hold ended early";
    }
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST_F(LogTest, TwoProcessesPostingToOneMerchantLoseNothing)
{
    makeLog();
    dropLog();
    constexpr int kPosts = 400;
    std::vector<pid_t> pids;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            // Each device process opens the files itself, as a real one does.
            try {
                Log log(&seg_.request, "vesk", p ? "ttyS2" : "ttyS1");
                BatchClose close(log);
                close.initLog();
                for (int i = 0; i < kPosts; ++i) {
                    if (p == 0)
                        request(CMD_SALE, 'S', "3", 5, "4111111111111111");
                    else
                        request(CMD_REFUND, i % 2 ? 'S' : 'F', "2", 5, "5500000000000004");
                    close.log('N');
                }
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream success(slurp(file("success"))), errors(slurp(file("errors")));
    int lines = 0;
    for (std::istringstream *in : {&success, &errors}) {
        for (std::string rec; std::getline(*in, rec); ++lines) {
            ASSERT_EQ(countOf(rec, ','), 21) << rec;
            EXPECT_TRUE(rec.rfind("ttyS1,shop,N,S,B,4111111111111111,", 0) == 0 ||
                        rec.rfind("ttyS2,shop,N,S,C,5500000000000004,", 0) == 0 ||
                        rec.rfind("ttyS2,shop,N,F,C,5500000000000004,", 0) == 0)
                << rec;
        }
    }
    EXPECT_EQ(lines, 2 * kPosts);
    totals t = shopTotals();
    EXPECT_EQ(t.transaction_number, 1 + 2 * kPosts);
    EXPECT_EQ(t.sale_count, kPosts);
    EXPECT_EQ(t.sale_total, 3 * kPosts);
    EXPECT_EQ(t.return_count, kPosts / 2);
    EXPECT_EQ(t.return_total, 2 * (kPosts / 2));
    EXPECT_EQ(t.card_total[5], 3 * kPosts - 2 * (kPosts / 2));
}

}  // namespace

// A batch of a sale and a refund a day apart, and a close of it that sent its
// commit byte; the close's reply as the plug-in leaves it.
class CloseAfterItsCommitPoint : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        if (HasFatalFailure())
            return;
        first_ = localTime(2026, 12, 14, 9, 5);
        last_ = first_ + 86400 + 3723;
    }
    void makeLogFor(const std::string &protocol)
    {
        protocol_ = protocol;
        config::MerchantMap_["shop"]["clearing protocol"] = protocol;
        close_.reset();
        log_ = std::make_unique<Log>(&seg_.request, protocol, "ttyS1");
        close_ = std::make_unique<BatchClose>(*log_);
        close_->initLog();
        log_->clock_ = [] { return localTime(2026, 12, 15, 14, 30); };
    }
    fs::path live(const std::string &kind) const { return work_ / ("shop." + protocol_ + "." + kind); }
    fs::path note() const { return work_ / (".shop." + protocol_ + ".close"); }
    void sellAndRefund()
    {
        request(CMD_SALE, 'S', "1234", 1);
        seg_.host_reply.time = static_cast<int32_t>(first_);
        close_->log('N');
        request(CMD_REFUND, 'S', "300", 4);
        seg_.host_reply.time = static_cast<int32_t>(last_);
        close_->log('N');
    }
    // The close up to its commit byte, which went out.
    void committed()
    {
        request(CMD_SETTLE, 'F', "");
        close_->arm("shop", log_->merchantInfoMap_["shop"]);
        ASSERT_EQ(BatchClose::commit(0), 0);
        BatchClose::commit(1);
    }
    void reply(char code, const std::string &text)
    {
        seg_.reply_code = code;
        std::memset(seg_.reply_text, 0, sizeof seg_.reply_text);
        std::memcpy(seg_.reply_text, text.data(), text.size());
    }
    static std::string stamp(std::time_t t)
    {
        char text[32];
        struct tm tm {};
        localtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        return text;
    }
    std::string figures() const
    {
        return "1 sales and 1 refunds, net 934 cents, the first at " + stamp(first_) + ", the last at " + stamp(last_);
    }
    std::string protocol_;
    std::time_t first_ = 0, last_ = 0;
};

// Whoever notices that a committed close has no verdict, its own device when
// the line failed or went silent, or the next device when it ended, archives
// it as refused and logs the same line, with the batch's figures and what to
// do for that protocol: never "settle by hand" for vesk, whose host keeps a
// batch it did not close and closes it with the next close.
TEST_F(CloseAfterItsCommitPoint, WithoutAVerdictIsArchivedAndToldAlikeWhoeverNoticesIt)
{
    const std::map<std::string, std::string> todo = {
        {"vesk", "If the clearing house closed them, nothing is left to do. If it did not, it keeps them in the "
                 "merchant's open batch and closes them with the merchant's next close, whose host total is then the "
                 "merchant's own plus 934 cents, as that close's log line will say. Do not settle them by hand."},
        {"calvora", "Ask the clearing house whether it closed them: if it did, nothing is left to do; if it did not, "
                    "settle them with it by hand, since no later close sends them."}};
    for (const std::string protocol : {"vesk", "calvora"})
    for (const std::string cause : {"its device did not finish it", "Read error waiting for ZC response", "Error reading 81 response"}) {
        SCOPED_TRACE(protocol + ": " + cause);
        emptyWork();
        makeLogFor(protocol);
        sellAndRefund();
        const std::string batch = slurp(live("success"));
        committed();
        std::string text;
        if (cause == "its device did not finish it") {
            dropLog();
            text = logged([&] { makeLogFor(protocol); });
        } else {
            reply('F', cause);
            close_->returned(true, false);
            text = logged([&] { close_->log('N'); });
        }
        const std::string line = "SERIOUS: the batch close of merchant shop was sent to the clearing house, but its "
                                 "verdict was not read (" + cause + "). It is archived as refused in " +
                                 (work_ / "shop" / "12612151430.fail").string() + " and is not sent again: " +
                                 figures() + ". " + todo.at(protocol);
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_EQ(text.find("SERIOUS", text.find("SERIOUS") + 1), std::string::npos) << "more than one line: " << text;
        EXPECT_EQ(slurp(work_ / "shop" / "12612151430.fail" / "success"), batch);
        EXPECT_EQ(fs::file_size(live("success")), 0u);
        EXPECT_FALSE(fs::exists(note()));
        EXPECT_EQ(fs::exists(work_ / ".shop.vesk.doubt"), protocol == "vesk");
    }
}

// A close the host refused after its commit point keeps its ".fail" archive
// and names it, with its figures and what the host now holds.
TEST_F(CloseAfterItsCommitPoint, RefusedIsNamedWithWhatTheHostHolds)
{
    struct Case {
        std::string protocol, text;
        long long hostNet;
        std::string holds;
    };
    for (const Case &c : std::vector<Case>{
             {"vesk", "Closed, but the Clearing House's totals were: 5000 vs yours: 934. Check the review file.", 5000,
              "The clearing house closed everything it held for the merchant, at net 5000 cents against these 934: it "
              "holds none of them open."},
             {"calvora", "Totals mismatch during close procedure (tried twice)", -1,
              "The clearing house closed none of them: it holds them unsettled. Settle them with it by hand, since no "
              "later close sends them."}}) {
        SCOPED_TRACE(c.protocol);
        emptyWork();
        makeLogFor(c.protocol);
        sellAndRefund();
        committed();
        BatchClose::verdict(c.hostNet);
        reply('F', c.text);
        close_->returned(true, false);
        std::string text = logged([&] { close_->log('N'); });
        EXPECT_NE(text.find("SERIOUS: the batch close of merchant shop was refused by the clearing house after it was "
                            "sent (" + c.text + "). It is archived as refused in " +
                            (work_ / "shop" / "12612151430.fail").string() + " and no later close sends it: " +
                            figures() + ". " + c.holds),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("verdict was not read"), std::string::npos) << text;
        EXPECT_TRUE(fs::exists(work_ / "shop" / "12612151430.fail" / "success"));
        EXPECT_FALSE(fs::exists(work_ / ".shop.vesk.doubt"));
    }
}

// After a vesk close without a verdict, the next close's host total tells
// whether the host had closed that batch, and its line says which.
TEST_F(CloseAfterItsCommitPoint, NextVeskCloseTellsWhetherTheHostHadClosedTheBatchWithoutAVerdict)
{
    struct Case {
        const char *name;
        long long hostNet;  // the next batch's own net is 2000
        char code;
        std::string said;
    };
    for (const Case &c : std::vector<Case>{
             {"closed then", 2000, 'S',
              "Batch close of merchant shop: the clearing house's total agrees with the merchant's own, so it had "
              "closed the batch without a verdict archived as refused in WORK/shop/12612151430.fail when its verdict "
              "was lost. Nothing is left to do for it."},
             {"closed now", 2934, 'F',
              "Batch close of merchant shop: the clearing house's total 2934 is the merchant's own 2000 plus 934, the "
              "net of the batch without a verdict archived as refused in WORK/shop/12612151430.fail: the clearing "
              "house had not closed it, and has closed it now with this one. Nothing is left to do for either; do not "
              "settle them by hand."},
             {"neither", 2500, 'F',
              "SERIOUS: batch close of merchant shop: the clearing house's total 2500 is neither the merchant's own "
              "2000 nor that plus 934"}}) {
        SCOPED_TRACE(c.name);
        emptyWork();
        makeLogFor("vesk");
        sellAndRefund();
        committed();
        reply('F', "Error reading 81 response");
        close_->returned(true, false);
        close_->log('N');
        ASSERT_TRUE(fs::exists(work_ / ".shop.vesk.doubt"));
        log_->clock_ = [] { return localTime(2026, 12, 16, 10, 0); };
        request(CMD_SALE, 'S', "2000", 1);
        close_->log('N');
        committed();
        BatchClose::verdict(c.hostNet);
        reply(c.code, c.code == 'S' ? "Settled successfully"
                                    : "Closed, but the Clearing House's totals were: " + std::to_string(c.hostNet) +
                                          " vs yours: 2000. Check the review file.");
        close_->returned(true, false);
        std::string text = logged([&] { close_->log('N'); });
        std::string said = c.said;
        if (auto at = said.find("WORK"); at != std::string::npos)
            said.replace(at, 4, work_.string());
        EXPECT_NE(text.find(said), std::string::npos) << text;
        // The host has closed all it held: the next close has nothing to tell.
        EXPECT_FALSE(fs::exists(work_ / ".shop.vesk.doubt"));
        EXPECT_EQ(text.find("at net " + std::to_string(c.hostNet) + " cents against") == std::string::npos,
                  c.code == 'S' || std::string(c.name) == "closed now")
            << text;
    }
}

// A close that never reached its commit point withdraws its note. A note
// that can be neither removed nor marked (here a mount holds it in place,
// still saying "sending") refuses the merchant's transactions, saying the
// batch was not sent, until it goes; a note marked withdrawn is removed by
// whoever finds it. Neither is ever archived: the batch stays open.
TEST_F(CloseAfterItsCommitPoint, WithdrawnNoteIsGoneOrMarkedOrTheMerchantIsRefused)
{
    makeLogFor("vesk");
    sellAndRefund();
    const std::string batch = slurp(live("success")), totalsBytes = slurp(live("totals"));
    request(CMD_SETTLE, 'F', "");
    close_->arm("shop", log_->merchantInfoMap_["shop"]);
    ASSERT_EQ(BatchClose::commit(0), 0);  // noted; its byte never went
    ASSERT_EQ(mount(note().c_str(), note().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    reply('F', "Error writing to MainFrame");
    std::string text = logged([&] {
        close_->returned(true, false);
        close_->log('N');
    });
    const std::string refusal = "SERIOUS: the batch close of merchant shop was not sent to the clearing house, but "
                                "its note " + note().string() + " can be neither removed nor marked withdrawn";
    EXPECT_NE(text.find(refusal), std::string::npos) << text;
    text = logged([&] { EXPECT_FALSE(close_->finishPending("shop", log_->merchantInfoMap_["shop"])); });
    EXPECT_NE(text.find(refusal), std::string::npos) << text;
    ASSERT_EQ(umount2(note().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_TRUE(close_->finishPending("shop", log_->merchantInfoMap_["shop"]));
    EXPECT_FALSE(fs::exists(note()));
    EXPECT_FALSE(fs::exists(work_ / "shop")) << "a batch never sent was archived";
    EXPECT_EQ(slurp(live("success")), batch);

    // Only the very note this device failed to withdraw is removed: another
    // close's note in its place since (another device's, which sent its
    // byte) is completed as that close's.
    request(CMD_SETTLE, 'F', "");
    close_->arm("shop", log_->merchantInfoMap_["shop"]);
    ASSERT_EQ(BatchClose::commit(0), 0);
    ASSERT_EQ(mount(note().c_str(), note().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    reply('F', "Error writing to MainFrame");
    close_->returned(true, false);
    close_->log('N');
    const std::string sent = slurp(note());
    ASSERT_EQ(umount2(note().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_TRUE(BatchClose::replaceFile(note().string(), sent));
    text = logged([&] { EXPECT_TRUE(close_->finishPending("shop", log_->merchantInfoMap_["shop"])); });
    EXPECT_NE(text.find("verdict was not read (its device did not finish it)"), std::string::npos) << text;
    ASSERT_TRUE(fs::exists(work_ / "shop" / "12612151430.fail"));
    fs::remove_all(work_ / "shop");
    std::ofstream(live("success"), std::ios::trunc) << batch;
    std::ofstream(live("totals"), std::ios::trunc) << totalsBytes;

    // Marked by a device that could not remove it: the next start removes it.
    // (The close's own note, as a device that could not remove it marks it.)
    BatchClose::Close marked;
    ASSERT_TRUE(BatchClose::replaceFile(note().string(), sent));
    ASSERT_EQ(BatchClose::readNote(note().string(), marked), BatchClose::NoteRead::read);
    marked.state = "withdrawn";
    ASSERT_TRUE(BatchClose::replaceFile(note().string(), BatchClose::noteText(marked)));
    dropLog();
    text = logged([&] { makeLogFor("vesk"); });
    EXPECT_EQ(text.find("SERIOUS"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(note()));
    EXPECT_FALSE(fs::exists(work_ / "shop")) << "a batch never sent was archived";
    EXPECT_EQ(slurp(live("success")), batch);
    EXPECT_EQ(slurp(live("totals")), totalsBytes);
}

// A close that makes no call (kiv) and cannot keep its note or its archive
// is not made: its client hears a failure, and nothing changes, so that the
// next transaction joins the open batch and the next close sends it whole.
TEST_F(CloseAfterItsCommitPoint, WithoutACallItFailsAndChangesNothingWhenItCannotBeKept)
{
    for (const std::string obstacle : {"note", "archive", "both"}) {
        SCOPED_TRACE(obstacle);
        emptyWork();
        makeLogFor("kiv");
        sellAndRefund();
        const std::string batch = slurp(live("success")), totalsBytes = slurp(live("totals"));
        // A folder in the new note's place, a file in the archive folder's.
        if (obstacle != "archive")
            fs::create_directories(work_ / ".shop.kiv.close.new" / "x");
        if (obstacle != "note")
            std::ofstream(work_ / "shop") << "";
        request(CMD_SETTLE, 'F', "");
        close_->arm("shop", log_->merchantInfoMap_["shop"]);
        reply('S', "KIV settle successful");
        std::string text = logged([&] {
            close_->returned(false, false, false);
            close_->log('N');
        });
        EXPECT_EQ(seg_.reply_code, 'F') << text;
        EXPECT_STREQ(seg_.reply_text, "Batch close not recorded, nothing closed");
        EXPECT_NE(text.find("Batch close of merchant shop not recorded: "), std::string::npos) << text;
        EXPECT_EQ(slurp(live("success")), batch);
        EXPECT_EQ(slurp(live("totals")), totalsBytes);
        EXPECT_FALSE(fs::exists(note()));
        EXPECT_FALSE(fs::is_directory(work_ / "shop"));
        EXPECT_TRUE(close_->finishPending("shop", log_->merchantInfoMap_["shop"]));
    }
}
