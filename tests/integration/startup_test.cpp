// The daemon's set-up with the real binary: the configuration checks in their
// order, the listeners, the group and user switch, the sequence counter, and a
// restart right after TCP clients were served.
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/sem.h>

#include "GlobalIPC.h"
#include "ServerFixture.h"

using namespace tolvtest;

namespace {

const char *const kNumFile = "/etc/tolvane.num";
const char *const kPidFile = "/var/run/tolvane.pid";

// A global section without the key `skip`.
std::string globalWithout(const std::string &skip)
{
    std::string text = "<global>\n";
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"working dir", kWork},
                                     {"user", kUser},
                                     {"group", kUser}})
        if (key != skip)
            text += key + " = " + value + "\n";
    return text + "</global>\n";
}

// A section of `type` named `name` holding the first `count` of `keys` (all
// when count is -1) after the `common` lines.
std::string section(const std::string &type, const std::string &name, const std::string &common,
                    const std::vector<std::string> &keys, int count = -1)
{
    std::string text = "<" + type + " " + name + ">\n" + common;
    for (int i = 0; i < static_cast<int>(keys.size()) && (count < 0 || i < count); ++i)
        text += keys[i] + " = 1\n";
    return text + "</" + type + ">\n";
}

struct CheckCase {
    std::string what;
    std::string conf;
    std::string failure;                      // the text of "Caught(main): %s"
    std::vector<std::string> before = {};     // lines logged between "Started." and the report
    std::function<void(Sandbox &)> prepare = {};
};

// Connections in TIME_WAIT whose local end is the service port (the test
// process shares the sandbox's network namespace).
int timeWaitOnPort()
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char port[8];
    std::snprintf(port, sizeof port, "%04X", kPort);
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.substr(local.find(':') + 1) == port && state == "06")
            ++count;
    }
    return count;
}

// The group id of a group of the sandbox.
std::string groupId(Sandbox &sb, const std::string &name)
{
    std::istringstream in(sb.readFile("/etc/group").value_or(""));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) {
            auto from = line.find(':', name.size() + 1) + 1;
            return line.substr(from, line.find(':', from) - from);
        }
    return "";
}

class StartupTest : public ServerTest {
protected:
    // Runs one daemon on `c` and checks that it reports the failure and ends
    // cleanly, before the counter existed.
    void expectFailure(const CheckCase &c)
    {
        SCOPED_TRACE(c.what);
        sandbox().writeFile(kNumFile, "500\n", 0640);
        if (c.prepare)
            c.prepare(sandbox());
        sandbox().writeConfig(c.conf);
        DaemonStart start = sandbox().startDaemon();
        ASSERT_GT(start.pid, 0);
        auto status = sandbox().waitExit(start.pid);
        ASSERT_TRUE(status.has_value()) << "the daemon did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

        std::vector<std::string> expected = {"Started."};
        expected.insert(expected.end(), c.before.begin(), c.before.end());
        expected.push_back("Caught(main): " + c.failure);
        expected.push_back("Ended.");
        EXPECT_EQ(sandbox().messages(start.pid), expected);

        EXPECT_FALSE(sandbox().exists(kPidFile));
        EXPECT_EQ(sandbox().readFile(kNumFile).value_or("(none)"), "500\n") << "the counter file was rewritten";
        EXPECT_EQ(sandbox().ipcObjects(), std::vector<std::string>{});
    }

    std::string full() { return global() + merchant("shop") + device("ttyA"); }
};

TEST_F(StartupTest, ConfigurationChecksReportTheFirstFailure)
{
    const std::string g = global(), m = merchant("shop"), d = device("ttyA");
    const std::string merchantCommon = "input method = tool\nclearing protocol = ";
    auto withLimit = [&](const std::string &seconds) {
        return g.substr(0, g.rfind("</global>")) + "batch close limit = " + seconds + "\n</global>\n";
    };
    // A key no check asks for, so that a section lacking every required key still is one.
    const std::string label = "label = 1\n";
    const std::vector<std::string> deviceKeys = {"redial", "number", "connect time", "speed", "init", "protocol"};
    const std::vector<std::string> deviceSuffixes = {" 'Redial' missing", " 'Number' missing",
                                                     " 'Connect Time' missing", " 'Speed' missing",
                                                     " 'Init' missing", " 'Protocol' missing"};
    struct Protocol {
        std::string name;
        std::vector<std::string> keys, suffixes;
    };
    const Protocol protocols[] = {
        {"calvora",
         {"qual code", "state code", "country code", "category code", "serial number", "zip code"},
         {" 'Qual Code' missing", " 'State Code' missing", " 'Country Code' missing", " 'Category Code' missing",
          " 'Serial Number' missing", " 'Zip Code' missing"}},
        {"kiv",
         {"store number", "kiv number", "vouch merchant number"},
         {" 'Store Number' missing", " 'KIV Number' missing", " 'Vouch Merchant Number' missing"}},
        {"vesk", {"serial number", "language"}, {" 'Serial Number' missing", " 'Language' missing"}},
    };

    std::vector<CheckCase> cases = {
        {"nothing at all: the merchants come first", "# empty\n", "No merchant section"},
        {"no global section", m + d, "No Global section"},
        {"no device section", g + m, "No device section"},
        {"no working dir", globalWithout("working dir") + m + d, "Missing global 'Working Dir' option"},
        {"no user", globalWithout("user") + m + d, "Missing global 'User' option"},
        {"no group", globalWithout("group") + m + d, "Missing global 'Group' option"},
        {"no input method", g + "<merchant shop>\nclearing protocol = testp\nmerchant number = 1\n</merchant>\n" + d,
         "shop 'input method' missing"},
        {"neither protocol nor number: only the first is named",
         g + "<merchant Shop>\ninput method = tool\n</merchant>\n" + d, "shop 'clearing protocol' missing"},
        {"no merchant number", g + "<merchant shop>\ninput method = tool\nclearing protocol = testp\n</merchant>\n" + d,
         "shop 'Merchant Number' missing"},
        {"a section without a key is no merchant", g + "<merchant shop>\n</merchant>\n" + d, "No merchant section"},
        {"merchants in byte order",
         g + "<merchant beta>\nlabel = b\n</merchant>\n<merchant alpha>\nlabel = a\n</merchant>\n" + d,
         "alpha 'input method' missing"},
        {"a protocol named with other case gets no further checks",
         g + merchant("shop", "Calvora") + section("device", "ttyA", label, deviceKeys, 0),
         "ttyA 'Redial' missing"},
        {"a device key present with an empty value passes",
         g + m + section("device", "ttyA", "redial = ;\n", {"number", "connect time", "speed", "init"}),
         "ttyA 'Protocol' missing"},
        // A file whose sections do not close is refused as a whole, before any
        // other check, naming its line.
        {"a merchant without its end tag, followed by another",
         g + "<merchant cafe>\ninput method = tool\nclearing protocol = testp\nmerchant number = 1\n" +
             merchant("books") + d,
         "Config file /etc/tolvane.conf line 10: merchant books opens inside merchant cafe (line 6); "
         "end that with </merchant> first"},
        {"a device closed with the merchant's end tag",
         d.substr(0, d.size() - std::string("</device>\n").size()) + "</merchant>\n" + g + m,
         "Config file /etc/tolvane.conf line 8: </merchant> cannot close device ttyA (line 1); "
         "only </device> alone on its line does"},
        // Sections of one name fill one entry, but must not disagree.
        {"a merchant section copied under the name of another",
         g + m + "<merchant Shop>\nmerchant number = 2\n</merchant>\n" + d,
         "Config file /etc/tolvane.conf line 12: 'merchant number' of merchant shop differs from line 9"},
        {"a line's device section written twice", g + m + d + "<device ttyA>\nspeed = 2400\n</device>\n",
         "Config file /etc/tolvane.conf line 20: 'speed' of device ttyA differs from line 16"},
        {"sections of one name that agree fill one entry",
         g + m + "<merchant SHOP>\nclearing protocol = testp\nlabel = 1\n</merchant>\n" +
             "<device ttyA>\nprotocol = testp\nredial = 1\nnumber = 5551234\n</device>\n"
             "<device ttyA>\nredial = 1\nconnect time = 5\nspeed = 9600\n</device>\n",
         "ttyA 'Init' missing"},
        {"devices in byte order, case kept",
         g + m + section("device", "ttyb", label, deviceKeys, 0) + section("device", "ttyB", "", deviceKeys, 4),
         "ttyB 'Init' missing"},
        // A line the reader would not take whole is refused, naming it.
        {"a merchant name the reader would drop",
         g + m + "<merchant shop_1>\ninput method = tool\nclearing protocol = testp\nmerchant number = 2\n</merchant>\n" +
             d,
         "Config file /etc/tolvane.conf line 11: <merchant shop_1> opens no section: a section's tag is <global> or "
         "<type name>, both words of letters and digits only"},
        {"a tag a merchant to one pass and a device to the other",
         g + m + "<merchantdevice shop2>\nprotocol = testp\n</merchant>\n" + d,
         "Config file /etc/tolvane.conf line 11: <merchantdevice shop2> opens no section: its type word must hold "
         "either merchant or device"},
        {"a value with a word the reader would drop",
         g + "<merchant shop>\ninput method = tool\nclearing protocol = testp\nmerchant number = 1 999\n</merchant>\n" +
             d,
         "Config file /etc/tolvane.conf line 9: 'merchant number' of merchant shop would be read as '1', not "
         "'1 999': a value is one word of letters, digits, '.' and '/'"},
        // A batch close limit no close of a device's protocol could keep.
        {"a batch close limit a vesk close cannot keep", withLimit("100") + m + device("ttyA", "vesk"),
         "Global 'batch close limit' of 100 seconds is too short for a vesk batch close (device ttyA): give at "
         "least 101, since its record 81 goes only while 100 seconds are left"},
        {"a batch close limit a calvora close cannot keep", withLimit("80") + m + device("ttyA", "calvora"),
         "Global 'batch close limit' of 80 seconds is too short for a calvora batch close (device ttyA): give at "
         "least 81, since its last 70 record goes only while 80 seconds are left"},
        {"a batch close limit long enough for calvora, not for vesk",
         withLimit("81") + m + device("ttyA", "calvora") + device("ttyB", "vesk"),
         "Global 'batch close limit' of 81 seconds is too short for a vesk batch close (device ttyB): give at "
         "least 101, since its record 81 goes only while 100 seconds are left"},
    };
    for (const Protocol &p : protocols)
        for (std::size_t i = 0; i < p.keys.size(); ++i)
            cases.push_back({p.name + " without " + p.keys[i],
                             g + section("merchant", "shop", merchantCommon + p.name + "\nmerchant number = 1\n", p.keys,
                                         static_cast<int>(i)) +
                                 d,
                             "shop" + p.suffixes[i]});
    for (std::size_t i = 0; i < deviceKeys.size(); ++i)
        cases.push_back({"device without " + deviceKeys[i],
                         g + m + section("device", "ttyA", label, deviceKeys, static_cast<int>(i)),
                         "ttyA" + deviceSuffixes[i]});

    for (const CheckCase &c : cases)
        expectFailure(c);
}

TEST_F(StartupTest, MalformedCounterFileIsReportedBeforeTheSections)
{
    sandbox().writeFile(kNumFile, "12x\n", 0640);
    sandbox().writeConfig("# empty\n");
    DaemonStart start = sandbox().startDaemon();
    ASSERT_GT(start.pid, 0);
    ASSERT_TRUE(sandbox().waitExit(start.pid).has_value());
    EXPECT_EQ(sandbox().messages(start.pid),
              (std::vector<std::string>{"Started.", "Caught(main): /etc/tolvane.num has non-digit characters in it",
                                        "Ended."}));
    EXPECT_EQ(sandbox().readFile(kNumFile).value_or(""), "12x\n");
}

TEST_F(StartupTest, ListenerGroupAndUserFailuresEndStartUp)
{
    const std::string services = sandbox().readFile("/etc/services").value_or("");
    installPlugin();
    int busy = -1;

    const std::vector<CheckCase> cases = {
        {"no service entry", full(), "Can not get \"tolvane\" service entry", {},
         [&](Sandbox &sb) {
             std::istringstream in(services);
             std::string line, kept;
             while (std::getline(in, line))
                 if (line.rfind("tolvane", 0) != 0)
                     kept += line + "\n";
             sb.writeFile("/etc/services", kept);
         }},
        {"port taken", full(), "can't bind to tolvane port: Address already in use", {},
         [&](Sandbox &sb) {
             sb.writeFile("/etc/services", services);
             busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             struct sockaddr_in addr {};
             addr.sin_family = AF_INET;
             addr.sin_port = htons(kPort);
             ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
             ASSERT_EQ(listen(busy, 1), 0);
         }},
        {"no such group", global(kUser, "nosuchgroup") + merchant("shop") + device("ttyA"),
         "No group 'nosuchgroup' (group= in tolvane.conf global section) available", {"unix_init()"},
         [&](Sandbox &) { close(busy); }},
        // A group whose id no process can take.
        {"group that cannot be set", global(kUser, "badgid") + merchant("shop") + device("ttyA"),
         "Couldn't change to group (badgid) uid (-1). (group = in tolvane.conf global section)",
         {"unix_init()", "setgid error"},
         [](Sandbox &sb) { sb.appendFile("/etc/group", "badgid:x:4294967295:\n"); }},
        {"no such user", global("nosuchuser", kUser) + merchant("shop") + device("ttyA"),
         "No user 'nosuchuser' available", {"unix_init()"}},
        {"user that cannot be set", global("baduid", kUser) + merchant("shop") + device("ttyA"),
         "Couldn't change to user (baduid) uid (-1). (user = in tolvane.conf global section)", {"unix_init()"},
         [](Sandbox &sb) { sb.appendFile("/etc/passwd", "baduid:x:4294967295:4294967295::/:/bin/false\n"); }},
    };
    for (const CheckCase &c : cases)
        expectFailure(c);
}

// A working directory the devices cannot use ends each of them with the file
// and the operation named, and then the daemon.
TEST_F(StartupTest, UnusableWorkingDirectoryIsNamed)
{
    installPlugin();
    const std::string dir = std::string(kWork) + "/work";
    struct Case {
        const char *what;
        mode_t mode;  // 0: missing
        const char *reason;
    };
    for (const Case &c : {Case{"missing", 0, "No such file or directory"},
                          Case{"root's", 0755, "Permission denied"}}) {
        SCOPED_TRACE(c.what);
        if (c.mode)
            sandbox().makeDir(dir, c.mode);
        std::string conf = global() + merchant("shop") + device("ttyA");
        conf.replace(conf.find(kWork), std::strlen(kWork), dir);
        sandbox().writeConfig(conf);
        DaemonStart start = sandbox().startDaemon();
        ASSERT_GT(start.pid, 0);
        ASSERT_TRUE(sandbox().waitExit(start.pid).has_value());
        EXPECT_EQ(sandbox().countLog("(tolv)Caught: Can't open " + dir + "/shop.testp.errors: " + c.reason), 1);
        EXPECT_EQ(sandbox().countLog("Caught(main): All output devices have stopped. Ending.", start.pid), 1);
    }
}

TEST_F(StartupTest, RunsWithRootAsRealUserAndDrawsUniqueNumbers)
{
    installPlugin();
    uid_t uid = sandbox().addUser(kUser);
    sandbox().writeFile(kNumFile, "500\n", 0640);
    // Every call waits at the gate, so both devices serve at once.
    script("shop", "hold g\napprove\n");
    int gateFd = gate("g");
    makeLine("ttyA");
    makeLine("ttyB");
    int pid = startServing(global() + merchant("shop") + device("ttyA") + device("ttyB"));
    ASSERT_GT(pid, 0);

    // Real user root; effective user, group and the only group the configured ones.
    std::string u = std::to_string(uid);
    Conn probe = Conn::local();  // answered only once the main loop runs
    probe.sendCode(LIB_ETA);
    EXPECT_EQ(probe.read(18).size(), 18u);
    EXPECT_EQ(statusField(pid, "Uid"), "0\t" + u + "\t0\t" + u);
    std::string g = groupId(sandbox(), kUser);
    ASSERT_NE(g, "");
    EXPECT_EQ(statusField(pid, "Gid"), g + "\t" + g + "\t" + g + "\t" + g);
    EXPECT_EQ(statusField(pid, "Groups"), g);

    // The local socket: a socket anyone may use.
    struct stat st {};
    ASSERT_EQ(lstat("/dev/tolvane", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // The counter's semaphore belongs to the configured user.
    int counterSets = 0;
    for (const std::string &object : sandbox().ipcObjects()) {
        if (object.rfind("sem: ", 0) != 0)
            continue;
        std::istringstream fields(object.substr(5));
        std::string key, id, perms, nsems, owner;
        fields >> key >> id >> perms >> nsems >> owner;
        EXPECT_EQ(perms, "600");
        EXPECT_EQ(owner, u);
        ++counterSets;
    }
    EXPECT_EQ(counterSets, 1);

    // Two requests held by the two devices at once, then a third: three
    // numbers drawn by two processes.
    Conn a = Conn::local(), b = Conn::local();
    a.transmit(request("shop", CMD_REFUND, "1"));
    EXPECT_EQ(a.reply(), etaReply(25));
    b.transmit(request("shop", CMD_REFUND, "2"));
    EXPECT_EQ(b.reply(), etaReply(25));
    ASSERT_GE(sandbox().waitForLog("testplug: shop C 1", 10s), 0);
    ASSERT_GE(sandbox().waitForLog("testplug: shop C 2", 10s), 0);
    ASSERT_EQ(write(gateFd, "xx", 2), 2);
    EXPECT_EQ(a.read(129, 10s).substr(0, 2), std::string(1, SRV_FINISHED) + "S");
    EXPECT_EQ(b.read(129, 10s).substr(0, 2), std::string(1, SRV_FINISHED) + "S");
    Conn c = Conn::local();
    c.transmit(request("shop", CMD_REFUND, "3"));
    EXPECT_EQ(c.reply(), etaReply(25));
    ASSERT_EQ(write(gateFd, "x", 1), 1);
    EXPECT_EQ(c.read(129, 10s).substr(0, 2), std::string(1, SRV_FINISHED) + "S");

    // Each record's last field is its number: 500, 501 and 502, once each,
    // from both devices.
    std::multiset<std::string> numbers;
    std::set<std::string> devices;
    for (const std::string &record : lines(std::string(kWork) + "/shop.testp.success")) {
        numbers.insert(record.substr(record.rfind(',') + 1));
        devices.insert(record.substr(0, record.find(',')));
    }
    EXPECT_EQ(numbers, (std::multiset<std::string>{"500", "501", "502"}));
    EXPECT_EQ(devices, (std::set<std::string>{"ttyA", "ttyB"}));

    // At shutdown the counter file holds the next number.
    auto status = sandbox().stopDaemon(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(sandbox().readFile(kNumFile).value_or(""), "503\n");
}

// A daemon killed outright saves nothing: the counter file must already lie
// ahead of every number it handed out, so the next daemon's numbers are new.
TEST_F(StartupTest, NumbersNeverRepeatAfterTheDaemonIsKilled)
{
    installPlugin();
    sandbox().writeFile(kNumFile, "500\n", 0640);
    makeLine("ttyA");
    const std::string conf = global() + merchant("shop") + device("ttyA");
    auto refund = [](const std::string &amount) {
        Conn c = Conn::local();
        c.transmit(request("shop", CMD_REFUND, amount));
        EXPECT_EQ(c.reply(), etaReply(25));
        EXPECT_EQ(c.read(129, 10s).substr(0, 2), std::string(1, SRV_FINISHED) + "S");
    };

    int first = startServing(conf);
    ASSERT_GT(first, 0);
    refund("1");
    refund("2");
    ASSERT_TRUE(sandbox().signal(first, SIGKILL));
    ASSERT_TRUE(sandbox().waitExit(first).has_value());
    // Its device finds the daemon gone and ends; what the daemon left in IPC
    // (its semaphore) is cleared by hand here, so the next start finds none.
    for (int i = 0; i < 400 && !sandbox().processes().empty(); ++i)
        usleep(25 * 1000);
    ASSERT_EQ(sandbox().processes().size(), 0u);
    for (const std::string &object : sandbox().ipcObjects())
        EXPECT_TRUE(sandbox().removeIpcObject(object)) << object;

    ASSERT_GT(startServing(conf), 0);
    refund("3");
    refund("4");

    // The last field of each record is its number: four records, four numbers,
    // those of the second daemon above those of the first.
    std::vector<long> numbers;
    for (const std::string &record : lines(std::string(kWork) + "/shop.testp.success"))
        numbers.push_back(std::stol(record.substr(record.rfind(',') + 1)));
    ASSERT_EQ(numbers.size(), 4u);
    EXPECT_EQ(numbers[0], 500);
    EXPECT_EQ(numbers[1], 501);
    EXPECT_GT(numbers[2], numbers[1]);
    EXPECT_EQ(numbers[3], numbers[2] + 1);
}

// A killed daemon cannot remove its IPC objects; the next start removes the
// semaphore it left, so kills do not pile sets up, and the new daemon counts
// and ends as usual.
TEST_F(StartupTest, AStartAfterKilledDaemonsFindsNoLeftoverSemaphore)
{
    installPlugin();
    sandbox().writeFile(kNumFile, "500\n", 0640);
    makeLine("ttyA");
    auto objects = [&](const char *kind) {
        int count = 0;
        for (const std::string &object : sandbox().ipcObjects())
            count += object.rfind(kind, 0) == 0;
        return count;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int pid = startServing(full());
        ASSERT_GT(pid, 0);
        Conn probe = Conn::local();  // answered only once the main loop runs
        probe.sendCode(LIB_ETA);
        ASSERT_EQ(probe.read(18).size(), 18u);
        EXPECT_EQ(objects("sem: "), 1);
        EXPECT_EQ(objects("shm: "), 2);  // the counter and the device's segment
        ASSERT_TRUE(sandbox().signal(pid, SIGKILL));
        ASSERT_TRUE(sandbox().waitExit(pid).has_value());
        for (int i = 0; i < 400 && !sandbox().processes().empty(); ++i)
            usleep(25 * 1000);
        ASSERT_EQ(sandbox().processes().size(), 0u);
        daemon_ = 0;
    }
    int pid = startServing(full());
    ASSERT_GT(pid, 0);
    Conn c = Conn::local();
    c.transmit(request("shop", CMD_REFUND, "100"));
    EXPECT_EQ(c.reply(), etaReply(25));
    EXPECT_EQ(c.read(129, 10s).substr(0, 2), std::string(1, SRV_FINISHED) + "S");
    EXPECT_EQ(objects("sem: "), 1);
    ASSERT_TRUE(sandbox().stopDaemon(SIGTERM, 10s, pid).has_value());
    daemon_ = 0;
    for (const std::string &message : sandbox().messages(pid))
        EXPECT_EQ(message.find("Error"), std::string::npos) << message;
    EXPECT_EQ(sandbox().ipcObjects(), std::vector<std::string>{});
}

// A second daemon with its own configuration, counter file, pid lock and
// network but this system's IPC (a chroot, a container sharing the host's IPC)
// starts beside a serving one. It is refused with its line, before it touches
// the serving daemon's semaphore set or local socket, and that one goes on
// serving refunds on both of its sockets.
TEST_F(StartupTest, ADaemonSharingOnlyTheIpcLeavesTheServingOneAlone)
{
    installPlugin();
    makeLine("ttyA");
    int first = startServing(full());
    ASSERT_GT(first, 0);
    auto refund = [](Conn c, const std::string &amount) {
        ASSERT_TRUE(c.ok());
        c.transmit(request("shop", CMD_REFUND, amount));
        EXPECT_EQ(c.reply(), etaReply(25));
        std::string outcome = c.read(129, 10s);
        EXPECT_EQ(outcome.substr(0, 2), std::string(1, SRV_FINISHED) + "S") << outcome;
    };
    refund(Conn::local(), "100");
    const int set = semget(GlobalIPC::semKey_, 0, 0);
    ASSERT_NE(set, -1) << std::strerror(errno);
    const std::vector<std::string> objects = sandbox().ipcObjects();

    // The second daemon's own files, put at the fixed paths in a mount
    // namespace of its own, with a fresh /run for its pid lock.
    const std::string own = "/tmp/tolv2";
    sandbox().makeDir(own, 0755, kUser);
    std::string conf = global() + merchant("shop2") + device("ttyB");
    conf.replace(conf.find(kWork), std::strlen(kWork), own);
    sandbox().writeFile(own + "/tolvane.conf", conf);
    sandbox().writeFile(own + "/tolvane.num", "9000\n", 0640);
    std::size_t from = sandbox().logCount();
    RunResult launcher = sandbox().run(
        {"unshare", "--mount", "--net", "sh", "-c",
         "mount -t tmpfs tolv2 /run && mount --bind \"$1/tolvane.conf\" /etc/tolvane.conf && "
         "mount --bind \"$1/tolvane.num\" /etc/tolvane.num && exec \"$0\"",
         Sandbox::binDir() + "/tolvane", own});
    ASSERT_EQ(launcher.exitCode, 0) << launcher.err;
    long started = sandbox().waitForLog("Started.", 10s, 0, from);
    ASSERT_GE(started, 0);
    int second = sandbox().logLines()[started].pid;
    ASSERT_NE(second, first);
    char refused[200];
    std::snprintf(refused, sizeof refused,
                  "Caught(main): semaphore set 0x746f6c76 (id %d) belongs to a running daemon that shares this "
                  "system's IPC; not started",
                  set);
    EXPECT_GE(sandbox().waitForLog(refused, 10s, second), 0);

    EXPECT_EQ(sandbox().ipcObjects(), objects);
    refund(Conn::tcpIdent(), "200");
    refund(Conn::local(), "300");
    EXPECT_EQ(lines(std::string(kWork) + "/shop.testp.success").size(), 3u);
    if (!sandbox().waitExit(second).has_value()) {
        ADD_FAILURE() << "the second daemon did not end";
        sandbox().stopDaemon(SIGTERM, 30s, second);
    }
    EXPECT_EQ(sandbox().messages(second), (std::vector<std::string>{"Started.", refused, "Ended."}));
    EXPECT_EQ(sandbox().readFile(own + "/tolvane.num").value_or(""), "9000\n");
}

TEST_F(StartupTest, StartsAgainAtOnceAfterServingTcpClients)
{
    installPlugin();
    int first = startServing(full());
    ASSERT_GT(first, 0);

    // Connections the server closes itself stay in TIME_WAIT on its port.
    for (int i = 0; i < 3; ++i) {
        Conn c = Conn::tcpIdent();
        c.sendCode(0);
        EXPECT_EQ(c.drain(3s), cancelReply("Illegal command"));
    }
    Conn refused = Conn::tcp();
    EXPECT_EQ(refused.read(39), kGreeting);
    refused.send("hello\n");
    EXPECT_TRUE(refused.closed());
    refused.close();

    ASSERT_TRUE(sandbox().stopDaemon(SIGTERM, 10s, first).has_value());
    EXPECT_GT(timeWaitOnPort(), 0) << "no connection of the server in TIME_WAIT";

    daemon_ = 0;
    int second = startServing(full());
    ASSERT_GT(second, 0);
    Conn again = Conn::tcp();
    EXPECT_EQ(again.read(39), kGreeting);
    for (const std::string &message : sandbox().messages(second))
        EXPECT_EQ(message.find("Caught(main)"), std::string::npos) << message;
    EXPECT_TRUE(sandbox().alive(second));
}

} // namespace

// A merchant whose clearing protocol no device serves is named at start, once;
// the daemon serves all the same.
TEST_F(StartupTest, MerchantsNoDeviceServesAreNamed)
{
    installPlugin();
    makeLine("ttyA");
    int pid = startServing(global() + merchant("books", "vsek") + merchant("cafe") + merchant("zoo", "Testp") +
                           device("ttyA"));
    ASSERT_GT(pid, 0);
    Conn probe = Conn::local();  // answered only once the main loop runs
    probe.sendCode(LIB_ETA);
    EXPECT_EQ(probe.read(18).size(), 18u);

    std::vector<std::string> named;
    for (const std::string &line : sandbox().messages(pid))
        if (line.rfind("Merchant ", 0) == 0)
            named.push_back(line);
    EXPECT_EQ(named, (std::vector<std::string>{"Merchant books: no device serves its clearing protocol 'vsek'",
                                               "Merchant zoo: no device serves its clearing protocol 'Testp'"}));
}
