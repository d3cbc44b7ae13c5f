#include "qt-svclib/workers/avshared/schedule_config.h"

#include "qt-shared/utils.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QTimeZone>
#include <QtDebug>

#include <cmath>

namespace {

qint32 wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (std::floor(number) != number || number < -2147483648.0 || number > 2147483647.0)
        return 0;
    return static_cast<qint32>(number);
}

// Due at the schedule's time of day on the same date, keeping now's seconds.
QDateTime atTimeOfDay(const QDateTime& day, qint32 hour, qint32 minute, const QDateTime& now)
{
    QDateTime due = day;
    due.setTime(QTime(hour, minute, now.time().second(), now.time().msec()));
    return due;
}

// The minute of the due time is already reached or over (seconds play no part).
bool timeOfDayPassed(const QDateTime& now, qint32 hour, qint32 minute)
{
    const int h = now.time().hour();
    return h > hour || (h == hour && now.time().minute() >= minute);
}

} // namespace

ScheduleConfig::ScheduleConfig() = default;

ScheduleConfig::ScheduleConfig(const QString& label_, const QJsonObject& config) : label(label_)
{
    const QJsonValue type = config.value(QStringLiteral("scheduleType"));
    if (type.isString()) {
        const QString text = type.toString();
        if (text.compare(QLatin1String("DAILY"), Qt::CaseInsensitive) == 0) {
            scheduleType = Daily;
        } else if (text.compare(QLatin1String("INTERVAL"), Qt::CaseInsensitive) == 0) {
            scheduleType = Interval;
        } else if (text.compare(QLatin1String("WEEKLY"), Qt::CaseInsensitive) == 0) {
            scheduleType = Weekly;
        } else {
            scheduleType = Daily;
            qWarning() << "Invalid scheduleType. Manually setting to 0 (Daily)";
        }
    } else if (type.isDouble()) {
        scheduleType = static_cast<qint32>(type.toDouble());
    } else {
        scheduleType = Daily;
        qWarning() << "Empty scheduleType. Manually setting to 0 (Daily)";
    }

    timeZone = config.value(QStringLiteral("timeZone")).toString().trimmed();
    scheduleHour = wholeNumber(config.value(QStringLiteral("scheduleHour")));
    scheduleMinute = wholeNumber(config.value(QStringLiteral("scheduleMinute")));

    weekDay = 7;
    if (scheduleType == Weekly && config.contains(QStringLiteral("weekDays"))) {
        static const char* const names[] = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};
        bool found = false;
        for (const QJsonValue& entry : config.value(QStringLiteral("weekDays")).toArray()) {
            const QString day = entry.toString();
            for (int i = 0; i < 7 && !found; ++i) {
                if (day == QLatin1String(names[i])) {
                    weekDay = i + 1;
                    found = true;
                }
            }
            if (found)
                break;
        }
    }

    initialized = true;
    calculateNextExecution();
}

void ScheduleConfig::calculateNextExecution()
{
    const QDateTime nowUtc = Utils::currentDateTimeUtc();
    QTimeZone zone;
    if (timeZone == QLatin1String("_Local")) {
        zone = QTimeZone::systemTimeZone();
    } else if (!timeZone.isEmpty() && QTimeZone::isTimeZoneIdAvailable(timeZone.toLatin1())) {
        zone = QTimeZone(timeZone.toLatin1());
    } else {
        zone = QTimeZone::systemTimeZone();
        qWarning().noquote() << label << "Wrong time zone iana id, using local for machine" << timeZone
                             << QString::fromLatin1(zone.id());
    }
    const QDateTime now = nowUtc.toTimeZone(zone);

    switch (scheduleType) {
    case Daily: {
        QDateTime day = now;
        if (timeOfDayPassed(now, scheduleHour, scheduleMinute)) {
            qInfo().noquote() << label << " Set to Next Day since time has already passed!";
            day = day.addDays(1);
        }
        nextExecution = atTimeOfDay(day, scheduleHour, scheduleMinute, now);
        qInfo().noquote() << label << "Daily New Schedule: " << nextExecution.toString() << ", "
                          << nextExecution.toSecsSinceEpoch();
        break;
    }
    case Interval:
        qInfo().noquote() << label << "Resetting m_nRetryTimer to 0 for Interval Schedule type";
        // The product in 32-bit arithmetic, as the interval is stored.
        nextExecution = nowUtc.addSecs(static_cast<qint32>(static_cast<quint32>(scheduleHour) * 3600u));
        qInfo().noquote() << label << "Interval New Schedule: " << nextExecution.toString();
        break;
    case Weekly: {
        const int today = now.date().dayOfWeek();
        QDateTime day = now;
        if (today == weekDay) {
            if (timeOfDayPassed(now, scheduleHour, scheduleMinute)) {
                qInfo().noquote() << label << " Set to Next week since time has already passed!";
                day = day.addDays(7);
            }
        } else if (weekDay > today) {
            day = day.addDays(weekDay - today);
        } else {
            day = day.addDays(weekDay - today + 7);
        }
        nextExecution = atTimeOfDay(day, scheduleHour, scheduleMinute, now);
        qInfo().noquote() << label << "Weekly New Schedule: " << nextExecution.toString();
        break;
    }
    default:
        nextExecution = now;
        break;
    }
}

bool ScheduleConfig::isShouldExecute() const
{
    const QDateTime now = Utils::currentDateTimeUtc();
    qDebug() << "ScheduleConfig::isShouldExecute called" << label << nextExecution << now;
    return !nextExecution.isValid() || nextExecution < now;
}

QString ScheduleConfig::nextExecutionString() const { return nextExecution.toString(Qt::ISODate); }
