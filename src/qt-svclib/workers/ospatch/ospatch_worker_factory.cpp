#include "qt-svclib/workers/ospatch/ospatch_worker_factory.h"

#include "agentlib/core/activity_aggregator.h"
#include "agentlib/credentials/credential_manager.h"
#include "qt-svclib/payloads/payload_sender.h"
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
    return context.manager->add<OSPatchWorker>(key, std::move(helpers), heartbeatMs);
}
