// The CONDITION jobs of the trigger and reset passes, the force-drop step of
// the server's jobs and the action set a triggered condition starts on the
// scripting worker.

#include "qt-svclib/workers/alerting/alerting_jobs.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/translations/localized_message.h"
#include "agent-common/worker_keys.h"
#include "agentlib/core/activities_defs.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/alerting/alerting_worker.h"
#include "qt-svclib/workers/base/worker_manager.h"

#include <QDebug>
#include <QJsonDocument>
#include <QSet>
#include <QMetaObject>
#include <QRegularExpression>

#include <cmath>
#include <vector>

void logJobStatusFromJson(const QJsonObject& job, const Corvanta::Common::Monitoring::Tracer& tracer)
{
    const std::string label = tracer.tag().empty() ? std::string("c1") : tracer.tag() + "-c1";
    CommonUtils::jobStatusLine(job.value(QStringLiteral("jobUid")).toString().toStdString(),
                               job.value(QStringLiteral("sourceName")).toString().toStdString(),
                               job.value(QStringLiteral("jobStatus")).toString().toStdString(),
                               job.value(QStringLiteral("jobResult")).toString().toStdString(),
                               makeTracer(tracer.file(), tracer.line(), label));
}

namespace Corvanta::Alerting {

QString conditionMessageName(const QString& message)
{
    // The older relation words and the ones composeConditionMessage writes
    // today for EQ and NE ("equals", "not equals"): without the latter an
    // equality condition's server job would not be recognised after a
    // restart and the condition would be triggered a second time.
    static const QRegularExpression relation(QStringLiteral(
        " \\(.*\\) is (equal to|greater than|less than|not equal to|equals|not equals)"));
    const QRegularExpressionMatch match = relation.match(message);
    return match.hasMatch() ? message.left(match.capturedStart()) : message;
}

bool isAlwaysDroppedServerJobType(const QString& sourceUid)
{
    return sourceUid == QLatin1String("25e58713-df15-4c52-b79d-2988986d5cd0") ||
           sourceUid == QLatin1String("0ef5238c-0bb5-4bb9-9656-fbc467c70d47");
}

} // namespace Corvanta::Alerting

namespace {

QJsonObject emptyResultContent()
{
    return QJsonObject{{QStringLiteral("errorMessage"), QString()}};
}

QDateTime readTime(const QJsonValue& value)
{
    if (value.isUndefined() || value.isNull())
        return QDateTime();
    return Utils::dateTimeFromJson(value, true);
}

QJsonValue timeValue(const QDateTime& time)
{
    return Utils::dateTimeToJson(time, false, true);
}

QString newJobUid()
{
    return QString::fromStdString(CommonUtils::randomGuid());
}

} // namespace

QJsonObject AlertingWorker::createTriggeredJob(const QJsonObject& trigger, const QJsonObject& condition,
                                               const QString& key, QJsonArray& triggerUids)
{
    const QDateTime start = readTime(condition.value(QStringLiteral("start_ts")));
    const QString name = trigger.value(QStringLiteral("name")).toString();
    QJsonObject job;
    job.insert(QStringLiteral("jobUid"), newJobUid());
    job.insert(QStringLiteral("jobType"), QStringLiteral("CONDITION"));
    job.insert(QStringLiteral("createTime"), timeValue(start));
    job.insert(QStringLiteral("sourceName"), QString());
    job.insert(QStringLiteral("sourceConfigUid"), key);
    job.insert(QStringLiteral("sourceIdentifier"), QString());
    job.insert(QStringLiteral("updateTime"), timeValue(m_tickTime));
    job.insert(QStringLiteral("jobStatus"), QStringLiteral("TRIGGERED"));
    logJobStatusFromJson(job, VR_TRACER("CONDJOB"));

    QJsonObject reference{{QStringLiteral("conditionMessageName"), name},
                          {QStringLiteral("jobUid"), job.value(QStringLiteral("jobUid"))}};
    if (trigger.contains(QStringLiteral("trigger_key")))
        reference.insert(QStringLiteral("trigger_key"), trigger.value(QStringLiteral("trigger_key")));
    triggerUids.append(reference);
    VRLOG_DEBUG("Sending jobUid: {} for: {}", job.value(QStringLiteral("jobUid")).toString().toStdString(),
                name.toStdString());

    Corvanta::Alerting::composeConditionMessage(trigger, condition, job, m_tickTime);
    job.insert(QStringLiteral("content"), QString());
    job.insert(QStringLiteral("resultContent"), emptyResultContent());
    startActionSetIfNeeded(condition, start, key);

    // The server's own jobs of this condition are superseded by the new one.
    bool changed = false;
    QJsonArray marked;
    for (const QJsonValue& value : m_activeServerJobs) {
        QJsonObject server = value.toObject();
        if (server.value(QStringLiteral("sourceConfigUid")).toString() == key) {
            server.insert(QStringLiteral("forceDrop"), true);
            changed = true;
        }
        marked.append(server);
    }
    if (changed)
        m_activeServerJobs = marked;
    return job;
}

QJsonObject AlertingWorker::createResetJob(const QJsonObject& trigger, const QJsonObject& condition,
                                           const QJsonObject& reference, const QString& key)
{
    const QString conditionUid = condition.value(QStringLiteral("conditionUid")).toString();
    const QString conditionName = condition.value(QStringLiteral("conditionName")).toString();
    const QString resetReason = condition.contains(QStringLiteral("resetReason"))
                                    ? condition.value(QStringLiteral("resetReason")).toString()
                                    : QStringLiteral("DURATION");
    const QJsonValue jobUid = reference.value(QStringLiteral("jobUid"));
    VRLOG_DEBUG("Resetting from triggerUids Job: {} ResetReason: {} for: {}", jobUid.toString().toStdString(),
                resetReason.toStdString(),
                reference.value(QStringLiteral("conditionMessageName")).toString().toStdString());

    QJsonObject job;
    job.insert(QStringLiteral("jobUid"), jobUid);
    job.insert(QStringLiteral("jobType"), QStringLiteral("CONDITION"));
    job.insert(QStringLiteral("createTime"), timeValue(m_tickTime));
    job.insert(QStringLiteral("sourceName"), QString());
    job.insert(QStringLiteral("sourceConfigUid"), key);
    job.insert(QStringLiteral("sourceUid"), conditionUid);
    job.insert(QStringLiteral("sourceIdentifier"), QString());
    job.insert(QStringLiteral("updateTime"), timeValue(m_tickTime));
    job.insert(QStringLiteral("jobStatus"), QStringLiteral("RESET"));
    job.insert(QStringLiteral("jobResult"), QStringLiteral("SUCCESS"));
    job.insert(QStringLiteral("message"), QStringLiteral("Reset condition: '%1'").arg(conditionName));
    logJobStatusFromJson(job, VR_TRACER("CONDJOB"));

    LocalizedMessage message;
    message.key = "agent_condition_reset_condition";
    message.addParam("condition_name", conditionName.toStdString());
    QJsonObject data;
    writeLocalizedMessage(message, data);
    data.insert(QStringLiteral("resetReason"), resetReason);
    job.insert(QStringLiteral("data"), data);
    job.insert(QStringLiteral("content"), QString());
    if (condition.contains(QStringLiteral("resetIfNotPresentSeconds"))) {
        // A closed-loop trigger ends with its own message, as it began.
        Corvanta::Alerting::composeConditionMessage(trigger, condition, job, m_tickTime);
    }
    job.insert(QStringLiteral("resultContent"), emptyResultContent());
    return job;
}

void AlertingWorker::dropActiveServerJobs(QJsonArray& jobs)
{
    // The server may list tens of thousands of jobs: equal jobs are found by
    // their compact text in a hash, never by comparing each with each, and
    // the lists are built once, so one evaluation stays linear in them.
    const auto textOf = [](const QJsonObject& job) { return QJsonDocument(job).toJson(QJsonDocument::Compact); };
    QSet<QByteArray> listed;
    for (const QJsonValue& value : jobs)
        listed.insert(textOf(value.toObject()));
    std::vector<QJsonObject> reported; // in the order met; they go first, the last met first
    QSet<QByteArray> settled;          // originals no longer set aside
    const QJsonObject config = m_policy.entries;
    for (const QJsonValue& value : m_activeServerJobs) {
        const QJsonObject original = value.toObject();
        QJsonObject job = original;
        job.insert(QStringLiteral("sourceIdentifier"), QString());
        job.insert(QStringLiteral("jobStatus"), QStringLiteral("RESET"));
        job.insert(QStringLiteral("jobResult"), QStringLiteral("SUCCESS"));
        job.insert(QStringLiteral("content"), QString());
        job.insert(QStringLiteral("updateTime"), timeValue(m_tickTime));
        job.insert(QStringLiteral("resultContent"), emptyResultContent());

        bool drop = Corvanta::Alerting::isAlwaysDroppedServerJobType(job.value(QStringLiteral("sourceUid")).toString());
        if (job.value(QStringLiteral("forceDrop")).toBool())
            drop = true;
        bool aged = false;
        const QString key = job.value(QStringLiteral("sourceConfigUid")).toString();
        const auto entry = config.constFind(key);
        if (entry == config.constEnd()) {
            drop = true; // the condition left the policy
        } else {
            const qint64 seconds = Corvanta::Alerting::resetThresholdSeconds(entry->toObject());
            // The server sends "createTime" in whole seconds.
            const QDateTime created = Utils::dateTimeFromJson(job.value(QStringLiteral("createTime")), false);
            aged = created.addSecs(seconds) < m_tickTime;
        }
        if (!drop && !aged)
            continue;
        const QByteArray text = textOf(job);
        const bool isListed = listed.contains(text);
        if (!drop && isListed)
            continue; // an equal job is already reported; it stays set aside
        logJobStatusFromJson(job, VR_TRACER("CONDJOB"));
        if (!isListed) {
            listed.insert(text);
            reported.push_back(job);
        }
        settled.insert(textOf(original));
    }
    if (!reported.empty()) {
        QJsonArray all;
        for (auto it = reported.rbegin(); it != reported.rend(); ++it)
            all.append(*it);
        for (const QJsonValue& value : jobs)
            all.append(value);
        jobs = all;
    }
    if (!settled.isEmpty()) {
        QJsonArray kept;
        for (const QJsonValue& value : m_activeServerJobs)
            if (!settled.contains(textOf(value.toObject())))
                kept.append(value);
        m_activeServerJobs = kept;
    }
}

bool AlertingWorker::startActionSetIfNeeded(const QJsonObject& condition, const QDateTime& start,
                                            const QString& key)
{
    VRLOG_DEBUG("if actionset needed {}", key.toStdString());
    const QJsonArray actions = condition.value(QStringLiteral("actions")).toArray();
    const QJsonArray scripts = condition.value(QStringLiteral("scripts")).toArray();
    if (actions.isEmpty() && scripts.isEmpty())
        return false;
    VRLOG_DEBUG("starting actionset {}", key.toStdString());

    bool numeric = false;
    int node = nodeId().toInt(&numeric);
    if (!numeric)
        node = 0;
    QJsonObject job;
    job.insert(QStringLiteral("jobUid"), newJobUid());
    job.insert(QStringLiteral("nodeId"), node);
    job.insert(QStringLiteral("jobType"), QStringLiteral("CONDITION_ACTIONSET"));
    job.insert(QStringLiteral("jobStatus"), QStringLiteral("START_REQUESTED"));
    job.insert(QStringLiteral("createTime"), timeValue(start));
    job.insert(QStringLiteral("updateTime"), timeValue(start));
    job.insert(QStringLiteral("appUserId"), 0);
    job.insert(QStringLiteral("sourceUid"), key);
    logJobStatusFromJson(job, VR_TRACER("CONDJOB"));

    QStringList names;
    for (const QJsonValue& action : actions)
        names << action.toObject().value(QStringLiteral("actionName")).toString();
    for (const QJsonValue& script : scripts) {
        const QJsonObject object = script.toObject();
        if (object.contains(QStringLiteral("scriptName")))
            names << object.value(QStringLiteral("scriptName")).toString();
    }
    const QString list = names.join(QStringLiteral(", "));
    job.insert(QStringLiteral("message"), QStringLiteral("Condition actions: %1").arg(list));
    LocalizedMessage message;
    message.key = Corvanta::AgentLib::Core::activityMessageKey(36);
    message.addParam("action_names", list.toStdString());
    QJsonObject data;
    writeLocalizedMessage(message, data);
    job.insert(QStringLiteral("data"), data);
    job.insert(QStringLiteral("content"),
               QJsonObject{{QStringLiteral("actionsetScheduleUid"), key},
                           {QStringLiteral("actions"), actions},
                           {QStringLiteral("scripts"), scripts}});

    const auto scripting = m_needs.scriptingJobs.get();
    if (!scripting) {
        VRLOG_DEBUG("no scripting worker takes the action set of {}", key.toStdString());
        return false;
    }
    scripting->addQueuedJob(job);
    return true;
}

bool AlertingWorker::conditionAlreadyContainsTriggeredJobByKey(QJsonObject condition, const char* field,
                                                               const QString& value)
{
    const QString name = QString::fromLatin1(field);
    for (const QJsonValue& element : condition.value(QStringLiteral("triggerUids")).toArray()) {
        const QJsonValue stored = element.toObject().value(name);
        qDebug() << "Comparing on: " << stored << "to: " << value;
        if (stored.toString() == value) {
            qDebug() << "This condition already has an existing job for the message:" << value;
            return true;
        }
    }
    return false;
}
