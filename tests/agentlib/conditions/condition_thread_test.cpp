// The thread of a script-result condition, driven by a fake executor on a
// manual clock: minutes of schedule pass in milliseconds.

#include "agentlib/conditions/runner_pool.h"

#include "agentlib/core/action_output.h"
#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/scripting/action.h"
#include "base/clock.h"
#include "agentlib/core/job.h"
#include "logging/tracer.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace Corvanta::AgentLib;
using namespace Corvanta::AgentLib::AsyncConditionScripts;
using Corvanta::Common::ManualClock;
using Corvanta::Common::ScopedClock;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// What one run of the fake does.
struct FakeRun {
    bool failStart = false;
    int exitCode = 0;
    std::string output = "ok\n";
    int pollsBeforeEnd = 0; // collect_result answers false this often first
};

class FakeExecutor final : public platform_process_executor {
public:
    FakeExecutor(const TempDir& dir, std::deque<FakeRun> runs) : dir_(dir), runs_(std::move(runs)) {}

    guard_ptr start(const Scripting::Action&, Core::ActionOutput& output, const std::string&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = runs_.empty() ? FakeRun{} : runs_.front();
        if (!runs_.empty())
            runs_.pop_front();
        ++starts;
        if (current_.failStart)
            throw std::runtime_error("no content in evaluation script [fake]");
        output.outputFileName = dir_.write("out" + std::to_string(starts), current_.output);
        output.status = 2;
        return std::make_unique<terminate_process_guard>();
    }
    bool collect_result(const char*& stage, Core::ActionOutput& output, const std::string&, std::int64_t) override
    {
        stage = "at process state";
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_.pollsBeforeEnd-- > 0)
            return false;
        output.status = 4;
        output.result = 1;
        output.exitCode = current_.exitCode;
        return true;
    }
    void wait(const char*& stage, terminate_process_guard&, std::int64_t, const std::function<void()>&,
              const std::string&) override
    {
        stage = "at wait";
    }

    std::atomic<int> starts{0};

private:
    const TempDir& dir_;
    std::mutex mutex_;
    std::deque<FakeRun> runs_;
    FakeRun current_;
};

class VerboseScope {
public:
    VerboseScope() : old_(AgentLogger::instance().verbose()) { AgentLogger::instance().setVerbose(true); }
    ~VerboseScope() { AgentLogger::instance().setVerbose(old_); }

private:
    bool old_;
};

std::shared_ptr<Condition> scriptCondition(const std::string& key, std::int64_t intervalMs = 60000,
                                           std::int64_t timeoutMs = 3000, json header = json::object())
{
    json doc = {{"conditionUid", SCRIPT_STATUS_CONDITION_UID},
                {"conditionName", key},
                {"enabled", true},
                {"resetIfNotPresentSeconds", 30},
                {"parameters",
                 {{"script", {{"scriptId", "77"}}},
                  {"result", {{"code", 0}, {"condition", "EQ"}}},
                  {"output", {{"pattern", "ok"}, {"location", "CONTAINS"}}}}}};
    for (auto& [k, v] : header.items())
        doc[k] = v;
    auto condition = std::make_shared<Condition>(key, doc);
    condition->m_ScriptResultCondition->info->runEvery = intervalMs;
    condition->m_ScriptResultCondition->info->timeout = timeoutMs;
    return condition;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

std::size_t count(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class ConditionThread : public ::testing::Test {
protected:
    ConditionThread()
    {
        pool_->fetchScript = [](const std::string& id, const std::string&) {
            Scripting::Script script;
            script.scriptId = id;
            script.code = "echo ok";
            script.language = "sh";
            script.name = "probe";
            return script;
        };
    }
    ~ConditionThread() override { pool_.reset(); }

    // Starts the threads of what is configured and takes what they queued.
    void tick()
    {
        std::set<std::string> dormant, garbage;
        const auto keep = [this](const condition_status&, std::vector<condition_status::OutputPtr>& outputs) {
            handed += outputs.size();
        };
        pool_->update_status(dormant, garbage, keep, keep, keep);
        dormantSeen.insert(dormant.begin(), dormant.end());
    }
    runner_pool& poolRef() { return *pool_; }

    LogCapture logReady; // the test log is set up before verbose lines are switched on
    VerboseScope verbose;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    TempDir dir;
    std::unique_ptr<runner_pool> pool_ = std::make_unique<runner_pool>(nullptr, "/nonexistent");
    std::atomic<std::size_t> handed{0};
    std::set<std::string> dormantSeen;
};

} // namespace

TEST_F(ConditionThread, StaggerFollowsTheThreadNumber)
{
    runner_pool::thread_counter() = 10;
    std::map<std::string, std::shared_ptr<FakeExecutor>> executors;
    poolRef().configure({scriptCondition("a"), scriptCondition("b")}, [&](const std::string& key) {
        return executors[key] = std::make_shared<FakeExecutor>(dir, std::deque<FakeRun>{});
    });
    LogCapture log;
    tick(); // threads 10 and 11, in whichever order they come up
    const auto a = poolRef().find("a");
    const auto b = poolRef().find("b");
    const auto completed = [&] { return a->m_completed + b->m_completed; };
    ASSERT_TRUE(eventually([&] { return completed() == 1; })); // stagger 0: at once
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(completed(), 1u);
    clock->advance(899ms); // stagger 1 s, first run 100 ms early
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(completed(), 1u);
    clock->advance(1ms);
    EXPECT_TRUE(eventually([&] { return completed() == 2; }));
    EXPECT_EQ(runner_pool::thread_counter().load(), 12);
    EXPECT_THAT(log.text(), HasSubstr("SCOND1"));
}

TEST_F(ConditionThread, IntervalTooShortRestartsTheSchedule)
{
    runner_pool::thread_counter() = 0;
    // Poll rounds from the 11th on are 1 s apart: 25 polls make the run
    // outlast more than one 2 s interval.
    std::shared_ptr<FakeExecutor> executor;
    poolRef().configure({scriptCondition("short", 2000, 60000)}, [&](const std::string&) {
        return executor = std::make_shared<FakeExecutor>(dir, std::deque<FakeRun>{FakeRun{false, 0, "ok\n", 25}});
    });
    LogCapture log;
    tick();
    const auto status = poolRef().find("short");
    // The next evaluation is due at once (stagger 0), without moving the clock.
    ASSERT_TRUE(eventually([&] { return status->m_completed >= 2; }));
    EXPECT_THAT(log.text(), HasSubstr("interval is too short, reset schedule now [short/sid=77/cfgv=1/rtrcc=5]"));
}

TEST_F(ConditionThread, ConfigChangeWhileTriggeredIsNoRetry)
{
    runner_pool::thread_counter() = 0;
    std::shared_ptr<FakeExecutor> executor;
    const auto factory = [&](const std::string&) {
        return executor = std::make_shared<FakeExecutor>(dir, std::deque<FakeRun>{});
    };
    poolRef().configure({scriptCondition("c")}, factory);
    tick();
    const auto status = poolRef().find("c");
    ASSERT_TRUE(eventually([&] { return status->m_completed == 1; }));
    ASSERT_EQ(status->state.load(), TRIGGERED); // closed loop: no suspension

    LogCapture log;
    poolRef().configure({scriptCondition("c", 60000, 4000)}, factory); // only the time-out changed
    ASSERT_EQ(poolRef().find("c"), status);
    clock->advance(60000ms); // the thread wakes, sees the change and starts over
    ASSERT_TRUE(eventually([&] { return log.contains("config change accepted"); }));
    EXPECT_THAT(log.text(), HasSubstr("Avoid retriggering already triggered condition c"));
    EXPECT_THAT(log.text(), HasSubstr("at next_scheduled calc: config change accepted [c/sid=77/cfgv=1/rtrcc=5]"));
    ASSERT_TRUE(eventually([&] { return status->m_completed == 2; }));
    EXPECT_EQ(status->state.load(), TRIGGERED); // a fresh start: the match triggers again
    EXPECT_THAT(log.text(), Not(HasSubstr("retries before going dormant")));
    EXPECT_EQ(status->results[TRIGGERED].load(), 2u);
}

TEST_F(ConditionThread, RetriesCountFailedRunsInARow)
{
    runner_pool::thread_counter() = 0;
    const FakeRun bad{true};
    const FakeRun good{};
    std::shared_ptr<FakeExecutor> executor;
    poolRef().configure({scriptCondition("r")}, [&](const std::string&) {
        return executor = std::make_shared<FakeExecutor>(
                   dir, std::deque<FakeRun>{bad, bad, bad, bad, good, bad, bad, bad, bad, bad});
    });
    LogCapture log;
    tick();
    const auto status = poolRef().find("r");
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(eventually([&] { return executor->starts == run; }));
        if (run < 10) {
            // Between the failures the status is not dormant.
            ASSERT_TRUE(eventually([&] { return !status->m_dormant || status->state == TERMINATED; }));
            std::this_thread::sleep_for(20ms);
            clock->advance(60000ms);
        }
    }
    // Four failures, a good run, four failures: still alive; the fifth in a row ends it.
    ASSERT_TRUE(eventually([&] { return !status->m_running; }));
    EXPECT_EQ(status->state.load(), TERMINATED);
    EXPECT_TRUE(status->m_dormant.load());
    EXPECT_EQ(count(log.text(), "1 retries before going dormant"), 2u);
    EXPECT_EQ(count(log.text(), "put into dormant state (will ignore reset, update policy to recover) by fatal error "
                                "\"run was not confirmed as good\""),
              9u);
    EXPECT_THAT(log.text(), HasSubstr("before start script: got std::exception \"no content in evaluation script "
                                      "[fake]\" [r/sid=77/cfgv=1/rtrcc=1]"));
    EXPECT_EQ(status->m_completed.load(), 1u);

    // Reported dormant once; a reactivation restarts the thread.
    tick();
    tick();
    EXPECT_EQ(dormantSeen, std::set<std::string>{"r"});
    poolRef().configure({scriptCondition("r", 60000, 5000)}, [&](const std::string&) { return executor; });
    EXPECT_FALSE(status->m_dormant.load());
    tick();
    EXPECT_TRUE(status->m_running.load());
}

TEST_F(ConditionThread, OneTimeoutPerRun)
{
    runner_pool::thread_counter() = 0;
    std::shared_ptr<FakeExecutor> executor;
    // 3 s time-out; the run ends after 20 polls (rounds 11 on are 1 s apart).
    poolRef().configure({scriptCondition("t", 60000, 3000)}, [&](const std::string&) {
        return executor = std::make_shared<FakeExecutor>(
                   dir, std::deque<FakeRun>{FakeRun{false, 0, "ok\n", 20}, FakeRun{false, 0, "ok\n", 20}});
    });
    LogCapture log;
    tick();
    const auto status = poolRef().find("t");
    ASSERT_TRUE(eventually([&] { return status->m_completed == 1; }));
    EXPECT_EQ(count(log.text(), "timeout [t/sid=77/cfgv=1/rtrcc=5] detected"), 1u);
    EXPECT_EQ(status->m_timedout.load(), 1u);
    clock->advance(60000ms);
    ASSERT_TRUE(eventually([&] { return status->m_completed == 2; }));
    EXPECT_EQ(count(log.text(), "timeout [t/sid=77/cfgv=1/rtrcc=5] detected"), 2u);
    EXPECT_EQ(status->m_timedout.load(), 2u);
    EXPECT_EQ(status->state.load(), TRIGGERED);
}

TEST_F(ConditionThread, WaitsForRemediationWithoutRunning)
{
    runner_pool::thread_counter() = 0;
    std::shared_ptr<FakeExecutor> executor;
    auto condition = scriptCondition("w", 60000, 3000, {{"resetIfNotPresentSeconds", 0}});
    poolRef().configure({condition}, [&](const std::string&) {
        return executor = std::make_shared<FakeExecutor>(dir, std::deque<FakeRun>{});
    });
    tick();
    const auto status = poolRef().find("w");
    ASSERT_TRUE(eventually([&] { return status->m_completed == 1; }));
    EXPECT_TRUE(status->m_wait_reset.load()); // not closed loop: waits for the reset
    clock->advance(60000ms);
    ASSERT_TRUE(eventually([&] { return status->m_wait_count == 1; }));
    EXPECT_EQ(executor->starts.load(), 1);
    // The reset ends the wait: the next evaluation runs and triggers again.
    (*status->reset_handler)(Core::Job(VR_TRACER("t"), "reset-job"));
    clock->advance(60000ms);
    ASSERT_TRUE(eventually([&] { return status->m_completed == 2; }));
    EXPECT_EQ(status->results[TRIGGERED].load(), 2u);
    tick();
    EXPECT_EQ(handed.load(), 2u);
}

TEST_F(ConditionThread, AScriptTheServerDoesNotHaveIsAnEvaluationFailureAtEveryInterval)
{
    std::atomic<int> fetches{0};
    pool_->fetchScript = [&fetches](const std::string& id, const std::string&) {
        ++fetches;
        Scripting::Script script;
        script.scriptId = id;
        script.missingOnServer = true;
        return script;
    };
    runner_pool::thread_counter() = 0; // no stagger
    auto executor = std::make_shared<FakeExecutor>(dir, std::deque<FakeRun>{});
    poolRef().configure({scriptCondition("gone", 60000, 3000, {{"displayName", "Gone script"}})},
                        [&](const std::string&) { return executor; });
    std::vector<condition_status::OutputPtr> failures;
    const auto take = [&] {
        std::set<std::string> dormant, garbage;
        const auto none = [](const condition_status&, std::vector<condition_status::OutputPtr>&) {};
        const auto keep = [&](const condition_status&, std::vector<condition_status::OutputPtr>& outputs) {
            failures.insert(failures.end(), outputs.begin(), outputs.end());
        };
        pool_->update_status(dormant, garbage, none, keep, none);
        dormantSeen.insert(dormant.begin(), dormant.end());
    };
    take(); // starts the thread
    const auto status = poolRef().find("gone");
    ASSERT_TRUE(eventually([&] { return status->results[EVALUATION_FAILURE].load() == 1; }));
    take();
    ASSERT_EQ(failures.size(), 1u);
    const auto& failure = *failures.front();
    EXPECT_EQ(failure.outputMsg, condition_status::MissingScriptText);
    EXPECT_EQ(failure.message.key, "agent_cond_script_error");
    std::map<std::string, std::string> params(failure.message.params.begin(), failure.message.params.end());
    EXPECT_EQ(params["conditionConfigUid"], "gone");
    EXPECT_EQ(params["condition_name"], "Gone script");
    EXPECT_EQ(params["script_name"], "unknown script name");
    EXPECT_EQ(params["output_message"], condition_status::MissingScriptText);
    EXPECT_EQ(status->state.load(), EVALUATION_FAILURE);
    // Nothing ran, and the condition is not put to rest: the next interval
    // asks the server again and tells the failure again (the alerting
    // engine's silencer keeps the report to once a day).
    EXPECT_EQ(executor->starts.load(), 0);
    EXPECT_EQ(status->m_runs.load(), 0u);
    EXPECT_FALSE(status->m_dormant.load());
    EXPECT_EQ(fetches.load(), 1);
    clock->advance(60s);
    ASSERT_TRUE(eventually([&] { return status->results[EVALUATION_FAILURE].load() == 2; }));
    EXPECT_EQ(fetches.load(), 2);
    take();
    EXPECT_EQ(failures.size(), 2u);
    EXPECT_TRUE(dormantSeen.empty());
}
