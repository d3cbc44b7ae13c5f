// The trigger and reset pass: turns the state the evaluation pass keeps in
// each condition entry ("start_ts", "triggerInfo", "reset_ts") into TRIGGERED
// and RESET CONDITION jobs, and keeps the entries' open trigger references
// ("triggerUids") current. Plain conditions trigger and reset as a whole;
// sub-trigger conditions (closed-loop ones with per-item triggers, such as
// disk volumes) run a cycle per trigger entry.

#include "agentlib/policy/conditions/condition_figures.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/alerting/alerting_jobs.h"
#include "qt-svclib/workers/alerting/alerting_worker.h"
#include "agent-common/translations/localized_message.h"

#include <QDebug>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

const QString StartTs = QStringLiteral("start_ts");
const QString EndTs = QStringLiteral("end_ts");
const QString ResetTs = QStringLiteral("reset_ts");
const QString TriggerInfo = QStringLiteral("triggerInfo");
const QString TriggerUids = QStringLiteral("triggerUids");
const QString TriggerKey = QStringLiteral("trigger_key");
const QString SubTriggers = QStringLiteral("subTriggerConditions");
const QString ResetReason = QStringLiteral("resetReason");

// Read afresh at every use: an administrator may switch them for a running agent.
bool switchOn(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

bool isEnabled(const QJsonObject& entry)
{
    const QJsonValue value = entry.value(QStringLiteral("enabled"));
    return value.isBool() && value.toBool();
}

// Whole minutes and seconds (fraction dropped); 0 when negative or not a number.
qint64 durationMinutes(const QJsonObject& entry)
{
    return Corvanta::Alerting::triggerDurationMinutes(entry);
}

qint64 resetThresholdSeconds(const QJsonObject& entry)
{
    return Corvanta::Alerting::resetThresholdSeconds(entry);
}

// A whole number in the signed 32-bit range, else 0.
qint64 resetIfNotPresentSeconds(const QJsonObject& entry)
{
    const QJsonValue value = entry.value(QStringLiteral("resetIfNotPresentSeconds"));
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::trunc(number) ||
        number < static_cast<double>(std::numeric_limits<qint32>::min()) ||
        number > static_cast<double>(std::numeric_limits<qint32>::max()))
        return 0;
    return static_cast<qint64>(number);
}

bool isSubTriggerCondition(const QJsonObject& entry)
{
    return entry.contains(SubTriggers) && resetIfNotPresentSeconds(entry) != 0;
}

QJsonValue timeValue(const QDateTime& time)
{
    return Utils::dateTimeToJson(time, false, true);
}

} // namespace

namespace {

// One walk of the condition reset over the entries of one family.
struct ConditionResetWalk {
    bool plain;
    const QDateTime& now;
    QJsonObject& config;
    const QStringList& keys;
    QJsonArray& jobs;

    QJsonObject resetJob(const QJsonObject& entry, const QString& key, const QJsonValue& jobUid,
                         const QDateTime& resetTime, const QString& reason) const
    {
        const QString name = entry.value(QStringLiteral("conditionName")).toString();
        QJsonObject job;
        job.insert(QStringLiteral("jobUid"), jobUid);
        job.insert(QStringLiteral("jobType"), QStringLiteral("CONDITION"));
        job.insert(QStringLiteral("createTime"), timeValue(resetTime));
        job.insert(QStringLiteral("sourceName"), QString());
        job.insert(QStringLiteral("sourceConfigUid"), key);
        job.insert(QStringLiteral("sourceUid"), entry.value(QStringLiteral("conditionUid")).toString());
        job.insert(QStringLiteral("sourceIdentifier"), QString());
        job.insert(QStringLiteral("updateTime"), timeValue(now));
        job.insert(QStringLiteral("jobStatus"), QStringLiteral("RESET"));
        job.insert(QStringLiteral("jobResult"), QStringLiteral("SUCCESS"));
        job.insert(QStringLiteral("message"), QStringLiteral("Reset condition: '%1'").arg(name));
        logJobStatusFromJson(job, VR_TRACER("CONDJOB"));
        LocalizedMessage message;
        message.key = "agent_condition_reset_condition";
        message.addParam("condition_name", name.toStdString());
        QJsonObject data;
        writeLocalizedMessage(message, data);
        data.insert(ResetReason, reason);
        job.insert(QStringLiteral("data"), data);
        job.insert(QStringLiteral("content"), QString());
        job.insert(QStringLiteral("resultContent"), QJsonObject{{QStringLiteral("errorMessage"), QString()}});
        return job;
    }

    void run() const
    {
        for (const QString& key : keys) {
            QJsonObject entry = config.value(key).toObject();
            if (plain ? entry.contains(SubTriggers) : !isSubTriggerCondition(entry))
                continue;
            const QString name = entry.value(QStringLiteral("conditionName")).toString();
            QString reason = entry.value(ResetReason).toString(); // missing or not text: empty
            if (!isEnabled(entry) || !entry.contains(ResetTs))
                continue;
            const QDateTime resetTime = Utils::dateTimeFromJson(entry.value(ResetTs), true);
            if (reason != QLatin1String("MANUAL")) {
                if (!switchOn("IGNORE_ALERT_RESET_THRESHOLD") && resetTime.isValid() && now < resetTime) {
                    if (plain)
                        qDebug() << "Skip resetting " << name;
                    else
                        VRLOG_DEBUG("Skip resetting {}", name.toStdString());
                    continue;
                }
                reason = QStringLiteral("DURATION");
            }
            QJsonArray triggerUids = entry.value(TriggerUids).toArray();
            const QJsonArray manualResetUids = entry.value(QStringLiteral("manualResetUids")).toArray();
            QStringList resetUids;
            for (const QJsonValue& value : triggerUids) {
                const QJsonObject reference = value.toObject();
                const QJsonValue jobUid = reference.value(QStringLiteral("jobUid"));
                const QString triggerName = reference.value(QStringLiteral("conditionMessageName")).toString();
                if (plain)
                    qDebug() << "Resetting from triggerUids Job: " << jobUid << " ResetReason: " << reason
                             << " for: " << triggerName;
                else
                    VRLOG_DEBUG("Resetting from triggerUids Job: {} ResetReason: {} for: {}",
                                jobUid.toString().toStdString(), reason.toStdString(), triggerName.toStdString());
                if (reason == QLatin1String("MANUAL") && !manualResetUids.contains(jobUid)) {
                    if (plain)
                        qDebug() << "Skipping due to not found in manualResetUids:" << jobUid << "for: " << triggerName;
                    else
                        VRLOG_DEBUG("Skipping due to not found in manualResetUids: {} for: {}",
                                    jobUid.toString().toStdString(), triggerName.toStdString());
                    continue;
                }
                resetUids << jobUid.toString();
                jobs.append(resetJob(entry, key, jobUid, resetTime, reason));
            }
            const std::string line = resetTime.toString().toStdString();
            if (plain)
                VRLOG_INFO("Reset condition {} {} {}",
                           entry.value(QStringLiteral("conditionUid")).toString().toStdString(), name.toStdString(),
                           line);
            else
                VRLOG_DEBUG("Reset condition {} {} {}",
                            entry.value(QStringLiteral("conditionUid")).toString().toStdString(), name.toStdString(),
                            line);
            Corvanta::Alerting::removeResetTriggerUids(resetUids, triggerUids);
            // A manual reset names single alerts: the ones it did not name
            // stay open and keep their reset time, or they would never be
            // reset at all.
            if (reason != QLatin1String("MANUAL") || triggerUids.isEmpty())
                entry.remove(ResetTs);
            entry.remove(StartTs);
            entry.remove(TriggerInfo);
            if (!plain)
                entry.remove(EndTs);
            entry.insert(TriggerUids, triggerUids);
            entry.remove(ResetReason);
            config.insert(key, entry);
        }
    }
};

} // namespace

QJsonArray AlertingWorker::triggerEqualsConditions()
{
    QJsonObject config = m_policy.entries;
    const QStringList keys = config.keys();
    QJsonArray jobs;

    for (const QString& key : keys) {
        QJsonObject entry = config.value(key).toObject();
        if (entry.contains(SubTriggers) || !isEnabled(entry) || !entry.contains(StartTs) || entry.contains(ResetTs) ||
            isRejectedCondition(key))
            continue;
        const QString conditionName = entry.value(QStringLiteral("conditionName")).toString();
        const QDateTime start = Utils::dateTimeFromJson(entry.value(StartTs), true);
        if (!start.isValid()) {
            // Counting it as the epoch would raise the alert at once.
            VRLOG_ERROR("Condition {} '{}' has an unreadable start time, not triggered", key.toStdString(),
                        conditionName.toStdString());
            continue;
        }
        const qint64 minutes = durationMinutes(entry);
        const qint64 policyMs = minutes * 60000;
        const qint64 elapsed = start.msecsTo(m_tickTime);
        qDebug().noquote() << QStringLiteral("Trigger duration for '%1': policy %2 (%3), current %4 (IsTriggered: %5). StartTS: %6")
                                  .arg(conditionName)
                                  .arg(policyMs)
                                  .arg(minutes)
                                  .arg(elapsed)
                                  .arg(elapsed < policyMs ? 1 : 0)
                                  .arg(start.toString(Qt::ISODate));
        if (!switchOn("IGNORE_ALERT_DURATION") && elapsed < policyMs)
            continue;

        const QJsonArray triggerInfo = entry.value(TriggerInfo).toArray();
        QJsonArray triggerUids = entry.value(TriggerUids).toArray();
        for (const QJsonValue& value : triggerInfo) {
            const QJsonObject trigger = value.toObject();
            const QString name = trigger.value(QStringLiteral("name")).toString();
            if (conditionAlreadyContainsTriggeredJobByKey(entry, "conditionMessageName", name)) {
                qDebug() << "Skipping sending triggered job: It already exists for this condition: " << name;
                continue;
            }
            const QJsonObject job = createTriggeredJob(trigger, entry, key, triggerUids);
            // Plain conditions trigger as a whole: their references carry no trigger key.
            QJsonObject reference = triggerUids.last().toObject();
            reference.remove(TriggerKey);
            triggerUids.replace(triggerUids.size() - 1, reference);
            jobs.append(job);
            VRLOG_INFO("Trigger condition {} {} {}", entry.value(QStringLiteral("conditionUid")).toString().toStdString(),
                       name.toStdString(), start.toString().toStdString());
        }
        const QDateTime resetAt = start.addSecs(minutes * 60 + resetThresholdSeconds(entry));
        VRLOG_INFO("Condition will reset at : {}", resetAt.toString().toStdString());
        entry.insert(ResetTs, timeValue(resetAt));
        entry.remove(StartTs);
        entry.remove(TriggerInfo);
        entry.insert(TriggerUids, triggerUids);
        config.insert(key, entry);
    }

    ConditionResetWalk{true, m_tickTime, config, keys, jobs}.run();
    storePolicyEntries(config);
    return jobs;
}

void AlertingWorker::resetConditions(QJsonArray& jobs)
{
    QJsonObject config = m_policy.entries;
    const QStringList keys = config.keys();

    // Triggers that have been met for the duration.
    for (const QString& key : keys) {
        QJsonObject entry = config.value(key).toObject();
        if (!isEnabled(entry) || !isSubTriggerCondition(entry) || !entry.contains(TriggerInfo) ||
            isRejectedCondition(key))
            continue;
        const QString conditionName = entry.value(QStringLiteral("conditionName")).toString();
        const qint64 minutes = durationMinutes(entry);
        const qint64 policyMs = minutes * 60000;
        const QJsonArray stored = entry.value(TriggerUids).toArray();
        QJsonArray fresh;
        for (const QJsonValue& value : entry.value(TriggerInfo).toArray()) {
            const QJsonObject trigger = value.toObject();
            if (!trigger.contains(StartTs) || trigger.contains(EndTs) || trigger.contains(ResetTs))
                continue;
            const QDateTime start = Utils::dateTimeFromJson(trigger.value(StartTs), true);
            if (!start.isValid()) {
                VRLOG_ERROR("Condition {} '{}' has a trigger with an unreadable start time, not triggered",
                            key.toStdString(), conditionName.toStdString());
                continue;
            }
            const qint64 elapsed = start.msecsTo(m_tickTime);
            VRLOG_DEBUG("Trigger duration for '{}': policy {} ({}), (IsTriggered: {}). StartTS: {}",
                        conditionName.toStdString(), policyMs, minutes, elapsed < policyMs,
                        start.toString(Qt::ISODate).toStdString());
            if (!switchOn("IGNORE_ALERT_DURATION") && elapsed < policyMs)
                continue;
            const QString triggerKey = trigger.value(TriggerKey).toString();
            bool open = false;
            for (const QJsonValue& ref : stored) {
                const QJsonObject reference = ref.toObject();
                if (reference.contains(TriggerKey) &&
                    reference.value(TriggerKey).toString().compare(triggerKey, Qt::CaseInsensitive) == 0)
                    open = true;
            }
            if (!open &&
                !conditionAlreadyContainsTriggeredJobByKey(entry, "conditionMessageName",
                                                           trigger.value(QStringLiteral("name")).toString()))
                fresh.append(trigger);
        }
        QJsonArray triggerUids = stored;
        for (const QJsonValue& trigger : fresh)
            jobs.append(createTriggeredJob(trigger.toObject(), entry, key, triggerUids));
        if (!entry.contains(ResetTs)) {
            const QJsonValue startValue = entry.value(StartTs);
            if (startValue.isUndefined()) {
                entry.insert(ResetTs, QJsonValue::Null);
            } else {
                const QDateTime start = Utils::dateTimeFromJson(startValue, true);
                if (start.isValid())
                    entry.insert(ResetTs, timeValue(start.addSecs(minutes * 60 + resetThresholdSeconds(entry))));
                else // an unreadable time is not "reset now"
                    VRLOG_ERROR("Condition {} '{}' has an unreadable start time, no reset time set",
                                key.toStdString(), conditionName.toStdString());
            }
        }
        entry.insert(TriggerUids, triggerUids);
        config.insert(key, entry);
    }

    // Triggers that have ended (the closed-loop step set their "reset_ts").
    for (const QString& key : keys) {
        QJsonObject entry = config.value(key).toObject();
        if (!isSubTriggerCondition(entry))
            continue;
        if (!isEnabled(entry) || !entry.contains(TriggerUids) || !entry.contains(TriggerInfo)) {
            VRLOG_DEBUG("Looking to reset triggers, skipping condition: enabled {}, triggerUids {}, triggerInfo {}",
                        isEnabled(entry), entry.contains(TriggerUids), entry.contains(TriggerInfo));
            continue;
        }
        QJsonArray triggerUids = entry.value(TriggerUids).toArray();
        QJsonArray current = entry.value(TriggerInfo).toArray();
        QStringList ended;
        for (const QJsonValue& value : triggerUids) {
            const QJsonObject reference = value.toObject();
            const QJsonValue jobUid = reference.value(QStringLiteral("jobUid"));
            VRLOG_DEBUG("Job uid = {}", jobUid.toString().toStdString());
            if (!reference.contains(TriggerKey))
                continue;
            const QString referenceKey = reference.value(TriggerKey).toString();
            QJsonArray next;
            for (const QJsonValue& item : current) {
                QJsonObject trigger = item.toObject();
                if (!trigger.contains(TriggerKey))
                    continue;
                if (trigger.value(TriggerKey).toString().compare(referenceKey, Qt::CaseInsensitive) == 0 &&
                    trigger.contains(ResetTs)) {
                    VRLOG_DEBUG("Ending {} job uid", jobUid.toString().toStdString());
                    jobs.append(createResetJob(trigger, entry, reference, key));
                    trigger.remove(StartTs);
                    trigger.remove(EndTs);
                    trigger.remove(ResetTs);
                    ended << jobUid.toString();
                }
                next.append(trigger);
            }
            current = next;
            entry.insert(TriggerInfo, current);
        }
        if (!ended.isEmpty()) {
            Corvanta::Alerting::removeResetTriggerUids(ended, triggerUids);
            entry.insert(TriggerUids, triggerUids);
            if (triggerUids.isEmpty()) {
                entry.remove(ResetTs);
                entry.remove(EndTs);
                entry.remove(StartTs);
            }
        }
        config.insert(key, entry);
    }

    ConditionResetWalk{false, m_tickTime, config, keys, jobs}.run();
    storePolicyEntries(config);
}
