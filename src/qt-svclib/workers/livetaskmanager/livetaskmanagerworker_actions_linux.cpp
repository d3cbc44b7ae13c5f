// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker_p.h"

#include "base/host_files.h"
#include "qt-shared/utils.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <sys/resource.h>
#include <unistd.h>

// ---- actions -----------------------------------------------------------------------

namespace {

constexpr int kCommandTimeoutMs = 5000;
const char* const kAgentUnit = "corvanta-agent.service";

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

std::int64_t pidMax()
{
    const auto text = Corvanta::Common::HostFiles::read("/proc/sys/kernel/pid_max", 64);
    bool ok = false;
    const std::int64_t n = text ? QString::fromStdString(*text).trimmed().toLongLong(&ok) : 0;
    return ok && n > 0 ? n : 4194304; // the kernel's upper limit
}

// (pid, parent pid) of every process in /proc.
std::vector<std::pair<std::int32_t, std::int32_t>> processTable()
{
    std::vector<std::pair<std::int32_t, std::int32_t>> table;
    for (const std::string& entry : Corvanta::Common::HostFiles::list("/proc")) {
        bool ok = false;
        const int pid = QString::fromStdString(entry).toInt(&ok);
        if (!ok || pid <= 0)
            continue;
        const auto stat = Corvanta::Common::HostFiles::read("/proc/" + entry + "/stat", 4096);
        if (!stat)
            continue;
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const std::size_t close = stat->rfind(')');
        if (close == std::string::npos)
            continue;
        const QStringList fields = QString::fromStdString(stat->substr(close + 1)).split(' ', Qt::SkipEmptyParts);
        if (fields.size() < 2)
            continue;
        table.emplace_back(pid, fields.at(1).toInt());
    }
    return table;
}

QByteArray systemctl(const QStringList& arguments, bool* failed)
{
    return Utils::runCommand(QStringLiteral("systemctl"), arguments, kCommandTimeoutMs, nullptr, true, failed);
}

// "systemctl <verb> -- <unit>": the "--" keeps the unit from reading as an option.
QByteArray unitCommand(const QString& verb, const QString& unit, bool* failed)
{
    return systemctl({verb, QStringLiteral("--"), unit}, failed);
}

} // namespace

QString LiveTaskManagerWorkerPrivate::unitName(const QString& name)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9:_.@-]+$"));
    if (name.isEmpty() || name.startsWith(QLatin1Char('-')) || !allowed.match(name).hasMatch())
        return {};
    static const char* const suffixes[] = {".service", ".socket", ".target", ".timer",  ".mount", ".automount",
                                           ".path",    ".slice",  ".scope",  ".device", ".swap"};
    QString unit = name;
    bool hasSuffix = false;
    for (const char* suffix : suffixes)
        hasSuffix = hasSuffix || unit.endsWith(QLatin1String(suffix));
    if (!hasSuffix)
        unit += QStringLiteral(".service");
    if (unit == QLatin1String(kAgentUnit))
        return {};
    return unit;
}

std::vector<std::int32_t>
LiveTaskManagerWorkerPrivate::descendantsOf(std::int32_t root,
                                            const std::vector<std::pair<std::int32_t, std::int32_t>>& table)
{
    std::multimap<std::int32_t, std::int32_t> children;
    for (const auto& [pid, parent] : table)
        if (pid != parent)
            children.emplace(parent, pid);
    // Depth-first, each child's own descendants before the child.
    std::vector<std::int32_t> out;
    std::set<std::int32_t> seen{root};
    std::function<void(std::int32_t)> walk = [&](std::int32_t pid) {
        const auto range = children.equal_range(pid);
        for (auto it = range.first; it != range.second; ++it) {
            if (!seen.insert(it->second).second)
                continue;
            walk(it->second);
            out.push_back(it->second);
        }
    };
    walk(root);
    return out;
}

bool LiveTaskManagerWorkerPrivate::validProcess(std::int64_t pid, const QString& name, QString& error) const
{
    if (pid <= 1 || pid > pidMax() || pid == static_cast<std::int64_t>(::getpid())) {
        error = QStringLiteral("Invalid process id");
        return false;
    }
    const auto comm = Corvanta::Common::HostFiles::read("/proc/" + std::to_string(pid) + "/comm", 256);
    if (!comm) {
        error = errnoText(ESRCH);
        return false;
    }
    QString actual = QString::fromStdString(*comm);
    if (actual.endsWith(QLatin1Char('\n')))
        actual.chop(1);
    // The kernel keeps at most 15 bytes of the name.
    const bool same = actual == name || (actual.toUtf8().size() == 15 && name.toUtf8().startsWith(actual.toUtf8()));
    if (!same) {
        error = QStringLiteral("Process name does not match");
        VRLOG_WARN("Terminate process result: PID {} is '{}', not '{}'", pid, actual, name);
        return false;
    }
    return true;
}

bool LiveTaskManagerWorkerPrivate::terminateProcess(std::uint32_t pid, const QString& name, QString& error)
{
    if (!validProcess(pid, name, error))
        return false;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        error = errnoText(errno);
        VRLOG_WARN("Terminate process result: {}", error);
        return false;
    }
    return true;
}

bool LiveTaskManagerWorkerPrivate::terminateProcessTree(std::int32_t pid, const QString& name, QString& error)
{
    if (!validProcess(pid, name, error))
        return false;
    const std::vector<std::int32_t> descendants = descendantsOf(pid, processTable());
    for (std::int32_t child : descendants) {
        // A descendant that ended meanwhile is already where we want it.
        if (::kill(static_cast<pid_t>(child), SIGKILL) != 0 && errno != ESRCH) {
            error = errnoText(errno);
            VRLOG_WARN("Terminate process result: child {}: {}", child, error);
            return false;
        }
    }
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        error = errnoText(errno);
        VRLOG_WARN("Terminate process result: {}", error);
        return false;
    }
    return true;
}

bool LiveTaskManagerWorkerPrivate::setProcessPriority(int pid, const QString& priority, QString& error)
{
    // 0 would be the agent itself.
    if (pid <= 0) {
        error = errnoText(ESRCH);
        return false;
    }
    int value = priority.toInt();
    value = std::max(-20, std::min(19, value));
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), value) != 0) {
        error = errnoText(errno);
        return false;
    }
    return true;
}

bool LiveTaskManagerWorkerPrivate::checkStartedService(const QString& name)
{
    const QString unit = unitName(name);
    if (unit.isEmpty())
        return false;
    bool failed = false;
    const QList<QByteArray> lines = unitCommand(QStringLiteral("status"), unit, &failed).split('\n');
    VRLOG_DEBUG("checkStartService out: {}", lines.join(" | ").toStdString());
    bool started = false;
    for (const QByteArray& line : lines) {
        if (!line.contains("Active:"))
            continue;
        VRLOG_DEBUG("Line with started info: {}", line.toStdString());
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.size() > 1 && words.at(1).contains("active") && !words.at(1).contains("inactive"))
            started = true;
    }
    return started;
}

namespace {

bool refuseUnit(const QString& name, QString& unit, QString& error)
{
    unit = LiveTaskManagerWorkerPrivate::unitName(name);
    if (!unit.isEmpty())
        return false;
    error = QStringLiteral("Invalid service name");
    VRLOG_WARN("Service name refused: {}", name);
    return true;
}

struct UnitRun {
    QString unit;
    QByteArray out;
    bool failed = false;
};

// Runs "systemctl <verb>" on the service; nothing runs for a refused name.
std::optional<UnitRun> runOnService(const QString& verb, const QString& name, QString& error)
{
    UnitRun run;
    if (refuseUnit(name, run.unit, error))
        return std::nullopt;
    run.out = unitCommand(verb, run.unit, &run.failed);
    return run;
}

} // namespace

bool LiveTaskManagerWorkerPrivate::startService(const QString& name, QString& error)
{
    const std::optional<UnitRun> run = runOnService(QStringLiteral("start"), name, error);
    if (!run)
        return false;
    if (run->failed || !checkStartedService(run->unit)) {
        VRLOG_WARN("Start Service process result: {}", run->out.toStdString());
        return false;
    }
    return true;
}

bool LiveTaskManagerWorkerPrivate::stopService(const QString& name, QString& error)
{
    const std::optional<UnitRun> run = runOnService(QStringLiteral("stop"), name, error);
    if (!run)
        return false;
    if (run->failed || checkStartedService(run->unit)) {
        VRLOG_WARN("Service {} not stopped!", run->unit);
        VRLOG_WARN("Stop Service process result: {}", run->out.toStdString());
        return false;
    }
    return true;
}

bool LiveTaskManagerWorkerPrivate::restartService(const QString& name, QString& error)
{
    const std::optional<UnitRun> run = runOnService(QStringLiteral("restart"), name, error);
    if (!run)
        return false;
    VRLOG_DEBUG("restartService out: {}", run->out.toStdString());
    if (run->failed || !checkStartedService(run->unit)) {
        VRLOG_WARN("Service {} not started!", run->unit);
        return false;
    }
    return true;
}

bool LiveTaskManagerWorkerPrivate::changeServiceStart(const QString& name, QString& error, const QString& startType)
{
    VRLOG_DEBUG("changeServiceStart");
    QString unit;
    if (refuseUnit(name, unit, error))
        return false;
    QString word;
    switch (startType.toInt()) {
    case 0: // Disabled
    case 2: // Manual
        word = QStringLiteral("disable");
        break;
    case 1: // Enabled
    case 3: // Auto
    case 4: // AutoDelayed
        word = QStringLiteral("enable");
        break;
    default:
        error = QStringLiteral("Unknown start type");
        return false;
    }
    bool failed = false;
    const QByteArray out = unitCommand(word, unit, &failed);
    VRLOG_DEBUG("Executing result: {}", out.toStdString());
    bool checkFailed = false;
    const QByteArray check = unitCommand(QStringLiteral("is-enabled"), unit, &checkFailed);
    VRLOG_DEBUG("Check executing change service start command: {}", check.toStdString());
    const QByteArray piece = check.split('\t').value(0);
    const bool matches = word == QLatin1String("enable") ? piece.contains("enabled") : piece.contains("disabled");
    if (!failed && matches) {
        VRLOG_DEBUG("start_type_cmd: {}, result_lines: {}", word, piece.toStdString());
        return true;
    }
    error = QString::fromUtf8(piece.left(piece.indexOf('\0') < 0 ? piece.size() : piece.indexOf('\0')));
    if (error.isEmpty() && failed)
        error = QString::fromUtf8(out.trimmed());
    VRLOG_WARN("changeServiceStart result: {}", check.toStdString());
    return false;
}
