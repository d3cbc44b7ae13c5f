// The alerting worker's side of script-result conditions: pending jobs on a
// manual clock with statuses handed in as the pool hands them, evaluation
// failures and their daily silence, the compound-condition script runner and
// one worker whose real pool runs a shell script.

#include "alerting_pass_fixture.h"

#include "agentlib/conditions/runner_pool.h"
#include "agentlib/core/action_output.h"
#include "agentlib/core/awptree.h"
#include "agentlib/core/job.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/scripting/action.h"
#include "agentlib/scripting/script.h"
#include "logging/vr_logger.h"
#include "support/log_capture.h"

#include <QNetworkRequest>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

using namespace Corvanta::Test;
using namespace Corvanta::AgentLib::AsyncConditionScripts;
using Corvanta::AgentLib::Condition;
using Corvanta::AgentLib::Core::ActionOutput;
using Corvanta::AgentLib::Core::Job;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kStartSeconds = kStartMs / 1000;

class VerboseScope {
public:
    VerboseScope() : old_(AgentLogger::instance().verbose()) { AgentLogger::instance().setVerbose(true); }
    ~VerboseScope() { AgentLogger::instance().setVerbose(old_); }

private:
    bool old_;
};

// An HTTP worker that keeps every request with its body and retry count.
class RecordingNet : public INetWorker {
public:
    struct Request {
        QString path;
        QByteArray payload;
        int retries;
        NetJobCallback callback;
    };
    std::vector<Request> requests;

    int Iservice(const Corvanta::Common::Monitoring::Tracer&, HttpMethod, QObject*, QByteArray payload,
                 const QString& path, NetJobCallback callback, NetRequestSetup setup, qint64, NetStopCallback) override
    {
        QNetworkRequest request;
        if (setup)
            setup(request);
        requests.push_back({path, payload, request.attribute(NetRequestAttribute::Retries).toInt(), std::move(callback)});
        return static_cast<int>(requests.size());
    }
    bool isLoggedOn() override { return true; }

    // The server takes every job batch posted so far.
    void takeJobBatches()
    {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].path != "/ws/agent/submit/job" || !requests[i].callback)
                continue;
            auto job = std::make_shared<NetJob>(static_cast<int>(i) + 1, POST, nullptr, requests[i].payload, QDateTime(),
                                                false);
            job->success = true;
            job->httpCode = 200;
            auto callback = std::move(requests[i].callback);
            requests[i].callback = nullptr;
            callback(job);
        }
    }

    // The activities posted since `from`, each as its one activity object.
    std::vector<QJsonObject> activities(std::size_t from = 0) const
    {
        std::vector<QJsonObject> out;
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].path != "/ws/agent/submit/activity")
                continue;
            const QJsonObject body = QJsonDocument::fromJson(requests[i].payload).object();
            out.push_back(body.value("nodes").toArray().at(0).toObject().value("activities").toArray().at(0).toObject());
        }
        return out;
    }
    // The CONDITION jobs submitted since `from`.
    std::vector<QJsonObject> jobs(std::size_t from = 0) const
    {
        std::vector<QJsonObject> out;
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].path != "/ws/agent/submit/job")
                continue;
            const QJsonObject body = QJsonDocument::fromJson(requests[i].payload).object();
            for (const auto& job : body.value("nodes").toArray().at(0).toObject().value("jobs").toArray())
                out.push_back(job.toObject());
        }
        return out;
    }
};

// Never runs anything: the statuses of these tests get their results by hand.
class IdleExecutor : public platform_process_executor {
public:
    guard_ptr start(const Corvanta::AgentLib::Scripting::Action&, ActionOutput&, const std::string&) override
    {
        throw std::runtime_error("not in these tests");
    }
    bool collect_result(const char*&, ActionOutput&, const std::string&, std::int64_t) override { return false; }
    void wait(const char*&, terminate_process_guard&, std::int64_t, const std::function<void()>&,
              const std::string&) override
    {
    }
};

json conditionDocument(const std::string& name, json changes = json::object())
{
    json doc = {{"conditionUid", SCRIPT_STATUS_CONDITION_UID},
                {"conditionName", name},
                {"enabled", true},
                {"resetThreshold", 3600},
                {"parameters",
                 {{"script", {{"scriptId", "77"}, {"scriptName", "probe"}}},
                  {"result", {{"code", 0}, {"condition", "EQ"}}},
                  {"output", {{"pattern", "ok"}, {"location", "CONTAINS"}}}}}};
    for (auto& [k, v] : changes.items())
        doc[k] = v;
    return doc;
}

std::shared_ptr<Condition> scriptCondition(const std::string& key, json changes = json::object())
{
    return std::make_shared<Condition>(key, conditionDocument(key, std::move(changes)));
}

std::shared_ptr<ActionOutput> output(const std::string& message, std::int64_t startTime = kStartSeconds,
                                     const std::string& jobUid = "")
{
    auto out = std::make_shared<ActionOutput>(startTime, jobUid);
    out->outputMsg = message;
    out->actionName = "probe";
    out->message.key = "agent_cond_script_result";
    out->message.addParam("output_message", message);
    return out;
}

class ScriptConditionsTest : public AlertingPassTest {
protected:
    ScriptConditionsTest() { options.net = recorder; }

    // A status as the pool keeps it, with counting handlers.
    std::shared_ptr<condition_status> status(const std::shared_ptr<Condition>& condition)
    {
        auto s = condition_status::create(condition, std::make_shared<IdleExecutor>());
        s->reset_handler = std::make_shared<std::function<void(const Job&)>>([this](const Job&) { ++resets; });
        s->remediation_handler =
            std::make_shared<std::function<void(const Job&)>>([this](const Job&) { ++remediations; });
        return s;
    }
    void trigger(const condition_status& s, std::vector<std::shared_ptr<ActionOutput>> outputs)
    {
        worker().onScriptConditionTriggered(s, outputs);
        EXPECT_TRUE(outputs.empty());
    }
    // The CONDITION jobs of one processing step.
    std::vector<QJsonObject> process()
    {
        std::vector<QJsonObject> out;
        for (const auto& job : worker().processConditions())
            out.push_back(job.toObject());
        return out;
    }
    void atSeconds(qint64 seconds) { at(seconds * 1000); }

    std::shared_ptr<RecordingNet> recorder = std::make_shared<RecordingNet>();
    LogCapture logReady;
    VerboseScope verbose;
    int resets = 0;
    int remediations = 0;
};

} // namespace

// ---- pending jobs ------------------------------------------------------------

TEST_F(ScriptConditionsTest, AZeroThresholdJobIsMadeAndResetInOneTick)
{
    auto s = status(scriptCondition("c0", {{"resetThreshold", 0}}));
    trigger(*s, {output("a", kStartSeconds, "run-1")});
    const auto jobs = process();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].value("jobUid").toString(), "run-1");
    EXPECT_EQ(jobs[0].value("jobStatus").toString(), "RESET");
    EXPECT_EQ(jobs[0].value("jobResult").toString(), "SUCCESS");
    EXPECT_EQ(jobs[0].value("jobType").toString(), "CONDITION");
    EXPECT_EQ(jobs[0].value("sourceConfigUid").toString(), "c0");
    EXPECT_EQ(jobs[0].value("sourceUid").toString(), SCRIPT_STATUS_CONDITION_UID);
    EXPECT_EQ(jobs[0].value("sourceIdentifier").toString().toStdString(),
              condition_status::key(s->action.get(), *s->condition));
    EXPECT_EQ(jobs[0].value("message").toString(), "; a");
    EXPECT_EQ(resets, 1);
    EXPECT_TRUE(worker().jobsPendingReset().empty());
    EXPECT_TRUE(process().empty());
}

TEST_F(ScriptConditionsTest, AJobWaitsForItsThresholdAndARetriggerUpdatesIt)
{
    auto s = status(scriptCondition("c1"));
    trigger(*s, {output("a")});
    auto jobs = process();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].value("jobStatus").toString(), "TRIGGERED");
    EXPECT_EQ(jobs[0].value("jobResult").toString(), "");
    EXPECT_EQ(jobs[0].value("createTime").toVariant().toLongLong(), kStartSeconds);
    EXPECT_TRUE(process().empty()); // reported once

    // A new trigger half-way: the same job, reported again, created when it was.
    atSeconds(1800);
    trigger(*s, {output("b")});
    jobs = process();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].value("message").toString(), "; a; b");
    EXPECT_EQ(jobs[0].value("createTime").toVariant().toLongLong(), kStartSeconds);
    EXPECT_EQ(worker().jobsPendingReset().size(), 1u);

    atSeconds(3599);
    EXPECT_TRUE(process().empty());
    EXPECT_EQ(resets, 0);
    atSeconds(3600);
    jobs = process();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].value("jobStatus").toString(), "RESET");
    EXPECT_EQ(jobs[0].value("jobResult").toString(), "SUCCESS");
    EXPECT_EQ(resets, 1);
    EXPECT_TRUE(worker().jobsPendingReset().empty());
    EXPECT_TRUE(process().empty());
    EXPECT_EQ(resets, 1);
}

TEST_F(ScriptConditionsTest, TwoOutputsInOneCallbackMakeOneJob)
{
    auto s = status(scriptCondition("c2"));
    trigger(*s, {output("a"), nullptr, output("b")});
    const auto jobs = process();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].value("message").toString(), "; a; b");
    ASSERT_EQ(worker().jobsPendingReset().size(), 1u);
    EXPECT_EQ(worker().jobsPendingReset().front()->resetHandlers.size(), 1u);
}

TEST_F(ScriptConditionsTest, AClosedLoopJobExpiresAtTheResetOutputsStartPlusItsSeconds)
{
    auto s = status(scriptCondition("loop", {{"resetIfNotPresentSeconds", 300}}));
    trigger(*s, {output("a")});
    ASSERT_EQ(process().size(), 1u);
    const auto job = worker().jobsPendingReset().front();
    EXPECT_EQ(job->resetDeadline, (kStartSeconds + 31536000) * 1000000000LL);

    // A reset result of a run that started at +100 s; an earlier deadline
    // from a later result does not move it back.
    std::vector<std::shared_ptr<ActionOutput>> resetOutputs{nullptr, output("gone", kStartSeconds + 100)};
    worker().onScriptConditionReset(*s, resetOutputs);
    EXPECT_EQ(job->resetDeadline, (kStartSeconds + 400) * 1000000000LL);
    std::vector<std::shared_ptr<ActionOutput>> later{output("gone", kStartSeconds + 200)};
    worker().onScriptConditionReset(*s, later);
    EXPECT_EQ(job->resetDeadline, (kStartSeconds + 400) * 1000000000LL);

    atSeconds(399);
    EXPECT_TRUE(process().empty());
    atSeconds(400);
    const auto jobs = process();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].value("jobStatus").toString(), "RESET");

    // Not closed-loop: a reset result changes nothing.
    auto open = status(scriptCondition("open"));
    trigger(*open, {output("a")});
    const auto openJob = worker().jobsPendingReset().back();
    const auto deadline = openJob->resetDeadline;
    std::vector<std::shared_ptr<ActionOutput>> openReset{output("gone", kStartSeconds)};
    worker().onScriptConditionReset(*open, openReset);
    EXPECT_EQ(openJob->resetDeadline, deadline);
}

TEST_F(ScriptConditionsTest, AnActionSetThatNeverCompletesIsReleasedAfterADay)
{
    withScripting();
    auto condition = scriptCondition("act", {{"resetThreshold", 200000}});
    setEntries(QJsonObject{{"act", parseObject(R"({"conditionUid":"6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d",
        "conditionName":"act","enabled":true,"actions":[{"actionUid":"x"}],"scripts":[],
        "actionsetScheduleUid":"as-1"})")}});
    auto s = status(condition);
    trigger(*s, {output("a")});
    deliverQueued();
    EXPECT_EQ(scripting->queued.size(), 1u);
    ASSERT_EQ(worker().jobsPendingActionSet().size(), 1u);
    const auto job = worker().jobsPendingActionSet().front();
    EXPECT_EQ(job, worker().jobsPendingReset().front());
    EXPECT_EQ(job->remediationCompletedHandlers.size(), 1u);

    atSeconds(86400);
    process();
    EXPECT_EQ(worker().jobsPendingActionSet().size(), 1u);
    EXPECT_EQ(remediations, 0);
    atSeconds(86401);
    process();
    EXPECT_TRUE(worker().jobsPendingActionSet().empty());
    EXPECT_EQ(remediations, 1);
    EXPECT_TRUE(job->remediationCompletedHandlers.empty());
    // Still waiting for its reset.
    ASSERT_EQ(worker().jobsPendingReset().size(), 1u);
    EXPECT_EQ(worker().jobsPendingReset().front()->getStatus(), "TRIGGERED");
}

TEST_F(ScriptConditionsTest, AJobFoundOnlyAmongActionSetsIsPutBack)
{
    auto s = status(scriptCondition("back"));
    trigger(*s, {output("a")});
    process();
    const auto job = worker().jobsPendingReset().front();
    // As after its reset was reported while its action set still ran.
    worker().jobsPendingReset().clear();
    worker().jobsPendingActionSet().push_back(job);
    trigger(*s, {output("b")});
    ASSERT_EQ(worker().jobsPendingReset().size(), 1u);
    EXPECT_EQ(worker().jobsPendingReset().front(), job);
    EXPECT_EQ(job->message, "; a; b");
    EXPECT_TRUE(job->pendingSubmit);
}

TEST_F(ScriptConditionsTest, ServerJobsOfScriptConditions)
{
    worker().makeScriptConditionPools(nullptr, data.path());
    worker().reconcileConditions_src({scriptCondition("known", {{"resetThreshold", 600}})});
    const auto pool = worker().scriptResultPool();
    ASSERT_TRUE(pool && pool->find("known"));

    // No local job: one is added from the server's, not sent again.
    const QJsonObject serverJob{{"jobUid", "srv-1"},          {"jobType", "CONDITION"},
                                {"jobStatus", "TRIGGERED"},   {"sourceUid", SCRIPT_STATUS_CONDITION_UID},
                                {"sourceConfigUid", "known"}, {"sourceIdentifier", "id-1"},
                                {"createTime", kStartSeconds}, {"message", "; from server"}};
    EXPECT_TRUE(worker().updateScriptConditionJobFromServer(serverJob));
    ASSERT_EQ(worker().jobsPendingReset().size(), 1u);
    const auto job = worker().jobsPendingReset().front();
    EXPECT_EQ(job->getUid(), "srv-1");
    EXPECT_FALSE(job->pendingSubmit);
    EXPECT_EQ(job->getStatus(), "TRIGGERED");
    EXPECT_EQ(job->resetDeadline, (kStartSeconds + 600) * 1000000000LL);
    EXPECT_EQ(job->resetHandlers.size(), 1u); // the status's, for its resumption
    EXPECT_TRUE(process().empty());

    // The same job reset on the server: matched by its uid.
    QJsonObject reset = serverJob;
    reset.insert("jobStatus", "RESET");
    worker().updateScriptConditionJobFromServer(reset);
    EXPECT_EQ(worker().jobsPendingReset().size(), 1u);
    EXPECT_EQ(job->getStatus(), "RESET");
    const auto jobs = process();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].value("jobResult").toString(), "SUCCESS");

    // A condition the policy does not hold.
    QJsonObject unknown = serverJob;
    unknown.insert("jobUid", "srv-2");
    unknown.insert("sourceConfigUid", "gone");
    worker().updateScriptConditionJobFromServer(unknown);
    ASSERT_EQ(worker().jobsPendingReset().size(), 1u);
    const auto orphan = worker().jobsPendingReset().front();
    EXPECT_EQ(orphan->getStatus(), "RESET");
    EXPECT_EQ(orphan->message, "; from server; condition is not found in the policy");
    EXPECT_TRUE(orphan->resetHandlers.empty());
}

TEST_F(ScriptConditionsTest, TheServerListRoutesScriptJobsToThePool)
{
    worker().makeScriptConditionPools(nullptr, data.path());
    worker().reconcileConditions_src({scriptCondition("known")});
    EXPECT_TRUE(worker().applyServerJob(QJsonObject{{"jobUid", "srv-9"},
                                                    {"jobStatus", "TRIGGERED"},
                                                    {"sourceUid", SCRIPT_STATUS_CONDITION_UID},
                                                    {"sourceConfigUid", "known"},
                                                    {"createTime", kStartSeconds}}));
    EXPECT_EQ(worker().jobsPendingReset().size(), 1u);
}

TEST_F(ScriptConditionsTest, AConditionLeavingThePolicyResetsItsPendingJobs)
{
    worker().makeScriptConditionPools(nullptr, data.path());
    const auto stays = scriptCondition("stays");
    const auto leaves = scriptCondition("leaves");
    worker().reconcileConditions_src({stays, leaves});
    auto leaving = worker().scriptResultPool()->find("leaves");
    trigger(*status(leaves), {output("a")});
    trigger(*status(stays), {output("b")});
    process();
    const auto job = worker().jobsPendingReset().front();
    worker().jobsPendingActionSet().push_back(job);

    worker().reconcileConditions_src({stays});
    EXPECT_EQ(job->getStatus(), "RESET");
    EXPECT_EQ(job->getResult(), "SUCCESS");
    EXPECT_EQ(job->message, "condition was removed from policy");
    EXPECT_TRUE(job->resetHandlers.empty());
    EXPECT_TRUE(worker().jobsPendingActionSet().empty());
    const auto jobs = process();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].value("sourceConfigUid").toString(), "leaves");
    EXPECT_EQ(jobs[0].value("jobStatus").toString(), "RESET");
    EXPECT_EQ(resets, 0); // handlers dropped, not called
    EXPECT_EQ(worker().jobsPendingReset().size(), 1u);
    EXPECT_EQ(worker().jobsPendingReset().front()->sourceConfigUid, "stays");
}

// ---- evaluation failures -------------------------------------------------------

TEST_F(ScriptConditionsTest, EvaluationFailuresAreReportedOnceADay)
{
    worker().makeNotificationSilencers();
    auto s = status(scriptCondition("fails"));
    const auto fail = [&](std::vector<std::shared_ptr<ActionOutput>> outputs) {
        worker().reportEvaluationFailure(*s, outputs, "EVALUATION_FAILURE");
        EXPECT_TRUE(outputs.empty());
    };
    fail({output("first"), output("second")});
    auto activities = recorder->activities();
    ASSERT_EQ(activities.size(), 2u);
    EXPECT_EQ(activities[0].value("message").toString(), "first");
    EXPECT_EQ(activities[1].value("message").toString(), "second");
    EXPECT_EQ(activities[0].value("activityType").toString(), "CONDITION");
    EXPECT_EQ(activities[0].value("severity").toString(), "INFORMATION");
    EXPECT_EQ(activities[0].value("activityStatus").toString(), "EVALUATION_FAILURE");
    EXPECT_EQ(activities[0].value("internal").toString(), "false");
    EXPECT_EQ(compact(activities[0].value("data")),
              R"({"message":{"code":"agent_cond_script_result","params":{"output_message":"first"}}})");
    EXPECT_EQ(recorder->requests[0].retries, 10);

    LogCapture log;
    atSeconds(3600);
    fail({output("again")});
    atSeconds(7200);
    fail({output("and again")});
    EXPECT_EQ(recorder->activities().size(), 2u);
    EXPECT_THAT(log.text(), HasSubstr("EVALUATION_FAILURE suppressed for condition fails"));

    // The silence is kept in the settings: a new worker keeps it.
    worker_.reset();
    worker().makeNotificationSilencers();
    atSeconds(80000);
    fail({output("after restart")});
    EXPECT_EQ(recorder->activities().size(), 2u);

    // Another condition is not affected; the first is reported again after a day.
    auto other = status(scriptCondition("other"));
    std::vector<std::shared_ptr<ActionOutput>> otherOutputs{output("other")};
    worker().reportEvaluationFailure(*other, otherOutputs, "EVALUATION_FAILURE");
    EXPECT_EQ(recorder->activities().size(), 3u);
    atSeconds(86400);
    fail({output("next day")});
    activities = recorder->activities(0);
    ASSERT_EQ(activities.size(), 4u);
    EXPECT_EQ(activities[3].value("message").toString(), "next day");

    // The settings key is the digest of the status key.
    const std::string key = AlertingWorker::silencerKey(condition_status::key(s->action.get(), *s->condition));
    EXPECT_EQ(key.size(), 64u);
    EXPECT_FALSE(Settings::instance()->get(SettingsType::Agent, QString::fromStdString(key)).toString().isEmpty());
}

TEST_F(ScriptConditionsTest, DormantConditionsAreReportedOnceWithTheirOwnText)
{
    worker().makeScriptConditionPools(nullptr, data.path());
    worker().reconcileConditions_src({scriptCondition("ended", {{"displayName", "Ended check"}}),
                                      scriptCondition("nofetch")});
    const auto pool = worker().scriptResultPool();
    const auto ended = pool->find("ended");
    ended->action->script.scriptUid = "uid-77";
    ended->action->script.name = "probe.sh";
    ended->state = TERMINATED;
    ended->m_dormant = true;
    const auto nofetch = pool->find("nofetch");
    nofetch->action->script.scriptUid.clear(); // its action names no whole script
    nofetch->m_dormant = true;
    worker().checkConditionsConfigForJobs_src();

    const auto activities = recorder->activities();
    ASSERT_EQ(activities.size(), 2u);
    const QString terminated = "Script has terminated unexpectedly. Please check script configuration. Script will "
                               "not run again until script is reconfigured.";
    const QString retrying =
        "Error retrieving script from server. Will attempt to run the script at the next expected interval.";
    EXPECT_EQ(activities[0].value("message").toString(), terminated);
    EXPECT_EQ(compact(activities[0].value("data").toObject().value("message").toObject().value("params")),
              compact(QJsonObject{{"conditionConfigUid", "ended"},
                                  {"output_message", terminated},
                                  {"condition_name", "Ended check"},
                                  {"script_name", "probe.sh"}}));
    EXPECT_EQ(activities[0].value("data").toObject().value("message").toObject().value("code").toString(),
              "agent_cond_script_error");
    EXPECT_EQ(activities[1].value("message").toString(), retrying);
    EXPECT_EQ(activities[1].value("data").toObject().value("message").toObject().value("params").toObject().value(
                  "script_name").toString(),
              "unknown script name");
    EXPECT_EQ(activities[1].value("activityStatus").toString(), "EVALUATION_FAILURE");

    worker().checkConditionsConfigForJobs_src();
    EXPECT_EQ(recorder->activities().size(), 2u);
}

// ---- compound-condition script runner -----------------------------------------------

TEST_F(ScriptConditionsTest, WithoutAPoolTheEvaluatorDoesNotWait)
{
    const std::vector<IConditionEvaluationHost::ConditionPtr> list{scriptCondition("s1")};
    worker().AddCompoundConditionScriptsToRunner(list);
    worker().RemoveCompoundConditionScriptsFromRunner(list);
    EXPECT_TRUE(worker().isConditionScriptCompleted("s1"));
    EXPECT_FALSE(worker().isConditionScriptStarted("s1"));
    std::vector<Corvanta::Alerting::ConditionOutput> outputs;
    EXPECT_FALSE(worker().compoundScriptPass(outputs, "s1"));
    EXPECT_TRUE(outputs.empty());
}

TEST_F(ScriptConditionsTest, CompoundResultsReachTheirOwnSubcondition)
{
    worker().makeScriptConditionPools(nullptr, data.path());
    const auto s1 = scriptCondition("s1", {{"displayName", "First"}});
    const auto s2 = scriptCondition("s2");
    worker().AddCompoundConditionScriptsToRunner({s1, s2});
    const auto pool = worker().compoundScriptPool();
    ASSERT_EQ(pool->size(), 2u);
    EXPECT_FALSE(worker().isConditionScriptStarted("s1"));
    EXPECT_FALSE(worker().isConditionScriptCompleted("s1"));
    EXPECT_TRUE(worker().isConditionScriptCompleted("never-added"));
    EXPECT_FALSE(worker().isConditionScriptStarted("never-added"));

    // Both ran and matched, as the pool's threads leave it.
    for (const char* key : {"s1", "s2"}) {
        const auto status = pool->find(key);
        status->m_running = true;
        status->m_runs = 1;
        status->m_completed = 1;
        auto result = output(std::string("out-") + key);
        if (std::string(key) == "s2")
            result->actionName.clear();
        std::lock_guard<std::mutex> lock(status->mutex);
        status->m_actionOutput[TRIGGERED].push_back(result);
    }
    EXPECT_TRUE(worker().isConditionScriptStarted("s1"));
    EXPECT_TRUE(worker().isConditionScriptCompleted("s1"));

    LogCapture log;
    std::vector<Corvanta::Alerting::ConditionOutput> first;
    EXPECT_TRUE(worker().compoundScriptPass(first, "s1"));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].configUid, "s1");
    EXPECT_EQ(first[0].conditionUid, SCRIPT_STATUS_CONDITION_UID);
    EXPECT_EQ(first[0].message, "First");
    ASSERT_EQ(first[0].localizedMessage.params.size(), 1u);
    EXPECT_EQ(first[0].localizedMessage.params[0].second, "out-s1");

    // s2's result was handed over in that pass; it comes with s2's own.
    std::vector<Corvanta::Alerting::ConditionOutput> second;
    worker().CheckCompoundConditionScriptResults(second, "s2");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].configUid, "s2");
    EXPECT_EQ(second[0].message, "s2"); // neither display name nor action name
    EXPECT_THAT(log.text(), HasSubstr("The condition s2 doesn't have a displayName nor action with the script name"));
    std::vector<Corvanta::Alerting::ConditionOutput> none;
    worker().compoundScriptPass(none, "s2");
    EXPECT_TRUE(none.empty());

    // Adding a key again replaces its status; removing drops it.
    const auto before = pool->find("s1");
    worker().AddCompoundConditionScriptsToRunner({s1});
    ASSERT_TRUE(pool->find("s1"));
    EXPECT_NE(pool->find("s1"), before);
    EXPECT_TRUE(before->m_stop.load());
    worker().RemoveCompoundConditionScriptsFromRunner({s1, s2});
    EXPECT_EQ(pool->size(), 0u);
}

// ---- a real pool ---------------------------------------------------------------------

TEST_F(ScriptConditionsTest, ARealScriptTriggersAndIsResetAfterItsThreshold)
{
    const QByteArray config = QByteArray(R"({"updateTime":"1","config":{"sr":)") +
                              QByteArray::fromStdString(conditionDocument("sr", {{"resetThreshold", 60}}).dump()) +
                              "}}";
    worker().makeScriptConditionPools(nullptr, data.path());
    worker().scriptResultPool()->fetchScript = [](const std::string& id, const std::string&) {
        Corvanta::AgentLib::Scripting::Script script;
        script.scriptId = id;
        script.code = "echo ok\n";
        script.language = "sh";
        script.name = "probe";
        return script;
    };
    worker().applyConditionConfig(config);
    ASSERT_TRUE(worker().scriptResultPool()->find("sr"));
    worker().tick(); // asks for the server's condition jobs
    runner_pool::thread_counter() = 0; // no stagger

    std::vector<QJsonObject> submitted;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (submitted.empty() && std::chrono::steady_clock::now() < end) {
        worker().tick();
        submitted = recorder->jobs();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].value("jobStatus").toString(), "TRIGGERED");
    EXPECT_EQ(submitted[0].value("sourceConfigUid").toString(), "sr");
    EXPECT_THAT(submitted[0].value("message").toString().toStdString(), ::testing::StartsWith("; result code 0 "));
    const auto status = worker().scriptResultPool()->find("sr");
    EXPECT_TRUE(status->m_wait_reset.load());
    // Taken: the reset does not wait behind it.
    recorder->takeJobBatches();

    const std::size_t sent = recorder->requests.size();
    atSeconds(59);
    worker().tick();
    EXPECT_TRUE(recorder->jobs(sent).empty());
    atSeconds(60);
    LogCapture log;
    VerboseScope verbose;
    worker().tick();
    const auto reset = recorder->jobs(sent);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].value("jobStatus").toString(), "RESET");
    EXPECT_EQ(reset[0].value("jobResult").toString(), "SUCCESS");
    EXPECT_EQ(reset[0].value("jobUid"), submitted[0].value("jobUid"));
    // The evaluation goes on: the reset handler released the condition's
    // thread (which may already have run the script again and be waiting
    // for the next reset, so its flag is not looked at here).
    EXPECT_THAT(log.text(), HasSubstr("resume evaluation script after reset Job"));
}

TEST_F(ScriptConditionsTest, HeldCompoundResultsGoWithANewEvaluation)
{
    worker().makeScriptConditionPools(nullptr, data.path());
    const auto s1 = scriptCondition("s1");
    const auto s2 = scriptCondition("s2");
    worker().AddCompoundConditionScriptsToRunner({s1, s2});
    const auto status = worker().compoundScriptPool()->find("s2");
    status->m_running = true;
    {
        std::lock_guard<std::mutex> lock(status->mutex);
        status->m_actionOutput[TRIGGERED].push_back(output("old"));
    }
    std::vector<Corvanta::Alerting::ConditionOutput> outputs;
    worker().compoundScriptPass(outputs, "s1");
    EXPECT_TRUE(outputs.empty()); // s2's result is held for s2

    // s1 alone is configured next (which sweeps s2), then s2 is evaluated
    // anew: the held result is from before.
    worker().AddCompoundConditionScriptsToRunner({s1});
    EXPECT_FALSE(worker().compoundScriptPool()->find("s2"));
    worker().AddCompoundConditionScriptsToRunner({s2});
    worker().compoundScriptPass(outputs, "s2");
    EXPECT_TRUE(outputs.empty());
}
