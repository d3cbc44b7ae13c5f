#include "qt-svclib/workers/sentinelone/sentinelone_worker_factory.h"

#include "agent-common/worker_keys.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "qt-svclib/workers/sentinelone/sentinelone_worker.h"

std::shared_ptr<BaseWorker> createSentinelOneWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto worker = context.manager->add<SentinelOneWorker>(key, context.manager, 60000);
    worker->setInternet(context.downloader);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    auto& services = *context.services;
    services.offer<ISecurityProductStatus>(key, worker);
    services.offer<IInstalledSecurityProduct>(key, worker);
    worker->setMonitoring(services.need<IMonitoringData>(key, Corvanta::Common::WORKER_MON));
    return worker;
}
