// The runner pool with real shell scripts run by the process executor in a
// temporary folder.

#include "agentlib/conditions/runner_pool.h"

#include "agentlib/core/action_output.h"
#include "agentlib/core/awptree.h"
#include "agentlib/core/job.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/scripting/script.h"
#include "logging/tracer.h"
#include "logging/vr_logger.h"
#include "qt-svclib/workers/alerting/mac_process_executor.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <dirent.h>
#include <thread>

using namespace Corvanta::AgentLib;
using namespace Corvanta::AgentLib::AsyncConditionScripts;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

class VerboseScope {
public:
    VerboseScope() : old_(AgentLogger::instance().verbose()) { AgentLogger::instance().setVerbose(true); }
    ~VerboseScope() { AgentLogger::instance().setVerbose(old_); }

private:
    bool old_;
};

std::shared_ptr<Condition> scriptCondition(const std::string& key, json changes = json::object(),
                                           const std::string& scriptId = "77")
{
    json doc = {{"conditionUid", SCRIPT_STATUS_CONDITION_UID},
                {"conditionName", key},
                {"enabled", true},
                {"resetThreshold", 600},
                {"parameters",
                 {{"script", {{"scriptId", scriptId}}},
                  {"result", {{"code", 0}, {"condition", "EQ"}}},
                  {"output", {{"pattern", "ok"}, {"location", "CONTAINS"}}}}}};
    for (auto& [k, v] : changes.items())
        doc[k] = v;
    return std::make_shared<Condition>(key, doc);
}

std::size_t threadCount()
{
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class RunnerPool : public ::testing::Test {
protected:
    RunnerPool()
    {
        pool = std::make_unique<runner_pool>(nullptr, dir.path());
        pool->fetchScript = [](const std::string& id, const std::string&) {
            Scripting::Script script;
            script.scriptId = id;
            script.code = "echo ok\n";
            script.language = "sh";
            script.name = "probe";
            return script;
        };
        factory = [this](const std::string& key) {
            ++made;
            return std::make_shared<mac_process_executor>(key, pool.get());
        };
    }
    ~RunnerPool() override { pool.reset(); }

    void tick(std::set<std::string>* dormantOut = nullptr, std::set<std::string>* garbageOut = nullptr)
    {
        std::set<std::string> dormant, garbage;
        const auto none = [](const condition_status&, std::vector<condition_status::OutputPtr>&) {};
        pool->update_status(dormant, garbage, none, none, none);
        if (dormantOut)
            *dormantOut = dormant;
        if (garbageOut)
            *garbageOut = garbage;
    }

    Corvanta::Test::ScopedCoreApplication app;
    LogCapture logReady;
    VerboseScope verbose;
    TempDir dir;
    std::unique_ptr<runner_pool> pool;
    runner_pool::executor_factory factory;
    int made = 0;
};

} // namespace

TEST_F(RunnerPool, ConfigureKeepsReplacesAndSweeps)
{
    const auto a = scriptCondition("a");
    const auto b = scriptCondition("b");
    pool->configure({a, b}, factory);
    const auto statusA = pool->find("a");
    const auto statusB = pool->find("b");
    ASSERT_TRUE(statusA && statusB);
    pool->configure({a, b}, factory); // the same list again
    EXPECT_EQ(pool->find("a"), statusA);
    EXPECT_EQ(pool->find("b"), statusB);
    EXPECT_EQ(statusA->cfgv.load(), 2u);
    EXPECT_EQ(made, 2);

    // A changed time-out keeps the status and its counters.
    statusA->m_runs = 7;
    auto changedTimeout = scriptCondition("a");
    changedTimeout->m_ScriptResultCondition->info->timeout = 5000;
    LogCapture log;
    pool->configure({changedTimeout, b}, factory);
    EXPECT_EQ(pool->find("a"), statusA);
    EXPECT_EQ(statusA->condition, changedTimeout);
    EXPECT_EQ(statusA->m_runs.load(), 7u);
    EXPECT_THAT(log.text(), HasSubstr("condition a has had a configuration change applied."));

    // A changed script id replaces the status.
    pool->configure({scriptCondition("a", {}, "78"), b}, factory);
    ASSERT_TRUE(pool->find("a"));
    EXPECT_NE(pool->find("a"), statusA);
    EXPECT_EQ(pool->find("a")->m_runs.load(), 0u);
    EXPECT_TRUE(statusA->m_stop.load());

    // A condition left out is swept.
    log.reset();
    pool->configure({scriptCondition("a", {}, "78")}, factory);
    EXPECT_EQ(pool->find("b"), nullptr);
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("script condition b is removed from pool"));
    EXPECT_TRUE(statusB->m_stop.load());
}

TEST_F(RunnerPool, DisabledAndUnscheduledConditionsBecomeGarbage)
{
    LogCapture log;
    auto unscheduled = scriptCondition("u");
    unscheduled->m_ScriptResultCondition->info->runEvery = 0;
    pool->configure({scriptCondition("d", {{"enabled", false}}), unscheduled, scriptCondition("ok")}, factory);
    pool->configure({scriptCondition("d", {{"enabled", false}}), unscheduled, scriptCondition("ok")}, factory);
    EXPECT_EQ(pool->find("d"), nullptr);
    EXPECT_EQ(pool->find("u"), nullptr);
    EXPECT_EQ(pool->size(), 3u);
    const std::string text = log.text();
    const std::string line = "condition u is not scheduled: schedule.interval is 0 or not specified";
    EXPECT_NE(text.find(line), text.rfind(line)); // at every configure

    std::set<std::string> dormant, garbage;
    tick(&dormant, &garbage);
    EXPECT_EQ(garbage, (std::set<std::string>{"d", "u"}));
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_TRUE(pool->find("ok")->m_running.load());
}

TEST_F(RunnerPool, RealScriptsRunAndTheirResultsAreHandedOver)
{
    pool->configure({scriptCondition("real")}, factory);
    std::vector<condition_status::OutputPtr> triggered;
    std::set<std::string> dormant, garbage;
    const auto none = [](const condition_status&, std::vector<condition_status::OutputPtr>&) {};
    const auto keep = [&](const condition_status&, std::vector<condition_status::OutputPtr>& outputs) {
        triggered.insert(triggered.end(), outputs.begin(), outputs.end());
    };
    runner_pool::thread_counter() = 0; // stagger 0
    pool->update_status(dormant, garbage, keep, none, none);
    ASSERT_TRUE(eventually(
        [&] {
            pool->update_status(dormant, garbage, keep, none, none);
            return !triggered.empty();
        },
        10s));
    EXPECT_EQ(triggered[0]->exitCode, 0);
    EXPECT_EQ(triggered[0]->message.key, "agent_cond_script_result");
    // The result was read: the script and its output are gone.
    EXPECT_TRUE(eventually(
        [&] {
            DIR* d = ::opendir(dir.path().c_str());
            int n = 0;
            while (dirent* e = ::readdir(d))
                n += e->d_name[0] != '.';
            ::closedir(d);
            return n == 0;
        },
        2s));
}

TEST_F(RunnerPool, DormantIsReportedOnce)
{
    pool->configure({scriptCondition("z")}, factory);
    const auto status = pool->find("z");
    status->m_dormant = true; // as after five failed runs
    std::set<std::string> dormant;
    tick(&dormant);
    EXPECT_EQ(dormant, std::set<std::string>{"z"});
    tick(&dormant);
    EXPECT_TRUE(dormant.empty());
    EXPECT_FALSE(status->m_running.load());

    // A configuration change reactivates it; a second dormancy is not reported.
    auto changed = scriptCondition("z");
    changed->m_ScriptResultCondition->info->timeout = 1234;
    pool->configure({changed}, factory);
    EXPECT_FALSE(status->m_dormant.load());
    status->m_dormant = true;
    tick(&dormant);
    EXPECT_TRUE(dormant.empty());
}

TEST_F(RunnerPool, SyncJobStatus)
{
    pool->configure({scriptCondition("s")}, factory);
    const auto status = pool->find("s");
    Core::Job unknown(VR_TRACER("t"), "j0");
    unknown.sourceConfigUid = "other";
    EXPECT_FALSE(pool->sync_job_status(unknown));
    EXPECT_TRUE(unknown.resetHandlers.empty());
    EXPECT_EQ(unknown.resetDeadline, 0);

    struct Case {
        const char* name;
        std::int64_t createTime;
        std::string status;
        bool forced;
    };
    const std::vector<Case> cases = {
        {"seconds", 1700000000, "TRIGGERED", false},
        {"milliseconds", 1700000000123, "EVALUATION_FAILURE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status->m_force_evaluation_failure = false;
        Core::Job job(VR_TRACER("t"), "j1");
        job.sourceConfigUid = "s";
        job.createTime = c.createTime;
        job.setStatus(VR_TRACER("t"), c.status);
        ASSERT_TRUE(pool->sync_job_status(job));
        ASSERT_EQ(job.resetHandlers.size(), 1u);
        EXPECT_EQ(job.resetHandlers[0], status->reset_handler);
        EXPECT_EQ(job.resetDeadline, (1700000000LL + 600) * 1000000000LL);
        EXPECT_EQ(status->m_force_evaluation_failure.load(), c.forced);
    }
}

TEST_F(RunnerPool, DestroyingThePoolEndsEveryThread)
{
    const std::size_t baseline = threadCount();
    std::vector<std::shared_ptr<Condition>> conditions;
    for (int i = 0; i < 20; ++i)
        conditions.push_back(scriptCondition("c" + std::to_string(i)));
    pool->configure(conditions, factory);
    tick();
    EXPECT_GE(threadCount(), baseline + 20);
    const auto started = std::chrono::steady_clock::now();
    pool.reset();
    EXPECT_TRUE(eventually([&] { return threadCount() <= baseline; }, 12s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
}

TEST_F(RunnerPool, DeactivationIsPrompt)
{
    pool->configure({scriptCondition("p")}, factory);
    tick();
    ASSERT_TRUE(pool->find("p")->m_running.load());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(pool->deactivate("p"), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(pool->deactivate("p"), 0u);
    // An entry whose thread never started is removed at once too.
    pool->configure({scriptCondition("q")}, factory);
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(pool->deactivate("q"), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
}
