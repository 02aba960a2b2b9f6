// tolv-sandbox: runs one command inside the test sandbox, with the real fixed
// paths of the system, and prints the syslog lines collected meanwhile.
// Nothing the command does outlives it or shows on the host.
//
//   tolv-sandbox [--user NAME[:GROUP]] [--service PORT] [--copy HOSTFILE=PATH]...
//                [--timeout SECONDS] [--] COMMAND [ARG...]
//
// The command runs as root with the build's bin folder first in PATH and with
// TOLV_BIN_DIR, TOLV_LIB_DIR and TOLV_SOURCE_DIR set. Its exit status becomes
// ours (128 + signal when a signal ended it); 2 for a usage error, 1 when the
// sandbox could not be set up.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Sandbox.h"

using namespace tolvtest;

namespace {

int usage(const std::string &problem)
{
    std::cerr << "tolv-sandbox: " << problem << "\n"
              << "usage: tolv-sandbox [--user NAME[:GROUP]] [--service PORT] [--copy HOSTFILE=PATH]...\n"
              << "                    [--timeout SECONDS] [--] COMMAND [ARG...]\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string user, group;
    int port = 0;
    long timeout = 24 * 3600;
    std::vector<std::pair<std::string, std::string>> copies; // sandbox path, content
    std::vector<std::string> command;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        try {
            if (arg == "--user") {
                user = value();
                if (auto colon = user.find(':'); colon != std::string::npos) {
                    group = user.substr(colon + 1);
                    user.erase(colon);
                }
            } else if (arg == "--service") {
                port = std::stoi(value());
            } else if (arg == "--timeout") {
                timeout = std::stol(value());
            } else if (arg == "--copy") {
                std::string spec = value();
                auto eq = spec.find('=');
                if (eq == std::string::npos)
                    return usage("--copy wants HOSTFILE=PATH");
                // Read on the host side: the file may lie where the sandbox hides it.
                std::ifstream in(spec.substr(0, eq), std::ios::binary);
                if (!in)
                    return usage("cannot read " + spec.substr(0, eq));
                std::ostringstream content;
                content << in.rdbuf();
                copies.emplace_back(spec.substr(eq + 1), content.str());
            } else if (arg == "--") {
                command.assign(argv + i + 1, argv + argc);
                break;
            } else if (arg.compare(0, 2, "--") == 0) {
                return usage("unknown option " + arg);
            } else {
                command.assign(argv + i, argv + argc);
                break;
            }
        } catch (const std::exception &e) {
            return usage(e.what());
        }
    }
    if (command.empty())
        return usage("no command");

    int exitStatus = 1;
    try {
        Sandbox sandbox;
        if (!user.empty())
            sandbox.addUser(user, group);
        if (port)
            sandbox.addService(port);
        for (const auto &copy : copies)
            sandbox.writeFile(copy.first, copy.second);

        RunOptions options;
        options.capture = false;
        options.timeout = std::chrono::seconds(timeout);
        const char *path = std::getenv("PATH");
        options.env = {"PATH=" + Sandbox::binDir() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
                       std::string("TOLV_BIN_DIR=") + TOLV_BIN_DIR, std::string("TOLV_LIB_DIR=") + TOLV_LIB_DIR,
                       std::string("TOLV_SOURCE_DIR=") + TOLV_SOURCE_DIR};

        // A ^C at the terminal reaches the command; we stay to report.
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGQUIT, SIG_IGN);
        RunResult result = sandbox.run(command, options);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGQUIT, SIG_DFL);

        if (result.timedOut)
            std::cerr << "tolv-sandbox: the command ran out of time and was killed\n";
        if (result.exitCode >= 0)
            exitStatus = result.exitCode;
        else if (result.signal)
            exitStatus = 128 + result.signal;

        std::string left = sandbox.leftovers(std::chrono::seconds(2));

        std::cout.flush();
        std::cout << "---- syslog ----\n";
        for (const LogLine &line : sandbox.logLines()) {
            if (line.ident.empty())
                std::cout << line.raw << "\n";
            else
                std::cout << line.ident << "[" << line.pid << "]: " << line.message << "\n";
        }
        if (!left.empty())
            std::cout << "---- left inside the sandbox (now ended) ----\n" << left;
        std::cout.flush();
    } catch (const std::exception &e) {
        std::cerr << "tolv-sandbox: " << e.what() << "\n";
        return 1;
    }
    return exitStatus;
}
