// The start sequence with an injected login and stand-in workers: which
// workers a mode creates, the remote-support mark, and the refusal notice
// that ends the agent once it was handled.

#include "qt-svclib/daemon/daemon_start.h"

#include "agent-common/globals.h"
#include "agent-common/monitoring/distresssignal.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/login/login_records.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "../workers/base/probe_workers.h"

#include <gtest/gtest.h>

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
        h.createWorker = [](const std::string& key, const std::shared_ptr<Manager>& manager, int heartbeat) {
            return manager->add<TestProbeWorker>(QString::fromStdString(key), QString::fromStdString(key).right(6), manager,
                                                 heartbeat);
        };
        return h;
    }

    Corvanta::Test::ScopedCoreApplication app_;
    Corvanta::Test::ScopedSettings scoped_;
    std::unique_ptr<Globals> globals_;
    StartOutcome outcome_;
    std::vector<std::pair<bool, QString>> stops_;
    int enforced_ = 0;
    int deployments_ = 0;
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
    EXPECT_TRUE(log.contains("Worker FEATURE_WRK_MON is NOT SUPPORTED"));
    EXPECT_TRUE(log.contains("This build does not support CacheListener/Node. Worker will not start"));
    EXPECT_TRUE(stops_.empty());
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
    EXPECT_EQ(enforced_, 1);
    ASSERT_TRUE(Corvanta::Test::spinUntil([&] { return !stops_.empty(); }, 5000));
    EXPECT_EQ(stops_.front().second, "Post Distress Signal");
    EXPECT_FALSE(stops_.front().first);
}

TEST_F(DaemonStart, NoLoginAndUninstallStartNoWorkers)
{
    AgentAuthResult none;
    outcome_ = runStartSequence(hooks(none));
    EXPECT_FALSE(outcome_.result);
    EXPECT_TRUE(outcome_.workerKeys.empty());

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

} // namespace
