#include "qt-svclib/daemon/daemon_start.h"
#include "qt-svclib/workers/remotefilebrowser/transfer_leftovers.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/agentmode.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/globals.h"
#include "agent-common/monitoring/distressmonitor.h"
#include "agent-common/monitoring/distresssignal.h"
#include "agent-common/monitoring/watchdog.h"
#include "agent-common/private_files.h"
#include "agent-common/settings/settings.h"
#include "agent-common/storage/agent_db_config.h"
#include "agent-common/storage/local_crypto_pass_phrase.h"
#include "agent-common/timeconversion.h"
#include "agent-common/updates/startup_mark.h"
#include "agent-common/utcwatchmanager.h"
#include "agentlib/core/activity_aggregator.h"
#include "agentlib/credentials/credential_manager.h"
#include "agentlib/persistence/open_context.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "buildinfo/build_info.h"
#include "common/machine-identity/machine_id.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/daemon/daemon_procedures.h"
#include "qt-svclib/daemon/distress_setup.h"
#include "qt-svclib/daemon/start_rules.h"
#include "agent-common/worker_keys.h"
#include "qt-svclib/login/login_controller.h"
#include "qt-svclib/services/service_wiring.h"
#include "qt-svclib/workers/vlpeer/server_time_offset_provider.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "qt-svclib/workers/net/net_worker_ng.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <sstream>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Daemon {
namespace {

using QtPart::AgentAuthRequest;
using QtPart::AgentAuthResult;

std::string dataDirectory()
{
    if (auto* g = Globals::GetInstance(); g && !g->dataPath.empty())
        return g->dataPath;
    return Common::programDataDir();
}

bool settingTrue(SettingsType type, const char* key)
{
    return Settings::instance()->get(type, QString::fromLatin1(key), false).toBool();
}

WorkerContext::WatchdogPtr defaultWatchdog(const QString& name, int periodSeconds)
{
    return std::make_shared<Common::Monitoring::Watchdog>(
        name,
        [] {
            watchdogExpired();
            return true;
        },
        periodSeconds, true);
}

// The shared services of the running daemon; replaced only by another run
// of the sequence (tests), never destroyed before the process ends.
std::shared_ptr<WorkerContext>& keptWorkerContext()
{
    static auto* kept = new std::shared_ptr<WorkerContext>();
    return *kept;
}

// Every optional worker's heartbeat from the agent setting
// "WorkerHeartbeatMs" (0 or absent: the table's); at least 200 ms. The
// whole-agent tests run the agent with short heartbeats through it.
int workerHeartbeatOverrideMs()
{
    const int value = Settings::instance()->get(SettingsType::Agent, QStringLiteral("WorkerHeartbeatMs"), 0).toInt();
    if (value <= 0)
        return 0;
    const int heartbeat = std::max(value, 200);
    VRLOG_INFO("Worker heartbeats set to {} ms by the setting WorkerHeartbeatMs", heartbeat);
    return heartbeat;
}

bool internalHost(const QString& host)
{
    const QString internalDomain = Settings::instance()->get(SettingsType::Agent, QStringLiteral("InternalTestDomain")).toString();
    return host.contains(QLatin1String("qa-")) || host.contains(QLatin1String("-qa")) || host.contains(QLatin1String("dev-")) ||
           (!internalDomain.isEmpty() && host.contains(internalDomain));
}

void writeStartMark(const char* stage)
{
    Common::Updates::StartupMark mark;
    mark.pid = ::getpid();
    mark.version = Common::buildInfo().appVersion;
    mark.timeMs = Common::Clock::instance().nowMs();
    mark.stage = stage;
    if (Common::Updates::writeStartupMark(dataDirectory(), mark))
        VRLOG_INFO("Start-up mark written: {}", stage);
    else
        VRLOG_WARN("The start-up mark {} ({}) could not be written", Common::Updates::startupMarkPath(dataDirectory()),
                   stage);
}

using StopAction = std::function<void(bool viaService, const QString& reason)>;

// The stop the program gave, else the end of the event loop.
StopAction stopActionOf(const StopAction& hook)
{
    return [hook](bool viaService, const QString& reason) {
        if (hook)
            hook(viaService, reason);
        else
            QCoreApplication::quit();
    };
}

// The start-up refusal notice, sent once no update attempt runs; the agent
// stops when it was posted (or could not be). While an update runs, a copy of
// it is queued for the next look: it never holds itself, so what it holds
// goes with the timer that carries it, when that runs or when the event loop
// that owns it ends.
struct RefusalNotice {
    std::shared_ptr<ApplicationContext> context;
    std::string message;
    StopAction stop;

    void operator()() const
    {
        if (context->isSelfUpdateRunning()) {
            QTimer::singleShot(1000, context->mainThreadObject(), RefusalNotice(*this));
            return;
        }
        const std::string code = "AGENT_UNABLE_TO_PERFORM_STARTUP_REQUEST";
        bool heldBack = false;
        Common::DistressMonitor::instance().SendDistressSignal(
            false, &code, message, heldBack, "start", [stop = stop, context = context](bool) {
                VRLOG_INFO("SendDistressSignal lambda executed");
                QMetaObject::invokeMethod(context->mainThreadObject(),
                                          [stop] { stop(false, QStringLiteral("Post Distress Signal")); });
            });
    }
};

} // namespace

std::string agentDatabasePath()
{
    std::string base = dataDirectory();
    for (auto& c : base)
        if (c == '\\')
            c = '/';
    return base + "/storage/agent.sqlite3";
}

void reconcileUpdaterTimer(bool loginSaved, bool serverFlag, const std::function<void(bool, bool, bool)>& deploy)
{
    TimerInputs timer;
    timer.forceOff = settingTrue(SettingsType::Agent, "SystemdTimersForceOff");
    timer.forceOn = settingTrue(SettingsType::Agent, "SystemdTimersForceOn");
    timer.loginSaved = loginSaved;
    timer.serverFlag = serverFlag;
    timer.storedFlag = settingTrue(SettingsType::Agent, "SystemdTimersFlagOn");
    timer.whichCrontab = [] { return Utils::runCommand(QStringLiteral("which"), {QStringLiteral("crontab")}, 60000); };
    const TimerChoice choice = chooseUpdaterTimer(timer);
    if (!choice.deploy)
        return;
    if (choice.changed)
        Settings::instance()->set(SettingsType::Agent, QStringLiteral("SystemdTimersFlagOn"), choice.systemd);
    if (deploy)
        deploy(choice.systemd, choice.changed, false);
}

StartOutcome runStartSequence(const StartHooks& hooksIn)
{
    StartHooks hooks = hooksIn;
    if (!hooks.login)
        hooks.login = [](const AgentAuthRequest& r) { return QtPart::LoginController().exec(r); };
    if (!hooks.makeWatchdog)
        hooks.makeWatchdog = defaultWatchdog;
    // Callbacks queued by this sequence run after it has returned: they hold
    // this copy of the one hook they call, never the hooks themselves.
    const StopAction stopImmediately = stopActionOf(hooks.stopImmediately);

    StartOutcome out;
    qInfo() << "Start daemon";
    Globals* globals = Globals::GetInstance();
    if (!globals || !globals->isRunningAsRoot())
        return out;

    // A stale terminal helper from an older agent.
    ::unlink(Common::rootedPath("/tmp/vr_runInTerminal.sh").c_str());
    // What a write cut by a kill left (no writer of this run has begun yet):
    // the data directory, its folders and theirs; everything written before
    // this moment, also earlier in this very second.
    struct timespec startMoment {};
    ::clock_gettime(CLOCK_REALTIME, &startMoment);
    if (const std::size_t left = Common::removeWriterTemporaries(dataDirectory(), 3, startMoment))
        VRLOG_INFO("Removed {} unfinished temporary file(s) an earlier run left", left);
    // What a file transfer cut by a kill left: the uploads' copies and work
    // folders, the downloads' hidden files beside their targets.
    RemoteFileBrowser::removeTransferLeftovers();

    auto context = std::make_shared<ApplicationContext>();
    context->stopImmediately = [stopImmediately](bool viaService, const std::string& reason) {
        stopImmediately(viaService, QString::fromStdString(reason));
    };
    out.context = context;

    configure_distress_signal(context);
    static std::unique_ptr<lumivane::agent::storage::AgentDbConfig> database;
    if (!database)
        database = std::make_unique<lumivane::agent::storage::AgentDbConfig>(agentDatabasePath());
    Common::DistressMonitor::instance();
    Common::DistressMonitor::setSignalStore(database.get());
    setDistressIdentity();

    Utils::installProxyDetection();
    Settings::instance()->getProxyData();
    Common::installMachineIdProvider();

    AgentAuthRequest request = QtPart::LoginController::loadAuthRequest();
    if (internalHost(request.host)) {
        VRLOG_INFO("Detected internal environment.");
        AgentLogger::instance().setInternalEnvironment(true);
        AgentLogger::instance().setVerbose(true);
        Common::DistressMonitor::instance().enableCrashReporting();
    }

    // The updater counts a restarted agent that got this far and stays up as
    // come up: whether the server lets it in is no matter of the release.
    writeStartMark(Common::Updates::kStageLogin);
    AgentAuthResult result = hooks.login(request);
    if (result.bootFlagEnableDebug) {
        globals->setDebug(true);
        AgentLogger::instance().setVerbose(true);
    }

    bool saved = false;
    if (!result.resultSuccess && result.resultErrorString.isEmpty()) {
        qWarning() << "Aborting starting workers! Terminating agent: Could not retrieve a successful login request.";
        return out;
    }
    if (result.handleUninstallAgent) {
        if (hooks.uninstallAgent)
            hooks.uninstallAgent();
        // Once the removal is scheduled nothing more is started: the
        // operating system ends this process with the package.
        qWarning() << "Aborting starting workers! Terminating agent: Uninstall requested.";
        return out;
    } else if (result.handleStopProcess) {
        qWarning() << "Aborting starting workers! Terminating agent: Stop Process Requested.";
        return out;
    } else if (result.handleStopDaemon) {
        qWarning() << "Aborting starting workers! Terminating agent: Stop Daemon Requested.";
        stopImmediately(true, QStringLiteral("Stop Daemon Requested"));
    } else if (!result.sessionData.sessionKey.isEmpty()) {
        if (QtPart::LoginController::saveAuthResult(result)) {
            qInfo() << "Registration/Login success, settings saved to file";
            saved = true;
        } else {
            qInfo() << "Registration/Login success, but error on save settings to file! Stop daemon...";
            stopImmediately(true, QStringLiteral("Error on saving settings to file"));
        }
    }

    reconcileUpdaterTimer(saved, result.featureFlagSystemdTimersEnabled, hooks.deployPatcherTimer);

    auto manager = std::make_shared<Manager>(context);
    globals->workerManager = manager.get();
    context->setWorkerManager(manager);
    out.manager = manager;

    ScriptVariables vars;
    vars.organizationName = result.sessionData.organizationName;
    vars.organizationId = result.sessionData.organizationId;
    vars.companyName = result.sessionData.companyName;
    vars.locationId = result.settingsData.locationId;
    vars.locationName = result.sessionData.locationName;
    vars.agentVersion = result.settingsData.version;
    vars.machineId = result.settingsData.machineId;
    vars.nodeId = Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId")).toString();
    for (const auto& [name, value] : scriptVariables(vars, QString::fromStdString(Common::buildInfo().appVersion)))
        AgentLib::getAgentEnvVariables()->set(name.toStdWString(), value.toStdWString());
    if (hooks.printEnvironment)
        hooks.printEnvironment();

    const int r = static_cast<int>(QRandomGenerator::global()->bounded(1000));
    std::ostringstream persistenceErrors;
    auto persistence = AgentLib::Persistence::openPersistenceContext(Common::localCryptoPassPhrase, persistenceErrors, 5000);
    if (!persistence) {
        qWarning() << "Failed to create persistence context";
        globals->workerManager = nullptr;
        return out;
    }

    auto downloader = std::make_shared<HttpDownloader>(std::weak_ptr<Manager>(manager));
    auto aggregator = std::make_shared<AgentLib::Core::ActivityAggregator>(AgentLib::Core::ActivityAggregator::epochMillisPlusOne());

    const bool debug = globals->isDebug();
    const std::string mode = result.sessionData.agentMode.isEmpty() ? "normal" : result.sessionData.agentMode.toStdString();
    auto services = std::make_shared<WorkerContext>();
    services->manager = manager;
    services->services = std::make_shared<Services::ServiceWiring>();
    services->application = context;
    services->downloader = downloader;
    services->activityAggregator = aggregator;
    services->makeWatchdog = hooks.makeWatchdog;
    services->debug = debug;
    services->agentMode = QString::fromStdString(mode);
    services->featureProperties = result.sessionData.featureProperties;
    services->serverTimeOffset = result.sessionData.serverOffset;
    // The streamer sessions carry the login's clock offset.
    {
        const std::int32_t offset = result.sessionData.serverOffset;
        Corvanta::Common::serverTimeOffsetProvider = [offset] { return offset; };
    }
    keptWorkerContext() = services;
    out.workers = services;

    const std::vector<WorkerRow>& table = hooks.workerTable.empty() ? workerTable() : hooks.workerTable;
    out.updateOnly = result.handleUpdateAgent || !result.resultErrorString.isEmpty();
    auto create = [&](const WorkerRow* row, int heartbeat) {
        if (row && row->factory && row->factory(*services, QString::fromLatin1(row->key), heartbeat))
            out.workerKeys.push_back(row->key);
    };
    if (out.updateOnly) {
        create(findWorkerRow(table, "WORKER_NETNG"), 1001 + r);
        // Update-only mode serves the update check and the refusal notice,
        // not forever.
        QTimer::singleShot(hooks.updateOnlyLimitMs, context->mainThreadObject(), [stopImmediately] {
            VRLOG_WARN("Update-only mode time limit reached");
            stopImmediately(false, QStringLiteral("Update-only time limit"));
        });
    } else {
        create(findWorkerRow(table, "WORKER_WAMPNG"), 500);
        const int dumps = Settings::instance()->get(SettingsType::Agent, QStringLiteral("DumpWampPayloads"), 0).toInt();
        VRLOG_DEBUG("DumpWampPayloads: {}", dumps);
        if (dumps == 1) {
            WampWorkerNG::setPayloadDumpFolder(globals->logsPath);
            WampWorkerNG::setPayloadDumps(true);
        }
        create(findWorkerRow(table, "WORKER_NETNG"), 1001 + r);
        if (auto net = manager->get<NetWorkerNG>(QStringLiteral("WORKER_NETNG")))
            net->setSessionKey(result.sessionData.sessionKey);
        services->credentialManager = std::make_shared<AgentLib::Credentials::CredentialManager>(downloader, persistence);

        if (mode == "remote_support") {
            VRLOG_INFO("Agent is running in RSM (remote support) mode.");
            Settings::instance()->set(SettingsType::Agent, QStringLiteral("AgentInRSMMode"), true);
        } else if (mode == "normal" && settingTrue(SettingsType::Agent, "AgentInRSMMode")) {
            VRLOG_INFO("Agent has been upgraded");
            Settings::instance()->set(SettingsType::Agent, QStringLiteral("AgentInRSMMode"), false);
        }
        const int heartbeatOverride = workerHeartbeatOverrideMs();
        const auto heartbeatOf = [&](const WorkerRow& row) {
            int heartbeat = debug ? row.debugHeartbeatMs : row.heartbeatMs;
            if (std::string(row.key) == "WORKER_MON") {
                services->monitoringIntervalSeconds = monitoringIntervalSeconds(
                    result.sessionData.featureProperties, debug,
                    Settings::instance()->get(SettingsType::Agent, QStringLiteral("CustomMonitoringInterval")).toString());
                heartbeat = services->monitoringIntervalSeconds * 1000;
            }
            return heartbeatOverride > 0 ? heartbeatOverride : heartbeat;
        };
        for (const std::string& key : createOptionalWorkers(table, *services, mode, heartbeatOf))
            out.workerKeys.push_back(key);
        registerDaemonProcedures(manager, context,
                                 services->services->need<IMonitoringData>(QStringLiteral("daemon"), Common::WORKER_MON));
        out.wiringErrors = wireWorkers(table, *services);
    }

    manager->initAll();
    manager->startAll();
    const bool running = manager->waitAllRunning();
    const bool ready = manager->waitAllReadyAndSyncronize();
    if (!running || !ready)
        qWarning() << "Workers not started and/or ready.. Quit..";

    if (!out.updateOnly)
        Common::UtcWatchManager::instance().setClockSource(downloader);

    const QString tzFolder = QString::fromStdString(dataDirectory() + "/tzdata");
    const bool tzOk = Utils::deployTzData();
    if (!tzOk)
        VRLOG_ERROR("TZData deployment failed. Attempting to move forward with existing. Timezones may be off.");
    if (tzOk || QDir(tzFolder).exists()) {
        try {
            VemraAgentCommon::TimeConversion::setTzDatabasePath(tzFolder.toStdString());
        } catch (...) {
            VRLOG_ERROR("Unable to set timezone database {}. Timezone may be off.", tzFolder);
        }
    } else {
        VRLOG_ERROR("No valid tzdatabase found at {}. Timezone may be off.", tzFolder);
    }

    // Signals saved while there was no server link go out now.
    Common::DistressSignal::sendPending();

    if (result.handleUpdateAgent)
        context->getPatchVersion();

    if (!result.resultErrorString.isEmpty()) {
        if (hooks.enforceExit)
            hooks.enforceExit();
        // The refusal notice goes out once the update attempt has ended, and
        // the agent stops when the notice was posted (or could not be).
        QTimer::singleShot(0, context->mainThreadObject(),
                           RefusalNotice{context, result.resultErrorString.toStdString(), stopImmediately});
    }

    setDistressIdentity();
    if (settingTrue(SettingsType::Agent, "TestDistressSignal"))
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "TEST_DISTRESS_SIGNAL", "Testing of distress signaling functionality");

    out.result = running && ready;
    // A completed start after a login the server granted: after a rollback
    // the updater blames the release only when the previous agent gets this
    // far (a refused login runs update-only and is no completed start).
    if (out.result && result.resultErrorString.isEmpty())
        writeStartMark(Common::Updates::kStageStarted);
    return out;
}

} // namespace Corvanta::Daemon
