#include "qt-svclib/workers/maintenance/maintenance_worker_factory.h"

#include "agentlib/core/activity_aggregator.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/maintenance/maintenanceworker.h"

namespace Corvanta::Daemon {

std::shared_ptr<BaseWorker> createMaintenanceWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto worker = context.manager->add<MaintenanceWorker>(key, context.manager, context.activityAggregator, heartbeatMs);
    context.services->offer<IMaintenanceWindows>(key, worker);
    return worker;
}

} // namespace Corvanta::Daemon
