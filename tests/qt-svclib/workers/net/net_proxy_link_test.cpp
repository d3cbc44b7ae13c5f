// The HTTP worker hears of proxy changes once linked, and not after.

#include "qt-svclib/workers/net/net_proxy_link.h"

#include "agent-common/settings/proxy_data_handler.h"
#include "qt-svclib/workers/net/net_worker_ng.h"
#include "support/log_capture.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

using Corvanta::Common::ProxyData;
using Corvanta::Common::ProxyDataHandler;

namespace {

int occurrences(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

TEST(NetProxyLink, ProxyChangesReachTheLinkedWorkerOnly)
{
    Corvanta::Test::ScopedCoreApplication app;
    NetWorkerNG worker(nullptr);
    ProxyDataHandler* handler = ProxyDataHandler::instance();
    const std::size_t before = handler->listeners.size();

    linkNetWorkerToProxy(&worker);
    linkNetWorkerToProxy(&worker); // linking twice registers once
    EXPECT_EQ(handler->listeners.size(), before + 1);

    Corvanta::Test::LogCapture log;
    handler->setClassicProxy(ProxyData::Classic, "127.0.0.1", 3128, "", "", "http", 0);
    EXPECT_EQ(occurrences(log.text(), "Proxy has changed"), 1);

    unlinkNetWorkerFromProxy(&worker);
    log.reset();
    handler->clearProxy(ProxyData::Classic);
    EXPECT_EQ(occurrences(log.text(), "Proxy has changed"), 0);
    EXPECT_EQ(handler->listeners.size(), before);
}

} // namespace
