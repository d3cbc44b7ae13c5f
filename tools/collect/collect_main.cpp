// corvanta-collect: the Linux collectors on this machine, outside the agent.
//
//   corvanta-collect [--cycles N] [--interval S] [--processes] [--dataset NAME]
//
// Sets the process globals as the agent does (root when USER is "root"; data
// under CORVANTA_ROOT when set), runs the required-utilities check, then per
// cycle a static pass, the local-account check and a performance pass with
// the real command runner, and
// prints {"static": ..., "performance": ..., "activities": [...]} for the last
// cycle. Every performance document counts as accepted by the server.
// --processes adds the running-process rows to every performance pass;
// --dataset runs that one collector into the static document instead.

#include "agent-common/globals.h"
#include "base/root_paths.h"
#include "logging/vr_logger.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/monitoring/monitoring_host.h"
#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QThread>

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
    std::fprintf(stderr, "usage: corvanta-collect [--cycles N] [--interval S] [--processes] [--dataset NAME]\n"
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int cycles = 1;
    int intervalSeconds = 0;
    bool processes = false;
    QString dataset;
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
        else
            return usage();
    }
    if (cycles < 1 || intervalSeconds < 0 || (!dataset.isEmpty() && collectors().count(dataset) == 0))
        return usage();

    startLogging();
    Globals globals("LINUX_AGENT");
    Globals::setInstance(&globals);
    globals.setRunningAsRoot(Utils::getCurrentUserName() == QLatin1String("root"));
    globals.dataPath = Corvanta::Common::programDataDir();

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
