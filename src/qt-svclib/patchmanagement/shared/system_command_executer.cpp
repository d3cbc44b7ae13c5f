#include "qt-svclib/patchmanagement/shared/system_command_executer.h"

#include "agent-common/process/command_runner.h"
#include "logging/vr_log.h"

#include <QStringList>

#include <stdexcept>

#include <sys/stat.h>

namespace Corvanta::Common::PatchManagement {

std::string joinArguments(const std::vector<std::string>& arguments, const std::string& separator)
{
    std::string out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i)
            out += separator;
        out += arguments[i];
    }
    return out;
}

SystemCommandResult SystemCommandExecuter::execute(const std::vector<std::string>& arguments, std::int32_t timeoutMs,
                                                   const std::atomic<bool>* cancel)
{
    const std::string& program = arguments.at(0);
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0)
        throw std::runtime_error("[" + program + "] not found");

    QStringList processArguments;
    for (std::size_t i = 1; i < arguments.size(); ++i)
        processArguments << QString::fromStdString(arguments[i]);

    CommandOptions options;
    options.mergeChannels = false;
    options.cLocale = false;
    options.discardStandardOutput = true;
    options.maxStandardErrorBytes = MaxStandardErrorBytes;
    options.cancel = cancel;
    for (const auto& [name, value] : environment_)
        options.environment.emplace_back(QString::fromStdString(name), QString::fromStdString(value));
    pid_t group = 0;
    if (watch_.started)
        options.started = [this, &group, &arguments](qint64 pid) {
            group = static_cast<pid_t>(pid);
            watch_.started(group, arguments);
        };
    const CommandResult run =
        commandRunner().run(QString::fromStdString(program), processArguments, timeoutMs < 0 ? -1 : timeoutMs, options);
    // The runner returns once the program was collected (also after a
    // time-out or a cancel, which kill its group).
    if (group > 0 && watch_.ended)
        watch_.ended(group);

    // A program that could not be started is reported at once, not after
    // waiting out the start time.
    if (run.failedToStart)
        throw std::runtime_error("Wait for started operation timed out [" + joinArguments(arguments, " ") + "]");

    SystemCommandResult result;
    if (run.timedOut) {
        VRLOG_ERROR("Wait for finished operation timed out [{}] after [{}],s", joinArguments(arguments, " "),
                    timeoutMs);
        result.timed_out = true;
        return result;
    }
    if (run.cancelled) {
        VRLOG_WARN("Command cancelled [{}]", joinArguments(arguments, " "));
        result.cancelled = true;
        return result;
    }
    result.std_err = run.standardError.left(static_cast<int>(MaxStandardErrorBytes)).toStdString();
    result.normal_exit = !run.crashed;
    result.exit_code = run.exitCode;
    VRLOG_INFO("{} exit_code[{}], exit_status[{}]", "execute", result.exit_code, result.normal_exit ? 0 : 1);
    return result;
}

} // namespace Corvanta::Common::PatchManagement
