#pragma once
// The one process-wide object of the agent service that belongs to no worker:
// it carries the daemon's control callbacks so that any worker can reach them
// without knowing the daemon, owns the main-thread object "MAINTH" (context
// of HTTP jobs whose results must be handled in the main thread, and a way to
// queue work there), and ends the event loop when the server asks for a
// restart. Created once by the daemon, before the login; reached through the
// worker manager.
//
// It also runs the self-update chain of the agent and of the updater program
// (application_context_update.cpp): ask the server which version it offers,
// download and replace the updater, then the agent's own executable (each
// package only after its published SHA-256 matched), record the new "Version"
// and end the process so that the service manager starts the new build.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

class BaseWorker;
struct NetJob;
template <typename Key, typename Worker>
class WorkerManager;

class ApplicationContext {
public:
    // Callbacks start empty; the daemon assigns them right after construction,
    // before any worker starts, and they are only read afterwards.
    ApplicationContext();
    ~ApplicationContext();
    ApplicationContext(const ApplicationContext&) = delete;
    ApplicationContext& operator=(const ApplicationContext&) = delete;

    // Never null while the context lives.
    QObject* mainThreadObject() { return &mainThread_; }

    // Quits the application's event loop from a 1 ms single-shot timer of the
    // calling thread (which must run an event loop) and returns at once.
    void handleRestartAgent();

    std::function<void()> loadUserAgents;
    std::function<void()> unloadUserAgents;
    std::function<void()> reloadUserAgents;
    // (stop the system service too, reason)
    std::function<void(bool, const std::string&)> stopImmediately;

    // --- Self-update ----------------------------------------------------------
    //
    // Steps, each one HTTP job through the HTTP worker ("WORKER_NETNG") whose
    // completion, delivered in the main thread, starts the next:
    //  1. GET /ws/agent/version/LINUX/<ClientUID>/<NodeId or 0>;
    //  2. the answer's packages for this machine's architecture (`uname -m`)
    //     go to the in-memory settings "AgentVersionFromServer",
    //     "AgentDownloadUrl", "AgentSha256", "PatcherDownloadUrl",
    //     "PatcherSha256" (digests of an earlier answer never survive);
    //  3. the updater beside the agent is replaced, then
    //  4. the agent's executable; then the agent "Version" becomes the offered
    //     one, the worker manager exits without stopping its workers, and
    //     stopImmediately(false, "Agent version upgraded") ends the process.
    // A job that fails ends the chain; another status than 200 repeats the
    // step a few times with growing pauses; an unknown architecture, a missing
    // package address and a failed replacement end it. One chain at a time:
    // a start while one runs is ignored.
    //
    // Starts the chain in the calling (main) thread and returns at once.
    void getPatchVersion();
    // Start the chain at its third and fourth step, with the values stored
    // by an earlier answer.
    void downloadNewPatcherVersion();
    void downloadNewAgentVersion();
    bool isSelfUpdateRunning() const;

    using Manager = WorkerManager<QString, BaseWorker>;
    // Where the chain finds the HTTP worker; without it, the worker manager
    // of the process-wide globals.
    void setWorkerManager(std::weak_ptr<Manager> manager);
    // The files the chain replaces; by default the running program and
    // "corvanta-dadezozo-patcher" in its directory.
    void setSelfUpdateTargets(const QString& agentExecutable, const QString& patcherExecutable);
    // Runs the repeat of a step after a pause (a single-shot timer on the
    // main-thread object by default); tests replace it.
    using RetryScheduler = std::function<void(int delayMs, std::function<void()> step)>;
    void setRetryScheduler(RetryScheduler scheduler);
    // Attempts per step when the server answers another status than 200, and
    // the pause before the first repeat (doubled for each further one, at
    // most 60 s).
    static constexpr int MaxStepAttempts = 6;
    static constexpr int FirstRetryDelayMs = 5000;

private:
    struct SelfUpdate;
    static std::shared_ptr<SelfUpdate> makeSelfUpdate();
    enum class UpdateStep { Version, Patcher, Agent };
    bool beginChain(const char* caller);
    void endChain();
    void requestVersion(int attempt);
    void handleVersionAnswer(int attempt, const std::shared_ptr<NetJob>& job);
    void requestPackage(UpdateStep step, int attempt);
    void handlePackage(UpdateStep step, int attempt, const QString& digest,
                       const std::shared_ptr<NetJob>& job);
    bool retryLater(UpdateStep step, int attempt, const std::shared_ptr<NetJob>& job);
    // The linked manager (kept alive in `hold`), else the globals' one.
    Manager* resolveManager(std::shared_ptr<Manager>& hold) const;
    int submit(const QString& url, bool download, std::function<void(std::shared_ptr<NetJob>)> done);

    QObject mainThread_;
    std::shared_ptr<SelfUpdate> update_;
};
