// The scripting worker's reports to the server: the job batches of every
// state change, the localized result messages and the two activities with
// their bounded re-send queue.

#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/json_document.h"
#include "agent-common/storage/run_ledger.h"
#include "agent-common/uid_bytes.h"
#include "agent-common/time/retry_pause.h"
#include "agent-common/translations/localized_message.h"
#include "agent-common/worker_keys.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "qt-svclib/maintenance_mode/mm_json_utils.h"
#include "qt-svclib/payloads/payload_composer.h"
#include "qt-svclib/network/server_time.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <chrono>

namespace {

const char kCustomScriptTaskName[] = "Custom Script Task";
const char kCustomScriptTaskUid[] = "27fff671-0b63-4a49-b1d2-7d7fed5a7284";
const char kSubmitJobPath[] = "/ws/agent/submit/job";
const char kSubmitActivityPath[] = "/ws/agent/submit/activity";

QString textOf(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// "content" as an object; the worker's own records may carry it as JSON text.
QJsonObject contentOf(const QJsonObject& job)
{
    const QJsonValue content = job.value(QStringLiteral("content"));
    if (content.isString())
        return Corvanta::Common::parseJsonDocument(content.toString().toUtf8()).object();
    return content.toObject();
}

// "createTime" as a JSON time: text is ISO, a number is seconds since the
// epoch, unless it is 10^12 or more, which only a millisecond count reaches
// (the worker's own schedule and pre/post jobs write milliseconds).
QJsonValue startTimeOf(const QJsonValue& createTime)
{
    if (createTime.isDouble() && createTime.toDouble() >= 1e12)
        return Utils::dateTimeToJson(
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(createTime.toDouble()), Qt::UTC), false, true);
    return Utils::dateTimeJsonRoundTrip(createTime, 0);
}

QString scalarText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(static_cast<qint64>(value.toDouble()));
    return value.toVariant().toString();
}

QJsonObject messageObject(const LocalizedMessage& message)
{
    QJsonObject out;
    writeLocalizedMessage(message, out);
    return out;
}

// Now on the clock's monotonic time, in ms: the pauses of job reports and
// activities are measured on it, so that a step of the wall clock neither
// holds them back nor hurries them.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               Corvanta::Common::Clock::instance().steadyNow().time_since_epoch())
        .count();
}

std::int64_t clockSeconds()
{
    return steadyMs() / 1000;
}

// The one entry of a stored report (the body as posted); empty when it has
// not exactly one.
QJsonObject entryOf(const QByteArray& body)
{
    const QJsonArray jobs = Corvanta::Common::parseJsonDocument(body)
                                .object().value(QStringLiteral("nodes")).toArray().at(0).toObject()
                                .value(QStringLiteral("jobs")).toArray();
    return jobs.size() == 1 ? jobs.at(0).toObject() : QJsonObject();
}

// A stored report is a STARTED one.
bool startedReport(const QJsonObject& entry)
{
    return entry.value(QStringLiteral("jobStatus")).toString() == QLatin1String("STARTED");
}

// What a report of an action says of it, as the running-jobs record keeps it.
char actionState(const QString& status, const QString& result)
{
    if (status == QLatin1String("STARTED"))
        return RunningJobsRecord::kOpen;
    if (status == QLatin1String("COMPLETED"))
        return result == QLatin1String("SUCCESS") ? RunningJobsRecord::kSucceeded : RunningJobsRecord::kFailed;
    return RunningJobsRecord::kCancelled;
}

// The index (1..) of the action whose result a stored report of the job is,
// found by its uid among the record's actions that have a result not yet
// taken; 0 when it is no action's result or cannot be told.
int storedActionIndex(const RunningJobsRecord::Entry* record, const QJsonObject& entry)
{
    const QString type = entry.value(QStringLiteral("jobType")).toString();
    if (!record || startedReport(entry) ||
        (type != QLatin1String("ACTION") && type != QLatin1String("CONDITION_ACTION")))
        return 0;
    const QString uid = entry.value(QStringLiteral("content")).toObject().value(QStringLiteral("actionStatus"))
                            .toObject().value(QStringLiteral("actionUid")).toString();
    const QJsonObject content = record->job.value(QStringLiteral("content")).toObject();
    QJsonArray actions = content.value(QStringLiteral("actions")).toArray();
    if (actions.isEmpty())
        actions = content.value(QStringLiteral("scripts")).toArray();
    for (int i = 0; i < actions.size() && i < record->acts.size(); ++i) {
        const QChar state = record->acts.at(i);
        if (actions.at(i).toObject().value(QStringLiteral("actionUid")).toString() == uid &&
            state != QLatin1Char(RunningJobsRecord::kNotStarted) && state != QLatin1Char(RunningJobsRecord::kTaken))
            return i + 1;
    }
    return 0;
}

} // namespace

// ---- job batches ---------------------------------------------------------------------

QJsonObject ScriptingWorker::onJobStateChanged(const QString& message, const QJsonObject& job,
                                               const QDateTime& updateTime, int actionIndex) const
{
    const bool isCondition = job.value(QStringLiteral("jobType")) == QJsonValue(QStringLiteral("CONDITION_ACTIONSET"));
    const QString actionType = isCondition ? QStringLiteral("CONDITION_ACTION") : QStringLiteral("ACTION");
    const QJsonObject content = contentOf(job);

    QJsonObject entry;
    entry.insert(QStringLiteral("jobUid"), textOf(job, "jobUid"));
    entry.insert(QStringLiteral("jobType"), textOf(job, "jobType"));
    entry.insert(QStringLiteral("jobStatus"), textOf(job, "jobStatus"));
    entry.insert(QStringLiteral("jobResult"), textOf(job, "jobResult"));
    entry.insert(QStringLiteral("sourceName"), QString());
    if (content.contains(QStringLiteral("actionsetScheduleUid")))
        entry.insert(QStringLiteral("sourceConfigUid"), scalarText(content.value(QStringLiteral("actionsetScheduleUid"))));
    else if (job.contains(QStringLiteral("sourceConfigUid")))
        entry.insert(QStringLiteral("sourceConfigUid"), textOf(job, "sourceConfigUid"));
    if (isCondition && !textOf(job, "sourceUid").isEmpty())
        entry.insert(QStringLiteral("sourceUid"), textOf(job, "sourceUid"));
    if (job.contains(QStringLiteral("scheduledTaskId")))
        entry.insert(QStringLiteral("scheduledTaskId"), scalarText(job.value(QStringLiteral("scheduledTaskId"))));

    const QDateTime building = Utils::currentDateTimeUtc();
    const QJsonValue buildingJson = Utils::dateTimeToJson(building, false, true);
    const bool completed = textOf(job, "jobStatus") == QLatin1String("COMPLETED");
    // The server is not known to read it for scripting jobs: always null.
    entry.insert(QStringLiteral("sourceIdentifier"), QString());
    entry.insert(QStringLiteral("updateTime"), completed ? buildingJson : Utils::dateTimeToJson(updateTime, false, true));
    entry.insert(QStringLiteral("message"), textOf(job, "message"));
    if (job.contains(QStringLiteral("data")))
        entry.insert(QStringLiteral("data"), job.value(QStringLiteral("data")));
    entry.insert(QStringLiteral("resultContent"), QJsonObject{{QStringLiteral("errorMessage"), message}});

    QString actionName = QString::fromLatin1(kCustomScriptTaskName);
    QString actionUid = QString::fromLatin1(kCustomScriptTaskUid);
    const QJsonArray actions = content.value(QStringLiteral("actions")).toArray();
    if (content.contains(QStringLiteral("actions"))) {
        for (const QJsonValue& a : actions) {
            actionName = textOf(a.toObject(), "actionName");
            actionUid = textOf(a.toObject(), "actionUid");
        }
    }
    QJsonObject status{
        {QStringLiteral("currActionIndex"), QStringLiteral("-1")},
        {QStringLiteral("jobUid"), textOf(job, "jobUid")},
        {QStringLiteral("startTime"), completed ? buildingJson : startTimeOf(job.value(QStringLiteral("createTime")))},
        {QStringLiteral("endTime"), buildingJson},
        {QStringLiteral("isConditionAction"), isCondition ? QStringLiteral("true") : QStringLiteral("false")},
        {QStringLiteral("processId"), QString()},
        {QStringLiteral("actionScheduleName"), QString()},
        {QStringLiteral("actionName"), actionName},
        {QStringLiteral("actionUid"), actionUid},
        {QStringLiteral("actionFileName"), QString()},
        {QStringLiteral("outputFileName"), QString()},
        {QStringLiteral("actionFileName1"), QString()},
    };
    entry.insert(QStringLiteral("content"), QJsonObject{{QStringLiteral("actionStatus"), status}});

    QJsonArray jobs;
    if (actionIndex == 0) {
        jobs.append(entry);
    } else {
        QJsonArray list = actions;
        const QJsonArray scripts = content.value(QStringLiteral("scripts")).toArray();
        if (list.isEmpty() && content.contains(QStringLiteral("actionStatus")))
            list.append(content.value(QStringLiteral("actionStatus")));
        if (list.isEmpty())
            list = scripts;
        if (actionIndex > 0 && actionIndex <= list.size()) {
            const QJsonObject element = list.at(actionIndex - 1).toObject();
            const QJsonValue name = element.value(QStringLiteral("actionName"));
            entry.insert(QStringLiteral("sourceName"), name.isNull() ? QStringLiteral("Unknown action")
                                                                      : QStringLiteral("Action (%1)").arg(name.toString()));
            entry.insert(QStringLiteral("jobType"), actionType);
            const QJsonValue uid = element.value(QStringLiteral("actionUid"));
            if (!uid.isNull())
                entry.insert(QStringLiteral("sourceUid"), uid.toString());
            if (!scripts.isEmpty())
                entry.insert(QStringLiteral("sourceUid"), QString::fromLatin1(kCustomScriptTaskUid));
            if (entry.value(QStringLiteral("sourceUid")).isNull() || entry.value(QStringLiteral("sourceUid")).toString().isEmpty())
                entry.remove(QStringLiteral("sourceUid"));
            status.insert(QStringLiteral("actionUid"), uid.toString());
            for (const char* key : {"processId", "actionName", "actionFileName", "actionFileName1"})
                status.insert(QLatin1String(key), textOf(job, key));
            entry.insert(QStringLiteral("content"), QJsonObject{{QStringLiteral("actionStatus"), status}});
            jobs.append(entry);
        }
    }

    CommonUtils::jobStatusLine(textOf(entry, "jobUid").toStdString(), textOf(entry, "sourceName").toStdString(),
                               textOf(entry, "jobStatus").toStdString(), textOf(entry, "jobResult").toStdString(),
                               makeTracer(__FILE__, __LINE__, "report"));

    const QJsonValue nodeId = job.value(QStringLiteral("nodeId"));
    const QString nodeText = nodeId.isDouble() ? QString::number(static_cast<qint64>(nodeId.toDouble())) : QStringLiteral("0");
    const QJsonObject node{{QStringLiteral("nodeId"), nodeText}, {QStringLiteral("jobs"), jobs}};
    return QJsonObject{{QStringLiteral("nodes"), QJsonArray{node}}};
}

void ScriptingWorker::reportJobJson(const QString& message, const QJsonObject& job, const QDateTime& updateTime,
                                    int actionIndex)
{
    const QJsonDocument batch(onJobStateChanged(message, job, updateTime, actionIndex));
    const QByteArray postText = Utils::toOrderedJson(batch, true, QJsonDocument::Compact);
    const QByteArray copyText = Utils::orderedJsonCopyText(batch, true);
    Utils::writeToFile(copyText, QString::fromLatin1(kSubmitJobPath).replace(QLatin1Char('/'), QLatin1Char('.')) +
                                     QStringLiteral("_{datetime}.json"),
                       QStringLiteral("jsonoutput"), dataDirectory());
    const QString uid = textOf(job, "jobUid");
    const QString status = textOf(job, "jobStatus");
    const bool ends = status == QLatin1String("COMPLETED") || status == QLatin1String("CANCELLED");
    // A restarted agent closes the action a killed one left open; a final
    // rebuilt after lost reports closes every action the server saw started.
    if (actionIndex > 0) {
        m_runningJobs.setAction(uid, actionIndex, actionState(status, textOf(job, "jobResult")));
        // The ledger knows the open action too: a start that finds the
        // record damaged still closes it.
        std::string why;
        if (m_ledger && !m_ledger->markProgress(ledgerKey(uid), status == QLatin1String("STARTED") ? actionIndex : 0,
                                                &why))
            VRLOG_WARN("The run ledger could not note the action job {} runs: {}; the note is kept and written once "
                       "storage takes writes again",
                       uid.toStdString(), why);
    }
    // The job has ended: a restart never reports it interrupted, even when
    // its result can be neither stored nor sent before the agent stops.
    if (ends && actionIndex == 0)
        recordJobEnd(uid, ledgerResultOf(textOf(job, "jobType"), status, textOf(job, "jobResult"),
                                         textOf(job, "message") == QLatin1String(kInterruptedMessage)) |
                              (isOwnRun(uid) ? kLedgerOwnRun : 0));
    // An action's result of the job went at the bound: its end is told by
    // the short final, which closes every action whose result the server
    // has not taken, and says the job's report was cut.
    if (ends && actionIndex == 0 && m_reportsCut.remove(uid) && m_ledger &&
        m_ledger->find(Corvanta::Common::uidBytes(uid)).value_or(Corvanta::Common::RunLedger::Entry{}).state ==
            Corvanta::Common::RunLedger::State::Ended) {
        m_runningJobs.markEnded(uid);
        oweFinal(uid, kLedgerCutAtBound);
        addFinishedJobUid(uid);
        return;
    }
    submitScriptingJobs(uid, postText, ends && actionIndex == 0, status == QLatin1String("STARTED"),
                        actionIndex > 0 && status != QLatin1String("STARTED") ? actionIndex : 0);
    // The job's own end, not an action's: a one-action job ends once.
    if (ends && actionIndex == 0)
        addFinishedJobUid(uid);
}

void ScriptingWorker::submitScriptingJobs(const QString& jobUid, const QByteArray& body, bool final, bool started,
                                          int action)
{
    // Stored before it is sent: a stop at any moment from here on loses
    // nothing the server has not taken.
    const qint64 stored = m_reportStore ? m_reportStore->add(jobUid, body, final) : 0;
    // A job's end that could not be stored is lost with a stop: the ledger
    // keeps why, for the final rebuilt at the next start.
    if (final && stored == 0 && m_reportStore && m_reportStore->isOpen())
        noteCut(jobUid, m_reportStore->lastFailureWasFull() ? kLedgerStorageFull : kLedgerStorageRefused);
    ReportQueue& queue = m_reportQueues[jobUid];
    queue.reports.push_back(QueuedReport{body, final, 0, 0, ++m_reportSeq, stored, started, action});
    m_queuedReportBytes += body.size();
    trimReportQueues();
    sendNextReport(jobUid);
}

QString ScriptingWorker::reportStorePath() const
{
    return dataDirectory() + QStringLiteral("/storage/agent.sqlite3");
}

void ScriptingWorker::restorePendingReports()
{
    openRunLedger();
    if (!m_reportStore) {
        QDir().mkpath(dataDirectory()); // the database makes its own private storage folder
        m_reportStore = std::make_unique<JobReportStore>(reportStorePath());
    }
    // The actions' states, to tell which action a stored result is of.
    if (m_runningJobs.path().isEmpty()) {
        m_runningJobs.setPath(runningJobsPath());
        m_runningJobs.load();
    }
    const std::vector<JobReportStore::Row> rows = m_reportStore->all();
    std::size_t taken = 0;
    for (const JobReportStore::Row& row : rows) {
        // The server took the job's final, and so everything of the job
        // queued before it (a job's reports go in order): a row still here
        // is one whose removal the storage refused.
        if (m_ledger && m_ledger->finalTaken(ledgerKey(row.jobUid))) {
            m_reportStore->remove(row.seq);
            ++taken;
            continue;
        }
        const QJsonObject entry = entryOf(row.body);
        m_reportQueues[row.jobUid].reports.push_back(
            QueuedReport{row.body, row.final, 0, 0, ++m_reportSeq, row.seq, !row.final && startedReport(entry),
                         row.final ? 0 : storedActionIndex(m_runningJobs.find(row.jobUid), entry)});
        m_queuedReportBytes += row.body.size();
        // A job whose end is still to be told has run: the server lists it
        // until it hears that, and it is not taken again meanwhile (a
        // report an agent before the ledger stored).
        if (row.final && m_ledger && !m_ledger->holds(ledgerKey(row.jobUid))) {
            m_ledger->markEnded(ledgerKey(row.jobUid),
                                ledgerResultOf(textOf(entry, "jobType"), textOf(entry, "jobStatus"),
                                               textOf(entry, "jobResult"),
                                               textOf(entry, "message") == QLatin1String(kInterruptedMessage)));
        }
    }
    if (taken > 0)
        VRLOG_INFO("{} stored job report(s) are not sent again: the server took the final of their job", taken);
    if (rows.size() > taken)
        VRLOG_INFO("{} job report(s) an earlier run could not send wait for the server", rows.size() - taken);
    trimReportQueues();
}

qint64 ScriptingWorker::nextReportTryMs(const QString& jobUid) const
{
    const auto found = m_reportQueues.constFind(jobUid);
    if (found == m_reportQueues.constEnd() || found.value().reports.empty())
        return -1;
    return found.value().reports.front().notBeforeMs;
}

void ScriptingWorker::setReportTryDueForTest(const QString& jobUid)
{
    auto found = m_reportQueues.find(jobUid);
    if (found != m_reportQueues.end() && !found.value().reports.empty())
        found.value().reports.front().notBeforeMs = 0;
}

bool ScriptingWorker::hasQueuedReports(const QString& jobUid) const
{
    const auto found = m_reportQueues.constFind(jobUid);
    return found != m_reportQueues.constEnd() && (!found.value().reports.empty() || found.value().inFlight);
}

bool ScriptingWorker::hasQueuedFinalReport(const QString& jobUid) const
{
    const auto found = m_reportQueues.constFind(jobUid);
    if (found == m_reportQueues.constEnd())
        return false;
    for (const QueuedReport& report : found.value().reports)
        if (report.final)
            return true;
    return false;
}

int ScriptingWorker::queuedReportCount() const
{
    int n = 0;
    for (const ReportQueue& queue : m_reportQueues)
        n += static_cast<int>(queue.reports.size());
    return n;
}

void ScriptingWorker::trimReportQueues()
{
    // Over the bound, the oldest report of the first kind there is goes: a
    // STARTED report that a later one of its job supersedes, any other
    // STARTED report, an action's result (with its output), and only then a
    // report that ends a job, so that what the server hears last of a job is
    // its real result for as long as anything of it can be kept. One on its
    // way is never dropped.
    const auto rankOf = [](const std::deque<QueuedReport>& reports, std::size_t i) {
        if (reports[i].final)
            return 3;
        if (!reports[i].started)
            return 2;
        return i + 1 < reports.size() ? 0 : 1;
    };
    while (queuedReportCount() > kMaxQueuedReports || m_queuedReportBytes > kMaxQueuedReportBytes) {
        QString victimJob;
        std::size_t victimAt = 0;
        quint64 victimSeq = 0;
        int victimRank = 4;
        for (auto it = m_reportQueues.begin(); it != m_reportQueues.end(); ++it) {
            const auto& reports = it.value().reports;
            for (std::size_t i = it.value().inFlight ? 1 : 0; i < reports.size(); ++i) {
                const int rank = rankOf(reports, i);
                if (rank < victimRank || (rank == victimRank && reports[i].seq < victimSeq)) {
                    victimJob = it.key();
                    victimAt = i;
                    victimSeq = reports[i].seq;
                    victimRank = rank;
                }
            }
        }
        if (victimJob.isNull())
            return;
        auto& reports = m_reportQueues[victimJob].reports;
        const bool final = reports[victimAt].final;
        const bool result = victimRank == 2;
        m_queuedReportBytes -= reports[victimAt].body.size();
        if (m_reportStore)
            m_reportStore->remove(reports[victimAt].stored);
        reports.erase(reports.begin() + static_cast<std::ptrdiff_t>(victimAt));
        ++m_droppedReports;
        VRLOG_WARN("Too many job reports wait for the server; one of job {} is dropped", victimJob.toStdString());
        if (final) {
            // The job did end: it is neither run again nor, after a restart,
            // reported interrupted, and the ledger's note of its end brings a
            // short final once there is room.
            m_runningJobs.markEnded(victimJob);
            oweFinal(victimJob, kLedgerCutAtBound);
        } else if (result && !cutQueuedFinal(victimJob)) {
            // An action's result is lost: the job's end, once reported,
            // says so.
            m_reportsCut.insert(victimJob);
        }
    }
}

bool ScriptingWorker::cutQueuedFinal(const QString& jobUid)
{
    // The short final is built from the ledger's note of the job's end.
    const auto held = m_ledger ? m_ledger->find(Corvanta::Common::uidBytes(jobUid)) : std::nullopt;
    if (!held || held->state != Corvanta::Common::RunLedger::State::Ended)
        return false;
    const auto found = m_reportQueues.find(jobUid);
    if (found == m_reportQueues.end())
        return false;
    auto& reports = found.value().reports;
    for (std::size_t i = found.value().inFlight ? 1 : 0; i < reports.size(); ++i) {
        if (!reports[i].final)
            continue;
        m_queuedReportBytes -= reports[i].body.size();
        if (m_reportStore)
            m_reportStore->remove(reports[i].stored);
        reports.erase(reports.begin() + static_cast<std::ptrdiff_t>(i));
        ++m_droppedReports;
        m_runningJobs.markEnded(jobUid);
        oweFinal(jobUid, kLedgerCutAtBound);
        return true;
    }
    return false;
}

void ScriptingWorker::sendQueuedReports()
{
    queueOwedFinals();
    for (const QString& uid : m_reportQueues.keys())
        sendNextReport(uid);
}

void ScriptingWorker::sendNextReport(const QString& jobUid)
{
    auto found = m_reportQueues.find(jobUid);
    if (found == m_reportQueues.end())
        return;
    ReportQueue& queue = found.value();
    if (queue.reports.empty()) {
        m_reportQueues.erase(found);
        return;
    }
    if (queue.inFlight)
        return;
    // What an earlier run stored of a job whose final the server may hold
    // waits for its job list: a report the server took but that could not
    // leave the store would otherwise come again after the job's end.
    if (m_awaitingList.contains(jobUid))
        return;
    if (stopBegun()) {
        // The answer might never be seen, and the next start would send a
        // report the server took again: it stays in the store for that start.
        noteHeldReports();
        return;
    }
    QueuedReport& report = queue.reports.front();
    const qint64 now = steadyMs();
    if (report.notBeforeMs > now) {
        if (m_reportTimer && (!m_reportTimer->isActive() || m_reportTimer->remainingTime() > report.notBeforeMs - now))
            m_reportTimer->start(static_cast<int>(report.notBeforeMs - now));
        return;
    }
    auto net = netWorker();
    if (!net || !net->isLoggedOn())
        return; // the heartbeat tries again once the agent is logged on
    QMutexLocker lock(&mutex);
    queue.inFlight = true;
    ++report.attempts;
    const int id = net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), POST, this, report.body, QString::fromLatin1(kSubmitJobPath),
        [this, jobUid](NetJobPtr job) {
            if (!job->success) {
                VRLOG_WARN("Failed to submit scripting job # {}", job->id);
                job->dump();
            }
            onReportAnswered(jobUid, job->success);
            // Said once the report left the store, so that the line means
            // the report is never sent again.
            if (job->success)
                VRLOG_INFO("Submitted job # {}", job->id);
        },
        // One request per try: the queue's own pauses pace the tries (a
        // retry inside the request would wait beyond them).
        [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, 0); }, -1, nullptr);
    if (id == 0) {
        // Refused at once (not logged on, stopping): tried again later.
        queue.inFlight = false;
        --report.attempts;
    }
}

void ScriptingWorker::onReportAnswered(const QString& jobUid, bool success)
{
    auto found = m_reportQueues.find(jobUid);
    if (found == m_reportQueues.end())
        return;
    ReportQueue& queue = found.value();
    queue.inFlight = false;
    // A walk that waits for room goes on once this answer is dealt with
    // (or at once after a refusal: the bound is for an outage). It waits
    // only while no walk step runs, so this never runs one inside another.
    m_reportsRefused = !success;
    struct ResumeWalk {
        ScriptingWorker* worker;
        ~ResumeWalk() { worker->resumeWalkForRoom(); }
    } resume{this};
    // The stop waits no longer once every answer came (nothing is posted
    // from here on).
    if (m_stopWait && reportsInFlight() == 0)
        m_stopWait->quit();
    if (queue.reports.empty())
        return;
    QueuedReport& report = queue.reports.front();
    if (!success) {
        // Again, before any later report of the job, however often it
        // failed; the pause doubles up to the longest one.
        const qint64 pause = Corvanta::Common::retryPauseMs(m_reportRetryPauseMs, m_reportRetryMaxPauseMs, report.attempts);
        report.notBeforeMs = steadyMs() + pause;
        if (report.attempts == 1 || report.attempts % 10 == 0)
            VRLOG_WARN("A report of job {} was not taken by the server ({} tries); it is tried again in {} ms",
                       jobUid.toStdString(), report.attempts, pause);
        sendNextReport(jobUid);
        return;
    }
    const bool final = report.final;
    const int action = report.action;
    m_queuedReportBytes -= report.body.size();
    if (m_reportStore)
        m_reportStore->remove(report.stored);
    queue.reports.pop_front();
    // The server has the action's result: a rebuilt final leaves it be. An
    // ended job whose ledger entry holds its end needs its entry no more
    // once nothing of its actions is open.
    if (action > 0) {
        const RunningJobsRecord::Entry* entry = m_runningJobs.find(jobUid);
        const bool ended = entry && entry->ended;
        const auto held = m_ledger ? m_ledger->find(ledgerKey(jobUid)) : std::nullopt;
        m_runningJobs.setAction(jobUid, action, RunningJobsRecord::kTaken);
        if (ended && held && held->state != Corvanta::Common::RunLedger::State::Started &&
            !m_runningJobs.hasOpenResults(jobUid))
            m_runningJobs.remove(jobUid);
    }
    if (final)
        onFinalReportTaken(jobUid);
    sendNextReport(jobUid);
    queueOwedFinals();
}

void ScriptingWorker::flushReportRemovals()
{
    if (m_reportStore && m_reportStore->refusedRemovals() > 0 && m_reportStore->flushPending())
        VRLOG_INFO("The removals of taken job reports that waited for storage are written");
}

int ScriptingWorker::reportsInFlight() const
{
    int n = 0;
    for (const ReportQueue& queue : m_reportQueues)
        n += queue.inFlight ? 1 : 0;
    return n;
}

void ScriptingWorker::awaitReportsInFlight()
{
    if (reportsInFlight() > 0 && !m_stopWait) {
        QEventLoop loop;
        QTimer bound;
        bound.setSingleShot(true);
        connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
        bound.start(kStopAnswerWaitMs);
        m_stopWait = &loop;
        loop.exec();
        m_stopWait = nullptr;
        if (const int left = reportsInFlight())
            VRLOG_WARN("{} job report(s) posted before the agent began to stop got no answer within {} ms; the next "
                       "start sends them again",
                       left, kStopAnswerWaitMs);
    }
    // Removals of taken reports that the storage refused: written now when
    // it takes writes, or the next start would send those reports again.
    if (m_reportStore && m_reportStore->refusedRemovals() > 0)
        flushReportRemovals();
    noteHeldReports();
}

void ScriptingWorker::noteHeldReports()
{
    if (m_stopNoted)
        return;
    m_stopNoted = true;
    if (const int waiting = queuedReportCount() - reportsInFlight())
        VRLOG_INFO("The agent stops: {} job report(s) stay in the store for the next start", waiting);
}

// ---- result messages -----------------------------------------------------------------

std::uint32_t ScriptingWorker::disabledMaintenanceOptions() const
{
    const std::int64_t now = currentServerTime(0);
    if (m_maintenanceOptions)
        return m_maintenanceOptions(now);
    // The window store in force (empty while no maintenance worker fills it).
    return static_cast<std::uint32_t>(
        Corvanta::Common::MaintenanceMode::MaintenanceConfigManager::instance()->GetActiveSettings(now).disabledOptions);
}

namespace {

QJsonObject resultMessage(std::uint32_t disabled, const char* code,
                          std::initializer_list<std::pair<const char*, QString>> params)
{
    if (disabled & static_cast<std::uint32_t>(Corvanta::Common::MaintenanceMode::MaintenanceModeOption::NOTIFICATIONS))
        return QJsonObject();
    LocalizedMessage message;
    message.key = code;
    for (const auto& p : params)
        message.addParam(p.first, p.second.toStdString());
    return messageObject(message);
}

} // namespace

QJsonObject ScriptingWorker::actionCompletedMessage(const QString& actionName, const QString& result,
                                                    const QString& output) const
{
    return resultMessage(disabledMaintenanceOptions(), "agent_action_completed",
                         {{"action_name", actionName}, {"result", result}, {"output", output}});
}

QJsonObject ScriptingWorker::actionFailedMessage(const QString& actionName, const QString& output) const
{
    return resultMessage(disabledMaintenanceOptions(), "agent_action_completed",
                         {{"action_name", actionName}, {"result", QStringLiteral("FAILURE")}, {"output", output}});
}

QJsonObject ScriptingWorker::actionSetStartedMessage(const QString& actionName) const
{
    return resultMessage(disabledMaintenanceOptions(), "agent_action_set_started", {{"action_name", actionName}});
}

QJsonObject ScriptingWorker::actionSetFailedMessage(const QString& actionName) const
{
    return resultMessage(disabledMaintenanceOptions(), "agent_action_set_failure", {{"action_name", actionName}});
}

// ---- activities --------------------------------------------------------------------

QByteArray ScriptingWorker::scriptBlockedActivity(const QJsonObject& job) const
{
    QString name = QString::fromLatin1(kCustomScriptTaskName);
    const QJsonObject content = contentOf(job);
    const QJsonArray actions = content.value(QStringLiteral("actions")).toArray();
    if (!actions.isEmpty())
        name = textOf(actions.first().toObject(), "actionName");
    LocalizedMessage message;
    message.key = "agent_script_blocked_mm2";
    message.addParam("sname", name.toStdString());
    return PayloadComposer::instance().composeActivityPayload(
        QStringLiteral("ACTION"), QStringLiteral("Script '%1' blocked by Maintenance Mode").arg(name),
        QStringLiteral("INFORMATION"), QStringLiteral("BLOCKED"), false, messageObject(message));
}

QByteArray ScriptingWorker::rebootSkippedActivity(const QJsonObject& job) const
{
    const QJsonValue at = contentOf(job).value(QStringLiteral("scheduledTaskStartAt"));
    const qint64 seconds = at.isString() ? at.toString().toLongLong() : static_cast<qint64>(at.toDouble());
    const QString when = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
    LocalizedMessage message;
    message.key = "agent_reboot_skipped";
    message.addParam("date_time_var", when.toStdString());
    return PayloadComposer::instance().composeActivityPayload(
        QStringLiteral("ACTION"),
        QStringLiteral("Scheduled reboot for '%1' skipped because device was offline during the scheduled time.").arg(when),
        QStringLiteral("INFORMATION"), QStringLiteral("BLOCKED"), false, messageObject(message));
}

void ScriptingWorker::sendActionMMBlock(const QByteArray& payload)
{
    postActivity(payload, false);
}

void ScriptingWorker::sendActionSkipReboot(const QByteArray& payload)
{
    postActivity(payload, true);
}

int ScriptingWorker::postActivity(const QByteArray& payload, bool skipReboot)
{
    auto net = netWorker();
    if (!net)
        return 0;
    const int id = net->Iservice(makeTracer("qt-svclib/workers/scripting/scriptingworker", __LINE__, "Iservice"), POST,
                                 this, payload, QString::fromLatin1(kSubmitActivityPath),
                                 [this, payload](NetJobPtr job) { onActivityReply(job, payload); },
                                 [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, 2); },
                                 -1, nullptr);
    if (skipReboot)
        VRLOG_DEBUG("{} to netNG submitted", id);
    else
        VRLOG_DEBUG("{}", QString::number(id).toStdString() + " to netNG submitted");
    return id;
}

void ScriptingWorker::onActivityReply(const std::shared_ptr<NetJob>& job, const QByteArray& payload)
{
    const std::int64_t now = clockSeconds();
    auto pending = std::find_if(m_pendingActivities.begin(), m_pendingActivities.end(),
                                [&](const PendingActivity& p) { return p.inFlight && p.payload == payload; });
    if (job && job->success) {
        qDebug().noquote() << " OK! LAMBDA " << " jobID#" << job->id << describeThreadContext(this);
        if (pending != m_pendingActivities.end())
            m_pendingActivities.erase(pending);
        return;
    }
    // Cut by the stop: no failed post, so it neither counts towards giving
    // the activity up nor is logged as an error; it waits to be sent again.
    const bool cut = fetchEndedByTheStop(job.get(), false, QStringLiteral("an activity post"));
    if (!cut) {
        VRLOG_ERROR(" ERROR LAMBDA jobID#{} {} {}", job ? job->id : 0, describeThreadContext(this).toStdString(),
                    job && job->reply ? "reply error" : "jReply is null");
        if (job)
            job->dump();
    }
    if (pending != m_pendingActivities.end()) {
        pending->inFlight = false;
        if (!cut && now - pending->firstFailure >= kActivityGiveUpSeconds) {
            VRLOG_WARN("Activity dropped after {} s of failed posts", now - pending->firstFailure);
            m_pendingActivities.erase(pending);
            return;
        }
        pending->nextAttempt = now + kActivityResendSeconds;
        return;
    }
    if (m_pendingActivities.size() >= kMaxPendingActivities) {
        VRLOG_WARN("Too many activities wait for a re-send; the oldest is dropped");
        m_pendingActivities.removeFirst();
    }
    m_pendingActivities.append(PendingActivity{payload, now, now + kActivityResendSeconds, false});
}

void ScriptingWorker::resendDueActivities()
{
    const std::int64_t now = clockSeconds();
    for (int i = 0; i < m_pendingActivities.size(); ++i) {
        if (m_pendingActivities[i].inFlight || m_pendingActivities[i].nextAttempt > now)
            continue;
        m_pendingActivities[i].inFlight = true;
        const QByteArray payload = m_pendingActivities[i].payload;
        // A refused request brings no reply: try again at the next due time.
        if (postActivity(payload, false) == 0 && i < m_pendingActivities.size()) {
            m_pendingActivities[i].inFlight = false;
            m_pendingActivities[i].nextAttempt = now + kActivityResendSeconds;
        }
    }
}
