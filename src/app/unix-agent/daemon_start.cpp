#include "daemon.h"

#include "logging/vr_log.h"

bool Daemon::start()
{
    // The start sequence (application context, login, workers) is not part
    // of this build yet: the daemon reports the failed start and quits.
    VRLOG_ERROR("Daemon start sequence is not available in this build");
    return false;
}
