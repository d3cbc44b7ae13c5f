#include "qt-svclib/policy/conditions/compoundconditions/subcondition_checks.h"

#include "agentlib/core/awptree.h"
#include "agentlib/core/job.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "base/clock.h"
#include "qt-svclib/policy/conditions/program_state_condition_handler.h"
#include "qt-svclib/policy/conditions/compoundconditions/i_condition_evaluation_host.h"
#include "support/scoped_tz.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Corvanta::Conditions;
using Corvanta::AgentLib::Condition;
using Corvanta::AgentLib::ConditionData;
using Corvanta::AgentLib::CustomFieldsCondition;
using nlohmann::json;

namespace {

class FakeHost final : public IConditionEvaluationHost {
public:
    bool answer = true;
    std::vector<std::string> asked;
    bool checkStateExists(const ConditionPtr& condition) override
    {
        asked.push_back(condition->m_data.configUid());
        return answer;
    }
    void AddCompoundConditionScriptsToRunner(const std::vector<ConditionPtr>&) override {}
    bool isCompoundScriptDone(const std::string&) override { return true; }
    bool isCompoundScriptStarted(const std::string&) override { return false; }
    void CheckCompoundConditionScriptResults(std::vector<Corvanta::Alerting::ConditionOutput>&,
                                             const std::string&) override
    {
    }
    void RemoveCompoundConditionScriptsFromRunner(const std::vector<ConditionPtr>&) override {}
};

std::shared_ptr<Condition> stateCondition(const std::string& type, const std::string& state,
                                          std::vector<std::string> names)
{
    return std::make_shared<Condition>(
        "sub", json{{"conditionUid", type},
                    {"conditionName", "sub"},
                    {"enabled", true},
                    {"parameters", {{"include", names}, {"state", state}}}});
}

std::vector<LocalizedMessage::Param> params(std::initializer_list<LocalizedMessage::Param> list) { return list; }

} // namespace

TEST(ProcessSubCondition, Texts)
{
    FakeHost host;
    struct Case {
        const char* state;
        const char* word;
    };
    for (const Case& c : {Case{"STARTED", "running"}, Case{"STOPPED", "not running"}}) {
        SCOPED_TRACE(c.state);
        const auto condition = stateCondition("44ee32f7-403a-4583-a821-6ab0c9453cdd", c.state, {"nginx", "php-fpm"});
        const auto result =
            StateChangeConditionEvaluator::evaluate(&host, *GetStateChangeCondition(*condition), condition);
        EXPECT_TRUE(result.matched);
        EXPECT_EQ(result.message, std::string("The following processes are ") + c.word + " : nginx, php-fpm");
        EXPECT_EQ(result.localizedMessage.key, "agent_process_state");
        EXPECT_EQ(result.localizedMessage.params, params({{"state", c.word}, {"process_name", "nginx, php-fpm"}}));
        EXPECT_TRUE(result.conditionName.empty());
    }
    host.answer = false;
    const auto condition = stateCondition("9b62b476-38d0-45d5-8572-55a31091b392", "STARTED", {"nginx"});
    const auto result = StateChangeConditionEvaluator::evaluate(&host, *GetStateChangeCondition(*condition), condition);
    EXPECT_FALSE(result.matched);
    EXPECT_TRUE(result.message.empty());
    // No alerting worker: not matched.
    EXPECT_FALSE(StateChangeConditionEvaluator::evaluate(nullptr, *GetStateChangeCondition(*condition), condition).matched);
}

TEST(DaemonSubCondition, TextsAtAFixedTime)
{
    Corvanta::Test::ScopedTz tz("UTC");
    Corvanta::Common::ScopedClock clock(std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1714571110))));
    FakeHost host;
    struct Case {
        const char* state;
        std::vector<std::string> names;
        const char* key;
        const char* message;
        const char* word;
    };
    const std::vector<Case> cases = {
        {"NOTEXIST", {"cups"}, "agent_cond_daemon_status_exists", "System Daemon: 'cups' does not exist at '2024-05-01T13:45:10'",
         "does not exist"},
        {"EXIST", {"cups", "ssh"}, "agent_cond_daemon_status_exists", "System Daemon: 'cups, ssh' exists at '2024-05-01T13:45:10'",
         "exists"},
        {"DISABLED", {"cups"}, "agent_cond_daemon_status", "System Daemon: 'cups' is stopped at '2024-05-01T13:45:10'",
         "stopped"},
        {"STARTED", {"a%2"}, "agent_cond_daemon_status", "System Daemon: 'a%2' is running at '2024-05-01T13:45:10'",
         "running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const auto condition = stateCondition("43149a01-8f9f-4ffe-a652-12328002ef15", c.state, c.names);
        const auto result =
            StateChangeConditionEvaluator::evaluate(&host, *GetStateChangeCondition(*condition), condition);
        ASSERT_TRUE(result.matched);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.localizedMessage.key, c.key);
        ASSERT_EQ(result.localizedMessage.params.size(), 3u);
        EXPECT_EQ(result.localizedMessage.params[0], LocalizedMessage::Param("daemon_state", c.word));
        EXPECT_EQ(result.localizedMessage.params[2], LocalizedMessage::Param("daemon_state_time", "2024-05-01T13:45:10"));
    }
}

TEST(StateChangeSubCondition, TypesWithoutACheckNeverMatch)
{
    FakeHost host;
    for (const char* type : {"69a87e2e-9115-4a83-bad2-3d10cbd03dee", "347443f1-c019-423c-8ab0-2f8ece3908d6"}) {
        const auto condition = stateCondition(type, "STARTED", {"x"});
        const auto* change = GetStateChangeCondition(*condition);
        ASSERT_TRUE(change) << type;
        EXPECT_FALSE(StateChangeConditionEvaluator::evaluate(&host, *change, condition).matched);
    }
    EXPECT_TRUE(host.asked.empty());
    // Upper-case type UIDs route like lower-case ones.
    const auto upper = stateCondition("44EE32F7-403A-4583-A821-6AB0C9453CDD", "STARTED", {"x"});
    EXPECT_TRUE(StateChangeConditionEvaluator::evaluate(&host, *GetStateChangeCondition(*upper), upper).matched);
}

TEST(CustomFieldsSubCondition, AskTheGivenTest)
{
    ConditionData data;
    data.conditionName = "cf name";
    CustomFieldsCondition condition(data);
    condition.parameters = QJsonObject{{"field", "x"}};

    EXPECT_FALSE(CustomFieldsConditionEvaluator::evaluate({}, condition).matched); // no custom-fields worker
    EXPECT_FALSE(CustomFieldsConditionEvaluator::evaluate([](const QJsonObject&) { return std::nullopt; }, condition)
                     .matched);

    QJsonObject seen;
    const CustomFieldsTest matches = [&](const QJsonObject& p) {
        seen = p;
        return true;
    };
    const auto result = CustomFieldsConditionEvaluator::evaluate(matches, condition);
    EXPECT_TRUE(result.matched);
    EXPECT_EQ(seen, condition.parameters);
    EXPECT_EQ(result.message, "Custom Fields condition was matched: cf name");
    EXPECT_EQ(result.localizedMessage.key, "agent_customfields_matched");
    data.displayName = "Shown";
    EXPECT_EQ(CustomFieldsConditionEvaluator::evaluate(matches, condition).message,
              "Custom Fields condition was matched: Shown");
    EXPECT_TRUE(CustomFieldsConditionEvaluator::evaluate([](const QJsonObject&) { return false; }, condition)
                    .message.empty());
}
