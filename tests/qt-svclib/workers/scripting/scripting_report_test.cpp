// The scripting worker's reports: job batches as the server receives them,
// the copies and the finished list, the result messages under maintenance,
// and the activities with their re-send queue on a manual clock.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/storage/run_ledger.h"

#include "base/clock.h"
#include "qt-shared/utils.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <map>

using Corvanta::Test::ScriptedNetWorker;
using namespace std::chrono;

namespace {

const char kCustomUid[] = "27fff671-0b63-4a49-b1d2-7d7fed5a7284";
const qint64 kBuildMs = 1700000000123; // the manual clock's now
const qint64 kTickMs = 1714557600000;  // 2024-05-01T10:00:00Z, a multiple of 10000

QJsonObject action(const char* name, const char* uid)
{
    return QJsonObject{{"actionName", name}, {"actionUid", uid}};
}

class ScriptingReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock = std::make_shared<Corvanta::Common::ManualClock>(Corvanta::Common::Clock::SystemTime(milliseconds(kBuildMs)));
        Corvanta::Common::Clock::setInstance(clock);
        manager = std::make_shared<BaseWorker::Manager>(context);
        net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
    }
    void TearDown() override
    {
        manager->releaseWorkers();
        Corvanta::Common::Clock::setInstance(nullptr);
    }
    QJsonObject batch(const QJsonObject& job, int index)
    {
        return worker->onJobStateChanged(QString(), job, QDateTime::fromMSecsSinceEpoch(kTickMs, Qt::UTC), index);
    }
    static QJsonArray jobsOf(const QJsonObject& b)
    {
        return b.value("nodes").toArray().at(0).toObject().value("jobs").toArray();
    }
    static QJsonObject statusOf(const QJsonObject& entry)
    {
        return entry.value("content").toObject().value("actionStatus").toObject();
    }
    qint64 steadyMs() const { return duration_cast<milliseconds>(clock->steadyNow().time_since_epoch()).count(); }
    // The bodies posted to the job report path, in order.
    QStringList posted() const
    {
        QStringList out;
        for (const auto& r : net->requests)
            if (r.path == "/ws/agent/submit/job")
                out << QString::fromUtf8(r.payload);
        return out;
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    std::shared_ptr<Corvanta::Common::ManualClock> clock;
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<ScriptedNetWorker> net;
    std::shared_ptr<ScriptingWorker> worker;
};

TEST_F(ScriptingReportTest, WholeJobWithoutContentAsTheServerReceivesIt)
{
    const QJsonObject job{{"jobUid", "j1"}, {"jobType", "ACTIONSET"}, {"jobStatus", "STARTED"},
                          {"nodeId", 12}, {"createTime", "2024-05-01T09:00:00Z"}};
    const QByteArray text = Utils::toOrderedJson(QJsonDocument(batch(job, 0)), true, QJsonDocument::Compact);
    EXPECT_EQ(text.toStdString(),
              R"({"nodes":[{"nodeId":"12","jobs":[{"jobUid":"j1","jobType":"ACTIONSET","sourceName":null,)"
              R"("sourceIdentifier":null,"updateTime":1714557600001,"jobResult":null,"jobStatus":"STARTED",)"
              R"("message":null,"resultContent":{"errorMessage":""},"content":{"actionStatus":{"currActionIndex":"-1",)"
              R"("jobUid":"j1","startTime":1714554000001,"endTime":1700000000123,"isConditionAction":"false",)"
              R"("processId":null,"actionScheduleName":null,"actionName":"Custom Script Task",)"
              R"("actionUid":"27fff671-0b63-4a49-b1d2-7d7fed5a7284","actionFileName":null,"outputFileName":null,)"
              R"("actionFileName1":null}}}]}]})");
}

TEST_F(ScriptingReportTest, BatchCases)
{
    const QJsonArray three{action("First", "u-1"), action("Second", "u-2"), action("Third", "u-3")};
    const QJsonObject base{{"jobUid", "j"}, {"jobType", "ACTIONSET"}, {"jobStatus", "STARTED"}, {"nodeId", "12"},
                           {"actionName", "Top"}, {"processId", "77"},
                           {"content", QJsonObject{{"actions", three}, {"actionsetScheduleUid", "set-uid"}}}};
    QJsonObject condition = base;
    condition.insert("jobType", "CONDITION_ACTIONSET");
    QJsonObject statusOnly = base;
    statusOnly.insert("content", QJsonObject{{"actions", QJsonArray{}},
                                             {"actionStatus", action("Solo", "u-solo")}});
    QJsonObject scripts = base;
    scripts.insert("content", QJsonObject{{"scripts", QJsonArray{QJsonObject{{"actionUid", "s-1"}, {"actionName", "S"}}}}});
    QJsonObject nullName = base;
    nullName.insert("content", QJsonObject{{"actions", QJsonArray{QJsonObject{{"actionName", QJsonValue()}, {"actionUid", "n"}}}}});
    QJsonObject noName = base;
    noName.insert("content", QJsonObject{{"actions", QJsonArray{QJsonObject{{"actionUid", "n"}}}}});
    QJsonObject numericNode = base;
    numericNode.insert("nodeId", 12);
    QJsonObject millis = base;
    millis.insert("createTime", 1714557600000.0);
    QJsonObject seconds = base;
    seconds.insert("createTime", 1714557600);

    struct Case {
        const char* name;
        QJsonObject job;
        int index;
        int entries;
        const char* jobType;
        const char* sourceName;
        const char* sourceUid; // nullptr: absent
        const char* actionName;
        const char* actionUid;
        const char* nodeId;
    } cases[] = {
        {"three actions, whole job", base, 0, 1, "ACTIONSET", "", nullptr, "Third", "u-3", "0"},
        {"action 2", base, 2, 1, "ACTION", "Action (Second)", "u-2", "Top", "u-2", "0"},
        {"condition action 2", condition, 2, 1, "CONDITION_ACTION", "Action (Second)", "u-2", "Top", "u-2", "0"},
        {"action 4 of 3", base, 4, 0, nullptr, nullptr, nullptr, nullptr, nullptr, "0"},
        {"action status as action 1", statusOnly, 1, 1, "ACTION", "Action (Solo)", "u-solo", "Top", "u-solo", "0"},
        {"scripts", scripts, 1, 1, "ACTION", "Action (S)", kCustomUid, "Top", "s-1", "0"},
        {"null name", nullName, 1, 1, "ACTION", "Unknown action", "n", "Top", "n", "0"},
        {"missing name", noName, 1, 1, "ACTION", "Action ()", "n", "Top", "n", "0"},
        {"numeric node id", numericNode, 0, 1, "ACTIONSET", "", nullptr, "Third", "u-3", "12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject b = batch(c.job, c.index);
        EXPECT_EQ(b.value("nodes").toArray().at(0).toObject().value("nodeId").toString(), c.nodeId);
        const QJsonArray jobs = jobsOf(b);
        ASSERT_EQ(jobs.size(), c.entries);
        if (!c.entries)
            continue;
        const QJsonObject e = jobs.at(0).toObject();
        EXPECT_EQ(e.value("jobType").toString(), c.jobType);
        EXPECT_EQ(e.value("sourceName").toString(), c.sourceName);
        EXPECT_EQ(e.contains("sourceUid"), c.sourceUid != nullptr);
        if (c.sourceUid)
            EXPECT_EQ(e.value("sourceUid").toString(), c.sourceUid);
        // The content's set uid, when it has one, names the source.
        EXPECT_EQ(e.value("sourceConfigUid").toString(),
                  c.job.value("content").toObject().contains("actionsetScheduleUid") ? "set-uid" : "");
        const QJsonObject s = statusOf(e);
        EXPECT_EQ(s.value("actionName").toString(), c.actionName);
        EXPECT_EQ(s.value("actionUid").toString(), c.actionUid);
        EXPECT_EQ(s.value("processId").toString(), c.index == 0 ? "" : "77");
    }

    // Times: a millisecond createTime (mended) and a seconds one give the
    // same instant; COMPLETED carries the building time in three places.
    EXPECT_EQ(statusOf(jobsOf(batch(millis, 0)).at(0).toObject()).value("startTime").toDouble(), 1714557600001.0);
    EXPECT_EQ(statusOf(jobsOf(batch(seconds, 0)).at(0).toObject()).value("startTime").toDouble(), 1714557600001.0);
    QJsonObject completed = base;
    completed.insert("jobStatus", "COMPLETED");
    const QJsonObject done = jobsOf(batch(completed, 0)).at(0).toObject();
    EXPECT_EQ(done.value("updateTime").toDouble(), double(kBuildMs));
    EXPECT_EQ(statusOf(done).value("startTime").toDouble(), double(kBuildMs));
    EXPECT_EQ(statusOf(done).value("endTime").toDouble(), double(kBuildMs));
}

// An action's COMPLETED or CANCELLED is not the job's end: the job is
// recorded finished, and the caller waiting for it told, only by the report
// of the whole job, once per end.
TEST_F(ScriptingReportTest, OnlyTheWholeJobsEndRecordsItFinishedAndTellsItsWatcher)
{
    int ends = 0;
    worker->addWatchedJob(QJsonObject{{"jobUid", "w"}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"}},
                          [&] { ++ends; });
    const auto report = [&](const char* status, int actionIndex) {
        const QJsonObject job{{"jobUid", "w"}, {"jobType", "ACTIONSET"}, {"jobStatus", status}, {"jobResult", "SUCCESS"},
                              {"content", QJsonObject{{"actions", QJsonArray{QJsonObject{{"actionName", "a"}}}}}}};
        worker->reportJobJson(QString(), job, QDateTime::fromMSecsSinceEpoch(kTickMs, Qt::UTC), actionIndex);
    };
    report("STARTED", 0);
    report("COMPLETED", 1);
    report("CANCELLED", 1);
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(worker->takeFinishedJobUid("w"));
    report("COMPLETED", 0);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(worker->takeFinishedJobUid("w"));
    EXPECT_FALSE(worker->takeFinishedJobUid("w")) << "recorded once";
    // A later end of the same uid (another run) is recorded again; the
    // watcher was called for its own run only.
    report("COMPLETED", 0);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(worker->takeFinishedJobUid("w"));
}

TEST_F(ScriptingReportTest, ReportPostsCopiesAndRecordsFinishedJobs)
{
    const QJsonObject job{{"jobUid", "fin"}, {"jobType", "ACTIONSET"}, {"jobStatus", "COMPLETED"}, {"jobResult", "SUCCESS"}};
    worker->reportJobJson("done", job, QDateTime::fromMSecsSinceEpoch(kTickMs, Qt::UTC), 0);
    QJsonObject cancelled = job;
    cancelled.insert("jobUid", "can");
    cancelled.insert("jobStatus", "CANCELLED");
    worker->reportJobJson(QString(), cancelled, QDateTime::fromMSecsSinceEpoch(kTickMs, Qt::UTC), 0);
    QJsonObject started = job;
    started.insert("jobUid", "run");
    started.insert("jobStatus", "STARTED");
    worker->reportJobJson(QString(), started, QDateTime::fromMSecsSinceEpoch(kTickMs, Qt::UTC), 0);

    ASSERT_EQ(net->requests.size(), 3u);
    for (const auto& r : net->requests) {
        EXPECT_EQ(r.method, POST);
        EXPECT_EQ(r.path, "/ws/agent/submit/job");
        EXPECT_EQ(r.retries(), 0) << "one request per try: the report queue paces the tries";
        EXPECT_EQ(r.timestamp, -1);
        EXPECT_FALSE(r.payload.contains('\n')) << "compact";
    }
    // The posts fail: the finished uids were recorded all the same.
    while (net->answer(500, QByteArray(), false)) {
    }
    EXPECT_TRUE(worker->takeFinishedJobUid("fin"));
    EXPECT_TRUE(worker->takeFinishedJobUid("can"));
    EXPECT_FALSE(worker->takeFinishedJobUid("run"));

    // Three reports within one second: one copy, the last, indented with nulls.
    const QStringList copies = QDir(worker->dataDirectory() + "/jsonoutput").entryList(QDir::Files);
    ASSERT_EQ(copies.size(), 1) << copies.join(",").toStdString();
    EXPECT_TRUE(copies[0].startsWith("ws.agent.submit.job_"));
    QFile file(worker->dataDirectory() + "/jsonoutput/" + copies[0]);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray copy = file.readAll();
    EXPECT_TRUE(copy.contains("\"run\""));
    EXPECT_TRUE(copy.contains("\"sourceName\": null"));
    EXPECT_EQ(QJsonDocument::fromJson(copy).object(), QJsonDocument::fromJson(net->requests[2].payload).object());
}

TEST_F(ScriptingReportTest, ReportsOfOneJobGoOutOneAfterAnotherAFailedOneFirst)
{
    worker->setReportRetryPauseMs(0);
    const QString path = "/ws/agent/submit/job";
    worker->submitScriptingJobs("a", "a1");
    worker->submitScriptingJobs("a", "a2");
    worker->submitScriptingJobs("b", "b1");
    worker->submitScriptingJobs("a", "a3", true);
    // One report of each job on its way; the others wait for its answer.
    const auto posted = [&] {
        QStringList out;
        for (const auto& r : net->requests)
            out << QString::fromUtf8(r.payload);
        return out;
    };
    EXPECT_EQ(posted(), (QStringList{"a1", "b1"}));
    EXPECT_EQ(worker->queuedReportCount(), 4);

    ASSERT_TRUE(net->answer(200, "{}", true, path)); // a1
    EXPECT_EQ(posted(), (QStringList{"a1", "b1", "a2"}));
    // a2 fails: it goes again before a3.
    ASSERT_TRUE(net->answer(200, "{}", true, path)); // b1
    ASSERT_TRUE(net->answer(500, QByteArray(), false, path));
    EXPECT_EQ(posted(), (QStringList{"a1", "b1", "a2", "a2"}));
    ASSERT_TRUE(net->answer(200, "{}", true, path));
    EXPECT_EQ(posted(), (QStringList{"a1", "b1", "a2", "a2", "a3"}));
    ASSERT_TRUE(net->answer(200, "{}", true, path));
    EXPECT_EQ(worker->queuedReportCount(), 0);
    EXPECT_EQ(worker->droppedReportCount(), 0);

    // A report the server refuses for long is tried again and again, far
    // beyond any small count of tries, and never dropped; the job's next
    // report follows only once it was taken.
    net->requests.clear();
    worker->submitScriptingJobs("c", "c1");
    worker->submitScriptingJobs("c", "c2", true);
    const int refusals = 25;
    for (int i = 0; i < refusals; ++i)
        ASSERT_TRUE(net->answer(503, QByteArray(), false, path)) << i;
    QStringList expected;
    for (int i = 0; i <= refusals; ++i)
        expected << "c1";
    EXPECT_EQ(posted(), expected);
    ASSERT_TRUE(net->answer(200, "{}", true, path));
    expected << "c2";
    EXPECT_EQ(posted(), expected);
    ASSERT_TRUE(net->answer(200, "{}", true, path));
    EXPECT_EQ(worker->queuedReportCount(), 0);
    EXPECT_EQ(worker->droppedReportCount(), 0);
}

TEST_F(ScriptingReportTest, TheRetryPauseDoublesUpToTheLongestPause)
{
    worker->setReportRetryPauseMs(1000);
    worker->setReportRetryMaxPauseMs(4000);
    const QString path = "/ws/agent/submit/job";
    worker->submitScriptingJobs("p", "p1");
    // The pause before the next try after each refusal (on the clock's
    // monotonic time, which stands still here).
    const qint64 expected[] = {1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(net->answer(503, QByteArray(), false, path));
        EXPECT_EQ(worker->nextReportTryMs("p"), steadyMs() + expected[i]);
        EXPECT_EQ(net->open(), 0) << "no try before the pause has passed";
        // The pause is over: the heartbeat's call sends it again.
        worker->setReportTryDueForTest("p");
        worker->sendQueuedReports();
        ASSERT_EQ(net->open(), 1);
    }
    EXPECT_EQ(worker->queuedReportCount(), 1);
}

TEST_F(ScriptingReportTest, WaitingReportsSurviveARestartInOrderUntilTaken)
{
    const QString path = "/ws/agent/submit/job";
    worker->setReportRetryPauseMs(0);
    worker->restorePendingReports();
    worker->submitScriptingJobs("a", "a1");
    worker->submitScriptingJobs("b", "b1", true);
    worker->submitScriptingJobs("a", "a2");
    worker->submitScriptingJobs("a", "a3", true);
    ASSERT_TRUE(net->answer(200, "{}", true, path)); // a1 taken
    ASSERT_TRUE(net->answer(503, QByteArray(), false, path)); // b1 refused
    ASSERT_EQ(worker->queuedReportCount(), 3);

    // The agent stops (however): a new worker over the same data directory.
    manager->releaseWorkers();
    manager = std::make_shared<BaseWorker::Manager>(context);
    net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
    worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
    worker->restorePendingReports();
    EXPECT_EQ(worker->queuedReportCount(), 3);
    // Jobs whose end waits to be sent are not taken again from a job list.
    worker->heartbeat();
    ASSERT_TRUE(net->answer(200, R"({"resultCode":"SUCCESS","updateTime":"1","jobs":[)"
                                 R"({"jobUid":"a","jobType":"ACTIONSET","jobStatus":"START_REQUESTED","content":{"actionsetScheduleName":"Set","enabled":true}},)"
                                 R"({"jobUid":"c","jobType":"ACTIONSET","jobStatus":"START_REQUESTED","content":{"actionsetScheduleName":"Set","enabled":true}}]})",
                            true, "/ws/agent/job/actionset"));
    ASSERT_EQ(worker->jobs().size(), 1);
    EXPECT_EQ(worker->jobs()[0].uid(), "c");
    worker->sendQueuedReports();
    EXPECT_EQ(net->answerAll(path), 3);
    QStringList ofA;
    QStringList ofB;
    for (const auto& r : net->requests)
        if (r.path == path)
            (r.payload.startsWith('a') ? ofA : ofB) << QString::fromUtf8(r.payload);
    // Each job's in their order, the one taken before not again.
    EXPECT_EQ(ofA, (QStringList{"a2", "a3"}));
    EXPECT_EQ(ofB, (QStringList{"b1"}));
    EXPECT_EQ(worker->queuedReportCount(), 0);

    // Taken reports leave the store: a third start has nothing to send.
    manager->releaseWorkers();
    manager = std::make_shared<BaseWorker::Manager>(context);
    net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
    worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
    worker->restorePendingReports();
    EXPECT_EQ(worker->queuedReportCount(), 0);
}

// An agent stopped (killed) with jobs it had started: one had run to its end
// and its reports were never taken; the other was in its second action. The
// next start sends the first one's real result, and closes the second one's
// open action and the job as interrupted, in that order.
TEST_F(ScriptingReportTest, ARestartSendsAFinishedJobsResultAndClosesAnInterruptedJobsAction)
{
    const QString path = "/ws/agent/submit/job";
    const QJsonArray actions{action("First", "u-1"), action("Second", "u-2")};
    const QJsonObject finished{{"jobUid", "finished"}, {"jobType", "ACTIONSET"}, {"jobStatus", "STARTED"},
                               {"nodeId", 12}, {"content", QJsonObject{{"actions", actions}}}};
    QJsonObject cut = finished;
    cut.insert("jobUid", "cut");
    {
        // The agent's own runs (a job of the server's list waits for its
        // list: restart_settlement_test).
        RunningJobsRecord record(worker->runningJobsPath());
        record.begin(finished, 2, true);
        record.begin(cut, 2, true);
        record.setOpenAction("cut", 2);
    }
    net->loggedOn = false; // the server never took them
    worker->restorePendingReports();
    worker->submitScriptingJobs("finished", "finished-started");
    worker->submitScriptingJobs("finished", "finished-completed", true);

    manager->releaseWorkers();
    manager = std::make_shared<BaseWorker::Manager>(context);
    net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
    worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
    worker->restorePendingReports();
    worker->takeOverInterruptedJobs();
    worker->sendQueuedReports();
    net->answerAll(path);
    QStringList ofFinished;
    QStringList ofCut;
    for (const auto& r : net->requests) {
        if (r.payload.startsWith("finished")) {
            ofFinished << QString::fromUtf8(r.payload);
            continue;
        }
        const QJsonObject entry = jobsOf(QJsonDocument::fromJson(r.payload).object()).at(0).toObject();
        ASSERT_EQ(entry.value("jobUid").toString(), "cut");
        ofCut << QString("%1 %2 %3 %4 [%5]")
                     .arg(entry.value("jobType").toString(), entry.value("jobStatus").toString(),
                          entry.value("jobResult").toString(), entry.value("sourceName").toString(),
                          entry.value("message").toString());
    }
    EXPECT_EQ(ofFinished, (QStringList{"finished-started", "finished-completed"}));
    const QString why = ScriptingWorker::kInterruptedMessage;
    EXPECT_EQ(ofCut, (QStringList{"ACTION CANCELLED FAILURE Action (Second) [" + why + "]",
                                  "ACTIONSET CANCELLED FAILURE  [" + why + "]"}));
    // Neither job runs again, and both left the record once taken.
    EXPECT_TRUE(worker->runningJobs().entries().isEmpty());
}

TEST_F(ScriptingReportTest, WaitingReportsAreBoundedAndTheFinalOneIsKept)
{
    // Not logged on: everything waits (in the store too).
    worker->restorePendingReports();
    net->loggedOn = false;
    const int extra = 6;
    for (int i = 0; i < ScriptingWorker::kMaxQueuedReports + extra; ++i)
        worker->submitScriptingJobs("d", QByteArray("d") + QByteArray::number(i));
    worker->submitScriptingJobs("d", "d-final", true);
    EXPECT_TRUE(net->requests.empty());
    EXPECT_EQ(worker->queuedReportCount(), ScriptingWorker::kMaxQueuedReports);
    EXPECT_EQ(worker->droppedReportCount(), extra + 1);
    {
        // What was dropped left the store as well: a restart holds the same.
        JobReportStore store(worker->reportStorePath());
        const auto rows = store.all();
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(ScriptingWorker::kMaxQueuedReports));
        EXPECT_EQ(rows.front().body, QByteArray("d") + QByteArray::number(extra + 1));
        EXPECT_EQ(rows.back().body, "d-final");
        EXPECT_TRUE(rows.back().final);
    }

    // Logged on: the oldest ones went, the rest follow in order, the final
    // report last.
    net->loggedOn = true;
    worker->sendQueuedReports();
    EXPECT_EQ(net->answerAll("/ws/agent/submit/job"), ScriptingWorker::kMaxQueuedReports);
    ASSERT_EQ(net->requests.size(), static_cast<std::size_t>(ScriptingWorker::kMaxQueuedReports));
    EXPECT_EQ(net->requests.front().payload, QByteArray("d") + QByteArray::number(extra + 1));
    for (std::size_t i = 1; i + 1 < net->requests.size(); ++i)
        ASSERT_EQ(net->requests[i].payload.mid(1).toInt(), net->requests[i - 1].payload.mid(1).toInt() + 1) << i;
    EXPECT_EQ(net->requests.back().payload, "d-final");
}

// A refused report waits out its pause on the monotonic clock: the wall clock
// set back or forward meanwhile neither holds it back nor sends it early.
TEST_F(ScriptingReportTest, AWallClockStepNeitherHoldsBackNorHurriesARetry)
{
    worker->setReportRetryPauseMs(1000);
    worker->setReportRetryMaxPauseMs(1000);
    const QString path = "/ws/agent/submit/job";
    const struct {
        const char* name;
        hours step;
    } cases[] = {{"set back 2 h", hours(-2)}, {"set forward 2 h", hours(2)}, {"no step", hours(0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString uid = c.name;
        net->requests.clear();
        worker->submitScriptingJobs(uid, uid.toUtf8());
        ASSERT_TRUE(net->answer(503, QByteArray(), false, path));
        clock->setWall(clock->now() + c.step);
        worker->sendQueuedReports();
        EXPECT_EQ(net->open(), 0) << "sent before its pause had passed";
        clock->advance(milliseconds(999));
        worker->sendQueuedReports();
        EXPECT_EQ(net->open(), 0) << "sent before its pause had passed";
        clock->advance(milliseconds(1));
        worker->sendQueuedReports();
        ASSERT_EQ(net->open(), 1) << "held back beyond its pause";
        ASSERT_TRUE(net->answer(200, "{}", true, path));
        EXPECT_EQ(posted(), (QStringList{uid, uid}));
    }
    EXPECT_EQ(worker->queuedReportCount(), 0);
}

// Past the bound, superseded STARTED reports go first, then any other
// STARTED report, then action results (which carry the output), and a
// job's final report only when nothing else is left; each kind oldest
// first. Bodies name job and kind: "j<n>:S" STARTED, ":R" an action's
// result, ":F" the final report.
TEST_F(ScriptingReportTest, AtTheBoundStartedReportsGoFirstAndFinalReportsLast)
{
    const int bound = ScriptingWorker::kMaxQueuedReports;
    struct Report {
        QString job;
        char kind;
    };
    const auto jobs = [](int from, int count, const char* kinds) {
        std::vector<Report> out;
        for (int j = from; j < from + count; ++j)
            for (const char* k = kinds; *k; ++k)
                out.push_back(Report{QString("j%1").arg(j), *k});
        return out;
    };
    const auto plus = [](std::vector<Report> a, const std::vector<Report>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct Case {
        const char* name;
        std::vector<Report> queued;
        int started, results, finals; // what reaches the server of each kind
        QStringList lost;             // some of what must have gone
        QStringList kept;             // some of what must have stayed
    } cases[] = {
        {"every STARTED report goes before any result", plus(jobs(0, bound / 4, "SSRF"), jobs(1000, bound / 2, "F")),
         0, bound / 4, bound / 4 + bound / 2, {"j0:S", "j249:S"}, {"j0:R", "j0:F", "j1499:F"}},
        {"then the oldest results, never a final one", plus(jobs(0, bound / 4, "SSRF"), jobs(1000, bound / 2 + 100, "F")),
         0, bound / 4 - 100, bound / 4 + bound / 2 + 100, {"j0:R", "j99:R"}, {"j100:R", "j0:F"}},
        {"a superseded STARTED report before a running job's", plus(jobs(0, 1, "S"), plus(jobs(1, bound / 2 - 1, "SR"), jobs(1000, 3, "F"))),
         bound / 2 - 2, bound / 2 - 1, 3, {"j1:S", "j2:S"}, {"j0:S", "j3:S"}},
        {"only final reports: the oldest goes", plus(jobs(0, bound, "F"), jobs(1000, 1, "F")),
         0, 0, bound, {"j0:F"}, {"j1:F", "j1000:F"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->releaseWorkers();
        manager = std::make_shared<BaseWorker::Manager>(context);
        net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
        net->loggedOn = false; // everything waits
        for (const Report& r : c.queued)
            worker->submitScriptingJobs(r.job, (r.job + ':' + r.kind).toUtf8(), r.kind == 'F', r.kind == 'S');
        EXPECT_EQ(worker->queuedReportCount(), bound);
        net->loggedOn = true;
        worker->sendQueuedReports();
        net->answerAll("/ws/agent/submit/job");
        const QStringList sent = posted();
        std::map<char, int> got;
        for (const QString& body : sent)
            ++got[body.back().toLatin1()];
        EXPECT_EQ(got['S'], c.started);
        EXPECT_EQ(got['R'], c.results);
        EXPECT_EQ(got['F'], c.finals);
        for (const QString& body : c.lost)
            EXPECT_FALSE(sent.contains(body)) << body.toStdString();
        for (const QString& body : c.kept)
            EXPECT_TRUE(sent.contains(body)) << body.toStdString();
    }
}

TEST_F(ScriptingReportTest, ResultMessagesAndMaintenance)
{
    const QJsonObject completed = worker->actionCompletedMessage("Backup", "SUCCESS", "ok");
    EXPECT_EQ(completed, (QJsonObject{{"message", QJsonObject{{"code", "agent_action_completed"},
                                                              {"params", QJsonObject{{"action_name", "Backup"},
                                                                                     {"result", "SUCCESS"},
                                                                                     {"output", "ok"}}}}}}));
    EXPECT_EQ(worker->actionFailedMessage("B", "x").value("message").toObject().value("params").toObject().value("result"),
              "FAILURE");
    EXPECT_EQ(worker->actionSetStartedMessage("B").value("message").toObject().value("code"), "agent_action_set_started");
    EXPECT_EQ(worker->actionSetFailedMessage("B").value("message").toObject().value("code"), "agent_action_set_failure");

    std::int64_t askedAt = 0;
    worker->setMaintenanceOptionsProvider([&](std::int64_t at) {
        askedAt = at;
        return 1u | 64u; // notifications and tasks
    });
    EXPECT_TRUE(worker->actionCompletedMessage("B", "SUCCESS", "").isEmpty());
    EXPECT_TRUE(worker->actionFailedMessage("B", "").isEmpty());
    EXPECT_TRUE(worker->actionSetStartedMessage("B").isEmpty());
    EXPECT_TRUE(worker->actionSetFailedMessage("B").isEmpty());
    EXPECT_EQ(askedAt, kBuildMs / 1000);
    // The activities are still built and posted.
    worker->sendActionMMBlock(worker->scriptBlockedActivity(QJsonObject()));
    EXPECT_EQ(net->requests.size(), 1u);
    EXPECT_EQ(net->requests[0].path, "/ws/agent/submit/activity");
    EXPECT_EQ(net->requests[0].retries(), 2);
}

TEST_F(ScriptingReportTest, Activities)
{
    const auto activity = [](const QByteArray& payload) {
        return QJsonDocument::fromJson(payload).object().value("nodes").toArray().at(0).toObject().value("activities")
            .toArray().at(0).toObject();
    };
    const QJsonObject custom = activity(worker->scriptBlockedActivity(QJsonObject{{"content", QJsonObject{}}}));
    EXPECT_EQ(custom.value("message").toString(), "Script 'Custom Script Task' blocked by Maintenance Mode");
    EXPECT_EQ(custom.value("activityStatus").toString(), "BLOCKED");
    EXPECT_EQ(custom.value("activityType").toString(), "ACTION");
    EXPECT_EQ(custom.value("data").toObject().value("message").toObject().value("code").toString(),
              "agent_script_blocked_mm2");
    const QJsonObject first = activity(worker->scriptBlockedActivity(
        QJsonObject{{"content", QJsonObject{{"actions", QJsonArray{action("One", "1"), action("Two", "2")}}}}}));
    EXPECT_EQ(first.value("data").toObject().value("message").toObject().value("params").toObject().value("sname"), "One");

    const QJsonObject reboot = activity(worker->rebootSkippedActivity(
        QJsonObject{{"content", QJsonObject{{"scheduledTaskStartAt", 1714557600}}}}));
    EXPECT_EQ(reboot.value("message").toString(),
              "Scheduled reboot for '2024-05-01T10:00:00Z' skipped because device was offline during the scheduled time.");
    EXPECT_EQ(reboot.value("data").toObject().value("message").toObject().value("params").toObject().value("date_time_var"),
              "2024-05-01T10:00:00Z");
}

TEST_F(ScriptingReportTest, FailedActivityIsPostedAgainAfter120Seconds)
{
    const QByteArray payload = worker->scriptBlockedActivity(QJsonObject());
    worker->sendActionMMBlock(payload);
    ASSERT_TRUE(net->answer(500, QByteArray(), false));
    EXPECT_EQ(worker->pendingActivityCount(), 1);

    // The wall clock set back meanwhile holds nothing back.
    clock->setWall(clock->now() - hours(2));
    clock->advance(seconds(119));
    worker->resendDueActivities();
    EXPECT_EQ(net->requests.size(), 1u);
    clock->advance(seconds(1));
    worker->resendDueActivities();
    ASSERT_EQ(net->requests.size(), 2u);
    EXPECT_EQ(net->requests[1].payload, payload) << "the same payload, not rebuilt";
    worker->resendDueActivities();
    EXPECT_EQ(net->requests.size(), 2u) << "one post in flight at a time";

    ASSERT_TRUE(net->answer(200, "{}", true));
    EXPECT_EQ(worker->pendingActivityCount(), 0);
    clock->advance(seconds(600));
    worker->resendDueActivities();
    EXPECT_EQ(net->requests.size(), 2u);
}

// A post the agent's stop cut is no failed post: no error line, and it
// does not count towards giving the activity up, even once a day of
// failures is over.
TEST_F(ScriptingReportTest, AnActivityPostCutByTheStopIsNoFailedPost)
{
    const QByteArray payload = worker->scriptBlockedActivity(QJsonObject());
    worker->sendActionMMBlock(payload);
    ASSERT_TRUE(net->answer(500, QByteArray(), false));
    clock->advance(seconds(ScriptingWorker::kActivityGiveUpSeconds));
    worker->resendDueActivities();
    Corvanta::Test::LogCapture log;
    ASSERT_TRUE(net->cutByStop(500));
    EXPECT_EQ(worker->pendingActivityCount(), 1);
    EXPECT_TRUE(log.contains("The agent stops: an activity post is not fetched now")) << log.text();
    EXPECT_FALSE(log.contains("ERROR LAMBDA")) << log.text();
    EXPECT_FALSE(log.contains("Activity dropped"));
}

TEST_F(ScriptingReportTest, ActivityQueueIsBounded)
{
    for (int i = 0; i < ScriptingWorker::kMaxPendingActivities + 5; ++i) {
        worker->sendActionMMBlock(QByteArray("p") + QByteArray::number(i));
        ASSERT_TRUE(net->answer(500, QByteArray(), false));
    }
    EXPECT_EQ(worker->pendingActivityCount(), ScriptingWorker::kMaxPendingActivities);
    clock->advance(seconds(ScriptingWorker::kActivityResendSeconds));
    const size_t before = net->requests.size();
    worker->resendDueActivities();
    ASSERT_EQ(net->requests.size(), before + ScriptingWorker::kMaxPendingActivities);
    EXPECT_EQ(net->requests[before].payload, "p5") << "the five oldest were dropped";

    // A day of failures drops an activity.
    while (net->answer(500, QByteArray(), false)) {
    }
    clock->advance(seconds(ScriptingWorker::kActivityGiveUpSeconds));
    worker->resendDueActivities();
    while (net->answer(500, QByteArray(), false)) {
    }
    EXPECT_EQ(worker->pendingActivityCount(), 0);
}

TEST_F(ScriptingReportTest, ResendTimerStopsWithTheWorker)
{
    manager->initAll();
    ASSERT_TRUE(manager->startAll());
    ASSERT_TRUE(manager->waitAllRunning());
    manager->waitAllReadyAndSyncronize();
    // Started in the worker's thread by afterStart.
    for (int i = 0; i < 100 && !worker->resendTimerActive(); ++i)
        QThread::msleep(10);
    EXPECT_TRUE(worker->resendTimerActive());
    worker->stop();
    EXPECT_FALSE(worker->workerThread()->isRunning());
    EXPECT_FALSE(worker->resendTimerActive());
}

// The agent begins to stop while one job's STARTED report is on its way and
// its final waits behind it: the answer still counts, but neither that final
// nor any other report is posted from then on, and the heartbeat asks for
// no jobs; the next start sends what waited, each report once.
TEST_F(ScriptingReportTest, NothingIsPostedOrRunOnceTheAgentStopsAndTheNextStartSendsItOnce)
{
    const QString path = "/ws/agent/submit/job";
    worker->restorePendingReports();
    const auto report = [&](const char* uid, const char* status, const char* result) {
        worker->reportJobJson(QString(), QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"nodeId", 12},
                                                      {"jobStatus", status}, {"jobResult", result}},
                              QDateTime::fromMSecsSinceEpoch(kTickMs, Qt::UTC), 0);
    };
    report("a", "STARTED", "");
    report("a", "COMPLETED", "SUCCESS");
    ASSERT_EQ(posted().size(), 1);

    manager->markDying();
    ASSERT_TRUE(worker->stopBegun());
    // Made during the stop (a script that ended then): kept, not posted.
    report("b", "COMPLETED", "FAILURE");
    EXPECT_EQ(worker->reportsInFlight(), 1);
    ASSERT_TRUE(net->answer(200, "{\"resultCode\":\"SUCCESS\"}", true, path));
    EXPECT_EQ(worker->reportsInFlight(), 0);
    worker->sendQueuedReports();
    worker->heartbeat();
    EXPECT_EQ(posted().size(), 1) << posted().join('\n').toStdString();
    // Nor does the heartbeat ask for anything (a job list would bring jobs
    // to start).
    EXPECT_EQ(net->requests.size(), 1u) << net->requests.back().path.toStdString();
    EXPECT_EQ(worker->queuedReportCount(), 2);

    // The next start: the store holds exactly the two reports never posted.
    manager->releaseWorkers();
    manager = std::make_shared<BaseWorker::Manager>(context);
    net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
    worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
    worker->restorePendingReports();
    EXPECT_FALSE(worker->stopBegun());
    EXPECT_EQ(worker->queuedReportCount(), 2);
    worker->sendQueuedReports();
    EXPECT_EQ(net->answerAll(path), 2);
    const QStringList all = posted();
    ASSERT_EQ(all.size(), 2);
    QStringList seen;
    for (const QString& body : all) {
        const QJsonObject entry = jobsOf(QJsonDocument::fromJson(body.toUtf8()).object()).at(0).toObject();
        seen << entry.value("jobUid").toString() + " " + entry.value("jobStatus").toString();
    }
    seen.sort();
    EXPECT_EQ(seen, (QStringList{"a COMPLETED", "b COMPLETED"}));
    EXPECT_EQ(worker->queuedReportCount(), 0);
}

} // namespace

// Jobs whose final reports pass the bound while the server is out of reach:
// the oldest finals go, the run ledger keeps those jobs' ends, and a restart
// owes them too. Once the server takes reports, each job's end arrives once
// (the dropped ones as short finals with their real result). A job list that
// names them all again takes none; one that no longer names them lets the
// ledger forget them.
TEST_F(ScriptingReportTest, EndsPastTheBoundComeBackAsShortFinalsAndTheLedgerDecidesWhatRuns)
{
    const QString path = "/ws/agent/submit/job";
    const int bound = ScriptingWorker::kMaxQueuedReports;
    const int extra = 6;
    worker->restorePendingReports();
    net->loggedOn = false;
    QJsonArray listed;
    for (int i = 0; i < bound + extra; ++i) {
        const QString uid = QString("e%1").arg(i);
        ASSERT_TRUE(worker->runLedger()->markStarted(uid.toStdString()));
        // Every second one failed: the short final keeps the real result.
        worker->reportJobJson(QString(), QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"nodeId", 12},
                                                      {"jobStatus", "COMPLETED"},
                                                      {"jobResult", i % 2 ? "FAILURE" : "SUCCESS"}},
                              QDateTime::fromMSecsSinceEpoch(kTickMs, Qt::UTC), 0);
        listed.append(QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"},
                                  {"content", QJsonObject{{"actionsetScheduleName", "Set"}, {"enabled", true}}}});
    }
    EXPECT_EQ(worker->queuedReportCount(), bound);
    EXPECT_EQ(worker->owedFinalCount(), extra);

    // A restart owes the same ends: the ledger has them, the store does not.
    manager->releaseWorkers();
    manager = std::make_shared<BaseWorker::Manager>(context);
    net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
    worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
    worker->restorePendingReports();
    worker->takeOverInterruptedJobs();
    EXPECT_EQ(worker->queuedReportCount(), bound);
    // Whether the server still waits for their ends, its list says; also of
    // those whose final is stored (the server may have taken it while
    // storage refused to note that): nothing goes before the list.
    EXPECT_EQ(worker->owedFinalCount(), 0);
    EXPECT_EQ(worker->awaitingListCount(), bound + extra);
    worker->sendQueuedReports();
    EXPECT_EQ(net->answerAll(path), 0) << "a stored final went before a list named its job";

    // The server lists every job again: none is taken, and their ends are owed.
    worker->heartbeat();
    ASSERT_TRUE(net->answer(200,
                            QJsonDocument(QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", "1"}, {"jobs", listed}})
                                .toJson(QJsonDocument::Compact),
                            true, "/ws/agent/job/actionset"));
    EXPECT_TRUE(worker->jobs().isEmpty());
    EXPECT_EQ(worker->owedFinalCount(), extra);

    int answered = 0;
    for (int round = 0; round < 10 && worker->queuedReportCount() + worker->owedFinalCount() > 0; ++round) {
        worker->sendQueuedReports();
        answered += net->answerAll(path);
    }
    EXPECT_EQ(answered, bound + extra);
    std::map<QString, QStringList> finals;
    for (const auto& r : net->requests) {
        if (r.path != path)
            continue;
        const QJsonObject entry = jobsOf(QJsonDocument::fromJson(r.payload).object()).at(0).toObject();
        finals[entry.value("jobUid").toString()]
            << entry.value("jobStatus").toString() + " " + entry.value("jobResult").toString() + " " +
                   entry.value("message").toString();
    }
    ASSERT_EQ(finals.size(), static_cast<std::size_t>(bound + extra));
    for (int i = 0; i < bound + extra; ++i) {
        const QString uid = QString("e%1").arg(i);
        const QString result = i % 2 ? "FAILURE" : "SUCCESS";
        // The oldest went at the bound and come back short.
        const QString message = i < extra ? QString::fromLatin1(ScriptingWorker::kShortFinalMessage) : QString();
        EXPECT_EQ(finals[uid], QStringList{"COMPLETED " + result + " " + message}) << uid.toStdString();
        const auto entry = worker->runLedger()->find(uid.toStdString());
        ASSERT_TRUE(entry) << uid.toStdString();
        EXPECT_EQ(entry->state, Corvanta::Common::RunLedger::State::FinalTaken) << uid.toStdString();
    }

    // Taken and left out of the server's lists (five lists spanning an
    // hour; one list is not enough): forgotten, room for new jobs.
    for (int list = 0; list < 5; ++list) {
        if (list > 0)
            clock->advance(minutes(15));
        worker->fetchJobsCalled();
        ASSERT_TRUE(net->answer(200, R"({"resultCode":"SUCCESS","updateTime":"2","jobs":[]})", true,
                                "/ws/agent/job/actionset"));
        EXPECT_EQ(worker->runLedger()->size(), list < 4 ? static_cast<std::size_t>(bound + extra) : 0u) << list;
    }
}
