// Schedule evaluation: next runs of the schedule entries in each entry's own
// time zone, and a queued job for every entry whose next run has passed.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/monitoring/distresscodes.h"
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

// What makes the entry's timing unusable for its kind; empty when nothing
// does. An hour, minute or day out of its range would otherwise name a time
// that is already past (the date-time library turns an invalid time of day
// into midnight) and run the entry at every heartbeat.
QString timingProblem(ScriptingWorker::ScheduleType kind, int hour, int minute, int day)
{
    const bool atTime = kind == ScriptingWorker::kDaily || kind == ScriptingWorker::kRunOnce ||
                        kind == ScriptingWorker::kWeekly || kind == ScriptingWorker::kMonthly;
    if (atTime && (hour < 0 || hour > 23))
        return QStringLiteral("hour %1 is not 0 to 23").arg(hour);
    if ((atTime || kind == ScriptingWorker::kHourly) && (minute < 0 || minute > 59))
        return QStringLiteral("minute %1 is not 0 to 59").arg(minute);
    if (kind == ScriptingWorker::kMonthly && day > 31)
        return QStringLiteral("day of month %1 is past 31").arg(day);
    if (kind == ScriptingWorker::kInterval && (hour < 0 || minute < 0 || (hour == 0 && minute == 0)))
        return QStringLiteral("interval of %1 h %2 min is not a length of time").arg(hour).arg(minute);
    return QString();
}

// The first run of a kind with a time of day (hourly, daily, run-once,
// weekly, monthly) after the minute of `tick`, in `zone`; invalid when the
// kind has none (a weekly entry without days).
QDateTime nextAtTime(ScriptingWorker::ScheduleType kind, int hour, int minute, int day, const QList<int>& weekDays,
                     const QTimeZone& zone, const QDateTime& tick)
{
    QDateTime start = tick.toUTC();
    start.setTime(QTime(start.time().hour(), start.time().minute()));
    const QDateTime base = start.toTimeZone(zone);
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
        const QDateTime exact(date, time, zone);
        return exact.isValid() ? exact : QDateTime(date, time.addSecs(3600), zone);
    };
    switch (kind) {
    case ScriptingWorker::kHourly:
        return minute > M ? at(d0, QTime(H, minute)) : at(d0, QTime(H, minute)).addSecs(3600);
    case ScriptingWorker::kDaily:
    case ScriptingWorker::kRunOnce:
        return passed ? at(d0.addDays(1), target) : at(d0, target);
    case ScriptingWorker::kWeekly: {
        if (weekDays.isEmpty())
            return QDateTime(); // no day to run on
        int add = weekDays.first() + 7 - w;
        for (int x : weekDays) {
            if (x > w || (x == w && !passed)) {
                add = x - w;
                break;
            }
        }
        return at(d0.addDays(add), target);
    }
    case ScriptingWorker::kMonthly:
        if (day < dom)
            return at(d0.addDays(-(dom - day)).addMonths(1), target);
        if (day == dom)
            return passed ? at(d0.addMonths(1), target) : at(d0, target);
        return at(d0.addDays(day - dom), target);
    default:
        return QDateTime();
    }
}

bool hasTimeOfDay(ScriptingWorker::ScheduleType kind)
{
    return kind == ScriptingWorker::kHourly || kind == ScriptingWorker::kDaily || kind == ScriptingWorker::kRunOnce ||
           kind == ScriptingWorker::kWeekly || kind == ScriptingWorker::kMonthly;
}

// The slot an entry ran last: its scheduled instant, kept in the actions
// store beside the executed marks so that neither a clock set back nor a
// restart (which downloads the entry again without its next run) runs that
// slot a second time.
QString lastSlotKey(const QString& uid)
{
    return QStringLiteral("LastRunSlot/") + uid;
}

QDateTime lastSlotRun(Settings* settings, const QString& uid)
{
    bool ok = false;
    const qint64 seconds = settings->get(SettingsType::Actions, lastSlotKey(uid)).toLongLong(&ok);
    return ok ? QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC) : QDateTime();
}

// The job of one due entry, made for its run at `when`.
QJsonObject scheduledJob(const QString& uid, const QJsonObject& entry, const QDateTime& when)
{
    bool ok = false;
    const qint64 nodeId =
        Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId")).toString().toLongLong(&ok);
    const QJsonValue time = Utils::dateTimeToJson(when, false, true);
    const QJsonArray scripts = entry.value(QStringLiteral("scripts")).toArray();
    const QJsonArray actions = entry.value(QStringLiteral("actions")).toArray();
    QJsonObject content{{QStringLiteral("actionsetScheduleUid"), uid}};
    if (!actions.isEmpty())
        content.insert(QStringLiteral("actions"), actions);
    if (!scripts.isEmpty())
        content.insert(QStringLiteral("scripts"), scripts);
    // A list that is no list goes with the job as it is: the job cannot be
    // read and fails, saying why, instead of running nothing and succeeding.
    for (const QString key : {QStringLiteral("actions"), QStringLiteral("scripts")}) {
        const QJsonValue given = entry.value(key);
        if (!given.isUndefined() && !given.isNull() && !given.isArray())
            content.insert(key, given);
    }
    QJsonObject job{{QStringLiteral("jobUid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                    {QStringLiteral("nodeId"), ok ? nodeId : 0},
                    {QStringLiteral("jobType"), QStringLiteral("ACTIONSET")},
                    {QStringLiteral("jobStatus"), QStringLiteral("START_REQUESTED")},
                    {QStringLiteral("createTime"), time},
                    {QStringLiteral("updateTime"), time},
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
    return job;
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

        const QString problem = timingProblem(kind, hour, minute, day);
        if (!problem.isEmpty()) {
            // Never run; said once per downloaded entry.
            if (!entry.value(QStringLiteral("refused")).toBool()) {
                VRLOG_ERROR("Schedule {} ({}) is not scheduled: {}", uid.toStdString(), kindText.toStdString(),
                            problem.toStdString());
                VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, Corvanta::Common::DistressCodes::FAILURE_TO_SCHEDULE_ACTION,
                                    QStringLiteral("Failure to schedule action %1: %2").arg(uid, problem).toStdString());
                entry.remove(QStringLiteral("next_ts"));
                entry.remove(QStringLiteral("next_epoch"));
                entry.insert(QStringLiteral("refused"), true);
                config.insert(uid, entry);
                document.insert(QStringLiteral("config"), config);
            }
            continue;
        }
        QList<int> weekDays;
        for (const QJsonValue& v : schedule.value(QStringLiteral("weekDays")).toArray())
            weekDays << dayOfWeekFromString(v.toString());
        std::sort(weekDays.begin(), weekDays.end());
        // The first slot after the minute of `tick`, never the one this entry
        // ran last (the clock can reach that one again after a set-back).
        const QDateTime lastRun = hasTimeOfDay(kind) ? lastSlotRun(settings, uid) : QDateTime();
        const auto slotAfter = [&](const QDateTime& tick) {
            const QDateTime slot = nextAtTime(kind, hour, minute, day, weekDays, *zone, tick);
            return slot.isValid() && slot == lastRun ? nextAtTime(kind, hour, minute, day, weekDays, *zone, lastRun)
                                                     : slot;
        };

        if (entry.contains(QStringLiteral("next_ts"))) {
            const QJsonValue nextTs = entry.value(QStringLiteral("next_ts"));
            // Every stored form names an instant: compared as one.
            QDateTime next = nextTs.toString() == QString() && nextTs.isString()
                                 ? QDateTime::fromSecsSinceEpoch(
                                       entry.value(QStringLiteral("next_epoch")).toString().toLongLong(), Qt::UTC)
                                 : Utils::dateTimeFromJson(nextTs, true);
            next = next.toTimeZone(*zone);
            const QDateTime now = m_lastTick.toTimeZone(*zone);
            if (next.isValid() && !(next < now) && hasTimeOfDay(kind)) {
                // A stored run later than the first one from now was computed
                // on a clock that has since been set back: the runs in between
                // are not skipped.
                const QDateTime fresh = slotAfter(m_lastTick);
                if (fresh.isValid() && fresh < next) {
                    VRLOG_INFO("Schedule {}: the clock went back; next run {} instead of {}", uid.toStdString(),
                               fresh.toString(Qt::ISODate).toStdString(), next.toString(Qt::ISODate).toStdString());
                    entry.insert(QStringLiteral("next_ts"), fresh.toString(Qt::ISODate));
                    entry.insert(QStringLiteral("next_epoch"), QString::number(fresh.toSecsSinceEpoch()));
                    config.insert(uid, entry);
                    document.insert(QStringLiteral("config"), config);
                }
            }
            if (!(next.isValid() && next < now))
                continue;
            // Kinds that never get a next run do not run on a stale one.
            if (kind == kNoSchedule || kind == kMonthlyWeekNumber) {
                VRLOG_DEBUG("Undefined scheduled type {} with a past next run: {}", static_cast<int>(kind), uid.toStdString());
                continue;
            }
            if (next == lastRun) {
                VRLOG_INFO("Schedule {}: the run of {} was made already; not run again", uid.toStdString(),
                           next.toString(Qt::ISODate).toStdString());
                entry.remove(QStringLiteral("next_ts"));
            } else {
                VRLOG_INFO("Execute {} {} {} {}", uid.toStdString(), static_cast<int>(kind), kindText.toStdString(),
                           m_lastTick.toString(Qt::ISODate).toStdString());
                // Remembered before the job is queued: a slot runs at most once.
                if (hasTimeOfDay(kind) && kind != kRunOnce)
                    settings->set(SettingsType::Actions, lastSlotKey(uid), next.toSecsSinceEpoch());
                addQueuedJob(scheduledJob(uid, entry, next));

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
        }

        // ---- next run -----------------------------------------------------------
        QDateTime tick = m_lastTick.toUTC();
        tick.setTime(QTime(tick.time().hour(), tick.time().minute()));
        const QDateTime base = tick.toTimeZone(*zone);

        QDateTime next;
        switch (kind) {
        case kHourly:
        case kDaily:
        case kRunOnce:
        case kWeekly:
        case kMonthly:
            next = slotAfter(m_lastTick);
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
        // Every computed run is later than the run just made (the present
        // tick): one that is not would run at every heartbeat.
        if (next.isValid() && hasTimeOfDay(kind) && !(next > m_lastTick)) {
            VRLOG_ERROR("Schedule {}: next run {} is not later than now; not scheduled", uid.toStdString(),
                        next.toString(Qt::ISODate).toStdString());
            next = QDateTime();
        }
        if (!next.isValid()) {
            config.insert(uid, entry);
            document.insert(QStringLiteral("config"), config);
            continue;
        }
        VRLOG_DEBUG("Scheduled {} {} UTCNOW {} next_ts: {}", uid.toStdString(), static_cast<int>(kind),
                    m_lastTick.toString(Qt::ISODate).toStdString(), next.toString(Qt::ISODate).toStdString());
        entry.insert(QStringLiteral("next_ts"), next.toString(Qt::ISODate));
        entry.insert(QStringLiteral("next_epoch"), QString::number(next.toSecsSinceEpoch()));
        config.insert(uid, entry);
        document.insert(QStringLiteral("config"), config);
    }
}
