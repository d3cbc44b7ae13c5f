#pragma once
// The decisions of the daemon's start sequence that depend only on their
// inputs: the updater's schedule, the monitoring interval and the variables
// scripts see. The worker table is in worker_table.h.

#include <QMap>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace Corvanta::Daemon {

// The updater schedule: systemd timer or crontab line.
struct TimerChoice {
    bool deploy = false;  // call the deployment
    bool systemd = false; // wanted mechanism
    bool changed = false; // the stored choice differed (forces the script)
};
struct TimerInputs {
    bool forceOff = false;        // "SystemdTimersForceOff"
    bool forceOn = false;         // "SystemdTimersForceOn"
    bool loginSaved = false;      // the login result was saved
    bool serverFlag = false;      // feature_flags.systemd_timers_enabled
    bool storedFlag = false;      // "SystemdTimersFlagOn"
    std::function<QByteArray()> whichCrontab; // output of "which crontab"
};
TimerChoice chooseUpdaterTimer(const TimerInputs& in);

// Seconds between monitoring snapshots.
int monitoringIntervalSeconds(const QMap<QString, QMap<QString, QString>>& featureProperties, bool debugMode,
                              const QString& customSetting);

// The exported script variables, only those with a value.
struct ScriptVariables {
    QString organizationName, organizationId, companyName, locationId, locationName;
    QString agentVersion, machineId, nodeId;
};
std::vector<std::pair<QString, QString>> scriptVariables(const ScriptVariables& v, const QString& builtInVersion);

} // namespace Corvanta::Daemon
