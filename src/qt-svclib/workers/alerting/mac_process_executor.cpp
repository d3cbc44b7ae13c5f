#include "qt-svclib/workers/alerting/mac_process_executor.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/process/child_environment.h"
#include "agentlib/core/action_output.h"
#include "agentlib/scripting/action.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "qt-svclib/workers/alerting/script_child_process.h"
#include "qt-svclib/workers/base/q_scripting_process.h"
#include "qt-svclib/services/secure_chain_tokens.h"

#include <QString>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>


namespace Corvanta::AgentLib::AsyncConditionScripts {

struct mac_process_executor::Run {
    std::string interpreter;
    std::string scriptPath;
    std::string outputPath;
};

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The child's whole environment: ours, the agent's recorded variables, then
// the script's own variables; a later value of a name wins.
std::vector<std::string> childEnvironment(const Scripting::Action& action)
{
    Common::EnvironmentOverrides overrides;
    for (const auto& [name, value] : getAgentEnvVariables()->snapshot())
        overrides.put(CommonUtils::toUtf8(name), CommonUtils::toUtf8(value));
    action.forEachScriptVariable([&overrides](const std::wstring& name, const std::wstring& value) {
        overrides.put(CommonUtils::toUtf8(name), CommonUtils::toUtf8(value));
    });
    return overrides.merged();
}

void removeIfPresent(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        VRLOG_ERROR("can't remove {}: {}", path, std::strerror(errno));
}

// A new file (never through a link, never an existing one) with `content`.
bool writeNewFile(const std::string& path, const std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        VRLOG_ERROR("can't create {}: {}", path, std::strerror(errno));
        return false;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            VRLOG_ERROR("can't write {}: {}", path, std::strerror(errno));
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

bool groupAlive(pid_t group) { return group > 0 && ::kill(-group, 0) == 0; }

} // namespace

const char* mac_process_executor::errorName(int error)
{
    switch (error) {
    case ScriptChildProcess::FailedToStart:
        return "QProcess::FailedToStart";
    case ScriptChildProcess::Crashed:
        return "QProcess::Crashed";
    case ScriptChildProcess::Timedout:
        return "QProcess::Timedout";
    case ScriptChildProcess::ReadError:
        return "QProcess::ReadError";
    case ScriptChildProcess::WriteError:
        return "QProcess::WriteError";
    default:
        return "unknown QProcess error";
    }
}

const char* mac_process_executor::stateName(int state)
{
    switch (state) {
    case ScriptChildProcess::NotRunning:
        return "QProcess::NotRunning";
    case ScriptChildProcess::Starting:
        return "QProcess::Starting";
    case ScriptChildProcess::Running:
        return "QProcess::Running";
    default:
        return "unknown QProcess state";
    }
}

std::string mac_process_executor::privateFolder(const std::string& parent)
{
    if (parent.empty())
        return std::string();
    const std::string folder = parent + "/conditionscripts";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        VRLOG_ERROR("can't create condition script folder {}: {}", folder, std::strerror(errno));
        return std::string();
    }
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        VRLOG_ERROR("condition script folder {} is not a private folder of this user", folder);
        return std::string();
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        VRLOG_ERROR("can't narrow condition script folder {}: {}", folder, std::strerror(errno));
        return std::string();
    }
    return folder;
}

mac_process_executor::mac_process_executor(const std::string& key, environment* env, AccountLookup accounts)
    : m_env(env), pattern_("_src_" + CommonUtils::toHex(CommonUtils::sha256(key)).substr(0, 32)),
      accounts_(std::move(accounts))
{
}

mac_process_executor::~mac_process_executor() = default;

platform_process_executor::guard_ptr mac_process_executor::start(const Scripting::Action& action,
                                                                 Core::ActionOutput& output, const std::string& label)
{
    if (!action.hasScript())
        throw std::runtime_error(fmt::format("no evaluation script {}", label));
    const Scripting::Script script = action.script;
    if (script.code.empty())
        throw std::runtime_error(fmt::format("no content in evaluation script {}", label));
    std::string reason;
    if (!script.validate(reason))
        throw std::runtime_error(fmt::format("evaluation script can't run because of \"{}\" {}", reason, label));
    std::string interpreter;
    std::string extension;
    try {
        extension = script.scriptFileExtension();
        interpreter = script.interpreterCommand(true, true);
    } catch (const std::exception&) {
        interpreter.clear();
    }
    if (interpreter.empty() || interpreter[0] != '/')
        throw std::runtime_error(fmt::format("no shell to run evaluation script {}", label));

    // The account, before anything is written: a run that cannot have its
    // account never falls back to root.
    std::string account;
    const std::string& runAs = action.parameter("runAs");
    if (!runAs.empty() && runAs != Scripting::RUN_AS_SYSTEM) {
        if (accounts_)
            account = accounts_(runAs, action.name);
        if (account.empty())
            throw std::runtime_error(fmt::format("runAs {} is not available {}", runAs, label));
    }
    if (m_env == nullptr || m_env->tempDir.empty())
        throw std::runtime_error(fmt::format("no folder for evaluation script {}", label));

    auto run = std::make_shared<Run>();
    run->interpreter = interpreter;
    run->scriptPath = m_env->tempDir + "/vemrascript-" + pattern_ + extension;
    run->outputPath = run->scriptPath + "-output.txt";
    m_run = run;
    output.actionFileName = run->scriptPath;
    output.outputFileName = run->outputPath;

    std::vector<std::string> arguments;
    std::string joined = run->scriptPath;
    for (const std::string& part : CommonUtils::split(script.scriptParam, ' ')) {
        if (part.empty())
            continue;
        arguments.push_back(part);
        joined += ' ';
        joined += part;
    }
    VRLOG_INFO("Script \"{}\": \"{}\" {}", output.actionName, joined, label);
    VRLOG_DEBUG("--- output path: {}", run->outputPath);
    VRLOG_DEBUG("--- working dir: {}", m_env->tempDir);

    removeIfPresent(run->scriptPath);
    removeIfPresent(run->outputPath);
    writeNewFile(run->scriptPath, script.code);
    // The merged output goes to a new file of its own, opened here: the
    // child (also one running as another account) only inherits it.
    Fd outputFd(::open(run->outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (outputFd.get() < 0)
        VRLOG_ERROR("can't create {}: {}", run->outputPath, std::strerror(errno));
    // Both files go once the result has been read.
    output.cleanupCallbacks.emplace_back([script = run->scriptPath, out = run->outputPath] {
        removeIfPresent(script);
        removeIfPresent(out);
    });

    LocalAccount user;
    if (!account.empty() && !lookupLocalAccount(account, user))
        throw std::runtime_error(fmt::format("runAs {} is not available {}", runAs, label));
    auto process = std::make_shared<ScriptChildProcess>();
    m_process = process;

    auto guard = std::make_unique<terminate_process_guard>();
    Core::ActionOutput* out = &output;
    guard->m_at_force_terminate = [this, out, label] { forceTerminate(*out, label); };
    guard->m_at_zombie = [out, label](std::uint64_t attempts) {
        if (attempts <= ZOMBIE_ATTEMPTS)
            return;
        out->exitCode = 1;
        throw std::runtime_error(
            fmt::format("OS process signaled with no exit status (after {} attempts), for {}", attempts, label));
    };

    const QString token = QString::fromStdString(action.secureChainToken);
    Common::registerSecureChainToken(token);
    output.cleanupCallbacks.emplace_back([token] { Common::unregisterSecureChainToken(token); });

    ScriptChildProcess::Request request;
    request.program = interpreter;
    request.environment = childEnvironment(action);
    request.workingDirectory = m_env->tempDir;
    request.standardOutput = outputFd.get();
    // The account cannot enter the private folder: the shell reads the
    // script from its standard input, opened here. Otherwise nothing is ever
    // written to a condition script: reading its input ends at once instead
    // of waiting for the time-out.
    const bool asAccount = !account.empty();
    Fd inputFd(asAccount ? ::open(run->scriptPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                         : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (asAccount) {
        request.account = &user;
        request.arguments = {"-s", "--"};
    } else {
        request.arguments = {run->scriptPath};
    }
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.standardInput = inputFd.get();
    const bool started = process->start(request);
    const ScriptChildProcess::State state = process->state();
    VRLOG_INFO("OS process state \"{}\" {}", stateName(state), label);
    if (!started) {
        VRLOG_ERROR("process error {} {} ({})", errorName(process->error()), label, process->errorText());
        throw std::runtime_error(fmt::format("can't start, OS process error {}, {}", errorName(process->error()), label));
    }
    output.status = 2;
    return guard;
}

bool mac_process_executor::collect_result(const char*& stage, Core::ActionOutput& output, const std::string& label,
                                          std::int64_t timeoutMs)
{
    stage = "at process state";
    if (!m_run || !m_process || m_process->state() == ScriptChildProcess::Running)
        return false;
    VRLOG_DEBUG("process not running {}", label);
    stage = "at process exitCode";
    output.jobUid = CommonUtils::randomGuid();
    output.endTime = std::chrono::duration_cast<std::chrono::seconds>(
                         Common::Clock::instance().now().time_since_epoch())
                         .count();
    output.status = 4;
    // A process that already ended (seen by wait) needs no further wait.
    const bool ended = m_process->waitForFinished(std::max<std::int64_t>(timeoutMs, 0));
    if (ended && !m_process->crashed()) {
        output.result = 1;
        output.exitCode = m_process->exitCode();
        VRLOG_INFO("process completed {}", label);
        m_run.reset();
        return true;
    }
    const int error = ended ? ScriptChildProcess::Crashed : m_process->error();
    VRLOG_ERROR("process error {} {}", errorName(error), label);
    output.result = 2;
    output.exitCode = 1;
    throw std::runtime_error(fmt::format("OS process error {} for {}", errorName(error), label));
}

void mac_process_executor::wait(const char*& stage, terminate_process_guard& guard, std::int64_t waitMs,
                                const std::function<void()>& onTimeout, const std::string& label)
{
    stage = "at wait preconditions";
    if (!m_run || !m_process)
        return;
    stage = "at wait";
    if (m_process->waitForFinished(std::max<std::int64_t>(waitMs, 0))) {
        stage = "at finished";
        const std::uint64_t n = guard.attempts++;
        guard.m_at_zombie(n);
        return;
    }
    stage = "at wait error";
    if (m_process->error() == ScriptChildProcess::Timedout) {
        onTimeout();
        return;
    }
    throw std::runtime_error(fmt::format("can't sync wait OS process exit status error {} for {}",
                                         errorName(m_process->error()), label));
}

void mac_process_executor::forceTerminate(Core::ActionOutput& output, const std::string& label)
{
    if (!m_run || !m_process)
        return;
    ScriptChildProcess& process = *m_process;
    if (process.processId() <= 0) {
        // Never started: nothing to end, and no exit code to keep.
        output.exitCode = 1;
        return;
    }
    // The child has exec'd by the time start returns: a "starting" one only
    // has not been looked at yet.
    if (process.state() != ScriptChildProcess::NotRunning)
        process.waitForFinished(0);
    if (process.state() == ScriptChildProcess::NotRunning) {
        VRLOG_INFO("force terminate requested when process is not running, nothing to terminate, {}", label);
        output.exitCode = process.exitCode();
        return;
    }
    const pid_t group = process.processId();
    VRLOG_ERROR("force terminate requested while process is running, allow {} msec to stop, {}", GRACE_MS, label);
    if (!process.signalGroup(SIGTERM))
        ::kill(group, SIGTERM);
    if (process.waitForFinished(GRACE_MS)) {
        output.exitCode = process.exitCode();
        VRLOG_ERROR("process has been terminated, exit code {}, {}", output.exitCode, label);
        // What the script left behind in its group goes with it.
        if (groupAlive(group))
            ::kill(-group, SIGKILL);
        return;
    }
    VRLOG_ERROR("process has failed to terminate within {} msec, killing its process group {}", GRACE_MS, label);
    if (!process.signalGroup(SIGKILL))
        ::kill(group, SIGKILL);
    process.waitForFinished(GRACE_MS);
    output.exitCode = 1;
}

} // namespace Corvanta::AgentLib::AsyncConditionScripts
