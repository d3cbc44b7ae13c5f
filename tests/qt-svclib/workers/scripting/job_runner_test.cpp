// The job runner with a scripted HTTP worker, a stand-in script library and
// a stand-in script execution: the reports of each path, maintenance
// blocking, refused actions, the offline skip and cancellations that arrive
// while an action runs.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/private_files.h"
#include "agentlib/scripting/action.h"
#include "base/clock.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>

using Corvanta::Test::LogCapture;
using Corvanta::Test::ScriptedNetWorker;

namespace {

// Serves every library script with the same shell text; `during` runs
// inside the download (where the agent would process replies).
class FakeScriptSource : public Corvanta::Common::Interfaces::IInternetAccess {
public:
    std::function<void()> during;
    // Set: the script came but could not be written (this reason).
    std::string storeError;
    int downloads = 0;
    bool DownloadFile(const std::string&, const std::string& directory, const std::string& fileName,
                      Corvanta::Common::Interfaces::HttpResponse& response, bool) override
    {
        ++downloads;
        if (during)
            during();
        response.httpCode = 200;
        if (!storeError.empty()) {
            response.storeError = storeError;
            return false;
        }
        std::ofstream(directory + "/" + fileName)
            << R"({"name":"Lib","contentId":1,"language":"sh","code":"ZWNobyBoaQ==","architecture":["64"],"operatingSystems":["LINUX"]})";
        return true;
    }
    bool DownloadFile(const std::string&, const std::string&, const std::string&) override { return false; }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    bool Post(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return 200; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool&) override { return -1; }
};

QJsonObject libraryAction(int id)
{
    return QJsonObject{{"scriptId", id}, {"scriptName", QString("Lib %1").arg(id)}};
}

QJsonObject builtInAction(const char* uid)
{
    return QJsonObject{{"actionUid", uid}, {"actionName", "Built in"}, {"actionParams", QJsonObject{}}};
}

QJsonObject job(const char* uid, const QJsonArray& actions, const char* status = "START_REQUESTED")
{
    return QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", status}, {"nodeId", 5},
                       {"content", QJsonObject{{"actionsetScheduleName", "Set"}, {"enabled", true}, {"actions", actions}}}};
}

class JobRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager = std::make_shared<BaseWorker::Manager>(context);
        net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
        worker->init();
        worker->setScriptSource(source);
        worker->setScriptRunner([this](const Corvanta::AgentLib::Scripting::Action&, const QString& script,
                                       const QString&, QString& output, int& exitCode) {
            ran.push_back(script);
            output = "out";
            exitCode = exitCodes.empty() ? 0 : exitCodes.front();
            if (!exitCodes.empty())
                exitCodes.erase(exitCodes.begin());
            return true;
        });
    }
    void TearDown() override { manager->releaseWorkers(); }

    void hold(const QJsonObject& j) { worker->jobs().append(JobQt(j)); }
    // "type status result message index" of every report so far.
    QStringList reports()
    {
        // The server takes each report; the next one of a job follows.
        net->answerAll("/ws/agent/submit/job");
        QStringList out;
        for (const auto& r : net->requests) {
            if (r.path != "/ws/agent/submit/job")
                continue;
            const QJsonObject node = QJsonDocument::fromJson(r.payload).object().value("nodes").toArray().at(0).toObject();
            for (const auto& e : node.value("jobs").toArray()) {
                const QJsonObject o = e.toObject();
                out << QString("%1 %2 %3 [%4]")
                           .arg(o.value("jobType").toString(), o.value("jobStatus").toString(),
                                o.value("jobResult").toString(),
                                o.value("resultContent").toObject().value("errorMessage").toString());
            }
        }
        return out;
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    std::shared_ptr<FakeScriptSource> source = std::make_shared<FakeScriptSource>();
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<ScriptedNetWorker> net;
    std::shared_ptr<ScriptingWorker> worker;
    std::vector<QString> ran;
    std::vector<int> exitCodes;
};

TEST_F(JobRunnerTest, StartRequestedJobRunsAndLeavesAtTheNextCall)
{
    hold(job("j", QJsonArray{libraryAction(12)}));
    worker->RunJobs();
    EXPECT_EQ(reports(), (QStringList{"ACTIONSET STARTED  []", "ACTION STARTED  []", "ACTION COMPLETED SUCCESS []",
                                      "ACTIONSET COMPLETED SUCCESS []"}));
    EXPECT_EQ(ran, std::vector<QString>{"echo hi"});
    ASSERT_EQ(worker->jobs().size(), 1);
    LogCapture log;
    worker->RunJobs();
    EXPECT_TRUE(log.contains("Job j completed"));
    EXPECT_TRUE(worker->jobs().isEmpty());
    EXPECT_TRUE(worker->takeFinishedJobUid("j"));
    EXPECT_FALSE(worker->takeFinishedJobUid("j")) << "the action's end is not the job's";
}

TEST_F(JobRunnerTest, FailedOrRefusedActionFailsTheJob)
{
    struct Case {
        const char* name;
        QJsonArray actions;
        std::vector<int> exits;
        QStringList expected;
        const char* storeError = "";
    } cases[] = {
        // The action that exited 3 failed, in its own entry as in the job's.
        {"non-zero exit", QJsonArray{libraryAction(1), libraryAction(2)}, {3, 0},
         {"ACTIONSET STARTED  []", "ACTION STARTED  []", "ACTION COMPLETED FAILURE []", "ACTION STARTED  []",
          "ACTION COMPLETED SUCCESS []", "ACTIONSET COMPLETED FAILURE []"}},
        // Each refused action is reported once, with its cause.
        {"retired action", QJsonArray{builtInAction("6cbdfa90-65ce-4b1b-81b4-3554c77cd96b")}, {},
         {"ACTIONSET STARTED  []",
          "ACTION CANCELLED FAILURE [Linux patch scripts are no longer supported. Use Linux patch policy instead.]",
          "ACTIONSET COMPLETED FAILURE []"}},
        {"unknown action", QJsonArray{builtInAction("00000000-1111-2222-3333-444444444444")}, {},
         {"ACTIONSET STARTED  []", "ACTION CANCELLED FAILURE [This action is not supported by this OS]",
          "ACTIONSET COMPLETED FAILURE []"}},
        // A script that came but could not be written fails with the write
        // error (and is not fetched again), then the next action runs.
        {"script not written", QJsonArray{libraryAction(7), builtInAction("00000000-1111-2222-3333-444444444444")}, {},
         {"ACTIONSET STARTED  []", "ACTION CANCELLED FAILURE [The script cannot be written: No space left on device]",
          "ACTION CANCELLED FAILURE [This action is not supported by this OS]", "ACTIONSET COMPLETED FAILURE []"},
         "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net->requests.clear();
        exitCodes = c.exits;
        source->storeError = c.storeError;
        source->downloads = 0;
        hold(job(c.name, c.actions));
        worker->RunJobs();
        EXPECT_EQ(reports(), c.expected);
        if (*c.storeError)
            EXPECT_EQ(source->downloads, 1);
        worker->RunJobs(); // removes it
        EXPECT_TRUE(worker->jobs().isEmpty());
    }
}

TEST_F(JobRunnerTest, MaintenanceWindowBlockingTasks)
{
    worker->setMaintenanceOptionsProvider([](std::int64_t) { return 64u; });
    hold(job("blocked", QJsonArray{libraryAction(1)}));
    QJsonObject internal = job("internal", QJsonArray{libraryAction(1)});
    internal.insert("internal", true);
    hold(internal);
    worker->addQueuedPrePostScriptJob("internal", QJsonObject());
    std::vector<std::pair<bool, bool>> finished;
    QObject::connect(worker.get(), &ScriptingWorker::ScriptFinished,
                     [&](bool succeeded, bool blocked, const QString& uid) {
                         EXPECT_EQ(uid, "internal");
                         finished.emplace_back(succeeded, blocked);
                     });
    worker->RunJobs();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(reports(), (QStringList{"ACTIONSET COMPLETED SUCCESS []", "ACTIONSET COMPLETED SUCCESS []"}));
    int activities = 0;
    for (const auto& r : net->requests)
        if (r.path == "/ws/agent/submit/activity") {
            ++activities;
            EXPECT_TRUE(r.payload.contains("agent_script_blocked_mm2"));
        }
    EXPECT_EQ(activities, 1) << "none for an internal job";
    EXPECT_TRUE(worker->jobs().isEmpty()) << "removed in the same call";
    EXPECT_EQ(finished, (std::vector<std::pair<bool, bool>>{{false, true}}));
}

TEST_F(JobRunnerTest, PrePostSetSucceedsOnlyWhenEveryActionExitedZero)
{
    std::vector<std::pair<bool, bool>> finished;
    QObject::connect(worker.get(), &ScriptingWorker::ScriptFinished,
                     [&](bool succeeded, bool blocked, const QString&) { finished.emplace_back(succeeded, blocked); });
    for (const std::vector<int>& exits : {std::vector<int>{1, 0}, std::vector<int>{0, 0}}) {
        exitCodes = exits;
        hold(job("prepost", QJsonArray{libraryAction(1), libraryAction(2)}));
        worker->addQueuedPrePostScriptJob("prepost", QJsonObject());
        worker->RunJobs();
        worker->RunJobs();
    }
    EXPECT_EQ(finished, (std::vector<std::pair<bool, bool>>{{false, false}, {true, false}}));
}

TEST_F(JobRunnerTest, EmptySetNullActionUidAndInProcessJobs)
{
    hold(job("empty", QJsonArray{}, "STARTED"));
    QJsonObject nullUid = job("null-uid", QJsonArray{libraryAction(1)}, "STARTED");
    QJsonObject content = nullUid.value("content").toObject();
    content.insert("actionStatus", QJsonObject{{"actionUid", QJsonValue()}});
    nullUid.insert("content", content);
    hold(nullUid);
    hold(job("waiting", QJsonArray{libraryAction(1)}, "IN_PROCESS"));
    worker->RunJobs();
    EXPECT_EQ(reports(), (QStringList{"ACTIONSET CANCELLED FAILURE [No actions in actionset]",
                                      "ACTIONSET CANCELLED FAILURE [No actionUid]", "ACTIONSET CANCELLED FAILURE []"}));
    EXPECT_TRUE(ran.empty());
    worker->RunJobs();
    ASSERT_EQ(worker->jobs().size(), 1);
    EXPECT_EQ(worker->jobs()[0].uid(), "waiting") << "an IN_PROCESS job is kept and never run";
}

TEST_F(JobRunnerTest, OfflineSkipAfterTheTolerance)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::Clock::setInstance(clock);
    const qint64 now = 1700000000;
    for (const auto& [uid, age] : {std::pair<const char*, int>{"at-600", 600}, {"at-601", 601}}) {
        QJsonObject j = job(uid, QJsonArray{libraryAction(1)});
        QJsonObject content = j.value("content").toObject();
        content.insert("skipIfOffline", true);
        content.insert("scheduledTaskStartAt", double(now - age));
        j.insert("content", content);
        hold(j);
    }
    worker->RunJobs();
    Corvanta::Common::Clock::setInstance(nullptr);
    const QStringList got = reports();
    EXPECT_EQ(ran.size(), 1u) << "only the job within the tolerance runs";
    EXPECT_TRUE(got.contains("ACTIONSET CANCELLED FAILURE [Device was offline at the scheduled time]"));
    int skipped = 0;
    for (const auto& r : net->requests)
        skipped += r.path == "/ws/agent/submit/activity" && r.payload.contains("agent_reboot_skipped");
    EXPECT_EQ(skipped, 1);
}

TEST_F(JobRunnerTest, CancellationDuringAScriptFetchStopsTheJob)
{
    hold(job("c", QJsonArray{libraryAction(1), libraryAction(2)}));
    worker->heartbeat(); // jobs requested: replies are taken from now on
    int fetches = 0;
    source->during = [&] {
        if (++fetches != 1)
            return;
        // The server's answer arrives while the first script is fetched:
        // the job is cancelled, and a new job is added.
        const QJsonObject reply{{"resultCode", "SUCCESS"}, {"updateTime", "1"},
                                {"jobs", QJsonArray{QJsonObject{{"jobUid", "c"}, {"jobStatus", "CANCEL_REQUESTED"}},
                                                    job("new", QJsonArray{libraryAction(3)})}}};
        worker->downloadScriptingJobs();
        net->answer(200, QJsonDocument(reply).toJson(), true, "/ws/agent/job/actionset");
    };
    worker->RunJobs();
    EXPECT_TRUE(ran.empty()) << "no action of the cancelled job ran";
    const QStringList got = reports();
    EXPECT_EQ(got.last(), "ACTIONSET CANCELLED FAILURE []");
    worker->RunJobs();
    // The cancelled job is gone and not resurrected; the new one ran.
    QStringList held;
    for (const JobQt& j : worker->jobs())
        held << j.uid();
    EXPECT_FALSE(held.contains("c"));
    EXPECT_EQ(ran.size(), 1u);
}

// A watched job (a tray user's run) tells its watcher once whichever way it
// leaves: at its reported end, or, cancelled by the server before it
// started, when it is dropped without an end.
TEST_F(JobRunnerTest, AWatchedJobTellsItsWatcherOnceWhicheverWayItLeaves)
{
    const struct {
        const char* name;
        bool cancelledFirst;
        int runs;
    } rows[] = {{"ran to its end", false, 1}, {"cancelled before it started", true, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ran.clear();
        int told = 0;
        worker->addWatchedJob(job("w", QJsonArray{libraryAction(4)}), [&] { ++told; });
        for (const QJsonObject& queued : worker->takeQueuedJobsForTest())
            hold(queued);
        if (row.cancelledFirst) {
            worker->heartbeat(); // jobs requested: replies are taken from now on
            worker->downloadScriptingJobs();
            const QJsonObject reply{{"resultCode", "SUCCESS"}, {"updateTime", "1"},
                                    {"jobs", QJsonArray{QJsonObject{{"jobUid", "w"}, {"jobStatus", "CANCELLED"}}}}};
            net->answer(200, QJsonDocument(reply).toJson(), true, "/ws/agent/job/actionset");
        }
        worker->RunJobs();
        worker->RunJobs(); // the ended one leaves
        reports();
        EXPECT_TRUE(worker->jobs().isEmpty());
        EXPECT_EQ(ran.size(), static_cast<std::size_t>(row.runs));
        EXPECT_EQ(told, 1);
        worker->takeFinishedJobUid("w");
    }
}

// As the tray link does: the next run of the same item is handed over when
// the first one's end is told, and is held beside the ended first run until
// that one leaves. The first run leaving tells the second's watcher nothing;
// the second's own end does.
TEST_F(JobRunnerTest, ANextRunOfTheSameUidIsToldOnlyAtItsOwnEnd)
{
    int firstTold = 0;
    int secondTold = 0;
    worker->addWatchedJob(job("w", QJsonArray{libraryAction(4)}), [&] {
        ++firstTold;
        worker->addWatchedJob(job("w", QJsonArray{libraryAction(5)}), [&] { ++secondTold; });
    });
    for (const QJsonObject& queued : worker->takeQueuedJobsForTest())
        hold(queued);
    worker->RunJobs();
    ASSERT_EQ(firstTold, 1);
    for (const QJsonObject& queued : worker->takeQueuedJobsForTest())
        hold(queued);
    ASSERT_EQ(worker->jobs().size(), 2);
    // What the second run's watcher had been told when its script ran.
    int toldWhenSecondRan = -1;
    worker->setScriptRunner([&](const Corvanta::AgentLib::Scripting::Action&, const QString&, const QString&,
                                QString& output, int& exitCode) {
        toldWhenSecondRan = secondTold;
        output = "out";
        exitCode = 0;
        return true;
    });
    worker->RunJobs(); // the first leaves, the second runs
    EXPECT_EQ(toldWhenSecondRan, 0) << "told before its script ran";
    EXPECT_EQ(secondTold, 1);
    worker->RunJobs();
    reports();
    EXPECT_TRUE(worker->jobs().isEmpty());
    EXPECT_EQ(firstTold, 1);
    EXPECT_EQ(secondTold, 1);
}

TEST_F(JobRunnerTest, BuiltInScriptLookupLogsWhatIsMissing)
{
    LogCapture log;
    EXPECT_TRUE(worker->readBuiltInScript("not-a-uuid").isEmpty());
    EXPECT_TRUE(log.contains(":/scripts/.sh does not exist: ")) << log.text();
    // A known UID whose script this library does not carry (the agent's
    // resources do): named in the log with its internal name.
    EXPECT_TRUE(worker->readBuiltInScript("{812EFB48-452A-481E-ADD2-765F0EB1426C}").isEmpty());
    EXPECT_TRUE(log.contains(":/scripts/linux_rebootMachine.sh does not exist"));
    EXPECT_TRUE(worker->readBuiltInScript("dd5c0625-b876-407a-b068-9da8ff52de21").isEmpty());
    EXPECT_TRUE(log.contains(":/scripts/fileTransfer.sh does not exist"));
}

TEST_F(JobRunnerTest, OfflineToleranceBoundary)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::Clock::setInstance(clock);
    EXPECT_FALSE(worker->isPastOfflineTolerance(600, 1700000000 - 600));
    EXPECT_TRUE(worker->isPastOfflineTolerance(600, 1700000000 - 601));
    Corvanta::Common::Clock::setInstance(nullptr);
}

} // namespace

namespace {

// A job that ran to its end is never reported interrupted by a later start,
// nor run again, whether its end was taken, kept waiting, dropped at the
// report bound, or its record could not be written anew (full disk).
TEST(JobRunnerRestart, AJobThatRanToItsEndIsNeverReportedInterrupted)
{
    Corvanta::Test::ScopedCoreApplication app;
    const auto source = std::make_shared<FakeScriptSource>();
    const auto context = std::make_shared<ApplicationContext>();
    const QString submit = "/ws/agent/submit/job";
    const struct {
        const char* name;
        bool recordFails; // no new file can be written once its script runs
        bool endTaken;    // the server took its reports before the stop
        bool endDropped;  // reports of other jobs fill the bound after it
    } cases[] = {
        {"end waits in the store", false, false, false},
        {"end taken", false, true, false},
        {"end taken, record not written anew", true, true, false},
        {"end waits, record not written anew", true, false, false},
        {"end dropped at the bound", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a data directory of its own.
        Corvanta::Test::ScopedSettings own;
        std::vector<QString> ran;
        bool failWrites = false;
        const auto startWorker = [&](std::shared_ptr<BaseWorker::Manager>& manager,
                                     std::shared_ptr<ScriptedNetWorker>& net, std::shared_ptr<ScriptingWorker>& worker) {
            manager = std::make_shared<BaseWorker::Manager>(context);
            net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
            worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
            worker->init();
            worker->setScriptSource(source);
            worker->setScriptRunner([&](const Corvanta::AgentLib::Scripting::Action&, const QString& script,
                                        const QString&, QString& output, int& exitCode) {
                ran.push_back(script);
                if (failWrites)
                    Corvanta::Common::detail::setAtomicRenameFunction([](const char*, const char*) {
                        errno = ENOSPC;
                        return -1;
                    });
                output = "out";
                exitCode = 0;
                return true;
            });
            worker->restorePendingReports();
            worker->takeOverInterruptedJobs();
        };
        std::shared_ptr<BaseWorker::Manager> manager;
        std::shared_ptr<ScriptedNetWorker> net;
        std::shared_ptr<ScriptingWorker> worker;
        startWorker(manager, net, worker);
        net->loggedOn = c.endTaken;
        // A job of the server's list (the agent's own runs are another matter).
        worker->holdListedJobForTest(job("ended", QJsonArray{libraryAction(12)}));
        failWrites = c.recordFails;
        worker->RunJobs();
        ASSERT_EQ(ran.size(), 1u);
        if (c.endTaken)
            net->answerAll(submit);
        if (c.endDropped)
            for (int i = 0; i < ScriptingWorker::kMaxQueuedReports; ++i)
                worker->submitScriptingJobs(QString("other-%1").arg(i), "other", true);
        Corvanta::Common::detail::setAtomicRenameFunction(nullptr);
        manager->releaseWorkers();

        // The next start; while it has not heard the job's end, the server
        // lists the job still.
        failWrites = false;
        startWorker(manager, net, worker);
        worker->sendQueuedReports();
        net->answerAll(submit);
        if (!c.endTaken) {
            worker->heartbeat();
            ASSERT_TRUE(net->answer(200, R"({"resultCode":"SUCCESS","updateTime":"1","jobs":[)"
                                         R"({"jobUid":"ended","jobType":"ACTIONSET","jobStatus":"START_REQUESTED","nodeId":5,)"
                                         R"("content":{"actionsetScheduleName":"Set","enabled":true,"actions":[{"scriptId":12,"scriptName":"Lib 12"}]}}]})",
                                    true, "/ws/agent/job/actionset"));
            EXPECT_TRUE(worker->jobs().isEmpty()) << "taken again";
            worker->RunJobs();
            net->answerAll(submit);
        }
        EXPECT_EQ(ran.size(), 1u) << "run again";
        for (const auto& r : net->requests)
            EXPECT_FALSE(r.payload.contains("CANCELLED")) << r.payload.toStdString();
        manager->releaseWorkers();
    }
}

// The agent's own runs of one item (a tray automation clicked twice) are
// two runs: the first one's final, taken by the server, is not the second
// one's. The second run's reports are lost with the agent (its store gone
// over a restart); the next start tells that run's end.
TEST(JobRunnerRestart, ASecondRunOfAnItemWhoseReportsWereLostGetsItsOwnFinal)
{
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings own;
    const auto source = std::make_shared<FakeScriptSource>();
    const auto context = std::make_shared<ApplicationContext>();
    const QString submit = "/ws/agent/submit/job";
    int runs = 0;
    const auto startWorker = [&](std::shared_ptr<BaseWorker::Manager>& manager,
                                 std::shared_ptr<ScriptedNetWorker>& net, std::shared_ptr<ScriptingWorker>& worker) {
        manager = std::make_shared<BaseWorker::Manager>(context);
        net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
        worker->init();
        worker->setScriptSource(source);
        worker->setScriptRunner([&](const Corvanta::AgentLib::Scripting::Action&, const QString&, const QString&,
                                    QString& output, int& exitCode) {
            ++runs;
            output = "out";
            exitCode = 0;
            return true;
        });
        worker->restorePendingReports();
        worker->takeOverInterruptedJobs();
    };
    const auto finals = [&](ScriptedNetWorker& net) {
        QStringList out;
        for (const auto& r : net.requests) {
            const QJsonObject e = QJsonDocument::fromJson(r.payload).object().value("nodes").toArray().at(0).toObject()
                                      .value("jobs").toArray().at(0).toObject();
            if (r.path == submit && e.value("jobType").toString() == "ACTIONSET" && e.value("jobStatus").toString() != "STARTED")
                out << e.value("jobStatus").toString() + " " + e.value("message").toString();
        }
        return out;
    };
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<ScriptedNetWorker> net;
    std::shared_ptr<ScriptingWorker> worker;
    startWorker(manager, net, worker);
    // The first run: its final taken.
    worker->jobs().append(JobQt(job("item", QJsonArray{libraryAction(12)})));
    worker->RunJobs();
    net->answerAll(submit);
    worker->RunJobs();
    ASSERT_TRUE(worker->jobs().isEmpty());
    ASSERT_EQ(finals(*net).size(), 1);
    // The second run: the server takes nothing of it.
    net->loggedOn = false;
    worker->jobs().append(JobQt(job("item", QJsonArray{libraryAction(12)})));
    worker->RunJobs();
    ASSERT_EQ(runs, 2);
    const QString store = worker->reportStorePath();
    manager->releaseWorkers();
    worker.reset();
    // Its reports are lost with the agent.
    for (const QString& suffix : {QString(), QString("-wal"), QString("-shm"), QString("-journal")})
        QFile::remove(store + suffix);

    startWorker(manager, net, worker);
    for (int round = 0; round < 5; ++round) {
        worker->sendQueuedReports();
        net->answerAll(submit);
    }
    EXPECT_EQ(finals(*net), QStringList{QString("COMPLETED ") + ScriptingWorker::kShortFinalStopMessage})
        << "the second run's end is not told";
    EXPECT_EQ(runs, 2);
    manager->releaseWorkers();
}

} // namespace

namespace {

// A job of more built-in actions than reports may wait, each ending at
// once (none is one this system runs). While the server takes every post
// the walk waits for room short of the bound and goes on with each answer:
// every action's report and the job's end reach the server, nothing is
// dropped (the bound dropped a fifth of them before). While the server
// refuses, the walk goes on and the bound drops (it is made for an outage).
TEST_F(JobRunnerTest, AJobOfMoreReportsThanMayWaitWaitsForRoomWhileTheServerTakesThem)
{
    const int actions = ScriptingWorker::kMaxQueuedReports + 200;
    const QString submit = "/ws/agent/submit/job";
    const struct {
        const char* uid;
        bool taken;
    } cases[] = {{"taken", true}, {"refused", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        net->requests.clear();
        QJsonArray list;
        for (int i = 0; i < actions; ++i)
            list.append(builtInAction("not-a-built-in-action"));
        hold(job(c.uid, list));
        worker->RunJobs();
        ASSERT_TRUE(worker->walking());
        EXPECT_TRUE(worker->walkWaitsForRoom());
        EXPECT_LE(worker->queuedReportCount(), ScriptingWorker::kMaxQueuedReports);
        EXPECT_EQ(worker->droppedReportCount(), 0);
        // The server's answers, the oldest post first; each lets the walk go
        // on.
        for (int i = 0; i < 4 * actions && worker->walking(); ++i) {
            if (!net->answer(c.taken ? 200 : 503, c.taken ? R"({"resultCode":"SUCCESS"})" : "", c.taken, submit))
                break;
            EXPECT_LE(worker->queuedReportCount(), ScriptingWorker::kMaxQueuedReports);
        }
        ASSERT_FALSE(worker->walking()) << "the walk never went on";
        if (!c.taken) {
            EXPECT_GT(worker->droppedReportCount(), 0);
            continue;
        }
        net->answerAll(submit);
        EXPECT_EQ(worker->droppedReportCount(), 0);
        int actionReports = 0;
        QString last;
        for (const auto& r : net->requests) {
            const QJsonObject entry = QJsonDocument::fromJson(r.payload).object().value("nodes").toArray().at(0)
                                          .toObject().value("jobs").toArray().at(0).toObject();
            actionReports += entry.value("jobType").toString() == "ACTION" ? 1 : 0;
            last = entry.value("jobType").toString() + " " + entry.value("jobStatus").toString();
        }
        EXPECT_EQ(actionReports, actions);
        EXPECT_EQ(last, "ACTIONSET COMPLETED");
        EXPECT_EQ(worker->queuedReportCount(), 0);
        worker->RunJobs(); // the ended job leaves
    }
}

} // namespace
