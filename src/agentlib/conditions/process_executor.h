#pragma once
// What a script-result condition thread needs to run its script: the
// environment it reads (script cache, private working folder, configuration
// version) and the executor that runs the script as a process. The runner
// pool is the environment; the alerting worker supplies one executor per
// condition.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Corvanta::AgentLib::Core {
struct ActionOutput;
}
namespace Corvanta::AgentLib::Scripting {
class Action;
class Script;
class ScriptingLibManager;
} // namespace Corvanta::AgentLib::Scripting

namespace Corvanta::AgentLib::AsyncConditionScripts {

struct environment {
    environment(std::shared_ptr<Scripting::ScriptingLibManager> lib, std::string folder)
        : scriptingLib(std::move(lib)), tempDir(std::move(folder))
    {
    }
    virtual ~environment() = default;

    std::shared_ptr<Scripting::ScriptingLibManager> scriptingLib;
    // The script of an action by its identifiers; a script without code was
    // not obtained. The runner pool sets it to the script cache's lookup.
    std::function<Scripting::Script(const std::string& scriptId, const std::string& scriptUid)> fetchScript;
    // Root-owned 0700 folder the executors write scripts and outputs into.
    std::string tempDir;
    std::atomic<std::uint64_t> cfgv{0};
};

class platform_process_executor {
public:
    // Held by the caller for one run; its destruction ends a process that is
    // still running.
    class terminate_process_guard {
    public:
        terminate_process_guard() = default;
        ~terminate_process_guard()
        {
            if (m_at_force_terminate)
                m_at_force_terminate();
        }
        terminate_process_guard(const terminate_process_guard&) = delete;
        terminate_process_guard& operator=(const terminate_process_guard&) = delete;

        std::function<void()> m_at_force_terminate = [] {};
        std::function<void(std::uint64_t)> m_at_zombie = [](std::uint64_t) {};
        std::uint64_t attempts = 0;
    };
    using guard_ptr = std::unique_ptr<terminate_process_guard>;

    virtual ~platform_process_executor() = default;

    // Writes the script and starts it; the output's status is 2 on return.
    // Every failure throws std::runtime_error.
    virtual guard_ptr start(const Scripting::Action& action, Core::ActionOutput& output, const std::string& label) = 0;
    // True once the run ended and the output holds its result; false while
    // nothing can be collected; throws on a failed run.
    virtual bool collect_result(const char*& stage, Core::ActionOutput& output, const std::string& label,
                                std::int64_t timeoutMs) = 0;
    // Waits up to waitMs for the end of the process; onTimeout is called when
    // it still runs.
    virtual void wait(const char*& stage, terminate_process_guard& guard, std::int64_t waitMs,
                      const std::function<void()>& onTimeout, const std::string& label) = 0;
};

using executor_ptr = std::shared_ptr<platform_process_executor>;

} // namespace Corvanta::AgentLib::AsyncConditionScripts
