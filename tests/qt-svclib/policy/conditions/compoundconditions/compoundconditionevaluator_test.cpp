#include "qt-svclib/policy/conditions/compoundconditions/compoundconditionevaluator.h"

#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "base/clock.h"
#include "qt-svclib/policy/conditions/program_state_condition_handler.h"
#include "qt-svclib/policy/conditions/compoundconditions/i_condition_evaluation_host.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Corvanta::Conditions;
using Corvanta::AgentLib::Condition;
using Corvanta::Test::LogCapture;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

constexpr char kCompound[] = "2633d2a1-49c5-4a82-bfce-30d626bf9bb3";
constexpr char kProcess[] = "44ee32f7-403a-4583-a821-6ab0c9453cdd";
constexpr char kDaemon[] = "43149a01-8f9f-4ffe-a652-12328002ef15";
constexpr char kSoftware[] = "e3745938-a9c2-472c-a5a5-afa229624120";
constexpr char kScript[] = "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d";
constexpr char kEventLog[] = "b979707b-b370-40bc-b3bf-d498953ed8a2";

// State checks answer per sub-condition key; script sub-conditions are done
// at once and report a triggered result when listed.
class FakeHost final : public IConditionEvaluationHost {
public:
    std::map<std::string, bool> states;
    std::set<std::string> scriptMatches;
    std::vector<std::string> stateCalls;
    int scriptRuns = 0;

    bool checkStateExists(const ConditionPtr& c) override
    {
        stateCalls.push_back(c->m_data.configUid());
        return states[c->m_data.configUid()];
    }
    void AddCompoundConditionScriptsToRunner(const std::vector<ConditionPtr>&) override { ++scriptRuns; }
    bool isCompoundScriptDone(const std::string&) override { return true; }
    bool isCompoundScriptStarted(const std::string&) override { return true; }
    void CheckCompoundConditionScriptResults(std::vector<Corvanta::Alerting::ConditionOutput>& outputs,
                                             const std::string& key) override
    {
        if (!scriptMatches.count(key) || !outputs.empty())
            return;
        Corvanta::Alerting::ConditionOutput o;
        o.configUid = key;
        o.conditionUid = "c-" + key;
        o.message = "script " + key;
        o.localizedMessage.key = "agent_cond_script_result";
        o.localizedMessage.addParam("output_message", "out of " + key);
        outputs.push_back(o);
    }
    void RemoveCompoundConditionScriptsFromRunner(const std::vector<ConditionPtr>&) override {}
};

json process(const std::string& state = "STARTED") { return {{"conditionUid", kProcess}, {"conditionName", "proc"}, {"enabled", true}, {"parameters", {{"include", {"nginx"}}, {"state", state}}}}; }
json daemon() { return {{"conditionUid", kDaemon}, {"conditionName", "daemon"}, {"enabled", true}, {"parameters", {{"include", {"ssh"}}, {"state", "STARTED"}}}}; }
json software() { return {{"conditionUid", kSoftware}, {"conditionName", "sw"}, {"enabled", true}, {"parameters", {{"include", {"bash"}}, {"match", "ALL"}}}}; }
json script()
{
    return {{"conditionUid", kScript},
            {"conditionName", "script"},
            {"enabled", true},
            {"parameters",
             {{"script", {{"scriptId", "77"}, {"scriptName", "probe"}}},
              {"IncludeScriptOutput", true},
              {"result", {{"code", 0}, {"condition", "EQ"}}},
              {"output", {{"pattern", "x"}, {"location", "CONTAINS"}}}}}};
}

std::shared_ptr<Condition> compound(const std::string& match, json subs, const std::string& type = kCompound)
{
    return std::make_shared<Condition>(
        "cmp", json{{"conditionUid", type},
                    {"conditionName", "Compound"},
                    {"displayName", "Shown name"},
                    {"enabled", true},
                    {"parameters", {{"match", match}, {"conditions", subs}}}});
}

struct Evaluation {
    FakeHost host;
    CompoundEvaluationContext context;
    Evaluation()
    {
        context.host = &host;
        context.monitoring.softwareNames = [] { return std::optional<std::vector<std::string>>({"bash"}); };
    }
    ConditionEvaluationResult run(const std::shared_ptr<Condition>& c)
    {
        return CompoundConditionEvaluator::evaluate(*c->m_CompoundCondition, context);
    }
};

} // namespace

TEST(CompoundCondition, AnyRuleWithAMatchingProcessNeverRunsTheScript)
{
    Evaluation s;
    s.host.states["p"] = true;
    s.host.scriptMatches.insert("s");
    const auto c = compound("ANY", {{{"s", script()}}, {{"p", process()}}});
    const auto result = s.run(c);
    EXPECT_TRUE(result.matched);
    EXPECT_EQ(s.host.scriptRuns, 0);
    EXPECT_TRUE(result.scriptOutputs.empty());
    EXPECT_EQ(result.message, "Compound condition was matched: Shown name");
    EXPECT_EQ(result.conditionName, "Shown name");
    EXPECT_EQ(result.localizedMessage.key, "agent_compound_condition_matched");
}

TEST(CompoundCondition, AllRuleWithAFailingDaemonEvaluatesTheOtherStateChecksOnly)
{
    Evaluation s;
    s.host.states["d"] = false;
    s.host.states["p"] = true;
    s.host.scriptMatches.insert("s");
    auto c = compound("all", {{{"d", daemon()}}, {{"s", script()}}, {{"p", process()}}}); // "all" in lower case
    c->m_CompoundCondition->evaluationTime = 1234;
    const auto result = s.run(c);
    EXPECT_FALSE(result.matched);
    EXPECT_EQ(s.host.stateCalls, (std::vector<std::string>{"d", "p"}));
    EXPECT_EQ(s.host.scriptRuns, 0); // list B is not evaluated
    EXPECT_TRUE(result.message.empty());
    // The compound's evaluation time reached the state sub-conditions.
    for (const auto& sub : c->m_data.conditions) {
        if (auto* change = GetStateChangeCondition(*sub)) {
            EXPECT_EQ(change->evaluationTime, 1234);
        }
    }
}

TEST(CompoundCondition, AllRuleCarriesScriptOutputsAndNestedOnes)
{
    Evaluation s;
    s.host.scriptMatches = {"s", "inner-s"};
    const json nested = {{"conditionUid", kCompound},
                         {"conditionName", "nested"},
                         {"enabled", true},
                         {"parameters", {{"match", "ANY"}, {"conditions", {{{"inner-s", script()}}}}}}};
    const auto c = compound("ALL", {{{"sw", software()}}, {{"s", script()}}, {{"n", nested}}});
    const auto result = s.run(c);
    ASSERT_TRUE(result.matched);
    ASSERT_EQ(result.scriptOutputs.size(), 2u);
    EXPECT_EQ(result.scriptOutputs[0]->outputMessage, "out of s");
    EXPECT_EQ(result.scriptOutputs[1]->outputMessage, "out of inner-s");
    EXPECT_EQ(s.host.scriptRuns, 2);
}

TEST(CompoundCondition, EdgeCases)
{
    {
        Evaluation s;
        EXPECT_FALSE(s.run(compound("ALL", json::array())).matched); // empty list
        EXPECT_FALSE(s.run(compound("ANY", json::array())).matched);
    }
    {
        Evaluation s;
        LogCapture log;
        const json eventLog = {{"conditionUid", kEventLog}, {"conditionName", "ev"}, {"enabled", true}};
        EXPECT_FALSE(s.run(compound("ANY", {{{"e", eventLog}}})).matched);
        EXPECT_THAT(log.text(), HasSubstr(std::string("Unknown condition ") + kEventLog));
    }
    {
        // Upper-case type UIDs, both the compound's and the sub-condition's.
        Evaluation s;
        s.host.states["p"] = true;
        json upperProcess = process();
        upperProcess["conditionUid"] = "44EE32F7-403A-4583-A821-6AB0C9453CDD";
        const auto c = compound("ALL", {{{"p", upperProcess}}}, "2633D2A1-49C5-4A82-BFCE-30D626BF9BB3");
        ASSERT_TRUE(c->m_CompoundCondition);
        EXPECT_TRUE(s.run(c).matched);
    }
    {
        // Without the alerting worker, state checks are not matched.
        Evaluation s;
        s.context.host = nullptr;
        EXPECT_FALSE(s.run(compound("ANY", {{{"p", process()}}})).matched);
    }
    {
        // The name rule: no display name gives the condition name.
        Evaluation s;
        s.host.states["p"] = true;
        auto c = compound("ANY", {{{"p", process()}}});
        c->m_data.displayName.clear();
        LogCapture log;
        EXPECT_EQ(s.run(c).message, "Compound condition was matched: Compound");
        EXPECT_THAT(log.text(), HasSubstr("Evaluating Compound Condition Name: Compound Uid: cmp"));
        EXPECT_THAT(log.text(), HasSubstr("Evaluation Result For Compound Condition Name: Compound Uid: cmp : true"));
    }
}
