#include "qt-svclib/policy/conditions/compoundconditions/script_result_condition_evaluator.h"

#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "base/clock.h"
#include "qt-svclib/policy/conditions/compoundconditions/i_condition_evaluation_host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Corvanta::Conditions;
using Corvanta::AgentLib::Condition;
using Corvanta::Alerting::ConditionOutput;
using Corvanta::Common::ManualClock;
using Corvanta::Common::ScopedClock;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The pool for compound scripts as the alerting worker shows it: a run
// starts after `startAfter` and is done after `doneAfter` (clock time).
class ScriptedHost final : public IConditionEvaluationHost {
public:
    explicit ScriptedHost(std::shared_ptr<ManualClock> c) : clock(std::move(c)), origin(clock->steadyNow()) {}

    bool checkStateExists(const ConditionPtr&) override { return false; }
    void AddCompoundConditionScriptsToRunner(const std::vector<ConditionPtr>& conditions) override
    {
        for (const auto& c : conditions)
            inPool.insert(c->m_data.configUid());
    }
    bool isCompoundScriptDone(const std::string& key) override
    {
        return !inPool.count(key) || (doneAfter && clock->steadyNow() - origin >= *doneAfter);
    }
    bool isCompoundScriptStarted(const std::string&) override
    {
        return startAfter && clock->steadyNow() - origin >= *startAfter;
    }
    void CheckCompoundConditionScriptResults(std::vector<ConditionOutput>& outputs, const std::string& key) override
    {
        if (!isCompoundScriptDone(key) || delivered)
            return;
        delivered = true;
        outputs.insert(outputs.end(), results.begin(), results.end());
    }
    void RemoveCompoundConditionScriptsFromRunner(const std::vector<ConditionPtr>& conditions) override
    {
        for (const auto& c : conditions)
            inPool.erase(c->m_data.configUid());
    }

    std::shared_ptr<ManualClock> clock;
    Corvanta::Common::Clock::SteadyTime origin;
    std::optional<std::chrono::milliseconds> startAfter;
    std::optional<std::chrono::milliseconds> doneAfter;
    std::vector<ConditionOutput> results;
    std::set<std::string> inPool;
    bool delivered = false;
};

ConditionOutput output(const std::string& key, const std::string& message, const std::string& text)
{
    ConditionOutput o;
    o.configUid = key;
    o.conditionUid = "second-" + message;
    o.message = message;
    o.localizedMessage.key = "agent_cond_script_result";
    o.localizedMessage.addParam("rc", "0");
    o.localizedMessage.addParam("output_message", text);
    return o;
}

std::shared_ptr<Condition> scriptSub(bool includeOutput)
{
    return std::make_shared<Condition>(
        "sub-1", json{{"conditionUid", "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d"},
                      {"conditionName", "sub"},
                      {"enabled", true},
                      {"parameters",
                       {{"script", {{"scriptId", "77"}, {"scriptName", "check disk"}}},
                        {"IncludeScriptOutput", includeOutput},
                        {"result", {{"code", 0}, {"condition", "EQ"}}},
                        {"output", {{"pattern", "x"}, {"location", "CONTAINS"}}}}}});
}

class ScriptSubCondition : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scoped{clock};
    ScriptedHost host{clock};

    ConditionEvaluationResult run(const std::shared_ptr<Condition>& c, ScriptWaitBudget* budget = nullptr)
    {
        return ScriptResultConditionEvaluator::evaluate(&host, *c->m_ScriptResultCondition, *c, budget);
    }
    std::chrono::milliseconds waited() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->steadyNow() - host.origin);
    }
};

} // namespace

TEST_F(ScriptSubCondition, NeverStartedGivesUpAfterTwoMinutes)
{
    const auto c = scriptSub(true);
    const auto result = run(c);
    EXPECT_FALSE(result.matched);
    EXPECT_GT(waited(), 120s);
    EXPECT_LE(waited(), 130s);
    EXPECT_TRUE(host.inPool.empty()); // removed again
}

TEST_F(ScriptSubCondition, StartedButNeverDoneGivesUpAfterFourMinutes)
{
    host.startAfter = 5s;
    const auto c = scriptSub(true);
    EXPECT_FALSE(run(c).matched);
    EXPECT_GE(waited(), 240s);
    EXPECT_LE(waited(), 250s);
    EXPECT_TRUE(host.inPool.empty());
}

TEST_F(ScriptSubCondition, OutputsTravelWithTheResult)
{
    const std::string multiByte = [] {
        std::string s;
        while (s.size() < 1500)
            s += "\xC3\xA9"; // two bytes each
        s += "x";            // 1501 bytes; byte 1000 starts a character
        return "a" + s;      // shift by one: byte 1000 is inside a character
    }();
    struct Case {
        const char* name;
        bool include;
        std::vector<ConditionOutput> results;
        bool matched;
        std::vector<std::string> texts;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"with output", true, {output("sub-1", "m1", "disk full")}, true, {"disk full"}, "m1"},
        {"empty output", true, {output("sub-1", "m1", "")}, true, {"No script output detected for \"check disk\""}, "m1"},
        {"output not asked for", false, {output("sub-1", "m1", "disk full")}, true, {}, "m1"},
        {"another condition's result", true, {output("other", "m1", "x")}, false, {}, ""},
        {"two results: the second's texts", true, {output("sub-1", "m1", "one"), output("sub-1", "m2", "two")}, true,
         {"one", "two"}, "m2"},
        {"long multi-byte output", true, {output("sub-1", "m1", multiByte)}, true,
         {multiByte.substr(0, 999) + "..."}, "m1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.delivered = false;
        host.startAfter = 0ms;
        host.doneAfter = 0ms;
        host.results = c.results;
        const auto result = run(scriptSub(c.include));
        EXPECT_EQ(result.matched, c.matched);
        EXPECT_EQ(result.message, c.message);
        std::vector<std::string> texts;
        for (const auto& o : result.scriptOutputs) {
            texts.push_back(o->outputMessage);
            EXPECT_EQ(o->scriptName, "check disk");
            EXPECT_EQ(o->conditionConfigUid, "sub-1");
        }
        EXPECT_EQ(texts, c.texts);
        EXPECT_TRUE(host.inPool.empty());
    }
}

TEST(ScriptOutputCut, MovesBackToACharacterBoundary)
{
    EXPECT_EQ(ScriptResultConditionEvaluator::cutOutput("abc", 3), "abc");
    EXPECT_EQ(ScriptResultConditionEvaluator::cutOutput("abcd", 3), "abc...");
    EXPECT_EQ(ScriptResultConditionEvaluator::cutOutput("ab\xC3\xA9", 3), "ab...");
    EXPECT_EQ(ScriptResultConditionEvaluator::cutOutput(std::string(1500, 'x'), 1000).size(), 1003u);
}

TEST_F(ScriptSubCondition, TwoScriptsShareOneBudget)
{
    host.startAfter = 1s; // started, never done
    ScriptWaitBudget budget;
    const auto first = scriptSub(false);
    EXPECT_FALSE(run(first, &budget).matched);
    const auto afterFirst = waited();
    EXPECT_FALSE(run(first, &budget).matched);
    // The second one has nothing left to wait for.
    EXPECT_LE(waited() - afterFirst, 10s);
    EXPECT_LE(waited(), 260s);
}
