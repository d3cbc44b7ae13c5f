#include "qt-svclib/workers/cli/cli_worker_factory.h"

#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/cli/cli_worker_ng.h"

std::shared_ptr<BaseWorker> createCliWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto worker = context.manager->add<CLIWorkerNG>(key, context.manager, nullptr, 15000);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    return worker;
}
