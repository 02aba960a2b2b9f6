// Fixture of the device and routing tests: the real daemon in a sandbox, its
// device processes on lines played by tolvsim, the real plug-ins or
// libtestplug (copied under other protocol names where a test needs several),
// the real tools and a raw client that speaks the wire protocol byte by byte.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SandboxTest.h"
#include "records.h"

namespace tolvtest {

inline const char *const kWork = "/tmp/tolv";
inline const char *const kUser = "tolvane";

// One client connection to "/dev/tolvane", spoken byte by byte.
class RawClient {
public:
    struct Message {
        int code = -1;        // first byte: SRV_ETA_RESULT, SRV_CANCEL, SRV_FINISHED; -1 none
        int result = -1;      // SRV_FINISHED: the block's result code ('S', 'F')
        std::string text;     // ETA digits, cancel reason, or the block's reply text
        int last = -1;        // SRV_FINISHED: the block's last byte
        bool closed = false;  // the server closed the connection after it (or instead)
    };

    RawClient()
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/tolvane");
        if (fd_ == -1 || connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1) {
            ADD_FAILURE() << "cannot connect to /dev/tolvane: " << std::strerror(errno);
            if (fd_ != -1)
                ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    void close()
    {
        if (fd_ != -1)
            ::close(fd_);
        fd_ = -1;
    }

    // Sends LIB_TRANSMIT and the record; returns the first answer (the wait).
    Message transmit(const transaction &t, Millis limit = 5s) { return send(t) ? next(limit) : Message{}; }

    // Sends LIB_TRANSMIT and the record without waiting for an answer.
    bool send(const transaction &t)
    {
        return sendBytes(std::string(1, static_cast<char>(LIB_TRANSMIT)) +
                         std::string(reinterpret_cast<const char *>(&t), sizeof t));
    }

    // Sends the bytes as they are, without waiting for an answer.
    bool sendBytes(const std::string &bytes)
    {
        return fd_ != -1 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(bytes.size());
    }

    // The next n bytes from the server, or fewer when the limit passes first.
    std::string take(std::size_t n, Millis limit = 5s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        std::string got;
        char c;
        while (got.size() < n && byte(c, end))
            got += c;
        return got;
    }

    // The next message from the server.
    Message next(Millis limit = 20s)
    {
        Message m;
        auto end = std::chrono::steady_clock::now() + limit;
        char c;
        if (!byte(c, end))
            return m;
        m.code = static_cast<unsigned char>(c);
        if (m.code == SRV_FINISHED) {
            std::string block;
            while (block.size() < 128 && byte(c, end))
                block += c;
            if (block.size() == 128) {
                m.result = static_cast<unsigned char>(block[0]);
                m.text = std::string(block.c_str() + 1, strnlen(block.c_str() + 1, 126));
                m.last = static_cast<unsigned char>(block[127]);
            }
        } else {
            std::string body;
            while (byte(c, end)) {
                body += c;
                if (body.size() >= 2 && body[body.size() - 2] == 0 && body.back() == 3)
                    break;
            }
            m.text = std::string(body.c_str(), strnlen(body.c_str(), body.size()));
        }
        // The outcome ends the conversation; the wait does not.
        if (m.code != SRV_ETA_RESULT)
            m.closed = closedBy(end);
        return m;
    }

private:
    bool byte(char &c, std::chrono::steady_clock::time_point end)
    {
        for (;;) {
            auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()).count();
            struct pollfd p = {fd_, POLLIN, 0};
            if (fd_ == -1 || left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
                return false;
            ssize_t n = ::read(fd_, &c, 1);
            if (n == 1)
                return true;
            if (n == 0 || errno != EINTR)
                return false;
        }
    }
    // True when the server closes the connection (within a short while),
    // with nothing more to read; nothing is consumed.
    bool closedBy(std::chrono::steady_clock::time_point end)
    {
        auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()).count();
        struct pollfd p = {fd_, POLLIN, 0};
        char c;
        return fd_ != -1 && poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 2000))) == 1 &&
               ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    int fd_ = -1;
};

inline transaction request(const std::string &merchant, char command, const std::string &amount = "1000",
                           const std::string &position = "")
{
    transaction t;
    std::memset(&t, 0, sizeof t);
    std::strncpy(t.merchant, merchant.c_str(), sizeof t.merchant - 1);
    t.command = command;
    std::strcpy(t.cardnum, "4111111111111111");
    std::strcpy(t.expiry, "1229");
    std::strncpy(t.amount, amount.c_str(), sizeof t.amount - 1);
    std::strncpy(t.position, position.c_str(), sizeof t.position - 1);
    t.ctype = ccard_type_visa;
    return t;
}

class DeviceFixture : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        sandbox().addUser(kUser);
        sandbox().makeDir(kWork, 0755, kUser);
        sandbox().makeDir("/usr/spool/uucp", 0755, kUser);
        sandbox().addService(7447);
    }

    void TearDown() override
    {
        // A device held at a gate would outlive the daemon: let it go first.
        for (int fd : gates_) {
            (void)!write(fd, "xxxxxxxx", 8);
            close(fd);
        }
        gates_.clear();
        if (daemon_ > 0 && sandbox().alive(daemon_)) {
            EXPECT_TRUE(sandbox().stopDaemon(SIGTERM, 10s, daemon_).has_value()) << "the daemon did not end";
        }
        for (auto &[device, pid] : sims_) {
            sandbox().signal(pid, SIGTERM);
            sandbox().waitExit(pid, 5s);
        }
        SandboxTest::TearDown();
    }

    // --- configuration ---

    static std::string global()
    {
        return std::string("<global>\nuser = ") + kUser + "\ngroup = " + kUser + "\nworking dir = " + kWork +
               "\n</global>\n";
    }
    static std::string merchant(const std::string &name, const std::string &protocol, const std::string &extra = "")
    {
        return "<merchant " + name + ">\ninput method = tool\nclearing protocol = " + protocol +
               "\nmerchant number = 1\n" + extra + "</merchant>\n";
    }
    static std::string device(const std::string &name, const std::string &protocol, const std::string &redial = "1",
                              const std::string &connectTime = "5")
    {
        return "<device " + name + ">\nprotocol = " + protocol + "\nredial = " + redial +
               "\nnumber = 5551234\nconnect time = " + connectTime + "\nspeed = 9600\ninit = ATZ\n</device>\n";
    }

    // Makes libtestplug the plug-in of `protocol` (in the sandbox's /usr/lib).
    void installPlugin(const std::string &protocol)
    {
        std::ifstream in(std::string(TOLV_LIB_DIR) + "/libtestplug.so.1", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_FALSE(bytes.empty());
        sandbox().writeFile("/usr/lib/lib" + protocol + ".so.1", bytes, 0755);
    }

    // --- processes ---

    // Starts a simulated line at /dev/<device> playing the kiv host; `calls`
    // are its script lines. For libtestplug, which never talks to the host, the
    // host drops every connected call at once (a fresh line for the next call),
    // as it would otherwise still be waiting for a request when the device
    // dials again.
    void startSim(const std::string &dev, std::vector<std::string> calls = {}, bool realPlugIn = false)
    {
        std::vector<std::string> argv = {Sandbox::binDir() + "/tolvsim", "--link", "/dev/" + dev, "--host", "kiv",
                                         "--owner", kUser, "--verbose"};
        if (!realPlugIn) {
            if (calls.empty())
                calls.push_back("");
            for (std::string &call : calls)
                call += " at-enq=hangup";
        }
        for (const std::string &call : calls) {
            argv.push_back("--call");
            argv.push_back(call);
        }
        int pid = sandbox().spawn(argv, {}, simFile(dev));
        ASSERT_GT(pid, 0);
        sims_[dev] = pid;
        ASSERT_TRUE(waitSim(dev, "ready /dev/" + dev, 10s)) << simOutput(dev);
    }
    static std::string simFile(const std::string &dev) { return "/tmp/sim-" + dev + ".out"; }
    std::string simOutput(const std::string &dev) const { return sandbox_->readFile(simFile(dev)).value_or(""); }
    bool waitSim(const std::string &dev, const std::string &text, Millis limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (simOutput(dev).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Writes the configuration and starts the daemon.
    void startDaemon(const std::string &conf)
    {
        sandbox().writeConfig(conf);
        DaemonStart start = sandbox().startDaemon();
        ASSERT_EQ(start.launcher.exitCode, 0);
        ASSERT_GT(start.pid, 0) << "no \"Started.\" line";
        daemon_ = start.pid;
        // Clients can connect once the local listener is there.
        for (int i = 0; i < 400 && !sandbox().exists("/dev/tolvane"); ++i)
            std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(sandbox().exists("/dev/tolvane"));
    }

    RunResult tool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = args;
        argv[0] = Sandbox::binDir() + "/" + argv[0];
        RunOptions options;
        options.timeout = 60s;
        return sandbox().run(argv, options);
    }

    // --- the merchant's side ---

    void script(const std::string &merchantName, const std::string &text)
    {
        sandbox().writeFile(std::string(kWork) + "/" + merchantName + ".script", text, 0644);
    }
    // A FIFO the plug-in's "gate"/"hold" step reads; a byte written lets it on.
    int gate(const std::string &name)
    {
        std::string path = std::string(kWork) + "/" + name;
        EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
        chmod(path.c_str(), 0666);
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_NE(fd, -1);
        return fd;
    }
    // A gate that the fixture lets go and closes when the test ends.
    int openGate(const std::string &name)
    {
        gates_.push_back(gate(name));
        return gates_.back();
    }
    std::vector<std::string> records(const std::string &merchantName, const std::string &protocol,
                                     const std::string &kind = "success")
    {
        std::istringstream in(sandbox().readFile(std::string(kWork) + "/" + merchantName + "." + protocol + "." + kind)
                                  .value_or(""));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    totals merchantTotals(const std::string &merchantName, const std::string &protocol)
    {
        totals t{};
        std::string bytes = sandbox()
                                .readFile(std::string(kWork) + "/" + merchantName + "." + protocol + ".totals")
                                .value_or("");
        std::memcpy(&t, bytes.data(), std::min(bytes.size(), sizeof t));
        return t;
    }

    // A recorded outcome is answered before the line is hung up and released.
    bool waitGone(const std::string &path, Millis limit = 5s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (sandbox().exists(path) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return !sandbox().exists(path);
    }

    // --- syslog ---

    bool waitLog(const std::string &message, Millis limit = 10s, int pid = 0)
    {
        return sandbox().waitForLog(message, limit, pid) >= 0;
    }
    int countLog(const std::string &message, int pid = 0) { return sandbox().countLog(message, pid); }
    // Pid of the first line whose message is exactly `message`; 0 if none.
    int pidOf(const std::string &message)
    {
        for (const LogLine &line : sandbox().logLines())
            if (line.message == message)
                return line.pid;
        return 0;
    }

    int daemon_ = 0;
    std::map<std::string, int> sims_;
    std::vector<int> gates_;  // from openGate
};

}  // namespace tolvtest
