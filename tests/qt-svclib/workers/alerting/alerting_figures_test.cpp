// Thresholds, durations and reset figures of condition entries from outside:
// 10^10 and 9*10^15 seconds, numbers too large for any count, negative ones
// and ones that are no number, through the evaluation, trigger and reset
// passes and the met-condition steps. Nothing wraps round (an alert reset
// and raised again on every tick), and an entry the policy's reader refuses
// is neither evaluated nor triggered.

#include "evaluation_fixture.h"

#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/policy/conditions/condition_figures.h"

#include "qt-shared/utils.h"

#include <QJsonDocument>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

using namespace Corvanta::Test;
using Corvanta::Conditions::ConditionMet;
using Corvanta::Conditions::ConditionMetList;
using Corvanta::Conditions::ConditionMetPtr;
using Corvanta::Conditions::ConditionPtr;
using Corvanta::Conditions::time_point;
namespace Figures = Corvanta::AgentLib::ConditionFigures;

namespace {

constexpr char kProcessUid[] = "69a87e2e-9115-4a83-bad2-3d10cbd03dee";
constexpr qint64 kDayMs = 86400000;

// Records a met occurrence of every condition it is asked about.
class RecordingHandler : public Corvanta::Conditions::ConditionHandler {
public:
    void EvaluateMaintenanceMode() override {}
    void CheckAndGenerateMetOneIfNeeded(time_point now, const ConditionPtr& condition, ConditionMetList& met) override
    {
        if (FindConditionMet(met, condition, L"") == met.end())
            met.push_back(std::make_shared<ConditionMet>(now, *condition, L"prog"));
    }
    bool ShouldTriggerConditionMet(const ConditionMetPtr&) override { return true; }
    QJsonObject GenerateJobContent(time_point, const ConditionPtr& condition, const ConditionMetPtr& met) override
    {
        met->jobUid = "job-" + condition->m_data.configUid();
        return QJsonObject{{"jobUid", QString::fromStdString(met->jobUid)}, {"jobStatus", "TRIGGERED"}};
    }
    ConditionMetPtr RestoreConditionMetFromJob(const QJsonObject& job, const ConditionPtr& condition) override
    {
        return CreateConditionMetFromJob(job, L"prog", condition);
    }
    bool CheckStateExists(const ConditionPtr&) override { return true; }
    void NotifyConditionEvaluationTickEnded(time_point) override {}
    bool IsHandledConditionType(const std::string&) const override { return true; }
    QString ProgramNameKey() const override { return "process_name"; }
};

class ConditionFigures : public EvaluationTest {
protected:
    ConditionFigures()
    {
        monitoring->perf.set("processorCore", QJsonArray{QJsonObject{{"utilizationPercentage", "95"}}});
        advance(1234); // off a multiple of 10000 ms: start times are written as they are
    }

    // The statuses of the jobs of one evaluating tick.
    QStringList tick()
    {
        pass();
        QStringList statuses;
        for (const QJsonValue& job : worker->processConditions())
            statuses << job.toObject().value("jobStatus").toString();
        return statuses;
    }
};

QJsonValue number(double value) { return QJsonValue(value); }

} // namespace

TEST_F(ConditionFigures, PlainConditions)
{
    // A CPU at 95 %, "GT" by default; each case changes one figure.
    struct Case {
        const char* what;
        const char* key;
        QJsonValue value;
        bool refused;
        QStringList first;   // the jobs of the first tick
        QStringList dayLater; // the jobs of a tick a day later
    };
    const Case cases[] = {
        {"threshold 1e10", "threshold", number(1e10), false, {}, {}},
        {"threshold 9e15", "threshold", number(9e15), false, {}, {}},
        {"threshold 1e300", "threshold", number(1e300), false, {}, {}},
        {"negative threshold", "threshold", number(-5), false, {"TRIGGERED"}, {}},
        {"threshold not a number", "threshold", QJsonValue("abc"), true, {}, {}},
        {"resetThreshold 1e10", "resetThreshold", number(1e10), false, {"TRIGGERED"}, {}},
        {"resetThreshold 9e15", "resetThreshold", number(9e15), false, {"TRIGGERED"}, {}},
        {"resetThreshold 1e300", "resetThreshold", number(1e300), false, {"TRIGGERED"}, {}},
        // Reset at once, as with 0: raised again by the next evaluation that finds it met.
        {"negative resetThreshold", "resetThreshold", number(-120), false, {"TRIGGERED", "RESET"},
         {"TRIGGERED", "RESET"}},
        {"resetThreshold not a number", "resetThreshold", QJsonValue("abc"), true, {}, {}},
        {"duration 1e10 minutes", "duration", number(1e10), false, {}, {}},
        {"duration 9e15 minutes", "duration", number(9e15), false, {}, {}},
        {"negative duration", "duration", number(-5), false, {"TRIGGERED"}, {}},
        {"duration not a number", "duration", QJsonValue("abc"), true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject parameters = params("GT", 90, "PERCENT");
        QJsonObject entry = condition(Cpu, {}, {{"resetThreshold", 3600}});
        if (QLatin1String(c.key) == "resetThreshold")
            entry.insert(c.key, c.value);
        else
            parameters.insert(c.key, c.value);
        entry.insert("parameters", parameters);
        configure({{"k", entry}});
        EXPECT_EQ(worker->isRejectedCondition("k"), c.refused);

        EXPECT_EQ(tick(), c.first);
        if (c.refused) {
            EXPECT_FALSE(this->entry("k").contains("start_ts")) << "a refused entry is not evaluated";
        }
        if (c.first.contains("TRIGGERED") && !c.first.contains("RESET")) {
            // The reset time is a time, not one that wrapped round into the past.
            const QDateTime resetAt = Utils::dateTimeFromJson(this->entry("k").value("reset_ts"), true);
            ASSERT_TRUE(resetAt.isValid());
            EXPECT_GT(resetAt.toMSecsSinceEpoch(), clock->nowMs());
        }
        advance(kDayMs);
        EXPECT_EQ(tick(), c.dayLater);
    }
}

TEST_F(ConditionFigures, MetConditions)
{
    // The handler finds the watched state on every tick: once reset, the
    // record is made and triggered again in the same tick.
    const struct {
        const char* what;
        QJsonValue resetThreshold;
        bool refused;
        QStringList first;
        QStringList second; // a second later
        QStringList dayLater;
    } cases[] = {
        {"1e10 s", number(1e10), false, {"TRIGGERED"}, {}, {}},
        {"9e15 s (wrapped round to the past before)", number(9e15), false, {"TRIGGERED"}, {}, {}},
        {"1e300 s", number(1e300), false, {"TRIGGERED"}, {}, {}},
        {"a day", number(86400), false, {"TRIGGERED"}, {}, {"RESET", "TRIGGERED"}},
        {"0: reset at the next tick", number(0), false, {"TRIGGERED"}, {"RESET", "TRIGGERED"}, {"RESET", "TRIGGERED"}},
        {"negative: as 0", number(-5), false, {"TRIGGERED"}, {"RESET", "TRIGGERED"}, {"RESET", "TRIGGERED"}},
        {"not a number", QJsonValue("abc"), true, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure({{"p", QJsonObject{{"conditionUid", kProcessUid},
                                     {"conditionName", "P"},
                                     {"enabled", true},
                                     {"resetThreshold", c.resetThreshold},
                                     {"parameters", QJsonObject{{"include", QJsonArray{"sshd"}}, {"state", "EXIST"}}}}}});
        worker->setConditionHandler(kProcessUid, std::make_shared<RecordingHandler>());
        EXPECT_EQ(worker->isRejectedCondition("p"), c.refused);
        EXPECT_EQ(tick(), c.first);
        advance(1000);
        EXPECT_EQ(tick(), c.second);
        advance(kDayMs);
        EXPECT_EQ(tick(), c.dayLater);
    }
}

TEST(ConditionFiguresRead, PolicyFiguresAreHeldWithinACentury)
{
    const struct {
        const char* what;
        nlohmann::json value;
        std::int64_t seconds; // what a seconds figure reads as
        std::int64_t minutes; // what a minutes figure reads as
        std::int64_t reset;   // what the reset threshold reads as (never below 0)
    } cases[] = {
        {"an hour", 3600, 3600, 3600, 3600},
        {"1e10", 1e10, Figures::MaxSeconds, Figures::MaxMinutes, Figures::MaxSeconds},
        {"9e15", 9e15, Figures::MaxSeconds, Figures::MaxMinutes, Figures::MaxSeconds},
        {"1e300", 1e300, Figures::MaxSeconds, Figures::MaxMinutes, Figures::MaxSeconds},
        {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), Figures::MaxSeconds, Figures::MaxMinutes,
         Figures::MaxSeconds},
        {"-5", -5, -5, -5, 0},
        {"-1e300", -1e300, -Figures::MaxSeconds, -Figures::MaxMinutes, 0},
        {"2.9 (cut)", 2.9, 2, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const nlohmann::json document = {{"conditionUid", kProcessUid},
                                         {"conditionName", "P"},
                                         {"enabled", true},
                                         {"resetThreshold", c.value},
                                         {"resetIfNotPresentSeconds", c.value},
                                         {"runEverySeconds", c.value},
                                         {"triggerUptimeSeconds", c.value},
                                         {"parameters", {{"include", {"sshd"}}, {"state", "EXIST"},
                                                         {"alertingDelay", c.value}}}};
        const Corvanta::AgentLib::Condition condition("p", document);
        EXPECT_EQ(condition.m_resetSettings.resetThreshold, c.reset);
        EXPECT_EQ(condition.m_resetSettings.resetIfNotPresentSeconds, c.seconds);
        EXPECT_EQ(condition.m_data.triggerUptimeSeconds, c.seconds);
        EXPECT_EQ(condition.m_data.alertingDelay, c.minutes);
        // 1..59 seconds read as a minute.
        EXPECT_EQ(condition.m_data.runEverySeconds, c.seconds == 2 ? 60 : c.seconds);
    }
    // Deadlines saturate: a century ahead of now fits, the ends of the range stay there.
    const std::int64_t now = 1700000000LL * 1000000000LL;
    EXPECT_EQ(Figures::addSecondsNs(now, Figures::MaxSeconds), now + Figures::MaxSeconds * 1000000000LL);
    EXPECT_EQ(Figures::addSecondsNs(now, std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Figures::addSecondsNs(-now, std::numeric_limits<std::int64_t>::min()),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(Figures::deadlineNs(std::numeric_limits<std::int64_t>::max(), 1), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Figures::clamp(std::nan(""), 10), 0);
}

namespace {

const char* const kUptimeUid = "7f19f7b2-b2ff-42fb-8a8a-7e0c1fb67ff1";

class ThresholdTexts : public EvaluationTest {
protected:
    // Off a multiple of 10000 ms: start times are written as they are.
    ThresholdTexts() { advance(1234); }

    // The jobs of one evaluating tick.
    QJsonArray jobs()
    {
        pass();
        return worker->processConditions();
    }
    static QJsonObject withStatus(const QJsonArray& jobs, const char* status)
    {
        for (const QJsonValue& job : jobs)
            if (job.toObject().value("jobStatus").toString() == QLatin1String(status))
                return job.toObject();
        return {};
    }
};

} // namespace

TEST_F(ThresholdTexts, FiguresPastEveryRangeAreComparedAndToldAsThemselves)
{
    // A machine up for 40 days, using 1000 bytes of memory at 50 %.
    monitoring->info.set("os", QJsonObject{{"lastBootTime", double(clock->nowMs()) - 40.0 * kDayMs}});
    monitoring->perf.set("memory", QJsonArray{QJsonObject{{"utilizationPercentage", "50"}, {"usedBytes", "1000"}}});
    const QString digits1e300 = QString::number(1e300, 'f', 0);
    ASSERT_EQ(digits1e300.size(), 301);
    const struct {
        const char* what;
        const char* uid;
        QJsonObject parameters;
        QString text; // text found in the triggered job's message; empty: nothing triggers
    } cases[] = {
        {"uptime over 30 days", kUptimeUid, QJsonObject{{"threshold", 30}},
         "System has not rebooted for more than 30 days"},
        // Read as 0 before: "more than 0 days" at once.
        {"uptime over 9e15 days", kUptimeUid, QJsonObject{{"threshold", 9e15}}, ""},
        {"uptime over 1e300 days", kUptimeUid, QJsonObject{{"threshold", 1e300}}, ""},
        {"uptime over 9e15 days as text", kUptimeUid, QJsonObject{{"threshold", "9e15"}}, ""},
        {"uptime over 2^63 days as text", kUptimeUid, QJsonObject{{"threshold", "9223372036854775808"}}, ""},
        // Compared right before, but told as "threshold 0bytes".
        {"below 2^63 bytes", Memory, params("LT", 9223372036854775808.0, "BYTES"),
         "is less than threshold 9223372036854775808bytes"},
        {"below 1e300 bytes", Memory, params("LT", 1e300, "BYTES"), "is less than threshold " + digits1e300 + "bytes"},
        {"above 2^63 bytes", Memory, params("GT", 9223372036854775808.0, "BYTES"), ""},
        {"above -1e300 bytes", Memory, params("GT", -1e300, "BYTES"), "is greater than threshold -" + digits1e300 + "bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure({{"k", condition(c.uid, c.parameters)}});
        const QJsonObject triggered = withStatus(jobs(), "TRIGGERED");
        if (c.text.isEmpty()) {
            EXPECT_TRUE(triggered.isEmpty()) << triggered.value("message").toString().toStdString();
            continue;
        }
        ASSERT_FALSE(triggered.isEmpty());
        const QString message = triggered.value("message").toString();
        EXPECT_TRUE(message.contains(c.text)) << message.toStdString();
    }
}

TEST_F(ThresholdTexts, ANegativeResetOrDurationNeverDatesTheResetBeforeItsTrigger)
{
    monitoring->perf.set("processorCore", QJsonArray{QJsonObject{{"utilizationPercentage", "95"}}});
    const struct {
        const char* what;
        QJsonValue resetThreshold;
        QJsonValue duration;
        qint64 resetAfterMs; // the RESET job's time after its trigger's
    } cases[] = {
        {"reset -120 s: as 0", -120, 0, 0},
        {"reset -1e300 s: as 0", -1e300, 0, 0},
        {"duration -5 min: as 0", 0, -5, 0},
        {"both negative", -3600, -1e12, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject parameters = params("GT", 90, "PERCENT");
        parameters.insert("duration", c.duration);
        configure({{"k", condition(Cpu, parameters, {{"resetThreshold", c.resetThreshold}})}});
        QJsonArray all = jobs();
        const QJsonObject triggered = withStatus(all, "TRIGGERED");
        ASSERT_FALSE(triggered.isEmpty());
        const qint64 triggeredAt = Utils::dateTimeFromJson(triggered.value("createTime"), true).toMSecsSinceEpoch();
        QJsonObject reset = withStatus(all, "RESET");
        for (int i = 0; reset.isEmpty() && i < 3; ++i) {
            advance(60000);
            reset = withStatus(jobs(), "RESET");
        }
        ASSERT_FALSE(reset.isEmpty());
        const qint64 resetAt = Utils::dateTimeFromJson(reset.value("createTime"), true).toMSecsSinceEpoch();
        EXPECT_EQ(resetAt - triggeredAt, c.resetAfterMs);
    }
}
