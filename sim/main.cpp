// tolvsim: a simulated modem line and clearing house.
//
// It opens a pseudo-terminal, links the slave at the given path (in the test
// sandbox "/dev/" + device name), gives it to the device processes' user and
// then, for every call: answers the Hayes dialogue ("OK" to an AT command,
// "CONNECT 2400", "BUSY", "NO CARRIER" or silence to ATDT) and plays the
// clearing house byte for byte. Like a modem it ends the call when the device
// drops DTR (sets speed B0) or closes the line, and is then in command mode
// for the next call. While nobody holds the slave it puts the slave's fresh
// settings back, as a real line would be after a close.
//
//   tolvsim --link PATH --host kiv [--owner USER] [--script FILE]
//           [--call "WORDS"]... [--record FILE] [--books FILE] [--echo] [--verbose]
//
//   --link PATH     where the slave is linked (replaced atomically; a path
//                   that exists and is not a symbolic link is refused)
//   --host NAME     the clearing house to play: kiv, vesk or calvora
//   --owner USER    user name or uid that gets the slave, mode 0600
//   --script FILE   one call per line (blank lines and # comments skipped)
//   --call WORDS    one more call line after those of the script
//   --record FILE   append each message the host receives, escaped
//                   (\xNN for bytes outside printable ASCII), one per line
//                   as "call N: BYTES"
//   --books FILE    where the clearing house keeps its merchants' batches,
//                   under a lock: every line given the same file is one host
//                   (vesk; the others keep no batch)
//   --echo          the modem echoes commands
//   --verbose       narrate on standard error
//
// Call k uses line k and the last line holds for all later calls; no line
// means every call connects and is approved. Words of a line: modem=connect
// (default) | busy | nocarrier | silent | noinit, connect=TEXT, and the host's
// words (see KivHost.h, VeskHost.h, CalvoraHost.h). A call is counted at each dial, and at an init that
// modem=noinit leaves unanswered.
//
// When the link is in place it prints "ready PATH" on standard output. It runs
// until SIGTERM or SIGINT, then removes its link and exits 0; it exits 2 on a
// bad command line or script and 1 when the line cannot be made.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "HayesModem.h"
#include "Host.h"
#include "PtyPort.h"
#include "Script.h"
#include "SimLine.h"

namespace {

void onStop(int) { sim::stopRequested = 1; }

int usage(const char *why)
{
    std::fprintf(stderr,
                 "tolvsim: %s\nusage: tolvsim --link PATH --host kiv|vesk|calvora [--owner USER] [--script FILE] "
                 "[--call WORDS]... [--record FILE] [--books FILE] [--echo] [--verbose]\n",
                 why);
    return 2;
}

bool lookupOwner(const std::string &name, uid_t &uid, gid_t &gid)
{
    passwd *pw = name.find_first_not_of("0123456789") == std::string::npos ? getpwuid(static_cast<uid_t>(std::stoul(name)))
                                                                           : getpwnam(name.c_str());
    if (pw != nullptr) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        return true;
    }
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        uid = static_cast<uid_t>(std::stoul(name));
        gid = static_cast<gid_t>(uid);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string link, hostName, owner, scriptFile, recordFile, booksFile;
    std::vector<std::string> callLines;
    bool echo = false, verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--link" && value(link)) {
        } else if (a == "--host" && value(hostName)) {
        } else if (a == "--owner" && value(owner)) {
        } else if (a == "--script" && value(scriptFile)) {
        } else if (a == "--record" && value(recordFile)) {
        } else if (a == "--books" && value(booksFile)) {
        } else if (a == "--call" && value(v)) {
            callLines.push_back(v);
        } else if (a == "--echo") {
            echo = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            return usage(("bad argument " + a).c_str());
        }
    }
    if (link.empty())
        return usage("--link is needed");

    std::unique_ptr<sim::Host> host = sim::makeHost(hostName, verbose, booksFile);
    if (!host)
        return usage(("unknown host " + hostName).c_str());

    sim::Script script;
    try {
        if (!scriptFile.empty())
            script.load(scriptFile);
        for (const std::string &line : callLines)
            script.addLine(line);
        std::set<std::string> known = host->keys();
        known.insert(sim::HayesModem::keys().begin(), sim::HayesModem::keys().end());
        for (const sim::Call &call : script.calls()) {
            std::string unknown = call.unknownKey(known);
            if (!unknown.empty())
                return usage(("unknown script word " + unknown).c_str());
            std::string problem = host->check(call);
            if (!problem.empty())
                return usage(problem.c_str());
        }
    } catch (const std::exception &e) {
        return usage(e.what());
    }

    uid_t uid = 0;
    gid_t gid = 0;
    if (!owner.empty() && !lookupOwner(owner, uid, gid))
        return usage(("unknown user " + owner).c_str());

    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sim::PtyPort port(link, uid, gid, !owner.empty());
    try {
        port.create();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tolvsim: %s\n", e.what());
        return 1;
    }
    std::printf("ready %s\n", link.c_str());
    std::fflush(stdout);

    sim::SimLine line(port);
    sim::HayesModem modem(line, script, echo, verbose);
    const sim::Recorder recorder(recordFile);
    int status = 0;
    for (;;) {
        try {
            const int call = modem.awaitConnect();
            if (verbose)
                std::fprintf(stderr, "tolvsim: call %d connected\n", call);
            host->serve(line, script.call(call), call, recorder);
        } catch (const sim::LineClosed &) {
            if (verbose)
                std::fprintf(stderr, "tolvsim: the device hung up or closed the line\n");
            try {
                port.waitReopen();
            } catch (const sim::StopRequested &) {
                break;
            }
        } catch (const sim::HostHangup &) {
            try {
                port.remake();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "tolvsim: %s\n", e.what());
                status = 1;
                break;
            }
        } catch (const sim::StopRequested &) {
            break;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "tolvsim: %s\n", e.what());
            status = 1;
            break;
        }
    }
    port.unlink();
    return status;
}
