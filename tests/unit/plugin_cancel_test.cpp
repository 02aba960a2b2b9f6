// The three plug-ins against the daemon's one cancel at each gap of an
// exchange, and against hosts that would never let an exchange end.
//
// The test process plays the device process: it loads each plug-in the way a
// device does (RTLD_NOW, binding to this program's configuration tables), has
// a SIGALRM handler that restarts nothing and a SIGUSR1 handler that sets the
// segment's cancel_flag and cancels the alarm, and hands the plug-in the
// slave end of a raw pty. A thread that blocks every signal plays the host.
//
// The cancel is sent once, as the daemon sends it, at a chosen moment: the
// plug-in's own syslog(), tcflush() and read() are this program's, and the
// one of the row raises SIGUSR1 in the plug-in's thread at that moment.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Sandbox.h"
#include "DeviceSignals.h"
#include "config.h"
#include "records.h"

namespace {

// Where the one cancel lands.
enum class Moment {
    none,
    afterEnq,  // the host's ENQ has just been read
    afterReply,  // a reply's block check has just been read
    logLine,   // while the plug-in logs a line that holds logText
    flush,     // while the plug-in flushes the line's input
    room,      // while a write waits for room on the line (the host's script sends it)
    host,      // the host's script sends it
};

std::atomic<Moment> moment{Moment::none};
std::atomic<bool> fired{false};
std::string logText;
int lineFd = -1;
unsigned char previousByte = 0;  // the last byte the plug-in read
std::atomic<bool> callReturned{false};

// The daemon's one SIGUSR1, raised in the calling (the plug-in's) thread.
void cancelOnce()
{
    if (!fired.exchange(true))
        ::kill(::getpid(), SIGUSR1);
}

void cancelAt(Moment m)
{
    if (moment == m)
        cancelOnce();
}

}  // namespace

extern "C" void vsyslog(int, const char *format, va_list args)
{
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    if (moment == Moment::logLine && std::strstr(text, logText.c_str()))
        cancelOnce();
}

#include "SyslogForward.h"

extern "C" int tcflush(int fd, int queue)
{
    if (fd == lineFd)
        cancelAt(Moment::flush);
    return ::ioctl(fd, TCFLSH, queue);
}

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    const ssize_t got = ::syscall(SYS_read, fd, buf, n);
    if (got == 1 && fd == lineFd) {
        const unsigned char c = *static_cast<unsigned char *>(buf);
        if (c == 0x05)
            cancelAt(Moment::afterEnq);
        if (previousByte == 0x03)
            cancelAt(Moment::afterReply);
        previousByte = c;
    }
    return got;
}

namespace {

using Entry = int (*)(transaction *, int, totals *, int);
using Clock = std::chrono::steady_clock;

const std::string STX = "\x02", ETX = "\x03", EOT = "\x04", ENQ = "\x05", ACK = "\x06", NAK = "\x15",
                  ESC = "\x1b", FS = "\x1c";

// STX, text, ETX and the XOR of every byte after the STX through the ETX.
std::string frame(const std::string &text, bool damaged = false)
{
    unsigned char x = 0;
    for (unsigned char c : text + ETX)
        x ^= c;
    return STX + text + ETX + static_cast<char>(damaged ? x ^ 0x55 : x);
}

// calvora's five-byte acknowledgement: STX, two letters, two digits, check.
std::string ack5(const char *code)
{
    const std::string a = std::string(code, 2) + "00";
    return STX + a + static_cast<char>(a[0] ^ a[1] ^ a[2] ^ a[3]);
}

const std::string MERCHANT_NO = "123456";
const std::string VESK_APPROVAL = frame(MERCHANT_NO + FS + "01" + FS + "X" + FS + "07" + FS + "Y" + FS + "AUTH42 OK");
const std::string CALVORA_APPROVAL = frame("APPROVAL A7X204 THANK YOU");
const std::string KIV_APPROVAL = frame("Pp0DAPPROVED  123456" + FS + "R0000" + FS);

struct Plugin {
    Entry transmit = nullptr;
    Entry settle = nullptr;
};

Plugin load(const std::string &name)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's dlopen hides this program's RUNPATH from the loader.
    const std::string file = std::string(TOLV_LIB_DIR "/lib") + name + ".so.1";
#else
    const std::string file = "lib" + name + ".so.1";
#endif
    void *h = ::dlopen(file.c_str(), RTLD_NOW);
    if (!h)
        throw std::runtime_error(::dlerror());
    return {reinterpret_cast<Entry>(::dlsym(h, "transmit")), reinterpret_cast<Entry>(::dlsym(h, "settle"))};
}

const Plugin &plugin(const std::string &name)
{
    static const Plugin vesk = load("vesk"), calvora = load("calvora"), kiv = load("kiv");
    return name == "vesk" ? vesk : name == "calvora" ? calvora : kiv;
}

using tolvtest::currentSegment;

// The host's end of the line.
class Host {
public:
    Host(int master, int slave) : fd_(master), slave_(slave) {}

    void send(const std::string &bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    // The next thing the plug-in sends: a whole framed message, or one
    // byte; "" when nothing came within ms.
    std::string next(int ms = 5000)
    {
        int c = byte(ms);
        if (c < 0)
            return "";
        std::string got(1, static_cast<char>(c));
        if (got != STX)
            return got;
        while ((c = byte(ms)) >= 0) {
            got += static_cast<char>(c);
            if (c == 0x03) {
                if ((c = byte(ms)) >= 0)
                    got += static_cast<char>(c);
                break;
            }
        }
        return got;
    }

    // Everything that comes until the line is quiet for ms.
    std::string rest(int ms = 1500)
    {
        std::string got;
        for (int c; (c = byte(ms)) >= 0;)
            got += static_cast<char>(c);
        return got;
    }

    void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // Output from the plug-in's side held back or let go, as a modem's flow
    // control does.
    void hold(bool on) { ::tcflow(slave_, on ? TCOOFF : TCOON); }

private:
    // A byte within ms, and none once the plug-in has returned and sent
    // nothing more.
    int byte(int ms)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const bool over = callReturned;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                unsigned char c;
                return ::syscall(SYS_read, fd_, &c, 1) == 1 ? c : -1;
            }
            if (over || Clock::now() >= until)
                return -1;
        }
    }

    int fd_;
    int slave_;
};

using Script = std::function<void(Host &)>;

class PluginCancelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(slave_, &t), 0);
        ::cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
        log_ = ::open("/tmp/success", O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(log_, 0);
        config::MerchantMap_.clear();
        config::GlobalConfigMap_.clear();
        config::GlobalConfigMap_["working dir"] = "/tmp";
        config::MerchantMap_["shop"] = {{"merchant number", MERCHANT_NO}, {"serial number", "0042"},
                                        {"language", "english"},          {"qual code", "QUAL1"},
                                        {"state code", "CA"},             {"country code", "USA"},
                                        {"zip code", "94105"},            {"category code", "5812"}};
        lineFd = slave_;
    }

    void TearDown() override
    {
        moment = Moment::none;
        lineFd = -1;
        currentSegment = nullptr;
        ::close(log_);
        ::close(slave_);
        ::close(master_);
    }

    // One call of the plug-in's entry for `command` while `script` plays the
    // host; the cancel lands at `at`.
    int call(const std::string &name, char command, Moment at, const Script &script)
    {
        std::memset(&seg_, 0, sizeof seg_);
        currentSegment = &seg_;
        std::strcpy(seg_.request.merchant, "shop");
        seg_.request.command = command;
        seg_.request.ctype = ccard_type_visa;
        std::strcpy(seg_.request.cardnum, "4111111111111111");
        std::strcpy(seg_.request.expiry, "1299");
        std::strcpy(seg_.request.amount, "1995");
        seg_.reply_code = 'F';
        std::memset(&totals_, 0, sizeof totals_);
        fired = false;
        previousByte = 0;
        moment = at;

        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old);
        std::thread host([&] {
            Host h(master_, slave_);
            script(h);
        });
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        const auto start = Clock::now();
        const Plugin &p = plugin(name);
        callReturned = false;
        const int rc = (command == CMD_SETTLE ? p.settle : p.transmit)(&seg_.request, slave_, &totals_, log_);
        callReturned = true;
        elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
        host.join();
        ::tcflow(slave_, TCOON);
        EXPECT_EQ(::alarm(0), 0u) << "an alarm was left armed";
        return rc;
    }

    std::string replyText() const { return seg_.reply_text; }

    DeviceSegment seg_{};
    totals totals_{};
    int master_ = -1, slave_ = -1, log_ = -1;
    double elapsed_ = 0;
};

// The approval each plug-in's host gives to a sale.
const std::string &approvalOf(const std::string &name)
{
    return name == "vesk" ? VESK_APPROVAL : name == "calvora" ? CALVORA_APPROVAL : KIV_APPROVAL;
}

// A host that invites a sale and, should the request come, approves it and
// takes the ACK. The request lands in *request, what came after the
// approval in *after.
Script saleHost(const std::string &name, Moment at, std::string *request, std::string *after)
{
    return [name, at, request, after](Host &h) {
        if (at == Moment::room)
            h.hold(true);
        h.send(ENQ);
        if (at == Moment::room) {
            h.pause(300);  // the request waits for room
            cancelOnce();
            h.pause(200);
            h.hold(false);
        }
        *request = h.next();
        if (request->empty())
            return;
        h.send(approvalOf(name));
        *after = h.rest();
        h.send(EOT);
    };
}

// A client that leaves between the ENQ and the request, at whatever moment,
// is answered -2 and the host hears nothing: no request, no ACK. One that
// leaves once the approval is read, before the ACK that would make the host
// book it, gets no ACK and no approval either (calvora's host needs none).
TEST_F(PluginCancelTest, OneCancelBeforeTheRequestOrTheAckSendsNothing)
{
    struct Row {
        const char *name;
        const char *plugin;
        Moment at;
        const char *logLine;
    };
    const Row rows[] = {
        {"vesk: after the ENQ", "vesk", Moment::afterEnq, ""},
        {"vesk: while \"Found ENQ\" is logged", "vesk", Moment::logLine, "Found ENQ"},
        {"vesk: during the flush", "vesk", Moment::flush, ""},
        {"vesk: while the request waits for room", "vesk", Moment::room, ""},
        {"vesk: after the reply, before the ACK", "vesk", Moment::afterReply, ""},
        {"calvora: after the ENQ", "calvora", Moment::afterEnq, ""},
        {"calvora: during the flush", "calvora", Moment::flush, ""},
        {"calvora: while the request waits for room", "calvora", Moment::room, ""},
        {"kiv: after the ENQ", "kiv", Moment::afterEnq, ""},
        {"kiv: while the request waits for room", "kiv", Moment::room, ""},
        {"kiv: after the reply, before the ACK", "kiv", Moment::afterReply, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        logText = r.logLine;
        std::string request, after;
        const int rc = call(r.plugin, CMD_SALE, r.at, saleHost(r.plugin, r.at, &request, &after));
        EXPECT_TRUE(fired);
        EXPECT_EQ(rc, -2);
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), "Interrupted by client");
        EXPECT_EQ(request.empty(), r.at != Moment::afterReply);
        EXPECT_EQ(after, "");
        EXPECT_LT(elapsed_, 5.0);
    }
}

// Closes: a cancel before the record that closes the batch stops the close
// there; after a first "ZX" verdict calvora's second upload is not begun for
// a client that left while the verdict was awaited. The batch stays.
TEST_F(PluginCancelTest, OneCancelBeforeACloseIsCommittedStopsIt)
{
    const std::string R80 = frame(MERCHANT_NO + ESC + "AA@" + FS + "0042" + FS + "80" + FS + "0042" + FS + "0");
    const std::string veskTotal = frame(MERCHANT_NO + FS + "01" + FS + "X" + FS + "1" + FS + "Y" + FS + "$0.00");
    struct Row {
        const char *name;
        const char *plugin;
        Moment at;
        const char *logLine;
        std::function<Script(std::string *)> host;  // what the host heard after the cancel
    };
    const Row rows[] = {
        {"vesk: before record 81", "vesk", Moment::logLine, "Host total amount = ",
         [&](std::string *heard) {
             return Script([&, heard](Host &h) {
                 h.send(ENQ);
                 if (h.next() != R80)
                     return;
                 h.send(veskTotal);
                 *heard = h.next();
                 if (!heard->empty())
                     h.send(veskTotal);
             });
         }},
        {"calvora: before the upload's last ETX", "calvora", Moment::logLine, "Done RJE blocks",
         [](std::string *heard) {
             return Script([heard](Host &h) {
                 h.send(ENQ);
                 h.next();  // the 70 record
                 h.send(ack5("ZX"));
                 *heard = h.rest();  // the upload's STX came before the log line
                 if (*heard == STX)
                     heard->clear();
                 else if (!heard->empty()) {
                     h.send(ack5("ZX"));
                     h.next();
                     h.send(ack5("ZC"));
                     h.rest();
                 }
             });
         }},
        {"calvora: while the first verdict is awaited", "calvora", Moment::host, "",
         [](std::string *heard) {
             return Script([heard](Host &h) {
                 h.send(ENQ);
                 h.next();  // the 70 record
                 h.send(ack5("ZX"));
                 h.rest();  // the upload: STX, ETX and its check
                 h.send(ack5("ZX"));
                 h.next();  // the 70 record again: the close is asked for
                 cancelOnce();
                 h.pause(200);
                 h.send(ack5("ZX"));  // totals differ: upload again
                 *heard = h.rest();
                 if (!heard->empty()) {
                     h.send(ack5("ZX"));
                     h.next();
                     h.send(ack5("ZX"));
                 }
             });
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        logText = r.logLine;
        std::string heard = "(host not reached)";
        const int rc = call(r.plugin, CMD_SETTLE, r.at, r.host(&heard));
        EXPECT_TRUE(fired);
        EXPECT_EQ(seg_.cancel_flag, 1);
        EXPECT_EQ(rc, -2);
        EXPECT_EQ(seg_.reply_code, 'F');
        EXPECT_EQ(replyText(), "Interrupted by client");
        EXPECT_EQ(heard, "");
    }
}

// A host that invites and then answers whatever the plug-in sends with
// answer(it), for as long as the plug-in goes on (20 rounds at most, then it
// falls silent); *count counts what the plug-in sent that equals `counted`,
// or its framed messages when `counted` is STX.
Script endless(const std::string &counted, std::function<std::string(const std::string &)> answer, int *count)
{
    return [=](Host &h) {
        h.send(ENQ);
        for (int round = 0; round < 20; ++round) {
            const std::string got = h.next();
            if (got.empty())
                return;
            if (counted == STX ? got.size() > 1 : got == counted)
                ++*count;
            h.send(answer(got));
        }
    };
}

// A noisy line gets a few repeats; a host that would repeat for ever gets as
// many, and then the exchange fails with the text of its step. An approval
// that vesk has ACKed stands, however many stray bytes follow.
TEST_F(PluginCancelTest, EndlessHostsGetABoundedNumberOfRepeats)
{
    const int bound = 5;
    const std::string R80 = frame(MERCHANT_NO + ESC + "AA@" + FS + "0042" + FS + "80" + FS + "0042" + FS + "0");
    const std::string damagedTotal =
        frame(MERCHANT_NO + FS + "01" + FS + "X" + FS + "1" + FS + "Y" + FS + "$0.00", true);
    auto damagedApproval = [](const std::string &name) {
        std::string f = approvalOf(name);
        f.back() = static_cast<char>(f.back() ^ 0x55);
        return f;
    };
    auto always = [](const std::string &bytes) { return [bytes](const std::string &) { return bytes; }; };
    struct Row {
        const char *name;
        const char *plugin;
        char command;
        std::string counted;  // what the host counts
        std::function<std::string(const std::string &)> answer;
        int count;  // how many the plug-in sends
        int rc;
        char code;
        const char *text;
    };
    const Row rows[] = {
        {"vesk: every reply damaged", "vesk", CMD_SALE, NAK, always(damagedApproval("vesk")), bound, -1, 'F',
         "Problem reading MainFrame response"},
        {"vesk: every request NAKed", "vesk", CMD_SALE, STX, always(NAK), 1 + bound, -1, 'F',
         "Error reading MainFrame response"},
        {"vesk: a stray byte after every ACK", "vesk", CMD_SALE, ACK,
         [](const std::string &got) { return got == ACK ? std::string("Z") : VESK_APPROVAL; }, 1 + bound, 0, 'S',
         "AUTH42 OK"},
        {"calvora: every reply damaged", "calvora", CMD_SALE, NAK, always(damagedApproval("calvora")), bound, -1,
         'F', "Problem reading MainFrame response"},
        {"calvora: every request NAKed", "calvora", CMD_SALE, STX, always(NAK), 1 + bound, -1, 'F',
         "Error reading MainFrame response"},
        {"kiv: every reply damaged", "kiv", CMD_SALE, NAK, always(damagedApproval("kiv")), bound, -1, 'F',
         "Error receiving response"},
        {"kiv: every request NAKed", "kiv", CMD_SALE, STX, always(NAK), 1 + bound, -1, 'F',
         "Error receiving message from MainFrame"},
        {"vesk close: every record 80 NAKed", "vesk", CMD_SETTLE, STX, always(NAK), 1 + bound, -1, 'F',
         "Error reading from MainFrame"},
        {"vesk close: every answer to record 80 damaged", "vesk", CMD_SETTLE, NAK, always(damagedTotal), bound, -1,
         'F', "Error reading 80 response"},
        {"calvora close: every 70 record NAKed", "calvora", CMD_SETTLE, STX, always(NAK), 1 + bound, -1, 'F',
         "Error reading from MainFrame"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int count = 0;
        const int rc = call(r.plugin, r.command, Moment::none, endless(r.counted, r.answer, &count));
        EXPECT_EQ(count, r.count);
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(seg_.reply_code, r.code);
        EXPECT_EQ(replyText(), r.text);
    }
}

// A host that invites and answers what the plug-in sends with answer(it),
// each a little late, `times` times, and then falls silent: every repeat is
// allowed and every wait runs to its own limit.
Script dragging(std::function<std::string(const std::string &)> answer, int times)
{
    return [=](Host &h) {
        h.send(ENQ);
        for (int round = 0; round < times; ++round) {
            const std::string got = h.next();
            if (got.empty())
                return;
            h.pause(700);
            h.send(answer(got));
        }
    };
}

// However the host spaces its allowed repeats, the exchange ends at its limit
// (3 s here) as a step at its own limit would; an approval vesk has ACKed
// stays approved. A close is not committed when the time left cannot hold the
// answer that decides it.
TEST_F(PluginCancelTest, EveryExchangeEndsAtItsLimit)
{
    const unsigned limit = 3;
    config::GlobalConfigMap_["transaction limit"] = std::to_string(limit);
    config::GlobalConfigMap_["batch close limit"] = std::to_string(limit);
    const std::string R80 = frame(MERCHANT_NO + ESC + "AA@" + FS + "0042" + FS + "80" + FS + "0042" + FS + "0");
    const std::string veskTotal = frame(MERCHANT_NO + FS + "01" + FS + "X" + FS + "1" + FS + "Y" + FS + "$0.00");
    auto always = [](const std::string &bytes) { return [bytes](const std::string &) { return bytes; }; };
    struct Row {
        const char *name;
        const char *plugin;
        char command;
        std::function<Script(std::string *)> host;  // *heard: what came when nothing more should
        int rc;
        char code;
        const char *text;
    };
    auto drag = [](std::function<std::string(const std::string &)> answer, int times) {
        return [answer, times](std::string *) { return dragging(answer, times); };
    };
    const Row rows[] = {
        {"vesk: every request NAKed", "vesk", CMD_SALE, drag(always(NAK), 5), -1, 'F',
         "Error reading MainFrame response"},
        {"vesk: a stray byte after every ACK", "vesk", CMD_SALE,
         drag([](const std::string &got) { return got == ACK ? std::string("Z") : VESK_APPROVAL; }, 6), 0, 'S',
         "AUTH42 OK"},
        {"calvora: every request NAKed", "calvora", CMD_SALE, drag(always(NAK), 5), -1, 'F',
         "Error reading MainFrame response"},
        {"kiv: every request NAKed", "kiv", CMD_SALE, drag(always(NAK), 5), -1, 'F',
         "Error receiving message from MainFrame"},
        {"vesk close: every record 80 NAKed", "vesk", CMD_SETTLE, drag(always(NAK), 5), -1, 'F',
         "Error reading from MainFrame"},
        {"calvora close: every 70 record NAKed", "calvora", CMD_SETTLE, drag(always(NAK), 5), -1, 'F',
         "Error reading from MainFrame"},
        {"vesk close: no time left for the answer to record 81", "vesk", CMD_SETTLE,
         [&](std::string *heard) {
             return Script([&, heard](Host &h) {
                 h.send(ENQ);
                 if (h.next() != R80)
                     return;
                 h.send(veskTotal);
                 *heard = h.next(1500);
                 if (!heard->empty())
                     h.send(veskTotal);
             });
         },
         -1, 'F', "Error writing to MainFrame"},
        {"calvora close: no time left for the verdict", "calvora", CMD_SETTLE,
         [](std::string *heard) {
             return Script([heard](Host &h) {
                 h.send(ENQ);
                 h.next();  // the 70 record
                 h.send(ack5("ZX"));
                 h.rest(500);  // the upload: STX, ETX and its check
                 h.send(ack5("ZX"));
                 *heard = h.rest(1500);
                 if (!heard->empty())
                     h.send(ack5("ZC"));
             });
         },
         -1, 'F', "Problems resending 70 record"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // What the last row's host left unread (a request it let go
        // unanswered) is not this row's.
        ::tcflush(master_, TCIOFLUSH);
        ::tcflush(slave_, TCIOFLUSH);
        std::string heard;
        const int rc = call(r.plugin, r.command, Moment::none, r.host(&heard));
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(seg_.reply_code, r.code);
        EXPECT_EQ(replyText(), r.text);
        EXPECT_EQ(heard, "");
        EXPECT_LT(elapsed_, limit + 1.5);
    }
}

}  // namespace
