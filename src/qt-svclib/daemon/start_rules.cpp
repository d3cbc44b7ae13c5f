#include "qt-svclib/daemon/start_rules.h"

#include "base/root_paths.h"
#include "logging/vr_log.h"

#include <climits>
#include <cstdlib>

namespace Corvanta::Daemon {

TimerChoice chooseUpdaterTimer(const TimerInputs& in)
{
    TimerChoice out;
    if (in.forceOff || in.forceOn) {
        VRLOG_INFO("Systemd feature forced {}, flag setting is {}", in.forceOn ? "on" : "off", in.serverFlag ? "on" : "off");
        return out;
    }
    if (!in.loginSaved)
        return out;
    bool flag = in.serverFlag;
    if (!flag) {
        const QByteArray which = in.whichCrontab ? in.whichCrontab() : QByteArray();
        if (which.trimmed().isEmpty() || which.contains("no crontab")) {
            VRLOG_INFO("Systemd feature flag is off, but cron is unvailable. Enabling systemd timers.");
            flag = true;
        }
    }
    out.deploy = true;
    out.systemd = flag;
    out.changed = flag != in.storedFlag;
    if (out.changed)
        VRLOG_INFO("Systemd feature change detected, setting is now {}", flag ? "on" : "off");
    return out;
}

int monitoringIntervalSeconds(const QMap<QString, QMap<QString, QString>>& featureProperties, bool debugMode,
                              const QString& customSetting)
{
    int interval = 60;
    const auto monitor = featureProperties.constFind(QStringLiteral("monitor"));
    if (monitor != featureProperties.constEnd() && monitor->contains(QStringLiteral("interval"))) {
        const std::string text = monitor->value(QStringLiteral("interval")).toStdString();
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
            VRLOG_ERROR("Failed to set custom interval for monitoring worker. Using default of 1 minute");
        } else {
            int v = static_cast<int>(value);
            if (v < 60) {
                VRLOG_INFO("Monitoring worker custom interval {} is too low. Setting to minimum of 60 ", v);
                v = 60;
            }
            interval = v;
            VRLOG_INFO("Successfully set custom interval for monitoring worker: {}", interval);
        }
    }
    if (debugMode) {
        interval = 20;
        VRLOG_INFO("Debug mode detected, setting interval to 20s: {}", interval);
    }
    bool ok = false;
    const int custom = customSetting.toInt(&ok);
    if (ok && custom >= 1) {
        VRLOG_INFO("Custom Interval set in the agent settings file: {}", custom);
        interval = custom;
    }
    return interval;
}

std::vector<std::pair<QString, QString>> scriptVariables(const ScriptVariables& v, const QString& builtInVersion)
{
    const std::vector<std::pair<QString, QString>> all = {
        {QStringLiteral("VEMRA_ORGANIZATION_NAME"), v.organizationName},
        {QStringLiteral("VEMRA_ORGANIZATION_ID"), v.organizationId},
        {QStringLiteral("VEMRA_COMPANY_NAME"), v.companyName},
        {QStringLiteral("VEMRA_LOCATION_ID"), v.locationId},
        {QStringLiteral("VEMRA_LOCATION_NAME"), v.locationName},
        {QStringLiteral("VEMRA_EXECUTING_PATH"), QString::fromStdString(Corvanta::Common::programFilesDir())},
        {QStringLiteral("VEMRA_AGENT_VERSION_INSTALLED"), v.agentVersion},
        {QStringLiteral("VEMRA_PATCHER_VERSION_INSTALLED"), builtInVersion},
        {QStringLiteral("VEMRA_DATA_PATH"), QString::fromStdString(Corvanta::Common::programDataDir())},
        {QStringLiteral("VEMRA_AGENT_MACHINE_ID"), v.machineId},
        {QStringLiteral("VEMRA_AGENT_NODE_ID"), v.nodeId},
    };
    std::vector<std::pair<QString, QString>> out;
    for (const auto& entry : all)
        if (!entry.second.isEmpty())
            out.push_back(entry);
    return out;
}

} // namespace Corvanta::Daemon
