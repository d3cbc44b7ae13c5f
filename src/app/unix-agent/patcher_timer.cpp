#include "patcher_timer.h"

#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/process/command_runner.h"
#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"


namespace {

constexpr int kScriptTimeoutMs = 30000;

const char kScriptResource[] = "vemra-systemd-patcher.sh";
const char kServiceResource[] = ":/linux/corvanta-patcher.service";
const char kTimerResource[] = ":/linux/corvanta-patcher.timer";

const char kFlagOn[] = "SystemdTimersFlagOn";
const char kForceOff[] = "SystemdTimersForceOff";
const char kForceOn[] = "SystemdTimersForceOn";

const char kFilesFailed[] = "Required systemd files are missing or corrupted. Systemd timers may not function, or may "
                            "be out of sync with feature flag.";

void reportFailure(const std::string& text)
{
    VRLOG_WARN("{}", text);
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SYSTEMD_SCRIPT_FAILED", text);
}

void setAgentFlag(const char* key, bool value)
{
    Settings::instance()->set(SettingsType::Agent, QString::fromLatin1(key), value);
}

} // namespace

namespace PatcherTimer {

QString scriptPath()
{
    return QString::fromStdString(Corvanta::Common::programFilesDir()) + QStringLiteral("/vemra-systemd-patcher.sh");
}

bool deployFile(const QString& resource, const QString& target, bool& changed)
{
    bool replaced = false;
    if (!Utils::deployScriptFromResources(resource, target, replaced))
        return false;
    if (replaced)
        changed = true;
    return true;
}

} // namespace PatcherTimer

void deployPatcherTimer(bool systemd, bool force, bool isRevert)
{
    bool changed = false;
    const QString script = PatcherTimer::scriptPath();
    bool deployed = PatcherTimer::deployFile(QString::fromLatin1(kScriptResource), script, changed);
    if (systemd) {
        const QString unitDir = Utils::getSystemdUnitDir();
        deployed = PatcherTimer::deployFile(QString::fromLatin1(kServiceResource),
                                            unitDir + QStringLiteral("/corvanta-patcher.service"), changed) &&
                   deployed;
        deployed = PatcherTimer::deployFile(QString::fromLatin1(kTimerResource),
                                            unitDir + QStringLiteral("/corvanta-patcher.timer"), changed) &&
                   deployed;
    }
    if (!deployed) {
        VRLOG_WARN("{}", kFilesFailed);
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SYSTEMD_FILE_CHECK_FAILED", kFilesFailed);
        return;
    }
    if (!changed && !force)
        return;

    QStringList arguments;
    if (systemd) {
        VRLOG_INFO("Enabling systemd timers, disabling cron timers.");
        arguments << QStringLiteral("systemd");
    } else {
        VRLOG_INFO("Disabling systemd timers, enabling cron timers.");
    }
    if (Utils::detectPackageManager() == 1) {
        VRLOG_INFO("Detected RPM Linux, adding rpm argument.");
        arguments << QStringLiteral("rpm");
    }

    Corvanta::Common::CommandOptions options;
    options.mergeChannels = false;
    const Corvanta::Common::CommandResult result =
        Corvanta::Common::commandRunner().run(script, arguments, kScriptTimeoutMs, options);
    if (!result.standardError.isEmpty())
        VRLOG_INFO("STDERR output while running systemd/cron patcher script: {}",
                   QString::fromUtf8(result.standardError));
    if (result.failedToStart) {
        VRLOG_WARN("Failed to start systemd/cron patcher script. Systemd timers may not function, or may be out of "
                   "sync with feature flag.");
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SYSTEMD_SCRIPT_FAILED",
                            "Failed to start the systemd/cron patcher script. Systemd timers may not function, or "
                            "may be out of sync with feature flag.");
        return;
    }
    if (result.timedOut) {
        reportFailure("Systemd/cron patcher script timed out. Systemd timers may not function, or may be out of sync "
                      "with feature flag.");
        return;
    }
    handlePatcherScriptFinished(result.exitCode, result.crashed, systemd, isRevert);
}

void handlePatcherScriptFinished(int exitCode, bool crashed, bool systemd, bool isRevert)
{
    if (crashed) {
        reportFailure("Systemd/cron script crashed! Systemd timers may not function, or may be out of sync with "
                      "feature flag.");
        return;
    }
    if (exitCode == 0) {
        VRLOG_INFO("Systemd/cron script ran successfully!");
        setAgentFlag(kFlagOn, systemd);
        return;
    }
    reportFailure(fmt::format("Systemd/cron script exited with non-zero code: {}. Systemd timers may not function, "
                              "or may be out of sync with feature flag.",
                              exitCode));
    if (isRevert) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "SYSTEMD_SCRIPT_REVERT_FAILED",
                            fmt::format("Systemd/cron script failed to revert to {}.", systemd ? "systemd" : "cron"));
        setAgentFlag(kForceOff, false);
        setAgentFlag(kForceOn, false);
        return;
    }
    if (systemd) {
        setAgentFlag(kForceOff, true);
        setAgentFlag(kFlagOn, false);
        if (exitCode == 1 || exitCode == 5) {
            VRLOG_WARN("Cron timers were not disabled, no revert action taken.");
        } else if (exitCode == 2) {
            VRLOG_WARN("Systemd timers were not enabled correctly, reverting to cron...");
            deployPatcherTimer(false, true, true);
        } else {
            VRLOG_WARN("Unknown script error detected! Exit Code: {}", exitCode);
        }
    } else {
        setAgentFlag(kForceOn, true);
        setAgentFlag(kFlagOn, true);
        if (exitCode == 3 || exitCode == 6) {
            VRLOG_WARN("Systemd timers were not disabled, no revert action taken.");
        } else if (exitCode == 4) {
            VRLOG_WARN("Cron timers were not enabled correctly, reverting to systemd...");
            deployPatcherTimer(true, true, true);
        } else {
            VRLOG_WARN("Unknown script error detected! Exit Code: {}", exitCode);
        }
    }
}
