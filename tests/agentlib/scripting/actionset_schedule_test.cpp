#include "agentlib/scripting/actionset_schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

using namespace Corvanta::AgentLib::Scripting;
using Corvanta::AgentLib::Policy::ScheduleType;
using ::testing::HasSubstr;
using json = nlohmann::json;

TEST(ActionSetSchedule, ConstructionTable)
{
    struct Case {
        const char* name;
        const char* document;
        bool condition;
        std::function<void(const ActionSetSchedule&)> check;
        std::string error = {};
    };
    const std::vector<Case> cases = {
        {"scripts win over actions", R"({"scripts":[{"scriptId":1},{"scriptId":2}],"actions":[{"scriptId":3}]})",
         false,
         [](const ActionSetSchedule& s) {
             ASSERT_EQ(s.actions.size(), 2u);
             EXPECT_EQ(s.actions[0].script.scriptId, "1");
             EXPECT_EQ(s.actions[1].script.scriptId, "2");
             EXPECT_EQ(s.actions[0].type, "ACTION");
             EXPECT_EQ(s.name, "default");
             EXPECT_EQ(s.kind, "ACTIONSET");
             EXPECT_FALSE(s.enabled);
             EXPECT_EQ(s.scheduledTaskId, -1);
             EXPECT_EQ(s.schedule.timeZone, "_Local");
             EXPECT_EQ(s.schedule.scheduleHour, -1);
         }},
        {"enabled text true", R"({"enabled":"true","actionsetScheduleName":"N"})", false,
         [](const ActionSetSchedule& s) {
             EXPECT_TRUE(s.enabled);
             EXPECT_EQ(s.name, "N");
         }},
        {"enabled TRUE", R"({"enabled":"TRUE"})", false, [](const ActionSetSchedule& s) { EXPECT_FALSE(s.enabled); }},
        {"enabled 1 as text", R"({"enabled":"1"})", false, [](const ActionSetSchedule& s) { EXPECT_FALSE(s.enabled); }},
        {"enabled flag", R"({"enabled":true})", false, [](const ActionSetSchedule& s) { EXPECT_TRUE(s.enabled); }},
        {"enabled a number", R"({"enabled":1})", false, nullptr, "type must be string, but is number"},
        {"task id 42.0", R"({"scheduledTaskId":42.0})", false,
         [](const ActionSetSchedule& s) { EXPECT_EQ(s.scheduledTaskId, 42); }},
        {"task id as text", R"({"scheduledTaskId":"42"})", false,
         [](const ActionSetSchedule& s) { EXPECT_EQ(s.scheduledTaskId, -1); }},
        {"condition set", R"({"actions":[{"scriptId":5}]})", true,
         [](const ActionSetSchedule& s) {
             EXPECT_EQ(s.kind, "CONDITION_ACTIONSET");
             ASSERT_EQ(s.actions.size(), 1u);
             EXPECT_EQ(s.actions[0].type, "CONDITION_ACTION");
         }},
        // A set whose list is no list cannot be read (run empty, it would
        // end in success with nothing run).
        {"actions not an array", R"({"actions":{"a":1}})", false, nullptr, "its \"actions\" member is not a list"},
        {"scripts a text", R"({"scripts":"echo hi"})", false, nullptr, "its \"scripts\" member is not a list"},
        {"scripts a list beside actions a text", R"({"scripts":[{"scriptId":1}],"actions":7})", false, nullptr,
         "its \"actions\" member is not a list"},
        {"null scripts leave the actions", R"({"scripts":null,"actions":[{"scriptId":3}]})", false,
         [](const ActionSetSchedule& s) {
             ASSERT_EQ(s.actions.size(), 1u);
             EXPECT_EQ(s.actions[0].script.scriptId, "3");
         }},
        {"no list at all", R"({"actionsetScheduleName":"N"})", false,
         [](const ActionSetSchedule& s) { EXPECT_TRUE(s.actions.empty()); }},
        {"schedule", R"({"schedule":{"scheduleType":"WEEKLY","scheduleHour":"7","weekDays":["MON"],"timeZone":"UTC"}})",
         false,
         [](const ActionSetSchedule& s) {
             EXPECT_EQ(s.schedule.scheduleType, ScheduleType::WEEKLY);
             EXPECT_EQ(s.schedule.scheduleHour, 7);
             EXPECT_EQ(s.schedule.timeZone, "UTC");
             EXPECT_EQ(s.schedule.weekDays.size(), 1u);
         }},
        {"schedule as text", R"({"schedule":"daily"})", false,
         [](const ActionSetSchedule& s) { EXPECT_EQ(s.schedule.scheduleType, ScheduleType::UNKNOWN); }},
        {"schedule without type", R"({"schedule":{"scheduleHour":1}})", false, nullptr, "scheduleType"},
        {"not an object", R"([1])", false, nullptr, "cannot use value() with array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json document = json::parse(c.document);
        if (c.check) {
            c.check(ActionSetSchedule("u1", document, "ACTIONSET", c.condition, "default"));
            continue;
        }
        try {
            ActionSetSchedule("u1", document, "ACTIONSET", c.condition, "default");
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error));
        }
    }
}

TEST(ActionSetSchedule, FromJob)
{
    const json job = {{"jobUid", "j"}, {"jobType", "ACTIONSET"}};
    const auto a = ActionSetSchedule::fromJob(job);
    const auto b = ActionSetSchedule::fromJob(job);
    EXPECT_TRUE(a.actions.empty());
    EXPECT_EQ(a.uid.size(), 36u);
    EXPECT_NE(a.uid, b.uid);
    EXPECT_EQ(a.name, "");

    const auto condition = ActionSetSchedule::fromJob(
        {{"jobType", "CONDITION_ACTIONSET"}, {"content", {{"actions", {{{"scriptId", 4}}}}}}});
    ASSERT_EQ(condition.actions.size(), 1u);
    EXPECT_EQ(condition.actions[0].type, "CONDITION_ACTION");
    EXPECT_EQ(condition.kind, "CONDITION_ACTIONSET");

    // The job record's own JSON carries its content as JSON text.
    const auto fromText =
        ActionSetSchedule::fromJob({{"jobType", "ACTIONSET"}, {"content", R"({"scripts":[{"scriptId":9}]})"}});
    ASSERT_EQ(fromText.actions.size(), 1u);
    EXPECT_EQ(fromText.actions[0].script.scriptId, "9");
}
