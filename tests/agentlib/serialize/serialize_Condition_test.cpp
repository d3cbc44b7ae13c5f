#include "agentlib/serialize/serialize_Condition.h"

#include "agentlib/core/awptree.h"
#include "agentlib/scripting/actionset_schedule.h"
#include "agentlib/json_tree.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <functional>
#include <optional>
#include <sstream>

using namespace Corvanta::Common::Serialize;
using Corvanta::AgentLib::Condition;
using Corvanta::AgentLib::ConditionData;
using Corvanta::AgentLib::ConditionPtr;
using Corvanta::AgentLib::ScriptResultCondition;
using Corvanta::Common::Comparator;
using Corvanta::Common::TextMatch;
using Corvanta::Test::LogCapture;
using Corvanta::Test::treeFromJsonText;
using ::testing::HasSubstr;
using json = nlohmann::json;

namespace {

// The text of what `f` throws; "" when nothing is thrown.
std::string thrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

constexpr char kScriptResultUid[] = "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d";
constexpr char kEventLogUid[] = "b979707b-b370-40bc-b3bf-d498953ed8a2";
constexpr char kCompoundUid[] = "2633d2a1-49c5-4a82-bfce-30d626bf9bb3";

} // namespace

TEST(ConditionJsonReaders, ExceptionTexts)
{
    const json twoKeys = json::parse(R"({"conditionUid":"x"})");
    bool firstRan = false;
    EXPECT_EQ(thrownText([&] {
                  json_object_deserializer(twoKeys).with_wide_mandatory(
                      {{"conditionUid", [&](const json&) { firstRan = true; }},
                       {"conditionName", [&](const json&) {}}});
              }),
              "json_object_deserializer::with_wide_mandatory not found mandatory key conditionName");
    EXPECT_TRUE(firstRan);

    const json object = json::parse(R"({"a":"text","b":1})");
    EXPECT_EQ(thrownText([&] {
                  json_object_deserializer(object).with_wide_optional(
                      {{"b", [](const json& v) { (void)v.get<int>(); }}, {"a", [](const json& v) { (void)v.get<int>(); }}});
              }),
              "json_object_deserializer::with_wide_optional exception parsing key \"a\": "
              "[json.exception.type_error.302] type must be number, but is string=== with json={\"a\":\"text\",\"b\":1}");

    const json array = json::parse(R"([1,"x",3])");
    int seen = 0;
    EXPECT_EQ(thrownText([&] {
                  json_array_deserializer(array).with([&](const json& v) {
                      (void)v.get<int>();
                      ++seen;
                  });
              }),
              "json_array_deserializer::with exception parsing index[1]: [json.exception.type_error.302] type must "
              "be number, but is string=== with json=[1,\"x\",3]");
    EXPECT_EQ(seen, 1);

    const json nested = json::parse(R"({"outer":{"inner":"x\u00e9"}})");
    EXPECT_EQ(thrownText([&] {
                  json_object_deserializer(nested).with_wide_optional({{"outer", [](const json& v) {
                                                                            json_object_deserializer(
                                                                                as_object(v, "as_object"))
                                                                                .with_wide_optional(
                                                                                    {{"inner", [](const json& i) {
                                                                                          (void)i.get<int>();
                                                                                      }}});
                                                                        }}});
              }),
              "json_object_deserializer::with_wide_optional exception parsing key \"outer\": "
              "json_object_deserializer::with_wide_optional exception parsing key \"inner\": "
              "[json.exception.type_error.302] type must be number, but is string=== with json={\"inner\":\"x\xc3\xa9\"}");

    EXPECT_EQ(thrownText([] { json_array_deserializer(json("s")).with([](const json&) {}); }),
              "json_array_deserializer::with exception parsing index[0]: [json.exception.type_error.304] cannot use "
              "at() with string=== with json=\"s\"");
    EXPECT_EQ(thrownText([] { as_object(json::array(), "as_object"); }), "as_object expected json object");
    EXPECT_EQ(thrownText([] { as_array(json::object(), "as_array"); }), "as_array expected json array");
    EXPECT_EQ(thrownText([] {
                  json_object_deserializer(json(5)).with_wide_mandatory({{"k1", [](const json&) {}}, {"k2", [](const json&) {}}});
              }),
              "json_object_deserializer::with_wide_mandatory not found mandatory key k1");
}

TEST(ConditionJsonReaders, AQuotedValueIsCutAtAWholeCharacter)
{
    // `{"a":"xxx` and then two-byte characters: byte 512 is inside one.
    std::string text = "xxx";
    for (int i = 0; i < 400; ++i)
        text += "\xc3\xa9";
    const json value = json{{"a", text}, {"b", "x"}};
    const std::string thrown = thrownText([&] {
        json_object_deserializer(value).with_wide_optional({{"b", [](const json& v) { (void)v.get<int>(); }}});
    });
    const std::string quoted = thrown.substr(thrown.find("with json=") + 10);
    EXPECT_EQ(quoted, "{\"a\":\"xxx" + text.substr(3, 502) + "... (" + std::to_string(value.dump().size()) + " bytes)");
}

TEST(ConditionJsonReaders, WhatCallsAHandler)
{
    int calls = 0;
    for (const char* text : {"null", "[]", "{}"}) {
        json_array_deserializer(json::parse(text)).with([&](const json&) { ++calls; });
        json_object_deserializer(json::parse(text)).with_wide_optional({{"k", [&](const json&) { ++calls; }}});
    }
    json_object_deserializer(json(7)).with_wide_optional({{"k", [&](const json&) { ++calls; }}});
    json_object_deserializer(json::parse(R"({"K":1})")).with_wide_optional({{"k", [&](const json&) { ++calls; }}});
    EXPECT_EQ(calls, 0);

    bool gotNull = false;
    json_object_deserializer(json::parse(R"({"k":null})")).with_wide_mandatory({{"k", [&](const json& v) {
                                                                                     gotNull = v.is_null();
                                                                                 }}});
    EXPECT_TRUE(gotNull);
    std::vector<int> order;
    json_array_deserializer(json::parse("[3,1,2]")).with([&](const json& v) { order.push_back(v.get<int>()); });
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

TEST(ConditionOperators, Table)
{
    struct Row {
        const char* name;
        int value;
        int threshold;
        bool expected;
    };
    const Row rows[] = {
        {"GE", 0, 0, true},        {"GE", 5, 0, true},         {"GE", -1, 0, false},     {"GE", INT_MIN, INT_MAX, false},
        {"LE", 0, 0, true},        {"LE", 1, 0, false},        {"LE", INT_MIN, INT_MAX, true},
        {"GT", 0, 0, false},       {"GT", INT_MAX, INT_MIN, true},
        {"LT", -1, 0, true},       {"LT", 0, 0, false},        {"LT", INT_MIN, -1, true},
        {"EQ", 7, 7, true},        {"EQ", 7, 8, false},
        {"NE", 7, 7, false},       {"NE", INT_MIN, INT_MAX, true},
        {"ANY", INT_MIN, 0, true}, {"ANY", INT_MAX, 0, true},  {"ANY", 0, 0, true},
        {"NONE", INT_MIN, 0, false}, {"NONE", INT_MAX, 0, false}, {"NONE", 0, 0, false},
    };
    for (const auto& row : rows) {
        const ScriptResultCondition::ConditionInfo::ResultCode code(row.threshold, row.name);
        EXPECT_EQ(code.qualifies(row.value), row.expected) << row.name << " " << row.value << " " << row.threshold;
        // The observed value is read when the comparison runs.
        int observed = row.value;
        const auto compare = Comparator<int>::create_condition_operator(row.name);
        EXPECT_EQ(compare(observed, row.threshold), row.expected);
    }
    for (const char* bad : {"ge", "Ge", "GE ", " GE", "", "GTE"}) {
        EXPECT_EQ(thrownText([&] { ScriptResultCondition::ConditionInfo::ResultCode(0, bad); }),
                  std::string("ConditionInfo::ResultCode unknown Result Code conditon \"") + bad + "\"");
    }
}

TEST(ConditionOperators, QualifiersAndRaidTexts)
{
    const std::pair<const char*, int> locations[] = {{"EMPTY", 0}, {"CONTAINS", 2}, {"REG_EXP", 6},
                                                     {"contains", 7}, {"", 7}};
    for (const auto& [text, value] : locations)
        EXPECT_EQ(location_qualifier_from_text(text), value) << text;
    const std::pair<const char*, int> integrities[] = {{"ALL", 0}, {"REG_EXP", 1}, {"all", 2}};
    for (const auto& [text, value] : integrities)
        EXPECT_EQ(integrity_qualifier_from_text(text), value) << text;

    std::ostringstream out;
    out << static_cast<TextMatch::LocationQualifier>(6) << "," << static_cast<TextMatch::IntegrityQualifier>(1);
    EXPECT_EQ(out.str(), "REG_EXP,REG_EXP");
    EXPECT_THROW(out << static_cast<TextMatch::LocationQualifier>(7), std::out_of_range);
    EXPECT_THROW(out << static_cast<TextMatch::IntegrityQualifier>(2), std::out_of_range);

    const std::pair<const char*, int> raid[] = {{"true", 1},  {"DEGRADED", 1}, {"NOT_OK", 2}, {"degraded", 0},
                                                {"True", 0},  {"false", 0},    {"", 0},       {"not_ok", 0}};
    for (const auto& [text, level] : raid)
        EXPECT_EQ(raid_state_from_text(text), level) << text;

    const ScriptResultCondition::ConditionInfo info("1", "s", "", "", "", "", 60000, 60000, 0, "ANY", "x",
                                                    TextMatch::CONTAINS, TextMatch::ALL);
    for (int exitCode : {INT_MIN, -1, 0, 1, INT_MAX})
        EXPECT_FALSE(info.notificationErrorCode.qualifies(exitCode));
    EXPECT_THROW(ScriptResultCondition::ConditionInfo("1", "s", "", "", "", "", 1, 1, 0, "ANY", "x",
                                                      static_cast<TextMatch::LocationQualifier>(7), TextMatch::ALL),
                 std::runtime_error);
}

// ---- Script-result readers -------------------------------------------------------

TEST(ScriptResultReader, BothForms)
{
    struct Expect {
        bool hasInfo = true;
        std::string scriptId = "77";
        std::int64_t runEvery = 60000;
        std::int64_t timeout = 60000;
        std::string notification = "NONE";
        int notificationCode = 0;
        std::string integrity = "ALL";
    };
    struct Case {
        const char* name;
        std::string parameters; // the "parameters" member; empty: none
        std::optional<Expect> fromJson;
        std::optional<Expect> fromTree;
        std::string error = {}; // part of the text both forms throw
    };
    const std::string base = R"("result":{"code":0,"condition":"GE"},"output":{"pattern":"ok","location":"CONTAINS"})";
    const std::string script = R"("script":{"scriptId":"77"},)";
    const auto with = [&](const std::string& extra) { return "{" + script + extra + base + "}"; };
    const std::vector<Case> cases = {
        {"no parameters", "", Expect{false}, Expect{false}},
        {"numeric script id", "{" + std::string(R"("script":{"scriptId":12345},)") + base + "}",
         Expect{true, "12345"}, Expect{true, "12345"}},
        {"schedule durations", with(R"("schedule":{"runEvery":{"minutes":5,"hours":2},"timeout":{"minutes":"90"}},)"),
         Expect{true, "77", 7500000, 5400000}, Expect{true, "77", 7500000, 5400000}},
        {"hours only", with(R"("schedule":{"runEvery":{"hours":1}},)"), Expect{true, "77", 0},
         Expect{true, "77", 0}},
        {"minutes with a leading zero are decimal", with(R"("schedule":{"runEvery":{"minutes":"010"}},)"),
         Expect{true, "77", 600000}, Expect{true, "77", 600000}},
        {"run interval a plain number", with(R"("schedule":{"runEvery":5},)"), Expect{true, "77", 0}, std::nullopt},
        {"notification on", with(R"("notification":{"notificationError":true,"notificationValue":"NE","notificationErrorCode":3},)"),
         Expect{true, "77", 60000, 60000, "NE", 3}, Expect{true, "77", 60000, 60000, "NE", 3}},
        {"notification off", with(R"("notification":{"notificationError":false,"notificationValue":"NE"},)"),
         Expect{}, Expect{}},
        {"notification flag as text", with(R"("notification":{"notificationError":"true","notificationValue":"NE","notificationErrorCode":3},)"),
         Expect{}, Expect{true, "77", 60000, 60000, "NE", 3}},
        {"notification a text", with(R"("notification":"yes",)"), Expect{}, Expect{}},
        {"integrity given", "{" + script + R"("result":{"code":1,"condition":"EQ"},"output":{"pattern":"x","location":"REG_EXP","integrity":"REG_EXP"}})",
         Expect{true, "77", 60000, 60000, "NONE", 0, "REG_EXP"}, Expect{true, "77", 60000, 60000, "NONE", 0, "REG_EXP"}},
        {"result missing", "{" + script + R"("output":{"pattern":"x","location":"CONTAINS"}})", std::nullopt,
         std::nullopt, "result"},
        {"script without id", "{" + std::string(R"("script":{"scriptName":"s"},)") + base + "}", std::nullopt,
         Expect{true, ""}, "with_wide_optional exception parsing key \"script\""},
        {"unknown result operator", "{" + script + R"("result":{"code":0,"condition":"ge"},"output":{"pattern":"x","location":"CONTAINS"}})",
         std::nullopt, std::nullopt, "ConditionInfo::ResultCode unknown Result Code conditon \"ge\""},
        {"unknown notification operator", with(R"("notification":{"notificationError":true,"notificationValue":"XX","notificationErrorCode":3},)"),
         std::nullopt, std::nullopt, "unknown Result Code conditon \"XX\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string documentText = c.parameters.empty()
                                             ? std::string(R"({"conditionUid":"x"})")
                                             : R"({"conditionUid":"x","parameters":)" + c.parameters + "}";
        for (const bool treeForm : {false, true}) {
            SCOPED_TRACE(treeForm ? "tree" : "json");
            const std::optional<Expect>& expect = treeForm ? c.fromTree : c.fromJson;
            if (treeForm && c.name == std::string("run interval a plain number"))
                continue; // a tree value and its children are one node: nothing to compare
            ConditionData data;
            ScriptResultCondition condition(data);
            const auto read = [&] {
                if (treeForm)
                    serialize_from(treeFromJsonText(documentText), condition);
                else
                    serialize_from(json::parse(documentText), condition);
            };
            if (!expect) {
                const std::string error = thrownText(read);
                EXPECT_THAT(error, HasSubstr(treeForm ? "" : c.error));
                EXPECT_NE(error, "");
                continue;
            }
            ASSERT_EQ(thrownText(read), "");
            ASSERT_EQ(condition.info != nullptr, expect->hasInfo);
            if (!expect->hasInfo)
                continue;
            const auto& info = *condition.info;
            EXPECT_EQ(info.scriptId, expect->scriptId);
            EXPECT_EQ(info.runEvery, expect->runEvery);
            EXPECT_EQ(info.timeout, expect->timeout);
            EXPECT_EQ(info.notificationErrorCode.condition, expect->notification);
            EXPECT_EQ(info.notificationErrorCode.code, expect->notificationCode);
            EXPECT_EQ(info.outputMatch.integrity(), integrity_qualifier_from_text(expect->integrity));
        }
    }
}

TEST(ScriptResultReader, ScriptTextsAndFlags)
{
    ConditionData data;
    ScriptResultCondition condition(data);
    serialize_from(json::parse(R"({"parameters":{
        "script":{"scriptId":"9","scriptName":"chk","parameters":{"b":1,"a":"x"},
                  "scriptVariables":[{"calculatedName":"V","value":"1","type":"TEXT"}]},
        "IncludeScriptOutput":true,"arguments":{"preset":"-p","custom":"-c"},
        "result":{"code":2,"condition":"LT"},"output":{"pattern":"fail","location":"DOES_NOT_CONTAIN"}}})"),
                   condition);
    ASSERT_TRUE(condition.info);
    EXPECT_EQ(condition.info->scriptName, "chk");
    EXPECT_EQ(condition.info->parameters, R"({"a":"x","b":1})");
    EXPECT_EQ(condition.info->scriptVariables,
              R"({"scriptVariables":[{"calculatedName":"V","type":"TEXT","value":"1"}]})");
    EXPECT_EQ(condition.info->preset, "-p");
    EXPECT_EQ(condition.info->custom, "-c");
    EXPECT_TRUE(condition.includeScriptOutput);
    EXPECT_EQ(condition.info->resultCode.code, 2);
    EXPECT_EQ(condition.info->outputMatch.location(), TextMatch::DOES_NOT_CONTAIN);

    ScriptResultCondition fromTree(data);
    EXPECT_THAT(thrownText([&] {
                    serialize_from(treeFromJsonText(R"({"parameters":{"script":{},"IncludeScriptOutput":"maybe",
                        "result":{"code":"1","condition":"EQ"},"output":{"pattern":"x","location":"EMPTY"}}})"),
                                   fromTree);
                }),
                HasSubstr("conversion of data to type"));
    EXPECT_THAT(thrownText([&] {
                    serialize_from(treeFromJsonText(R"({"parameters":{"result":{"code":"1","condition":"EQ"},
                        "output":{"pattern":"x","location":"EMPTY"}}})"),
                                   fromTree);
                }),
                HasSubstr("No such node"));
}
