#pragma once
// The worker for patching software of other vendors. It keeps the policy the
// server assigns, answers the server's configuration and job pushes, re-sends
// job updates the server refused, and hands the patching work itself to a
// platform part. On Linux the platform part reports a supported, ready system
// and does nothing, so no job is ever fetched or run here.
//
// Threads: the tick, afterStart and the push handlers run in the worker's
// thread; HTTP answers may arrive elsewhere, so the policy and the retry list
// are only touched under their locks.

#include "agent-common/interfaces/i_wamp_registrator.h"
#include "qt-svclib/patchmanagement/third_party_patch_policy.h"
#include "qt-svclib/workers/base/base_worker.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class INetWorker;
class ThirdPartyPatchWorker;

// The platform part. Every notification is a no-op on Linux.
class ThirdPartyPatchWorkerPrivate {
public:
    // The Linux part does not keep the platform object.
    ThirdPartyPatchWorkerPrivate(std::shared_ptr<void> platform, ThirdPartyPatchWorker* owner);
    virtual ~ThirdPartyPatchWorkerPrivate();
    virtual bool isOsSupported();
    virtual bool isEnvironmentReady();

    virtual void onAfterStart();
    virtual void getJobsIfIdle();
    virtual void processAdHocJobs();
    virtual void checkScheduledApply();
    virtual void checkScheduledScan();

protected:
    ThirdPartyPatchWorker* owner_;
};

class ThirdPartyPatchWorker : public BaseWorker {
    Q_OBJECT

public:
    using Policy = Corvanta::Common::PatchManagement::ThirdPartyPatchPolicy;
    using Handler = Corvanta::Common::Interfaces::WampHandler;
    // Registers a push handler to run in owner's thread.
    using HandlerRegistrar = std::function<void(const char* key, QObject* owner, Handler handler)>;

    static constexpr int kHeartBeatMs = 60000;
    static constexpr const char* kPolicyPath = "/ws/agent/config/softwarePatchManagement";
    static constexpr const char* kJobUpdatePath = "/ws/agent/submit/job";
    static constexpr int kPolicyRetries = 5;
    static constexpr int kJobUpdateRetries = 10;

    // The platform object goes to the platform part; the held object is kept
    // for the worker's life and not used on Linux.
    ThirdPartyPatchWorker(ManagerPtr manager, std::shared_ptr<void> platform, std::shared_ptr<void> held);
    ~ThirdPartyPatchWorker() override;

    // ---- inputs (set before start; defaults reach the manager's workers) ----
    void setNetWorker(std::shared_ptr<INetWorker> net);
    void setHandlerRegistrar(HandlerRegistrar registrar);
    // The folder whose "policy" sub-folder keeps the saved policy (default:
    // the agent's data directory).
    void setDataDirectory(const QString& directory);
    // Replaces the platform part (a platform other than Linux, or a test's).
    void setPlatformPart(std::unique_ptr<ThirdPartyPatchWorkerPrivate> part);

    // Asks the server for the policy; the answer is applied when it comes.
    void UpdatePatchManagementConfig();
    // Posts one job update; with retry, a refused update waits in the retry
    // list until a re-send is accepted.
    void SendJobUpdate(const QByteArray& payload, const std::string& jobId, bool retry);

    // The three push handlers, registered with the WAMP worker.
    void registerHandlers();
    // One heartbeat.
    void tick();

    Policy policy() const;
    std::unordered_map<std::string, QByteArray> retryList() const;
    // The saved copy of the last policy answer.
    QString savedPolicyPath() const;

public slots:
    void stop() override;
    void init() override;

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void afterStart() override;

private:
    std::shared_ptr<INetWorker> netWorker();
    void policyAnswered(int jobId, bool success, const QByteArray& body);
    void jobUpdateAnswered(int netJobId, bool success, const std::string& jobId, const QByteArray& payload, bool retry);
    void keepJobUpdateForRetry(const std::string& jobId, const QByteArray& payload, bool retry);

    mutable std::mutex policyMutex_;
    Policy policy_;
    mutable std::mutex retryMutex_;
    std::unordered_map<std::string, QByteArray> retryList_;
    std::mutex netMutex_;
    std::shared_ptr<INetWorker> net_;
    std::shared_ptr<void> held_;
    std::unique_ptr<ThirdPartyPatchWorkerPrivate> d_;
    HandlerRegistrar registrar_;
    QString dataDirectory_;
};
