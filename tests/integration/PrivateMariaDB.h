// A MariaDB server of a test's own, inside its Sandbox: data and temporary
// files on the sandbox's /tmp, the socket at the client's default path
// "/run/mysqld/mysqld.sock" (an overlay of the sandbox), no network. The
// account root is authenticated by the socket, as the mSQL layer expects.
// It is stopped when the object goes, and ends with the sandbox at the latest.
#pragma once

#include <mysql.h>
#include <signal.h>

#include <chrono>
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

    // One statement as root; throws with the server's reason on failure.
    Rows query(const std::string &sql)
    {
        if (mysql_real_query(admin_, sql.data(), sql.size()) != 0)
            throw std::runtime_error(sql + ": " + mysql_error(admin_));
        Rows rows;
        MYSQL_RES *res = mysql_store_result(admin_);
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
    void exec(const std::string &sql) { query(sql); }

    int pid() const { return pid_; }

private:
    Sandbox &sb_;
    int pid_ = 0;
    MYSQL *admin_ = nullptr;
};

} // namespace tolvtest
