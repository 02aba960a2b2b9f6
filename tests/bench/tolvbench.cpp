// tolvbench: pushes many transactions through the real daemon in a sandbox and
// reports the throughput and what it cost.
//
//   tolvbench [--devices N] [--transactions M] [--clients K] [--slow S] [--wait W]
//
// The daemon gets N devices of one protocol, each on a line played by tolvsim,
// and libtestplug as their plug-in. The transactions are refunds, which
// libtestplug does not dial for: every one still locks, opens and releases
// its line, calls the plug-in and is logged, but no modem dialogue or host
// time is in the figures. K clients (default 2 N) keep requests in flight on
// the local socket, each connection carrying one request as the protocol
// says; they are served from one thread, since a process that holds a sandbox
// may not start threads.
//
// With --slow S, 2 S hostile TCP clients run beside them the whole time: S
// that take the greeting and never send an ident, and S that send their
// ident and then half a record; each one connects again as soon as the
// server drops it.
//
// With --wait W, before the transactions, the program holds the merchant's
// files (flock on its success log) as another program may, and sends each
// device a void of the merchant, which waits for them at its check; for W
// seconds of that wait it measures the devices' CPU time and wake-ups
// (voluntary context switches), then lets go.
//
// Reported: transactions per second (wall clock, first send to last outcome),
// the longest wait of a client (from its connect to its estimated wait, and
// to its outcome),
// the CPU time (user + system) per transaction of the daemon and of all the
// device processes together, and the peak resident memory (VmHWM) of the
// daemon and of the largest device process. Nothing is left behind: the
// sandbox goes with the program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Sandbox.h"
#include "records.h"

using namespace tolvtest;

namespace {

struct Options {
    int devices = 4;
    int transactions = 200;
    int clients = 0;
    int slow = 0;
    int wait = 0;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: tolvbench [--devices N] [--transactions M] [--clients K] [--slow S] [--wait W]\n");
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        int v = std::atoi(argv[++i]);
        if (v < 0 || (v == 0 && a != "--slow" && a != "--wait"))
            usage();
        if (a == "--devices")
            o.devices = v;
        else if (a == "--transactions")
            o.transactions = v;
        else if (a == "--clients")
            o.clients = v;
        else if (a == "--slow")
            o.slow = v;
        else if (a == "--wait")
            o.wait = v;
        else
            usage();
    }
    if (o.clients == 0)
        o.clients = 2 * o.devices;
    return o;
}

// User + system time of a process of the sandbox, in clock ticks.
long long cpuTicks(Sandbox &sb, int pid)
{
    std::string stat = sb.readProc(pid, "stat").value_or("");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)  // state .. cmajflt: fields 3 to 13
        fields >> skip;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// CPU time a process has run, in nanoseconds (its schedstat: finer than the
// clock ticks of its stat), and its voluntary context switches: how often it
// went to sleep, a wake-up each.
long long cpuNanos(Sandbox &sb, int pid)
{
    long long ns = -1;
    std::istringstream(sb.readProc(pid, "schedstat").value_or("")) >> ns;
    return ns >= 0 ? ns : cpuTicks(sb, pid) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

long long wakeUps(Sandbox &sb, int pid)
{
    std::istringstream status(sb.readProc(pid, "status").value_or(""));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::atoll(line.c_str() + 24);
    return 0;
}

long peakKiB(Sandbox &sb, int pid)
{
    std::istringstream status(sb.readProc(pid, "status").value_or(""));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// One connection carrying one request: sent, then read until the server
// closes it after the outcome.
struct Connection {
    int fd = -1;
    std::string got;
    std::chrono::steady_clock::time_point opened;
    double etaSeconds = -1;  // from the connect to the estimated wait
};

const int kPort = 7447;
const char *const kGreeting = "TOLV-1.0-TOLV-1.0-Version 1.0 Jun 5/96\n";

// A hostile TCP client: silent after the greeting, or stopping half way
// through its record. It connects again whenever the server drops it.
struct SlowClient {
    bool half = false;
    int fd = -1;
    std::string got;
    int drops = 0;
};

void connectSlow(SlowClient &s)
{
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    s.got.clear();
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s.fd != -1 && connect(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1 && errno != EINPROGRESS) {
        close(s.fd);
        s.fd = -1;
    }
}

// Reads what the server sent a slow client; after the greeting a half-sender
// sends its ident and the first 100 bytes of a record. A dropped one connects
// again.
void serveSlow(SlowClient &s, const transaction &t)
{
    char buf[256];
    ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        bool greeted = s.got.size() < 39 && s.got.size() + n >= 39;
        s.got.append(buf, static_cast<std::size_t>(n));
        if (greeted && s.half) {
            std::string bytes = kGreeting + std::string(1, static_cast<char>(LIB_TRANSMIT)) +
                                std::string(reinterpret_cast<const char *>(&t), 100);
            (void)!send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        return;
    }
    if (n == -1 && (errno == EAGAIN || errno == EINTR))
        return;
    close(s.fd);
    ++s.drops;
    connectSlow(s);
}

bool openAndSend(Connection &c, const transaction &t)
{
    c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/tolvane");
    if (c.fd == -1 || connect(c.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1)
        return false;
    char buf[1 + sizeof t];
    buf[0] = LIB_TRANSMIT;
    std::memcpy(buf + 1, &t, sizeof t);
    c.got.clear();
    c.opened = std::chrono::steady_clock::now();
    c.etaSeconds = -1;
    return send(c.fd, buf, sizeof buf, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof buf);
}

// The outcome after the estimated wait: SRV_FINISHED and the block's code.
char outcome(const std::string &got)
{
    auto eta = got.find(std::string("\0\3", 2));
    if (got.empty() || got[0] != SRV_ETA_RESULT || eta == std::string::npos)
        return '?';
    std::string rest = got.substr(eta + 2);
    if (rest.size() == 129 && rest[0] == SRV_FINISHED)
        return rest[1];
    return rest.empty() ? '?' : 'C';
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    Sandbox sb;
    const std::string user = "tolvane", work = "/tmp/tolv";
    sb.addUser(user);
    sb.makeDir(work, 0755, user);
    sb.makeDir("/usr/spool/uucp", 0755, user);
    sb.addService(7447);

    std::ifstream plug(std::string(TOLV_LIB_DIR) + "/libtestplug.so.1", std::ios::binary);
    std::string plugBytes((std::istreambuf_iterator<char>(plug)), {});
    if (plugBytes.empty()) {
        std::fprintf(stderr, "tolvbench: %s/libtestplug.so.1 is missing; build target testplug\n", TOLV_LIB_DIR);
        return 1;
    }
    sb.writeFile("/usr/lib/libtp.so.1", plugBytes, 0755);

    std::string conf = "<global>\nuser = " + user + "\ngroup = " + user + "\nworking dir = " + work +
                       "\n</global>\n<merchant bench>\ninput method = tool\nclearing protocol = tp\n"
                       "merchant number = 1\n</merchant>\n";
    std::vector<int> sims;
    for (int i = 0; i < o.devices; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "ttyB%02d", i);
        conf += std::string("<device ") + name + ">\nprotocol = tp\nredial = 1\nnumber = 1\nconnect time = 5\n"
                "speed = 9600\ninit = ATZ\n</device>\n";
        std::string out = std::string("/tmp/sim-") + name;
        sims.push_back(sb.spawn({Sandbox::binDir() + "/tolvsim", "--link", std::string("/dev/") + name, "--host",
                                 "kiv", "--owner", user},
                                {}, out));
        for (int w = 0; w < 200 && sb.readFile(out).value_or("").find("ready") == std::string::npos; ++w)
            usleep(25000);
    }
    sb.writeConfig(conf);
    DaemonStart start = sb.startDaemon();
    if (start.pid <= 0) {
        std::fprintf(stderr, "tolvbench: the daemon did not start\n");
        return 1;
    }
    int daemon = start.pid;
    // The device processes have set up once each has logged its SQL choice.
    const std::string ready = "tp.Database != true. No SQL logging for this protocol.";
    for (int w = 0; w < 400 && sb.countLog(ready) < o.devices; ++w)
        usleep(25000);
    std::vector<int> devices;
    for (const LogLine &line : sb.logLines())
        if (line.message == ready)
            devices.push_back(line.pid);
    if (static_cast<int>(devices.size()) != o.devices) {
        std::fprintf(stderr, "tolvbench: only %zu of %d devices started\n", devices.size(), o.devices);
        sb.stopDaemon(SIGTERM, 10s, daemon);
        return 1;
    }

    // Devices waiting behind a lock another program holds: what the wait costs.
    if (o.wait > 0) {
        const std::string success = work + "/bench.tp.success";
        int holder = open(success.c_str(), O_RDWR | O_CLOEXEC);
        if (holder == -1 || flock(holder, LOCK_EX) == -1) {
            std::fprintf(stderr, "tolvbench: cannot lock %s\n", success.c_str());
            sb.stopDaemon(SIGTERM, 10s, daemon);
            return 1;
        }
        transaction v;
        std::memset(&v, 0, sizeof v);
        std::strcpy(v.merchant, "bench");
        v.command = CMD_VOID;
        std::strcpy(v.position, "0");
        std::vector<Connection> voids(static_cast<std::size_t>(o.devices));
        for (Connection &c : voids)
            openAndSend(c, v);
        const std::string checking = "Checking voids before dialing";
        for (int w = 0; w < 1200 && sb.countLog(checking) < o.devices; ++w)
            usleep(25000);
        int waiting = sb.countLog(checking);
        usleep(500000);  // into the wait
        long long nanos = 0, wakes = 0;
        for (int pid : devices)
            nanos -= cpuNanos(sb, pid), wakes -= wakeUps(sb, pid);
        auto from = std::chrono::steady_clock::now();
        sleep(static_cast<unsigned>(o.wait));
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        for (int pid : devices)
            nanos += cpuNanos(sb, pid), wakes += wakeUps(sb, pid);
        close(holder);
        // The voids, let go, find nothing to void; their outcomes are read and dropped.
        for (Connection &c : voids) {
            char buf[512];
            for (pollfd p{c.fd, POLLIN, 0}; c.fd != -1 && poll(&p, 1, 30000) == 1 && read(c.fd, buf, sizeof buf) > 0;) {
            }
            if (c.fd != -1)
                close(c.fd);
        }
        std::printf("waiting behind a held lock: %d of %d devices for %.1f s, CPU %.3f ms a second each, %.1f "
                    "wake-ups a second each\n",
                    waiting, o.devices, waited, nanos / 1e6 / waited / std::max(o.devices, 1),
                    wakes / waited / std::max(o.devices, 1));
    }

    long long daemonBefore = cpuTicks(sb, daemon), devicesBefore = 0;
    for (int pid : devices)
        devicesBefore += cpuTicks(sb, pid);

    transaction t;
    std::memset(&t, 0, sizeof t);
    std::strcpy(t.merchant, "bench");
    t.command = CMD_REFUND;
    std::strcpy(t.cardnum, "4111111111111111");
    std::strcpy(t.expiry, "1229");
    std::strcpy(t.amount, "100");
    t.ctype = ccard_type_visa;

    std::vector<SlowClient> slow(static_cast<std::size_t>(2 * o.slow));
    for (std::size_t i = 0; i < slow.size(); ++i) {
        slow[i].half = i % 2 == 1;
        connectSlow(slow[i]);
    }
    // Let the slow clients take their places before the measured ones come.
    usleep(o.slow ? 200000 : 0);

    std::vector<Connection> conns(static_cast<std::size_t>(o.clients));
    int sent = 0, done = 0;
    double longestEta = 0, longestWait = 0;
    std::map<char, int> outcomes;
    auto begin = std::chrono::steady_clock::now();
    const int limitSeconds = 60 + o.transactions / 5;
    auto limit = begin + std::chrono::seconds(limitSeconds);
    while (done < o.transactions && std::chrono::steady_clock::now() < limit) {
        std::vector<pollfd> fds;
        for (Connection &c : conns) {
            if (c.fd == -1 && sent < o.transactions) {
                ++sent;
                if (!openAndSend(c, t)) {
                    ++outcomes['!'];
                    ++done;
                    if (c.fd != -1)
                        close(c.fd);
                    c.fd = -1;
                    continue;
                }
            }
            if (c.fd != -1)
                fds.push_back({c.fd, POLLIN, 0});
        }
        if (fds.empty())
            break;
        std::size_t measured = fds.size();
        for (SlowClient &s : slow)
            if (s.fd != -1)
                fds.push_back({s.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        for (std::size_t i = measured; i < fds.size(); ++i)
            if (fds[i].revents)
                for (SlowClient &s : slow)
                    if (s.fd == fds[i].fd) {
                        serveSlow(s, t);
                        break;
                    }
        fds.resize(measured);
        for (Connection &c : conns) {
            if (c.fd == -1)
                continue;
            bool ready = false;
            for (const pollfd &p : fds)
                if (p.fd == c.fd && (p.revents & (POLLIN | POLLHUP | POLLERR)))
                    ready = true;
            if (!ready)
                continue;
            char buf[512];
            ssize_t n = read(c.fd, buf, sizeof buf);
            double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - c.opened).count();
            if (n > 0) {
                c.got.append(buf, static_cast<std::size_t>(n));
                if (c.etaSeconds < 0 && c.got.find(std::string("\0\3", 2)) != std::string::npos) {
                    c.etaSeconds = since;
                    longestEta = std::max(longestEta, since);
                }
                continue;
            }
            longestWait = std::max(longestWait, since);
            ++outcomes[outcome(c.got)];
            ++done;
            close(c.fd);
            c.fd = -1;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    long long daemonTicks = cpuTicks(sb, daemon) - daemonBefore, deviceTicks = -devicesBefore;
    long deviceKiB = 0;
    for (int pid : devices) {
        deviceTicks += cpuTicks(sb, pid);
        deviceKiB = std::max(deviceKiB, peakKiB(sb, pid));
    }
    long daemonKiB = peakKiB(sb, daemon);
    double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (Connection &c : conns)
        if (c.fd != -1)
            close(c.fd);
    int slowDrops = 0;
    for (SlowClient &s : slow) {
        slowDrops += s.drops;
        if (s.fd != -1)
            close(s.fd);
    }

    sb.stopDaemon(SIGTERM, 10s, daemon);
    for (int pid : sims) {
        sb.signal(pid, SIGTERM);
        sb.waitExit(pid, 5s);
    }

    int approved = outcomes['S'];
    std::printf("devices %d, clients %d, transactions %d (approved %d, other %d)\n", o.devices, o.clients, done,
                approved, done - approved);
    // The figures below then cover only the transactions done.
    if (done < o.transactions)
        std::printf("stopped short at the time limit of %d s: %d of %d transactions not done (%d in flight, %d "
                    "never sent)\n",
                    limitSeconds, o.transactions - done, o.transactions, sent - done, o.transactions - sent);
    std::printf("wall time %.2f s, %.1f transactions/s\n", seconds, done / seconds);
    std::printf("longest wait of a client: %.2f s for the estimated wait, %.2f s for the outcome\n", longestEta,
                longestWait);
    if (o.slow)
        std::printf("slow clients beside them: %d silent, %d half-sent, dropped and reconnected %d times\n", o.slow,
                    o.slow, slowDrops);
    std::printf("CPU per transaction: daemon %.3f ms, devices %.3f ms (clock tick %.0f ms)\n",
                1000.0 * daemonTicks * tick / std::max(done, 1), 1000.0 * deviceTicks * tick / std::max(done, 1),
                1000.0 * tick);
    std::printf("peak memory: daemon %ld KiB, largest device %ld KiB\n", daemonKiB, deviceKiB);
    return approved == o.transactions ? 0 : 1;
}
