// corvanta-collect: the Linux collectors on this machine, outside the agent.
//
//   corvanta-collect [--source commands|direct] [--cycles N] [--interval S] [--processes] [--dataset NAME]
//   corvanta-collect --bench N [--source commands|direct]
//   corvanta-collect --compare
//
// Sets the process globals as the agent does (root when USER is "root"; data
// under CORVANTA_ROOT when set), runs the required-utilities check, then per
// cycle a static pass, the local-account check and a performance pass with
// the real command runner, and
// prints {"static": ..., "performance": ..., "activities": [...]} for the last
// cycle. Every performance document counts as accepted by the server.
// --processes adds the running-process rows to every performance pass;
// --dataset runs that one collector into the static document instead.
// --source chooses where the collectors read (direct: /proc, /sys and the
// other kernel files; commands: the tools; direct by default).
//
// --bench N runs one cycle to warm up, then N cycles as the agent runs them
// (static pass, account check, software-inventory scan, performance pass,
// agent statistics, running-process rows), and prints
// {"source","cycles","processesPerCycle","commandsPerCycle","wallMsPerCycle","cpuMsPerCycle","peakRssKb"}:
// processes are every process this program or any of its descendants started
// (the kernel's process events; root only, else -1), commands the programs
// the collectors ran through the command runner; processor time of this
// process and its children. Resident sizes after the 10th and the last cycle
// go to standard error.
//
// --compare collects both documents with each source at one moment and
// prints the differences: inventory data sets must be equal; performance
// data sets must have the same rows and fields, numbers within 5 % (percent
// figures within 5 points). Rows of processes that started or ended during
// the comparison or are younger than a minute are left out, and the work-queue
// part of a kernel worker's name is not compared. Exits 1 when a difference remains.

#include "agent-common/globals.h"
#include "base/root_paths.h"
#include "logging/vr_logger.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/monitoring_host.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"
#include "agent-common/process/counting_command_runner.h"
#include "qt-svclib/monitors/softwareinventorymonitor.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/direct_readers.h"

#include "process_events.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace {

class CollectHost final : public IMonitoringHost {
public:
    bool check() override { return true; }
    void addQueuedActivity(const QString& activityType, const QString& activityStatus, const QString& message,
                           const QString& severity, const QJsonObject& data) override
    {
        activities.append(QJsonObject{{QStringLiteral("activityTime"),
                                       Utils::dateTimeToJson(Utils::currentDateTimeUtc(), false, true)},
                                      {QStringLiteral("severity"), severity},
                                      {QStringLiteral("activityType"), activityType},
                                      {QStringLiteral("activityStatus"), activityStatus},
                                      {QStringLiteral("message"), message},
                                      {QStringLiteral("data"), data}});
    }
    QJsonDocument lastDocument() const override { return lastStatic; }
    QJsonDocument lastAcceptedPerformanceDocument() const override { return lastPerformance; }
    void setRunningProcesses(const QJsonArray& rows) override { runningProcesses = rows; }

    QJsonArray activities;
    QJsonDocument lastStatic;
    QJsonDocument lastPerformance;
    QJsonArray runningProcesses;
};

using Collector = std::function<void(MonitoringWorkerPrivate&, QJsonDocument&, const QDateTime&)>;

const std::map<QString, Collector>& collectors()
{
    static const std::map<QString, Collector> table = {
        {QStringLiteral("os"), [](auto& p, auto& d, const auto& t) { p.collectOsData(d, t); }},
        {QStringLiteral("computerSystem"), [](auto& p, auto& d, const auto& t) { p.collectComputerSystemData(d, t); }},
        {QStringLiteral("processor"), [](auto& p, auto& d, const auto& t) { p.collectProcessorData(d, t); }},
        {QStringLiteral("memory"), [](auto& p, auto& d, const auto& t) { p.collectMemoryData(d, t); }},
        {QStringLiteral("memoryPerformance"), [](auto& p, auto& d, const auto& t) { p.collectMemoryPerfStatsData(d, t); }},
        {QStringLiteral("processorCore"),
         [](auto& p, auto& d, const auto& t) { p.collectProcessorCorePerfStatsData(d, t); }},
        {QStringLiteral("diskDrive"), [](auto& p, auto& d, const auto& t) { p.collectDiskDriveData(d, t); }},
        {QStringLiteral("diskPartition"), [](auto& p, auto& d, const auto& t) { p.collectDiskPartitionData(d, t); }},
        {QStringLiteral("diskVolume"), [](auto& p, auto& d, const auto& t) { p.collectDiskVolumeData(d, t); }},
        {QStringLiteral("cdrom"), [](auto& p, auto& d, const auto& t) { p.collectCdromData(d, t); }},
        {QStringLiteral("networkInterface"),
         [](auto& p, auto& d, const auto& t) { p.collectNetworkInterfaceData(d, t); }},
        {QStringLiteral("linuxDaemon"), [](auto& p, auto& d, const auto& t) { p.collectServiceData(d, t, true, false); }},
        {QStringLiteral("loggedOnUser"), [](auto& p, auto& d, const auto& t) { p.collectLoggedOnUserData(d, t, true); }},
        {QStringLiteral("portStatus"), [](auto& p, auto& d, const auto& t) { p.collectPortStatusData(d, t); }},
        {QStringLiteral("linuxRunningProcess"),
         [](auto& p, auto& d, const auto& t) { p.collectRunningProcessPerfStatsData(d, t, 10, true, false); }},
    };
    return table;
}

int usage()
{
    std::fprintf(stderr, "usage: corvanta-collect [--source commands|direct] [--cycles N] [--interval S] [--processes] "
                         "[--dataset NAME]\n"
                         "       corvanta-collect --bench N [--source commands|direct]\n"
                         "       corvanta-collect --compare\n"
                         "data sets:");
    for (const auto& entry : collectors())
        std::fprintf(stderr, " %s", entry.first.toUtf8().constData());
    std::fprintf(stderr, "\n");
    return 2;
}

void startLogging()
{
    std::string logs;
    if (!Corvanta::Common::installRoot().empty()) {
        logs = Corvanta::Common::programDataDir() + "/logs";
    } else {
        char pattern[] = "/tmp/corvanta-collect-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return;
        logs = pattern;
    }
    QDir().mkpath(QString::fromStdString(logs));
    AgentLogger::instance().init(logs, "corvanta-collect", false, "collect", 0, true, 10000000, 3, 100000000,
                                 AgentLogger::TimeOfDay, AgentLogger::SingleFile, false);
}

// Processor time of this process and its ended children, in milliseconds.
double processorMs(std::initializer_list<int> whose = {RUSAGE_SELF, RUSAGE_CHILDREN})
{
    double total = 0;
    for (int who : whose) {
        struct rusage usage {};
        if (::getrusage(who, &usage) == 0)
            total += usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
                     usage.ru_stime.tv_usec / 1000.0;
    }
    return total;
}

long fieldKb(const char* field)
{
    const std::optional<QString> status = Corvanta::Collectors::readHostFile("/proc/self/status");
    for (const QString& line : status.value_or(QString()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String(field)))
            return line.mid(static_cast<int>(std::strlen(field))).trimmed().split(QLatin1Char(' ')).first().toLong();
    }
    return 0;
}

// One cycle of the agent's collection as the monitoring worker runs it.
void benchCycle(MonitoringWorkerPrivate& platform, CollectHost& host, SoftwareInventoryMonitor& inventory)
{
    const QDateTime monTime = Utils::currentDateTimeUtc();
    QJsonDocument staticDocument = MonitoringDocumentHelpers::emptyDocument();
    platform.collectStaticData(staticDocument, monTime);
    platform.checkLocalUserChanges();
    inventory.scan();
    host.lastStatic = staticDocument;
    QJsonDocument performanceDocument = MonitoringDocumentHelpers::emptyDocument();
    platform.collectPerformanceData(performanceDocument, monTime);
    QMap<QString, std::uint64_t> stats;
    platform.collectAgentStats(stats, false);
    platform.collectRunningProcessPerfStatsData(performanceDocument, monTime, 10, true, false);
    host.lastPerformance = performanceDocument;
}

int runBench(int cycles, const QString& sourceName)
{
    auto counter = std::make_shared<Corvanta::Common::CountingCommandRunner>();
    Corvanta::Common::ScopedCommandRunner scoped(counter);
    QTemporaryDir inventoryDir;
    CollectHost host;
    MonitoringWorkerPrivate platform(&host);
    SoftwareInventoryMonitor inventory(inventoryDir.path().toStdString());
    platform.checkRequiredUtilities();
    // Every process started by this process or its descendants: a tool that
    // starts others (`service` runs every init script) counts them all.
    Corvanta::Tools::ProcessEvents descendants;
    descendants.watch(::getpid());
    benchCycle(platform, host, inventory); // warm-up: first answers, caches
    counter->reset();
    descendants.reset();
    const double cpuStart = processorMs();
    const double childrenStart = processorMs({RUSAGE_CHILDREN});
    const auto wallStart = std::chrono::steady_clock::now();
    long rssAfter10 = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        benchCycle(platform, host, inventory);
        if (cycle == 10)
            rssAfter10 = fieldKb("VmRSS:");
    }
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpuMs = processorMs() - cpuStart;
    const QJsonObject out{{QStringLiteral("source"), sourceName},
                          {QStringLiteral("cycles"), cycles},
                          {QStringLiteral("processesPerCycle"),
                           descendants.available() ? static_cast<double>(descendants.started()) / cycles : -1.0},
                          {QStringLiteral("commandsPerCycle"), static_cast<double>(counter->count()) / cycles},
                          {QStringLiteral("wallMsPerCycle"), std::round(wallMs / cycles * 10) / 10},
                          {QStringLiteral("cpuMsPerCycle"), std::round(cpuMs / cycles * 10) / 10},
                          {QStringLiteral("peakRssKb"), static_cast<double>(fieldKb("VmHWM:"))}};
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    const double childrenMs = processorMs({RUSAGE_CHILDREN}) - childrenStart;
    if (!descendants.available())
        std::fprintf(stderr, "processes: the kernel's process events need root; only the commands are counted\n");
    else if (descendants.lost())
        std::fprintf(stderr, "processes: the kernel dropped process events; the count is a lower bound\n");
    std::fprintf(stderr, "cpuMs per cycle: %.1f own, %.1f in the tools\n", (cpuMs - childrenMs) / cycles,
                 childrenMs / cycles);
    std::fprintf(stderr, "rssKb after cycle 10: %ld, after cycle %d: %ld\n", rssAfter10, cycles, fieldKb("VmRSS:"));
    QMap<QString, int> perCommand;
    for (const QString& command : counter->commands())
        ++perCommand[command];
    for (auto it = perCommand.cbegin(); it != perCommand.cend(); ++it)
        std::fprintf(stderr, "  %.2f x %s\n", static_cast<double>(it.value()) / cycles, qUtf8Printable(it.key()));
    return 0;
}

// --- Comparison of the two sources -------------------------------------------------

QMap<QString, QJsonObject> datasets(const QJsonDocument& document)
{
    QMap<QString, QJsonObject> sets;
    const QJsonArray nodes = document.object().value(QStringLiteral("nodes")).toArray();
    for (const QJsonValue& set : nodes.first().toObject().value(QStringLiteral("datasets")).toArray())
        sets.insert(set.toObject().value(QStringLiteral("dataspecName")).toString(), set.toObject());
    return sets;
}

QJsonArray rowsOf(const QJsonObject& set)
{
    QJsonArray rows;
    for (const QJsonValue& point : set.value(QStringLiteral("datapoints")).toArray()) {
        const QJsonValue data = point.toObject().value(QStringLiteral("data"));
        if (data.isArray()) {
            for (const QJsonValue& row : data.toArray())
                rows.append(row);
        } else if (data.isObject()) {
            rows.append(data);
        }
    }
    return rows;
}

std::optional<double> number(const QJsonValue& value)
{
    if (value.isDouble())
        return value.toDouble();
    bool ok = false;
    const double n = value.toString().toDouble(&ok);
    return ok ? std::optional<double>(n) : std::nullopt;
}

bool closeEnough(const QString& field, const QJsonValue& a, const QJsonValue& b)
{
    if (a == b)
        return true;
    const auto x = number(a);
    const auto y = number(b);
    if (!x || !y)
        return false;
    if (field.contains(QLatin1String("ercent")) || field.contains(QLatin1String("utilization")))
        return std::fabs(*x - *y) <= 5.0;
    return std::fabs(*x - *y) <= std::max(1.0, 0.05 * std::max(std::fabs(*x), std::fabs(*y)));
}

QString rowKey(const QJsonObject& row, int index)
{
    for (const char* key : {"processId", "interfaceIndex", "name", "deviceId", "tag", "portNo"}) {
        if (row.contains(QLatin1String(key)))
            return QLatin1String(key) + QLatin1Char('=') + row.value(QLatin1String(key)).toVariant().toString() +
                   (QLatin1String(key) == QLatin1String("portNo")
                        ? QLatin1Char('/') + row.value(QStringLiteral("protocol")).toString() + QLatin1Char('/') +
                              row.value(QStringLiteral("service")).toString()
                        : QString());
    }
    return QString::number(index);
}

int compareDocuments(const QJsonDocument& reference, const QJsonDocument& direct, bool volatileAllowed,
                     const QSet<QString>& transientPids, QStringList& differences)
{
    const QMap<QString, QJsonObject> left = datasets(reference);
    const QMap<QString, QJsonObject> right = datasets(direct);
    int compared = 0;
    QSet<QString> names;
    for (const QString& name : left.keys())
        names.insert(name);
    for (const QString& name : right.keys())
        names.insert(name);
    for (const QString& name : names) {
        if (!left.contains(name) || !right.contains(name)) {
            differences.append(QStringLiteral("%1: only in the %2 source").arg(name, left.contains(name) ? "commands" : "direct"));
            continue;
        }
        QMap<QString, QJsonObject> a;
        QMap<QString, QJsonObject> b;
        const QJsonArray rowsA = rowsOf(left.value(name));
        const QJsonArray rowsB = rowsOf(right.value(name));
        for (int i = 0; i < rowsA.size(); ++i)
            a.insert(rowKey(rowsA.at(i).toObject(), i), rowsA.at(i).toObject());
        for (int i = 0; i < rowsB.size(); ++i)
            b.insert(rowKey(rowsB.at(i).toObject(), i), rowsB.at(i).toObject());
        QSet<QString> keys;
        for (const QString& key : a.keys())
            keys.insert(key);
        for (const QString& key : b.keys())
            keys.insert(key);
        for (const QString& key : keys) {
            const QJsonObject row = a.contains(key) ? a.value(key) : b.value(key);
            if (row.contains(QStringLiteral("processId")) &&
                transientPids.contains(row.value(QStringLiteral("processId")).toString()))
                continue;
            if (!a.contains(key) || !b.contains(key)) {
                differences.append(QStringLiteral("%1 %2: only in the %3 source")
                                       .arg(name, key, a.contains(key) ? "commands" : "direct"));
                continue;
            }
            const QJsonObject x = a.value(key);
            const QJsonObject y = b.value(key);
            ++compared;
            const QStringList xKeys = x.keys();
            const QStringList yKeys = y.keys();
            if (xKeys != yKeys) {
                differences.append(QStringLiteral("%1 %2: fields differ").arg(name, key));
                continue;
            }
            for (const QString& field : xKeys) {
                // A kernel worker's name carries its current work queue.
                if (field == QLatin1String("processName") &&
                    x.value(QStringLiteral("executablePath")).toString() == QLatin1String("[*]") &&
                    x.value(field).toString().section(QLatin1Char('-'), 0, 0) ==
                        y.value(field).toString().section(QLatin1Char('-'), 0, 0))
                    continue;
                const bool same = volatileAllowed ? closeEnough(field, x.value(field), y.value(field))
                                                  : x.value(field) == y.value(field);
                if (!same)
                    differences.append(QStringLiteral("%1 %2 %3: %4 / %5")
                                           .arg(name, key, field, x.value(field).toVariant().toString(),
                                                y.value(field).toVariant().toString()));
            }
        }
    }
    return compared;
}

int runCompare()
{
    using Corvanta::Collectors::CollectionSource;
    using Corvanta::Collectors::setCollectionSource;
    QSet<QString> before;
    for (qint64 pid : Corvanta::Collectors::processIds())
        before.insert(QString::number(pid));

    CollectHost commandHost;
    CollectHost directHost;
    MonitoringWorkerPrivate commands(&commandHost);
    MonitoringWorkerPrivate direct(&directHost);
    const QDateTime monTime = Utils::currentDateTimeUtc();
    QJsonDocument staticCommands = MonitoringDocumentHelpers::emptyDocument();
    QJsonDocument staticDirect = MonitoringDocumentHelpers::emptyDocument();
    QJsonDocument perfCommands = MonitoringDocumentHelpers::emptyDocument();
    QJsonDocument perfDirect = MonitoringDocumentHelpers::emptyDocument();

    // Each data set is read by both sources one right after the other.
    const auto both = [&](const std::function<void(MonitoringWorkerPrivate&, QJsonDocument&)>& step, QJsonDocument& left,
                          QJsonDocument& right) {
        setCollectionSource(CollectionSource::Commands);
        step(commands, left);
        setCollectionSource(CollectionSource::Direct);
        step(direct, right);
    };
    both([](MonitoringWorkerPrivate& p, QJsonDocument&) { p.checkRequiredUtilities(); }, staticCommands, staticDirect);
    both([](MonitoringWorkerPrivate& p, QJsonDocument&) {
        p.seedLsblkArguments();
        p.probeUtilities();
    }, staticCommands, staticDirect);
    for (const char* name : {"os", "computerSystem", "processor", "memory", "diskDrive", "diskPartition", "diskVolume",
                             "cdrom", "networkInterface", "linuxDaemon", "loggedOnUser", "portStatus"}) {
        const Collector& collect = collectors().at(QLatin1String(name));
        both([&](MonitoringWorkerPrivate& p, QJsonDocument& d) { collect(p, d, monTime); }, staticCommands, staticDirect);
    }
    commandHost.lastStatic = staticCommands;
    directHost.lastStatic = staticDirect;
    both([&](MonitoringWorkerPrivate& p, QJsonDocument& d) { p.collectMemoryPerfStatsData(d, monTime); }, perfCommands,
         perfDirect);
    both([&](MonitoringWorkerPrivate& p, QJsonDocument& d) { p.collectDiskVolumePerfStatsData(d, monTime); },
         perfCommands, perfDirect);
    both([&](MonitoringWorkerPrivate& p, QJsonDocument& d) { p.collectNetworkInterfacePerfStatsData(d, monTime); },
         perfCommands, perfDirect);
    // The direct interval starts as top starts its own three seconds.
    direct.sampleProcessorTimes();
    both([&](MonitoringWorkerPrivate& p, QJsonDocument& d) { p.collectProcessorCorePerfStatsData(d, monTime); },
         perfCommands, perfDirect);
    both([&](MonitoringWorkerPrivate& p, QJsonDocument& d) {
        p.collectRunningProcessPerfStatsData(d, monTime, 10, true, true);
    }, perfCommands, perfDirect);

    // Processes that were not there all along (the tools themselves among them).
    QSet<QString> after;
    for (qint64 pid : Corvanta::Collectors::processIds())
        after.insert(QString::number(pid));
    QSet<QString> transient = before;
    transient.unite(after);
    transient.subtract(QSet<QString>(before).intersect(after));
    // Processes younger than a minute: ps's figures over their life move
    // by the second.
    const Corvanta::Collectors::ProcessTable table = Corvanta::Collectors::readProcessTable();
    for (const Corvanta::Collectors::ProcessFacts& p : table.processes) {
        if (table.uptimeSeconds - static_cast<double>(p.startTicks) / table.ticksPerSecond < 60.0)
            transient.insert(QString::number(p.pid));
    }
    for (const QJsonDocument* doc : {&perfCommands, &perfDirect}) {
        for (const QJsonValue& row : rowsOf(datasets(*doc).value(QStringLiteral("linuxRunningProcess")))) {
            const QString pid = row.toObject().value(QStringLiteral("processId")).toString();
            if (!before.contains(pid) || !after.contains(pid))
                transient.insert(pid);
        }
    }

    QStringList differences;
    const int inventoryRows = compareDocuments(staticCommands, staticDirect, false, transient, differences);
    const int performanceRows = compareDocuments(perfCommands, perfDirect, true, transient, differences);
    for (const QString& line : differences)
        std::fprintf(stdout, "%s\n", qUtf8Printable(line));
    std::fprintf(stdout, "compared %d inventory rows, %d performance rows: %s\n", inventoryRows, performanceRows,
                 differences.isEmpty() ? "same data sets" : "DIFFERENT");
    return differences.isEmpty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int cycles = 1;
    int intervalSeconds = 0;
    bool processes = false;
    QString dataset;
    QString sourceName = QStringLiteral("direct");
    int benchCycles = 0;
    bool compare = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--cycles") && hasValue)
            cycles = args.at(++i).toInt();
        else if (a == QLatin1String("--interval") && hasValue)
            intervalSeconds = args.at(++i).toInt();
        else if (a == QLatin1String("--processes"))
            processes = true;
        else if (a == QLatin1String("--dataset") && hasValue)
            dataset = args.at(++i);
        else if (a == QLatin1String("--source") && hasValue)
            sourceName = args.at(++i);
        else if (a == QLatin1String("--bench") && hasValue)
            benchCycles = args.at(++i).toInt();
        else if (a == QLatin1String("--compare"))
            compare = true;
        else
            return usage();
    }
    if (cycles < 1 || intervalSeconds < 0 || (!dataset.isEmpty() && collectors().count(dataset) == 0) ||
        (sourceName != QLatin1String("direct") && sourceName != QLatin1String("commands")) || benchCycles < 0 ||
        (args.contains(QStringLiteral("--bench")) && benchCycles < 1))
        return usage();
    Corvanta::Collectors::setCollectionSource(sourceName == QLatin1String("direct")
                                                  ? Corvanta::Collectors::CollectionSource::Direct
                                                  : Corvanta::Collectors::CollectionSource::Commands);

    startLogging();
    Globals globals("LINUX_AGENT");
    Globals::setInstance(&globals);
    globals.setRunningAsRoot(Utils::getCurrentUserName() == QLatin1String("root"));
    globals.dataPath = Corvanta::Common::programDataDir();

    if (benchCycles > 0)
        return runBench(benchCycles, sourceName);
    if (compare)
        return runCompare();

    CollectHost host;
    MonitoringWorkerPrivate platform(&host);
    platform.checkRequiredUtilities();

    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (cycle > 0 && intervalSeconds > 0)
            QThread::sleep(static_cast<unsigned long>(intervalSeconds));
        const QDateTime monTime = Utils::currentDateTimeUtc();
        QJsonDocument staticDocument = MonitoringDocumentHelpers::emptyDocument();
        if (!dataset.isEmpty()) {
            platform.seedLsblkArguments();
            platform.probeUtilities();
            collectors().at(dataset)(platform, staticDocument, monTime);
            host.lastStatic = staticDocument;
            continue;
        }
        platform.collectStaticData(staticDocument, monTime);
        platform.checkLocalUserChanges();
        host.lastStatic = staticDocument;
        QJsonDocument performanceDocument = MonitoringDocumentHelpers::emptyDocument();
        platform.collectPerformanceData(performanceDocument, monTime);
        if (processes)
            platform.collectRunningProcessPerfStatsData(performanceDocument, monTime, 10, true, false);
        host.lastPerformance = performanceDocument;
    }

    const QJsonObject out{{QStringLiteral("static"), host.lastStatic.object()},
                          {QStringLiteral("performance"), host.lastPerformance.object()},
                          {QStringLiteral("activities"), host.activities}};
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Indented).constData(), stdout);
    return 0;
}
