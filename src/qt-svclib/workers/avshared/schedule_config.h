#pragma once
// When a security-product worker may download and install its product, and
// when it reboots on schedule after an installation: daily at a time of day,
// weekly on one day at a time of day, or every N hours. Times of day are wall
// clock times in the schedule's own time zone (an IANA id, or "_Local" for
// the machine's zone). A plain value; not for use from two threads at once.
//
//   ScheduleConfig schedule("SentinelOne::installSchedule", config);
//   if (schedule.isShouldExecute()) { schedule.calculateNextExecution(); ... }

#include <QDateTime>
#include <QJsonObject>
#include <QString>

class ScheduleConfig {
public:
    enum ScheduleType : qint32 { Daily = 0, Interval = 1, Weekly = 2 };

    // Daily at 00:00, never computed: due at once.
    ScheduleConfig();
    // Reads the configuration ("scheduleType", "timeZone", "scheduleHour",
    // "scheduleMinute", "weekDays"), then computes the next execution.
    ScheduleConfig(const QString& label, const QJsonObject& config);

    // The next due moment from now (the process clock).
    void calculateNextExecution();
    // True when the next execution lies strictly before now, or was never computed.
    bool isShouldExecute() const;
    // ISO 8601 with the UTC offset.
    QString nextExecutionString() const;
    bool isInitialized() const { return initialized; }

    qint32 scheduleHour = 0; // interval schedules: the interval in hours
    qint32 scheduleMinute = 0;
    qint32 scheduleType = Daily; // any number may be stored; only 0, 1 and 2 have rules
    qint32 weekDay = 0;          // 1 Monday ... 7 Sunday
    QString timeZone;
    QString label;
    bool initialized = false;
    QDateTime nextExecution;
};
