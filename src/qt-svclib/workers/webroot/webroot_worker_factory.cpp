#include "qt-svclib/workers/webroot/webroot_worker_factory.h"

#include "agent-common/worker_keys.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/webroot/webrootworker.h"

std::shared_ptr<BaseWorker> createWebrootWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto worker = context.manager->add<WebrootWorker>(key, context.manager, 60000);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    auto& services = *context.services;
    services.offer<ISecurityProductStatus>(key, worker);
    worker->setActivityQueue(services.need<IActivityQueue>(key, Corvanta::Common::WORKER_MON));
    return worker;
}
