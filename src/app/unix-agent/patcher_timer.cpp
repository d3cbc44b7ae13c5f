#include "patcher_timer.h"

#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/process/command_runner.h"
#include "agent-common/settings/settings.h"
#include "base/host_files.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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

QByteArray sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

bool writeExecutable(const QString& target, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return false;
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return false;
    return QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                             QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther);
}

} // namespace

namespace PatcherTimer {

QString scriptPath()
{
    return QString::fromStdString(Corvanta::Common::programFilesDir()) + QStringLiteral("/vemra-systemd-patcher.sh");
}

QString systemdUnitDir()
{
    const auto release = Corvanta::Common::HostFiles::read("/etc/os-release", 64 * 1024);
    bool suse = false;
    if (release) {
        for (const QString& line : QString::fromStdString(*release).split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1String("ID=")) && !line.startsWith(QLatin1String("ID_LIKE=")))
                continue;
            const QString value = line.mid(line.indexOf(QLatin1Char('=')) + 1).toLower();
            if (value.contains(QLatin1String("suse")) || value.contains(QLatin1String("sles")))
                suse = true;
        }
    }
    return QString::fromStdString(
        Corvanta::Common::rootedPath(suse ? "/usr/lib/systemd/system" : "/lib/systemd/system"));
}

bool isRpmPackageManager()
{
    const bool rpm = !Utils::runCommand(QStringLiteral("which"), {QStringLiteral("rpm")}).trimmed().isEmpty();
    const bool dpkg = !Utils::runCommand(QStringLiteral("which"), {QStringLiteral("dpkg-query")}).trimmed().isEmpty();
    return rpm && !dpkg;
}

bool deployFromResources(const QString& resource, const QString& target, bool& changed)
{
    const QString path = resource.startsWith(QLatin1Char(':')) ? resource : QStringLiteral(":/scripts/") + resource;
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
        VRLOG_ERROR("Failed to hash qrc file {}", path);
        return false;
    }
    const QByteArray bytes = source.readAll();

    if (QFileInfo::exists(target)) {
        if (Settings::instance()->get(SettingsType::Agent, QStringLiteral("FileCheckOverride"), false).toBool()) {
            VRLOG_INFO("File checks disabled, using existing {}", target);
            return true;
        }
        QFile existing(target);
        if (existing.open(QIODevice::ReadOnly) && sha256(existing.readAll()) == sha256(bytes))
            return true;
        VRLOG_INFO("{} is not the same as the one in the .qrc, re-deploying", target);
    } else {
        VRLOG_INFO("{} does not exist, deploying from .qrc", target);
    }
    if (!writeExecutable(target, bytes)) {
        VRLOG_ERROR("Failed to deploy {} from .qrc", target);
        return false;
    }
    // A first deployment is a change too: on a fresh installation the script
    // must run once so that the schedule it sets up exists at all.
    changed = true;
    return true;
}

} // namespace PatcherTimer

void deployPatcherTimer(bool systemd, bool force, bool isRevert)
{
    bool changed = false;
    const QString script = PatcherTimer::scriptPath();
    bool deployed = PatcherTimer::deployFromResources(QString::fromLatin1(kScriptResource), script, changed);
    if (systemd) {
        const QString unitDir = PatcherTimer::systemdUnitDir();
        deployed = PatcherTimer::deployFromResources(QString::fromLatin1(kServiceResource),
                                                     unitDir + QStringLiteral("/corvanta-patcher.service"), changed) &&
                   deployed;
        deployed = PatcherTimer::deployFromResources(QString::fromLatin1(kTimerResource),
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
    if (PatcherTimer::isRpmPackageManager()) {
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
