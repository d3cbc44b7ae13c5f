#include "agentlib/serialize/serialize_schedule.h"

#include "support/log_capture.h"
#include "support/recording_distress.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>

using namespace Corvanta::AgentLib::Policy;
using namespace Corvanta::Common::Serialize;
using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedDistress;
using ::testing::HasSubstr;
using json = nlohmann::json;

namespace {

std::size_t countOf(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

boost::property_tree::ptree ptreeOf(const std::string& text)
{
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

} // namespace

TEST(ScheduleJson, TolerantReader)
{
    struct Case {
        const char* name;
        const char* input;
        std::function<void(const ScheduleEx&)> check;
        std::size_t errorLines = 0;
        std::string distress = {};
    };
    const std::vector<Case> cases = {
        {"empty object keeps the defaults", "{}",
         [](const ScheduleEx& s) {
             EXPECT_EQ(s.scheduleHour, 0);
             EXPECT_EQ(s.dayOfMonth, -1);
             EXPECT_EQ(s.timeZone, "_Local");
             EXPECT_EQ(s.scheduleType, ScheduleType::UNKNOWN);
             EXPECT_EQ(s.weekDay, SAT);
             EXPECT_EQ(s.staggerMinutes, 0u);
         }},
        {"not an object only sets the single day", "[1]", [](const ScheduleEx& s) { EXPECT_EQ(s.weekDay, SAT); }},
        {"all members",
         R"({"scheduleDuration":30,"scheduleHour":4,"scheduleType":"CUSTOM","dayOfMonth":3,"weekNumber":2.7,
             "month":5,"scheduleMinute":true,"timeZone":"Europe/Paris","scheduleAfterDays":1,
             "weekDays":["TUE","THU"],"months":["JAN","JUL"]})",
         [](const ScheduleEx& s) {
             EXPECT_EQ(s.scheduleDuration, 30);
             EXPECT_EQ(s.scheduleHour, 4);
             EXPECT_EQ(s.scheduleType, ScheduleType::CUSTOM);
             EXPECT_EQ(s.dayOfMonth, 3);
             EXPECT_EQ(s.weekNumber, 2);
             EXPECT_EQ(s.month, 5);
             EXPECT_EQ(s.scheduleMinute, 1);
             EXPECT_EQ(s.timeZone, "Europe/Paris");
             EXPECT_EQ(s.scheduleAfterDays, 1);
             EXPECT_EQ(s.weekDays, (std::vector<WeekDay>{TUE, THU}));
             EXPECT_EQ(s.weekDay, TUE);
             EXPECT_EQ(s.months, (std::vector<Month>{JAN, JUL}));
         }},
        {"hour as text is skipped", R"({"scheduleHour":"5"})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.scheduleHour, 0); }, 2},
        {"hour 7.9", R"({"scheduleHour":7.9})", [](const ScheduleEx& s) { EXPECT_EQ(s.scheduleHour, 7); }},
        {"hour beyond 32 bits is skipped", R"({"scheduleHour":7.33e28})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.scheduleHour, 0); }, 2},
        {"week number as a flag is refused", R"({"weekNumber":true})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.weekNumber, 0); }, 2},
        {"zone as a number", R"({"timeZone":5})", [](const ScheduleEx& s) { EXPECT_EQ(s.timeZone, "_Local"); }, 2},
        {"type as a number", R"({"scheduleType":2})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.scheduleType, ScheduleType::UNKNOWN); }, 2},
        {"all seven days", R"({"weekDays":["SUN","MON","TUE","WED","THU","FRI","SAT"]})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.weekDay, ALL); }},
        {"FRI", R"({"weekDays":["FRI"]})", [](const ScheduleEx& s) { EXPECT_EQ(s.weekDay, FRI); }},
        {"unknown day name", R"({"weekDays":["XYZ","MON"]})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.weekDays, (std::vector<WeekDay>{WEEKDAY_UNKNOWN, MON})); }},
        {"day list not an array", R"({"weekDays":"MON"})",
         [](const ScheduleEx& s) { EXPECT_TRUE(s.weekDays.empty()); }, 2},
        {"day list with a number", R"({"weekDays":["MON",1]})",
         [](const ScheduleEx& s) { EXPECT_TRUE(s.weekDays.empty()); }, 2},
        {"months JAN BAD", R"({"months":["JAN","BAD"]})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.months, (std::vector<Month>{JAN, DEC})); }},
        {"stagger 119", R"({"staggerPeriod":{"staggerDuration":119}})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.staggerMinutes, 1u); }},
        {"stagger -5", R"({"staggerPeriod":{"staggerDuration":-5}})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.staggerMinutes, 0u); }, 0,
         "staggerDuration is not a positive integer in policy"},
        {"stagger 90s", R"({"staggerPeriod":{"staggerDuration":"90s"}})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.staggerMinutes, 1u); }},
        {"stagger abc", R"({"staggerPeriod":{"staggerDuration":"abc"}})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.staggerMinutes, 0u); }, 0,
         "staggerDuration is not an integer in policy"},
        {"stagger true", R"({"staggerPeriod":{"staggerDuration":true}})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.staggerMinutes, 0u); }, 0,
         "staggerDuration is not expected type in policy"},
        {"stagger period empty", R"({"staggerPeriod":{}})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.staggerMinutes, 0u); }, 0,
         "staggerPeriod is present but staggerDuration is missing in policy"},
        {"stagger beyond 32 bits", R"({"staggerPeriod":{"staggerDuration":"99999999999"}})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.staggerMinutes, 0u); }, 0,
         "staggerDuration is not an integer in policy"},
        {"stagger period not an object", R"({"staggerPeriod":5})",
         [](const ScheduleEx& s) { EXPECT_EQ(s.staggerMinutes, 0u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDistress distress;
        LogCapture log;
        ScheduleEx s;
        ASSERT_NO_THROW(s = json::parse(c.input).get<ScheduleEx>());
        c.check(s);
        EXPECT_EQ(countOf(log.text(), "While parsing ScheduleEx from Json message: "), c.errorLines / 2);
        EXPECT_EQ(countOf(log.text(), "Failed to get SubObject \""), c.errorLines / 2);
        if (c.distress.empty()) {
            EXPECT_TRUE(distress->codes().empty());
        } else {
            ASSERT_EQ(distress->captures().size(), 1u);
            EXPECT_EQ(distress->captures()[0].code, "BAD_SCHEDULE_CONFIG");
            EXPECT_EQ(distress->captures()[0].message, c.distress);
        }
    }
    // The two error lines name the document and the member.
    LogCapture log;
    (void)json::parse(R"({"scheduleHour":"5"})").get<ScheduleEx>();
    EXPECT_THAT(log.text(), HasSubstr(R"(While parsing ScheduleEx from Json message: {"scheduleHour":"5"})"));
    EXPECT_THAT(log.text(), HasSubstr("Failed to get SubObject \"scheduleHour\" with internal error: "
                                      "[json.exception.type_error.302] type must be number, but is string"));
}

TEST(ScheduleJson, ActionSetReader)
{
    struct Case {
        const char* name;
        const char* input;
        std::function<void(const Schedule&)> check;
        std::string error = {}; // part of the escaping exception's text
    };
    const std::vector<Case> cases = {
        {"hour as text", R"({"scheduleType":"DAILY","scheduleHour":"5"})",
         [](const Schedule& s) {
             EXPECT_EQ(s.scheduleHour, 5);
             EXPECT_EQ(s.scheduleType, ScheduleType::DAILY);
             EXPECT_EQ(s.scheduleMinute, -1);
             EXPECT_EQ(s.timeZone, "_Local");
         }},
        {"hour 7.9", R"({"scheduleType":"DAILY","scheduleHour":7.9,"month":3})",
         [](const Schedule& s) {
             EXPECT_EQ(s.scheduleHour, -1);
             EXPECT_EQ(s.month, 3);
         }},
        {"zone as a number", R"({"scheduleType":"DAILY","timeZone":5})",
         [](const Schedule& s) { EXPECT_EQ(s.timeZone, "_Local"); }},
        {"zone", R"({"scheduleType":"DAILY","timeZone":"Asia/Tokyo"})",
         [](const Schedule& s) { EXPECT_EQ(s.timeZone, "Asia/Tokyo"); }},
        {"days of each form", R"({"scheduleType":"WEEKLY","weekDays":["MON","XYZ"]})",
         [](const Schedule& s) { EXPECT_EQ(s.weekDays, (std::vector<WeekDay>{SUN, MON, WEEKDAY_UNKNOWN})); }},
        {"a single day", R"({"scheduleType":"WEEKLY","weekDays":"FRI"})",
         [](const Schedule& s) { EXPECT_EQ(s.weekDays, (std::vector<WeekDay>{SUN, FRI})); }},
        {"days null", R"({"scheduleType":"WEEKLY","weekDays":null})",
         [](const Schedule& s) { EXPECT_EQ(s.weekDays, (std::vector<WeekDay>{SUN})); }},
        {"no type", R"({"scheduleHour":1})", nullptr, "[json.exception.out_of_range.403]"},
        {"type as a number", R"({"scheduleType":1})", nullptr, "[json.exception.type_error.302]"},
        {"not an object", R"([])", nullptr, "[json.exception.type_error.304]"},
        {"hour without digits", R"({"scheduleType":"DAILY","scheduleHour":"x"})", nullptr, "stoi"},
        {"day not a text", R"({"scheduleType":"DAILY","weekDays":[1]})", nullptr, "[json.exception.type_error.302]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule s;
        s.weekDays = {SUN}; // entries are appended after those already there
        if (c.check) {
            ASSERT_NO_THROW(serialize_from(json::parse(c.input), s));
            c.check(s);
        } else {
            try {
                serialize_from(json::parse(c.input), s);
                ADD_FAILURE() << "no exception";
            } catch (const std::exception& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.error));
            }
        }
    }
}

TEST(ScheduleJson, Writer)
{
    ScheduleEx s;
    s.weekDay = static_cast<WeekDay>(9);
    s.scheduleType = ScheduleType::ON_SYSTEM_STARTUP;
    s.weekDays = {MON, FRI};
    s.months = {FEB};
    s.staggerMinutes = 5;
    json j = json{{"other", 1}};
    serialize_to(j, s);
    EXPECT_EQ(j.dump(), R"({"dayOfMonth":-1,"month":0,"months":["FEB"],"other":1,"scheduleAfterDays":0,)"
                        R"("scheduleDuration":0,"scheduleHour":0,"scheduleMinute":0,"scheduleType":"ON_SYSTEM_STARTUP",)"
                        R"("timeZone":"_Local","weekDay":"UNKNOWN","weekDays":["MON","FRI"],"weekNumber":0})");
    json text = "x";
    EXPECT_THROW(serialize_to(text, s), json::type_error);
    // What the writer writes reads back to the same timing settings.
    const ScheduleEx back = j.get<ScheduleEx>();
    EXPECT_EQ(GetScheduleKey(back), GetScheduleKey([&] {
                  ScheduleEx t = s;
                  t.weekDay = MON;
                  return t;
              }()));
    EXPECT_EQ(json(FRI).dump(), "\"FRI\"");
    EXPECT_EQ(json(static_cast<Month>(13)).dump(), "\"UNKNOWN\"");
    WeekDay day = TUE;
    EXPECT_THROW(from_json(json(nullptr), day), json::type_error);
}

TEST(ScheduleTree, Readers)
{
    {
        ScheduleEx s;
        EXPECT_THROW(serialize_from(ptreeOf(R"({"scheduleMinute":"1"})"), s), boost::property_tree::ptree_bad_path);
        EXPECT_THROW(serialize_from(ptreeOf(R"({"scheduleHour":"x"})"), s), boost::property_tree::ptree_bad_data);
    }
    {
        ScopedDistress distress;
        ScheduleEx s;
        s.weekDays = {SUN};
        s.months = {MAR};
        serialize_from(ptreeOf(R"({"scheduleHour":"3","scheduleDuration":"12x","staggerPeriod":{},
                                   "scheduleType":"MONTHLY","dayOfMonth":"x","weekNumber":"4","scheduleMinute":"7",
                                   "timeZone":"Asia/Tokyo","weekDays":["MON","XYZ"],"scheduleAfterDays":"2",
                                   "months":["JAN","BAD"]})"),
                       s);
        EXPECT_EQ(s.scheduleHour, 3);
        EXPECT_EQ(s.scheduleDuration, 0);
        EXPECT_EQ(s.staggerMinutes, 0u);
        EXPECT_TRUE(distress->codes().empty());
        EXPECT_EQ(s.scheduleType, ScheduleType::MONTHLY);
        EXPECT_EQ(s.dayOfMonth, -1);
        EXPECT_EQ(s.weekNumber, 4);
        EXPECT_EQ(s.scheduleMinute, 7);
        EXPECT_EQ(s.timeZone, "Asia/Tokyo");
        EXPECT_EQ(s.weekDays, (std::vector<WeekDay>{MON, WEEKDAY_UNKNOWN}));
        EXPECT_EQ(s.weekDay, MON);
        EXPECT_EQ(s.scheduleAfterDays, 2);
        EXPECT_EQ(s.months, (std::vector<Month>{JAN, DEC}));
    }
    {
        ScopedDistress distress;
        ScheduleEx s;
        serialize_from(ptreeOf(R"({"scheduleHour":"3","staggerPeriod":{"staggerDuration":"-60"}})"), s);
        EXPECT_EQ(distress->codes(), std::vector<std::string>{"BAD_SCHEDULE_CONFIG"});
        serialize_from(ptreeOf(R"({"scheduleHour":"3","staggerPeriod":{"staggerDuration":"600"}})"), s);
        EXPECT_EQ(s.staggerMinutes, 10u);
        EXPECT_EQ(s.weekDay, SAT);
    }
    {
        Schedule s;
        EXPECT_THROW(serialize_from(ptreeOf(R"({"scheduleHour":"1"})"), s), boost::property_tree::ptree_bad_path);
        Schedule t;
        t.weekDays = {SUN};
        serialize_from(ptreeOf(R"({"scheduleType":"STARTUP","scheduleHour":"x","month":"4",
                                   "timeZone":"Asia/Tokyo","weekDays":["TUE"]})"),
                       t);
        EXPECT_EQ(t.scheduleType, ScheduleType::ON_SYSTEM_STARTUP);
        EXPECT_EQ(t.scheduleHour, -1); // unconvertible: kept, unlike the JSON form
        EXPECT_EQ(t.month, 4);
        EXPECT_EQ(t.timeZone, "Asia/Tokyo");
        EXPECT_EQ(t.weekDays, (std::vector<WeekDay>{SUN, TUE}));
    }
}
