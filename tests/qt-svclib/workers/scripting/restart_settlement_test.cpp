// What a start tells the server of the jobs an earlier run left: a job of the
// server's list whose final may have been taken waits for the first job list
// the server answers, and only one that list still holds as waiting is
// reported interrupted (or gets the short final of its noted end); a short
// final closes every action the job reported started, with its result, and
// names why the job's report was not kept.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/storage/run_ledger.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/scripting/running_jobs_record.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <QJsonArray>
#include <QJsonDocument>

using Corvanta::Common::RunLedger;
using Corvanta::Test::ScriptedNetWorker;

namespace {

const QString kSubmit = "/ws/agent/submit/job";
const QString kList = "/ws/agent/job/actionset";

class RestartSettlementTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { manager->releaseWorkers(); }

    // A fresh worker on the same data directory (an agent's start), up to
    // the point where it has taken over what the earlier run left.
    void start()
    {
        if (manager)
            manager->releaseWorkers();
        manager = std::make_shared<BaseWorker::Manager>(context);
        net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
        worker->restorePendingReports();
    }
    void takeOver()
    {
        worker->takeOverInterruptedJobs();
        worker->sendQueuedReports();
    }
    static QJsonObject job(const QString& uid, int actions)
    {
        QJsonArray list;
        for (int i = 1; i <= actions; ++i)
            list.append(QJsonObject{{"actionName", QString("A%1").arg(i)}, {"actionUid", QString("u-%1").arg(i)}});
        return QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "STARTED"}, {"nodeId", 12},
                           {"content", QJsonObject{{"actions", list}}}};
    }
    // The server's job list: uid -> status.
    bool answerList(const QList<QPair<QString, QString>>& jobs, bool success = true)
    {
        QJsonArray list;
        for (const auto& j : jobs)
            list.append(QJsonObject{{"jobUid", j.first}, {"jobType", "ACTIONSET"}, {"jobStatus", j.second}});
        const QByteArray body = success ? QJsonDocument(QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", "1"},
                                                                    {"jobs", list}})
                                              .toJson(QJsonDocument::Compact)
                                        : QByteArray("{\"resultCode\":\"ERROR\"}");
        return net->answer(success ? 200 : 500, body, success, kList);
    }
    // "<jobType> <jobStatus> <jobResult> <sourceName> [<message>]" of every
    // report posted for the job, in order (each answered as taken).
    QStringList sent(const QString& uid)
    {
        net->answerAll(kSubmit);
        worker->sendQueuedReports();
        net->answerAll(kSubmit);
        QStringList out;
        for (const auto& r : net->requests) {
            if (r.path != kSubmit)
                continue;
            const QJsonObject e = QJsonDocument::fromJson(r.payload).object().value("nodes").toArray().at(0).toObject()
                                      .value("jobs").toArray().at(0).toObject();
            if (e.value("jobUid").toString() == uid)
                out << QString("%1 %2 %3 %4 [%5]")
                           .arg(e.value("jobType").toString(), e.value("jobStatus").toString(),
                                e.value("jobResult").toString(), e.value("sourceName").toString(),
                                e.value("message").toString())
                           .simplified();
        }
        return out;
    }
    int listRequests() const
    {
        int n = 0;
        for (const auto& r : net->requests)
            n += r.path == kList;
        return n;
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<ScriptedNetWorker> net;
    std::shared_ptr<ScriptingWorker> worker;
};

} // namespace

// Jobs of the server's list an earlier run left: each either running (its
// end never noted) or ended (its end noted, its final neither stored nor
// noted as taken). Nothing goes before the server's list; then what the list
// says of each decides.
TEST_F(RestartSettlementTest, TheServersListDecidesWhatALeftJobIsTold)
{
    const QString interrupted = ScriptingWorker::kInterruptedMessage;
    const QString full = ScriptingWorker::kShortFinalStorageFullMessage;
    // A report of action 1 the earlier run stored (taken by the server or
    // not: its removal may have been refused).
    const QString stored = "ACTION STARTED Action (A1) []";
    struct Case {
        const char* uid;
        bool ended;       // the ledger noted its end (success, storage full)
        const char* listed; // its status in the list; null: not listed
        bool storedReport;
        QStringList expected;
    } cases[] = {
        {"run-listed", false, "START_REQUESTED", true,
         {stored, "ACTION CANCELLED FAILURE Action (A1) [" + interrupted + "]",
          "ACTIONSET CANCELLED FAILURE [" + interrupted + "]"}},
        {"run-cancel-asked", false, "CANCEL_REQUESTED", false,
         {"ACTION CANCELLED FAILURE Action (A1) [" + interrupted + "]",
          "ACTIONSET CANCELLED FAILURE [" + interrupted + "]"}},
        {"run-unlisted", false, nullptr, true, {}},
        {"run-listed-done", false, "COMPLETED", false, {}},
        {"run-listed-cancelled", false, "CANCELLED", false, {}},
        {"ended-listed", true, "STARTED", true,
         {stored, "ACTION COMPLETED SUCCESS Action (A1) [" + full + "]", "ACTIONSET COMPLETED SUCCESS [" + full + "]"}},
        {"ended-unlisted", true, nullptr, true, {}},
    };
    net->loggedOn = false;
    QList<QPair<QString, QString>> list;
    {
        RunningJobsRecord record(worker->runningJobsPath());
        for (const Case& c : cases) {
            ASSERT_TRUE(worker->runLedger()->markStarted(c.uid));
            record.put(job(c.uid, 2), QString(), 2);
            // Action 1 started; an ended job saw it succeed.
            record.setAction(c.uid, 1, c.ended ? RunningJobsRecord::kSucceeded : RunningJobsRecord::kOpen);
            if (c.ended) {
                record.markEnded(c.uid);
                ASSERT_TRUE(worker->runLedger()->markEnded(
                    c.uid, ScriptingWorker::kLedgerSucceeded | ScriptingWorker::kLedgerStorageFull));
            }
            if (c.listed)
                list << qMakePair(QString(c.uid), QString(c.listed));
            if (c.storedReport)
                worker->submitScriptingJobs(
                    c.uid,
                    QJsonDocument(QJsonObject{{"nodes", QJsonArray{QJsonObject{
                                                            {"jobs", QJsonArray{QJsonObject{
                                                                         {"jobUid", c.uid},
                                                                         {"jobType", "ACTION"},
                                                                         {"jobStatus", "STARTED"},
                                                                         {"sourceName", "Action (A1)"}}}}}}}})
                        .toJson(QJsonDocument::Compact),
                    false, true);
        }
    }
    // An unrelated job the server still waits for keeps nothing back.
    list << qMakePair(QString("new-job-elsewhere"), QString("COMPLETED"));

    start();
    takeOver();
    EXPECT_EQ(worker->awaitingListCount(), static_cast<int>(std::size(cases)));
    for (const Case& c : cases)
        EXPECT_TRUE(sent(c.uid).isEmpty()) << c.uid << ": told before the server's list";

    // A list that fails is asked for again at the next heartbeat; nothing is
    // told meanwhile.
    worker->heartbeat();
    ASSERT_EQ(listRequests(), 1);
    ASSERT_TRUE(answerList(list, false));
    EXPECT_EQ(worker->awaitingListCount(), static_cast<int>(std::size(cases)));
    worker->heartbeat();
    ASSERT_EQ(listRequests(), 2);
    ASSERT_TRUE(answerList(list));
    EXPECT_EQ(worker->awaitingListCount(), 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(sent(c.uid), c.expected);
        // Either way the ledger holds its end as taken: never run again,
        // never told again.
        const auto entry = worker->runLedger()->find(c.uid);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->state, RunLedger::State::FinalTaken);
        EXPECT_EQ(worker->runningJobs().find(c.uid), nullptr);
    }

    // What was stored of the jobs the server has the end of left the store.
    EXPECT_EQ(worker->queuedReportCount(), 0);
    EXPECT_TRUE(JobReportStore(worker->reportStorePath()).all().empty());

    // The next start has nothing of them left to tell.
    const std::size_t before = net->requests.size();
    start();
    takeOver();
    worker->heartbeat();
    ASSERT_TRUE(answerList(list));
    worker->sendQueuedReports();
    for (std::size_t i = before; i < net->requests.size(); ++i)
        EXPECT_NE(net->requests[i].path, kSubmit) << net->requests[i].payload.toStdString();
}

// The agent's own jobs (schedules, tray and pre/post jobs) are in no list:
// they are reported interrupted at once, as before.
TEST_F(RestartSettlementTest, TheAgentsOwnJobIsReportedInterruptedAtOnce)
{
    {
        RunningJobsRecord record(worker->runningJobsPath());
        record.put(job("own", 1), QString(), 1);
        record.setAction("own", 1, RunningJobsRecord::kOpen);
    }
    start();
    takeOver();
    EXPECT_EQ(worker->awaitingListCount(), 0);
    const QString why = ScriptingWorker::kInterruptedMessage;
    EXPECT_EQ(sent("own"), (QStringList{"ACTION CANCELLED FAILURE Action (A1) [" + why + "]",
                                        "ACTIONSET CANCELLED FAILURE [" + why + "]"}));
}

// A job's end whose reports were lost: the short final closes every action
// the job reported started and whose result the server has not taken (its
// own result where the record kept it, else CANCELLED), and its text names
// the cause the ledger kept.
TEST_F(RestartSettlementTest, AShortFinalClosesEveryStartedActionAndNamesItsCause)
{
    struct Case {
        const char* uid;
        int cause;
        const char* acts; // states of actions 1..4
        const char* message;
        QStringList actions;
    } cases[] = {
        {"cut-full", ScriptingWorker::kLedgerStorageFull, "sfo.", ScriptingWorker::kShortFinalStorageFullMessage,
         {"ACTION COMPLETED SUCCESS Action (A1)", "ACTION COMPLETED FAILURE Action (A2)",
          "ACTION CANCELLED FAILURE Action (A3)"}},
        {"cut-refused", ScriptingWorker::kLedgerStorageRefused, "-c..",
         ScriptingWorker::kShortFinalStorageRefusedMessage, {"ACTION CANCELLED FAILURE Action (A2)"}},
        {"cut-bound", ScriptingWorker::kLedgerCutAtBound, "----", ScriptingWorker::kShortFinalMessage, {}},
        {"cut-stop", 0, "s...", ScriptingWorker::kShortFinalStopMessage, {"ACTION COMPLETED SUCCESS Action (A1)"}},
    };
    QList<QPair<QString, QString>> list;
    {
        RunningJobsRecord record(worker->runningJobsPath());
        for (const Case& c : cases) {
            ASSERT_TRUE(worker->runLedger()->markStarted(c.uid));
            record.put(job(c.uid, 4), QString(), 4);
            for (int i = 0; i < 4; ++i)
                if (c.acts[i] != '.')
                    record.setAction(c.uid, i + 1, c.acts[i]);
            record.markEnded(c.uid);
            ASSERT_TRUE(worker->runLedger()->markEnded(c.uid, ScriptingWorker::kLedgerFailed | c.cause));
            list << qMakePair(QString(c.uid), QString("START_REQUESTED"));
        }
    }
    start();
    takeOver();
    worker->heartbeat();
    ASSERT_TRUE(answerList(list));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        QStringList expected;
        for (const QString& a : c.actions)
            expected << a + " [" + c.message + "]";
        expected << QString("ACTIONSET COMPLETED FAILURE [%1]").arg(c.message);
        EXPECT_EQ(sent(c.uid), expected);
    }
}

// A job's final report that the storage refuses to keep: its cause reaches
// the ledger with its end, so that the final rebuilt after a stop names it.
TEST_F(RestartSettlementTest, AFinalTheStorageRefusesLeavesItsCauseInTheLedger)
{
    struct Case {
        const char* uid;
        const char* error; // what every insert into the report store fails with
        int cause;
    } cases[] = {
        {"store-full", "database or disk is full", ScriptingWorker::kLedgerStorageFull},
        {"store-refused", "attempt to write a readonly database", ScriptingWorker::kLedgerStorageRefused},
    };
    net->loggedOn = false; // nothing is taken meanwhile
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        {
            soci::session db(soci::sqlite3, worker->reportStorePath().toStdString());
            db << "DROP TRIGGER IF EXISTS refuse";
            db << std::string("CREATE TRIGGER refuse BEFORE INSERT ON JOB_REPORTS BEGIN SELECT RAISE(ABORT, '") +
                      c.error + "'); END;";
        }
        ASSERT_TRUE(worker->runLedger()->markStarted(c.uid));
        QJsonObject done = job(c.uid, 1);
        done.insert("jobStatus", "COMPLETED");
        done.insert("jobResult", "SUCCESS");
        worker->reportJobJson(QString(), done, QDateTime::currentDateTimeUtc(), 0);
        const auto entry = worker->runLedger()->find(c.uid);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->state, RunLedger::State::Ended);
        EXPECT_EQ(entry->result & ScriptingWorker::kLedgerCutMask, c.cause);
        EXPECT_EQ(entry->result & 0x0f, ScriptingWorker::kLedgerSucceeded);
    }
}
