#include "agentlib/conditions/condition_status.h"

#include "agentlib/core/action_output.h"
#include "agentlib/core/awptree.h"
#include "agentlib/core/job.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/scripting/action.h"
#include "agentlib/scripting/actionset_schedule.h"
#include "logging/tracer.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

using namespace Corvanta::AgentLib;
using namespace Corvanta::AgentLib::AsyncConditionScripts;
using Corvanta::AgentLib::Core::ActionOutput;
using Corvanta::Test::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

class NoExecutor final : public platform_process_executor {
public:
    guard_ptr start(const Scripting::Action&, Core::ActionOutput&, const std::string&) override { return nullptr; }
    bool collect_result(const char*&, Core::ActionOutput&, const std::string&, std::int64_t) override { return false; }
    void wait(const char*&, terminate_process_guard&, std::int64_t, const std::function<void()>&,
              const std::string&) override
    {
    }
};

json scriptParameters(json extra = json::object())
{
    json p = {{"script", {{"scriptId", "77"}, {"scriptName", "chk"}}},
              {"result", {{"code", 0}, {"condition", "EQ"}}},
              {"output", {{"pattern", "ok"}, {"location", "CONTAINS"}}},
              {"notification", {{"notificationError", true}, {"notificationValue", "EQ"}, {"notificationErrorCode", 9}}}};
    for (auto& [k, v] : extra.items())
        p[k] = v;
    return p;
}

std::shared_ptr<Condition> scriptCondition(json parameters = scriptParameters(), json header = json::object(),
                                           const std::string& type = SCRIPT_STATUS_CONDITION_UID,
                                           const std::string& key = "cfg-1")
{
    json doc = {{"conditionUid", type}, {"conditionName", "name"}, {"enabled", true}, {"parameters", parameters}};
    for (auto& [k, v] : header.items())
        doc[k] = v;
    return std::make_shared<Condition>(key, doc);
}

void addRemediation(Condition& condition)
{
    condition.m_data.actionSet->actions.emplace_back(json{{"scriptId", "5"}}, Scripting::CONDITION_ACTION);
}

std::string thrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

executor_ptr executor() { return std::make_shared<NoExecutor>(); }

} // namespace

TEST(ConditionStatus, ConstructorRefusesWhatItCannotRun)
{
    EXPECT_EQ(thrownText([] { condition_status::create(nullptr, executor()); }),
              "AsyncConditionScripts::condition_status needs condition of type SCRIPT_STATUS_CONDITION");
    EXPECT_EQ(thrownText([] {
                  condition_status::create(scriptCondition(json::object(), {}, "b979707b-b370-40bc-b3bf-d498953ed8a2"),
                                           executor());
              }),
              "AsyncConditionScripts::condition_status needs condition of type SCRIPT_STATUS_CONDITION");
    const auto noParameters = std::make_shared<Condition>(
        "k", json{{"conditionUid", SCRIPT_STATUS_CONDITION_UID}, {"conditionName", "n"}, {"enabled", true}});
    EXPECT_EQ(thrownText([&] { condition_status::create(noParameters, executor()); }),
              "AsyncConditionScripts::condition_status needs parameters of SCRIPT_STATUS_CONDITION");
    EXPECT_EQ(thrownText([] { condition_status::create(scriptCondition(), nullptr); }),
              "AsyncConditionScripts::condition_status needs script_executor");

    std::string upper = SCRIPT_STATUS_CONDITION_UID;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto status = condition_status::create(scriptCondition(scriptParameters(), {}, upper), executor());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state.load(), NOT_TRIGGERED);
    ASSERT_TRUE(status->action);
    EXPECT_EQ(status->action->script.scriptId, "77");
    EXPECT_TRUE(status->action->isConditionAction);
}

TEST(ScriptResultConditionAction, BuildsParametersAndVariables)
{
    struct Case {
        const char* name;
        std::function<void(ScriptResultCondition::ConditionInfo&)> set;
        std::string scriptParam;
        bool hasScriptParam;
        std::string runAs;
        std::vector<std::wstring> variables;
    };
    const std::vector<Case> cases = {
        {"all texts empty", [](auto&) {}, "", false, "system", {}},
        {"custom arguments win", [](auto& i) { i.custom = "-c 1"; i.preset = "-p"; i.parameters = R"({"scriptParam":"x"})"; },
         "-c 1", true, "system", {}},
        {"preset arguments", [](auto& i) { i.preset = "-p 2"; i.parameters = R"({"scriptParam":"x","runAs":"bob"})"; },
         "-p 2", true, "system", {}},
        {"parameter text", [](auto& i) { i.parameters = R"({"scriptParam":"a b"})"; }, "a b", true, "system", {}},
        {"parameter array joined, non-strings skipped, runAs taken",
         [](auto& i) { i.parameters = R"({"scriptParam":["one",2,null,"two"],"runAs":"cred-7"})"; }, "one two", true,
         "cred-7", {}},
        {"variables array",
         [](auto& i) {
             i.scriptVariables =
                 R"({"scriptVariables":[{"calculatedName":"A","value":"1","type":"TEXT"},{"calculatedName":"B","value":"2","type":"SECURE"}]})";
         },
         "", false, "system", {L"A", L"B"}},
        {"a single variable object",
         [](auto& i) { i.scriptVariables = R"({"scriptVariables":{"calculatedName":"C","value":"3","type":"TEXT"}})"; },
         "", false, "system", {L"C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto condition = scriptCondition();
        c.set(*condition->m_ScriptResultCondition->info);
        const auto action = ScriptResultCondition::buildAction(*condition);
        EXPECT_EQ(action->script.scriptId, "77");
        EXPECT_EQ(action->parameter("runAs"), c.runAs);
        EXPECT_EQ(action->parameterIndex.count("scriptParam") == 1, c.hasScriptParam);
        EXPECT_EQ(action->parameter("scriptParam"), c.scriptParam);
        EXPECT_EQ(action->script.scriptParam, c.scriptParam);
        std::vector<std::wstring> names;
        for (const auto& [name, variable] : action->script.variables) {
            if (name != L"VEMRA_SECURE_CHAIN_TOKEN")
                names.push_back(name);
        }
        EXPECT_EQ(names, c.variables);
    }

    // Bad texts make the status constructor fail with the JSON library's error.
    for (const std::string& bad : {std::string("{not json"), std::string("[1,2]")}) {
        const auto condition = scriptCondition();
        condition->m_ScriptResultCondition->info->scriptVariables = bad;
        EXPECT_THROW(condition_status::create(condition, executor()), nlohmann::json::exception) << bad;
    }
    const auto badParameters = scriptCondition();
    badParameters->m_ScriptResultCondition->info->parameters = "{";
    EXPECT_THROW(condition_status::create(badParameters, executor()), nlohmann::json::exception);
}

TEST(ConditionStatus, FeaturesSelectTheHandlers)
{
    struct Case {
        const char* name;
        bool closedLoop;
        bool remediation;
        bool waitsResetAfterTrigger;
        bool waitsRemediationAfterTrigger;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"closed loop, no action set", true, false, false, false,
         " becomes dormant at fatal error (script not found or can't run); does not wait for remediation action "
         "(ACTIONSET is empty); is closed-loop condition( does not wait for reset, evaluation continuies; at reset, "
         "enforce NOT_TRIGGERED;);"},
        {"closed loop with action set", true, true, false, true,
         " becomes dormant at fatal error (script not found or can't run); once triggered suspends evaluation until "
         "remediation completed (ACTIONSET is not empty); is closed-loop condition( does not wait for reset, "
         "evaluation continuies; at reset, enforce NOT_TRIGGERED;);"},
        {"not closed loop, no action set", false, false, true, false,
         " becomes dormant at fatal error (script not found or can't run); does not wait for remediation action "
         "(ACTIONSET is empty); is not-closed-loop condition( once triggered suspends evaluation until reset; at "
         "reset, when MATCH, becomes TRIGGERED and starts remediation action;);"},
        {"not closed loop with action set", false, true, true, true,
         " becomes dormant at fatal error (script not found or can't run); once triggered suspends evaluation until "
         "remediation completed (ACTIONSET is not empty); is not-closed-loop condition( once triggered suspends "
         "evaluation until reset; at reset, when MATCH, becomes TRIGGERED and starts remediation action;);"},
    };
    const Core::Job job(VR_TRACER("test"), "job-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto condition = scriptCondition(scriptParameters(), {{"resetIfNotPresentSeconds", c.closedLoop ? 30 : 0}});
        if (c.remediation)
            addRemediation(*condition);
        const auto status = condition_status::create(condition, executor());
        EXPECT_EQ(status->features(), c.text);

        status->on_triggered("[label]");
        EXPECT_EQ(status->m_wait_reset.load(), c.waitsResetAfterTrigger);
        EXPECT_EQ(status->m_wait_remediation.load(), c.waitsRemediationAfterTrigger);

        ASSERT_EQ(static_cast<bool>(status->remediation_handler), c.remediation);
        if (c.remediation) {
            (*status->remediation_handler)(job);
            EXPECT_FALSE(status->m_wait_remediation.load());
        }
        ASSERT_TRUE(status->reset_handler);
        status->state = TRIGGERED;
        (*status->reset_handler)(job);
        EXPECT_EQ(status->state.load(), NOT_TRIGGERED);
        EXPECT_TRUE(status->m_force_not_triggered.load());
        // Only the not-closed-loop reset ends the wait for the reset.
        EXPECT_FALSE(status->m_wait_reset.load());
    }
    // The closed-loop reset leaves a wait for the reset alone (it never sets one).
    const auto closed = condition_status::create(scriptCondition(scriptParameters(), {{"resetIfNotPresentSeconds", 5}}),
                                                 executor());
    closed->m_wait_reset = true;
    (*closed->reset_handler)(job);
    EXPECT_TRUE(closed->m_wait_reset.load());
}

namespace {

std::shared_ptr<ActionOutput> finishedRun(const TempDir& dir, int exitCode, const std::string& text, int status = 4,
                                          int result = 1)
{
    auto output = std::make_shared<ActionOutput>();
    output->status = status;
    output->result = result;
    output->exitCode = exitCode;
    output->actionName = "chk action";
    static int n = 0;
    output->outputFileName = dir.write("out" + std::to_string(++n) + ".txt", text);
    return output;
}

} // namespace

TEST(ScriptResultConditionMatch, Table)
{
    TempDir dir;
    const auto condition = scriptCondition();
    const auto& info = *condition->m_ScriptResultCondition->info;
    struct Case {
        const char* name;
        std::shared_ptr<ActionOutput> output;
        int expected;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {"not completed", finishedRun(dir, 0, "ok", 2, 0), 2, ""},
        {"completed with failure", finishedRun(dir, 0, "ok", 4, 2), 2, ""},
        {"error notification", finishedRun(dir, 9, "ok"), 0, "result code 9 match error notification 9 EQ"},
        {"exit code not qualified", finishedRun(dir, 3, "ok"), 2, ""},
        {"pattern matches", finishedRun(dir, 0, "all is ok here\n"), 1, "ok"},
        {"pattern does not match", finishedRun(dir, 0, "all is fine\n"), 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string fragment;
        EXPECT_EQ(ScriptResultCondition::matches(info, *c.output, fragment), c.expected);
        if (!c.fragment.empty()) {
            EXPECT_THAT(fragment, HasSubstr(c.fragment));
        }
    }
}

TEST(ConditionStatus, TransitionsAreRecordedOnceAndFailuresEveryTime)
{
    TempDir dir;
    const auto condition = scriptCondition(scriptParameters(), {{"displayName", "Disk check"}});
    addRemediation(*condition);
    const auto status = condition_status::create(condition, executor());
    status->action->script.name = "chk";
    int last = NOT_MATCHED;
    std::string fragment;

    // A match triggers once.
    const auto first = finishedRun(dir, 0, "ok\n");
    EXPECT_STREQ(status->evaluate(first, last, "[l]", fragment), "not_matched->matched, triggered");
    EXPECT_EQ(status->state.load(), TRIGGERED);
    EXPECT_TRUE(status->m_wait_remediation.load()); // on_triggered ran
    EXPECT_EQ(status->evaluate(finishedRun(dir, 0, "ok\n"), last, "[l]", fragment), nullptr);
    EXPECT_EQ(status->m_matched.load(), 2u);

    ASSERT_EQ(status->m_actionOutput[TRIGGERED].size(), 1u);
    const ActionOutput& recorded = *status->m_actionOutput[TRIGGERED][0];
    EXPECT_EQ(recorded.message.key, "agent_cond_script_result");
    EXPECT_EQ(recorded.outputMsg, "result code 0 is EQ 0 and pattern match to \"ok\"");
    const std::vector<LocalizedMessage::Param> expected = {{"conditionConfigUid", "cfg-1"},
                                                           {"condition_name", "Disk check"},
                                                           {"script_name", "chk"},
                                                           {"action_name", "chk action"},
                                                           {"rc", "0"},
                                                           {"output_message", "ok"},
                                                           {"condition_status", "triggered"}};
    EXPECT_EQ(recorded.message.params, expected);
    EXPECT_EQ(recorded.remediationHandler, status->remediation_handler);
    EXPECT_EQ(recorded.resetHandler, status->reset_handler);

    // No match releases once.
    EXPECT_STREQ(status->evaluate(finishedRun(dir, 0, "nothing\n"), last, "[l]", fragment),
                 "matched->not_matched, reset");
    EXPECT_EQ(status->evaluate(finishedRun(dir, 0, "nothing\n"), last, "[l]", fragment), nullptr);
    ASSERT_EQ(status->m_actionOutput[NOT_TRIGGERED].size(), 1u);
    EXPECT_EQ(status->m_actionOutput[NOT_TRIGGERED][0]->message.params.back(),
              LocalizedMessage::Param("condition_status", "released (no longer triggered)"));

    // Every failing evaluation is recorded.
    EXPECT_STREQ(status->evaluate(finishedRun(dir, 9, "x\n"), last, "[l]", fragment), "error notification matched");
    EXPECT_STREQ(status->evaluate(finishedRun(dir, 9, "x\n"), last, "[l]", fragment), "error notification matched");
    EXPECT_EQ(status->state.load(), EVALUATION_FAILURE);
    ASSERT_EQ(status->m_actionOutput[EVALUATION_FAILURE].size(), 2u);
    EXPECT_EQ(status->m_actionOutput[EVALUATION_FAILURE][0]->message.key, "agent_cond_script_error2");
    EXPECT_EQ(last, NOT_MATCHED); // a failure keeps the last result

    // A forced failure skips the matcher: a matching run still fails, last result kept.
    status->m_force_evaluation_failure = true;
    EXPECT_STREQ(status->evaluate(finishedRun(dir, 0, "ok\n"), last, "[l]", fragment), "error notification matched");
    EXPECT_FALSE(status->m_force_evaluation_failure.load());
    EXPECT_EQ(status->m_matched.load(), 2u);
    EXPECT_EQ(last, NOT_MATCHED);
    EXPECT_EQ(status->m_actionOutput[EVALUATION_FAILURE].size(), 3u);

    // From EVALUATION_FAILURE with last result 2 a match triggers again.
    EXPECT_STREQ(status->evaluate(finishedRun(dir, 0, "ok\n"), last, "[l]", fragment), "not_matched->matched, triggered");
    EXPECT_EQ(status->results[TRIGGERED].load(), 2u);
    EXPECT_EQ(status->results[NOT_TRIGGERED].load(), 1u);
    EXPECT_EQ(status->results[EVALUATION_FAILURE].load(), 3u);

    const auto taken = status->take_outputs();
    EXPECT_EQ(taken[TRIGGERED].size(), 2u);
    EXPECT_EQ(taken[EVALUATION_FAILURE].size(), 3u);
    for (const auto& queue : status->m_actionOutput)
        EXPECT_TRUE(queue.empty());
}

TEST(ConditionStatus, QueueOfOneStateHoldsAtMostOneHundred)
{
    const auto status = condition_status::create(scriptCondition(), executor());
    std::vector<std::shared_ptr<ActionOutput>> outputs;
    std::lock_guard<std::mutex> lock(status->mutex);
    for (int i = 0; i < 101; ++i) {
        outputs.push_back(std::make_shared<ActionOutput>());
        status->on_result(EVALUATION_FAILURE, outputs.back());
    }
    ASSERT_EQ(status->m_actionOutput[EVALUATION_FAILURE].size(), 100u);
    EXPECT_EQ(status->m_actionOutput[EVALUATION_FAILURE].front(), outputs.front());
    EXPECT_EQ(status->m_actionOutput[EVALUATION_FAILURE].back(), outputs[99]);
    EXPECT_EQ(status->results[EVALUATION_FAILURE].load(), 101u);
    // Another state's queue is not affected.
    status->on_result(TRIGGERED, std::make_shared<ActionOutput>());
    EXPECT_EQ(status->m_actionOutput[TRIGGERED].size(), 1u);
}

TEST(ConditionStatus, KeyEncodesTheScriptAndReplacesBlanks)
{
    const auto condition = scriptCondition(scriptParameters(), {}, SCRIPT_STATUS_CONDITION_UID, "my cond");
    Scripting::Action action(json{{"scriptId", "77"}}, Scripting::CONDITION_ACTION);
    action.script.code = "echo hi";
    EXPECT_EQ(condition_status::key(&action, *condition),
              std::string(SCRIPT_STATUS_CONDITION_UID) + "@my_cond@ZWNobyBoaQ==@EQ@9");
    EXPECT_EQ(condition_status::key(nullptr, *condition), std::string(SCRIPT_STATUS_CONDITION_UID) + "@my_cond@@EQ@9");
    // An action without a script identity encodes nothing.
    Scripting::Action noScript(json{{"scriptId", "../x"}}, Scripting::CONDITION_ACTION);
    noScript.script.code = "echo hi";
    EXPECT_EQ(condition_status::key(&noScript, *condition), std::string(SCRIPT_STATUS_CONDITION_UID) + "@my_cond@@EQ@9");
}

TEST(ConditionStatus, LateHandlersOfADroppedStatusDoNothing)
{
    const auto condition = scriptCondition();
    addRemediation(*condition);
    auto status = condition_status::create(condition, executor());
    const auto reset = status->reset_handler;
    const auto remediation = status->remediation_handler;
    const auto onTriggered = status->on_triggered;
    const std::weak_ptr<condition_status> weak = status;
    status.reset(); // the pool dropped the condition
    ASSERT_TRUE(weak.expired()); // the handlers do not keep it alive
    const Core::Job job(VR_TRACER("test"), "late");
    EXPECT_NO_THROW((*reset)(job));
    EXPECT_NO_THROW((*remediation)(job));
    EXPECT_NO_THROW(onTriggered("[late]"));
    EXPECT_TRUE(weak.expired());
}
