#pragma once
// The GravityZone worker: gathers the product policy (generic antivirus
// configuration), the component manifest with the endpoint tool files, and
// the installers configuration, and answers the configuration pushes and the
// resync call. Every request's answer is delivered to this worker's own
// thread (the worker is the receiver), so configuration, manifest, tool files
// and flags are only ever touched there.

#include "qt-svclib/workers/avshared/schedule_config.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/gravityzone/gravityzone_downloads.h"
#include "qt-svclib/workers/gravityzone/gravityzone_installers_config.h"
#include "qt-svclib/workers/gravityzone/gravityzone_jobs.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <set>

class INetWorker;
struct NetJob;
using NetJobPtr = std::shared_ptr<NetJob>;

class GravityZoneWorker : public BaseWorker {
    Q_OBJECT

public:
    using EnvironmentReader = std::function<QByteArray(const char* name)>;
    // Runs `task` in the worker's thread after `ms` milliseconds.
    using DelayFunction = std::function<void(int ms, QObject* context, std::function<void()> task)>;
    using ActivitySink = Corvanta::Common::GravityZone::InstallersConfig::ActivitySink;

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

private:
    void onInstallersAnswer(const NetJobPtr& job);
    void onGenericAnswer(const NetJobPtr& job);
    void onSDKManifestReply(const NetJobPtr& job);
    void parseGenericAVConfig();
    void scheduleInstallersRequest();
    void registerHandlers();
    QString dataDirectory() const;
    bool envIsOne(const char* name) const;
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
};
