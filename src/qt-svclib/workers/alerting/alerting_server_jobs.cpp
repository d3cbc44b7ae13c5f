// The server's condition jobs: what the server still holds open for this
// machine. After a restart the agent's own state is empty, so the list tells
// the condition entries which alerts are open and which were reset on the
// server's side, rebuilds the met records of the process and daemon
// conditions, and sets aside the jobs no local state explains for the
// force-drop step.

#include "logging/tracer.h"
#include "agent-common/json_document.h"
#include "agent-common/json_object_text.h"
#include "logging/vr_log.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/alerting/alerting_jobs.h"
#include "qt-svclib/workers/alerting/alerting_worker.h"

#include <QDebug>
#include <QJsonDocument>

#include <cmath>

namespace {

const char* const ConditionJobsPath = "/ws/agent/job/condition";

bool isStateChangeType(const QString& uid)
{
    for (const char* known : {"9b62b476-38d0-45d5-8572-55a31091b392", "69a87e2e-9115-4a83-bad2-3d10cbd03dee",
                              "44ee32f7-403a-4583-a821-6ab0c9453cdd", "43149a01-8f9f-4ffe-a652-12328002ef15",
                              "13025ce9-4fc4-4fb7-a1c3-bfd0aac19068"})
        if (uid == QLatin1String(known))
            return true;
    return false;
}

Corvanta::Conditions::ConditionPtr findCondition(const std::list<Corvanta::Conditions::ConditionPtr>& conditions,
                                                 const QString& key)
{
    const std::string wanted = key.toStdString();
    for (const auto& condition : conditions)
        if (condition && condition->m_data.configUid() == wanted)
            return condition;
    return nullptr;
}

// The RESET job for a server job whose condition was dropped or disabled.
QJsonObject resetJobFromServerJob(QJsonObject job)
{
    const QJsonValue created = job.value(QStringLiteral("createTime"));
    qint64 seconds = 0;
    if (created.isDouble()) {
        const double value = created.toDouble();
        seconds = std::isfinite(value) && std::fabs(value) < 9.2e12 ? static_cast<qint64>(value) : 0;
    } else {
        const QDateTime time = Utils::dateTimeFromJson(created, false);
        seconds = time.isValid() ? time.toSecsSinceEpoch() : 0;
    }
    job.insert(QStringLiteral("jobStatus"), QStringLiteral("RESET"));
    job.insert(QStringLiteral("jobResult"), QStringLiteral("SUCCESS"));
    job.insert(QStringLiteral("createTime"), seconds * 1000 + 1);
    job.insert(QStringLiteral("updateTime"), Utils::currentDateTimeUtc().toMSecsSinceEpoch() + 1);
    return job;
}

} // namespace

void AlertingWorker::writeConditionJobsCopy(const QByteArray& text)
{
    Utils::writeDatedCopy(text, QString::fromLatin1(ConditionJobsPath).replace(QLatin1Char('/'), QLatin1Char('.')),
                          QStringLiteral("jsoninput"), dataPath(), KeptJobListCopies);
}

void AlertingWorker::applyConditionJobsReply(const QByteArray& body)
{
    if (!m_conditionJobsRequested)
        return; // the tick has not asked yet: its own request brings the list
    m_skipNextEvaluation = true;
    // The logger cuts a line at its bound: past it, the list is not copied
    // into the line only to be cut off (the line is the same).
    VRLOG_DEBUG("downloadConditionJobs url: {} date: {}", ConditionJobsPath,
                body.left(static_cast<int>(vrlog_detail::kMaxMessage)).toStdString());
    // A list of many small values would cost many times its size parsed
    // whole: its jobs are read one at a time from the answer's text (see
    // JsonObjectText). A text that reader refuses is read whole as before,
    // which tells why it is no JSON; should Qt read an object that reader
    // refused, it goes on as Qt writes it.
    Corvanta::Common::JsonObjectText answer;
    QByteArray rewritten;
    if (!answer.open(body, QStringLiteral("jobs"))) {
        QJsonParseError error{};
        QJsonDocument document = Corvanta::Common::parseJsonDocument(body, &error);
        if (error.error != QJsonParseError::NoError) {
            // Nothing of an answer that cannot be read is kept, not even a
            // copy (one nested past what JSON is read to is refused here too).
            VRLOG_WARN("condition jobs not applied: the answer is no JSON ({} at {})",
                       error.errorString().toStdString(), error.offset);
            return;
        }
        writeConditionJobsCopy(Utils::jsonCopyText(document));
        if (document.isObject())
            rewritten = document.toJson(QJsonDocument::Compact);
        document = QJsonDocument();
        if (rewritten.isEmpty() || !answer.open(rewritten, QStringLiteral("jobs"))) {
            // A document that is no object has no "resultCode".
            VRLOG_WARN("condition jobs not applied: resultCode {}", "");
            return;
        }
    } else {
        // The copy as of the document read whole: indented up to its first
        // MiB, compact past it (written from the pieces, never parsed whole).
        writeConditionJobsCopy(body.size() <= Utils::IndentedCopyBytes
                                   ? Utils::jsonCopyText(Corvanta::Common::parseJsonDocument(body))
                                   : answer.compactText());
    }
    const QJsonObject& reply = answer.members();
    if (reply.value(QStringLiteral("resultCode")).toString() != QLatin1String("SUCCESS")) {
        // A refused or garbled answer says nothing about the server's jobs:
        // the ones set aside by the last good answer stay.
        VRLOG_WARN("condition jobs not applied: resultCode {}",
                   reply.value(QStringLiteral("resultCode")).toString().toStdString());
        return;
    }
    m_activeServerJobs = QJsonArray();
    // Whatever the server lists it holds: reports of these alerts waiting
    // for the server are never dropped in pairs to make room. An element
    // that is no job (or has no uid) names nothing to keep.
    QStringList listed;
    {
        Corvanta::Common::JsonObjectText::Cursor cursor = answer.elements();
        Corvanta::Common::JsonObjectText::Element element;
        while (cursor.next(element)) {
            if (!element.isObject())
                continue;
            const QString uid = element.value.toObject().value(QStringLiteral("jobUid")).toString();
            if (!uid.isEmpty())
                listed << uid;
        }
    }
    m_retries.serverLists(listed);
    listed = QStringList();
    bool numeric = false;
    const qint64 updateTime = reply.value(QStringLiteral("updateTime")).toString().toLongLong(&numeric, 10);
    m_conditionJobsUpdateTime = numeric ? updateTime : 0;

    Corvanta::Common::JsonObjectText::Cursor cursor = answer.elements();
    Corvanta::Common::JsonObjectText::Element element;
    while (cursor.next(element)) {
        QJsonObject job = element.isObject() ? element.value.toObject() : QJsonObject();
        element.value = QJsonValue();
        if (job.isEmpty())
            continue; // not a job: set aside, it would go back to the server as an empty RESET job
        if (applyServerJob(job))
            continue;
        QJsonObject config = m_policy.entries;
        const QString key = job.value(QStringLiteral("sourceConfigUid")).toString();
        if (!config.contains(key)) {
            m_activeServerJobs.append(job);
            continue;
        }
        QJsonObject entry = config.value(key).toObject();
        applyServerTriggeredJob(entry, job);
        const QString jobUid = job.value(QStringLiteral("jobUid")).toString();
        if (job.value(QStringLiteral("jobStatus")).toString() == QLatin1String("RESET")) {
            QJsonArray manual = entry.value(QStringLiteral("manualResetUids")).toArray();
            if (!manual.contains(QJsonValue(jobUid)))
                manual.append(jobUid);
            entry.insert(QStringLiteral("manualResetUids"), manual);
            const QJsonObject data = job.value(QStringLiteral("data")).toObject();
            const QString reason = data.contains(QStringLiteral("resetReason"))
                                       ? data.value(QStringLiteral("resetReason")).toString()
                                       : QStringLiteral("MANUAL");
            entry.insert(QStringLiteral("resetReason"), reason);
            VRLOG_INFO("Got job reset from server key: {} {} | Reset reason : {}", key.toStdString(),
                       jobUid.toStdString(), reason.toStdString());
            if (!conditionAlreadyContainsTriggeredJobByKey(entry, "jobUid", jobUid)) {
                qDebug() << "Force reset condition that's not found in triggerUid " << jobUid;
                m_activeServerJobs.append(job);
            }
        } else if (!entry.contains(QStringLiteral("start_ts")) && !entry.contains(QStringLiteral("reset_ts"))) {
            qDebug() << "Force reset condition" << QJsonDocument(job).toJson(QJsonDocument::Compact)
                     << QJsonDocument(entry).toJson(QJsonDocument::Compact);
            job.insert(QStringLiteral("jobResult"), QStringLiteral("SUCCESS"));
            m_activeServerJobs.append(job);
        }
        config.insert(key, entry);
        storePolicyEntries(config);
    }
}

bool AlertingWorker::applyServerJob(const QJsonObject& job)
{
    if (job.isEmpty())
        return false;
    // Script-result jobs belong to the script runner pool; without one they
    // are matched against the configuration like any other job.
    if (m_scriptResultPool && job.value(QStringLiteral("sourceUid")).toString() == QLatin1String(ScriptResultTypeUid))
        return updateScriptConditionJobFromServer(job);
    if (isStateChangeType(job.value(QStringLiteral("sourceUid")).toString()))
        return resetDroppedConditions(job);
    return resetDisabledConditionJob(job);
}

bool AlertingWorker::resetDisabledConditionJob(const QJsonObject& job)
{
    const auto condition = findCondition(m_conditions, job.value(QStringLiteral("sourceConfigUid")).toString());
    if (!condition || condition->m_data.enabled)
        return false;
    const QJsonObject reset = resetJobFromServerJob(job);
    m_jobsToReset.append(reset);
    VRLOG_DEBUG("Needs to be reset (disabled in policy): {}", job.value(QStringLiteral("jobUid")).toString().toStdString());
    logJobStatusFromJson(reset, VR_TRACER("CONDJOB"));
    return true;
}

bool AlertingWorker::resetDroppedConditions(const QJsonObject& job)
{
    const std::string jobUid = job.value(QStringLiteral("jobUid")).toString().toStdString();
    const QString key = job.value(QStringLiteral("sourceConfigUid")).toString();
    const auto condition = findCondition(m_conditions, key);
    for (const auto& met : m_conditionsMet) {
        if (!met || met->jobUid != jobUid)
            continue;
        if (job.value(QStringLiteral("jobStatus")).toString() == QLatin1String("RESET"))
            met->resetRequested = true;
        else if (condition && !condition->m_data.enabled)
            met->resetRequested = true;
        return true;
    }
    if (condition) {
        if (const auto handler = findConditionHandler(job.value(QStringLiteral("sourceUid")).toString().toStdString())) {
            if (auto met = handler->RestoreConditionMetFromJob(job, condition)) {
                if (!condition->m_data.enabled)
                    met->resetRequested = true;
                m_conditionsMet.push_back(std::move(met));
            }
        }
        return true;
    }
    const QJsonObject reset = resetJobFromServerJob(job);
    m_jobsToReset.append(reset);
    VRLOG_DEBUG("Needs to be reset (dropped from policy): {}", jobUid);
    logJobStatusFromJson(reset, VR_TRACER("CONDJOB"));
    return true;
}

void AlertingWorker::applyServerTriggeredJob(QJsonObject& entry, const QJsonObject& job)
{
    if (job.value(QStringLiteral("jobStatus")).toString() != QLatin1String("TRIGGERED"))
        return;
    const qint64 seconds = Corvanta::Alerting::resetThresholdSeconds(entry);
    // The server sends "createTime" in whole seconds.
    const QDateTime created = Utils::dateTimeFromJson(job.value(QStringLiteral("createTime")), false);
    entry.insert(QStringLiteral("reset_ts"), Utils::dateTimeToJson(created.addSecs(seconds), false, true));

    const QString jobUid = job.value(QStringLiteral("jobUid")).toString();
    QJsonArray triggerUids = entry.value(QStringLiteral("triggerUids")).toArray();
    if (job.contains(QStringLiteral("jobUid"))) {
        for (const QJsonValue& value : triggerUids) {
            const QJsonObject reference = value.toObject();
            if (reference.contains(QStringLiteral("jobUid")) &&
                reference.value(QStringLiteral("jobUid")).toString().compare(jobUid, Qt::CaseInsensitive) == 0)
                return;
        }
    }
    triggerUids.append(QJsonObject{
        {QStringLiteral("conditionMessageName"),
         Corvanta::Alerting::conditionMessageName(job.value(QStringLiteral("message")).toString())},
        {QStringLiteral("jobUid"), jobUid}});
    entry.insert(QStringLiteral("triggerUids"), triggerUids);
}
