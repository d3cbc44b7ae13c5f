#include "qt-svclib/workers/alerting/mac_process_executor.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agentlib/core/action_output.h"
#include "agentlib/scripting/action.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "qt-svclib/workers/base/q_scripting_process.h"
#include "qt-svclib/workers/customfields/secure_chain_tokens.h"

#include <QProcessEnvironment>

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

// The script's process: its own process group, then the account switch.
class ConditionProcess final : public QScriptingProcess {
protected:
    void setupChildProcess() override
    {
        ::setpgid(0, 0);
        QScriptingProcess::setupChildProcess();
    }
};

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
    case QProcess::FailedToStart:
        return "QProcess::FailedToStart";
    case QProcess::Crashed:
        return "QProcess::Crashed";
    case QProcess::Timedout:
        return "QProcess::Timedout";
    case QProcess::ReadError:
        return "QProcess::ReadError";
    case QProcess::WriteError:
        return "QProcess::WriteError";
    default:
        return "unknown QProcess error";
    }
}

const char* mac_process_executor::stateName(int state)
{
    switch (state) {
    case QProcess::NotRunning:
        return "QProcess::NotRunning";
    case QProcess::Starting:
        return "QProcess::Starting";
    case QProcess::Running:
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

    QStringList arguments;
    std::string joined = run->scriptPath;
    arguments << QString::fromStdString(run->scriptPath);
    for (const std::string& part : CommonUtils::split(script.scriptParam, ' ')) {
        if (part.empty())
            continue;
        arguments << QString::fromStdString(part);
        joined += ' ';
        joined += part;
    }
    VRLOG_INFO("Script \"{}\": \"{}\" {}", output.actionName, joined, label);
    VRLOG_DEBUG("--- output path: {}", run->outputPath);
    VRLOG_DEBUG("--- working dir: {}", m_env->tempDir);

    removeIfPresent(run->scriptPath);
    removeIfPresent(run->outputPath);
    writeNewFile(run->scriptPath, script.code);
    writeNewFile(run->outputPath, std::string());
    // Both files go once the result has been read.
    output.cleanupCallbacks.emplace_back([script = run->scriptPath, out = run->outputPath] {
        removeIfPresent(script);
        removeIfPresent(out);
    });

    auto process = std::make_shared<ConditionProcess>();
    if (!account.empty() && !process->setUser(account))
        throw std::runtime_error(fmt::format("runAs {} is not available {}", runAs, label));
    m_process = process;
    process->setWorkingDirectory(QString::fromStdString(m_env->tempDir));
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(QString::fromStdString(run->outputPath), QIODevice::Truncate);
    QObject::connect(process.get(), &QProcess::errorOccurred, [label](QProcess::ProcessError error) {
        VRLOG_ERROR("process error {} {}", errorName(error), label);
    });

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

    // The process environment, the agent's recorded variables, then the
    // script's own variables: they reach this child only.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : getAgentEnvVariables()->snapshot())
        env.insert(QString::fromStdWString(name), QString::fromStdWString(value));
    action.forEachScriptVariable([&env](const std::wstring& name, const std::wstring& value) {
        env.insert(QString::fromStdString(CommonUtils::toUtf8(name)),
                   QString::fromStdString(CommonUtils::toUtf8(value)));
    });
    process->setProcessEnvironment(env);

    const QString token = QString::fromStdString(action.secureChainToken);
    Common::registerSecureChainToken(token);
    output.cleanupCallbacks.emplace_back([token] { Common::unregisterSecureChainToken(token); });

    if (!account.empty()) {
        // The account cannot enter the private folder: the shell reads the
        // script from its standard input, opened here.
        process->setStandardInputFile(QString::fromStdString(run->scriptPath));
        QStringList shellArguments{"-s", "--"};
        shellArguments << arguments.mid(1);
        process->start(QString::fromStdString(interpreter), shellArguments, QIODevice::ReadWrite);
    } else {
        process->start(QString::fromStdString(interpreter), arguments, QIODevice::ReadWrite);
    }
    const QProcess::ProcessState state = process->state();
    VRLOG_INFO("OS process state \"{}\" {}", stateName(state), label);
    if (state == QProcess::NotRunning)
        throw std::runtime_error(fmt::format("can't start, OS process error {}, {}", errorName(process->error()), label));
    output.status = 2;
    return guard;
}

bool mac_process_executor::collect_result(const char*& stage, Core::ActionOutput& output, const std::string& label,
                                          std::int64_t timeoutMs)
{
    stage = "at process state";
    if (!m_run || !m_process || m_process->state() == QProcess::Running)
        return false;
    VRLOG_DEBUG("process not running {}", label);
    stage = "at process exitCode";
    output.jobUid = CommonUtils::randomGuid();
    output.endTime = std::chrono::duration_cast<std::chrono::seconds>(
                         Common::Clock::instance().now().time_since_epoch())
                         .count();
    output.status = 4;
    // A process that already ended (seen by wait) needs no further wait.
    const int limit = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(timeoutMs, 0), INT32_MAX));
    const bool ended = m_process->state() == QProcess::NotRunning || m_process->waitForFinished(limit);
    if (ended && m_process->exitStatus() == QProcess::NormalExit) {
        output.result = 1;
        output.exitCode = m_process->exitCode();
        VRLOG_INFO("process completed {}", label);
        m_run.reset();
        return true;
    }
    const QProcess::ProcessError error = ended ? QProcess::Crashed : m_process->error();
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
    const int limit = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(waitMs, 0), INT32_MAX));
    if (m_process->state() == QProcess::NotRunning || m_process->waitForFinished(limit)) {
        stage = "at finished";
        const std::uint64_t n = guard.attempts++;
        guard.m_at_zombie(n);
        return;
    }
    stage = "at wait error";
    if (m_process->error() == QProcess::Timedout) {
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
    QProcess& process = *m_process;
    if (process.state() == QProcess::NotRunning) {
        VRLOG_INFO("force terminate requested when process is not running, nothing to terminate, {}", label);
        output.exitCode = process.exitCode();
        return;
    }
    if (process.state() == QProcess::Starting) {
        VRLOG_INFO("force terminate requested while process is starting, wait {} msec to start for gracefull stop, {}",
                   GRACE_MS, label);
        if (!process.waitForStarted(GRACE_MS)) {
            VRLOG_ERROR("process has failed to start, safe kill now {}", label);
            process.kill();
            process.waitForFinished(GRACE_MS);
            output.exitCode = 1;
            return;
        }
    }
    if (process.state() != QProcess::Running)
        return;
    const auto group = static_cast<pid_t>(process.processId());
    VRLOG_ERROR("force terminate requested while process is running, allow {} msec to stop, {}", GRACE_MS, label);
    if (group <= 0 || ::kill(-group, SIGTERM) != 0)
        process.terminate();
    if (process.waitForFinished(GRACE_MS)) {
        output.exitCode = process.exitCode();
        VRLOG_ERROR("process has been terminated, exit code {}, {}", output.exitCode, label);
        // What the script left behind in its group goes with it.
        if (groupAlive(group))
            ::kill(-group, SIGKILL);
        return;
    }
    VRLOG_ERROR("process has failed to terminate within {} msec, killing its process group {}", GRACE_MS, label);
    if (group <= 0 || ::kill(-group, SIGKILL) != 0)
        process.kill();
    process.waitForFinished(GRACE_MS);
    output.exitCode = 1;
}

} // namespace Corvanta::AgentLib::AsyncConditionScripts
