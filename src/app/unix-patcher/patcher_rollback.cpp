// The way back from a release that cannot start: the replaced programs are
// kept beside the new ones, the restarted agent is watched until it has come
// up, and otherwise the previous programs are put back, restarted, the
// version is remembered so that the next run does not install it again, and
// a distress signal is left for the agent to post.

#include "patcher.h"

#include "agent-common/monitoring/distresscodes.h"
#include "agent-common/monitoring/distresssignal.h"
#include "agent-common/private_files.h"
#include "agent-common/settings/settings.h"
#include "agent-common/updates/startup_mark.h"
#include "base/clock.h"
#include "base/host_files.h"
#include "base/root_paths.h"
#include "buildinfo/build_info.h"
#include "qt-shared/utils.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Patcher {

namespace {

constexpr int kCommandTimeoutMs = 60000;
constexpr const char* kPreviousSuffix = ".previous";
constexpr const char* kRollbackRecordName = "update-rolled-back.json";
// A record is one short JSON object; anything larger is not one.
constexpr qint64 kMaxRecordBytes = 4096;

std::string dataDirectory() { return Common::programDataDir(); }

std::chrono::milliseconds fromEnvironment(const char* name, std::chrono::milliseconds fallback)
{
    bool ok = false;
    const long long value = qEnvironmentVariable(name).trimmed().toLongLong(&ok);
    return ok && value > 0 ? std::chrono::milliseconds(value) : fallback;
}

bool runsAProgram(pid_t pid)
{
    struct stat st;
    return ::stat(Common::HostFiles::path("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) == 0;
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

QString secondsText(std::chrono::milliseconds duration)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0);
}

} // namespace

// ---- options ------------------------------------------------------------------

HealthOptions healthOptions()
{
    HealthOptions options;
    options.stopTimeout = fromEnvironment("CORVANTA_UPDATE_STOP_TIMEOUT_MS", options.stopTimeout);
    options.startTimeout = fromEnvironment("CORVANTA_UPDATE_START_TIMEOUT_MS", options.startTimeout);
    options.grace = fromEnvironment("CORVANTA_UPDATE_GRACE_MS", options.grace);
    return options;
}

// ---- the programs an update replaces -------------------------------------------

PreviousPrograms::~PreviousPrograms() { discard(); }

bool PreviousPrograms::keep(const QString& target)
{
    Kept entry;
    entry.target = target;
    const QString kept = target + QLatin1String(kPreviousSuffix);
    const QByteArray from = QFile::encodeName(target);
    const QByteArray to = QFile::encodeName(kept);
    ::unlink(to.constData());
    struct stat st;
    if (::lstat(from.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
        // A hard link keeps the very file (and so the running program's
        // identity); a copy where links are impossible.
        if (::link(from.constData(), to.constData()) != 0 && !QFile::copy(target, kept)) {
            qWarning() << "Cannot keep the previous program as" << kept;
            return false;
        }
        entry.backup = kept;
    }
    kept_.push_back(entry);
    return true;
}

bool PreviousPrograms::restore()
{
    bool all = true;
    // Last kept first: the updater before the agent.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        const QByteArray target = QFile::encodeName(it->target);
        if (it->backup.isEmpty()) {
            // Nothing was installed before: the new program goes.
            if (::unlink(target.constData()) != 0 && errno != ENOENT) {
                qWarning() << "Cannot remove the new program" << it->target;
                all = false;
            }
            continue;
        }
        const QByteArray backup = QFile::encodeName(it->backup);
        struct stat kept, installed;
        if (::lstat(backup.constData(), &kept) == 0 && ::lstat(target.constData(), &installed) == 0 &&
            kept.st_dev == installed.st_dev && kept.st_ino == installed.st_ino) {
            // Never replaced: the kept link goes (renaming one link of a
            // file over another would leave both in place).
            ::unlink(backup.constData());
            continue;
        }
        if (::rename(backup.constData(), target.constData()) != 0) {
            qWarning() << "Cannot put the previous program back from" << it->backup << ":"
                       << QString::fromLocal8Bit(std::strerror(errno));
            all = false;
            continue;
        }
        qInfo() << "Previous program put back:" << it->target;
    }
    kept_.clear();
    return all;
}

void PreviousPrograms::discard()
{
    for (const Kept& entry : kept_)
        if (!entry.backup.isEmpty())
            QFile::remove(entry.backup);
    kept_.clear();
}

// ---- the restarted agent ----------------------------------------------------------

std::vector<pid_t> processesRunning(const FileIdentity& program)
{
    std::vector<pid_t> pids;
    if (!program.valid)
        return pids;
    const pid_t self = ::getpid();
    for (const std::string& entry : Common::HostFiles::list("/proc")) {
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry.c_str(), nullptr, 10));
        if (pid == self)
            continue;
        struct stat st;
        if (::stat(Common::HostFiles::path("/proc/" + entry + "/exe").c_str(), &st) == 0 &&
            st.st_dev == program.device && st.st_ino == program.inode)
            pids.push_back(pid);
    }
    return pids;
}

HealthResult watchRestartedAgent(const FileIdentity& newAgent, const std::vector<pid_t>& endedProcesses,
                                 const HealthOptions& options)
{
    Common::Clock& clock = Common::Clock::instance();
    // The service manager starts the new program only once the old one is
    // gone. One that does not end is killed, as the service manager would
    // at the end of its stop time-out: the new release gets its chance.
    auto waitForEnd = [&] {
        const auto since = clock.steadyNow();
        for (;;) {
            if (!std::any_of(endedProcesses.begin(), endedProcesses.end(), &runsAProgram))
                return true;
            if (clock.steadyNow() - since >= options.stopTimeout)
                return false;
            clock.sleepFor(options.poll);
        }
    };
    if (!waitForEnd()) {
        for (const pid_t pid : endedProcesses) {
            if (runsAProgram(pid)) {
                qWarning() << "Agent process" << pid << "did not end within" << secondsText(options.stopTimeout)
                           << "s, killing it";
                sendProcessSignal(pid, SIGKILL);
            }
        }
        if (!waitForEnd())
            return {false, 0, QStringLiteral("the previous agent did not end")};
    }
    // A service manager that does not restart the agent by itself is asked to.
    ensureAgentServiceRunning();

    const auto starting = clock.steadyNow();
    pid_t follow = 0;
    Common::Clock::SteadyTime firstSeen;
    for (;;) {
        const auto now = clock.steadyNow();
        const std::vector<pid_t> running = processesRunning(newAgent);
        const std::optional<Common::Updates::StartupMark> mark = Common::Updates::readStartupMark(dataDirectory());
        if (follow == 0 && !running.empty()) {
            follow = mark && contains(running, mark->pid) ? mark->pid : *std::min_element(running.begin(), running.end());
            firstSeen = now;
            qInfo() << "The new agent runs as process" << follow;
        }
        // Its process must stay: a restart by the service manager is a crash.
        if (follow != 0 && !contains(running, follow))
            return {false, follow, QStringLiteral("process %1 of the new agent ended").arg(follow)};
        const bool marked = follow != 0 && mark && mark->pid == follow;
        if (marked && now - firstSeen >= options.grace) {
            qInfo() << "The new agent" << QString::fromStdString(mark->version) << "completed its start as process"
                    << follow << "and still runs";
            return {true, follow, QString()};
        }
        if (!marked && now - starting >= options.startTimeout) {
            const QString what = follow == 0 ? QStringLiteral("no process runs the new agent")
                                             : QStringLiteral("process %1 of the new agent wrote no start-up mark").arg(follow);
            return {false, follow, QStringLiteral("%1 after %2 s").arg(what, secondsText(options.startTimeout))};
        }
        clock.sleepFor(options.poll);
    }
}

int endProcessesOf(const FileIdentity& program, const HealthOptions& options)
{
    std::vector<pid_t> pids = processesRunning(program);
    for (const pid_t pid : pids)
        sendProcessSignal(pid, SIGTERM);
    Common::Clock& clock = Common::Clock::instance();
    const auto since = clock.steadyNow();
    while (!pids.empty() && std::any_of(pids.begin(), pids.end(), &runsAProgram) &&
           clock.steadyNow() - since < options.stopTimeout)
        clock.sleepFor(options.poll);
    for (const pid_t pid : pids) {
        if (runsAProgram(pid)) {
            qWarning() << "Process" << pid << "of the new agent did not end, killing it";
            sendProcessSignal(pid, SIGKILL);
        }
    }
    return static_cast<int>(pids.size());
}

void restartPreviousAgent()
{
    // A unit that failed too often in a row refuses to start until its
    // failure is cleared.
    const QByteArray output = Utils::runCommand(QStringLiteral("systemctl"),
                                                {QStringLiteral("reset-failed"), QStringLiteral("corvanta-agent.service")},
                                                kCommandTimeoutMs);
    if (!output.trimmed().isEmpty())
        qInfo().noquote() << "systemctl reset-failed:" << QString::fromUtf8(output).trimmed();
    ensureAgentServiceRunning();
}

// ---- what the next run and the agent learn ----------------------------------------

QString rollbackRecordPath()
{
    return QString::fromStdString(dataDirectory()) + QLatin1Char('/') + QLatin1String(kRollbackRecordName);
}

QString rolledBackVersion()
{
    QFile file(rollbackRecordPath());
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordBytes)
        return QString();
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(kMaxRecordBytes));
    return doc.object().value(QStringLiteral("version")).toString();
}

bool recordRollback(const QString& version, const QString& reason)
{
    const QJsonObject record{{QStringLiteral("version"), version},
                             {QStringLiteral("reason"), reason},
                             {QStringLiteral("time"), Common::Clock::instance().nowMs()}};
    const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    std::string error;
    if (!Common::writeFileAtomically(QFile::encodeName(rollbackRecordPath()).toStdString(), text.constData(),
                                     static_cast<std::size_t>(text.size()), 0600, &error)) {
        qWarning() << "Cannot record the rolled-back version" << version << ":" << QString::fromStdString(error);
        return false;
    }
    return true;
}

void clearRollbackRecord() { ::unlink(QFile::encodeName(rollbackRecordPath()).constData()); }

bool leaveRollbackSignal(const QString& version)
{
    using Common::DistressSignal;
    const std::string folder = dataDirectory() + "/jsonoutput";
    std::string error;
    if (!Common::ensurePrivateDirectory(folder, &error)) {
        qWarning() << "Cannot leave the distress signal in" << QString::fromStdString(folder) << ":"
                   << QString::fromStdString(error);
        return false;
    }
    Settings* settings = Settings::instance();
    auto text = [settings](SettingsType type, const char* key) {
        return settings->get(type, QString::fromLatin1(key)).toString().toStdString();
    };
    // The agent that is installed now (the previous one, put back).
    std::string agentVersion = installedProgramVersion(QString::fromLatin1(kAgentProgram)).toStdString();
    if (agentVersion.empty())
        agentVersion = text(SettingsType::Agent, "Version");
    DistressSignal::setDirectory(folder);
    DistressSignal::updateCommonFields([&](DistressSignal& prototype) {
        DistressSignal::setVersions(prototype.tree_, agentVersion,
                                    Common::buildInfo().appVersion, text(SettingsType::Agent, "MachineId"),
                                    text(SettingsType::Agent, "NodeId"));
        DistressSignal::setOrganization(prototype.tree_, text(SettingsType::Server, "DivisionUID"),
                                        text(SettingsType::Server, "ClientUID"), "");
    });
    const std::string code = Common::DistressCodes::AGENT_UPDATE_ROLLED_BACK;
    const std::string message = "update rolled back " + version.toStdString();
    // Nobody here posts it: the file stays pending, and the agent posts
    // every pending signal once its start completed.
    DistressSignal signal(DistressSignal::commonFields(), DistressSignal::currentSignalTime(), code, "message",
                          message, 1);
    if (!signal.saved()) {
        qWarning() << "Cannot write the distress signal" << QString::fromStdString(signal.path_);
        return false;
    }
    signal.SaveAndNotify(code, 1, {});
    qInfo().noquote() << QStringLiteral("Distress signal left for the agent: %1 %2")
                             .arg(QString::fromStdString(code), QString::fromStdString(message));
    return true;
}

} // namespace Corvanta::Patcher
