// The proxy members of the settings store, over settings files in a temporary
// installation root and the process-wide proxy handler.

#include "agent-common/settings/proxy_data_handler.h"
#include "agent-common/settings/settings.h"

#include "base/root_paths.h"
#include "common/security/vemra_security.h"
#include "support/connect_proxy.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"
#include "support/recording_distress.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QNetworkProxy>
#include <QSettings>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Corvanta::Common::ProxyData;
using Corvanta::Common::ProxyDataHandler;
using Corvanta::Test::LogCapture;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedEnv;
using Corvanta::Test::TempDir;

namespace {

const TempDir& userConfig()
{
    static TempDir dir;
    return dir;
}

bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

class SettingsProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Corvanta::Common::setRootOverride(root.path());
        const QString userDir = QString::fromStdString(userConfig().path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, userDir);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, userDir);
        SettingsStorageParams::global() = SettingsStorageParams();
        Settings::resetInstance();
        VemraSecurity::setApplicationPassPhrase("app-pass-for-tests");
        Corvanta::Common::setProxyDetection({});

        // The handler outlives every store: start each test as a process
        // that has not loaded its proxy settings yet.
        handler()->setReload(nullptr, false);
        settings = Settings::instance();
        // Access tests of a reload go to a loopback port that refuses.
        settings->set(SettingsType::Memory, "Host", "https://127.0.0.1/");
        settings->set(SettingsType::Server, "Port", Corvanta::Test::closedLoopbackPort());
        handler()->setAccessTestTimeout(500ms);
        handler()->setBypassProxy(false);
        handler()->setUserProxy({});
        handler()->clearProxy(ProxyData::Classic);
        qt.clear();
    }
    void TearDown() override
    {
        for (int i = 0; i < 400 && handler()->reloading(); ++i)
            std::this_thread::sleep_for(5ms);
        Corvanta::Common::setProxyDetection({});
        handler()->clearProxy(ProxyData::Classic);
        Settings::resetInstance();
        SettingsStorageParams::global() = SettingsStorageParams();
        Corvanta::Common::clearRootOverride();
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    static ProxyDataHandler* handler() { return ProxyDataHandler::instance(); }
    std::string serverConf() const
    {
        return Corvanta::Test::readFile(root.path() + "/opt/CorvantaAgent/programfiles/config/server.conf");
    }
    QString server(const char* key) const { return settings->get(SettingsType::Server, key).toString(); }

    TempDir root;
    ScopedEnv xdg{"XDG_CONFIG_HOME", userConfig().path().c_str()};
    QtMessageCapture qt;
    Settings* settings = nullptr;
};

TEST_F(SettingsProxyTest, ConsoleConfigurationIsStoredAndPickedUpByTheService)
{
    LogCapture log;
    settings->setProxyConfig("127.0.0.1", "3128", "http", "alice", "pa ss:w\xC3\xB6rd");

    EXPECT_EQ(server("ProxyHost"), "127.0.0.1");
    EXPECT_EQ(settings->get(SettingsType::Server, "ProxyPort").toInt(), 3128);
    EXPECT_EQ(server("ProxyType"), "http");
    EXPECT_EQ(server("ProxyAuthName"), "alice");
    const std::string conf = serverConf();
    EXPECT_TRUE(contains(conf, "V2PendingProxyAuthPassword=")) << conf;
    EXPECT_FALSE(contains(conf, "pa ss")) << conf;

    // The console process has no reload function: nothing is loaded there.
    EXPECT_EQ(handler()->configuredProxy().type, ProxyData::NoProxy);

    settings->loadProxySettings();
    const ProxyData loaded = handler()->configuredProxy();
    EXPECT_EQ(loaded.host, "127.0.0.1");
    EXPECT_EQ(loaded.port, 3128);
    EXPECT_EQ(loaded.user, "alice");
    EXPECT_EQ(loaded.password, "pa ss:w\xC3\xB6rd");
    EXPECT_EQ(loaded.type, ProxyData::Http);
    EXPECT_EQ(loaded.mode, ProxyData::Classic);

    QString host, user, password;
    unsigned port = 0;
    settings->getProxyConfig(host, port, user, password);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 3128u);
    EXPECT_EQ(password, QString::fromUtf8("pa ss:w\xC3\xB6rd"));

    EXPECT_FALSE(qt.contains("pa ss")) << qt.text();
    EXPECT_FALSE(log.contains("pa ss"));
}

TEST_F(SettingsProxyTest, ConsoleValuesPortTextAndEmptyFields)
{
    struct Case {
        const char* port;
        int stored;
    };
    for (const Case& c : {Case{"8080", 8080}, Case{"+81", 81}, Case{"abc", 0}}) {
        settings->setProxyConfig("h", c.port, "http", "", "");
        EXPECT_EQ(settings->get(SettingsType::Server, "ProxyPort").toInt(), c.stored) << c.port;
    }
    settings->setProxyConfig("", "", "", "", "");
    EXPECT_EQ(server("ProxyHost"), "h");
    EXPECT_EQ(server("ProxyType"), "http");
    EXPECT_FALSE(settings->contains(SettingsType::Server, "ProxyAuthName"));
    EXPECT_FALSE(contains(serverConf(), "PendingProxyAuthPassword"));
}

TEST_F(SettingsProxyTest, FailedPasswordWriteIsReportedAsDistress)
{
    const std::string blocker = root.write("blocker", "not a folder");
    SettingsStorageParams& p = SettingsStorageParams::global();
    p.agentSettingsPath = QString::fromStdString(root.file("cfg/agent.conf"));
    p.serverSettingsPath = QString::fromStdString(blocker + "/server.conf");
    p.actionsSettingsPath = QString::fromStdString(root.file("cfg/actions.conf"));
    p.installationSettingsPath = QString::fromStdString(root.file("cfg/installation.conf"));
    Settings::resetInstance();

    Corvanta::Test::ScopedDistress distress;
    LogCapture log;
    Settings::instance()->setProxyConfig("127.0.0.1", "3128", "http", "bob", "topsecret");
    const auto captures = distress->captures();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].code, "SECURE_WRITE_SETTINGS_FAILURE");
    EXPECT_EQ(captures[0].message, "Failed to write for key ProxyAuthPassword");
    EXPECT_EQ(captures[0].level, 2);
    EXPECT_FALSE(qt.contains("topsecret"));
    EXPECT_FALSE(log.contains("topsecret"));
}

TEST_F(SettingsProxyTest, PendingRemovalIsCarriedOutByTheNextLoad)
{
    settings->set(SettingsType::Server, "DivisionUID", "division-1");
    settings->setProxyConfig("127.0.0.1", "3128", "http", "alice", "pw");
    ASSERT_TRUE(settings->setSecure(SettingsType::Server, "ProxyAuthPassword", "older", false));
    settings->loadProxySettings();
    ASSERT_EQ(handler()->configuredProxy().port, 3128);

    // Anything but exactly "1" is left alone.
    settings->set(SettingsType::Server, "PendingProxyRemoval", "true");
    settings->loadProxySettings();
    EXPECT_EQ(server("PendingProxyRemoval"), "true");
    EXPECT_EQ(server("ProxyHost"), "127.0.0.1");

    settings->setPendingProxyRemoval();
    EXPECT_EQ(server("PendingProxyRemoval"), "1");
    settings->loadProxySettings();

    const std::string conf = serverConf();
    for (const char* key : {"ProxyHost", "ProxyPort", "ProxyType", "ProxyAuthName", "ProxyAuthPassword",
                            "PendingProxyRemoval"})
        EXPECT_FALSE(contains(conf, key)) << key << "\n" << conf;
    EXPECT_EQ(handler()->configuredProxy(), ProxyData::cleared(ProxyData::Classic));
    EXPECT_TRUE(qt.contains("Pending proxy removal detected -> Attempting removal."));
    EXPECT_TRUE(qt.contains("Proxy removal completed."));
}

TEST_F(SettingsProxyTest, RemoveProxyTakesTheAgentKeyOnlyWhenAsked)
{
    settings->set(SettingsType::Server, "DivisionUID", "division-1");
    settings->set(SettingsType::Server, "NodeUid", "node-1");
    ASSERT_TRUE(settings->setSecure(SettingsType::Agent, "AgentKey", "agent-key", true));
    settings->setProxyConfig("127.0.0.1", "3128", "http", "", "");

    settings->removeProxy(false);
    EXPECT_TRUE(settings->hasSecure(SettingsType::Agent, "AgentKey", true));
    EXPECT_FALSE(settings->contains(SettingsType::Server, "ProxyHost"));

    settings->removeProxy(true);
    EXPECT_FALSE(settings->contains(SettingsType::Agent, "V2AgentKey"));
}

TEST_F(SettingsProxyTest, LoginMovesThePendingPasswordUnderTheDivision)
{
    settings->set(SettingsType::Server, "DivisionUID", "division-1");
    settings->setProxyConfig("127.0.0.1", QString::number(Corvanta::Test::closedLoopbackPort()), "http", "alice",
                             "moved-secret");
    settings->set(SettingsType::Server, "ProxyAuthPassword", "plain copy");
    ASSERT_NE(settings->getProxyData().type(), QNetworkProxy::NoProxy);

    settings->cleanupPendingProxy();
    for (int i = 0; i < 400 && handler()->reloading(); ++i)
        std::this_thread::sleep_for(5ms);

    const std::string conf = serverConf();
    EXPECT_TRUE(contains(conf, "V2ProxyAuthPassword=")) << conf;
    EXPECT_FALSE(contains(conf, "PendingProxyAuthPassword")) << conf;
    EXPECT_FALSE(contains(conf, "plain copy")) << conf;
    EXPECT_TRUE(qt.contains("Pending proxy found."));
    EXPECT_TRUE(qt.contains("Proxy clean up executed."));
    EXPECT_EQ(settings->getSecureString(SettingsType::Server, "ProxyAuthPassword", false), "moved-secret");

    settings->loadProxySettings();
    EXPECT_EQ(handler()->configuredProxy().password, "moved-secret");
    EXPECT_FALSE(qt.contains("moved-secret"));
}

TEST_F(SettingsProxyTest, CleanupDoesNothingWithoutAProxy)
{
    settings->set(SettingsType::Server, "DivisionUID", "division-1");
    settings->setProxyConfig("", "", "", "", "pending-only");
    settings->cleanupPendingProxy();
    EXPECT_TRUE(contains(serverConf(), "V2PendingProxyAuthPassword="));
    EXPECT_FALSE(qt.contains("Pending proxy found."));
}

TEST_F(SettingsProxyTest, PortRulesAndRecordFields)
{
    struct Case {
        const char* port;
        quint16 expected; // 0: the proxy is cleared
    };
    for (const Case& c : {Case{"8080", 8080}, Case{"0", 0}, Case{"70000", 0}, Case{"-5", 0}}) {
        SCOPED_TRACE(c.port);
        settings->set(SettingsType::Server, "ProxyHost", "127.0.0.1");
        settings->set(SettingsType::Server, "ProxyPort", c.port);
        settings->set(SettingsType::Server, "ProxyType", "socks5");
        settings->set(SettingsType::Server, "ProxyTunnel", 1);
        settings->loadProxySettings();
        const ProxyData data = handler()->configuredProxy();
        if (c.expected == 0) {
            EXPECT_EQ(data, ProxyData::cleared(ProxyData::Classic));
        } else {
            EXPECT_EQ(data.port, c.expected);
            EXPECT_EQ(data.type, ProxyData::Socks5);
            EXPECT_EQ(data.tunnel, 1);
            EXPECT_TRUE(data.password.empty()); // no user: no password looked up
        }
    }
}

TEST_F(SettingsProxyTest, AutoDiscoveryUsesTheInstalledDetection)
{
    int userQueries = 0;
    bool systemFinds = true;
    Corvanta::Common::ProxyDetection detection;
    detection.systemProxy = [&](QNetworkProxy& proxy) {
        if (systemFinds)
            proxy = QNetworkProxy(QNetworkProxy::HttpProxy, "10.9.8.7", 3128);
        return systemFinds;
    };
    detection.userProxies = [&](QList<QNetworkProxy>& proxies) {
        ++userQueries;
        proxies << QNetworkProxy(QNetworkProxy::HttpProxy, "10.1.1.1", 8080);
        return true;
    };
    Corvanta::Common::setProxyDetection(detection);
    settings->set(SettingsType::Server, "ProxyAutoDiscovery", true);

    settings->loadProxySettings();
    ProxyData data = handler()->configuredProxy();
    EXPECT_EQ(data.mode, ProxyData::Auto);
    EXPECT_EQ(data.host, "10.9.8.7");
    EXPECT_EQ(userQueries, 0);

    settings->set(SettingsType::Server, "UserProxyAutoDiscovery", true);
    systemFinds = false;
    settings->loadProxySettings();
    EXPECT_EQ(handler()->configuredProxy(), ProxyData::cleared(ProxyData::Auto));
    EXPECT_EQ(userQueries, 1);

    // Discovery switched off: the discovered proxy goes, a configured one
    // would stay.
    settings->set(SettingsType::Server, "ProxyAutoDiscovery", false);
    settings->loadProxySettings();
    EXPECT_EQ(handler()->configuredProxy(), ProxyData::cleared(ProxyData::Classic));

    // Without detection nothing is found.
    Corvanta::Common::setProxyDetection({});
    settings->set(SettingsType::Server, "ProxyAutoDiscovery", true);
    settings->loadProxySettings();
    EXPECT_EQ(handler()->configuredProxy(), ProxyData::cleared(ProxyData::Auto));
}

TEST_F(SettingsProxyTest, ReloadThroughTheHandlerRereadsTheSettings)
{
    Corvanta::Test::ConnectProxy proxy;
    Corvanta::Test::LoopbackListener server;
    settings->set(SettingsType::Server, "Port", server.port());
    settings->getProxyData(); // hooks the store in as the reload function
    settings->set(SettingsType::Server, "ProxyHost", "127.0.0.1");
    settings->set(SettingsType::Server, "ProxyPort", proxy.port());

    handler()->threadedReload();
    for (int i = 0; i < 400 && handler()->reloading(); ++i)
        std::this_thread::sleep_for(5ms);

    EXPECT_EQ(handler()->configuredProxy().port, proxy.port());
    EXPECT_TRUE(handler()->proxyAccess());
    EXPECT_EQ(settings->getProxyData().port(), proxy.port());
    ASSERT_EQ(proxy.targets().size(), 1u);
    EXPECT_EQ(proxy.targets()[0], "127.0.0.1:" + std::to_string(server.port()));
}

} // namespace
