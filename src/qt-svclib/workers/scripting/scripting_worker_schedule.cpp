// Schedule evaluation: next runs of the schedule entries in each entry's own
// time zone, and a queued job for every entry whose next run has passed.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"

#include <QJsonArray>
#include <QTimeZone>
#include <QUuid>
#include <QtDebug>

#include <algorithm>
#include <ctime>
#include <optional>

namespace {

// The entry's zone: "_Local" and unknown ids give the machine's zone; a
// machine zone that is not valid gives its current fixed offset.
std::optional<QTimeZone> zoneOf(const QString& name)
{
    QTimeZone zone;
    if (name == QLatin1String("_Local")) {
        zone = QTimeZone::systemTimeZone();
    } else if (!name.isEmpty() && QTimeZone::isTimeZoneIdAvailable(name.toUtf8())) {
        zone = QTimeZone(name.toUtf8());
    } else {
        zone = QTimeZone::systemTimeZone();
        qDebug() << "Wrong time zone iana id, using local for machine" << name << zone.id();
    }
    if (!zone.isValid()) {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        ::localtime_r(&now, &local);
        const int offset = static_cast<int>(local.tm_gmtoff);
        VRLOG_WARN("Unable to get user local timezone by NSTimeZone, try POSIX offset {}", offset);
        zone = QTimeZone(offset);
    }
    if (!zone.isValid()) {
        VRLOG_WARN("Wrong timezone, stop execute scheduling. Please correct your local date, time and timezone and "
                   "restart corvanta-agent");
        return std::nullopt;
    }
    return zone;
}

int intOf(const QJsonValue& value)
{
    return value.isString() ? value.toString().trimmed().toInt() : value.toInt();
}

QStringList namesOf(const QJsonArray& list, const char* key)
{
    QStringList out;
    for (const QJsonValue& v : list)
        out << v.toObject().value(QLatin1String(key)).toString();
    return out;
}

} // namespace

Qt::DayOfWeek ScriptingWorker::dayOfWeekFromString(const QString& day)
{
    static const QMap<QString, Qt::DayOfWeek> days = {
        {QStringLiteral("MON"), Qt::Monday},   {QStringLiteral("TUE"), Qt::Tuesday}, {QStringLiteral("WED"), Qt::Wednesday},
        {QStringLiteral("THU"), Qt::Thursday}, {QStringLiteral("FRI"), Qt::Friday},  {QStringLiteral("SAT"), Qt::Saturday},
        {QStringLiteral("SUN"), Qt::Sunday},
    };
    if (!days.contains(day)) {
        qDebug() << "Wrong day!" << day;
        return Qt::Monday;
    }
    return days.value(day);
}

void ScriptingWorker::checkScheduleConfigForJobs(QJsonObject& document)
{
    QJsonObject config = document.value(QStringLiteral("config")).toObject();
    auto* settings = Settings::instance();
    const QStringList uids = config.keys(); // ascending
    for (const QString& uid : uids) {
        QJsonObject entry = config.value(uid).toObject();
        if (!entry.value(QStringLiteral("enabled")).toBool())
            continue;
        const QJsonObject schedule = entry.value(QStringLiteral("schedule")).toObject();
        QString kindText = schedule.value(QStringLiteral("scheduleType")).toString();
        const ScheduleType kind = scheduleTypeFromString(kindText);

        if (kind != kOnSystemStartup && settings->get(SettingsType::Actions, uid, 0).toInt() == 1)
            continue;
        if (kind == kOnUserLogin && !m_launchLoginScript && !m_loginScheduleUids.contains(uid)) {
            VRLOG_DEBUG("Skip 'kOnUserLogin' jobs: {}", uid.toStdString());
            continue;
        }

        const int hour = intOf(schedule.value(QStringLiteral("scheduleHour")));
        const int minute = intOf(schedule.value(QStringLiteral("scheduleMinute")));
        int day = intOf(schedule.value(QStringLiteral("dayOfMonth")));
        if (day < 1) {
            day = m_lastTick.toUTC().date().daysInMonth();
            VRLOG_DEBUG("Set monthly schedule day to: {}", day);
        }
        const auto zone = zoneOf(schedule.value(QStringLiteral("timeZone")).toString().trimmed());
        if (!zone)
            return;

        if (entry.contains(QStringLiteral("next_ts"))) {
            const QJsonValue nextTs = entry.value(QStringLiteral("next_ts"));
            // Every stored form names an instant: compared as one.
            QDateTime next = nextTs.toString() == QString() && nextTs.isString()
                                 ? QDateTime::fromSecsSinceEpoch(
                                       entry.value(QStringLiteral("next_epoch")).toString().toLongLong(), Qt::UTC)
                                 : Utils::dateTimeFromJson(nextTs, true);
            next = next.toTimeZone(*zone);
            const QDateTime now = m_lastTick.toTimeZone(*zone);
            if (!(next.isValid() && next < now))
                continue;
            // Kinds that never get a next run do not run on a stale one.
            if (kind == kNoSchedule || kind == kMonthlyWeekNumber) {
                VRLOG_DEBUG("Undefined scheduled type {} with a past next run: {}", static_cast<int>(kind), uid.toStdString());
                continue;
            }
            VRLOG_INFO("Execute {} {} {} {}", uid.toStdString(), static_cast<int>(kind), kindText.toStdString(),
                       m_lastTick.toString(Qt::ISODate).toStdString());
            bool ok = false;
            const qint64 nodeId = settings->get(SettingsType::Agent, QStringLiteral("NodeId")).toString().toLongLong(&ok);
            const QJsonValue when = Utils::dateTimeToJson(next, false, true);
            const QJsonArray scripts = entry.value(QStringLiteral("scripts")).toArray();
            const QJsonArray actions = entry.value(QStringLiteral("actions")).toArray();
            QJsonObject content{{QStringLiteral("actionsetScheduleUid"), uid}};
            if (!actions.isEmpty())
                content.insert(QStringLiteral("actions"), actions);
            if (!scripts.isEmpty())
                content.insert(QStringLiteral("scripts"), scripts);
            QJsonObject job{{QStringLiteral("jobUid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                            {QStringLiteral("nodeId"), ok ? nodeId : 0},
                            {QStringLiteral("jobType"), QStringLiteral("ACTIONSET")},
                            {QStringLiteral("jobStatus"), QStringLiteral("START_REQUESTED")},
                            {QStringLiteral("createTime"), when},
                            {QStringLiteral("updateTime"), when},
                            {QStringLiteral("appUserId"), 0},
                            {QStringLiteral("content"), content}};
            if (!scripts.isEmpty())
                job.insert(QStringLiteral("message"),
                           QStringLiteral("Scheduled actions: ") + namesOf(scripts, "scriptName").join(QStringLiteral(", ")));
            else if (!actions.isEmpty())
                job.insert(QStringLiteral("message"),
                           QStringLiteral("Scheduled actions: ") + namesOf(actions, "actionName").join(QStringLiteral(", ")));
            else
                VRLOG_WARN("Nothing supplied");
            addQueuedJob(job);

            if (kind == kRunOnce || kind == kRunImmediately || kind == kOnSystemStartup) {
                settings->set(SettingsType::Actions, uid, 1);
                config.remove(uid);
                document.insert(QStringLiteral("config"), config);
                continue;
            }
            if (kind == kOnUserLogin) {
                m_loginScheduleUids.removeOne(uid);
                continue;
            }
            entry.remove(QStringLiteral("next_ts"));
        }

        // ---- next run -----------------------------------------------------------
        QDateTime tick = m_lastTick.toUTC();
        tick.setTime(QTime(tick.time().hour(), tick.time().minute()));
        const QDateTime base = tick.toTimeZone(*zone);
        const QDate d0 = base.date();
        const int H = base.time().hour();
        const int M = base.time().minute();
        const int dom = d0.day();
        const int w = d0.dayOfWeek();
        const QTime target(hour, minute);
        const bool passed = hour < H || (hour == H && minute <= M);
        // A wall time inside a daylight-saving gap does not exist: it runs
        // an hour later instead of never.
        const auto at = [&](const QDate& date, const QTime& time) {
            const QDateTime exact(date, time, *zone);
            return exact.isValid() ? exact : QDateTime(date, time.addSecs(3600), *zone);
        };

        QDateTime next;
        switch (kind) {
        case kHourly:
            next = minute > M ? at(d0, QTime(H, minute)) : at(d0, QTime(H, minute)).addSecs(3600);
            break;
        case kDaily:
        case kRunOnce:
            next = passed ? at(d0.addDays(1), target) : at(d0, target);
            break;
        case kWeekly: {
            QList<int> days;
            for (const QJsonValue& v : schedule.value(QStringLiteral("weekDays")).toArray())
                days << dayOfWeekFromString(v.toString());
            std::sort(days.begin(), days.end());
            if (days.isEmpty())
                break; // no day to run on
            int add = days.first() + 7 - w;
            for (int x : days) {
                if (x > w || (x == w && !passed)) {
                    add = x - w;
                    break;
                }
            }
            next = at(d0.addDays(add), target);
            break;
        }
        case kMonthly:
            if (day < dom)
                next = at(d0.addDays(-(dom - day)).addMonths(1), target);
            else if (day == dom)
                next = passed ? at(d0.addMonths(1), target) : at(d0, target);
            else
                next = at(d0.addDays(day - dom), target);
            break;
        case kRunImmediately:
            next = base.addSecs(5);
            VRLOG_DEBUG("Run immediately: {}", uid.toStdString());
            break;
        case kInterval:
            next = base.addSecs((static_cast<qint64>(hour) * 60 + minute) * 60);
            break;
        case kOnSystemStartup:
            if (m_launchStartupScript) {
                next = base.addSecs(5);
                VRLOG_DEBUG("Run startup script immediately: {}", uid.toStdString());
            } else {
                settings->set(SettingsType::Actions, uid, 1);
                config.remove(uid);
                document.insert(QStringLiteral("config"), config);
                VRLOG_DEBUG("Ignore startup script: {}", uid.toStdString());
                continue;
            }
            break;
        case kOnUserLogin:
            if (m_launchLoginScript) {
                next = base.addSecs(5);
                m_loginScheduleUids.append(uid);
                VRLOG_DEBUG("Run login script immediately: {}", uid.toStdString());
            } else {
                next = base;
            }
            break;
        case kMonthlyWeekNumber:
            VRLOG_DEBUG("Undefined scheduled type {}", static_cast<int>(kind));
            break;
        case kNoSchedule:
            break;
        }
        if (!next.isValid()) {
            config.insert(uid, entry);
            document.insert(QStringLiteral("config"), config);
            continue;
        }
        entry.insert(QStringLiteral("next_ts"), next.toString(Qt::ISODate));
        entry.insert(QStringLiteral("next_epoch"), QString::number(next.toSecsSinceEpoch()));
        config.insert(uid, entry);
        document.insert(QStringLiteral("config"), config);
    }
}
