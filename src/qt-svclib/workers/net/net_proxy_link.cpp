#include "qt-svclib/workers/net/net_proxy_link.h"

#include "agent-common/settings/proxy_data_handler.h"
#include "qt-svclib/workers/net/net_worker_ng.h"

using Corvanta::Common::ProxyDataHandler;

void linkNetWorkerToProxy(NetWorkerNG* worker)
{
    NetWorkerNG::setProxyProvider([] { return ProxyDataHandler::instance()->currentProxy().toNetworkProxy(false); });
    ProxyDataHandler* handler = ProxyDataHandler::instance();
    handler->listeners.remove(worker, &NetWorkerNG::notifyProxyChanged);
    handler->listeners.add(worker, &NetWorkerNG::notifyProxyChanged);
    worker->notifyProxyChanged();
}

void unlinkNetWorkerFromProxy(NetWorkerNG* worker)
{
    ProxyDataHandler::instance()->listeners.remove(worker, &NetWorkerNG::notifyProxyChanged);
}
