#include "qt-svclib/workers/ospatch/ospatch_worker_factory.h"

#include "agentlib/core/activity_aggregator.h"
#include "agentlib/credentials/credential_manager.h"
#include "qt-svclib/payloads/payload_sender.h"
#include "agent-common/worker_keys.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "qt-svclib/workers/ospatch/ospatchworker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

std::shared_ptr<BaseWorker> createOSPatchWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    OSPatchWorker::HelperInterfaces helpers;
    helpers.manager = context.manager;
    helpers.credentials = context.credentialManager;
    helpers.aggregator = context.activityAggregator;
    helpers.sender = std::make_shared<PayloadSender>(context.downloader);
    helpers.registrator = context.wampRegistrator();
    helpers.internet = context.downloader;
    auto worker = context.manager->add<OSPatchWorker>(key, std::move(helpers), heartbeatMs);
    auto& services = *context.services;
    services.offer<IOsPatchAutomation>(key, worker);
    services.offer<IOsPatchHistory>(key, worker);
    OSPatchWorker::Needs needs;
    needs.maintenance = services.need<IMaintenanceWindows>(key, Corvanta::Common::WORKER_MAINT);
    needs.scripting = services.need<IPrePostScripts>(key, Corvanta::Common::WORKER_SCR);
    worker->setNeeds(std::move(needs));
    return worker;
}
