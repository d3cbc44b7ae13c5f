#pragma once
// Runs the evaluation script of one script-result condition as a process:
// writes the script into the pool's private folder, sends the merged output
// to a second file there and turns the end of the process into an action
// output. Used from the condition's own thread only: the process changes
// state only inside the waiting calls.
//
// A pool runs hundreds of these every minute from a process with hundreds of
// threads, so the child is started without copying the agent (see
// ScriptChildProcess). The script's process leads a process group of its
// own, so that ending a run also ends whatever the script started.

#include "agentlib/conditions/process_executor.h"

#include <functional>
#include <memory>
#include <string>

namespace Corvanta::AgentLib::AsyncConditionScripts {

class ScriptChildProcess;

class mac_process_executor final : public platform_process_executor {
public:
    // The account name for a "runAs" credential id of the action, empty when
    // none can be had. Unset: every run as another account fails.
    using AccountLookup = std::function<std::string(const std::string& runAs, const std::string& actionName)>;

    // `key` is the condition's configUid; only its hash reaches a file name.
    mac_process_executor(const std::string& key, environment* env, AccountLookup accounts = {});
    ~mac_process_executor() override;

    guard_ptr start(const Scripting::Action& action, Core::ActionOutput& output, const std::string& label) override;
    bool collect_result(const char*& stage, Core::ActionOutput& output, const std::string& label,
                        std::int64_t timeoutMs) override;
    void wait(const char*& stage, terminate_process_guard& guard, std::int64_t waitMs,
              const std::function<void()>& onTimeout, const std::string& label) override;

    // The unique part of this executor's file names: "_src_" and the first 32
    // hexadecimal digits of the SHA-256 of the key.
    const std::string& uniquePattern() const { return pattern_; }

    // A private folder for condition scripts under the daemon's temporary
    // folder (owned by this user, mode 0700); empty, with an error line, when
    // it cannot be had.
    static std::string privateFolder(const std::string& parent);

    // Names of ScriptChildProcess's errors and states, as the log lines and
    // error texts give them.
    static const char* errorName(int error);
    static const char* stateName(int state);
    // Milliseconds a running process gets to end after SIGTERM.
    static constexpr int GRACE_MS = 1000;
    static constexpr std::uint64_t ZOMBIE_ATTEMPTS = 10;

private:
    void forceTerminate(Core::ActionOutput& output, const std::string& label);

    environment* m_env;
    std::shared_ptr<ScriptChildProcess> m_process;
    std::string pattern_;
    struct Run;
    std::shared_ptr<Run> m_run; // the run in flight; empty between runs
    AccountLookup accounts_;
};

} // namespace Corvanta::AgentLib::AsyncConditionScripts
