// tolvsim's line as a device process sees it: the test plays the device the
// way server/Modem.cpp does (raw CS7|PARENB at 2400, "ATZ", "ATDT", hang-up by
// speed B0 for 0.85 s, reset to the saved settings, close) and checks that the
// simulated modem follows every hang-up back to command mode, however soon
// the line is opened again, and that a line left in a killed device's
// settings is sane again at the next open.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// tolvsim playing `host` on a pty linked in a private folder of the build tree.
class Sim {
public:
    Sim(const std::string &host, const std::vector<std::string> &calls)
    {
        dir_ = std::string(TOLV_BIN_DIR) + "/../tmp-sim_test-" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0700);
        link_ = dir_ + "/ttyS0";
        std::vector<std::string> args = {TOLV_BIN_DIR "/tolvsim", "--link", link_, "--host", host};
        for (const std::string &c : calls) {
            args.push_back("--call");
            args.push_back(c);
        }
        std::vector<char *> argv;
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
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        ready_ = line == "ready " + link_;
    }
    ~Sim()
    {
        stop();
        unlink(link_.c_str());
        rmdir(dir_.c_str());
    }
    bool ready() const { return ready_; }
    const std::string &link() const { return link_; }
    // The exit status of the simulator after SIGTERM.
    int stop()
    {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return status;
    }

private:
    std::string dir_, link_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The device's side of the line, step by step as the modem code takes it.
class Device {
public:
    ~Device() { close(); }

    // Opens the line and asks for the device's working settings; returns
    // tcsetattr's result. `saved_` keeps what the line had at the open.
    int open(const std::string &path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0 || tcgetattr(fd_, &saved_) != 0)
            return -1;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        termios t = saved_;
        t.c_iflag = IGNBRK;
        t.c_oflag = 0;
        t.c_cflag = CS7 | CREAD | PARENB | HUPCL | CRTSCTS;
        t.c_lflag = 0;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, B2400);
        cfsetospeed(&t, B2400);
        return tcsetattr(fd_, TCSAFLUSH, &t);
    }
    const termios &saved() const { return saved_; }
    termios now() const
    {
        termios t{};
        tcgetattr(fd_, &t);
        return t;
    }

    // Sends a command and gathers the answer up to its CR, as the modem code
    // does; "" when nothing complete came within the modem code's 5 s.
    std::string command(const char *text)
    {
        if (::write(fd_, text, std::strlen(text)) < 0)
            return "";
        std::string answer;
        pollfd p{fd_, POLLIN, 0};
        char c;
        while (poll(&p, 1, 5000) > 0 && ::read(fd_, &c, 1) == 1) {
            if (answer.empty() && c == '\n')
                continue;  // the line feed after the last answer
            answer += c;
            if (c == '\r')
                return answer;
        }
        return "";
    }
    // Waits up to 3 s for the host's ENQ, dropping what comes before it.
    bool enq()
    {
        pollfd p{fd_, POLLIN, 0};
        char c;
        while (poll(&p, 1, 3000) > 0 && ::read(fd_, &c, 1) == 1)
            if (c == 0x05)
                return true;
        return false;
    }
    void setSpeed(speed_t speed)
    {
        termios t = now();
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcsetattr(fd_, TCSANOW, &t);
    }
    // Speed 0 drops DTR for 0.85 s, then the speed comes back.
    void hangup()
    {
        const termios before = now();
        const speed_t speed = cfgetospeed(&before);
        setSpeed(B0);
        std::this_thread::sleep_for(std::chrono::milliseconds(850));
        setSpeed(speed);
    }
    void reset() { tcsetattr(fd_, TCSANOW, &saved_); }
    // The device's orderly end of a transaction: reset, hang up, close.
    void release()
    {
        reset();
        hangup();
        close();
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    termios saved_{};
};

bool isSane(const termios &t) { return (t.c_lflag & ICANON) && cfgetospeed(&t) != B0; }
bool isRaw(const termios &t) { return !(t.c_lflag & ICANON) && cfgetospeed(&t) == B2400; }

}  // namespace

// Each transaction reopens the line the moment the last one closed it, as a
// device process does with the next request waiting: the modem must have
// seen the hang-up and be in command mode, whether the host was waiting for
// a byte, pausing before its ENQ, or the modem was between dials.
TEST(Sim, EveryHangUpEndsTheCallAndTheNextOpenIsAnsweredAtOnce)
{
    Sim sim("kiv", {"modem=busy", "enq-delay=3000", "approve"});
    ASSERT_TRUE(sim.ready());

    Device d;
    ASSERT_EQ(d.open(sim.link()), 0);
    EXPECT_EQ(d.command("ATZ\r"), "OK\r");
    EXPECT_EQ(d.command("ATDT 5550101\r"), "BUSY\r");
    // The dialler hangs up between tries and keeps the line open.
    d.hangup();
    EXPECT_EQ(d.command("ATZ\r"), "OK\r") << "after a hang-up with the line kept open";
    EXPECT_EQ(d.command("ATDT 5550101\r"), "CONNECT 2400\r");

    // The plug-in refuses at once: the host is still pausing before its ENQ.
    d.release();
    struct Round {
        const char *name;
        bool waitForEnq;  // the host is then waiting for the request
    } rounds[] = {
        {"host pausing before its ENQ", false},
        {"host waiting for a request", true},
        {"host waiting for a request, again", true},
        {"host waiting for a request, a third time", true},
    };
    for (const Round &r : rounds) {
        ASSERT_EQ(d.open(sim.link()), 0) << r.name;
        EXPECT_TRUE(isSane(d.saved())) << r.name;
        EXPECT_EQ(d.command("ATZ\r"), "OK\r") << r.name;
        EXPECT_TRUE(isRaw(d.now())) << r.name << ": the device's settings were undone";
        EXPECT_EQ(d.command("ATDT 5550101\r"), "CONNECT 2400\r") << r.name;
        if (r.waitForEnq) {
            EXPECT_TRUE(d.enq()) << r.name;
        }
        d.release();
    }
    EXPECT_EQ(sim.stop(), 0);
}

// A device killed in a call leaves the line in its working settings (a pty
// then refuses CS7|PARENB as the only change) or at B0 in its hang-up; the
// next device process must find sane settings and get its raw mode.
TEST(Sim, KilledDeviceLeavesSaneSettingsForTheNextOpen)
{
    Sim sim("vesk", {"approve"});
    ASSERT_TRUE(sim.ready());

    struct Case {
        const char *name;
        bool inHangup;
    } cases[] = {{"killed in a call", false}, {"killed during its hang-up", true}};
    for (const Case &c : cases) {
        Device d;
        ASSERT_EQ(d.open(sim.link()), 0) << c.name;
        EXPECT_EQ(d.command("ATZ\r"), "OK\r") << c.name;
        EXPECT_EQ(d.command("ATDT 5550102\r"), "CONNECT 2400\r") << c.name;
        EXPECT_TRUE(d.enq()) << c.name;
        if (c.inHangup)
            d.setSpeed(B0);
        d.close();  // no reset

        // The daemon notices the death and starts a new device process.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Device next;
        EXPECT_EQ(next.open(sim.link()), 0) << c.name << ": " << std::strerror(errno);
        EXPECT_TRUE(isSane(next.saved())) << c.name;
        EXPECT_TRUE(isRaw(next.now())) << c.name;
        EXPECT_EQ(next.command("ATZ\r"), "OK\r") << c.name;
        next.release();
    }
    EXPECT_EQ(sim.stop(), 0);
}
