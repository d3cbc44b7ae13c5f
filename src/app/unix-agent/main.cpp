// Entry point of the agent service.
#include "daemon.h"
#include "entry_point.h"

#include "unix_signal.h"

#include "qt-svclib/login/login_controller.h"

#include <cstring>
#include <iterator>

namespace {

// A daemon run routes its stop signals once its event loop is set up; until
// then such a signal must end the process as it would any program, even
// when the parent left it ignored (a script's background job) or blocked.
// Run from the pre-initialisation array: before any library's constructor,
// the earliest moment the program itself runs.
void takeDefaultStopSignals(int, char**, char** envp)
{
    for (char** entry = envp; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "DAEMON_RUN=", 11) == 0) {
            UnixSignal::restoreDefaultActions(kDaemonRoutedSignals, std::size(kDaemonRoutedSignals));
            return;
        }
    }
}

__attribute__((section(".preinit_array"), used)) void (*const kTakeDefaultStopSignals)(int, char**, char**) =
    &takeDefaultStopSignals;

} // namespace

int main(int argc, char** argv)
{
    // An installation token the server refused (explicit 400/404) leads to
    // the agent's removal; transport failures keep it.
    Daemon::setInstallationTokenCheck([] {
        bool invalid = false;
        Corvanta::QtPart::LoginController::readInstallationToken(invalid);
        return invalid;
    });
    return agentMain(argc, argv);
}
