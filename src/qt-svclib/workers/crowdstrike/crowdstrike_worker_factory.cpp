#include "qt-svclib/workers/crowdstrike/crowdstrike_worker_factory.h"

#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/crowdstrike/crowdstrike_worker.h"

std::shared_ptr<BaseWorker> createCrowdstrikeWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    // Created with the product's usual interval, then given the table's.
    auto worker = context.manager->add<CrowdstrikeWorker>(key, context.manager, 60000);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    return worker;
}
