#pragma once
// Runs the script-result conditions of a policy, one thread per condition,
// for the alerting worker. The worker reconfigures the pool with each new
// policy and, at each of its ticks, lets it start threads for new
// conditions, hand over the results the threads queued and report the
// conditions that went dormant or were dropped. All methods run on the
// alerting worker's thread; the condition threads only share their status
// and read the pool as their environment.

#include "agentlib/conditions/condition_status.h"
#include "agentlib/conditions/process_executor.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Corvanta::AgentLib::AsyncConditionScripts {

class runner_pool : public environment {
public:
    using executor_factory = std::function<executor_ptr(const std::string& configUid)>;
    using outputs_callback =
        std::function<void(const condition_status& status, std::vector<condition_status::OutputPtr>& outputs)>;

    runner_pool(std::shared_ptr<Scripting::ScriptingLibManager> lib, std::string tempDir);
    // Stops and joins every thread; outputs still queued are logged as orphaned.
    ~runner_pool() override;
    runner_pool(const runner_pool&) = delete;
    runner_pool& operator=(const runner_pool&) = delete;

    // Takes the policy's conditions (others than script-result ones are
    // skipped). Starts no thread. The status constructor's errors pass through.
    void configure(const std::vector<std::shared_ptr<Condition>>& conditions, const executor_factory& factory);
    // Starts threads for new statuses, hands over queued outputs, reports
    // dormant statuses (once each) and drops unscheduled entries.
    void update_status(std::set<std::string>& dormant, std::set<std::string>& garbage,
                       const outputs_callback& on_triggered, const outputs_callback& on_error,
                       const outputs_callback& on_reset);
    // Removes the entry of the key (stopping and joining its thread); the
    // number of entries removed.
    std::size_t deactivate(const std::string& configUid);
    // Attaches the condition's reset handler and expiry to a job of one of
    // the pool's conditions; false for any other job.
    bool sync_job_status(Core::Job& job);
    // The status of a key; empty when none.
    status_ptr find(const std::string& configUid) const;
    std::size_t size() const { return entries_.size(); }

    // The body of a condition's thread.
    static void execute_script_and_check_condition(environment* env, status_ptr status);
    // Counts the condition threads started in this process (their stagger).
    static std::atomic<int>& thread_counter();

private:
    struct entry {
        std::thread thread;
        status_ptr status;
        std::vector<status_ptr> m_deactivated;
        // Stops the thread and joins it; detaches the status.
        void deactivate();
        ~entry();
    };

    std::map<std::string, std::unique_ptr<entry>> entries_;
};

} // namespace Corvanta::AgentLib::AsyncConditionScripts
