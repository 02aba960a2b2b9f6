// The void check and the void bookkeeping against success logs written by Log:
// which positions name a line, what a refused void leaves, and that an approved
// void undoes exactly the posting of its record. Private IPC namespace, private
// directory under the build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sstream>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "Child.h"
#include "GlobalIPC.h"
#include "BatchClose.h"
#include "Log.h"
#include "SQL.h"
#include "config.h"

namespace fs = std::filesystem;

namespace {

bool privateNamespaces()
{
    static const bool done = [] {
        if (unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0)
            return false;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        // The bookkeeping logs every step; keep it off the machine's log.
        if (access("/dev/log", F_OK) == 0)
            mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr);
        return true;
    }();
    return done;
}

template <std::size_t N>
void put(char (&field)[N], const char *text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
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

std::vector<std::string> fieldsOf(const std::string &line)
{
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, ',');)
        f.push_back(part);
    return f;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class RecordingSQL : public SQL {
public:
    explicit RecordingSQL(std::vector<std::string> &c) : c_(c) {}
    void openDatabase() override {}
    void verifyDatabase() override {}
    void createSuccessTable() override {}
    void createFailTable() override {}
    void logFail(totals *) override {}
    void logSuccess(totals *, int) override {}
    void logVoid(const std::string &key) override { c_.push_back("void " + key); }
    void closeDatabase() override {}

private:
    std::vector<std::string> &c_;
};

class VoidTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateNamespaces()) << "needs root for private IPC and mount namespaces";
        umask(0);
        fs::path base = fs::path(TOLV_BIN_DIR).parent_path() / "test-tmp";
        fs::create_directories(base);
        std::string tmpl = (base / "void_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        config::GlobalConfigMap_.clear();
        config::GlobalConfigMap_["working dir"] = dir_.string();
        config::MerchantMap_.clear();
        config::MerchantMap_["shop"]["clearing protocol"] = "vesk";
        openlog("void_test", 0, LOG_DAEMON);
        ipc_.GlobalInit(900);
        log_ = std::make_unique<Log>(&seg_.request, "vesk", "ttyS1");
        close_ = std::make_unique<BatchClose>(*log_);
        close_->initLog();
        log_->sqlSet_.insert(new RecordingSQL(sql_));
        info_ = log_->merchantInfoMap_["shop"];
        child_ = std::make_unique<Child>(&seg_);
    }
    void TearDown() override
    {
        child_.reset();
        close_.reset();
        log_.reset();
        if (GlobalIPC::globalRAM_)
            shmdt(GlobalIPC::globalRAM_);
        if (GlobalIPC::gshramid != -1)
            shmctl(GlobalIPC::gshramid, IPC_RMID, nullptr);
        if (GlobalIPC::semaphoreid != -1)
            semctl(GlobalIPC::semaphoreid, 0, IPC_RMID);
        GlobalIPC::gshramid = GlobalIPC::semaphoreid = -1;
        GlobalIPC::globalRAM_ = nullptr;
        if (!dir_.empty())
            fs::remove_all(dir_);
        config::MerchantMap_.clear();
        config::GlobalConfigMap_.clear();
    }

    void post(char command, const char *amount, char ctype, char reply = 'S')
    {
        std::memset(&seg_, 0, sizeof seg_);
        put(seg_.request.merchant, "shop");
        seg_.request.command = command;
        put(seg_.request.cardnum, "4111111111111111");
        put(seg_.request.expiry, "1228");
        put(seg_.request.amount, amount);
        seg_.request.ctype = ctype;
        seg_.reply_code = reply;
        seg_.host_reply.time = 1765000000;
        put(seg_.host_reply.authorization, "A1");
        close_->log('N');
    }

    // A void request for `position`, as the device loop presents it.
    void voidRequest(const char *position)
    {
        std::memset(&seg_, 0, sizeof seg_);
        put(seg_.request.merchant, "shop");
        seg_.request.command = CMD_VOID;
        put(seg_.request.position, position);
        seg_.reply_code = 'F';
    }
    int check(const char *position)
    {
        voidRequest(position);
        return child_->checkVoid(info_.successFd, info_.totals, info_.totals->batch_number);
    }
    int approve(const char *position)
    {
        voidRequest(position);
        return child_->successVoid(info_.totals, info_.successFd);
    }
    std::string replyText() const { return std::string(seg_.reply_text, strnlen(seg_.reply_text, 128)); }
    std::string position() const { return std::string(seg_.request.position, strnlen(seg_.request.position, 16)); }
    fs::path successPath() const { return dir_ / "shop.vesk.success"; }
    std::string totalsNow() const { return totalsText(*info_.totals); }
    void writeSuccess(const std::string &text)
    {
        ASSERT_EQ(ftruncate(info_.successFd, 0), 0);
        ASSERT_EQ(pwrite(info_.successFd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }

    fs::path dir_;
    GlobalIPC ipc_;
    DeviceSegment seg_{};
    std::vector<std::string> sql_;
    std::unique_ptr<Log> log_;
    std::unique_ptr<BatchClose> close_;  // goes before log_
    std::unique_ptr<Child> child_;
    merchantInfo info_{};
};

TEST_F(VoidTest, WhichPositionsNameALine)
{
    post(CMD_SALE, "100", 1);
    post(CMD_REFUND, "20", 1);
    post(CMD_SALE, "300", 2);  // L = 3 lines
    struct Case {
        const char *position;
        int result;
        const char *text;
    } cases[] = {
        {"0", 0, ""},
        {"2", 0, ""},
        {" 1", 0, ""},
        {"abc", 0, ""},  // no number names line 0
        {"3", -1, "Trouble with success log"},  // the place after the last newline
        {"4", -1, "Tried to void non-existant transaction"},
        {"-1", -1, "Tried to void non-existant transaction"},
        {"9999999999999999", -1, "Tried to void non-existant transaction"},
    };
    std::string log = slurp(successPath()), totals = totalsNow();
    for (const Case &c : cases) {
        EXPECT_EQ(check(c.position), c.result) << c.position;
        EXPECT_EQ(replyText(), c.text) << c.position;
        if (c.result == -1) {
            EXPECT_EQ(approve(c.position), -1) << c.position;
            EXPECT_EQ(replyText(), c.text) << c.position;
        }
    }
    EXPECT_EQ(slurp(successPath()), log);
    EXPECT_EQ(totalsNow(), totals);
}

TEST_F(VoidTest, EmptyLogIsRefused)
{
    EXPECT_EQ(check("0"), -1);
    EXPECT_EQ(replyText(), "No transactions to void in success log");
    EXPECT_EQ(approve("0"), -1);
    EXPECT_EQ(replyText(), "successVoid() called before checkVoid()");
}

TEST_F(VoidTest, ApprovedVoidUndoesExactlyItsPosting)
{
    struct Case {
        char command;
        const char *amount;
        char ctype;
        char letter;
    } cases[] = {
        {CMD_SALE, "1234", 2, 'B'},
        {CMD_REFUND, "250", 2, 'C'},
        {CMD_RESERVE, "75", 0, 'E'},
        {CMD_VOUCH, "40", 8, 'K'},
        {CMD_SALE, "60", 9, 'B'},  // a card type with no card total
        {CMD_SALE, "123456789012", 4, 'B'},  // an amount that fills its field, no NUL
    };
    // A line of another transaction stays before each voided one.
    post(CMD_SALE, "5", 3);
    int line = 1;
    for (const Case &c : cases) {
        std::string before = totalsNow();
        post(c.command, c.amount, c.ctype);
        std::string posted = totalsNow();
        ASSERT_NE(posted, before);
        std::string log = slurp(successPath());
        std::string key = fieldsOf(linesOf(log).at(line)).at(21);
        std::string pos = std::to_string(line);

        ASSERT_EQ(check(pos.c_str()), 0) << c.letter;
        ASSERT_EQ(approve(pos.c_str()), 0) << replyText();
        EXPECT_EQ(position(), key);

        std::string after = slurp(successPath());
        ASSERT_EQ(after.size(), log.size());
        std::vector<std::string> was = linesOf(log), now = linesOf(after);
        ASSERT_EQ(fieldsOf(was[line])[4], std::string(1, c.letter));
        std::vector<std::string> expect = fieldsOf(was[line]);
        expect[4] = "D";
        EXPECT_EQ(fieldsOf(now[line]), expect);
        for (int i = 0; i < line; ++i)
            EXPECT_EQ(now[i], was[i]);
        // The totals are as before the posting, but for its transaction number.
        totals t = *info_.totals;
        t.transaction_number -= 1;
        EXPECT_EQ(totalsText(t), before) << c.letter;

        // The key goes on to the back ends.
        sql_.clear();
        seg_.reply_code = 'S';
        close_->log('N');
        EXPECT_EQ(sql_, std::vector<std::string>{"void " + key});

        // Voided once, never again: the check refuses it, and the bookkeeping
        // does not reverse it a second time.
        std::string voided = totalsNow();
        EXPECT_EQ(check(pos.c_str()), -1);
        EXPECT_EQ(replyText(), "Already VOID");
        EXPECT_EQ(approve(pos.c_str()), -1);
        EXPECT_EQ(replyText(), "Already VOID");
        EXPECT_EQ(totalsNow(), voided);
        EXPECT_EQ(slurp(successPath()), after);
        ++line;
    }
}

TEST_F(VoidTest, DamagedLinesAreLeftAsTheyWere)
{
    const std::string good = "ttyS1,shop,N,S,B,4111,1228,100,1,1,A,,,,,,,,,,C,77\n";
    struct Case {
        std::string line0;
        const char *text;
    } cases[] = {
        {"ttyS1,shop,N\n", "Trouble with success log"},                                  // no field 4
        {"ttyS1,shop,N,S,,4111,1228,100,1,1,A,,,,,,,,,,C,5\n", "Trouble with success log"},  // empty field 4
        {"ttyS1,shop,N,S,B,4111,1228,100,1,1\n", "Trouble with success log"},            // no field 20
        {"ttyS1,shop,N,S,B,4111,1228,,1,1,A,,,,,,,,,,C,5\n", "Trouble with success log (amount)"},
        {"ttyS1,shop,N,S,B,4111,1228,100,1,1,A,,,,,,,,,,C\n", "Trouble with success log (unique)"},
        {"ttyS1,shop,N,S,B,4111,1228,100,1,1,A,,,,,,,,,,C,\n", "Trouble with success log (unique)"},
    };
    std::string totals = totalsNow();
    for (const Case &c : cases) {
        // The next line is whole: no count of commas may run into it.
        writeSuccess(c.line0 + good);
        EXPECT_EQ(approve("0"), -1) << c.line0;
        EXPECT_EQ(replyText(), c.text) << c.line0;
        EXPECT_EQ(slurp(successPath()), c.line0 + good);
        EXPECT_EQ(totalsNow(), totals);
    }
    // The last line without its newline is still a line.
    writeSuccess(good + good.substr(0, good.size() - 1));
    EXPECT_EQ(check("1"), 0);
    EXPECT_EQ(approve("1"), 0);
    EXPECT_EQ(position(), "77");
}

// The card type and amount of a voided record are a client's bytes: they are
// logged with their control characters escaped, so they can neither split nor
// forge a log line.
TEST_F(VoidTest, LoggedAmountHasItsControlCharactersEscaped)
{
    writeSuccess("ttyS1,shop,N,S,B,4111,1228,12\x1b[2J,1,1,A,,,,,,,,,,\x1b,77\n");
    ASSERT_EQ(check("0"), 0);

    // The messages go to standard error too, for this test only.
    std::string errPath = (dir_ / "stderr").string();
    int saved = dup(2);
    int out = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(dup2(out, 2), 2);
    close(out);
    openlog("void_test", LOG_PERROR, LOG_DAEMON);
    int result = approve("0");
    openlog("void_test", 0, LOG_DAEMON);
    dup2(saved, 2);
    close(saved);

    ASSERT_EQ(result, 0) << replyText();
    std::string logged = slurp(errPath);
    EXPECT_NE(logged.find("amount = 12\\x1b[2J"), std::string::npos) << logged;
    EXPECT_NE(logged.find("ctype = \\x1b\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find('\x1b'), std::string::npos) << logged;
}

// Another device holding the merchant for a moment (appending, marking a void)
// keeps both the check and the mark and reversal waiting.
TEST_F(VoidTest, VoidWaitsForTheMerchantLock)
{
    post(CMD_SALE, "100", 1);
    std::string totals = totalsNow();
    int other = open(successPath().c_str(), O_RDWR);
    ASSERT_NE(other, -1);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    for (bool bookkeeping : {false, true}) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            voidRequest("0");
            int r = bookkeeping ? child_->successVoid(info_.totals, info_.successFd)
                                : child_->checkVoid(info_.successFd, info_.totals, info_.totals->batch_number);
            _exit(r == 0 ? 0 : 1);
        }
        usleep(200 * 1000);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "did not wait for the lock";
        EXPECT_EQ(fieldsOf(linesOf(slurp(successPath()))[0])[4], "B");
        EXPECT_EQ(totalsNow(), totals);
        ASSERT_EQ(flock(other, LOCK_UN), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(flock(other, LOCK_EX), 0);
    }
    close(other);
    EXPECT_EQ(fieldsOf(linesOf(slurp(successPath()))[0])[4], "D");
    EXPECT_NE(totalsNow(), totals);
}

// A record another device holds is refused before any host call, at once: a
// void of it in flight holds its letter, a batch close holds them all and the
// merchant. A hold ends with the file of the device that held it.
TEST_F(VoidTest, AHeldRecordIsRefusedBeforeTheCall)
{
    post(CMD_SALE, "100", 1);
    off_t letter = static_cast<off_t>(slurp(successPath()).find(",B,") + 1);
    struct Case {
        off_t start, len;
        bool merchant;
        const char *text;
    } cases[] = {
        {letter, 1, false, "VOID already in progress"},
        {0, 0, true, "Batch close in progress"},
    };
    for (const Case &c : cases) {
        int other = open(successPath().c_str(), O_RDWR);
        ASSERT_NE(other, -1);
        struct flock hold {};
        hold.l_type = F_WRLCK;
        hold.l_whence = SEEK_SET;
        hold.l_start = c.start;
        hold.l_len = c.len;
        ASSERT_EQ(fcntl(other, F_OFD_SETLK, &hold), 0);
        if (c.merchant) {
            ASSERT_EQ(flock(other, LOCK_EX), 0);
        }
        // In a process of its own, so that a check that waits is seen waiting.
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0)
            _exit(check("0") == -1 && replyText() == c.text ? 0 : 1);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 20 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i)
            usleep(10 * 1000);
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_EQ(ended, pid) << c.text << ": the check waited";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
        close(other);
    }
    EXPECT_EQ(check("0"), 0);
}

// A close recorded while the device waited for its line, archived or failed,
// leaves a new batch whose line 0 is another transaction: a void taken before
// the close is refused, one taken after it goes on.
TEST_F(VoidTest, AVoidTakenBeforeACloseIsRefusedAfterIt)
{
    post(CMD_SALE, "100", 1);
    for (char reply : {'S', 'F'}) {
        int32_t taken = info_.totals->batch_number;
        std::memset(&seg_, 0, sizeof seg_);
        put(seg_.request.merchant, "shop");
        seg_.request.command = CMD_SETTLE;
        seg_.reply_code = reply;
        close_->log('N');
        post(CMD_SALE, "250", 1);
        voidRequest("0");
        EXPECT_EQ(child_->checkVoid(info_.successFd, info_.totals, taken), -1) << reply;
        EXPECT_EQ(replyText(), "Batch close in progress");
        EXPECT_EQ(check("0"), 0) << reply;
    }
}

// A close that waits for a void in flight is not passed by a void that comes
// after it: that one is refused at once, and the close goes on once the
// first void lets go.
TEST_F(VoidTest, ALaterVoidDoesNotPassAWaitingClose)
{
    post(CMD_SALE, "100", 1);
    int first = open(successPath().c_str(), O_RDWR);
    ASSERT_NE(first, -1);
    std::optional<Log::BatchShare> share(std::in_place, first);
    ASSERT_TRUE(share->held());
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int fd = open(successPath().c_str(), O_RDWR);
        Log::BatchLock lock(fd, LockWait{{}, std::chrono::seconds(60)});
        _exit(lock.held() ? 0 : 1);
    }
    // The close marks its wait far beyond every record.
    int probe = open(successPath().c_str(), O_RDWR);
    ASSERT_NE(probe, -1);
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; ++i) {
        struct flock query {};
        query.l_type = F_RDLCK;
        query.l_whence = SEEK_SET;
        query.l_start = off_t(1) << 62;
        ASSERT_EQ(fcntl(probe, F_OFD_GETLK, &query), 0);
        waiting = query.l_type != F_UNLCK;
        if (!waiting)
            usleep(10 * 1000);
    }
    close(probe);
    EXPECT_TRUE(waiting) << "the close never began to wait";
    EXPECT_EQ(check("0"), -1);
    EXPECT_EQ(replyText(), "Batch close in progress");
    share.reset();
    close(first);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 500 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i)
        usleep(10 * 1000);
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(ended, pid) << "the close still waits";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A transaction whose host closes whatever it approved waits for a close of
// its merchant before it takes its share: until the close lets go, at most
// its limit, and no longer than its client stays.
TEST_F(VoidTest, AShareThatWaitsForACloseEndsByTheCloseItsLimitOrItsClient)
{
    post(CMD_SALE, "100", 1);
    struct Case {
        const char *name;
        int callsBeforeTheCloseEnds;  // of `gone`; -1: the close stays
        bool clientLeaves;            // `gone` says so once the close had two calls to end
        int error;
    };
    const Case cases[] = {
        {"TheCloseEnds", 3, false, 0},
        {"TheLimitPasses", -1, false, ETIMEDOUT},
        {"TheClientLeaves", -1, true, ECANCELED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int closer = open(successPath().c_str(), O_RDWR);
        int fd = open(successPath().c_str(), O_RDWR);
        ASSERT_NE(closer, -1);
        ASSERT_NE(fd, -1);
        std::optional<Log::BatchLock> running(std::in_place, closer, LockWait{{}, std::chrono::seconds(10)});
        ASSERT_TRUE(running->held());
        int calls = 0;
        auto gone = [&] {
            if (++calls == c.callsBeforeTheCloseEnds)
                running.reset();
            return c.clientLeaves && calls > 2;
        };
        // A blocked wait looks at its client once a second: room for that
        // where the limit is not what ends it.
        const auto limit = std::chrono::milliseconds(c.error == ETIMEDOUT ? 400 : 10000);
        auto began = std::chrono::steady_clock::now();
        std::optional<Log::BatchShare> share(std::in_place, fd, LockWait{gone, limit});
        auto waited = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(share->error(), c.error);
        EXPECT_EQ(share->held(), c.error == 0);
        EXPECT_GE(calls, 1) << "it did not wait";
        if (c.error == ETIMEDOUT) {
            EXPECT_GE(waited, limit);
        }
        // Nothing stays held of a share that ended without it: a close that
        // comes next is not kept waiting.
        bool held = share->held();
        share.reset();
        running.reset();
        if (!held) {
            Log::BatchLock next(closer, LockWait{{}, std::chrono::milliseconds(0)});
            EXPECT_TRUE(next.held());
        }
        close(fd);
        close(closer);
    }
}

TEST_F(VoidTest, VoidsAndPostingsOfTwoProcessesLoseNothing)
{
    constexpr int kLines = 300, kMaxPosts = 5000;
    for (int i = 0; i < kLines; ++i)
        post(CMD_SALE, "10", 4);
    // The poster keeps posting for as long as the voider works, within a bound.
    auto *done = static_cast<volatile int *>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(done, MAP_FAILED);
    *done = 0;
    std::vector<pid_t> pids;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            try {
                // A device process of its own, with its own descriptors.
                DeviceSegment seg{};
                Log log(&seg.request, "vesk", p ? "ttyS2" : "ttyS1");
                BatchClose close(log);
                close.initLog();
                merchantInfo info = log.merchantInfoMap_["shop"];
                Child child(&seg);
                for (int i = 0; p == 0 ? !*done && i < kMaxPosts : i < kLines; ++i) {
                    std::memset(&seg, 0, sizeof seg);
                    put(seg.request.merchant, "shop");
                    if (p == 0) {
                        seg.request.command = CMD_SALE;
                        put(seg.request.amount, "7");
                        seg.request.ctype = 4;
                        seg.reply_code = 'S';
                        close.log('N');
                    } else {
                        seg.request.command = CMD_VOID;
                        put(seg.request.position, std::to_string(i).c_str());
                        if (child.checkVoid(info.successFd, info.totals, info.totals->batch_number) != 0 || child.successVoid(info.totals, info.successFd) != 0)
                            _exit(2);
                    }
                }
            } catch (...) {
                _exit(1);
            }
            if (p == 1)
                *done = 1;
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    munmap(const_cast<int *>(done), sizeof(int));
    std::vector<std::string> lines = linesOf(slurp(successPath()));
    ASSERT_GT(lines.size(), static_cast<std::size_t>(kLines));
    int posted = static_cast<int>(lines.size()) - kLines;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        std::vector<std::string> f = fieldsOf(lines[i]);
        ASSERT_EQ(f.size(), 22u) << lines[i];
        EXPECT_EQ(f[4], i < kLines ? "D" : "B") << i;
    }
    EXPECT_EQ(totalsNow(), std::to_string(1 + kLines + posted) + " 1 0 0 " + std::to_string(posted) + " " +
                               std::to_string(7 * posted) + " | 0 0 0 0 " + std::to_string(7 * posted) +
                               " 0 0 0 0");
}

}  // namespace
