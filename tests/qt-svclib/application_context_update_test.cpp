// The self-update chain of the application context against a scripted HTTP
// worker: which packages an answer names per architecture, how a step is
// repeated, what ends the chain, and that only one chain runs.

#include "qt-svclib/application_context.h"

#include "agent-common/settings/settings.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_job.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scripted_net_worker.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <vector>

using Corvanta::Test::FakeAnswer;
using Corvanta::Test::LogCapture;
using Corvanta::Test::ScriptedNetWorker;
using Corvanta::Test::TempDir;

namespace {

// Every request of the update chain is a GET without a time stamp.
void expectPlainGets(const Corvanta::Test::ScriptedNetWorker& net)
{
    for (const auto& r : net.requests) {
        EXPECT_EQ(r.method, GET) << r.path.toStdString();
        EXPECT_EQ(r.timestamp, -1) << r.path.toStdString();
    }
}

QByteArray manifest(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

class SelfUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings()->set(SettingsType::Agent, "NodeId", "77");
        settings()->set(SettingsType::Server, "ClientUID", "client-9");

        fake->onProgram("uname", [this](const Corvanta::Test::FakeCall& call) {
            EXPECT_EQ(call.arguments, QStringList{"-m"});
            return FakeAnswer::output(architecture);
        });
        manager = std::make_shared<BaseWorker::Manager>(context);
        net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
        context->setWorkerManager(manager);
        context->setSelfUpdateTargets(QString::fromStdString(root.file("agent")),
                                      QString::fromStdString(root.file("patcher")));
        context->setRetryScheduler([this](int delayMs, std::function<void()> step) {
            delays.push_back(delayMs);
            pending.push_back(std::move(step));
        });
        context->stopImmediately = [this](bool service, const std::string& reason) {
            stops.emplace_back(service, reason);
        };
    }
    void TearDown() override
    {
        expectPlainGets(*net);
        manager->releaseWorkers();
    }

    static Settings* settings() { return Settings::instance(); }
    static QString memory(const char* key) { return settings()->get(SettingsType::Memory, key).toString(); }
    void runPending()
    {
        auto steps = std::move(pending);
        pending.clear();
        for (auto& step : steps)
            step();
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    TempDir root;
    Corvanta::Test::ScopedFakeCommands fake;
    QByteArray architecture = "x86_64\n";
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<ScriptedNetWorker> net;
    std::vector<int> delays;
    std::vector<std::function<void()>> pending;
    std::vector<std::pair<bool, std::string>> stops;
};

TEST_F(SelfUpdateTest, PackagesOfEachArchitecture)
{
    const QJsonObject answer{
        {"version", "5.0.1"},
        {"agent_url", "https://p/x86-agent"}, {"agent_sha256", "A1"},
        {"patcher_url", "https://p/x86-patcher"}, {"patcher_sha256", "P1"},
        {"arm64_agent_url", "https://p/arm64-agent"}, {"arm64_agent_sha256", "A2"},
        {"arm64_patcher_url", "https://p/arm64-patcher"}, {"arm64_patcher_sha256", "P2"},
        {"armv7a_agent_url", "https://p/armv7-agent"}, {"armv7a_agent_sha256", "A3"},
        {"armv7a_patcher_url", "https://p/armv7-patcher"}, // no updater digest for armv7
    };
    struct Case {
        const char* uname;
        const char* agentUrl;
        const char* agentSha;
        const char* patcherUrl;
        const char* patcherSha;
        const char* error;
    } cases[] = {
        {"x86_64", "https://p/x86-agent", "A1", "https://p/x86-patcher", "P1", nullptr},
        {"amd64", "https://p/x86-agent", "A1", "https://p/x86-patcher", "P1", nullptr},
        {"aarch64", "https://p/arm64-agent", "A2", "https://p/arm64-patcher", "P2", nullptr},
        {"armv7l", "https://p/armv7-agent", "A3", "", "", "arm32 patcher doesn't have an installer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uname);
        architecture = QByteArray(c.uname) + "\n";
        net->requests.clear();
        LogCapture log;
        context->getPatchVersion();
        ASSERT_EQ(net->requests.size(), 1u);
        EXPECT_EQ(net->requests[0].path, "/ws/agent/version/LINUX/client-9/77");
        EXPECT_EQ(net->requests[0].receiver, context->mainThreadObject());
        EXPECT_EQ(net->requests[0].request.attribute(NetRequestAttribute::Retries).toInt(), 10);
        ASSERT_TRUE(net->answer(200, manifest(answer)));

        EXPECT_EQ(memory("AgentVersionFromServer"), "5.0.1");
        EXPECT_EQ(memory("AgentDownloadUrl"), c.agentUrl);
        EXPECT_EQ(memory("AgentSha256"), c.agentSha);
        EXPECT_EQ(memory("PatcherDownloadUrl"), c.patcherUrl);
        EXPECT_EQ(memory("PatcherSha256"), c.patcherSha);
        if (c.error) {
            // Without an updater package nothing is downloaded.
            EXPECT_TRUE(log.contains(c.error));
            EXPECT_EQ(net->requests.size(), 1u);
            EXPECT_FALSE(context->isSelfUpdateRunning());
            continue;
        }
        // The updater is fetched first, following safe redirects.
        ASSERT_EQ(net->requests.size(), 2u);
        EXPECT_EQ(net->requests[1].path, c.patcherUrl);
        EXPECT_EQ(net->requests[1].request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                  QNetworkRequest::NoLessSafeRedirectPolicy);
        EXPECT_EQ(net->requests[1].request.maximumRedirectsAllowed(), 5);
        // An answer that is not a package replaces nothing and ends the chain.
        ASSERT_TRUE(net->answer(200, "not a package"));
        EXPECT_TRUE(log.contains("Patcher version upgrade error"));
        EXPECT_EQ(net->requests.size(), 2u);
        EXPECT_FALSE(context->isSelfUpdateRunning());
    }
    EXPECT_TRUE(stops.empty());
}

TEST_F(SelfUpdateTest, UnknownArchitectureStopsTheChain)
{
    architecture = "i686\n";
    LogCapture log;
    context->getPatchVersion();
    ASSERT_TRUE(net->answer(200, manifest({{"version", "5"}, {"agent_url", "u"}, {"agent_sha256", "s"},
                                           {"patcher_url", "u"}, {"patcher_sha256", "s"}})));
    EXPECT_TRUE(log.contains("Unhandled architecture: i686"));
    // Nothing of the answer is taken, and no download step runs.
    EXPECT_EQ(memory("AgentVersionFromServer"), "");
    EXPECT_FALSE(log.contains("package address"));
    EXPECT_EQ(net->requests.size(), 1u);
    EXPECT_FALSE(context->isSelfUpdateRunning());
}

TEST_F(SelfUpdateTest, DigestsOfAnEarlierAnswerAreForgotten)
{
    context->getPatchVersion();
    ASSERT_TRUE(net->answer(200, manifest({{"version", "5"}, {"agent_url", "https://p/a"}, {"agent_sha256", "OLD"},
                                           {"patcher_url", "https://p/p"}, {"patcher_sha256", "OLDP"}})));
    ASSERT_TRUE(net->answer(404, QByteArray(), false)); // the updater download fails: chain ends
    ASSERT_EQ(memory("AgentSha256"), "OLD");

    context->getPatchVersion();
    ASSERT_TRUE(net->answer(200, manifest({{"version", "6"}, {"agent_url", "https://p/a"},
                                           {"patcher_url", "https://p/p"}, {"patcher_sha256", ""}})));
    EXPECT_EQ(memory("AgentSha256"), "");
    EXPECT_EQ(memory("PatcherSha256"), "");
    EXPECT_EQ(memory("AgentDownloadUrl"), ""); // the pair was incomplete
    // A package without a published digest is never installed.
    LogCapture log;
    ASSERT_TRUE(net->answer(200, "bytes"));
    EXPECT_TRUE(log.contains("Patcher version upgrade error"));
}

TEST_F(SelfUpdateTest, NodeIdDefaultsToZero)
{
    settings()->set(SettingsType::Agent, "NodeId", "");
    context->getPatchVersion();
    ASSERT_EQ(net->requests.size(), 1u);
    EXPECT_EQ(net->requests[0].path, "/ws/agent/version/LINUX/client-9/0");
}

TEST_F(SelfUpdateTest, OtherStatusesRepeatTheStepWithGrowingPausesThenGiveUp)
{
    LogCapture log;
    context->getPatchVersion();
    for (int i = 0; i < ApplicationContext::MaxStepAttempts; ++i) {
        ASSERT_TRUE(net->answer(204));
        runPending();
    }
    EXPECT_EQ(net->requests.size(), static_cast<std::size_t>(ApplicationContext::MaxStepAttempts));
    EXPECT_EQ(delays, (std::vector<int>{5000, 10000, 20000, 40000, 60000}));
    EXPECT_TRUE(log.contains("Invalid http response code. Retry getPatchVersion. Details: jReply is null"));
    EXPECT_TRUE(log.contains("giving up"));
    EXPECT_FALSE(context->isSelfUpdateRunning());
    for (const auto& r : net->requests)
        EXPECT_EQ(r.path, "/ws/agent/version/LINUX/client-9/77");

    // A repeat that then succeeds goes on with the chain.
    delays.clear();
    context->getPatchVersion();
    ASSERT_TRUE(net->answer(503));
    runPending();
    ASSERT_TRUE(net->answer(200, manifest({{"version", "5"}, {"patcher_url", "https://p/p"},
                                           {"patcher_sha256", "ab"}})));
    EXPECT_EQ(delays, std::vector<int>{5000});
    EXPECT_EQ(net->requests.back().path, "https://p/p");
}

TEST_F(SelfUpdateTest, OneChainAtATime)
{
    LogCapture log;
    context->getPatchVersion();
    context->getPatchVersion();
    context->downloadNewAgentVersion();
    EXPECT_EQ(net->requests.size(), 1u);
    EXPECT_TRUE(log.contains("Self-update is already running"));

    // A failed job ends the chain; a new one may start.
    ASSERT_TRUE(net->answer(0, QByteArray(), false));
    EXPECT_FALSE(context->isSelfUpdateRunning());
    context->getPatchVersion();
    EXPECT_EQ(net->requests.size(), 2u);

    // A request the HTTP worker refuses ends it as well.
    ASSERT_TRUE(net->answer(0, QByteArray(), false));
    net->accept = false;
    context->getPatchVersion();
    EXPECT_FALSE(context->isSelfUpdateRunning());
}

} // namespace
