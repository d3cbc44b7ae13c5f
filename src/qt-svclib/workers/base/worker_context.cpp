#include "qt-svclib/workers/base/worker_context.h"

#include "agent-common/worker_keys.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

std::shared_ptr<INetWorker> WorkerContext::netWorker() const
{
    return manager ? manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG)) : nullptr;
}

std::shared_ptr<WampWorkerNG> WorkerContext::wampWorker() const
{
    return manager ? manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG)) : nullptr;
}

std::shared_ptr<Corvanta::Common::Interfaces::IWampRegistrator> WorkerContext::wampRegistrator() const
{
    return wampWorker();
}

WorkerContext::WatchdogPtr WorkerContext::watchdog(const QString& name, int periodSeconds) const
{
    return makeWatchdog ? makeWatchdog(name, periodSeconds) : nullptr;
}
