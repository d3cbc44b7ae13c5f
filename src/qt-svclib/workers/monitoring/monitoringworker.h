#pragma once
// The monitoring worker: once per heartbeat it takes a static snapshot of the
// machine (one data set per kind of data), compares it with the snapshot the
// server is believed to hold, submits the differences, takes a performance
// snapshot and submits it whole, turns the differences into activities, and
// answers other workers' questions about its latest data.
//
// Everything but the getters, the data-set queries and addDataspecData runs
// in the worker's thread: the cycle, the replies of its requests (delivered
// to this worker, their owner, by a queued call) and the remote procedure.
// The getters take the worker mutex and hand out copies.
//
// The collaborators the cycle reaches outside the worker (the HTTP worker,
// the remote-procedure registration, the maintenance and approval tests) are
// looked up through replaceable functions so that the cycle can be driven
// in-process. What it needs of the security-product workers are services
// (setNeeds); what it offers other workers is IMonitoringData and
// IActivityQueue.

#include "agent-common/interfaces/i_wamp_registrator.h"
#include "qt-svclib/services/i_activity_queue.h"
#include "qt-svclib/services/i_installed_security_product.h"
#include "qt-svclib/services/i_monitoring_data.h"
#include "qt-svclib/services/i_security_product_status.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/monitoring/monitoring_document.h"
#include "qt-svclib/monitors/softwareinventorymonitor.h"
#include "qt-svclib/workers/monitoring/monitoring_host.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

class INetWorker;
class MonitoringWorkerPrivate;
struct NetJob;
namespace Corvanta::AgentLib::Core {
class IActivityAggregator;
}
namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}

class MonitoringWorker : public BaseWorker,
                         public MonitoringDocumentHelpers,
                         public IMonitoringHost,
                         public IMonitoringData,
                         public IActivityQueue {
    Q_OBJECT

public:
    template <typename I>
    using Need = Corvanta::Services::Need<I>;
    // The security-product workers whose status data sets the cycle adds
    // (each empty when that worker is not created), and the SentinelOne
    // worker's word on its installed product for the third-party data set.
    struct Needs {
        Need<ISecurityProductStatus> webroot;     // "WORKER_WBR": status and threats
        Need<ISecurityProductStatus> sentinelOne; // "WORKER_SENTINELONE"
        Need<ISecurityProductStatus> crowdStrike; // "WORKER_CROWDSTRIKE"
        Need<IInstalledSecurityProduct> sentinelOneProduct;
    };

    using Aggregator = Corvanta::AgentLib::Core::IActivityAggregator;
    using Downloader = Corvanta::Common::Interfaces::IInternetAccess;
    using WampHandler = Corvanta::Common::Interfaces::WampHandler;
    // (key, owner, handler): the handler runs in owner's thread per call.
    using HandlerRegistration = std::function<void(const QString& key, QObject* owner, WampHandler handler)>;

    // The paths of the three submissions and of the boot data.
    static const char* const BootDataPath;   // "/ws/agent/bootdata"
    static const char* const SubmitDataPath; // "/ws/agent/submit/data"
    static const char* const ActivityPath;   // "/ws/agent/submit/activity"
    // A node refused as not approved asks for its boot data again after this.
    static constexpr std::chrono::seconds NotApprovedRetry{1800};
    // Timestamped debug dumps kept under jsonoutput/monitoring.
    static constexpr int KeptDebugDumps = 100;
    // Activity batches kept while submissions are not accepted.
    static constexpr int KeptActivityBatches = 50;
    // Longest wait for one security-product worker's answer.
    static constexpr std::chrono::milliseconds SecurityProductDeadline{10000};

    MonitoringWorker(ManagerPtr manager, std::shared_ptr<Downloader> downloader, std::shared_ptr<Aggregator> aggregator,
                     WatchdogPtr watchdog, int heartBeatInterval, QObject* parent = nullptr);
    ~MonitoringWorker() override;

    // --- Seams (set before the worker starts) ----------------------------------
    // The platform part; the Linux one is made by the constructor.
    void setPlatformPart(std::unique_ptr<MonitoringWorkerPrivate> part);
    MonitoringWorkerPrivate* platformPart() const { return d.get(); }
    // The HTTP worker; by default "WORKER_NETNG" of the manager.
    std::function<std::shared_ptr<INetWorker>()> netWorkerLookup;
    // The remote-procedure registration; by default the WAMP worker's.
    HandlerRegistration registerHandler;
    // True while maintenance mode silences notifications (no activity goes
    // out); false until a maintenance configuration supplies it.
    std::function<bool()> notificationsDisabled;
    // The node's approval state from the last login.
    std::function<bool()> nodeApproved;
    // The base worker's readiness test; tests replace it.
    std::function<bool()> readinessCheck;
    // The software inventory monitor for the data folder; made in afterStart
    // unless set before.
    void setSoftwareInventoryMonitor(std::shared_ptr<SoftwareInventoryMonitor> monitor);
    // The services of other workers (set by the worker table's factory).
    void setNeeds(Needs needs) { m_needs = std::move(needs); }
    // Security-product workers: (worker key, data set step, document, time)
    // -> whether the call was made and answered in time. By default a queued
    // call into that worker's thread through its service, with a deadline.
    std::function<bool(const QString& key, const char* slot, QJsonDocument& document, const QDateTime& time)>
        securityProductCall;
    // How long the cycle waits for one security-product worker.
    void setSecurityProductDeadline(std::chrono::milliseconds deadline) { m_securityProductDeadline = deadline; }

    // --- The cycle --------------------------------------------------------------
    // One monitoring cycle (what the heartbeat runs).
    void runCycle();
    bool isBusy() const { return m_busy.load(); }
    void setBusy(bool busy) { m_busy.store(busy); }

    // --- IMonitoringHost ----------------------------------------------------------
    bool check() override;
    // Invokable: other workers queue it into this worker's thread by name.
    Q_INVOKABLE void addQueuedActivity(const QString& activityType, const QString& activityStatus,
                                       const QString& message, const QString& severity,
                                       const QJsonObject& localizationData) override;
    QJsonDocument lastDocument() const override;
    QJsonDocument lastAcceptedPerformanceDocument() const override;
    void setRunningProcesses(const QJsonArray& rows) override;

    // --- IMonitoringData: for other workers (any thread) ---------------------------
    QJsonObject getLastDocument() const override;
    QJsonObject getLastPerformanceDocument() const override;
    QJsonArray getRunningProcesses() const override;
    QJsonObject getDataSemanticMap() const override;
    QJsonObject collectTopProcesses(const QString& sortKey, int count) override;
    void readOsRelease(QJsonObject& row, bool withIds);
    // readOsRelease with the identifiers.
    QJsonObject osReleaseFacts() override;
    // Fresh rows of one live data set, collected in the caller's thread; an
    // empty object for a name not served.
    QJsonObject collectDataspec(const QString& name, int value) override;
    // The data of one data set picked from a document (see monitoring_diff.h).
    QJsonValue findDataspecRows(const QJsonObject& document, const QString& dataspecName,
                                const QString& filter) override;
    // The package names of the inventory's latest scan (kept under the mutex
    // by the cycle, which alone touches the inventory monitor).
    std::optional<std::vector<std::string>> installedSoftwareNames() const override;

    // --- IActivityQueue (any thread) -------------------------------------------------
    // addQueuedActivity, queued into this worker's thread.
    void queueActivity(const QString& activityType, const QString& activityStatus, const QString& message,
                       const QString& severity, const QJsonObject& localizationData) override;

    // --- Differencing (worker thread) ---------------------------------------------
    QJsonDocument compareLastAndPrevDocs() const;
    // The latest snapshot against the activities' base (see activityBase).
    QJsonDocument compareActivityBase() const;
    static QString jsonValueToString(const QJsonValue& value);
    static bool matchesPerfDataFilter(const QJsonObject& row, const QString& filter);
    void processDataResubmission(bool& datasetsEmpty);
    void readDataSemanticMap();

    // --- Boot data and submissions (worker thread) --------------------------------
    void getAgentBootdata();
    void readLocalBootData();
    void invalidateDataspec();
    void submitMonitoringStaticData(const QByteArray& payload);
    void submitMonitoringPerformanceData(const QByteArray& payload);
    void submitActivityData(const QByteArray& payload);
    // The ".invalidate_dataspec" handler.
    void handleInvalidateDataspec(vemra_wamp_invocation invocation);

    // --- Activities (worker thread) ------------------------------------------------
    void generateActivities(const QJsonDocument& diff, const QList<QJsonObject>& inventoryActivities, bool suppress);
    void addForcedVolumeRemovals(const QString& dataspecName, const QString& perfDataFilter, QJsonArray& rows,
                                 const QJsonObject& datapoint) const;
    static void removeBackupVolumeActivities(QJsonArray& activities);
    void sendActivityPayload();

    // --- Health and security products (worker thread) -------------------------------
    bool checkAgentHealth(const QDateTime& now);
    void collectSecurityProductStatus(QJsonDocument& document, const QDateTime& time);

    // State, for the worker's own tests and the status line.
    QJsonDocument previousDocument() const { return m_previousDocument; }
    QJsonDocument bootData() const { return m_bootData; }
    QJsonDocument perfBootData() const { return m_perfBootData; }
    QJsonArray pendingActivityBatches() const;
    bool nodeNotApproved() const { return m_nodeNotApproved; }
    bool resubmitPending() const { return m_resubmitData.load(); }
    void setPreviousDocument(const QJsonDocument& document) { m_previousDocument = document; }
    // The snapshot whose changes have been raised as activities: the latest
    // one of a cycle that made activities, or the accepted one (previous
    // document) while the two are the same.
    QJsonDocument activityBase() const { return m_activityBase.isNull() ? m_previousDocument : m_activityBase; }

public slots:
    void init() override;
    void stop() override;

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

private:
    struct Submitted;
    QString dataDirectory() const;
    bool debugMode() const;
    std::shared_ptr<INetWorker> netWorker() const;
    void writeDump(const QByteArray& data, const QString& name, const QString& folder) const;
    void writeTimestampedDump(const QByteArray& data, const QString& name) const;
    void onBootDataReply(const std::shared_ptr<NetJob>& job);
    void onStaticReply(const std::shared_ptr<NetJob>& job, const std::shared_ptr<Submitted>& submitted);
    void onPerformanceReply(const std::shared_ptr<NetJob>& job, const QJsonDocument& submitted);
    void onActivityReply(const std::shared_ptr<NetJob>& job);
    void carryOverMissingDatasets(QJsonDocument& document) const;
    void keepActivityBatches(const QJsonArray& batches);

    std::unique_ptr<MonitoringWorkerPrivate> d;
    std::atomic<bool> m_resubmitData{false};
    std::atomic<bool> m_busy{false};
    int m_skippedTicks = 0;
    QJsonDocument m_bootData;
    QJsonDocument m_lastDocument;
    QJsonDocument m_lastPerfDocument;
    QJsonDocument m_previousDocument;
    // Null while activities are taken against m_previousDocument; otherwise
    // the snapshot of the latest cycle that raised them, so that a change
    // the server has not yet accepted (a refused or unanswered submission)
    // is raised once, not again in every cycle until it is accepted.
    QJsonDocument m_activityBase;
    // Counts the cycles that set m_activityBase; a submission carries the
    // count of its cycle, and its acceptance hands the base back to the
    // accepted snapshot when no later cycle moved it.
    std::uint64_t m_activityBaseSerial = 0;
    QJsonDocument m_perfBootData;
    QJsonObject m_dataSemanticMap;
    QList<QJsonObject> m_queuedActivities;
    QJsonArray m_activityBatches;
    // Batches of cycles whose submission was not accepted, newest last.
    std::deque<QJsonObject> m_unsentBatches;
    QDateTime m_lastTick;
    QJsonArray m_runningProcesses;
    std::shared_ptr<SoftwareInventoryMonitor> m_softwareInventoryMonitor;
    // The names of the latest scan, for other workers (under `mutex`).
    std::shared_ptr<const std::vector<std::string>> m_installedNames;
    Needs m_needs;
    // The inventory scan of this cycle's data set (handed to its reply).
    SoftwareInventoryMonitor::Scan m_inventoryScan;
    std::shared_ptr<Downloader> m_downloader;
    std::shared_ptr<Aggregator> m_activityAggregator;
    std::map<QString, std::int64_t> m_statExceededSince;
    std::int64_t m_lastUnhealthySignal = -1;
    std::int64_t m_lastStatsLog = 0;
    bool m_nodeNotApproved = false;
    std::chrono::milliseconds m_securityProductDeadline{SecurityProductDeadline};
    std::int64_t m_notApprovedSince = 0;
    // At most one request of each kind in flight.
    bool m_bootDataPending = false;
    // A boot-data answer refused past its bound was told (until one is taken).
    bool m_bootDataRefusalSaid = false;
    bool m_staticPending = false;
    bool m_perfPending = false;
};
