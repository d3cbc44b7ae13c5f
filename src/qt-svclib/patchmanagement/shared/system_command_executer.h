#pragma once
// Runs one external program with an argument vector and waits for it: the
// patch engine wrapper runs every engine command through it. Standard output
// is discarded at the source; only the first 1024 bytes of standard error are
// kept. An interface so that the wrapper can be given another implementation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace Corvanta::Common::PatchManagement {

struct SystemCommandResult {
    std::string std_err;     // first 1024 bytes of standard error
    std::int32_t exit_code = 1;
    bool normal_exit = false; // ended by exiting (not by a signal, not still running)
    bool timed_out = false;   // the end wait ran out; the program was killed
    bool cancelled = false;   // the caller's flag ended the run; the program was killed
};

class ISystemCommandExecuter {
public:
    virtual ~ISystemCommandExecuter() = default;
    // arguments[0] is the program's path, the rest its arguments (no shell).
    // timeoutMs bounds the end wait (-1: no limit). A raised cancel flag kills
    // the program and its process group. Throws std::out_of_range for an empty
    // vector and std::runtime_error when the program is missing ("[path] not
    // found") or cannot be started.
    virtual SystemCommandResult execute(const std::vector<std::string>& arguments, std::int32_t timeoutMs,
                                        const std::atomic<bool>* cancel = nullptr) = 0;
};

// Holds no state of a run: one instance serves any number of calls, from any
// thread. `environment` is added to every program's own (the OS patch worker
// puts the mark of its runs there, so that an engine left behind by a killed
// agent, and whatever the engine started, can be found). Each program leads a
// process group of its own; `watch` hears of it once the program runs (its
// process group and its argument vector) and again once it has ended and was
// collected, so that the group, and what the run will leave (an engine's
// output file), can be on record while the program may run.
class SystemCommandExecuter final : public ISystemCommandExecuter {
public:
    static constexpr std::size_t MaxStandardErrorBytes = 1024;
    using Environment = std::vector<std::pair<std::string, std::string>>;
    struct Watch {
        std::function<void(pid_t group, const std::vector<std::string>& arguments)> started;
        std::function<void(pid_t group)> ended;
    };

    SystemCommandExecuter() = default;
    explicit SystemCommandExecuter(Environment environment, Watch watch = {})
        : environment_(std::move(environment)), watch_(std::move(watch))
    {
    }

    SystemCommandResult execute(const std::vector<std::string>& arguments, std::int32_t timeoutMs,
                                const std::atomic<bool>* cancel = nullptr) override;

private:
    const Environment environment_;
    const Watch watch_;
};

// The elements with the separator between them ("" for none).
std::string joinArguments(const std::vector<std::string>& arguments, const std::string& separator);

} // namespace Corvanta::Common::PatchManagement
