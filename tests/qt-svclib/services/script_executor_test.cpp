// The executor of patch pre- and post-scripts: the job it sends, the wait
// that only its own job's report ends, its time limit and its single wait.

#include "qt-svclib/services/script_executor.h"

#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The scripting worker's side of the service: the jobs it was given and
// their report callbacks.
class RecordingScripts : public IPrePostScripts {
public:
    void runPrePostScriptJob(const QString& jobUid, QJsonObject job, Finished finished) override
    {
        uids.push_back(jobUid);
        jobs.push_back(job);
        reports.push_back(std::move(finished));
        ++queued;
    }
    std::atomic<int> queued{0};
    std::vector<QString> uids;
    std::vector<QJsonObject> jobs;
    std::vector<Finished> reports;
};

class ScriptExecutorTest : public ::testing::Test {
protected:
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    std::shared_ptr<RecordingScripts> scripts = std::make_shared<RecordingScripts>();
    Corvanta::Services::Need<IPrePostScripts> need = Corvanta::Services::Need<IPrePostScripts>::bound(scripts);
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
    ScriptExecutor executor(need);
    bool secondResult = true;
    QTimer::singleShot(20, [&] {
        // A second call while the first waits is refused at once.
        bool s = true, b = true;
        secondResult = executor.addQueuedPrePostScriptJob("again", {}, s, b);
        executor.ScriptFinished(true, false, "someone-else");
        QTimer::singleShot(20, [&] {
            ASSERT_EQ(scripts->reports.size(), 1u) << "only the first call reached the scripting worker";
            // The report comes from the scripting worker's thread.
            std::thread([&] { scripts->reports[0](false, true); }).join();
        });
    });
    bool succeeded = true;
    bool blocked = false;
    ASSERT_TRUE(executor.addQueuedPrePostScriptJob("Pre-update", QJsonArray{QJsonObject{{"scriptId", 4}}}, succeeded,
                                                   blocked));
    EXPECT_FALSE(secondResult);
    EXPECT_FALSE(succeeded) << "the foreign report (true) was ignored";
    EXPECT_TRUE(blocked);
    ASSERT_EQ(scripts->jobs.size(), 1u);
    EXPECT_EQ(scripts->jobs[0].value("jobUid").toString(), scripts->uids[0]);
}

TEST_F(ScriptExecutorTest, TimeLimitMissingWorkerAndALateReport)
{
    bool succeeded = true;
    bool blocked = true;
    {
        ScriptExecutor executor(need, 100);
        EXPECT_FALSE(executor.addQueuedPrePostScriptJob("Never", {}, succeeded, blocked));
        EXPECT_TRUE(succeeded);
        EXPECT_TRUE(blocked);
    }
    // The report of the job that outlived its executor finds nobody.
    ASSERT_EQ(scripts->reports.size(), 1u);
    scripts->reports[0](true, false);
    QCoreApplication::processEvents();

    ScriptExecutor orphan{Corvanta::Services::Need<IPrePostScripts>()};
    EXPECT_FALSE(orphan.addQueuedPrePostScriptJob("x", {}, succeeded, blocked));
    EXPECT_TRUE(succeeded);
}

// The agent's stop ends the loops of the thread that waits (the OS patch
// worker's): the call returns at once, without results, and names the stop,
// not a time-out of the scripts.
TEST_F(ScriptExecutorTest, TheStopEndsTheWaitWithoutATimeOut)
{
    Corvanta::Test::LogCapture log;
    std::atomic<bool> returned{false};
    bool result = true;
    bool succeeded = true;
    bool blocked = true;
    std::unique_ptr<QThread> waiter(QThread::create([&] {
        ScriptExecutor executor(need, 60000);
        result = executor.addQueuedPrePostScriptJob("Before patching", {}, succeeded, blocked);
        returned.store(true);
    }));
    const auto started = std::chrono::steady_clock::now();
    waiter->start();
    // Once the job was handed over (the wait runs), the thread is told to end
    // its loops, as the agent's stop does.
    ASSERT_TRUE(Corvanta::Test::spinUntil([&] { return scripts->queued.load() == 1; }, 10000));
    ASSERT_TRUE(Corvanta::Test::spinUntil([&] {
        waiter->exit(0);
        return returned.load();
    }, 10000));
    ASSERT_TRUE(waiter->wait(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "waited for the limit";
    EXPECT_FALSE(result);
    EXPECT_TRUE(succeeded);
    EXPECT_TRUE(blocked);
    EXPECT_NE(log.text().find("The agent stops: the wait for scripts Before patching ends before they did"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("did not end within"), std::string::npos) << log.text();
}

} // namespace
