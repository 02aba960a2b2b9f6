// Harness of the libcalvora tests. The plug-in is loaded the way a device
// process loads it (dlopen of its bare name, RTLD_NOW) and binds to this
// program's configuration tables. The process gets private mounts with a
// fresh tmpfs on /tmp, so the plug-in's "/tmp" copies land there and vanish
// with the process; the device's SIGALRM and SIGUSR1 handlers are installed
// without restart. The line is a pty: the plug-in has the slave, a scripted
// host the master, in a thread that blocks every signal. Syslog lines are
// read back through LOG_PERROR.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Sandbox.h"
#include "config.h"
#include "records.h"

namespace calvoratest {

using Entry = int (*)(transaction *, int, totals *, int);

constexpr char STX = 0x02, ETX = 0x03, ENQ = 0x05, ACK = 0x06, NAK = 0x15, FS = 0x1C;

struct Plugin {
    void *handle = nullptr;
    Entry transmit = nullptr;
    Entry settle = nullptr;
};

inline Plugin &plugin()
{
    static Plugin p = [] {
        Plugin q;
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer's dlopen wrapper hides this program's RUNPATH from the
        // loader, so the sanitized build names the file in full.
        q.handle = dlopen(TOLV_LIB_DIR "/libcalvora.so.1", RTLD_NOW);
#else
        q.handle = dlopen("libcalvora.so.1", RTLD_NOW);
#endif
        if (!q.handle)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        q.transmit = reinterpret_cast<Entry>(dlsym(q.handle, "transmit"));
        q.settle = reinterpret_cast<Entry>(dlsym(q.handle, "settle"));
        return q;
    }();
    return p;
}

inline volatile char *cancelByte = nullptr;

inline void onAlarm(int) {}
inline void onUsr1(int)
{
    if (cancelByte)
        *cancelByte = 1;
    alarm(0);
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        tolvtest::privateTmp();
        plugin();
        if (access("/dev/log", F_OK) == 0)
            mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr);

        struct sigaction sa {};
        sigfillset(&sa.sa_mask);
        sa.sa_flags = 0;  // no restart: the blocked call fails with EINTR
        sa.sa_handler = onAlarm;
        sigaction(SIGALRM, &sa, nullptr);
        sa.sa_handler = onUsr1;
        sigaction(SIGUSR1, &sa, nullptr);

        setenv("TZ", "UTC", 1);
        tzset();
        openlog("calvora", LOG_PERROR, LOG_USER);
    }
};

inline const auto *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The block check as the host computes it: XOR of the bytes given.
inline char xorOf(const std::string &s)
{
    unsigned char c = 0;
    for (unsigned char b : s)
        c ^= b;
    return static_cast<char>(c);
}

// A framed message: STX, text, ETX and the check over text and ETX.
inline std::string frame(const std::string &text)
{
    std::string body = text + ETX;
    return std::string(1, STX) + body + xorOf(body);
}

// The host's five-byte acknowledgement after an STX: two letters, two more
// bytes and their check.
inline std::string ack(const char *code, bool goodCheck = true)
{
    std::string a = std::string(code, 2) + "00";
    return std::string(1, STX) + a + static_cast<char>(xorOf(a) ^ (goodCheck ? 0 : 0x55));
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline unsigned modeOf(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The host's end of the line. Every read has a limit, so a plug-in that
// stops talking fails the test instead of hanging it.
class Host {
public:
    explicit Host(int fd, int patienceMs = 5000) : fd_(fd), patience_(patienceMs) {}

    void send(const std::string &s)
    {
        std::size_t done = 0;
        while (done < s.size()) {
            ssize_t n = write(fd_, s.data() + done, s.size() - done);
            if (n <= 0)
                throw std::runtime_error("host write failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // One byte, or -1 when none came within ms.
    int tryByte(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return -1;
        unsigned char c;
        if (read(fd_, &c, 1) != 1)
            return -1;
        return c;
    }

    char byte()
    {
        int c = tryByte(patience_);
        if (c < 0)
            throw std::runtime_error("host: nothing came (after " + std::to_string(count_) + " bytes)");
        ++count_;
        return static_cast<char>(c);
    }

    std::string bytes(std::size_t n)
    {
        std::string s;
        while (s.size() < n)
            s += byte();
        return s;
    }

    // STX, text up to ETX, and the check byte: the whole message.
    std::string message()
    {
        std::string m(1, byte());
        if (m[0] != STX)
            throw std::runtime_error("host: expected STX");
        do
            m += byte();
        while (m.back() != ETX);
        m += byte();
        return m;
    }

    // Nothing arrives within ms.
    bool quiet(int ms) { return tryByte(ms) < 0; }

private:
    int fd_;
    int patience_;  // ms to wait for a byte the host expects
    std::size_t count_ = 0;
};

class LineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        std::memset(&seg_, 0, sizeof seg_);
        seg_.reply_code = 'F';
        cancelByte = &seg_.cancel_flag;
        config::MerchantMap_.clear();
        std::strcpy(seg_.request.merchant, "shop");
        std::memset(&totals_, 0, sizeof totals_);
    }

    void TearDown() override
    {
        cancelByte = nullptr;
        config::MerchantMap_.clear();
        close(master_);
        close(slave_);
    }

    config::Section &merchant() { return config::MerchantMap_["shop"]; }

    std::string replyText() const { return std::string(seg_.reply_text); }
    std::string authorization() const
    {
        return std::string(seg_.host_reply.authorization, strnlen(seg_.host_reply.authorization, 7));
    }

    // Calls an entry function while `script` plays the host; the syslog
    // lines of the call land in log_. A host that fails leaves hostError_.
    int call(Entry entry, const std::function<void(Host &)> &script, int successFd = -1)
    {
        hostError_.clear();
        log_.clear();
        mainThread_ = pthread_self();
        std::atomic<bool> done{false};
        done_ = &done;

        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        std::thread host([&] {
            Host h(master_, hostPatienceMs_);
            try {
                if (script)
                    script(h);
            } catch (const std::exception &e) {
                hostError_ = e.what();
            }
        });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);

        std::fflush(stderr);
        const int saved = dup(2);
        const int logFd = open("/tmp/calvora-test.syslog", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(logFd, 2);
        close(logFd);
        const auto start = std::chrono::steady_clock::now();
        const int result = entry(&seg_.request, slave_, &totals_, successFd);
        elapsed_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        done = true;
        host.join();
        done_ = nullptr;

        std::istringstream in(readFile("/tmp/calvora-test.syslog"));
        unlink("/tmp/calvora-test.syslog");
        for (std::string line; std::getline(in, line);) {
            auto at = line.find(": ");
            log_.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return result;
    }

    // From the host thread: the client goes away while the plug-in waits.
    // The signal is repeated until the call returns, so it cannot be lost
    // before the plug-in blocks.
    void clientGoesAway()
    {
        while (!done_->load()) {
            pthread_kill(mainThread_, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    int countLog(const std::string &line) const
    {
        int n = 0;
        for (const auto &l : log_)
            n += l == line;
        return n;
    }

    int master_ = -1, slave_ = -1;
    DeviceSegment seg_{};
    totals totals_{};
    std::vector<std::string> log_;
    std::string hostError_;
    double elapsed_ = 0;
    int hostPatienceMs_ = 5000;  // lower it where the plug-in is expected to stop early
    pthread_t mainThread_{};
    std::atomic<bool> *done_ = nullptr;
};

}  // namespace calvoratest
