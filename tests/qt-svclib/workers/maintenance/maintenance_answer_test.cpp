// The maintenance configuration answer read for what the worker uses of it:
// whatever the answer, the window (or the refusal) and the lines its reading
// logs are those of the whole document, and what is held is a handful of
// values however many the answer holds.

#include "qt-svclib/workers/maintenance/maintenance_answer.h"

#include "agent-common/json_document.h"
#include "base/clock.h"
#include "qt-svclib/maintenance_mode/mm_config_settings.h"
#include "qt-svclib/maintenance_mode/mm_json_utils.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

using namespace Corvanta::Common::MaintenanceMode;
using nlohmann::json;

namespace {

constexpr char kWhat[] = "[MMC] maintenance configuration";
// The whole document's reader names its refusals so.
constexpr char kWhole[] = "[whole document]";

// The reading's lines, without their time and source.
std::vector<std::string> messages(const std::string& log)
{
    static const char* const starts[] = {"Unknown value", "[MMC]", "Error converting", "Adding deprecated", kWhole};
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = std::string::npos;
        for (const char* s : starts)
            at = std::min(at, line.find(s));
        if (at != std::string::npos)
            out.push_back(line.substr(at));
    }
    return out;
}

struct Outcome {
    bool discarded = false;
    bool object = false;
    bool read = false;
    MaintenanceConfigSettings window;
    std::vector<std::string> lines;
};

// What the worker does with a document: converted, its unknown option
// names warned of, then read as a window.
Outcome readWindow(json document, const PackedTexts& unknownOptions = {})
{
    Outcome o;
    o.discarded = document.is_discarded();
    o.object = document.is_object();
    if (o.object) {
        convertDeprecatedConfig(document);
        {
            UnknownValues unknown;
            unknownOptions.forEach([&unknown](const std::string& name) { unknown.warn(name); });
        }
        o.read = o.window.fromJson(document);
    }
    return o;
}

std::size_t values(const json& v)
{
    std::size_t n = 1;
    if (v.is_structured())
        for (const auto& e : v)
            n += values(e);
    return n;
}

class MaintenanceAnswerTest : public ::testing::Test {
protected:
    std::shared_ptr<Corvanta::Common::ManualClock> clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1700000000)));
    Corvanta::Common::ScopedClock scopedClock{clock};
};

TEST_F(MaintenanceAnswerTest, TheWindowAndItsLinesAreThoseOfTheWholeDocument)
{
    const std::string big(200000, 'x');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"complete window", R"({"type":"SCHEDULED","uid":"w1","action":"SCHEDULED","creationTime":1699999000,)"
                            R"("startTime":1699999000,"endTime":1700009000,"disabledOptions":["ALERTS","TASKS"]})"},
        {"deprecated form", R"({"startTime":1699999000,"endTime":"1700009000","disabledOptions":["NOTIFICATIONS"]})"},
        {"uuid only", R"({"type":"SCHEDULED","uuid":"u-9","action":"SCHEDULED","startTime":1699999000,)"
                      R"("disabledOptions":["ALERTS"]})"},
        {"uid not a text, uuid beside", R"({"type":"SCHEDULED","uid":{"a":1},"uuid":"u-2","action":"SCHEDULED",)"
                                        R"("startTime":1699999000,"disabledOptions":["ALERTS"]})"},
        {"members named twice: the last counts",
         R"({"type":"AUTOMATION","uid":"first","type":"SCHEDULED","action":"SCHEDULED","startTime":5,)"
         R"("disabledOptions":["TASKS"],"uid":"last","startTime":1699999000,"disabledOptions":["ALERTS"]})"},
        {"read members that are containers",
         R"({"type":["SCHEDULED"],"uid":"c","action":{"x":"SCHEDULED"},"startTime":[1],"endTime":{},)"
         R"("enabled":[true],"synchronized":{"a":true},"disabledOptions":{"ALERTS":1}})"},
        {"options among other values, repeated and unknown",
         R"({"type":"SCHEDULED","uid":"o","action":"SCHEDULED","startTime":1699999000,"disabledOptions":)"
         R"([0,"ALERTS",null,["TASKS"],{"n":"PATCHING"},"ALERTS","bogus","NONE","","bogus",1.5,true,"AVSCANS","NONE",)"
         R"("alerts","a\u0000b",")" + std::string(300, 'L') + R"("]})"},
        {"options named twice: the last list counts",
         R"({"type":"SCHEDULED","uid":"t","action":"SCHEDULED","startTime":1699999000,)"
         R"("disabledOptions":["first","ALERTS"],"disabledOptions":["TASKS","second"]})"},
        {"options named twice, the last no list",
         R"({"type":"SCHEDULED","uid":"t","action":"SCHEDULED","startTime":1699999000,)"
         R"("disabledOptions":["first","ALERTS"],"disabledOptions":"TASKS"})"},
        {"unread members of every kind, large",
         R"({"x":{"type":"AUTOMATION","disabledOptions":["TASKS"]},"type":"SCHEDULED","pad":")" + big +
             R"(","uid":"p","list":[[1,2,{"uid":"inner"}],"ALERTS"],"action":"SCHEDULED","startTime":1699999000,)"
             R"("disabledOptions":["PATCHING"],"resultCode":"SUCCESS"})"},
        {"bad texts in read members",
         R"({"type":"SCHEDULE","uid":"b","action":"NOPE","creationTime":"12a","startTime":"+1699999000",)"
         R"("endTime":"99999999999999999999","enabled":"maybe","synchronized":"TRUE","disabledOptions":["ALERTS"]})"},
        {"cancelling window", R"({"type":"SCHEDULED","uid":"d","action":"DISABLED"})"},
        {"no options", R"({"type":"SCHEDULED","uid":"n","action":"SCHEDULED","startTime":1699999000})"},
        {"only unread members", R"({"foo":1,"bar":[1,2,3]})"},
        {"not configured", R"({"resultCode":"NOT_CONFIGURED","extra":[1,2]})"},
        {"other result code", R"({"resultCode":["NOT_CONFIGURED"],"startTime":1699999000,"disabledOptions":["TASKS"]})"},
        {"empty object", "{}"},
        {"array", R"([{"type":"SCHEDULED"}])"},
        {"text", R"("a window")"},
        {"number", "12"},
        {"null", "null"},
        {"malformed", R"({"type":"SCHEDULED",)"},
        {"trailing text", R"({"type":"SCHEDULED"} x)"},
        {"too deep", R"({"type":"SCHEDULED","x":)" + std::string(2000, '[') + std::string(2000, ']') + "}"},
        {"number out of range", R"({"type":"SCHEDULED","startTime":1e400})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole document, as the worker read it before.
        Corvanta::Test::LogCapture wholeLog;
        const Outcome expected = readWindow(Corvanta::Common::readJson(c.text, kWhole));
        std::vector<std::string> expectedLines = messages(wholeLog.text());
        if (expected.discarded && !expectedLines.empty())
            expectedLines.front().replace(0, std::string(kWhole).size(), kWhat);

        Corvanta::Test::LogCapture readLog;
        const MaintenanceAnswer answer = readMaintenanceAnswer(c.text, kWhat);
        const json& part = answer.document;
        const std::string partText = part.dump();
        const Outcome got = readWindow(part, answer.unknownOptions);
        const std::vector<std::string> lines = messages(readLog.text());

        EXPECT_EQ(got.discarded, expected.discarded);
        EXPECT_EQ(got.object, expected.object);
        EXPECT_EQ(got.read, expected.read);
        if (expected.read) {
            EXPECT_TRUE(got.window == expected.window) << got.window.toJson(true) << expected.window.toJson(true);
            EXPECT_EQ(got.window.enabled, expected.window.enabled);
            EXPECT_EQ(got.window.synchronized, expected.window.synchronized);
        }
        if (expected.discarded) {
            // Refused as the document reader refuses it, and only once.
            ASSERT_EQ(expectedLines.size(), 1u) << wholeLog.text();
            EXPECT_TRUE(readMaintenanceAnswer(c.text, kWhat).document.is_discarded());
            EXPECT_EQ(messages(readLog.text()).size(), 1u) << readLog.text();
        }
        EXPECT_EQ(lines, expectedLines);
        // No more than the read members and the options.
        EXPECT_LE(values(part), 30u) << partText;
    }
}

// An answer at the maintenance configuration's bound (1 MiB) of small
// values: what is held is the members read and one of each option name,
// whatever else the answer holds.
TEST_F(MaintenanceAnswerTest, AnAnswerOfManySmallValuesHoldsOnlyWhatIsRead)
{
    std::string text = R"({"type":"SCHEDULED","uid":"b","action":"SCHEDULED","creationTime":1,"startTime":1,)"
                       R"("endTime":2,"small":{)";
    for (int i = 0; text.size() < 400000; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[0,{}]";
    text += R"(},"disabledOptions":[)";
    for (int i = 0; text.size() < 1000000; ++i)
        text += i % 3 == 0 ? "\"ALERTS\"," : i % 3 == 1 ? "0," : "[\"TASKS\"],";
    int unknown = 0;
    for (; text.size() < 1040000; ++unknown)
        text += "\"x\",";
    text += R"("TASKS"]})";
    const MaintenanceAnswer answer = readMaintenanceAnswer(text, kWhat);
    const json& part = answer.document;
    ASSERT_TRUE(part.is_object());
    // Names that are no option are held packed, a few bytes each.
    EXPECT_EQ(answer.unknownOptions.size(), static_cast<std::size_t>(unknown));
    std::size_t seen = 0;
    answer.unknownOptions.forEach([&seen](const std::string& name) { seen += name == "x"; });
    EXPECT_EQ(seen, static_cast<std::size_t>(unknown));
    EXPECT_EQ(part["disabledOptions"], json::array({"ALERTS", "TASKS"}));
    EXPECT_FALSE(part.contains("small"));
    EXPECT_EQ(values(part), 10u) << part.dump();
    MaintenanceConfigSettings window;
    json config = part;
    convertDeprecatedConfig(config);
    ASSERT_TRUE(window.fromJson(config));
    EXPECT_EQ(window.disabledOptions, flag(MaintenanceModeOption::ALERTS) | flag(MaintenanceModeOption::TASKS));
}

TEST(MaintenanceAnswerExcerpt, ALoggedDocumentIsCutAtItsBoundOnAWholeCharacter)
{
    const json small = {{"uid", "x"}, {"type", "SCHEDULED"}};
    EXPECT_EQ(jsonExcerpt(small, 4096), small.dump());
    // "é" takes two bytes: a cut inside it drops it whole.
    std::string accents;
    for (int i = 0; i < 3000; ++i)
        accents += "\xc3\xa9";
    const json text = {{"uid", accents}};
    for (std::size_t bound : {4096u, 4097u, 100u}) {
        SCOPED_TRACE(bound);
        const std::string cut = jsonExcerpt(text, bound);
        const std::string marker = "... [truncated]";
        ASSERT_GT(cut.size(), marker.size());
        EXPECT_EQ(cut.substr(cut.size() - marker.size()), marker);
        const std::string kept = cut.substr(0, cut.size() - marker.size());
        EXPECT_LE(kept.size(), bound);
        EXPECT_GE(kept.size(), bound - 1);
        EXPECT_EQ(text.dump().compare(0, kept.size(), kept), 0);
        // Still valid UTF-8: it reads back as a text.
        EXPECT_FALSE(json::parse("\"" + kept.substr(kept.find("\xc3")) + "\"", nullptr, false).is_discarded());
    }
}

} // namespace
