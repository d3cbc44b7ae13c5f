// A stand-in for a published agent program, for the updater's tests: an ELF
// program (the updater recognises the agent's processes by their program
// file) that answers "-app-version" with the version it was built for and
// otherwise behaves like an agent whose start completes: it writes the
// start-up mark into the data folder of its installation (CORVANTA_ROOT) and
// runs until SIGTERM or SIGINT. Built with STANDIN_HANGS it is a release
// that hangs at its start: it runs until SIGTERM or SIGINT and writes no mark.

#include "agent-common/updates/startup_mark.h"
#include "base/root_paths.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "-app-version") == 0) {
        std::printf("%s\n", STANDIN_VERSION);
        return 0;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

#ifndef STANDIN_HANGS
    Corvanta::Common::Updates::StartupMark mark;
    mark.pid = ::getpid();
    mark.version = STANDIN_VERSION;
    mark.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (!Corvanta::Common::Updates::writeStartupMark(Corvanta::Common::programDataDir(), mark))
        std::fprintf(stderr, "agent stand-in: cannot write the start-up mark\n");
#endif

    int received = 0;
    sigwait(&stop, &received);
    return 0;
}
