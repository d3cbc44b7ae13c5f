#pragma once
// The common pattern of the security-product workers: the product's policy
// (generic AV configuration) and manifest from the server, the antivirus jobs
// (the retry-installation job among them), the check for other security
// products, the heartbeat cycle that decides whether to install, report or
// reboot, the node-product reports and the post-installation activity.
// A product supplies one SecurityProductRow of its values and overrides the
// platform operations (installed? version, ids, the install step).
//
// Threads: every request's result is delivered to this worker's own thread
// (the worker is the receiver of its requests), so policy, manifest, flags and
// statuses are touched only there; collectStatusData (the status service
// the monitoring worker needs) is queued into this thread by the monitoring
// worker and therefore also runs here.

#include "qt-svclib/services/i_monitoring_data.h"
#include "qt-svclib/services/i_security_product_status.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/avshared/schedule_config.h"
#include "qt-svclib/workers/base/base_worker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class INetWorker;
class QTimer;
class QTimerEvent;
struct AVProductInfo;

// The values that differ between products.
struct SecurityProductRow {
    const char* className;        // "CrowdstrikeWorker"
    const char* logPrefix;        // "Crowdstrike: " (also names the product in log lines)
    const char* productCode;      // "CROWDSTRIKE"
    const char* displayName;      // "Crowdstrike"
    const char* settingsPrefix;   // "Crowdstrike": <prefix>InstallationStatus, ...
    const char* configKind;       // ".fetch:CROWDSTRIKE_CONFIG"
    const char* actionPrefix;     // "CROWDSTRIKE_ACTION = "
    const char* forceEnableEnv;   // "CROWDSTRIKE_FORCE_ENABLED"
    const char* policyFile;       // copy of the policy in the "policy" folder
    const char* manifestFile;     // copy of the manifest
    const char* manifestFolder;   // "/Crowdstrike/"
    const char* manifestBaseName; // "crowdstrike_manifest"
    const char* ownProductName;   // names containing it are not "other" products
    const char* retrySourceId;
    const char* retryActivity;
    const char* retryLocKey;
    const char* retryMessage;
    const char* codeSucceeded;
    const char* codeFailed;
    const char* codeAnotherAv;
    const char* codeExisting;
    const char* codeUnsupportedArch; // may be empty: the product reports it as codeFailed itself
    const char* locSucceeded;
    const char* locFailed;
    const char* locAnotherAv;
    const char* locUnsupportedArch;
    const char* locExisting;
    const char* anotherAvText; // "Failed to install ... already installed"
    const char* secretMember;  // policy member masked in log lines ("siteToken"), or empty
    bool loadPrevStateFromSettings;
    bool reportSkippedWhenNotified; // no node-product post while <prefix>Notified is true
};

enum class AVRebootAction : int { None = 1, Prompt = 2, Notify = 3, AutoReboot = 4, RebootImmediately = 5, OnSchedule = 6 };
enum class AVNodeInfoState : int { kInstallSuccess = 0, kInstallFail = 1, kUpdateEnableField = 2, kUninstalled = 3 };

struct AVStatusPair {
    QString installation;
    QString activation;
    bool operator==(const AVStatusPair& o) const { return installation == o.installation && activation == o.activation; }
    // "{installation: %1, activation: %2}"
    QString toString() const;
};

// The machine-side effects of the reboot options. On Linux no user is ever
// reported logged in, the prompt answers "declined" and the reboot does
// nothing but log; a test supplies a recorder.
class IAVRebootActions {
public:
    virtual ~IAVRebootActions() = default;
    virtual bool isUserLoggedIn() = 0;
    // True when the user accepted the reboot.
    virtual bool promptReboot(const QString& productCode, const QString& text, int waitMinutes, bool notifyOnly) = 0;
    virtual void reboot(const QString& reason) = 0;
};

class SecurityProductWorker : public BaseWorker, public ISecurityProductStatus {
    Q_OBJECT

public:
    // Received antivirus jobs that wait for their turn at most: the newest.
    static constexpr int kMaxQueuedJobs = 100;

    // Activities and job completions; default: BaseWorker's submissions.
    struct Reporter {
        std::function<void(const QString& status, const QString& text, const QString& locKey,
                           const QString& paramName, const QString& paramValue)>
            activity;
        std::function<void(const QJsonObject& job, const QString& status, const QString& message,
                           const QString& locKey)>
            jobCompleted;
    };
    // Runs `task` in the worker's thread after `ms` milliseconds.
    using DelayFunction = std::function<void(int ms, QObject* context, std::function<void()> task)>;
    // The monitoring worker's "linuxThirdPartyAVSoftware" answer; empty when
    // there is no monitoring worker.
    using OtherProductsQuery = std::function<QJsonObject()>;
    // The monitoring worker ("WORKER_MON"), which lists the other products.
    using MonitoringNeed = Corvanta::Services::Need<IMonitoringData>;
    using EnvironmentReader = std::function<QByteArray(const char* name)>;

    SecurityProductWorker(const SecurityProductRow& row, const QString& logTag, ManagerPtr manager,
                          int heartBeatInterval);
    ~SecurityProductWorker() override;

    // ---- seams (set before start) ----
    void setNetWorker(std::shared_ptr<INetWorker> net);
    void setReporter(Reporter reporter);
    void setDelayFunction(DelayFunction delay);
    void setOtherProductsQuery(OtherProductsQuery query);
    // Set by the worker table's factory.
    void setMonitoring(MonitoringNeed monitoring) { monitoring_ = std::move(monitoring); }
    void setEnvironmentReader(EnvironmentReader reader);
    void setRebootActions(std::shared_ptr<IAVRebootActions> actions);
    // The data folder holding "policy" and "components"; default: the program data directory.
    void setDataDirectory(const QString& directory);

    // ---- state, for the product and for tests (worker thread) ----
    const SecurityProductRow& row() const { return row_; }
    QJsonObject genericConfig() const { return generic_av_config_; }
    QJsonObject manifest() const { return manifest_; }
    QString manifestUrl() const { return manifest_url_; }
    AVRebootAction rebootActionLoggedIn() const { return reboot_action_logged_in_; }
    AVRebootAction rebootActionNotLoggedIn() const { return reboot_action_not_logged_in_; }
    int anotherSecurityAction() const { return another_security_action_; }
    const ScheduleConfig& installSchedule() const { return install_schedule_; }
    bool installAttemptFlag() const { return install_attempt_flag_; }
    bool retryRequested() const { return retry_requested_; }
    AVStatusPair prevState() const { return prev_state_; }
    AVStatusPair currentStatus() const { return current_av_status_; }
    bool rebootTimerArmed() const;
    // Received antivirus jobs waiting to be processed (one per second).
    int queuedJobCount() const { return static_cast<int>(queuedJobs_.size()); }
    // Wait time of a reboot options object in minutes.
    static int waitMinutes(const QJsonObject& options);

    // ---- operations (worker thread) ----
    // One heartbeat's cycle after the base's check.
    void cycle();
    bool isEnabled() const;
    // The policy's "general" says this product is on (no environment override).
    bool policyEnablesProduct() const;
    // Returns whether installation may go on; fills message and code.
    bool checkInstallAllowed(QString& message, QString& code);
    void sendNodeProductInfo(AVNodeInfoState state);
    void sendPostInstallationActivity(bool succeeded, const QString& code, const QString& locKey,
                                      const QString& message);
    // The configuration-push handler's work (also for tests).
    void onConfigurationPush();

public slots:
    void getGenericAVConfig();
    void getManifest();
    void serverUpdatesRequired(const QString& action);
    void downloadAntivirusJobs();
    // The status service: the monitoring worker queues it here with the
    // document to add to. These products have no threat data set.
    void collectStatusData(QJsonDocument& doc, QDateTime monitoringTs) override;
    void collectActiveThreatData(QJsonDocument&, QDateTime) override {}
    void stop() override;
    void init() override;

protected slots:
    void afterStart() override;
    void timerEvent(QTimerEvent* event) override;

protected:
    // ---- the product's own operations ----
    virtual bool isInstalled() = 0;
    virtual QString installationVersion() = 0;
    virtual QString installationId() = 0;
    // Download and install; the outcome, with message and code changed as needed.
    virtual bool installProduct(QString& message, QString& code) = 0;
    // The manifest file name on the first request.
    virtual QString manifestName() const = 0;
    // Extra members of the report's "content".
    virtual void addReportContent(QJsonObject& content, AVNodeInfoState state) { (void)content; (void)state; }
    // The product's pending-reboot mark (reboot handling acts only when set).
    virtual bool rebootPending() const { return false; }
    // The installation attempt; products may override the surrounding steps.
    virtual void installationAttempt();
    // An attempt that did not succeed while the agent stops was cut by the
    // stop (its download, its installer): no failure is reported or kept,
    // and the next start tries again. True (with a log line) then; the
    // attempt's overrides end at once.
    bool attemptCutByTheStop(bool succeeded);
    // Called once from afterStart after the first policy request.
    virtual void afterStartProduct() {}
    // Settings written before every attempt (installation and activation
    // statuses, notified marks, installed-by-agent).
    virtual void resetSettingsBeforeAttempt();

    QString settingKey(const char* suffix) const;
    QVariant setting(const char* suffix, const QVariant& def = QVariant()) const;
    void setSetting(const char* suffix, const QVariant& value);
    QString dataDirectory() const;
    std::shared_ptr<INetWorker> netWorker() const;

    bool is_working_ = false;
    bool install_attempt_flag_ = false;
    bool retry_requested_ = false;
    bool enable_field_report_ = false;

private:
    void storePolicy(const QByteArray& body);
    void parseGenericAVConfig();
    void storeManifest(const QByteArray& body);
    void manifestFailed(int jobId, const QByteArray& body);
    void processJobs(const QByteArray& body);
    void queueJob(const QJsonObject& job);
    void processNextJobAfterPause();
    void processJob(const QJsonObject& job);
    void enableFieldCheck();
    void rebootHandling();
    void acknowledge(const QByteArray& payload, const QByteArray& answer);
    void writePolicyCopy(const char* fileName, const QJsonObject& object);
    void registerHandlers();

    SecurityProductRow row_;
    QJsonObject generic_av_config_;
    QJsonObject manifest_;
    QString manifest_url_;
    ScheduleConfig install_schedule_;
    ScheduleConfig reboot_schedule_logged_in_;
    ScheduleConfig reboot_schedule_not_logged_in_;
    AVRebootAction reboot_action_logged_in_ = AVRebootAction::None;
    AVRebootAction reboot_action_not_logged_in_ = AVRebootAction::None;
    QJsonObject logged_in_options_;
    QJsonObject not_logged_in_options_;
    qint32 another_security_action_ = 0;
    bool jobs_in_flight_ = false;
    // Received jobs waiting for their turn (oldest first) and whether the
    // pause before the next one runs.
    std::deque<QJsonObject> queuedJobs_;
    bool jobPauseRunning_ = false;
    AVStatusPair prev_state_;
    AVStatusPair current_av_status_;
    QPointer<QTimer> rebootTimer_;

    std::shared_ptr<INetWorker> net_;
    Reporter reporter_;
    DelayFunction delay_;
    OtherProductsQuery otherProducts_;
    MonitoringNeed monitoring_;
    EnvironmentReader env_;
    std::shared_ptr<IAVRebootActions> rebootActions_;
    QString dataDirectory_;
};
