// Reboot options of the security-product pattern: a product whose install
// left a reboot pending, with recorded reboot decisions.

#include "qt-svclib/workers/avshared/security_product_worker.h"

#include "agent-common/settings/settings.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using namespace Corvanta::Test;

class AnsweringNet : public INetWorker {
public:
    QByteArray policy;
    int Iservice(const Corvanta::Common::Monitoring::Tracer&, HttpMethod method, QObject*, QByteArray payload,
                 const QString& path, NetJobCallback callback, NetRequestSetup, qint64, NetStopCallback) override
    {
        auto job = std::make_shared<NetJob>(1, method, nullptr, payload, QDateTime(), false);
        job->success = true;
        job->httpCode = 200;
        job->response = path.startsWith("/ws/agent/config/antivirus") ? policy : QByteArray(R"({"c":{}})");
        if (callback)
            callback(job);
        return 1;
    }
    bool isLoggedOn() override { return true; }
};

class RecordingReboot : public IAVRebootActions {
public:
    bool loggedIn = false;
    bool accept = false;
    int prompts = 0;
    std::vector<QString> reboots;
    bool isUserLoggedIn() override { return loggedIn; }
    bool promptReboot(const QString&, const QString&, int, bool) override
    {
        ++prompts;
        return accept;
    }
    void reboot(const QString& reason) override { reboots.push_back(reason); }
};

const SecurityProductRow kRow{
    "ProbeWorker", "Probe: ", "PROBE", "Probe", "Probe", ".fetch:PROBE_CONFIG", "PROBE_ACTION = ", "PROBE_FORCE",
    "probe.generic.json", "probe.manifest.json", "/Probe/", "probe_manifest", "Probe",
    "00000000-0000-0000-0000-000000000001", "PROBE_RETRY", "probe_retry", "retry", "PROBE_OK", "PROBE_FAILED",
    "PROBE_OTHER", "PROBE_EXISTING", "", "ok", "failed", "other", "", "existing", "other text", "", false, false};

// Installed by this agent, reboot pending.
class ProbeWorker : public SecurityProductWorker {
public:
    using SecurityProductWorker::SecurityProductWorker;

protected:
    bool isInstalled() override { return true; }
    QString installationVersion() override { return "1.0"; }
    QString installationId() override { return "id-1"; }
    bool installProduct(QString&, QString&) override { return true; }
    QString manifestName() const override { return "probe_manifest.json"; }
    bool rebootPending() const override { return true; }
};

class RebootHandling : public ::testing::Test {
protected:
    void start(const char* notLoggedIn, const char* loggedIn = R"({"rebootAction":"NONE"})")
    {
        settings.settings().set(SettingsType::Server, "ComponentResourcesUrl", "https://res.example.test");
        settings.settings().set(SettingsType::Agent, "ProbeInstalledByVemra", true);
        net->policy = QByteArray(R"({"config":{"general":{"enabled":true,"productCode":"PROBE"},
            "augmentedRebootOptions":{"userNotLoggedIn":)") + notLoggedIn + R"(,"userLoggedIn":)" + loggedIn + "}}}";
        worker = std::make_unique<ProbeWorker>(kRow, "PRBWRK", nullptr, 0);
        worker->setNetWorker(net);
        worker->setRebootActions(reboot);
        worker->setDataDirectory(QString::fromStdString(settings.root().file("data")));
        worker->setReporter({[](auto&&...) {}, [](auto&&...) {}});
        worker->getGenericAVConfig();
        worker->cycle(); // manifest
    }

    ScopedCoreApplication app;
    ScopedSettings settings;
    std::shared_ptr<AnsweringNet> net = std::make_shared<AnsweringNet>();
    std::shared_ptr<RecordingReboot> reboot = std::make_shared<RecordingReboot>();
    std::unique_ptr<ProbeWorker> worker;
};

TEST_F(RebootHandling, ActionsByOptionSet)
{
    struct Case {
        const char* notLoggedIn;
        bool loggedIn;
        std::size_t reboots;
        bool timer;
    };
    const Case cases[] = {
        {R"({"rebootAction":"REBOOT_IMMEDIATELY"})", false, 1, false},
        {R"({"rebootAction":"REBOOT_IMMEDIATELY"})", true, 0, false}, // the logged-in set says NONE
        {R"({"rebootAction":"AUTO_REBOOT","waitMinutes":5})", false, 0, true},
        {R"({"rebootAction":"NONE"})", false, 0, false},
        {R"({"rebootAction":"reboot_immediately"})", false, 0, false},
        {R"({"rebootAction":"ON_SCHEDULE","rebootSchedule":{"scheduleType":0,"scheduleHour":3,"timeZone":"UTC"}})",
         false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notLoggedIn);
        reboot->reboots.clear();
        reboot->loggedIn = c.loggedIn;
        start(c.notLoggedIn);
        worker->cycle();
        EXPECT_EQ(reboot->reboots.size(), c.reboots);
        EXPECT_EQ(worker->rebootTimerArmed(), c.timer);
    }
}

TEST_F(RebootHandling, AutoRebootArmsOneTimerAtATime)
{
    start(R"({"rebootAction":"AUTO_REBOOT","waitMinutes":0})");
    worker->cycle();
    worker->cycle();
    worker->cycle();
    ASSERT_TRUE(worker->rebootTimerArmed());
    spinUntil([&] { return !reboot->reboots.empty(); }, 2000);
    QCoreApplication::processEvents();
    EXPECT_EQ(reboot->reboots.size(), 1u) << "three cycles, one timer, one reboot";
}

TEST_F(RebootHandling, PromptRebootsOnlyWhenAccepted)
{
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept);
        reboot->accept = accept;
        reboot->prompts = 0;
        reboot->reboots.clear();
        start(R"({"rebootAction":"PROMPT","waitMinutes":0})");
        worker->cycle();
        QThread::msleep(5);
        worker->cycle();
        EXPECT_GE(reboot->prompts, 1);
        EXPECT_EQ(reboot->reboots.size(), accept ? static_cast<std::size_t>(reboot->prompts) : 0u);
    }
}

} // namespace
