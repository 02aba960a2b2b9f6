// Fixture of the client-protocol and start-up tests: the real daemon in a
// sandbox, raw clients on both of its sockets spoken byte by byte from the test
// process (non-blocking waits, no threads), device lines on pseudo-terminals
// and libtestplug as the clearing house.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

inline constexpr int kPort = 7447;
inline const char *const kWork = "/tmp/tolv";
inline const char *const kUser = "tolvane";
inline const char *const kGreeting = "TOLV-1.0-TOLV-1.0-Version 1.0 Jun 5/96\n";

// One client connection, local ("/dev/tolvane" or another path) or TCP.
class Conn {
public:
    // Connections are made without blocking: a server that stopped accepting
    // fails the test instead of hanging it.
    static Conn local(const std::string &path = "/dev/tolvane", Millis limit = 5s)
    {
        Conn c;
        c.fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        auto end = std::chrono::steady_clock::now() + limit;
        // A full listen queue refuses with EAGAIN until the server accepts.
        while (connect(c.fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1) {
            if (errno != EAGAIN || std::chrono::steady_clock::now() >= end) {
                c.close();
                break;
            }
            usleep(1000);
        }
        return c;
    }
    // A limit of 0 starts the connection and does not wait for it.
    static Conn tcp(int port = kPort, Millis limit = 5s)
    {
        Conn c;
        c.fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c.fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1 &&
            !(limit.count() == 0 && errno == EINPROGRESS)) {
            struct pollfd p = {c.fd_, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
                getsockopt(c.fd_, SOL_SOCKET, SO_ERROR, &err, &len) == -1 || err != 0)
                c.close();
        }
        return c;
    }
    // A TCP client past the greeting, with `ident` sent.
    static Conn tcpIdent(const std::string &ident = kGreeting)
    {
        Conn c = tcp();
        EXPECT_EQ(c.read(39, 5s), kGreeting);
        c.send(ident);
        return c;
    }

    Conn() = default;
    Conn(Conn &&o) noexcept : fd_(o.fd_), eof_(o.eof_) { o.fd_ = -1; }
    Conn &operator=(Conn &&o) noexcept
    {
        std::swap(fd_, o.fd_);
        eof_ = o.eof_;
        return *this;
    }
    ~Conn() { close(); }

    bool ok() const { return fd_ != -1; }
    int fd() const { return fd_; }
    void close()
    {
        if (fd_ != -1)
            ::close(fd_);
        fd_ = -1;
    }

    bool send(const std::string &bytes)
    {
        return fd_ != -1 &&
               ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool sendCode(int code) { return send(std::string(1, static_cast<char>(code))); }
    bool transmit(const transaction &t)
    {
        return send(std::string(1, static_cast<char>(LIB_TRANSMIT)) +
                    std::string(reinterpret_cast<const char *>(&t), sizeof t));
    }

    // Up to `n` bytes, as many as come before the end of the stream or `limit`.
    std::string read(std::size_t n, Millis limit = 5s)
    {
        std::string out;
        auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < n && fd_ != -1 && !eof_) {
            auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) != 1)
                continue;
            char buf[512];
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
            if (got > 0)
                out.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                eof_ = true;
        }
        return out;
    }
    // Everything that comes within `limit`, or until the server closes.
    std::string drain(Millis limit) { return read(1 << 20, limit); }
    // A reply that ends with a 0 byte and a 3 byte (estimated wait, cancel).
    std::string reply(Millis limit = 5s)
    {
        std::string out;
        auto end = std::chrono::steady_clock::now() + limit;
        while (!(out.size() >= 3 && out[out.size() - 2] == 0 && out.back() == 3)) {
            auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
            std::string byte = left.count() > 0 ? read(1, left) : "";
            if (byte.empty())
                break;
            out += byte;
        }
        return out;
    }
    // Whether the server closes the connection within `limit` (bytes before
    // the end are read and dropped).
    bool closed(Millis limit = 2s)
    {
        drain(limit);
        return eof_;
    }
    bool sawEnd() const { return eof_; }

private:
    int fd_ = -1;
    bool eof_ = false;
};

inline std::string etaReply(int seconds)
{
    return std::string(1, SRV_ETA_RESULT) + std::to_string(seconds) + std::string("\0\3", 2);
}
inline std::string cancelReply(const std::string &reason)
{
    return std::string(1, SRV_CANCEL) + reason + std::string("\0\3", 2);
}

inline transaction request(const std::string &merchant, char command = CMD_REFUND, const std::string &amount = "1000")
{
    transaction t;
    std::memset(&t, 0, sizeof t);
    std::memcpy(t.merchant, merchant.data(), std::min(merchant.size(), sizeof t.merchant));
    t.command = command;
    std::strcpy(t.cardnum, "4111111111111111");
    std::strcpy(t.expiry, "1229");
    std::strncpy(t.amount, amount.c_str(), sizeof t.amount - 1);
    t.ctype = ccard_type_visa;
    return t;
}

class ServerTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        sandbox().addUser(kUser);
        sandbox().makeDir(kWork, 0755, kUser);
        sandbox().makeDir("/usr/spool/uucp", 0755, kUser);
        sandbox().addService(kPort);
    }

    void TearDown() override
    {
        // A device held at a gate goes on, so the daemon, which waits for a
        // device in a call, can end.
        for (int fd : gates_)
            (void)!write(fd, "xxxxxxxx", 8);
        if (daemon_ > 0 && sandbox().alive(daemon_)) {
            EXPECT_TRUE(sandbox().stopDaemon(SIGTERM, 10s, daemon_).has_value()) << "the daemon did not end";
        }
        for (int fd : gates_)
            ::close(fd);
        for (int fd : lines_)
            ::close(fd);
        SandboxTest::TearDown();
    }

    // --- configuration ---

    static std::string global(const std::string &user = kUser, const std::string &group = kUser)
    {
        return "<global>\nuser = " + user + "\ngroup = " + group + "\nworking dir = " + kWork + "\n</global>\n";
    }
    static std::string merchant(const std::string &name, const std::string &protocol = "testp",
                                const std::string &extra = "")
    {
        return "<merchant " + name + ">\ninput method = tool\nclearing protocol = " + protocol +
               "\nmerchant number = 1\n" + extra + "</merchant>\n";
    }
    static std::string device(const std::string &name, const std::string &protocol = "testp")
    {
        return "<device " + name + ">\nprotocol = " + protocol +
               "\nredial = 1\nnumber = 5551234\nconnect time = 5\nspeed = 9600\ninit = ATZ\n</device>\n";
    }

    // Makes libtestplug the plug-in of `protocol` (in the sandbox's /usr/lib).
    void installPlugin(const std::string &protocol = "testp")
    {
        std::ifstream in(std::string(TOLV_LIB_DIR) + "/libtestplug.so.1", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_FALSE(bytes.empty()) << "libtestplug.so.1 is not built";
        sandbox().writeFile("/usr/lib/lib" + protocol + ".so.1", bytes, 0755);
    }

    // A serial line for device `name`: a pseudo-terminal whose slave is linked
    // at "/dev/<name>" and given to the configured user. Nothing answers on it,
    // so it serves commands that the plug-in takes without dialling.
    void makeLine(const std::string &name)
    {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_NE(master, -1);
        lines_.push_back(master);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string slave = ptsname(master);
        uid_t uid = sandbox().addUser(kUser);
        ASSERT_EQ(chown(slave.c_str(), uid, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(slave.c_str(), 0600), 0);
        ASSERT_EQ(symlink(slave.c_str(), ("/dev/" + name).c_str()), 0);
    }

    // A FIFO for the plug-in's "gate"/"hold" step; each byte written lets one call on.
    int gate(const std::string &name)
    {
        std::string path = std::string(kWork) + "/" + name;
        EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
        chmod(path.c_str(), 0666);
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_NE(fd, -1);
        gates_.push_back(fd);
        return fd;
    }
    void script(const std::string &merchantName, const std::string &text)
    {
        sandbox().writeFile(std::string(kWork) + "/" + merchantName + ".script", text, 0644);
    }

    // Writes the configuration, starts the daemon and waits until it serves
    // (its local socket accepts); returns its pid.
    int startServing(const std::string &conf)
    {
        sandbox().writeConfig(conf);
        DaemonStart start = sandbox().startDaemon();
        EXPECT_EQ(start.launcher.exitCode, 0);
        EXPECT_GT(start.pid, 0) << "no \"Started.\" line";
        daemon_ = start.pid;
        if (start.pid <= 0)
            return 0;
        // Once the local listener takes a connection, both listen; a client
        // that connects before the loop runs waits in the listen queue.
        EXPECT_GE(sandbox().waitForLog("unix_init()", 10s, start.pid), 0);
        for (int i = 0; i < 500 && !Conn::local().ok(); ++i)
            usleep(10 * 1000);
        return start.pid;
    }

    // The value of a "Name:\t..." line of /proc/<pid>/status.
    std::string statusField(int pid, const std::string &name)
    {
        std::istringstream status(sandbox().readProc(pid, "status").value_or(""));
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, name.size() + 1, name + ":") == 0) {
                auto from = line.find_first_not_of(" \t", name.size() + 1);
                auto to = line.find_last_not_of(" \t");
                return from == std::string::npos ? "" : line.substr(from, to + 1 - from);
            }
        return "";
    }

    std::vector<std::string> lines(const std::string &path)
    {
        std::istringstream in(sandbox().readFile(path).value_or(""));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }

    int daemon_ = 0;
    std::vector<int> gates_;
    std::vector<int> lines_;
};

} // namespace tolvtest
