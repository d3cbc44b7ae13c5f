#include "qt-svclib/workers/monitoring/monitoringworker_linux.h"

#include "agent-common/translations/localized_message.h"
#include "base/clock.h"
#include "base/host_files.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-shared/utils_instance.h"
#include "qt-svclib/workers/monitoring/linux/collector_io.h"
#include "qt-svclib/workers/monitoring/linux/network_interface_data.h"
#include "qt-svclib/workers/monitoring/monitoring_host.h"

#include <QtGlobal>

#include <chrono>
#include <utility>
#include <vector>

namespace {

using Step = void (*)(MonitoringWorkerPrivate&, QJsonDocument&, const QDateTime&);
using Group = std::vector<Step>;

// The static pass: each group runs after a check of the worker; a stopping
// worker keeps the data sets of the groups that ran.
const std::vector<Group>& staticGroups()
{
    static const std::vector<Group> groups = {
        // ports
        {
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectPortStatusData(d, t); },
        },
        // disks, partitions, volumes, logged-on users
        {
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectDiskDriveData(d, t); },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectDiskPartitionData(d, t); },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectDiskVolumeData(d, t); },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) {
                p.collectLoggedOnUserData(d, t, true);
            },
        },
        // services, network interfaces, optical drives, processor, operating system
        {
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectServiceData(d, t, true, false); },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectNetworkInterfaceData(d, t); },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectCdromData(d, t); },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectProcessorData(d, t); },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectOsData(d, t); },
        },
        // computer system, memory, batteries
        {
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectComputerSystemData(d, t); },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectMemoryData(d, t); },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectBatteryData(d, t); },
        },
        // antivirus products
        {
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) {
                p.collectThirdPartyAVSoftwareData(d, t, MonitoringWorkerPrivate::thirdPartyAVResetDue());
            },
        },
    };
    return groups;
}

// The performance pass; the running-process rows follow the last group.
const std::vector<Group>& performanceGroups()
{
    static const std::vector<Group> groups = {
        // volumes, memory, network traffic (after the probe)
        {
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) {
                p.collectDiskVolumePerfStatsData(d, t);
            },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectMemoryPerfStatsData(d, t); },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) {
                p.collectNetworkInterfacePerfStatsData(d, t);
            },
        },
        // processor load, batteries
        {
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) {
                p.collectProcessorCorePerfStatsData(d, t);
            },
            [](MonitoringWorkerPrivate& p, QJsonDocument& d, const QDateTime& t) { p.collectBatteryPerfStatsData(d, t); },
        },
    };
    return groups;
}

struct RequiredTool {
    const char* tool;
    const char* package;
};

constexpr RequiredTool kRequiredTools[] = {
    {"bash", "bash"},
    {"ls", "coreutils"},
    {"file", "file"},
    {"nmcli", "network-manager / NetworkManager"},
    {"pgrep", "procps / procps-ng"},
    {"top", "procps / procps-ng"},
    {"who", "coreutils"},
    {"parted", "parted"},
};

constexpr const char* kToolDirectories = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::int64_t clockSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               Corvanta::Common::Clock::instance().now().time_since_epoch())
        .count();
}

} // namespace

std::atomic<std::int64_t> MonitoringWorkerPrivate::lastProcessPerfTime{0};

MonitoringWorkerPrivate::MonitoringWorkerPrivate(IMonitoringHost* owner) : worker(owner) {}

MonitoringWorkerPrivate::~MonitoringWorkerPrivate() = default;

QByteArray MonitoringWorkerPrivate::executeCommand(const QString& program, const QStringList& arguments)
{
    return Utils::runCommand(program, arguments, 60000, nullptr, true, nullptr);
}

bool MonitoringWorkerPrivate::stillRunning()
{
    return worker == nullptr || worker->check();
}

void MonitoringWorkerPrivate::collectStaticData(QJsonDocument& document, const QDateTime& monTime)
{
    passListing_.reset();
    if (!cpuSampled_ && Corvanta::Collectors::directSource())
        sampleProcessorTimes();
    seedLsblkArguments();
    probeUtilities();
    for (const Group& group : staticGroups()) {
        if (!stillRunning())
            return;
        for (Step step : group)
            step(*this, document, monTime);
    }
}

void MonitoringWorkerPrivate::collectPerformanceData(QJsonDocument& document, const QDateTime& monTime)
{
    bool first = true;
    for (const Group& group : performanceGroups()) {
        if (!stillRunning())
            return;
        if (first) {
            passListing_.reset();
            seedLsblkArguments();
            probeUtilities();
            first = false;
        }
        for (Step step : group)
            step(*this, document, monTime);
    }
    if (processRowsDue(clockSeconds())) {
        collectRunningProcessPerfStatsData(document, monTime, 10, true, false);
        lastProcessPerfTime.store(clockSeconds());
    }
}

bool MonitoringWorkerPrivate::processRowsDue(std::int64_t nowSeconds)
{
    std::int64_t expected = 0;
    if (lastProcessPerfTime.compare_exchange_strong(expected, nowSeconds))
        return false;
    return nowSeconds - lastProcessPerfTime.load() > 300;
}

void MonitoringWorkerPrivate::probeUtilities()
{
    freeVersion = programVersion(QStringLiteral("free"), QStringLiteral("-V"));

    const QString which = toolPath(QStringLiteral("dmidecode"));
    dmidecodeAvailable = !which.isEmpty() && !which.contains(QLatin1String("no dmidecode"));

    const QString partedWhich = toolPath(QStringLiteral("parted"));
    const QString partedLine = partedWhich.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (!partedLine.isEmpty() && !partedLine.contains(QLatin1String("no parted")) &&
        Corvanta::Common::HostFiles::exists(partedLine.toStdString()))
        partedPath = partedLine;
    else
        partedPath.clear();
}

QString MonitoringWorkerPrivate::toolPath(const QString& program)
{
    if (Corvanta::Collectors::directSource())
        return Corvanta::Collectors::findOnPath(program);
    return QString::fromUtf8(UtilsInstance::instance().runCommand(QStringLiteral("which"), {program}));
}

QStringList MonitoringWorkerPrivate::programVersion(const QString& program, const QString& argument)
{
    if (!Corvanta::Collectors::directSource())
        return getProgramVersion(program, argument);
    // A tool is not replaced under a running agent often enough to ask each pass.
    const QString key = program + QLatin1Char(' ') + argument;
    const auto found = programVersions_.constFind(key);
    if (found != programVersions_.cend())
        return *found;
    const QStringList version = getProgramVersion(program, argument);
    programVersions_.insert(key, version);
    return version;
}

QString MonitoringWorkerPrivate::dmidecodeValue(const QString& keyword)
{
    if (!Corvanta::Collectors::directSource())
        return QString::fromUtf8(Utils::runCommand(QStringLiteral("dmidecode"), {QStringLiteral("-s"), keyword}));
    const auto found = dmidecodeValues_.constFind(keyword);
    if (found != dmidecodeValues_.cend())
        return *found;
    // Where dmidecode is missing its run could only fail to start.
    const QString value =
        Corvanta::Collectors::findOnPath(QStringLiteral("dmidecode")).isEmpty()
            ? QString()
            : QString::fromUtf8(Utils::runCommand(QStringLiteral("dmidecode"), {QStringLiteral("-s"), keyword}));
    dmidecodeValues_.insert(keyword, value);
    return value;
}

QStringList MonitoringWorkerPrivate::getProgramVersion(const QString& program, const QString& argument)
{
    if (program.isEmpty()) {
        qWarning("getProgramVersion passed an empty program.");
        return {};
    }
    const QString output = QString::fromUtf8(UtilsInstance::instance().runCommand(program, {argument}));
    const QString firstLine = output.section(QLatin1Char('\n'), 0, 0);
    if (!firstLine.contains(program, Qt::CaseInsensitive))
        return {};
    return firstLine.split(QLatin1Char(' ')).last().trimmed().split(QLatin1Char('.'));
}

void MonitoringWorkerPrivate::checkRequiredUtilities()
{
    numLogicalCores.store(1.0);
    if (Corvanta::Collectors::directSource())
        sampleProcessorTimes();
    const QStringList directories = QString::fromLatin1(kToolDirectories).split(QLatin1Char(':'));
    QStringList missingTools;
    QStringList packages;
    for (const RequiredTool& required : kRequiredTools) {
        bool found = false;
        for (const QString& directory : directories) {
            if (Corvanta::Common::HostFiles::exists((directory + QLatin1Char('/') + QLatin1String(required.tool))
                                                         .toStdString())) {
                found = true;
                break;
            }
        }
        if (!found) {
            missingTools.append(QLatin1String(required.tool));
            packages.append(QLatin1String(required.package));
        }
    }
    if (missingTools.isEmpty() || worker == nullptr)
        return;

    const QString tools = missingTools.join(QLatin1String(", "));
    const QString packageNames = packages.join(QLatin1String(", "));
    const QString message =
        QStringLiteral("Target machine distributive is not ready to collect monitoring data, because of missing utils: "
                       "%1. Please install the following packages using yours package manager (Debian / RPM based): %2")
            .arg(tools, packageNames);
    LocalizedMessage localized;
    localized.key = "agent_act_linux_lost_utils";
    localized.addParam("utils_names", tools.toStdString());
    localized.addParam("packages_names", packageNames.toStdString());
    QJsonObject data;
    writeLocalizedMessage(localized, data);
    worker->addQueuedActivity(QStringLiteral("MONITOR"), QStringLiteral("COMMENT"), message,
                              QStringLiteral("INFORMATION"), data);
}
