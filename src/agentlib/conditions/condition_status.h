#pragma once
// The state of one script-result condition, shared by the runner pool (the
// alerting worker's thread), the condition's own thread and whoever calls
// its handlers (the alerting worker, when a remediation completes or a job is
// reset). Flags, state and counters are atomics; the queued outputs, the
// thread's reading of the condition and the waits go under the mutex.

#include "agentlib/conditions/process_executor.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Corvanta::AgentLib {
class Condition;
}
namespace Corvanta::AgentLib::Core {
class Job;
struct ActionOutput;
} // namespace Corvanta::AgentLib::Core

namespace Corvanta::AgentLib::AsyncConditionScripts {

inline constexpr char SCRIPT_STATUS_CONDITION_UID[] = "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d";

enum condition_state : std::int64_t { EVALUATION_FAILURE = 0, TRIGGERED = 1, NOT_TRIGGERED = 2, TERMINATED = 3 };
const char* state_name(std::int64_t state);

// Matcher results.
enum match_result : int { MATCH_ERROR_NOTIFICATION = 0, MATCHED = 1, NOT_MATCHED = 2 };

// Outputs queued per state before the pool takes them; further ones are dropped.
inline constexpr std::size_t MAX_QUEUED_OUTPUTS = 100;

class condition_status : public std::enable_shared_from_this<condition_status> {
    struct passkey {};

public:
    using OutputPtr = std::shared_ptr<Core::ActionOutput>;
    using JobHandler = std::shared_ptr<std::function<void(const Core::Job&)>>;

    // Throws std::runtime_error for a condition of another type, one without
    // script parameters, or an empty executor; the action builder's JSON
    // errors pass through. The handlers refer to the status weakly: a handler
    // called after the status is gone does nothing.
    static std::shared_ptr<condition_status> create(std::shared_ptr<Condition> condition, executor_ptr executor);
    condition_status(passkey, std::shared_ptr<Condition> condition, executor_ptr executor);

    // Fills on_triggered and the two handlers from the condition's features
    // and logs them.
    void configure_handlers();
    // The features text configure_handlers logs.
    std::string features() const;

    // Records one transition (caller holds `mutex`); returns its text.
    const char* on_result(condition_state state, const OutputPtr& output);

    // "<type>@<configUid>@<base64 of the script text>@<op>@<code>", blanks as "_".
    static std::string key(const Scripting::Action* action, const Condition& condition);

    // Applies the transition rule to a finished run: may set the state and
    // record the output. `lastResult` is the thread's last matcher result.
    // Returns the recorded transition text, or nullptr when nothing was recorded.
    const char* evaluate(const OutputPtr& output, int& lastResult, const std::string& label, std::string& fragment);

    // The server has no script for the condition (it answered 404): an
    // evaluation failure of its own, queued with the key
    // "agent_cond_script_error" and the message MissingScriptText, for the
    // alerting engine to report (once a day, by its silencer). The state
    // becomes EVALUATION_FAILURE.
    void record_missing_script(const OutputPtr& output, const std::string& label);
    static const char* const MissingScriptText;

    // Takes the queued outputs of every state (leaving them empty).
    std::array<std::vector<OutputPtr>, 4> take_outputs();

    std::atomic<std::int64_t> state{NOT_TRIGGERED};
    std::shared_ptr<Condition> condition;
    std::shared_ptr<Scripting::Action> action;
    std::atomic<std::uint64_t> cfgv{0};
    std::function<void(const std::string&)> on_triggered;
    JobHandler remediation_handler;
    JobHandler reset_handler;

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_dormant{false};
    std::atomic<bool> m_dormant_reported{false};
    std::atomic<bool> m_wait_remediation{false};
    std::atomic<bool> m_wait_reset{false};
    std::atomic<bool> m_force_not_triggered{false};
    std::atomic<bool> m_force_evaluation_failure{false};

    std::array<std::vector<OutputPtr>, 4> m_actionOutput;
    std::array<std::atomic<std::uint64_t>, 4> results{};
    std::atomic<std::uint64_t> m_runs{0};
    std::atomic<std::uint64_t> m_matched{0};
    std::atomic<std::uint64_t> m_timedout{0};
    std::atomic<std::uint64_t> m_completed{0};
    std::atomic<std::uint64_t> m_wait_count{0};

    std::mutex mutex;
    std::condition_variable cv;
    executor_ptr executor;

private:
    void record(condition_state newState, const OutputPtr& output, const std::string& label,
                const std::string& fragment, const char*& text);
};

using status_ptr = std::shared_ptr<condition_status>;

} // namespace Corvanta::AgentLib::AsyncConditionScripts
