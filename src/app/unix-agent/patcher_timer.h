#pragma once
// The updater's schedule: a systemd timer or a line in root's crontab. The
// agent deploys the switching script (and, for systemd, the two unit files)
// from its resources, runs the script when something changed or when asked
// to, and remembers the outcome in the agent settings:
//   "SystemdTimersFlagOn"    the mechanism last put in place (true: systemd)
//   "SystemdTimersForceOff"  a switch to systemd failed; leave it alone
//   "SystemdTimersForceOn"   a switch to cron failed; leave it alone
// A failed switch reverts to the other mechanism once.

#include <QString>

// Deploys; runs the script when an existing file differed from its resource
// and was replaced, or when force is set (a file deployed for the first time
// changes nothing: the start sequence forces the script when the wanted
// mechanism differs from the one in place); handles the script's outcome.
// Runs on the calling thread and returns when the script (and a revert) has
// finished.
void deployPatcherTimer(bool systemd, bool force, bool isRevert);

// The outcome of one script run that ended (exit code 0: switched; the
// script's header lists the others): settings, warnings, distress signals,
// and the one revert to the other mechanism.
void handlePatcherScriptFinished(int exitCode, bool crashed, bool systemd, bool isRevert);

namespace PatcherTimer {

// "<program files>/vemra-systemd-patcher.sh"
QString scriptPath();

// Utils::deployScriptFromResources; sets changed when an existing file was
// replaced.
bool deployFile(const QString& resource, const QString& target, bool& changed);

} // namespace PatcherTimer
