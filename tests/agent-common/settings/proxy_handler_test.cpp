// The proxy handler's decision against loopback stand-ins: a CONNECT proxy
// written for the tests and a listener playing the agent's server.

#include "agent-common/settings/proxy_data_handler.h"

#include "support/connect_proxy.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkProxy>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using Corvanta::Common::ProxyData;
using Corvanta::Common::ProxyDataHandler;
using Corvanta::Test::closedLoopbackPort;
using Corvanta::Test::ConnectProxy;
using Corvanta::Test::LoopbackListener;
using Corvanta::Test::QtMessageCapture;

namespace {

struct Counter {
    std::atomic<int> calls{0};
    void hit() { ++calls; }
};

std::string squeezed(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != ' ')
            out.push_back(c);
    return out;
}

bool waitFor(const std::function<bool()>& pred, int ms = 3000)
{
    for (int waited = 0; waited < ms; waited += 5) {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

class ProxyHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        handler = std::make_unique<ProxyDataHandler>(0ms);
        handler->setBypassProxy(false);
        handler->setAccessTestTimeout(1000ms);
        handler->setReload([] {}, false);
    }
    void TearDown() override
    {
        // The tests' listeners lived on their stacks and are gone by now.
        if (handler) {
            handler->listeners.clear();
            handler->setBypassProxy(false);
        }
        handler.reset();
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    void target(quint16 port) { handler->setServerUrl(QStringLiteral("https://127.0.0.1/"), port); }
    void configure(quint16 proxyPort, const std::string& user = {}, const std::string& password = {})
    {
        handler->setClassicProxy(ProxyData::Classic, "127.0.0.1", proxyPort, user, password, "http", 0);
    }
    std::string messages() const { return qt.text(); }

    QtMessageCapture qt;
    std::unique_ptr<ProxyDataHandler> handler;
};

TEST_F(ProxyHandlerTest, ReloadDecidesBetweenProxyAndDirectConnection)
{
    struct Case {
        const char* name;
        bool proxyUp;
        bool serverUp;
        bool proxyAccess;
        bool directAccess;
        bool bypass;
        int listenerCalls;
    };
    const Case cases[] = {
        {"proxy reaches the server", true, true, true, false, false, 0},
        {"proxy port closed, server up", false, true, false, true, true, 1},
        {"proxy and server down", false, false, false, false, false, 0},
        {"proxy up, server down", true, false, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        qt.clear();
        ConnectProxy proxy;
        LoopbackListener server;
        const quint16 proxyPort = c.proxyUp ? proxy.port() : closedLoopbackPort();
        target(c.serverUp ? server.port() : closedLoopbackPort());
        configure(proxyPort);
        Counter counter;
        handler->listeners.add(&counter, &Counter::hit);

        handler->reload();

        EXPECT_EQ(handler->proxyAccess(), c.proxyAccess);
        EXPECT_EQ(handler->directAccess(), c.directAccess);
        EXPECT_EQ(ProxyDataHandler::bypassProxy(), c.bypass);
        EXPECT_EQ(counter.calls.load(), c.listenerCalls);
        const QNetworkProxy app = QNetworkProxy::applicationProxy();
        const ProxyData current = handler->currentProxy();
        if (c.bypass) {
            EXPECT_EQ(app.type(), QNetworkProxy::NoProxy);
            EXPECT_TRUE(current.host.empty());
            EXPECT_EQ(current.port, 0);
            EXPECT_EQ(current.type, ProxyData::NoProxy);
        } else {
            EXPECT_EQ(app.type(), QNetworkProxy::HttpProxy);
            EXPECT_EQ(app.port(), proxyPort);
            EXPECT_EQ(current, handler->configuredProxy());
        }
        const std::string log = squeezed(messages());
        EXPECT_NE(log.find("ProxyAccess:" + std::string(c.proxyAccess ? "true" : "false")), std::string::npos) << log;
        EXPECT_NE(log.find("BypassProxy:" + std::string(c.bypass ? "true" : "false")), std::string::npos) << log;
        TearDown();
    }
}

TEST_F(ProxyHandlerTest, BypassLastsUntilAReloadFindsTheProxyAgain)
{
    ConnectProxy proxy;
    LoopbackListener server;
    target(server.port());
    configure(proxy.port());
    Counter counter;
    handler->listeners.add(&counter, &Counter::hit);

    proxy.setRefusing(true);
    handler->reload();
    ASSERT_TRUE(ProxyDataHandler::bypassProxy());
    handler->reload();
    EXPECT_TRUE(ProxyDataHandler::bypassProxy());
    EXPECT_EQ(counter.calls.load(), 1);
    // The switch to direct connections is told at info on every reload that
    // finds the proxy unreachable, never as a warning.
    int infos = 0, warnings = 0;
    for (const auto& m : qt.messages())
        if (m.text.find("Bypass proxy settings enabled") != std::string::npos)
            ++(m.type == QtInfoMsg ? infos : warnings);
    EXPECT_EQ(infos, 2);
    EXPECT_EQ(warnings, 0);

    proxy.setRefusing(false);
    handler->reload();
    EXPECT_FALSE(ProxyDataHandler::bypassProxy());
    EXPECT_TRUE(handler->proxyAccess());
    EXPECT_EQ(counter.calls.load(), 2);
    EXPECT_EQ(QNetworkProxy::applicationProxy().port(), proxy.port());
}

TEST_F(ProxyHandlerTest, FirstUserProxyThatConnectsIsUsed)
{
    ConnectProxy userProxy;
    LoopbackListener server;
    target(server.port());
    configure(closedLoopbackPort());
    handler->setUserProxy({QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", closedLoopbackPort()),
                           QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", userProxy.port())});
    Counter counter;
    handler->listeners.add(&counter, &Counter::hit);

    handler->reload();

    EXPECT_FALSE(handler->proxyAccess());
    EXPECT_TRUE(handler->userAccess());
    EXPECT_FALSE(ProxyDataHandler::bypassProxy());
    EXPECT_EQ(counter.calls.load(), 1);
    const ProxyData current = handler->currentProxy();
    EXPECT_EQ(current.port, userProxy.port());
    EXPECT_EQ(current.mode, ProxyData::Auto);
    ASSERT_EQ(userProxy.targets().size(), 1u);
    EXPECT_EQ(userProxy.targets()[0], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(qt.contains("User proxy access:"));
    EXPECT_FALSE(qt.contains("Direct access:")); // not needed once a user proxy worked
}

TEST_F(ProxyHandlerTest, ProxyCredentialsAreSentButNeverLogged)
{
    ConnectProxy proxy;
    proxy.requireCredentials("agent user", "s3cr:t p@ss");
    LoopbackListener server;
    target(server.port());

    configure(proxy.port(), "agent user", "s3cr:t p@ss");
    handler->reload();
    EXPECT_TRUE(handler->proxyAccess());
    EXPECT_EQ(proxy.lastCredentials(), "agent user:s3cr:t p@ss");

    configure(proxy.port(), "agent user", "wrong");
    handler->reload();
    EXPECT_FALSE(handler->proxyAccess());

    EXPECT_TRUE(qt.contains("agent user"));
    EXPECT_FALSE(qt.contains("s3cr")) << qt.text();
}

TEST_F(ProxyHandlerTest, WithoutAConfiguredProxyNoTestRuns)
{
    ConnectProxy proxy;
    LoopbackListener server;
    target(server.port());
    handler->clearProxy(ProxyData::Classic);

    handler->reload();

    EXPECT_TRUE(proxy.targets().empty());
    EXPECT_FALSE(qt.contains("Proxy access:"));
    EXPECT_FALSE(qt.contains("Direct access:"));
    EXPECT_TRUE(qt.contains("Current State"));
}

TEST_F(ProxyHandlerTest, SlowTestsNeitherBlockReadersNorOverwriteANewerRecord)
{
    ConnectProxy stalled(ConnectProxy::Mode::Stall);
    LoopbackListener server;
    target(server.port());
    configure(stalled.port());
    handler->setAccessTestTimeout(800ms);

    QElapsedTimer clock;
    clock.start();
    handler->threadedReload();
    EXPECT_LT(clock.elapsed(), 100);
    ASSERT_TRUE(handler->reloading());
    std::this_thread::sleep_for(100ms); // the proxy test is waiting now

    clock.restart();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(handler->currentProxy().port, stalled.port());
    EXPECT_LT(clock.elapsed(), 100);

    // A change made while the old proxy is under test: its results (proxy
    // failed, direct works) must not switch the new record to bypass.
    handler->clearProxy(ProxyData::Classic);
    ASSERT_TRUE(waitFor([&] { return !handler->reloading(); }));
    EXPECT_FALSE(ProxyDataHandler::bypassProxy());
    EXPECT_FALSE(handler->directAccess());
    EXPECT_TRUE(qt.contains("results dropped"));
}

TEST_F(ProxyHandlerTest, ThreadedReloadQueuesOneTaskAtATime)
{
    std::atomic<int> runs{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    handler->setReload(
        [&] {
            ++runs;
            gate.wait();
        },
        false);

    handler->threadedReload();
    handler->threadedReload();
    release.set_value();
    ASSERT_TRUE(waitFor([&] { return !handler->reloading(); }));
    EXPECT_EQ(runs.load(), 1);

    handler->threadedReload();
    ASSERT_TRUE(waitFor([&] { return !handler->reloading() && runs.load() == 2; }));
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(ProxyHandlerTest, DestructionWaitsForTheQueuedReload)
{
    std::atomic<bool> finished{false};
    handler->setReload(
        [&] {
            std::this_thread::sleep_for(150ms);
            finished = true;
        },
        false);
    handler->threadedReload();
    handler.reset();
    EXPECT_TRUE(finished.load());
}

TEST_F(ProxyHandlerTest, ReloadFunctionLifecycle)
{
    ProxyDataHandler fresh(0ms);
    fresh.reload(); // no reload function: nothing, not even the state line
    EXPECT_FALSE(qt.contains("Current State"));

    int first = 0;
    int second = 0;
    fresh.setReload([&] { ++first; }, true);
    EXPECT_EQ(first, 1);
    EXPECT_FALSE(qt.contains("already set"));
    fresh.setReload([&] { ++second; }, false);
    EXPECT_TRUE(qt.contains("setReload is called but it was already set"));
    fresh.reload();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(qt.contains("Current State"));
}

TEST_F(ProxyHandlerTest, RecordChangesTellListenersOnlyWhenSomethingChanged)
{
    Counter counter;
    handler->listeners.add(&counter, &Counter::hit);
    configure(3128, "user", "pw");
    configure(3128, "user", "pw");
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_EQ(qt.count("Using proxy settings ("), 1);
    // Setting a record does not touch the application proxy.
    EXPECT_EQ(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);

    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "elsewhere", 1));
    handler->clearProxy(ProxyData::Auto);
    EXPECT_EQ(counter.calls.load(), 2);
    EXPECT_EQ(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    EXPECT_EQ(handler->configuredProxy(), ProxyData::cleared(ProxyData::Auto));

    // Bypass changes are announced; setting the same value again is not.
    EXPECT_TRUE(handler->setBypassProxy(true));
    EXPECT_FALSE(handler->setBypassProxy(true));
    EXPECT_EQ(counter.calls.load(), 3);
    EXPECT_EQ(handler->currentProxy(), ProxyData::cleared(ProxyData::Auto));
}

TEST_F(ProxyHandlerTest, ServerUrlKeepsTheHost)
{
    struct Case {
        const char* url;
        const char* host;
    };
    for (const Case& c : {Case{"https://srv.example/", "srv.example"}, Case{"srv.example/", "srv.example"},
                          Case{"srv.example", "srv.example"}, Case{"http://srv.example//", "srv.example/"},
                          Case{"", ""}}) {
        SCOPED_TRACE(c.url);
        handler->setServerUrl(c.url, 8443);
        EXPECT_EQ(handler->serverHost().toStdString(), c.host);
        EXPECT_EQ(handler->serverPort(), 8443);
    }
}

} // namespace

TEST_F(ProxyHandlerTest, EveryReloadTellsTheStateAtInfoEvenWhenUnchanged)
{
    handler->clearProxy(ProxyData::Classic);
    qt.clear();
    // Two reloads of an unchanged setting: each says where it stands.
    handler->reload();
    handler->reload();

    struct Case {
        const char* line;
        int times;
    } cases[] = {
        {"Current State: Mode: ", 2},
        {"Bypass proxy settings disabled. Using proxy connection", 2},
    };
    const auto messages = qt.messages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int atInfo = 0;
        for (const auto& m : messages)
            if (m.text.find(c.line) != std::string::npos) {
                EXPECT_EQ(m.type, QtInfoMsg) << m.text;
                ++atInfo;
            }
        EXPECT_EQ(atInfo, c.times) << qt.text();
    }
}
