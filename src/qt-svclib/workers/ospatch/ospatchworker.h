#pragma once
// The worker that patches the operating system's own packages. This half
// faces the server: the module gate, the heartbeat that drives the patch
// flow, the configuration and job pushes, the fetches of jobs and
// configuration, and the posts of job updates and patch data. The platform
// part (OSPatchWorkerPrivate) keeps the jobs and does the patching.
//
// Threads: the heartbeat, the poll and afterStart run in the worker's
// thread (the poll runs only while there is something to wait for: an
// earlier run's engine, a remembered job fetch, an unsent final report);
// the three push handlers each on a detached thread of their own; the scripting worker
// asks for automation runs from its thread and the alerting engine reads the
// history from its own. The configuration is replaced whole under its lock
// and readers get copies; the request flags are atomic.
//
// Offers IOsPatchAutomation and IOsPatchHistory; needs the maintenance
// worker's windows and the scripting worker's pre/post scripts (setNeeds).

#include "qt-svclib/patchmanagement/pm_patch_log.h"
#include "qt-svclib/patchmanagement/pm_patch_mgmt_log_record.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/ospatch/os_patching_config.h"
#include "qt-svclib/services/i_maintenance_windows.h"
#include "qt-svclib/services/i_os_patch_automation.h"
#include "qt-svclib/services/i_os_patch_history.h"
#include "qt-svclib/services/i_pre_post_scripts.h"
#include "qt-svclib/services/service_wiring.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

class PayloadSender;
class QTimer;
class OSPatchWorkerPrivate;

namespace Corvanta::AgentLib::Core {
class IActivityAggregator;
}
namespace Corvanta::AgentLib::Credentials {
class CredentialManager;
}
namespace Corvanta::Common::Interfaces {
class IInternetAccess;
class IWampRegistrator;
} // namespace Corvanta::Common::Interfaces

class OSPatchWorker : public BaseWorker, public IOsPatchAutomation, public IOsPatchHistory {
    Q_OBJECT

public:
    using Config = Corvanta::Common::PatchManagement::OSPatchingConfig;
    using PatchMap = Corvanta::Common::PatchManagement::PatchMap;
    using HistoryRecord = Corvanta::Common::PatchManagement::PMPatchMgmtLogRecord;
    using Counters = Corvanta::Common::PatchManagement::PatchStatusCounters;

    struct HelperInterfaces {
        ManagerPtr manager;
        std::shared_ptr<Corvanta::AgentLib::Credentials::CredentialManager> credentials; // held, unused here
        std::shared_ptr<Corvanta::AgentLib::Core::IActivityAggregator> aggregator;
        std::shared_ptr<PayloadSender> sender; // built over `internet`
        std::shared_ptr<Corvanta::Common::Interfaces::IWampRegistrator> registrator;
        std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> internet;
    };

    // Each empty while that worker is not created.
    struct Needs {
        Corvanta::Services::Need<IMaintenanceWindows> maintenance; // "WORKER_MAINT"
        Corvanta::Services::Need<IPrePostScripts> scripting;       // "WORKER_SCR"
    };

    static constexpr int kHeartBeatMs = 60000;
    static constexpr int kDebugHeartBeatMs = 15000;
    static constexpr const char* kJobsPath = "/ws/agent/job/patch_management";
    static constexpr const char* kConfigPath = "/ws/agent/config/patchmanagement";
    static constexpr const char* kJobUpdatePath = "/ws/agent/submit/job";
    static constexpr const char* kDataPath = "/ws/agent/submit/data";

    OSPatchWorker(HelperInterfaces helpers, int heartBeatMs, QObject* parent = nullptr);
    ~OSPatchWorker() override;

    // The module gate: policy switch, supported system, ready environment.
    // On refusal, false with the reason; `reason` is untouched otherwise.
    bool isModuleAllowed(QString& reason);
    // Marks a scan (apply) for the next heartbeat when the gate allows.
    bool requestScan(QString& reason);
    bool requestApply(QString& reason);
    bool requestAutomationScan(QString& output) override { return requestScan(output); }
    bool requestAutomationApply(QString& output) override { return requestApply(output); }

    void getJobs();
    void getConfig();
    void SendJobUpdate(const QByteArray& payload);
    // Posts a job update; true once the server took it. Once the agent's
    // stop has begun nothing is posted (false): the final report is kept for
    // the next start. A post already on its way when the stop begins is
    // waited for (briefly, by the HTTP access), so that its answer decides
    // whether the next start sends it again.
    bool postJobUpdate(const QByteArray& payload);
    // The uids the server's job list holds, with the run ledger's keys of
    // the answers of the jobs the worker refuses (RunLedger::answerRefusedOnce),
    // as the ledger's forgetting rule counts them; false when it could not
    // be read.
    bool listedJobUids(std::set<std::string>& uids);
    // The uids with each listed job's "jobStatus" (empty when it has none);
    // `refused` gets the uids of the listed jobs the worker refuses (one no
    // ledger entry can hold, one that cannot be read).
    bool listedJobStatuses(std::map<std::string, std::string>& statuses, std::set<std::string>* refused = nullptr);
    // A job fetch that had to wait (the maintenance configuration not known
    // yet, an earlier run's engine still running) is made by the poll once
    // it can be.
    void rememberJobFetch();
    bool jobFetchRemembered() const { return jobFetchWanted_.load(); }
    // Starts the poll (from any thread).
    void wakePoll();
    // One round of the poll (worker thread): waits out the earlier run's
    // engine and then reports its jobs, makes a remembered job fetch, sends
    // again the final reports and the unsent patch data whose pause has
    // passed; the poll stops when none of these is left.
    void pollPending();
    static constexpr int kPollMs = 1000;
    // Posts the data; once the server accepted it, writes the given records
    // (copies taken now) to the files whose flags are set. Once the agent's
    // stop has begun nothing is posted: the caller kept the data as unsent
    // for the next start.
    struct DataSubmission {
        bool taken = false;   // the server took the post
        bool written = false; // and every file asked for was written
    };
    DataSubmission SubmitDataToServer(const QByteArray& payload, PatchMap& patchData, std::vector<HistoryRecord>& records,
                            bool savePatchData, bool saveRecords, const std::string& patchDataPath,
                            const std::string& recordsPath);
    // The install history; empty (with an error line) when the file is
    // missing or cannot be read.
    std::vector<HistoryRecord> getPatchHistoryRecords();

    // The configuration in force (a copy) and its switch.
    Config config() const;
    bool isEnabled() const;

    // What the alerting engine's last-patch condition reads (any thread).
    bool osPatchManagementEnabled() override { return isEnabled(); }
    std::vector<IOsPatchHistory::Record> patchRecords() override;

    // The patch counts of the last data set (worker thread).
    Counters& counters() { return counters_; }
    const HelperInterfaces& helpers() const { return helpers_; }
    // The services of other workers (before the worker starts).
    void setNeeds(Needs needs) { needs_ = std::move(needs); }
    const Needs& needs() const { return needs_; }
    OSPatchWorkerPrivate& platform() { return *d_; }
    // Where the answer copy is saved (policy/ws.agent.config.patchmanagement.json).
    QString savedConfigPath() const;

    // The push handlers, and one heartbeat (public for tests).
    void registerHandlers();
    void tick();
    // True when no maintenance worker runs or it knows the server's
    // configuration.
    bool maintenanceConfigurationKnown() const;

    std::atomic<bool> scanRequested{false};
    std::atomic<bool> applyRequested{false};

public slots:
    void stop() override;
    void init() override;

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

private:
    // The tick and the poll run one at a time in the worker's thread; one
    // refused because the other runs (in a nested event loop of its waits)
    // runs right after it.
    enum class Step { None = 0, Tick = 1, Poll = 2 };
    struct StepGuard;
    bool enterStep(Step step);
    void leaveStep();

    HelperInterfaces helpers_;
    Needs needs_;
    std::unique_ptr<OSPatchWorkerPrivate> d_;
    mutable std::mutex configMutex_;
    Config config_;
    Counters counters_;
    std::atomic<bool> jobFetchWanted_{false};
    std::atomic<bool> tickWanted_{false};
    std::atomic<bool> pollWanted_{false};
    QTimer* poll_ = nullptr; // made in afterStart, in the worker's thread
};
