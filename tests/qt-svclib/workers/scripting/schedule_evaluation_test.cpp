// Schedule evaluation: next runs per kind, zone and tick; due entries become
// queued jobs; one-shot marks survive new documents and restarts; startup
// and login entries wait for their flags.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/settings/settings.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/recording_distress.h"
#include "support/scoped_settings.h"
#include "support/scoped_tz.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTimeZone>

#include <string>
#include <vector>

using Corvanta::Test::LogCapture;

namespace {

QDateTime utc(const char* text)
{
    return QDateTime::fromString(QString(text), Qt::ISODate).toUTC();
}

class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager = std::make_shared<BaseWorker::Manager>(context);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
    }
    void TearDown() override { manager->releaseWorkers(); }

    static QJsonObject entry(const char* kind, int hour, int minute, const char* zone, QJsonObject extra = {})
    {
        QJsonObject schedule{{"scheduleType", kind}, {"scheduleHour", hour}, {"scheduleMinute", minute}, {"timeZone", zone}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            schedule.insert(it.key(), it.value());
        return QJsonObject{{"enabled", true}, {"schedule", schedule},
                           {"scripts", QJsonArray{QJsonObject{{"scriptId", 1}, {"scriptName", "S1"}}}},
                           {"actions", QJsonArray{QJsonObject{{"actionName", "A1"}}}}};
    }
    // The stored next run of the entry after one evaluation at `tick`.
    QString nextRun(const QJsonObject& e, const QDateTime& tick)
    {
        QJsonObject doc{{"config", QJsonObject{{"u", e}}}};
        worker->setLastTick(tick);
        worker->checkScheduleConfigForJobs(doc);
        return doc.value("config").toObject().value("u").toObject().value("next_ts").toString();
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    Corvanta::Test::ScopedTz tz{"UTC"};
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<ScriptingWorker> worker;
};

TEST_F(ScheduleTest, NextRunTable)
{
    const QJsonArray friMon{"FRI", "MON"};
    struct Case {
        const char* name;
        QJsonObject entry;
        const char* tick;
        const char* expected; // "" for no next run
    } cases[] = {
        {"hourly minute 0", entry("HOURLY", 0, 0, "UTC"), "2024-05-01T10:00:20Z", "2024-05-01T11:00:00Z"},
        {"hourly past midnight", entry("HOURLY", 0, 30, "UTC"), "2024-05-01T23:40:00Z", "2024-05-02T00:30:00Z"},
        {"daily, time passed", entry("DAILY", 10, 0, "UTC"), "2024-05-01T10:00:20Z", "2024-05-02T10:00:00Z"},
        {"daily, before", entry("DAILY", 10, 0, "UTC"), "2024-05-01T09:59:50Z", "2024-05-01T10:00:00Z"},
        {"weekly on a Wednesday", entry("WEEKLY", 9, 0, "UTC", {{"weekDays", friMon}}), "2024-05-01T12:00:00Z",
         "2024-05-03T09:00:00Z"},
        {"weekly Friday after", entry("WEEKLY", 9, 0, "UTC", {{"weekDays", friMon}}), "2024-05-03T12:00:00Z",
         "2024-05-06T09:00:00Z"},
        {"weekly Monday before", entry("WEEKLY", 9, 0, "UTC", {{"weekDays", friMon}}), "2024-05-06T08:00:00Z",
         "2024-05-06T09:00:00Z"},
        {"weekly without days", entry("WEEKLY", 9, 0, "UTC", {{"weekDays", QJsonArray{}}}), "2024-05-06T08:00:00Z", ""},
        {"monthly day 0 in April", entry("MONTHLY", 8, 0, "UTC", {{"dayOfMonth", 0}}), "2024-04-10T12:00:00Z",
         "2024-04-30T08:00:00Z"},
        {"monthly 31 on 10 April", entry("MONTHLY", 8, 0, "UTC", {{"dayOfMonth", 31}}), "2024-04-10T12:00:00Z",
         "2024-05-01T08:00:00Z"},
        {"monthly 30 on 31 January", entry("MONTHLY", 8, 0, "UTC", {{"dayOfMonth", "30"}}), "2024-01-31T12:00:00Z",
         "2024-02-29T08:00:00Z"},
        {"interval 1:30", entry("INTERVAL", 1, 30, "UTC"), "2024-05-01T10:00:20Z", "2024-05-01T11:30:00Z"},
        {"interval 0:0 is no length: refused", entry("INTERVAL", 0, 0, "UTC"), "2024-05-01T10:00:20Z", ""},
        {"Berlin spring gap", entry("DAILY", 2, 30, "Europe/Berlin"), "2024-03-30T12:00:00Z", "2024-03-31T03:30:00+02:00"}, // after the gap
        {"Berlin autumn overlap", entry("DAILY", 2, 30, "Europe/Berlin"), "2024-10-26T12:00:00Z",
         "2024-10-27T02:30:00+01:00"}, // the library takes the second 02:30
        {"zone with spaces", entry("DAILY", 10, 0, " Europe/Berlin "), "2024-05-01T12:00:00Z", "2024-05-02T10:00:00+02:00"},
        {"unknown zone: the machine's", entry("DAILY", 10, 0, "Mars/Olympus"), "2024-05-01T12:00:00Z",
         "2024-05-02T10:00:00Z"},
        {"no schedule", entry("YEARLY", 10, 0, "UTC"), "2024-05-01T12:00:00Z", ""},
    };
    for (const Case& c : cases) {
        const QString got = nextRun(c.entry, utc(c.tick));
        if (!*c.expected) {
            EXPECT_TRUE(got.isEmpty()) << c.name << ": " << got.toStdString();
            continue;
        }
        const QDateTime gotTime = QDateTime::fromString(got, Qt::ISODate);
        EXPECT_EQ(gotTime.toUTC(), utc(c.expected)) << c.name << ": " << got.toStdString();
    }
}

TEST_F(ScheduleTest, NextEpochIsAnInstantInEveryZone)
{
    QJsonObject e = entry("DAILY", 10, 0, "Asia/Tokyo");
    e.insert("next_ts", "");
    e.insert("next_epoch", "1700000000"); // 2023-11-14T22:13:20Z
    QJsonObject doc{{"config", QJsonObject{{"u", e}}}};
    worker->setLastTick(QDateTime::fromSecsSinceEpoch(1700000000 - 60, Qt::UTC));
    worker->checkScheduleConfigForJobs(doc);
    EXPECT_EQ(worker->queuedJobCount(), 0) << "one minute before the instant";
    worker->setLastTick(QDateTime::fromSecsSinceEpoch(1700000000 + 60, Qt::UTC));
    worker->checkScheduleConfigForJobs(doc);
    EXPECT_EQ(worker->queuedJobCount(), 1) << "one minute after it";
}

TEST_F(ScheduleTest, StaleNextRunOfAKindWithoutSchedulesQueuesNothing)
{
    QJsonObject e = entry("YEARLY", 10, 0, "UTC");
    e.insert("next_ts", "2024-01-01T00:00:00Z");
    QJsonObject doc{{"config", QJsonObject{{"u", e}}}};
    worker->setLastTick(utc("2024-05-01T12:00:00Z"));
    worker->checkScheduleConfigForJobs(doc);
    worker->checkScheduleConfigForJobs(doc);
    EXPECT_EQ(worker->queuedJobCount(), 0);
}

TEST_F(ScheduleTest, DueEntryBecomesAJobAndRunOnceRunsOnce)
{
    Settings::instance()->set(SettingsType::Agent, "NodeId", "77");
    const QJsonObject config{{"config", QJsonObject{{"once", entry("RUN_ONCE", 10, 0, "UTC")}}}};
    QJsonObject doc = config;
    worker->setLastTick(utc("2024-05-01T09:30:00Z"));
    worker->checkScheduleConfigForJobs(doc); // next run 10:00
    worker->setLastTick(utc("2024-05-01T10:00:30Z"));
    worker->checkScheduleConfigForJobs(doc);
    ASSERT_EQ(worker->queuedJobCount(), 1);
    EXPECT_EQ(Settings::instance()->get(SettingsType::Actions, "once").toInt(), 1);
    EXPECT_FALSE(doc.value("config").toObject().contains("once"));

    // The document downloaded again, or the agent restarted: never again.
    for (int i = 0; i < 2; ++i) {
        QJsonObject fresh = config;
        worker->setLastTick(utc("2024-05-02T10:00:30Z").addDays(i));
        worker->checkScheduleConfigForJobs(fresh);
        worker->setLastTick(utc("2024-05-03T10:00:30Z").addDays(i));
        worker->checkScheduleConfigForJobs(fresh);
    }
    EXPECT_EQ(worker->queuedJobCount(), 1);
}

TEST_F(ScheduleTest, JobContents)
{
    Settings::instance()->set(SettingsType::Agent, "NodeId", "77");
    QJsonObject scriptsOnly = entry("DAILY", 10, 0, "UTC");
    scriptsOnly.remove("actions");
    QJsonObject nothing = entry("DAILY", 10, 0, "UTC");
    nothing.remove("actions");
    nothing.remove("scripts");
    struct Case {
        const char* name;
        QJsonObject entry;
        const char* message; // nullptr: absent
    } cases[] = {
        {"both lists", entry("DAILY", 10, 0, "UTC"), "Scheduled actions: S1"},
        {"scripts only", scriptsOnly, "Scheduled actions: S1"},
        {"nothing", nothing, nullptr},
    };
    for (const Case& c : cases) {
        // An entry of its own per case: one entry runs one slot once.
        const QString uid = QString("u-") + c.name;
        QJsonObject e = c.entry;
        e.insert("next_ts", "2024-05-01T10:00:00Z");
        QJsonObject doc{{"config", QJsonObject{{uid, e}}}};
        worker->setLastTick(utc("2024-05-01T10:00:30Z"));
        worker->checkScheduleConfigForJobs(doc);
        ASSERT_EQ(worker->queuedJobCount(), 1) << c.name;
        const QJsonObject job = worker->takeQueuedJobsForTest().value(0);
        EXPECT_EQ(job.value("jobType").toString(), "ACTIONSET") << c.name;
        EXPECT_EQ(job.value("nodeId").toDouble(), 77.0) << c.name;
        EXPECT_EQ(job.value("createTime").toDouble(), double(utc("2024-05-01T10:00:00Z").toMSecsSinceEpoch() + 1)) << c.name;
        EXPECT_EQ(job.value("updateTime"), job.value("createTime"));
        EXPECT_EQ(job.value("content").toObject().value("actionsetScheduleUid").toString(), uid);
        EXPECT_EQ(job.contains("message"), c.message != nullptr) << c.name;
        if (c.message)
            EXPECT_EQ(job.value("message").toString(), c.message) << c.name;
    }
}

TEST_F(ScheduleTest, StartupAndLoginEntriesWaitForTheirFlags)
{
    QJsonObject doc{{"config", QJsonObject{{"boot", entry("ON_SYSTEM_STARTUP", 0, 0, "UTC")},
                                           {"login", entry("ON_USER_LOGIN", 0, 0, "UTC")}}}};
    worker->setLaunchFlags(false, false);
    worker->setLastTick(utc("2024-05-01T10:00:00Z"));
    worker->checkScheduleConfigForJobs(doc);
    EXPECT_FALSE(doc.value("config").toObject().contains("boot")) << "ignored without a system start";
    EXPECT_FALSE(doc.value("config").toObject().value("login").toObject().contains("next_ts")) << "skipped";

    QJsonObject fresh{{"config", QJsonObject{{"boot", entry("ON_SYSTEM_STARTUP", 0, 0, "UTC")},
                                             {"login", entry("ON_USER_LOGIN", 0, 0, "UTC")}}}};
    worker->setLaunchFlags(true, true);
    worker->checkScheduleConfigForJobs(fresh);
    EXPECT_EQ(worker->queuedJobCount(), 0) << "never due in the run that stores the next run";
    worker->setLaunchFlags(false, false);
    worker->setLastTick(utc("2024-05-01T10:01:00Z"));
    worker->checkScheduleConfigForJobs(fresh);
    EXPECT_EQ(worker->queuedJobCount(), 2) << "each runs once per flag";
    worker->setLastTick(utc("2024-05-01T10:02:00Z"));
    worker->checkScheduleConfigForJobs(fresh);
    EXPECT_EQ(worker->queuedJobCount(), 2);
}

// Timing fields out of their range: refused with one log line and one
// failure-to-schedule report, and never run, however many heartbeats pass
// (15 s apart over 90 s, on the day and at the minute the bad value would
// otherwise have turned into). The edge values still in range schedule.
TEST_F(ScheduleTest, OutOfRangeTimingIsRefusedAndNeverRuns)
{
    struct Case {
        const char* name;
        QJsonObject entry;
        bool refused;
    } cases[] = {
        {"daily hour 24", entry("DAILY", 24, 0, "UTC"), true},
        {"daily hour 99", entry("DAILY", 99, 2, "UTC"), true},
        {"daily hour -1", entry("DAILY", -1, 0, "UTC"), true},
        {"daily minute 60", entry("DAILY", 10, 60, "UTC"), true},
        {"daily minute -5", entry("DAILY", 10, -5, "UTC"), true},
        {"hourly minute 99", entry("HOURLY", 0, 99, "UTC"), true},
        {"hourly minute -1", entry("HOURLY", 0, -1, "UTC"), true},
        {"run once hour 99", entry("RUN_ONCE", 99, 0, "UTC"), true},
        {"weekly hour 24", entry("WEEKLY", 24, 0, "UTC", {{"weekDays", QJsonArray{"WED"}}}), true},
        {"monthly day 32", entry("MONTHLY", 10, 0, "UTC", {{"dayOfMonth", 32}}), true},
        {"monthly hour 99", entry("MONTHLY", 99, 0, "UTC", {{"dayOfMonth", 1}}), true},
        {"interval of minus one hour", entry("INTERVAL", -1, 0, "UTC"), true},
        {"daily 23:59", entry("DAILY", 23, 59, "UTC"), false},
        {"daily 00:00", entry("DAILY", 0, 0, "UTC"), false},
        {"hourly minute 59", entry("HOURLY", 0, 59, "UTC"), false},
        {"monthly day 31", entry("MONTHLY", 10, 0, "UTC", {{"dayOfMonth", 31}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::ScopedDistress distress;
        LogCapture log;
        QJsonObject doc{{"config", QJsonObject{{"u", c.entry}}}};
        // Wednesday 2024-05-01 00:00:20: midnight is what an invalid time
        // of day used to turn into.
        const QDateTime start = utc("2024-05-01T00:00:20Z");
        for (int second = 0; second <= 90; second += 15) {
            worker->setLastTick(start.addSecs(second));
            worker->checkScheduleConfigForJobs(doc);
        }
        EXPECT_EQ(worker->queuedJobCount(), 0);
        worker->takeQueuedJobsForTest();
        const QJsonObject kept = doc.value("config").toObject().value("u").toObject();
        EXPECT_EQ(kept.contains("next_ts"), !c.refused);
        if (!c.refused) {
            EXPECT_GT(QDateTime::fromString(kept.value("next_ts").toString(), Qt::ISODate), start.addSecs(90));
            EXPECT_TRUE(distress->codes().empty());
            continue;
        }
        const std::string text = log.text();
        int lines = 0;
        for (auto at = text.find("Schedule u ("); at != std::string::npos; at = text.find("Schedule u (", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1) << text;
        EXPECT_NE(log.text().find("is not scheduled"), std::string::npos);
        ASSERT_EQ(distress->captures().size(), 1u);
        EXPECT_EQ(distress->captures()[0].code, "FAILURE_TO_SCHEDULE_ACTION");
    }
}

// Every run a repeating entry makes is followed by a next run later than it:
// over a day of heartbeats 15 s apart each entry runs once per occurrence.
TEST_F(ScheduleTest, EachOccurrenceRunsOnce)
{
    struct Case {
        const char* name;
        QJsonObject entry;
        int runs; // from 2024-05-01T00:00:20Z to 2024-05-02T00:00:05Z
    } cases[] = {
        {"hourly at :59", entry("HOURLY", 0, 59, "UTC"), 24},
        {"hourly at :00", entry("HOURLY", 0, 0, "UTC"), 24}, // 01:00 .. 00:00 of the next day
        {"daily at 23:59", entry("DAILY", 23, 59, "UTC"), 1},
        {"weekly on Wednesday 12:00", entry("WEEKLY", 12, 0, "UTC", {{"weekDays", QJsonArray{"WED"}}}), 1},
        {"interval 0:30", entry("INTERVAL", 0, 30, "UTC"), 48}, // 00:30 .. 00:00 of the next day
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject doc{{"config", QJsonObject{{QString("u-") + c.name, c.entry}}}};
        const QDateTime start = utc("2024-05-01T00:00:20Z");
        for (int second = 0; second < 24 * 3600; second += 15) {
            worker->setLastTick(start.addSecs(second));
            worker->checkScheduleConfigForJobs(doc);
        }
        EXPECT_EQ(worker->takeQueuedJobsForTest().size(), c.runs);
    }
}

// The clock is set back by hours (it was wrong, or the zone changed): the
// entry runs at its next occurrence on the new clock, not only once the
// clock has caught up with the run computed on the old one.
TEST_F(ScheduleTest, AClockSetBackRecomputesTheNextRun)
{
    struct Case {
        const char* name;
        QJsonObject entry;
        const char* wrongClock;
        const char* rightClock;
        const char* nextOnTheRightClock;
    } cases[] = {
        {"hourly", entry("HOURLY", 0, 30, "UTC"), "2024-05-01T15:10:00Z", "2024-05-01T09:10:00Z", "2024-05-01T09:30:00Z"},
        {"daily", entry("DAILY", 10, 0, "UTC"), "2024-05-03T12:00:00Z", "2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z"},
        {"weekly", entry("WEEKLY", 10, 0, "UTC", {{"weekDays", QJsonArray{"WED", "FRI"}}}), "2024-05-08T12:00:00Z",
         "2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString uid = QString("u-") + c.name;
        QJsonObject doc{{"config", QJsonObject{{uid, c.entry}}}};
        worker->setLastTick(utc(c.wrongClock));
        worker->checkScheduleConfigForJobs(doc);
        worker->setLastTick(utc(c.rightClock));
        worker->checkScheduleConfigForJobs(doc);
        EXPECT_EQ(QDateTime::fromString(doc.value("config").toObject().value(uid).toObject().value("next_ts").toString(),
                                        Qt::ISODate)
                      .toUTC(),
                  utc(c.nextOnTheRightClock));
        worker->setLastTick(utc(c.nextOnTheRightClock).addSecs(30));
        worker->checkScheduleConfigForJobs(doc);
        EXPECT_EQ(worker->takeQueuedJobsForTest().size(), 1);
    }
}

// The clock passes a slot the entry ran already a second time (set back a
// few minutes, or by more after runs on a clock that was ahead), and the
// agent restarts in between (the entry comes again without its next run, or
// with the server's own stale one): that slot never runs again, the slots
// after it do, and a set-back still runs the next slot not yet run.
TEST_F(ScheduleTest, ASlotRunsOnceWhateverTheClockDoes)
{
    const QJsonArray wednesday{"WED"};
    struct Step {
        const char* tick;
        const char* document; // "": go on with the held one; "fresh": downloaded again; else its stale next_ts
    };
    struct Case {
        const char* name;
        QJsonObject entry;
        std::vector<Step> steps;
        std::vector<const char*> runs; // "createTime" of each queued job, in order
    } cases[] = {
        {"daily, back 3 minutes across the slot",
         entry("DAILY", 10, 0, "UTC"),
         {{"2024-05-01T09:59:40Z", ""}, {"2024-05-01T10:00:20Z", ""}, {"2024-05-01T09:58:00Z", ""},
          {"2024-05-01T10:00:20Z", ""}, {"2024-05-01T10:01:20Z", ""}, {"2024-05-02T10:00:20Z", ""}},
         {"2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"}},
        {"hourly, back 3 minutes across the slot",
         entry("HOURLY", 0, 30, "UTC"),
         {{"2024-05-01T10:29:40Z", ""}, {"2024-05-01T10:30:20Z", ""}, {"2024-05-01T10:28:00Z", ""},
          {"2024-05-01T10:30:20Z", ""}, {"2024-05-01T11:30:20Z", ""}},
         {"2024-05-01T10:30:00Z", "2024-05-01T11:30:00Z"}},
        {"weekly, back a minute",
         entry("WEEKLY", 10, 0, "UTC", {{"weekDays", wednesday}}),
         {{"2024-05-01T09:59:40Z", ""}, {"2024-05-01T10:00:20Z", ""}, {"2024-05-01T09:59:00Z", ""},
          {"2024-05-01T10:00:20Z", ""}, {"2024-05-08T10:00:20Z", ""}},
         {"2024-05-01T10:00:00Z", "2024-05-08T10:00:00Z"}},
        {"daily, restart and clock back: downloaded again without a next run",
         entry("DAILY", 10, 0, "UTC"),
         {{"2024-05-01T09:59:40Z", ""}, {"2024-05-01T10:00:20Z", ""}, {"2024-05-01T09:58:00Z", "fresh"},
          {"2024-05-01T10:00:20Z", ""}, {"2024-05-02T10:00:20Z", ""}},
         {"2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"}},
        {"daily, restart: the server's document still names the slot run",
         entry("DAILY", 10, 0, "UTC"),
         {{"2024-05-01T09:59:40Z", ""}, {"2024-05-01T10:00:20Z", ""},
          {"2024-05-01T10:02:00Z", "2024-05-01T10:00:00Z"}, {"2024-05-01T10:03:00Z", ""},
          {"2024-05-02T10:00:20Z", ""}},
         {"2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"}},
        {"hourly, run on a clock hours ahead, then set right: the next slot on the right clock runs",
         entry("HOURLY", 0, 30, "UTC"),
         {{"2024-05-01T15:29:40Z", ""}, {"2024-05-01T15:30:20Z", ""}, {"2024-05-01T09:10:00Z", ""},
          {"2024-05-01T09:30:20Z", ""}},
         {"2024-05-01T15:30:00Z", "2024-05-01T09:30:00Z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString uid = QString("u-") + c.name;
        QJsonObject doc{{"config", QJsonObject{{uid, c.entry}}}};
        for (const Step& step : c.steps) {
            if (std::string(step.document) == "fresh") {
                doc = QJsonObject{{"config", QJsonObject{{uid, c.entry}}}};
            } else if (*step.document) {
                QJsonObject stale = c.entry;
                stale.insert("next_ts", step.document);
                doc = QJsonObject{{"config", QJsonObject{{uid, stale}}}};
            }
            worker->setLastTick(utc(step.tick));
            worker->checkScheduleConfigForJobs(doc);
        }
        QStringList got;
        for (const QJsonObject& job : worker->takeQueuedJobsForTest())
            got << QDateTime::fromMSecsSinceEpoch(qint64(job.value("createTime").toDouble()) / 1000 * 1000, Qt::UTC)
                       .toString(Qt::ISODate);
        QStringList expected;
        for (const char* run : c.runs)
            expected << run;
        EXPECT_EQ(got.join(" ").toStdString(), expected.join(" ").toStdString());
    }
}

} // namespace
