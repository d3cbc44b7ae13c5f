// Threshold checks, messages, name and patch tests, closed-loop state,
// schedules, trigger references, configuration carry-over and job batches.

#include "qt-svclib/workers/alerting/alerting_checks.h"

#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/serialize/serialize_Condition.h"
#include "qt-shared/utils.h"

#include <QJsonDocument>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace Corvanta::Alerting;
using Corvanta::Conditions::ConditionMet;
using Corvanta::Conditions::ConditionMetList;
using Corvanta::Conditions::ConditionPtr;

namespace {

QJsonObject params(const char* op, const char* unit, QJsonValue threshold)
{
    return QJsonObject{{"operator", op}, {"unit", unit}, {"threshold", threshold}};
}

QJsonObject parse(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

} // namespace

TEST(AlertingCheckCondition, OperatorUnitValueTable)
{
    struct Case {
        const char* op;
        const char* unit;
        QJsonValue threshold;
        QString percent, bytes, other;
        bool expected;
    };
    const QString nan = QStringLiteral("nan");
    const Case cases[] = {
        {"EQ", "PERCENT", 80, "80.0000000000001", "", "", true},  // within 1e-12
        {"GT", "PERCENT", 80, "80.0000000000001", "", "", false},
        {"GE", "PERCENT", 80, "80.0000000000001", "", "", true},
        {"GT", "PERCENT", 80, "80.001", "", "", true},
        {"LT", "PERCENT", 80, "79.9", "", "", true},
        {"LE", "PERCENT", 80, "80", "", "", true},
        {"NE", "PERCENT", 80, "80", "", "", false},
        {"EQ", "BYTES", 0, "", "0", "", true},
        {"EQ", "BYTES", 1e-300, "", "0", "", false},               // no tolerance against zero
        {"NE", "BYTES", 1e-300, "", "0", "", true},
        {"EQ", "BYTES", 0, "", "abc", "", true},                   // not a number reads as 0
        {"GT", "BYTES", 1000, "99999", "999", "", false},          // BYTES compares the second text
        {"GT", "CYCLES", 10, "", "", "11", true},                  // CYCLES the third
        {"GT", "UPTIME_DAYS", 10, "", "", "11", true},
        {"gt", "PERCENT", 10, "50", "", "", false},                // codes are case-sensitive
        {"XX", "PERCENT", 10, "50", "", "", false},
        {"GT", "PERCENT", QJsonValue("10"), "5", "", "", true},    // a text threshold reads as 0
        {"LT", "FURLONGS", 10, "5", "5", "5", false},              // unknown unit: never met
        {"NE", "FURLONGS", 10, "5", "5", "5", false},
        {"LE", "FURLONGS", 10, "5", "5", "5", false},
        {"GT", "PERCENT", 10, nan, "", "", false},                 // NaN: never met
        {"NE", "PERCENT", 10, nan, "", "", false},
        {"LT", "PERCENT", 10, nan, "", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkCondition(params(c.op, c.unit, c.threshold), c.percent, c.bytes, c.other), c.expected)
            << c.op << " " << c.unit << " " << c.percent.toStdString() << "/" << c.bytes.toStdString() << "/"
            << c.other.toStdString();
    }
    // Operator and unit are trimmed.
    EXPECT_TRUE(checkCondition(params(" GT ", " PERCENT ", 10), "50", "", ""));
}

class AlertingMessage : public ::testing::Test {
protected:
    QDateTime tick = QDateTime(QDate(2026, 12, 15), QTime(13, 20, 25), Qt::UTC);
    QJsonObject condition = QJsonObject{{"conditionUid", "cpu-type"},
                                        {"start_ts", 1765804800000.0 + 1}, // 2025-12-15T13:20:00.001Z
                                        {"parameters", params("GT", "PERCENT", 90)}};
    QJsonObject trigger = QJsonObject{{"name", "Cpu Utilization"}, {"percent", "97.5"}, {"loc_code", "agent_cond_cpu_"}};

    static QJsonObject paramsOf(const QJsonObject& job)
    {
        return job["data"].toObject()["message"].toObject()["params"].toObject();
    }
};

TEST_F(AlertingMessage, CpuAboveThreshold)
{
    QJsonObject job;
    composeConditionMessage(trigger, condition, job, tick);
    EXPECT_EQ(job["sourceUid"].toString(), "cpu-type");
    const QString message = job["message"].toString();
    EXPECT_TRUE(message.startsWith("Cpu Utilization (97.5%) is greater than threshold 90% from 2025-12-15T13:20:00"))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith(" to 2026-12-15T13:20:25+00:00")) << message.toStdString();
    const QJsonObject msg = job["data"].toObject()["message"].toObject();
    EXPECT_EQ(msg["code"].toString(), "agent_cond_cpu_gt");
    const QJsonObject p = paramsOf(job);
    EXPECT_EQ(p["unit_value"].toString(), "97.5");
    EXPECT_EQ(p["unit"].toString(), "%");
    EXPECT_EQ(p["operator"].toString(), "GT");
    EXPECT_EQ(p["threshold"].toString(), "90");
    EXPECT_FALSE(p.contains("conditions"));
}

// The start ends in "Z", the tick time in the numeric offset of the UTC
// zone, both at whole seconds, in the text and in the message parameters.
TEST_F(AlertingMessage, StartEndsInZAndTickTimeInItsUtcOffset)
{
    struct Case {
        const char* what;
        QDateTime tick;
        std::string end;
    };
    const Case cases[] = {
        {"a UTC tick", tick, "2026-12-15T13:20:25+00:00"},
        {"milliseconds dropped", QDateTime::fromMSecsSinceEpoch(tick.toMSecsSinceEpoch() + 999, Qt::UTC),
         "2026-12-15T13:20:25+00:00"},
        {"a tick given with an offset", tick.toOffsetFromUtc(3600), "2026-12-15T13:20:25+00:00"},
        {"a tick given in local time", tick.toLocalTime(), "2026-12-15T13:20:25+00:00"},
    };
    for (const Case& c : cases) {
        QJsonObject job;
        composeConditionMessage(trigger, condition, job, c.tick);
        EXPECT_EQ(job["message"].toString().toStdString(),
                  "Cpu Utilization (97.5%) is greater than threshold 90% from 2025-12-15T13:20:00Z to " + c.end)
            << c.what;
        const QJsonObject p = paramsOf(job);
        EXPECT_EQ(p["start_date"].toString().toStdString(), "2025-12-15T13:20:00Z") << c.what;
        EXPECT_EQ(p["end_date"].toString().toStdString(), c.end) << c.what;
    }
}

TEST_F(AlertingMessage, ThresholdTextsAndUntrimmedOperator)
{
    struct Case {
        QJsonObject parameters;
        QString threshold, op, code;
    };
    const Case cases[] = {
        {params("GT", "BYTES", 1048576.9), "1048576", "GT", "agent_cond_cpu_gt"},
        {params("GT", "PERCENT", 1234567), "1.23457e+06", "GT", "agent_cond_cpu_gt"},
        {params(" GT ", "PERCENT", 5), "5", "", "agent_cond_cpu_"},
        {params("GT", "UPTIME_DAYS", 5), "UNDEFINED_THRESHOLD", "", "agent_cond_cpu_"},
    };
    for (const Case& c : cases) {
        QJsonObject cond = condition;
        cond["parameters"] = c.parameters;
        QJsonObject job;
        composeConditionMessage(trigger, cond, job, tick);
        const QJsonObject p = paramsOf(job);
        EXPECT_EQ(p["threshold"].toString(), c.threshold);
        EXPECT_EQ(p["operator"].toString(), c.op);
        EXPECT_EQ(job["data"].toObject()["message"].toObject()["code"].toString(), c.code);
        if (c.op.isEmpty())
            EXPECT_TRUE(job["message"].toString().contains("UNDEFINED_OPERATOR"));
    }
}

TEST_F(AlertingMessage, CustomMessageParametersAndScriptOutputs)
{
    QJsonObject t = trigger;
    t["custom"] = true;
    t["custom_params"] = QJsonArray{"threshold", "missing"};
    t["threshold"] = "custom-threshold";
    t["process_name"] = "nginx";
    t["script_result_condition_outputs"] = QJsonArray{QJsonObject{{"out", "x"}}};
    QJsonObject job;
    composeConditionMessage(t, condition, job, tick);
    EXPECT_EQ(job["message"].toString(), "Cpu Utilization"); // no custom_message: the name
    const QJsonObject p = paramsOf(job);
    EXPECT_EQ(p["threshold"].toString(), "custom-threshold"); // the later parameter wins
    EXPECT_EQ(p["process_name"].toString(), "nginx");
    EXPECT_FALSE(p.contains("missing"));
    EXPECT_EQ(p["conditions"].toArray().size(), 1);

    t["custom_message"] = QJsonObject{{"text", "own"}};
    composeConditionMessage(t, condition, job, tick);
    EXPECT_EQ(job["message"].toObject()["text"].toString(), "own");
}

TEST_F(AlertingMessage, MissingStartGivesEmptyStartDate)
{
    QJsonObject cond = condition;
    cond.remove("start_ts");
    QJsonObject job;
    composeConditionMessage(trigger, cond, job, tick);
    EXPECT_EQ(paramsOf(job)["start_date"].toString(), "");
    EXPECT_TRUE(job["message"].toString().contains("from  to ")) << job["message"].toString().toStdString();
}

TEST(AlertingNames, MatchesAnyName)
{
    struct Case {
        std::wstring name;
        std::vector<std::wstring> entries;
        bool expected;
    };
    const Case cases[] = {
        {L"nginx", {L"NGINX"}, true},
        {L"", {L""}, true},
        {L"nginx", {L"apache", L"LABEL_MATCH:ng*"}, true},
        {L"nginx", {L"label_match:ng*"}, false}, // lower-case prefix is a plain name
        {L"label_match:ng*", {L"LABEL_MATCH:ng*"}, true},
        {L"nginx", {L"LABEL_MATCH:ap*"}, false},
        {L"nginx", {}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(matchesAnyName(cases[i].name, cases[i].entries), cases[i].expected) << "case " << i;
}

TEST(AlertingPatches, LastPatchInstalled)
{
    const std::int64_t now = 1765804800; // 2025-12-15T13:20:00Z
    auto list = [](std::vector<PatchRecord> records) {
        return [records]() -> std::optional<std::vector<PatchRecord>> { return records; };
    };
    // Exactly 30 days old counts as within the threshold.
    EXPECT_FALSE(checkLastPatchInstalled(30, true, list({{"a", "INSTALLED", "2025-11-15T13:20:00Z"}}), now));
    EXPECT_TRUE(checkLastPatchInstalled(30, true, list({{"a", "INSTALLED", "2025-11-15T13:19:59Z"}}), now));
    EXPECT_FALSE(checkLastPatchInstalled(30, true, list({{"a", "ALREADY_PATCHED", "2025-12-01T00:00:00Z"}}), now));
    // Other statuses and unreadable times do not count.
    EXPECT_TRUE(checkLastPatchInstalled(30, true, list({{"a", "FAILED", "2025-12-01T00:00:00Z"},
                                                        {"b", "INSTALLED", "garbage"}}),
                                        now));
    // Threshold 0: only an installation at the current second or later.
    EXPECT_FALSE(checkLastPatchInstalled(0, true, list({{"a", "INSTALLED", "2025-12-15T13:20:00Z"}}), now));
    EXPECT_TRUE(checkLastPatchInstalled(0, true, list({{"a", "INSTALLED", "2025-12-15T13:19:59Z"}}), now));
    EXPECT_TRUE(checkLastPatchInstalled(30, true, list({}), now));
    // Non-OS patches and no OS patch worker answer false.
    EXPECT_FALSE(checkLastPatchInstalled(30, false, list({}), now));
    EXPECT_FALSE(checkLastPatchInstalled(30, true, [] { return std::optional<std::vector<PatchRecord>>(); }, now));
    EXPECT_FALSE(checkLastPatchInstalled(30, true, PatchListSource(), now));
}

TEST(AlertingClosedLoop, StartEndResetAtBoundary)
{
    const QDateTime t0(QDate(2026, 1, 1), QTime(0, 0, 1), Qt::UTC);
    QJsonObject entry{{"name", "x"}};
    updateClosedLoopState(entry, true, 300, t0);
    const QJsonValue start = entry["start_ts"];
    ASSERT_TRUE(start.isDouble());
    updateClosedLoopState(entry, true, 300, t0.addSecs(30));
    EXPECT_EQ(entry["start_ts"], start); // keeps the first tick's time

    const QDateTime tEnd = t0.addSecs(60);
    updateClosedLoopState(entry, false, 300, tEnd);
    EXPECT_FALSE(entry.contains("start_ts"));
    EXPECT_TRUE(entry.contains("end_ts"));
    EXPECT_FALSE(entry.contains("reset_ts"));

    updateClosedLoopState(entry, false, 300, tEnd.addMSecs(299999));
    EXPECT_TRUE(entry.contains("end_ts"));
    EXPECT_FALSE(entry.contains("reset_ts"));
    updateClosedLoopState(entry, false, 300, tEnd.addMSecs(300000)); // exactly the limit counts
    EXPECT_FALSE(entry.contains("end_ts"));
    EXPECT_TRUE(entry.contains("reset_ts"));
    const QJsonObject afterReset = entry;
    updateClosedLoopState(entry, false, 300, tEnd.addSecs(900));
    EXPECT_EQ(entry, afterReset); // absent again after RESET: nothing changes

    updateClosedLoopState(entry, true, 300, tEnd.addSecs(1000));
    EXPECT_TRUE(entry.contains("start_ts"));
    EXPECT_FALSE(entry.contains("reset_ts"));
}

TEST(AlertingClosedLoop, LongLimitDoesNotWrapAndZeroStaysInEnd)
{
    const QDateTime t0(QDate(2026, 1, 1), QTime(0, 0, 1), Qt::UTC);
    for (std::int64_t seconds : {std::int64_t(0), std::int64_t(3000000), std::numeric_limits<std::int64_t>::max()}) {
        QJsonObject entry{{"start_ts", 1.0}};
        updateClosedLoopState(entry, false, seconds, t0);
        updateClosedLoopState(entry, false, seconds, t0.addDays(30)); // 2592000 s < 3000000 s
        EXPECT_TRUE(entry.contains("end_ts")) << seconds;
        EXPECT_FALSE(entry.contains("reset_ts")) << seconds;
    }
}

TEST(AlertingSchedules, RunEverySeconds)
{
    using namespace std::chrono;
    ConditionSchedules schedules;
    const auto t0 = system_clock::time_point(seconds(1765804800));
    const QJsonObject every60{{"runEverySeconds", 60}};
    EXPECT_TRUE(schedules.isDue("a", every60, t0));
    schedules.scheduleNextRun("a", every60, t0);
    EXPECT_FALSE(schedules.isDue("a", every60, t0 + seconds(30)));
    EXPECT_FALSE(schedules.isDue("a", every60, t0 + seconds(60))); // "earlier than or equal"
    EXPECT_TRUE(schedules.isDue("a", every60, t0 + seconds(61)));
    EXPECT_TRUE(schedules.isDue("b", every60, t0 + seconds(1))); // other key

    for (const QJsonValue& v : {QJsonValue(0), QJsonValue(-5), QJsonValue(1.5), QJsonValue("60")}) {
        const QJsonObject c{{"runEverySeconds", v}};
        schedules.scheduleNextRun("c", c, t0);
        EXPECT_TRUE(schedules.isDue("c", c, t0 + seconds(1)));
    }
}

TEST(AlertingTriggers, RemoveResetTriggerUids)
{
    QJsonArray refs{QJsonObject{{"jobUid", "j1"}, {"conditionMessageName", "a"}},
                    QJsonObject{{"jobUid", "j2"}, {"conditionMessageName", "b"}},
                    QJsonObject{{"jobUid", "j3"}, {"conditionMessageName", "c"}}};
    QJsonArray unchanged = refs;
    removeResetTriggerUids({}, unchanged);
    EXPECT_EQ(unchanged, refs);

    removeResetTriggerUids({"j2", "j2", "J3"}, refs); // repeated uid; case-sensitive
    ASSERT_EQ(refs.size(), 2);
    EXPECT_EQ(refs[0].toObject()["jobUid"].toString(), "j1");
    EXPECT_EQ(refs[1].toObject()["jobUid"].toString(), "j3");
}

TEST(AlertingConfig, CarryOverOfStateKeys)
{
    const QJsonObject current = parse(R"({"updateTime":"1","config":{
        "k1":{"conditionUid":"t","start_ts":1,"end_ts":2,"reset_ts":3,"triggerInfo":[1],"triggerUids":[{"jobUid":"u"}],
              "subTriggerConditions":[1],"manualResetUids":[1],"resetReason":"x"},
        "gone":{"start_ts":5}}})");
    const auto merged = mergeConditionConfig(
        current["config"].toObject(), R"({"updateTime":"1700000000","extra":7,"config":{"k1":{"conditionUid":"t2","start_ts":99},"k2":{}}})");
    ASSERT_TRUE(merged);
    const QJsonObject config = merged->entries;
    EXPECT_EQ(config.keys(), (QStringList{"k1", "k2"}));
    const QJsonObject k1 = config["k1"].toObject();
    EXPECT_EQ(k1["conditionUid"].toString(), "t2");
    EXPECT_EQ(k1["start_ts"].toInt(), 1); // old value replaces the new one
    EXPECT_EQ(k1["reset_ts"].toInt(), 3);
    EXPECT_EQ(k1["triggerInfo"].toArray().size(), 1);
    EXPECT_EQ(k1["triggerUids"].toArray().size(), 1);
    for (const char* lost : {"end_ts", "subTriggerConditions", "manualResetUids", "resetReason"})
        EXPECT_FALSE(k1.contains(lost)) << lost;
    EXPECT_EQ(merged->members["extra"].toInt(), 7);
    EXPECT_FALSE(merged->members.contains("config"));
    EXPECT_EQ(configUpdateTime(merged->members), 1700000000);
    EXPECT_EQ(wholePolicy(*merged)["config"].toObject(), config);

    // Not JSON: nothing (the caller keeps its configuration). No "config": an empty one.
    EXPECT_FALSE(mergeConditionConfig(current, "not json"));
    const auto bare = mergeConditionConfig(current, R"({"updateTime":"5"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(wholePolicy(*bare)["config"].isObject());
}

// A reply known to be JSON is read in parts (members, then each entry from
// its own bytes) and gives the policy the whole reading gives, but for
// entries that are no object: a list or a text is kept empty (every pass
// reads any of them as an empty object). Texts the walk cannot take apart
// (an escaped member name, "config" no object) fall back to the whole
// reading.
TEST(AlertingConfig, APolicyReadInPartsIsThePolicyReadWhole)
{
    const QJsonObject current = parse(R"({"k1":{"conditionUid":"t","start_ts":1,"triggerUids":[{"jobUid":"u"}]},
                                          "k2":{"reset_ts":4}})");
    const QByteArray entry = R"({"conditionUid":"t","conditionName":"n","enabled":false,"parameters":{"x":[1,{"y":"z"}]}})";
    const struct {
        const char* name;
        QByteArray text;
    } cases[] = {
        {"members around config", R"({"resultCode":"SUCCESS","a":[1,{"config":{"no":1}}],"config":{"k2":)" + entry +
                                      R"(,"k1":)" + entry + R"(},"updateTime":"17","zz":{"config":5}})"},
        {"blanks everywhere", " \n{ \"config\" :\t{ \"k1\" : " + entry + " , \"k3\" : [ 1 , 2 ] } , \"u\" : \"v\" }\r\n"},
        {"entries of every kind", R"({"config":{"o":{},"a":[1,[2]],"s":"te\"xt}","n":-1.5e3,"t":true,"f":false,"z":null,"k1":)" +
                                      entry + "}}"},
        {"an entry named twice", R"({"config":{"k1":[1],"k2":)" + entry + R"(,"k1":)" + entry + "}}"},
        {"config named twice", R"({"config":{"gone":)" + entry + R"(},"u":1,"config":{"k1":)" + entry + "}}"},
        {"names with escapes and beyond ASCII", R"({"config":{"k\u00e9":)" + entry + R"(,"ké2":)" + entry +
                                                   R"(},"m\"x":1})"},
        {"config a list", R"({"config":[1,2,3],"updateTime":"9"})"},
        {"config a number", R"({"config":7})"},
        {"no config", R"({"updateTime":"9"})"},
        {"an empty document", "{}"},
        {"an empty config", R"({"config":{}})"},
    };
    const auto emptied = [](QJsonObject entries) {
        for (const QString& key : entries.keys()) {
            if (entries.value(key).isArray())
                entries.insert(key, QJsonArray());
            else if (entries.value(key).isString())
                entries.insert(key, QString());
        }
        return entries;
    };
    for (const auto& c : cases) {
        const auto whole = mergeConditionConfig(current, c.text, false);
        const auto parts = mergeConditionConfig(current, c.text, true);
        ASSERT_TRUE(whole) << c.name;
        ASSERT_TRUE(parts) << c.name;
        EXPECT_EQ(parts->members, whole->members) << c.name;
        EXPECT_EQ(parts->entries, emptied(whole->entries)) << c.name;
        EXPECT_FALSE(parts->members.contains("config")) << c.name;
    }
    // The cases reach what they name: state carried, the last of a name.
    const auto around = mergeConditionConfig(current, cases[0].text, true);
    EXPECT_EQ(around->entries["k1"].toObject()["start_ts"].toInt(), 1);
    EXPECT_EQ(around->entries["k2"].toObject()["reset_ts"].toInt(), 4);
    EXPECT_EQ(around->members.keys(), (QStringList{"a", "resultCode", "updateTime", "zz"}));
    const auto twice = mergeConditionConfig(current, cases[4].text, true);
    EXPECT_EQ(twice->entries.keys(), QStringList{"k1"});
    const auto kinds = mergeConditionConfig(current, cases[2].text, true);
    EXPECT_EQ(kinds->entries["a"].toArray(), QJsonArray());
    EXPECT_EQ(kinds->entries["n"].toDouble(), -1500.0);
    EXPECT_TRUE(kinds->entries["z"].isNull());
    EXPECT_EQ(kinds->entries.size(), 8);
    // Not JSON is no policy either way.
    EXPECT_FALSE(mergeConditionConfig(current, R"({"config":{"k1":)" + entry + ",}}", true));
}

// Past the policy's bounds (its number of conditions, one entry's values)
// the stored policy leaves out exactly the entries the conditions' reader
// leaves out, in parts as read whole where the order allows: the keys held
// are the conditions' keys, the members beside "config" are kept.
TEST(AlertingConfig, TheStoredPolicyLeavesOutWhatTheConditionsLeaveOut)
{
    namespace S = Corvanta::Common::Serialize;
    const std::size_t n = S::kMaximumPolicyConditions;
    const std::size_t v = S::kMaximumConditionValues;
    const QByteArray good = R"({"conditionUid":"b979707b-b370-40bc-b3bf-d498953ed8a2","conditionName":"n","enabled":false})";
    // `count` good entries named k0, k1, ... with `extra` after them.
    const auto policy = [&](std::size_t count, const QByteArray& extra) {
        QByteArray text = R"({"updateTime":"7","config":{)";
        for (std::size_t i = 0; i < count; ++i)
            text += (i ? ",\"k" : "\"k") + QByteArray::number(static_cast<qulonglong>(i)) + "\":" + good;
        return text + (count && !extra.isEmpty() ? "," : "") + extra + R"(},"zz":1})";
    };
    // A good entry of `values` values: itself, its 3 members, a list and its zeros.
    const auto entry = [&](std::size_t values) {
        QByteArray zeros;
        for (std::size_t i = 5; i < values; ++i)
            zeros += i > 5 ? ",0" : "0";
        return good.chopped(1) + R"(,"v":[)" + zeros + "]}";
    };
    const struct {
        const char* name;
        QByteArray text;
        int held;
    } cases[] = {
        {"the count bound just held", policy(n, ""), int(n)},
        {"one past it", policy(n + 1, ""), int(n)},
        {"far past it, blanks between", policy(n + 3000, " \"a\" : 1 , \"b\" :\t[ ] "), int(n)},
        {"a held key named again past it", policy(n, R"("k7":)" + good), int(n)},
        {"a new key after one past the values' bound", policy(n - 1, R"("big":)" + entry(v + 1) + R"(,"new":)" + good),
         int(n)},
        {"an entry at the values' bound", policy(3, R"("big":)" + entry(v)), 4},
        {"one value more", policy(3, R"("big":)" + entry(v + 1)), 3},
        {"one value more, nested in lists and an object, with brackets in texts",
         policy(3, R"("big":{"conditionUid":"t","conditionName":"n]},[","p":[[{"q":)" + entry(v - 5) + "}]]}"), 3},
        {"past it named after a good one", policy(3, R"("k1":)" + entry(v + 1)), 2},
        {"a good one named after one past it", policy(3, R"("big":)" + entry(v + 1) + R"(,"big":)" + good), 4},
        {"an escaped name", policy(2, R"("k\u0032":)" + entry(v + 1) + R"(,"\u006b3":)" + good), 3},
    };
    for (const auto& c : cases) {
        const auto stored = mergeConditionConfig(QJsonObject(), c.text, true);
        ASSERT_TRUE(stored) << c.name;
        std::vector<std::string> conditions;
        for (const auto& condition : Corvanta::Common::Serialize::readPolicyConditions(
                 std::string_view(c.text.constData(), static_cast<std::size_t>(c.text.size()))))
            conditions.push_back(condition->m_data.uid);
        std::vector<std::string> keys;
        for (const QString& key : stored->entries.keys())
            if (!stored->entries.value(key).isDouble() && !stored->entries.value(key).isArray())
                keys.push_back(key.toStdString());
        EXPECT_EQ(stored->entries.size(), c.held) << c.name;
        EXPECT_EQ(keys, conditions) << c.name;
        EXPECT_EQ(stored->members.value("zz").toInt(), 1) << c.name;
    }
    // The cases reach what they name.
    EXPECT_TRUE(mergeConditionConfig(QJsonObject(), cases[4].text, true)->entries.contains("new"));
    EXPECT_FALSE(mergeConditionConfig(QJsonObject(), cases[6].text, true)->entries.contains("big"));
    EXPECT_TRUE(mergeConditionConfig(QJsonObject(), cases[10].text, true)->entries.contains("k3"));
    EXPECT_FALSE(mergeConditionConfig(QJsonObject(), cases[10].text, true)->entries.contains("k2"));
    // Read whole (a text the conditions' reader did not take), the policy
    // holds the first entries in key order.
    const auto whole = mergeConditionConfig(QJsonObject(), cases[2].text, false);
    ASSERT_TRUE(whole);
    EXPECT_EQ(static_cast<std::size_t>(whole->entries.size()), n);
    EXPECT_EQ(whole->entries.keys().first(), "a");
}

// The copy on disk is the whole document's copy by the one rule: indented
// while small, compact when large, the large one made from its two parts.
TEST(AlertingConfig, ThePolicysCopyIsTheWholeDocumentsCopy)
{
    // 4,000 entries (within the policy's bound) of 300 bytes: over a MiB.
    const QByteArray pad(300, 'p');
    for (const int entries : {3, 4000}) {
        QByteArray text = R"({"aa":[1],"resultCode":"SUCCESS","config":{)";
        for (int i = 0; i < entries; ++i)
            text += (i ? "," : "") + QByteArray("\"k") + QByteArray::number(i) +
                    R"(":{"conditionUid":"t","conditionName":"n\u0001","enabled":false,"v":[0.5,-2,"x"],"p":")" + pad +
                    "\"}";
        text += R"(},"updateTime":"17","zz":{"config":"m"}})";
        const auto policy = mergeConditionConfig(QJsonObject(), text, true);
        ASSERT_TRUE(policy);
        const QByteArray copy = policyCopyText(*policy);
        EXPECT_EQ(copy, Utils::jsonCopyText(QJsonDocument(wholePolicy(*policy)))) << entries;
        EXPECT_EQ(copy.contains('\n'), entries == 3) << "indented only while small";
        EXPECT_EQ(QJsonDocument::fromJson(copy).object(), wholePolicy(*policy)) << entries;
    }
}

TEST(AlertingConfig, UpdateTimeReading)
{
    EXPECT_EQ(configUpdateTime(QJsonObject{}), 0);
    EXPECT_EQ(configUpdateTime(QJsonObject{{"updateTime", 1700000000}}), 0); // a number reads 0
    EXPECT_EQ(configUpdateTime(QJsonObject{{"updateTime", "17x"}}), 0);
    EXPECT_EQ(configUpdateTime(QJsonObject{{"updateTime", "1700000000"}}), 1700000000);
}

namespace {

ConditionPtr makeCondition(const std::string& key)
{
    // An unknown type keeps the condition without parameters.
    return std::make_shared<Corvanta::AgentLib::Condition>(
        key, nlohmann::json{{"conditionUid", "00000000-0000-0000-0000-000000000000"},
                            {"conditionName", key},
                            {"enabled", false}});
}

std::vector<std::string> keysOf(const std::list<ConditionPtr>& list)
{
    std::vector<std::string> out;
    for (const auto& c : list)
        out.push_back(c->m_data.uid);
    return out;
}

} // namespace

TEST(AlertingConfig, UpdateConditionsKeepsPositionsAndRepointsFirstMetRecord)
{
    std::list<ConditionPtr> conditions{makeCondition("a"), makeCondition("b"), makeCondition("c")};
    const ConditionPtr oldA = conditions.front();
    ConditionMetList met;
    met.push_back(std::make_shared<ConditionMet>(1, *oldA, L"p1"));
    met.push_back(std::make_shared<ConditionMet>(2, *oldA, L"p2"));
    met.push_back(std::make_shared<ConditionMet>(3, *makeCondition("b"), L"p3"));
    const ConditionPtr firstMetCondition = met.front()->condition;
    const ConditionPtr secondMetCondition = (*std::next(met.begin()))->condition;

    const ConditionPtr newC = makeCondition("c"), newD = makeCondition("d"), newA = makeCondition("a");
    updateConditions(conditions, met, {newC, newD, newA});

    EXPECT_EQ(keysOf(conditions), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(conditions.front(), newA);
    EXPECT_EQ(*std::next(conditions.begin()), newC);
    ASSERT_EQ(met.size(), 2u); // b's record left
    EXPECT_EQ(met.front()->condition, newA);
    EXPECT_NE(firstMetCondition, newA);
    EXPECT_EQ((*std::next(met.begin()))->condition, secondMetCondition); // second keeps the old object
}

TEST(AlertingSubmission, BatchBodyOrderAndNodeId)
{
    const QJsonArray jobs{QJsonObject{{"message", "m1"}, {"jobType", "CONDITION"}, {"jobUid", "1"}},
                          QJsonObject{{"jobUid", "2"}, {"jobType", "CONDITION"}}};
    const QByteArray body = buildJobBatch("42", jobs, false);
    // Keys in the server's order (jobUid, jobType ... message), jobs in the tick's order.
    EXPECT_TRUE(body.startsWith(R"({"nodes":[{"nodeId":"42","jobs":[{"jobUid":"1","jobType":"CONDITION")"))
        << body.toStdString();
    EXPECT_LT(body.indexOf("\"jobType\""), body.indexOf("\"message\""));
    EXPECT_LT(body.indexOf("\"1\""), body.indexOf("\"2\""));
    const QJsonArray nodes = QJsonDocument::fromJson(body).object()["nodes"].toArray();
    ASSERT_EQ(nodes.size(), 1);
    EXPECT_EQ(nodes[0].toObject()["jobs"].toArray().size(), 2);
    EXPECT_FALSE(body.contains('\n'));
    EXPECT_TRUE(buildJobBatch("42", jobs, true).contains('\n'));
    const QByteArray noNode = buildJobBatch("", jobs, false);
    EXPECT_EQ(QJsonDocument::fromJson(noNode).object()["nodes"].toArray()[0].toObject()["nodeId"].toString(), "");
}

// A job about condition `condition` and alert `uid` with a status.
QJsonObject alertJob(const QString& condition, const QString& uid, const QString& status = QStringLiteral("TRIGGERED"))
{
    QJsonObject job{{"jobStatus", status}};
    if (!condition.isEmpty())
        job.insert("sourceConfigUid", condition);
    if (!uid.isEmpty())
        job.insert("jobUid", uid);
    return job;
}

// The jobs of a body, as "jobUid:jobStatus".
QStringList jobsOf(const QByteArray& body)
{
    QStringList out;
    const QJsonObject node = QJsonDocument::fromJson(body).object()["nodes"].toArray()[0].toObject();
    for (const QJsonValue& j : node["jobs"].toArray())
        out << j.toObject()["jobUid"].toString() + ":" + j.toObject()["jobStatus"].toString();
    return out;
}

TEST(AlertingSubmission, ARefusedBatchGoesAgainOnePauseAfterEachRefusal)
{
    using namespace std::chrono;
    RetryQueue queue;
    steady_clock::time_point now{};
    const auto first = queue.add("7", QJsonArray{alertJob("x", "0")}, now).post;
    ASSERT_TRUE(first);
    EXPECT_EQ(jobsOf(first->body), QStringList{"0:TRIGGERED"});
    EXPECT_EQ(QJsonDocument::fromJson(first->body).object()["nodes"].toArray()[0].toObject()["nodeId"].toString(), "7");
    // However often it is refused, the pause stays two minutes.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        queue.refused(first->id, now);
        ASSERT_TRUE(queue.nextDue());
        EXPECT_EQ(*queue.nextDue(), now + minutes(2));
        EXPECT_TRUE(queue.takeDue(now + minutes(2) - milliseconds(1)).empty());
        const auto due = queue.takeDue(now + minutes(2));
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(due[0].body, first->body);
        now += minutes(2);
    }
    EXPECT_TRUE(queue.taken(first->id, now).empty());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.nextDue());

    // Each batch keeps its own pause: one refused later goes later, and
    // refusals of one do not push back another.
    RetryQueue quick(milliseconds(3000));
    const auto a = quick.add("7", QJsonArray{alertJob("a", "1")}, now).post;
    quick.refused(a->id, now);
    const auto b = quick.add("7", QJsonArray{alertJob("b", "2")}, now + milliseconds(1000)).post;
    quick.refused(b->id, now + milliseconds(1000));
    EXPECT_EQ(*quick.nextDue(), now + milliseconds(3000));
    ASSERT_EQ(quick.takeDue(now + milliseconds(3000)).size(), 1u);
    quick.refused(a->id, now + milliseconds(3000));
    EXPECT_EQ(*quick.nextDue(), now + milliseconds(4000));
    const auto second = quick.takeDue(now + milliseconds(4000));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, b->id);
    EXPECT_EQ(*quick.nextDue(), now + milliseconds(6000)); // a, then b's answer wait
}

// The bound takes away only what it must: of alerts raised and reset
// through an outage, one batch past the bound costs the oldest one, and
// every other still reaches the server when the outage ends.
TEST(AlertingSubmission, AtTheBoundOnlyTheRaisedAndResetAlertsItMustDropGo)
{
    using namespace std::chrono;
    const steady_clock::time_point now{};
    RetryQueue queue;
    const int batches = static_cast<int>(RetryQueue::Capacity) + 3;
    for (int i = 0; i < batches; ++i) {
        const QString uid = QStringLiteral("m%1").arg(i);
        const auto added =
            queue.add("7", QJsonArray{alertJob("mem", uid), alertJob("mem", uid, "RESET")}, now);
        if (added.post)
            queue.refused(added.id, now);
        ASSERT_EQ(queue.size(), std::min<std::size_t>(static_cast<std::size_t>(i) + 1, RetryQueue::Capacity)) << i;
    }
    const QStringList left = jobsOf(buildJobBatch("7", queue.jobs(), false));
    EXPECT_EQ(left.size(), 2 * static_cast<int>(RetryQueue::Capacity));
    for (int i = 0; i < batches; ++i) {
        const bool kept = i >= batches - static_cast<int>(RetryQueue::Capacity);
        EXPECT_EQ(left.contains(QStringLiteral("m%1:TRIGGERED").arg(i)), kept) << i;
        EXPECT_EQ(left.contains(QStringLiteral("m%1:RESET").arg(i)), kept) << i;
    }
}

// What the bound makes room with: never an alert's latest report.
TEST(AlertingSubmission, AtTheBoundRaisedAndResetAlertsGoFirst)
{
    using namespace std::chrono;
    const steady_clock::time_point now{};
    // A condition flapping through an outage: each tick raises or resets
    // it, and a process alert is raised in the middle.
    {
        RetryQueue queue;
        int flap = 0;
        std::optional<RetryQueue::Id> processBatch;
        for (int tick = 0; tick < 250; ++tick) {
            QJsonArray jobs;
            const QString uid = QStringLiteral("f%1").arg(flap);
            jobs.append(alertJob("flap", uid, tick % 2 == 0 ? "TRIGGERED" : "RESET"));
            if (tick % 2 == 1)
                ++flap;
            const auto added = queue.add("7", jobs, now);
            if (added.post)
                queue.refused(added.id, now);
            if (tick == 60) {
                const auto process = queue.add("7", QJsonArray{alertJob("proc", "p")}, now);
                ASSERT_TRUE(process.post); // another condition: it goes at once
                queue.refused(process.id, now);
                processBatch = process.id;
            }
            ASSERT_LE(queue.size(), RetryQueue::Capacity);
        }
        const QStringList left = jobsOf(buildJobBatch("7", queue.jobs(), false));
        EXPECT_TRUE(left.contains("p:TRIGGERED")) << left.join(",").toStdString();
        // The newest flaps stay, the oldest pairs went together.
        EXPECT_TRUE(left.contains("f124:RESET"));
        EXPECT_FALSE(left.contains("f0:TRIGGERED"));
        EXPECT_FALSE(left.contains("f0:RESET"));
        for (const QString& job : left)
            if (job.endsWith(":RESET"))
                EXPECT_TRUE(left.contains(job.section(':', 0, 0) + ":TRIGGERED")) << job.toStdString();
        // Once the server takes reports again, the process alert goes.
        const auto due = queue.takeDue(now + minutes(2));
        bool processSent = false;
        for (const auto& post : due)
            processSent = processSent || jobsOf(post.body).contains("p:TRIGGERED");
        EXPECT_TRUE(processSent);
    }
    // An alert the server took a report of: its later reports never go in
    // a pair; the older one is replaced by the RESET, which stays.
    {
        RetryQueue queue;
        const auto raised = queue.add("7", QJsonArray{alertJob("s", "k")}, now);
        ASSERT_TRUE(raised.post);
        const auto again = queue.add("7", QJsonArray{alertJob("s", "k")}, now); // a script re-report
        EXPECT_FALSE(again.post);
        EXPECT_FALSE(queue.add("7", QJsonArray{alertJob("s", "k", "RESET")}, now).post);
        const auto next = queue.taken(raised.id, now);
        ASSERT_EQ(next.size(), 1u);
        queue.refused(next[0].id, now);
        for (int i = 0; i < 120; ++i) {
            const auto added = queue.add("7", QJsonArray{alertJob(QStringLiteral("o%1").arg(i), QStringLiteral("o%1").arg(i))}, now);
            queue.refused(added.id, now);
        }
        EXPECT_LE(queue.size(), RetryQueue::Capacity);
        const QStringList left = jobsOf(buildJobBatch("7", queue.jobs(), false));
        EXPECT_TRUE(left.contains("k:RESET"));
        EXPECT_FALSE(left.contains("k:TRIGGERED"));
        // Only open alerts' reports remain: none is lost, batches are joined.
        for (int i = 0; i < 120; ++i)
            EXPECT_TRUE(left.contains(QStringLiteral("o%1:TRIGGERED").arg(i))) << i;
        EXPECT_EQ(left.size(), 121);
    }
    // A post that got no answer may have been taken: its alert's reset is
    // not dropped with it, whether the transport failed or no answer came
    // in time.
    for (const bool timedOut : {false, true}) {
        SCOPED_TRACE(timedOut ? "no answer in time" : "no HTTP answer");
        RetryQueue queue;
        const auto raised = queue.add("7", QJsonArray{alertJob("u", "u")}, now);
        ASSERT_TRUE(raised.post);
        if (timedOut)
            EXPECT_TRUE(queue.takeDue(now + RetryQueue::AnswerWait).empty());
        else
            queue.refused(raised.id, now, false);
        queue.add("7", QJsonArray{alertJob("u", "u", "RESET")}, now);
        for (int i = 0; i < 120; ++i) {
            const auto added = queue.add("7", QJsonArray{alertJob(QStringLiteral("o%1").arg(i), QStringLiteral("o%1").arg(i))}, now);
            queue.refused(added.id, now);
        }
        const QStringList left = jobsOf(buildJobBatch("7", queue.jobs(), false));
        EXPECT_TRUE(left.contains("u:RESET"));
    }
    // A post on its way is never touched: its alert's RESET stays too.
    {
        RetryQueue queue;
        const auto onItsWay = queue.add("7", QJsonArray{alertJob("w", "w")}, now);
        ASSERT_TRUE(onItsWay.post);
        queue.add("7", QJsonArray{alertJob("w", "w", "RESET")}, now);
        for (int i = 0; i < 120; ++i) {
            const auto added = queue.add("7", QJsonArray{alertJob(QStringLiteral("o%1").arg(i), QStringLiteral("o%1").arg(i))}, now);
            queue.refused(added.id, now);
        }
        const QStringList left = jobsOf(buildJobBatch("7", queue.jobs(), false));
        EXPECT_TRUE(left.contains("w:TRIGGERED"));
        EXPECT_TRUE(left.contains("w:RESET"));
        const auto next = queue.taken(onItsWay.id, now);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(jobsOf(next[0].body).first(), "w:RESET");
    }
}

TEST(AlertingSubmission, JobKeysNameConditionAndAlert)
{
    const QJsonArray jobs{QJsonObject{{"sourceConfigUid", "x"}, {"jobUid", "1"}},
                          QJsonObject{{"sourceConfigUid", "x"}, {"jobUid", "2"}}, QJsonObject{{"jobUid", "3"}},
                          QJsonObject{{"sourceConfigUid", ""}, {"jobUid", QJsonValue()}}};
    EXPECT_EQ(RetryQueue::keysOf(jobs), (QStringList{"c:x", "j:1", "j:2", "j:3"}));
    EXPECT_TRUE(RetryQueue::keysOf(QJsonArray{QJsonObject()}).isEmpty());
}

// Each step: "add NAME key,key" (one job: "c:" names its condition, "j:"
// its alert), "refuse NAME", "take NAME" or "due SECONDS" (seconds since the
// start), and the names of the batches it hands out to post, in order.
TEST(AlertingSubmission, ReportsOfOneConditionKeepTheirOrder)
{
    struct Step {
        std::string action;
        std::string posted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"a reset waits behind its refused trigger; another condition goes at once",
         {{"add T c:x,j:1", "T"},
          {"refuse T", ""},
          {"add R c:x,j:1", ""},
          {"add O c:y,j:2", "O"},
          {"take O", ""},
          {"due 119", ""},
          {"due 120", "T"},
          {"take T", "R"}}},
        {"a reset made while its trigger is on its way waits for the answer",
         {{"add T c:x,j:1", "T"}, {"add R c:x,j:1", ""}, {"take T", "R"}}},
        {"only the oldest report of a condition is retried; later ones follow once it is taken",
         {{"add T c:x,j:1", "T"},
          {"refuse T", ""},
          {"add R c:x,j:1", ""},
          {"add T2 c:x,j:3", ""},
          {"due 120", "T"},
          {"refuse T", ""},
          {"due 239", ""},
          {"due 240", "T"},
          {"take T", "R"},
          {"take R", "T2"},
          {"take T2", ""}}},
        {"each refused batch keeps its own pause",
         {{"add A c:a", "A"},
          {"refuse A", ""},
          {"due 60", ""},
          {"add B c:b", "B"},
          {"refuse B", ""},
          {"take B", ""},
          {"due 119", ""},
          {"due 120", "A"},
          {"refuse A", ""},
          {"add C c:c", "C"},
          {"refuse C", ""},
          {"due 239", ""},
          {"due 240", "A,C"}}},
        {"a batch behind a refused one goes as soon as that one is taken",
         {{"add T c:x,j:1", "T"}, {"refuse T", ""}, {"add R c:x,j:1", ""}, {"due 120", "T"}, {"take T", "R"}}},
        {"the same alert under another key still waits",
         {{"add T j:1", "T"}, {"refuse T", ""}, {"add R c:x,j:1", ""}, {"due 120", "T"}, {"take T", "R"}}},
        {"refused batches of different conditions are all retried when due",
         {{"add A c:a", "A"}, {"add B c:b", "B"}, {"refuse A", ""}, {"refuse B", ""}, {"due 120", "A,B"}}},
        {"a post without an answer counts as refused after ten minutes",
         {{"add T c:x", "T"}, {"add R c:x", ""}, {"due 599", ""}, {"due 600", ""}, {"due 720", "T"}, {"take T", "R"}}},
        {"a late refusal of a post already counted refused changes nothing",
         {{"add T c:x", "T"}, {"due 600", ""}, {"refuse T", ""}, {"due 720", "T"}, {"take T", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        using namespace std::chrono;
        RetryQueue queue;
        const steady_clock::time_point start{};
        steady_clock::time_point now = start;
        std::map<std::string, RetryQueue::Id> ids;
        std::map<RetryQueue::Id, std::string> names;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.action);
            std::istringstream words(step.action);
            std::string verb;
            std::string name;
            std::string keys;
            words >> verb >> name >> keys;
            std::vector<RetryQueue::Post> posts;
            if (verb == "add") {
                QString condition;
                QString uid;
                for (const QString& key : QString::fromStdString(keys).split(',', Qt::SkipEmptyParts))
                    (key.startsWith("c:") ? condition : uid) = key.mid(2);
                const auto added = queue.add("7", QJsonArray{alertJob(condition, uid)}, now);
                ids[name] = added.id;
                names[added.id] = name;
                if (added.post)
                    posts.push_back(*added.post);
            } else if (verb == "refuse") {
                queue.refused(ids.at(name), now);
            } else if (verb == "take") {
                posts = queue.taken(ids.at(name), now);
            } else {
                now = start + seconds(std::stoi(name));
                posts = queue.takeDue(now);
            }
            std::string posted;
            for (const auto& post : posts)
                posted += (posted.empty() ? "" : ",") + names.at(post.id);
            EXPECT_EQ(posted, step.posted);
        }
    }
}

TEST(AlertingLog, TruncatesLongMessages)
{
    EXPECT_EQ(truncateLogText(std::string(512000, 'x')).size(), 512000u);
    EXPECT_EQ(truncateLogText(std::string(512000, 'x')).back(), 'x');
    const std::string cut = truncateLogText(std::string(512001, 'x'));
    EXPECT_EQ(cut.size(), 512000u);
    EXPECT_EQ(cut.substr(511985), "... [truncated]");
    EXPECT_EQ(cut.find('.'), 511985u);
}
