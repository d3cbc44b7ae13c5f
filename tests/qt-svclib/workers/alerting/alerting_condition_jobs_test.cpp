// The job builders around the trigger pass (action sets, force-drop of the
// server's jobs), the server's condition-job list and the met-condition steps
// of the process and daemon conditions, with a fake condition handler.

#include "alerting_pass_fixture.h"

#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "qt-svclib/workers/alerting/alerting_jobs.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QFileInfo>

#include <algorithm>

#include <nlohmann/json.hpp>

using namespace Corvanta::Test;
using Corvanta::Conditions::ConditionMet;
using Corvanta::Conditions::ConditionMetList;
using Corvanta::Conditions::ConditionMetPtr;
using Corvanta::Conditions::ConditionPtr;
using Corvanta::Conditions::time_point;

namespace {

constexpr char kProcessUid[] = "69a87e2e-9115-4a83-bad2-3d10cbd03dee";
constexpr char kProcessDelayUid[] = "9b62b476-38d0-45d5-8572-55a31091b392";
constexpr char kPendingRebootUid[] = "0ef5238c-0bb5-4bb9-9656-fbc467c70d47";
constexpr qint64 kStartSeconds = kStartMs / 1000;

class FakeHandler : public Corvanta::Conditions::ConditionHandler {
public:
    bool canTrigger = true;
    bool stateExists = true;
    bool recordMet = false;
    std::vector<std::string> calls;

    void EvaluateMaintenanceMode() override { calls.push_back("maintenance"); }
    void CheckAndGenerateMetOneIfNeeded(time_point now, const ConditionPtr& condition, ConditionMetList& met) override
    {
        calls.push_back("check " + condition->m_data.configUid());
        if (recordMet && FindConditionMet(met, condition, L"") == met.end())
            met.push_back(std::make_shared<ConditionMet>(now, *condition, L"prog"));
    }
    bool ShouldTriggerConditionMet(const ConditionMetPtr&) override { return canTrigger; }
    QJsonObject GenerateJobContent(time_point, const ConditionPtr& condition, const ConditionMetPtr& met) override
    {
        met->jobUid = "job-" + condition->m_data.configUid();
        return QJsonObject{{"jobUid", QString::fromStdString(met->jobUid)}, {"jobStatus", "TRIGGERED"}};
    }
    ConditionMetPtr RestoreConditionMetFromJob(const QJsonObject& job, const ConditionPtr& condition) override
    {
        calls.push_back("restore " + job.value("jobUid").toString().toStdString());
        return CreateConditionMetFromJob(job, L"prog", condition);
    }
    bool CheckStateExists(const ConditionPtr&) override { return stateExists; }
    void NotifyConditionEvaluationTickEnded(time_point) override { calls.push_back("end"); }
    bool IsHandledConditionType(const std::string&) const override { return true; }
    QString ProgramNameKey() const override { return "process_name"; }
};

QJsonObject serverJob(const char* uid, const char* status, const char* key, const char* type = "t")
{
    return QJsonObject{{"jobUid", uid},       {"jobStatus", status}, {"sourceConfigUid", key},
                       {"sourceUid", type},   {"jobType", "CONDITION"}, {"createTime", kStartSeconds},
                       {"message", "Name"}};
}

QByteArray reply(const QJsonArray& jobs, const char* resultCode = "SUCCESS")
{
    return QJsonDocument(QJsonObject{{"resultCode", resultCode}, {"updateTime", "1700000005"}, {"jobs", jobs}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

// ---- action sets -------------------------------------------------------------

TEST_F(AlertingPassTest, ActionSetGoesToTheScriptingWorker)
{
    RecordingScriptingWorker& scr = withScripting();
    const QJsonObject condition = parseObject(
        R"({"actions":[{"actionName":"A","x":1},{"actionName":"B"}],"scripts":[{"scriptId":"s"}]})");
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1700000010000LL, Qt::UTC);
    EXPECT_TRUE(worker().startActionSetIfNeeded(condition, start, "key-1"));
    ASSERT_EQ(scr.queued.size(), 1u);
    const QJsonObject job = scr.queued[0];
    EXPECT_EQ(job["jobType"], "CONDITION_ACTIONSET");
    EXPECT_EQ(job["jobStatus"], "START_REQUESTED");
    EXPECT_EQ(job["nodeId"].toInt(), 77);
    EXPECT_EQ(job["appUserId"].toInt(), 0);
    EXPECT_EQ(job["sourceUid"], "key-1");
    EXPECT_EQ(job["createTime"].toDouble(), 1700000010001.0); // a multiple of 10000 goes 1 ms later
    EXPECT_EQ(job["updateTime"].toDouble(), 1700000010001.0);
    EXPECT_EQ(job["message"], "Condition actions: A, B");
    EXPECT_EQ(compact(job["data"]), R"({"message":{"code":"agent_cond_actions","params":{"action_names":"A, B"}}})");
    EXPECT_EQ(compact(job["content"]),
              R"({"actions":[{"actionName":"A","x":1},{"actionName":"B"}],"actionsetScheduleUid":"key-1","scripts":[{"scriptId":"s"}]})");
    EXPECT_EQ(job["jobUid"].toString().size(), 36);

    EXPECT_FALSE(worker().startActionSetIfNeeded(parseObject(R"({"actions":[]})"), start, "key-2"));
    deliverQueued();
    EXPECT_EQ(scr.queued.size(), 1u);
}

TEST_F(AlertingPassTest, ActionSetWithoutScriptingWorkerIsNotStarted)
{
    const QJsonObject condition = parseObject(R"({"scripts":[{"scriptName":"S"}]})");
    EXPECT_FALSE(worker().startActionSetIfNeeded(condition, QDateTime(), "k"));
}

TEST_F(AlertingPassTest, TriggeredJobStartsTheActionSetAndMarksServerJobsForDrop)
{
    RecordingScriptingWorker& scr = withScripting();
    QJsonObject e = parseObject(R"({"enabled":true,"conditionUid":"t","conditionName":"C",
        "resetThreshold":600,"actions":[{"actionName":"Restart"}],"triggerInfo":[{"name":"C","custom":true}]})");
    e["start_ts"] = kStartMs;
    setEntries({{"k", e}});
    worker().setActiveServerJobs(QJsonArray{serverJob("s1", "OTHER", "k"), serverJob("s2", "OTHER", "other")});
    at(0);
    ASSERT_EQ(worker().triggerEqualsConditions().size(), 1);
    deliverQueued();
    ASSERT_EQ(scr.queued.size(), 1u);
    EXPECT_EQ(scr.queued[0]["createTime"].toDouble(), kStartMs);
    const QJsonArray active = worker().activeServerJobs();
    EXPECT_TRUE(active[0].toObject()["forceDrop"].toBool());
    EXPECT_FALSE(active[1].toObject().contains("forceDrop"));
}

// ---- force-drop step -------------------------------------------------------

TEST_F(AlertingPassTest, ForceDropResetsServerJobsByTheirRules)
{
    QJsonObject kept = parseObject(R"({"enabled":true,"conditionUid":"t","resetThreshold":3600})");
    QJsonObject noThreshold = parseObject(R"({"enabled":true,"conditionUid":"t"})");
    setEntries({{"kept", kept}, {"noThreshold", noThreshold}, {"reboot", kept}});
    QJsonObject forced = serverJob("forced", "TRIGGERED", "gone"); // forced and no longer configured
    forced["forceDrop"] = true;
    const QJsonObject young = serverJob("young", "TRIGGERED", "kept");
    worker().setActiveServerJobs(QJsonArray{forced, young, serverJob("nothr", "TRIGGERED", "noThreshold"),
                                            serverJob("reboot", "TRIGGERED", "reboot", kPendingRebootUid)});
    at(10000);
    QJsonArray jobs{QJsonObject{{"jobUid", "earlier"}}};
    worker().dropActiveServerJobs(jobs);
    std::vector<std::string> uids;
    for (const QJsonValue& job : jobs)
        uids.push_back(job.toObject()["jobUid"].toString().toStdString());
    EXPECT_EQ(uids, (std::vector<std::string>{"reboot", "nothr", "forced", "earlier"}));
    const QJsonObject dropped = jobs[2].toObject();
    EXPECT_EQ(dropped["jobStatus"], "RESET");
    EXPECT_EQ(dropped["jobResult"], "SUCCESS");
    EXPECT_EQ(dropped["updateTime"].toDouble(), kStartMs + 10000);
    EXPECT_EQ(dropped["createTime"].toDouble(), kStartSeconds); // as the server sent it
    EXPECT_EQ(compact(worker().activeServerJobs()), compact(QJsonArray{young}));

    // "createTime" is in seconds: the young job goes once its threshold has passed.
    at(3599 * 1000);
    jobs = QJsonArray();
    worker().dropActiveServerJobs(jobs);
    EXPECT_TRUE(jobs.isEmpty());
    at(3600 * 1000);
    worker().dropActiveServerJobs(jobs);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_TRUE(worker().activeServerJobs().isEmpty());
}

TEST_F(AlertingPassTest, AgedServerJobAlreadyReportedStaysSetAside)
{
    setEntries({{"k", parseObject(R"({"enabled":true})")}});
    const QJsonObject job = serverJob("j", "TRIGGERED", "k");
    worker().setActiveServerJobs(QJsonArray{job});
    at(5000);
    QJsonArray jobs;
    worker().dropActiveServerJobs(jobs);
    ASSERT_EQ(jobs.size(), 1);
    worker().setActiveServerJobs(QJsonArray{job});
    // The same tick time builds an equal job: it is already in the array.
    worker().dropActiveServerJobs(jobs);
    EXPECT_EQ(jobs.size(), 1);
    EXPECT_EQ(worker().activeServerJobs().size(), 1);
}

// ---- the server's condition-job list ---------------------------------------

TEST_F(AlertingPassTest, ServerJobsRestoreOpenAlertsAndManualResets)
{
    worker().applyConditionConfig(R"({"updateTime":"1","config":{
        "eq":{"enabled":true,"conditionUid":"t","conditionName":"Eq","resetThreshold":600},
        "idle":{"enabled":true,"conditionUid":"t","conditionName":"Idle"},
        "open":{"enabled":true,"conditionUid":"t","conditionName":"Open","triggerUids":[{"conditionMessageName":"N","jobUid":"known"}]},
        "waiting":{"enabled":true,"conditionUid":"t","conditionName":"Waiting","start_ts":5}}})");
    askForConditionJobs();
    worker().setActiveServerJobs(QJsonArray{serverJob("old", "TRIGGERED", "x")});

    QJsonObject eq = serverJob("eq-1", "TRIGGERED", "eq");
    eq["message"] = "Memory (95%) is equals threshold 90% from a to b (x) is greater than c";
    QJsonObject eqAgain = eq; // the same job in other letter case
    eqAgain["jobUid"] = "EQ-1";
    QJsonObject resetKnown = serverJob("known", "RESET", "open");
    QJsonObject resetUnknown = serverJob("unknown", "RESET", "open");
    resetUnknown["data"] = QJsonObject{{"resetReason", "X"}};
    const QJsonObject otherIdle = serverJob("other-idle", "COMPLETED", "idle");
    const QJsonObject otherWaiting = serverJob("other-waiting", "COMPLETED", "waiting");
    const QJsonObject unconfigured = serverJob("nowhere", "TRIGGERED", "nowhere");
    const QJsonArray list{eq, eqAgain, resetKnown, resetUnknown, resetKnown, otherIdle, otherWaiting, unconfigured,
                          QJsonValue(5)};
    worker().applyConditionJobsReply(reply(list));

    const QJsonObject config = worker().conditionsConfig()["config"].toObject();
    const QJsonObject eqEntry = config["eq"].toObject();
    // "equals" is one of the relation words: the name is the trigger's name.
    EXPECT_EQ(compact(eqEntry["triggerUids"]), R"([{"conditionMessageName":"Memory","jobUid":"eq-1"}])");
    EXPECT_EQ(eqEntry["reset_ts"].toDouble(), (kStartSeconds + 600) * 1000.0 + 1); // a multiple of 10000 is stored 1 ms later
    const QJsonObject openEntry = config["open"].toObject();
    EXPECT_EQ(compact(openEntry["manualResetUids"]), R"(["known","unknown"])");
    EXPECT_EQ(openEntry["resetReason"], "MANUAL"); // the last RESET job of the list carried none
    EXPECT_EQ(config["idle"].toObject(), parseObject(R"({"enabled":true,"conditionUid":"t","conditionName":"Idle"})"));

    std::vector<std::string> aside;
    for (const QJsonValue& job : worker().activeServerJobs())
        aside.push_back(job.toObject()["jobUid"].toString().toStdString() + ":" +
                        job.toObject()["jobResult"].toString().toStdString());
    EXPECT_EQ(aside, (std::vector<std::string>{"unknown:", "other-idle:SUCCESS", "nowhere:"}));
    EXPECT_EQ(worker().conditionJobsUpdateTime(), 1700000005);
    EXPECT_EQ(QDir(QString::fromStdString(data.path()) + "/jsoninput").entryList({"*.json"}).size(), 1);

    // A refused list changes nothing, not even the jobs set aside.
    const QJsonObject before = worker().conditionsConfig();
    worker().applyConditionJobsReply(reply(QJsonArray{serverJob("late", "RESET", "open")}, "FAILURE"));
    EXPECT_EQ(worker().conditionsConfig(), before);
    EXPECT_EQ(worker().activeServerJobs().size(), 3);
    EXPECT_EQ(worker().conditionJobsUpdateTime(), 1700000005);
}

// The copies of the server's lists in "jsoninput": the newest ones only,
// each near the size of what came; a list nested past what JSON is read to
// leaves neither a copy nor any change.
TEST_F(AlertingPassTest, JobListCopiesAreFewAndNearTheSizeOfTheAnswer)
{
    setEntries(QJsonObject{{"open", QJsonObject{{"enabled", true}, {"conditionUid", "t"}}}});
    askForConditionJobs();
    const auto copies = [&] {
        return QDir(QString::fromStdString(data.path()) + "/jsoninput")
            .entryInfoList({"ws.agent.job.condition_*.json"}, QDir::Files, QDir::Time);
    };
    const auto nested = [](int depth) {
        QByteArray text = R"({"resultCode":"SUCCESS","updateTime":"1700000009","jobs":[{"jobUid":"deep","data":)";
        return text + QByteArray(depth, '[') + QByteArray(depth, ']') + "}]}";
    };
    struct Case {
        const char* name;
        QByteArray body;
        bool copied;
        qint64 updateTime = 0; // not 0: the list is taken, with this time
    };
    // Past its first MiB the list is copied compact from its pieces.
    QByteArray long_ = R"({"resultCode":"SUCCESS","updateTime":"1700000010","jobs":[)" +
                       QJsonDocument(serverJob("b", "TRIGGERED", "open")).toJson(QJsonDocument::Compact);
    for (int i = 0; i < 600000; ++i)
        long_ += i % 3 ? ",0" : ",\"x\"";
    long_ += R"(,1.50,{"a":[1]}],"z":{"b":2}})";
    const std::vector<Case> cases = {
        {"an ordinary list", reply(QJsonArray{serverJob("a", "TRIGGERED", "open")}), true},
        {"a job nested 800 deep", nested(800), true},
        {"a list nested 1100 deep", nested(1100), false},
        {"no JSON", "<html>", false},
        {"no object", "[1,2]", true},
        {"a list past its first MiB", long_, true, 1700000010},
        {"a text that is no UTF-8", "{\"resultCode\":\"SUCCESS\",\"jobs\":[{\"jobUid\":\"b\xff\"}]}", false},
        {"a number past a double's range", R"({"resultCode":"SUCCESS","jobs":[{"jobUid":"c","n":1e999}]})", false},
    };
    qint64 second = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        at(++second * 1000);
        const int before = copies().size();
        const qint64 updateTime = worker().conditionJobsUpdateTime();
        worker().applyConditionJobsReply(c.body);
        const QFileInfoList now = copies();
        ASSERT_EQ(now.size(), before + (c.copied ? 1 : 0));
        if (c.copied) {
            EXPECT_LE(now.front().size(), 4 * c.body.size() + 4096);
            // The copy reads as the answer does.
            QFile copy(now.front().filePath());
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            EXPECT_EQ(QJsonDocument::fromJson(copy.readAll()), QJsonDocument::fromJson(c.body));
            if (c.updateTime != 0)
                EXPECT_EQ(worker().conditionJobsUpdateTime(), c.updateTime);
        } else
            EXPECT_EQ(worker().conditionJobsUpdateTime(), updateTime);
    }

    for (int i = 0; i < AlertingWorker::KeptJobListCopies + 5; ++i) {
        at(++second * 1000);
        worker().applyConditionJobsReply(reply(QJsonArray{serverJob("a", "TRIGGERED", "open")}));
    }
    const QFileInfoList kept = copies();
    ASSERT_EQ(kept.size(), AlertingWorker::KeptJobListCopies);
    // The newest are the ones kept.
    const QString newest = QDateTime::fromMSecsSinceEpoch(kStartMs + second * 1000).toString("ddMMyyyy_HH.mm.ss");
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const QFileInfo& f) { return f.fileName().contains(newest); }));
}

TEST_F(AlertingPassTest, ServerJobsOfDisabledAndDroppedConditions)
{
    auto handler = std::make_shared<FakeHandler>();
    worker().setConditionHandler(kProcessUid, handler);
    worker().applyConditionConfig(R"({"updateTime":"1","config":{
        "off":{"enabled":false,"conditionUid":"t","conditionName":"Off"},
        "proc":{"enabled":true,"conditionUid":"69a87e2e-9115-4a83-bad2-3d10cbd03dee","conditionName":"P",
                "resetThreshold":3600,"parameters":{"include":["sshd"],"state":"NOTEXIST"}},
        "procOff":{"enabled":false,"conditionUid":"69a87e2e-9115-4a83-bad2-3d10cbd03dee","conditionName":"Q",
                "resetThreshold":3600,"parameters":{"include":["cron"],"state":"NOTEXIST"}}}})");
    askForConditionJobs();
    QJsonObject proc = serverJob("p1", "TRIGGERED", "proc", kProcessUid);
    proc["updateTime"] = kStartSeconds;
    QJsonObject procOff = serverJob("p2", "TRIGGERED", "procOff", kProcessUid);
    procOff["updateTime"] = kStartSeconds;
    worker().applyConditionJobsReply(reply(QJsonArray{serverJob("d1", "TRIGGERED", "off"), proc, procOff,
                                                      serverJob("p3", "TRIGGERED", "left", kProcessUid)}));
    const QJsonArray resets = worker().jobsToReset();
    ASSERT_EQ(resets.size(), 2);
    const QJsonObject disabled = resets[0].toObject();
    EXPECT_EQ(disabled["jobUid"], "d1");
    EXPECT_EQ(disabled["jobStatus"], "RESET");
    EXPECT_EQ(disabled["jobResult"], "SUCCESS");
    EXPECT_EQ(disabled["createTime"].toDouble(), kStartSeconds * 1000.0 + 1);
    EXPECT_EQ(disabled["updateTime"].toDouble(), kStartMs + 1.0);
    EXPECT_EQ(disabled["message"], "Name");
    EXPECT_EQ(resets[1].toObject()["jobUid"], "p3"); // dropped from the policy
    EXPECT_FALSE(worker().conditionsConfig()["config"].toObject()["off"].toObject().contains("reset_ts"));

    // The process records come back from their jobs, the disabled one for reset.
    ConditionMetList& met = worker().conditionsMet();
    ASSERT_EQ(met.size(), 2u);
    EXPECT_EQ(met.front()->jobUid, "p1");
    EXPECT_TRUE(met.front()->triggered);
    EXPECT_FALSE(met.front()->resetRequested);
    EXPECT_EQ(met.back()->jobUid, "p2");
    EXPECT_TRUE(met.back()->resetRequested);

    // The server resets p1: its record is marked, no second record is made.
    worker().applyConditionJobsReply(reply(QJsonArray{serverJob("p1", "RESET", "proc", kProcessUid)}));
    ASSERT_EQ(met.size(), 2u);
    EXPECT_TRUE(met.front()->resetRequested);
    EXPECT_EQ(std::count(handler->calls.begin(), handler->calls.end(), "restore p1"), 1);
}

// ---- met-condition steps ---------------------------------------------------

TEST_F(AlertingPassTest, MetConditionsTriggerCloseAndReset)
{
    RecordingScriptingWorker& scr = withScripting();
    auto handler = std::make_shared<FakeHandler>();
    handler->recordMet = true;
    handler->canTrigger = false;
    worker().setConditionHandler(kProcessUid, handler);
    worker().applyConditionConfig(R"({"updateTime":"1","config":{
        "loop":{"enabled":true,"conditionUid":"69a87e2e-9115-4a83-bad2-3d10cbd03dee","conditionName":"Loop",
                "resetThreshold":86400,"resetIfNotPresentSeconds":60,"actions":[{"actionName":"Fix"}],
                "parameters":{"include":["sshd"],"state":"NOTEXIST"}}}})");
    at(0);
    QJsonArray jobs = worker().processConditions();
    EXPECT_TRUE(jobs.isEmpty());
    ConditionMetList& met = worker().conditionsMet();
    ASSERT_EQ(met.size(), 1u);
    EXPECT_FALSE(met.front()->triggered); // CanTrigger said no: asked again next tick

    handler->canTrigger = true;
    at(1000);
    jobs = worker().processConditions();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0].toObject()["jobUid"], "job-loop");
    EXPECT_TRUE(met.front()->triggered);
    deliverQueued();
    ASSERT_EQ(scr.queued.size(), 1u);
    EXPECT_EQ(scr.queued[0]["jobType"], "CONDITION_ACTIONSET");
    EXPECT_EQ(scr.queued[0]["nodeId"].toInt(), 0); // the node id is read by afterStart, not run here

    // The watched state is gone: the record closes only after more than 60 s.
    handler->stateExists = false;
    handler->recordMet = false;
    at(1000 + 60000);
    EXPECT_TRUE(worker().processConditions().isEmpty());
    EXPECT_FALSE(met.front()->resetRequested);
    at(1000 + 61000);
    jobs = worker().processConditions();
    ASSERT_EQ(jobs.size(), 1) << compact(jobs); // closed and reset in the same tick
    EXPECT_EQ(jobs[0].toObject()["jobStatus"], "RESET");
    EXPECT_EQ(jobs[0].toObject()["jobUid"], "job-loop");
    EXPECT_TRUE(met.empty());
}

TEST_F(AlertingPassTest, ResetRequestedForANeverTriggeredRecord)
{
    auto handler = std::make_shared<FakeHandler>();
    worker().setConditionHandler(kProcessUid, handler);
    worker().applyConditionConfig(R"({"updateTime":"1","config":{
        "p":{"enabled":true,"conditionUid":"69a87e2e-9115-4a83-bad2-3d10cbd03dee","conditionName":"P",
             "parameters":{"include":["sshd"],"state":"NOTEXIST"}}}})");
    const ConditionPtr condition = worker().conditions().front();
    auto record = std::make_shared<ConditionMet>(0, *condition, L"sshd");
    record->resetRequested = true;
    record->jobUid = "never";
    worker().conditionsMet().push_back(record);
    handler->canTrigger = false;
    at(0);
    const QJsonArray jobs = worker().processConditions();
    EXPECT_TRUE(worker().conditionsMet().empty());
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0].toObject()["jobUid"], "never");
    EXPECT_TRUE(worker().checkStateExists(condition));
    handler->stateExists = false;
    EXPECT_FALSE(worker().checkStateExists(condition));
    const auto unknown = std::make_shared<Corvanta::AgentLib::Condition>(
        "u", nlohmann::json{{"conditionUid", "44ee32f7-403a-4583-a821-6ab0c9453cdd"},
                            {"conditionName", "no handler here"},
                            {"enabled", true},
                            {"parameters", {{"include", {"x"}}, {"state", "EXIST"}}}});
    EXPECT_FALSE(worker().checkStateExists(unknown));
}

TEST_F(AlertingPassTest, UptimeDelayHoldsBackDelayedKinds)
{
    auto handler = std::make_shared<FakeHandler>();
    worker().setConditionHandler(kProcessUid, handler);
    worker().setConditionHandler(kProcessDelayUid, handler);
    worker().applyConditionConfig(R"({"updateTime":"1","config":{
        "a-delayed":{"enabled":true,"conditionUid":"9b62b476-38d0-45d5-8572-55a31091b392","conditionName":"A",
             "parameters":{"include":["x"],"state":"STARTED","alertingDelay":10}},
        "b-never":{"enabled":true,"conditionUid":"69a87e2e-9115-4a83-bad2-3d10cbd03dee","conditionName":"B",
             "parameters":{"include":["x"],"state":"EXIST","alertingDelay":10}},
        "c-off":{"enabled":false,"conditionUid":"69a87e2e-9115-4a83-bad2-3d10cbd03dee","conditionName":"C",
             "parameters":{"include":["x"],"state":"EXIST"}}}})");
    LogCapture log;
    at(3 * 60000);
    worker().checkUptimeDelay(std::chrono::system_clock::time_point());
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"check b-never", "end"}));
    EXPECT_TRUE(log.contains("System Uptime Delay of 10 minutes for condition 9b62b476-38d0-45d5-8572-55a31091b392, 7 minutes left"))
        << log.text();
    handler->calls.clear();
    at(10 * 60000);
    worker().checkUptimeDelay(std::chrono::system_clock::time_point());
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"check a-delayed", "check b-never", "end"}));
}

TEST_F(AlertingPassTest, MaintenanceModeOnlyTellsTheHandlers)
{
    bool maintenance = true;
    options.alertsDisabled = [&] { return maintenance; };
    auto handler = std::make_shared<FakeHandler>();
    worker().setConditionHandler(kProcessUid, handler);
    worker().setConditionHandler(kProcessDelayUid, handler);
    QJsonObject e = parseObject(R"({"enabled":true,"conditionUid":"t","conditionName":"C","triggerInfo":[{"name":"C"}]})");
    e["start_ts"] = kStartMs;
    setEntries({{"k", e}});
    at(0);
    EXPECT_TRUE(worker().processConditions().isEmpty());
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"maintenance", "maintenance"}));
    EXPECT_EQ(entry("k"), e);
}

TEST(ConditionMessageName, RelationWords)
{
    struct Case {
        const char* message;
        const char* name;
    };
    const Case cases[] = {
        {"CPU (95%) is greater than threshold 90%", "CPU"},
        {"Disk C: (5%) is less than threshold 10%", "Disk C:"},
        {"Mem (1) is equals threshold 1", "Mem"},
        {"Mem (1) is not equals threshold 2", "Mem"},
        {"Mem (1) is not equal to threshold 2", "Mem"},
        {"A (1) is greater than x (2) is less than y", "A"},
        {"A pending reboot has been detected.", "A pending reboot has been detected."},
        {"Odd (1) is about 2", "Odd (1) is about 2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Corvanta::Alerting::conditionMessageName(c.message).toStdString(), c.name) << c.message;
}
