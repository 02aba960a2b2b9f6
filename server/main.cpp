// The daemon's entry: fork and detach, open syslog, then build and drive the
// daemon object. Every fatal condition arrives here as a GenericFailed and is
// reported after the shutdown steps have run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "Tolvane.h"

[[noreturn]] void MyTerminate()
{
    syslog(LOG_ERR, "Ended.");
    _exit(255);
}

void secure()
{
    int top = getdtablesize() - 1;
    if (close_range(0, ~0U, 0) == -1) {
        for (int fd = top; fd >= 0; --fd)
            close(fd);
    }

    int null = open("/dev/null", O_RDWR);
    if (null != -1) {
        (void)!dup(null);
        (void)!dup(null);
    }

    int tty = open("/dev/tty", O_RDWR);
    (void)!ioctl(tty, TIOCNOTTY, 0);
    close(tty);

    setsid();
    (void)!chdir("/");
    // Every file and folder is made with the mode it needs (totals 0660,
    // archive folders 0760, logs 0640, ...); the starting shell's umask must
    // not narrow them.
    umask(0);

    // select watches descriptors below FD_SETSIZE only. The daemon opens no
    // more than it can watch, so a full table shows as a failed accept, where
    // room can be made for the newcomer.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, FD_SETSIZE);
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
}

namespace {

// The object lives on main's stack but is built and destroyed by hand, so that
// main can run its shutdown steps after a jump back from the SEGV handler.
Tolvane *volatile server = nullptr;

void shutdown()
{
    Tolvane *s = server;
    server = nullptr;
    if (s)
        s->~Tolvane();
}

int report(const char *format, const std::string &why)
{
    syslog(LOG_ERR, format, why.c_str());
    syslog(LOG_ERR, "Ended.");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    pid_t pid = fork();
    if (pid == -1) {
        std::fputs("No memory available. Aborting.\n", stdout);
        std::fflush(stdout);
        return 255;
    }
    if (pid > 0)
        _exit(0);

    std::set_terminate(MyTerminate);
    secure();

    openlog("Tolvane", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_ERR, "Started.");

    alignas(Tolvane) unsigned char storage[sizeof(Tolvane)];

    if (sigsetjmp(Tolvane::segvJump_, 1) != 0) {
        shutdown();
        return report("Caught(main): %s", "SEGV received. Shutting down.");
    }
    Tolvane::segvArmed_ = 1;

    try {
        server = new (storage) Tolvane(argc, argv);
    } catch (const GenericFailed &e) {
        return report("Caught(main): %s", e.why());
    } catch (const TolvEx &e) {
        return report("Caught TolVane error: %s", e.why());
    }

    try {
        server->makeLocks();
        server->doSignals();
        server->initServer();
        server->run();
    } catch (const GenericFailed &e) {
        shutdown();
        return report("Caught(main): %s", e.why());
    } catch (const TolvEx &e) {
        shutdown();
        return report("Caught TolVane error: %s", e.why());
    }

    shutdown();
    syslog(LOG_ERR, "Ended.");
    return 0;
}
