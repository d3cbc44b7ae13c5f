// The login controller against the development server: registration, login,
// the global actions and the installation-token lookup.

#include "devserver.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "logging/vr_logger.h"
#include "qt-svclib/login/login_controller.h"
#include "qt-svclib/login/login_wait.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/qt_message_capture.h"
#include "support/settings_root.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QUuid>

#include <atomic>
#include <fstream>
#include <string>

using Corvanta::QtPart::AgentAuthRequest;
using Corvanta::QtPart::AgentAuthResult;
using Corvanta::QtPart::LoginController;
using Corvanta::Test::DevServer;
using Corvanta::Test::LogCapture;
using Corvanta::Test::QtMessageCapture;

namespace {

int closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const int port = server.serverPort();
    server.close();
    return port;
}

class LoginIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.running()) << "the development server did not start";
        server.control("DELETE", "/control/script");
        startId = server.lastRequestId();
        static std::atomic<int> counter{0};
        const std::string machine = "V5;login-itest-" + std::to_string(++counter);
        CommonUtils::setMachineIdProvider([machine] { return machine; });
        Corvanta::QtPart::resetLoginCancel();

        clientUid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        settings()->set(SettingsType::Server, "Host", "https://127.0.0.1");
        settings()->set(SettingsType::Server, "Port", server.httpsPort());
        settings()->set(SettingsType::Server, "ClientUID", clientUid);
        settings()->set(SettingsType::Server, "ExtraCaFile", server.caFile());
    }

    void TearDown() override
    {
        server.control("DELETE", "/control/script");
        CommonUtils::setMachineIdProvider(nullptr);
    }

    Settings* settings() const { return Settings::instance(); }
    QString get(SettingsType type, const QString& key) const { return settings()->get(type, key).toString(); }

    // One start of the agent: load, log in, save what a granted login brings.
    AgentAuthResult start(const std::function<void(AgentAuthRequest&)>& adjust = {})
    {
        Settings::resetInstance(); // a new process: the in-memory values are gone
        settings()->set(SettingsType::Server, "ExtraCaFile", server.caFile());
        AgentAuthRequest request = LoginController::loadAuthRequest();
        if (adjust)
            adjust(request);
        AgentAuthResult result = LoginController().exec(request);
        const bool stop = result.handleStopDaemon || result.handleStopProcess || result.handleUninstallAgent;
        if (!result.sessionData.sessionKey.isEmpty() && !stop)
            saved = LoginController::saveAuthResult(result);
        return result;
    }

    QJsonArray recorded(const QString& path) { return server.requests(path, startId); }
    QJsonObject node(const QString& nodeId)
    {
        return server.control("GET", "/control/node?id=" + nodeId).toObject();
    }
    void setNode(const QString& nodeId, QJsonObject fields)
    {
        fields.insert("nodeId", nodeId.toInt());
        server.control("POST", "/control/node", fields);
    }
    void globalAction(const QString& word, const QJsonObject& extra = {})
    {
        setNode(get(SettingsType::Agent, "NodeId"),
                {{"globalAction", QJsonObject{{"word", word}, {"status", 403}, {"times", 1}, {"extra", extra}}}});
    }
    // Registers a fresh agent (first start) and returns its node id.
    QString registered()
    {
        const AgentAuthResult first = start();
        EXPECT_TRUE(first.resultSuccess);
        EXPECT_TRUE(saved);
        clock->advance(std::chrono::hours(1));
        return get(SettingsType::Agent, "NodeId");
    }
    std::vector<long long> waitsSince(std::size_t from) const
    {
        std::vector<long long> out;
        const auto all = clock->sleeps();
        for (std::size_t i = from; i < all.size(); ++i)
            out.push_back(all[i].count());
        return out;
    }

    DevServer& server = DevServer::instance();
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettingsRoot root;
    std::shared_ptr<Corvanta::Common::ManualClock> clock = std::make_shared<Corvanta::Common::ManualClock>(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    Corvanta::Common::ScopedClock scopedClock{clock};
    QString clientUid;
    int startId = 0;
    bool saved = false;
};

TEST_F(LoginIntegrationTest, FreshAgentRegistersAndTheNextStartLogsInWithoutLeakingSecrets)
{
    AgentLogger::instance().setVerbose(true);
    AgentLogger::instance().setInternalEnvironment(true);
    LogCapture log;
    QtMessageCapture qt;

    const AgentAuthResult first = start();
    ASSERT_TRUE(first.resultSuccess) << first.resultErrorString.toStdString();
    EXPECT_TRUE(saved);
    EXPECT_EQ(first.registrationKind, "NEW_REGISTRATION_NEW_NODEID");
    const QJsonArray registrations = recorded("/ws/agent/register");
    ASSERT_EQ(registrations.size(), 1);
    const QJsonObject body = registrations[0].toObject().value("json").toObject();
    EXPECT_EQ(body.value("clientUid").toString(), clientUid);
    EXPECT_TRUE(body.value("machineId").toString().startsWith("V5;login-itest-"));
    EXPECT_EQ(body.value("reregister"), QJsonValue(false));
    EXPECT_TRUE(body.value("nodeRole").toString().startsWith("LINUX_"));
    EXPECT_TRUE(body.contains("chassisType"));
    EXPECT_FALSE(body.value("dnsName").toString().isEmpty());

    const QString nodeId = get(SettingsType::Agent, "NodeId");
    const QJsonObject server1 = node(nodeId);
    EXPECT_EQ(get(SettingsType::Server, "DivisionUID"), server1.value("divisionUid").toString());
    EXPECT_EQ(get(SettingsType::Server, "NodeUid"), server1.value("nodeUid").toString());
    EXPECT_FALSE(settings()->contains(SettingsType::Agent, "AgentKey")) << "the key is kept sealed only";
    EXPECT_EQ(get(SettingsType::Memory, "WAMPSessionKey"), first.sessionData.sessionKey);

    clock->advance(std::chrono::hours(1));
    const AgentAuthResult second = start();
    ASSERT_TRUE(second.resultSuccess) << second.resultErrorString.toStdString();
    EXPECT_EQ(second.registrationKind, "LOGIN");
    EXPECT_NE(second.sessionData.sessionKey, first.sessionData.sessionKey);
    EXPECT_EQ(second.settingsData.nodeId, nodeId);
    const QJsonArray logins = recorded("/ws/agent/login");
    ASSERT_EQ(logins.size(), 1);
    const QJsonObject login = logins[0].toObject().value("json").toObject();
    EXPECT_EQ(login.value("nodeId").toString(), nodeId);
    EXPECT_EQ(login.value("versionSource").toString(), "resource");
    EXPECT_EQ(login.value("cmid").toString(), body.value("machineId").toString());
    EXPECT_EQ(second.sessionData.wampAuthId, second.sessionData.sessionKey + "@agent.127.0.0.1");

    // The secrets of both starts never reach the log.
    QString password;
    for (const QJsonValue& n : server.control("GET", "/control/nodes").toObject().value("nodes").toArray())
        if (QString::number(n.toObject().value("nodeId").toInt()) == nodeId)
            password = n.toObject().value("password").toString();
    ASSERT_FALSE(password.isEmpty());
    EXPECT_EQ(login.value("password").toString(), password);
    const std::string text = log.text() + qt.text();
    EXPECT_NE(text.find("Register/Login response data"), std::string::npos) << "the internal records were written";
    for (const QString& secret : {password, first.sessionData.sessionKey, second.sessionData.sessionKey,
                                  server1.value("nodeUid").toString()}) {
        ASSERT_FALSE(secret.isEmpty());
        EXPECT_EQ(text.find(secret.toStdString()), std::string::npos) << "secret found in the log";
    }
    AgentLogger::instance().setInternalEnvironment(false);
    AgentLogger::instance().setVerbose(false);
}

TEST_F(LoginIntegrationTest, RejectedPasswordLeadsToAConflictRegistration)
{
    const QString nodeId = registered();
    setNode(nodeId, {{"password", "not-the-agents-key"}});
    const std::size_t before = clock->sleeps().size();

    const AgentAuthResult result = start();

    ASSERT_TRUE(result.resultSuccess) << result.resultErrorString.toStdString();
    EXPECT_EQ(result.registrationKind, "CONFLICT_REGISTRATION_NEW_NODEID");
    EXPECT_EQ(waitsSince(before), std::vector<long long>{5000});
    const QJsonArray registrations = recorded("/ws/agent/register");
    ASSERT_EQ(registrations.size(), 2);
    const QJsonObject body = registrations[1].toObject().value("json").toObject();
    EXPECT_TRUE(body.value("machineId").toString().contains("_conflict_"));
    EXPECT_EQ(body.value("reregister"), QJsonValue(true));
    EXPECT_NE(get(SettingsType::Agent, "NodeId"), nodeId) << "a conflict gives a new node";
    EXPECT_EQ(get(SettingsType::Agent, "MachineId"), body.value("machineId").toString());
}

TEST_F(LoginIntegrationTest, ChangeServerMovesTheNextAttemptToTheNewHost)
{
    registered();
    globalAction("CHANGE_SERVER", {{"host", "https://localhost:1/elsewhere"}});
    LogCapture log;
    const std::size_t before = clock->sleeps().size();

    const AgentAuthResult result = start();

    ASSERT_TRUE(result.resultSuccess) << result.resultErrorString.toStdString();
    EXPECT_TRUE(log.contains("Using host to login: https://localhost")) << log.text();
    EXPECT_EQ(waitsSince(before), std::vector<long long>{60000});
    const QJsonArray logins = recorded("/ws/agent/login");
    ASSERT_EQ(logins.size(), 2);
    EXPECT_EQ(logins[1].toObject().value("headers").toObject().value("Host").toString(),
              QString("localhost:%1").arg(server.httpsPort()));
    EXPECT_EQ(result.sessionData.wampAuthId, result.sessionData.sessionKey + "@agent.localhost");
    EXPECT_EQ(get(SettingsType::Server, "Host"), "https://localhost");
}

TEST_F(LoginIntegrationTest, UpgradeRequiredEndsTheLoginOrIsFollowedWhenIgnored)
{
    registered();
    globalAction("VERSION_UPGRADE_REQUIRED", {{"version", "9.9.9"}});
    const AgentAuthResult result = start();
    EXPECT_TRUE(result.resultSuccess);
    EXPECT_TRUE(result.handleUpdateAgent);
    EXPECT_EQ(recorded("/ws/agent/login").size(), 1);

    globalAction("VERSION_UPGRADE_REQUIRED", {{"version", "9.9.9"}});
    Corvanta::Test::ScopedEnv ignore("IGNORE_VERSION_MISMATCH", "1");
    const AgentAuthResult followed = start();
    EXPECT_TRUE(followed.resultSuccess);
    EXPECT_FALSE(followed.handleUpdateAgent);
    const QJsonArray logins = recorded("/ws/agent/login");
    ASSERT_EQ(logins.size(), 3);
    EXPECT_EQ(logins[2].toObject().value("json").toObject().value("version").toString(), "9.9.9");
}

TEST_F(LoginIntegrationTest, UninstallAnswerAsksForTheUninstallAndDropsTheProxy)
{
    registered();
    settings()->set(SettingsType::Server, "ProxyHost", "proxy.example.com");
    settings()->set(SettingsType::Server, "ProxyPort", 3128);
    globalAction("UNINSTALL");
    const AgentAuthResult result = start();
    EXPECT_TRUE(result.resultSuccess);
    EXPECT_TRUE(result.handleUninstallAgent);
    EXPECT_FALSE(settings()->contains(SettingsType::Server, "ProxyHost"));
    EXPECT_FALSE(settings()->contains(SettingsType::Server, "ProxyPort"));
}

TEST_F(LoginIntegrationTest, SuspendedServiceSleepsThenStopsTheProcess)
{
    registered();
    globalAction("SERVICE_SUSPENDED");
    const std::size_t before = clock->sleeps().size();
    const AgentAuthResult result = start([](AgentAuthRequest& r) {
        r.suspendIterationCount = 2;
        r.suspendIterationSeconds = 7;
    });
    EXPECT_TRUE(result.resultSuccess);
    EXPECT_TRUE(result.handleStopProcess);
    EXPECT_FALSE(result.handleUninstallAgent);
    EXPECT_EQ(waitsSince(before), (std::vector<long long>{7000, 7000}));
}

TEST_F(LoginIntegrationTest, ActionWordsInCustomerTextChangeNothing)
{
    const QString nodeId = registered();
    setNode(nodeId, {{"organization", QJsonObject{{"id", 5}, {"name", "UNINSTALL Solutions"}}},
                     {"managedBy", QJsonObject{{"companyName", "REREGISTRATION_REQUIRED SERVICE_SUSPENDED"}}},
                     {"agent", QJsonObject{{"mode", "normal"}, {"install_message", "CHANGE_SERVER"}}}});
    const AgentAuthResult result = start();
    ASSERT_TRUE(result.resultSuccess);
    EXPECT_EQ(result.registrationKind, "LOGIN");
    EXPECT_FALSE(result.handleUninstallAgent || result.handleStopProcess || result.handleReregisterAgentFull ||
                 result.changeServerRequested || result.handleUpdateAgent);
    EXPECT_EQ(result.sessionData.organizationName, "UNINSTALL Solutions");
    EXPECT_EQ(get(SettingsType::Agent, "NodeId"), nodeId);
}

TEST_F(LoginIntegrationTest, ServerErrorsUseEveryAttemptAndReportTheFailure)
{
    server.script({{"path", "/ws/agent/register"}, {"status", 500}, {"body", "oops"}, {"times", -1}});
    const AgentAuthResult result = start([](AgentAuthRequest& r) { r.sleepMSecsBeforeExit = 180000; });
    EXPECT_FALSE(result.resultSuccess);
    EXPECT_EQ(recorded("/ws/agent/register").size(), 5);
    EXPECT_EQ(waitsSince(0), (std::vector<long long>{60000, 60000, 60000, 60000, 60000, 180000}));
    EXPECT_EQ(result.resultErrorString,
              "The agent failed to perform a startup request after multiple attempts. Request URL: "
              "https://127.0.0.1. Request: HTTP Code: 500");
}

// ---- installation token lookup -----------------------------------------------

class TokenLookupTest : public LoginIntegrationTest {
protected:
    void SetUp() override
    {
        LoginIntegrationTest::SetUp();
        settings()->remove(SettingsType::Server, "Host");
        settings()->remove(SettingsType::Server, "ClientUID");
        // The lookup trusts the agent's CA bundle file: here the server's test CA.
        QFile ca(server.caFile());
        ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
        root.write("/opt/CorvantaAgent/programfiles/corvanta-curl-ca-bundle.crt", ca.readAll().toStdString());
        settings()->set(SettingsType::Server, "TokenLookupHost", server.baseUrl());
        settings()->set(SettingsType::Server, "TokenLookupTestHost", "https://127.0.0.1:" + QString::number(closedPort()));
        server.control("POST", "/control/server", {{"public_hostname", "agents.example.test"}});
    }
    void TearDown() override
    {
        server.control("POST", "/control/server", {{"public_hostname", "127.0.0.1"}});
        LoginIntegrationTest::TearDown();
    }
};

TEST_F(TokenLookupTest, OrganisationTokenAsksForTheServerHost)
{
    settings()->set(SettingsType::Server, "TokenID", clientUid);
    bool invalid = false;
    LoginController::readInstallationToken(invalid);
    EXPECT_FALSE(invalid);
    EXPECT_EQ(get(SettingsType::Server, "Host"), "agents.example.test");
    EXPECT_EQ(get(SettingsType::Server, "ClientUID"), clientUid);
    EXPECT_EQ(get(SettingsType::Server, "Port"), "443");
    EXPECT_FALSE(settings()->contains(SettingsType::Server, "TokenID"));
    const QJsonArray lookups = recorded("/ws/global-token-lookup");
    ASSERT_EQ(lookups.size(), 1);
    EXPECT_EQ(lookups[0].toObject().value("body").toString(), "{\"tokenUuid\": \"" + clientUid + "\"}");
    EXPECT_EQ(lookups[0].toObject().value("headers").toObject().value("User-Agent").toString(), "CorvantaAgent");
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(TokenLookupTest, TestInstallationAsksTheTestEndpointFirst)
{
    // Production at "localhost", test at "127.0.0.1": both reach the server.
    settings()->set(SettingsType::Server, "TokenLookupHost", "https://localhost:" + QString::number(server.httpsPort()));
    settings()->set(SettingsType::Server, "TokenLookupTestHost", server.baseUrl());
    settings()->set(SettingsType::Server, "TokenID", "qa_" + clientUid);
    bool invalid = false;
    LoginController::readInstallationToken(invalid);
    EXPECT_EQ(get(SettingsType::Server, "Host"), "agents.example.test");
    const QJsonArray lookups = recorded("/ws/global-token-lookup");
    ASSERT_EQ(lookups.size(), 1);
    EXPECT_EQ(lookups[0].toObject().value("headers").toObject().value("Host").toString(),
              QString("127.0.0.1:%1").arg(server.httpsPort()));
    EXPECT_FALSE(settings()->contains(SettingsType::Server, "QA"));
}

TEST_F(TokenLookupTest, OnlyAnExplicitRejectionMakesTheTokenInvalid)
{
    struct Case {
        int status;
        bool invalid;
        std::size_t attempts;
    } cases[] = {{404, true, 1}, {400, true, 1}, {500, false, 21}};
    for (const Case& c : cases) {
        server.control("DELETE", "/control/script");
        server.script({{"path", "/ws/global-token-lookup"}, {"status", c.status}, {"body", "no"}, {"times", -1}});
        settings()->set(SettingsType::Server, "TokenID", clientUid);
        startId = server.lastRequestId();
        const std::size_t before = clock->sleeps().size();
        bool invalid = false;
        LoginController::readInstallationToken(invalid);
        EXPECT_EQ(invalid, c.invalid) << c.status;
        EXPECT_EQ(static_cast<std::size_t>(recorded("/ws/global-token-lookup").size()), c.attempts) << c.status;
        EXPECT_EQ(clock->sleeps().size() - before, c.attempts - 1) << c.status;
        EXPECT_EQ(settings()->contains(SettingsType::Server, "TokenID"), !c.invalid) << c.status;
        settings()->remove(SettingsType::Server, "TokenID");
    }
}

TEST_F(TokenLookupTest, TwentyOneTransportFailuresKeepTheToken)
{
    settings()->set(SettingsType::Server, "TokenLookupHost", "https://127.0.0.1:" + QString::number(closedPort()));
    settings()->set(SettingsType::Server, "TokenID", clientUid);
    LogCapture log;
    bool invalid = false;
    LoginController::readInstallationToken(invalid);

    EXPECT_FALSE(invalid) << "the network being down never uninstalls the agent";
    EXPECT_EQ(get(SettingsType::Server, "TokenID"), clientUid) << "the next start tries again";
    EXPECT_FALSE(settings()->contains(SettingsType::Server, "Host"));
    const auto pauses = clock->sleeps();
    ASSERT_EQ(pauses.size(), 20u);
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        const long long n = static_cast<long long>(i) + 1;
        EXPECT_GE(pauses[i].count(), 10000);
        EXPECT_LE(pauses[i].count(), (10 + 5 * (n + 1)) * 1000) << n;
    }
    std::size_t failures = 0;
    const std::string text = log.text();
    for (auto at = text.find("Quering ServerHost Failed! Error: 0"); at != std::string::npos;
         at = text.find("Quering ServerHost Failed! Error: 0", at + 1))
        ++failures;
    EXPECT_EQ(failures, 21u);
}

// The highest resident memory of this process since the call, in KiB: VmHWM
// is set back to the current resident size first (clear_refs 5).
long peakSinceNow()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
long peakKib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

constexpr qint64 kFlood = 200LL * 1024 * 1024;

int occurrences(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// An answer of `path` that goes on far past the reader's bound, with its
// whole length announced or chunked without one.
QJsonObject flooded(const char* path, bool chunked)
{
    return {{"path", path},
            {"status", 200},
            {"body_text", "{\"resultCode\":\"SUCCESS\"}"},
            {"content_type", "application/json"},
            {"flood", kFlood},
            {"chunked", chunked},
            {"times", -1}};
}

// Registration answered far past its bound (1 MiB), with its length
// announced or chunked: every attempt ends long before the answer would,
// the login fails, and nothing of the answer is held.
TEST_F(LoginIntegrationTest, ARegistrationAnswerFarPastTheBoundFailsWithoutBeingHeld)
{
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "announced");
        server.control("DELETE", "/control/script");
        server.script(flooded("/ws/agent/register", chunked));
        startId = server.lastRequestId();
        const long before = peakSinceNow();
        ASSERT_GT(before, 0);
        LogCapture log;
        const AgentAuthResult result = start([](AgentAuthRequest& r) { r.sleepMSecsBeforeExit = 1000; });
        EXPECT_FALSE(result.resultSuccess);
        EXPECT_TRUE(result.sessionData.sessionKey.isEmpty());
        const QJsonArray asked = recorded("/ws/agent/register");
        ASSERT_GE(asked.size(), 1);
        EXPECT_EQ(occurrences(log.text(), "The login answer is larger than 1048576 bytes"), asked.size());
        EXPECT_EQ(occurrences(log.text(), chunked ? "bytes received), the request fails"
                                                  : "bytes announced), the request fails"),
                  asked.size());
        for (const QJsonValue& r : asked)
            EXPECT_LT(r.toObject().value("flooded").toDouble(), kFlood / 2.0);
        EXPECT_LT(peakKib() - before, 100 * 1024);
    }
}

// The login answer at exactly its bound (1 MiB: the server's own answer to
// a login and blanks after it), announced or in chunks, is taken: the login
// succeeds with the session it names. One byte more is refused: every
// attempt fails and the login reports the failure.
TEST_F(LoginIntegrationTest, ALoginAnswerAtTheBoundIsTakenAndOneByteMoreFails)
{
    constexpr qint64 kBound = 1024 * 1024;
    registered();
    const AgentAuthResult plain = start();
    ASSERT_TRUE(plain.resultSuccess) << plain.resultErrorString.toStdString();
    const QJsonArray logins = recorded("/ws/agent/login");
    ASSERT_FALSE(logins.isEmpty());
    const QByteArray answer = logins.last().toObject().value("answer").toObject().value("body").toString().toUtf8();
    ASSERT_FALSE(answer.isEmpty());
    const struct {
        const char* name;
        qint64 over; // bytes past the bound
        bool chunked;
    } cases[] = {
        {"announced, at the bound", 0, false},
        {"chunked, at the bound", 0, true},
        {"announced, one byte more", 1, false},
        {"chunked, one byte more", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.control("DELETE", "/control/script");
        server.script({{"path", "/ws/agent/login"}, {"status", 200}, {"body_text", QString::fromUtf8(answer)},
                       {"content_type", "application/json"}, {"flood", kBound - answer.size() + c.over},
                       {"chunked", c.chunked}, {"times", -1}});
        clock->advance(std::chrono::hours(1));
        LogCapture log;
        const AgentAuthResult result = start([](AgentAuthRequest& r) { r.sleepMSecsBeforeExit = 1000; });
        if (c.over == 0) {
            EXPECT_TRUE(result.resultSuccess) << result.resultErrorString.toStdString();
            EXPECT_EQ(result.registrationKind, "LOGIN");
            EXPECT_EQ(result.sessionData.sessionKey, plain.sessionData.sessionKey);
            EXPECT_EQ(occurrences(log.text(), "The login answer is larger than 1048576 bytes"), 0);
        } else {
            EXPECT_FALSE(result.resultSuccess);
            EXPECT_GE(occurrences(log.text(), "The login answer is larger than 1048576 bytes"), 1);
        }
    }
    server.control("DELETE", "/control/script");
}

// The token lookup answered far past its bound (announced): a transport
// failure, so the token stays for the next start; the answer is never held.
TEST_F(TokenLookupTest, AnAnswerFarPastTheBoundKeepsTheTokenWithoutBeingHeld)
{
    server.script(flooded("/ws/global-token-lookup", false));
    settings()->set(SettingsType::Server, "TokenID", clientUid);
    const long before = peakSinceNow();
    ASSERT_GT(before, 0);
    bool invalid = false;
    LoginController::readInstallationToken(invalid);
    EXPECT_FALSE(invalid);
    EXPECT_EQ(get(SettingsType::Server, "TokenID"), clientUid);
    EXPECT_FALSE(settings()->contains(SettingsType::Server, "Host"));
    const QJsonArray asked = recorded("/ws/global-token-lookup");
    ASSERT_GE(asked.size(), 1);
    for (const QJsonValue& r : asked)
        EXPECT_LT(r.toObject().value("flooded").toDouble(), kFlood / 2.0);
    EXPECT_LT(peakKib() - before, 100 * 1024);
}

// The token lookup's answer at exactly its bound (1 MiB: the server's host
// and blanks after it), announced or in chunks, is taken: the host is
// stored and the token is used up. One byte more is refused: a transport
// failure, so the token stays for the next start.
TEST_F(TokenLookupTest, AnAnswerAtTheBoundIsTakenAndOneByteMoreKeepsTheToken)
{
    constexpr qint64 kBound = 1024 * 1024;
    const struct {
        const char* name;
        const char* host;
        qint64 over; // bytes past the bound
        bool chunked;
    } cases[] = {
        {"announced, one byte more", "bound-1.example.test", 1, false},
        {"chunked, one byte more", "bound-2.example.test", 1, true},
        {"announced, at the bound", "bound-3.example.test", 0, false},
        {"chunked, at the bound", "bound-4.example.test", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = QByteArray(R"({"agentServerPublicHostname":")") + c.host + "\"}";
        server.control("DELETE", "/control/script");
        server.script({{"path", "/ws/global-token-lookup"}, {"status", 200}, {"body_text", QString::fromLatin1(body)},
                       {"content_type", "application/json"}, {"flood", kBound - body.size() + c.over},
                       {"chunked", c.chunked}, {"times", -1}});
        // A fresh installation each time: a token and no server yet.
        settings()->remove(SettingsType::Server, "Host");
        settings()->remove(SettingsType::Server, "ClientUID");
        settings()->set(SettingsType::Server, "TokenID", clientUid);
        const int since = server.lastRequestId();
        bool invalid = false;
        LoginController::readInstallationToken(invalid);
        EXPECT_FALSE(invalid);
        const QJsonArray asked = server.requests("/ws/global-token-lookup", since);
        ASSERT_GE(asked.size(), 1);
        if (c.over == 0) {
            EXPECT_EQ(asked.size(), 1);
            EXPECT_EQ(asked[0].toObject().value("flooded").toDouble(), static_cast<double>(kBound));
            EXPECT_EQ(get(SettingsType::Server, "Host"), c.host);
            EXPECT_FALSE(settings()->contains(SettingsType::Server, "TokenID"));
        } else {
            EXPECT_FALSE(settings()->contains(SettingsType::Server, "Host"));
            EXPECT_EQ(get(SettingsType::Server, "TokenID"), clientUid);
        }
    }
    server.control("DELETE", "/control/script");
}

} // namespace
