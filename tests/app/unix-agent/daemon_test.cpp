// The daemon's command line and service control in-process: the dispatch of
// the switches (with a recording service control), the exact service-manager
// commands, the stop request, the signal slot, the enforced exit and the
// signal router.

#include "agent_test_env.h"
#include "recording_service_control.h"

#include "app/unix-agent/daemon.h"
#include "app/unix-agent/enforce_exit.h"
#include "app/unix-agent/unix_signal.h"

#include "agent-common/runDelayed.h"
#include "agent-common/settings/settings.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/qt_message_capture.h"

#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/process/command_runner.h"
#include "agent-common/worker_keys.h"
#include "base/clock.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <map>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Corvanta::Test::FakeAnswer;
using Corvanta::Test::LogCapture;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedEnv;
using Calls = std::vector<std::string>;

namespace {

// "-i" and "-u" set signals to "ignore" for good; a test process must get
// its dispositions back (an ignored SIGCHLD would break every later child).
class SavedSignals {
public:
    SavedSignals()
    {
        for (int s : kSignals)
            ::sigaction(s, nullptr, &saved_[s]);
    }
    ~SavedSignals()
    {
        for (int s : kSignals)
            ::sigaction(s, &saved_[s], nullptr);
    }

private:
    static constexpr int kSignals[] = {SIGCHLD, SIGTSTP, SIGQUIT, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
    std::map<int, struct sigaction> saved_;
};

int parseInput(std::vector<std::string> args)
{
    args.insert(args.begin(), "corvanta-dadezozo");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return Daemon::parseInput(static_cast<int>(args.size()), argv.data());
}

// Enforced exits go to a private guard and record instead of acting.
class ScopedEnforceExit {
public:
    ScopedEnforceExit(std::int64_t niceMs = 60000, std::int64_t rudeMs = 90000)
    {
        EnforceExitSettings s;
        s.niceDelayMs = niceMs;
        s.rudeDelayMs = rudeMs;
        s.guard = &guard;
        s.quit = [this] { record("quit"); };
        s.exitProcess = [this](int code) { record("exit " + std::to_string(code)); };
        setEnforceExitSettings(s);
    }
    ~ScopedEnforceExit() { setEnforceExitSettings(EnforceExitSettings()); }
    Calls actions() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return actions_;
    }

    ExitGuard guard;

private:
    void record(const std::string& action)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_.push_back(action);
    }
    mutable std::mutex mutex_;
    Calls actions_;
};

int openDescriptors()
{
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++count;
        ::closedir(d);
    }
    return count;
}

TEST(DaemonCommandLine, Switches)
{
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::vector<std::pair<const char*, const char*>> env;
        bool root;
        bool tokenRefused;
        Calls calls;
        const char* qtLine;
    } cases[] = {
        {"-t stops", {"-t"}, {}, true, false, {"stop"}, "Stop daemon"},
        {"blanks around are trimmed", {" -t "}, {}, true, false, {"stop"}, "Stop daemon"},
        {"-h stops", {"-h", "extra"}, {}, true, false, {"stop"}, "Daemon unloaded (stopped)"},
        {"--help stops", {"--help"}, {}, true, false, {"stop"}, "Stop daemon"},
        {"switches come before DAEMON_RUN", {"-t"}, {{"DAEMON_RUN", "1"}}, true, false, {"stop"}, "Stop daemon"},
        {"case matters: detached start", {"-T"}, {}, true, false, {"start"}, "Start daemon detached"},
        {"no argument: detached start", {}, {}, true, false, {"start"}, "Start command sent to the daemon"},
        {"credential prefix in lower case is no credential command", {"/credentials:NTDOMAIN"}, {}, true, false,
         {"start"}, "Start daemon detached"},
        {"-i only logs", {"-i"}, {}, true, false, {}, "Install daemon to"},
        {"-u stops and disables", {"-u"}, {}, true, false, {"stop", "disable"}, "Daemon uninstalled"},
        {"-u needs root", {"-u"}, {}, false, false, {}, "Daemon uninstall must be run from root"},
        {"-u from the installer uninstalls first", {"-u"}, {{"RUNFROMINSTALLER", "1"}}, true, false,
         {"uninstall", "stop", "disable"}, "Daemon uninstalled"},
        {"-u from the generic uninstaller", {"-u"}, {{"GENERIC_UNINSTALLER", ""}}, true, false,
         {"uninstall", "stop", "disable"}, "Daemon uninstalled"},
        {"refused token without arguments uninstalls only", {}, {{"DAEMON_RUN", "1"}}, true, true, {"uninstall"},
         nullptr},
        {"refused token with a switch runs the switch", {"-t"}, {}, true, true, {"stop"}, "Stop daemon"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        AgentTestEnvironment env(c.root);
        Settings::instance()->set(SettingsType::Agent, QStringLiteral("SkipLocalCertUpdate"), QStringLiteral("1"));
        ScopedServiceControl control;
        SavedSignals savedSignals;
        QtMessageCapture qt;
        std::vector<std::unique_ptr<ScopedEnv>> vars;
        for (const char* name : {"DAEMON_RUN", "RUNFROMINSTALLER", "GENERIC_UNINSTALLER"})
            vars.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        for (const auto& [name, value] : c.env)
            vars.push_back(std::make_unique<ScopedEnv>(name, value));
        Daemon::setInstallationTokenCheck([refused = c.tokenRefused] { return refused; });

        EXPECT_EQ(parseInput(c.args), 0) << c.label;
        Daemon::setInstallationTokenCheck({});

        Calls calls = control->calls();
        for (std::string& call : calls)
            call = call.substr(0, call.find(' '));
        EXPECT_EQ(calls, c.calls) << c.label;
        if (c.qtLine) {
            EXPECT_TRUE(qt.contains(c.qtLine)) << c.label << "\n" << qt.text();
        }
    }
    EXPECT_TRUE(log.contains("Not found locale for ")) << "the translation lookup fails at every start";
}

TEST(DaemonCommandLine, ArgumentsAreLoggedWithSecretsMasked)
{
    LogCapture log;
    AgentTestEnvironment env;
    Settings::instance()->set(SettingsType::Agent, QStringLiteral("SkipLocalCertUpdate"), QStringLiteral("1"));
    ScopedServiceControl control;
    ScopedEnv daemonRun("DAEMON_RUN", nullptr);
    EXPECT_EQ(parseInput({"-T", "-password", "Px-Secret-1", "/PASSWORD:Cred-Secret-2"}), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("DAEMON::ParseInput: argc=5, argv[1]=-T"), std::string::npos) << text;
    EXPECT_NE(text.find("Running with argument count 5"), std::string::npos);
    EXPECT_NE(text.find("Argument: 3 Value: ***"), std::string::npos);
    EXPECT_NE(text.find("Argument: 4 Value: /PASSWORD:***"), std::string::npos);
    EXPECT_EQ(text.find("Px-Secret-1"), std::string::npos);
    EXPECT_EQ(text.find("Cred-Secret-2"), std::string::npos);
}

TEST(DaemonCommandLine, CaBundleRefreshUnlessSkipped)
{
    LogCapture log;
    for (const char* skip : {"0", "1"}) {
        AgentTestEnvironment env;
        Corvanta::Test::makeDirs(env.globals->dataPath);
        Settings::instance()->set(SettingsType::Agent, QStringLiteral("SkipLocalCertUpdate"), QString(skip));
        ScopedServiceControl control;
        log.reset();
        EXPECT_EQ(parseInput({"-t"}), 0);
        const std::string bundle = env.dir.file("root/opt/CorvantaAgent/programdata/download/corvanta-curl-ca-bundle.crt");
        EXPECT_EQ(Corvanta::Test::readFile(bundle).empty(), std::string(skip) == "1") << skip;
        EXPECT_EQ(log.contains("Skipping local cert updates."), std::string(skip) == "1") << skip;
    }
}

TEST(ServiceCommands, ExactCommandsAndTheirResultsLogged)
{
    LogCapture log;
    Corvanta::Test::ScopedFakeCommands fake;
    fake->onProgram("/usr/sbin/service", FakeAnswer::exit(3, "out-text", "err-text"));
    fake->onProgram("/bin/systemctl", FakeAnswer::output(""));
    SystemServiceControl control;
    control.stopService();
    control.disableService();
    control.startService();

    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].program, "/usr/sbin/service");
    EXPECT_EQ(calls[0].arguments, QStringList({"corvanta-agent", "stop"}));
    EXPECT_EQ(calls[1].program, "/bin/systemctl");
    EXPECT_EQ(calls[1].arguments, QStringList({"disable", "corvanta-agent"}));
    EXPECT_EQ(calls[2].program, "/usr/sbin/service");
    EXPECT_EQ(calls[2].arguments, QStringList({"corvanta-agent", "start"}));
    for (const auto& call : calls)
        EXPECT_EQ(call.timeoutMs, 30000);

    const std::string text = log.text();
    EXPECT_NE(text.find("service stop exit: '3'"), std::string::npos) << text;
    EXPECT_NE(text.find("service stop stdout: out-text"), std::string::npos);
    EXPECT_NE(text.find("service stop stderr: err-text"), std::string::npos);
    EXPECT_NE(text.find("systemctl disable exit: '0'"), std::string::npos);
    EXPECT_EQ(text.find("systemctl disable stdout"), std::string::npos);

    // A relocated installation uses the tools on PATH (stand-ins in tests).
    Corvanta::Common::setRootOverride("/nonexistent-root");
    fake->clearCalls();
    control.stopService();
    control.disableService();
    Corvanta::Common::clearRootOverride();
    ASSERT_EQ(fake->unmatchedCalls().size(), 2u);
    EXPECT_EQ(fake->unmatchedCalls()[0].program, "service");
    EXPECT_EQ(fake->unmatchedCalls()[1].program, "systemctl");
    EXPECT_TRUE(log.contains("service stop did not start: "));
}

TEST(StopRequests, StopTheServiceScheduleTheExitAndQuit)
{
    struct Case {
        bool viaService;
        const char* reason;
        const char* qtLine;
    } cases[] = {
        {true, "Stop Daemon Requested", "Stop daemon immediately. Reason: "},
        {false, "Session key expired", "Reload user agents"},
        {false, "Post Distress Signal", "Daemon unloaded (stopped)"},
    };
    Corvanta::Test::ScopedCoreApplication app;
    for (const Case& c : cases) {
        AgentTestEnvironment env;
        ScopedServiceControl control;
        ScopedEnforceExit exit;
        QtMessageCapture qt;
        QTimer::singleShot(0, [&] { Daemon::stopImmediately(c.viaService, c.reason); });
        QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
        EXPECT_EQ(QCoreApplication::exec(), 0) << c.reason << ": the event loop was asked to quit";
        EXPECT_EQ(control->calls(), Calls{"stop"}) << c.reason;
        EXPECT_TRUE(qt.contains(c.qtLine)) << c.reason << "\n" << qt.text();
        EXPECT_TRUE(qt.contains(c.reason)) << c.reason;
        EXPECT_TRUE(exit.guard.armed()) << "the enforced exit is pending";
    }
}

TEST(StopRequests, SignalSlot)
{
    struct Case {
        int signal;
        Calls calls;
        const char* line;
    } cases[] = {
        {SIGTERM, {}, "Stop process without system service. Reason: Unix signal received: 15. Info: "},
        {SIGINT, {"stop"}, "Unix signal received: 2. Info: "},
        {SIGQUIT, {"stop"}, "Unix signal received: 3. Info: "},
        {SIGHUP, {"stop"}, "Unix signal received: 1. Info: "},
    };
    Corvanta::Test::ScopedCoreApplication app;
    for (const Case& c : cases) {
        LogCapture log;
        QtMessageCapture qt;
        AgentTestEnvironment env;
        ScopedServiceControl control;
        ScopedEnforceExit exit;
        QTimer::singleShot(0, [&] { handleUnixSignal(c.signal, QString()); });
        QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
        EXPECT_EQ(QCoreApplication::exec(), 0) << c.signal;
        EXPECT_EQ(control->calls(), c.calls) << c.signal;
        EXPECT_TRUE(log.contains(c.line) || qt.contains(c.line)) << c.signal << "\n" << log.text() << qt.text();
        EXPECT_TRUE(exit.guard.armed()) << c.signal;
    }
}

TEST(EnforcedExit, NiceThenRudeOnceWhateverOtherDelayedWorkIsQueued)
{
    // Other delayed work, one job of it stuck for the whole case: it neither
    // keeps the exits from being armed nor holds them up.
    RunDelayed other(20);
    std::atomic<bool> release{false};
    other.add(0, [&release] { Corvanta::Test::spinUntil([&] { return release.load(); }, 10000); });
    other.add(60000, [] {});
    ASSERT_TRUE(Corvanta::Test::spinUntil([&] { return other.isActive(); }, 3000));
    LogCapture log;
    {
        ScopedEnforceExit exit(30, 80);
        enforceExit();
        enforceExit(); // armed already: nothing more is queued
        ASSERT_TRUE(Corvanta::Test::spinUntil([&] { return exit.actions().size() >= 2; }, 3000));
        Corvanta::Test::processEventsFor(100);
        EXPECT_EQ(exit.actions(), (Calls{"quit", "exit 0"}));
    }
    release = true;
    other.stop();
    const std::string text = log.text();
    const auto nice = text.find("EnforceExit will execute (nice)");
    const auto niceDone = text.find("EnforceExit executed (nice)");
    const auto rude = text.find("EnforceExit will execute (rude)");
    ASSERT_NE(nice, std::string::npos) << text;
    ASSERT_NE(niceDone, std::string::npos);
    ASSERT_NE(rude, std::string::npos);
    EXPECT_LT(nice, niceDone);
    EXPECT_LT(niceDone, rude);
}

// Once the event loop returned, the nice exit has nothing to quit; the rude
// one still ends a teardown that hangs, also when no stop path armed it.
TEST(EnforcedExit, OnlyTheRudeExitCoversTheTeardown)
{
    struct Case {
        const char* name;
        bool armedByAStop;
        int returnAfterMs; // the loop returns this long after the stop
    } cases[] = {
        {"armed by the stop, loop returned before the nice exit", true, 0},
        {"armed by the stop, loop returned after the nice exit", true, 150},
        {"loop ended without a stop path", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScopedEnforceExit exit(100, 300);
        if (c.armedByAStop)
            enforceExit();
        if (c.returnAfterMs > 0)
            ASSERT_TRUE(Corvanta::Test::spinUntil([&] { return !exit.actions().empty(); }, 3000));
        enforceExitOverTeardown();
        EXPECT_TRUE(exit.guard.armed());
        ASSERT_TRUE(Corvanta::Test::spinUntil(
            [&] { return !exit.actions().empty() && exit.actions().back() == "exit 0"; }, 3000));
        const Calls expected = c.returnAfterMs > 0 ? Calls{"quit", "exit 0"} : Calls{"exit 0"};
        EXPECT_EQ(exit.actions(), expected);
        EXPECT_TRUE(log.contains("EnforceExit will execute (rude)")) << log.text();
    }
}

// The agent settings shorten the delays, never lengthen them, and never
// put the rude exit before the nice one.
TEST(EnforcedExit, TimeSettingsOnlyShorten)
{
    struct Case {
        QVariant nice, rude;
        std::int64_t niceMs, rudeMs;
    } cases[] = {
        {QVariant(), QVariant(), 60000, 90000},
        {3000, 5000, 3000, 5000},
        {120000, 150000, 60000, 90000},
        {0, -5, 60000, 90000},
        {4000, 2000, 4000, 4000},
        {QVariant(), 1000, 60000, 60000},
    };
    AgentTestEnvironment env;
    for (const Case& c : cases) {
        setEnforceExitSettings(EnforceExitSettings());
        Settings* settings = Settings::instance();
        settings->remove(SettingsType::Agent, QStringLiteral("EnforceExitNiceMs"));
        settings->remove(SettingsType::Agent, QStringLiteral("EnforceExitRudeMs"));
        if (c.nice.isValid())
            settings->set(SettingsType::Agent, QStringLiteral("EnforceExitNiceMs"), c.nice);
        if (c.rude.isValid())
            settings->set(SettingsType::Agent, QStringLiteral("EnforceExitRudeMs"), c.rude);
        applyEnforceExitTimeSettings();
        EXPECT_EQ(enforceExitSettings().niceDelayMs, c.niceMs) << c.nice.toString().toStdString();
        EXPECT_EQ(enforceExitSettings().rudeDelayMs, c.rudeMs) << c.rude.toString().toStdString();
    }
    setEnforceExitSettings(EnforceExitSettings());
    Settings::instance()->remove(SettingsType::Agent, QStringLiteral("EnforceExitNiceMs"));
    Settings::instance()->remove(SettingsType::Agent, QStringLiteral("EnforceExitRudeMs"));
}

TEST(SignalRouter, DeliversInTheEventLoopAndClosesItsSocketPair)
{
    Corvanta::Test::ScopedCoreApplication app;
    SavedSignals saved;
    const int before = openDescriptors();
    {
        UnixSignal router;
        ASSERT_TRUE(router.isValid());
        EXPECT_EQ(openDescriptors(), before + 2);
        router.addSignals({SIGUSR1, SIGUSR1});
        std::vector<std::pair<int, QString>> received;
        QObject::connect(&router, &UnixSignal::unixSignal,
                         [&](int s, const QString& info) { received.emplace_back(s, info); });
        ::raise(SIGUSR1);
        ASSERT_TRUE(Corvanta::Test::spinUntil([&] { return !received.empty(); }, 3000));
        Corvanta::Test::processEventsFor(50);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].first, SIGUSR1);
        EXPECT_TRUE(received[0].second.isEmpty());
    }
    EXPECT_EQ(openDescriptors(), before) << "the socket pair is closed with its router";
    ::raise(SIGUSR1); // the handler stays but writes nowhere

    UnixSignal::ignoreSignals({SIGUSR2});
    struct sigaction current;
    ::sigaction(SIGUSR2, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    ::raise(SIGUSR2);
}

namespace {

// How a forked child ends after it set up `before`, restored the default
// actions of SIGUSR1 and SIGUSR2, and then raised `raised` (0: none).
// Returns the terminating signal, or 100 + the exit code.
int childEnd(const std::function<void()>& before, int raised)
{
    const pid_t child = ::fork();
    if (child == 0) {
        before();
        static const int routed[] = {SIGUSR1, SIGUSR2};
        UnixSignal::restoreDefaultActions(routed, 2);
        if (raised)
            ::raise(raised);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 100 + WEXITSTATUS(status);
}

void caught(int) {}

} // namespace

TEST(SignalRouter, StopSignalsTakeTheirDefaultActionWhateverTheParentLeft)
{
    auto block = [](int s) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, s);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
    };
    struct Case {
        const char* name;
        std::function<void()> before;
        int raised;
        int end;
    } cases[] = {
        {"ignored, then raised", [] { ::signal(SIGUSR2, SIG_IGN); }, SIGUSR2, SIGUSR2},
        {"blocked and pending before: acts at once", [&] { block(SIGUSR1); ::raise(SIGUSR1); }, 0, SIGUSR1},
        {"blocked, then raised", [&] { block(SIGUSR2); }, SIGUSR2, SIGUSR2},
        {"a handler of its own stays", [] { ::signal(SIGUSR1, &caught); }, SIGUSR1, 100},
        {"nothing raised", [] { ::signal(SIGUSR1, SIG_IGN); }, 0, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(childEnd(c.before, c.raised), c.end) << c.name;
}

TEST(QuitHandler, StopsTheWorkersWhenThereAreAny)
{
    Corvanta::Test::ScopedCoreApplication app;
    AgentTestEnvironment env;
    {
        QtMessageCapture qt;
        handleAboutToQuit();
        EXPECT_TRUE(qt.contains("About to Quit signal received"));
        EXPECT_FALSE(qt.contains("All workers scheduled to stop"));
    }

    using Manager = WorkerManager<QString, BaseWorker>;
    Manager::Timing timing;
    timing.pollMs = 10;
    timing.tries = 300;
    auto manager = std::make_shared<Manager>(nullptr, timing);
    auto worker = manager->add<BaseWorker>(QStringLiteral("WORKER_TEST"), QStringLiteral("TSTWRK"), manager);
    manager->initAll();
    ASSERT_TRUE(manager->startAll());
    ASSERT_TRUE(manager->waitAllReadyAndSyncronize());
    env.globals->workerManager = manager.get();

    QtMessageCapture qt;
    handleAboutToQuit();
    EXPECT_TRUE(qt.contains("All workers scheduled to stop")) << qt.text();
    EXPECT_FALSE(worker->workerThread()->isRunning());
    env.globals->workerManager = nullptr;
    manager->releaseWorkers();
}

TEST(QuitHandler, EndsTheWampSessionBeforeStoppingTheWorkers)
{
    Corvanta::Test::ScopedCoreApplication app;
    AgentTestEnvironment env;
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scopedClock(clock);
    WampWorkerNG::clearShutdownRequest();
    using Manager = WorkerManager<QString, BaseWorker>;
    auto manager = std::make_shared<Manager>(nullptr);
    manager->add<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG), manager, nullptr, 0);
    env.globals->workerManager = manager.get();

    LogCapture log;
    QtMessageCapture qt;
    handleAboutToQuit();
    WampWorkerNG::clearShutdownRequest();
    env.globals->workerManager = nullptr;
    manager->releaseWorkers();

    EXPECT_TRUE(qt.contains("About to Quit signal received"));
    EXPECT_TRUE(log.contains("Wampworker shut down initiated.")) << log.text();
    EXPECT_TRUE(log.contains("Wampworker successfully shut down"));
}

TEST(DaemonHelpers, EnvironmentRecordIsMasked)
{
    AgentTestEnvironment env;
    ScopedEnv token("VEMRA_SECURE_CHAIN_TOKEN", "chain-Secret-5");
    ScopedEnv user("USER", "alice");
    {
        QtMessageCapture qt;
        Daemon::printEnvironment();
        EXPECT_TRUE(qt.contains("\"Daemon started under 'root'\"")) << qt.text();
        EXPECT_TRUE(qt.contains("=== Start of System environment ==="));
        EXPECT_TRUE(qt.contains("   VEMRA_SECURE_CHAIN_TOKEN=***"));
        EXPECT_TRUE(qt.contains("   USER=alice"));
        EXPECT_FALSE(qt.contains("chain-Secret-5"));
        EXPECT_LT(qt.indexOf("USER=alice"), qt.indexOf("=== End of System environment ==="));
    }
    env.globals->setRunningAsRoot(false);
    QtMessageCapture qt;
    Daemon::printEnvironment();
    EXPECT_TRUE(qt.contains("\"Daemon started under 'alice'\"")) << qt.text();
}

TEST(DaemonHelpers, ExportVariableAndCredentialStore)
{
    ScopedEnv var("CORVANTA_TEST_EXPORTED", nullptr);
    auto* variables = Corvanta::AgentLib::getAgentEnvVariables();
    exportVariable("CORVANTA_TEST_EXPORTED", L"");
    EXPECT_EQ(variables->snapshot().count(L"CORVANTA_TEST_EXPORTED"), 0u) << "empty values set nothing";
    exportVariable("CORVANTA_TEST_EXPORTED", L"Z\u00fcrich");
    EXPECT_EQ(variables->snapshot()[L"CORVANTA_TEST_EXPORTED"], L"Z\u00fcrich");
    EXPECT_EQ(std::getenv("CORVANTA_TEST_EXPORTED"), nullptr) << "the agent's own environment stays";
    // Programs the agent starts see it.
    const auto result = Corvanta::Common::commandRunner().run(
        "/bin/sh", {"-c", "printf %s \"$CORVANTA_TEST_EXPORTED\""}, 10000, Corvanta::Common::CommandOptions());
    EXPECT_EQ(result.standardOutput, QByteArray("Z\xc3\xbcrich"));
    variables->set(L"CORVANTA_TEST_EXPORTED", L"");

    AgentTestEnvironment env; // the pass phrase file lives under its root
    Corvanta::Test::TempDir dir;
    auto context = createPersistenceContext(dir.path());
    ASSERT_NE(context, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(dir.file("storage").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(::stat(dir.file("storage/resources.s3db").c_str(), &st), 0);
    context.reset();

    // A data path that is a file: no context, the reason on standard error.
    Corvanta::Test::TempDir blocked;
    blocked.write("data", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(createPersistenceContext(blocked.file("data")), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error while initializing persistence context: "),
              std::string::npos);
}

} // namespace
