// Scheduling the agent's removal outside its own service.

#include "qt-shared/utils.h"

#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"

#include <QtDebug>

void Utils::installUninstallService(const QString& executablePath)
{
    (void)executablePath;
    initUninstallLog();
    const int family = detectPackageManager();
    if (family == 0) {
        qWarning() << "Uninstall failed. Unable to find dpkg or rpm package managers in path.";
        return;
    }
    // Both found counts as rpm.
    const QString kind = (family & 1) ? QStringLiteral("rpm") : QStringLiteral("deb");
    const QString programFiles = QString::fromStdString(Corvanta::Common::programFilesDir());
    const QString scheduler = QStringLiteral("%1/vemra-%2-harakiri.sh").arg(programFiles, kind);
    const QString uninstaller = QStringLiteral("%1/vemra-%2-uninstall.sh").arg(programFiles, kind);
    bool replaced = false;
    deployScriptFromResources(QStringLiteral("vemra-%1-harakiri.sh").arg(kind), scheduler, replaced);
    deployScriptFromResources(QStringLiteral("vemra-%1-uninstall.sh").arg(kind), uninstaller, replaced);

    QStringList arguments;
    bool cronAvailable = true;
    bool systemdMode = Settings::instance()->get(SettingsType::Agent, QStringLiteral("SystemdTimersFlagOn"), false).toBool();
    if (!systemdMode) {
        const QByteArray which = runCommand(QStringLiteral("which"), {QStringLiteral("crontab")}, 60000);
        if (!which.trimmed().isEmpty() && !which.contains("no crontab")) {
            systemdMode = false;
        } else {
            VRLOG_INFO("Systemd feature flag is off, but cron is unvailable. Enabling systemd timers.");
            cronAvailable = false;
            systemdMode = true;
        }
    }
    if (systemdMode) {
        qInfo() << "Using systemd mode for uninstall.";
        const QString unit = getSystemdUnitDir() + QStringLiteral("/corvanta-uninstall.service");
        if (deployScriptFromResources(QStringLiteral(":/linux/corvanta-%1-uninstall.service").arg(kind), unit, replaced)) {
            arguments << QStringLiteral("systemd");
        } else {
            const char* message = "Required systemd files are missing or corrupted. Harakiri will use cron to uninstall instead.";
            VRLOG_WARN("{}", message);
            VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "UNINSTALL_SYSTEMD_FILE_CHECK_FAILED", message);
            if (!cronAvailable) {
                const char* fatal = "Uninstall failed! Systemd file check failed and cron is unavailable.";
                qWarning() << fatal;
                VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "UNINSTALL_CRON_CHECK_FAILED", fatal);
                return;
            }
        }
    }
    qInfo().noquote() << "Corvanta Agent uninstall script: " + scheduler + "; args: " + arguments.join(QLatin1Char(' '));
    const QByteArray output = runCommand(scheduler, arguments, 60000);
    qInfo().noquote() << "Corvanta Agent uninstall output: " + QString::fromUtf8(output.constData());
}
