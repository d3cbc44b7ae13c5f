#include "qt-svclib/workers/crowdstrike/crowdstrike_worker_factory.h"

#include "agent-common/worker_keys.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/crowdstrike/crowdstrike_worker.h"

std::shared_ptr<BaseWorker> createCrowdstrikeWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    // Created with the product's usual interval, then given the table's.
    auto worker = context.manager->add<CrowdstrikeWorker>(key, context.manager, 60000);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    auto& services = *context.services;
    services.offer<ISecurityProductStatus>(key, worker);
    worker->setMonitoring(services.need<IMonitoringData>(key, Corvanta::Common::WORKER_MON));
    return worker;
}
