#include "qt-svclib/workers/base/monitoring_dataset.h"

#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/base/worker_manager.h"

QJsonArray queryMonitoringDataset(const std::shared_ptr<WorkerContext::Manager>& manager, const QString& name)
{
    // No monitoring worker publishes its documents to other workers yet:
    // every data set reads as empty, which the callers treat as "not known".
    (void)manager;
    (void)name;
    return {};
}
