#pragma once
// The maintenance worker keeps the agent's maintenance windows in step with
// the server and with the rest of the agent. It fetches the server's
// maintenance configuration (on a ".fetch" call and whenever a fetch is due)
// and enters it as the SCHEDULED window; it ends windows whose time is over;
// it keeps the window store on disk ("mm_config.json" in the data folder's
// "storage") and reloads it at start; it reports the maintenance state to the
// server whenever windows changed that the server has not acknowledged, with
// an activity when the state itself changed. The patch workers and the
// script actions open and close their windows through it.
//
// Whether something is held back is never asked here: callers ask the store
// (MaintenanceConfigManager::instance()->GetActiveSettings(...)) directly.
// The patch workers and the script actions reach the worker through its
// IMaintenanceWindows service.
//
// Threads: the heartbeat, afterStart and the ".fetch" handler run in the
// worker's thread, and so do the HTTP replies (the worker is their receiver).
// EnterMaintenanceMode, DisableAllConfigs and DisableConfigByUid also run in
// the threads of their callers; the store has its own lock and the worker's
// shared state is atomic.

#include "qt-svclib/maintenance_mode/mm_config_settings.h"
#include "qt-svclib/maintenance_mode/mm_config_update.h"
#include "qt-svclib/services/i_maintenance_windows.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/maintenance/maintenance_answer.h"
#include "qt-svclib/workers/net/net_job.h"

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class INetWorker;

namespace Corvanta::AgentLib::Core {
class IActivityAggregator;
}
namespace Corvanta::WAMP {
class Invocation;
}

class MaintenanceWorker : public BaseWorker, public IMaintenanceWindows {
    Q_OBJECT

public:
    using Aggregator = Corvanta::AgentLib::Core::IActivityAggregator;
    using Window = Corvanta::Common::MaintenanceMode::MaintenanceConfigSettings;
    using Update = Corvanta::Common::MaintenanceMode::MaintenanceConfigUpdate;

    enum class ActivityKind { ACTIVE = 0, UPDATED = 1, COMPLETED = 2 };

    static constexpr int DefaultHeartbeatMs = 90000;
    static constexpr int ConfigFetchRetries = 10;
    static constexpr int StateReportRetries = 2;

    // Creates the window store, loads the policy file, disables the PATCHING
    // windows a stopped agent left (a patch job does not survive a restart),
    // drops what the server already knows and primes the reported state with
    // the state found at start (so that no activity is sent for it).
    MaintenanceWorker(ManagerPtr manager, std::shared_ptr<Aggregator> aggregator,
                      int heartBeatInterval = DefaultHeartbeatMs, QObject* parent = nullptr);
    // Destroys the window store: later callers get a new, empty one.
    ~MaintenanceWorker() override;

    // The HTTP worker used instead of the manager's "WORKER_NETNG" (tests).
    void setNetWorker(std::shared_ptr<INetWorker> net);
    // "<data folder>/storage/mm_config.json".
    static QString policyFilePath();

    // Asks the server for its maintenance configuration (asynchronously).
    void GetServerConfig();
    // Adds the window to the store; when the store takes it, saves the policy
    // file and reports. False, with the store's reason in `error`, when the
    // store refused it.
    bool EnterMaintenanceMode(const Window& config, std::string* error = nullptr) override;
    // Disables every live window created at or before t (seconds).
    void DisableAllConfigs(std::int64_t t) override;
    // Disables the live windows of that uid.
    void DisableConfigByUid(const std::string& uid) override;
    // True once the answer (or the failure) of the first configuration
    // fetch since start has been taken in.
    bool serverConfigurationSettled() const override { return serverConfigurationSettled_.load(); }
    // Reports the state when the server does not know every window and no
    // report is on its way. Any thread.
    Q_INVOKABLE void ManageSendStatusToServer();

    // A configuration document of the server: NOT_CONFIGURED cancels the
    // SCHEDULED window, anything else is read as the window (older forms
    // completed first).
    // `unknownOptions`: the texts of its "disabledOptions" that are no
    // option name, when they were kept apart from it.
    void applyServerConfig(nlohmann::json document,
                           const Corvanta::Common::MaintenanceMode::PackedTexts& unknownOptions = {});
    // The ".fetch:ALL_CONFIG" and ".fetch:MAINTENANCEMODE_CONFIG" handler:
    // fetches and answers ["OK"] at once.
    void onFetchConfigInvocation(const std::shared_ptr<Corvanta::WAMP::Invocation>& invocation);
    // One heartbeat's work after the base's check: fetch when due, end
    // completed windows, report.
    void heartbeat();

    // Observers (tests and diagnostics).
    bool configFetchPending() const { return configFetchPending_.load(); }
    bool configTypeUnsupported() const { return configTypeUnsupported_.load(); }
    bool nodeNotApproved() const { return nodeNotApproved_.load(); }
    bool stateReportInFlight() const { return stateReportInFlight_.load(); }
    std::int64_t lastConfigFetchTime() const { return lastConfigFetchTime_.load(); }

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

private:
    std::shared_ptr<INetWorker> netWorker() const;
    void onServerConfigReply(const NetJobPtr& job);
    void loadPolicyFile(const QString& path);
    void savePolicyFile();
    void removePolicyFileLocked();

    // The state report and its activities.
    void SendStatusToServer();
    void onSendStatusReply(const NetJobPtr& job, std::int64_t reportedCreationTime);
    void reportStateChange(const Update& previous, const Update& next);
    void sendActivity(ActivityKind kind, const std::string& options, const std::string& duration);

    std::atomic<std::int64_t> lastConfigFetchTime_{0};
    std::atomic<bool> configFetchPending_{true};
    // A configuration refused past its bound was told (until one is taken).
    bool configRefusalSaid_ = false;
    std::atomic<bool> configTypeUnsupported_{false};
    std::atomic<bool> stateReportInFlight_{false};
    std::mutex policyFileMutex_;
    std::shared_ptr<Aggregator> activityAggregator_;
    std::atomic<bool> nodeNotApproved_{false};
    std::atomic<bool> serverConfigurationSettled_{false};
    std::shared_ptr<INetWorker> net_;
    QString policyPath_;
};

// The English duration text of an update's activity.
std::string maintenanceDurationText(const Corvanta::Common::MaintenanceMode::MaintenanceConfigUpdate& update);
