// Schedule evaluation: next runs per kind, zone and tick; due entries become
// queued jobs; one-shot marks survive new documents and restarts; startup
// and login entries wait for their flags.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/settings/settings.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scoped_tz.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTimeZone>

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
        {"interval 0:0", entry("INTERVAL", 0, 0, "UTC"), "2024-05-01T10:00:20Z", "2024-05-01T10:00:00Z"},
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
        QJsonObject e = c.entry;
        e.insert("next_ts", "2024-05-01T10:00:00Z");
        QJsonObject doc{{"config", QJsonObject{{"u", e}}}};
        worker->setLastTick(utc("2024-05-01T10:00:30Z"));
        worker->checkScheduleConfigForJobs(doc);
        ASSERT_EQ(worker->queuedJobCount(), 1) << c.name;
        const QJsonObject job = worker->takeQueuedJobsForTest().value(0);
        EXPECT_EQ(job.value("jobType").toString(), "ACTIONSET") << c.name;
        EXPECT_EQ(job.value("nodeId").toDouble(), 77.0) << c.name;
        EXPECT_EQ(job.value("createTime").toDouble(), double(utc("2024-05-01T10:00:00Z").toMSecsSinceEpoch() + 1)) << c.name;
        EXPECT_EQ(job.value("updateTime"), job.value("createTime"));
        EXPECT_EQ(job.value("content").toObject().value("actionsetScheduleUid").toString(), "u");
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

} // namespace
