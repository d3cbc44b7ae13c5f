#include "agentlib/policy/conditions/PolicySettings.h"

#include "agent-common/json_document.h"

#include "agentlib/core/awptree.h"
#include "agentlib/scripting/actionset_schedule.h"
#include "agentlib/serialize/serialize_Condition.h"
#include "agentlib/json_tree.h"
#include "support/log_capture.h"

#include <QJsonDocument>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using Corvanta::AgentLib::Condition;
using Corvanta::AgentLib::ConditionPtr;
using Corvanta::Test::LogCapture;
using Corvanta::Test::treeFromJson;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

namespace {

constexpr char kEventLogUid[] = "b979707b-b370-40bc-b3bf-d498953ed8a2";
constexpr char kScriptResultUid[] = "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d";
constexpr char kCompoundUid[] = "2633d2a1-49c5-4a82-bfce-30d626bf9bb3";
constexpr char kExcludedUid[] = "25e58713-df15-4c52-b79d-2988986d5cd0";

json conditionDoc(const std::string& typeUid, bool enabled = true, json extra = json::object())
{
    json doc = {{"conditionUid", typeUid}, {"conditionName", "c"}};
    if (enabled)
        doc["enabled"] = true;
    for (auto& [k, v] : extra.items())
        doc[k] = v;
    return doc;
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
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

std::string qtText(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

} // namespace

TEST(ConditionFactory, EachSlotIsFilledOnlyByItsTypes)
{
    for (std::size_t slot = 0; slot < Condition::SlotCount; ++slot) {
        SCOPED_TRACE(slot);
        const std::string typeUid = Condition::slotTypeUid(slot);
        for (const bool jsonForm : {true, false}) {
            const auto doc = conditionDoc(typeUid);
            const Condition c = jsonForm ? Condition("k", doc) : Condition("k", treeFromJson(doc));
            EXPECT_EQ(c.filledSlot(), static_cast<int>(slot));
        }
    }
    EXPECT_EQ(Condition::slotTypeUid(Condition::SlotCount), nullptr);
}

TEST(ConditionFactory, TypeTable)
{
    struct Case {
        const char* name;
        json doc;
        int slot;
        std::string log; // "" : no "Unknown condition" line
    };
    const std::vector<Case> cases = {
        {"upper-case event log", conditionDoc(upper(kEventLogUid)), 0, ""},
        {"excluded", conditionDoc(kExcludedUid), -1, ""},
        {"excluded in upper case is unknown", conditionDoc(upper(kExcludedUid)), -1,
         "Unknown condition " + upper(kExcludedUid)},
        {"disabled", conditionDoc(kEventLogUid, false), -1, ""},
        {"empty type", conditionDoc(""), -1, ""},
        {"one character more", conditionDoc(std::string(kEventLogUid) + "0"), -1,
         std::string("Unknown condition ") + kEventLogUid + "0"},
        {"compound", conditionDoc(kCompoundUid), 30, ""},
        {"script result without parameters", conditionDoc(kScriptResultUid), 11, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const Condition condition("key", c.doc);
        EXPECT_EQ(condition.filledSlot(), c.slot);
        EXPECT_EQ(condition.m_data.uid, "key");
        EXPECT_EQ(condition.m_data.configUid(), "key");
        if (c.log.empty())
            EXPECT_THAT(log.text(), Not(HasSubstr("Unknown condition")));
        else
            EXPECT_THAT(log.text(), HasSubstr(c.log));
        EXPECT_TRUE(condition.m_data.actionSet); // every condition read gets its action set
    }
    const Condition script("s", conditionDoc(kScriptResultUid));
    ASSERT_TRUE(script.m_ScriptResultCondition);
    EXPECT_FALSE(script.m_ScriptResultCondition->info);
    EXPECT_EQ(&script.m_ScriptResultCondition->data, &script.m_data);

    // A parameter reader that fails leaves no condition at all.
    EXPECT_THROW(Condition("bad", conditionDoc(kScriptResultUid, true, {{"parameters", {{"script", {{"scriptId", "1"}}}}}})),
                 std::exception);
}

TEST(ConditionHeader, Table)
{
    struct Case {
        const char* name;
        json extra;
        std::function<void(const Condition&)> check;
    };
    const std::vector<Case> cases = {
        {"run every 1", {{"runEverySeconds", 1}}, [](const Condition& c) { EXPECT_EQ(c.m_data.runEverySeconds, 60); }},
        {"run every 59", {{"runEverySeconds", 59}}, [](const Condition& c) { EXPECT_EQ(c.m_data.runEverySeconds, 60); }},
        {"run every 0", {{"runEverySeconds", 0}}, [](const Condition& c) { EXPECT_EQ(c.m_data.runEverySeconds, 0); }},
        {"run every 60", {{"runEverySeconds", 60}}, [](const Condition& c) { EXPECT_EQ(c.m_data.runEverySeconds, 60); }},
        {"run every -5", {{"runEverySeconds", -5}}, [](const Condition& c) { EXPECT_EQ(c.m_data.runEverySeconds, -5); }},
        {"other header members",
         {{"displayName", "D"}, {"triggerUptimeSeconds", 30}, {"resetThreshold", 7}, {"resetIfNotPresentSeconds", 9}},
         [](const Condition& c) {
             EXPECT_EQ(c.m_data.displayName, "D");
             EXPECT_EQ(c.m_data.triggerUptimeSeconds, 30);
             EXPECT_EQ(c.m_resetSettings.resetThreshold, 7);
             EXPECT_EQ(c.m_resetSettings.resetIfNotPresentSeconds, 9);
             EXPECT_EQ(c.m_data.actionSet->name, "ActionSet for Condition : c");
             EXPECT_EQ(c.m_data.actionSet->kind, "CONDITION_ACTIONSET");
         }},
        {"match all in lower case", {{"parameters", {{"match", "all"}, {"alertingDelay", 15}}}},
         [](const Condition& c) {
             EXPECT_TRUE(c.m_data.match);
             EXPECT_EQ(c.m_data.alertingDelay, 15);
         }},
        {"match ANY", {{"parameters", {{"match", "ANY"}}}}, [](const Condition& c) { EXPECT_FALSE(c.m_data.match); }},
        {"match ALL and a blank", {{"parameters", {{"match", "ALL "}}}},
         [](const Condition& c) { EXPECT_FALSE(c.m_data.match); }},
        {"actions without parameters", {{"actions", {{{"actionUid", "a"}}}}, {"match", "ALL"}},
         [](const Condition& c) {
             EXPECT_TRUE(c.m_data.actionDescription.isEmpty());
             EXPECT_FALSE(c.m_data.match);
         }},
        {"empty actions and scripts",
         {{"actions", json::array()}, {"scripts", {{{"scriptId", 4}}}}, {"parameters", json::object()}},
         [](const Condition& c) {
             EXPECT_EQ(qtText(c.m_data.actionDescription),
                       R"({"actionsetScheduleUid":"key","scripts":[{"scriptId":4}]})");
             ASSERT_EQ(c.m_data.actionSet->actions.size(), 1u);
             EXPECT_EQ(c.m_data.actionSet->actions[0].type, "CONDITION_ACTION");
         }},
        {"only empty actions", {{"actions", json::array()}, {"parameters", json::object()}},
         [](const Condition& c) { EXPECT_TRUE(c.m_data.actionDescription.isEmpty()); }},
        {"sub-conditions",
         {{"parameters",
           {{"conditions",
             {{{"b", {{"conditionUid", kEventLogUid}, {"conditionName", "B"}}},
               {"a", {{"conditionUid", kEventLogUid}, {"conditionName", "A"}, {"enabled", true}}}},
              7,
              {{"c", {{"conditionUid", kCompoundUid}, {"conditionName", "C"}}}}}}}}},
         [](const Condition& c) {
             ASSERT_EQ(c.m_data.conditions.size(), 3u);
             EXPECT_EQ(c.m_data.conditions[0]->m_data.uid, "a");
             EXPECT_EQ(c.m_data.conditions[1]->m_data.uid, "b");
             EXPECT_EQ(c.m_data.conditions[2]->m_data.uid, "c");
             EXPECT_EQ(c.m_data.conditions[0]->filledSlot(), 0);
             EXPECT_EQ(c.m_data.conditions[1]->filledSlot(), -1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(Condition("key", conditionDoc(kCompoundUid, true, c.extra)));
    }

    const json doc = conditionDoc(kCompoundUid);
    EXPECT_NE(Condition("k", doc).m_data.actionSet->uid, Condition("k", doc).m_data.actionSet->uid);

    EXPECT_EQ(thrownText([] { Condition("k", json::parse(R"({"conditionUid":"x"})")); }),
              "json_object_deserializer::with_wide_mandatory not found mandatory key conditionName");
    EXPECT_EQ(thrownText([] { Condition("k", json::array()); }), "as_object expected json object");
    EXPECT_EQ(thrownText([] { Condition("k", conditionDoc(kCompoundUid, true, {{"parameters", 5}})); }),
              "as_object expected json object");
}

TEST(ConditionHeader, TreeForm)
{
    const nlohmann::ordered_json doc = {{"conditionUid", kEventLogUid},
                      {"conditionName", "T"},
                      {"enabled", "true"},
                      {"runEverySeconds", "30"},
                      {"triggerUptimeSeconds", "x"},
                      {"resetThreshold", "12"},
                      {"resetIfNotPresentSeconds", "5s"},
                      {"scripts", {{{"scriptId", "4"}}}},
                      {"parameters",
                       {{"match", "All"},
                        {"alertingDelay", "3"},
                        {"conditions", {{{"z", {{"conditionUid", kEventLogUid}, {"conditionName", "Z"}}},
                                         {"y", {{"conditionUid", kEventLogUid}, {"conditionName", "Y"}}}}}}}}};
    const Condition c("t", treeFromJson(doc));
    EXPECT_TRUE(c.m_data.enabled);
    EXPECT_EQ(c.m_data.runEverySeconds, 60);
    EXPECT_EQ(c.m_data.triggerUptimeSeconds, 0);
    EXPECT_EQ(c.m_resetSettings.resetThreshold, 12);
    EXPECT_EQ(c.m_resetSettings.resetIfNotPresentSeconds, 0);
    EXPECT_TRUE(c.m_data.match);
    EXPECT_EQ(c.m_data.alertingDelay, 3);
    ASSERT_EQ(c.m_data.conditions.size(), 2u); // stored order
    EXPECT_EQ(c.m_data.conditions[0]->m_data.uid, "z");
    EXPECT_EQ(c.m_data.conditions[1]->m_data.uid, "y");
    EXPECT_EQ(qtText(c.m_data.actionDescription), R"({"actionsetScheduleUid":"t","scripts":[{"scriptId":"4"}]})");
    EXPECT_EQ(c.filledSlot(), 0);
    EXPECT_THROW(Condition("t", treeFromJson(nlohmann::ordered_json{{"conditionName", "n"}})),
                 boost::property_tree::ptree_bad_path);
}

TEST(ConditionList, Reader)
{
    const auto doc = [](const json& config) { return json{{"config", config}}; };
    const json good = conditionDoc(kEventLogUid);
    {
        std::vector<ConditionPtr> list;
        Corvanta::Common::Serialize::serialize_from(doc(json{{"k2", good}, {"k1", good}}), list);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0]->m_data.uid, "k1");
        EXPECT_EQ(list[1]->m_data.uid, "k2");
        // Appends, never clears.
        Corvanta::Common::Serialize::serialize_from(doc(json{{"k3", good}}), list);
        EXPECT_EQ(list.size(), 3u);
    }
    for (const json& nothing : {json{{"other", 1}}, doc(json::array()), doc(nullptr)}) {
        std::vector<ConditionPtr> list;
        Corvanta::Common::Serialize::serialize_from(nothing, list);
        EXPECT_TRUE(list.empty()) << nothing.dump();
    }
    {
        std::vector<ConditionPtr> list;
        EXPECT_THAT(thrownText([&] { Corvanta::Common::Serialize::serialize_from(doc(json::array({7})), list); }),
                    HasSubstr("cannot use key() for non-object iterators"));
    }
    {
        // One bad entry is left out; the entries after it stay.
        // The reader's text quotes the parameters, secure variable included.
        json bad = conditionDoc(kScriptResultUid, true,
                                {{"parameters", {{"arguments", 5}, {"script", {{"scriptId", "1"}, {"scriptVariables",
                                    {{{"calculatedName", "P"}, {"value", "s3cret"}, {"type", "SECURE"}}}}}}}}});
        std::vector<ConditionPtr> list;
        LogCapture log;
        Corvanta::Common::Serialize::serialize_from(doc(json{{"a", good}, {"b", bad}, {"c", good}}), list);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0]->m_data.uid, "a");
        EXPECT_EQ(list[1]->m_data.uid, "c");
        EXPECT_THAT(log.text(), HasSubstr("Condition b left out of the policy: "));
        EXPECT_THAT(log.text(), Not(HasSubstr("s3cret")));
    }
}

TEST(ConditionFactory, CompoundDepthIsLimited)
{
    std::function<json(int)> nested = [&](int levels) {
        json c = conditionDoc(kCompoundUid);
        if (levels > 0)
            c["parameters"] = {{"conditions", json::array({json{{"sub", nested(levels - 1)}}})}};
        return c;
    };
    const Condition deep("top", nested(16));
    int depth = 0;
    for (const Condition* c = &deep; !c->m_data.conditions.empty(); c = c->m_data.conditions.front().get())
        ++depth;
    EXPECT_EQ(depth, 16);
    EXPECT_THAT(thrownText([&] { Condition("top", nested(17)); }),
                HasSubstr("compound condition nested deeper than 16 levels"));
    // The limit is per construction: a later read starts from the top again.
    EXPECT_NO_THROW(Condition("again", nested(16)));
}

TEST(ConditionFactory, ARefusedDeepEntryCostsATextOfBoundedSize)
{
    // 20 levels above a 30 kB bottom: every level's value holds the bottom.
    // Its refusal once quoted each level's whole value (half a megabyte).
    std::function<json(int)> nested = [&](int levels) {
        json c = conditionDoc(kCompoundUid);
        if (levels > 0)
            c["parameters"] = {{"conditions", json::array({json{{"sub", nested(levels - 1)}}})}};
        else
            c["conditionName"] = std::string(30000, 'n');
        return c;
    };
    const json deep = nested(20);
    ASSERT_GT(deep.dump().size(), 30000u);
    const std::string text = thrownText([&] { Condition("top", deep); });
    EXPECT_THAT(text, HasSubstr("compound condition nested deeper than 16 levels"));
    EXPECT_LT(text.size(), 8000u) << text.substr(0, 2000);

    // A policy of such entries: one bounded line each, the good entry kept.
    json config = json::object();
    for (int i = 0; i < 50; ++i)
        config["deep" + std::to_string(i)] = deep;
    config["good"] = conditionDoc(kCompoundUid);
    std::vector<ConditionPtr> list;
    LogCapture log;
    Corvanta::Common::Serialize::serialize_from(json{{"config", config}}, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->m_data.uid, "good");
    const std::string lines = log.text();
    EXPECT_THAT(lines, HasSubstr("Condition deep49 left out of the policy: "));
    EXPECT_LT(lines.size(), 50u * 8000u);
}

namespace {

// The lines of a log text that name a condition left out, in order, without
// the time stamps before them.
std::vector<std::string> leftOutLines(const std::string& log)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = log.find("Condition ", at)) != std::string::npos) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(" left out of the policy: ") != std::string::npos)
            lines.push_back(line);
        at = end == std::string::npos ? log.size() : end;
    }
    return lines;
}

struct PolicyReading {
    std::vector<std::string> conditions; // uid and type of each, in order
    std::vector<std::string> lines;
    std::string thrown;
};

PolicyReading readWith(const std::function<std::vector<ConditionPtr>()>& read)
{
    PolicyReading reading;
    LogCapture log;
    try {
        for (const ConditionPtr& c : read())
            reading.conditions.push_back(c->m_data.uid + "/" + c->m_data.conditionUid);
    } catch (const std::exception& e) {
        reading.thrown = e.what();
    }
    reading.lines = leftOutLines(log.text());
    return reading;
}

} // namespace

// The policy read from its text an entry at a time gives what the whole
// document parsed and read gives: the same conditions in the same order, the
// same lines for entries left out, the same failure for a text that is no
// JSON. Only a "config" that is no object is read from a stand-in holding
// its first element: it fails as before, its text quoting the stand-in.
TEST(PolicyReader, ReadsTheTextAsTheWholeDocumentsReaderDoes)
{
    const std::string good = conditionDoc(kEventLogUid).dump();
    const std::string compound =
        json{{"conditionUid", kCompoundUid}, {"conditionName", "c"}, {"enabled", true},
             {"parameters", {{"conditions", json::array({json{{"sub", conditionDoc(kEventLogUid)}}})}}}}
            .dump();
    const std::string secret =
        conditionDoc(kScriptResultUid, true,
                     {{"parameters", {{"arguments", 5}, {"script", {{"scriptId", "1"}, {"scriptVariables",
                         {{{"calculatedName", "P"}, {"value", "s3cret"}, {"type", "SECURE"}}}}}}}}})
            .dump();
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"entries out of key order", R"({"config":{"c":)" + good + R"(,"a":)" + compound + R"(,"b":)" + good + "}}"},
        {"a key named twice keeps its last entry", R"({"config":{"k":)" + good + R"(,"j":1,"k":)" + compound + "}}"},
        {"a good entry after a bad one named the same", R"({"config":{"k":[1],"k":)" + good + "}}"},
        {"entries that are no object", R"({"config":{"n":null,"s":"text","i":7,"a":[1,2,{"x":1}],"o":{},"g":)" +
                                            good + "}}"},
        {"a secure value in a refused entry", R"({"config":{"a":)" + good + R"(,"b":)" + secret + R"(,"c":)" + good +
                                                   "}}"},
        {"members around config, one holding a config of its own",
         R"({"resultCode":"SUCCESS","other":{"config":{"x":)" + good + R"(}},"config":{"y":)" + good +
             R"(},"list":[{"config":1}],"updateTime":"5"})"},
        {"config named twice", R"({"config":{"first":)" + good + R"(},"config":{"second":)" + good + "}}"},
        {"an object config after one that is none", R"({"config":[1],"config":{"k":)" + good + "}}"},
        {"no config", R"({"updateTime":"1"})"},
        {"a null config", R"({"config":null})"},
        {"an empty list as config", R"({"config":[]})"},
        {"the root a list", "[" + good + "]"},
        {"the root a number", "5"},
        {"not JSON", R"({"config":{"k":)" + good + R"(,})"},
        {"text after the document", R"({"config":{}} x)"},
        {"a number too large", R"({"config":{"k":{"conditionUid":"t","conditionName":"n","x":1e999}}})"},
        {"nested too deep", R"({"config":{"k":)" + std::string(1100, '[') + std::string(1100, ']') + "}}"},
        {"an entry nested deep", R"({"config":{"k":{"conditionUid":"t","conditionName":"n","p":)" +
                                     std::string(900, '[') + std::string(900, ']') + "}}}"},
    };
    for (const auto& c : cases) {
        const PolicyReading whole = readWith([&] {
            std::vector<ConditionPtr> list;
            Corvanta::Common::Serialize::serialize_from(Corvanta::Common::parseJson(c.text), list);
            return list;
        });
        const PolicyReading streamed =
            readWith([&] { return Corvanta::Common::Serialize::readPolicyConditions(c.text); });
        EXPECT_EQ(streamed.conditions, whole.conditions) << c.name;
        EXPECT_EQ(streamed.lines, whole.lines) << c.name;
        EXPECT_EQ(streamed.thrown, whole.thrown) << c.name;
    }
    // The cases do reach each outcome.
    const auto read = [](const std::string& text) {
        return readWith([&] { return Corvanta::Common::Serialize::readPolicyConditions(text); });
    };
    EXPECT_EQ(read(cases[0].text).conditions.size(), 3u);
    EXPECT_EQ(read(cases[4].text).lines.size(), 1u);
    EXPECT_THAT(read(cases[4].text).lines.front(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(read(cases[13].text).thrown, HasSubstr("parse_error"));

    // A config that is no object fails as before.
    for (const std::string text : {R"({"config":[7,[1,2,3]]})", R"({"config":5})", R"({"config":"x"})"}) {
        const PolicyReading streamed = read(text);
        EXPECT_THAT(streamed.thrown, HasSubstr("cannot use key() for non-object iterators")) << text;
        EXPECT_TRUE(streamed.conditions.empty()) << text;
    }
}

namespace {

// The values of a document as a parser meets them: the value itself and
// every value nested in it.
std::size_t valuesOf(const json& value)
{
    std::size_t n = 1;
    if (value.is_structured())
        for (const auto& element : value)
            n += valuesOf(element);
    return n;
}

// A policy of `count` good entries named k00000, k00001, ... (in key order
// as in document order), with `extra` members appended to "config".
std::string policyOf(std::size_t count, const std::string& extra = "")
{
    const std::string good = conditionDoc(kEventLogUid).dump();
    std::string text = R"({"updateTime":"1","config":{)";
    char name[16];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "k%05zu", i);
        text += (i ? ",\"" : "\"") + std::string(name) + "\":" + good;
    }
    text += (count && !extra.empty() ? "," : "") + extra + "}}";
    return text;
}

// A list of `count` zeros.
std::string zeros(std::size_t count)
{
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
        text += i ? ",0" : "0";
    return text + "]";
}

// A good entry of exactly `values` values (a list of zeros beside its members).
std::string entryOfValues(std::size_t values)
{
    json entry = conditionDoc(kEventLogUid);
    entry["v"] = json::array();
    const std::size_t base = valuesOf(entry);
    for (std::size_t i = base; i < values; ++i)
        entry["v"].push_back(0);
    return entry.dump();
}

} // namespace

// A policy holds at most kMaximumPolicyConditions conditions and an entry at
// most kMaximumConditionValues values: past either bound the entry is left
// out, the rest of the policy read, and one line for each bound says how
// many were left out, however many.
TEST(PolicyReader, LeavesOutWhatIsPastItsBoundsWithOneLineEach)
{
    namespace S = Corvanta::Common::Serialize;
    const std::size_t n = S::kMaximumPolicyConditions;
    const std::size_t v = S::kMaximumConditionValues;
    ASSERT_EQ(valuesOf(json::parse(entryOfValues(v))), v);
    const std::string good = conditionDoc(kEventLogUid).dump();
    const struct {
        const char* name;
        std::string text;
        std::size_t kept;
        std::vector<std::string> lines; // the bounds' lines
        std::vector<std::string> absent;
    } cases[] = {
        {"the count bound just held", policyOf(n), n, {}, {}},
        {"one past the count bound", policyOf(n + 1), n,
         {"Condition k04096 and 0 more left out of the policy: a policy holds at most 4096 conditions"}, {"k04096"}},
        {"many past the count bound", policyOf(20000), n,
         {"Condition k04096 and 15903 more left out of the policy: a policy holds at most 4096 conditions"},
         {"k04096", "k19999"}},
        {"a key held named again past the count bound", policyOf(n, R"("k00000":)" + good), n, {}, {}},
        {"an entry of as many values as it may hold", policyOf(2, R"("big":)" + entryOfValues(v)), 3, {}, {}},
        {"an entry of one value more", policyOf(2, R"("big":)" + entryOfValues(v + 1)), 2,
         {"Condition big and 0 more left out of the policy: a condition holds at most 65536 values"}, {"big"}},
        {"two such entries, the last nested deeper",
         policyOf(1, R"("big":)" + entryOfValues(v + 1) + R"(,"deep":{"conditionUid":"t","conditionName":"n","p":[[)" +
                         entryOfValues(v) + "]]}"),
         1, {"Condition big and 1 more left out of the policy: a condition holds at most 65536 values"},
         {"big", "deep"}},
        {"an entry past it removes the earlier one of its key",
         policyOf(2, R"("k00000":)" + entryOfValues(v + 1)), 1,
         {"Condition k00000 and 0 more left out of the policy: a condition holds at most 65536 values"}, {"k00000"}},
        {"a list of many values is no condition, read as before", policyOf(1, R"("list":)" + zeros(2 * v)), 1, {},
         {"list"}},
    };
    for (const auto& c : cases) {
        PolicyReading reading =
            readWith([&] { return Corvanta::Common::Serialize::readPolicyConditions(c.text); });
        EXPECT_TRUE(reading.thrown.empty()) << c.name << ": " << reading.thrown;
        EXPECT_EQ(reading.conditions.size(), c.kept) << c.name;
        std::vector<std::string> bounds;
        for (const std::string& line : reading.lines)
            if (line.find(" more left out of the policy: ") != std::string::npos)
                bounds.push_back(line);
        EXPECT_EQ(bounds, c.lines) << c.name;
        for (const std::string& key : c.absent)
            EXPECT_TRUE(std::none_of(reading.conditions.begin(), reading.conditions.end(),
                                     [&](const std::string& s) { return s.rfind(key + "/", 0) == 0; }))
                << c.name << ": " << key;
    }
}
