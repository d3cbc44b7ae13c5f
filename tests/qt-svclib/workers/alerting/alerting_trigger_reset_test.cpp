// The trigger and reset pass over hand-built condition entries, on a manual
// clock: when a met condition is reported, when it is reset, and what the
// entries keep in between.

#include "alerting_pass_fixture.h"

#include "support/log_capture.h"

#include <QRegularExpression>

using namespace Corvanta::Test;

namespace {

constexpr qint64 kMinute = 60000;

// A plain CPU condition met since kStartMs, with a 5 minute duration and a
// 60 second reset threshold.
QJsonObject cpuEntry()
{
    QJsonObject entry = parseObject(R"({"enabled":true,"conditionUid":"cpu-type","conditionName":"CPU high",
        "parameters":{"duration":5,"unit":"PERCENT","operator":"GT","threshold":90},"resetThreshold":60,
        "triggerInfo":[{"name":"CPU","percent":"95","trigger_key":"cpu"}]})");
    entry.insert("start_ts", kStartMs);
    return entry;
}

// A disk condition whose volumes trigger one by one.
QJsonObject diskEntry()
{
    QJsonObject entry = parseObject(R"({"enabled":true,"conditionUid":"disk-type","conditionName":"Disk low",
        "subTriggerConditions":true,"resetIfNotPresentSeconds":300,"resetThreshold":3600,
        "parameters":{"duration":1,"unit":"PERCENT","operator":"LT","threshold":10}})");
    entry.insert("start_ts", kStartMs);
    QJsonObject c{{"name", "C: low"}, {"trigger_key", "C:"}, {"percent", "5"}, {"start_ts", kStartMs}};
    QJsonObject d{{"name", "D: low"}, {"trigger_key", "D:"}, {"percent", "7"}, {"start_ts", kStartMs + 2 * kMinute}};
    entry.insert("triggerInfo", QJsonArray{c, d});
    return entry;
}

} // namespace

TEST_F(AlertingPassTest, PlainConditionTriggersAtTheDurationAndResetsAfterTheThreshold)
{
    setEntries({{"k1", cpuEntry()}});
    at(5 * kMinute - 1);
    EXPECT_TRUE(worker().triggerEqualsConditions().isEmpty());
    EXPECT_EQ(entry("k1"), cpuEntry()); // still waiting, untouched

    at(5 * kMinute);
    const QJsonArray jobs = worker().triggerEqualsConditions();
    ASSERT_EQ(jobs.size(), 1);
    const QJsonObject job = jobs[0].toObject();
    const QString uid = job["jobUid"].toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$").match(uid).hasMatch())
        << uid.toStdString();
    EXPECT_EQ(job["jobType"], "CONDITION");
    EXPECT_EQ(job["jobStatus"], "TRIGGERED");
    EXPECT_FALSE(job.contains("jobResult"));
    EXPECT_EQ(job["createTime"].toDouble(), kStartMs);
    EXPECT_EQ(job["updateTime"].toDouble(), kStartMs + 5 * kMinute);
    EXPECT_EQ(job["sourceConfigUid"], "k1");
    EXPECT_EQ(job["sourceUid"], "cpu-type");
    EXPECT_TRUE(job["message"].toString().startsWith("CPU (95%) is greater than threshold 90%"))
        << job["message"].toString().toStdString();
    EXPECT_EQ(compact(job["resultContent"]), R"({"errorMessage":""})");

    QJsonObject stored = entry("k1");
    EXPECT_FALSE(stored.contains("start_ts"));
    EXPECT_FALSE(stored.contains("triggerInfo"));
    const qint64 resetAt = kStartMs + 5 * kMinute + 60000;
    EXPECT_EQ(stored["reset_ts"].toDouble(), resetAt);
    // A plain condition's reference has no trigger key, even when its trigger had one.
    EXPECT_EQ(compact(stored["triggerUids"]), compact(QJsonArray{QJsonObject{{"conditionMessageName", "CPU"}, {"jobUid", uid}}}));

    at(5 * kMinute + 60000 - 1);
    EXPECT_TRUE(worker().triggerEqualsConditions().isEmpty());
    EXPECT_EQ(entry("k1"), stored);

    at(5 * kMinute + 60000);
    const QJsonArray resets = worker().triggerEqualsConditions();
    ASSERT_EQ(resets.size(), 1);
    const QJsonObject reset = resets[0].toObject();
    EXPECT_EQ(reset["jobUid"], uid);
    EXPECT_EQ(reset["jobStatus"], "RESET");
    EXPECT_EQ(reset["jobResult"], "SUCCESS");
    EXPECT_EQ(reset["createTime"].toDouble(), resetAt);
    EXPECT_EQ(reset["message"], "Reset condition: 'CPU high'");
    EXPECT_EQ(compact(reset["data"]),
              R"({"message":{"code":"agent_condition_reset_condition","params":{"condition_name":"CPU high"}},"resetReason":"DURATION"})");
    stored = entry("k1");
    EXPECT_FALSE(stored.contains("reset_ts"));
    EXPECT_TRUE(stored["triggerUids"].toArray().isEmpty());
}

TEST_F(AlertingPassTest, DurationIsWholeMinutesAndTheSwitchesSkipTheWaits)
{
    struct Case {
        const char* name;
        QJsonValue duration;
        const char* ignoreDuration;
        qint64 atMs;
        bool triggers;
    };
    const Case cases[] = {
        {"1.9 minutes wait one", 1.9, nullptr, kMinute, true},
        {"1.9 minutes, 1 ms early", 1.9, nullptr, kMinute - 1, false},
        {"no duration triggers at once", QJsonValue(), nullptr, 0, true},
        {"text duration reads 0", "5", nullptr, 0, true},
        {"empty switch is off", 5, "", kMinute, false},
        {"switch set to 0 is on", 5, "0", kMinute, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        worker_.reset();
        ScopedEnv env("IGNORE_ALERT_DURATION", c.ignoreDuration);
        QJsonObject e = cpuEntry();
        QJsonObject parameters = e["parameters"].toObject();
        if (c.duration.isUndefined())
            parameters.remove("duration");
        else
            parameters["duration"] = c.duration;
        e["parameters"] = parameters;
        setEntries({{"k", e}});
        worker().setTickTime(QDateTime::fromMSecsSinceEpoch(kStartMs + c.atMs, Qt::UTC));
        EXPECT_EQ(worker().triggerEqualsConditions().size(), c.triggers ? 1 : 0);
    }

    // The reset-threshold switch resets at the next pass, as DURATION.
    worker_.reset();
    setEntries({{"k", cpuEntry()}});
    at(5 * kMinute);
    ASSERT_EQ(worker().triggerEqualsConditions().size(), 1);
    ScopedEnv env("IGNORE_ALERT_RESET_THRESHOLD", "1");
    const QJsonArray resets = worker().triggerEqualsConditions();
    ASSERT_EQ(resets.size(), 1);
    EXPECT_EQ(resets[0].toObject()["data"].toObject()["resetReason"], "DURATION");
}

TEST_F(AlertingPassTest, SkippedEntriesStayUntouched)
{
    QJsonObject disabledText = cpuEntry();
    disabledText["enabled"] = "true";
    QJsonObject disabledNumber = cpuEntry();
    disabledNumber["enabled"] = 1;
    QJsonObject unreadable = cpuEntry();
    unreadable["start_ts"] = "yesterday";
    QJsonObject neither = diskEntry(); // sub-trigger entries of neither family
    neither["resetIfNotPresentSeconds"] = 2.5;
    QJsonObject neitherText = diskEntry();
    neitherText["resetIfNotPresentSeconds"] = "300";
    QJsonObject neitherMissing = diskEntry();
    neitherMissing.remove("resetIfNotPresentSeconds");
    const QJsonObject entries{{"a", disabledText}, {"b", disabledNumber}, {"c", unreadable},
                              {"d", neither},      {"e", neitherText},    {"f", neitherMissing}};
    setEntries(entries);
    at(60 * kMinute);
    LogCapture log;
    QJsonArray jobs = worker().triggerEqualsConditions();
    worker().resetConditions(jobs);
    EXPECT_TRUE(jobs.isEmpty()) << compact(jobs);
    EXPECT_EQ(worker().conditionsConfig()["config"].toObject(), entries);
    // An unreadable start is not "the epoch": no alert, but a line that says why.
    EXPECT_TRUE(log.contains("unreadable start time")) << log.text();
}

TEST_F(AlertingPassTest, DuplicateNamesAndAlreadyOpenTriggers)
{
    QJsonObject twice = cpuEntry();
    twice["triggerInfo"] = parseObject(R"({"a":[{"name":"X"},{"name":"X"}]})")["a"];
    QJsonObject known = cpuEntry();
    known["triggerInfo"] = parseObject(R"({"a":[{"name":"Old"}]})")["a"];
    known["triggerUids"] = parseObject(R"({"a":[{"conditionMessageName":"Old","jobUid":"j-old"}]})")["a"];
    QJsonObject empty = cpuEntry();
    empty.remove("triggerInfo");
    setEntries({{"a", twice}, {"b", known}, {"c", empty}});
    at(5 * kMinute);
    const QJsonArray jobs = worker().triggerEqualsConditions();
    ASSERT_EQ(jobs.size(), 2); // both X entries of "a"; nothing for "b" and "c"
    EXPECT_EQ(jobs[0].toObject()["sourceConfigUid"], "a");
    EXPECT_EQ(jobs[1].toObject()["sourceConfigUid"], "a");
    EXPECT_NE(jobs[0].toObject()["jobUid"], jobs[1].toObject()["jobUid"]);
    EXPECT_EQ(entry("a")["triggerUids"].toArray().size(), 2);
    for (const char* key : {"b", "c"}) {
        SCOPED_TRACE(key);
        const QJsonObject e = entry(key); // moved to triggered all the same
        EXPECT_EQ(e["reset_ts"].toDouble(), kStartMs + 6 * kMinute);
        EXPECT_FALSE(e.contains("start_ts"));
        EXPECT_FALSE(e.contains("triggerInfo"));
    }
    EXPECT_EQ(compact(entry("b")["triggerUids"]), R"([{"conditionMessageName":"Old","jobUid":"j-old"}])");
}

TEST_F(AlertingPassTest, ManualResetResetsOnlyTheNamedAlertsAndKeepsTheOthersOpen)
{
    QJsonObject e = parseObject(R"({"enabled":true,"conditionUid":"t","conditionName":"Mem",
        "triggerUids":[{"conditionMessageName":"A","jobUid":"u1"},{"conditionMessageName":"B","jobUid":"u2"}],
        "manualResetUids":["u1"],"resetReason":"MANUAL"})");
    const qint64 resetAt = kStartMs + 60 * kMinute;
    e["reset_ts"] = resetAt;
    QJsonObject all = e; // every open alert named
    all["manualResetUids"] = QJsonArray{"u1", "u2"};
    QJsonObject lowerCase = e;
    lowerCase["resetReason"] = "manual";
    setEntries({{"some", e}, {"all", all}, {"other", lowerCase}});
    at(kMinute); // long before the reset time

    QJsonArray jobs = worker().triggerEqualsConditions();
    ASSERT_EQ(jobs.size(), 3) << compact(jobs);
    EXPECT_EQ(jobs[0].toObject()["sourceConfigUid"], "all");
    EXPECT_EQ(jobs[1].toObject()["sourceConfigUid"], "all");
    const QJsonObject named = jobs[2].toObject();
    EXPECT_EQ(named["sourceConfigUid"], "some");
    EXPECT_EQ(named["jobUid"], "u1");
    EXPECT_EQ(named["createTime"].toDouble(), resetAt);
    EXPECT_EQ(named["updateTime"].toDouble(), kStartMs + kMinute);
    EXPECT_EQ(named["data"].toObject()["resetReason"], "MANUAL");

    const QJsonObject some = entry("some");
    EXPECT_EQ(compact(some["triggerUids"]), R"([{"conditionMessageName":"B","jobUid":"u2"}])");
    EXPECT_FALSE(some.contains("resetReason"));
    EXPECT_EQ(compact(some["manualResetUids"]), R"(["u1"])");
    EXPECT_EQ(some["reset_ts"].toDouble(), resetAt); // u2 stays open until its time
    EXPECT_FALSE(entry("all").contains("reset_ts"));
    EXPECT_TRUE(entry("all")["triggerUids"].toArray().isEmpty());
    EXPECT_EQ(entry("other"), lowerCase); // waits for its time

    at(60 * kMinute);
    jobs = worker().triggerEqualsConditions();
    ASSERT_EQ(jobs.size(), 3) << compact(jobs); // other: u1 and u2; some: u2
    for (const QJsonValue& job : jobs)
        EXPECT_EQ(job.toObject()["data"].toObject()["resetReason"], "DURATION");
    EXPECT_EQ(jobs[2].toObject()["sourceConfigUid"], "some");
    EXPECT_EQ(jobs[2].toObject()["jobUid"], "u2");
    EXPECT_FALSE(entry("some").contains("reset_ts"));
}

TEST_F(AlertingPassTest, ResetWithoutOpenAlertsAndWithAnUnreadableTime)
{
    QJsonObject bare = parseObject(R"({"enabled":true,"conditionUid":"t","conditionName":"Bare"})");
    bare["reset_ts"] = kStartMs;
    QJsonObject unreadable = parseObject(R"({"enabled":true,"conditionUid":"t","conditionName":"Odd",
        "reset_ts":null,"triggerUids":[{"conditionMessageName":"A","jobUid":"u1"}]})");
    setEntries({{"a", bare}, {"b", unreadable}});
    at(0);
    LogCapture log;
    const QJsonArray jobs = worker().triggerEqualsConditions();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_TRUE(jobs[0].toObject()["createTime"].isNull());
    EXPECT_TRUE(log.contains("Reset condition t Bare")) << log.text();
    EXPECT_FALSE(entry("a").contains("reset_ts"));
    EXPECT_FALSE(entry("b").contains("reset_ts"));
}

TEST_F(AlertingPassTest, SubTriggerVolumesTriggerEndAndResetOneByOne)
{
    setEntries({{"disk", diskEntry()}});
    at(kMinute);
    QJsonArray jobs;
    worker().resetConditions(jobs);
    ASSERT_EQ(jobs.size(), 1);
    const QString cUid = jobs[0].toObject()["jobUid"].toString();
    EXPECT_EQ(jobs[0].toObject()["jobStatus"], "TRIGGERED");
    QJsonObject e = entry("disk");
    const qint64 resetAt = kStartMs + kMinute + 3600000;
    EXPECT_EQ(e["reset_ts"].toDouble(), resetAt);
    EXPECT_EQ(compact(e["triggerUids"]),
              compact(QJsonArray{QJsonObject{{"conditionMessageName", "C: low"}, {"jobUid", cUid}, {"trigger_key", "C:"}}}));

    // The same volume in other letter case is the same, already open trigger.
    QJsonArray info = e["triggerInfo"].toArray();
    QJsonObject c = info[0].toObject();
    c["trigger_key"] = "c:";
    c["name"] = "c: low";
    info[0] = c;
    e["triggerInfo"] = info;
    worker().setConditionsConfig(QJsonObject{{"config", QJsonObject{{"disk", e}}}});
    at(3 * kMinute);
    jobs = QJsonArray();
    worker().resetConditions(jobs);
    ASSERT_EQ(jobs.size(), 1); // only D:
    const QString dUid = jobs[0].toObject()["jobUid"].toString();
    EXPECT_EQ(jobs[0].toObject()["createTime"].toDouble(), kStartMs);
    EXPECT_EQ(entry("disk")["triggerUids"].toArray().size(), 2);

    // C: is gone long enough: the closed-loop step marked it ended.
    e = entry("disk");
    info = e["triggerInfo"].toArray();
    c = info[0].toObject();
    c["end_ts"] = kStartMs + 2 * kMinute;
    c["reset_ts"] = kStartMs + 3 * kMinute;
    info[0] = c;
    e["triggerInfo"] = info;
    worker().setConditionsConfig(QJsonObject{{"config", QJsonObject{{"disk", e}}}});
    jobs = QJsonArray();
    worker().resetConditions(jobs);
    ASSERT_EQ(jobs.size(), 1);
    const QJsonObject ended = jobs[0].toObject();
    EXPECT_EQ(ended["jobUid"], cUid);
    EXPECT_EQ(ended["jobStatus"], "RESET");
    EXPECT_EQ(ended["createTime"].toDouble(), kStartMs + 3 * kMinute); // the tick time
    // A closed-loop trigger ends with its own message and no reset reason.
    EXPECT_TRUE(ended["message"].toString().startsWith("c: low (5%)")) << ended["message"].toString().toStdString();
    EXPECT_FALSE(ended["data"].toObject().contains("resetReason"));
    e = entry("disk");
    EXPECT_EQ(compact(e["triggerUids"]),
              compact(QJsonArray{QJsonObject{{"conditionMessageName", "D: low"}, {"jobUid", dUid}, {"trigger_key", "D:"}}}));
    const QJsonObject cAfter = e["triggerInfo"].toArray()[0].toObject();
    EXPECT_FALSE(cAfter.contains("start_ts") || cAfter.contains("end_ts") || cAfter.contains("reset_ts"));
    EXPECT_EQ(e["reset_ts"].toDouble(), resetAt);

    // The condition's reset time resets what is still open.
    at(kMinute + 3600000);
    jobs = QJsonArray();
    worker().resetConditions(jobs);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0].toObject()["jobUid"], dUid);
    EXPECT_EQ(jobs[0].toObject()["data"].toObject()["resetReason"], "DURATION");
    e = entry("disk");
    for (const char* gone : {"reset_ts", "start_ts", "end_ts", "triggerInfo"})
        EXPECT_FALSE(e.contains(gone)) << gone;
    EXPECT_TRUE(e["triggerUids"].toArray().isEmpty());
}

TEST_F(AlertingPassTest, SubTriggerEndPassDropsKeylessTriggersAndEndsTwoAtOnce)
{
    QJsonObject e = diskEntry();
    e["reset_ts"] = kStartMs + 100 * kMinute;
    e["triggerInfo"] = parseObject(R"({"a":[{"name":"no key"},
        {"name":"C","trigger_key":"C:","start_ts":1,"reset_ts":2},
        {"name":"D","trigger_key":"d:","start_ts":1,"end_ts":2},
        {"name":"E","trigger_key":"E:","start_ts":1,"reset_ts":2}]})")["a"];
    e["triggerUids"] = parseObject(R"({"a":[{"conditionMessageName":"C","jobUid":"uc","trigger_key":"c:"},
        {"conditionMessageName":"D","jobUid":"ud","trigger_key":"D:"},
        {"conditionMessageName":"E","jobUid":"ue","trigger_key":"E:"}]})")["a"];
    setEntries({{"disk", e}});
    at(kMinute);
    QJsonArray jobs;
    worker().resetConditions(jobs);
    ASSERT_EQ(jobs.size(), 2) << compact(jobs);
    EXPECT_EQ(jobs[0].toObject()["jobUid"], "uc");
    EXPECT_EQ(jobs[1].toObject()["jobUid"], "ue");
    const QJsonObject after = entry("disk");
    // D: has ended nothing yet (no reset_ts): it stays open, and keeps its times.
    EXPECT_EQ(compact(after["triggerUids"]), R"([{"conditionMessageName":"D","jobUid":"ud","trigger_key":"D:"}])");
    EXPECT_EQ(compact(after["triggerInfo"]),
              R"([{"name":"C","trigger_key":"C:"},{"end_ts":2,"name":"D","start_ts":1,"trigger_key":"d:"},{"name":"E","trigger_key":"E:"}])");
}

TEST_F(AlertingPassTest, JobArrayOrderOfTheProcessingStep)
{
    QJsonObject plainReset = parseObject(R"({"enabled":true,"conditionUid":"t","conditionName":"R",
        "triggerUids":[{"conditionMessageName":"A","jobUid":"plain-reset"}]})");
    plainReset["reset_ts"] = kStartMs;
    QJsonObject diskReset = diskEntry();
    diskReset.remove("triggerInfo");
    diskReset["reset_ts"] = kStartMs;
    diskReset["triggerUids"] = parseObject(R"({"a":[{"conditionMessageName":"Z","jobUid":"disk-reset"}]})")["a"];
    // Keys in the order the passes must not follow: the passes come first,
    // the keys order the jobs within a pass.
    setEntries({{"a-disk-reset", diskReset}, {"b-disk", diskEntry()}, {"c-plain-reset", plainReset},
                {"d-plain", cpuEntry()}});
    for (const char* uid : {"x1", "x2", "x3"})
        worker().jobsToReset().append(QJsonObject{{"jobUid", uid}});
    at(5 * kMinute);
    const QJsonArray jobs = worker().processConditions();
    std::vector<std::string> order;
    for (const QJsonValue& job : jobs)
        order.push_back(job.toObject()["sourceConfigUid"].toString().toStdString() + "/" +
                        job.toObject()["jobStatus"].toString().toStdString() +
                        (job.toObject().contains("sourceConfigUid") ? "" : job.toObject()["jobUid"].toString().toStdString()));
    EXPECT_EQ(order, (std::vector<std::string>{"d-plain/TRIGGERED", "c-plain-reset/RESET", "b-disk/TRIGGERED",
                                               "b-disk/TRIGGERED", "a-disk-reset/RESET", "/x3", "/x2", "/x1"}));
    EXPECT_TRUE(worker().jobsToReset().isEmpty());
}

TEST_F(AlertingPassTest, SubTriggerUnreadableTimesRaiseAndResetNothing)
{
    QJsonObject e = diskEntry();
    QJsonArray info = e["triggerInfo"].toArray();
    QJsonObject c = info[0].toObject();
    c["start_ts"] = "not a time";
    info[0] = c;
    e["triggerInfo"] = info;
    e["start_ts"] = "not a time either";
    setEntries({{"disk", e}});
    at(10 * kMinute);
    LogCapture log;
    QJsonArray jobs;
    worker().resetConditions(jobs);
    // D: triggers on its own readable time; C: waits; the condition gets no
    // reset time (read as "now" it would reset D: in the same pass).
    ASSERT_EQ(jobs.size(), 1) << compact(jobs);
    EXPECT_EQ(jobs[0].toObject()["jobStatus"], "TRIGGERED");
    EXPECT_EQ(entry("disk")["triggerUids"].toArray()[0].toObject()["trigger_key"], "D:");
    EXPECT_FALSE(entry("disk").contains("reset_ts"));
    EXPECT_TRUE(log.contains("unreadable start time")) << log.text();

    // Without any start time the condition resets at once, as a missing
    // reset time always did.
    e.remove("start_ts");
    setEntries({{"disk", e}});
    jobs = QJsonArray();
    worker().resetConditions(jobs);
    ASSERT_EQ(jobs.size(), 2) << compact(jobs);
    EXPECT_EQ(jobs[1].toObject()["jobStatus"], "RESET");
    EXPECT_FALSE(entry("disk").contains("triggerInfo"));
}
