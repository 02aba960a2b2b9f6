// The tools as built: usage lines and statuses, a missing server, the record
// each sends and what each prints for the server's answers (a scripted
// server listens at /dev/tolvane inside a private mount namespace), and
// showsums on totals files.
#include "records.h"

#include "client_peer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/un.h>

#include <fstream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

struct ToolRun {
    int status = -1; // exit status, or -1 when the tool did not exit normally
    // The tool's standard output, byte for byte; standard error is not captured and goes to the
    // test's own output.
    std::string out;
};

// Runs a built tool with its standard output captured.
ToolRun runTool(const std::string &tool, const std::vector<std::string> &args)
{
    // The status stays -1 and the output empty when the pipe cannot be made.
    ToolRun r;
    std::string path = std::string(TOLV_BIN_DIR) + "/" + tool;
    std::vector<char *> argv{path.data()};
    // execv needs non-const char pointers, and `args` is const, so the arguments are copied into
    // strings whose buffers can be handed over.
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        // Only standard output is redirected into the pipe.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execv(path.c_str(), argv.data());
        // Reached only if execv fails, so a tool that cannot be started reports status 127.
        _exit(127);
    }
    // The parent must drop its write end, or the read loop below would never see end of file.
    close(out[1]);
    char buf[4096];
    ssize_t n;
    // Reading to end of file before waitpid keeps a tool with more than a pipe's worth of output
    // from blocking on a full pipe.
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool killed by a signal is reported as -1, as the field's comment says.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// ---- usage and a missing server ------------------------------------------------

TEST(Tools, WrongArgumentCountsPrintTheUsageAndEnd255)
{
    // Every usage text starts with an empty line and ends with an example line; the test compares
    // the whole output exactly.
    const std::string reserve = "\nUsage: reserve <merchant> <card number> <expiry> <amount> <auth>\n"
                                "Example: reserve dralo 1234567891234 1299 15.99 406523\n";
    const std::string rebate = "\nUsage: refund <merchant> <card number> <expiry> <amount> <auth>\n"
                               "Example: refund dralo 1234567891234 1299 15.99 123654\n";
    const std::string addrcheck = "\nUsage: addrcheck <merchant> <card number> <expiry> <amount> <zip/postal>\n"
                                  "Example: addrcheck test 1234567891234 1299 5.00 12345\n";
    const std::string refund = "\nUsage: refund <merchant> <card number> <expiry> <amount>\n"
                               "Example: refund dralo 1234567891234 1299 15.99\n";
    const std::string vouch = "\nUsage: vouch <merchant> <card number> <expiry> <amount>\n"
                              "Example: vouch dralo 1234567891234 1299 15.99\n";
    const std::string batchsum = "\nUsage: batchsum <merchant> <level code>\n"
                                 "Example: batchsum dralo 5\n";
    const std::string settle = "\nUsage: settle <merchant>\n"
                               "Example: settle dralo\n";
    // `usage` is a reference into the strings above, which live until the loop ends.
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        const std::string &usage;
    } cases[] = {
        {"reserve", {}, reserve},
        {"reserve", {"a", "b", "c", "d"}, reserve},
        {"rebate", {"a", "b", "c", "d"}, rebate},
        {"rebate", {"a", "b", "c", "d", "e", "f"}, rebate},
        {"addrcheck", {"a", "b", "c", "d"}, addrcheck},
        {"addrcheck", {"a", "b", "c", "d", "e", "f"}, addrcheck},
        {"refund", {"a", "b", "c"}, refund},
        {"refund", {"a", "b", "c", "d", "e"}, refund},
        {"vouch", {"a", "b", "c"}, vouch},
        {"vouch", {"a", "b", "c", "d", "e"}, vouch},
        {"batchsum", {"a"}, batchsum},
        {"batchsum", {"a", "b", "c"}, batchsum},
        {"settle", {}, settle},
        {"settle", {"a", "b"}, settle},
    };
    // Each tool is tried with too few and too many arguments, except reserve, which is only tried
    // with too few because a later test shows it accepting a sixth argument.
    for (const Case &c : cases) {
        // Names the tool and the argument count, so a failure points at its case.
        SCOPED_TRACE(std::string(c.tool) + " with " + std::to_string(c.args.size()));
        ToolRun r = runTool(c.tool, c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.usage);
    }
}

// One accepted argument list per tool, shared by the tests that need each tool to get past its
// argument checks.
const std::vector<std::pair<const char *, std::vector<std::string>>> validCalls = {
    {"reserve", {"dralo", "4111111111111111", "1299", "15.99", "406523"}},
    {"rebate", {"dralo", "4111111111111111", "1299", "15.99", "123654"}},
    {"addrcheck", {"dralo", "4111111111111111", "1299", "5.00", "12345"}},
    {"refund", {"dralo", "4111111111111111", "1299", "15.99"}},
    {"vouch", {"dralo", "4111111111111111", "1299", "15.99"}},
    {"batchsum", {"dralo", "5"}},
    {"settle", {"dralo"}},
};

// Every tool, given valid arguments, must fail to connect when nothing listens at the socket path.
TEST(Tools, NoServerAtTheLocalSocket)
{
    // Only looks: this test never creates anything at the product path.
    int probe = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/tolvane");
    // A successful connect means a live server, which would make the expected failure impossible,
    // so the test is skipped instead.
    bool serverRuns = connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(probe);
    if (serverRuns)
        GTEST_SKIP() << "a server is listening at /dev/tolvane on this host";

    // Each tool must exit with status 1 and print the same two lines naming the socket.
    for (const auto &[tool, args] : validCalls) {
        SCOPED_TRACE(tool);
        ToolRun r = runTool(tool, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "tolvConnect() failed.\ntolvErrMsg=Can't connect to UNIX socket /dev/tolvane\n");
    }
}

// ---- against a scripted server at /dev/tolvane ----------------------------------

struct ServedRun {
    // Set when the private namespace could not be made; the test is then skipped.
    bool skipped = false;
    // Holds the isolated process's payload, used as the reason when the run is skipped or fails.
    std::string why;
    int status = -1;
    std::string out;
    std::string received; // every byte the tool sent
};

// In a private mount namespace, with a fresh tmpfs on /dev, a server listens
// at /dev/tolvane, reads the request, sends `answer` and closes.
ServedRun runServed(const std::string &tool, const std::vector<std::string> &args, const std::string &answer)
{
    // The string the lambda returns comes back as `iso.payload`; on success it holds the tool's
    // status, its output and the received bytes, packed in that order.
    peer::Isolated iso = peer::isolated(CLONE_NEWNS, [&]() {
        std::string packed;
        // A fresh tmpfs on /dev inside the private mount namespace lets the server bind
        // /dev/tolvane without touching the host's /dev, and the tool, forked from here, sees the
        // same mount.
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            return "tmpfs on /dev: "s + std::strerror(errno);
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/tolvane");
        // Binding fails if the path already exists; the new tmpfs is empty, so it does not.
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 5) != 0)
            return "listen at /dev/tolvane: "s + std::strerror(errno);

        // The tool runs in a child of its own; this process is the server.
        ToolRun result;
        // Carries the tool's packed status and output from the child back to this process.
        int done[2];
        if (pipe(done) != 0)
            return "pipe"s;
        pid_t pid = fork();
        if (pid == 0) {
            close(done[0]);
            // The child runs the tool through runTool, which forks once more for the exec.
            ToolRun r = runTool(tool, args);
            std::string msg;
            peer::pack(msg, std::to_string(r.status));
            peer::pack(msg, r.out);
            (void)!write(done[1], msg.data(), msg.size());
            // _exit keeps the forked copy from running the test program's exit handlers.
            _exit(0);
        }
        close(done[1]);

        std::string received;
        pollfd pfd{listener, POLLIN, 0};
        // The server must answer before the child's result is read, because the tool blocks on the
        // answer and the child only writes once the tool has exited.
        if (poll(&pfd, 1, 5000) == 1) {
            int c = accept(listener, nullptr, nullptr);
            char buf[512];
            ssize_t n;
            // Reads at most 313 bytes, the length the tests expect of one whole request: the 0x15
            // byte and the record, as wireOf builds it.
            while (received.size() < 313 && (n = read(c, buf, 313 - received.size())) > 0)
                received.append(buf, static_cast<std::size_t>(n));
            // The answer is sent whatever arrived; MSG_NOSIGNAL turns a tool that already closed
            // into an error return instead of a SIGPIPE.
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
        std::string msg;
        char buf[4096];
        ssize_t n;
        // Reads until the child exits and its write end closes.
        while ((n = read(done[0], buf, sizeof buf)) > 0)
            msg.append(buf, static_cast<std::size_t>(n));
        waitpid(pid, nullptr, 0);
        close(listener);
        // The received bytes are appended after the child's status and output, matching the unpack
        // order below.
        packed += msg;
        peer::pack(packed, received);
        return packed;
    });
    ServedRun r;
    r.skipped = iso.skipped;
    r.why = iso.payload;
    // A skipped run, or an isolated process that did not exit with 0, leaves status at -1;
    // SERVED_OR_SKIP then fails and shows `why`.
    if (iso.skipped || !WIFEXITED(iso.status) || WEXITSTATUS(iso.status) != 0)
        return r;
    std::size_t pos = 0;
    std::string status = peer::unpack(iso.payload, pos);
    // An empty first field means no tool result came back, so status stays -1.
    if (status.empty())
        return r;
    r.status = std::stoi(status);
    r.out = peer::unpack(iso.payload, pos);
    r.received = peer::unpack(iso.payload, pos);
    return r;
}

// Skips the test when no namespace could be made; otherwise it fails at once if no tool status
// came back. The do-while makes it one statement.
#define SERVED_OR_SKIP(run)                                                                                  \
    do {                                                                                                     \
        if ((run).skipped)                                                                                   \
            GTEST_SKIP() << "needs a private mount namespace: " << (run).why;                                \
        ASSERT_NE((run).status, -1) << (run).why;                                                            \
    } while (0)

// An answer the tools print as "ETA for a finished transaction: 25".
const std::string eta25 = "\x0e"s + "25" + "\0\x03"s;

std::string finished(char code, const std::string &text)
{
    // Builds a 0x0f byte and then a 128-byte block: the code at 0, the text from 1, NUL padding
    // and 0x03 at 127. For 'S' and "Approved 406523" the text fills bytes 1 to 15, giving 129
    // bytes in all.
    std::string block(128, '\0');
    block[0] = code;
    block.replace(1, text.size(), text);
    block[127] = 3;
    return "\x0f"s + block;
}

transaction cleared(COMMAND cmd)
{
    transaction t;
    // memset also zeroes the padding bytes, which wireOf sends and the tests compare raw.
    std::memset(&t, 0, sizeof t);
    t.command = cmd;
    return t;
}

std::string wireOf(const transaction &t)
{
    // The expected request: 0x15, then the record's bytes in this host's layout.
    return "\x15"s + std::string(reinterpret_cast<const char *>(&t), sizeof t);
}

TEST(Tools, RecordsEachToolSendsAndTheApprovedOutput)
{
    // The rebate tool is expected to send CMD_REFUND, the same command as refund.
    transaction reserve = cleared(CMD_RESERVE), rebate = cleared(CMD_REFUND), addrcheck = cleared(CMD_ADDRCHECK_ZIP),
                refund = cleared(CMD_REFUND), vouch = cleared(CMD_VOUCH), level5 = cleared(CMD_BATCHSUM),
                levelNone = cleared(CMD_BATCHSUM), settle = cleared(CMD_SETTLE);
    for (transaction *t : {&reserve, &rebate, &addrcheck, &refund, &vouch, &level5, &levelNone, &settle})
        std::strcpy(t->merchant, "dralo");
    for (transaction *t : {&reserve, &rebate, &addrcheck, &refund, &vouch}) {
        // The card number goes out as typed, spaces included, and "15.99" goes out as "1599".
        std::strcpy(t->cardnum, "4111 1111 1111 1111");
        std::strcpy(t->expiry, "1299");
        std::strcpy(t->amount, "1599");
        t->ctype = ccard_type_visa;
    }
    reserve.ctype = 0;                                     // a reserve is not classified
    std::memcpy(reserve.auth, "ABCDEFGHIJKLMNOP", 16);    // 16 of 20 characters, no NUL
    std::strcpy(rebate.auth, "123654");
    std::strcpy(addrcheck.zip, "12345");
    // Only the first character of the level argument "57" is sent; the empty level argument leaves
    // the field zero.
    level5.host_total_level = '5';
    std::strcpy(settle.merchant, "Dralo");                 // as typed: no case change

    const std::string card = "4111 1111 1111 1111";
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        const transaction &sent;
    } cases[] = {
        {"reserve", {"dralo", card, "1299", "15.99", "ABCDEFGHIJKLMNOPQRST", "ignored"}, reserve},
        {"rebate", {"dralo", card, "1299", "15.99", "123654"}, rebate},
        {"addrcheck", {"dralo", card, "1299", "15.99", "12345"}, addrcheck},
        {"refund", {"dralo", card, "1299", "15.99"}, refund},
        {"vouch", {"dralo", card, "1299", "15.99"}, vouch},
        {"batchsum", {"dralo", "57"}, level5},
        {"batchsum", {"dralo", ""}, levelNone},
        {"settle", {"Dralo"}, settle},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        // Every tool gets the same ETA and approval, so all print the same lines and exit 0.
        ServedRun r = runServed(c.tool, c.args, eta25 + finished('S', "Approved 406523"));
        SERVED_OR_SKIP(r);
        EXPECT_EQ(r.received, wireOf(c.sent));
        EXPECT_EQ(r.out, "\nConnecting..\nETA for a finished transaction: 25\n"
                         "\nResult code:S(83), message:Approved 406523\n");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Tools, RefusalsAndOutcomesPrintTheirLinesAndStatus)
{
    // Shared start of the output when the request is refused; the reason line follows it.
    const std::string refused = "\nConnecting..\nRats, tolvTransmit failed.\nresponse.response=-1 \n";
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        std::string answer;
        std::string out;
        int status;
        bool sends;
    } cases[] = {
        {"refund", {"dralo", std::string(40, '4'), "1299", "15.99"}, eta25, refused + "response.data=Illegal card size\n", 1,
         false},
        {"vouch", {"dralo", "4111111111111111", "1299", "15.9"}, eta25, refused + "response.data=Invalid amount\n", 1, false},
        {"settle", {"nobody"}, "\x0c"s + "Invalid merchant or clearing house" + "\0\x03"s,
         refused + "response.data=Server has cancelled request: Invalid merchant or clearing house\n", 1, true},
        {"vouch", {"dralo", "4111111111111111", "1299", "15.99"}, eta25 + finished('F', "Declined"),
         "\nConnecting..\nETA for a finished transaction: 25\n\nResult code:F(70), message:Declined\n", 0, true},
        {"batchsum", {"dralo", "5"}, eta25 + "\x0c"s + "Received bad command" + "\0\x03"s,
         "\nConnecting..\nETA for a finished transaction: 25\nRats, tolvGetResult failed.\nresponse.response=-1 \n"
         "response.data=Received bad command\n",
         1, true},
        {"batchsum", {"dralo", "5"}, eta25,
         "\nConnecting..\nETA for a finished transaction: 25\nRats, tolvGetResult failed.\nresponse.response=-1 \n"
         "response.data=Server error\n",
         1, true},
    };
    // The first two cases are refused before anything is sent; a declined result ('F') still exits
    // 0, while a cancel answer, or an ETA followed by a closed socket, makes the tool exit 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        ServedRun r = runServed(c.tool, c.args, c.answer);
        SERVED_OR_SKIP(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        // A request that was sent arrives whole, all 313 bytes; one refused locally sends nothing.
        EXPECT_EQ(r.received.size(), c.sends ? 313u : 0u);
    }
}

// ---- showsums ----------------------------------------------------------------------

TEST(Showsums, PrintsTheFirst60BytesOrFails)
{
    peer::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    auto write = [&](const std::string &name, const std::string &bytes) {
        std::ofstream(dir.path + "/" + name, std::ios::binary) << bytes;
        return dir.path + "/" + name;
    };

    // Fills the first 15 int32 words with 100 to 114; this relies on the fields from
    // transaction_number onward being consecutive int32s.
    totals t{};
    int32_t *words = &t.transaction_number;
    for (int i = 0; i < 15; ++i)
        words[i] = 100 + i;
    // Overwrites the fourth word, so the output shows -550 where 103 would be; 106 appears
    // nowhere, so the seventh word is not printed.
    t.return_total = -550;
    std::string record(reinterpret_cast<const char *>(&t), sizeof t);

    const std::string zeros = "\ntransaction_number = 0\nbatch_number = 0\nreturn_count = 0\nreturn_total = 0\n"
                              "sale_count = 0\nsale_total = 0\nmastercard total = 0\nVisa total = 0\n"
                              "amex total = 0\ndiners total = 0\ndiscover total = 0\nenroute total = 0\n"
                              "jcb total = 0\nbankcard total = 0\n";
    const std::string values = "\ntransaction_number = 100\nbatch_number = 101\nreturn_count = 102\n"
                               "return_total = -550\nsale_count = 104\nsale_total = 105\nmastercard total = 107\n"
                               "Visa total = 108\namex total = 109\ndiners total = 110\ndiscover total = 111\n"
                               "enroute total = 112\njcb total = 113\nbankcard total = 114\n";
    // This file is never created.
    const std::string missing = dir.path + "/missing.dralo.totals";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{write("zero", std::string(60, '\0'))}, zeros, 0},
        {{write("longer", record + "\x01\x02\x03\x04 more")}, values, 0},
        {{write("short", std::string(59, '\0'))}, "read failed:file holds fewer than 60 bytes", 255},
        {{write("empty", "")}, "read failed:file holds fewer than 60 bytes", 255},
        {{missing}, "open " + missing + " failed:No such file or directory", 255},
        {{dir.path}, "read failed:Is a directory", 255},
        {{}, "showsums <file>\n", 255},
        {{missing, missing}, "showsums <file>\n", 255},
    };
    // Only the first 60 bytes count: extra bytes are ignored, and fewer, a missing file or a
    // directory give status 255 with a message that has no final newline.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        ToolRun r = runTool("showsums", c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

} // namespace
