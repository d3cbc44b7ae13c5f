#include "qt-svclib/workers/splashtop/splashtop_worker_factory.h"

#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/splashtop/splashtop_worker.h"

std::shared_ptr<BaseWorker> createSplashtopWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto worker = context.manager->add<SplashtopWorker>(key, context.manager, heartbeatMs);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    return worker;
}
