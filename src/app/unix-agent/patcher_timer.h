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

// Deploys; runs the script when a file was written (also the first time) or
// force is set; handles the script's outcome. Runs on the calling thread and
// returns when the script (and a revert) has finished.
void deployPatcherTimer(bool systemd, bool force, bool isRevert);

// The outcome of one script run (exit code 0 switched; see the script's
// header for the others). Exposed for tests of the finish handling.
void handlePatcherScriptFinished(int exitCode, bool crashed, bool systemd, bool isRevert);

namespace PatcherTimer {

// "<program files>/vemra-systemd-patcher.sh"
QString scriptPath();
// "/lib/systemd/system", "/usr/lib/systemd/system" on SUSE and SLES (under
// the install root).
QString systemdUnitDir();
// True when rpm is the package manager (rpm found, dpkg-query not).
bool isRpmPackageManager();

// Keeps target equal to the resource (SHA-256 compared, bytes copied, mode
// 0755, replaced atomically). `changed` is set when the file was written,
// the first deployment of a missing file included. With the agent setting
// "FileCheckOverride" true an existing file is kept as it is. False when the
// file could not be written or the resource is missing.
bool deployFromResources(const QString& resource, const QString& target, bool& changed);

} // namespace PatcherTimer
