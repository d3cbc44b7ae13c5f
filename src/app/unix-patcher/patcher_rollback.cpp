// The way back from a release that cannot start: the replaced programs are
// kept beside the new ones, the restarted agent is watched until it has come
// up, and otherwise the previous programs are put back, restarted, the
// version is remembered so that the next run does not install it again, and
// a distress signal is left for the agent to post. An update under watch is
// recorded, so that a run that was ended meanwhile is finished by the next.

#include "patcher.h"

#include "agent-common/atomic_copy.h"
#include "agent-common/json_document.h"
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
#include <QFileInfo>
#include <QJsonArray>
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
constexpr const char* kInProgressRecordName = "update-in-progress.json";
// A record is a short JSON object (a bounded list of short entries);
// anything larger is not one.
constexpr qint64 kMaxRecordBytes = 65536;
// The reason kept with a rolled-back version.
constexpr int kMaxReasonLength = 300;
constexpr const char* kStateWatching = "watching";
constexpr const char* kStateRollingBack = "rolling back";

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

QString dataFile(const char* name) { return QString::fromStdString(dataDirectory()) + QLatin1Char('/') + QLatin1String(name); }

// The object a record file holds; empty when there is none or it is none.
QJsonObject readRecord(const QString& path)
{
    // Never through a link (whoever planted one does not choose what is
    // read), never from a FIFO or a device (moved aside: as with no record).
    std::string text;
    if (Common::readOwnFile(QFile::encodeName(path).toStdString(), static_cast<std::size_t>(kMaxRecordBytes), text) !=
        Common::FileRead::Read)
        return QJsonObject();
    return Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(text)).object();
}

bool writeRecord(const QString& path, const QJsonObject& record)
{
    const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    std::string error;
    if (!Common::writeFileAtomically(QFile::encodeName(path).toStdString(), text.constData(),
                                     static_cast<std::size_t>(text.size()), 0600, &error)) {
        qWarning() << "Cannot write" << path << ":" << QString::fromStdString(error);
        return false;
    }
    return true;
}

bool writeRollbackRecord(const std::vector<RolledBackRelease>& releases)
{
    if (releases.empty()) {
        clearRollbackRecord();
        return true;
    }
    QJsonArray list;
    for (const RolledBackRelease& release : releases)
        list.append(QJsonObject{{QStringLiteral("version"), release.version},
                                {QStringLiteral("sha256"), release.sha256},
                                {QStringLiteral("reason"), release.reason}});
    // The newest entry also at the top, the form earlier updaters read.
    const RolledBackRelease& newest = releases.back();
    const QJsonObject record{{QStringLiteral("version"), newest.version},
                             {QStringLiteral("sha256"), newest.sha256},
                             {QStringLiteral("reason"), newest.reason},
                             {QStringLiteral("time"), Common::Clock::instance().nowMs()},
                             {QStringLiteral("releases"), list}};
    return writeRecord(rollbackRecordPath(), record);
}

bool knownProgram(const QString& name)
{
    return name == QLatin1String(kAgentProgram) || name == QLatin1String(kPatcherProgram);
}

} // namespace

// ---- options ------------------------------------------------------------------

HealthOptions healthOptions()
{
    HealthOptions options;
    options.stopTimeout = fromEnvironment("CORVANTA_UPDATE_STOP_TIMEOUT_MS", options.stopTimeout);
    options.startTimeout = fromEnvironment("CORVANTA_UPDATE_START_TIMEOUT_MS", options.startTimeout);
    options.grace = fromEnvironment("CORVANTA_UPDATE_GRACE_MS", options.grace);
    options.previousStartTimeout = fromEnvironment("CORVANTA_UPDATE_PREVIOUS_START_TIMEOUT_MS", options.previousStartTimeout);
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
        if (::link(from.constData(), to.constData()) != 0 && !Corvanta::Common::copyFileAtomically(target, kept)) {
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

bool PreviousPrograms::adopt(const QString& target, bool hadProgram)
{
    Kept entry;
    entry.target = target;
    if (hadProgram) {
        entry.backup = target + QLatin1String(kPreviousSuffix);
        struct stat st;
        if (::lstat(QFile::encodeName(entry.backup).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
    }
    kept_.push_back(entry);
    return true;
}

std::vector<std::pair<QString, bool>> PreviousPrograms::keptPrograms() const
{
    std::vector<std::pair<QString, bool>> programs;
    for (const Kept& entry : kept_)
        programs.emplace_back(QFileInfo(entry.target).fileName(), !entry.backup.isEmpty());
    return programs;
}

void PreviousPrograms::discard()
{
    for (const Kept& entry : kept_)
        if (!entry.backup.isEmpty())
            QFile::remove(entry.backup);
    kept_.clear();
}

// ---- the restarted agent ----------------------------------------------------------

std::vector<pid_t> otherProcesses()
{
    std::vector<pid_t> pids;
    const pid_t self = ::getpid();
    for (const std::string& entry : Common::HostFiles::list("/proc")) {
        // Longer names than a pid's are no process (and would not fit one).
        if (entry.empty() || entry.size() > 9 || entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry.c_str(), nullptr, 10));
        if (pid != self)
            pids.push_back(pid);
    }
    return pids;
}

std::vector<pid_t> processesRunning(const FileIdentity& program)
{
    std::vector<pid_t> pids;
    if (!program.valid)
        return pids;
    for (const pid_t pid : otherProcesses()) {
        struct stat st;
        if (::stat(Common::HostFiles::path("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) == 0 &&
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
            if (mark->started())
                qInfo() << "The new agent" << QString::fromStdString(mark->version) << "completed its start as process"
                        << follow << "and still runs";
            else
                qInfo() << "The new agent" << QString::fromStdString(mark->version) << "reached its login as process"
                        << follow << "and still runs (the server has not let it in yet)";
            return {true, follow, QString()};
        }
        if (!marked && now - starting >= options.startTimeout) {
            const QString what = follow == 0 ? QStringLiteral("no process runs the new agent")
                                             : QStringLiteral("process %1 of the new agent did not reach its login").arg(follow);
            return {false, follow, QStringLiteral("%1 after %2 s").arg(what, secondsText(options.startTimeout))};
        }
        clock.sleepFor(options.poll);
    }
}

int endProcessesOf(const FileIdentity& program, const HealthOptions& options)
{
    return endProcesses(processesRunning(program), options);
}

int endProcesses(const std::vector<pid_t>& pids, const HealthOptions& options)
{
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

bool previousAgentLogsIn(const FileIdentity& program, const HealthOptions& options)
{
    Common::Clock& clock = Common::Clock::instance();
    const auto since = clock.steadyNow();
    for (;;) {
        const std::optional<Common::Updates::StartupMark> mark = Common::Updates::readStartupMark(dataDirectory());
        if (mark && mark->started() && contains(processesRunning(program), mark->pid)) {
            qInfo() << "The previous agent completed its start as process" << mark->pid;
            return true;
        }
        if (clock.steadyNow() - since >= options.previousStartTimeout)
            return false;
        clock.sleepFor(options.poll);
    }
}

// ---- what the next run and the agent learn ----------------------------------------

QString rollbackRecordPath() { return dataFile(kRollbackRecordName); }

std::vector<RolledBackRelease> rolledBackReleases()
{
    const QJsonObject record = readRecord(rollbackRecordPath());
    std::vector<RolledBackRelease> releases;
    const QJsonValue list = record.value(QStringLiteral("releases"));
    if (list.isArray()) {
        for (const QJsonValue& item : list.toArray()) {
            const QJsonObject entry = item.toObject();
            RolledBackRelease release{entry.value(QStringLiteral("version")).toString(),
                                      entry.value(QStringLiteral("sha256")).toString(),
                                      entry.value(QStringLiteral("reason")).toString()};
            if (!release.version.isEmpty() && releases.size() < static_cast<std::size_t>(kMaxRolledBack))
                releases.push_back(release);
        }
        return releases;
    }
    // The single-version form of earlier updaters: the digest is unknown.
    const QString version = record.value(QStringLiteral("version")).toString();
    if (!version.isEmpty())
        releases.push_back({version, QString(), record.value(QStringLiteral("reason")).toString()});
    return releases;
}

QString rolledBackVersion()
{
    const std::vector<RolledBackRelease> releases = rolledBackReleases();
    return releases.empty() ? QString() : releases.back().version;
}

bool isRolledBack(const QString& version, const QString& sha256)
{
    for (const RolledBackRelease& release : rolledBackReleases())
        if (release.version == version && (release.sha256.isEmpty() || release.sha256 == sha256))
            return true;
    return false;
}

bool recordRollback(const QString& version, const QString& reason, const QString& sha256)
{
    std::vector<RolledBackRelease> releases = rolledBackReleases();
    releases.erase(std::remove_if(releases.begin(), releases.end(),
                                  [&](const RolledBackRelease& r) { return r.version == version && r.sha256 == sha256; }),
                   releases.end());
    releases.push_back({version, sha256, reason.left(kMaxReasonLength)});
    while (releases.size() > static_cast<std::size_t>(kMaxRolledBack))
        releases.erase(releases.begin());
    if (!writeRollbackRecord(releases)) {
        qWarning() << "Cannot record the rolled-back version" << version;
        return false;
    }
    return true;
}

void forgetRollback(const QString& version, const QString& sha256)
{
    std::vector<RolledBackRelease> releases = rolledBackReleases();
    const std::size_t before = releases.size();
    releases.erase(std::remove_if(releases.begin(), releases.end(),
                                  [&](const RolledBackRelease& r) {
                                      return r.version == version && (sha256.isEmpty() || r.sha256 == sha256);
                                  }),
                   releases.end());
    if (releases.size() != before)
        writeRollbackRecord(releases);
}

void clearRollbackRecord() { ::unlink(QFile::encodeName(rollbackRecordPath()).constData()); }

// ---- an update under watch -----------------------------------------------------------

QString updateInProgressPath() { return dataFile(kInProgressRecordName); }

bool recordUpdateInProgress(const UpdateInProgress& update)
{
    QJsonArray programs;
    for (const auto& [name, kept] : update.programs)
        programs.append(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("kept"), kept}});
    const QJsonObject record{
        {QStringLiteral("version"), update.version},
        {QStringLiteral("sha256"), update.sha256},
        {QStringLiteral("state"), QLatin1String(update.rollingBack ? kStateRollingBack : kStateWatching)},
        {QStringLiteral("signalled"), update.signalled},
        {QStringLiteral("programs"), programs},
        {QStringLiteral("time"), Common::Clock::instance().nowMs()}};
    return writeRecord(updateInProgressPath(), record);
}

std::optional<UpdateInProgress> updateInProgress()
{
    const QJsonObject record = readRecord(updateInProgressPath());
    if (record.isEmpty())
        return std::nullopt;
    UpdateInProgress update;
    update.version = record.value(QStringLiteral("version")).toString();
    update.sha256 = record.value(QStringLiteral("sha256")).toString();
    update.rollingBack = record.value(QStringLiteral("state")).toString() == QLatin1String(kStateRollingBack);
    update.signalled = record.value(QStringLiteral("signalled")).toBool();
    for (const QJsonValue& item : record.value(QStringLiteral("programs")).toArray()) {
        const QJsonObject entry = item.toObject();
        const QString name = entry.value(QStringLiteral("name")).toString();
        // Only the two programs, by name: a record never names a path.
        if (knownProgram(name) && update.programs.size() < 2)
            update.programs.emplace_back(name, entry.value(QStringLiteral("kept")).toBool(true));
    }
    return update;
}

void clearUpdateInProgress() { ::unlink(QFile::encodeName(updateInProgressPath()).constData()); }

namespace {

// The rest of the way back once the previous programs are in place (also
// for a run that was ended after that): the previous agent restarted, and
// the verdict. Without the server no agent completes its start: the package
// stays held only when the previous agent does.
void finishRollback(const QString& version, const QString& sha256, const QString& reason, const HealthOptions& options)
{
    restartPreviousAgent();
    qWarning().noquote() << QStringLiteral("Fail on update agent: %1").arg(QLatin1String(installFailureText(InstallFailure::Start)));

    const FileIdentity previousAgent = identityOf(installedProgramPath(QString::fromLatin1(kAgentProgram)));
    if (previousAgentLogsIn(previousAgent, options)) {
        qWarning().noquote() << QStringLiteral("update rolled back %1: %2").arg(version, reason);
        if (!sha256.isEmpty() && !isRolledBack(version, sha256))
            recordRollback(version, reason, sha256);
    } else {
        if (!sha256.isEmpty())
            forgetRollback(version, sha256);
        qWarning().noquote()
            << QStringLiteral("The previous agent did not complete its start either within %1 s: version %2 is not "
                              "recorded as rolled back and is tried again")
                   .arg(secondsText(options.previousStartTimeout), version);
    }
    clearUpdateInProgress();
}

// Processes that still run an agent program that was replaced since (the
// release the way back took out, when the run that put the previous one
// back was ended before it could end them).
std::vector<pid_t> processesOfAReplacedAgent()
{
    const std::string deleted =
        QFile::encodeName(installedProgramPath(QString::fromLatin1(kAgentProgram))).toStdString() + " (deleted)";
    std::vector<pid_t> pids;
    for (const pid_t pid : otherProcesses())
        if (Common::HostFiles::readLink("/proc/" + std::to_string(pid) + "/exe") == deleted)
            pids.push_back(pid);
    return pids;
}

} // namespace

void rollBack(PreviousPrograms& previous, const FileIdentity& newAgent, const QString& version,
              const QString& sha256, const QString& reason, const HealthOptions& options, bool signalled)
{
    // A run ended from here on goes on with the way back.
    UpdateInProgress update;
    update.version = version;
    update.sha256 = sha256;
    update.rollingBack = true;
    update.signalled = signalled;
    update.programs = previous.keptPrograms();
    recordUpdateInProgress(update);
    // Held before anything is put back: a run ended on the way back leaves
    // the package held, and the next run finishes the way back instead of
    // installing it once more. A package nobody recorded (its run was ended
    // before it could say) is not held: an entry without a digest would hold
    // every package of the version.
    if (!sha256.isEmpty() && !isRolledBack(version, sha256))
        recordRollback(version, reason, sha256);

    qWarning().noquote() << QStringLiteral("The new agent %1 did not come up (%2): the previous programs are put back")
                                .arg(version, reason);
    const bool restored = previous.restore();
    // Before the previous agent starts: it posts the pending signals once
    // its start completed.
    if (!signalled) {
        leaveRollbackSignal(version);
        update.signalled = true;
        recordUpdateInProgress(update);
    }
    endProcessesOf(newAgent, options);
    if (!restored)
        qWarning() << "Not every previous program could be put back";
    finishRollback(version, sha256, reason, options);
}

InterruptedUpdate finishInterruptedUpdate()
{
    const std::optional<UpdateInProgress> record = updateInProgress();
    const QString agentTarget = installedProgramPath(QString::fromLatin1(kAgentProgram));
    PreviousPrograms previous;
    if (record) {
        for (const auto& [name, kept] : record->programs)
            previous.adopt(installedProgramPath(name), kept);
    } else {
        for (const char* name : {kAgentProgram, kPatcherProgram})
            previous.adopt(installedProgramPath(QString::fromLatin1(name)));
    }
    if (previous.empty()) {
        if (record && record->rollingBack) {
            // Ended on the way back once the previous programs were in
            // place: the way back is finished, not undone.
            qWarning().noquote()
                << QStringLiteral("The rollback of version %1 was interrupted: it is finished now").arg(record->version);
            if (!record->signalled) {
                leaveRollbackSignal(record->version);
                UpdateInProgress update = *record;
                update.signalled = true;
                recordUpdateInProgress(update);
            }
            const HealthOptions options = healthOptions();
            endProcesses(processesOfAReplacedAgent(), options);
            finishRollback(record->version, record->sha256, QStringLiteral("the rollback was interrupted"), options);
            return InterruptedUpdate::RolledBack;
        }
        if (record) {
            // The run ended after the kept programs went: the update stayed.
            qInfo() << "The update to" << record->version << "was finished by the run that made it";
            clearUpdateInProgress();
        }
        return InterruptedUpdate::None;
    }

    const FileIdentity installed = identityOf(agentTarget);
    const FileIdentity kept = identityOf(agentTarget + QLatin1String(kPreviousSuffix));
    const std::vector<pid_t> previousRunning = processesRunning(kept);
    if (!record) {
        // Ended before the restart: the previous agent still runs (or the
        // agent was never replaced), and no release was tried.
        const bool sameFile = kept.valid && installed.valid && kept.device == installed.device && kept.inode == installed.inode;
        if (sameFile || !previousRunning.empty() || !kept.valid) {
            qWarning() << "An update was interrupted before the agent was restarted: the previous programs are put back";
            if (!previous.restore())
                qWarning() << "Not every previous program could be put back";
            return InterruptedUpdate::Restored;
        }
    }

    const QString version =
        record && !record->version.isEmpty() ? record->version : installedProgramVersion(QString::fromLatin1(kAgentProgram));
    const QString sha256 = record ? record->sha256 : QString();
    const HealthOptions options = healthOptions();
    if (record && record->rollingBack) {
        qWarning().noquote() << QStringLiteral("The rollback of version %1 was interrupted: it is finished now").arg(version);
        rollBack(previous, installed, version, sha256, QStringLiteral("the rollback was interrupted"), options,
                 record->signalled);
        return InterruptedUpdate::RolledBack;
    }
    qWarning().noquote() << QStringLiteral("An update to version %1 was interrupted while the new agent was watched: "
                                           "it is watched now")
                                .arg(version);
    // Processes of the previous program still running were never ended.
    std::vector<pid_t> ended;
    for (const pid_t pid : previousRunning)
        if (sendProcessSignal(pid, SIGTERM) == 0)
            ended.push_back(pid);
    const HealthResult health = watchRestartedAgent(installed, ended, options);
    if (health.healthy) {
        previous.discard();
        clearUpdateInProgress();
        forgetRollback(version);
        return InterruptedUpdate::Kept;
    }
    rollBack(previous, installed, version, sha256, health.reason, options);
    return InterruptedUpdate::RolledBack;
}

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
