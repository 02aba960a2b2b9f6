// libvesk driven over a pseudo-terminal against a scripted host.
//
// The test process plays the device process: it loads libvesk.so.1 with
// RTLD_NOW (the plug-in binds to this program's configuration tables), has a
// SIGALRM handler that restarts nothing and a SIGUSR1 handler that sets the
// segment's cancel_flag, and hands the plug-in the slave end of a pty in raw
// mode. A thread with those signals blocked plays the host on the master end.
//
// The plug-in writes its request copies to fixed paths under "/tmp": every
// test process runs in its own mount namespace with a fresh tmpfs on /tmp, so
// nothing reaches the host's /tmp. Its syslog lines are caught by a syslog()
// of this program, which the plug-in binds to ahead of the C library's.
//
// Expected requests are written out byte by byte from the host's message
// layout, not produced by the plug-in's code.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sandbox.h"
#include "config.h"
#include "records.h"

// ---------------------------------------------------------------- syslog catcher

namespace {
// Guards logLines. vsyslog appends from whichever thread the plug-in logs on, and the helpers
// below read it from the test and host threads.
std::mutex logMutex;
// Every formatted syslog line since the last SetUp, in arrival order; SetUp clears it under the
// lock.
std::vector<std::string> logLines;
}  // namespace

// Takes the plug-in's log calls. The priority is ignored, and the message is formatted with its
// arguments into one stored line. A message longer than 8191 bytes is cut there by vsnprintf.
extern "C" void vsyslog(int, const char *format, va_list args)
{
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.emplace_back(text);
}

#include "SyslogForward.h"
#include "DeviceSignals.h"

namespace {

// Returns a copy taken under the lock, so callers can scan it without holding the mutex while the
// plug-in keeps logging.
std::vector<std::string> logs()
{
    std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
}

// Counts lines equal to line in full, not lines containing it. Each comparison adds 1 or 0, so a
// message logged twice counts 2.
int countLogs(const std::string &line)
{
    int n = 0;
    for (const auto &l : logs())
        n += l == line;
    return n;
}

bool logged(const std::string &line) { return countLogs(line) > 0; }

// Substring search over every line, for checks where only part of a logged line is fixed.
bool anyLogContains(const std::string &part)
{
    for (const auto &l : logs())
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// ---------------------------------------------------------------- bytes of the protocol

const std::string STX = "\x02", ETX = "\x03", EOT = "\x04", ENQ = "\x05", ACK = "\x06", NAK = "\x15",
                  ESC = "\x1b", FS = "\x1c";

// STX, text, ETX and the XOR of every byte after STX through ETX.
std::string frame(const std::string &text)
{
    // The check covers the text and the ETX but not the STX: for the text "A" it is 0x41 XOR 0x03,
    // which is 0x42.
    unsigned char x = 0;
    for (unsigned char c : text + ETX)
        x ^= c;
    // STX, text, ETX and the check byte, so a frame is always three bytes longer than its text.
    return STX + text + ETX + std::string(1, static_cast<char>(x));
}

// XOR with 0x55 always changes the check byte, so the frame's text is intact but its check never
// matches.
std::string badFrame(const std::string &text)
{
    std::string f = frame(text);
    f.back() = static_cast<char>(f.back() ^ 0x55);
    return f;
}

// Merchant, serial and card used by SetUp's configuration and request; the expected requests and
// host replies are built from the same constants.
const std::string MERCHANT_NO = "123456";
const std::string SERIAL = "0042";
const std::string CARD = "4111111111111111";

// Sixteen bytes with these constants: merchant number, ESC, "AA", the language byte, FS, serial
// number, FS. In the requests tested below, '@' is what the english setting yields and '`' what
// "french" yields.
std::string header(char language = '@') { return MERCHANT_NO + ESC + "AA" + language + FS + SERIAL + FS; }

// The control bytes as log lines show them.
const std::string LOGGED_STX = "\\x02", LOGGED_ESC = "\\x1b", LOGGED_FS = "\\x1c";
// The logged form of header() with the default '@' language byte.
const std::string LOGGED_HEADER = MERCHANT_NO + LOGGED_ESC + "AA@" + LOGGED_FS + SERIAL + LOGGED_FS;

// A host reply: terminal id, two fields nobody reads, the response code, one
// more field and the message text.
std::string hostReply(const std::string &tid, const std::string &code, const std::string &text)
{
    // The terminal id is what the plug-in compares with the merchant number. In the cases below,
    // codes 07, 1, 3 and 09 approve, while 08 and AB decline.
    return frame(tid + FS + "01" + FS + "X" + FS + code + FS + "Y" + FS + text);
}

std::string record(const std::string &code, const std::string &last)
{
    // A batch-close record as the plug-in is expected to send it: header, record code, the serial
    // number again and last. record("80", "0") is 28 bytes.
    return frame(header() + code + FS + SERIAL + FS + last);
}

// A success-log record of 22 fields.
std::string logRecord(char letter, const std::string &card, const std::string &expiry, const std::string &amount,
                      int number)
{
    // Field 10 carries the number, which a void sends padded to four digits (3 becomes "0003").
    // Field 22 is 1000 plus the number, and letter is field 5, where 'D' marks an already voided
    // record in the void tests.
    return "ttyS1,shop,N,S," + std::string(1, letter) + "," + card + "," + expiry + "," + amount +
           ",1700000000," + std::to_string(number) + ",AB12CD,,,,,,,,,,C," + std::to_string(1000 + number) + "\n";
}

std::string readFile(const std::string &path)
{
    std::string out;
    // A missing or unreadable file yields "<missing>", which never equals an expected copy, so an
    // absent copy fails the comparison.
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat, so a dangling link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string &path)
{
    // Zeroed first so that a path lstat cannot find reads as mode 0. lstat reports a link's own
    // mode, not its target's.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A copy must be a regular file: a FIFO left there would also block a read.
bool regular(const std::string &path)
{
    struct stat st {};
    // lstat does not follow links, so a link to a regular file is not regular here.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Puts something at a copy's name before the plug-in runs: 'o' an older copy
// of ours, readable by all; 'f' another user's file that all may read and
// write; 'p' a FIFO with a reader; 'l' a link. Returns a descriptor on what
// was put there, or -1.
int plant(const char *path, char kind)
{
    // Any kind other than 'o', 'f' and 'p' falls to the link case.
    int fd = -1;
    switch (kind) {
    case 'o':
    case 'f':
        // O_EXCL makes the open fail if the name is taken; each caller's setup removes the name
        // first.
        fd = ::open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            (void)!::write(fd, "an older and longer request copy", 32);
            ::fchmod(fd, 0666);
            // Needs privilege to succeed and its result is ignored; without privilege the file
            // stays this process's own.
            if (kind == 'f')
                (void)!::fchown(fd, 4321, 4321);
        }
        return fd;
    case 'p':
        ::mkfifo(path, 0666);
        // The descriptor is returned so drain can collect whatever a writer put into the FIFO.
        return ::open(path, O_RDONLY | O_NONBLOCK);
    default:
        (void)!::symlink("/tmp/victim", path);
        return -1;
    }
}

// What reached a planted file or FIFO beyond what it held; closes it.
std::string drain(int fd)
{
    // A -1 from plant (the link case) drains to an empty string.
    std::string got;
    if (fd < 0)
        return got;
    char buf[512];
    ssize_t n;
    ::lseek(fd, 0, SEEK_SET);  // a FIFO has no offset: nothing happens
    // Reads everything from the start of a file, or whatever a writer put into the FIFO.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The 32-byte text plant wrote into 'o' and 'f' files.
    const std::string older = "an older and longer request copy";
    // A file still holding exactly the planted text counts as untouched and yields "". Any other
    // content, such as bytes written into the FIFO, is returned.
    return got == older ? "" : got;
}

std::vector<std::string> reviewFiles(const std::string &dir)
{
    // Full paths of entries whose names start with "review."; a directory that cannot be opened
    // gives an empty list.
    std::vector<std::string> out;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::strncmp(e->d_name, "review.", 7) == 0)
                out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return out;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    // Seconds since the given point as a double, from the monotonic clock, so changes to the wall
    // clock do not affect the time limits checked.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---------------------------------------------------------------- device process stand-in

using EntryFn = int (*)(transaction *, int, totals *, int);

using tolvtest::currentSegment;

// Handle and the two entry points, looked up once and shared by all tests.
struct Plugin {
    void *handle = nullptr;
    EntryFn transmit = nullptr;
    EntryFn settle = nullptr;
};

const Plugin &plugin()
{
    // Initialised once on first use and never retried. If dlopen fails, the handle stays null and
    // SetUp's first assertion fails every test.
    static Plugin p = [] {
        Plugin q;
        // RTLD_NOW resolves every undefined symbol at load. A symbol the plug-in needs from this
        // program that cannot be found therefore fails here, not at the first call.
        q.handle = ::dlopen("libvesk.so.1", RTLD_NOW);
        if (q.handle) {
            // Both entry points have the EntryFn signature: request, line descriptor, totals and
            // success-log descriptor.
            q.transmit = reinterpret_cast<EntryFn>(::dlsym(q.handle, "transmit"));
            q.settle = reinterpret_cast<EntryFn>(::dlsym(q.handle, "settle"));
        }
        return q;
    }();
    return p;
}

// The host end of the line, played by a thread that never takes the
// device's signals.
class Host {
public:
    // fd is the master end; Host does not own it and never closes it.
    explicit Host(int fd) : fd_(fd) {}
    // Joins a script still running, so destroying or replacing host_ first waits for the host
    // thread.
    ~Host() { join(); }

    void run(std::function<void(Host &)> script)
    {
        // The thread runs until the script returns; join or the destructor waits for it.
        thread_ = std::thread([this, script] {
            // With every signal blocked here, a process-directed SIGALRM or SIGUSR1 can only be
            // taken by a thread that leaves it unblocked, the one running the plug-in.
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            script(*this);
        });
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    void send(const std::string &bytes)
    {
        // Loops over partial writes; a failed or zero-byte write gives up silently, leaving the
        // rest unsent.
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Up to n bytes, waiting at most timeoutMs in all.
    std::string read(std::size_t n, int timeoutMs = 20000)
    {
        std::string got;
        // The limit covers the whole call, not each read: left is recomputed on every pass.
        auto start = std::chrono::steady_clock::now();
        while (got.size() < n) {
            // With timeoutMs 20000 and 19.5 s gone, left is 500 ms for the next poll.
            int left = timeoutMs - static_cast<int>(seconds(start) * 1000);
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            // Ends on timeout or poll error and returns the bytes gathered so far.
            if (::poll(&p, 1, left) <= 0)
                break;
            char buf[512];
            // Never asks for more than the bytes still wanted, so bytes beyond n stay on the line
            // for the script's next read.
            ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
            // End of file or an error ends the read with what has arrived.
            if (r <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }

    // Whatever arrives within ms.
    std::string readFor(int ms) { return read(65536, ms); }

    // Sleeps the host thread only; the plug-in keeps running meanwhile.
    void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    // The master end shared with the test class.
    int fd_;
    std::thread thread_;
};

class VeskTest : public ::testing::Test {
protected:
    // Both paths lie in the per-process /tmp. SUCCESS is the success log handed to the plug-in as
    // its last argument.
    static constexpr const char *WORK = "/tmp/work";
    static constexpr const char *SUCCESS = "/tmp/work/shop.vesk.success";

    // Runs before each test and again inside tests that need a fresh line after a hang-up, so it
    // must rebuild every piece of state it touches.
    void SetUp() override
    {
        // Each test stops here if the library or either entry point could not be found.
        ASSERT_NE(plugin().handle, nullptr) << ::dlerror();
        ASSERT_NE(plugin().transmit, nullptr);
        ASSERT_NE(plugin().settle, nullptr);
        {
            std::lock_guard<std::mutex> lock(logMutex);
            // Cleared so each test's log checks see only its own calls.
            logLines.clear();
        }
        ::mkdir(WORK, 0755);
        // Removes request copies a previous test left, so exists() and readFile() checks see only
        // this test's copies.
        for (const char *f : {"/tmp/Vesk.transmit", "/tmp/Vesk.settle80", "/tmp/Vesk.settle81"})
            ::unlink(f);
        // The same for review files in the working directory.
        for (const auto &f : reviewFiles(WORK))
            ::unlink(f.c_str());

        // Both maps are rebuilt from scratch, undoing any setting an earlier test changed, such as
        // the merchant number or a limit.
        config::MerchantMap_.clear();
        config::GlobalConfigMap_.clear();
        config::MerchantMap_["shop"] = {{"merchant number", MERCHANT_NO},
                                        {"serial number", SERIAL},
                                        {"language", "english"},
                                        {"clearing protocol", "vesk"}};
        // The directory the review files go into; one test points it at a missing directory.
        config::GlobalConfigMap_["working dir"] = WORK;

        // A new pty pair per SetUp. The slave end is the line handed to the plug-in, and the
        // master end is the host's.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(slave_, &t), 0);
        ::cfmakeraw(&t);
        // VMIN 1 and VTIME 0 make a read on the slave block until at least one byte arrives, with
        // no inter-byte timer.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);

        // The segment is zeroed, so cancel_flag starts at 0, and is published through
        // currentSegment for the device-side code working on the current segment.
        std::memset(&seg_, 0, sizeof seg_);
        currentSegment = &seg_;
        std::strcpy(seg_.request.merchant, "shop");
        seg_.request.command = CMD_SALE;
        std::strcpy(seg_.request.cardnum, CARD.c_str());
        std::strcpy(seg_.request.expiry, "1227");
        std::strcpy(seg_.request.amount, "1234");
        // Starts as 'F', so a call that never writes reply_code leaves it failed.
        seg_.reply_code = 'F';
        std::memset(&totals_, 0, sizeof totals_);
        // Formatted as "0007" in a sale request; a void sends the record's number instead.
        totals_.transaction_number = 7;
        totals_.batch_number = 1;

        // O_TRUNC empties any log from an earlier SetUp; writeLog fills it before a void reads it.
        log_ = ::open(SUCCESS, O_RDWR | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(log_, 0);
        // The Host shares master_; its thread starts only when a script is run.
        host_ = std::make_unique<Host>(master_);
    }

    void TearDown() override
    {
        // Joins the host thread before the descriptors its script uses are closed.
        host_.reset();
        currentSegment = nullptr;
        ::close(log_);
        ::close(slave_);
        // A test whose script closed the master sets master_ to -1, so it is not closed twice.
        if (master_ >= 0)
            ::close(master_);
    }

    void writeLog(const std::string &text)
    {
        // pwrite at offset 0 does not truncate. A shorter text after a longer one leaves the old
        // tail, which is why the void-failure test truncates first.
        ASSERT_EQ(::pwrite(log_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }

    int transmit(std::function<void(Host &)> script = {})
    {
        // returned_ lets looping scripts stop once the plug-in is back.
        returned_ = false;
        started_ = std::chrono::steady_clock::now();
        // No script means the host sends nothing; this is used for calls expected to fail before
        // any traffic.
        if (script)
            host_->run(script);
        // Runs on this thread, the one that takes SIGALRM and SIGUSR1.
        int rc = plugin().transmit(&seg_.request, slave_, &totals_, log_);
        elapsed_ = seconds(started_);
        returned_ = true;
        // alarm(0) returns the seconds left of a pending alarm, so a non-zero value means the
        // plug-in returned with an alarm still set.
        EXPECT_EQ(::alarm(0), 0u) << "an alarm was left armed";
        // Waits for the script to finish, so strings it filled by reference are complete before
        // the test reads them.
        host_->join();
        return rc;
    }

    // The same sequence as transmit, through the settle entry point.
    int settle(std::function<void(Host &)> script = {})
    {
        returned_ = false;
        started_ = std::chrono::steady_clock::now();
        if (script)
            host_->run(script);
        int rc = plugin().settle(&seg_.request, slave_, &totals_, log_);
        elapsed_ = seconds(started_);
        returned_ = true;
        EXPECT_EQ(::alarm(0), 0u) << "an alarm was left armed";
        host_->join();
        return rc;
    }

    // Bytes the plug-in left on the line after the call.
    std::string leftOnLine() { return Host(master_).readFor(200); }

    // Stops at the first NUL of reply_text.
    std::string replyText() const { return std::string(seg_.reply_text); }
    std::string authorization() const { return std::string(seg_.host_reply.authorization); }

    // A whole transaction dialogue: ENQ, the request, the reply, ACK, EOT.
    std::function<void(Host &)> dialogue(std::size_t requestSize, const std::string &reply,
                                         std::string *request = nullptr, std::string *ack = nullptr)
    {
        // Copies the size and pointers; the strings pointed to must outlive the call, which
        // transmit's join ensures. Exactly requestSize bytes are read, so a request of another
        // length is cut short or waits out the read limit.
        return [=](Host &h) {
            h.send(ENQ);
            std::string got = h.read(requestSize);
            if (request)
                *request = got;
            h.send(reply);
            // One byte is read for the acknowledgement, where an ACK is expected.
            std::string a = h.read(1);
            if (ack)
                *ack = a;
            // EOT closes the dialogue from the host's side.
            h.send(EOT);
        };
    }

    // Passed to the plug-in through seg_.request; reply code, reply text, host reply and cancel
    // flag are read back from it.
    DeviceSegment seg_{};
    totals totals_{};
    int master_ = -1;
    int slave_ = -1;
    int log_ = -1;
    std::unique_ptr<Host> host_;
    std::chrono::steady_clock::time_point started_;
    double elapsed_ = 0;
    // Atomic because the host thread polls it while the device thread sets it.
    std::atomic<bool> returned_{false};  // the entry function is back
};

// A reply from this merchant's terminal id with code 07. The first six characters of its text,
// "AUTH42", become the authorization.
const std::string APPROVAL = hostReply(MERCHANT_NO, "07", "AUTH42 APPROVED");

// ---------------------------------------------------------------- exports

TEST(VeskExports, TenItemsWithTheirValues)
{
    // A second dlopen of the loaded library only raises its reference count, which the dlclose
    // below balances.
    void *h = ::dlopen("libvesk.so.1", RTLD_NOW);
    ASSERT_NE(h, nullptr) << ::dlerror();
    // Ten name and value pairs, listed in the order the symbols are expected to lie in memory.
    const std::pair<const char *, int> items[] = {
        {"dataBits", 7}, {"stopBits", 1}, {"parity", 9},     {"voids", 1},   {"dialVoid", 1},
        {"dialRefund", 1}, {"dialSettle", 1}, {"authRefund", 0}, {"version", 1}, {"protocol", 2},
    };
    const int *previous = nullptr;
    for (const auto &[name, value] : items) {
        // Each item is read as an int through the address dlsym gives.
        auto *item = static_cast<const int *>(::dlsym(h, name));
        ASSERT_NE(item, nullptr) << name;
        EXPECT_EQ(*item, value) << name;
        // In the order of the table (a sanitizer build puts red zones between them).
        if (previous) {
            // Strictly rising addresses mean the items lie in this order.
            EXPECT_GT(item, previous) << name << " stands after the item before it";
        }
        previous = item;
    }
    EXPECT_NE(::dlsym(h, "transmit"), nullptr);
    EXPECT_NE(::dlsym(h, "settle"), nullptr);
    ::dlclose(h);
}

// ---------------------------------------------------------------- requests

TEST_F(VeskTest, SaleRequestIsByteExactAndCopied)
{
    // Written out in full once, block check included (0x59).
    const std::string expected = std::string("\x02" "123456" "\x1b" "AA@" "\x1c" "0042" "\x1c" "\x1c"
                                             "4111111111111111" "\x1c" "1227" "\x1c" "1234" "\x1c" "0007"
                                             "\x03" "\x59");
    // 51 bytes: the 16-byte header, an empty command field, then card, expiry, amount and "0007",
    // each after an FS, plus STX, ETX and the check.
    std::string request, ack;
    int rc = transmit(dialogue(expected.size(), APPROVAL, &request, &ack));

    EXPECT_EQ(request, expected);
    EXPECT_EQ(ack, ACK);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(replyText(), "AUTH42 APPROVED");
    EXPECT_EQ(authorization(), "AUTH42");
    EXPECT_EQ(readFile("/tmp/Vesk.transmit"), expected);
    // The request copy is made with mode 0600.
    EXPECT_EQ(modeOf("/tmp/Vesk.transmit"), 0600u);
    // After the EOT nothing more is sent.
    EXPECT_EQ(leftOnLine(), "");
    EXPECT_TRUE(logged("Vesk transmitting for shop"));
    EXPECT_TRUE(logged("Found ENQ"));
    EXPECT_TRUE(logged("Message sent. Length 51 bytes"));
}

TEST_F(VeskTest, RequestFieldsByCommandLanguageAndSequence)
{
    struct Case {
        const char *name;
        char command;
        const char *language;
        int number;
        std::string expected;
    };
    const std::string tail = FS + CARD + FS + "1227" + FS + "1234" + FS;
    // The command field is empty for a sale and "03" for a refund. Only exactly "french" gives
    // '`'; "French" and "FRENCH" give '@'. The number is padded to four digits, and 12345 is sent
    // in full.
    const Case cases[] = {
        {"sale", CMD_SALE, "english", 7, frame(header('@') + "" + tail + "0007")},
        {"refund", CMD_REFUND, "english", 7, frame(header('@') + "03" + tail + "0007")},
        {"french", CMD_SALE, "french", 7, frame(header('`') + tail + "0007")},
        {"French", CMD_SALE, "French", 7, frame(header('@') + tail + "0007")},
        {"FRENCH", CMD_SALE, "FRENCH", 7, frame(header('@') + tail + "0007")},
        {"five digits", CMD_SALE, "english", 12345, frame(header('@') + tail + "12345")},
        {"zero", CMD_REFUND, "english", 0, frame(header('@') + "03" + tail + "0000")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Changes the configuration in place; SetUp restores english for the next test.
        config::MerchantMap_["shop"]["language"] = c.language;
        seg_.request.command = c.command;
        totals_.transaction_number = c.number;
        std::string request;
        // A new Host per case, on the same master end.
        host_ = std::make_unique<Host>(master_);
        int rc = transmit(dialogue(c.expected.size(), APPROVAL, &request));
        EXPECT_EQ(request, c.expected);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(leftOnLine(), "");
    }
}

TEST_F(VeskTest, VoidSendsTheRecordsFieldsAndNumber)
{
    // Three records: position 0 holds number 3, position 1 number 4, position 2 number 5.
    writeLog(logRecord('B', "5500000000000004", "0126", "500", 3) +
             logRecord('B', "4012888888881881", "0927", "2599", 4) +
             logRecord('C', "378282246310005", "1128", "75", 5));
    struct Case {
        const char *position;
        std::string card, expiry, amount, number;
    };
    // Each position picks a record. The request then carries that record's card, expiry and
    // amount, with its number padded to four digits.
    const Case cases[] = {
        {"1", "4012888888881881", "0927", "2599", "0004"},
        {"0", "5500000000000004", "0126", "500", "0003"},
        {"x", "5500000000000004", "0126", "500", "0003"},  // not a number: line 0
        {"2", "378282246310005", "1128", "75", "0005"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.position);
        seg_.request.command = CMD_VOID;
        std::strcpy(seg_.request.position, c.position);
        // Values as the client sent them, which the void must overwrite with the record's.
        std::strcpy(seg_.request.cardnum, "4999999999999999");  // the client's, replaced
        std::strcpy(seg_.request.expiry, "0101");
        std::strcpy(seg_.request.amount, "1");
        // "10" in the command field for a void.
        std::string expected = frame(header() + "10" + FS + c.card + FS + c.expiry + FS + c.amount + FS + c.number);
        std::string request;
        host_ = std::make_unique<Host>(master_);
        int rc = transmit(dialogue(expected.size(), APPROVAL, &request));
        EXPECT_EQ(request, expected);
        EXPECT_EQ(rc, 0);
        // After the call, the request in the segment holds the record's values.
        EXPECT_EQ(std::string(seg_.request.cardnum), c.card);
        EXPECT_EQ(std::string(seg_.request.expiry), c.expiry);
        EXPECT_EQ(std::string(seg_.request.amount), c.amount);
    }
    // Search lines for positions 0 and 1 and the number read, logged across the cases.
    EXPECT_TRUE(logged("position loop 0"));
    EXPECT_TRUE(logged("position loop 1"));
    EXPECT_TRUE(logged("transnum=4"));
}

TEST_F(VeskTest, VoidOfAMissingBadOrVoidedRecordSendsNothing)
{
    // A well-formed record with number 3, repeated to build two-record logs.
    const std::string good = logRecord('B', "5500000000000004", "0126", "500", 3);
    struct Case {
        const char *name;
        std::string log;
        const char *position;
        const char *text;
    };
    // With two records, position 2 is a format error and 3 a missing record. A negative position
    // is missing, a 'D' in field 5 is already voided, and short or empty logs are format errors.
    const Case cases[] = {
        {"position equals record count", good + good, "2", "success log is in wrong format"},
        {"beyond the log", good + good, "3", "Tried to void non-existant transaction"},
        {"negative", good, "-1", "Tried to void non-existant transaction"},
        {"already voided", logRecord('D', "5500000000000004", "0126", "500", 3), "0", "Already VOID"},
        {"three commas", "a,b,c,d\n", "0", "success log is in wrong format"},
        {"cut before field 9 ends", "ttyS1,shop,N,S,B,5500000000000004,0126,500,1700000000,3\n", "0",
         "success log is in wrong format"},
        {"empty log", "", "0", "success log is in wrong format"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Truncates first, because writeLog writes at offset 0 without shortening the file.
        ASSERT_EQ(::ftruncate(log_, 0), 0);
        writeLog(c.log);
        ::unlink("/tmp/Vesk.transmit");
        seg_.request.command = CMD_VOID;
        std::strcpy(seg_.request.position, c.position);
        std::strcpy(seg_.request.cardnum, CARD.c_str());
        // No script: the host stays silent, so any request would show up in leftOnLine.
        int rc = transmit();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), c.text);
        // A refused void leaves the client's card number as sent.
        EXPECT_EQ(std::string(seg_.request.cardnum), CARD) << "request left as the client sent it";
        EXPECT_FALSE(exists("/tmp/Vesk.transmit"));
        EXPECT_EQ(leftOnLine(), "");
    }
}

TEST_F(VeskTest, CommandsOtherThanSaleRefundVoidAreRefusedWithoutTraffic)
{
    // Every command value from 4 through 17 must be refused with no request and no copy.
    for (int command = 4; command <= 17; ++command) {
        SCOPED_TRACE(command);
        seg_.request.command = static_cast<char>(command);
        // A stale text, so the check proves the plug-in wrote the refusal message.
        std::strcpy(seg_.reply_text, "old");
        int rc = transmit();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), "Vesk library received bad command");
        EXPECT_EQ(leftOnLine(), "");
        EXPECT_FALSE(exists("/tmp/Vesk.transmit"));
    }
}

TEST_F(VeskTest, CardNumbersNeverReachSyslogInFull)
{
    writeLog(logRecord('B', "5500000000000004", "0126", "500", 3));
    seg_.request.command = CMD_VOID;
    std::strcpy(seg_.request.position, "0");
    // The void sends the card in full on the line while its log must show it masked.
    std::string expected = frame(header() + "10" + FS + "5500000000000004" + FS + "0126" + FS + "500" + FS + "0003");
    EXPECT_EQ(transmit(dialogue(expected.size(), APPROVAL)), 0);

    seg_.request.command = CMD_SALE;
    std::strcpy(seg_.request.cardnum, CARD.c_str());
    std::strcpy(seg_.request.expiry, "1227");
    std::strcpy(seg_.request.amount, "1234");
    host_ = std::make_unique<Host>(master_);
    std::string request;
    expected = frame(header() + FS + CARD + FS + "1227" + FS + "1234" + FS + "0007");
    // The host reply also carries the full card number in its text, so logged replies are covered
    // too.
    EXPECT_EQ(transmit(dialogue(expected.size(), hostReply(MERCHANT_NO, "07", "OK " + CARD), &request)), 0);
    EXPECT_EQ(request, expected);

    // No log line may hold either card number in full.
    for (const auto &l : logs()) {
        EXPECT_EQ(l.find("5500000000000004"), std::string::npos) << l;
        EXPECT_EQ(l.find(CARD), std::string::npos) << l;
    }
    // Masking keeps the first six and last four digits with six asterisks between, so
    // 5500000000000004 appears as 550000******0004.
    EXPECT_TRUE(anyLogContains("logfile=ttyS1,shop,N,S,B,550000******0004,0126,500,"));
    EXPECT_TRUE(anyLogContains("message: " + LOGGED_STX + LOGGED_HEADER + LOGGED_FS + "411111******1111" + LOGGED_FS));
}

// The success log read for a void is logged as one line: its line ends and
// any control byte a field holds are escaped.
TEST_F(VeskTest, LoggedSuccessLogStaysOneLine)
{
    // The second record's amount holds an ESC and a screen-control sequence; only the first record
    // is voided.
    writeLog(logRecord('B', "5500000000000004", "0126", "500", 3) +
             logRecord('B', "5500000000000004", "0126", "5\x1b[2J", 4));
    seg_.request.command = CMD_VOID;
    std::strcpy(seg_.request.position, "0");
    std::string expected = frame(header() + "10" + FS + "5500000000000004" + FS + "0126" + FS + "500" + FS + "0003");
    EXPECT_EQ(transmit(dialogue(expected.size(), APPROVAL)), 0);
    // Both records appear in one logged line, each newline as backslash-n and the ESC as \x1b,
    // with cards masked.
    EXPECT_TRUE(logged("logfile=ttyS1,shop,N,S,B,550000******0004,0126,500,1700000000,3,AB12CD,,,,,,,,,,C,1003\\n"
                       "ttyS1,shop,N,S,B,550000******0004,0126,5\\x1b[2J,1700000000,4,AB12CD,,,,,,,,,,C,1004\\n"));
}

// A client's field with control characters goes to the host as sent, and its
// log line stays one line.
TEST_F(VeskTest, ClientFieldsAreEscapedInTheLoggedRequest)
{
    seg_.request.command = CMD_SALE;
    std::strcpy(seg_.request.cardnum, CARD.c_str());
    // A newline inside the expiry and an ESC inside the amount.
    std::strcpy(seg_.request.expiry, "12\n7");
    std::strcpy(seg_.request.amount, "1\x1b[2J");
    host_ = std::make_unique<Host>(master_);
    std::string request;
    // The frame's text up to the number, with the control bytes as the client gave them.
    std::string sent = header() + FS + CARD + FS + "12\n7" + FS + "1\x1b[2J" + FS;
    // "0001" only sets the expected length. SetUp's number 7 is four digits too, and the
    // comparison below stops before the number.
    transmit(dialogue(frame(sent + "0001").size(), hostReply(MERCHANT_NO, "07", "OK"), &request));
    // STX, then the text unchanged.
    EXPECT_EQ(request.substr(0, 1 + sent.size()), STX + sent);
    // The logged request shows STX, ESC, FS, the newline and the amount's ESC escaped, with the
    // card masked.
    EXPECT_TRUE(anyLogContains("message: " + LOGGED_STX + LOGGED_HEADER + LOGGED_FS + "411111******1111" +
                               LOGGED_FS + "12\\n7" + LOGGED_FS + "1\\x1b[2J" + LOGGED_FS));
}

// ---------------------------------------------------------------- replies

TEST_F(VeskTest, RepliesApproveOrDeclineByTheResponseCodeAndTerminalId)
{
    // 200 bytes of text, more than the 127 reply_text keeps.
    const std::string long200(200, 'm');
    struct Case {
        const char *name;
        std::string reply;
        int rc;
        char code;
        std::string text;
        std::string auth;
    };
    // The terminal id must be empty or a leading part of the merchant number. Fewer than five FS
    // is an incorrect response. The authorization is the text's first six bytes, an FS included,
    // and stays empty on a decline.
    const Case cases[] = {
        {"07 approves", hostReply(MERCHANT_NO, "07", "A1B2C3 THANK YOU"), 0, 'S', "A1B2C3 THANK YOU", "A1B2C3"},
        {"08 declines", hostReply(MERCHANT_NO, "08", "DECLINED CALL"), -1, 'F', "DECLINED CALL", ""},
        {"not a number declines", hostReply(MERCHANT_NO, "AB", "WHAT"), -1, 'F', "WHAT", ""},
        {"empty terminal id passes", hostReply("", "1", "XY"), 0, 'S', "XY", "XY"},
        {"leading part of the merchant number passes", hostReply("1234", "3", "OKAY01"), 0, 'S', "OKAY01",
         "OKAY01"},
        {"other terminal id fails", hostReply("999", "07", "OKAY01"), -1, 'F', "Incorrect response from host", ""},
        {"terminal id longer than ours fails", hostReply(MERCHANT_NO + "7", "07", "OKAY01"), -1, 'F',
         "Incorrect response from host", ""},
        {"four FS only", frame(MERCHANT_NO + FS + "a" + FS + "b" + FS + "07" + FS + "c"), -1, 'F',
         "Incorrect response from host", ""},
        {"no FS at all", frame("GARBLED"), -1, 'F', "Incorrect response from host", ""},
        {"text of 200 is cut to 127", hostReply(MERCHANT_NO, "07", long200), 0, 'S', long200.substr(0, 127),
         "mmmmmm"},
        {"FS inside the text is kept", hostReply(MERCHANT_NO, "09", "AB" + FS + "CD"), 0, 'S', "AB" + FS + "CD",
         "AB" + FS + "CD"},
    };
    const std::string expected = frame(header() + FS + CARD + FS + "1227" + FS + "1234" + FS + "0007");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so an empty authorization is this case's and not left over.
        std::memset(seg_.host_reply.authorization, 0, sizeof seg_.host_reply.authorization);
        host_ = std::make_unique<Host>(master_);
        int rc = transmit(dialogue(expected.size(), c.reply));
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(seg_.reply_code, c.code);
        EXPECT_EQ(replyText(), c.text);
        EXPECT_EQ(authorization(), c.auth);
    }
    // The logged comparison shows our terminal id and the whole text of the host's frame, control
    // bytes escaped.
    EXPECT_TRUE(logged("our tid is '123456', vesk returns '999" + LOGGED_FS + "01" + LOGGED_FS + "X" + LOGGED_FS +
                       "07" + LOGGED_FS + "Y" + LOGGED_FS + "OKAY01'"));
}

TEST_F(VeskTest, OverlongReplyIsReadWithoutOverrun)
{
    // A reply text of 402 bytes with the QQ. It must be acknowledged, cut to 127 in reply_text and
    // to six bytes in the authorization.
    const std::string text(400, 'z');
    const std::string expected = frame(header() + FS + CARD + FS + "1227" + FS + "1234" + FS + "0007");
    std::string ack;
    int rc = transmit(dialogue(expected.size(), hostReply(MERCHANT_NO, "07", "QQ" + text), nullptr, &ack));
    EXPECT_EQ(ack, ACK) << "an intact long reply is accepted";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(replyText(), ("QQ" + text).substr(0, 127));
    EXPECT_EQ(authorization(), "QQzzzz");

    // A damaged long reply is NAK'ed like a short one.
    host_ = std::make_unique<Host>(master_);
    std::string after;
    // The second call sends a damaged frame of the same length, expects a NAK, then gives the
    // normal approval.
    rc = transmit([&](Host &h) {
        h.send(ENQ);
        h.read(expected.size());
        h.send(badFrame(MERCHANT_NO + FS + "1" + FS + "2" + FS + "07" + FS + "4" + FS + text));
        after = h.read(1);
        h.send(APPROVAL);
        h.read(1);
        h.send(EOT);
    });
    EXPECT_EQ(after, NAK);
    EXPECT_EQ(rc, 0);
}

TEST_F(VeskTest, OverlongMerchantOrSerialNumberIsRefusedBeforeSending)
{
    // A sale takes 45 bytes besides the merchant number, a batch-close record
    // 22: up to 255 bytes are sent, one more is refused.
    auto refused = [&](const char *what) {
        // Every refusal leaves the reply failed with this text and nothing on the line.
        SCOPED_TRACE(what);
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), "Vesk request does not fit its buffer");
        EXPECT_EQ(leftOnLine(), "");
    };
    // 210 nines plus the 45 other bytes of a sale make 255.
    config::MerchantMap_["shop"]["merchant number"] = std::string(210, '9');
    const std::string sale = frame(std::string(210, '9') + ESC + "AA@" + FS + SERIAL + FS + FS + CARD + FS + "1227" +
                                   FS + "1234" + FS + "0007");
    ASSERT_EQ(sale.size(), 255u);
    std::string request;
    EXPECT_EQ(transmit(dialogue(sale.size(), hostReply("", "07", "OK"), &request)), 0);
    EXPECT_EQ(request, sale);

    // One more digit gives 256 bytes, which is refused before anything is written or copied.
    config::MerchantMap_["shop"]["merchant number"] = std::string(211, '9');
    ::unlink("/tmp/Vesk.transmit");
    EXPECT_EQ(transmit(), -1);
    refused("sale of 256 bytes");
    EXPECT_FALSE(exists("/tmp/Vesk.transmit"));

    // 233 nines plus the 22 other bytes of record 80 make 255.
    config::MerchantMap_["shop"]["merchant number"] = std::string(233, '9');
    const std::string r80 =
        frame(std::string(233, '9') + ESC + "AA@" + FS + SERIAL + FS + "80" + FS + SERIAL + FS + "0");
    ASSERT_EQ(r80.size(), 255u);
    // The host answers the full-size record 80 with EOT, so the close fails after the record was
    // sent whole.
    EXPECT_EQ(settle([&](Host &h) {
                  h.send(ENQ);
                  request = h.read(r80.size());
                  h.send(EOT);
              }),
              -1);
    EXPECT_EQ(request, r80);

    config::MerchantMap_["shop"]["merchant number"] = std::string(234, '9');
    ::unlink("/tmp/Vesk.settle80");
    host_ = std::make_unique<Host>(master_);
    // The host offers an ENQ, and refused checks that no record followed it.
    EXPECT_EQ(settle([](Host &h) { h.send(ENQ); }), -1);
    refused("record 80 of 256 bytes");
    EXPECT_FALSE(exists("/tmp/Vesk.settle80"));

    config::MerchantMap_["shop"]["merchant number"] = MERCHANT_NO;
    // A 5000-digit serial number is refused for both a sale and record 80.
    config::MerchantMap_["shop"]["serial number"] = std::string(5000, '9');
    EXPECT_EQ(transmit(), -1);
    refused("long serial number, sale");
    host_ = std::make_unique<Host>(master_);
    EXPECT_EQ(settle([](Host &h) { h.send(ENQ); }), -1);
    refused("long serial number, record 80");
}

// ---------------------------------------------------------------- request copy

// Anything may stand at a copy's name in the shared /tmp: the name gets a
// file of the device's own, mode 0600, the call goes on, and nothing reaches
// what stood there.
TEST_F(VeskTest, RequestCopyReplacesWhateverHeldItsName)
{
    // The 51-byte sale each case expects on the line and in the copy.
    const std::string expected = frame(header() + FS + CARD + FS + "1227" + FS + "1234" + FS + "0007");
    // Older copy, another user's writable file, a FIFO with a reader, a link.
    for (char kind : {'o', 'f', 'p', 'l'}) {
        SCOPED_TRACE(kind);
        ::unlink("/tmp/Vesk.transmit");
        // Planted after the name is cleared, so each kind starts from an empty name.
        int held = plant("/tmp/Vesk.transmit", kind);
        host_ = std::make_unique<Host>(master_);
        EXPECT_EQ(transmit(dialogue(expected.size(), APPROVAL)), 0);
        // drain returns "" when nothing reached the planted file or FIFO.
        EXPECT_EQ(drain(held), "");
        ASSERT_TRUE(regular("/tmp/Vesk.transmit"));
        EXPECT_EQ(modeOf("/tmp/Vesk.transmit"), 0600u);
        EXPECT_EQ(readFile("/tmp/Vesk.transmit"), expected);
    }
    // The link's target must never have been created through it.
    EXPECT_FALSE(exists("/tmp/victim"));
}

// ---------------------------------------------------------------- line discipline

const std::string SALE = frame(header() + FS + CARD + FS + "1227" + FS + "1234" + FS + "0007");

// Bytes before the ENQ are logged one by one as the character and its decimal code: 'x' is 120,
// 'y' 121.
TEST_F(VeskTest, GarbageBeforeEnqIsLoggedAndSkipped)
{
    std::string request;
    int rc = transmit([&](Host &h) {
        h.send("xy");
        // Sends the garbage apart in time from the ENQ that follows.
        h.sleepMs(100);
        h.send(ENQ);
        request = h.read(SALE.size());
        // The reply's check still matches, since only bytes before its STX are added.
        h.send("noise" + APPROVAL);  // unwanted bytes before the STX are dropped
        h.read(1);
        h.send(EOT);
    });
    EXPECT_EQ(request, SALE);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(logged("Received: x:120"));
    EXPECT_TRUE(logged("Received: y:121"));
}

TEST_F(VeskTest, EnqOrNakInPlaceOfTheReplyResendsTheSameRequest)
{
    // Five copies: the one after the ENQ and one after each of ENQ, NAK, NAK, ENQ sent in place of
    // a reply.
    std::vector<std::string> requests;
    int rc = transmit([&](Host &h) {
        h.send(ENQ);
        requests.push_back(h.read(SALE.size()));
        for (const std::string &ask : {ENQ, NAK, NAK, ENQ}) {
            h.send(ask);
            requests.push_back(h.read(SALE.size()));
        }
        h.send(APPROVAL);
        h.read(1);
        h.send(EOT);
    });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(requests.size(), 5u);
    for (const auto &r : requests)
        EXPECT_EQ(r, SALE);
    // Only the two NAKs are logged as such; each of the five sends logs its 51-byte length.
    EXPECT_EQ(countLogs("NAK received!!"), 2);
    EXPECT_EQ(countLogs("Message sent. Length 51 bytes"), 5);
}

TEST_F(VeskTest, BadBlockCheckIsNakedAndTheReplyAwaitedAgain)
{
    std::string answer;
    int rc = transmit([&](Host &h) {
        h.send(ENQ);
        h.read(SALE.size());
        // A reply whose text is well formed but whose check byte is wrong.
        h.send(badFrame(MERCHANT_NO + FS + "1" + FS + "2" + FS + "07" + FS + "4" + FS + "BADBAD"));
        answer = h.read(1);
        h.send(APPROVAL);
        h.read(1);
        h.send(EOT);
    });
    EXPECT_EQ(answer, NAK);
    EXPECT_EQ(rc, 0);
    // The authorization comes from the resent good reply.
    EXPECT_EQ(authorization(), "AUTH42");
    EXPECT_TRUE(logged("received LRC doesn't match calculated LRC. NAK'ing"));
}

TEST_F(VeskTest, EotEndsTheTransaction)
{
    struct Case {
        const char *name;
        std::function<void(Host &)> script;
    };
    // EOT after two other bytes while the ENQ is awaited, and EOT in place of the reply, both end
    // the call.
    const Case cases[] = {
        {"before ENQ", [](Host &h) { h.send("ab" + EOT); }},
        {"in place of the reply",
         [](Host &h) {
             h.send(ENQ);
             h.read(SALE.size());
             h.send(EOT);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host_ = std::make_unique<Host>(master_);
        int rc = transmit(c.script);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), "Mainframe stopped transaction");
        // No ACK follows an EOT in place of the reply, and no request follows an EOT that came
        // before the ENQ.
        EXPECT_EQ(leftOnLine(), "") << "no ACK, no request";
    }
}

TEST_F(VeskTest, EveryByteButEotAfterTheAckDrawsAnotherAck)
{
    std::string acks;
    int rc = transmit([&](Host &h) {
        h.send(ENQ);
        h.read(SALE.size());
        h.send(APPROVAL);
        acks += h.read(1);
        // Any byte but EOT is answered with another ACK, an ENQ included.
        h.send("Z");
        acks += h.read(1);
        h.send(ENQ);
        acks += h.read(1);
        h.send(EOT);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(acks, ACK + ACK + ACK);
    EXPECT_EQ(leftOnLine(), "");
}

TEST_F(VeskTest, SilenceAfterTheAckStillEvaluatesTheReply)
{
    int rc = transmit([&](Host &h) {
        h.send(ENQ);
        h.read(SALE.size());
        // The host reads the ACK and then stays silent: no EOT comes.
        h.send(hostReply(MERCHANT_NO, "08", "NO SUCH CARD"));
        h.read(1);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(replyText(), "NO SUCH CARD");
    // The call waits between 5.5 and 8 seconds for the EOT, then still decides by the reply's
    // code.
    EXPECT_GE(elapsed_, 5.5);
    EXPECT_LT(elapsed_, 8.0);
}

TEST_F(VeskTest, HostHangingUpFailsAtOnce)
{
    struct Case {
        const char *name;
        std::string before;
        const char *text;
        bool logged;
    };
    // before picks the script. Empty hangs up before the ENQ, and ENQ alone hangs up after the
    // request. The two-byte value sends a partial reply before hanging up; its "+" is never sent.
    const Case cases[] = {
        {"waiting for ENQ", "", "Error reading from MainFrame", true},
        {"waiting for the reply", ENQ, "Error reading MainFrame response", true},
        {"inside the reply", ENQ + "+", "Problem reading MainFrame response", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the third case's before is longer than one byte.
        if (c.before.size() > 1)
            host_->run([&](Host &h) {
                h.send(ENQ);
                h.read(SALE.size());
                // STX and a few text bytes, then the line closes inside the frame.
                h.send(STX + MERCHANT_NO);
                h.sleepMs(200);
                ::close(master_);
            });
        else
            host_->run([&](Host &h) {
                h.send(c.before);
                if (!c.before.empty())
                    h.read(SALE.size());
                h.sleepMs(200);
                ::close(master_);
            });
        int rc = transmit();
        // The script closed the master, so TearDown must not close it again.
        master_ = -1;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(replyText(), c.text);
        // The first two failures are logged with their text; the third is not.
        EXPECT_EQ(logged(c.text), c.logged);
        // A hang-up must be noticed well before any of the long limits.
        EXPECT_LT(elapsed_, 5.0);
        // A fresh line for the next case.
        TearDown();
        // TearDown then SetUp give the next case a new pty, segment, log and configuration.
        SetUp();
    }
}

TEST_F(VeskTest, ClientGoingAwayInterruptsTheWait)
{
    // A stale text, so the check proves the plug-in wrote its own.
    std::strcpy(seg_.reply_text, "something else");
    int rc = transmit([&](Host &h) {
        h.send(ENQ);
        h.read(SALE.size());
        // The reply never comes; after 300 ms the signal sets cancel_flag and must end the wait.
        h.sleepMs(300);
        ::kill(::getpid(), SIGUSR1);  // taken by the device thread only
    });
    // -2 marks a call the client ended, as against -1 for other failures.
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(seg_.reply_code, 'F');
    EXPECT_EQ(replyText(), "Interrupted by client");
    EXPECT_LT(elapsed_, 5.0);
}

// A client that left before the call: an invitation draws nothing.
TEST_F(VeskTest, ClientGoneBeforeTheCallSendsNothing)
{
    // Set before the call, as if the signal had come earlier.
    seg_.cancel_flag = 1;
    std::string heard;
    int rc = transmit([&](Host &h) {
        h.send(ENQ);
        // After the ENQ, 300 ms of silence shows no request was sent.
        heard = h.readFor(300);
        ::kill(::getpid(), SIGUSR1);  // ends a wait for the reply
    });
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(heard, "");
    EXPECT_EQ(seg_.reply_code, 'F');
    EXPECT_EQ(replyText(), "Interrupted by client");
}

// Once the reply is ACK'ed the host has delivered its outcome: a client that
// leaves while the EOT is awaited must not turn an approval into nothing.
TEST_F(VeskTest, ClientGoingAwayAfterTheAckKeepsTheApproval)
{
    std::string ack;
    int rc = transmit([&](Host &h) {
        h.send(ENQ);
        h.read(SALE.size());
        h.send(APPROVAL);
        ack = h.read(1);
        // The signal comes while the plug-in waits for the EOT after its ACK.
        h.sleepMs(300);
        ::kill(::getpid(), SIGUSR1);  // taken by the device thread only
    });
    EXPECT_EQ(ack, ACK);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    // The signal set the flag, yet the approval stands with rc 0.
    EXPECT_EQ(seg_.cancel_flag, 1);
    EXPECT_LT(elapsed_, 5.0);
}

// The host booked the sale on the first ACK: a stray byte after it (a
// modem's "NO CARRIER") whose re-ACK cannot be written, because the line
// stalls past the ACK's limit or is gone, leaves the approval standing.
TEST_F(VeskTest, StrayByteAfterTheAckWithAFailingReAckKeepsTheApproval)
{
    struct Case {
        const char *name;
        bool lineGone;
        // The stalled case must spend at least 3.5 s on its re-ACK write; the hang-up case need
        // not wait.
        double atLeast;
    };
    const Case cases[] = {
        {"re-ACK stalls", false, 3.5},
        {"line gone under the re-ACK", true, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string ack;
        host_ = std::make_unique<Host>(master_);
        int rc = transmit([&](Host &h) {
            h.send(ENQ);
            h.read(SALE.size());
            h.send(APPROVAL);
            // The first ACK, read before output is stopped.
            ack = h.read(1);
            ::tcflow(slave_, TCOOFF);  // the next ACK cannot leave
            // Ten stray bytes, each of which would draw an ACK the line cannot send.
            h.send("NO CARRIER");
            if (c.lineGone) {
                h.sleepMs(300);
                ::close(master_);
            }
        });
        EXPECT_EQ(ack, ACK);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(seg_.reply_code, 'S');
        EXPECT_EQ(replyText(), "AUTH42 APPROVED");
        EXPECT_EQ(authorization(), "AUTH42");
        EXPECT_GE(elapsed_, c.atLeast);
        // Both cases must end before 6 seconds.
        EXPECT_LT(elapsed_, 6.0);
        // The hang-up case closed the master in its script.
        if (c.lineGone)
            master_ = -1;
        // A fresh line for the next case.
        TearDown();
        // A new pty also leaves behind the slave whose output was stopped.
        SetUp();
    }
}

// The long limits, each paid once.

TEST_F(VeskTest, EnqSearchEndsAfterFifteenSecondsWhateverArrives)
{
    int rc = transmit([&](Host &h) {
        // A byte every 500 ms: arriving bytes other than ENQ do not restart the 15-second search.
        while (!returned_) {
            h.send("?");
            h.sleepMs(500);
        }
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(replyText(), "Error reading from MainFrame");
    EXPECT_TRUE(logged("Error reading from MainFrame"));
    EXPECT_GE(elapsed_, 14.5);
    EXPECT_LT(elapsed_, 17.0);
    // '?' is logged with its code 63.
    EXPECT_TRUE(logged("Received: ?:63"));
}

TEST_F(VeskTest, ReplyWaitIsFortyFiveSecondsAfreshAfterEachNak)
{
    std::string nak;
    double nakAt = 0;
    int rc = transmit([&](Host &h) {
        h.send(ENQ);
        h.read(SALE.size());
        // Waiting 10 s before the damaged reply tells a wait counted from the NAK from one counted
        // from the request. The latter would end near 45 s, before nakAt + 44.5, which is at least
        // 54.5.
        h.sleepMs(10000);
        h.send(badFrame(MERCHANT_NO + FS + "1" + FS + "2" + FS + "07" + FS + "4" + FS + "X"));
        nak = h.read(1);
        // Time of the NAK, measured from the start of the call.
        nakAt = seconds(started_);
        while (!returned_) {
            h.send("?");  // unwanted bytes do not extend the wait
            h.sleepMs(1000);
        }
    });
    EXPECT_EQ(nak, NAK);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(replyText(), "Error reading MainFrame response");
    // The call must end 44.5 to 47 s after the NAK.
    EXPECT_GE(elapsed_, nakAt + 44.5);
    EXPECT_LT(elapsed_, nakAt + 47.0);
}

// A damaged reply comes, the line takes no NAK, and the client leaves while
// the NAK waits for room (the cancel sets the flag and stops the alarm): the
// NAK's write ends within the reply's wait all the same, and the call with it.
TEST_F(VeskTest, NakTheLineDoesNotTakeAfterACancelEndsAtItsLimit)
{
    bool released = false;
    int rc = transmit([&](Host &h) {
        h.send(ENQ);
        h.read(SALE.size());
        ::tcflow(slave_, TCOOFF);
        h.send(badFrame(MERCHANT_NO + FS + "1" + FS + "2" + FS + "07" + FS + "4" + FS + "X"));
        h.sleepMs(500);
        // Sets the flag directly from this thread, with no signal; the alarm(0) after it cancels
        // the process's pending alarm.
        seg_.cancel_flag = 1;
        ::alarm(0);
        // A write without a limit would wait for ever: let it go past the limit.
        for (int i = 0; i < 520 && !returned_; ++i)
            h.sleepMs(100);
        // True only if the call was still not back after 52 s, the longest the loop waits; TCOON
        // then lets the write finish.
        released = !returned_;
        ::tcflow(slave_, TCOON);
    });
    EXPECT_FALSE(released) << "the NAK's write had no limit";
    // Any failure code is accepted, as long as nothing is approved.
    EXPECT_NE(rc, 0);
    EXPECT_NE(seg_.reply_code, 'S');
    // The call must end within the reply's 45-second wait plus margin.
    EXPECT_LT(elapsed_, 47.0);
    EXPECT_TRUE(logged("received LRC doesn't match calculated LRC. NAK'ing"));
}

// ---------------------------------------------------------------- batch close

class VeskSettleTest : public VeskTest {
protected:
    // Every settle test starts as a settle command with a net of 123456.
    void SetUp() override
    {
        VeskTest::SetUp();
        seg_.request.command = CMD_SETTLE;
        // sale_total minus return_total is the merchant's net, compared with the host's totals.
        totals_.sale_total = 150000;
        totals_.return_total = 26544;  // net 123456
    }

    // A reply from this merchant's terminal id with the given code and text.
    static std::string reply(const std::string &code, const std::string &text)
    {
        return hostReply(MERCHANT_NO, code, text);
    }
    // The host's side of a close without a review: records 80 and 81 are
    // answered with code 1 and these texts.
    static std::function<void(Host &)> answering(const std::string &to80, const std::string &to81);
};

// 28 bytes each: record code 80 or 81, the serial number and "0".
const std::string R80 = record("80", "0");
const std::string R81 = record("81", "0");

// Record 81 is read straight after record 80's answer, so no review record is expected in between.
std::function<void(Host &)> VeskSettleTest::answering(const std::string &to80, const std::string &to81)
{
    return [to80, to81](Host &h) {
        h.send(ENQ);
        h.read(R80.size());
        h.send(reply("1", to80));
        h.read(R81.size());
        h.send(reply("1", to81));
    };
}

TEST_F(VeskSettleTest, AgreeingTotalsSettle)
{
    std::string r80, r81;
    int rc = settle([&](Host &h) {
        // Bytes before the ENQ are skipped.
        h.send("abc" + ENQ);
        r80 = h.read(R80.size());
        // "$1,234.56" reads as 123456: digits after the dollar sign, with the comma and point
        // skipped.
        h.send(reply("1", "BATCH TOTAL $1,234.56"));
        r81 = h.read(R81.size());
        h.send(reply("3", "CLOSED $1,234.56"));
    });
    // Written out once in full, with the check byte taken from R80.
    EXPECT_EQ(r80, std::string("\x02" "123456" "\x1b" "AA@" "\x1c" "0042" "\x1c" "80" "\x1c" "0042" "\x1c" "0"
                               "\x03") + R80.back());
    EXPECT_EQ(r80, R80);
    EXPECT_EQ(r81, R81);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(replyText(), "Settled successfully");
    EXPECT_EQ(readFile("/tmp/Vesk.settle80"), R80);
    EXPECT_EQ(readFile("/tmp/Vesk.settle81"), R81);
    EXPECT_EQ(modeOf("/tmp/Vesk.settle80"), 0600u);
    EXPECT_EQ(modeOf("/tmp/Vesk.settle81"), 0600u);
    EXPECT_TRUE(reviewFiles(WORK).empty());
    // A close never ACKs the host's replies.
    EXPECT_EQ(leftOnLine(), "") << "a batch close sends no ACK";
    EXPECT_TRUE(logged("Vesk closing for shop"));
    EXPECT_TRUE(logged("Wrote 80 record. 28 bytes"));
    EXPECT_TRUE(logged("Wrote 81 record. 28 bytes"));
    EXPECT_TRUE(logged("Getting response code"));
    EXPECT_TRUE(logged("Done parsing response"));
    EXPECT_TRUE(logged("Host total amount = 123456"));
    EXPECT_TRUE(logged("total=123456. My total=123456"));
    EXPECT_FALSE(anyLogContains("Received")) << "bytes before the ENQ are skipped unlogged";
}

TEST_F(VeskSettleTest, RecordCopiesReplaceWhateverHeldTheirNames)
{
    // Another user's file at the record 80 copy's name, a FIFO with a reader at the record 81
    // copy's name.
    int held80 = plant("/tmp/Vesk.settle80", 'f');
    int held81 = plant("/tmp/Vesk.settle81", 'p');
    int rc = settle(answering("$1,234.56", "$1,234.56"));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(drain(held80), "");
    EXPECT_EQ(drain(held81), "");
    ASSERT_TRUE(regular("/tmp/Vesk.settle80"));
    ASSERT_TRUE(regular("/tmp/Vesk.settle81"));
    EXPECT_EQ(modeOf("/tmp/Vesk.settle80"), 0600u);
    EXPECT_EQ(modeOf("/tmp/Vesk.settle81"), 0600u);
    EXPECT_EQ(readFile("/tmp/Vesk.settle80"), R80);
    EXPECT_EQ(readFile("/tmp/Vesk.settle81"), R81);
}

TEST_F(VeskSettleTest, HostAmountsAgainstTheMerchantsNet)
{
    struct Case {
        const char *name;
        int sales, returns;
        std::string text81;
        int rc;
        std::string reply;
    };
    // The host amount is the digits after '$' up to the next FS, separators skipped: "$12.00" is
    // 1200, "$1,2,0,0 CR" is 1200, "$ NONE" is 0. A reply without '$' is a response error.
    const Case cases[] = {
        {"12.00 is 1200", 1200, 0, "$12.00", 0, "Settled successfully"},
        {"digits end at the FS", 1200, 0, "TOTAL $12.00" + FS + "99", 0, "Settled successfully"},
        {"separators skipped", 1200, 0, "$1,2,0,0 CR", 0, "Settled successfully"},
        {"no digit is 0", 1200, 0, "$ NONE",
         -1, "Closed, but the Clearing House's totals were: 0 vs yours: 1200. Check the review file."},
        {"81 disagrees", 123456, 0, "$1,200.00",
         -1, "Closed, but the Clearing House's totals were: 120000 vs yours: 123456. Check the review file."},
        {"no dollar sign", 1200, 0, "TOTAL 12.00", -1, "MainFrame response error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        totals_.sale_total = c.sales;
        totals_.return_total = c.returns;
        // Record 80 is answered with the net itself, so it always agrees and only record 81
        // decides.
        std::string net = std::to_string(c.sales - c.returns);
        host_ = std::make_unique<Host>(master_);
        int rc = settle(answering("$" + net, c.text81));
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(seg_.reply_code, c.rc == 0 ? 'S' : 'F');
        EXPECT_EQ(replyText(), c.reply);
        // Agreement on record 80 means no review file.
        EXPECT_TRUE(reviewFiles(WORK).empty()) << "record 80 agreed";
        EXPECT_EQ(leftOnLine(), "");
    }
    // Record 80 without a dollar sign ends the close before record 81.
    host_ = std::make_unique<Host>(master_);
    // A record 80 answer without '$' ends the close; the host script stops after it.
    int rc = settle([&](Host &h) {
        h.send(ENQ);
        h.read(R80.size());
        h.send(reply("1", "NOTHING"));
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(replyText(), "MainFrame response error");
    EXPECT_EQ(leftOnLine(), "");
}

TEST_F(VeskSettleTest, DisagreeingRecord80FetchesTheReviewThenSettles)
{
    struct Page {
        std::string request;
        std::string code;
        std::string text;
    };
    // Codes 09 and 11 draw a record 83 for another page of the same type. 01 and 1 move on to
    // record 82 for the next type, numbered 1 to 6.
    const std::vector<Page> pages = {
        {record("82", "1"), "09", "MC PAGE 1" + FS + "LINE 2"},
        {record("83", "1"), "11", "MC PAGE 2"},
        {record("83", "1"), "01", "MC PAGE 3"},
        {record("82", "2"), "1", "ab"},  // two characters: only a newline
        {record("82", "3"), "1", ""},
        {record("82", "4"), "1", "PL CARD"},
        {record("82", "5"), "1", "PL PAY"},
        {record("82", "6"), "1", "ENR"},
    };
    std::vector<std::string> got;
    std::string r81;
    int rc = settle([&](Host &h) {
        h.send(ENQ);
        h.read(R80.size());
        // 99999 against the net 123456 starts the review.
        h.send(reply("1", "$999.99"));
        for (const auto &p : pages) {
            // Each page request is 28 bytes, like record 80.
            got.push_back(h.read(p.request.size()));
            h.send(reply(p.code, p.text));
        }
        r81 = h.read(R81.size());
        h.send(reply("1", "$1234.56"));
    });
    ASSERT_EQ(got.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(got[i], pages[i].request) << "page " << i;
    EXPECT_EQ(r81, R81);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(replyText(), "Settled successfully");

    auto files = reviewFiles(WORK);
    ASSERT_EQ(files.size(), 1u);
    // The name is "review." plus six more characters.
    EXPECT_EQ(files[0].size(), std::string(WORK).size() + 1 + 13) << files[0];
    // Unlike the 0600 request copies, the review file has mode 0640.
    EXPECT_EQ(modeOf(files[0]), 0640u);
    // Each type opens with an empty line and its heading. Each page's FS becomes a newline, and a
    // page ends with one; the pages "ab" and "" give only a newline.
    EXPECT_EQ(readFile(files[0]), "\nMASTERCARD\n"
                                  "MC PAGE 1\nLINE 2\n"
                                  "MC PAGE 2\n"
                                  "MC PAGE 3\n"
                                  "\nVISA\n"
                                  "\n"
                                  "\nAMERICAN EXPRESS\n"
                                  "\n"
                                  "\nPRIVATE LABEL - CARD TRANSACTIONS\n"
                                  "PL CARD\n"
                                  "\nPRIVATE LABEL - PAYMENT TRANSACTIONS\n"
                                  "PL PAY\n"
                                  "\nENROUTE\n"
                                  "ENR\n");
    EXPECT_TRUE(logged("review()"));
    EXPECT_TRUE(logged("Wrote 83 record. 28 bytes"));
    // The logged page shows the FS turned into an escaped newline.
    EXPECT_TRUE(logged("pdf after prettying:MC PAGE 1\\nLINE 2"));
    // 99999, read from "$999.99".
    EXPECT_TRUE(logged("Host total amount = 99999"));
    EXPECT_TRUE(logged("total=123456. My total=123456"));
}

TEST_F(VeskSettleTest, EvenCodeOnAReviewPageEndsTheReviewButNotTheClose)
{
    std::string r81, extra;
    int rc = settle([&](Host &h) {
        h.send(ENQ);
        h.read(R80.size());
        // 500 from "$5.00", against the net 123456.
        h.send(reply("1", "$5.00"));
        h.read(R80.size());
        h.send(reply("9", "FIRST PAGE"));
        h.read(R80.size());
        // Code 2 is even: it ends the review with this page's text not kept, and the close goes on
        // with record 81.
        h.send(reply("2", "REFUSED"));
        r81 = h.read(R81.size());
        h.send(reply("1", "$5.00"));
    });
    EXPECT_EQ(r81, R81);
    EXPECT_EQ(rc, -1);
    // Record 81's answer of 500 still disagrees, so the close fails with both totals and points to
    // the review file.
    EXPECT_EQ(replyText(), "Closed, but the Clearing House's totals were: 500 vs yours: 123456. Check the review file.");
    auto files = reviewFiles(WORK);
    ASSERT_EQ(files.size(), 1u);
    // Only the first page reached the file.
    EXPECT_EQ(readFile(files[0]), "\nMASTERCARD\nFIRST PAGE\n");
}

// Record 81 goes out whatever ended the review, the client's leaving
// included, and the host's answer to it is read: the host has closed the batch.
// Until record 81 is out nothing is closed: a client that leaves during the
// review stops the close there, and record 81 is never sent.
TEST_F(VeskSettleTest, ClientLeavingDuringTheReviewStopsTheCloseBeforeRecord81)
{
    std::string page, after;
    int rc = settle([&](Host &h) {
        h.send(ENQ);
        h.read(R80.size());
        h.send(reply("1", "$1.00"));
        page = h.read(R80.size());
        h.sleepMs(200);
        ::kill(::getpid(), SIGUSR1);  // taken by the device thread only
        // The page is answered after the signal, and no record may follow it within 700 ms.
        h.send(reply("1", "PAGE"));
        after = h.readFor(700);
    });
    EXPECT_EQ(page, record("82", "1"));
    EXPECT_EQ(after, "");
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(seg_.reply_code, 'F');
    EXPECT_EQ(replyText(), "Interrupted by client");
    EXPECT_EQ(seg_.cancel_flag, 1);
}

// Once record 81 is out the host has closed the batch: a client that leaves
// then breaks neither the wait for its answer nor a write the answer needs,
// and the answer decides the close.
TEST_F(VeskSettleTest, ClientLeavingAfterRecord81StillReadsItsAnswer)
{
    struct Case {
        const char *name;
        std::string before;  // what the host sends first, after the cancel
        std::string resent;  // what that draws from the plug-in
    };
    // The answer arrives late, record 81 is NAK'ed and resent first, or the first answer is
    // damaged and NAK'ed; each time the next good answer decides.
    const Case cases[] = {
        {"answer comes late", "", ""},
        {"host NAKs record 81 first", NAK, R81},
        {"first answer damaged", badFrame(MERCHANT_NO + FS + "1" + FS + "2" + FS + "1" + FS + "4" + FS + "$1"), NAK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset because each case's signal sets it.
        seg_.cancel_flag = 0;
        std::string r81, resent;
        host_ = std::make_unique<Host>(master_);
        int rc = settle([&](Host &h) {
            h.send(ENQ);
            h.read(R80.size());
            h.send(reply("1", "$1234.56"));
            r81 = h.read(R81.size());
            h.sleepMs(200);
            ::kill(::getpid(), SIGUSR1);  // taken by the device thread only
            // The host stays silent for half a second with the flag set.
            h.sleepMs(500);
            if (!c.before.empty()) {
                h.send(c.before);
                resent = h.read(c.resent.size());
            }
            h.send(reply("1", "$1234.56"));
        });
        EXPECT_EQ(r81, R81);
        EXPECT_EQ(resent, c.resent);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(seg_.reply_code, 'S');
        EXPECT_EQ(replyText(), "Settled successfully");
        // The cancel is recorded, but the close succeeds.
        EXPECT_EQ(seg_.cancel_flag, 1);
    }
}

// A close runs under the batch close limit, whatever the transaction limit:
// record 81 goes when the close's limit leaves time for its answer (100 s),
// and not when only the transaction limit would.
TEST_F(VeskSettleTest, CloseRunsUnderTheBatchCloseLimit)
{
    const struct {
        const char *name, *transactionLimit, *closeLimit;
        bool record81;
        int rc;
        char code;
        const char *text;
    } cases[] = {
        {"a short transaction limit", "60", "200", true, 0, 'S', "Settled successfully"},
        {"a short close limit", "200", "60", false, -1, 'F', "Error writing to MainFrame"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both limits are set per case. 200 leaves the 100 s record 81's answer needs, and 60 does
        // not.
        config::GlobalConfigMap_["transaction limit"] = c.transactionLimit;
        config::GlobalConfigMap_["batch close limit"] = c.closeLimit;
        seg_.reply_code = 'F';
        // Counted before the call, so only this case's message is compared.
        const int notSent = countLogs("Record 81 not sent: too little time left for its answer");
        std::string r81;
        host_ = std::make_unique<Host>(master_);
        int rc = settle([&](Host &h) {
            h.send(ENQ);
            h.read(R80.size());
            h.send(reply("1", "$1234.56"));
            // Waits only 1.5 s where no record 81 is expected, to keep the case short.
            r81 = h.read(R81.size(), c.record81 ? 20000 : 1500);
            if (!r81.empty())
                h.send(reply("1", "$1234.56"));
        });
        EXPECT_EQ(r81, c.record81 ? R81 : "");
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(seg_.reply_code, c.code);
        EXPECT_EQ(replyText(), c.text);
        // The refusal logs its reason exactly once.
        EXPECT_EQ(countLogs("Record 81 not sent: too little time left for its answer") - notSent,
                  c.record81 ? 0 : 1);
    }
}

TEST_F(VeskSettleTest, NegativeNetNeverAgrees)
{
    totals_.sale_total = 100;
    // A net of -500.
    totals_.return_total = 600;
    int rc = settle([&](Host &h) {
        h.send(ENQ);
        h.read(R80.size());
        // "$0.00" reads as 0, so record 80 disagrees with -500 and the review starts.
        h.send(reply("1", "$0.00"));
        h.read(R80.size());
        // Code 0 is even, so the review ends on its first page and record 81 follows.
        h.send(reply("0", "NO REVIEW"));
        h.read(R81.size());
        h.send(reply("1", "$0.00"));
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(replyText(), "Closed, but the Clearing House's totals were: 0 vs yours: -500. Check the review file.");
    // The host total is logged as the digits collected, "000".
    EXPECT_TRUE(logged("total=000. My total=-500"));
}

// A host that keeps the "more pages" flag gets at most 100 pages of a type
// and 200 in all; then the close ends with the text of the page it did not
// ask for, before record 81, so the host closes nothing.
TEST_F(VeskSettleTest, ReviewWithoutEndStopsTheCloseBeforeRecord81)
{
    const struct {
        const char *name;
        int pagesOfEachType;  // the host's last page of a type clears the flag; 0: never
        // How many review pages the plug-in must ask for before it stops.
        std::size_t asked;
        std::string last;
        const char *text;
    } cases[] = {
        {"one type without end", 0, 100, record("83", "1"), "Error reading 83 response"},
        {"every type 100 pages long", 100, 200, record("83", "2"), "Error reading 82 response"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Review files of the previous case are removed, so one file is expected per case.
        for (const auto &f : reviewFiles(WORK))
            ::unlink(f.c_str());
        std::vector<std::string> asked;
        bool sent81 = false;
        int rc = settle([&](Host &h) {
            h.send(ENQ);
            h.read(R80.size());
            h.send(reply("1", "$1.00"));
            int ofType = 0;
            for (;;) {
                // 2 s without a record ends the script; this is how the host thread stops once the
                // plug-in gives up.
                std::string r = h.read(R80.size(), 2000);
                if (r.empty())
                    return;
                // Record 81 would mean the close went on. It is answered so the call can finish,
                // but sent81 fails the test.
                if (r == R81) {
                    sent81 = true;
                    h.send(reply("1", "$1.00"));
                    continue;
                }
                asked.push_back(r);
                // The record code sits after the STX and the 16-byte header: 82 starts a type at
                // count 1, and 83 adds one.
                ofType = r.compare(1 + header().size(), 2, "82") == 0 ? 1 : ofType + 1;
                // A bound, so the host thread ends even if the plug-in keeps asking.
                if (asked.size() > c.asked + 5)
                    h.send(EOT);  // a review without a bound ends here
                else
                    h.send(reply(ofType == c.pagesOfEachType ? "1" : "9", "PAGE"));
            }
        });
        EXPECT_FALSE(sent81);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), c.text);
        // With 0, every answer says more, and the 100th page, an 83 for type 1, is the last asked.
        // With 100, types 1 and 2 give 100 pages each, and the 200th ends the review before an 82
        // for type 3.
        ASSERT_EQ(asked.size(), c.asked);
        EXPECT_EQ(asked.front(), record("82", "1"));
        EXPECT_EQ(asked.back(), c.last);
        auto files = reviewFiles(WORK);
        ASSERT_EQ(files.size(), 1u);
        std::string review = readFile(files[0]);
        // Each page text "PAGE" ends in a newline in the file, so counting "PAGE\n" counts the
        // pages kept.
        std::size_t pages = 0;
        for (std::size_t at = 0; (at = review.find("PAGE\n", at)) != std::string::npos; at += 5)
            ++pages;
        EXPECT_EQ(pages, c.asked);
        EXPECT_EQ(countLogs(c.text), 1);
    }
}

TEST_F(VeskSettleTest, ReviewFileThatCannotBeMadeDoesNotStopTheClose)
{
    // A directory that does not exist, so no review file can be created.
    config::GlobalConfigMap_["working dir"] = "/tmp/no/such/dir";
    // $1.00 disagrees with the net, which starts the review; record 81 follows and agrees.
    int rc = settle(answering("$1.00", "$1,234.56"));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(replyText(), "Settled successfully");
    EXPECT_TRUE(logged("review()"));
    // No review page is requested when there is no file for it.
    EXPECT_FALSE(anyLogContains("Wrote 82"));
}

TEST_F(VeskSettleTest, NakAndBadBlockCheckRepeatTheExchange)
{
    std::vector<std::string> sent;
    std::string nak;
    int rc = settle([&](Host &h) {
        h.send(ENQ);
        sent.push_back(h.read(R80.size()));
        // A NAK in place of the reply draws record 80 again.
        h.send(NAK);
        sent.push_back(h.read(R80.size()));
        // The 'j' before the STX is logged as "Received 106", its decimal code, and the damaged
        // frame draws a NAK.
        h.send("j" + badFrame(MERCHANT_NO + FS + "1" + FS + "2" + FS + "1" + FS + "4" + FS + "$1234.56"));
        nak = h.read(1);
        h.send(reply("1", "$1234.56"));
        sent.push_back(h.read(R81.size()));
        h.send(reply("1", "$1234.56"));
    });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], R80);
    EXPECT_EQ(sent[1], R80);
    EXPECT_EQ(sent[2], R81);
    EXPECT_EQ(nak, NAK);
    EXPECT_TRUE(logged("received NAK"));
    EXPECT_TRUE(logged("Received 106"));
    // Record 80 is logged once per send.
    EXPECT_EQ(countLogs("Wrote 80 record. 28 bytes"), 2);
}

TEST_F(VeskSettleTest, RefusedRepliesAndLineFaults)
{
    struct Case {
        const char *name;
        std::function<void(Host &)> script;
        int rc;
        const char *text;
    };
    const Case cases[] = {
        {"EOT before ENQ", [](Host &h) { h.send(EOT); }, -1, "Mainframe stopped transaction"},
        {"EOT in place of the reply",
         [](Host &h) {
             h.send(ENQ);
             h.read(R80.size());
             h.send(EOT);
         },
         -1, "Mainframe stopped transaction"},
        {"even code on record 80",
         [](Host &h) {
             h.send(ENQ);
             h.read(R80.size());
             h.send(reply("2", "$1234.56"));
         },
         -1, "Incorrect response from host"},
        {"other terminal id on record 81",
         [](Host &h) {
             h.send(ENQ);
             h.read(R80.size());
             h.send(reply("1", "$1234.56"));
             h.read(R81.size());
             // Terminal id "77" is not a leading part of 123456.
             h.send(hostReply("77", "1", "$1234.56"));
         },
         -1, "Incorrect response from host"},
        {"too few FS",
         [](Host &h) {
             h.send(ENQ);
             h.read(R80.size());
             // Only three FS, too few for the reply's fields.
             h.send(frame(MERCHANT_NO + FS + "1" + FS + "2" + FS + "1" + "$1234.56"));
         },
         -1, "Incorrect response from host"},
        {"hang-up inside the record 81 reply",
         [this](Host &h) {
             h.send(ENQ);
             h.read(R80.size());
             h.send(reply("1", "$1234.56"));
             h.read(R81.size());
             h.send(STX + MERCHANT_NO);
             h.sleepMs(200);
             ::close(master_);
         },
         -1, "Error reading 81 response"},
        {"client gone while waiting for the reply",
         [](Host &h) {
             h.send(ENQ);
             h.read(R80.size());
             h.sleepMs(300);
             ::kill(::getpid(), SIGUSR1);
         },
         -2, "Interrupted by client"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // host_ is reused: the previous settle joined its thread, so run may start a new one.
        host_->run(c.script);
        int rc = settle();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), c.text);
        EXPECT_LT(elapsed_, 5.0);
        EXPECT_TRUE(reviewFiles(WORK).empty());
        // Picks the hang-up case by its name's prefix. Its master is gone, so a fresh line follows
        // and leftOnLine is skipped.
        if (std::string(c.name).rfind("hang-up", 0) == 0) {
            EXPECT_TRUE(logged(c.text));
            master_ = -1;
            TearDown();
            SetUp();
        } else {
            EXPECT_EQ(leftOnLine(), "");
        }
        // The client case leaves the flag set; cleared so it cannot carry into a later case.
        seg_.cancel_flag = 0;
    }
}

TEST_F(VeskSettleTest, EnqSearchEndsAfterFortySeconds)
{
    // A byte each second until the call is back.
    int rc = settle([&](Host &h) {
        while (!returned_) {
            h.send("?");
            h.sleepMs(1000);
        }
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(replyText(), "Error reading from MainFrame");
    EXPECT_GE(elapsed_, 39.5);
    EXPECT_LT(elapsed_, 42.0);
    // Unlike transmit, the settle's search for the ENQ logs no skipped byte.
    EXPECT_FALSE(anyLogContains("Received"));
}

}  // namespace

// ---------------------------------------------------------------- against the simulated host

namespace {

// tolvsim playing the vesk host on a pty linked in the private /tmp; each
// call is dialled on a freshly opened line and hung up by closing it, as a
// device process does.
class VeskSimTest : public VeskTest {
protected:
    // The simulator's pty is reached through this link in the private /tmp; TearDown expects the
    // simulator to remove it.
    static constexpr const char *LINK = "/tmp/ttyVesk";
    // File where the simulator records each call it receives, with control bytes escaped.
    static constexpr const char *RECORD = "/tmp/vesk.record";

    // Hangs up any open line before stopping the simulator, then runs the base teardown.
    void TearDown() override
    {
        hangUp();
        // sim_ stays -1 when no simulator was started.
        if (sim_ > 0) {
            ::kill(sim_, SIGTERM);
            int status = 0;
            ::waitpid(sim_, &status, 0);
            // SIGTERM must end the simulator with exit status 0.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tolvsim status " << status;
            EXPECT_FALSE(exists(LINK)) << "tolvsim removes its link";
        }
        VeskTest::TearDown();
    }

    // One --call argument per expected call, in order, empty word lists included.
    void startSim(const std::vector<std::string> &calls)
    {
        int out[2];
        // The child's stdout goes into this pipe, where the parent waits for the ready line.
        ASSERT_EQ(::pipe(out), 0);
        std::vector<std::string> args = {TOLV_BIN_DIR "/tolvsim", "--link", LINK, "--host", "vesk", "--record",
                                         RECORD};
        for (const auto &c : calls) {
            args.push_back("--call");
            args.push_back(c);
        }
        const pid_t parent = ::getpid();
        sim_ = ::fork();
        ASSERT_GE(sim_, 0);
        if (sim_ == 0) {
            // A test process that is killed takes its simulator with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // A parent that died before prctl took effect would not send the signal; the getppid
            // check covers that window.
            if (::getppid() != parent)
                ::_exit(127);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // The signal mask survives fork and execv, so the simulator starts with no signal
            // blocked, whatever the forking thread had blocked.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // execv needs mutable char pointers; args stays alive until execv replaces the
            // process.
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string ready;
        char c;
        // One byte at a time up to the first newline, or until the pipe closes if the child exits
        // first.
        while (ready.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1)
            ready += c;
        ::close(out[0]);
        // Anything but the ready line, an early exit included, fails the setup.
        ASSERT_EQ(ready, std::string("ready ") + LINK + "\n");
    }

    // Opens the line, dials and waits for CONNECT, as the modem layer would.
    void dial()
    {
        // A fresh open per call, as a device process does for each dial.
        line_ = ::open(LINK, O_RDWR | O_NOCTTY);
        ASSERT_GE(line_, 0) << std::strerror(errno);
        termios t{};
        ASSERT_EQ(::tcgetattr(line_, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(line_, TCSANOW, &t), 0);
        const std::string dialling = "ATDT5550100\r";
        // The dial command, which the simulator answers with CONNECT.
        ASSERT_EQ(::write(line_, dialling.data(), dialling.size()), static_cast<ssize_t>(dialling.size()));
        std::string answer;
        char c;
        // Reads until CONNECT has been seen and the last byte is a newline, with up to 5 s for
        // each byte.
        while (answer.find("CONNECT") == std::string::npos || answer.back() != '\n') {
            pollfd p{line_, POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 5000), 0) << "no CONNECT: " << answer;
            ASSERT_EQ(::read(line_, &c, 1), 1);
            answer += c;
        }
    }

    // Closes the line and pauses as the modem's hang-up does, so that the
    // simulator has put the line's settings back before the next open.
    void hangUp()
    {
        if (line_ < 0)
            return;
        ::close(line_);
        line_ = -1;
        // 300 ms for the simulator to put the line's settings back before the next open.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Dials and times the call on the simulator's line instead of the SetUp pty. It then checks
    // that no alarm is left and hangs up.
    int call(EntryFn fn)
    {
        dial();
        started_ = std::chrono::steady_clock::now();
        int rc = fn(&seg_.request, line_, &totals_, log_);
        elapsed_ = seconds(started_);
        EXPECT_EQ(::alarm(0), 0u);
        hangUp();
        return rc;
    }

    // The expiry stays "1227" from SetUp.
    void sale(char command, const char *amount)
    {
        seg_.request.command = command;
        std::strcpy(seg_.request.cardnum, CARD.c_str());
        std::strcpy(seg_.request.amount, amount);
    }

    pid_t sim_ = -1;
    int line_ = -1;
};

}  // namespace

TEST_F(VeskSimTest, BatchOfSalesRefundAndVoidSettlesWithTheHost)
{
    // Five calls: the first gets an authorization word, the other four no words.
    startSim({"auth=ABC123", "", "", "", ""});
    // The device process's bookkeeping is done here by hand: the totals and
    // the success log as Log would leave them.
    sale(CMD_SALE, "1234");
    totals_.transaction_number = 7;
    EXPECT_EQ(call(plugin().transmit), 0);
    EXPECT_EQ(authorization(), "ABC123");
    // The reply text is the authorization followed by APPROVED.
    EXPECT_EQ(replyText(), "ABC123 APPROVED");

    sale(CMD_REFUND, "234");
    totals_.transaction_number = 8;
    EXPECT_EQ(call(plugin().transmit), 0);

    sale(CMD_SALE, "500");
    totals_.transaction_number = 9;
    EXPECT_EQ(call(plugin().transmit), 0);
    // The success log the three calls would leave: a sale, a refund and a sale, numbers 7 to 9.
    writeLog(logRecord('B', CARD, "1227", "1234", 7) + logRecord('C', CARD, "1227", "234", 8) +
             logRecord('B', CARD, "1227", "500", 9));

    seg_.request.command = CMD_VOID;
    // Position 2 is the third record: number 9, amount 500.
    std::strcpy(seg_.request.position, "2");
    EXPECT_EQ(call(plugin().transmit), 0);
    EXPECT_EQ(seg_.reply_code, 'S');

    seg_.request.command = CMD_SETTLE;
    totals_.sale_total = 1234;
    // Net 1000, which matches the host amount logged below.
    totals_.return_total = 234;
    EXPECT_EQ(call(plugin().settle), 0);
    EXPECT_EQ(seg_.reply_code, 'S');
    EXPECT_EQ(replyText(), "Settled successfully");
    EXPECT_TRUE(reviewFiles(WORK).empty());
    EXPECT_TRUE(logged("Host total amount = 1000"));

    // Calls are counted from 0: call 3 is the void, call 4 the close.
    const std::string record = readFile(RECORD);
    // The void reached the simulator with code 10, the record's card, expiry and amount, and
    // number 0009.
    EXPECT_NE(record.find("call 3: \\x02123456\\x1bAA@\\x1c0042\\x1c10\\x1c4111111111111111\\x1c1227\\x1c500\\x1c0009"),
              std::string::npos)
        << record;
    // The close's record 81 reached the simulator as sent.
    EXPECT_NE(record.find("call 4: \\x02123456\\x1bAA@\\x1c0042\\x1c81\\x1c0042\\x1c0\\x03"), std::string::npos);
}

TEST_F(VeskSimTest, DisagreeingHostSendsItsReviewPagesThroughLineFaults)
{
    // With a sale total of 1000, the close must still settle through the requested line faults,
    // with two pages for every type.
    startSim({"total=99 total81=1000 pages=2 nak=1 badlrc=2"});
    seg_.request.command = CMD_SETTLE;
    totals_.sale_total = 1000;
    EXPECT_EQ(call(plugin().settle), 0);
    EXPECT_EQ(replyText(), "Settled successfully");
    auto files = reviewFiles(WORK);
    ASSERT_EQ(files.size(), 1u);
    std::string expected;
    // The headings the plug-in writes differ from the type names the simulator puts in its pages.
    const char *headings[] = {"MASTERCARD", "VISA", "AMERICAN EXPRESS", "PRIVATE LABEL - CARD TRANSACTIONS",
                              "PRIVATE LABEL - PAYMENT TRANSACTIONS", "ENROUTE"};
    const char *names[] = {"MASTERCARD", "VISA", "AMERICAN EXPRESS", "PRIVATE LABEL CARDS", "PRIVATE LABEL PAYMENTS",
                           "ENROUTE"};
    for (int t = 0; t < 6; ++t) {
        expected += std::string("\n") + headings[t] + "\n";
        for (int p = 1; p <= 2; ++p)
            expected += std::string(names[t]) + " PAGE " + std::to_string(p) + " OF 2\nNO EXCEPTIONS\n";
    }
    EXPECT_EQ(readFile(files[0]), expected);
    EXPECT_TRUE(logged("received NAK"));
    // One record 83 per type, for its second page.
    EXPECT_EQ(countLogs("Wrote 83 record. 28 bytes"), 6);
}

TEST_F(VeskSimTest, HostOutcomesAndFaultsOfATransaction)
{
    struct Case {
        const char *words;
        int rc;
        const char *text;
    };
    const Case cases[] = {
        {"decline", -1, "DECLINED"},
        {"code=13 text=OK4711", 0, "OK4711"},
        {"tid=999", -1, "Incorrect response from host"},
        {"garbage-enq=zz enq=2 nak=1 badlrc=1 garbage=qq at-eot=byte", 0, "123456 APPROVED"},
        {"at-enq=eot", -1, "Mainframe stopped transaction"},
        {"at-reply=eot", -1, "Mainframe stopped transaction"},
        {"at-reply=hangup", -1, "Error reading MainFrame response"},
        {"at-reply=stall", -2, "Interrupted by client"},
    };
    // All calls go to one simulator up front, in case order.
    std::vector<std::string> calls;
    for (const auto &c : cases)
        calls.push_back(c.words);
    startSim(calls);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        sale(CMD_SALE, "1234");
        std::thread client;
        // Only the stalling case gets a client thread.
        if (c.rc == -2) {
            // The client goes away while the host stalls inside its reply.
            client = std::thread([] {
                // Blocks every signal in the client thread, so the SIGUSR1 it raises is taken by
                // the thread inside the plug-in.
                sigset_t all;
                sigfillset(&all);
                ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
                // 1.5 s, while the host stalls inside its reply.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                ::kill(::getpid(), SIGUSR1);
            });
        }
        int rc = call(plugin().transmit);
        if (client.joinable())
            client.join();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(seg_.reply_code, c.rc == 0 ? 'S' : 'F');
        EXPECT_EQ(replyText(), c.text);
        EXPECT_LT(elapsed_, 5.0);
        // The signal leaves the flag set; cleared for the next case.
        seg_.cancel_flag = 0;
    }
    // 'z' is logged with its code 122 from the garbage before the ENQ.
    EXPECT_TRUE(logged("Received: z:122"));
    EXPECT_TRUE(logged("NAK received!!"));
    EXPECT_TRUE(logged("received LRC doesn't match calculated LRC. NAK'ing"));
}
