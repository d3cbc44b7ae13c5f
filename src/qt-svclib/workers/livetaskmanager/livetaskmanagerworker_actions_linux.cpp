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

std::uint64_t LiveTaskManagerWorkerPrivate::ticksSinceBoot()
{
    const auto text = Corvanta::Common::HostFiles::read("/proc/uptime", 128);
    if (!text)
        return 0;
    bool ok = false;
    const double seconds = QString::fromStdString(*text).section(QLatin1Char(' '), 0, 0).toDouble(&ok);
    const long hz = ::sysconf(_SC_CLK_TCK);
    return ok && seconds > 0 && hz > 0 ? static_cast<std::uint64_t>(seconds * static_cast<double>(hz)) : 0;
}

std::optional<LiveTaskManagerWorkerPrivate::ListedProcess> LiveTaskManagerWorkerPrivate::listed(std::int64_t pid) const
{
    const auto it = listedNames_.constFind(static_cast<std::int32_t>(pid));
    if (it == listedNames_.constEnd() || listedAtTicks_ == 0)
        return std::nullopt;
    return ListedProcess{it.value(), listedAtTicks_};
}

QString LiveTaskManagerWorkerPrivate::refusal(const QString& name, const ProcessFacts& facts,
                                              const std::optional<ListedProcess>& listed)
{
    if (listed && facts.startTicks > listed->listedAtTicks)
        return QStringLiteral("The process started after the process list was read: its PID now names another process");
    QStringList names;
    if (listed)
        names << listed->name;
    names << facts.commandName;
    const int slash = facts.commandName.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        names << facts.commandName.mid(slash + 1);
    names << facts.kernelName;
    for (const QString& known : names)
        if (!known.isEmpty() && known == name)
            return QString();
    // The kernel keeps at most 15 bytes of the name.
    const QByteArray kernel = facts.kernelName.toUtf8();
    if (kernel.size() == 15 && name.toUtf8().startsWith(kernel))
        return QString();
    names.removeAll(QString());
    names.removeDuplicates();
    return QStringLiteral("Process name does not match: the process is %1").arg(names.join(QStringLiteral(", ")));
}

bool LiveTaskManagerWorkerPrivate::validProcess(std::int64_t pid, const QString& name, QString& error) const
{
    if (pid <= 1 || pid > pidMax() || pid == static_cast<std::int64_t>(::getpid())) {
        error = QStringLiteral("Invalid process id");
        return false;
    }
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto stat = Corvanta::Common::HostFiles::read(dir + "/stat", 4096);
    const auto comm = Corvanta::Common::HostFiles::read(dir + "/comm", 256);
    if (!stat || !comm) {
        error = errnoText(ESRCH);
        return false;
    }
    ProcessFacts facts;
    facts.kernelName = QString::fromStdString(*comm);
    if (facts.kernelName.endsWith(QLatin1Char('\n')))
        facts.kernelName.chop(1);
    // "pid (comm) state ..." with the start time as the 22nd field.
    const std::size_t close = stat->rfind(')');
    if (close != std::string::npos) {
        const QStringList fields = QString::fromStdString(stat->substr(close + 1)).split(' ', Qt::SkipEmptyParts);
        if (fields.size() > 19)
            facts.startTicks = fields.at(19).toULongLong();
    }
    // The first argument up to its first blank: what the process list shows.
    const auto cmdline = Corvanta::Common::HostFiles::read(dir + "/cmdline", 4096);
    if (cmdline) {
        const std::string first = cmdline->substr(0, cmdline->find('\0'));
        facts.commandName = QString::fromStdString(first).section(QLatin1Char(' '), 0, 0);
    }
    error = refusal(name, facts, listed(pid));
    if (!error.isEmpty()) {
        VRLOG_WARN("Process {} ('{}') refused: {}", pid, name, error);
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

bool LiveTaskManagerWorkerPrivate::setProcessPriority(int pid, const QString& priority, const QString& name,
                                                      QString& error)
{
    // 0 would be the agent itself.
    if (pid <= 0) {
        error = errnoText(ESRCH);
        return false;
    }
    if (!validProcess(pid, name, error))
        return false;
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
