#include "qt-svclib/workers/gravityzone/gravityzone_worker_factory.h"

#include "agent-common/worker_keys.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/gravityzone/gravityzone_worker.h"

std::shared_ptr<BaseWorker> createGravityZoneWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto worker = context.manager->add<GravityZoneWorker>(key, context.manager, 120000);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    worker->setMonitoring(context.services->need<IMonitoringData>(key, Corvanta::Common::WORKER_MON));
    return worker;
}
