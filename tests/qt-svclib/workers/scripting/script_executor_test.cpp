// The executor of patch pre- and post-scripts: the job it sends, the wait
// that only its own job's report ends, its time limit and its single wait.

#include "qt-svclib/workers/scripting/script_executor.h"
#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTimer>

#include <chrono>

namespace {

class ScriptExecutorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager = std::make_shared<BaseWorker::Manager>(context);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
    }
    void TearDown() override { manager->releaseWorkers(); }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<ScriptingWorker> worker;
};

TEST_F(ScriptExecutorTest, JobShape)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::milliseconds(1700000000000)));
    Corvanta::Common::Clock::setInstance(clock);
    const QJsonArray scripts{QJsonObject{{"scriptId", 4}}, QJsonObject{{"scriptId", 5}}};
    const QJsonObject job = ScriptExecutor::buildJob("Pre-update", scripts);
    Corvanta::Common::Clock::setInstance(nullptr);
    EXPECT_EQ(job.value("jobType").toString(), "ACTIONSET");
    EXPECT_EQ(job.value("jobStatus").toString(), "START_REQUESTED");
    EXPECT_EQ(job.value("nodeId").toDouble(), 0.0) << "an empty NodeId setting";
    EXPECT_EQ(job.value("createTime").toDouble(), 1700000000001.0) << "never a multiple of 10000";
    EXPECT_EQ(job.value("updateTime"), job.value("createTime"));
    EXPECT_EQ(job.value("appUserId").toInt(), 0);
    EXPECT_EQ(job.value("jobUid").toString().size(), 36);
    EXPECT_EQ(job.value("message").toString(), "Condition actions: Pre-update");
    const QJsonObject content = job.value("content").toObject();
    EXPECT_EQ(content.value("actions").toArray(), QJsonArray());
    EXPECT_EQ(content.value("scripts").toArray(), scripts);
    EXPECT_EQ(content.value("actionsetScheduleUid").toString(), job.value("sourceUid").toString());
    EXPECT_EQ(job.value("data").toObject().value("message").toObject().value("code").toString(), "agent_cond_actions");

    Settings::instance()->set(SettingsType::Agent, "NodeId", "1234");
    EXPECT_EQ(ScriptExecutor::buildJob("x", {}).value("nodeId").toDouble(), 1234.0);
}

TEST_F(ScriptExecutorTest, OnlyItsOwnReportEndsTheWaitAndASecondCallIsRefused)
{
    ScriptExecutor executor(manager);
    bool secondResult = true;
    QTimer::singleShot(20, [&] {
        // A second call while the first waits is refused at once.
        bool s = true, b = true;
        secondResult = executor.addQueuedPrePostScriptJob("again", {}, s, b);
        emit worker->ScriptFinished(true, false, "someone-else");
        QTimer::singleShot(20, [&] {
            EXPECT_EQ(worker->queuedJobCount(), 1);
            emit worker->ScriptFinished(false, true, worker->pendingPrePostJobUid());
        });
    });
    bool succeeded = true;
    bool blocked = false;
    ASSERT_TRUE(executor.addQueuedPrePostScriptJob("Pre-update", QJsonArray{QJsonObject{{"scriptId", 4}}}, succeeded,
                                                   blocked));
    EXPECT_FALSE(secondResult);
    EXPECT_FALSE(succeeded) << "the foreign report (true) was ignored";
    EXPECT_TRUE(blocked);
}

TEST_F(ScriptExecutorTest, TimeLimitAndMissingWorker)
{
    ScriptExecutor executor(manager, 100);
    bool succeeded = true;
    bool blocked = true;
    EXPECT_FALSE(executor.addQueuedPrePostScriptJob("Never", {}, succeeded, blocked));
    EXPECT_TRUE(succeeded);
    EXPECT_TRUE(blocked);

    auto empty = std::make_shared<BaseWorker::Manager>(context);
    ScriptExecutor orphan(empty);
    EXPECT_FALSE(orphan.addQueuedPrePostScriptJob("x", {}, succeeded, blocked));
    EXPECT_TRUE(succeeded);
    empty->releaseWorkers();
}

} // namespace
