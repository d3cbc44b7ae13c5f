// The GravityZone worker in-process: a scripted HTTP worker answers its
// requests, a recording delay runs the delayed step, and tool files come from
// a table of URLs; everything lives under a private settings root.

#include "qt-svclib/workers/gravityzone/gravityzone_worker.h"

#include "agent-common/settings/settings.h"
#include "qt-svclib/workers/gravityzone/gravityzone_eps.h"
#include "qt-svclib/workers/gravityzone/gravityzone_state.h"
#include "qt-svclib/workers/gravityzone/gravityzone_downloads.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using namespace Corvanta::Test;
using Corvanta::Common::GravityZoneRuntimeState;
using Corvanta::Common::GravityZoneSdkManifest;
using Corvanta::Common::GravityZoneServerConfig;

const QByteArray kTool = "#!/bin/sh\necho 1\n";

class GravityZoneWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GravityZoneRuntimeState = {};
        GravityZoneServerConfig = {};
        GravityZoneSdkManifest = {};
        settings.settings().set(SettingsType::Server, QStringLiteral("ComponentResourcesUrl"),
                                QStringLiteral("https://res.example.test"));
        worker = std::make_unique<GravityZoneWorker>(nullptr, 0);
        worker->setNetWorker(net);
        worker->setDataDirectory(data);
        worker->setArchitecture(QStringLiteral("amd64"));
        worker->setEnvironmentReader([](const char*) { return QByteArray(); });
        worker->setDelayFunction([this](int ms, QObject*, std::function<void()> task) {
            delays.push_back(ms);
            delayed.push_back(std::move(task));
        });
        worker->setActivitySink([](const QString&, const QString&, const QString&) {});
        worker->setFileFetcher([this](const QString& url, const QString& destination, bool) {
            fetched.push_back(url);
            if (!served.count(url))
                return 404;
            QFile f(destination);
            f.open(QIODevice::WriteOnly);
            f.write(served[url]);
            return 200;
        });
    }
    void TearDown() override
    {
        GravityZoneRuntimeState = {};
        GravityZoneServerConfig = {};
        GravityZoneSdkManifest = {};
    }
    static bool startsWith(const QString& s, const char* prefix) { return s.startsWith(QLatin1String(prefix)); }
    QString manifestPath() const
    {
        for (const auto& r : net->requests)
            if (r.path.contains("gravityzone_manifest"))
                return r.path;
        return {};
    }

    ScopedCoreApplication app;
    ScopedSettings settings;
    QString data = QString::fromStdString(settings.root().file("data"));
    std::shared_ptr<ScriptedNetWorker> net = std::make_shared<ScriptedNetWorker>(nullptr);
    std::unique_ptr<GravityZoneWorker> worker;
    std::vector<int> delays;
    std::vector<std::function<void()>> delayed;
    std::map<QString, QByteArray> served;
    std::vector<QString> fetched;
};

TEST_F(GravityZoneWorkerTest, ConfigurationPushFetchesToolsAndAsksForInstallersLater)
{
    worker->installers().onceFlags.insert(13);
    GravityZoneServerConfig = QJsonObject{{"x", 1}};
    worker->onConfigurationPush();
    EXPECT_TRUE(worker->installers().onceFlags.empty());
    EXPECT_TRUE(GravityZoneServerConfig.isEmpty());
    ASSERT_EQ(net->requests.size(), 2u);
    EXPECT_TRUE(startsWith(net->requests[0].path, "/ws/agent/config/antivirus/"));
    EXPECT_EQ(manifestPath(), "https://res.example.test/components/gravityzone/PROD/gravityzone_manifest.json");
    for (const auto& r : net->requests)
        EXPECT_EQ(r.retries(), 10);

    const QString toolUrl = QStringLiteral("https://res.example.test/bin/eps.rmm");
    served[toolUrl] = kTool;
    const QJsonObject manifest{
        {"lin", QJsonObject{{"version", "1"},
                            {"amd64", QJsonArray{QJsonObject{
                                          {"url", toolUrl},
                                          {"sha256", QString::fromLatin1(
                                                         QCryptographicHash::hash(kTool, QCryptographicHash::Sha256).toHex())}}}}}}};
    ASSERT_TRUE(net->answer(200, QJsonDocument(manifest).toJson(), true, manifestPath()));
    const std::string tool = data.toStdString() + "/components/gravityzone/amd64/eps.rmm";
    EXPECT_EQ(GravityZoneRuntimeState.sdkToolPath.toStdString(), tool);
    EXPECT_EQ(std::filesystem::status(tool).permissions() & std::filesystem::perms::all,
              static_cast<std::filesystem::perms>(0755));
    EXPECT_TRUE(std::filesystem::exists(data.toStdString() + "/policy/ws.agent.config.gravityzone.manifest.json"));

    ASSERT_EQ(delays, std::vector<int>{30000});
    delayed.front()();
    EXPECT_EQ(net->requests.back().path, "/ws/agent/config/gravityzone");
}

TEST_F(GravityZoneWorkerTest, ManifestAnswers)
{
    // A body that is not a 200 answer is never taken as the manifest.
    worker->getSDKManifest();
    ASSERT_TRUE(net->answer(302, R"({"lin":{}})", true, manifestPath()));
    EXPECT_TRUE(GravityZoneSdkManifest.isEmpty());
    EXPECT_TRUE(fetched.empty());

    // A network error on the regional name switches to the plain name and
    // asks again at once.
    settings.settings().set(SettingsType::Server, "Host", "eu.corvanta.example");
    GravityZoneWorker regional(nullptr, 0);
    regional.setNetWorker(net);
    regional.setDataDirectory(data);
    regional.getSDKManifest();
    ASSERT_EQ(net->requests.back().path,
              "https://res.example.test/components/gravityzone/PROD/gravityzone_manifest_eu.json");
    const size_t before = net->requests.size();
    ASSERT_TRUE(net->answer(-1, {}, false, net->requests.back().path));
    ASSERT_EQ(net->requests.size(), before + 1);
    EXPECT_EQ(net->requests.back().path,
              "https://res.example.test/components/gravityzone/PROD/gravityzone_manifest.json");

    // The plain address failing too is not asked again at once (no loop).
    ASSERT_TRUE(net->answer(404, {}, false, net->requests.back().path));
    EXPECT_EQ(net->requests.size(), before + 1);
    EXPECT_EQ(net->open(), 0);
}

TEST_F(GravityZoneWorkerTest, GenericConfigurationAndResync)
{
    worker->getGenericAVConfig(false);
    ASSERT_TRUE(net->answer(200, R"({"config":{"augmentedRebootOptions":{
        "userLoggedIn":{"rebootAction":"PROMPT"},"userNotLoggedIn":{"rebootAction":"prompt"}}}})"));
    EXPECT_EQ(worker->rebootActionLoggedIn(), 2);
    EXPECT_EQ(worker->rebootActionNotLoggedIn(), 1);

    worker->getGenericAVConfig(false);
    EXPECT_TRUE(worker->genericConfig().isEmpty());
    EXPECT_EQ(worker->rebootActionLoggedIn(), 1);
    ASSERT_TRUE(net->answer(403, R"({"errorMessage":"Node is not approved."})", false));
    EXPECT_TRUE(worker->nodeNotApproved());

    settings.settings().set(SettingsType::Agent, "GravityZoneNotified", true);
    worker->onResync();
    EXPECT_FALSE(settings.settings().get(SettingsType::Agent, "GravityZoneNotified").toBool());
}

TEST_F(GravityZoneWorkerTest, InstallersAnswerGoesThroughTheBackOff)
{
    worker->getInstallersConfig();
    EXPECT_EQ(worker->installers().installersRetryAfter, 0);
    GravityZoneServerConfig = QJsonObject{{"x", 1}};
    auto& r = net->requests.back();
    ASSERT_EQ(r.path, "/ws/agent/config/gravityzone");
    EXPECT_TRUE(r.request.attribute(NetRequestAttribute::Secured).toBool()) << "its links carry the vendor's tokens";
    auto job = std::make_shared<NetJob>(1, GET, nullptr, QByteArray(), QDateTime(), false);
    job->success = false;
    job->httpCode = 503;
    job->headers[QByteArray("Retry-After")] = "120";
    r.answered = true;
    r.callback(job);
    EXPECT_GT(worker->installers().installersRetryAfter, 0);
    EXPECT_TRUE(GravityZoneServerConfig.isEmpty());
}

// Fetches the agent's stop cut, each after a try the server had answered
// with an error: none is reported to the server or logged as a failure, no
// back-off, address switch or "not approved" follows, and a file download
// answers no status (an earlier 404 is not the address's last word).
TEST_F(GravityZoneWorkerTest, AFetchCutByTheStopIsNoFailureOfTheServerOrTheProduct)
{
    std::vector<QString> activities;
    worker->setActivitySink([&activities](const QString& status, const QString&, const QString&) {
        activities.push_back(status);
    });
    LogCapture log;

    worker->getInstallersConfig();
    ASSERT_TRUE(net->cutByStop(500, R"({"incidentId":"i-1"})", QStringLiteral("/ws/agent/config/gravityzone")));
    EXPECT_EQ(worker->installers().installersRetryAfter, 0);
    worker->getInstallersConfig();
    auto retry = std::make_shared<NetJob>(2, GET, nullptr, QByteArray(), QDateTime(), false);
    retry->httpCode = 503;
    retry->headers[QByteArray("Retry-After")] = "120";
    retry->cutByStop = true;
    net->requests.back().answered = true;
    net->requests.back().callback(retry);
    EXPECT_EQ(worker->installers().installersRetryAfter, 0) << "a cut try's Retry-After was obeyed";

    worker->getGenericAVConfig(false);
    ASSERT_TRUE(net->cutByStop(403, R"({"errorMessage":"Node is not approved."})"));
    EXPECT_FALSE(worker->nodeNotApproved());

    worker->getSDKManifest();
    const std::size_t before = net->requests.size();
    ASSERT_TRUE(net->cutByStop(-1, {}, manifestPath()));
    EXPECT_EQ(net->requests.size(), before) << "another manifest address was asked";
    EXPECT_EQ(net->open(), 0);

    // The file download on the HTTP worker, cut while it waits.
    const QString kit = QStringLiteral("https://dl.example.test/kit/setup.tar");
    const QString destination = data + QStringLiteral("/kit.tar");
    QTimer::singleShot(0, [this, kit] { net->cutByStop(404, "not found", kit); });
    const int status = Corvanta::Common::GravityZone::netWorkerFetcher(net, worker.get())(kit, destination, true);
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(QFile::exists(destination));

    EXPECT_EQ(activities, std::vector<QString>{});
    EXPECT_TRUE(log.contains("The agent stops: the GravityZone installers configuration is not fetched now"));
    EXPECT_TRUE(log.contains("The agent stops: the antivirus configuration is not fetched now"));
    EXPECT_TRUE(log.contains("The agent stops: the GravityZone manifest is not fetched now"));
    EXPECT_TRUE(log.contains("The agent stops: a GravityZone file is not fetched now"));
    EXPECT_FALSE(log.contains("ERROR LAMBDA")) << log.text();
    EXPECT_FALSE(log.contains("400/500 detected"));
    EXPECT_FALSE(log.contains("Switching to production manifest URL."));
}

TEST_F(GravityZoneWorkerTest, NodeProductReportAndRetryJob)
{
    const int id = worker->submitSetNodeProduct("{\"n\":1}", {"inst", "comp", "INSTALLED", "ACTIVE"}, false);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(net->requests.back().path, "/ws/agent/setnodeproduct");
    EXPECT_EQ(net->requests.back().method, POST);
    ASSERT_TRUE(net->answer(200, R"({"resultCode":"FAILURE"})"));
    EXPECT_FALSE(settings.settings().contains(SettingsType::Agent, "GravityZoneNotified"));
    worker->submitSetNodeProduct("{}", {"inst", "comp", "INSTALLED", "ACTIVE"}, false);
    ASSERT_TRUE(net->answer(200, R"({"resultCode":"SUCCESS"})"));
    EXPECT_EQ(settings.settings().get(SettingsType::Agent, "GravityZoneNotifiedCompanyId").toString(), "comp");

    std::vector<QString> completed;
    Corvanta::Common::GravityZone::JobHooks hooks;
    hooks.pause = [] {};
    hooks.completed = [&](const QJsonObject& job, const QString& status, const QString&, const QString&) {
        completed.push_back(job.value("jobUid").toString() + " " + status);
    };
    worker->setJobHooks(hooks);
    worker->antivirusJobsInFlight = true;
    auto job = std::make_shared<NetJob>(3, GET, nullptr, QByteArray(), QDateTime(), false);
    job->success = true;
    job->httpCode = 200;
    job->response = R"({"jobs":[{"jobUid":"j9","sourceUid":"0e78d8ba-6f67-4cc5-9ea4-f8adea02ec23"}]})";
    worker->onAntivirusJobsAnswer(job);
    EXPECT_FALSE(worker->antivirusJobsInFlight);
    EXPECT_TRUE(worker->retryInstallRequested());
    EXPECT_EQ(completed, std::vector<QString>{"j9 GRAVITYZONE_RETRY_INSTALL_COMPLETED"});
}

} // namespace
