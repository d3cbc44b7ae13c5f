#pragma once
// The start sequence of the running daemon: application context, distress
// wiring, local database, login, updater schedule, script variables, shared
// services, the workers, the daemon's procedures, and the closing steps.

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ApplicationContext;
class BaseWorker;
template <typename Key, typename Worker>
class WorkerManager;

namespace Corvanta::QtPart {
struct AgentAuthRequest;
struct AgentAuthResult;
} // namespace Corvanta::QtPart

namespace Corvanta::Daemon {

using Manager = WorkerManager<QString, BaseWorker>;

// What the program around the sequence provides. Empty members get the
// production behaviour where there is one.
struct StartHooks {
    std::function<QtPart::AgentAuthResult(const QtPart::AgentAuthRequest&)> login;
    std::function<void()> uninstallAgent;
    std::function<void(bool viaService, const QString& reason)> stopImmediately;
    std::function<void()> enforceExit;
    std::function<void(bool systemd, bool force, bool isRevert)> deployPatcherTimer;
    std::function<void()> printEnvironment;
    // Creates the worker of a table row and adds it to the manager; null
    // when this build cannot serve it. Default: the WAMP and HTTP workers.
    std::function<std::shared_ptr<BaseWorker>(const std::string& key, const std::shared_ptr<Manager>& manager,
                                              int heartbeatMs)>
        createWorker;
    // Longest time the agent stays in update-only mode (default 30 min).
    int updateOnlyLimitMs = 30 * 60 * 1000;
    // Ready waits of the worker manager (tests shorten them).
    int readyTries = 100;
};

// What one run created, for the caller and for tests.
struct StartOutcome {
    bool result = false;
    bool updateOnly = false;
    std::vector<std::string> workerKeys; // in creation order
    std::shared_ptr<ApplicationContext> context;
    std::shared_ptr<Manager> manager;
};

StartOutcome runStartSequence(const StartHooks& hooks);

// The local agent database: <data>/storage/agent.sqlite3.
std::string agentDatabasePath();

} // namespace Corvanta::Daemon
