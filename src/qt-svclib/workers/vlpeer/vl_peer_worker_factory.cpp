#include "qt-svclib/workers/vlpeer/vl_peer_worker_factory.h"

#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/vlpeer/vl_peer_worker.h"

std::shared_ptr<BaseWorker> createVLPeerWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    auto worker = context.manager->add<VLPeerWorker>(key, context.manager, nullptr);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    return worker;
}
