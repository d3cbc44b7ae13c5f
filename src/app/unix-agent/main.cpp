// Entry point of the agent service.
#include "daemon.h"
#include "entry_point.h"

#include "qt-svclib/login/login_controller.h"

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
