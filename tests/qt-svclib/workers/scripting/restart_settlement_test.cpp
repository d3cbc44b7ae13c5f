// What a start tells the server of the jobs an earlier run left: a job of the
// server's list whose final may have been taken waits for the first job list
// the server answers, and only one that list still holds as waiting is
// reported interrupted (or gets the short final of its noted end); a short
// final closes every action the job reported started, with its result, and
// names why the job's report was not kept.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/storage/run_ledger.h"
#include "base/clock.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/scripting/running_jobs_record.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <QDir>
#include <QFile>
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
    // A job list answered with `body` as it is.
    bool answerListBody(const QByteArray& body) { return net->answer(200, body, true, kList); }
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
// noted as taken). Nothing goes before a list that names them: a failed list
// (an error, no "jobs" member, a "jobs" that is no list) and a whole list
// that leaves a job out decide nothing of it; a list naming it COMPLETED or
// CANCELLED settles it; one naming it otherwise makes the agent tell what it
// holds, then the interruption or the short final; the ledger's forgetting
// rule alone settles a job no list names any more.
TEST_F(RestartSettlementTest, OnlyTheServersWordDecidesWhatALeftJobIsTold)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    const QString interrupted = ScriptingWorker::kInterruptedMessage;
    const QString full = ScriptingWorker::kShortFinalStorageFullMessage;
    // A report of action 1 the earlier run stored (taken by the server or
    // not: its removal may have been refused).
    const QString stored = "ACTION STARTED Action (A1) []";
    const QStringList interruptedReports{"ACTION CANCELLED FAILURE Action (A1) [" + interrupted + "]",
                                         "ACTIONSET CANCELLED FAILURE [" + interrupted + "]"};
    const QStringList shortFinal{"ACTION COMPLETED SUCCESS Action (A1) [" + full + "]",
                                 "ACTIONSET COMPLETED SUCCESS [" + full + "]"};
    struct Case {
        const char* uid;
        bool ended;          // the ledger noted its end (success, storage full)
        const char* listed;  // its status in the first whole list; null: left out
        const char* later;   // its status in the second; null: left out
        bool storedReport;
        QStringList expected; // what the server gets in all
    } cases[] = {
        {"run-listed", false, "START_REQUESTED", nullptr, true, QStringList{stored} + interruptedReports},
        {"run-cancel-asked", false, "CANCEL_REQUESTED", nullptr, false, interruptedReports},
        {"run-listed-done", false, "COMPLETED", nullptr, false, {}},
        {"run-listed-cancelled", false, "CANCELLED", nullptr, false, {}},
        {"run-left-out-then-listed", false, nullptr, "STARTED", true, QStringList{stored} + interruptedReports},
        {"run-left-out-then-done", false, nullptr, "COMPLETED", true, {}},
        {"ended-listed", true, "STARTED", nullptr, true, QStringList{stored} + shortFinal},
        {"ended-left-out-then-listed", true, nullptr, "START_REQUESTED", true, QStringList{stored} + shortFinal},
        {"run-never-listed-again", false, nullptr, nullptr, true, {}},
        {"ended-never-listed-again", true, nullptr, nullptr, false, {}},
    };
    net->loggedOn = false;
    QList<QPair<QString, QString>> first;
    QList<QPair<QString, QString>> second;
    {
        RunningJobsRecord record(worker->runningJobsPath());
        for (const Case& c : cases) {
            ASSERT_TRUE(worker->runLedger()->markStarted(c.uid));
            record.begin(job(c.uid, 2), 2, false);
            // Action 1 started; an ended job saw it succeed.
            record.setAction(c.uid, 1, c.ended ? RunningJobsRecord::kSucceeded : RunningJobsRecord::kOpen);
            if (c.ended) {
                record.markEnded(c.uid);
                ASSERT_TRUE(worker->runLedger()->markEnded(
                    c.uid, ScriptingWorker::kLedgerSucceeded | ScriptingWorker::kLedgerStorageFull));
            }
            if (c.listed)
                first << qMakePair(QString(c.uid), QString(c.listed));
            if (c.later)
                second << qMakePair(QString(c.uid), QString(c.later));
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
    // An unrelated job keeps nothing back.
    first << qMakePair(QString("new-job-elsewhere"), QString("COMPLETED"));
    second << qMakePair(QString("new-job-elsewhere"), QString("COMPLETED"));
    const int all = static_cast<int>(std::size(cases));

    start();
    takeOver();
    EXPECT_EQ(worker->awaitingListCount(), all);
    for (const Case& c : cases)
        EXPECT_TRUE(sent(c.uid).isEmpty()) << c.uid << ": told before the server's list";

    // Failed lists are asked for again at the next heartbeat; nothing is told
    // meanwhile.
    const QByteArray failed[] = {
        "{\"resultCode\":\"ERROR\"}",
        "{\"resultCode\":\"SUCCESS\",\"updateTime\":\"1\"}",
        "{\"resultCode\":\"SUCCESS\",\"updateTime\":\"1\",\"jobs\":\"run-listed\"}",
        "{\"resultCode\":\"SUCCESS\",\"updateTime\":\"1\",\"jobs\":{}}",
    };
    int asked = 0;
    for (const QByteArray& body : failed) {
        SCOPED_TRACE(body.toStdString());
        worker->heartbeat();
        ASSERT_EQ(listRequests(), ++asked);
        ASSERT_TRUE(answerListBody(body));
        EXPECT_EQ(worker->awaitingListCount(), all);
        for (const Case& c : cases)
            EXPECT_TRUE(sent(c.uid).isEmpty()) << c.uid << ": told on a failed list";
    }
    // Whole lists that leave every job out (an empty one, one of another
    // job only): nothing is settled.
    for (const auto& list : {QList<QPair<QString, QString>>{},
                             QList<QPair<QString, QString>>{qMakePair(QString("other"), QString("STARTED"))}}) {
        worker->heartbeat();
        ASSERT_EQ(listRequests(), ++asked);
        ASSERT_TRUE(answerList(list));
        EXPECT_EQ(worker->awaitingListCount(), all);
        for (const Case& c : cases)
            EXPECT_TRUE(sent(c.uid).isEmpty()) << c.uid << ": told on a list that left it out";
    }
    for (const QList<QPair<QString, QString>>& list : {first, second}) {
        worker->heartbeat();
        ASSERT_EQ(listRequests(), ++asked);
        ASSERT_TRUE(answerList(list));
    }
    // The two no list names any more wait, and are asked for at every
    // heartbeat, until the forgetting rule holds (5 whole lists that leave
    // them out, spanning an hour).
    EXPECT_EQ(worker->awaitingListCount(), 2);
    for (int i = 1; i <= 3; ++i) {
        clock->advance(std::chrono::minutes(20));
        worker->heartbeat();
        ASSERT_EQ(listRequests(), ++asked) << i;
        ASSERT_TRUE(answerList({}));
        EXPECT_EQ(worker->awaitingListCount(), i < 3 ? 2 : 0) << i * 20 << " minutes since the first list left them out";
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(sent(c.uid), c.expected);
        // Either way the ledger holds its end as taken (or forgot it): never
        // run again, never told again.
        const auto entry = worker->runLedger()->find(c.uid);
        if (entry)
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
    ASSERT_TRUE(answerList(first));
    worker->sendQueuedReports();
    for (std::size_t i = before; i < net->requests.size(); ++i)
        EXPECT_NE(net->requests[i].path, kSubmit) << net->requests[i].payload.toStdString();
}

// The storage refuses writes at the start (the ledger cannot be opened): the
// record's word alone reports no job of the server interrupted; the job
// waits for a list, which is taken once the ledger opens.
TEST_F(RestartSettlementTest, WithoutTheLedgerTheRecordsWordAloneReportsNothing)
{
    {
        RunningJobsRecord record(worker->runningJobsPath());
        ASSERT_TRUE(worker->runLedger()->markStarted("refused-start"));
        record.begin(job("refused-start", 1), 1, false);
        record.setAction("refused-start", 1, RunningJobsRecord::kOpen);
    }
    const QString ledgerPath = worker->runLedgerPath();
    manager->releaseWorkers();
    worker.reset();
    // The ledger's path is taken by a folder: it cannot be opened.
    ASSERT_TRUE(QFile::rename(ledgerPath, ledgerPath + ".aside"));
    ASSERT_TRUE(QDir().mkpath(ledgerPath));
    start();
    takeOver();
    EXPECT_EQ(worker->runLedger(), nullptr);
    EXPECT_EQ(worker->awaitingListCount(), 1);
    EXPECT_TRUE(sent("refused-start").isEmpty());
    // A list while the ledger cannot be opened is not taken.
    worker->heartbeat();
    ASSERT_TRUE(answerList({}));
    EXPECT_EQ(worker->awaitingListCount(), 1);
    EXPECT_TRUE(sent("refused-start").isEmpty());
    // Storage mended: the next list decides.
    ASSERT_TRUE(QDir(ledgerPath).removeRecursively());
    ASSERT_TRUE(QFile::rename(ledgerPath + ".aside", ledgerPath));
    worker->heartbeat();
    ASSERT_TRUE(answerList({qMakePair(QString("refused-start"), QString("COMPLETED"))}));
    EXPECT_EQ(worker->awaitingListCount(), 0);
    EXPECT_TRUE(sent("refused-start").isEmpty());
}

// The running-jobs record is damaged (not a document any more): an
// interrupted job's open action still gets its final, named from the
// server's list, the ledger's note telling which action ran.
TEST_F(RestartSettlementTest, ADamagedRecordStillClosesTheOpenAction)
{
    net->loggedOn = false;
    ASSERT_TRUE(worker->runLedger()->markStarted("damaged"));
    worker->reportJobJson(QString(), job("damaged", 2), QDateTime::currentDateTimeUtc(), 0);
    worker->reportJobJson(QString(), job("damaged", 2), QDateTime::currentDateTimeUtc(), 1);
    EXPECT_EQ(worker->runLedger()->find("damaged")->result, 1);
    manager->releaseWorkers();
    {
        QFile record(worker->runningJobsPath());
        ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
        record.write("{\"jobs\":[{\"job\":");
    }
    worker.reset();
    start();
    takeOver();
    EXPECT_TRUE(worker->runningJobs().entries().isEmpty());
    EXPECT_EQ(worker->awaitingListCount(), 1);
    ASSERT_TRUE(worker->runLedger()->find("damaged"));
    EXPECT_EQ(worker->runLedger()->find("damaged")->result, 1) << "the ledger's note of the open action";
    worker->heartbeat();
    QJsonObject listed = job("damaged", 2);
    listed.insert("jobStatus", "STARTED");
    ASSERT_TRUE(answerListBody(QJsonDocument(QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", "1"},
                                                         {"jobs", QJsonArray{listed}}})
                                   .toJson(QJsonDocument::Compact)));
    const QString why = ScriptingWorker::kInterruptedMessage;
    EXPECT_EQ(sent("damaged"), (QStringList{"ACTIONSET STARTED []", "ACTION STARTED Action (A1) []",
                                            "ACTION CANCELLED FAILURE Action (A1) [" + why + "]",
                                            "ACTIONSET CANCELLED FAILURE [" + why + "]"}));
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
