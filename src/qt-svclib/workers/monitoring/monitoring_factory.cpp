#include "qt-svclib/workers/monitoring/monitoring_factory.h"

#include "agentlib/core/activity_aggregator.h"
#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "agent-common/worker_keys.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/monitoring/monitoringworker.h"
#include "qt-svclib/workers/net/http_downloader.h"

namespace Corvanta::Daemon {

std::shared_ptr<BaseWorker> createMonitoringWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    // Created with 15000 ms, then set to the monitoring interval before it starts.
    // The watch carries the worker's key: its thread name, its log lines and
    // the distress code of an expiry ("WATCHDOG_NOTIFICATION/WORKER_MON").
    auto worker = context.manager->add<MonitoringWorker>(key, context.manager, context.downloader,
                                                         context.activityAggregator, context.watchdog(key, 7200), 15000);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    worker->notificationsDisabled = [] {
        using namespace Common::MaintenanceMode;
        return maintenanceHoldsBack(MaintenanceModeOption::NOTIFICATIONS);
    };
    auto& services = *context.services;
    services.offer<IMonitoringData>(key, worker);
    services.offer<IActivityQueue>(key, worker);
    MonitoringWorker::Needs needs;
    needs.webroot = services.need<ISecurityProductStatus>(key, Common::WORKER_WBR);
    needs.sentinelOne = services.need<ISecurityProductStatus>(key, Common::WORKER_SENTINELONE);
    needs.crowdStrike = services.need<ISecurityProductStatus>(key, Common::WORKER_CROWDSTRIKE);
    needs.sentinelOneProduct = services.need<IInstalledSecurityProduct>(key, Common::WORKER_SENTINELONE);
    worker->setNeeds(std::move(needs));
    return worker;
}

} // namespace Corvanta::Daemon
