#include "qt-svclib/workers/customfields/customfields_worker_factory.h"

#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/worker_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/customfields/customfields_worker.h"

std::shared_ptr<BaseWorker> createCustomFieldsWorker(const WorkerContext& context, const QString& key, int heartbeatMs)
{
    // Created with the manager's default interval, then given the table's.
    auto worker = context.manager->add<CustomFieldsWorker>(key, context.manager, 15000);
    worker->setHeartBeatInterval(static_cast<uint>(heartbeatMs));
    context.services->offer<ICustomFieldConditions>(key, worker);
    return worker;
}
