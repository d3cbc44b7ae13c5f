#include "daemon.h"

#include "enforce_exit.h"
#include "patcher_timer.h"

#include "qt-svclib/daemon/daemon_start.h"

bool Daemon::start()
{
    Corvanta::Daemon::StartHooks hooks;
    hooks.uninstallAgent = [] { uninstallAgent(); };
    hooks.stopImmediately = [](bool viaService, const QString& reason) { Daemon::stopImmediately(viaService, reason); };
    hooks.enforceExit = [] { enforceExit(); };
    hooks.deployPatcherTimer = [](bool systemd, bool force, bool isRevert) { deployPatcherTimer(systemd, force, isRevert); };
    hooks.printEnvironment = [] { Daemon::printEnvironment(); };
    return Corvanta::Daemon::runStartSequence(hooks).result;
}
