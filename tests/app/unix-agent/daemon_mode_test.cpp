// The daemon mode end to end, each scenario in a child process (this test
// binary run again for one scenario): a real Unix signal reaches the event
// loop through the socket pair; SIGTERM ends the process with 0 without any
// service call, SIGINT stops the service first, and a quit handler that hangs
// is cut short by the enforced exit (delays shortened for the test).

#include "recording_service_control.h"

#include "app/unix-agent/daemon.h"
#include "app/unix-agent/enforce_exit.h"
#include "app/unix-agent/entry_point.h"

#include "agent-common/globals.h"
#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "logging/program_log.h"
#include "logging/vr_logger.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <csignal>
#include <unistd.h>

using Corvanta::Test::TempDir;

namespace {

const char kScenarioVar[] = "CORVANTA_TEST_DAEMON_SCENARIO";
const char kDirVar[] = "CORVANTA_TEST_DAEMON_DIR";

std::string allLogs(const std::string& dir)
{
    std::string text;
    for (const QString& name : QDir(QString::fromStdString(dir)).entryList({"*.log"}, QDir::Files, QDir::Name))
        text += Corvanta::Test::readFile(dir + "/" + name.toStdString());
    return text;
}

struct ChildRun {
    int exitCode = -1;
    bool finished = false;
    qint64 elapsedMs = 0;
    std::string serviceCalls;
    std::string log;
    std::string returned;
};

ChildRun runScenario(const char* scenario)
{
    TempDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kScenarioVar, scenario);
    env.insert(kDirVar, QString::fromStdString(dir.path()));
    env.insert("DAEMON_RUN", "1");
    env.remove("VR_DEBUG");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=DaemonModeChild.Scenario")});
    ChildRun run;
    run.finished = child.waitForFinished(20000);
    run.elapsedMs = timer.elapsed();
    if (!run.finished)
        child.kill();
    child.waitForFinished(2000);
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.serviceCalls = dir.read("service-calls");
    run.log = allLogs(dir.file("logs"));
    run.returned = dir.read("returned");
    return run;
}

TEST(DaemonMode, SigtermEndsTheProcessWithoutServiceCall)
{
    const ChildRun run = runScenario("sigterm");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.returned, "0");
    EXPECT_EQ(run.serviceCalls, "");
    EXPECT_NE(run.log.find("Stop process without system service. Reason: Unix signal received: 15. Info: "),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("About to Quit signal received"), std::string::npos);
    EXPECT_EQ(run.log.find("EnforceExit will execute"), std::string::npos);
}

TEST(DaemonMode, SigintStopsTheServiceAndEnds)
{
    const ChildRun run = runScenario("sigint");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.returned, "0");
    EXPECT_EQ(run.serviceCalls, "stop\n");
    EXPECT_NE(run.log.find("Stop process without system service. Reason:  \"Unix signal received: 2. Info: \""),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("Daemon unloaded (stopped)"), std::string::npos);
}

TEST(DaemonMode, HungQuitHandlerIsCutShortByTheEnforcedExit)
{
    const ChildRun run = runScenario("hung");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.returned, "") << "the event loop never returned";
    EXPECT_EQ(run.serviceCalls, "");
    const auto nice = run.log.find("EnforceExit will execute (nice)");
    const auto niceDone = run.log.find("EnforceExit executed (nice)");
    const auto rude = run.log.find("EnforceExit will execute (rude)");
    ASSERT_NE(nice, std::string::npos) << run.log;
    ASSERT_NE(niceDone, std::string::npos);
    ASSERT_NE(rude, std::string::npos);
    EXPECT_LT(nice, niceDone);
    EXPECT_LT(niceDone, rude);
    EXPECT_NE(run.log.find("Now wait: "), std::string::npos) << "the quit handler was stopping the workers";
    EXPECT_LT(run.elapsedMs, 15000) << "the 60 s worker wait was not sat out";
}

// The event loop returns in time, then the teardown hangs: the rude exit
// still ends the process with 0 (the nice one had no loop left to quit).
TEST(DaemonMode, HungTeardownIsEndedByTheRudeExit)
{
    const ChildRun run = runScenario("hung-teardown");
    ASSERT_TRUE(run.finished) << run.log;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.returned, "") << "the teardown never ended";
    const auto quitLine = run.log.find("About to Quit signal received");
    const auto rude = run.log.find("EnforceExit will execute (rude)");
    ASSERT_NE(quitLine, std::string::npos) << run.log;
    ASSERT_NE(rude, std::string::npos) << run.log;
    EXPECT_LT(quitLine, rude);
    EXPECT_EQ(run.log.find("EnforceExit will execute (nice)"), std::string::npos) << run.log;
    EXPECT_LT(run.elapsedMs, 15000);
}

TEST(DaemonMode, FailedStartQuitsAfterASecond)
{
    const ChildRun run = runScenario("start-fails");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.returned, "0");
    EXPECT_EQ(run.serviceCalls, "");
    EXPECT_NE(run.log.find("Start failed. Will quit."), std::string::npos) << run.log;
}

// ---------------------------------------------------------------------------
// The child's side: runs only when the parent named a scenario.

// A worker whose thread is stuck for good once released.
void makeStuckWorker(Globals& globals)
{
    using Manager = WorkerManager<QString, BaseWorker>;
    Manager::Timing timing;
    timing.pollMs = 10;
    timing.tries = 500;
    timing.stopWaitMs = 60000;
    static std::shared_ptr<Manager> manager = std::make_shared<Manager>(nullptr, timing);
    auto worker = manager->add<BaseWorker>(QStringLiteral("WORKER_STUCK"), QStringLiteral("STKWRK"), manager);
    manager->initAll();
    manager->startAll();
    manager->waitAllReadyAndSyncronize();
    QMetaObject::invokeMethod(
        worker.get(), [] { QThread::sleep(3600); }, Qt::QueuedConnection);
    globals.workerManager = manager.get();
}

TEST(DaemonModeChild, Scenario)
{
    const char* scenario = std::getenv(kScenarioVar);
    const char* dirText = std::getenv(kDirVar);
    if (!scenario || !dirText)
        GTEST_SKIP() << "runs as a child of the DaemonMode tests";
    const std::string dir = dirText;
    const std::string which = scenario;

    Corvanta::Common::setRootOverride(dir + "/root");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir + "/user"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(dir + "/user"));
    Corvanta::Test::makeDirs(dir + "/logs");
    AgentLogger::instance().init(dir + "/logs", "CorvantaAgent", false, "v1.0", 0, true, 10000000, 30, 100000000,
                                 AgentLogger::TimeOfDay, AgentLogger::TimestampedFiles, false);
    qInstallMessageHandler(&qtMessageToAgentLog);

    Corvanta::Test::makeDirs(dir + "/exe");
    static Globals globals("LINUX_AGENT", dir + "/exe");
    Globals::setInstance(&globals);
    globals.dataPath = Corvanta::Common::programDataDir();
    globals.logsPath = dir + "/logs";
    globals.setRunningAsRoot(true);
    Settings::instance()->set(SettingsType::Agent, QStringLiteral("SkipLocalCertUpdate"), QStringLiteral("1"));
    ServiceControl::setInstance(std::make_shared<RecordingServiceControl>(dir + "/service-calls"));

    if (which == "hung" || which == "hung-teardown") {
        EnforceExitSettings settings;
        settings.niceDelayMs = 300;
        settings.rudeDelayMs = 900;
        setEnforceExitSettings(settings);
    }
    Daemon::setStartFunction([which]() {
        if (which == "start-fails")
            return false;
        if (which == "hung")
            makeStuckWorker(*Globals::GetInstance());
        if (which == "hung-teardown") {
            // A handler on the thread pool that never ends (as one blocked
            // in a request would): the application's destruction after the
            // event loop returned waits for it.
            QThreadPool::globalInstance()->start([] { QThread::sleep(3600); });
        }
        const int signal = which == "sigint" ? SIGINT : SIGTERM;
        QTimer::singleShot(50, [signal] {
            ::raise(SIGTSTP); // ignored in daemon mode: the process is not suspended
            ::raise(signal);
        });
        return true;
    });

    char program[] = "corvanta-dadezozo";
    char* argv[] = {program, nullptr};
    const int code = Daemon::parseInput(1, argv);
    Corvanta::Test::writeFile(dir + "/returned", std::to_string(code));
    flushLogFile();
    ::_exit(code);
}

} // namespace
