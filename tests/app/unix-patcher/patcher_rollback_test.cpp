// The way back from a release that cannot start: the kept programs, the
// watch over the restarted agent (a fixture process list and a clock that
// only moves when the watch waits), the record that keeps the next run from
// installing that version again, and the signal left for the agent.

#include "patcher_test_env.h"

#include "app/unix-patcher/patcher.h"

#include "agent-common/monitoring/distresssignal.h"
#include "agent-common/settings/settings.h"
#include "agent-common/updates/startup_mark.h"
#include "base/clock.h"
#include "base/host_files.h"
#include "buildinfo/build_info.h"
#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace Corvanta::Patcher;
using Corvanta::Common::Clock;
using Corvanta::Common::ManualClock;
using Corvanta::Common::ScopedClock;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::FakeCall;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedEnv;
using Corvanta::Test::ScopedFakeCommands;
using Corvanta::Test::TempDir;
using Corvanta::Test::makeDirs;
using Corvanta::Test::readFile;
using Corvanta::Test::writeFile;
using PatcherTest::Installation;

namespace {

using std::chrono::milliseconds;

ino_t inodeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ---- kept programs ------------------------------------------------------------------

TEST(PreviousPrograms, ReplacedProgramsGoBackAsTheVeryFiles)
{
    Installation installation;
    const std::string agent = installation.program(kAgentProgram);
    const std::string patcher = installation.program(kPatcherProgram);
    writeFile(agent, "old agent");
    writeFile(patcher, "old patcher");
    const ino_t agentBefore = inodeOf(agent);
    const ino_t patcherBefore = inodeOf(patcher);

    PreviousPrograms previous;
    ASSERT_TRUE(previous.keep(QString::fromStdString(agent)));
    ASSERT_TRUE(previous.keep(QString::fromStdString(patcher)));
    EXPECT_EQ(inodeOf(agent + ".previous"), agentBefore);
    // Replaced the way the installer does: a new file renamed over the old.
    writeFile(agent + ".new", "new agent");
    ::rename((agent + ".new").c_str(), agent.c_str());
    writeFile(patcher + ".new", "new patcher");
    ::rename((patcher + ".new").c_str(), patcher.c_str());

    EXPECT_TRUE(previous.restore());
    EXPECT_EQ(readFile(agent), "old agent");
    EXPECT_EQ(readFile(patcher), "old patcher");
    EXPECT_EQ(inodeOf(agent), agentBefore);
    EXPECT_EQ(inodeOf(patcher), patcherBefore);
    EXPECT_FALSE(PatcherTest::exists(agent + ".previous"));
    EXPECT_FALSE(PatcherTest::exists(patcher + ".previous"));
}

TEST(PreviousPrograms, RestoreLeavesWhatWasNeverReplacedAndRemovesWhatWasNotThere)
{
    Installation installation;
    const std::string agent = installation.program(kAgentProgram);
    const std::string patcher = installation.program(kPatcherProgram);
    writeFile(agent, "old agent");
    PreviousPrograms previous;
    ASSERT_TRUE(previous.keep(QString::fromStdString(agent)));   // never replaced
    ASSERT_TRUE(previous.keep(QString::fromStdString(patcher))); // not installed
    writeFile(patcher, "new patcher");

    EXPECT_TRUE(previous.restore());
    EXPECT_EQ(readFile(agent), "old agent");
    EXPECT_FALSE(PatcherTest::exists(agent + ".previous")) << "a kept link was left behind";
    EXPECT_FALSE(PatcherTest::exists(patcher)) << "a program that was not installed before stayed";
}

TEST(PreviousPrograms, DiscardKeepsTheUpdateAndDropsTheCopies)
{
    Installation installation;
    const std::string agent = installation.program(kAgentProgram);
    writeFile(agent, "old agent");
    {
        PreviousPrograms previous;
        ASSERT_TRUE(previous.keep(QString::fromStdString(agent)));
        writeFile(agent + ".new", "new agent");
        ::rename((agent + ".new").c_str(), agent.c_str());
        previous.discard();
        EXPECT_TRUE(previous.restore()); // nothing left to put back
    }
    EXPECT_EQ(readFile(agent), "new agent");
    EXPECT_FALSE(PatcherTest::exists(agent + ".previous"));

    // An object that goes away unrestored leaves no copies either.
    {
        PreviousPrograms previous;
        ASSERT_TRUE(previous.keep(QString::fromStdString(agent)));
        EXPECT_TRUE(PatcherTest::exists(agent + ".previous"));
    }
    EXPECT_FALSE(PatcherTest::exists(agent + ".previous"));
    EXPECT_EQ(readFile(agent), "new agent");
}

// ---- the watch over the restarted agent ---------------------------------------------------

// A clock that only moves when the watch waits, and tells the test each time.
class WatchClock final : public Clock {
public:
    SystemTime now() const override { return manual_.now(); }
    SteadyTime steadyNow() const override { return manual_.steadyNow(); }
    void sleepFor(Millis duration) override
    {
        manual_.sleepFor(duration);
        elapsed_ += duration;
        if (onWait)
            onWait(elapsed_.count());
    }
    long long elapsedMs() const { return elapsed_.count(); }

    std::function<void(long long elapsedMs)> onWait;

private:
    ManualClock manual_;
    Millis elapsed_{0};
};

class WatchRestartedAgent : public ::testing::Test {
public: // the cases' timelines change the fixture

    void SetUp() override
    {
        writeFile(previousProgram, "previous agent");
        writeFile(newProgram, "new agent");
        newAgent = identityOf(QString::fromStdString(newProgram));
        ASSERT_TRUE(newAgent.valid);
        options.stopTimeout = milliseconds(10000);
        options.startTimeout = milliseconds(30000);
        options.grace = milliseconds(2000);
        options.poll = milliseconds(250);
        fake->onProgram("systemctl", [this](const FakeCall& call) {
            serviceCalls.push_back(call.arguments.join(' ').toStdString() + " @" + std::to_string(clock->elapsedMs()));
            if (call.arguments.value(0) == "start" && onStart)
                onStart();
            return FakeAnswer::exit(3, "   Active: inactive (dead)\n");
        });
    }

    // /proc/<pid>/exe of the fixture tree, pointing at a program file.
    void process(pid_t pid, const std::string& program)
    {
        makeDirs(host.file("proc/" + std::to_string(pid)));
        ::symlink(program.c_str(), host.file("proc/" + std::to_string(pid) + "/exe").c_str());
    }
    void end(pid_t pid) { std::filesystem::remove_all(host.file("proc/" + std::to_string(pid))); }
    void mark(pid_t pid, const char* stage = Corvanta::Common::Updates::kStageStarted)
    {
        Corvanta::Common::Updates::StartupMark m;
        m.pid = pid;
        m.version = "9.9.9";
        m.stage = stage;
        ASSERT_TRUE(Corvanta::Common::Updates::writeStartupMark(installation.data, m));
    }

    HealthResult watch(const std::vector<pid_t>& ended = {}) { return watchRestartedAgent(newAgent, ended, options); }

    Installation installation;
    TempDir host;
    Corvanta::Common::ScopedHostRoot hostRoot{host.path()};
    std::shared_ptr<WatchClock> clock = std::make_shared<WatchClock>();
    ScopedClock scopedClock{clock};
    ScopedFakeCommands fake;
    QtMessageCapture qt;
    const std::string previousProgram = installation.program("corvanta-dadezozo.previous");
    const std::string newProgram = installation.program(kAgentProgram);
    FileIdentity newAgent;
    HealthOptions options;
    std::vector<std::string> serviceCalls;
    std::function<void()> onStart;
};

TEST_F(WatchRestartedAgent, HealthyOnceTheMarkedProcessOfTheNewProgramOutlivesTheGrace)
{
    process(100, previousProgram);
    // The ended agent is gone after a second; the service manager starts the
    // new program when asked, and its start completes half a second later.
    clock->onWait = [this](long long elapsed) {
        if (elapsed == 1000)
            end(100);
        if (elapsed == 1500)
            mark(200);
    };
    onStart = [this] { process(200, newProgram); };

    const HealthResult result = watch({100});
    EXPECT_TRUE(result.healthy) << result.reason.toStdString() << qt.text();
    EXPECT_EQ(result.pid, 200);
    // The service is looked at only once the ended agent was gone.
    EXPECT_EQ(serviceCalls, (std::vector<std::string>{"status corvanta-agent @1000", "start corvanta-agent.service @1000"}));
    // Seen at 1000 ms, marked at 1500 ms, healthy once it ran for the grace period.
    EXPECT_EQ(clock->elapsedMs(), 3000);
    EXPECT_TRUE(qt.contains("completed its start as process 200")) << qt.text();
}

TEST_F(WatchRestartedAgent, ReachingItsLoginIsEnoughWhetherTheServerLetsItInOrNot)
{
    // The new agent waits for a server that refuses or does not answer: it
    // marked its login and stays up.
    clock->onWait = [this](long long elapsed) {
        if (elapsed == 500)
            mark(200, Corvanta::Common::Updates::kStageLogin);
    };
    onStart = [this] { process(200, newProgram); };

    const HealthResult result = watch();
    EXPECT_TRUE(result.healthy) << result.reason.toStdString() << qt.text();
    EXPECT_EQ(result.pid, 200);
    EXPECT_EQ(clock->elapsedMs(), 2000);
    EXPECT_TRUE(qt.contains("reached its login as process 200 and still runs")) << qt.text();
}

TEST_F(WatchRestartedAgent, PreviousAgentLogsInOnlyWithACompletedStartOfItsOwnProgram)
{
    options.previousStartTimeout = milliseconds(20000);
    const FileIdentity previousAgent = identityOf(QString::fromStdString(previousProgram));
    struct Case {
        const char* name;
        std::function<void(WatchRestartedAgent&, long long elapsed)> timeline;
        bool logsIn;
        long long decidedAtMs;
    } cases[] = {
        {"completes its start",
         [](WatchRestartedAgent& t, long long at) {
             if (at == 250)
                 t.process(300, t.previousProgram);
             if (at == 3000)
                 t.mark(300);
         },
         true, 3000},
        {"reaches its login only: the server does not let it in",
         [](WatchRestartedAgent& t, long long at) {
             if (at == 250) {
                 t.process(300, t.previousProgram);
                 t.mark(300, Corvanta::Common::Updates::kStageLogin);
             }
         },
         false, 20000},
        {"a mark left by a process that is gone",
         [](WatchRestartedAgent& t, long long at) {
             if (at == 250) {
                 t.mark(301);
                 t.process(300, t.previousProgram);
             }
         },
         false, 20000},
        {"the mark of a process of another program",
         [](WatchRestartedAgent& t, long long at) {
             if (at == 250) {
                 t.process(200, t.newProgram);
                 t.mark(200);
             }
         },
         false, 20000},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(host.file("proc"));
        ::unlink(Corvanta::Common::Updates::startupMarkPath(installation.data).c_str());
        const long long startedAt = clock->elapsedMs();
        clock->onWait = [this, &c, startedAt](long long elapsed) { c.timeline(*this, elapsed - startedAt); };
        EXPECT_EQ(previousAgentLogsIn(previousAgent, options), c.logsIn) << c.name;
        EXPECT_EQ(clock->elapsedMs() - startedAt, c.decidedAtMs) << c.name;
    }
}

TEST_F(WatchRestartedAgent, NotHealthy)
{
    struct Case {
        const char* name;
        std::function<void(WatchRestartedAgent&, long long elapsed)> timeline; // at each wait
        std::vector<pid_t> ended;
        const char* reason;
        long long decidedAtMs;
        bool serviceLookedAt;
    } cases[] = {
        {"the marked process ends within the grace period",
         [](WatchRestartedAgent& t, long long at) {
             if (at == 250) {
                 t.process(200, t.newProgram);
                 t.mark(200);
             }
             if (at == 1000)
                 t.end(200);
         },
         {}, "process 200 of the new agent ended", 1000, true},
        {"restarted by the service manager: a crash, even when the next one marks",
         [](WatchRestartedAgent& t, long long at) {
             if (at == 250)
                 t.process(200, t.newProgram);
             if (at == 500) {
                 t.end(200);
                 t.process(201, t.newProgram);
                 t.mark(201);
             }
         },
         {}, "process 200 of the new agent ended", 500, true},
        {"runs but never completes its start",
         [](WatchRestartedAgent& t, long long at) {
             if (at == 250)
                 t.process(200, t.newProgram);
         },
         {}, "process 200 of the new agent did not reach its login after 30 s", 30000, true},
        {"the mark names another process",
         [](WatchRestartedAgent& t, long long at) {
             if (at == 250) {
                 t.process(200, t.newProgram);
                 t.process(300, t.previousProgram);
                 t.mark(300);
             }
         },
         {}, "process 200 of the new agent did not reach its login after 30 s", 30000, true},
        {"only the previous program runs again",
         [](WatchRestartedAgent& t, long long at) {
             if (at == 250) {
                 t.process(300, t.previousProgram);
                 t.mark(300);
             }
         },
         {}, "no process runs the new agent after 30 s", 30000, true},
        {"the ended agent does not go, not even when killed",
         [](WatchRestartedAgent& t, long long) { t.process(100, t.previousProgram); },
         {100}, "the previous agent did not end", 20000, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(host.file("proc"));
        ::unlink(Corvanta::Common::Updates::startupMarkPath(installation.data).c_str());
        serviceCalls.clear();
        const long long startedAt = clock->elapsedMs();
        clock->onWait = [this, &c, startedAt](long long elapsed) { c.timeline(*this, elapsed - startedAt); };
        if (!c.ended.empty())
            process(c.ended.front(), previousProgram);

        const HealthResult result = watch(c.ended);
        EXPECT_FALSE(result.healthy) << c.name;
        EXPECT_EQ(result.reason.toStdString(), c.reason) << c.name;
        EXPECT_EQ(clock->elapsedMs() - startedAt, c.decidedAtMs) << c.name;
        EXPECT_EQ(!serviceCalls.empty(), c.serviceLookedAt) << c.name;
    }
}

TEST_F(WatchRestartedAgent, AnEndedAgentThatHangsIsKilledAndTheNewOneGetsItsChance)
{
    std::vector<std::pair<pid_t, int>> sent;
    setSignalSender([&](pid_t pid, int signal) {
        sent.emplace_back(pid, signal);
        if (signal == SIGKILL)
            end(pid);
        return 0;
    });
    process(100, previousProgram);
    onStart = [this] {
        process(200, newProgram);
        mark(200);
    };
    const HealthResult result = watch({100});
    setSignalSender(nullptr);
    EXPECT_TRUE(result.healthy) << result.reason.toStdString();
    EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{100, SIGKILL}}));
    EXPECT_TRUE(qt.contains("Agent process 100 did not end within \"10\" s, killing it")) << qt.text();
    // Killed after the stop time-out, then watched for the grace period.
    EXPECT_EQ(clock->elapsedMs(), 10000 + 2000);
}

// ---- a run that was ended while it watched ----------------------------------------------------

// The files an updater ended during its watch leaves: the new agent
// installed, the previous one kept beside it, and (from the restart on) the
// record of the update.
class InterruptedUpdateRun : public WatchRestartedAgent {
public:
    void SetUp() override
    {
        // The new agent installed, the previous one kept beside it.
        WatchRestartedAgent::SetUp();
        setSignalSender([this](pid_t pid, int signal) {
            sent.emplace_back(pid, signal);
            end(pid);
            return 0;
        });
    }
    void TearDown() override
    {
        setSignalSender(nullptr);
        // A rollback leaves the distress signal: the process-wide prototype
        // is put back for the tests that follow.
        Corvanta::Common::DistressSignal::updateCommonFields([&](Corvanta::Common::DistressSignal& p) {
            p.tree_ = saved.tree_;
            p.path_ = saved.path_;
            p.at_save_ = saved.at_save_;
        });
    }

    // A pending signal of a rollback in the agent's output folder.
    bool signalLeft() const
    {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(installation.data + "/jsonoutput", ec))
            if (e.path().filename().string().find("AGENT_UPDATE_ROLLED_BACK") != std::string::npos)
                return true;
        return false;
    }

    void recordUpdate(bool rollingBack = false)
    {
        UpdateInProgress update;
        update.version = "9.9.9";
        update.sha256 = "aa";
        update.rollingBack = rollingBack;
        update.programs = {{QString::fromLatin1(kAgentProgram), true}};
        ASSERT_TRUE(recordUpdateInProgress(update));
    }
    // The service manager starts the installed program once.
    void onFirstStart(std::function<void()> start)
    {
        onStart = [this, start] {
            if (!started++)
                start();
        };
    }

    ScopedEnv startTimeout{"CORVANTA_UPDATE_START_TIMEOUT_MS", "30000"};
    ScopedEnv grace{"CORVANTA_UPDATE_GRACE_MS", "2000"};
    ScopedEnv stopTimeout{"CORVANTA_UPDATE_STOP_TIMEOUT_MS", "10000"};
    ScopedEnv previousStart{"CORVANTA_UPDATE_PREVIOUS_START_TIMEOUT_MS", "20000"};
    std::vector<std::pair<pid_t, int>> sent;
    int started = 0;
    const Corvanta::Common::DistressSignal saved = Corvanta::Common::DistressSignal::commonFields();
};

TEST_F(InterruptedUpdateRun, AHangingReleaseIsRolledBackBeforeAnythingElse)
{
    recordUpdate();
    // The new agent runs and never reaches its login; the previous one, put
    // back, cannot log in either (no completed start): the server may be
    // away, so the version is not held.
    onFirstStart([this] { process(200, newProgram); });

    EXPECT_EQ(finishInterruptedUpdate(), InterruptedUpdate::RolledBack);
    EXPECT_EQ(readFile(newProgram), "previous agent");
    EXPECT_FALSE(PatcherTest::exists(previousProgram));
    EXPECT_FALSE(PatcherTest::exists(updateInProgressPath().toStdString()));
    EXPECT_TRUE(rolledBackReleases().empty());
    EXPECT_TRUE(qt.contains("An update to version 9.9.9 was interrupted while the new agent was watched")) << qt.text();
    EXPECT_TRUE(qt.contains("The new agent 9.9.9 did not come up (process 200 of the new agent did not reach its login "
                            "after 30 s)"))
        << qt.text();
    EXPECT_TRUE(qt.contains("Fail on update agent: Start")) << qt.text();
    EXPECT_TRUE(qt.contains("version 9.9.9 is not recorded as rolled back")) << qt.text();
    // What happened is told all the same, once an agent gets in.
    EXPECT_TRUE(signalLeft());
    // The start time-out, then the wait for the previous agent.
    EXPECT_EQ(clock->elapsedMs(), 30000 + 20000);
}

TEST_F(InterruptedUpdateRun, ARollbackThatWasInterruptedIsFinishedAndHeldOnceThePreviousAgentLogsIn)
{
    recordUpdate(true);
    // Put back, the previous program starts and the server lets it in.
    onFirstStart([this] {
        process(400, newProgram);
        mark(400);
    });

    EXPECT_EQ(finishInterruptedUpdate(), InterruptedUpdate::RolledBack);
    EXPECT_TRUE(signalLeft());
    EXPECT_EQ(readFile(newProgram), "previous agent");
    EXPECT_FALSE(PatcherTest::exists(previousProgram));
    EXPECT_FALSE(PatcherTest::exists(updateInProgressPath().toStdString()));
    EXPECT_TRUE(isRolledBack("9.9.9", "aa"));
    EXPECT_FALSE(isRolledBack("9.9.9", "bb"));
    EXPECT_TRUE(qt.contains("The rollback of version 9.9.9 was interrupted")) << qt.text();
    EXPECT_EQ(clock->elapsedMs(), 0) << "the release was watched again";
}

// Ended on the way back once the previous programs were in place (the
// release held already, its process maybe still running): the next run
// finishes the way back instead of taking it for a finished update.
TEST_F(InterruptedUpdateRun, AWayBackEndedAfterThePreviousProgramsWereBackIsFinished)
{
    const struct {
        const char* what;
        bool signalled;
        bool previousLogsIn;
    } cases[] = {
        {"ended before the signal", false, true},
        {"ended after the signal", true, true},
        {"the previous agent cannot log in either", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(newProgram, "previous agent");
        std::filesystem::remove(previousProgram);
        std::filesystem::remove_all(installation.data + "/jsonoutput");
        std::filesystem::remove(Corvanta::Common::Updates::startupMarkPath(installation.data));
        UpdateInProgress update;
        update.version = "9.9.9";
        update.sha256 = "aa";
        update.rollingBack = true;
        update.signalled = c.signalled;
        update.programs = {{QString::fromLatin1(kAgentProgram), true}};
        ASSERT_TRUE(recordUpdateInProgress(update));
        ASSERT_TRUE(recordRollback("9.9.9", "the new agent did not come up", "aa"));
        // The release's process still runs its replaced program file.
        process(300, newProgram + " (deleted)");
        sent.clear();
        started = 0;
        const long long before = clock->elapsedMs();
        onFirstStart([this, &c] {
            process(400, newProgram);
            if (c.previousLogsIn)
                mark(400);
        });
        qt.clear();

        EXPECT_EQ(finishInterruptedUpdate(), InterruptedUpdate::RolledBack);
        EXPECT_TRUE(qt.contains("The rollback of version 9.9.9 was interrupted: it is finished now")) << qt.text();
        EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{300, SIGTERM}}));
        EXPECT_EQ(readFile(newProgram), "previous agent");
        EXPECT_FALSE(PatcherTest::exists(updateInProgressPath().toStdString()));
        EXPECT_EQ(isRolledBack("9.9.9", "aa"), c.previousLogsIn);
        EXPECT_EQ(signalLeft(), !c.signalled) << "the signal is left once";
        EXPECT_EQ(clock->elapsedMs() - before, c.previousLogsIn ? 0 : 20000) << "only the previous agent is waited for";
        end(400);
        clearRollbackRecord();
    }
}

TEST_F(InterruptedUpdateRun, AReleaseThatCameUpIsKept)
{
    recordUpdate();
    ASSERT_TRUE(recordRollback("9.9.9", "an earlier package", "old"));
    // The restart never happened: the previous agent still runs.
    process(100, previousProgram);
    onFirstStart([this] {
        process(200, newProgram);
        mark(200, Corvanta::Common::Updates::kStageLogin);
    });

    EXPECT_EQ(finishInterruptedUpdate(), InterruptedUpdate::Kept);
    EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{100, SIGTERM}}));
    EXPECT_EQ(readFile(newProgram), "new agent");
    EXPECT_FALSE(signalLeft());
    EXPECT_FALSE(PatcherTest::exists(previousProgram));
    EXPECT_FALSE(PatcherTest::exists(updateInProgressPath().toStdString()));
    // It came up here: the version is no longer held.
    EXPECT_TRUE(rolledBackReleases().empty());
    EXPECT_EQ(clock->elapsedMs(), 2000);
}

TEST_F(InterruptedUpdateRun, WithoutARecordWhatTheKeptProgramsSayDecides)
{
    // Ended before the restart (or by an updater that kept no record): the
    // previous agent still runs, so nothing was tried and it all goes back.
    process(100, previousProgram);
    EXPECT_EQ(finishInterruptedUpdate(), InterruptedUpdate::Restored);
    EXPECT_EQ(readFile(newProgram), "previous agent");
    EXPECT_FALSE(PatcherTest::exists(previousProgram));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(serviceCalls.empty());
    EXPECT_TRUE(rolledBackReleases().empty());
    EXPECT_FALSE(signalLeft());

    // Nothing left behind: nothing to do.
    qt.clear();
    EXPECT_EQ(finishInterruptedUpdate(), InterruptedUpdate::None);
    EXPECT_TRUE(serviceCalls.empty());

    // A record whose kept programs went: the update stayed.
    recordUpdate();
    EXPECT_EQ(finishInterruptedUpdate(), InterruptedUpdate::None);
    EXPECT_FALSE(PatcherTest::exists(updateInProgressPath().toStdString()));
    EXPECT_EQ(readFile(newProgram), "previous agent");
}

TEST_F(InterruptedUpdateRun, WithoutARecordARunningReleaseIsWatchedButNotHeldForLackOfItsDigest)
{
    // The machine went down before the record was written; the new agent
    // runs since, without reaching its login. Put back, the previous agent
    // logs in.
    fake->on(QString::fromStdString(newProgram), {"-app-version"}, FakeAnswer::output("9.9.9\n"));
    process(200, newProgram);
    // Asked again once the programs went back.
    onStart = [this] {
        if (++started == 2) {
            process(400, newProgram);
            mark(400);
        }
    };

    EXPECT_EQ(finishInterruptedUpdate(), InterruptedUpdate::RolledBack);
    EXPECT_EQ(readFile(newProgram), "previous agent");
    EXPECT_TRUE(qt.contains("The new agent 9.9.9 did not come up")) << qt.text();
    EXPECT_TRUE(qt.contains("update rolled back 9.9.9")) << qt.text();
    EXPECT_TRUE(rolledBackReleases().empty()) << "an entry without a digest holds every package of the version";
}

TEST(UpdateInProgressRecord, NamesOnlyTheTwoProgramsAndIsPrivate)
{
    Installation installation;
    EXPECT_FALSE(updateInProgress().has_value());
    UpdateInProgress update;
    update.version = "9.9.9";
    update.sha256 = "ab12";
    update.programs = {{QString::fromLatin1(kAgentProgram), true}, {QString::fromLatin1(kPatcherProgram), false}};
    ASSERT_TRUE(recordUpdateInProgress(update));
    EXPECT_EQ(PatcherTest::modeOf(updateInProgressPath().toStdString()), 0600);
    auto read = updateInProgress();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->version, "9.9.9");
    EXPECT_EQ(read->sha256, "ab12");
    EXPECT_FALSE(read->rollingBack);
    EXPECT_EQ(read->programs, update.programs);

    // A record never sends the way back anywhere else.
    writeFile(updateInProgressPath().toStdString(),
              R"({"version":"9.9.9","state":"rolling back","programs":[{"name":"../../etc/passwd","kept":true},)"
              R"({"name":"corvanta-dadezozo","kept":true}]})");
    read = updateInProgress();
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->rollingBack);
    EXPECT_EQ(read->programs, (std::vector<std::pair<QString, bool>>{{QString::fromLatin1(kAgentProgram), true}}));
    clearUpdateInProgress();
    EXPECT_FALSE(updateInProgress().has_value());
}

TEST(HealthOptions, DefaultsAndTheTestOverrides)
{
    const HealthOptions defaults;
    EXPECT_EQ(defaults.stopTimeout, milliseconds(120000));
    EXPECT_EQ(defaults.startTimeout, milliseconds(300000));
    EXPECT_EQ(defaults.grace, milliseconds(60000));
    struct Case {
        const char* value;
        milliseconds grace;
    } cases[] = {{"1500", milliseconds(1500)}, {"0", defaults.grace}, {"-5", defaults.grace},
                 {"soon", defaults.grace}, {"", defaults.grace}};
    for (const Case& c : cases) {
        ScopedEnv grace("CORVANTA_UPDATE_GRACE_MS", c.value);
        ScopedEnv start("CORVANTA_UPDATE_START_TIMEOUT_MS", "4000");
        ScopedEnv stop("CORVANTA_UPDATE_STOP_TIMEOUT_MS", nullptr);
        const HealthOptions options = healthOptions();
        EXPECT_EQ(options.grace, c.grace) << c.value;
        EXPECT_EQ(options.startTimeout, milliseconds(4000));
        EXPECT_EQ(options.stopTimeout, defaults.stopTimeout);
    }
}

// ---- what the next run and the agent learn ---------------------------------------------------

TEST(RollbackRecord, EveryRolledBackPackageIsKeptWithItsDigest)
{
    Installation installation;
    EXPECT_EQ(rolledBackVersion(), "");
    EXPECT_TRUE(rolledBackReleases().empty());
    ASSERT_TRUE(recordRollback("9.9.9", "process 200 of the new agent ended", "aa"));
    EXPECT_EQ(rollbackRecordPath().toStdString(), installation.data + "/update-rolled-back.json");
    EXPECT_EQ(PatcherTest::modeOf(installation.data + "/update-rolled-back.json"), 0600);
    ASSERT_TRUE(recordRollback("9.9.10", "no process runs the new agent", "cc"));
    ASSERT_TRUE(recordRollback("9.9.9", "no process runs the new agent", "bb"));
    // The newest also where earlier updaters look.
    EXPECT_EQ(rolledBackVersion(), "9.9.9");
    EXPECT_NE(readFile(rollbackRecordPath().toStdString()).find(R"("version":"9.9.9")"), std::string::npos);

    struct Case {
        const char* version;
        const char* sha256;
        bool held;
    } cases[] = {{"9.9.9", "aa", true},   {"9.9.9", "bb", true},  {"9.9.9", "dd", false},
                 {"9.9.10", "cc", true},  {"9.9.10", "aa", false}, {"9.9.11", "aa", false}};
    for (const Case& c : cases)
        EXPECT_EQ(isRolledBack(c.version, c.sha256), c.held) << c.version << " " << c.sha256;

    // A version that came up is no longer held, the others stay.
    forgetRollback("9.9.9");
    EXPECT_FALSE(isRolledBack("9.9.9", "aa"));
    EXPECT_TRUE(isRolledBack("9.9.10", "cc"));
    forgetRollback("9.9.10");
    EXPECT_FALSE(PatcherTest::exists(rollbackRecordPath().toStdString()));

    // The list is bounded: the oldest go first.
    for (int i = 0; i < kMaxRolledBack + 8; ++i)
        ASSERT_TRUE(recordRollback(QStringLiteral("1.0.%1").arg(i), "failed", "ee"));
    EXPECT_EQ(rolledBackReleases().size(), static_cast<std::size_t>(kMaxRolledBack));
    EXPECT_FALSE(isRolledBack("1.0.7", "ee"));
    EXPECT_TRUE(isRolledBack("1.0.8", "ee"));
    EXPECT_TRUE(isRolledBack(QStringLiteral("1.0.%1").arg(kMaxRolledBack + 7), "ee"));
    clearRollbackRecord();
    EXPECT_TRUE(rolledBackReleases().empty());
}

TEST(RollbackRecord, TheSingleVersionFormOfEarlierUpdatersHoldsItsVersionWhateverTheDigest)
{
    Installation installation;
    writeFile(installation.data + "/update-rolled-back.json",
              R"({"version":"1.0.1","reason":"no process runs the new agent","time":1700000000000})");
    ASSERT_EQ(rolledBackReleases().size(), 1u);
    EXPECT_TRUE(isRolledBack("1.0.1", "aa"));
    EXPECT_FALSE(isRolledBack("1.0.2", "aa"));
    // A new entry keeps it.
    ASSERT_TRUE(recordRollback("1.0.2", "failed", "bb"));
    EXPECT_TRUE(isRolledBack("1.0.1", "cc"));
    EXPECT_TRUE(isRolledBack("1.0.2", "bb"));

    // What is not a record names no version.
    writeFile(installation.data + "/update-rolled-back.json", "{\"version\": \"9.9.9\", \"pad\": \"" +
                                                                  std::string(70000, 'x') + "\"}");
    EXPECT_EQ(rolledBackVersion(), "");
    writeFile(installation.data + "/update-rolled-back.json", "9.9.9");
    EXPECT_EQ(rolledBackVersion(), "");
}

class RolledBackRelease : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(agent, "#!/bin/sh\n");
        writeFile(installation.program(kPatcherProgram), "#!/bin/sh\n");
        fake->on(QString::fromStdString(agent), {"-app-version"}, FakeAnswer::output("1.0.0\n"));
        fake->on("uname", {"-m"}, FakeAnswer::output("x86_64\n"));
        fake->onProgram("systemctl", FakeAnswer::exit(0, "   Active: active (running)\n"));
        server.answer(500, "no packages here");
    }
    QJsonObject manifest(const QString& version)
    {
        return QJsonObject{{"version", version},
                           {"agent_url", QString::fromStdString(server.url("/agent.tgz"))},
                           {"agent_sha256", "00"},
                           {"patcher_url", QString::fromStdString(server.url("/patcher.tgz"))},
                           {"patcher_sha256", "00"}};
    }

    Installation installation;
    const std::string agent = installation.program(kAgentProgram);
    ScopedFakeCommands fake;
    QtMessageCapture qt;
    PatcherTest::LoopbackHttp server;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
};

TEST_F(RolledBackRelease, IsNotFetchedAgainButAnotherVersionIs)
{
    ASSERT_TRUE(recordRollback("9.9.9", "no process runs the new agent", "00"));
    EXPECT_EQ(applyManifest(manifest("9.9.9"), "1.0.0"), 0);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(qt.contains("Version \"9.9.9\" was rolled back on this machine and is not installed again")) << qt.text();
    // The rest of the run still looks after the service.
    EXPECT_TRUE(fake->wasCalled("systemctl", {"status", "corvanta-agent"}));

    EXPECT_EQ(applyManifest(manifest("9.9.10"), "1.0.0"), 1);
    EXPECT_FALSE(server.requests().empty());
    EXPECT_TRUE(qt.contains("Updating patcher and agent from server \"9.9.10\" != \"1.0.0\"")) << qt.text();
    EXPECT_EQ(readFile(agent), "#!/bin/sh\n");
    EXPECT_FALSE(PatcherTest::exists(agent + ".previous"));
}

TEST_F(RolledBackRelease, SameVersionWithAnotherPackageIsTried)
{
    ASSERT_TRUE(recordRollback("9.9.9", "no process runs the new agent", "00"));
    QJsonObject republished = manifest("9.9.9");
    republished["agent_sha256"] = "11";
    EXPECT_EQ(applyManifest(republished, "1.0.0"), 1);
    EXPECT_FALSE(server.requests().empty());
    EXPECT_TRUE(qt.contains("was rolled back here with another package")) << qt.text();
    // The download failed: the cause is named.
    EXPECT_TRUE(qt.contains("Fail on update agent: Download")) << qt.text();
}

TEST(RollbackSignal, LeftPendingForTheAgentWithTheMachinesIdentity)
{
    using Corvanta::Common::DistressSignal;
    // The process-wide prototype is put back for the tests that follow.
    const DistressSignal saved = DistressSignal::commonFields();
    Installation installation;
    ScopedFakeCommands fake;
    // The agent that is installed again reports its version.
    const std::string agent = installation.program(kAgentProgram);
    writeFile(agent, "#!/bin/sh\n");
    fake->on(QString::fromStdString(agent), {"-app-version"}, FakeAnswer::output("8.7.6\n"));
    Settings* s = Settings::instance();
    s->set(SettingsType::Agent, "NodeId", "17");
    s->set(SettingsType::Agent, "MachineId", "V5;machine");
    s->set(SettingsType::Server, "DivisionUID", "div-1");
    s->set(SettingsType::Server, "ClientUID", "client-1");

    ASSERT_TRUE(leaveRollbackSignal("9.9.9"));
    DistressSignal::updateCommonFields([&](DistressSignal& p) {
        p.tree_ = saved.tree_;
        p.path_ = saved.path_;
        p.at_save_ = saved.at_save_;
    });

    const std::string folder = installation.data + "/jsonoutput";
    EXPECT_EQ(PatcherTest::modeOf(folder), 0700);
    std::string signal, pending;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".pending") == 0)
            pending = name;
        else
            signal = name;
    }
    ASSERT_FALSE(signal.empty());
    EXPECT_EQ(pending, signal + ".pending") << "the agent would not post it";
    EXPECT_NE(signal.find("-AGENT_UPDATE_ROLLED_BACK.json"), std::string::npos) << signal;
    const std::string content = readFile(folder + "/" + signal);
    for (const std::string& member :
         {std::string(R"("code": "AGENT_UPDATE_ROLLED_BACK")"), std::string(R"("message": "update rolled back 9.9.9")"),
          std::string(R"("count": "1")"), std::string(R"("agentVersion": "8.7.6")"),
          std::string(R"("patcherVersion": ")") + Corvanta::Common::buildInfo().appVersion + "\"",
          std::string(R"("nodeId": "17")"), std::string(R"("machineId": "V5;machine")"),
          std::string(R"("divisionUid": "div-1")"), std::string(R"("clientUid": "client-1")")})
        EXPECT_NE(content.find(member), std::string::npos) << member << "\n" << content;
}

} // namespace
