#pragma once
// The Webroot endpoint product: the antivirus configuration, the product's
// node-product report while it is installed, its activities (queued on the
// monitoring worker), and the "antivirusStatus" / "antivirusThreat" data sets
// read from the product's data file.
//
// On Linux the product is never installed or removed by the agent, by
// choice: the removal that precedes every installation ends, as root, every
// process whose command line names the product, and the product's detection
// files never exist here, so the sequence would run again on every idle
// heartbeat. The worker downloads nothing and runs no script; the heartbeat
// says so once. Received antivirus jobs are kept, bounded, and never run.
//
// Threads: every HTTP result is delivered to this worker's own thread (the
// worker is the receiver of its requests), and the monitoring worker's data
// set calls run here too, so the members need no lock.

#include "qt-svclib/services/i_activity_queue.h"
#include "qt-svclib/services/i_security_product_status.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/base/base_worker.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class INetWorker;
class QTimerEvent;

class WebrootWorker : public BaseWorker, public ISecurityProductStatus {
    Q_OBJECT

public:
    // Received antivirus jobs kept in memory: the newest, one per job id.
    static constexpr int kMaxKeptJobs = 100;
    // Copies kept per kind (answers in "jsoninput", reports in "jsonoutput"):
    // the newest.
    static constexpr int kMaxCopies = 10;

    // One activity: type, status, message, severity, localization data.
    using ActivitySink = std::function<void(const QString&, const QString&, const QString&, const QString&,
                                            const QJsonObject&)>;

    WebrootWorker(ManagerPtr manager, int heartBeatInterval, QObject* parent = nullptr);
    ~WebrootWorker() override;

    // ---- seams (set before start) ----
    void setNetWorker(std::shared_ptr<INetWorker> net);
    // Default: addQueuedActivity queued on the monitoring worker.
    void setActivitySink(ActivitySink sink);
    // The monitoring worker's activity queue (set by the worker table's factory).
    void setActivityQueue(Corvanta::Services::Need<IActivityQueue> queue) { activityQueue_ = std::move(queue); }
    // The data folder holding "policy", "jsoninput" and "jsonoutput"; default: the program data directory.
    void setDataDirectory(const QString& directory);

    // ---- state (worker thread) ----
    QJsonObject webrootConfig() const { return webrootConfig_; }
    bool configFetchFailed() const { return configFetchFailed_; }
    bool nodeNotApproved() const { return nodeNotApproved_; }
    bool jobsRequested() const { return jobsRequested_; }
    qint64 jobsUpdateTime() const { return jobsUpdateTime_; }
    int jobCount() const { return static_cast<int>(jobs_.size()); }
    // The kept jobs, oldest first.
    std::vector<QJsonObject> jobs() const { return {jobs_.begin(), jobs_.end()}; }

    // The configured key code, letters and digits only, in groups of four.
    QString getKeyCode() const;
    static QString groupKeyCode(const QString& key);
    // Both launch files of the product exist.
    static bool isWebrootInstalled();
    // The product's data file (through the host-file root).
    static QString dataFilePath();

    void getWebrootConfig();
    void getWebrootJobs();
    void SendWebrootID();
    void abortInstallation();
    void handleResync();
    // One heartbeat's work after the base's check.
    void cycle();

    // Removal of a product the agent installed itself; never runs a script
    // on this platform.
    static void uninstall();
    // Composes the empty threat report of a removal; the next
    // collectActiveThreatData hands it to the monitoring worker once.
    static void emptyActiveThreatData();

    // Invoked by name from the monitoring worker (blocking, in this thread).
    void collectStatusData(QJsonDocument& document, QDateTime time) override;
    void collectActiveThreatData(QJsonDocument& document, QDateTime time) override;

protected slots:
    void afterStart() override;
    void timerEvent(QTimerEvent* event) override;

private:
    bool gateOpen() const;
    bool configEnabled() const;
    QString configProductCode() const;
    void activity(const QString& status, const QString& message, const char* locKey);
    void storeConfig(const QByteArray& body);
    void storeJobs(const QByteArray& body);
    // Writes a copy named <request path, dotted>_<date and time>.json into
    // the folder and keeps only the newest kMaxCopies of that name.
    void writeCopy(const QJsonObject& object, const QString& requestPath, const QString& folder);
    std::shared_ptr<INetWorker> netWorker() const;
    QString dataDirectory() const;

    QJsonObject webrootConfig_;
    bool configFetchFailed_ = false;
    // The last answer was refused past its bound: the configuration held
    // stays (or none), and only a push asks again; told once until one is
    // taken.
    bool configRefused_ = false;
    bool configRefusalSaid_ = false;
    bool nodeNotApproved_ = false;
    QDateTime lastTimerEvent_;
    bool jobsRequested_ = false;
    qint64 jobsUpdateTime_ = 0;
    std::deque<QJsonObject> jobs_;
    bool unsupportedLogged_ = false;

    std::shared_ptr<INetWorker> net_;
    ActivitySink activitySink_;
    Corvanta::Services::Need<IActivityQueue> activityQueue_;
    QString dataDirectory_;
};
