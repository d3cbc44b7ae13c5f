// The GravityZone worker's heartbeat cycle, installation and reports on
// fakes: a command-runner fake plays the endpoint tool, a manual clock drives
// the install schedule, a scripted HTTP worker records every request and the
// activities land in a recorder.

#include "qt-svclib/workers/gravityzone/gravityzone_worker.h"

#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "qt-svclib/workers/avshared/security_product_worker.h"
#include "qt-svclib/workers/gravityzone/gravityzone_eps.h"
#include "qt-svclib/workers/gravityzone/gravityzone_state.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/recording_distress.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace {

using namespace Corvanta::Test;
using Corvanta::Common::GravityZoneRuntimeState;
using Corvanta::Common::GravityZoneSdkManifest;
using Corvanta::Common::GravityZoneServerConfig;
using Corvanta::Common::ManualClock;
using Corvanta::Common::ScopedClock;
namespace GZ = Corvanta::Common::GravityZone;

const QByteArray kTool = "eps.rmm stand-in";
const char* const kRetryJob = R"({"jobs":[{"jobUid":"j1","sourceUid":"0E78D8BA-6F67-4CC5-9EA4-F8ADEA02EC23"}]})";

struct Activity {
    QString status;
    QString message;
    QString locKey;
    GravityZoneWorker::ActivityParams params;
    QString param(const char* name) const
    {
        for (const auto& p : params)
            if (p.first == QLatin1String(name))
                return p.second;
        return {};
    }
};

class RecordingReboot : public IAVRebootActions {
public:
    bool isUserLoggedIn() override { return false; }
    bool promptReboot(const QString&, const QString&, int, bool) override { return false; }
    void reboot(const QString&) override { ++reboots; }
    int reboots = 0;
};

class GravityZoneCycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GravityZoneRuntimeState = {};
        GravityZoneServerConfig = {};
        GravityZoneSdkManifest = {};
        GZ::Eps::instance().resetCaches();
        settings.settings().set(SettingsType::Server, "ComponentResourcesUrl", "https://res.example.test");
        settings.settings().set(SettingsType::Agent, "NodeId", "77");
        env["GRAVITYZONE_FORCE_DOWNLOADER"] = "1"; // the downloader kit: no unpacking here
        worker = std::make_unique<GravityZoneWorker>(nullptr, 0);
        worker->setNetWorker(net);
        worker->setDataDirectory(data);
        worker->setArchitecture("amd64");
        worker->setEnvironmentReader([this](const char* name) { return env[name]; });
        worker->setDelayFunction([this](int ms, QObject*, std::function<void()> task) {
            delays.push_back(ms);
            delayed.push_back(std::move(task));
        });
        worker->setActivitySink([this](const QString& s, const QString& m, const QString& k) {
            activities.push_back({s, m, k, {}});
        });
        worker->setInstallActivitySink(
            [this](const QString& s, const QString& m, const QString& k, const GravityZoneWorker::ActivityParams& p) {
                activities.push_back({s, m, k, p});
            });
        worker->setOtherProductsQuery([this] { return otherProducts; });
        worker->setRebootActions(reboot);
        GZ::JobHooks hooks;
        hooks.pause = [] {};
        hooks.completed = [this](const QJsonObject& job, const QString& status, const QString&, const QString&) {
            completedJobs.push_back(job.value("jobUid").toString() + " " + status);
        };
        worker->setJobHooks(hooks);
        worker->setFileFetcher([this](const QString& url, const QString& destination, bool) {
            if (onFetch)
                onFetch(url);
            QFile f(destination);
            f.open(QIODevice::WriteOnly);
            f.write(url.endsWith("eps.rmm") ? kTool : QByteArray("kit"));
            return 200;
        });
        // The tool: detect answers `detectOutput`; the downloader "installs".
        fake->onProgram(toolPath(), [this](const FakeCall& call) {
            const QString command = call.arguments.value(0);
            if (command == "-detect")
                return FakeAnswer::output(detectOutput);
            if (command == "-runSetupDownloader") {
                ++installerRuns;
                if (installerExit == 0)
                    detectOutput = afterInstall;
                return FakeAnswer::exit(installerExit);
            }
            if (command == "-hasCriticalIssues")
                return FakeAnswer::output(criticalIssues);
            if (command == "-getProductVersion")
                return FakeAnswer::output("7.9.1\n");
            return FakeAnswer::output("1");
        });
    }
    void TearDown() override
    {
        worker.reset();
        GravityZoneRuntimeState = {};
        GravityZoneServerConfig = {};
        GravityZoneSdkManifest = {};
    }

    QString toolPath() const { return data + "/components/gravityzone/amd64/eps.rmm"; }

    // Policy, manifest and installers configuration in place.
    void configure(const QJsonObject& installOptions = {})
    {
        QJsonObject config{{"general", QJsonObject{{"enabled", true}, {"productCode", "GRAVITYZONE"}}}};
        QJsonObject options = installOptions;
        // Daily at 03:00 UTC; the manual clock starts at 22:13 UTC.
        options["installSchedule"] =
            QJsonObject{{"scheduleType", 0}, {"timeZone", "UTC"}, {"scheduleHour", 3}, {"scheduleMinute", 0}};
        config["installOptions"] = options;
        worker->getGenericAVConfig(false);
        ASSERT_TRUE(
            net->answer(200, QJsonDocument(QJsonObject{{"config", config}}).toJson(), true, net->requests.back().path));
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(kTool, QCryptographicHash::Sha256).toHex());
        GravityZoneSdkManifest = QJsonObject{
            {"lin", QJsonObject{{"amd64", QJsonArray{QJsonObject{{"url", "https://res.example.test/t/eps.rmm"},
                                                                  {"sha256", digest}}}}}}};
        GravityZoneServerConfig =
            QJsonObject{{"installerLinks", QJsonObject{{"installLinkLinux", "https://kits.example.test/kit.tar"}}}};
    }

    // Answers every open node-product report as the server accepts it.
    void acceptReports()
    {
        while (net->answer(200, R"({"resultCode":"SUCCESS"})", true, "/ws/agent/setnodeproduct")) {
        }
    }
    std::vector<QJsonObject> reports() const
    {
        std::vector<QJsonObject> out;
        for (const auto& r : net->requests)
            if (r.path == "/ws/agent/setnodeproduct")
                out.push_back(QJsonDocument::fromJson(r.payload).object());
        return out;
    }
    int requestsTo(const QString& path) const
    {
        int n = 0;
        for (const auto& r : net->requests)
            n += r.path == path ? 1 : 0;
        return n;
    }
    int activitiesWith(const QString& status) const
    {
        int n = 0;
        for (const auto& a : activities)
            n += a.status == status ? 1 : 0;
        return n;
    }
    QVariant agent(const char* key) const { return Settings::instance()->get(SettingsType::Agent, key); }

    ScopedCoreApplication app;
    ScopedSettings settings;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock clockScope{clock};
    ScopedFakeCommands fake;
    ScopedDistress distress;
    QString data = QString::fromStdString(settings.root().file("data"));
    std::shared_ptr<ScriptedNetWorker> net = std::make_shared<ScriptedNetWorker>(nullptr);
    std::shared_ptr<RecordingReboot> reboot = std::make_shared<RecordingReboot>();
    std::unique_ptr<GravityZoneWorker> worker;
    std::map<std::string, QByteArray> env;
    std::vector<int> delays;
    std::vector<std::function<void()>> delayed;
    std::vector<Activity> activities;
    std::vector<QString> completedJobs;
    std::function<void(const QString&)> onFetch;
    QJsonObject otherProducts;
    QByteArray detectOutput = "0|||";
    QByteArray afterInstall = "1|c-1|g|h-1";
    QByteArray criticalIssues = "";
    int installerExit = 0;
    int installerRuns = 0;
};

TEST_F(GravityZoneCycleTest, NothingRunsUntilLoggedInAndConfigured)
{
    net->loggedOn = false;
    worker->cycle();
    EXPECT_TRUE(net->requests.empty());
    EXPECT_TRUE(fake->calls().empty());

    // Logged in, no policy yet: only the policy is asked for.
    net->loggedOn = true;
    worker->cycle();
    ASSERT_EQ(net->requests.size(), 1u);
    EXPECT_TRUE(net->requests[0].path.startsWith("/ws/agent/config/antivirus/"));

    // A policy of another product: the notified marks are cleaned once.
    ASSERT_TRUE(net->answer(200, R"({"config":{"general":{"enabled":true,"productCode":"SENTINEL_ONE"}}})"));
    settings.settings().set(SettingsType::Agent, "GravityZoneNotified", true);
    settings.settings().set(SettingsType::Agent, "GravityZoneNotifiedInstalledId", "h-0");
    worker->cycle();
    EXPECT_FALSE(agent("GravityZoneNotified").toBool());
    EXPECT_EQ(agent("GravityZoneNotifiedInstalledId").toString(), "");
    settings.settings().set(SettingsType::Agent, "GravityZoneNotified", true);
    worker->cycle();
    EXPECT_TRUE(agent("GravityZoneNotified").toBool()) << "the clean-up runs once";
    EXPECT_EQ(net->requests.size(), 1u);
    EXPECT_TRUE(fake->calls().empty());
}

TEST_F(GravityZoneCycleTest, FirstAttemptRunsAtOnceAndTheInstalledEndpointIsReported)
{
    configure();
    ASSERT_FALSE(worker->installSchedule().isShouldExecute()) << "the schedule is not due";
    worker->cycle();
    EXPECT_EQ(installerRuns, 1);
    EXPECT_EQ(requestsTo("/ws/agent/job/antivirus"), 1);
    EXPECT_EQ(net->requests.back().path, "/ws/agent/setnodeproduct");
    ASSERT_EQ(activities.size(), 2u);
    EXPECT_EQ(activities[0].status, "GRAVITYZONE_INSTALLATION_STARTED");
    EXPECT_EQ(activities[0].locKey, "agent_act_gravityzone_inst_started");
    EXPECT_EQ(activities[1].status, "GRAVITYZONE_INSTALLATION_SUCCEEDED");
    EXPECT_EQ(activities[1].param("crit_issues"), "nothing");
    EXPECT_EQ(activities[1].param("product_version"), "7.9.1");

    // The uninstalled report (never remembered) and the installed one.
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(QJsonDocument(sent[0]).toJson(QJsonDocument::Compact),
              R"({"activationStatus":"DEACTIVATED","content":{"gravityZoneCompanyId":"","gravityZoneHardwareId":""},)"
              R"("enabled":false,"installationStatus":"UNINSTALLED","nodeId":"77","productCode":"GRAVITYZONE"})");
    EXPECT_EQ(net->requests[net->requests.size() - 1].payload,
              R"({"activationStatus":"ACTIVATED","content":{"gravityZoneCompanyId":"c-1","gravityZoneHardwareId":"h-1"},)"
              R"("enabled":true,"installationStatus":"INSTALLED","nodeId":"77","productCode":"GRAVITYZONE"})");
    // The server accepting the uninstalled report records nothing.
    ASSERT_TRUE(net->answer(200, R"({"resultCode":"SUCCESS"})", true, "/ws/agent/setnodeproduct"));
    EXPECT_FALSE(agent("GravityZoneNotified").toBool());
    acceptReports();
    EXPECT_TRUE(agent("GravityZoneNotified").toBool());
    EXPECT_EQ(agent("GravityZoneInstallationStatus").toString(), "INSTALLED");
    EXPECT_EQ(agent("GravityZoneNotifiedInstalledId").toString(), "h-1");
    EXPECT_TRUE(agent("GravityZoneInstalledByVemra").toBool());

    // Remembered: the next cycles report nothing; the detect run goes on.
    const size_t before = net->requests.size();
    worker->cycle();
    EXPECT_EQ(net->requests.size(), before);
    EXPECT_EQ(activities.size(), 2u);

    // New ids from the tool: one info line and a new report.
    detectOutput = "1|c-1|g|h-2";
    LogCapture log;
    worker->cycle();
    EXPECT_TRUE(log.contains("GravityZone: HardwareId was updated, resend new to the server"));
    EXPECT_FALSE(log.contains("CompanyId was updated"));
    ASSERT_EQ(net->requests.size(), before + 1);
    EXPECT_EQ(reports().back().value("content").toObject().value("gravityZoneHardwareId").toString(), "h-2");
    acceptReports();

    // A resync lets the same report go out once more.
    worker->cycle();
    EXPECT_EQ(net->requests.size(), before + 1);
    worker->onResync();
    worker->cycle();
    EXPECT_EQ(net->requests.size(), before + 2);
    EXPECT_EQ(reports().back().value("installationStatus").toString(), "INSTALLED");
}

TEST_F(GravityZoneCycleTest, AFailedAttemptWaitsForTheScheduleUnlessTheServerAsksForARetry)
{
    configure();
    installerExit = 5;
    worker->cycle();
    ASSERT_EQ(installerRuns, 1);
    EXPECT_TRUE(worker->lastInstallFailed());
    ASSERT_EQ(activitiesWith("GRAVITYZONE_INSTALLATION_FAILED"), 1);
    const Activity& failed = activities.back();
    EXPECT_EQ(failed.locKey, "agent_act_gravityzone_inst_fail_exitcode");
    EXPECT_EQ(failed.param("cab_code"), "5");
    EXPECT_EQ(failed.param("cab_type"), "full");
    EXPECT_EQ(failed.param("cab_arch"), "lin");
    EXPECT_EQ(failed.param("docs_url"), GravityZoneWorker::kDeploymentErrorCodesUrl);
    EXPECT_TRUE(failed.message.contains("GravityZone installer returned exit code 5."));
    EXPECT_EQ(distress->codes(), std::vector<std::string>{"GRAVITYZONE_INSTALLATION_EXIT_CODE_ERROR"});
    EXPECT_EQ(reports().back().value("installationStatus").toString(), "INSTALL_FAILED");
    EXPECT_EQ(QJsonDocument(reports().back()).toJson(QJsonDocument::Compact),
              R"({"activationStatus":"DEACTIVATED","content":{"gravityZoneCompanyId":"","gravityZoneHardwareId":""},)"
              R"("enabled":false,"installationStatus":"INSTALL_FAILED","nodeId":"77","productCode":"GRAVITYZONE"})");

    // The next heartbeats wait for the install schedule (03:00 UTC).
    worker->cycle();
    clock->advance(std::chrono::hours(4));
    worker->cycle();
    EXPECT_EQ(installerRuns, 1);
    clock->advance(std::chrono::hours(1));
    worker->cycle();
    EXPECT_EQ(installerRuns, 2);

    // A retry job: the very next heartbeat attempts, announced as a retry.
    worker->cycle();
    EXPECT_EQ(installerRuns, 2);
    ASSERT_TRUE(net->answer(200, kRetryJob, true, "/ws/agent/job/antivirus")) << "the cycle fetched the jobs";
    EXPECT_TRUE(worker->retryInstallRequested());
    EXPECT_EQ(completedJobs, std::vector<QString>{"j1 GRAVITYZONE_RETRY_INSTALL_COMPLETED"});
    installerExit = 0;
    worker->cycle();
    EXPECT_EQ(installerRuns, 3);
    EXPECT_FALSE(worker->retryInstallRequested());
    bool retryStarted = false;
    for (const auto& a : activities)
        retryStarted |= a.locKey == "agent_act_gravityzone_inst_retry_started";
    EXPECT_TRUE(retryStarted);
    EXPECT_EQ(activitiesWith("GRAVITYZONE_INSTALLATION_SUCCEEDED"), 1);
}

TEST_F(GravityZoneCycleTest, ForcedFailureAndAToolThatCannotStart)
{
    configure();
    settings.settings().set(SettingsType::Agent, "ForceGZInstallFail", "1");
    worker->cycle();
    EXPECT_EQ(installerRuns, 0);
    ASSERT_EQ(activitiesWith("GRAVITYZONE_INSTALLATION_FAILED"), 1);
    EXPECT_EQ(activities.back().param("cab_code"), "-103");
    EXPECT_TRUE(activities.back().message.contains("exit code -103."));
    const auto sleeps = clock->sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(1000)), sleeps.end());

    // An installer that never starts is a failure, not a clean exit.
    settings.settings().remove(SettingsType::Agent, "ForceGZInstallFail");
    fake->onProgram(toolPath(), [this](const FakeCall& call) {
        if (call.arguments.value(0) == "-detect")
            return FakeAnswer::output(detectOutput);
        return FakeAnswer::startFailure();
    });
    worker->installers().onceFlags.clear();
    EXPECT_FALSE(worker->install());
    EXPECT_EQ(activities.back().status, "GRAVITYZONE_INSTALLATION_FAILED");
    EXPECT_EQ(activities.back().param("cab_code"), "-1");
    EXPECT_FALSE(GravityZoneRuntimeState.busy);
}

TEST_F(GravityZoneCycleTest, PartlyRunningAfterACleanExitNamesTheUnexpectedStatus)
{
    configure();
    afterInstall = "2|c-1|g|h-1";
    criticalIssues = "disk|memory";
    worker->cycle();
    ASSERT_EQ(activitiesWith("GRAVITYZONE_INSTALLATION_SUCCEEDED"), 1);
    EXPECT_TRUE(activities.back().param("crit_issues").startsWith(
        "After installation, an unexpected status was received from the software."));

    // Found installed by someone else: the third-party row with the tool's issues.
    GravityZoneRuntimeState = {};
    GZ::Eps::instance().resetCaches();
    detectOutput = "1|c-2|g|h-2";
    worker->onConfigurationPush();
    configure();
    settings.settings().set(SettingsType::Agent, "GravityZoneInstalledByVemra", false);
    settings.settings().set(SettingsType::Agent, "GravityZoneNotified", false);
    worker->cycle();
    ASSERT_EQ(activities.back().status, "GRAVITYZONE_INSTALLATION_EXISTS_DETECTED");
    EXPECT_EQ(activities.back().param("crit_issues"), "disk, memory");
}

TEST_F(GravityZoneCycleTest, AnotherSecurityProductBlocksInstallationOncePerPush)
{
    const QJsonObject others{{"items", QJsonArray{QJsonObject{{"name", "Bitdefender Endpoint Security Tools Antimalware"}},
                                                  QJsonObject{{"name", "ClamAV"}}}}};
    struct Case {
        const char* name;
        int anotherSecurityAction;
        QJsonObject products;
        bool allowed;
    };
    const QJsonObject ownOnly{
        {"items", QJsonArray{QJsonObject{{"name", "Bitdefender Endpoint Security Tools Antimalware"}}}}};
    const Case cases[] = {
        {"another product, action 1", 1, others, false},
        {"another product, action 2", 2, others, true},
        {"only the own product, action 1", 1, ownOnly, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activities.clear();
        otherProducts = c.products;
        configure(QJsonObject{{"anotherSecurityAction", c.anotherSecurityAction}});
        EXPECT_EQ(worker->isInstallAllowed(), c.allowed);
        EXPECT_EQ(activitiesWith("GRAVITYZONE_INSTALLATION_ANOTHER_AV_DETECTED"), c.allowed ? 0 : 1);
        worker->onConfigurationPush();
    }

    // In the cycle: one activity, one install-failed report, one log line;
    // later heartbeats stay silent until a push.
    activities.clear();
    otherProducts = others;
    configure(QJsonObject{{"anotherSecurityAction", 1}});
    LogCapture log;
    const size_t reportsBefore = reports().size();
    worker->cycle();
    const size_t after = net->requests.size();
    worker->cycle();
    worker->cycle();
    EXPECT_EQ(installerRuns, 0);
    ASSERT_EQ(activitiesWith("GRAVITYZONE_INSTALLATION_ANOTHER_AV_DETECTED"), 1);
    EXPECT_EQ(activities.back().param("av_name"), "ClamAV");
    int failedReports = 0;
    const auto sent = reports();
    for (size_t i = reportsBefore; i < sent.size(); ++i)
        failedReports += sent[i].value("installationStatus").toString() == "INSTALL_FAILED" ? 1 : 0;
    EXPECT_EQ(failedReports, 1);
    EXPECT_EQ(net->requests.size(), after);
    const std::string text = log.text();
    const std::string line = "GravityZone: Installation is not allowed";
    ASSERT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "logged once";

    worker->onConfigurationPush();
    configure(QJsonObject{{"anotherSecurityAction", 1}});
    worker->cycle();
    EXPECT_EQ(activitiesWith("GRAVITYZONE_INSTALLATION_ANOTHER_AV_DETECTED"), 2);
}

TEST_F(GravityZoneCycleTest, NullInstallerLinksOneActivityPerClearing)
{
    configure();
    GravityZoneServerConfig = QJsonObject{{"installerLinks", QJsonValue::Null}};
    worker->cycle();
    worker->cycle();
    ASSERT_EQ(activitiesWith("GRAVITYZONE_DOWNLOAD_FAILED"), 1);
    EXPECT_EQ(activities.back().locKey, "agent_act_gravityzone_download_failed");
    EXPECT_EQ(installerRuns, 0);
    worker->serverUpdatesRequired("GET_ALL_CONFIG");
    configure();
    GravityZoneServerConfig = QJsonObject{{"installerLinks", QJsonValue::Null}};
    worker->cycle();
    EXPECT_EQ(activitiesWith("GRAVITYZONE_DOWNLOAD_FAILED"), 2);
}

TEST_F(GravityZoneCycleTest, AConfigurationPushDuringTheToolDownloadEndsTheCycleAtTheRecheck)
{
    configure();
    detectOutput = "1|c-1|g|h-1";
    // The push is served while the tool download waits.
    onFetch = [this](const QString&) {
        onFetch = nullptr;
        worker->onConfigurationPush();
    };
    LogCapture log;
    const size_t before = net->requests.size();
    worker->cycle();
    EXPECT_TRUE(log.contains("GravityZone:: Misconfigured. Exit..."));
    EXPECT_EQ(requestsTo("/ws/agent/job/antivirus"), 0);
    EXPECT_TRUE(reports().empty());
    // Only the push's own requests went out (policy and manifest).
    EXPECT_EQ(net->requests.size(), before + 2);
}

TEST_F(GravityZoneCycleTest, InstallersConfigurationIsAskedForOnlyWhenDueOrRegenerated)
{
    configure();
    GravityZoneServerConfig = {};
    worker->cycle(); // the constructor's time has passed: asked once
    worker->cycle();
    EXPECT_EQ(requestsTo("/ws/agent/config/gravityzone"), 1);
    worker->installers().regenerateInstallerLinks = true;
    worker->cycle();
    EXPECT_EQ(requestsTo("/ws/agent/config/gravityzone?forceRegenerate=1"), 1);
}

TEST_F(GravityZoneCycleTest, RebootIsHandledOnlyWhenForcedAndTheTimerIsArmedOnce)
{
    configure();
    detectOutput = "1|c-1|g|h-1";
    worker->cycle();
    EXPECT_FALSE(settings.settings().contains(SettingsType::Agent, "GravityZonePendingReboot"));

    settings.settings().set(SettingsType::Agent, "ForceGZReboot", "1");
    worker->getGenericAVConfig(false);
    ASSERT_TRUE(net->answer(200, R"({"config":{"general":{"enabled":true,"productCode":"GRAVITYZONE"},
        "augmentedRebootOptions":{"userNotLoggedIn":{"rebootAction":"AUTO_REBOOT","waitHours":2}}}})",
                            true, net->requests.back().path));
    worker->cycle();
    worker->cycle();
    EXPECT_EQ(agent("GravityZonePendingReboot").toString(), "GRAVITYZONE_REBOOT_INSTALL_FAIL");
    ASSERT_EQ(delays, std::vector<int>{120 * 60000}) << "one timer for the request";
    EXPECT_TRUE(worker->rebootTimerArmed());
    delayed.back()();
    EXPECT_EQ(reboot->reboots, 1);
    EXPECT_FALSE(worker->rebootTimerArmed());
    worker->cycle();
    EXPECT_EQ(delays.size(), 2u);
}

} // namespace
