#include "login_fixture.h"

#include "qt-svclib/login/login_support.h"
#include "qt-svclib/login/node_approval_state.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"

#include <QJsonArray>

#include <atomic>
#include <csignal>
#include <thread>

using Corvanta::QtPart::LoginController;
using Corvanta::Test::LogCapture;
using Corvanta::Test::QtMessageCapture;

namespace {

class LoginResponseTest : public Corvanta::Test::LoginFixture {
protected:
    LoginResponseTest()
    {
        Corvanta::QtPart::setLoginProxyOperations({[this] { ++proxyRemovals; }, [] { return true; }});
        controller.authRequest().host = "https://srv.example.com";
        controller.authRequest().version = "4.2.0";
        controller.authRequest().machineId = "V5;sent";
        controller.authRequest().suspendIterationCount = 0;
        controller.authRequest().suspendIterationSeconds = 3600;
    }
    ~LoginResponseTest() override { Corvanta::QtPart::setLoginProxyOperations({}); }

    AgentAuthResult& result() { return controller.authResult(); }

    LoginController controller;
    int proxyRemovals = 0;
};

struct ActionCase {
    const char* name;
    QJsonObject body;
    bool reRegister;
    bool handled;
    bool success;
    bool update;
    bool onConflict;
    bool uninstall;
    bool stopProcess;
    bool full;
    bool changeServer;
};

class GlobalActionTable : public LoginResponseTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(GlobalActionTable, OutcomeFlags)
{
    const ActionCase& c = GetParam();
    EXPECT_EQ(controller.handleGlobalActions(json(c.body), c.reRegister), c.handled);
    EXPECT_EQ(result().resultSuccess, c.success);
    EXPECT_EQ(result().handleUpdateAgent, c.update);
    EXPECT_EQ(result().handleReregisterAgentOnConflict, c.onConflict);
    EXPECT_EQ(result().handleUninstallAgent, c.uninstall);
    EXPECT_EQ(result().handleStopProcess, c.stopProcess);
    EXPECT_EQ(result().handleReregisterAgentFull, c.full);
    EXPECT_EQ(result().changeServerRequested, c.changeServer);
    EXPECT_EQ(proxyRemovals, c.uninstall ? 1 : 0);
}

QJsonObject error(const QString& message, QJsonObject extra = {})
{
    extra.insert("resultCode", "ERROR");
    extra.insert("errorMessage", message);
    return extra;
}

INSTANTIATE_TEST_SUITE_P(
    Actions, GlobalActionTable,
    ::testing::Values(
        //        name                  body                                              reReg handled succ upd  conf  unin stop full chg
        ActionCase{"Upgrade", error("VERSION_UPGRADE_REQUIRED"), false, true, true, true, false, false, false, false, false},
        ActionCase{"UpgradeKeepsReRegister", error("VERSION_UPGRADE_REQUIRED"), true, true, true, true, true, false,
                   false, false, false},
        ActionCase{"MachineIdConflict", error("MACHINE_ID_ALREADY_REGISTERED_FOR_CLIENT"), false, true, false, false,
                   true, false, false, false, false},
        ActionCase{"Uninstall", error("UNINSTALL"), false, true, true, false, false, true, false, false, false},
        ActionCase{"Reregistration", error("REREGISTRATION_REQUIRED"), false, true, true, false, false, false, true,
                   true, false},
        ActionCase{"InvalidPassword", error("INVALID_PASSWORD"), false, true, false, false, true, false, false,
                   false, false},
        ActionCase{"UninstallBeatsInvalidPassword", error("INVALID_PASSWORD", {{"detail", "then UNINSTALL"}}), false,
                   true, true, false, false, true, false, false, false},
        ActionCase{"SuspendedWithoutSleeps", error("SERVICE_SUSPENDED"), false, true, true, false, false, false, true,
                   false, false},
        ActionCase{"ChangeServer", error("CHANGE_SERVER", {{"host", "https://new.example.com:8443/x"}}), false, true,
                   false, false, false, false, false, false, true},
        ActionCase{"WordsInCustomerTextCountNot",
                   QJsonObject{{"resultCode", "SUCCESS"},
                               {"organization", QJsonObject{{"name", "UNINSTALL Corp"}}},
                               {"managedBy", QJsonObject{{"companyName", "CHANGE_SERVER SERVICE_SUSPENDED"}}},
                               {"agent", QJsonObject{{"install_message", "REREGISTRATION_REQUIRED"}}},
                               {"responsibilities", QJsonArray{"UNINSTALL"}}},
                   false, false, false, false, false, false, false, false, false},
        ActionCase{"PlainSuccess", QJsonObject{{"resultCode", "SUCCESS"}, {"sessionKey", "k"}}, false, false, false,
                   false, false, false, false, false, false}),
    [](const ::testing::TestParamInfo<ActionCase>& info) {
        std::string name = info.param.name;
        name.erase(std::remove_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }),
                   name.end());
        return name;
    });

TEST_F(LoginResponseTest, UpgradeVersionFromTheAnswer)
{
    struct Case {
        QJsonObject body;
        QString version;
    } cases[] = {
        {error("VERSION_UPGRADE_REQUIRED", {{"version", "9.1.0"}}), "9.1.0"},
        {error("VERSION_UPGRADE_REQUIRED, currentVersion=9.2.0 ,providedVersion=4.2.0"), "9.2.0"},
        {error("VERSION_UPGRADE_REQUIRED,currentVersion=.9.3.1"), "9.3.1"},
        {error("VERSION_UPGRADE_REQUIRED"), "VERSION_UPGRADE_REQUIRED"},
    };
    for (const Case& c : cases) {
        LoginController local;
        local.authRequest().version = "4.2.0";
        local.authRequest().ignoreVersionMismatch = true;
        ASSERT_TRUE(local.handleGlobalActions(json(c.body), false));
        EXPECT_EQ(local.authRequest().version, c.version);
        EXPECT_EQ(local.authResult().sessionData.agentVersionFromServer, c.version);

        LoginController strict;
        strict.authRequest().version = "4.2.0";
        strict.handleGlobalActions(json(c.body), false);
        EXPECT_EQ(strict.authRequest().version, "4.2.0") << "the version changes only when the mismatch is ignored";
    }
}

TEST_F(LoginResponseTest, ChangeServerKeepsSchemeAndHostOnly)
{
    ASSERT_TRUE(controller.handleGlobalActions(
        json(error("CHANGE_SERVER", {{"host", "https://new.example.com:8443/some/path"}, {"resubmitData", true}})),
        false));
    EXPECT_EQ(result().settingsData.newHost, "https://new.example.com");
    EXPECT_TRUE(result().bootFlagResetAll);

    LoginController noHost;
    noHost.handleGlobalActions(json(error("CHANGE_SERVER")), false);
    EXPECT_EQ(noHost.authResult().settingsData.newHost, "://");
    EXPECT_TRUE(noHost.authResult().changeServerRequested);
    EXPECT_FALSE(noHost.authResult().bootFlagResetAll);
}

TEST_F(LoginResponseTest, UpgradeAfterChangeServerSavesTheNewHost)
{
    result().changeServerRequested = true;
    result().settingsData.newHost = "https://new.example.com";
    ASSERT_TRUE(controller.handleGlobalActions(json(error("VERSION_UPGRADE_REQUIRED")), false));
    EXPECT_EQ(get(SettingsType::Server, "Host"), "https://new.example.com");
    EXPECT_EQ(result().settingsData.host, "https://new.example.com");
    EXPECT_FALSE(result().changeServerRequested);
}

TEST_F(LoginResponseTest, ReregistrationClearsTheSavedIdentity)
{
    settings()->set(SettingsType::Agent, "MachineId", "V5;old");
    settings()->set(SettingsType::Agent, "NodeId", 1001);
    ASSERT_TRUE(controller.handleGlobalActions(json(error("REREGISTRATION_REQUIRED")), false));
    EXPECT_EQ(get(SettingsType::Agent, "MachineId"), "");
    EXPECT_EQ(get(SettingsType::Agent, "NodeId"), "0");
    EXPECT_EQ(get(SettingsType::Agent, "IsClone"), "true");
}

TEST_F(LoginResponseTest, SuspensionSleepsItsPeriodsThenAsksToStop)
{
    controller.authRequest().suspendIterationCount = 3;
    controller.authRequest().suspendIterationSeconds = 1800;
    QtMessageCapture qt;
    ASSERT_TRUE(controller.handleGlobalActions(json(error("SERVICE_SUSPENDED")), false));
    EXPECT_EQ(waits(), (std::vector<long long>{1800000, 1800000, 1800000}));
    for (int n : {3, 2, 1})
        EXPECT_EQ(qt.count(QString("Server suspended, agent go to sleep for %1 hours").arg(n).toStdString()), 1) << n;
    EXPECT_TRUE(qt.contains("Server woke up!"));
    EXPECT_TRUE(result().handleStopProcess);
    EXPECT_TRUE(result().resultSuccess);
}

// A SIGTERM handler that only asks the login to stop, like the daemon's.
void onTerm(int) { Corvanta::QtPart::requestLoginCancel(); }

TEST_F(LoginResponseTest, SigtermEndsASuspensionPromptly)
{
    Corvanta::Common::ScopedClock realTime(std::make_shared<Corvanta::Common::SystemClock>());
    struct sigaction action {};
    action.sa_handler = onTerm;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGTERM, &action, &previous), 0);
    controller.authRequest().suspendIterationCount = 5;
    controller.authRequest().suspendIterationSeconds = 3600;

    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ::kill(::getpid(), SIGTERM);
    });
    QtMessageCapture qt;
    const auto start = std::chrono::steady_clock::now();
    const bool handled = controller.handleGlobalActions(json(error("SERVICE_SUSPENDED")), false);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    killer.join();
    ::sigaction(SIGTERM, &previous, nullptr);

    EXPECT_TRUE(handled);
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    EXPECT_TRUE(result().handleStopProcess);
    EXPECT_FALSE(qt.contains("Server woke up!"));
    EXPECT_FALSE(Corvanta::QtPart::loginWait(std::chrono::hours(1), false)) << "later waits end at once too";
}

QJsonObject fullAnswer()
{
    return QJsonObject{
        {"resultCode", "SUCCESS"},
        {"sessionKey", "session-key-secret"},
        {"nodeId", 1234},
        {"nodeUid", "node-uid-secret"},
        {"divisionUid", "div-9"},
        {"clientUid", "client-9"},
        {"password", "new-agent-key"},
        {"version", "5.0.1"},
        {"connect", QJsonObject{{"url", "wss://wamp.example.com/ws"}, {"realm", "corvanta"}}},
        {"bootflags", QJsonArray{"enable_debug", "reset_all", "enable_cpuid", "enable_tvupgrades", 7, "unknown"}},
        {"featureFlags", QJsonArray{"VEMRA_3PP_DISABLEMENT", "WIN_3PP_PATCHING_WINGET", "SYSTEMD_TIMERS",
                                    "SOFTWARE_ACTIVITIES_V2"}},
        {"managedBy", QJsonObject{{"companyName", "Acme"}, {"phone", "555"}, {"email", "it@acme.test"},
                                  {"rebootYesNoMessage", "Reboot?"}, {"rebootNotifyMessage", "Rebooting"}}},
        {"organization", QJsonObject{{"id", 77}, {"name", "Acme Org"}, {"location_id", "12"}, {"location_name", "HQ"}}},
        {"responsibilities", QJsonArray{"patching", "alerts"}},
        {"server", QJsonObject{{"base_path", "/api/"}, {"host", "https://other.example.com"},
                               {"ips", QJsonArray{"10.0.0.1", "10.0.0.2"}}}},
        {"created", 1690000000},
        {"approvalStatus", "APPROVED"},
        {"submitTime", "2024-05-01T10:20:30Z"},
        {"setMachineId", "V5;server-chosen"},
        {"agent", QJsonObject{{"mode", "remote_support"},
                              {"install_message", "Hello"},
                              {"features", QJsonObject{{"monitor", QJsonObject{{"interval", 300}, {"label", "m"}}}}}}},
    };
}

TEST_F(LoginResponseTest, GrantedAnswerFillsTheResult)
{
    settings()->set(SettingsType::Server, "DivisionUID", "div-old");
    root.write("/opt/CorvantaAgent/programdata/.keep", "");
    QJsonObject answer = fullAnswer();
    answer.insert("serverUtcNow", static_cast<qint64>(1700000000 + 100));
    controller.handleRegisterAndLoginResponse(answer, true);

    const auto& data = result().settingsData;
    const auto& session = result().sessionData;
    EXPECT_TRUE(result().resultSuccess);
    EXPECT_TRUE(result().handleReregisterAgentOnConflict) << "records that this success was a re-registration";
    EXPECT_TRUE(result().bootFlagEnableDebug);
    EXPECT_TRUE(result().bootFlagResetAll);
    EXPECT_TRUE(result().bootFlagEnableCPUID);
    EXPECT_TRUE(result().bootFlagEnableTvUpgrades);
    EXPECT_EQ(Corvanta::Test::readFile(root.path("/opt/CorvantaAgent/programdata/dbg.flag")), "1");
    EXPECT_TRUE(result().featureFlagVemra3ppDisablement && result().featureFlagWingetEngine &&
                result().featureFlagSystemdTimersEnabled && result().featureFlagSoftwareActivitiesV2);
    EXPECT_EQ(session.wampUrl, "wss://wamp.example.com/ws");
    EXPECT_EQ(session.wampRealm, "corvanta");
    EXPECT_EQ(session.companyName, "Acme");
    EXPECT_EQ(session.phone, "555");
    EXPECT_EQ(session.email, "it@acme.test");
    EXPECT_EQ(session.rebootYesNoMessage, "Reboot?");
    EXPECT_EQ(session.rebootNotifyMessage, "Rebooting");
    EXPECT_TRUE(session.managedByJson.contains("\"companyName\":\"Acme\""));
    EXPECT_EQ(session.organizationId, "77");
    EXPECT_EQ(session.organizationName, "Acme Org");
    EXPECT_EQ(session.locationIdFallback, "12");
    EXPECT_EQ(session.locationName, "HQ");
    EXPECT_EQ(session.responsibilities, (QStringList{"patching", "alerts"}));
    EXPECT_EQ(data.basePath, "/api/");
    EXPECT_EQ(data.host, "https://other.example.com");
    EXPECT_EQ(data.serverDnsEntries, (QStringList{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(data.divisionUid, "div-9");
    EXPECT_EQ(proxyRemovals, 1) << "a foreign division drops the proxy";
    EXPECT_EQ(data.nodeUid, "node-uid-secret");
    EXPECT_EQ(data.nodeId, "1234");
    EXPECT_EQ(data.agentKey, "new-agent-key");
    EXPECT_EQ(data.version, "5.0.1");
    EXPECT_EQ(data.clientUid, "client-9");
    EXPECT_EQ(data.machineId, "V5;server-chosen");
    EXPECT_EQ(session.created, 1690000000);
    EXPECT_EQ(session.serverUtcNow, 1700000100);
    EXPECT_EQ(session.serverOffset, 100);
    EXPECT_EQ(session.approvalStatus, "APPROVED");
    EXPECT_TRUE(Corvanta::Common::isNodeApproved());
    EXPECT_EQ(session.serverSubmitTime, "2024-05-01T10:20:30Z");
    EXPECT_EQ(session.lastSuccessSubmitTime, "2024-05-01T10:20:30Z");
    EXPECT_EQ(session.agentMode, "remote_support");
    EXPECT_EQ(session.installMessage, "Hello");
    EXPECT_EQ(session.featureProperties.value("monitor").value("interval"), "300");
    EXPECT_EQ(session.featureProperties.value("monitor").value("label"), "m");
    EXPECT_EQ(session.sessionKey, "session-key-secret");
    EXPECT_EQ(session.wampAuthId, "session-key-secret@agent.srv.example.com");
    Corvanta::Common::updateNodeApprovalState(Corvanta::Common::NodeApprovalUnknown);
}

TEST_F(LoginResponseTest, NumbersOutsideTheirRangeAreNotTaken)
{
    // Beyond what the fields hold: no value is made up from them (and no
    // conversion of an out-of-range number takes place).
    const struct {
        const char* name;
        double serverUtcNow;
        double nodeId;
        double organizationId;
    } cases[] = {
        {"after 2038", 3.4e9, 1e19, 1e19},
        {"huge", 1e300, 1e300, -1e300},
        {"negative beyond", -3e9, -1e20, -1e20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginController fresh;
        fresh.authRequest().host = "https://srv.example.com";
        QJsonObject answer = fullAnswer();
        answer.insert("serverUtcNow", c.serverUtcNow);
        answer.insert("nodeId", c.nodeId);
        answer.insert("organization", QJsonObject{{"id", c.organizationId}, {"name", "Acme Org"}});
        fresh.handleRegisterAndLoginResponse(answer, false);
        const auto& session = fresh.authResult().sessionData;
        EXPECT_EQ(session.serverUtcNow, 0);
        EXPECT_EQ(session.serverOffset, 0) << "as without a server time";
        EXPECT_TRUE(fresh.authResult().settingsData.nodeId.isEmpty());
        EXPECT_TRUE(session.organizationId.isEmpty());
        EXPECT_TRUE(fresh.authResult().resultSuccess);
    }
    Corvanta::Common::updateNodeApprovalState(Corvanta::Common::NodeApprovalUnknown);
}

TEST_F(LoginResponseTest, ResultCodeOtherThanSuccess)
{
    const QJsonObject answer{{"resultCode", "ERROR"}, {"errorMessage", "Error registering: duplicate"}};
    controller.handleRegisterAndLoginResponse(answer, false);
    EXPECT_TRUE(result().handleReregisterAgentOnConflict) << "a failed login retries as a conflict registration";
    EXPECT_FALSE(result().resultSuccess);

    LoginController reRegistering;
    reRegistering.authResult().resultSuccess = true;
    reRegistering.handleRegisterAndLoginResponse(answer, true);
    EXPECT_FALSE(reRegistering.authResult().handleReregisterAgentOnConflict);
    EXPECT_FALSE(reRegistering.authResult().resultSuccess);
}

TEST_F(LoginResponseTest, EmptySessionKeyStopsTheProcess)
{
    QJsonObject answer = fullAnswer();
    answer.remove("sessionKey");
    controller.handleRegisterAndLoginResponse(answer, false);
    EXPECT_FALSE(result().resultSuccess);
    EXPECT_TRUE(result().handleStopProcess);
}

TEST_F(LoginResponseTest, SmallAnswerEdges)
{
    // Only the named flag, one log line.
    {
        LogCapture log;
        LoginController c;
        c.handleRegisterAndLoginResponse({{"resultCode", "SUCCESS"}, {"sessionKey", "k"},
                                          {"featureFlags", QJsonArray{"SYSTEMD_TIMERS"}}},
                                         false);
        EXPECT_TRUE(c.authResult().featureFlagSystemdTimersEnabled);
        EXPECT_FALSE(c.authResult().featureFlagVemra3ppDisablement || c.authResult().featureFlagWingetEngine ||
                     c.authResult().featureFlagSoftwareActivitiesV2);
        const std::string text = log.text();
        std::size_t lines = 0;
        for (std::size_t at = text.find("Feature flag "); at != std::string::npos; at = text.find("Feature flag ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << text;
    }
    // The older object form knows two flags.
    {
        LoginController c;
        c.handleRegisterAndLoginResponse(
            {{"resultCode", "SUCCESS"},
             {"sessionKey", "k"},
             {"featureFlags", QJsonObject{{"SOFTWARE_ACTIVITIES_V2", true}, {"SYSTEMD_TIMERS", true}}}},
            false);
        EXPECT_TRUE(c.authResult().featureFlagSoftwareActivitiesV2);
        EXPECT_FALSE(c.authResult().featureFlagSystemdTimersEnabled);
    }
    // "normal" is not a mode of the table; feature values keep their JSON kinds.
    {
        QtMessageCapture qt;
        LoginController c;
        c.handleRegisterAndLoginResponse(
            {{"resultCode", "SUCCESS"}, {"sessionKey", "k"}, {"agent", QJsonObject{{"mode", "normal"}}}}, false);
        EXPECT_TRUE(qt.contains("Mode is not recognized: "));
        EXPECT_EQ(c.authResult().sessionData.agentMode, "normal");

        LoginController r;
        r.handleRegisterAndLoginResponse(
            {{"resultCode", "SUCCESS"},
             {"sessionKey", "k"},
             {"agent", QJsonObject{{"mode", "remote_support"},
                                   {"features", QJsonObject{{"monitor", QJsonObject{{"interval", "30"}, {"other", 5}}}}}}}},
            false);
        EXPECT_EQ(r.authResult().sessionData.featureProperties.value("monitor").value("interval"), "0");
        EXPECT_EQ(r.authResult().sessionData.featureProperties.value("monitor").value("other"), "");
        EXPECT_FALSE(r.authResult().sessionData.featureProperties.contains("remoteControl"));
    }
    // A "null" host changes nothing; no clock in the answer means no offset.
    {
        LoginController c;
        c.authResult().settingsData.host = "https://kept.example.com";
        c.handleRegisterAndLoginResponse(
            {{"resultCode", "SUCCESS"}, {"sessionKey", "k"}, {"server", QJsonObject{{"host", "null"}}}}, false);
        EXPECT_EQ(c.authResult().settingsData.host, "https://kept.example.com");
        EXPECT_EQ(c.authResult().sessionData.serverOffset, 0);
    }
    // An approval text must name a state exactly.
    {
        LogCapture log;
        Corvanta::Common::updateNodeApprovalState(Corvanta::Common::NodeApprovalPending);
        LoginController c;
        c.handleRegisterAndLoginResponse({{"resultCode", "SUCCESS"}, {"sessionKey", "k"}, {"approvalStatus", "approved"}},
                                         false);
        EXPECT_EQ(Corvanta::Common::nodeApprovalState(), Corvanta::Common::NodeApprovalPending);
        EXPECT_TRUE(log.contains("Node approval by auth result approved: state now PENDING was UNKNOWN")) << log.text();
        Corvanta::Common::updateNodeApprovalState(Corvanta::Common::NodeApprovalUnknown);
    }
}

TEST_F(LoginResponseTest, ServerChangeRedirectsHostAndAuthId)
{
    result().changeServerRequested = true;
    result().settingsData.newHost = "https://new.example.com";
    controller.handleRegisterAndLoginResponse({{"resultCode", "SUCCESS"}, {"sessionKey", "k"}}, false);
    EXPECT_EQ(result().settingsData.host, "https://new.example.com");
    EXPECT_EQ(result().sessionData.wampAuthId, "k@agent.new.example.com");
}

} // namespace
