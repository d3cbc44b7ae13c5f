#include "qt-svclib/workers/base/monitoring_query.h"

#include "agent-common/worker_keys.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/monitoring/monitoringworker.h"

QJsonObject queryMonitoringDataset(const std::shared_ptr<WorkerManager<QString, BaseWorker>>& manager,
                                   const QString& name, int value)
{
    const auto monitoring =
        manager ? manager->get<MonitoringWorker>(QString::fromLatin1(Corvanta::Common::WORKER_MON)) : nullptr;
    return monitoring ? monitoring->collectDataspec(name, value) : QJsonObject();
}
