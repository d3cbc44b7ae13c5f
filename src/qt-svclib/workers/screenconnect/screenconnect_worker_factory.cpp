#include "qt-svclib/workers/screenconnect/screenconnect_worker_factory.h"

#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/screenconnect/screenconnect_worker.h"

std::shared_ptr<BaseWorker> createScreenConnectWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto worker = context.manager->add<ScreenConnectWorker>(key, context.manager, 60000);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    return worker;
}
