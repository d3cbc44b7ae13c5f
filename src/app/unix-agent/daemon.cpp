#include "daemon.h"

#include "qt-svclib/login/login_controller.h"
#include "qt-svclib/login/login_wait.h"
#include "qt-svclib/workers/gravityzone/gravityzone_worker.h"
#include "qt-svclib/workers/splashtop/splashtop_worker.h"
#include "qt-svclib/workers/vlpeer/vl_peer_worker.h"
#include "qt-svclib/workers/webroot/webrootworker.h"

#include "enforce_exit.h"
#include "log_masking.h"
#include "proxy_console.h"
#include "service_control.h"
#include "unix_signal.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/globals.h"
#include "agent-common/settings/settings.h"
#include "agent-common/storage/local_crypto_pass_phrase.h"
#include "agent-common/worker_keys.h"
#include "agentlib/credentials/credential_command_line.h"
#include "agentlib/logmanager.h"
#include "agentlib/persistence/context.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QtDebug>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Ignored around install and uninstall, in this order; never restored.
// SIGCHLD keeps its default: ignoring it would have the kernel reap the
// service commands that uninstall runs, and their exit codes would be lost.
const QList<int> kIgnoredAroundInstall = {SIGTSTP, SIGQUIT, SIGINT, SIGTERM, SIGHUP};
const QList<int> kRoutedInDaemonMode(std::begin(kDaemonRoutedSignals), std::end(kDaemonRoutedSignals));
constexpr int kLogTrimIntervalMs = 900000;

std::mutex g_hooksMutex;
std::function<bool()> g_startFunction;
std::function<bool()> g_tokenRefused;

template <typename T>
T hook(const T& slot)
{
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    return slot;
}

void installTranslator(QTranslator& translator)
{
    const QString localeName = QLocale::system().name();
    const QString file = QStringLiteral(":/translations/agent_") + localeName.split(QLatin1Char('_')).first();
    if (translator.load(file)) {
        QCoreApplication::installTranslator(&translator);
        qDebug() << "Translator installed:" << file;
    } else {
        VRLOG_ERROR("Not found locale for {} {}", localeName, file);
    }
}

// The arguments go on byte for byte (UTF-8), as given: the trimmed first
// one only chose this mode, and its type is read from it untrimmed.
int runCredentialCommand(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(std::string(argv[i]));
    return Corvanta::AgentLib::Credentials::runCredentialCommandLine(args, std::cin, std::cout, std::cerr,
                                                                     &Corvanta::Common::localCryptoPassPhrase);
}

} // namespace

// ---------------------------------------------------------------------------
// Command line

int Daemon::parseInput(int argc, char** argv)
{
    std::unique_ptr<QCoreApplication> ownedApp;
    if (!QCoreApplication::instance())
        ownedApp = std::make_unique<QCoreApplication>(argc, argv);
    Settings* settings = Settings::instance();
    Globals* globals = Globals::GetInstance();
    const std::string dataPath = globals ? globals->dataPath : Corvanta::Common::programDataDir();

    if (settings->get(SettingsType::Agent, QStringLiteral("SkipLocalCertUpdate")).toString() != QLatin1String("1"))
        Utils::updateCaBundle(QString::fromStdString(dataPath),
                              QString::fromStdString(Corvanta::Common::programFilesDir()));
    else
        VRLOG_INFO("Skipping local cert updates.");

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    VRLOG_INFO("DAEMON::ParseInput: argc={}, argv[1]={}", argc, AgentLogMasking::maskedArgument(arguments, 1));

    if (const auto refused = hook(g_tokenRefused); refused && refused() && argc == 1) {
        uninstallAgent();
        return 0;
    }

    // Declared after the application so that it is destroyed first.
    QTranslator translator;
    installTranslator(translator);

    VRLOG_INFO("Running with argument count {}", argc);
    for (int i = 0; i < argc; ++i)
        VRLOG_INFO("Argument: {} Value: {}", i, AgentLogMasking::maskedArgument(arguments, i));

    if (argc > 1) {
        const QString first = arguments.at(1).trimmed();
        bool handled = true;
        if (first == QLatin1String("-i")) {
            UnixSignal router;
            UnixSignal::ignoreSignals(kIgnoredAroundInstall);
            install();
        } else if (first == QLatin1String("-u")) {
            if (qEnvironmentVariableIsSet("RUNFROMINSTALLER") || qEnvironmentVariableIsSet("GENERIC_UNINSTALLER")) {
                VRLOG_DEBUG("Going to uninstall and clear");
                uninstallAgent();
            }
            UnixSignal router;
            UnixSignal::ignoreSignals(kIgnoredAroundInstall);
            uninstall();
        } else if (first == QLatin1String("-t") || first == QLatin1String("-h") || first == QLatin1String("--help")) {
            stop();
        } else if (first.startsWith(QLatin1String("/CREDENTIALS:"))) {
            return runCredentialCommand(argc, argv);
        } else {
            handled = false;
        }
        if (handled)
            return 0;
    }

    if (settings->get(SettingsType::Agent, QStringLiteral("VerboseLogging"), false).toBool() ||
        !qEnvironmentVariable("VR_DEBUG").isEmpty()) {
        if (globals)
            globals->setDebug(true);
        AgentLogger::instance().setVerbose(true);
    }

    if (!qEnvironmentVariableIsSet("DAEMON_RUN")) {
        startDetached();
        return 0;
    }

    applyEnforceExitTimeSettings();
    QTimer::singleShot(0, &runDaemonStart);
    UnixSignal router;
    router.addSignals(kRoutedInDaemonMode);
    QObject::connect(&router, &UnixSignal::unixSignal, &handleUnixSignal);
    UnixSignal::ignoreSignals({SIGTSTP});
    QTimer trim;
    trim.setInterval(kLogTrimIntervalMs);
    QObject::connect(&trim, &QTimer::timeout, [] { LogManager::trimLogs(2); });
    trim.start();

    const int result = QCoreApplication::exec();
    // What follows (the application's destruction waits for the thread
    // pool's handlers, then the process's own exit) can hang as well: the
    // enforced exit stays armed until the process has ended.
    enforceExitOverTeardown();
    return result;
}

void Daemon::setStartFunction(std::function<bool()> start)
{
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_startFunction = std::move(start);
}

void Daemon::setInstallationTokenCheck(std::function<bool()> refused)
{
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_tokenRefused = std::move(refused);
}

// ---------------------------------------------------------------------------
// Service control

bool Daemon::install()
{
    qInfo() << "Install daemon to" << programFilePath();
    return false;
}

bool Daemon::uninstall()
{
    const Globals* globals = Globals::GetInstance();
    if (globals && globals->isRunningAsRoot())
        return unload(true);
    qInfo() << "Daemon uninstall must be run from root" << programFilePath();
    return false;
}

void Daemon::stop()
{
    qInfo() << "Stop daemon";
    unload(false);
}

bool Daemon::unload(bool disable)
{
    const std::shared_ptr<ServiceControl> control = ServiceControl::instance();
    VRLOG_INFO("service stop");
    control->stopService();
    if (disable) {
        VRLOG_INFO("systemctl disable");
        control->disableService();
        qInfo() << "Daemon uninstalled";
    } else {
        qInfo() << "Daemon unloaded (stopped)";
    }
    return true;
}

void Daemon::startDetached()
{
    qInfo() << "Start daemon detached";
    loadDaemon(false);
}

void Daemon::reloadUserAgents()
{
    qInfo() << "Reload user agents";
    unload(false);
    QThread::msleep(100);
    loadDaemon(true);
}

void Daemon::stopImmediately(bool viaService, const QString& reason)
{
    enforceExit();
    if (viaService) {
        qInfo() << "Stop daemon immediately. Reason: " << reason;
        stop();
    } else {
        qInfo() << "Stop process without system service. Reason: " << reason;
        if (reason == QLatin1String("Session key expired"))
            reloadUserAgents();
        else
            unload(false);
    }
    requestEventLoopQuit();
}

void Daemon::printEnvironment()
{
    const Globals* globals = Globals::GetInstance();
    VRLOG_DEBUG("is debug {}", globals && globals->isDebug());
    const QString user = globals && globals->isRunningAsRoot() ? QStringLiteral("root") : Utils::getCurrentUserName();
    qInfo() << QString(QStringLiteral("Daemon started under '") + user + QLatin1Char('\''));
    AgentLogMasking::logEnvironment();
}

bool uninstallAgent()
{
    VRLOG_INFO("Now uninstalling agent");
    // The integrations that install products of their own remove them here,
    // in this order: Splashtop, Webroot, remote control, GravityZone (the
    // ones this build has).
    SplashtopWorker::uninstall();
    WebrootWorker::uninstall();
    VLPeerWorker::uninstall();
    GravityZoneWorker::uninstall();
    ProxyConsole::removeProxy(true);
    VRLOG_INFO("Running uninstaller");
    ServiceControl::instance()->launchUninstaller(programFilePath());
    return true;
}

void loadDaemon(bool skipService)
{
    if (!skipService)
        loadLaunchDaemon();
    loadUserAgents();
}

void loadLaunchDaemon()
{
    ServiceControl::instance()->startService();
    qInfo() << "Start command sent to the daemon";
}

void loadUserAgents()
{
    qInfo() << "Loading user agents";
    loadUserAgent(QStringLiteral("vrdialog"));
    loadUserAgent(QStringLiteral("trayicon"));
}

namespace {
QString launchAgentFile(const QString& name)
{
    return QString::fromStdString(Corvanta::Common::rootedPath("/Library/LaunchAgents/")) + name +
           QStringLiteral(".plist");
}
} // namespace

void loadUserAgent(const QString& name)
{
    VRLOG_INFO("Loading user agent {}", name);
    const QString file = launchAgentFile(name);
    if (!QFileInfo::exists(file))
        VRLOG_INFO("{} launchctl file not found!", file);
}

void unloadUserAgent(const QString& name)
{
    VRLOG_INFO("UnLoading user agent {}", name);
    const QString file = launchAgentFile(name);
    if (!QFileInfo::exists(file))
        VRLOG_INFO("{} launchctl file not found!", file);
}

std::shared_ptr<Corvanta::AgentLib::Persistence::v1::Context> createPersistenceContext(const std::string& dataPath)
{
    try {
        const std::string dir = dataPath + "/storage";
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec)) {
            std::filesystem::create_directories(dir);
            // Credentials live here: owner only.
            ::chmod(dir.c_str(), 0700);
        }
        Corvanta::AgentLib::Persistence::SQLite::db_filename_t name;
        name.db_filename_utf8_ = dir + "/resources.s3db";
        name.is_uri_ = false;
        return Corvanta::AgentLib::Persistence::v1::create_context(name, &Corvanta::Common::localCryptoPassPhrase);
    } catch (const std::exception& e) {
        std::cerr << "Error while initializing persistence context: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Error while initializing persistence context: unknown exception" << std::endl;
    }
    return nullptr;
}

void exportVariable(const char* name, const std::wstring& value)
{
    if (value.empty())
        return;
    // Recorded for the children the command runner starts; the daemon's own
    // environment stays as it is.
    Corvanta::AgentLib::AgentEnvVariables* variables = Corvanta::AgentLib::getAgentEnvVariables();
    variables->set(CommonUtils::widen(name), value);
}

QString programFilePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// ---------------------------------------------------------------------------
// Event-loop handlers

void handleUnixSignal(int signal, const QString& callInfo)
{
    // A login still waiting or retrying gives up at once.
    Corvanta::QtPart::requestLoginCancel();
    if (signal == SIGTERM) {
        // The service manager sent it: leave the service alone.
        enforceExit();
        VRLOG_INFO("Stop process without system service. Reason: Unix signal received: {}. Info: {}", signal,
                   callInfo);
        requestEventLoopQuit();
        return;
    }
    Daemon::stopImmediately(false, QStringLiteral("Unix signal received: %1. Info: %2").arg(signal).arg(callInfo));
}

// The stop's life, from the signal to the process's end, against what can be
// pending. Phases:
//  A  signal handled (handleUnixSignal / Daemon::stopImmediately): the
//     enforced exit is armed on its own guard thread, the loop asked to quit
//     (SIGINT and the others first run the service stop, at most 30 s);
//  B  aboutToQuit: beginStop; each worker's stopBegan runs in its thread, and
//     the HTTP worker ends every wait but that of a POST already sent;
//  C  WAMP shut-down (polls, five-second limits);
//  D  stopAll: each worker's stop in descending key order, each thread
//     waited for at most 30 s, the HTTP worker last (what it still holds is
//     delivered as cut by the stop);
//  E  the event loop returned: the application's destruction (it waits for
//     the thread pool's handlers), the process's exit; the nice exit is
//     dropped, the rude one stays armed;
//  X  the enforced exit: quit again at 60 s, exit(0) at 90 s from A,
//     whichever phase hangs.
// A and B follow in one turn of the main thread (only the service stop of
// SIGINT and the others lies between them): what runs on in A is tested
// with B.
//
// | pending \ phase     | A                     | B                                 | C                     | D                                              | E / X                          |
// |---------------------|-----------------------|-----------------------------------|-----------------------|------------------------------------------------|--------------------------------|
// | job between actions | runs on (1)           | no next action starts (2)         | as B (2)              | held reports stay stored; next start ends it once (2) | impossible: workers ended  |
// | report in flight    | runs on               | not cut: a POST already sent (2)(4) | awaited (2)         | awaited <= 5 s, else delivered as cut, sent again at the next start (2)(10) | impossible |
// | download            | runs on               | cut at once, "the agent stops"; a file transfer's HEAD too (3)(4); a script's installer HEAD too (14); a cut fetch's earlier error is no failure (15) | impossible: cut | impossible: cut | impossible |
// | script              | runs on               | runs on; its job takes no next step, a patch job is left interrupted (2)(5)(13) | runs on (5)  | killed with its process group; next start reports interrupted (5) | impossible      |
// | engine              | runs on               | none starts; a running one runs on, its job takes no next step (11) | as B (11) | left running; the next start waits for its end and settles its job once (11) | impossible: the worker ended |
// | authorisation wait  | runs on               | cut at once, not acted on (6)     | impossible: cut       | impossible: cut                                | thread pool drained (6)(7)     |
// | upload              | runs on               | runs on (8)                       | runs on (8)           | the uploader ends at the file browser's stop (8) | impossible                   |
// | data post           | runs on               | not built: kept on disk as unsent, posted once by the next start (12) | as B (12) | a post already sent is awaited as a report is (2) | impossible |
// | reboot decision     | runs on               | does not act: no reboot, no activity; nothing kept (the machine reports it) (16) | as B (16) | impossible: the worker ended | impossible |
// | a hang of any kind  | rude exit (9)         | rude exit (9)                     | rude exit (9)         | rude exit (9)                                  | rude exit (7)                  |
//
// Tests: (1) DaemonMode.SigtermEndsTheProcessWithoutServiceCall;
// (2) ScriptingStopIntegration.NoActionStartsOnceTheStopBeganWhateverTheReportAnswersDo;
// (3) StopBoundIntegration.AFileTransferDownloadEndsWithTheStopAndTheStartIsSentOnce;
// (4) ScriptingStopIntegration.AStopDuringAScriptDownloadIsNoUnsupportedScriptAndNoBurst and
//     NetWorkerStopCut.EveryWaitButAPostAlreadySentEndsWithTheStop;
// (5) StopBoundIntegration.AScriptRunningAtTheStopIsEndedAndReportedInterruptedOnce;
// (6) StopBoundIntegration.AnAuthorisationWaitEndsWithTheStopAndNothingIsDeleted;
// (7) DaemonMode.HungTeardownIsEndedByTheRudeExit, EnforcedExit.OnlyTheRudeExitCoversTheTeardown;
// (8) UploaderTest.ARefusalAStopAndADroppedConnectionAreErrors;
// (9) StopBoundIntegration.AShutDownThatHangsIsEndedByTheRudeExitWithZero,
//     DaemonMode.HungQuitHandlerIsCutShortByTheEnforcedExit,
//     EnforcedExit.NiceThenRudeOnceWhateverOtherDelayedWorkIsQueued;
// (10) NetWorkerStopCut.WhatTheWorkerStillHoldsAtItsStopReachesItsCaller;
// (11) OsPatchStopIntegration.AStopAroundAnApplysEndStartsNoEngineAndEachJobEndsOnce,
//      OsPatchIntegration.AnAgentKilledDuringAnApplyWaitsForTheEnginesWorkAndTheJobFailsInterrupted;
// (12) OsPatchStopResultsIntegration.AStopAfterTheEnginesWorkKeepsItsHistoryForTheNextStart,
//      OsPatchStopCutTest.ResultsOfAnApplyCutAfterTheEngineArePostedByTheNextStartOnce;
// (13) OsPatchStopResultsIntegration.AStopDuringThePreUpdateScriptInterruptsTheJob,
//      OsPatchStopCutTest.APreUpdateScriptCutByTheStopInterruptsTheJob;
// (14) StopBoundIntegration.AScriptsInstallerInformationRequestEndsWithTheStop,
//      ScriptCache.TheStopEndsTheFileInformationRequestOfAScriptBeingRead;
// (15) GravityZoneWorkerTest.AFetchCutByTheStopIsNoFailureOfTheServerOrTheProduct,
//      CFWorkerDataTest.AFetchCutByTheStopIsNoFailureOfTheServer,
//      CrowdstrikeCycle.AManifestFetchCutByTheStopSwitchesNoAddress;
// (16) OsPatchStopCutTest.ARebootDecisionReachedOnceTheAgentStopsDoesNotAct.
//
// The start's recovery: what a kill (no stop came) can leave against what the
// next start does with it, so that the start finishes what a kill left as it
// finishes what a stop put off. The start runs these before any worker can
// act on the same things again.
//
// | left by a kill            | what the start does                                                          |
// |---------------------------|------------------------------------------------------------------------------|
// | job between actions       | its script's processes ended, the job reported CANCELLED once (a)            |
// | report in flight / held   | sent once from the agent database or the running-jobs file (b)               |
// | script                    | its process group ended; the job reported once, never run again (a)          |
// | engine                    | waited for (its process group on record, 30 min, SIGTERM, SIGKILL; a stop ends the wait and the next start waits again); its output of the recorded monTime is the job's end: journal, history and patch data (unsent, then posted), the job's final sent where its interrupted report would go (a list naming it waiting; the agent's own runs at once); interrupted only without that output (c) |
// | data post                 | the unsent file (written before the post) posted once by the next start (h)  |
// | download (HTTP worker)    | the staged file in the private temporary folder removed (d); a component's cut fetch recorded no failure (a kill records nothing), so the next start fetches it (e) |
// | upload (file browser)     | its copy and its work folder removed from the private temporary folder (f)   |
// | download (file browser)   | its hidden file beside the target removed through the transfer's record: the recorded folder walked without links, only a regular file of root's with one link (f) |
// | a writer's temporary file | removed when written before the start's moment, to the nanosecond (g)       |
// | authorisation wait        | impossible: held in memory only, nothing on disk to finish                   |
// | reboot decision           | impossible: nothing is kept; the machine reports the pending reboot again    |
//
// Tests: (a) ScriptingIntegration.AKilledAgentLeavesNoScriptRunningAndTheJobEndsOnce;
// (b) OsPatchIntegration.AFinalReportRefusedWith500IsSentAgainAlsoAfterARestart,
//     ScriptingFinals.ReportsTakenOnAFullStorageAreNotSentAgainAfterAKill;
// (c) OsPatchStopResultsIntegration.AKillDuringAnEngineRunLeavesWhatTheEngineDidToTheNextStart,
//     OsPatchIntegration.AnAgentKilledDuringAnApplyWaitsForTheEnginesWorkAndTheJobFailsInterrupted;
// (d) the HTTP worker's removeStagedLeftovers at its start;
// (e) OsPatchStopIntegration.AnEngineDownloadCutByTheStopIsFetchedAgainByTheNextStart (the stop's
//     row, the kill records even less), ComponentUpdaterTest.ADownloadCutByTheStopIsNoFailureAndIsFetchedAgainAtOnce;
// (f) StopBoundIntegration.WhatAKilledTransferLeftIsGoneAfterTheNextStart;
// (g) StopBoundIntegration.AWritersTemporaryLeftJustBeforeTheStartIsRemovedByIt,
//     AtomicFile.TheStartRemovesWhatAWriterLeftEarlierInTheSameSecond;
// (h) OsPatchStopCutTest.ResultsOfAnApplyCutAfterTheEngineArePostedByTheNextStartOnce (the file is
//     on disk before the post, whatever ends the agent), and (c), whose history reaches the server once.
void handleAboutToQuit()
{
    qInfo() << "About to Quit signal received";
    Globals* globals = Globals::GetInstance();
    if (!globals || !globals->workerManager)
        return;
    // From here on no worker moves a job on: the WAMP shut-down below can
    // take seconds, and the answer of anything posted meanwhile may never be
    // seen (this thread no longer serves its event loop).
    globals->workerManager->beginStop();
    if (const auto wamp = globals->workerManager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG)))
        WampWorkerNG::shutdown(*wamp);
    globals->workerManager->stopAll();
}

void runDaemonStart()
{
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &handleAboutToQuit);
    const auto startFunction = hook(g_startFunction);
    const bool started = startFunction ? startFunction() : Daemon::start();
    if (started)
        return;
    enforceExit();
    qWarning() << "Start failed. Will quit.";
    QTimer::singleShot(1000, [] { QCoreApplication::quit(); });
}
