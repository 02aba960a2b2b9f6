// A MariaDB server of a test's own, inside its Sandbox: data and temporary
// files on the sandbox's /tmp, the socket at the client's default path
// "/run/mysqld/mysqld.sock" (an overlay of the sandbox), no network. The
// account root is authenticated by the socket, as the mSQL layer expects.
// It is stopped when the object goes, and ends with the sandbox at the latest.
#pragma once

#include <mysql.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Sandbox.h"

namespace tolvtest {

class PrivateMariaDB {
public:
    using Rows = std::vector<std::vector<std::optional<std::string>>>;
    static constexpr const char *socketPath = "/run/mysqld/mysqld.sock";

    // Throws std::runtime_error with the server's own words when it can't start.
    explicit PrivateMariaDB(Sandbox &sandbox) : sb_(sandbox)
    {
        sb_.makeDir("/run/mysqld");
        sb_.makeDir("/tmp/mariadb");
        sb_.makeDir("/tmp/mariadb/tmp");
        RunOptions slow;
        slow.timeout = std::chrono::seconds(180);
        slow.env = {"TMPDIR=/tmp/mariadb/tmp", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
        RunResult install = sb_.run({"mariadb-install-db", "--no-defaults", "--user=root",
                                     "--datadir=/tmp/mariadb/data",
                                     "--auth-root-authentication-method=socket",
                                     "--skip-test-db", "--skip-name-resolve"},
                                    slow);
        if (install.exitCode != 0)
            throw std::runtime_error("mariadb-install-db failed: " + install.out + install.err);

        start();
    }

    ~PrivateMariaDB() { stop(); }

    PrivateMariaDB(const PrivateMariaDB &) = delete;
    PrivateMariaDB &operator=(const PrivateMariaDB &) = delete;

    // Ends the server and waits for it; true when it ended of its own accord.
    bool stop()
    {
        if (admin_)
            mysql_close(admin_);
        admin_ = nullptr;
        if (pid_ <= 0)
            return true;
        int pid = pid_;
        pid_ = -1;
        if (!sb_.signal(pid, SIGTERM))
            return true;
        if (sb_.waitExit(pid, std::chrono::seconds(60)))
            return true;
        sb_.signal(pid, SIGKILL);
        sb_.waitExit(pid, std::chrono::seconds(10));
        return false;
    }

    // A crash and a start: the server is killed, so that its sessions end
    // without a word to their clients, and started again on its data.
    void restart()
    {
        if (admin_)
            mysql_close(admin_);
        admin_ = nullptr;
        sb_.signal(pid_, SIGKILL);
        sb_.waitExit(pid_, std::chrono::seconds(30));
        start();
    }

    // One statement as root; throws with the server's reason on failure.
    Rows query(const std::string &sql) { return query(admin_, sql); }
    void exec(const std::string &sql) { query(sql); }

    // One statement on the session m.
    static Rows query(MYSQL *m, const std::string &sql)
    {
        if (mysql_real_query(m, sql.data(), sql.size()) != 0)
            throw std::runtime_error(sql + ": " + mysql_error(m));
        Rows rows;
        MYSQL_RES *res = mysql_store_result(m);
        if (!res)
            return rows;
        unsigned n = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long *len = mysql_fetch_lengths(res);
            std::vector<std::optional<std::string>> r;
            for (unsigned i = 0; i < n; ++i)
                if (row[i])
                    r.emplace_back(std::string(row[i], len[i]));
                else
                    r.emplace_back();
            rows.push_back(r);
        }
        mysql_free_result(res);
        return rows;
    }

    int pid() const { return pid_; }

private:
    void start()
    {
        RunOptions slow;
        slow.timeout = std::chrono::seconds(180);
        slow.env = {"TMPDIR=/tmp/mariadb/tmp", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
        // Started in the background: the sandbox's init adopts it.
        RunResult start = sb_.run(
            {"sh", "-c",
             "mariadbd --no-defaults --user=root --datadir=/tmp/mariadb/data --skip-networking "
             "--socket=/run/mysqld/mysqld.sock --pid-file=/tmp/mariadb/mariadbd.pid "
             "--tmpdir=/tmp/mariadb/tmp --log-error=/tmp/mariadb/error.log --skip-log-bin "
             "--innodb-buffer-pool-size=16M --innodb-log-file-size=8M "
             "--innodb-flush-method=fsync </dev/null >/tmp/mariadb/out.log 2>&1 & echo $!"},
            slow);
        if (start.exitCode != 0)
            throw std::runtime_error("mariadbd did not start: " + start.err);
        // The shell's own word for the server's pid: its pid file may be read
        // half-written.
        pid_ = std::atoi(start.out.c_str());

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!admin_) {
            MYSQL *m = mysql_init(nullptr);
            mysql_options(m, MYSQL_SET_CHARSET_NAME, "latin1");
            if (mysql_real_connect(m, "localhost", "root", nullptr, nullptr, 0, socketPath, 0)) {
                admin_ = m;
                break;
            }
            mysql_close(m);
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("mariadbd is not answering: " +
                                         sb_.readFile("/tmp/mariadb/error.log").value_or(""));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    Sandbox &sb_;
    int pid_ = 0;
    MYSQL *admin_ = nullptr;
};

// A session of root's beside the server's own, for a test that needs one
// more (another device's, a watcher in a child process).
class Session {
public:
    Session() : m_(mysql_init(nullptr))
    {
        if (!mysql_real_connect(m_, "localhost", "root", nullptr, nullptr, 0, PrivateMariaDB::socketPath, 0))
            throw std::runtime_error(std::string("session: ") + mysql_error(m_));
    }
    ~Session() { mysql_close(m_); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    unsigned long id() const { return mysql_thread_id(m_); }
    PrivateMariaDB::Rows query(const std::string &sql) { return PrivateMariaDB::query(m_, sql); }
    // Whether the server still serves it.
    bool alive() { return mysql_query(m_, "DO 1") == 0; }

private:
    MYSQL *m_;
};

// A lock taken by a session of its own (root's) and given up after a while
// without the test's help: the server ends the idle session, and so its lock,
// `seconds` after the lock was taken.
class LockForAWhile {
public:
    LockForAWhile(const std::string &lock, unsigned seconds) : m_(mysql_init(nullptr))
    {
        std::string idle = "SET SESSION wait_timeout = " + std::to_string(seconds);
        if (!mysql_real_connect(m_, "localhost", "root", nullptr, nullptr, 0, PrivateMariaDB::socketPath, 0) ||
            mysql_query(m_, idle.c_str()) != 0 || mysql_query(m_, lock.c_str()) != 0)
            throw std::runtime_error(lock + ": " + mysql_error(m_));
    }
    ~LockForAWhile() { mysql_close(m_); }
    LockForAWhile(const LockForAWhile &) = delete;
    LockForAWhile &operator=(const LockForAWhile &) = delete;

private:
    MYSQL *m_;
};

// A proxy on a socket of its own in front of the server's. It relays every
// session, but the first statement that contains `trigger` is passed on, its
// answer read and thrown away, and that session closed: the server carried
// the statement out, and the client lost its answer. It runs as a child
// process (a sandboxed test can't start threads), ended with the object.
// The server takes its sessions for those of the user `uid`, whose
// processes (a daemon's devices) may use it.
// The socket work of the proxies below.
struct ProxySockets {
    static sockaddr_un address(const char *path)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
        return a;
    }
    static int listenOn(const char *path)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(path);
        unlink(path);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
            return -1;
        return fd;
    }
    static int connectTo(const char *path)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(path);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static bool writeAll(int fd, const char *p, std::size_t n)
    {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
};

class AnswerLosingProxy : ProxySockets {
public:
    static constexpr const char *socketPath = "/tmp/mariadb/proxy.sock";

    explicit AnswerLosingProxy(std::string trigger, uid_t uid = 0) : trigger_(std::move(trigger))
    {
        void *shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        listener_ = listenOn(socketPath);
        if (shared == MAP_FAILED || listener_ < 0 || chmod(socketPath, 0777) != 0 || (pid_ = fork()) < 0)
            throw std::runtime_error(std::string("proxy: ") + std::strerror(errno));
        lost_ = static_cast<volatile int *>(shared);
        if (pid_ == 0) {
            if (uid != 0 && setuid(uid) != 0)
                _exit(1);
            run();
        }
        close(listener_);
    }
    ~AnswerLosingProxy()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        munmap(const_cast<int *>(lost_), sizeof(int));
        unlink(socketPath);
    }
    AnswerLosingProxy(const AnswerLosingProxy &) = delete;
    AnswerLosingProxy &operator=(const AnswerLosingProxy &) = delete;

    // Answers thrown away so far: 0 or 1.
    int answersLost() const { return *lost_; }

private:
    // Passes what `from` has to `to`; false when the session is to end.
    bool pass(short revents, int from, int to, bool toServer)
    {
        if (!revents)
            return true;
        char buf[65536];
        ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0 || !writeAll(to, buf, static_cast<std::size_t>(n)))
            return false;
        if (!toServer || *lost_ || std::string(buf, static_cast<std::size_t>(n)).find(trigger_) == std::string::npos)
            return true;
        pollfd answer{to, POLLIN, 0};
        if (poll(&answer, 1, 10000) == 1 && read(to, buf, sizeof buf) > 0)
            *lost_ = 1;
        return false;
    }

    [[noreturn]] void run()
    {
        std::vector<std::pair<int, int>> sessions; // client, server
        for (;;) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto [client, server] : sessions) {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            std::vector<std::pair<int, int>> kept;
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                auto [client, server] = sessions[i];
                if (pass(fds[1 + 2 * i].revents, client, server, true) &&
                    pass(fds[2 + 2 * i].revents, server, client, false)) {
                    kept.push_back(sessions[i]);
                } else {
                    close(client);
                    close(server);
                }
            }
            sessions.swap(kept);
            if (fds[0].revents) {
                int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                int server = connectTo(PrivateMariaDB::socketPath);
                if (client >= 0 && server >= 0) {
                    sessions.push_back({client, server});
                } else {
                    close(client);
                    close(server);
                }
            }
        }
    }

    std::string trigger_;
    int listener_ = -1;
    int pid_ = -1;
    volatile int *lost_ = nullptr;
};

// A proxy on a socket of its own in front of the server's that relays every
// session at once until a client sends a statement that contains `trigger`;
// from then on, until calm(), every session's answers (new sessions' too)
// come one byte every `pause`: each read of a client waits less than that, and
// an answer takes minutes. A child process, as AnswerLosingProxy.
class SlowAnswersProxy : ProxySockets {
public:
    static constexpr const char *socketPath = "/tmp/mariadb/slow.sock";

    SlowAnswersProxy(std::string trigger, std::chrono::milliseconds pause, uid_t uid = 0)
        : trigger_(std::move(trigger)), pause_(pause)
    {
        void *shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        listener_ = listenOn(socketPath);
        if (shared == MAP_FAILED || listener_ < 0 || chmod(socketPath, 0777) != 0 || (pid_ = fork()) < 0)
            throw std::runtime_error(std::string("proxy: ") + std::strerror(errno));
        state_ = static_cast<volatile int *>(shared);
        if (pid_ == 0) {
            if (uid != 0 && setuid(uid) != 0)
                _exit(1);
            run();
        }
        close(listener_);
    }
    ~SlowAnswersProxy()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        munmap(const_cast<int *>(state_), sizeof(int));
        unlink(socketPath);
    }
    SlowAnswersProxy(const SlowAnswersProxy &) = delete;
    SlowAnswersProxy &operator=(const SlowAnswersProxy &) = delete;

    // Whether the trigger has come and the answers are slow.
    bool slow() const { return *state_ == kSlow; }
    // Answers pass at once again, for good.
    void calm() { *state_ = kCalm; }

private:
    enum { kQuick = 0, kSlow = 1, kCalm = 2 };
    using Clock = std::chrono::steady_clock;
    struct Session {
        int client, server;
        std::string held;  // the server's bytes not yet passed on
        Clock::time_point next;
    };

    [[noreturn]] void run()
    {
        std::vector<Session> sessions;
        for (;;) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const Session &s : sessions) {
                fds.push_back({s.client, POLLIN, 0});
                fds.push_back({s.server, POLLIN, 0});
            }
            poll(fds.data(), fds.size(), 20);
            std::vector<Session> kept;
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                Session &s = sessions[i];
                char buf[65536];
                bool open = true;
                if (fds[1 + 2 * i].revents) {
                    ssize_t n = read(s.client, buf, sizeof buf);
                    open = n > 0 && writeAll(s.server, buf, static_cast<std::size_t>(n));
                    if (open && *state_ == kQuick &&
                        std::string(buf, static_cast<std::size_t>(n)).find(trigger_) != std::string::npos)
                        *state_ = kSlow;
                }
                if (open && fds[2 + 2 * i].revents) {
                    ssize_t n = read(s.server, buf, sizeof buf);
                    if (n > 0)
                        s.held.append(buf, static_cast<std::size_t>(n));
                    open = n > 0 || !s.held.empty();
                }
                if (open && !s.held.empty()) {
                    std::size_t n = *state_ == kSlow ? 1 : s.held.size();
                    if (*state_ != kSlow || Clock::now() >= s.next) {
                        open = writeAll(s.client, s.held.data(), n);
                        s.held.erase(0, n);
                        s.next = Clock::now() + pause_;
                    }
                }
                if (open) {
                    kept.push_back(s);
                } else {
                    close(s.client);
                    close(s.server);
                }
            }
            sessions.swap(kept);
            if (fds[0].revents) {
                int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                int server = connectTo(PrivateMariaDB::socketPath);
                if (client >= 0 && server >= 0) {
                    sessions.push_back({client, server, "", Clock::now()});
                } else {
                    close(client);
                    close(server);
                }
            }
        }
    }

    std::string trigger_;
    std::chrono::milliseconds pause_;
    int listener_ = -1;
    int pid_ = -1;
    volatile int *state_ = nullptr;
};

} // namespace tolvtest
