// The HTTP worker hears of proxy changes once linked, and not after; the
// handler's periodic reload under a running event loop.

#include "qt-svclib/workers/net/net_proxy_link.h"

#include "agent-common/settings/proxy_data_handler.h"
#include "qt-svclib/workers/net/net_worker_ng.h"
#include "qt-svclib/workers/wamp/wamp_session_inputs.h"
#include "support/log_capture.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

TEST(NetProxyLink, WampConnectionsTakeTheProxyInForce)
{
    ProxyDataHandler* handler = ProxyDataHandler::instance();
    handler->setClassicProxy(ProxyData::Classic, "127.0.0.1", 3128, "alice", "pw", "http", 0);
    Corvanta::WAMP::WampProxySettings proxy = wampProxyInForce();
    EXPECT_EQ(proxy.host, "127.0.0.1");
    EXPECT_EQ(proxy.port, 3128);
    EXPECT_EQ(proxy.user, "alice");
    EXPECT_EQ(proxy.password, "pw");
    EXPECT_FALSE(proxy.bypass);

    handler->setBypassProxy(true);
    proxy = wampProxyInForce();
    EXPECT_TRUE(proxy.bypass);
    EXPECT_TRUE(proxy.host.empty());
    handler->setBypassProxy(false);
    handler->clearProxy(ProxyData::Classic);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

// The daemon's event loop owns the timer; the reload itself runs on the
// handler's pool, so the loop's thread never waits for access tests.
TEST(NetProxyLink, PeriodicReloadRunsOffTheEventLoopThread)
{
    Corvanta::Test::ScopedCoreApplication app;
    ProxyDataHandler handler(std::chrono::milliseconds(20));
    const std::thread::id loopThread = std::this_thread::get_id();
    std::atomic<int> runs{0};
    std::atomic<bool> ranOnLoopThread{false};
    handler.setReload(
        [&] {
            if (std::this_thread::get_id() == loopThread)
                ranOnLoopThread = true;
            ++runs;
        },
        false);
    EXPECT_TRUE(Corvanta::Test::spinUntil([&] { return runs.load() >= 2; }, 3000));
    EXPECT_FALSE(ranOnLoopThread.load());
}

} // namespace
