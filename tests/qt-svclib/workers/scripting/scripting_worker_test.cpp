// The scripting worker against a scripted HTTP worker in a temporary
// installation: the heartbeat's phases, the job intake, the schedule
// configurations with their executed marks and copies, the built-in tables
// and the finished-job list.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/settings/settings.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "base/host_files.h"
#include "qt-svclib/workers/monitoring/monitoringworker.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/stat.h>

#include <thread>
#include <vector>

using Corvanta::Test::LogCapture;
using Corvanta::Test::ScriptedNetWorker;

namespace {

const QString kJobs = QStringLiteral("/ws/agent/job/actionset");
const QString kSchedules = QStringLiteral("/ws/agent/config/actionsetschedules");
const QString kTasks = QStringLiteral("/ws/agent/config/scheduledTask");

QByteArray text(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject job(const char* uid, const char* status = "START_REQUESTED")
{
    return QJsonObject{{"jobUid", uid}, {"jobStatus", status}, {"jobType", "ACTIONSET"},
                       {"content", QJsonObject{{"actionsetScheduleName", "Set"}, {"enabled", true}}}};
}

QByteArray jobsReply(const QJsonArray& jobs, const QJsonValue& updateTime = QStringLiteral("1700000000"))
{
    return text(QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", updateTime}, {"jobs", jobs}});
}


class ScriptingWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager = std::make_shared<BaseWorker::Manager>(context);
        net = manager->add<ScriptedNetWorker>("WORKER_NETNG", manager);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
        worker->setJobRunner([this] { ++runs; });
    }
    void TearDown() override { manager->releaseWorkers(); }

    // Ticks until the worker runs its jobs: the job download, then both
    // configurations answered with `config`.
    void reachRunning(const QJsonObject& config = QJsonObject{{"config", QJsonObject{}}, {"updateTime", "5"}})
    {
        worker->heartbeat();
        ASSERT_TRUE(net->answer(200, jobsReply({}), true, kJobs));
        worker->heartbeat();
        ASSERT_TRUE(net->answer(200, text(config), true, kSchedules));
        ASSERT_TRUE(net->answer(200, text(config), true, kTasks));
    }
    QString dataDir() const { return worker->dataDirectory(); }
    QStringList files(const QString& folder) const
    {
        return QDir(dataDir() + "/" + folder).entryList(QDir::Files);
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<ScriptedNetWorker> net;
    std::shared_ptr<ScriptingWorker> worker;
    int runs = 0;
};

TEST_F(ScriptingWorkerTest, HeartbeatPhases)
{
    // Not logged on: no request, whatever the number of ticks.
    net->loggedOn = false;
    for (int i = 0; i < 5; ++i)
        worker->heartbeat();
    EXPECT_TRUE(net->requests.empty());
    EXPECT_FALSE(worker->jobsRequested());

    // First tick: the job download only, with its update time and no retry.
    net->loggedOn = true;
    worker->heartbeat();
    ASSERT_EQ(net->paths(), std::vector<QString>{kJobs});
    EXPECT_EQ(net->requests[0].method, GET);
    EXPECT_EQ(net->requests[0].timestamp, 0);
    EXPECT_EQ(net->requests[0].retries(), 0);
    EXPECT_EQ(net->requests[0].receiver, worker.get());
    ASSERT_TRUE(net->answer(200, jobsReply({}, "42")));

    // Then both configurations, three retries each; no run while one is missing.
    worker->addQueuedJob(job("queued-1"));
    worker->heartbeat();
    ASSERT_EQ(net->paths(), (std::vector<QString>{kJobs, kSchedules, kTasks}));
    EXPECT_EQ(net->requests[1].retries(), 3);
    EXPECT_EQ(net->requests[2].retries(), 3);
    ASSERT_TRUE(net->answer(200, text(QJsonObject{{"config", QJsonObject{}}, {"updateTime", "7"}}), true, kSchedules));
    ASSERT_TRUE(net->answer(500, QByteArray(), false, kTasks));
    worker->heartbeat();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(worker->queuedJobCount(), 1) << "a queued job waits while a configuration is missing";
    ASSERT_EQ(net->requests.size(), 5u);
    EXPECT_EQ(net->requests[3].timestamp, 7) << "the held update time is sent back";
    ASSERT_TRUE(net->answer(200, text(QJsonObject{{"config", QJsonObject{}}}), true, kSchedules));
    ASSERT_TRUE(net->answer(200, text(QJsonObject{{"config", QJsonObject{}}}), true, kTasks));

    // Running: the runner, then the queued job joins the list.
    worker->heartbeat();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(worker->queuedJobCount(), 0);
    ASSERT_EQ(worker->jobs().size(), 1);
    EXPECT_EQ(worker->jobs()[0].uid(), "queued-1");
    EXPECT_EQ(net->requests.size(), 5u) << "no download while running";
}

TEST_F(ScriptingWorkerTest, PausedTicksRunAgainAfterTheHundredAndTwentieth)
{
    reachRunning();
    worker->setPaused(true);
    for (int i = 0; i < ScriptingWorker::kMaxPausedTicks; ++i)
        worker->heartbeat();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(worker->pausedTicks(), ScriptingWorker::kMaxPausedTicks);
    worker->heartbeat();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(worker->pausedTicks(), 0);
    EXPECT_FALSE(worker->isPaused());
}

TEST_F(ScriptingWorkerTest, EmptyConfigurationObjectCountsAsPresent)
{
    reachRunning(QJsonObject{});
    worker->heartbeat();
    EXPECT_EQ(runs, 1) << "an empty object is a valid answer";

    // A body that is no JSON object leaves the configuration empty.
    worker->downloadScriptingScheduleConfig();
    ASSERT_TRUE(net->answer(200, "not json", true, kSchedules));
    const size_t before = net->requests.size();
    worker->heartbeat();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(net->requests.size(), before + 2);
}

TEST_F(ScriptingWorkerTest, IntakeCases)
{
    worker->heartbeat();
    QJsonObject held = job("held");
    held.insert("sourceConfigUid", "from-server");
    QJsonObject bad = job("bad");
    bad.insert("content", QJsonObject{{"actionsetScheduleName", 5}}); // no action set
    LogCapture log;
    ASSERT_TRUE(net->answer(200, jobsReply({held, job("new"), job("new"), bad, job("cancelled", "CANCELLED")})));
    ASSERT_EQ(worker->jobs().size(), 2);
    EXPECT_EQ(worker->jobs()[0].uid(), "held");
    EXPECT_EQ(worker->jobs()[0].json().value("sourceConfigUid").toString(), "from-server");
    EXPECT_EQ(worker->jobs()[1].uid(), "new");
    EXPECT_EQ(worker->jobs()[1].json().value("sourceConfigUid").toString().size(), 36);
    EXPECT_TRUE(log.contains("Job with GUID new skipped because it already is on the system"));
    EXPECT_TRUE(log.contains("Job bad dropped"));
    EXPECT_EQ(worker->jobsUpdateTime(), 1700000000);
    // The unreadable job is reported, so that it leaves the server's list.
    ASSERT_EQ(net->open(), 1);
    EXPECT_EQ(net->requests.back().path, "/ws/agent/submit/job");
    EXPECT_TRUE(net->requests.back().payload.contains(R"("jobUid":"bad")"));
    EXPECT_TRUE(net->requests.back().payload.contains(R"("jobStatus":"CANCELLED")"));
    net->answerAll("/ws/agent/submit/job");

    // The held job keeps its status; a cancellation marks it; an unknown
    // uid's cancellation changes nothing; a numeric update time reads as 0.
    worker->jobs()[0].json().insert("jobStatus", "STARTED");
    worker->downloadScriptingJobs();
    ASSERT_TRUE(net->answer(200, jobsReply({job("held"), job("new", "CANCEL_REQUESTED"), job("nobody", "CANCELLED")},
                                           1700000001),
                            true, kJobs));
    ASSERT_EQ(worker->jobs().size(), 2);
    EXPECT_EQ(worker->jobs()[0].status(), "STARTED");
    EXPECT_EQ(worker->jobs()[1].status(), "CANCELLED");
    EXPECT_EQ(worker->jobsUpdateTime(), 0);

    // A reply whose result is no success changes nothing but the copy.
    worker->downloadScriptingJobs();
    ASSERT_TRUE(net->answer(200, text(QJsonObject{{"resultCode", "ERROR"}, {"jobs", QJsonArray{job("x")}}}), true, kJobs));
    EXPECT_EQ(worker->jobs().size(), 2);
    EXPECT_EQ(files("jsoninput").size() >= 1, true);
    for (const QString& name : files("jsoninput"))
        EXPECT_TRUE(name.startsWith("ws.agent.job.actionset_")) << name.toStdString();

    // Copies of earlier answers beyond the newest 20 go as the next is
    // written; other files stay.
    QDir().mkpath(dataDir() + "/jsoninput");
    for (int day = 1; day <= 25; ++day) {
        const QString date = QString::number(day).rightJustified(2, '0') + "012020";
        QFile planted(dataDir() + "/jsoninput/ws.agent.job.actionset_" + date + "_10.00.00.json");
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    }
    QFile other(dataDir() + "/jsoninput/ws.agent.job.condition_01012020_10.00.00.json");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    worker->downloadScriptingJobs();
    ASSERT_TRUE(net->answer(200, jobsReply({job("held")}, 1700000002), true, kJobs));
    const QStringList kept = files("jsoninput");
    EXPECT_EQ(kept.filter("ws.agent.job.actionset_").size(), 20) << kept.join(' ').toStdString();
    EXPECT_FALSE(kept.contains("ws.agent.job.actionset_06012020_10.00.00.json")) << "the oldest go";
    EXPECT_TRUE(kept.contains("ws.agent.job.actionset_25012020_10.00.00.json"));
    EXPECT_TRUE(kept.contains("ws.agent.job.condition_01012020_10.00.00.json"));
}

TEST_F(ScriptingWorkerTest, EntriesWithoutAUsableUidAreCountedUnreadableJobsReportedOnce)
{
    worker->heartbeat();
    QJsonObject numeric = job("x");
    numeric.insert("jobUid", 42);
    QJsonObject bad = job("bad");
    bad.insert("content", QJsonObject{{"actionsetScheduleName", 5}});
    QJsonObject noUid = job("x");
    noUid.remove("jobUid");
    QJsonObject emptyUid = job("");
    QJsonObject objectUid = job("x");
    objectUid.insert("jobUid", QJsonObject{{"id", 1}});
    QJsonObject fractionUid = job("x");
    fractionUid.insert("jobUid", 1.5);
    const QByteArray reply = jobsReply({"text", 7, QJsonArray{}, noUid, emptyUid, objectUid, fractionUid, numeric, bad});
    LogCapture log;
    ASSERT_TRUE(net->answer(200, reply, true, kJobs));
    EXPECT_TRUE(worker->jobs().isEmpty());
    EXPECT_EQ(worker->unusableJobEntries(), 7);
    EXPECT_TRUE(log.contains("7 job entries without a usable uid were dropped (7 in all)"));
    // The two with a uid are reported, so that they leave the server's list.
    std::vector<QByteArray> reports;
    for (const auto& r : net->requests)
        if (r.path == "/ws/agent/submit/job")
            reports.push_back(r.payload);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].contains(R"("jobUid":"42")")) << reports[0].toStdString();
    EXPECT_TRUE(reports[0].contains("its uid is not text")) << reports[0].toStdString();
    EXPECT_TRUE(reports[1].contains(R"("jobUid":"bad")")) << reports[1].toStdString();
    for (const QByteArray& report : reports) {
        EXPECT_TRUE(report.contains(R"("jobStatus":"CANCELLED")"));
        EXPECT_TRUE(report.contains(R"("jobResult":"FAILURE")"));
    }
    EXPECT_EQ(net->answerAll("/ws/agent/submit/job"), 2);

    // Listed again: counted again, but not reported a second time.
    worker->downloadScriptingJobs();
    ASSERT_TRUE(net->answer(200, reply, true, kJobs));
    EXPECT_EQ(worker->unusableJobEntries(), 14);
    EXPECT_EQ(net->open(), 0);
    EXPECT_TRUE(worker->jobs().isEmpty());
}

// Only jobs the runner acts on are held, never more than the bound; the rest
// of a long list is taken from a later list once held jobs have ended.
TEST_F(ScriptingWorkerTest, IntakeHoldsOnlyJobsToRunUpToTheBound)
{
    worker->heartbeat();
    QJsonArray jobs;
    for (const char* status : {"PAUSED", "IN_PROCESS", "COMPLETED", "SCHEDULED", ""})
        jobs.append(job(status[0] ? status : "no-status", status));
    jobs.append(job("started", "STARTED"));
    for (int i = 0; i < ScriptingWorker::kMaxHeldJobs + 5; ++i)
        jobs.append(job(QString("run-%1").arg(i).toUtf8().constData()));
    LogCapture log;
    ASSERT_TRUE(net->answer(200, jobsReply(jobs), true, kJobs));
    ASSERT_EQ(worker->jobs().size(), ScriptingWorker::kMaxHeldJobs);
    EXPECT_EQ(worker->jobs().first().uid(), "started");
    EXPECT_EQ(worker->jobs().last().uid(), QString("run-%1").arg(ScriptingWorker::kMaxHeldJobs - 2));
    EXPECT_TRUE(log.contains("5 listed job(s) of a status the agent does not act on were not taken"));
    EXPECT_TRUE(log.contains("6 listed job(s) were not taken"));
    EXPECT_EQ(net->open(), 0) << "nothing is reported of the jobs left";

    // Two held jobs end: the next list brings the first two left out, and a
    // cancellation still reaches a held job.
    worker->jobs().removeFirst();
    worker->jobs().removeFirst();
    QJsonArray later;
    for (int i = ScriptingWorker::kMaxHeldJobs - 1; i <= ScriptingWorker::kMaxHeldJobs + 1; ++i)
        later.append(job(QString("run-%1").arg(i).toUtf8().constData()));
    later.append(job("run-5", "CANCEL_REQUESTED"));
    worker->downloadScriptingJobs();
    ASSERT_TRUE(net->answer(200, jobsReply(later), true, kJobs));
    ASSERT_EQ(worker->jobs().size(), ScriptingWorker::kMaxHeldJobs);
    EXPECT_EQ(worker->jobs().last().uid(), QString("run-%1").arg(ScriptingWorker::kMaxHeldJobs));
    EXPECT_EQ(worker->jobs()[4].uid(), "run-5");
    EXPECT_EQ(worker->jobs()[4].status(), "CANCELLED");
}

TEST_F(ScriptingWorkerTest, ReplyBeforeTheFirstHeartbeatIsDropped)
{
    worker->fetchJobsCalled();
    ASSERT_EQ(net->paths(), std::vector<QString>{kJobs});
    ASSERT_TRUE(net->answer(200, jobsReply({job("early")})));
    EXPECT_TRUE(worker->jobs().isEmpty());
    EXPECT_TRUE(files("jsoninput").isEmpty());
}

// Downloads the agent's stop cut, after a try the server had answered "not
// approved", take nothing from that answer and write no error line.
TEST_F(ScriptingWorkerTest, ADownloadCutByTheStopLeavesTheNodeApproved)
{
    const QByteArray refusal = text(QJsonObject{{"resultCode", "ERROR"}, {"errorMessage", "Node is not approved."}});
    worker->fetchJobsCalled();
    LogCapture log;
    ASSERT_TRUE(net->cutByStop(403, refusal));
    EXPECT_FALSE(worker->jobsNotApproved());
    EXPECT_TRUE(log.contains("The agent stops: the scripting jobs is not fetched now")) << log.text();
    EXPECT_FALSE(log.contains("Couldnt download scripting job")) << log.text();

    worker->fetchJobsCalled();
    ASSERT_TRUE(net->answer(200, jobsReply({})));
    worker->heartbeat();
    ASSERT_TRUE(net->answer(200, jobsReply({}), true, kJobs));
    worker->heartbeat();
    log.reset();
    ASSERT_TRUE(net->cutByStop(403, refusal, kTasks));
    ASSERT_TRUE(net->cutByStop(403, refusal, kSchedules));
    EXPECT_FALSE(worker->tasksNotApproved());
    EXPECT_FALSE(worker->schedulesNotApproved());
    EXPECT_FALSE(log.contains("Node is not approved")) << log.text();
    EXPECT_TRUE(log.contains("The agent stops: the scheduled tasks is not fetched now")) << log.text();
    EXPECT_TRUE(log.contains("The agent stops: the schedules is not fetched now")) << log.text();
}

TEST_F(ScriptingWorkerTest, NotApprovedStopsOnlyItsOwnDownload)
{
    const QByteArray refusal = text(QJsonObject{{"resultCode", "ERROR"}, {"errorMessage", "Node is not approved."}});
    // A job download refused before the first heartbeat holds the worker in
    // its first phase: no configuration, no run.
    worker->fetchJobsCalled();
    LogCapture log;
    ASSERT_TRUE(net->answer(403, refusal, false));
    EXPECT_TRUE(worker->jobsNotApproved());
    EXPECT_TRUE(log.contains("Node is not approved. Will not retry."));
    worker->heartbeat();
    worker->heartbeat();
    EXPECT_EQ(net->requests.size(), 1u);

    // The next remote call clears the flag.
    worker->fetchJobsCalled();
    EXPECT_FALSE(worker->jobsNotApproved());
    ASSERT_TRUE(net->answer(200, jobsReply({})));
    worker->heartbeat(); // the heartbeat's own first job download
    ASSERT_TRUE(net->answer(200, jobsReply({}), true, kJobs));
    worker->heartbeat();
    ASSERT_TRUE(net->answer(403, refusal, false, kTasks));
    ASSERT_TRUE(net->answer(200, text(QJsonObject{{"config", QJsonObject{}}}), true, kSchedules));
    EXPECT_TRUE(worker->tasksNotApproved());
    const size_t before = net->requests.size();
    worker->heartbeat();
    worker->heartbeat();
    // The schedules keep being fetched (retry set), the tasks are not.
    for (size_t i = before; i < net->requests.size(); ++i)
        EXPECT_NE(net->requests[i].path, kTasks);
    EXPECT_EQ(net->requests.size(), before + 2);
    EXPECT_EQ(runs, 0);

    worker->fetchTasksCalled();
    EXPECT_FALSE(worker->tasksNotApproved());
    EXPECT_EQ(net->requests.back().path, kTasks);
}

TEST_F(ScriptingWorkerTest, MarksOfRepeatingKindsAreResetAndCopiesArePrivate)
{
    auto* settings = Settings::instance();
    for (const char* uid : {"once", "daily", "boot", "off"})
        settings->set(SettingsType::Actions, uid, 1);
    const auto entry = [](const char* kind, bool enabled = true) {
        return QJsonObject{{"enabled", enabled}, {"schedule", QJsonObject{{"scheduleType", kind}}},
                           {"password", "hunter2"}};
    };
    const QJsonObject config{{"config", QJsonObject{{"once", entry("RUN_ONCE")}, {"daily", entry(" daily ")},
                                                    {"boot", entry("ON_SYSTEM_STARTUP")},
                                                    {"off", entry("WEEKLY", false)}}},
                             {"updateTime", "9"}};
    reachRunning(config);
    EXPECT_EQ(settings->get(SettingsType::Actions, "once").toInt(), 1);
    EXPECT_EQ(settings->get(SettingsType::Actions, "daily").toInt(), 0) << "RUN_ONCE changed to DAILY runs again";
    EXPECT_EQ(settings->get(SettingsType::Actions, "boot").toInt(), 1);
    EXPECT_EQ(settings->get(SettingsType::Actions, "off").toInt(), 1) << "disabled entries are left alone";
    EXPECT_EQ(worker->actionSetSchedulesConfig().value("updateTime").toString(), "9");

    for (const char* name : {"ws.agent.config.actionsetschedules.json", "ws.agent.config.scheduledTask.json"}) {
        const QString path = dataDir() + "/policy/" + name;
        struct stat st {};
        ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0) << path.toStdString();
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray body = file.readAll();
        EXPECT_FALSE(body.contains("hunter2")) << body.toStdString();
        EXPECT_TRUE(body.contains("\n    ")) << "indented";
    }
}

TEST_F(ScriptingWorkerTest, FinishedUids)
{
    for (int i = 0; i < 21; ++i)
        worker->addFinishedJobUid(QString("job-%1").arg(i));
    EXPECT_FALSE(worker->takeFinishedJobUid("job-0")) << "the 21st drops the oldest";
    EXPECT_TRUE(worker->takeFinishedJobUid("job-1"));
    EXPECT_FALSE(worker->takeFinishedJobUid("job-1"));
    worker->addFinishedJobUid("twice");
    worker->addFinishedJobUid("twice");
    EXPECT_TRUE(worker->takeFinishedJobUid("twice"));
    EXPECT_TRUE(worker->takeFinishedJobUid("twice"));
    EXPECT_FALSE(worker->takeFinishedJobUid("twice"));
}

// The tray link reaches the worker only through its job interface: a job
// queued there joins the queue, and a finished uid is answered once.
TEST_F(ScriptingWorkerTest, TrayLinkInterfaceQueuesAndAnswersCompletion)
{
    std::shared_ptr<BaseWorker> base = worker;
    auto* jobs = dynamic_cast<IScriptingJobs*>(base.get());
    ASSERT_NE(jobs, nullptr) << "the tray link would find no scripting worker";
    jobs->addQueuedJob(job("tray-1"));
    EXPECT_EQ(worker->queuedJobCount(), 1);
    EXPECT_FALSE(jobs->isJobCompleted("tray-1"));
    worker->addFinishedJobUid("tray-1");
    EXPECT_TRUE(jobs->isJobCompleted("tray-1"));
    EXPECT_FALSE(jobs->isJobCompleted("tray-1"));
}

TEST_F(ScriptingWorkerTest, JobsQueuedFromOtherThreadsAllJoinInOrder)
{
    reachRunning();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i)
                worker->addQueuedJob(job(QString("t%1-%2").arg(t).arg(i).toUtf8().constData()));
        });
    // The worker drains while the others queue.
    for (int i = 0; i < 20; ++i)
        worker->heartbeat();
    for (auto& t : threads)
        t.join();
    worker->heartbeat();
    ASSERT_EQ(worker->jobs().size(), 200);
    // Each thread's jobs keep their order.
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (const JobQt& j : worker->jobs()) {
            const QStringList parts = j.uid().mid(1).split('-');
            if (parts[0].toInt() != t)
                continue;
            EXPECT_EQ(parts[1].toInt(), last + 1);
            last = parts[1].toInt();
        }
    }
}

TEST_F(ScriptingWorkerTest, RefusedQueuedContentIsDroppedOthersKept)
{
    reachRunning();
    QJsonObject bad = job("bad");
    bad.insert("content", QJsonObject{{"actionsetScheduleName", 5}});
    worker->addQueuedJob(job("a"));
    worker->addQueuedJob(bad);
    worker->addQueuedJob(job("b"));
    LogCapture log;
    worker->heartbeat();
    ASSERT_EQ(worker->jobs().size(), 2);
    EXPECT_EQ(worker->jobs()[0].uid(), "a");
    EXPECT_EQ(worker->jobs()[1].uid(), "b");
    EXPECT_TRUE(log.contains("Job bad dropped"));
}

TEST(ScriptingWorkerFamily, FromOsRelease)
{
    struct Case {
        const char* id;
        const char* idLike;
        const char* family;
    } cases[] = {
        {"UBUNTU", "", "deb"},          {"debian", "", "deb"},  {"linuxmint", "ubuntu debian", "deb"},
        {"rocky", "rhel centos fedora", "rh"}, {"fedora", "", "rh"}, {"CentOS", "", "rh"},
        {"arch", "", ""},               {"", "", ""},          {"opensuse-leap", "suse opensuse", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScriptingWorker::distributionFamily(c.id, c.idLike), c.family) << c.id << " / " << c.idLike;
}

TEST(ScriptingWorkerKinds, ParsedTrimmedAndUpperCased)
{
    struct Case {
        const char* text;
        ScriptingWorker::ScheduleType kind;
    } cases[] = {
        {"hourly", ScriptingWorker::kHourly},       {" DAILY ", ScriptingWorker::kDaily},
        {"Weekly", ScriptingWorker::kWeekly},       {"MONTHLY", ScriptingWorker::kMonthly},
        {"run_once", ScriptingWorker::kRunOnce},    {"RUN_IMMEDIATELY", ScriptingWorker::kRunImmediately},
        {"YEARLY", ScriptingWorker::kNoSchedule},   {"", ScriptingWorker::kNoSchedule},
        {"MONTHLY_WEEKNUMBER", ScriptingWorker::kMonthlyWeekNumber},
        {"INTERVAL", ScriptingWorker::kInterval},   {"ON_SYSTEM_STARTUP", ScriptingWorker::kOnSystemStartup},
        {"on_user_login", ScriptingWorker::kOnUserLogin},
    };
    for (const Case& c : cases) {
        QString t = c.text;
        EXPECT_EQ(ScriptingWorker::scheduleTypeFromString(t), c.kind) << c.text;
        EXPECT_EQ(t, QString(c.text).trimmed().toUpper());
    }
}

// The distribution comes from the monitoring worker, which reads the
// machine's /etc/os-release (here a fixture tree's); without a monitoring
// worker it is unknown.
class ScriptingWorkerTables : public ::testing::Test {
protected:
    std::shared_ptr<ScriptingWorker> make(const QJsonObject* release)
    {
        manager = std::make_shared<BaseWorker::Manager>(context);
        ScriptingWorker::Needs needs;
        if (release) {
            host.write("etc/os-release", "NAME=\"Some Linux\"\nID=" + release->value("id").toString().toStdString() +
                                             "\nID_LIKE=\"" + release->value("idLike").toString().toStdString() + "\"\n");
            auto monitoring = manager->add<MonitoringWorker>("WORKER_MON", manager, nullptr, nullptr, nullptr, 0);
            needs.monitoring = Corvanta::Services::Need<IMonitoringData>::bound(monitoring, "WORKER_MON");
        }
        auto w = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
        w->setNeeds(needs);
        w->init();
        return w;
    }
    Corvanta::Test::TempDir host;
    Corvanta::Common::ScopedHostRoot hostRoot{host.path()};
    void TearDown() override
    {
        if (manager)
            manager->releaseWorkers();
    }
    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
};

TEST_F(ScriptingWorkerTables, BuiltInLookupsIgnoreCaseAndBraces)
{
    const QJsonObject ubuntu{{"id", "ubuntu"}, {"idLike", "debian"}};
    auto w = make(&ubuntu);
    EXPECT_EQ(w->internalActionName("812efb48-452a-481e-add2-765f0eb1426c"), "linux_rebootMachine");
    EXPECT_EQ(w->internalActionName("{812EFB48-452A-481E-ADD2-765F0EB1426C}"), "linux_rebootMachine");
    EXPECT_EQ(w->internalActionName("9d5007bf-d40a-4918-9b11-e80c5dd08f1d"), "linux_firewallEnable");
    EXPECT_EQ(w->internalActionName("b8ad0990-8dcb-4db2-aea8-622577154e49"), "linux_deb_list_security_patches");
    EXPECT_TRUE(w->isInternalAction("eeccf70f-46d0-4d25-8d2f-e1401415851f"));
    EXPECT_TRUE(w->internalActionName("eeccf70f-46d0-4d25-8d2f-e1401415851f").isEmpty()) << "in-process";
    EXPECT_FALSE(w->isInternalAction("not-a-uuid"));
    EXPECT_FALSE(w->isInternalAction("00000000-0000-0000-0000-000000000001"));
    EXPECT_EQ(w->agentActionSetting("D960FC54-5BDB-45F8-8384-7BB53F93467D"), "AGENT_LOGS_UPLOAD");
    EXPECT_EQ(w->unsupportedActionMessage("6cbdfa90-65ce-4b1b-81b4-3554c77cd96b"),
              "Linux patch scripts are no longer supported. Use Linux patch policy instead.");
    EXPECT_TRUE(w->unsupportedActionMessage("812efb48-452a-481e-add2-765f0eb1426c").isEmpty());
}

TEST_F(ScriptingWorkerTables, UnknownFamilyHasNoPatchEntries)
{
    auto w = make(nullptr);
    EXPECT_FALSE(w->isInternalAction("a4692700-565d-4767-8f65-2fc38b507159"));
    EXPECT_EQ(w->internalActionName("85c0859c-a7ba-4624-8909-8cecca1059fb"), "linux_flushDns");
    manager->releaseWorkers();
    w.reset();

    const QJsonObject rocky{{"id", "rocky"}, {"idLike", "rhel centos fedora"}};
    auto r = make(&rocky);
    EXPECT_EQ(r->internalActionName("38e27612-8af6-4799-bdae-daa24176e66d"), "linux_rh_install_security_patches_reboot");
}

} // namespace
