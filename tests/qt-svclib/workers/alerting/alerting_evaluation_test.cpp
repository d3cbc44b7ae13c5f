// The evaluation pass: which entries it evaluates, how the closing step moves
// an entry between idle, START, END and RESET, the schedule, the two uptime
// gates and the containment of a failing entry.

#include "evaluation_fixture.h"

#include "support/log_capture.h"

#include <gmock/gmock.h>

using namespace Corvanta::Test;
using ::testing::HasSubstr;

namespace {

enum class Stamp { None, Old, New };

const qint64 OldStart = 1699999000123;
const qint64 OldEnd = 1699999900123; // 100 s before the pass
const qint64 OldReset = 1699999950123;

class ClosingStepTest : public EvaluationTest {
protected:
    ClosingStepTest() { advance(1234); } // the pass at 1700000001234
    void memoryRow(const char* percent)
    {
        monitoring->perf.set("memory", QJsonArray{QJsonObject{{"utilizationPercentage", percent}, {"usedBytes", "5"}}});
    }
    static QJsonValue stamp(const QJsonObject& e, const char* key) { return e.value(key); }
    void expectStamp(const QJsonObject& e, const char* key, Stamp expected, qint64 old, const std::string& where)
    {
        SCOPED_TRACE(where + " " + key);
        switch (expected) {
        case Stamp::None: EXPECT_FALSE(e.contains(key)); break;
        case Stamp::Old: EXPECT_EQ(e.value(key).toDouble(), double(old)); break;
        case Stamp::New: EXPECT_EQ(e.value(key).toDouble(), double(nowMs())); break;
        }
    }
};

} // namespace

TEST_F(ClosingStepTest, StatesResetDelaysAndVerdicts)
{
    const QJsonObject oldTrigger{{"name", "old"}};
    const std::map<std::string, QJsonObject> states{
        {"idle", {}},
        {"START", {{"start_ts", OldStart}, {"triggerInfo", QJsonArray{oldTrigger}}}},
        {"END", {{"start_ts", OldStart}, {"end_ts", OldEnd}, {"triggerInfo", QJsonArray{oldTrigger}}}},
        {"RESET", {{"reset_ts", OldReset}}}};
    struct Expect {
        bool unchanged;
        Stamp start, end, reset;
    };
    const Expect U{true, Stamp::None, Stamp::None, Stamp::None};
    // Not met, by state and by "resetIfNotPresentSeconds" (absent, 0, 1, -1, 300).
    const std::map<std::string, std::vector<Expect>> notMet{
        {"idle", {U, U, U, U, U}},
        {"START",
         {U, U, {false, Stamp::None, Stamp::None, Stamp::New}, {false, Stamp::None, Stamp::None, Stamp::New},
          {false, Stamp::Old, Stamp::New, Stamp::None}}},
        {"END",
         {U, U, {false, Stamp::None, Stamp::None, Stamp::New}, {false, Stamp::None, Stamp::Old, Stamp::New},
          U /* 100 s of 300 s: postponed */}},
        {"RESET",
         {U, U, {false, Stamp::None, Stamp::None, Stamp::New}, {false, Stamp::None, Stamp::None, Stamp::New},
          {false, Stamp::None, Stamp::New, Stamp::Old}}}};
    // Met, whatever the delay.
    const std::map<std::string, Expect> met{{"idle", {false, Stamp::New, Stamp::None, Stamp::None}},
                                            {"START", {false, Stamp::Old, Stamp::None, Stamp::None}},
                                            {"END", {false, Stamp::New, Stamp::None, Stamp::None}},
                                            {"RESET", {false, Stamp::New, Stamp::None, Stamp::Old}}};
    const std::vector<std::optional<int>> delays{std::nullopt, 0, 1, -1, 300};

    for (const auto& [stateName, state] : states) {
        for (std::size_t d = 0; d < delays.size(); ++d) {
            for (const bool isMet : {false, true}) {
                const std::string where = stateName + " R=" + (delays[d] ? std::to_string(*delays[d]) : "absent") +
                                          (isMet ? " met" : " not met");
                QJsonObject c = condition(Memory, params("GT", 90, "PERCENT"));
                for (auto it = state.begin(); it != state.end(); ++it)
                    c.insert(it.key(), it.value());
                if (delays[d])
                    c.insert("resetIfNotPresentSeconds", *delays[d]);
                configure({{"k", c}});
                memoryRow(isMet ? "95" : "10");
                const QJsonObject before = entry("k");
                pass();
                const QJsonObject after = entry("k");
                const Expect x = isMet ? met.at(stateName) : notMet.at(stateName)[d];
                if (x.unchanged) {
                    EXPECT_EQ(after, before) << where;
                    continue;
                }
                expectStamp(after, "start_ts", x.start, OldStart, where);
                expectStamp(after, "end_ts", x.end, OldEnd, where);
                expectStamp(after, "reset_ts", x.reset, OldReset, where);
                if (x.reset == Stamp::New)
                    EXPECT_FALSE(after.contains("triggerInfo")) << where;
                if (isMet)
                    EXPECT_EQ(after.value("triggerInfo").toArray().size(), 1) << where;
            }
        }
    }
}

TEST_F(ClosingStepTest, ResetDelayBoundaryAndFirstStartStamp)
{
    for (const qint64 waited : {299999LL, 300000LL}) {
        QJsonObject c = condition(Memory, params("GT", 90, "PERCENT"),
                                  {{"start_ts", OldStart},
                                   {"end_ts", double(clock->nowMs() - waited)},
                                   {"resetIfNotPresentSeconds", 300}});
        configure({{"k", c}});
        memoryRow("10");
        const QJsonObject before = entry("k");
        pass();
        if (waited < 300000) {
            EXPECT_EQ(entry("k"), before); // still postponed
        } else {
            EXPECT_EQ(entry("k").value("reset_ts").toDouble(), double(nowMs()));
            EXPECT_FALSE(entry("k").contains("end_ts"));
            EXPECT_FALSE(entry("k").contains("start_ts"));
        }
    }

    // Met for the first time on a ten-second boundary: written one higher.
    clock->setWall(Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1700000010)));
    configure({{"k", condition(Memory, params("GT", 90, "PERCENT"))}});
    memoryRow("95");
    pass();
    EXPECT_EQ(entry("k").value("start_ts").toDouble(), 1700000010001.0);
}

TEST_F(EvaluationTest, WhichEntriesThePassTouches)
{
    const QJsonObject started{{"start_ts", double(OldStart)}, {"resetIfNotPresentSeconds", 1}};
    QJsonObject disabled = condition(Memory, params("GT", 90, "PERCENT"), started);
    disabled.insert("enabled", false);
    QJsonObject noSwitch = condition(Memory, params("GT", 90, "PERCENT"), started);
    noSwitch.remove("enabled");
    const QJsonObject stateChange =
        condition("44ee32f7-403a-4583-a821-6ab0c9453cdd", {}, {{"start_ts", double(OldStart)},
                                                               {"resetIfNotPresentSeconds", 1},
                                                               {"runEverySeconds", 60}});
    const QJsonObject unknown = condition("not-a-known-type", {}, started);
    configure({{"a", disabled}, {"b", noSwitch}, {"c", stateChange}, {"d", unknown}});
    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"utilizationPercentage", "95"}}});
    const QJsonObject before = worker->conditionsConfig().value("config").toObject();
    pass();
    EXPECT_EQ(entry("a"), before.value("a").toObject());
    EXPECT_EQ(entry("b"), before.value("b").toObject());
    EXPECT_EQ(entry("c"), before.value("c").toObject());
    EXPECT_TRUE(worker->isScheduleDue("c", entry("c"))); // no schedule step either
    // An unknown type closes as not met: with a delay of 1 s it resets at once.
    EXPECT_EQ(entry("d").value("reset_ts").toDouble(), double(nowMs()));
    EXPECT_FALSE(entry("d").contains("start_ts"));
}

TEST_F(EvaluationTest, RunEverySecondsAndSkippedEntriesBeingDueAgain)
{
    configure({{"k", condition(Memory, params("GT", 90, "PERCENT"),
                               {{"runEverySeconds", 60}, {"resetIfNotPresentSeconds", 1}})}});
    pass(); // no memory row: skipped, schedule not advanced
    EXPECT_FALSE(entry("k").contains("start_ts"));
    EXPECT_TRUE(worker->isScheduleDue("k", entry("k")));

    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"utilizationPercentage", "95"}}});
    pass();
    const QJsonValue firstStart = entry("k").value("start_ts");
    ASSERT_FALSE(firstStart.isUndefined());

    // Within the minute the entry is not evaluated: the reset would show.
    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"utilizationPercentage", "10"}}});
    advance(60000);
    pass();
    EXPECT_EQ(entry("k").value("start_ts"), firstStart);
    EXPECT_FALSE(entry("k").contains("reset_ts"));
    advance(1);
    pass();
    EXPECT_FALSE(entry("k").contains("start_ts"));
    EXPECT_EQ(entry("k").value("reset_ts").toDouble(), double(nowMs()));
}

TEST_F(EvaluationTest, TriggerUptimeGate)
{
    LogCapture log;
    const QJsonObject c = condition(Memory, params("GT", 90, "PERCENT"), {{"triggerUptimeSeconds", 600}});
    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"utilizationPercentage", "95"}}});
    const auto bootAgo = [&](qint64 seconds) {
        monitoring->info.set("os", QJsonObject{{"lastBootTime", double(clock->nowMs() - seconds * 1000)}});
    };

    configure({{"k", c}});
    bootAgo(5 * 60);
    EXPECT_TRUE(worker->isTriggerUptimeDelayed(c));
    pass();
    EXPECT_FALSE(entry("k").contains("start_ts"));
    EXPECT_THAT(log.text(), HasSubstr("Trigger uptime delay of 10 minutes for condition cond " + std::string(Memory) +
                                      ", will evaluate at "));

    bootAgo(11 * 60);
    pass();
    EXPECT_TRUE(entry("k").contains("start_ts"));
    EXPECT_THAT(log.text(), HasSubstr(", has passed at "));

    // Whole minutes in the line.
    QJsonObject ninety = c;
    ninety.insert("triggerUptimeSeconds", 90);
    bootAgo(10);
    EXPECT_TRUE(worker->isTriggerUptimeDelayed(ninety));
    EXPECT_THAT(log.text(), HasSubstr("Trigger uptime delay of 1 minutes"));

    // No "os" data set, an unreadable boot time, no monitoring worker: wait.
    monitoring->info.set("os", QJsonObject{{"lastBootTime", true}});
    EXPECT_TRUE(worker->isTriggerUptimeDelayed(c));
    monitoring->info.remove("os");
    EXPECT_TRUE(worker->isTriggerUptimeDelayed(c));
    monitoringRuns = false;
    EXPECT_TRUE(worker->isTriggerUptimeDelayed(c));
    // Without the field there is nothing to wait for.
    EXPECT_FALSE(worker->isTriggerUptimeDelayed(condition(Memory)));
}

TEST_F(EvaluationTest, AgentUptimeGate)
{
    LogCapture log;
    QJsonObject p = params("GT", 90, "PERCENT");
    p.insert("alertingDelay", 10);
    const QJsonObject c = condition(Memory, p);
    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"utilizationPercentage", "95"}}});
    configure({{"k", c}});

    advance(3 * 60000);
    EXPECT_TRUE(worker->isAgentUptimeDelayed(c));
    EXPECT_THAT(log.text(), HasSubstr("Agent uptime delay of 10 minutes for condition cond " + std::string(Memory) +
                                      ", minutes remaining 7"));
    pass();
    EXPECT_FALSE(entry("k").contains("start_ts"));

    advance(7 * 60000 - 1);
    EXPECT_TRUE(worker->isAgentUptimeDelayed(c)); // 9 whole minutes
    advance(1);
    EXPECT_FALSE(worker->isAgentUptimeDelayed(c));
    pass();
    EXPECT_TRUE(entry("k").contains("start_ts"));

    p.insert("alertingDelay", 0);
    configure({{"k", condition(Memory, p)}});
    EXPECT_FALSE(worker->isAgentUptimeDelayed(condition(Memory, p)));
}

TEST_F(EvaluationTest, OneFailingEntryLeavesTheOthersEvaluated)
{
    LogCapture log;
    QJsonObject failing = condition(Memory, params("GT", 90, "PERCENT"),
                                    {{"start_ts", double(OldStart)}, {"resetIfNotPresentSeconds", 1}});
    configure({{"a-cpu", condition(Cpu, params("GT", 90, "PERCENT"))},
               {"b-memory", failing},
               {"c-unknown", condition("x", {}, {{"start_ts", double(OldStart)}, {"resetIfNotPresentSeconds", 1}})}});
    monitoring->perf.set("processorCore", QJsonArray{QJsonObject{{"utilizationPercentage", "95"}}});
    monitoring->failingDatasets.insert("memory");
    const QJsonObject before = entry("b-memory");
    pass();
    EXPECT_EQ(entry("b-memory"), before);
    EXPECT_TRUE(entry("a-cpu").contains("start_ts"));
    EXPECT_TRUE(entry("c-unknown").contains("reset_ts"));
    EXPECT_THAT(log.text(), HasSubstr("Condition b-memory could not be evaluated, left as stored: broken data set memory"));
}
