#include "login_fixture.h"

#include "agent-common/commonutils_system.h"
#include "logging/vr_logger.h"
#include "qt-svclib/login/login_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <QDateTime>
#include <QFileInfo>

using Corvanta::QtPart::LoginController;
using Corvanta::Test::LogCapture;
using Corvanta::Test::readFile;

namespace {

class LoginPersistenceTest : public Corvanta::Test::LoginFixture {
protected:
    LoginPersistenceTest()
    {
        Corvanta::QtPart::setLoginProxyOperations({[] {}, [this] {
                                                       ++proxyCleanups;
                                                       return true;
                                                   }});
    }
    ~LoginPersistenceTest() override { Corvanta::QtPart::setLoginProxyOperations({}); }

    std::string config(const char* name) const
    {
        return readFile(root.path(std::string("/opt/CorvantaAgent/programfiles/config/") + name));
    }

    // What a first registration brings back.
    static AgentAuthResult registration()
    {
        AgentAuthResult r;
        r.resultSuccess = true;
        r.registrationKind = "NEW_REGISTRATION_NEW_NODEID";
        auto& d = r.settingsData;
        d.host = "https://srv.example.com";
        d.basePath = "/ws/";
        d.nodeId = "1234";
        d.nodeUid = "node-uid-secret";
        d.divisionUid = "5b0c7d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e";
        d.agentKey = "agent-key-secret";
        d.version = "5.0.1";
        d.clientUid = "0123abcd-4567-89ab-cdef-0123456789ab";
        d.machineId = "V5;machine-under-test";
        d.locationId = "loc-1";
        d.serverDnsEntries = QStringList{"10.0.0.1", "10.0.0.2"};
        auto& s = r.sessionData;
        s.sessionKey = "session-key-secret";
        s.wampAuthId = "session-key-secret@agent.srv.example.com";
        s.wampRealm = "corvanta";
        s.wampUrl = "wss://srv.example.com/ws";
        s.companyName = "Acme";
        s.phone = "555";
        s.email = "it@acme.test";
        s.created = 1690000000;
        s.approvalStatus = "APPROVED";
        s.serverSubmitTime = "2024-05-01T10:20:30Z";
        s.lastSuccessSubmitTime = "2024-05-01T10:20:30Z";
        return r;
    }

    int proxyCleanups = 0;
};

TEST_F(LoginPersistenceTest, RegistrationIsSavedWithTheKeySealed)
{
    settings()->set(SettingsType::Server, "TokenID", "srv.example.com_0123abcd-4567-89ab-cdef-0123456789ab");
    AgentAuthResult r = registration();
    r.handleReregisterAgentOnConflict = true;
    settings()->set(SettingsType::Agent, "RegisterFlag", true);

    ASSERT_TRUE(LoginController::saveAuthResult(r));

    EXPECT_EQ(get(SettingsType::Agent, "NodeId"), "1234");
    EXPECT_EQ(get(SettingsType::Agent, "BasePath"), "/ws/");
    EXPECT_EQ(get(SettingsType::Agent, "MachineId"), "V5;machine-under-test");
    EXPECT_EQ(get(SettingsType::Agent, "RegisterFlag"), "false");
    EXPECT_EQ(get(SettingsType::Agent, "ResubmitData"), "false");
    EXPECT_EQ(get(SettingsType::Server, "DivisionUID"), "5b0c7d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e");
    EXPECT_EQ(get(SettingsType::Server, "NodeUid"), "node-uid-secret");
    EXPECT_EQ(get(SettingsType::Server, "LocationId"), "loc-1");
    EXPECT_EQ(get(SettingsType::Server, "ClientUID"), "0123abcd-4567-89ab-cdef-0123456789ab");
    EXPECT_EQ(get(SettingsType::Server, "ServerDnsEntries"), "10.0.0.1;10.0.0.2");
    EXPECT_FALSE(has(SettingsType::Server, "TokenID"));
    EXPECT_EQ(get(SettingsType::Memory, "Host"), "https://srv.example.com");
    EXPECT_EQ(get(SettingsType::Memory, "WAMPSessionKey"), "session-key-secret");
    EXPECT_EQ(get(SettingsType::Memory, "WAMPAuthId"), "session-key-secret@agent.srv.example.com");
    EXPECT_EQ(get(SettingsType::Memory, "WAMPRealm"), "corvanta");
    EXPECT_EQ(get(SettingsType::Memory, "WAMPUrl"), "wss://srv.example.com/ws");
    EXPECT_EQ(get(SettingsType::Memory, "CompanyName"), "Acme");
    EXPECT_EQ(get(SettingsType::Memory, "ApprovalStatus"), "APPROVED");
    EXPECT_EQ(settings()->get(SettingsType::Memory, "ServerCreated").toInt(), 1690000000);
    EXPECT_EQ(settings()->get(SettingsType::Memory, "LastSuccessSubmitTime").toDateTime(),
              QDateTime::fromString("2024-05-01T10:20:30Z", Qt::ISODate));
    EXPECT_TRUE(settings()->get(SettingsType::Memory, "SuppressInitialActivity").toBool());
    EXPECT_EQ(proxyCleanups, 1);

    // The key is readable only through the secure store; no file holds a secret in the clear.
    EXPECT_EQ(settings()->getSecureString(SettingsType::Agent, "AgentKey", true), "agent-key-secret");
    EXPECT_FALSE(has(SettingsType::Agent, "AgentKey"));
    EXPECT_TRUE(has(SettingsType::Agent, "V2AgentKey"));
    for (const char* file : {"agent.conf", "server.conf"}) {
        EXPECT_EQ(config(file).find("agent-key-secret"), std::string::npos) << file;
        EXPECT_EQ(config(file).find("session-key-secret"), std::string::npos) << file;
    }
}

TEST_F(LoginPersistenceTest, LoginRemovesAPlainKeyCopyAndKeepsTheSealedOne)
{
    AgentAuthResult first = registration();
    ASSERT_TRUE(LoginController::saveAuthResult(first));
    settings()->set(SettingsType::Agent, "AgentKey", "agent-key-secret"); // left from an old version

    AgentAuthResult login = registration();
    login.settingsData.agentKey.clear();
    login.registrationKind = "LOGIN";
    ASSERT_TRUE(LoginController::saveAuthResult(login));

    EXPECT_FALSE(has(SettingsType::Agent, "AgentKey"));
    EXPECT_EQ(settings()->getSecureString(SettingsType::Agent, "AgentKey", true), "agent-key-secret");
    EXPECT_EQ(config("agent.conf").find("agent-key-secret"), std::string::npos);
}

TEST_F(LoginPersistenceTest, KeyThatCannotBeSealedIsAFailureAndStaysOutOfTheFiles)
{
    AgentAuthResult r = registration();
    r.settingsData.divisionUid = "d1"; // too short to seal with
    LogCapture log;
    EXPECT_FALSE(LoginController::saveAuthResult(r));
    EXPECT_TRUE(log.contains("can't synchronize SETTINGS with storage: unable to write the agent key to secure storage"))
        << log.text();
    EXPECT_EQ(config("agent.conf").find("agent-key-secret"), std::string::npos);
    EXPECT_FALSE(has(SettingsType::Server, "TokenID"));
}

TEST_F(LoginPersistenceTest, ServerChangeIsSavedOnlyWithANewHost)
{
    AgentAuthResult r = registration();
    r.changeServerRequested = true;
    r.settingsData.newHost = "https://new.example.com";
    ASSERT_TRUE(LoginController::saveAuthResult(r));
    EXPECT_EQ(get(SettingsType::Server, "Host"), "https://new.example.com");
    EXPECT_EQ(r.settingsData.host, "https://new.example.com");
    EXPECT_EQ(get(SettingsType::Memory, "Host"), "https://new.example.com");
    EXPECT_FALSE(r.changeServerRequested);

    settings()->set(SettingsType::Server, "Host", "https://kept.example.com");
    AgentAuthResult empty = registration();
    empty.changeServerRequested = true;
    ASSERT_TRUE(LoginController::saveAuthResult(empty));
    EXPECT_EQ(get(SettingsType::Server, "Host"), "https://kept.example.com");
    EXPECT_TRUE(empty.changeServerRequested);
}

TEST_F(LoginPersistenceTest, StoredValuesFillTheGaps)
{
    settings()->set(SettingsType::Server, "ServerDnsEntries", "a;;b");
    settings()->set(SettingsType::Agent, "ResubmitData", true);
    settings()->set(SettingsType::Agent, "MachineId", "V5;machine-under-test");
    AgentAuthResult r = registration();
    r.settingsData.serverDnsEntries.clear();
    r.settingsData.locationId.clear();
    r.sessionData.locationIdFallback = "loc-fallback";
    LogCapture log;
    ASSERT_TRUE(LoginController::saveAuthResult(r));
    EXPECT_EQ(r.settingsData.serverDnsEntries, (QStringList{"a", "", "b"}));
    EXPECT_EQ(get(SettingsType::Server, "LocationId"), "loc-fallback");
    EXPECT_EQ(get(SettingsType::Agent, "ResubmitData"), "true") << "once true, it stays";
    EXPECT_FALSE(log.contains("MachineID successfully updated")) << "an unchanged id is not written";

    settings()->remove(SettingsType::Server, "ServerDnsEntries");
    AgentAuthResult none = registration();
    none.settingsData.serverDnsEntries.clear();
    ASSERT_TRUE(LoginController::saveAuthResult(none));
    EXPECT_EQ(none.settingsData.serverDnsEntries, QStringList{""});
}

TEST_F(LoginPersistenceTest, LoadAuthRequestReadsTheStores)
{
    AgentAuthResult saved = registration();
    ASSERT_TRUE(LoginController::saveAuthResult(saved));
    settings()->set(SettingsType::Server, "ClientUID", "0123abcd-4567-89ab-cdef-0123456789ab-too-long");
    settings()->set(SettingsType::Server, "Host", "srv.example.com");
    settings()->set(SettingsType::Agent, "RegisterFlag", true);
    settings()->set(SettingsType::Agent, "AgentType", "special");
    Settings::resetInstance(); // a new start: the in-memory values are gone
    settings()->set(SettingsType::Memory, "SandboxedRun", "  box-1 ");

    const AgentAuthRequest r = LoginController::loadAuthRequest();
    EXPECT_EQ(r.clientUid, "0123abcd-4567-89ab-cdef-0123456789ab");
    EXPECT_EQ(r.host, "https://srv.example.com");
    EXPECT_EQ(r.port, 443);
    EXPECT_EQ(r.basePath, "/ws/");
    EXPECT_EQ(r.nodeId, "1234");
    EXPECT_EQ(r.divisionUid, "5b0c7d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e");
    EXPECT_EQ(r.locationId, "loc-1");
    EXPECT_EQ(r.machineId, "V5;machine-under-test");
    EXPECT_EQ(r.agentKey, "agent-key-secret");
    EXPECT_TRUE(r.forceReregister);
    EXPECT_EQ(r.overrideAgentType, "special");
    EXPECT_EQ(r.sandboxName, "box-1");
    EXPECT_TRUE(r.installerInfo.isEmpty());
    EXPECT_EQ(r.sleepMSecsBeforeRetryRequest, 60000);
    EXPECT_EQ(r.maxLoginRetryCount, 5);
    EXPECT_EQ(r.suspendIterationCount, 5);
    EXPECT_EQ(r.suspendIterationSeconds, 3600);
    for (int i = 0; i < 50; ++i) {
        const int exitWait = LoginController::loadAuthRequest().sleepMSecsBeforeExit;
        EXPECT_EQ(exitWait % 60000, 0);
        EXPECT_GE(exitWait, 180000);
        EXPECT_LE(exitWait, 900000);
    }
}

TEST_F(LoginPersistenceTest, PrepareReregistrationClearsTheIdentity)
{
    AgentAuthResult saved = registration();
    ASSERT_TRUE(LoginController::saveAuthResult(saved));
    LoginController::prepareReregistration();
    EXPECT_EQ(get(SettingsType::Agent, "MachineId"), "");
    EXPECT_EQ(get(SettingsType::Agent, "NodeId"), "0");
    EXPECT_EQ(get(SettingsType::Agent, "IsClone"), "true");
    EXPECT_EQ(settings()->getSecureString(SettingsType::Agent, "AgentKey", true), "");
    EXPECT_EQ(config("agent.conf").find("agent-key-secret"), std::string::npos);
}

struct InstallerCase {
    const char* name;
    std::vector<std::pair<const char*, QString>> installation; // installation store
    bool msiExists;
    bool reported;
    QString type;
    QString method;
};

class InstallerInfoTable : public LoginPersistenceTest, public ::testing::WithParamInterface<InstallerCase> {};

TEST_P(InstallerInfoTable, WhatTheFirstRegistrationReports)
{
    const InstallerCase& c = GetParam();
    LogCapture log; // the log directory receives "installer-info.txt"
    const QString logDir = QFileInfo(QString::fromStdString(AgentLogger::instance().currentLogFile())).absolutePath();
    QFile::remove(logDir + "/installer-info.txt");
    const std::string msi = root.write("/installers/agent.msi", "installer bytes");
    for (const auto& [key, value] : c.installation)
        settings()->set(SettingsType::Installation, key, value == "<msi>" ? QString::fromStdString(msi) : value);
    if (!c.msiExists)
        ::unlink(msi.c_str());

    AgentAuthRequest request;
    LoginController::loadInstallerInfo(request);

    EXPECT_EQ(!request.installerInfo.isEmpty(), c.reported);
    EXPECT_EQ(QFileInfo::exists(logDir + "/installer-info.txt"), c.reported);
    if (!c.reported)
        return;
    EXPECT_EQ(request.installerInfo.value("installer-type").toString(), c.type);
    EXPECT_EQ(request.installerInfo.value("installer-method").toString(), c.method);
    const QString checksum = c.msiExists ? QString::fromStdString(CommonUtils::sha256OfFile(msi)) : QString();
    EXPECT_EQ(request.installerInfo.value("installer-checksum").toString(), checksum);
    EXPECT_EQ(get(SettingsType::Installation, "InstallerChecksum"), checksum);
    EXPECT_EQ(request.installerInfo.keys(),
              (QStringList{"installer-checksum", "installer-creation-time", "installer-file-name", "installer-method",
                           "installer-type", "token"}));
    const QString written = QString::fromStdString(readFile((logDir + "/installer-info.txt").toStdString()));
    EXPECT_EQ(QJsonDocument::fromJson(written.toUtf8()).object().value("installer-info").toObject(),
              request.installerInfo);
}

INSTANTIATE_TEST_SUITE_P(
    Installers, InstallerInfoTable,
    ::testing::Values(
        InstallerCase{"NoInstallerSettings", {}, true, false, "", ""},
        InstallerCase{"ChecksumAlreadyStored", {{"OriginalMsi", "<msi>"}, {"InstallerChecksum", "abc"}}, true, false,
                      "", ""},
        InstallerCase{"Tokenized", {{"OriginalMsi", "<msi>"}, {"TokenID", "tok"}, {"AuditTokenID", "tok"}}, true,
                      true, "TOKENIZED", "Tokenized installation"},
        InstallerCase{"OverriddenToken", {{"OriginalMsi", "<msi>"}, {"TokenID", "a"}, {"AuditTokenID", "b"}}, true,
                      true, "TOKENIZED", "Overridden token in tokenized installer"},
        InstallerCase{"Generic", {{"OriginalMsi", "<msi>"}}, true, true, "GENERIC", "Generic msi installation"},
        InstallerCase{"StoredTypeAndMethod",
                      {{"OriginalMsi", "<msi>"}, {"InstallerType", "CUSTOM"}, {"InstallationMethod", "By hand"}},
                      true, true, "CUSTOM", "By hand"},
        InstallerCase{"MissingInstallerFile", {{"OriginalMsi", "<msi>"}}, false, true, "GENERIC",
                      "Generic msi installation"}),
    [](const ::testing::TestParamInfo<InstallerCase>& info) { return info.param.name; });

TEST_F(LoginPersistenceTest, TextFormsKeepSecretsOut)
{
    const AgentAuthResult r = registration();
    const QString text = LoginController::authResultText(r);
    for (const char* secret : {"agent-key-secret", "session-key-secret", "node-uid-secret"})
        EXPECT_FALSE(text.contains(secret)) << secret;
    EXPECT_TRUE(text.contains("keySize: 16"));
    EXPECT_TRUE(text.contains("wampAuthId: ******@agent.srv.example.com"));
    EXPECT_TRUE(text.startsWith("handleStopDaemon: 0, handleUninstallAgent: 0, "));
    EXPECT_TRUE(text.contains("resultSuccess: 1, settingsData: host: https://srv.example.com, port: 0, "));

    Corvanta::QtPart::LoginRetrySettings retry;
    retry.sleepMSecsBeforeRetryRequest = 1;
    retry.sleepMSecsBeforeExit = 2;
    retry.maxLoginRetryCount = 3;
    retry.suspendIterationCount = 4;
    retry.suspendIterationSeconds = 5;
    EXPECT_EQ(LoginController::retrySettingsText(retry),
              "sleepMSecsBeforeRetryRequest: 1, sleepMSecsBeforeExit: 2, maxLoginRetryCount: 3, "
              "suspendIterationCount: 4, suspendIterationSeconds: 5");

    // Without a node the organisation id is shown obscured.
    AgentAuthResult fresh = r;
    fresh.settingsData.nodeUid.clear();
    EXPECT_TRUE(LoginController::settingsDataText(fresh.settingsData).contains("clientUid: 0123abcd-xxxx-"));
}

} // namespace
