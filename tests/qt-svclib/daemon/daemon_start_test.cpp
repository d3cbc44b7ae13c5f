// The start sequence with an injected login and stand-in workers: which
// workers a mode creates, the remote-support mark, and the refusal notice
// that ends the agent once it was handled.

#include "qt-svclib/daemon/daemon_start.h"

#include "agent-common/globals.h"
#include "agent-common/monitoring/distresssignal.h"
#include "agent-common/monitoring/watchdog.h"
#include "agent-common/updates/startup_mark.h"
#include "buildinfo/build_info.h"
#include "logging/vr_logger.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/login/login_records.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "../workers/base/probe_workers.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <unistd.h>

using namespace Corvanta::Daemon;
using Corvanta::QtPart::AgentAuthRequest;
using Corvanta::QtPart::AgentAuthResult;

namespace {

class DaemonStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        globals_ = std::make_unique<Globals>("LINUX_AGENT");
        globals_->dataPath = scoped_.root().file("opt/CorvantaAgent/programdata");
        Corvanta::Test::makeDirs(globals_->dataPath);
        globals_->setRunningAsRoot(true);
        Globals::setInstance(globals_.get());
    }
    void TearDown() override
    {
        if (outcome_.manager) {
            outcome_.manager->stopAll();
            outcome_.manager->releaseWorkers();
        }
        Corvanta::Common::DistressSignal::setNotifier(nullptr);
        Globals::setInstance(nullptr);
    }

    StartHooks hooks(const AgentAuthResult& result)
    {
        StartHooks h;
        h.login = [result](const AgentAuthRequest&) { return result; };
        h.stopImmediately = [this](bool viaService, const QString& reason) { stops_.push_back({viaService, reason}); };
        h.enforceExit = [this] { ++enforced_; };
        h.deployPatcherTimer = [this](bool, bool, bool) { ++deployments_; };
        h.workerTable = probeTable();
        return h;
    }

    // The built-in table with stand-in workers for the server link and for
    // the named optional rows; the other optional rows stay unserved.
    std::vector<WorkerRow> probeTable(const std::set<std::string>& served = {})
    {
        std::vector<WorkerRow> rows = workerTable();
        for (WorkerRow& row : rows) {
            if (row.feature && !served.count(row.key)) {
                row.factory = nullptr;
                continue;
            }
            row.factory = [this](const WorkerContext& context, const QString& key, int heartbeat) {
                created_.push_back({key.toStdString(), heartbeat, &context});
                return context.manager->add<TestProbeWorker>(key, key.right(6), context.manager, heartbeat);
            };
        }
        return rows;
    }

    struct Created {
        std::string key;
        int heartbeat;
        const WorkerContext* context;
    };

    // Optional: a case ends the event loop with callbacks still queued.
    std::optional<Corvanta::Test::ScopedCoreApplication> app_{std::in_place};
    Corvanta::Test::ScopedSettings scoped_;
    std::unique_ptr<Globals> globals_;
    StartOutcome outcome_;
    std::vector<std::pair<bool, QString>> stops_;
    int enforced_ = 0;
    int deployments_ = 0;
    std::vector<Created> created_;
};

AgentAuthResult granted(const QString& mode = "normal")
{
    AgentAuthResult r;
    r.resultSuccess = true;
    r.sessionData.agentMode = mode;
    return r;
}

TEST_F(DaemonStart, FullModeCreatesTheServerLinkAndLogsTheRest)
{
    Corvanta::Test::LogCapture log;
    outcome_ = runStartSequence(hooks(granted()));
    EXPECT_TRUE(outcome_.result);
    EXPECT_FALSE(outcome_.updateOnly);
    EXPECT_EQ(outcome_.workerKeys, (std::vector<std::string>{"WORKER_WAMPNG", "WORKER_NETNG"}));
    EXPECT_TRUE(outcome_.wiringErrors.empty());
    EXPECT_TRUE(log.contains("Worker FEATURE_WRK_MON is NOT SUPPORTED"));
    EXPECT_TRUE(log.contains("This build does not support CacheListener/Node. Worker will not start"));
    EXPECT_TRUE(stops_.empty());
    // The updater learns from this mark that this process completed its start.
    const auto mark = Corvanta::Common::Updates::readStartupMark(globals_->dataPath);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->pid, ::getpid());
    EXPECT_EQ(mark->version, Corvanta::Common::buildInfo().appVersion);
    EXPECT_TRUE(mark->started());
}

TEST_F(DaemonStart, LoginReachedIsMarkedBeforeTheServerAnswers)
{
    // What the mark says while the login waits for the server, and after a
    // login that was not granted.
    struct Case {
        const char* name;
        AgentAuthResult answer;
    } cases[] = {{"no answer", AgentAuthResult()}, {"refused", AgentAuthResult()}};
    cases[1].answer.resultErrorString = "The agent failed to perform a startup request after multiple attempts.";
    for (const Case& c : cases) {
        ::unlink(Corvanta::Common::Updates::startupMarkPath(globals_->dataPath).c_str());
        std::optional<Corvanta::Common::Updates::StartupMark> duringLogin;
        StartHooks h = hooks(c.answer);
        h.login = [&](const AgentAuthRequest&) {
            duringLogin = Corvanta::Common::Updates::readStartupMark(globals_->dataPath);
            return c.answer;
        };
        outcome_ = runStartSequence(h);
        ASSERT_TRUE(duringLogin.has_value()) << c.name;
        EXPECT_EQ(duringLogin->pid, ::getpid()) << c.name;
        EXPECT_EQ(duringLogin->stage, Corvanta::Common::Updates::kStageLogin) << c.name;
        const auto after = Corvanta::Common::Updates::readStartupMark(globals_->dataPath);
        ASSERT_TRUE(after.has_value()) << c.name;
        EXPECT_FALSE(after->started()) << c.name << ": a start without a granted login was marked complete";
        if (outcome_.manager) {
            outcome_.manager->stopAll();
            outcome_.manager->releaseWorkers();
        }
    }
}

TEST_F(DaemonStart, RemoteSupportModeIsRememberedAndClearedByTheNextNormalStart)
{
    outcome_ = runStartSequence(hooks(granted("remote_support")));
    EXPECT_TRUE(Settings::instance()->get(SettingsType::Agent, "AgentInRSMMode").toBool());
    outcome_.manager->stopAll();
    outcome_.manager->releaseWorkers();

    Corvanta::Test::LogCapture log;
    outcome_ = runStartSequence(hooks(granted("normal")));
    EXPECT_TRUE(log.contains("Agent has been upgraded"));
    EXPECT_FALSE(Settings::instance()->get(SettingsType::Agent, "AgentInRSMMode").toBool());
}

TEST_F(DaemonStart, RefusalRunsUpdateOnlyAndTheNoticeStopsTheAgent)
{
    AgentAuthResult refused;
    refused.resultSuccess = false;
    refused.resultErrorString = "Agent version is not supported";
    outcome_ = runStartSequence(hooks(refused));
    EXPECT_TRUE(outcome_.updateOnly);
    EXPECT_EQ(outcome_.workerKeys, std::vector<std::string>{"WORKER_NETNG"});
    // Its factory got the shared services of this mode: no credential manager.
    ASSERT_EQ(created_.size(), 1u);
    EXPECT_EQ(created_[0].context, outcome_.workers.get());
    EXPECT_TRUE(outcome_.workers->downloader);
    EXPECT_FALSE(outcome_.workers->credentialManager);
    EXPECT_EQ(enforced_, 1);
    ASSERT_TRUE(Corvanta::Test::spinUntil([&] { return !stops_.empty(); }, 5000));
    EXPECT_EQ(stops_.front().second, "Post Distress Signal");
    EXPECT_FALSE(stops_.front().first);
}

// What a refused start leaves queued (the refusal notice, the update-only
// limit) holds nothing that holds it: the start's hooks, but the one stop it
// calls, are let go when the start returns, and what the queued callbacks
// hold goes with the event loop that never ran them.
TEST_F(DaemonStart, ARefusedStartsQueuedCallbacksHoldNothingThatHoldsThem)
{
    AgentAuthResult refused;
    refused.resultErrorString = "Agent version is not supported";
    auto loginToken = std::make_shared<int>(0);
    const std::weak_ptr<int> loginHeld = loginToken;
    {
        StartHooks h = hooks(refused);
        h.login = [refused, loginToken](const AgentAuthRequest&) { return refused; };
        loginToken.reset();
        outcome_ = runStartSequence(h);
    }
    ASSERT_TRUE(outcome_.updateOnly);
    EXPECT_TRUE(loginHeld.expired()) << "the start's hooks outlive it";

    // The event loop ends before the notice was sent.
    const std::weak_ptr<ApplicationContext> context = outcome_.context;
    outcome_.manager->stopAll();
    outcome_.manager->releaseWorkers();
    outcome_ = StartOutcome();
    app_.reset();
    EXPECT_TRUE(stops_.empty());
    // The next start replaces what the sequence keeps for the daemon's life.
    app_.emplace();
    outcome_ = runStartSequence(hooks(granted()));
    Corvanta::Common::DistressSignal::setNotifier(nullptr);
    EXPECT_TRUE(context.expired()) << "the refused start's context is still held";
}

TEST_F(DaemonStart, NoLoginAndUninstallStartNoWorkers)
{
    AgentAuthResult none;
    outcome_ = runStartSequence(hooks(none));
    EXPECT_FALSE(outcome_.result);
    EXPECT_TRUE(outcome_.workerKeys.empty());
    const auto mark = Corvanta::Common::Updates::readStartupMark(globals_->dataPath);
    EXPECT_FALSE(mark && mark->started()) << "a start that did not complete was marked complete";

    AgentAuthResult uninstall = granted();
    uninstall.handleUninstallAgent = true;
    int uninstalls = 0;
    StartHooks h = hooks(uninstall);
    h.uninstallAgent = [&] { ++uninstalls; };
    outcome_ = runStartSequence(h);
    EXPECT_EQ(uninstalls, 1);
    EXPECT_FALSE(outcome_.result);
    EXPECT_TRUE(outcome_.workerKeys.empty());
}

TEST_F(DaemonStart, EveryFactoryGetsTheSharedServicesKeptForTheDaemonsLife)
{
    AgentAuthResult r = granted();
    r.sessionData.featureProperties["monitor"]["interval"] = "90";
    r.sessionData.serverOffset = -42;
    StartHooks h = hooks(r);
    h.workerTable = probeTable({"WORKER_MON", "WORKER_SCR"});
    outcome_ = runStartSequence(h);
    ASSERT_TRUE(outcome_.result);
    EXPECT_EQ(outcome_.workerKeys, (std::vector<std::string>{"WORKER_WAMPNG", "WORKER_NETNG", "WORKER_MON", "WORKER_SCR"}));

    std::shared_ptr<WorkerContext> services = outcome_.workers;
    ASSERT_TRUE(services);
    ASSERT_EQ(created_.size(), 4u);
    for (const Created& c : created_)
        EXPECT_EQ(c.context, services.get()) << c.key << ": one context for every factory";
    EXPECT_EQ(services->manager, outcome_.manager);
    EXPECT_EQ(services->application, outcome_.context);
    EXPECT_TRUE(services->downloader);
    EXPECT_TRUE(services->activityAggregator);
    EXPECT_TRUE(services->credentialManager);
    EXPECT_EQ(services->agentMode, "normal");
    EXPECT_EQ(services->serverTimeOffset, -42);
    EXPECT_EQ(services->featureProperties["monitor"]["interval"], "90");
    // The monitoring row runs on the interval the login asked for; the others
    // on their table heartbeat.
    EXPECT_EQ(services->monitoringIntervalSeconds, 90);
    EXPECT_EQ(created_[2].heartbeat, 90000);
    EXPECT_EQ(created_[3].heartbeat, 30000);
    EXPECT_EQ(created_[0].heartbeat, 500);
    EXPECT_GE(created_[1].heartbeat, 1001);
    EXPECT_LE(created_[1].heartbeat, 2000);

    // The default watchdog is the real one, with the asked name and period.
    const auto watchdog = std::dynamic_pointer_cast<Corvanta::Common::Monitoring::Watchdog>(
        services->watchdog("WORKER_MON", 7200));
    ASSERT_TRUE(watchdog);
    EXPECT_EQ(watchdog->name(), "WORKER_MON");
    EXPECT_EQ(watchdog->periodMs(), 7200000);
    EXPECT_FALSE(watchdog->running());

    // The caller may drop what it got: the sequence keeps the services.
    std::weak_ptr<WorkerContext> weak = services;
    services.reset();
    outcome_.workers.reset();
    created_.clear();
    EXPECT_FALSE(weak.expired());
}

TEST_F(DaemonStart, DebugModeHeartbeatsApplyToTheSameStart)
{
    AgentAuthResult r = granted();
    r.bootFlagEnableDebug = true;
    r.sessionData.featureProperties["monitor"]["interval"] = "90";
    StartHooks h = hooks(r);
    h.workerTable = probeTable({"WORKER_MON", "WORKER_SCR"});
    outcome_ = runStartSequence(h);
    AgentLogger::instance().setVerbose(false);
    ASSERT_EQ(created_.size(), 4u);
    EXPECT_TRUE(outcome_.workers->debug);
    EXPECT_EQ(outcome_.workers->monitoringIntervalSeconds, 20);
    EXPECT_EQ(created_[2].heartbeat, 20000);
    EXPECT_EQ(created_[3].heartbeat, 15000);
}

// The setting "WorkerHeartbeatMs" gives every optional worker, the
// monitoring worker included, one heartbeat (at least 200 ms); the server
// link keeps its own.
TEST_F(DaemonStart, OneHeartbeatSettingForEveryOptionalWorker)
{
    const struct {
        int setting;
        int heartbeat;
    } cases[] = {{1500, 1500}, {5, 200}};
    for (const auto& c : cases) {
        Settings::instance()->set(SettingsType::Agent, "WorkerHeartbeatMs", c.setting);
        StartHooks h = hooks(granted());
        h.workerTable = probeTable({"WORKER_MON", "WORKER_SCR"});
        created_.clear();
        Corvanta::Test::LogCapture log;
        outcome_ = runStartSequence(h);
        ASSERT_EQ(created_.size(), 4u) << c.setting;
        EXPECT_EQ(created_[0].heartbeat, 500) << c.setting;
        EXPECT_GE(created_[1].heartbeat, 1001) << c.setting;
        EXPECT_EQ(created_[2].heartbeat, c.heartbeat) << c.setting;
        EXPECT_EQ(created_[3].heartbeat, c.heartbeat) << c.setting;
        EXPECT_TRUE(log.contains("Worker heartbeats set to " + std::to_string(c.heartbeat) +
                                 " ms by the setting WorkerHeartbeatMs"));
        outcome_.manager->stopAll();
        outcome_.manager->releaseWorkers();
    }
}

} // namespace
