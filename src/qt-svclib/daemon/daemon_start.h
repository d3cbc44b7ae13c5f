#pragma once
// The start sequence of the running daemon: application context, distress
// wiring, local database, login, updater schedule, script variables, shared
// services, the workers, the daemon's procedures, and the closing steps.

#include "qt-svclib/daemon/worker_table.h"
#include "qt-svclib/workers/base/worker_context.h"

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
    // The worker table; empty: the built-in one (workerTable()).
    std::vector<WorkerRow> workerTable;
    // Watchdogs handed to the workers; empty: a Watchdog that reports a
    // distress and ends the agent through watchdogExpired.
    WorkerContext::WatchdogFactory makeWatchdog;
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
    // What wiring the created workers' needs found wrong (logged as errors).
    std::vector<std::string> wiringErrors;
    std::shared_ptr<ApplicationContext> context;
    std::shared_ptr<Manager> manager;
    // The shared services every worker factory got; also kept by the
    // sequence itself until the next run (the daemon's life).
    std::shared_ptr<WorkerContext> workers;
};

StartOutcome runStartSequence(const StartHooks& hooks);

// The updater's schedule after the login: the choice from the agent settings,
// the server's flag and whether "which crontab" finds cron (through the
// command runner); a choice that differs from "SystemdTimersFlagOn" is stored
// there and forces the switching script. Calls deploy(systemd, force, false)
// unless the choice is forced or the login was not saved.
void reconcileUpdaterTimer(bool loginSaved, bool serverFlag, const std::function<void(bool, bool, bool)>& deploy);

// The local agent database: <data>/storage/agent.sqlite3.
std::string agentDatabasePath();

} // namespace Corvanta::Daemon
