#include "qt-svclib/workers/net/net_proxy_link.h"

#include "agent-common/settings/proxy_data_handler.h"
#include "qt-svclib/workers/net/net_worker_ng.h"
#include "qt-svclib/workers/wamp/wamp_session_inputs.h"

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

Corvanta::WAMP::WampProxySettings wampProxyInForce()
{
    const Corvanta::Common::ProxyData proxy = ProxyDataHandler::instance()->currentProxy();
    Corvanta::WAMP::WampProxySettings settings;
    settings.host = proxy.host;
    settings.port = proxy.port;
    settings.user = proxy.user;
    settings.password = proxy.password;
    settings.bypass = ProxyDataHandler::bypassProxy();
    return settings;
}
