// The CrowdStrike worker's cycle on fakes: a recording HTTP worker answered by
// hand, recorded activities and job completions, a scripted other-products
// answer and a private settings root.

#include "qt-svclib/workers/crowdstrike/crowdstrike_worker.h"

#include "agent-common/settings/settings.h"
#include "qt-svclib/workers/monitoring/monitoring_document.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/manual_net.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace Corvanta::Test;

struct Activity {
    QString code, text, locKey, param, value;
};

const QString kPolicy = QStringLiteral("/ws/agent/config/antivirus/");
const QString kManifestUrl = QStringLiteral("https://res.example.test/Crowdstrike/PROD/crowdstrike_manifest.json");
const QString kNode = QStringLiteral("/ws/agent/setnodeproduct");
const QString kJobs = QStringLiteral("/ws/agent/job/antivirus");

QByteArray policy(const char* configMembers)
{
    return QByteArray("{\"config\":{") + configMembers + "}}";
}
const char* kEnabled = R"("general":{"enabled":true,"productCode":"CROWDSTRIKE"})";

class CrowdstrikeCycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.settings().set(SettingsType::Server, QStringLiteral("ComponentResourcesUrl"),
                                QStringLiteral("https://res.example.test"));
        settings.settings().set(SettingsType::Agent, QStringLiteral("NodeId"), QStringLiteral("node-7"));
        worker = std::make_unique<CrowdstrikeWorker>(nullptr, 0);
        worker->setNetWorker(net);
        worker->setDataDirectory(QString::fromStdString(settings.root().file("data")));
        worker->setEnvironmentReader([this](const char* name) { return env.value(QByteArray(name)); });
        worker->setOtherProductsQuery([this] { return others; });
        worker->setDelayFunction([this](int ms, QObject*, std::function<void()> task) {
            delays.push_back(ms);
            task();
        });
        SecurityProductWorker::Reporter reporter;
        reporter.activity = [this](const QString& c, const QString& t, const QString& k, const QString& p,
                                   const QString& v) { activities.push_back({c, t, k, p, v}); };
        reporter.jobCompleted = [this](const QJsonObject& job, const QString& status, const QString& message,
                                       const QString& key) {
            completed.push_back(job.value(QStringLiteral("jobUid")).toString() + "|" + status + "|" + message + "|" + key);
        };
        worker->setReporter(reporter);
    }

    void givePolicy(const QByteArray& body)
    {
        worker->getGenericAVConfig();
        ASSERT_TRUE(net->answer(kPolicy, body));
    }
    void giveManifest()
    {
        worker->cycle();
        ASSERT_TRUE(net->answer(kManifestUrl, "{\"other\":{\"URL\":\"x\",\"sha256\":\"00\"}}"));
    }
    QJsonObject lastReport() const
    {
        auto reports = net->to(kNode);
        return reports.empty() ? QJsonObject() : QJsonDocument::fromJson(reports.back()->payload).object();
    }
    QVariant agent(const char* key) const
    {
        return Settings::instance()->get(SettingsType::Agent, QString::fromLatin1(key));
    }

    ScopedCoreApplication app;
    ScopedSettings settings;
    // Policy and job paths carry the update time; manifests are asked for by
    // their resources address.
    std::shared_ptr<ManualNet> net = std::make_shared<ManualNet>(ManualNet::Match::Prefix);
    std::unique_ptr<CrowdstrikeWorker> worker;
    QHash<QByteArray, QByteArray> env;
    QJsonObject others;
    std::vector<int> delays;
    std::vector<Activity> activities;
    std::vector<QString> completed;
};

// The policy's customer id is kept for the worker but masked in the debug
// line of the answer; the policy request itself is never dumped.
TEST_F(CrowdstrikeCycle, CustomerIdStaysOutOfTheLog)
{
    Corvanta::Test::LogCapture log;
    const bool verbose = AgentLogger::isVerbose();
    AgentLogger::instance().setVerbose(true);
    givePolicy(policy(R"("general":{"enabled":true,"productCode":"CROWDSTRIKE"},"crowdstrike":{"ccid":"CID-4F21-77"})"));
    AgentLogger::instance().setVerbose(verbose);
    EXPECT_EQ(worker->genericConfig().value("crowdstrike").toObject().value("ccid").toString(), "CID-4F21-77");
    EXPECT_TRUE(log.contains("\"ccid\":\"********\"")) << log.text();
    EXPECT_FALSE(log.contains("CID-4F21-77")) << log.text();
    ASSERT_FALSE(net->to(kPolicy).empty());
    EXPECT_TRUE(net->to(kPolicy).back()->secured);
}

TEST_F(CrowdstrikeCycle, IdlesWithoutSessionOrPolicy)
{
    net->loggedOn = false;
    givePolicy(policy(kEnabled));
    const std::size_t before = net->requests.size();
    worker->cycle();
    EXPECT_EQ(net->requests.size(), before) << "no session key: nothing";

    // An answer without "config" leaves the policy empty: the cycle idles.
    auto fresh = std::make_unique<CrowdstrikeWorker>(nullptr, 0);
    fresh->setNetWorker(net);
    net->loggedOn = true;
    fresh->getGenericAVConfig();
    ASSERT_TRUE(net->answer(kPolicy, "{\"other\":1}"));
    const std::size_t after = net->requests.size();
    fresh->cycle();
    fresh->cycle();
    EXPECT_EQ(net->requests.size(), after);
}

TEST_F(CrowdstrikeCycle, PolicyRequestFormAndFailedRequestKeepsPolicy)
{
    givePolicy(policy(kEnabled));
    ASSERT_EQ(net->to(kPolicy).size(), 1u);
    const auto* r = net->to(kPolicy)[0];
    EXPECT_EQ(r->method, GET);
    EXPECT_EQ(r->retries, 10);
    EXPECT_EQ(r->timestamp, -1);
    bool numeric = false;
    r->path.mid(kPolicy.size()).toLongLong(&numeric);
    EXPECT_TRUE(numeric) << r->path.toStdString();

    worker->getGenericAVConfig();
    ASSERT_TRUE(net->answer(kPolicy, "boom", false, 404));
    EXPECT_TRUE(worker->isEnabled()) << "a failed request keeps the policy it had";
}

TEST_F(CrowdstrikeCycle, EnabledWithoutManifestRequestsOnePerHeartbeat)
{
    givePolicy(policy(kEnabled));
    worker->cycle();
    worker->cycle();
    auto manifests = net->to(kManifestUrl);
    ASSERT_EQ(manifests.size(), 2u);
    EXPECT_EQ(manifests[0]->retries, 10);
    EXPECT_TRUE(activities.empty());
}

TEST_F(CrowdstrikeCycle, AttemptReportsUnsupportedArchitectureThenWaitsForSchedule)
{
    givePolicy(policy(R"("general":{"enabled":true,"productCode":"CROWDSTRIKE"},
        "installOptions":{"installSchedule":{"scheduleType":0,"scheduleHour":3,"scheduleMinute":0,"timeZone":"UTC"}})"));
    giveManifest();
    worker->cycle();
    ASSERT_EQ(activities.size(), 1u);
    const QString text = QStringLiteral("Crowdstrike: installation aborted. Unsupported architecture");
    EXPECT_EQ(activities[0].code, "CROWDSTRIKE_SENSOR_INSTALLATION_FAILED");
    EXPECT_EQ(activities[0].text, text);
    EXPECT_EQ(activities[0].locKey, "agent_act_crowdstrike_inst_failed_postinfo");
    EXPECT_EQ(activities[0].param, "error_message");
    EXPECT_EQ(activities[0].value, text);
    ASSERT_EQ(net->to(kNode).size(), 1u);
    const QJsonObject report = lastReport();
    EXPECT_EQ(report.value("nodeId").toString(), "node-7");
    EXPECT_EQ(report.value("productCode").toString(), "CROWDSTRIKE");
    EXPECT_EQ(report.value("installationStatus").toString(), "INSTALL_FAILED");
    EXPECT_EQ(report.value("activationStatus").toString(), "DEACTIVATED");
    EXPECT_TRUE(report.value("enabled").toBool());
    EXPECT_EQ(report.value("content").toObject(), QJsonObject({{"installationId", ""}}));
    EXPECT_EQ(agent("CrowdstrikeInstallationStatus").toString(), "UNINSTALLED");
    EXPECT_FALSE(agent("CrowdstrikeLinkedSuccessfully").toBool());

    // The schedule is not due: later heartbeats send nothing more.
    worker->cycle();
    worker->cycle();
    EXPECT_EQ(activities.size(), 1u);
    EXPECT_EQ(net->to(kNode).size(), 1u);
}

TEST_F(CrowdstrikeCycle, RetryJobCompletesAndAttemptsAtOnce)
{
    givePolicy(policy(R"("general":{"enabled":true,"productCode":"CROWDSTRIKE"},
        "installOptions":{"installSchedule":{"scheduleType":0,"scheduleHour":3,"timeZone":"UTC"}})"));
    giveManifest();
    worker->cycle();
    ASSERT_EQ(activities.size(), 1u);

    worker->downloadAntivirusJobs();
    worker->downloadAntivirusJobs(); // outstanding: not sent again
    ASSERT_EQ(net->to(kJobs).size(), 1u);
    EXPECT_EQ(net->to(kJobs)[0]->timestamp, 0);
    EXPECT_EQ(net->to(kJobs)[0]->retries, 5);
    ASSERT_TRUE(net->answer(kJobs, R"({"jobs":[{},
        {"jobUid":"j1","sourceUid":"3AE724C4-D404-4D7D-A83E-443DA9A705E3"},
        {"jobUid":"j2","sourceUid":"something-else"},
        {"sourceUid":"3ae724c4-d404-4d7d-a83e-443da9a705e3"}]})"));
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0], "j1|CROWDSTRIKE_RETRY_INSTALL_COMPLETED|Agent will retry installation of Crowdstrike "
                            "shortly|agent_crowdstrike_retry_install_completed");
    EXPECT_EQ(delays, (std::vector<int>{1000, 1000, 1000})) << "one pause before each non-empty job";
    EXPECT_TRUE(worker->retryRequested());

    worker->cycle();
    EXPECT_EQ(activities.size(), 2u) << "the retry skips the schedule";
    EXPECT_FALSE(worker->retryRequested());
    worker->cycle();
    EXPECT_EQ(activities.size(), 2u);

    // The flag is cleared whatever the answer: a new request goes out.
    worker->downloadAntivirusJobs();
    ASSERT_TRUE(net->answer(kJobs, "", false, 404));
    worker->downloadAntivirusJobs();
    EXPECT_EQ(net->to(kJobs).size(), 3u);
}

// Jobs the server lists over and over wait in one bounded queue: 500 jobs in
// each of two answers leave the newest 100 waiting (a job already waiting is
// not queued again) behind one pause, processed one per second.
TEST_F(CrowdstrikeCycle, ListedJobsWaitInOneBoundedQueue)
{
    std::vector<std::function<void()>> pending;
    worker->setDelayFunction([&](int ms, QObject*, std::function<void()> task) {
        delays.push_back(ms);
        pending.push_back(std::move(task));
    });
    QJsonArray jobs;
    for (int i = 0; i < 499; ++i)
        jobs.append(QJsonObject{{"jobUid", QStringLiteral("j%1").arg(i)}, {"sourceUid", "other-source"}});
    jobs.append(QJsonObject{{"jobUid", "retry"}, {"sourceUid", "3ae724c4-d404-4d7d-a83e-443da9a705e3"}});
    const QByteArray answer = QJsonDocument(QJsonObject{{"jobs", jobs}}).toJson();
    for (int round = 0; round < 2; ++round) {
        worker->downloadAntivirusJobs();
        ASSERT_TRUE(net->answer(kJobs, answer));
    }
    EXPECT_EQ(worker->queuedJobCount(), SecurityProductWorker::kMaxQueuedJobs);
    ASSERT_EQ(pending.size(), 1u) << "one pause at a time";
    int processed = 0;
    while (!pending.empty()) {
        auto task = std::move(pending.front());
        pending.erase(pending.begin());
        task();
        ++processed;
        ASSERT_LE(pending.size(), 1u);
    }
    EXPECT_EQ(processed, SecurityProductWorker::kMaxQueuedJobs);
    EXPECT_EQ(worker->queuedJobCount(), 0);
    ASSERT_EQ(completed.size(), 1u) << "the newest (the retry job) was among those kept";
    EXPECT_TRUE(completed[0].startsWith("retry|"));
    EXPECT_TRUE(std::all_of(delays.begin(), delays.end(), [](int ms) { return ms == 1000; }));
}

TEST_F(CrowdstrikeCycle, ForceFailureRetriesEveryHeartbeatAndHonoursNotified)
{
    settings.settings().set(SettingsType::Agent, QStringLiteral("CrowdstrikeForceFailure"), true);
    others = QJsonObject{{"items", QJsonArray{QJsonObject{{"name", "Other AV"}}}}};
    givePolicy(policy(kEnabled));
    giveManifest();
    worker->cycle();
    worker->cycle();
    ASSERT_EQ(activities.size(), 2u) << "a forced failure tries again on the next heartbeat";
    EXPECT_EQ(activities[0].text, "Crowdstrike: Installation failed! Forcefully failed using developer tools.");
    EXPECT_EQ(activities[0].code, "CROWDSTRIKE_SENSOR_INSTALLATION_FAILED");
    EXPECT_EQ(net->to(kNode).size(), 2u);

    settings.settings().set(SettingsType::Agent, QStringLiteral("CrowdstrikeNotified"), true);
    worker->cycle();
    EXPECT_EQ(activities.size(), 2u) << "notified and switch on: no activity";
    EXPECT_EQ(net->to(kNode).size(), 2u) << "notified and switch on: no report";

    settings.settings().set(SettingsType::Agent, QStringLiteral("CrowdstrikeForceFailure"), false);
    worker->cycle();
    EXPECT_EQ(activities.size(), 3u) << "without the switch the attempt clears the notified mark first";
}

TEST_F(CrowdstrikeCycle, OtherSecurityProducts)
{
    // The policies given in turn: their "anotherSecurityAction" ("" when the
    // policy carries none); the last one decides.
    struct Case {
        std::vector<std::string> actions;
        QString code, text, param;
    };
    const QString detected = "CROWDSTRIKE_INSTALLATION_ANOTHER_AV_DETECTED";
    const QString detectedText = "Failed to install Crowdstrike Sensor because an existing security software is "
                                 "already installed: Alpha AV,Zeta AV";
    const QString aborted = "Crowdstrike: installation aborted. Unsupported architecture";
    const Case cases[] = {
        {{"0"}, detected, detectedText, "av_name"},
        {{"2"}, "CROWDSTRIKE_SENSOR_INSTALLATION_FAILED", aborted, "error_message"},
        {{""}, detected, detectedText, "av_name"},
        {{"2", ""}, "CROWDSTRIKE_SENSOR_INSTALLATION_FAILED", aborted, "error_message"},
        {{"2", "", "0"}, detected, detectedText, "av_name"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.actions)
            trace += "[" + a + "]";
        SCOPED_TRACE(trace);
        activities.clear();
        others = QJsonObject{{"items", QJsonArray{QJsonObject{{"name", "Zeta AV"}},
                                                  QJsonObject{{"name", "CrowdStrike Falcon"}},
                                                  QJsonObject{{"name", "Alpha AV"}}}}};
        worker = std::make_unique<CrowdstrikeWorker>(nullptr, 0);
        SetUp();
        for (const std::string& action : c.actions)
            givePolicy(policy(action.empty()
                                  ? kEnabled
                                  : (std::string(kEnabled) + R"(,"installOptions":{"anotherSecurityAction":)" + action +
                                     "}")
                                        .c_str()));
        giveManifest();
        worker->cycle();
        ASSERT_EQ(activities.size(), 1u);
        EXPECT_EQ(activities[0].code, c.code);
        EXPECT_EQ(activities[0].text, c.text);
        EXPECT_EQ(activities[0].param, c.param);
        EXPECT_EQ(lastReport().value("installationStatus").toString(), "INSTALL_FAILED");
        EXPECT_FALSE(agent("CrowdstrikeInstalledByVemra").toBool());
    }
}

// The report counts as acknowledged when the answer holds "SUCCESS"
// (case-sensitive) anywhere; otherwise it is sent again.
TEST_F(CrowdstrikeCycle, AcknowledgementNeedsSuccessInTheAnswer)
{
    struct Case {
        QByteArray answer;
        bool acknowledged;
    };
    const Case cases[] = {
        {R"({"resultCode":"SUCCESS"})", true},
        {R"({"resultCode":"success"})", false},
        {R"({"result":{"code":"SUCCESS"}})", true},
        {R"({"resultCode":"ERROR","errorMessage":"Node not found"})", false},
        {"SUCCESS", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        worker = std::make_unique<CrowdstrikeWorker>(nullptr, 0);
        SetUp();
        settings.settings().remove(SettingsType::Agent, QStringLiteral("CrowdstrikeInstallationStatus"));
        givePolicy(policy(kEnabled));
        giveManifest();
        worker->cycle();
        ASSERT_TRUE(net->answer(kNode, c.answer));
        EXPECT_EQ(worker->prevState().installation, c.acknowledged ? "INSTALL_FAILED" : "");
        EXPECT_EQ(agent("CrowdstrikeInstallationStatus").toString(), c.acknowledged ? "INSTALL_FAILED" : "UNINSTALLED");
    }
}

TEST_F(CrowdstrikeCycle, DisabledBranchSendsNoReport)
{
    // After a start: prev_state empty, whatever the settings hold.
    settings.settings().set(SettingsType::Agent, QStringLiteral("CrowdstrikeInstallationStatus"), "INSTALLED");
    worker = std::make_unique<CrowdstrikeWorker>(nullptr, 0);
    SetUp();
    givePolicy(policy(R"("general":{"enabled":true,"productCode":"crowdstrike"})"));
    worker->cycle();
    EXPECT_TRUE(worker->prevState().installation.isEmpty());
    EXPECT_TRUE(net->to(kNode).empty());
    EXPECT_TRUE(net->to(kManifestUrl).empty()) << "lower-case product code does not enable";

    // After an acknowledged failure: still no report when disabled.
    givePolicy(policy(kEnabled));
    giveManifest();
    worker->cycle();
    ASSERT_TRUE(net->answer(kNode, R"({"resultCode":"SUCCESS"})"));
    ASSERT_EQ(worker->prevState().installation, "INSTALL_FAILED");
    givePolicy(policy(R"("general":{"enabled":false,"productCode":"CROWDSTRIKE"})"));
    worker->cycle();
    worker->cycle();
    EXPECT_EQ(net->to(kNode).size(), 1u);
    EXPECT_EQ(worker->currentStatus().installation, "UNINSTALLED");
}

TEST_F(CrowdstrikeCycle, ForceEnabledByEnvironmentStillNeedsAPolicy)
{
    env.insert("CROWDSTRIKE_FORCE_ENABLED", "1");
    worker->cycle();
    EXPECT_TRUE(net->to(kManifestUrl).empty());
    givePolicy(policy(R"("general":{})"));
    worker->cycle();
    EXPECT_EQ(net->to(kManifestUrl).size(), 1u);
}

TEST_F(CrowdstrikeCycle, FailedManifestFallsBackToBareNameForGood)
{
    settings.settings().set(SettingsType::Server, QStringLiteral("Host"), QStringLiteral("https://eu.api.example.test"));
    worker = std::make_unique<CrowdstrikeWorker>(nullptr, 0);
    SetUp();
    givePolicy(policy(kEnabled));
    worker->cycle();
    ASSERT_EQ(net->requests.back().path,
              QStringLiteral("https://res.example.test/Crowdstrike/PROD/crowdstrike_manifest_eu.json"));
    ASSERT_TRUE(net->answer(QStringLiteral("https://res"), "", false, 404));
    EXPECT_EQ(worker->manifestUrl(), kManifestUrl);
    worker->cycle();
    ASSERT_TRUE(net->answer(kManifestUrl, R"({"a":{}})"));
    worker->onConfigurationPush();
    EXPECT_EQ(net->requests.back().path, kManifestUrl) << "the fallback stays after a success";
}

// A manifest fetch the agent's stop cut (after a try that got a 404) is no
// failure of its address: no error line, no switch to the bare name.
TEST_F(CrowdstrikeCycle, AManifestFetchCutByTheStopSwitchesNoAddress)
{
    settings.settings().set(SettingsType::Server, QStringLiteral("Host"), QStringLiteral("https://eu.api.example.test"));
    worker = std::make_unique<CrowdstrikeWorker>(nullptr, 0);
    SetUp();
    givePolicy(policy(kEnabled));
    worker->cycle();
    const QString regional = QStringLiteral("https://res.example.test/Crowdstrike/PROD/crowdstrike_manifest_eu.json");
    ASSERT_EQ(net->requests.back().path, regional);
    LogCapture log;
    ASSERT_TRUE(net->answer(QStringLiteral("https://res"), "", false, 404, true));
    EXPECT_EQ(worker->manifestUrl(), regional);
    EXPECT_TRUE(log.contains("The agent stops: the CROWDSTRIKE manifest is not fetched now"));
    EXPECT_FALSE(log.contains("ERROR LAMBDA")) << log.text();
    EXPECT_FALSE(log.contains("Switching to production manifest URL."));
}

TEST_F(CrowdstrikeCycle, MultiTenancyManifestNames)
{
    struct Case {
        const char* crowdstrike;
        const char* name;
    };
    const Case cases[] = {
        {R"({"multiTenancy":true,"dataCenter":"dc7"})", "dc7_crowdstrike_manifest.json"},
        {R"({"multiTenancy":true,"dataCenter":""})", "crowdstrike_manifest.json"},
        {R"({"multiTenancy":false,"dataCenter":"dc7"})", "crowdstrike_manifest.json"},
        {R"({"dataCenter":"dc7"})", "crowdstrike_manifest.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crowdstrike);
        givePolicy(policy((std::string(kEnabled) + ",\"crowdstrike\":" + c.crowdstrike).c_str()));
        EXPECT_EQ(worker->getManifestName(), c.name);
    }
    // A configured region adds the customer id to the report's content.
    givePolicy(policy((std::string(kEnabled) + R"(,"crowdstrike":{"multiTenancy":true,"dataCenter":"dc7"})").c_str()));
    worker->cycle();
    ASSERT_TRUE(net->answer(QStringLiteral("https://res"), R"({"a":{}})"));
    EXPECT_TRUE(net->requests.back().path.endsWith("/Crowdstrike/PROD/dc7_crowdstrike_manifest.json"));
    worker->cycle();
    EXPECT_EQ(lastReport().value("content").toObject(), QJsonObject({{"installationId", ""}, {"cid", ""}}));
}

TEST_F(CrowdstrikeCycle, StatusDataRows)
{
    const QDateTime ts = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    struct Case {
        const char* config;
        bool afterAttempt;
        bool added;
    };
    const Case cases[] = {
        {kEnabled, false, true},
        {R"("general":{"enabled":true,"productCode":"crowdstrike"})", false, false},
        {R"("general":{"enabled":false,"productCode":"CROWDSTRIKE"})", false, false},
        {kEnabled, true, false}, // a failed attempt leaves the attempt flag set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        worker = std::make_unique<CrowdstrikeWorker>(nullptr, 0);
        SetUp();
        givePolicy(policy(c.config));
        if (c.afterAttempt) {
            giveManifest();
            worker->cycle();
        }
        // Called by name, as the monitoring worker calls it.
        QJsonDocument doc = MonitoringDocumentHelpers::emptyDocument("n");
        ASSERT_TRUE(QMetaObject::invokeMethod(worker.get(), "collectStatusData", Qt::DirectConnection,
                                              Q_ARG(QJsonDocument&, doc), Q_ARG(QDateTime, ts)));
        const QJsonValue data = MonitoringDocumentHelpers::firstDatapointData(doc, "antivirusStatus");
        EXPECT_EQ(data.isArray(), c.added);
        if (c.added) {
            const QJsonObject row = data.toArray().at(0).toObject();
            EXPECT_EQ(row.value("productCode").toString(), "CROWDSTRIKE");
            EXPECT_TRUE(row.value("enabled").toBool());
            EXPECT_EQ(row.value("quarantinedCount").toInt(-1), 0);
            EXPECT_FALSE(row.value("rebootRequired").toBool(true));
        }
    }
    auto empty = std::make_unique<CrowdstrikeWorker>(nullptr, 0);
    const QJsonDocument before = MonitoringDocumentHelpers::emptyDocument("n");
    QJsonDocument doc = before;
    empty->collectStatusData(doc, ts);
    EXPECT_EQ(doc, before);
}

TEST_F(CrowdstrikeCycle, PolicyReplacedResetsDerivedFieldsButTheAnswerToOtherProducts)
{
    givePolicy(policy(R"("general":{"enabled":true,"productCode":"CROWDSTRIKE"},
        "installOptions":{"anotherSecurityAction":2,"installSchedule":{"scheduleType":1,"scheduleHour":4}},
        "augmentedRebootOptions":{"userLoggedIn":{"rebootAction":"PROMPT"},"userNotLoggedIn":{"rebootAction":"AUTO_REBOOT"}})"));
    EXPECT_EQ(worker->anotherSecurityAction(), 2);
    EXPECT_TRUE(worker->installSchedule().isInitialized());
    EXPECT_EQ(worker->rebootActionLoggedIn(), AVRebootAction::Prompt);
    EXPECT_EQ(worker->rebootActionNotLoggedIn(), AVRebootAction::AutoReboot);

    // Arrives while an attempt is pending: the new policy alone counts.
    givePolicy(policy(R"("general":{"enabled":true,"productCode":"CROWDSTRIKE"},
        "augmentedRebootOptions":{"userLoggedIn":{"rebootAction":"prompt"}})"));
    EXPECT_EQ(worker->anotherSecurityAction(), 2) << "a policy without it keeps the last one given";
    EXPECT_FALSE(worker->installSchedule().isInitialized());
    EXPECT_EQ(worker->rebootActionLoggedIn(), AVRebootAction::None);
    EXPECT_EQ(worker->rebootActionNotLoggedIn(), AVRebootAction::None);
}

TEST(SecurityProductWaitMinutes, Table)
{
    struct Case {
        const char* options;
        int minutes;
    };
    const Case cases[] = {
        {"{}", 15},
        {R"({"waitHours":2})", 120},
        {R"({"waitDays":1})", 1440},
        {R"({"waitMinutes":"ten"})", 0},
        {R"({"waitMinutes":7,"waitHours":2})", 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecurityProductWorker::waitMinutes(QJsonDocument::fromJson(c.options).object()), c.minutes) << c.options;
}

} // namespace
