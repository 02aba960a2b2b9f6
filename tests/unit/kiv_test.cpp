// libkiv.so.1 loaded as a device process loads it, driven over a socket pair
// by a scripted host written here from the protocol (byte-exact requests and
// replies), and over a pty against tolvsim's kiv host (whole calls with the
// Hayes dialogue and the simulator's faults). The configuration table the
// plug-in binds to is the one this program links from the server code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "config.h"
#include "records.h"

// ------------------------------------------------ what the plug-in calls out

// Every syslog line lands here instead of /dev/log.
static std::mutex g_logMutex;
// Formatted messages in arrival order, guarded by g_logMutex; SetUp empties it, so a test sees
// only what its own calls logged.
static std::vector<std::string> g_log;
// The priority is ignored, and only the formatted text is kept for the assertions.
extern "C" void syslog(int, const char *format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer message to 2047 characters and always ends it with a NUL, so the
    // copy into g_log never reads past the buffer.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(text);
}

// The date of a totals inquiry comes from the local time; a test may fix it.
static std::atomic<bool> g_fixDate{false};
// Calendar year, month 1 to 12 and day of month, read only while g_fixDate is set; they are
// written before the flag is raised.
static int g_year, g_month, g_day;
// While the date is fixed, every field is cleared and the time is set to noon of the chosen day:
// 2026-12-31 becomes tm_year 126, tm_mon 11, tm_mday 31, tm_hour 12. Otherwise the call goes on to
// the next definition in lookup order, the C library's.
extern "C" struct tm *localtime_r(const time_t *t, struct tm *out)
{
    if (g_fixDate) {
        std::memset(out, 0, sizeof *out);
        out->tm_year = g_year - 1900;
        out->tm_mon = g_month - 1;
        out->tm_mday = g_day;
        out->tm_hour = 12;
        return out;
    }
    using Fn = struct tm *(*)(const time_t *, struct tm *);
    // Looked up once, on the first call that is not fixed; the static's initialisation is
    // thread-safe.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "localtime_r"));
    return real(t, out);
}

namespace {

using Clock = std::chrono::steady_clock;
// The steady clock is not moved by changes to the system time, so the durations the timing
// assertions check are real elapsed seconds.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Protocol control bytes with their ASCII values. FS ends each token; the reply tests show GS
// ending a token's value early.
constexpr char STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, NAK = 0x15, FS = 0x1c, GS = 0x1d;
// One FS byte as a string, so request and reply bodies can be put together with +.
const std::string sFS(1, FS);

// The protocol's block check, written here on its own: XOR of every byte
// after the STX through the ETX.
std::string frame(const std::string &body, bool spoil = false)
{
    // The XOR starts at index 1, which leaves out the STX and takes in the ETX. For body "A": 0x41
    // ^ 0x03 = 0x42. With spoil, the check becomes 0x42 ^ 0x21 = 0x63, which never equals the
    // right value, so the receiver has to reject the frame.
    std::string f = std::string(1, STX) + body + ETX;
    unsigned char x = 0;
    for (std::size_t i = 1; i < f.size(); ++i)
        x ^= static_cast<unsigned char>(f[i]);
    f += static_cast<char>(spoil ? x ^ 0x21 : x);
    return f;
}

// Printable ASCII passes through and every other byte becomes <xx>, so frame("A") shows as
// "<02>A<03>B". Tests compare the rendered strings so that a failure prints readable bytes.
std::string show(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            // "<ff>" needs five characters plus the NUL, which fits in 8.
            std::snprintf(hex, sizeof hex, "<%02x>", c);
            out += hex;
        }
    }
    return out;
}

// ------------------------------------------------------------- the plug-in

using Entry = int (*)(transaction *, int, totals *, int);

// The loaded library and its two entry points. A null member means dlopen or dlsym failed, and
// SetUp stops every test on that.
struct Plugin {
    void *handle = nullptr;
    Entry transmit = nullptr;
    Entry settle = nullptr;
};

// The library is loaded once per process, by a function-local static, and is never closed.
// Children forked by the timing test inherit it already mapped.
const Plugin &plugin()
{
    static Plugin p = [] {
        Plugin q;
        // By its bare name, as the device process loads it: the program's
        // run path names the plug-in folder.
        q.handle = dlopen("libkiv.so.1", RTLD_NOW);
        // The entry points are looked up only if the load succeeded; otherwise they stay null and
        // SetUp reports dlerror().
        if (q.handle) {
            q.transmit = reinterpret_cast<Entry>(dlsym(q.handle, "transmit"));
            q.settle = reinterpret_cast<Entry>(dlsym(q.handle, "settle"));
        }
        return q;
    }();
    return p;
}

// The device process's handlers: SIGALRM does nothing, SIGUSR1 sets the
// cancel flag and cancels the alarm; no interrupted call is restarted.
volatile char *g_cancel = nullptr;
// An empty handler still matters. A blocking read or write in the plug-in fails with EINTR when
// the alarm fires, where the default action would end the process.
void onAlarm(int) {}
// g_cancel points into the segment of the call in progress; call() clears it afterwards so a late
// signal writes nowhere. alarm(0) drops any pending alarm so no SIGALRM follows the cancel.
void onUsr1(int)
{
    if (g_cancel)
        *g_cancel = 1;
    alarm(0);
}

// A full sa_mask holds off every other signal while a handler runs. Zero flags leave out
// SA_RESTART, so interrupted system calls return EINTR instead of resuming. Each test's SetUp
// installs these again.
void installDeviceHandlers()
{
    struct sigaction sa {};
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    sa.sa_handler = onAlarm;
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = onUsr1;
    sigaction(SIGUSR1, &sa, nullptr);
    // A write to a line whose far end is closed then fails with EPIPE instead of ending the test
    // process.
    signal(SIGPIPE, SIG_IGN);  // the device's handler only records it
}

// Rebuilds the merchant table the plug-in reads: "shop" has every key, and "bigshop" has only the
// two merchant numbers. Tests that change an entry call this again to restore it.
void configure()
{
    config::MerchantMap_.clear();
    config::MerchantMap_["shop"] = {{"merchant number", "1234567"},
                                    {"vouch merchant number", "99"},
                                    {"kiv number", "K77"},
                                    {"store number", "S5"},
                                    {"clearing protocol", "kiv"}};
    config::MerchantMap_["bigshop"] = {{"merchant number", "42"}, {"vouch merchant number", "1234567890123"}};
}

// Value-initialised, so every char array is zero and stays NUL-terminated after strcpy. The card,
// expiry and amount are the ones in the c, expiry and a tokens RequestBytesForEachCommand expects.
transaction makeTx(char command, const char *merchant = "shop")
{
    transaction t{};
    std::strcpy(t.merchant, merchant);
    t.command = command;
    std::strcpy(t.cardnum, "4111111111111111");
    std::strcpy(t.expiry, "1225");
    std::strcpy(t.amount, "1000");
    return t;
}

// ---------------------------------------------------- scripted host (peer)

// The host's end of a socket pair, played on a thread that never takes the
// plug-in's signals.
class Peer {
public:
    // fds_[0] goes to the plug-in and fds_[1] stays with the script. The result is not checked; on
    // failure both stay -1.
    Peer()
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    }
    // The plug-in end is closed first so that a script waiting in poll on the host end sees the
    // hang-up and returns. Only after the join is the host end closed, so a running script never
    // loses its descriptor.
    ~Peer()
    {
        closePlug();
        join();
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    int plugFd() const { return fds_[0]; }

    // Blocking both signals around the thread's creation gives the new thread a mask with them
    // blocked. A process-directed SIGALRM or SIGUSR1 then reaches only the thread calling the
    // plug-in. The caller's own mask is restored at once.
    void run(std::function<void(Peer &)> script)
    {
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        sigaddset(&block, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        thread_ = std::thread([this, script] { script(*this); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // Can be called more than once: the descriptor is marked -1 after closing.
    void closePlug()
    {
        if (fds_[0] >= 0)
            close(fds_[0]);
        fds_[0] = -1;
    }

    // ---- used by the script
    void send(const std::string &bytes)
    {
        // MSG_NOSIGNAL turns a write after the plug-in end has closed into EPIPE rather than
        // SIGPIPE. Errors are dropped, and empty input sends nothing.
        if (!bytes.empty() && ::send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
            return;
    }
    void send(char c) { send(std::string(1, c)); }
    // Returns -1 on timeout, error or end of file. Each byte read is also appended to `received`,
    // which therefore holds the plug-in's whole output, with its ACKs and NAKs, in order.
    int readByte(int ms)
    {
        pollfd p{fds_[1], POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return -1;
        unsigned char c;
        if (read(fds_[1], &c, 1) != 1)
            return -1;
        received += static_cast<char>(c);
        return c;
    }
    // STX .. ETX and the check byte, or what came before the line went quiet.
    std::string readFrame(int ms = 5000)
    {
        // Example: bytes "zz<02>AB<03><41>" give "<02>AB<03><41>". If the line goes quiet after
        // "<02>A", "<02>A" is returned and still recorded.
        std::string f;
        int c;
        while ((c = readByte(ms)) >= 0 && c != STX) {
        }
        // Silence before any STX returns an empty string and records nothing, so `requests` counts
        // only frames that started.
        if (c < 0)
            return f;
        f += STX;
        // The wait of ms applies to each byte, not to the whole frame.
        while ((c = readByte(ms)) >= 0) {
            f += static_cast<char>(c);
            if (c == ETX) {
                if ((c = readByte(ms)) >= 0)
                    f += static_cast<char>(c);
                break;
            }
        }
        requests.push_back(f);
        return f;
    }
    // The read side of the plug-in's end then reports end of file at once. The descriptor stays
    // open until the destructor, so its number cannot be reused under the running call.
    void hangUp() { shutdown(fds_[1], SHUT_RDWR); }
    // Set by call() once the plug-in has returned, so that endless scripts can finish.
    bool stopped() const { return stop; }

    std::vector<std::string> requests;
    std::string received;
    // -2 means no answer was waited for; -1 means the wait timed out or the line closed.
    int ack = -2;
    // Written by the test thread and read by the script thread, hence atomic.
    std::atomic<bool> stop{false};

private:
    int fds_[2] = {-1, -1};
    std::thread thread_;
};

// The usual host: ENQ, the request, the reply, and EOT after an ACK.
std::function<void(Peer &)> host(const std::string &body)
{
    // The reply goes out only after the request frame has been read. EOT follows only an ACK; any
    // other answer, or none after 3 s, leaves the call to end without it.
    return [body](Peer &p) {
        p.send(ENQ);
        p.readFrame();
        p.send(frame(body));
        p.ack = p.readByte(3000);
        if (p.ack == ACK)
            p.send(EOT);
    };
}

// What one plug-in call produced, plus what the scripted host saw.
struct Outcome {
    int result = 0;
    int code = 0;
    std::string text;
    std::string auth;  // the 6 bytes written, NULs kept
    char avs = 0;
    std::vector<std::string> requests;
    std::string received;
    int ack = -2;
    double seconds = 0;
};

// Presets the reply fields to sentinels ('F', "XXXXXX", '?') so tests can tell written fields from
// untouched ones. It then starts the script and, with usr1AfterMs of 0 or more, sends SIGUSR1 that
// many ms later, then calls transmit or settle. Finally it checks that no alarm was left and that
// reply_text ends within its array.
Outcome call(const transaction &t, const std::function<void(Peer &)> &script, bool cancelled = false,
             int usr1AfterMs = -1, bool useSettle = false)
{
    DeviceSegment seg{};
    seg.request = t;
    seg.reply_code = 'F';
    // Seven bytes copy the six X's and their NUL.
    std::memcpy(seg.host_reply.authorization, "XXXXXX", 7);
    seg.host_reply.avs_code = '?';
    // A true value stands for a client that left before the call began.
    seg.cancel_flag = cancelled ? 1 : 0;
    g_cancel = &seg.cancel_flag;
    totals sums{};

    Peer peer;
    peer.run(script);
    std::thread usr1;
    if (usr1AfterMs >= 0) {
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        sigaddset(&block, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        // This thread too starts with both signals blocked, so kill() on the process is delivered
        // to the thread running the plug-in.
        usr1 = std::thread([usr1AfterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(usr1AfterMs));
            kill(getpid(), SIGUSR1);  // reaches the one thread that takes it
        });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    Outcome o;
    auto start = Clock::now();
    Entry entry = useSettle ? plugin().settle : plugin().transmit;
    // The request, the line descriptor, a zeroed totals record, and -1 as the fourth argument.
    o.result = entry(&seg.request, peer.plugFd(), &sums, -1);
    o.seconds = secondsSince(start);
    // alarm(0) returns the seconds left on an earlier alarm and cancels it. A nonzero value means
    // an alarm that could have fired in a later test.
    EXPECT_EQ(alarm(0), 0u) << "the plug-in left an alarm armed";
    if (usr1.joinable())
        usr1.join();
    // This order lets looping scripts see the stop flag, wakes scripts waiting in poll by closing
    // the plug-in end, and joins. Only after the join may the peer's vectors be copied.
    peer.stop = true;
    peer.closePlug();
    peer.join();
    g_cancel = nullptr;

    o.code = seg.reply_code;
    // A NUL must lie within reply_text before a std::string is built from it, or the copy would
    // run past the array.
    EXPECT_NE(std::memchr(seg.reply_text, 0, sizeof seg.reply_text), nullptr);
    o.text = seg.reply_text;
    // Exactly six bytes, with NULs kept, so a short authorization such as "12\0\0\0\0" can be
    // compared whole.
    o.auth.assign(seg.host_reply.authorization, 6);
    o.avs = seg.host_reply.avs_code;
    o.requests = peer.requests;
    o.received = peer.received;
    o.ack = peer.ack;
    return o;
}

// SetUp stops the test if the library or either entry point is missing, then restores handlers,
// configuration and log. TearDown hands localtime_r back to the real clock.
class Kiv : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(plugin().handle, nullptr) << dlerror();
        ASSERT_NE(plugin().transmit, nullptr);
        ASSERT_NE(plugin().settle, nullptr);
        installDeviceHandlers();
        configure();
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.clear();
    }
    void TearDown() override { g_fixDate = false; }
};

// ------------------------------------------------------------------ exports

TEST_F(Kiv, ExportsTheTwelveSymbolsWithKivValuesInTableOrder)
{
    // Ten data symbols; together with transmit and settle these make the twelve the test's name
    // counts.
    const char *names[] = {"dataBits", "stopBits",   "parity",     "voids",   "dialVoid",
                           "dialRefund", "dialSettle", "authRefund", "version", "protocol"};
    // Expected values, in the same order as names.
    const int values[] = {7, 1, 9, 0, 0, 1, 0, 1, 1, 1};
    const int *previous = nullptr;
    for (int i = 0; i < 10; ++i) {
        auto *item = static_cast<const int *>(dlsym(plugin().handle, names[i]));
        ASSERT_NE(item, nullptr) << names[i];
        EXPECT_EQ(*item, values[i]) << names[i];
        // Addresses must rise in list order, which checks the symbols' layout in memory, not just
        // their presence.
        if (previous) {
            EXPECT_GT(item, previous) << names[i] << " out of order";
        }
        previous = item;
    }
}

// ----------------------------------------------------------------- requests

TEST_F(Kiv, RequestBytesForEachCommand)
{
    // Shared by every request: c and the card number, the expiry with no letter, fC, and a with
    // the amount, each closed by FS.
    const std::string card = "c4111111111111111" + sFS + "1225" + sFS + "fC" + sFS + "a1000" + sFS;
    const std::string tail = "w@" + sFS;
    struct Case {
        const char *name;
        transaction tx;
        std::string body;  // between STX and ETX
    };
    // Per the expected bodies, refund and reserve also send their auth as a u token. Zip checks
    // add j, street checks add k, and checking both sends j before k.
    transaction refund = makeTx(CMD_REFUND);
    std::strcpy(refund.auth, "AB1234");
    transaction reserve = makeTx(CMD_RESERVE);
    std::strcpy(reserve.auth, "777");
    transaction zip = makeTx(CMD_ADDRCHECK_ZIP);
    std::strcpy(zip.zip, "90210");
    std::strcpy(zip.st_address, "1 Main St");
    transaction street = zip;
    street.command = CMD_ADDRCHECK_STREET;
    transaction both = zip;
    both.command = CMD_ADDRCHECK_BOTH;
    // Full-width fields without a NUL are sent whole and nothing after them.
    transaction wide = makeTx(CMD_SALE);
    // No NUL is left in the field; the expected body carries 32 such digits and no byte from the
    // field after it.
    std::memset(wide.cardnum, '5', sizeof wide.cardnum);

    // Each request begins "P`" and the merchant number. A vouch takes the vouch merchant number,
    // shorter ("99") or longer (13 digits) than the other. The t token is t2 for a sale, vouch and
    // address checks, t3 for a refund and t1 for a reserve.
    const Case cases[] = {
        {"sale", makeTx(CMD_SALE), "P`" + sFS + "1234567" + sFS + card + "t2" + sFS + tail},
        {"vouch (shorter number)", makeTx(CMD_VOUCH), "P`" + sFS + "99" + sFS + card + "t2" + sFS + tail},
        {"vouch (longer number)", makeTx(CMD_VOUCH, "bigshop"),
         "P`" + sFS + "1234567890123" + sFS + card + "t2" + sFS + tail},
        {"refund", refund, "P`" + sFS + "1234567" + sFS + card + "t3" + sFS + tail + "uAB1234" + sFS},
        {"reserve", reserve, "P`" + sFS + "1234567" + sFS + card + "t1" + sFS + tail + "u777" + sFS},
        {"zip check", zip, "P`" + sFS + "1234567" + sFS + card + "t2" + sFS + tail + "j90210" + sFS},
        {"street check", street, "P`" + sFS + "1234567" + sFS + card + "t2" + sFS + tail + "k1 Main St" + sFS},
        {"both checks", both,
         "P`" + sFS + "1234567" + sFS + card + "t2" + sFS + tail + "j90210" + sFS + "k1 Main St" + sFS},
        {"wide card field", wide,
         "P`" + sFS + "1234567" + sFS + "c" + std::string(32, '5') + sFS + "1225" + sFS + "fC" + sFS + "a1000" + sFS +
             "t2" + sFS + tail},
    };
    for (const Case &c : cases) {
        // Every case is answered with an approval, so a result of 0 is expected along with the
        // exact bytes.
        Outcome o = call(c.tx, host("Pp0DAPPROVED  123456" + sFS + "R0000" + sFS));
        ASSERT_EQ(o.requests.size(), 1u) << c.name;
        EXPECT_EQ(show(o.requests[0]), show(frame(c.body))) << c.name;
        EXPECT_EQ(o.result, 0) << c.name;
    }
}

// The body carries t, the level and '3', then i with the kiv number, z with the store number, and
// l with the fixed date as MMDDYY, zero-padded: 2009-03-05 becomes "030509".
TEST_F(Kiv, TotalsInquiryCarriesLevelNumbersAndTheDate)
{
    struct Case {
        int y, m, d;
        char level;
        std::string date;
    } cases[] = {{2026, 12, 31, '5', "123126"}, {2009, 3, 5, '1', "030509"}};
    for (const Case &c : cases) {
        g_year = c.y;
        g_month = c.m;
        g_day = c.d;
        g_fixDate = true;
        transaction t = makeTx(CMD_BATCHSUM);
        t.host_total_level = c.level;
        // A totals reply is taken whatever its R text says.
        Outcome o = call(t, host("Pp0DTOTAL 3 12345" + sFS + "R9999" + sFS));
        ASSERT_EQ(o.requests.size(), 1u);
        std::string body = "P`" + sFS + "1234567" + sFS + "t" + c.level + "3" + sFS + "iK77" + sFS + "zS5" + sFS +
                           "l" + c.date + sFS;
        EXPECT_EQ(show(o.requests[0]), show(frame(body)));
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.code, 'S');
        EXPECT_EQ(o.text, "TOTAL 3 12345");
        EXPECT_EQ(o.ack, ACK);
    }
}

TEST_F(Kiv, RequestsThatCannotBeSentSafelyAreRefusedBeforeTheLine)
{
    // A configuration value too long for the 256-byte request buffer.
    config::MerchantMap_["shop"]["merchant number"] = std::string(300, '9');
    // The script writes and reads nothing, so an empty `received` shows that no byte reached the
    // line.
    Outcome o = call(makeTx(CMD_SALE), [](Peer &) {});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.code, 'F');
    EXPECT_EQ(o.text, "KIV request too long");
    EXPECT_EQ(o.received, "");
    configure();

    // The longest address fills the request and must not overrun it either.
    transaction t = makeTx(CMD_ADDRCHECK_BOTH);
    std::memset(t.st_address, 'A', sizeof t.st_address);
    std::memset(t.zip, '1', sizeof t.zip);
    // Seventy digits together with a full street and zip field overflow the request, as the
    // expectation below requires.
    config::MerchantMap_["shop"]["merchant number"] = std::string(70, '9');
    o = call(t, [](Peer &) {});
    EXPECT_EQ(o.text, "KIV request too long");
    configure();

    // A field separator inside a client's text would add tokens of its own.
    t = makeTx(CMD_ADDRCHECK_STREET);
    // The 0x1c byte is FS; without the refusal, the "t3" after it would read as a t token of its
    // own, the refund type seen above.
    std::strcpy(t.st_address, "1 Main St\x1ct3");
    o = call(t, [](Peer &) {});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.text, "KIV request field holds a control character");
    EXPECT_EQ(o.received, "");
}

// Each script offers an ENQ anyway, so a plug-in that read the line would answer it; an empty
// `received` proves nothing was written.
TEST_F(Kiv, RefusedCommandsAndSettleNeverTouchTheLine)
{
    Outcome o = call(makeTx(CMD_VOID), [](Peer &p) { p.send(ENQ); });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.code, 'F');
    EXPECT_EQ(o.text, "KIV does not support transaction type VOID");
    EXPECT_EQ(o.received, "");
    // Commands without a name are reported by their number, for example "... type 11".
    for (int command : {5, 11, 12, 13, 14, 15, 16, 17}) {
        o = call(makeTx(static_cast<char>(command)), [](Peer &p) { p.send(ENQ); });
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.text, "KIV does not support transaction type " + std::to_string(command));
        EXPECT_EQ(o.received, "");
    }
    // Through the settle entry: success with no traffic on the line.
    o = call(makeTx(CMD_SETTLE), [](Peer &p) { p.send(ENQ); }, false, -1, true);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.code, 'S');
    EXPECT_EQ(o.text, "KIV settle successful");
    EXPECT_EQ(o.received, "");
}

// ------------------------------------------------------------------ replies

TEST_F(Kiv, RepliesAreEvaluatedByCommand)
{
    // Six NULs: the "no tokens at all" case expects the authorization cleared to zeros.
    const std::string none = std::string("\0\0\0\0\0\0", 6);
    // Per these cases, the authorization is the part of D after its first ten characters, padded
    // with NULs, and address checks leave it untouched. R 0000 and 00001 approve while 1000 and
    // 000 decline. D takes up to 31 characters and R fewer than 8. J's letter fails when it
    // appears in avsop.
    struct Case {
        const char *name;
        char command;
        const char *avsop;
        std::string body;
        int result;
        char code;
        std::string text;
        std::string auth;  // "XXXXXX" when it must stay untouched
        char avs;          // '?' when it must stay untouched
    } cases[] = {
        {"approval", CMD_SALE, "", "Pp0DAPPROVED  654321" + sFS + "R0000" + sFS + "H120000" + sFS + "L010126" + sFS,
         0, 'S', "APPROVED  654321", "654321", '?'},
        {"decline keeps the code", CMD_SALE, "", "Pp0DDECLINED  111222" + sFS + "R1000" + sFS, -1, 'F',
         "DECLINED  111222", "111222", '?'},
        {"R 000 declines", CMD_VOUCH, "", "Pp0DNO  AUTH  333444" + sFS + "R000" + sFS, -1, 'F', "NO  AUTH  333444",
         "333444", '?'},
        {"R 00001 approves", CMD_REFUND, "", "Pp0DOK        555666" + sFS + "R00001" + sFS, 0, 'S',
         "OK        555666", "555666", '?'},
        {"short D gives fewer characters", CMD_RESERVE, "", "Pp0DAPPROVED  12" + sFS + "R0000" + sFS, 0, 'S',
         "APPROVED  12", std::string("12\0\0\0\0", 6), '?'},
        {"GS drops the rest of D and R", CMD_SALE, "",
         "Pp0DAPPROVED  777888" + std::string(1, GS) + "MORE" + sFS + "R0000" + std::string(1, GS) + "9" + sFS, 0,
         'S', "APPROVED  777888", "777888", '?'},
        {"31-character D and M", CMD_SALE, "",
         "Pp0D" + std::string(31, 'd') + sFS + "M" + std::string(31, 'm') + sFS + "R0000" + sFS, 0, 'S',
         std::string(31, 'd'), "dddddd", '?'},
        {"no tokens at all", CMD_SALE, "", "Pp", -1, 'F', "", none, '?'},
        {"bad format", CMD_SALE, "", "Pq0DAPPROVED  123456" + sFS + "R0000" + sFS, -1, 'F', "Bad format received",
         "XXXXXX", '?'},
        {"32-character D", CMD_SALE, "", "Pp0D" + std::string(32, 'd') + sFS + "R0000" + sFS, -1, 'F',
         "Received unknown token", "XXXXXX", '?'},
        {"8-character R", CMD_SALE, "", "Pp0DOK" + sFS + "R00000000" + sFS, -1, 'F', "Received unknown token",
         "XXXXXX", '?'},
        {"token runs into the ETX", CMD_SALE, "", "Pp0DAPPROVED  123456", -1, 'F', "Received unknown token",
         "XXXXXX", '?'},
        {"AVS mismatch beats R 0000", CMD_ADDRCHECK_ZIP, "NZ", "Pp0DAPPROVED  1" + sFS + "JN" + sFS + "R0000" + sFS, -1,
         'F', "AVS mismatch", "XXXXXX", 'N'},
        {"empty avsop lets every letter pass", CMD_ADDRCHECK_BOTH, "",
         "Pp0DAPPROVED  123456" + sFS + "JN" + sFS + "R0000" + sFS, 0, 'S', "APPROVED  123456", "XXXXXX", 'N'},
        {"AVS pass then R declines", CMD_ADDRCHECK_STREET, "NZ", "Pp0DDECLINED" + sFS + "JY" + sFS + "R1000" + sFS, -1,
         'F', "DECLINED", "XXXXXX", 'Y'},
        {"address check without J", CMD_ADDRCHECK_ZIP, "NZ", "Pp0DAPPROVED" + sFS + "R0000" + sFS, 0, 'S', "APPROVED",
         "XXXXXX", '\0'},
    };
    for (const Case &c : cases) {
        transaction t = makeTx(c.command);
        // Refund and reserve would send this as a u token; what is checked here is only how the
        // reply is evaluated.
        std::strcpy(t.auth, "A1");
        std::strcpy(t.avsop, c.avsop);
        Outcome o = call(t, host(c.body));
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(o.text, c.text) << c.name;
        EXPECT_EQ(show(o.auth), show(c.auth)) << c.name;
        EXPECT_EQ(o.avs, c.avs) << c.name;
        // Only an accepted outcome is acknowledged; a refusal ends the call.
        EXPECT_EQ(o.ack, c.result == 0 ? ACK : -1) << c.name;
    }
}

// The log line gives the letter and its decimal value: 'X' is 88. Exactly one line means nothing
// else is logged on this path.
TEST_F(Kiv, StrangeTokenIsLoggedAndRefused)
{
    Outcome o = call(makeTx(CMD_SALE), host("Pp0X" + sFS));
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.text, "Received unknown token");
    std::lock_guard<std::mutex> lock(g_logMutex);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], "Strange token received(X:88)");
}

TEST_F(Kiv, OverlongReplyIsRefusedWithoutOverrun)
{
    // 300 body bytes and no ETX within the reply buffer.
    Outcome o = call(makeTx(CMD_SALE), [](Peer &p) {
        p.send(ENQ);
        p.readFrame();
        // Four bytes "Pp0D" and 296 'z' make 300 body bytes; a '!' stands where the check byte
        // would be.
        p.send(std::string(1, STX) + "Pp0D" + std::string(296, 'z') + ETX + "!");
        p.ack = p.readByte(2000);
    });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.code, 'F');
    EXPECT_EQ(o.text, "Error receiving response");
    EXPECT_EQ(o.ack, -1);
    EXPECT_EQ(o.auth, "XXXXXX");
}

// ---------------------------------------------------------- line discipline

TEST_F(Kiv, HostEnqAndNakGetTheRequestAgain)
{
    // ENQ and NAK are each tried as the host's request to send again; every resend must match the
    // first request byte for byte.
    for (char ask : {ENQ, NAK}) {
        Outcome o = call(makeTx(CMD_SALE), [ask](Peer &p) {
            p.send(ENQ);
            p.readFrame();
            p.send(ask);
            p.readFrame();
            p.send(ask);
            p.readFrame();
            p.send(frame("Pp0DAPPROVED  222333" + sFS + "R0000" + sFS));
            p.ack = p.readByte(3000);
            p.send(EOT);
        });
        ASSERT_EQ(o.requests.size(), 3u);
        EXPECT_EQ(o.requests[1], o.requests[0]);
        EXPECT_EQ(o.requests[2], o.requests[0]);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.auth, "222333");
    }
}

// The byte stream must be exactly the request, one NAK and one ACK, so the damaged reply is
// neither acknowledged nor answered twice.
TEST_F(Kiv, WrongBlockCheckIsAnsweredWithNakAndTheNextReplyCounts)
{
    Outcome o = call(makeTx(CMD_SALE), [](Peer &p) {
        p.send(ENQ);
        p.readFrame();
        p.send(frame("Pp0DDECLINED  000000" + sFS + "R1000" + sFS, true));
        p.ack = p.readByte(3000);  // NAK expected here
        if (p.ack != NAK)
            return;
        p.send(frame("Pp0DAPPROVED  444555" + sFS + "R0000" + sFS));
        p.ack = p.readByte(3000);
        p.send(EOT);
    });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.code, 'S');
    EXPECT_EQ(o.auth, "444555");
    ASSERT_EQ(o.requests.size(), 1u);
    EXPECT_EQ(show(o.received), show(o.requests[0] + NAK + ACK));
}

// The NAK of a damaged reply has a limit of its own, as the ACK has: a line
// that takes nothing more does not hold the device.
TEST_F(Kiv, StalledNakWriteEndsAtItsLimit)
{
    const std::string body = "Pp0DAPPROVED  123456" + sFS + "R0000" + sFS;
    Outcome o = call(makeTx(CMD_SALE), [&](Peer &p) {
        p.send(ENQ);
        p.readFrame();
        // Fill the line towards the host, which reads nothing for a while.
        char fill[4096] = {};
        // These writes go on the plug-in's own end and fill the buffer towards the host end until
        // EAGAIN, so the NAK the spoiled frame calls for cannot be written.
        while (::send(p.plugFd(), fill, sizeof fill, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        p.send(frame(body, true));
        // Waits up to 4 s in 50 ms steps. A plug-in that gives up first (under 3 s is expected)
        // sets stop, and the script ends without sending more.
        for (int ms = 0; ms < 4000 && !p.stopped(); ms += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (p.stopped())
            return;
        // Still blocked: let the NAK through and finish the call.
        while (p.readByte(200) >= 0) {
        }
        p.send(frame(body));
        if (p.readByte(3000) == ACK)
            p.send(EOT);
    });
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.text, "Error talking to mainframe");
    EXPECT_LT(o.seconds, 3.0);
}

TEST_F(Kiv, UnwantedBytesAndEotAreDroppedWhileWaiting)
{
    Outcome o = call(makeTx(CMD_SALE), [](Peer &p) {
        // Stray STX and ETX come too, before any ENQ.
        p.send("\n\x04zz\x02\x03");  // a modem's line feed, EOT and noise before the ENQ
        p.send(ENQ);
        p.readFrame();
        // The length is given explicitly: EOT, ACK, seven letters and ETX, 10 bytes.
        p.send(std::string("\x04\x06garbage\x03", 10));  // before the reply's STX
        p.send(frame("Pp0DAPPROVED  666777" + sFS + "R0000" + sFS));
        p.ack = p.readByte(3000);
        // Noise between the ACK and the EOT must be skipped as well.
        p.send("noise");
        p.send(EOT);
    });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.code, 'S');
    EXPECT_EQ(o.auth, "666777");
}

// After shutdown, reads see end of file at once, so every step must end well within the 5 s
// checked here rather than waiting for its limit.
TEST_F(Kiv, HostHangingUpFailsTheStepAtOnce)
{
    const std::string ok = frame("Pp0DAPPROVED  123456" + sFS + "R0000" + sFS);
    struct Case {
        const char *name;
        std::function<void(Peer &)> script;
        const char *text;
        char code;
    } cases[] = {
        {"before ENQ", [](Peer &p) { p.hangUp(); }, "Error reading from MainFrame", 'F'},
        {"before the reply",
         [](Peer &p) {
             p.send(ENQ);
             p.readFrame();
             p.hangUp();
         },
         "Error receiving message from MainFrame", 'F'},
        {"inside the reply",
         [](Peer &p) {
             p.send(ENQ);
             p.readFrame();
             p.send(std::string(1, STX) + "Pp0DAPP");
             p.hangUp();
         },
         "Error receiving response", 'F'},
        // An approval whose EOT does not come stays approved.
        {"before EOT",
         [ok](Peer &p) {
             p.send(ENQ);
             p.readFrame();
             p.send(ok);
             p.ack = p.readByte(3000);
             p.hangUp();
         },
         "Error reading EOT MainFrame", 'S'},
    };
    for (const Case &c : cases) {
        Outcome o = call(makeTx(CMD_SALE), c.script);
        EXPECT_EQ(o.result, -1) << c.name;
        EXPECT_EQ(o.text, c.text) << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_LT(o.seconds, 5.0) << c.name;
    }
}

TEST_F(Kiv, ClientGoingAwayInterrupts)
{
    // Gone before the plug-in was called: no line traffic at all.
    Outcome o = call(makeTx(CMD_SALE), [](Peer &p) { p.send(ENQ); }, true);
    // -2 and no line traffic at all: the flag is seen before anything is written.
    EXPECT_EQ(o.result, -2);
    EXPECT_EQ(o.text, "Interrupted by client");
    EXPECT_EQ(o.received, "");

    struct Case {
        const char *name;
        std::function<void(Peer &)> script;
    } cases[] = {
        {"waiting for ENQ, line quiet", [](Peer &) {}},
        {"waiting for ENQ among unwanted bytes",
         [](Peer &p) {
             // A line that keeps delivering bytes means the cancel must be noticed between bytes
             // too, not only when a read is interrupted.
             while (!p.stopped()) {
                 p.send("x");
                 std::this_thread::sleep_for(std::chrono::milliseconds(3));
             }
         }},
        {"waiting for the reply",
         [](Peer &p) {
             p.send(ENQ);
             p.readFrame();
         }},
        {"inside the reply",
         [](Peer &p) {
             p.send(ENQ);
             p.readFrame();
             p.send(std::string(1, STX) + "Pp0D");
         }},
        {"waiting for EOT",
         [](Peer &p) {
             p.send(ENQ);
             p.readFrame();
             p.send(frame("Pp0DAPPROVED  123456" + sFS + "R0000" + sFS));
             p.ack = p.readByte(3000);
         }},
    };
    for (const Case &c : cases) {
        // SIGUSR1 arrives 400 ms into the call, and the plug-in must return within 3 s.
        o = call(makeTx(CMD_SALE), c.script, false, 400);
        EXPECT_EQ(o.result, -2) << c.name;
        EXPECT_EQ(o.text, "Interrupted by client") << c.name;
        EXPECT_LT(o.seconds, 3.0) << c.name;
    }
}

// ---------------------------------------------------------------- simulator

// tolvsim on a pty linked in a private folder of the build tree; the test
// plays the device: open the line raw, initialise, dial, call the plug-in.
class Sim {
public:
    // Builds a folder named with this process's id under the build tree, starts tolvsim with the
    // link path, host kiv, a record file and one --call per scripted call, and reads its first
    // stdout line. Only "ready <link>" counts as started; a pipe failure leaves pid_ at -1 and
    // ready() false.
    explicit Sim(const std::vector<std::string> &calls)
    {
        dir_ = std::string(TOLV_BIN_DIR) + "/../tmp-kiv_test-" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0700);
        link_ = dir_ + "/ttyK0";
        record_ = dir_ + "/record";
        std::vector<std::string> args = {TOLV_BIN_DIR "/tolvsim", "--link", link_, "--host", "kiv",
                                         "--owner", "root", "--record", record_};
        for (const std::string &c : calls) {
            args.push_back("--call");
            args.push_back(c);
        }
        std::vector<char *> argv;
        // std::string::data() gives writable chars for execv's argv. args outlives the fork and
        // the exec.
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0)
            return;
        // A test process killed on its way must not leave the simulator behind.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The child receives SIGTERM if this process dies. Checking the parent's id covers a
            // parent that died before prctl took effect.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execv(argv[0], argv.data());
            // Reached only if exec failed; the parent then reads end of file and ready_ stays
            // false.
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        // Each byte may take up to 10 s; the line ends at '\n', silence or end of file.
        while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        ready_ = line == "ready " + link_;
    }
    // Ends and reaps a simulator still running, then removes the record, the link and the folder.
    // rmdir fails, with nothing reported, if anything else is left in the folder.
    ~Sim()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
        unlink(record_.c_str());
        unlink(link_.c_str());
        rmdir(dir_.c_str());
    }
    bool ready() const { return ready_; }
    // lstat tests the link itself, so a link to a vanished pty still counts as present.
    bool linkGone() const
    {
        struct stat st;
        return lstat(link_.c_str(), &st) != 0;
    }
    // pid_ is reset so the destructor does not signal an id that may have been reused.
    void stop()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // The whole record file as text; empty if it is missing.
    std::string record() const
    {
        std::ifstream in(record_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Opens the line raw and runs the Hayes dialogue; returns the line with
    // the modem's last answer in `answer`, or -1.
    int dial(std::string &answer, termios *before = nullptr)
    {
        // O_NOCTTY keeps the pty from becoming this process's controlling terminal.
        int fd = open(link_.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0)
            return -1;
        termios t{};
        tcgetattr(fd, &t);
        // Captured before the switch to raw, so the caller sees the settings a fresh open finds.
        if (before)
            *before = t;
        // Raw mode: no echo, no line editing, 8-bit bytes with no translation, so protocol bytes
        // pass untouched. TCSAFLUSH drops unread input.
        cfmakeraw(&t);
        tcsetattr(fd, TCSAFLUSH, &t);
        // The dial follows only an OK to ATZ. A BUSY still returns the open line, with "BUSY\r" in
        // `answer`.
        if (command(fd, "ATZ\r", "OK", answer))
            command(fd, "ATDT 5551234\r", "CONNECT", answer);
        return fd;
    }

private:
    // Like the modem line: gather bytes up to each CR and look for the word.
    static bool command(int fd, const char *text, const char *word, std::string &answer)
    {
        // Collects bytes until a CR ends an answer containing the word or BUSY, waiting up to 3 s
        // per byte, and returns true only for the word. A leading LF is skipped so that "CONNECT
        // 2400\r" compares exactly.
        if (write(fd, text, std::strlen(text)) < 0)
            return false;
        answer.clear();
        pollfd p{fd, POLLIN, 0};
        char c;
        while (poll(&p, 1, 3000) > 0 && read(fd, &c, 1) == 1) {
            if (answer.empty() && c == '\n')
                continue;  // the line feed after the last answer
            answer += c;
            if (c == '\r' && (answer.find(word) != std::string::npos || answer.find("BUSY") != std::string::npos))
                return answer.find(word) != std::string::npos;
        }
        return false;
    }

    std::string dir_, link_, record_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Like call(), but on a real line with no scripted host, no signal thread, no check on alarms or
// on the reply text's NUL, and a clear cancel flag.
Outcome overLine(int fd, const transaction &t)
{
    DeviceSegment seg{};
    seg.request = t;
    seg.reply_code = 'F';
    g_cancel = &seg.cancel_flag;
    totals sums{};
    Outcome o;
    auto start = Clock::now();
    o.result = plugin().transmit(&seg.request, fd, &sums, -1);
    o.seconds = secondsSince(start);
    g_cancel = nullptr;
    o.code = seg.reply_code;
    o.text = seg.reply_text;
    o.auth.assign(seg.host_reply.authorization, 6);
    o.avs = seg.host_reply.avs_code;
    return o;
}

// The simulator plays its seven calls in order, one per dial, matching the steps below. A step
// with code 0 ends at the modem, so the plug-in is not called.
TEST_F(Kiv, CallsThroughTheSimulatedModemAndHost)
{
    Sim sim({"approve auth=246810", "decline", "nak=1 enq=1 badlrc=2 garbage=\\x04zz", "avs=N", "modem=busy",
             "at-enq=hangup", "approve auth=135790"});
    ASSERT_TRUE(sim.ready());

    transaction sale = makeTx(CMD_SALE);
    transaction avs = makeTx(CMD_ADDRCHECK_ZIP);
    std::strcpy(avs.zip, "90210");
    std::strcpy(avs.avsop, "N");
    struct Step {
        const char *name;
        transaction tx;
        const char *modem;
        int result;
        char code;
        std::string text;
    } steps[] = {
        {"approval", sale, "CONNECT 2400\r", 0, 'S', "APPROVED  246810"},
        {"decline", sale, "CONNECT 2400\r", -1, 'F', "DECLINED"},
        {"resends", sale, "CONNECT 2400\r", 0, 'S', "APPROVED  123456"},
        {"AVS mismatch", avs, "CONNECT 2400\r", -1, 'F', "AVS mismatch"},
        {"busy", sale, "BUSY\r", 0, 0, ""},
        {"host hangs up", sale, "CONNECT 2400\r", -1, 'F', "Error reading from MainFrame"},
        {"after the hang-up", sale, "CONNECT 2400\r", 0, 'S', "APPROVED  135790"},
    };
    for (const Step &s : steps) {
        std::string answer;
        termios before{};
        int fd = sim.dial(answer, &before);
        ASSERT_GE(fd, 0) << s.name;
        // Whatever the last session left, every open finds sane settings.
        EXPECT_TRUE(before.c_lflag & ICANON) << s.name;
        EXPECT_EQ(answer, s.modem) << s.name;
        termios during{};
        tcgetattr(fd, &during);
        // Read right after dialling: the raw settings the test set must still be in force while
        // the line is open.
        EXPECT_FALSE(during.c_lflag & ICANON) << s.name << ": the device's own settings were undone";
        if (s.code != 0) {
            Outcome o = overLine(fd, s.tx);
            EXPECT_EQ(o.result, s.result) << s.name;
            EXPECT_EQ(o.code, s.code) << s.name;
            EXPECT_EQ(o.text, s.text) << s.name;
            EXPECT_LT(o.seconds, 5.0) << s.name;
        }
        // Left raw, as a device killed before its reset would leave it.
        close(fd);
        // A pause between sessions before the next open.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // The simulator received exactly what the protocol asks for; the call
    // with resends shows its first request three times (NAK, ENQ, and the
    // request after the reply's bad checks is not sent again).
    const std::string sent = "\\x02P`\\x1c1234567\\x1cc4111111111111111\\x1c1225\\x1cfC\\x1ca1000\\x1ct2\\x1cw@\\x1c\\x03";
    const std::string record = sim.record();
    EXPECT_NE(record.find("call 0: " + sent), std::string::npos) << record;
    std::size_t count = 0;
    // Each search restarts one byte past the last match, so every occurrence is counted once.
    for (std::size_t at = record.find("call 2: " + sent); at != std::string::npos;
         at = record.find("call 2: " + sent, at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << record;

    // After SIGTERM the simulator must have removed its link.
    sim.stop();
    EXPECT_TRUE(sim.linkGone());
}

// -------------------------------------------------------------- time limits

// Each distinct limit (30 s, 45 s) is waited out once, with every scenario at
// the same time, each in a child process of its own (an alarm belongs to a
// process): scripted hosts that flood the line with unwanted bytes or drip a
// reply, and the simulator's own flood and silence.
TEST_F(Kiv, WaitsEndAtTheirLimitsNotLaterWhateverArrives)
{
    // Sends every 5 ms until the plug-in has returned.
    auto floodWith = [](Peer &p, const char *bytes) {
        while (!p.stopped()) {
            p.send(bytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // Each scenario becomes a thunk, so it can run in a child process.
    auto viaPeer = [](std::function<void(Peer &)> script) {
        return [script] { return call(makeTx(CMD_SALE), script); };
    };
    // result 99 and "no line" remain if the simulator never started or the dial failed, so the
    // case fails instead of passing unnoticed.
    auto viaSim = [](const char *words) {
        return [words] {
            Outcome o;
            o.result = 99;
            o.text = "no line";
            Sim sim({words});
            std::string answer;
            int fd = sim.ready() ? sim.dial(answer) : -1;
            if (fd >= 0) {
                o = overLine(fd, makeTx(CMD_SALE));
                close(fd);
            }
            return o;
        };
    };
    const std::string approval = frame("Pp0DAPPROVED  123456" + sFS + "R0000" + sFS);
    struct Case {
        const char *name;
        std::function<Outcome()> run;
        double limit;
        const char *text;
        char code;
    } cases[] = {
        {"ENQ wait, flooded", viaPeer([floodWith](Peer &p) { floodWith(p, "x\x04"); }), 30,
         "Error reading from MainFrame", 'F'},
        {"reply start, EOT and flood",
         viaPeer([floodWith](Peer &p) {
             p.send(ENQ);
             p.readFrame();
             floodWith(p, "x\x04");
         }),
         30, "Error receiving message from MainFrame", 'F'},
        {"reply body, a byte a second",
         viaPeer([](Peer &p) {
             p.send(ENQ);
             p.readFrame();
             p.send(STX);
             for (int i = 0; i < 100 && !p.stopped(); ++i) {
                 p.send("d");
                 std::this_thread::sleep_for(std::chrono::seconds(1));
             }
         }),
         45, "Error receiving response", 'F'},
        {"EOT after approval, flooded",
         viaPeer([floodWith, approval](Peer &p) {
             p.send(ENQ);
             p.readFrame();
             p.send(approval);
             p.ack = p.readByte(3000);
             floodWith(p, "x\x05\x02");
         }),
         30, "Error reading EOT MainFrame", 'S'},
        {"tolvsim at-enq=flood", viaSim("at-enq=flood"), 30, "Error reading from MainFrame", 'F'},
        {"tolvsim at-reply=eot", viaSim("at-reply=eot"), 30, "Error receiving message from MainFrame", 'F'},
        {"tolvsim at-reply=drip", viaSim("at-reply=drip"), 45, "Error receiving response", 'F'},
        {"tolvsim at-eot=flood", viaSim("at-eot=flood"), 30, "Error reading EOT MainFrame", 'S'},
    };

    // Fixed size and trivially copyable, so one raw write and one read move it through a pipe; the
    // text is cut to 127 characters.
    struct Report {
        int result;
        int code;
        double seconds;
        char text[128];
    };
    // Each child's id and the read end of its pipe, in case order.
    std::vector<std::pair<pid_t, int>> children;
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Every scenario gets its own process because an alarm belongs to a process. All children
        // run at once, so the test lasts about 45 s rather than the 270 s of six 30 s and two 45 s
        // waits.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Should the test process be killed, its children are killed with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // nothing outlives a killed test
            close(fds[0]);
            Outcome o = c.run();
            Report r{o.result, o.code, o.seconds, {}};
            std::snprintf(r.text, sizeof r.text, "%s", o.text.c_str());
            ssize_t ignored = write(fds[1], &r, sizeof r);
            (void)ignored;
            // _exit skips atexit handlers and static destructors, so the child does not go on to
            // run or report tests of its own.
            _exit(0);
        }
        close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        Report r{};
        // Blocks until that child has written its report or exited; a short read fails the case
        // below.
        ssize_t n = read(children[i].second, &r, sizeof r);
        close(children[i].second);
        int status = 0;
        waitpid(children[i].first, &status, 0);
        const Case &c = cases[i];
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof r)) << c.name;
        EXPECT_EQ(r.result, -1) << c.name;
        EXPECT_STREQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        // The window runs from 0.2 s before the limit to 1.5 s after it. The dripped reply, a byte
        // a second for up to 100 s, must end between 44.8 and 46.5 s, so its limit covers the
        // whole reply, not each byte.
        EXPECT_GE(r.seconds, c.limit - 0.2) << c.name;
        EXPECT_LT(r.seconds, c.limit + 1.5) << c.name;
    }
}

}  // namespace
