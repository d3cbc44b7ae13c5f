// Install and reboot schedules of the security-product workers: reading the
// configuration, and the next due moment on a fixed clock in fixed zones.

#include "qt-svclib/workers/avshared/schedule_config.h"

#include "base/clock.h"
#include "support/qt_message_capture.h"
#include "support/scoped_tz.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <memory>

using Corvanta::Common::ManualClock;
using Corvanta::Common::ScopedClock;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedTz;

namespace {

// The process clock fixed at an instant given as ISO text with its offset.
class FixedNow {
public:
    explicit FixedNow(const char* iso)
        : clock_(std::make_shared<ManualClock>(ManualClock::SystemTime(
              std::chrono::milliseconds(QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs)
                                            .toMSecsSinceEpoch())))),
          scope_(clock_)
    {
    }
    void advance(std::chrono::milliseconds by) { clock_->advance(by); }

private:
    std::shared_ptr<ManualClock> clock_;
    ScopedClock scope_;
};

QJsonObject schedule(const QJsonValue& type, int hour, int minute, const QString& zone,
                     const QJsonArray& weekDays = QJsonArray())
{
    QJsonObject o{{"scheduleType", type}, {"scheduleHour", hour}, {"scheduleMinute", minute}, {"timeZone", zone}};
    if (!weekDays.isEmpty())
        o.insert("weekDays", weekDays);
    return o;
}

TEST(ScheduleConfig, TypeFromTextOrNumber)
{
    FixedNow now("2024-06-10T12:00:00Z");
    struct Case {
        QJsonValue type;
        qint32 expected;
        const char* warning; // nullptr: none
    } cases[] = {
        {"weekly", 2, nullptr},
        {"Interval", 1, nullptr},
        {"DAILY", 0, nullptr},
        {"WEEKLY ", 0, "Invalid scheduleType. Manually setting to 0 (Daily)"},
        {"", 0, "Invalid scheduleType. Manually setting to 0 (Daily)"},
        {2, 2, nullptr},
        {5, 5, nullptr},
        {QJsonValue(), 0, "Empty scheduleType. Manually setting to 0 (Daily)"},
        {true, 0, "Empty scheduleType. Manually setting to 0 (Daily)"},
        {QJsonArray{"WEEKLY"}, 0, "Empty scheduleType. Manually setting to 0 (Daily)"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i++);
        QtMessageCapture qt;
        QJsonObject config = schedule(c.type, 1, 0, "UTC");
        if (c.type.isNull())
            config.remove("scheduleType");
        const ScheduleConfig s("GravityZone::installSchedule", config);
        EXPECT_EQ(s.scheduleType, c.expected);
        EXPECT_TRUE(s.isInitialized());
        if (c.warning) {
            EXPECT_EQ(qt.count(c.warning), 1) << qt.text();
        } else {
            EXPECT_FALSE(qt.contains("scheduleType")) << qt.text();
        }
    }
}

TEST(ScheduleConfig, NumbersAndWeekDay)
{
    FixedNow now("2024-06-10T12:00:00Z");
    struct Case {
        QJsonObject config;
        qint32 hour;
        qint32 minute;
        qint32 weekDay;
    } cases[] = {
        {schedule("WEEKLY", 9, 15, "UTC", {"mon", "WED", "MON"}), 9, 15, 3},
        {schedule("DAILY", 9, 15, "UTC", {"WED"}), 9, 15, 7},
        {schedule("WEEKLY", 9, 15, "UTC"), 9, 15, 7},
        {schedule("WEEKLY", 9, 15, "UTC", {1, "FRI"}), 9, 15, 5},
        {schedule("WEEKLY", 9, 15, "UTC", {"Tue", "sun"}), 9, 15, 7},
        {QJsonObject{{"scheduleType", "DAILY"}, {"scheduleHour", 7.5}, {"scheduleMinute", "30"}}, 0, 0, 7},
    };
    for (const Case& c : cases) {
        const ScheduleConfig s("label", c.config);
        EXPECT_EQ(s.scheduleHour, c.hour);
        EXPECT_EQ(s.scheduleMinute, c.minute);
        EXPECT_EQ(s.weekDay, c.weekDay);
    }
}

TEST(ScheduleConfig, NextDueMoment)
{
    ScopedTz tz("America/New_York");
    struct Case {
        const char* name;
        const char* now;
        QJsonObject config;
        const char* next;
    } cases[] = {
        // Daily: the due minute itself counts as passed; now's seconds are kept.
        {"daily in the due minute", "2024-06-10T14:30:10+02:00", schedule("DAILY", 14, 30, "Europe/Berlin"),
         "2024-06-11T14:30:10+02:00"},
        {"daily just before", "2024-06-10T14:29:59+02:00", schedule("DAILY", 14, 30, "Europe/Berlin"),
         "2024-06-10T14:30:59+02:00"},
        {"daily, zone of the schedule", "2024-06-10T14:00:00+02:00", schedule("DAILY", 9, 0, "America/New_York"),
         "2024-06-10T09:00:00-04:00"},
        // 2024-06-10 is a Monday.
        {"weekly earlier that day", "2024-06-10T08:00:07+02:00", schedule("WEEKLY", 9, 0, "Europe/Berlin", {"MON"}),
         "2024-06-10T09:00:07+02:00"},
        {"weekly in the due minute", "2024-06-10T09:00:07+02:00", schedule("WEEKLY", 9, 0, "Europe/Berlin", {"MON"}),
         "2024-06-17T09:00:07+02:00"},
        {"weekly from Wednesday", "2024-06-12T10:00:00+02:00", schedule("WEEKLY", 9, 0, "Europe/Berlin", {"MON"}),
         "2024-06-17T09:00:00+02:00"},
        {"weekly from Monday to Friday", "2024-06-10T10:00:00+02:00",
         schedule("WEEKLY", 9, 0, "Europe/Berlin", {"FRI"}), "2024-06-14T09:00:00+02:00"},
        // The day of the week of the schedule's zone, not of UTC.
        {"weekly across midnight", "2024-06-09T23:30:00-04:00", schedule("WEEKLY", 1, 0, "Asia/Tokyo", {"MON"}),
         "2024-06-17T01:00:00+09:00"},
        // Clocks go forward in Berlin on 2024-03-31: the next 14:30 is 22.5 hours away.
        {"daylight saving change", "2024-03-30T15:00:00+01:00", schedule("DAILY", 14, 30, "Europe/Berlin"),
         "2024-03-31T14:30:00+02:00"},
    };
    for (const Case& c : cases) {
        FixedNow now(c.now);
        const ScheduleConfig s("label", c.config);
        EXPECT_EQ(s.nextExecutionString().toStdString(), c.next) << c.name;
        EXPECT_FALSE(s.isShouldExecute()) << c.name;
    }
}

TEST(ScheduleConfig, IntervalIgnoresMinuteAndZone)
{
    FixedNow now("2024-06-10T12:34:56.789Z");
    const ScheduleConfig s("label", schedule("INTERVAL", 6, 45, "Asia/Tokyo", {"MON"}));
    EXPECT_EQ(s.nextExecution.toMSecsSinceEpoch(),
              QDateTime::fromString("2024-06-10T18:34:56.789Z", Qt::ISODateWithMs).toMSecsSinceEpoch());
}

TEST(ScheduleConfig, ZoneChoice)
{
    ScopedTz tz("America/New_York");
    FixedNow now("2024-06-10T12:00:00Z");
    struct Case {
        const char* name;
        QJsonObject config;
        const char* offset;
        bool warned;
    } cases[] = {
        {"blanks around a known id", schedule("DAILY", 23, 0, " Europe/Berlin\t"), "+02:00", false},
        {"unknown id", schedule("DAILY", 23, 0, "Mars/Olympus_Mons"), "-04:00", true},
        {"empty", schedule("DAILY", 23, 0, ""), "-04:00", true},
        {"missing", QJsonObject{{"scheduleType", "DAILY"}, {"scheduleHour", 23}}, "-04:00", true},
        {"machine's own zone", schedule("DAILY", 23, 0, "_Local"), "-04:00", false},
        {"case matters", schedule("DAILY", 23, 0, "europe/berlin"), "-04:00", true},
    };
    for (const Case& c : cases) {
        QtMessageCapture qt;
        const ScheduleConfig s("S1::install", c.config);
        EXPECT_TRUE(s.nextExecutionString().endsWith(c.offset)) << c.name << " " << s.nextExecutionString().toStdString();
        EXPECT_EQ(qt.contains("Wrong time zone iana id, using local for machine"), c.warned) << c.name;
        if (c.warned) {
            EXPECT_TRUE(qt.contains("S1::install Wrong time zone iana id")) << qt.text();
        }
    }
}

TEST(ScheduleConfig, DueOnlyOnceTheMomentHasPassed)
{
    const ScheduleConfig never;
    EXPECT_FALSE(never.isInitialized());
    EXPECT_TRUE(never.isShouldExecute());

    FixedNow now("2024-06-10T14:00:00.000+02:00");
    ScheduleConfig s("label", schedule("DAILY", 14, 30, "Europe/Berlin"));
    EXPECT_FALSE(s.isShouldExecute());
    now.advance(std::chrono::minutes(30));
    EXPECT_FALSE(s.isShouldExecute()); // exactly the moment: not before it
    now.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(s.isShouldExecute());
    s.calculateNextExecution();
    EXPECT_FALSE(s.isShouldExecute());
    EXPECT_EQ(s.nextExecutionString().toStdString(), "2024-06-11T14:30:00+02:00");

    // A type without a rule stays due.
    const ScheduleConfig odd("label", schedule(5, 14, 30, "Europe/Berlin"));
    now.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(odd.isShouldExecute());
}

} // namespace
