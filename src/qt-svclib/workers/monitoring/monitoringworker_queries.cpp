#include "qt-svclib/workers/monitoring/monitoringworker.h"

#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

QJsonObject MonitoringWorker::collectDataspec(const QString& name, int value)
{
    if (!d)
        return {};
    QJsonDocument scratch;
    const QDateTime now = Utils::currentDateTimeUtc();
    if (name == QLatin1String("macRunningProcess") || name == QLatin1String("linuxRunningProcess"))
        return d->collectRunningProcessPerfStatsData(scratch, now, value, false, true);
    if (name == QLatin1String("macDaemons") || name == QLatin1String("linuxDaemons"))
        return d->collectServiceData(scratch, now, false, true);
    if (name == QLatin1String("macRunningProcessFromPs") || name == QLatin1String("linuxRunningProcessFromPs"))
        return d->collectRunningProcessFromPs();
    if (name == QLatin1String("macThirdPartyAVSoftware") || name == QLatin1String("linuxThirdPartyAVSoftware"))
        return d->collectThirdPartyAVSoftwareData(scratch, now, false);
    if (name == QLatin1String("macLoggedOnUser") || name == QLatin1String("linuxLoggedOnUser"))
        return d->collectLoggedOnUserData(scratch, now, false);
    return {};
}
