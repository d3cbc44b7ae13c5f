#pragma once
// The monitoring worker's Linux platform part: the two collection passes run
// once per monitoring cycle (static inventory, then transient performance
// values), the utility probe at the start of each pass, the required-utilities
// check at worker start and the collectors themselves. Each collector reads one
// data set and adds it to the document being built; they live one family per
// file in linux/.
//
// Everything runs in the monitoring worker's thread except the live data-set
// requests of other workers, which call single collectors from their own
// threads; of the members those use only `worker` and `numLogicalCores`.

#include "qt-svclib/workers/monitoring/linux/block_devices.h"
#include "qt-svclib/workers/monitoring/monitoring_document.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <QHash>
#include <QSet>
#include <QMap>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class IMonitoringHost;
namespace Corvanta::Common {
class StopWatch;
}
namespace Corvanta::Collectors {
class INetworkInterfaceSource;
}

class MonitoringWorkerPrivate {
public:
    explicit MonitoringWorkerPrivate(IMonitoringHost* owner = nullptr);
    virtual ~MonitoringWorkerPrivate();
    MonitoringWorkerPrivate(const MonitoringWorkerPrivate&) = delete;
    MonitoringWorkerPrivate& operator=(const MonitoringWorkerPrivate&) = delete;

    // Runs the program (no shell, 60000 ms, standard error merged) and returns
    // what it printed.
    virtual QByteArray executeCommand(const QString& program, const QStringList& arguments);

    // --- Passes ----------------------------------------------------------------
    virtual void collectStaticData(QJsonDocument& document, const QDateTime& monTime);
    virtual void collectPerformanceData(QJsonDocument& document, const QDateTime& monTime);
    // Once after the worker started: queues one activity naming the missing tools.
    virtual void checkRequiredUtilities();
    // At the start of both passes: free's version, dmidecode, parted.
    void probeUtilities();
    // The last "."-separated word of the first output line, when that line
    // names the program (case-insensitively); empty otherwise.
    static QStringList getProgramVersion(const QString& program, const QString& argument);

    // The time (whole seconds of Common::Clock) of the last running-process
    // rows; process-wide. 0: the performance pass has not reached that step.
    static std::atomic<std::int64_t> lastProcessPerfTime;
    // True when the running-process rows are due at `nowSeconds` (more than
    // 300 s after the last ones); the first call only starts the count.
    static bool processRowsDue(std::int64_t nowSeconds);

    // --- Operating system, computer system, processor --------------------------
    void collectOsData(QJsonDocument& document, const QDateTime& monTime);
    void readOsRelease(QJsonObject& row, bool withIds);
    QString readProductSerial();
    QString readBiosDate();
    void collectComputerSystemData(QJsonDocument& document, const QDateTime& monTime);
    static QDateTime parseDateText(const QString& text);
    std::int64_t collectTotalSystemMemory();
    void collectProcessorData(QJsonDocument& document, const QDateTime& monTime);

    // --- Processes, processor load, memory, the agent itself -----------------
    // "linuxRunningProcess" rows (ps paired with top), also handed to the
    // owner as the last known process list. The int and the first flag are
    // not used; withPriority adds each process's nice value.
    virtual QJsonObject collectRunningProcessPerfStatsData(QJsonDocument& document, const QDateTime& monTime, int, bool,
                                                   bool withPriority);
    // One row per process name from ps alone, for other workers.
    virtual QJsonObject collectRunningProcessFromPs();
    // Time-out of that ps run: 5000 ms at start, 2000 more after each run
    // that printed nothing, at most 15000; process-wide.
    static std::atomic<int>& psTimeoutMs();
    // The `count` leading processes by "cpu" or "mem".
    virtual QJsonObject collectTopProcesses(const QString& sortKey, int count);
    void collectProcessorCorePerfStatsData(QJsonDocument& document, const QDateTime& monTime);
    // Direct source: reads the processor counters of /proc/stat as the start
    // of the next processor-load interval (at worker start and each pass).
    void sampleProcessorTimes();
    void collectMemoryData(QJsonDocument& document, const QDateTime& monTime);
    void collectMemoryPerfStatsData(QJsonDocument& document, const QDateTime& monTime);
    // Sets "cpu_usage", "virtual_size", "physical_size" and "handles".
    virtual void collectAgentStats(QMap<QString, std::uint64_t>& stats, bool logToInfo);
    // The process's own processor time (user + system); replaceable in tests.
    std::function<std::chrono::microseconds()> processorTimeSource;
    static std::chrono::microseconds ownProcessorTime();

    // --- Block devices ------------------------------------------------------------
    // Chooses the lsblk argument lists for the lsblk on the machine; fills the
    // device-type table once.
    void seedLsblkArguments();
    // True when volumes of this lsblk TYPE are not reported.
    bool isHiddenVolume(const QString& type) const;
    QJsonObject readDiskModelAndVendor(const QString& name);
    void collectDiskDriveData(QJsonDocument& document, const QDateTime& monTime);
    void collectDiskPartitionData(QJsonDocument& document, const QDateTime& monTime);
    void collectDiskVolumeData(QJsonDocument& document, const QDateTime& monTime);
    void collectDiskVolumePerfStatsData(QJsonDocument& document, const QDateTime& monTime);
    void collectCdromData(QJsonDocument& document, const QDateTime& monTime);

    // --- Network interfaces --------------------------------------------------------
    void collectNetworkInterfaceData(QJsonDocument& document, const QDateTime& monTime);
    void collectNetworkInterfacePerfStatsData(QJsonDocument& document, const QDateTime& monTime);
    // The interface enumeration; the framework's when unset.
    std::shared_ptr<Corvanta::Collectors::INetworkInterfaceSource> networkInterfaceSource;

    // --- Services, users, accounts, ports ---------------------------------------
    // "linuxDaemon" rows; the flags change nothing.
    virtual QJsonObject collectServiceData(QJsonDocument& document, const QDateTime& monTime, bool, bool);
    QJsonArray getDisabledServices(const QString& unused);
    // The disabled units: with the direct source the last answer of
    // getDisabledServices while the unit-file folders stay as they were.
    QJsonArray disabledServiceUnits();
    // "loggedOnUser" rows; also records "IsUserLoggedIn" in the memory store.
    virtual QJsonObject collectLoggedOnUserData(QJsonDocument& document, const QDateTime& monTime, bool addToDocument);
    // Once per cycle after the static pass: queues an activity per account
    // that appeared or vanished since the last successful read.
    virtual void checkLocalUserChanges();
    void createUserAddedActivity(const QString& name);
    void createUserRemovedActivity(const QString& name);
    void collectPortStatusData(QJsonDocument& document, const QDateTime& monTime);

    // --- Antivirus products, batteries -------------------------------------------
    // "thirdPartyAVSoftware": SentinelOne when its worker reports it installed,
    // then up to ten products of the administrator's override file. reset
    // marks every row "update".
    virtual QJsonObject collectThirdPartyAVSoftwareData(QJsonDocument& document, const QDateTime& monTime, bool reset);
    // The static pass's reset decision: true once every
    // "ThirdPartyAVSoftwareDataspecReset" seconds (86400 by default).
    static bool thirdPartyAVResetDue();
    // One decision against a given stop watch and interval (restarts the
    // watch when due).
    static bool thirdPartyAVResetDue(Corvanta::Common::StopWatch& watch, std::uint64_t intervalSeconds);
    // (name, definition status, version, product state) of SentinelOne; false
    // when it is not installed or its worker does not run. The owning worker
    // sets it from its need of the SentinelOne worker; unset: not installed.
    std::function<bool(QString&, QString&, QString&, QString&)> sentinelOneStatus;
    // "battery" rows from /sys/class/power_supply: identity and capacities in
    // the static pass, charge level and state in the performance pass.
    void collectBatteryData(QJsonDocument& document, const QDateTime& monTime);
    void collectBatteryPerfStatsData(QJsonDocument& document, const QDateTime& monTime);

    // --- Members -------------------------------------------------------------------
    IMonitoringHost* worker = nullptr; // not owned
    QStringList freeVersion;
    bool dmidecodeAvailable = false;
    QString partedPath;
    // Written by the processor data set (monitoring thread), read and raised to
    // 1.0 by the process lists (any thread).
    std::atomic<double> numLogicalCores{0.0};
    QStringList lsblkDiskArgs;
    QStringList lsblkVolumeArgs;
    QStringList lsblkCdromArgs;
    QStringList lsblkModelArgs;
    QStringList lsblkVendorArgs;
    QList<KnownDiskType> knownDiskTypes;
    QStringList diskVolumeNames;

    // Direct source: the block-device listing of the current pass (read from
    // /sys as `lsblk -P` would print it), cleared at the start of each pass.
    std::optional<QString> passListing_;
    // That listing, read at the first need of a pass; nullopt with the
    // command source, "" when /sys could not be read.
    std::optional<QString> sharedBlockListing();
    // The volume listing the partition and volume data sets read: cut from the
    // shared listing, else their own lsblk run; nullopt when it is not usable.
    std::optional<QString> volumeListing();
    // Direct source: parted's table per disk device with the partition list
    // (names and sizes) it was read for.
    QHash<QString, std::pair<QString, QString>> partedTables_;
    // Direct source: the disabled units and the unit-folder times they were
    // read at; the live services request of other workers shares them.
    std::mutex disabledUnitsMutex_;
    QString disabledUnitsStamp_;
    std::optional<QJsonArray> disabledUnits_;
    // Drives of no size already reported once.
    QSet<QString> emptyDrivesReported_;
    // The path `which` prints for the program (searched in process with the
    // direct source).
    QString toolPath(const QString& program);

private:
    std::optional<QList<QByteArray>> knownAccounts_;
    std::optional<std::chrono::steady_clock::time_point> lastStatsWallTime_;
    std::chrono::microseconds lastStatsProcessorTime_{0};
    // Direct source: values that cannot change while the process runs are
    // asked for once (tool versions, firmware strings, the chassis type,
    // lscpu's summary when it has no current clock speed).
    QMap<QString, QStringList> programVersions_;
    QMap<QString, QString> dmidecodeValues_;
    std::optional<QString> lscpuOutput_;
    std::optional<QString> chassisType_;
    // /proc/stat "cpu" counters at the previous processor-load reading.
    std::uint64_t cpuIdleTicks_ = 0;
    std::uint64_t cpuTotalTicks_ = 0;
    bool cpuSampled_ = false;

    QString readDmiValue(const QString& keyword, const char* dmiFile);
    QStringList programVersion(const QString& program, const QString& argument);
    QString dmidecodeValue(const QString& keyword);
    bool stillRunning();
};
