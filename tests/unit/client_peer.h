// Scripted peers for the client library and tool tests: a socket pair whose
// far end plays the server, a private directory under the build tree, and a
// child process with private mounts (and network) so that a test can put a
// listener at the product's own paths without touching the host.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace peer {

inline std::string bytes(const char *p, std::size_t n) { return std::string(p, n); }

// Writes all of s, or fails the test.
inline void put(int fd, const std::string &s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

// Everything the other end has sent so far, without waiting for more.
inline std::string drain(int fd)
{
    std::string got;
    char buf[512];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// A connected pair: `client` goes to the library, `server` is scripted.
struct Pair {
    int client = -1;
    int server = -1;
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            client = sv[0];
            server = sv[1];
        }
    }
    ~Pair()
    {
        if (client >= 0)
            close(client);
        if (server >= 0)
            close(server);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

// A private directory under the build tree, removed with its contents.
struct TempDir {
    std::string path;
    TempDir()
    {
        std::string tmpl = std::string(TOLV_BIN_DIR) + "/../clienttest.XXXXXX";
        if (mkdtemp(tmpl.data()))
            path = std::filesystem::weakly_canonical(tmpl).string();
    }
    ~TempDir()
    {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

// Length-prefixed fields, to carry several results out of a child process.
inline void pack(std::string &out, const std::string &field)
{
    out += std::to_string(field.size()) + ':' + field;
}

inline std::string unpack(const std::string &in, std::size_t &pos)
{
    std::size_t colon = in.find(':', pos);
    if (colon == std::string::npos)
        return {};
    std::size_t len = std::stoul(in.substr(pos, colon - pos));
    std::string field = in.substr(colon + 1, len);
    pos = colon + 1 + len;
    return field;
}

struct Isolated {
    bool skipped = false;
    int status = -1;     // wait status of the child
    std::string payload; // what the body returned (or why it was skipped)
};

// Runs body in a forked child that has unshared `flags` (CLONE_NEWNS at
// least) with every mount made private, so whatever it mounts vanishes with
// it. The child ends on its own after 30 seconds whatever happens.
inline Isolated isolated(int flags, const std::function<std::string()> &body)
{
    Isolated r;
    int p[2];
    if (pipe(p) != 0) {
        r.payload = "pipe failed";
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        alarm(30);
        std::string out;
        int code = 0;
        if (unshare(flags) != 0) {
            out = std::string("unshare: ") + std::strerror(errno);
            code = 77;
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            out = std::string("private mounts: ") + std::strerror(errno);
            code = 77;
        } else {
            out = body();
        }
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(p[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        _exit(code);
    }
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        r.payload.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    if (pid > 0)
        waitpid(pid, &r.status, 0);
    r.skipped = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77;
    return r;
}

} // namespace peer
