#pragma once
// The GravityZone worker: gathers the product policy (generic antivirus
// configuration), the component manifest with the endpoint tool files, and
// the installers configuration, and answers the configuration pushes and the
// resync call. Its heartbeat cycle installs the endpoint when the policy
// enables it and it is absent, reports it to the server once installed, and
// handles a requested reboot. Every request's answer is delivered to this
// worker's own thread (the worker is the receiver), so configuration,
// manifest, tool files and flags are only ever touched there.

#include "qt-svclib/services/i_monitoring_data.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/avshared/schedule_config.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/gravityzone/gravityzone_downloads.h"
#include "qt-svclib/workers/gravityzone/gravityzone_installers_config.h"
#include "qt-svclib/workers/gravityzone/gravityzone_jobs.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <set>

class IAVRebootActions;
class INetWorker;
class QTimerEvent;
struct AVProductInfo;
struct NetJob;
using NetJobPtr = std::shared_ptr<NetJob>;

class GravityZoneWorker : public BaseWorker {
    Q_OBJECT

public:
    using EnvironmentReader = std::function<QByteArray(const char* name)>;
    // Runs `task` in the worker's thread after `ms` milliseconds.
    using DelayFunction = std::function<void(int ms, QObject* context, std::function<void()> task)>;
    using ActivitySink = Corvanta::Common::GravityZone::InstallersConfig::ActivitySink;
    using ActivityParams = QList<QPair<QString, QString>>;
    // The installation's activities, with their localisation parameters.
    using InstallActivitySink = std::function<void(const QString& status, const QString& message,
                                                   const QString& locKey, const ActivityParams& params)>;
    // The monitoring worker's "linuxThirdPartyAVSoftware" answer.
    using OtherProductsQuery = std::function<QJsonObject()>;

    // Where the vendor documents the deployment exit codes of Linux installers.
    static constexpr const char* kDeploymentErrorCodesUrl =
        "https://www.bitdefender.com/business/support/en/";

    GravityZoneWorker(ManagerPtr manager, int heartBeatInterval, QObject* parent = nullptr);
    ~GravityZoneWorker() override;

    // ---- seams (set before start) ----
    void setNetWorker(std::shared_ptr<INetWorker> net);
    void setEnvironmentReader(EnvironmentReader reader);
    void setDelayFunction(DelayFunction delay);
    void setActivitySink(ActivitySink sink);
    // Transfers of tool files and kits; default: GETFILE jobs on the HTTP worker.
    void setFileFetcher(Corvanta::Common::GravityZone::FileFetcher fetcher);
    void setArchitecture(const QString& architecture);
    // The data folder holding "policy" and "components"; default: the program data directory.
    void setDataDirectory(const QString& directory);
    void setInstallActivitySink(InstallActivitySink sink);
    void setOtherProductsQuery(OtherProductsQuery query);
    // The monitoring worker, which lists the other products (set by the
    // worker table's factory).
    void setMonitoring(Corvanta::Services::Need<IMonitoringData> monitoring) { monitoring_ = std::move(monitoring); }
    // Reboot, prompt and logged-in test; default: the Linux no-ops.
    void setRebootActions(std::shared_ptr<IAVRebootActions> actions);

    // ---- state (worker thread) ----
    QJsonObject genericConfig() const { return generic_av_config_; }
    QString manifestUrl() const { return manifestUrl_; }
    Corvanta::Common::GravityZone::InstallersConfig& installers();
    int rebootActionLoggedIn() const { return rebootActionLoggedIn_; }
    int rebootActionNotLoggedIn() const { return rebootActionNotLoggedIn_; }
    const ScheduleConfig& installSchedule() const { return installSchedule_; }
    bool nodeNotApproved() const { return nodeNotApproved_; }
    bool retryInstallRequested() const { return retryInstallRequested_; }

    // The configuration-push and resync handlers' work.
    void onConfigurationPush();
    void onResync();
    bool checkAndDownloadSDKTools(bool force);
    // Posts a node-product report; its answer records what was reported
    // unless noRecord. Returns the request's job id (0: not sent).
    int submitSetNodeProduct(const QByteArray& body, const Corvanta::Common::GravityZone::NodeProductRecord& record,
                             bool noRecord);
    // The antivirus-jobs answer.
    void onAntivirusJobsAnswer(const NetJobPtr& job);
    // Job completions; default: BaseWorker's unified job completion.
    void setJobHooks(Corvanta::Common::GravityZone::JobHooks hooks);
    bool antivirusJobsInFlight = false;

    // Removing the agent leaves the product installed.
    static void uninstall();

    // ---- the heartbeat cycle, installation and reports (worker thread) ----
    void cycle();
    bool isEnabled() const;
    bool lastInstallFailed() const { return lastInstallFailed_; }
    bool rebootTimerArmed() const { return rebootTimerArmed_; }
    // One installation attempt; false when the cycle ends here, else running
    // and partlyRunning tell the state found afterwards.
    bool attemptInstallation(bool& running, bool& partlyRunning);
    bool isInstallAllowed();
    bool install();
    void notifyInstallExitCode(qint32 exitCode);
    void notifyAnotherSecurityProduct(const QString& names);
    void notifyInstallSucceeded(bool partlyRunningOnly);
    void handleReboot();
    void downloadAntivirusJobs();
    void sendInstalledSuccessfullyID();
    void sendUninstalledStatus(bool noRecord);
    void sendInstallFailedStatus();
    void getThirdPartyAVSoftware(QHash<QString, AVProductInfo>& products);
    // The compact node-product report (keys sorted).
    static QByteArray nodeProductReport(const QString& nodeId, const QString& installationStatus,
                                        const QString& activationStatus, bool enabled, const QString& companyId,
                                        const QString& hardwareId);

public slots:
    void getInstallersConfig();
    void getGenericAVConfig(bool cachedOnly);
    void getGenericAVConfig() { getGenericAVConfig(false); }
    void getSDKManifest();
    void loadSDKManifest();
    void serverUpdatesRequired(const QString& action);
    void stop() override;
    void init() override;

protected slots:
    void afterStart() override;
    void timerEvent(QTimerEvent* event) override;

private:
    void onInstallersAnswer(const NetJobPtr& job);
    void onGenericAnswer(const NetJobPtr& job);
    void onSDKManifestReply(const NetJobPtr& job);
    void parseGenericAVConfig();
    void scheduleInstallersRequest();
    void registerHandlers();
    QString dataDirectory() const;
    void installActivity(const QString& status, const QString& message, const QString& locKey,
                         const ActivityParams& params = {});
    void rebootNow();
    void clearConfigurationsAndRefetch();
    std::shared_ptr<INetWorker> netWorker() const;
    Corvanta::Common::GravityZone::Downloads downloads();

    QJsonObject generic_av_config_;
    QString manifestUrl_;
    bool retryInstallRequested_ = false;
    ScheduleConfig installSchedule_;
    ScheduleConfig rebootScheduleLoggedIn_;
    ScheduleConfig rebootScheduleNotLoggedIn_;
    int rebootActionLoggedIn_ = 1;
    int rebootActionNotLoggedIn_ = 1;
    QJsonObject rebootOptionsLoggedIn_;
    QJsonObject rebootOptionsNotLoggedIn_;
    std::atomic<bool> nodeNotApproved_{false};

    std::shared_ptr<INetWorker> net_;
    EnvironmentReader env_;
    DelayFunction delay_;
    ActivitySink activity_;
    Corvanta::Common::GravityZone::JobHooks jobHooks_;
    Corvanta::Common::GravityZone::FileFetcher fetcher_;
    QString architecture_;
    QString dataDirectory_;
    std::unique_ptr<Corvanta::Common::GravityZone::InstallersConfig> installers_;
    InstallActivitySink installActivity_;
    OtherProductsQuery otherProducts_;
    Corvanta::Services::Need<IMonitoringData> monitoring_;
    std::shared_ptr<IAVRebootActions> rebootActions_;
    bool lastInstallFailed_ = false;
    bool rebootTimerArmed_ = false;
};
