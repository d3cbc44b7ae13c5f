// Proxy detection: the system-wide proxy variables as the fake "sudo env"
// reports them, and the walk over the system's proxy answer.

#include "qt-shared/utils.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/settings/proxy_data_handler.h"
#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QNetworkProxy>
#include <QSettings>

#include <map>

using Corvanta::Test::FakeAnswer;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedFakeCommands;

namespace {

// Records what detection writes into the environment instead of changing
// this process's own.
class ProxyDetectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Utils::setProxyEnvironmentWriter([this](const QString& name, const QString& value) {
            ++writes;
            env[name.toStdString()] = value.toStdString();
        });
    }
    void TearDown() override
    {
        Utils::setProxyEnvironmentWriter(nullptr);
        Utils::setSystemProxyQuery(nullptr);
        // Tests that use the real writer leave the variables recorded.
        for (const wchar_t* name : {L"http_proxy", L"HTTP_PROXY", L"https_proxy", L"HTTPS_PROXY", L"ftp_proxy",
                                    L"FTP_PROXY", L"all_proxy", L"ALL_PROXY", L"no_proxy", L"NO_PROXY"})
            Corvanta::AgentLib::getAgentEnvVariables()->set(name, L"");
    }

    std::string var(const std::string& name) const
    {
        const auto it = env.find(name);
        return it == env.end() ? "<untouched>" : it->second;
    }

    ScopedFakeCommands fake;
    QtMessageCapture qt;
    std::map<std::string, std::string> env;
    int writes = 0;
};

TEST_F(ProxyDetectionTest, SystemWideVariablesAreCopiedInBothSpellings)
{
    fake->on("sudo", {"env"},
             FakeAnswer::output("PATH=/usr/bin\nHTTPS_PROXY=HTTPS://secure.corp:3128\n"
                                "no_proxy=localhost,127.0.0.1,.corp\nftp_proxy=http://ftp.corp:21 trailing\n"
                                "HOME=/root\n"));

    EXPECT_TRUE(Utils::getEnvironmentProxy());

    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeoutMs, 5000);
    EXPECT_EQ(writes, 10);
    EXPECT_EQ(var("https_proxy"), "http://secure.corp:3128");
    EXPECT_EQ(var("HTTPS_PROXY"), "http://secure.corp:3128");
    EXPECT_EQ(var("http_proxy"), ""); // not reported: removed
    EXPECT_EQ(var("HTTP_PROXY"), "");
    EXPECT_EQ(var("no_proxy"), "localhost,127.0.0.1,.corp");
    EXPECT_EQ(var("NO_PROXY"), "localhost,127.0.0.1,.corp");
    EXPECT_EQ(var("ftp_proxy"), "http://ftp.corp:21"); // cut at the blank
    EXPECT_EQ(var("ALL_PROXY"), "");
    EXPECT_TRUE(qt.contains("System-wide proxy environment set to the agent"));
    EXPECT_FALSE(qt.contains("secure.corp")); // values may hold credentials
}

TEST_F(ProxyDetectionTest, AnAnswerWithoutProxyVariablesRemovesThem)
{
    fake->on("sudo", {"env"}, FakeAnswer::output("PATH=/usr/bin\nHOME=/root\n"));
    EXPECT_FALSE(Utils::getEnvironmentProxy());
    EXPECT_EQ(writes, 10);
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "ftp_proxy", "ALL_PROXY", "no_proxy"})
        EXPECT_EQ(var(name), "") << name;
    EXPECT_TRUE(qt.contains("No system-wide proxy environment variables found"));
}

TEST_F(ProxyDetectionTest, WithoutAnAnswerFromSudoTheEnvironmentStays)
{
    const FakeAnswer answers[] = {FakeAnswer::startFailure(), FakeAnswer::timeout("HTTP_PROXY=http://half"),
                                  FakeAnswer::exit(1, "sudo: a password is required\n"), FakeAnswer::output("  \n")};
    for (const FakeAnswer& answer : answers) {
        fake->clearCalls();
        fake->on("sudo", {"env"}, answer);
        EXPECT_FALSE(Utils::getEnvironmentProxy());
        EXPECT_EQ(fake->calls().size(), 1u);
    }
    EXPECT_EQ(writes, 0);
}

TEST_F(ProxyDetectionTest, DefaultWriterChangesTheProcessEnvironment)
{
    Utils::setProxyEnvironmentWriter(nullptr);
    Corvanta::Test::ScopedEnv http("http_proxy", "http://stale:1");
    Corvanta::Test::ScopedEnv httpUpper("HTTP_PROXY", nullptr);
    Corvanta::Test::ScopedEnv all("all_proxy", nullptr);
    Corvanta::Test::ScopedEnv allUpper("ALL_PROXY", nullptr);
    Corvanta::Test::ScopedEnv https("https_proxy", nullptr);
    Corvanta::Test::ScopedEnv httpsUpper("HTTPS_PROXY", nullptr);
    Corvanta::Test::ScopedEnv ftp("ftp_proxy", nullptr);
    Corvanta::Test::ScopedEnv ftpUpper("FTP_PROXY", nullptr);
    Corvanta::Test::ScopedEnv no("no_proxy", nullptr);
    Corvanta::Test::ScopedEnv noUpper("NO_PROXY", nullptr);
    fake->on("sudo", {"env"}, FakeAnswer::output("all_proxy=http://all.corp:8080\n"));

    EXPECT_TRUE(Utils::getEnvironmentProxy());
    EXPECT_EQ(qgetenv("ALL_PROXY"), "http://all.corp:8080");
    EXPECT_EQ(qgetenv("all_proxy"), "http://all.corp:8080");
    EXPECT_FALSE(qEnvironmentVariableIsSet("http_proxy"));
    auto* recorded = Corvanta::AgentLib::getAgentEnvVariables();
    const auto snapshot = recorded->snapshot();
    ASSERT_EQ(snapshot.count(L"ALL_PROXY"), 1u);
    EXPECT_EQ(snapshot.at(L"ALL_PROXY"), L"http://all.corp:8080");
    EXPECT_EQ(snapshot.count(L"http_proxy"), 0u);
}

class SystemProxyTest : public ProxyDetectionTest {
protected:
    void SetUp() override
    {
        ProxyDetectionTest::SetUp();
        Corvanta::Common::setRootOverride(root.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(root.path()));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(root.path()));
        SettingsStorageParams::global() = SettingsStorageParams();
        Settings::resetInstance();
        Settings::instance()->set(SettingsType::Memory, "Host", "https://server.example");
    }
    void TearDown() override
    {
        Settings::resetInstance();
        SettingsStorageParams::global() = SettingsStorageParams();
        Corvanta::Common::clearRootOverride();
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        ProxyDetectionTest::TearDown();
    }
    void answer(QList<QNetworkProxy> proxies)
    {
        Utils::setSystemProxyQuery([this, proxies](const QNetworkProxyQuery& query) {
            queried = query.url().toString();
            return proxies;
        });
    }

    Corvanta::Test::TempDir root;
    QString queried;
};

TEST_F(SystemProxyTest, WalksTheSystemAnswer)
{
    struct Case {
        const char* name;
        QList<QNetworkProxy> answer;
        bool found;
        const char* host;
        std::vector<const char*> lines;
    };
    const QNetworkProxy http(QNetworkProxy::HttpProxy, "proxy.corp", 3128, "alice", "pw");
    const Case cases[] = {
        {"empty NoProxy, then HTTP", {QNetworkProxy(QNetworkProxy::NoProxy), http}, true, "proxy.corp", {}},
        {"default and socks5",
         {QNetworkProxy(QNetworkProxy::DefaultProxy), QNetworkProxy(QNetworkProxy::Socks5Proxy, "s.corp", 1080)},
         false,
         "",
         {"DefaultProxy detected but not used", "Socks5Proxy detected but not used"}},
        {"named NoProxy", {QNetworkProxy(QNetworkProxy::NoProxy, "direct.corp", 0), http}, true, "direct.corp",
         {"NoProxy detected and used"}},
        {"caching kinds",
         {QNetworkProxy(QNetworkProxy::HttpCachingProxy, "c.corp", 1),
          QNetworkProxy(QNetworkProxy::FtpCachingProxy, "f.corp", 2)},
         false,
         "",
         {"HttpCachingProxy detected but not used", "FtpCachingProxy detected but not used"}},
        {"nothing", {}, false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qt.clear();
        answer(c.answer);
        QNetworkProxy found(QNetworkProxy::DefaultProxy, "untouched", 1);
        EXPECT_EQ(Utils::getSystemProxy(found), c.found);
        EXPECT_EQ(queried, "https://server.example");
        if (c.found) {
            EXPECT_EQ(found.hostName().toStdString(), c.host);
            EXPECT_TRUE(qt.contains("Auto detected Proxy info"));
        } else {
            EXPECT_EQ(found.hostName(), "untouched");
        }
        for (const char* line : c.lines)
            EXPECT_EQ(qt.count(line), 1) << line;
        EXPECT_FALSE(qt.contains("pw"));
    }
}

TEST_F(SystemProxyTest, FactoryAndApplicationProxyAreLeftAsTheyWere)
{
    answer({QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.corp", 3128)});
    const QNetworkProxy applied(QNetworkProxy::HttpProxy, "configured.corp", 8080);
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(applied);
    QNetworkProxy found;
    EXPECT_TRUE(Utils::getSystemProxy(found));
    EXPECT_FALSE(QNetworkProxyFactory::usesSystemConfiguration());
    EXPECT_EQ(QNetworkProxy::applicationProxy(), applied);

    answer({});
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    EXPECT_FALSE(Utils::getSystemProxy(found));
    EXPECT_TRUE(QNetworkProxyFactory::usesSystemConfiguration());
}

// The framework's own system query reads the variables detection exported.
TEST_F(SystemProxyTest, RealSystemQueryFindsTheExportedProxy)
{
    Utils::setProxyEnvironmentWriter(nullptr);
    std::vector<std::unique_ptr<Corvanta::Test::ScopedEnv>> saved;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        saved.push_back(std::make_unique<Corvanta::Test::ScopedEnv>(name, nullptr));
    fake->on("sudo", {"env"}, FakeAnswer::output("https_proxy=https://10.20.30.40:3128\n"));

    QNetworkProxy found;
    ASSERT_TRUE(Utils::getSystemProxy(found));
    EXPECT_EQ(found.type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(found.hostName(), "10.20.30.40");
    EXPECT_EQ(found.port(), 3128);
}

TEST(UserProxyInfo, NothingIsFoundOnThisPlatform)
{
    QtMessageCapture qt;
    QList<QNetworkProxy> proxies;
    EXPECT_FALSE(Utils::getUserProxyInfo(proxies));
    EXPECT_TRUE(proxies.isEmpty());
    EXPECT_TRUE(qt.contains("Did not auto detect user proxy info"));
    proxies << QNetworkProxy(QNetworkProxy::HttpProxy, "given", 1);
    EXPECT_TRUE(Utils::getUserProxyInfo(proxies));
}

TEST(UserProxyInfo, InstallMakesDetectionTheHandlersSource)
{
    Corvanta::Common::setProxyDetection({});
    Utils::installProxyDetection();
    const Corvanta::Common::ProxyDetection detection = Corvanta::Common::proxyDetection();
    ASSERT_TRUE(detection.systemProxy && detection.userProxies);
    QtMessageCapture qt;
    QList<QNetworkProxy> proxies;
    EXPECT_FALSE(detection.userProxies(proxies));
    EXPECT_TRUE(qt.contains("Did not auto detect user proxy info"));
    Corvanta::Common::setProxyDetection({});
}

} // namespace
