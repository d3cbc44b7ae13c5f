#include "agentlib/conditions/runner_pool.h"

#include "agentlib/core/action_output.h"
#include "agentlib/core/job.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/policy/conditions/condition_figures.h"
#include "agentlib/scripting/action.h"
#include "agentlib/scripting/scriptinglibmanager.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "logging/vr_logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace Corvanta::AgentLib::AsyncConditionScripts {

namespace {

using Common::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int kRetries = 5;

struct config_changed {};
struct detached_from_pool {};

bool isScriptCondition(const Condition& condition)
{
    return sameTypeUid(condition.m_data.conditionUid, SCRIPT_STATUS_CONDITION_UID);
}

bool sameInfo(const ScriptResultCondition::ConditionInfo& a, const ScriptResultCondition::ConditionInfo& b)
{
    return a.scriptName == b.scriptName && a.parameters == b.parameters && a.scriptVariables == b.scriptVariables &&
           a.preset == b.preset && a.custom == b.custom && a.runEvery == b.runEvery && a.timeout == b.timeout &&
           a.resultCode.code == b.resultCode.code && a.resultCode.condition == b.resultCode.condition &&
           a.notificationErrorCode.code == b.notificationErrorCode.code &&
           a.notificationErrorCode.condition == b.notificationErrorCode.condition &&
           a.outputMatch.pattern() == b.outputMatch.pattern() &&
           a.outputMatch.location() == b.outputMatch.location() &&
           a.outputMatch.integrity() == b.outputMatch.integrity();
}

const ScriptResultCondition::ConditionInfo& infoOf(const Condition& condition)
{
    return *condition.m_ScriptResultCondition->info;
}

const char* pool_state_name(std::int64_t state)
{
    return state == EVALUATION_FAILURE ? "EVALUATION_FAILURE" : state == TRIGGERED ? "TRIGGERED" : "NOT_TRIGGERED";
}

std::string counters(const condition_status& s)
{
    return fmt::format("[{},{},{},{},{},{},{},{}]", s.m_runs.load(), s.m_completed.load(), s.m_matched.load(),
                       s.results[TRIGGERED].load(), s.results[NOT_TRIGGERED].load(), s.m_wait_count.load(),
                       s.results[EVALUATION_FAILURE].load(), s.m_timedout.load());
}

// Waits on the status until the process clock reaches `until` or the pool
// stops the thread (or, with `dormantWake`, reactivates it). The system clock
// is waited on in one piece; any other clock (a test's) is re-read every few
// milliseconds, so moving it ends the wait.
void waitUntil(condition_status& status, std::unique_lock<std::mutex>& lock, Clock::SteadyTime until)
{
    Clock& clock = Clock::instance();
    const bool system = dynamic_cast<Common::SystemClock*>(&clock) != nullptr;
    while (!status.m_stop) {
        const auto now = clock.steadyNow();
        if (now >= until)
            return;
        const auto remaining = until - now;
        if (system)
            status.cv.wait_until(lock, std::chrono::system_clock::now() +
                                           std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
        else
            status.cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(remaining, milliseconds(5)));
        if (system)
            return; // once: a notification brings the evaluation forward
    }
}

void waitWhileDormant(condition_status& status, std::unique_lock<std::mutex>& lock)
{
    const bool system = dynamic_cast<Common::SystemClock*>(&Clock::instance()) != nullptr;
    while (status.m_dormant && !status.m_stop) {
        if (system)
            status.cv.wait(lock);
        else
            status.cv.wait_for(lock, milliseconds(5));
    }
}

// A pause between poll rounds; the pool's stop ends it. A test clock
// passes the time at once.
void pause(condition_status& status, Clock::Millis duration)
{
    Clock& clock = Clock::instance();
    if (dynamic_cast<Common::SystemClock*>(&clock) == nullptr) {
        clock.sleepFor(duration);
        return;
    }
    const auto until = clock.steadyNow() + duration;
    std::unique_lock<std::mutex> lock(status.mutex);
    while (!status.m_stop && clock.steadyNow() < until)
        waitUntil(status, lock, until);
}

void runCleanup(Core::ActionOutput& output)
{
    for (auto& step : output.cleanupCallbacks) {
        try {
            step();
        } catch (const std::exception& e) {
            VRLOG_ERROR("condition output clean-up failed: {}", e.what());
        }
    }
    output.cleanupCallbacks.clear();
}

} // namespace

std::atomic<int>& runner_pool::thread_counter()
{
    static std::atomic<int> counter{0};
    return counter;
}

runner_pool::runner_pool(std::shared_ptr<Scripting::ScriptingLibManager> lib, std::string tempDir)
    : environment(std::move(lib), std::move(tempDir))
{
    std::weak_ptr<Scripting::ScriptingLibManager> weak = scriptingLib;
    fetchScript = [weak](const std::string& id, const std::string& uid) {
        if (const auto manager = weak.lock())
            return manager->getScript(id, uid, 3);
        return Scripting::Script();
    };
    VRLOG_DEBUG("runner_pool and associated environment is created");
}

runner_pool::~runner_pool()
{
    VRLOG_DEBUG("runner_pool dtor status");
    // No thread is started here: queued outputs are reported as orphaned,
    // then every thread is stopped and joined.
    for (auto& [key, e] : entries_) {
        if (!e->status)
            continue;
        const auto taken = e->status->take_outputs();
        const std::string uid = e->status->condition ? e->status->condition->m_data.configUid() : std::string();
        for (std::size_t i = 0; i < taken[TRIGGERED].size(); ++i)
            VRLOG_ERROR("{} triggered orphaned ~runner_pool", uid);
        for (std::size_t i = 0; i < taken[EVALUATION_FAILURE].size(); ++i)
            VRLOG_ERROR("{} error orphaned ~runner_pool", uid);
        for (std::size_t i = 0; i < taken[NOT_TRIGGERED].size(); ++i)
            VRLOG_ERROR("{} reset orphaned ~runner_pool", uid);
    }
    // Ask all threads first, so that they end in parallel.
    for (auto& [key, e] : entries_) {
        if (e->status) {
            std::lock_guard<std::mutex> lock(e->status->mutex);
            e->status->m_stop = true;
            e->status->cv.notify_all();
        }
    }
    entries_.clear();
    VRLOG_DEBUG("runner_pool and associated environment is destroyed");
}

void runner_pool::entry::deactivate()
{
    std::string name = "unknown condition uid";
    if (status) {
        {
            std::lock_guard<std::mutex> lock(status->mutex);
            status->m_stop = true;
            status->cv.notify_all();
        }
        if (status->condition)
            name = status->condition->m_data.configUid();
        m_deactivated.push_back(status);
        status.reset();
    }
    // The thread sees the stop within one executor wait.
    if (thread.joinable())
        thread.join();
    VRLOG_DEBUG("script condition deactivated {}, m_deactivated size {}", name, m_deactivated.size());
}

runner_pool::entry::~entry() { deactivate(); }

void runner_pool::configure(const std::vector<std::shared_ptr<Condition>>& conditions,
                            const executor_factory& factory)
{
    const std::uint64_t version = ++cfgv;
    VRLOG_DEBUG("script conditions runner_pool config update innitiated {}", version);
    for (const auto& condition : conditions) {
        if (!condition || !isScriptCondition(*condition))
            continue;
        const std::string& key = condition->m_data.configUid();
        auto& slot = entries_[key];
        if (!slot)
            slot = std::make_unique<entry>();
        entry& e = *slot;
        if (!condition->m_data.enabled) {
            VRLOG_DEBUG("script condition {} is disabled, drop if configured", key);
            e.deactivate();
            continue;
        }
        const bool hasInfo = condition->m_ScriptResultCondition && condition->m_ScriptResultCondition->info;
        if (e.status && hasInfo) {
            const auto& now = infoOf(*condition);
            const auto& before = infoOf(*e.status->condition);
            if (now.scriptId != before.scriptId) {
                e.deactivate();
            } else if (!sameInfo(now, before) || e.status->condition != condition) {
                {
                    std::lock_guard<std::mutex> lock(e.status->mutex);
                    e.status->condition = condition;
                }
                e.status->cfgv = version;
                VRLOG_INFO("condition {} has had a configuration change applied.", key);
                if (e.status->m_dormant) {
                    VRLOG_INFO("condition {} was dormant, make active at reconfiguration.", key);
                    std::lock_guard<std::mutex> lock(e.status->mutex);
                    e.status->m_dormant = false;
                    e.status->cv.notify_all();
                }
                continue;
            } else {
                e.status->cfgv = version;
                continue;
            }
        }
        if (!e.status) {
            const std::int64_t interval = hasInfo ? infoOf(*condition).runEvery : 0;
            if (interval == 0) {
                VRLOG_ERROR("condition {} is not scheduled: schedule.interval is 0 or not specified", key);
                continue;
            }
            VRLOG_DEBUG("script condition {} is added to pool", key);
            // The old thread of a replaced status is joined before the new
            // status takes the entry.
            if (e.thread.joinable())
                e.thread.join();
            e.status = condition_status::create(condition, factory(key));
            e.status->cfgv = version;
        }
    }
    std::vector<std::string> swept;
    for (const auto& [key, e] : entries_) {
        if (e->status && e->status->cfgv < version)
            swept.push_back(key);
    }
    for (const auto& key : swept) {
        VRLOG_DEBUG("script condition {} is removed from pool", key);
        deactivate(key);
    }
    VRLOG_DEBUG("script conditions runner_pool is configed with pool size {} cfgv={}", entries_.size(), version);
}

void runner_pool::update_status(std::set<std::string>& dormant, std::set<std::string>& garbage,
                                const outputs_callback& on_triggered, const outputs_callback& on_error,
                                const outputs_callback& on_reset)
{
    VRLOG_DEBUG("update script conditions pool status cfgv={} "
                "[runs,completed,matched,triggered,not_triggered,wait remediation,errors,timedout]",
                cfgv.load());
    for (auto& [key, e] : entries_) {
        const status_ptr status = e->status;
        if (!status) {
            VRLOG_DEBUG("{} garbage", key);
            garbage.insert(key);
            continue;
        }
        if (status->m_dormant) {
            VRLOG_DEBUG("{} {} {} dormant", key, pool_state_name(status->state), counters(*status));
            bool expected = false;
            if (status->m_dormant_reported.compare_exchange_strong(expected, true))
                dormant.insert(key);
            continue;
        }
        if (status->m_running) {
            auto taken = status->take_outputs();
            VRLOG_DEBUG("{} {} {}{}{}{}{}{}", key, pool_state_name(status->state), counters(*status),
                        taken[TRIGGERED].empty() ? std::string()
                                                 : fmt::format(" triggered {}", taken[TRIGGERED].size()),
                        status->m_completed + status->m_timedout < status->m_runs ? " running" : "",
                        status->m_wait_remediation ? " wait_remediation" : "",
                        taken[EVALUATION_FAILURE].empty() ? "" : " evaluation_failure",
                        taken[NOT_TRIGGERED].empty() ? "" : " reset");
            if (!taken[EVALUATION_FAILURE].empty())
                on_error(*status, taken[EVALUATION_FAILURE]);
            if (!taken[TRIGGERED].empty())
                on_triggered(*status, taken[TRIGGERED]);
            if (!taken[NOT_TRIGGERED].empty())
                on_reset(*status, taken[NOT_TRIGGERED]);
            continue;
        }
        if (e->thread.joinable())
            e->thread.join();
        e->thread = std::thread(&runner_pool::execute_script_and_check_condition, this, status);
        if (e->thread.joinable())
            status->m_running = true;
    }
    for (const auto& key : garbage)
        deactivate(key);
}

std::size_t runner_pool::deactivate(const std::string& configUid)
{
    const auto it = entries_.find(configUid);
    if (it == entries_.end())
        return 0;
    std::unique_ptr<entry> removed = std::move(it->second);
    entries_.erase(it);
    removed.reset(); // stops and joins
    return 1;
}

bool runner_pool::sync_job_status(Core::Job& job)
{
    const auto it = entries_.find(job.sourceConfigUid);
    if (it == entries_.end() || !it->second->status)
        return false;
    const status_ptr& status = it->second->status;
    if (status->reset_handler)
        job.resetHandlers.push_back(status->reset_handler);
    // The agent writes milliseconds; older records hold seconds.
    std::int64_t created = job.createTime;
    if (created >= 1000000000000LL)
        created /= 1000;
    const std::int64_t threshold = status->condition->m_resetSettings.resetThreshold;
    job.resetDeadline = ConditionFigures::deadlineNs(created, threshold);
    VRLOG_DEBUG("sync jobStatus {} with script result condition {}, sourceIdentifier {}", job.getStatus(),
                job.sourceConfigUid, job.sourceIdentifier);
    if (job.getStatus() == "EVALUATION_FAILURE")
        status->m_force_evaluation_failure = true;
    return true;
}

status_ptr runner_pool::find(const std::string& configUid) const
{
    const auto it = entries_.find(configUid);
    return it == entries_.end() ? nullptr : it->second->status;
}

void runner_pool::execute_script_and_check_condition(environment* env, status_ptr status)
{
    Clock& clock = Clock::instance();
    const int n = thread_counter()++;
    AgentLogger::instance().setThreadIdentity(fmt::format("SCOND{}", n));
    const auto stagger = seconds(n % 10);
    Clock::SteadyTime next = clock.steadyNow() + stagger;
    int retries = kRetries;
    const char* stage = "";
    std::string label;

    while (retries != 0 && !status->m_stop) {
        try {
            stage = "before retry";
            if (status->m_stop)
                throw detached_from_pool{};
            VRLOG_DEBUG("configure");

            stage = "at create lock";
            std::uint64_t captured = 0;
            std::string configUid;
            std::shared_ptr<const ScriptResultCondition::ConditionInfo> info;
            std::shared_ptr<Scripting::Action> action;
            int last = NOT_MATCHED;
            bool timedOut = false;
            Clock::SteadyTime deadline;
            {
                std::lock_guard<std::mutex> lock(status->mutex);
                if (!status->m_dormant)
                    status->state = NOT_TRIGGERED;
                captured = status->cfgv;
                configUid = status->condition->m_data.configUid();
                info = std::make_shared<const ScriptResultCondition::ConditionInfo>(infoOf(*status->condition));
                action = status->action;
                label = fmt::format("[{}/sid={}/cfgv={}/rtrcc={}]", configUid, action ? action->script.scriptId : "",
                                    captured, retries);
                deadline = clock.steadyNow() + milliseconds(info->timeout);
                stage = "at unlock";
            }
            const auto interval = milliseconds(info->runEvery);
            const auto timeout = milliseconds(info->timeout);

            stage = "at next_scheduled init";
            if (retries == kRetries)
                next = clock.steadyNow() + stagger - milliseconds(100);

            for (;;) {
                stage = "at lock";
                if (status->m_stop)
                    break;
                {
                    std::unique_lock<std::mutex> lock(status->mutex);
                    if (status->m_dormant)
                        waitWhileDormant(*status, lock);
                    else
                        waitUntil(*status, lock, next);
                    stage = "at unlock";
                }
                if (status->m_stop)
                    break;
                stage = "at next_scheduled calc";
                next += interval;
                if (next < clock.steadyNow()) {
                    VRLOG_DEBUG("interval is too short, reset schedule now {}", label);
                    next = clock.steadyNow() + stagger;
                }
                if (status->m_stop)
                    throw detached_from_pool{};
                if (status->cfgv != captured) {
                    VRLOG_DEBUG("config changed {} of {}", captured, label);
                    throw config_changed{};
                }
                status->m_dormant = false;
                if (status->m_wait_remediation) {
                    VRLOG_DEBUG("waiting remediation {}", label);
                    ++status->m_wait_count;
                    continue;
                }
                if (status->m_wait_reset) {
                    VRLOG_DEBUG("waiting reset {}", label);
                    ++status->m_wait_count;
                    continue;
                }
                bool expected = true;
                if (status->m_force_not_triggered.compare_exchange_strong(expected, false)) {
                    VRLOG_DEBUG("force state NOT_TRIGGERED at next match {}", label);
                    status->state = NOT_TRIGGERED;
                    VRLOG_DEBUG("force initial state NOT_MATCH at next match {}", label);
                    last = NOT_MATCHED;
                }

                stage = "before start script";
                auto output = std::make_shared<Core::ActionOutput>();
                VRLOG_DEBUG("prepare action and script {}", label);
                Scripting::Script script;
                if (action && env->fetchScript)
                    script = env->fetchScript(action->script.scriptId, action->script.scriptUid);
                if (script.code.empty()) {
                    // Not obtained: the next interval tries again. A script
                    // the server does not have is told as a failure of the
                    // evaluation, not passed over in silence.
                    if (script.missingOnServer)
                        status->record_missing_script(output, label);
                    continue;
                }
                Scripting::Action run = *action;
                run.setScript(script);
                output->actionName = run.name;
                ++status->m_runs;
                timedOut = false;
                deadline = clock.steadyNow() + timeout;
                VRLOG_DEBUG("at {} run {}", status->m_runs.load(), label);

                bool confirmed = false;
                platform_process_executor::guard_ptr guard;
                const auto checkTimeout = [&](bool waiting) {
                    if (!timedOut && clock.steadyNow() >= deadline) {
                        timedOut = true;
                        if (waiting)
                            VRLOG_ERROR("timeout {} by waiting OS process to complete", label);
                        else
                            VRLOG_ERROR("timeout {} detected", label);
                        ++status->m_timedout;
                    }
                };
                try {
                    guard = status->executor->start(run, *output, label);
                    int round = 1;
                    for (;;) {
                        checkTimeout(false);
                        if (status->executor->collect_result(stage, *output, label, info->timeout)) {
                            std::string fragment;
                            const char* text = status->evaluate(output, last, label, fragment);
                            VRLOG_DEBUG("OS process finished exitCode={}, run status is {} {}, matched_fragment \"{}\"",
                                        output->exitCode, text ? text : "not matched", label, fragment);
                            confirmed = true;
                            guard.reset();
                            break;
                        }
                        const auto started = clock.steadyNow();
                        const std::int64_t waitMs = std::min<std::int64_t>(info->timeout, 10000);
                        bool stillRunning = false;
                        do {
                            if (clock.steadyNow() - started >= timeout) {
                                if (stillRunning)
                                    checkTimeout(true);
                                break;
                            }
                            stillRunning = false;
                            if (status->m_stop)
                                throw detached_from_pool{};
                            status->executor->wait(stage, *guard, waitMs, [&] { stillRunning = true; }, label);
                        } while (stillRunning);
                        if (round > 10)
                            pause(*status, seconds(1));
                        if (round > 100)
                            pause(*status, seconds(60));
                        else
                            ++round;
                    }
                } catch (...) {
                    guard.reset();
                    runCleanup(*output);
                    output.reset();
                    if (!confirmed) {
                        status->m_dormant = true;
                        VRLOG_ERROR("put into dormant state (will ignore reset, update policy to recover) by fatal "
                                    "error \"run was not confirmed as good\", {}",
                                    label);
                    }
                    throw;
                }
                ++status->m_completed;
                if (!output->completedWithSuccess())
                    VRLOG_DEBUG("failed actionOutput.status={} actionOutput.result={} actionOutput.message \"{}\"  {}",
                                output->status, output->result, output->outputMsg, label);
                // The result has been read: the script and output files go.
                runCleanup(*output);
                output.reset();
                retries = kRetries;
            }
            --retries;
        } catch (const detached_from_pool&) {
            VRLOG_ERROR("{}: detached from pool {}", stage, label);
            return;
        } catch (const config_changed&) {
            if (status->state == TRIGGERED)
                VRLOG_INFO("Avoid retriggering already triggered condition {}", status->condition->m_data.configUid());
            VRLOG_ERROR("{}: config change accepted {}", stage, label);
            continue;
        } catch (const std::exception& e) {
            VRLOG_ERROR("{}: got std::exception \"{}\" {}", stage, e.what(), label);
        } catch (...) {
            VRLOG_ERROR("{}: got unknown exception {} ", stage, label);
        }
        // A failed cycle.
        if (--retries == 0) {
            status->state = TERMINATED;
            break;
        }
        status->m_dormant = false;
        VRLOG_ERROR("{} retries before going dormant", retries);
    }
    VRLOG_ERROR("stopped {} ", label);
    status->m_running = false;
}

} // namespace Corvanta::AgentLib::AsyncConditionScripts
