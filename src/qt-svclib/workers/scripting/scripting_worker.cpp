#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/globals.h"
#include "agent-common/json_document.h"
#include "agent-common/json_object_text.h"
#include "agent-common/private_files.h"
#include "agent-common/process/run_marks.h"
#include "agent-common/server/result_message.h"
#include "agent-common/settings/settings.h"
#include "agent-common/storage/run_ledger.h"
#include "agent-common/uid_bytes.h"
#include "agent-common/worker_keys.h"
#include "agentlib/credentials/credential_manager.h"
#include "agentlib/scripting/action.h"
#include "agentlib/scripting/scriptinglibmanager.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/services/i_monitoring_data.h"
#include "qt-svclib/workers/net/http_downloader.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_job.h"
#include "qt-svclib/workers/scripting/masked_copy.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QReadLocker>
#include <QWriteLocker>
#include <QtDebug>

#include <algorithm>
#include <set>
#include <exception>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

const char kJobsPath[] = "/ws/agent/job/actionset";
// Copies of the job lists kept in "jsoninput" (one is written per answer, and
// the server decides how often it asks for one).
constexpr int kJobListCopiesKept = 20;
const char kSchedulesPath[] = "/ws/agent/config/actionsetschedules";
const char kTasksPath[] = "/ws/agent/config/scheduledTask";

struct BuiltIn {
    const char* uid;
    const char* name;
};

const BuiltIn kPatchActions[] = {
    {"a4692700-565d-4767-8f65-2fc38b507159", "linux_%1_install_all_patches"},
    {"8578528f-d82c-49d7-aca5-fb14ad293478", "linux_%1_install_all_patches_reboot"},
    {"b8ad0990-8dcb-4db2-aea8-622577154e49", "linux_%1_list_security_patches"},
    {"d1a0d037-700e-4c27-8120-5d604acdb350", "linux_%1_install_security_patches"},
    {"38e27612-8af6-4799-bdae-daa24176e66d", "linux_%1_install_security_patches_reboot"},
};

const BuiltIn kBuiltInActions[] = {
    {"812efb48-452a-481e-add2-765f0eb1426c", "linux_rebootMachine"},
    {"d960fc54-5bdb-45f8-8384-7bb53f93467d", "linux_vemraMaintenance"},
    {"233d7933-d594-4199-8bd2-d3f65a176ca4", "linux_enablessh"},
    {"8c8271b1-0f62-4924-93ca-0413857359b6", "linux_disablessh"},
    {"4bd4330a-260f-43e9-9709-ed28e8be767f", "linux_firewallDisable"},
    {"9D5007BF-D40A-4918-9B11-E80C5DD08F1D", "linux_firewallEnable"},
    {"13e5be81-147c-4236-a7cc-bb8b512f4ab5", "emptyTrash"},
    {"2f8b6cc5-d81c-4754-9d15-088050064215", "linux_sleepDisable"},
    {"b0db58e4-5eef-4ab8-ba64-96bd00df2a35", "linux_sleepEnable"},
    {"b1db58e4-6eef-4ab8-ba64-96bd00df2a35", "linux_forceLogout"},
    {"85c0859c-a7ba-4624-8909-8cecca1059fb", "linux_flushDns"},
    {"eeccf70f-46d0-4d25-8d2f-e1401415851f", ""},
    {"d4817ce8-3f66-482f-8855-88dae630e79d", ""},
    {"dd5c0625-b876-407a-b068-9da8ff52de21", "fileTransfer"},
    {"b142b40d-ca3f-4d4e-a567-bfa5fccd8709", ""},
    {"38b43ea4-4cd8-4b96-b777-b22b444ac440", ""},
};

const char kRetiredPatchUid[] = "6cbdfa90-65ce-4b1b-81b4-3554c77cd96b";
const char kRetiredPatchMessage[] = "Linux patch scripts are no longer supported. Use Linux patch policy instead.";

QUuid parseUid(const QString& text)
{
    return QUuid::fromString(text.trimmed());
}

// The copy name of an API path: "/" turned into "." (the path builder drops
// the leading one).
QString copyName(const char* path, const char* suffix)
{
    return QString::fromLatin1(path).replace(QLatin1Char('/'), QLatin1Char('.')) + QLatin1String(suffix);
}

std::int64_t updateTimeOf(const QJsonObject& config)
{
    bool ok = false;
    const qlonglong value = config.value(QStringLiteral("updateTime")).toString().toLongLong(&ok);
    return ok ? value : 0;
}

bool isNotApproved(const std::shared_ptr<NetJob>& job)
{
    return job && job->httpCode > 0 &&
           Corvanta::Common::isNodeNotApprovedResponse(job->httpCode, job->response.toStdString());
}

void setRetries(QNetworkRequest& request, int retries)
{
    request.setAttribute(NetRequestAttribute::Retries, retries);
}

} // namespace

ScriptingWorker::ScriptingWorker(ManagerPtr manager, std::shared_ptr<HttpDownloader> downloader,
                                 std::shared_ptr<Corvanta::AgentLib::Credentials::ICredentialManager> credentialManager,
                                 int heartbeatMs, QObject* parent)
    : BaseWorker(QStringLiteral("SCRWRK"), std::move(manager), parent, heartbeatMs),
      m_downloader(std::move(downloader)),
      m_credentialManager(std::move(credentialManager))
{
    m_scriptSource = m_downloader;
    // A child: it moves to the worker's thread with it and dies with it, so
    // no re-send can reach a destroyed worker.
    m_resendTimer = new QTimer(this);
    m_resendTimer->setTimerType(Qt::CoarseTimer);
    m_resendTimer->setInterval(10000);
    connect(m_resendTimer, &QTimer::timeout, this, &ScriptingWorker::resendDueActivities);
    // Wakes the report queue when a failed report's pause has passed.
    m_reportTimer = new QTimer(this);
    m_reportTimer->setSingleShot(true);
    connect(m_reportTimer, &QTimer::timeout, this, &ScriptingWorker::sendQueuedReports);
}

bool ScriptingWorker::resendTimerActive() const
{
    return m_resendTimer && m_resendTimer->isActive();
}

ScriptingWorker::~ScriptingWorker() = default;

QString ScriptingWorker::distributionFamily(const QString& id, const QString& idLike)
{
    const auto has = [](const QString& text, const char* word) {
        return text.contains(QLatin1String(word), Qt::CaseInsensitive);
    };
    if (has(id, "debian") || has(id, "ubuntu") || has(idLike, "debian") || has(idLike, "ubuntu"))
        return QStringLiteral("deb");
    for (const char* word : {"rhel", "centos", "fedora"})
        if (has(id, word) || has(idLike, word))
            return QStringLiteral("rh");
    return QString();
}

ScriptingWorker::ScheduleType ScriptingWorker::scheduleTypeFromString(QString& text)
{
    text = text.trimmed().toUpper();
    static const QMap<QString, ScheduleType> kinds = {
        {QStringLiteral("HOURLY"), kHourly},
        {QStringLiteral("DAILY"), kDaily},
        {QStringLiteral("WEEKLY"), kWeekly},
        {QStringLiteral("MONTHLY"), kMonthly},
        {QStringLiteral("RUN_ONCE"), kRunOnce},
        {QStringLiteral("RUN_IMMEDIATELY"), kRunImmediately},
        {QStringLiteral("MONTHLY_WEEKNUMBER"), kMonthlyWeekNumber},
        {QStringLiteral("INTERVAL"), kInterval},
        {QStringLiteral("ON_SYSTEM_STARTUP"), kOnSystemStartup},
        {QStringLiteral("ON_USER_LOGIN"), kOnUserLogin},
    };
    return kinds.value(text, kNoSchedule);
}

bool ScriptingWorker::isInternalAction(const QString& uid) const
{
    const QUuid key = parseUid(uid);
    return !key.isNull() && m_internalActions.contains(key);
}

QString ScriptingWorker::internalActionName(const QString& uid) const
{
    return m_internalActions.value(parseUid(uid));
}

QString ScriptingWorker::unsupportedActionMessage(const QString& uid) const
{
    const QUuid key = parseUid(uid);
    if (key.isNull())
        return QString();
    const auto it = m_unsupportedActions.find(key.toString(QUuid::WithoutBraces).toStdString());
    return it == m_unsupportedActions.end() ? QString() : QString::fromStdString(it->second);
}

QString ScriptingWorker::agentActionSetting(const QString& uid) const
{
    return m_agentActions.value(parseUid(uid));
}

QString ScriptingWorker::dataDirectory() const
{
    if (auto* g = Globals::GetInstance(); g && !g->dataPath.empty())
        return QString::fromStdString(g->dataPath);
    return QString::fromStdString(Corvanta::Common::programDataDir());
}

void ScriptingWorker::setScriptSource(std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> source)
{
    m_scriptSource = std::move(source);
}

std::shared_ptr<INetWorker> ScriptingWorker::netWorker() const
{
    return manager ? manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG)) : nullptr;
}

// ---- lifecycle ---------------------------------------------------------------

void ScriptingWorker::init()
{
    BaseWorker::init();
    m_internalActions.clear();

    QString id;
    QString idLike;
    if (const auto monitoring = m_needs.monitoring.get()) {
        const QJsonObject release = monitoring->osReleaseFacts();
        id = release.value(QStringLiteral("id")).toString();
        idLike = release.value(QStringLiteral("idLike")).toString();
    }
    const QString family = distributionFamily(id, idLike);
    if (family.isEmpty()) {
        qWarning().noquote() << "Linux Distrubution is UNRECOGNIZED!!! Patching scripts will NOT work: [" + id +
                                    "][" + idLike + "]";
    } else {
        for (const BuiltIn& entry : kPatchActions)
            m_internalActions.insert(parseUid(QString::fromLatin1(entry.uid)), QString::fromLatin1(entry.name).arg(family));
    }
    for (const BuiltIn& entry : kBuiltInActions)
        m_internalActions.insert(parseUid(QString::fromLatin1(entry.uid)), QString::fromLatin1(entry.name));
    m_agentActions.insert(parseUid(QStringLiteral("d960fc54-5bdb-45f8-8384-7bb53f93467d")),
                          QStringLiteral("AGENT_LOGS_UPLOAD"));

    m_unsupportedActions.clear();
    m_unsupportedActions.emplace(kRetiredPatchUid, kRetiredPatchMessage);
}

void ScriptingWorker::afterStart()
{
    const QString data = dataDirectory();
    m_scriptLibDir = data + QStringLiteral("/scriptlib");
    for (const QString& folder : {m_scriptLibDir, data + QStringLiteral("/binaryinstall")}) {
        QDir dir(folder);
        if (dir.exists() && !dir.removeRecursively())
            qWarning().noquote() << "Can not remove " + folder;
    }
    qInfo().noquote() << "Scripting library will mainting cache in the following location: " + m_scriptLibDir;
    bool limitRead = false;
    const int limit = Settings::instance()
                          ->get(SettingsType::Agent, QStringLiteral("ScriptTimeLimitMs"), m_scriptTimeoutMs)
                          .toInt(&limitRead);
    if (limitRead && limit >= kMinScriptTimeoutMs)
        m_scriptTimeoutMs = limit;
    else
        VRLOG_WARN("ScriptTimeLimitMs must be {} or more; the limit stays {} ms", kMinScriptTimeoutMs, m_scriptTimeoutMs);
    bool pauseRead = false;
    const int pause = Settings::instance()
                          ->get(SettingsType::Agent, QStringLiteral("JobReportRetryMaxPauseMs"), kMaxReportRetryPauseMs)
                          .toInt(&pauseRead);
    if (pauseRead && pause >= 1 && pause <= kMaxReportRetryPauseMs) {
        m_reportRetryMaxPauseMs = pause;
        m_reportRetryPauseMs = std::min(m_reportRetryPauseMs, pause);
    }
    // Other workers read the cache through scriptLib() from their threads.
    std::atomic_store(&m_scriptLib, std::make_shared<Corvanta::AgentLib::Scripting::ScriptingLibManager>(
                                        m_scriptLibDir.toStdString(), m_scriptSource));

    BaseWorker::afterStart();
    // Ready first: the stored reports may be many megabytes, and the agent's
    // start gives its workers little time to say they are ready. Nothing of
    // this worker has run yet (its remote calls are registered below, its
    // ticks and the jobs other workers queue wait for its event loop), so
    // what an earlier run could not send still goes first, before any report
    // of this run.
    restorePendingReports();
    takeOverInterruptedJobs();
    m_resendTimer->start();

    auto wamp = manager ? manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG)) : nullptr;
    if (!wamp) {
        VRLOG_WARN("No WAMP worker: the scripting worker takes no remote calls");
        return;
    }
    const auto schedules = [this](vemra_wamp_invocation invocation) {
        fetchSchedulesCalled();
        invocation->result(Strings{"OK"});
    };
    wamp->registerWorkerHandler(".fetch:ALL_CONFIG", this, schedules);
    wamp->registerWorkerHandler(".fetch:ACTIONSETSCHEDULES_CONFIG", this, schedules);
    wamp->registerWorkerHandler(".fetch:SCHEDULEDTASK_CONFIG", this, [this](vemra_wamp_invocation invocation) {
        fetchTasksCalled();
        invocation->result(Strings{"OK"});
    });
    wamp->registerWorkerHandler(".fetch:ACTIONSET_JOB", this, [this](vemra_wamp_invocation invocation) {
        fetchJobsCalled();
        invocation->result(Strings{"OK"});
    });
}

void ScriptingWorker::stop()
{
    // Jobs live in memory only; nothing is finished or saved. Waiting
    // activity re-sends stop with the worker.
    // A running script ends with the worker (with everything it started).
    // Its run reports nothing now: the running-jobs record and the ledger
    // name the job as started, and the next start reports it interrupted.
    // Reports wait in the store for that start; only the answers of those
    // already on their way are waited for.
    const auto stopHere = [this] {
        m_stopRequested = true;
        m_resendTimer->stop();
        m_reportTimer->stop();
        if (m_activeRun) {
            m_activeRun->cancel(QStringLiteral("The agent stopped the script"));
            m_activeRun.reset();
        }
        awaitReportsInFlight();
    };
    if (QThread::currentThread() == thread())
        stopHere();
    else
        QMetaObject::invokeMethod(this, stopHere, Qt::BlockingQueuedConnection);
    BaseWorker::stop();
}

void ScriptingWorker::timerEvent(QTimerEvent* event)
{
    BaseWorker::timerEvent(event);
    heartbeat();
}

void ScriptingWorker::heartbeat()
{
    if (stopBegun())
        return; // nothing is posted or started any more
    m_lastTick = QDateTime::currentDateTimeUtc();
    // Notes the ledger could not write (storage refused them) land once it
    // takes writes again.
    if (m_ledger && m_ledger->pendingNotes() > 0) {
        std::string why;
        if (m_ledger->flushPending(&why))
            VRLOG_INFO("The run ledger's notes that waited for storage are written");
    }
    flushReportRemovals();
    qDebug().noquote() << "timerEvent" << m_lastTick.toString(Qt::ISODate) << m_jobsRequested
                       << m_actionSetSchedulesConfig.isEmpty() << m_scheduledTaskConfig.isEmpty();

    auto net = netWorker();
    if (!net || !net->isLoggedOn())
        return;
    sendQueuedReports();

    if (m_paused) {
        ++m_pausedTicks;
        if (m_pausedTicks <= kMaxPausedTicks)
            return;
        // A job run that never came back: run again on top of it.
        m_paused = false;
    }
    m_pausedTicks = 0;

    if (!m_jobsRequested) {
        // A refusal met before the first heartbeat holds the worker here
        // until a remote call starts the download again.
        if (!m_jobsNotApproved) {
            downloadScriptingJobs();
            m_jobsRequested = true;
        }
        return;
    }
    // Jobs an earlier run left wait for a job list the server answered: a
    // failed download is tried again at the next heartbeat, one at a time.
    if (m_listWanted && !m_jobsNotApproved) {
        m_listWanted = false;
        downloadScriptingJobs();
    }

    if (m_actionSetSchedulesConfig.isEmpty() || m_scheduledTaskConfig.isEmpty() || m_configRetry) {
        if (!m_schedulesNotApproved)
            downloadScriptingScheduleConfig();
        if (!m_tasksNotApproved)
            downloadTaskSchedulesConfig();
        return;
    }

    m_paused = true;
    if (m_jobRunner)
        m_jobRunner();
    else
        RunJobs();
    drainQueuedJobs();
    m_paused = false;
}

void ScriptingWorker::drainQueuedJobs()
{
    QList<QJsonObject> queued;
    {
        QWriteLocker lock(&m_queueLock);
        queued.swap(m_queuedJobs);
    }
    for (const QJsonObject& object : queued) {
        qDebug() << "USER AUT appending job";
        JobQt job;
        QString reason;
        if (makeJob(object, job, &reason)) {
            m_jobs.append(job);
            continue;
        }
        const QString uid = usableUid(object.value(QStringLiteral("jobUid")));
        if (uid.isEmpty())
            continue;
        refuseUnreadableJob(object, uid, QStringLiteral("The job cannot be read: %1").arg(reason));
        // A pre- or post-script job that cannot be read has ended.
        removeJob(uid);
    }
}

bool ScriptingWorker::makeJob(const QJsonObject& object, JobQt& out, QString* reason)
{
    try {
        out = JobQt(object);
        return true;
    } catch (const std::exception& e) {
        VRLOG_ERROR("Job {} dropped: its content is no action set: {}",
                    object.value(QStringLiteral("jobUid")).toVariant().toString().toStdString(), e.what());
        if (reason)
            *reason = QString::fromUtf8(e.what());
        return false;
    }
}

QString ScriptingWorker::usableUid(const QJsonValue& uid)
{
    if (uid.isString())
        return uid.toString();
    if (uid.isDouble()) {
        const double value = uid.toDouble();
        if (value == static_cast<double>(static_cast<qint64>(value)))
            return QString::number(static_cast<qint64>(value));
    }
    return QString();
}

void ScriptingWorker::refuseUnreadableJob(const QJsonObject& job, const QString& uid, const QString& reason)
{
    // A uid refused for its length is named by its beginning.
    VRLOG_ERROR("Job {} cannot be run: {}", uid.size() > 200 ? uid.left(200).toStdString() + "..." : uid.toStdString(),
                reason.toStdString());
    if (m_refusedUids.contains(uid))
        return; // reported already
    m_refusedUids.append(uid);
    while (m_refusedUids.size() > kMaxRefusedUids)
        m_refusedUids.removeFirst();
    QJsonObject report{{QStringLiteral("jobUid"), uid},
                       {QStringLiteral("jobType"), job.value(QStringLiteral("jobType")).isString()
                                                       ? job.value(QStringLiteral("jobType"))
                                                       : QJsonValue(QStringLiteral("ACTIONSET"))},
                       {QStringLiteral("jobStatus"), QStringLiteral("CANCELLED")},
                       {QStringLiteral("jobResult"), QStringLiteral("FAILURE")},
                       {QStringLiteral("message"), reason}};
    for (const char* key : {"nodeId", "createTime", "scheduledTaskId"})
        if (job.contains(QLatin1String(key)))
            report.insert(QLatin1String(key), job.value(QLatin1String(key)));
    reportJobJson(reason, report, m_lastTick.isValid() ? m_lastTick : QDateTime::currentDateTimeUtc(), 0);
}

QString ScriptingWorker::runningJobsPath() const
{
    return dataDirectory() + QStringLiteral("/storage/scripting-running-jobs.json");
}

void ScriptingWorker::recordRunning(const QString& uid, const QString& mark)
{
    if (const JobQt* job = findJob(uid))
        m_runningJobs.put(job->json(), mark);
}

void ScriptingWorker::onFinalReportTaken(const QString& jobUid)
{
    m_reportsCut.remove(jobUid);
    const std::string key = ledgerKey(jobUid);
    m_runningJobs.remove(jobUid);
    m_ownRuns.remove(jobUid);
    std::string why;
    // A job refused for a uid no entry can hold has nothing to note.
    if (m_ledger && Corvanta::Common::RunLedger::canHold(key) && !m_ledger->markFinalTaken(key, &why))
        VRLOG_WARN("The run ledger could not note that job {}'s final report was taken: {}; the note is kept and "
                   "written once storage takes writes again",
                   jobUid.toStdString(), why);
}

// ---- the run ledger ------------------------------------------------------------------

QString ScriptingWorker::runLedgerPath() const
{
    return dataDirectory() + QStringLiteral("/storage/scripting-run-ledger");
}

bool ScriptingWorker::openRunLedger()
{
    if (m_ledger)
        return true;
    const QString storage = dataDirectory() + QStringLiteral("/storage");
    std::string why;
    if (!Corvanta::Common::ensurePrivateDirectory(storage.toStdString(), &why)) {
        why = storage.toStdString() + ": " + why;
    } else {
        m_ledger = Corvanta::Common::RunLedger::open(runLedgerPath().toStdString(), kRunLedgerCapacity, &why);
        if (m_ledger) {
            m_ledgerFailure.clear();
            if (!m_ledger->openNote().empty())
                VRLOG_WARN("The run ledger {} was mended: {}", runLedgerPath().toStdString(), m_ledger->openNote());
            return true;
        }
    }
    const QString reason = QString::fromStdString(why);
    if (reason != m_ledgerFailure)
        VRLOG_ERROR("The run ledger cannot be opened; no job starts until it can: {}", why);
    m_ledgerFailure = reason;
    return false;
}

int ScriptingWorker::ledgerResultOf(const QString& jobType, const QString& status, const QString& result,
                                    bool interrupted)
{
    int outcome = kLedgerFailed;
    if (status == QLatin1String("CANCELLED"))
        outcome = interrupted ? kLedgerInterrupted : kLedgerCancelled;
    else if (result == QLatin1String("SUCCESS"))
        outcome = kLedgerSucceeded;
    return outcome | (jobType == QLatin1String("CONDITION_ACTIONSET") ? kLedgerConditionJob : 0);
}

bool ScriptingWorker::admitJob(const QString& uid)
{
    if (m_admitted.contains(uid) || !m_listedJobs.contains(uid))
        return true;
    std::string why = "the run ledger is not open";
    if (openRunLedger() && m_ledger->markStarted(Corvanta::Common::uidBytes(uid), &why)) {
        m_admitted.insert(uid);
        if (!m_admitFailure.isEmpty())
            VRLOG_INFO("Jobs are recorded in the run ledger again; they start");
        m_admitFailure.clear();
        return true;
    }
    const QString reason = QString::fromStdString(why);
    if (reason != m_admitFailure)
        VRLOG_ERROR("Job {} is not started: the run ledger cannot record it ({}); it is taken again from a later job "
                    "list (further jobs refused for this reason are not logged)",
                    uid.toStdString(), why);
    m_admitFailure = reason;
    return false;
}

void ScriptingWorker::recordJobEnd(const QString& uid, int result)
{
    std::string why = "the run ledger is not open";
    // A cause noted with the same end stays.
    if (m_ledger) {
        const auto held = m_ledger->find(ledgerKey(uid));
        if (held && held->state == Corvanta::Common::RunLedger::State::Ended &&
            (held->result & ~kLedgerCutMask) == result)
            result = held->result;
    }
    if (!openRunLedger() || !m_ledger->markEnded(ledgerKey(uid), result, &why)) {
        VRLOG_ERROR("The run ledger could not note the end of job {}: {}{}", uid.toStdString(), why,
                    m_ledger ? "; the note is kept and written once storage takes writes again" : "");
        // The record keeps it from being reported interrupted.
        m_runningJobs.markEnded(uid);
        return;
    }
    // The ledger holds the end; the record's entry stays only while it
    // knows of an action whose result the server has not taken (a final
    // rebuilt after lost reports closes it).
    if (m_runningJobs.hasOpenResults(uid))
        m_runningJobs.markEnded(uid);
    else
        m_runningJobs.remove(uid);
}

void ScriptingWorker::noteCut(const QString& uid, int cause)
{
    const auto entry = m_ledger ? m_ledger->find(ledgerKey(uid)) : std::nullopt;
    if (!entry || entry->state != Corvanta::Common::RunLedger::State::Ended)
        return;
    std::string why;
    if (!m_ledger->markEnded(ledgerKey(uid), (entry->result & ~kLedgerCutMask) | cause, &why))
        VRLOG_WARN("The run ledger could not note why job {}'s final report was not kept: {}", uid.toStdString(), why);
}

const char* ScriptingWorker::shortFinalMessage(int ledgerResult)
{
    switch (ledgerResult & kLedgerCutMask) {
    case kLedgerCutAtBound:
        return kShortFinalMessage;
    case kLedgerStorageFull:
        return kShortFinalStorageFullMessage;
    case kLedgerStorageRefused:
        return kShortFinalStorageRefusedMessage;
    default:
        return kShortFinalStopMessage;
    }
}

void ScriptingWorker::oweFinal(const QString& uid, int cause)
{
    if (!m_ledger || !m_ledger->holds(ledgerKey(uid))) {
        VRLOG_ERROR("The final report of job {} went at the bound and the run ledger does not hold the job: the "
                    "server does not hear its end",
                    uid.toStdString());
        return;
    }
    if (cause != 0) {
        noteCut(uid, cause);
        m_owedCauses.insert(uid, cause); // also when the ledger could not note it
    }
    if (m_owedSet.contains(uid))
        return;
    m_owedSet.insert(uid);
    m_owedFinals.append(uid);
}

void ScriptingWorker::queueOwedFinals()
{
    if (m_owedFinals.isEmpty())
        return;
    int waiting = queuedReportCount();
    bool ok = false;
    const qint64 nodeId =
        Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId")).toString().toLongLong(&ok);
    int queued = 0;
    QStringList later; // jobs with reports still waiting: their end goes after them
    while (!m_owedFinals.isEmpty() && waiting < kMaxQueuedReports) {
        const QString uid = m_owedFinals.takeFirst();
        const auto entry = m_ledger ? m_ledger->find(ledgerKey(uid)) : std::nullopt;
        if (!entry || entry->state != Corvanta::Common::RunLedger::State::Ended) {
            m_owedSet.remove(uid);
            continue;
        }
        if (hasQueuedReports(uid)) {
            later.append(uid);
            continue;
        }
        m_owedSet.remove(uid);
        const int cause = m_owedCauses.take(uid);
        const int outcome = entry->result & 0x0f;
        const bool cancelled = outcome == kLedgerCancelled || outcome == kLedgerInterrupted;
        const QString message = QString::fromLatin1(outcome == kLedgerInterrupted
                                                        ? kInterruptedMessage
                                                        : shortFinalMessage(cause != 0 ? cause : entry->result));
        // The record's form of the job (its node, times and actions) when it
        // has one.
        const RunningJobsRecord::Entry* record = m_runningJobs.find(uid);
        QJsonObject job = record ? record->job : QJsonObject();
        job.insert(QStringLiteral("jobUid"), uid);
        job.insert(QStringLiteral("jobType"), (entry->result & kLedgerConditionJob) ? QStringLiteral("CONDITION_ACTIONSET")
                                                                                    : QStringLiteral("ACTIONSET"));
        job.insert(QStringLiteral("message"), message);
        if (ok && !job.contains(QStringLiteral("nodeId")))
            job.insert(QStringLiteral("nodeId"), nodeId);
        // Every action the server may have seen started and whose result it
        // has not taken is closed first: its own result where the record
        // kept it, else CANCELLED.
        const QString acts = record ? record->acts : QString();
        const QJsonObject listed = RunningJobsRecord::reportForm(job).value(QStringLiteral("content")).toObject();
        QJsonArray names = listed.value(QStringLiteral("actions")).toArray();
        if (names.isEmpty())
            names = listed.value(QStringLiteral("scripts")).toArray();
        for (int i = 0; i < acts.size(); ++i) {
            const char state = acts.at(i).toLatin1();
            if (state == RunningJobsRecord::kNotStarted || state == RunningJobsRecord::kTaken)
                continue;
            QJsonObject action = job;
            action.insert(QStringLiteral("jobStatus"), state == RunningJobsRecord::kSucceeded ||
                                                               state == RunningJobsRecord::kFailed
                                                           ? QStringLiteral("COMPLETED")
                                                           : QStringLiteral("CANCELLED"));
            action.insert(QStringLiteral("jobResult"), state == RunningJobsRecord::kSucceeded ? QStringLiteral("SUCCESS")
                                                                                            : QStringLiteral("FAILURE"));
            action.insert(QStringLiteral("actionName"),
                          names.at(i).toObject().value(QStringLiteral("actionName")).toString());
            reportJobJson(message, action, QDateTime::currentDateTimeUtc(), i + 1);
            ++waiting;
        }
        job.insert(QStringLiteral("jobStatus"), cancelled ? QStringLiteral("CANCELLED") : QStringLiteral("COMPLETED"));
        job.insert(QStringLiteral("jobResult"), outcome == kLedgerSucceeded ? QStringLiteral("SUCCESS")
                                                                           : QStringLiteral("FAILURE"));
        reportJobJson(message, job, QDateTime::currentDateTimeUtc(), 0);
        ++waiting;
        ++queued;
    }
    m_owedFinals = later + m_owedFinals;
    if (queued > 0)
        VRLOG_INFO("{} short final report(s) queued for jobs whose reports went at the bound ({} still owed)", queued,
                   m_owedFinals.size());
}

void ScriptingWorker::oweFinalsOfTheLedger(const QSet<QString>& settled)
{
    // The ledger's jobs the record has no entry of (its write failed, or the
    // entry went once the end was noted): the same settlement.
    for (const auto& entry : m_ledger ? m_ledger->entries() : std::vector<Corvanta::Common::RunLedger::Entry>{}) {
        const auto own = Corvanta::Common::RunLedger::ownRunUid(entry.uid);
        const QString uid = Corvanta::Common::uidText(own ? *own : entry.uid);
        if (entry.state == Corvanta::Common::RunLedger::State::FinalTaken || m_admitted.contains(uid) ||
            m_awaitingList.contains(uid) || settled.contains(uid))
            continue;
        settleAtStart(uid, nullptr);
    }
    if (!m_awaitingList.isEmpty())
        VRLOG_INFO("{} job(s) an earlier run left without a final the server is known to have taken wait for a "
                   "server's job list that names them",
                   m_awaitingList.size());
    queueOwedFinals();
}

bool ScriptingWorker::isOwnRun(const QString& uid) const
{
    if (const RunningJobsRecord::Entry* record = m_runningJobs.find(uid); record && record->ownKnown)
        return record->own;
    if (m_listedJobs.contains(uid) || m_admitted.contains(uid))
        return false;
    if (m_ownRuns.contains(uid))
        return true;
    const std::string bytes = Corvanta::Common::uidBytes(uid);
    const auto held = m_ledger ? m_ledger->find(bytes) : std::nullopt;
    if (!held)
        return true; // no list gave it: a listed job is in the ledger before it starts
    // An entry of an older ledger, which kept own runs under their uid.
    return held->state != Corvanta::Common::RunLedger::State::Started && (held->result & kLedgerOwnRun) != 0;
}

std::string ScriptingWorker::ledgerKey(const QString& uid) const
{
    const std::string bytes = Corvanta::Common::uidBytes(uid);
    const std::string own = Corvanta::Common::RunLedger::ownRunKey(bytes);
    if (const RunningJobsRecord::Entry* record = m_runningJobs.find(uid); record && record->ownKnown) {
        if (!record->own)
            return bytes;
    } else if (m_listedJobs.contains(uid) || m_admitted.contains(uid)) {
        return bytes;
    } else if (!m_ownRuns.contains(uid) && !(m_ledger && m_ledger->holds(own) && !m_ledger->holds(bytes))) {
        return bytes;
    }
    // An own run noted by an older ledger under its uid stays there.
    if (m_ledger && !m_ledger->holds(own))
        if (const auto held = m_ledger->find(bytes);
            held && held->state == Corvanta::Common::RunLedger::State::Ended && (held->result & kLedgerOwnRun) != 0)
            return bytes;
    return own;
}

Corvanta::Common::SettlementEvidence ScriptingWorker::evidenceOf(const QString& uid,
                                                                 const RunningJobsRecord::Entry* record) const
{
    using E = Corvanta::Common::SettlementEvidence;
    using State = Corvanta::Common::RunLedger::State;
    E evidence;
    evidence.ledger = E::Ledger::Unread;
    if (m_ledger) {
        const auto held = m_ledger->find(ledgerKey(uid));
        evidence.ledger = !held                             ? E::Ledger::None
                          : held->state == State::Started   ? E::Ledger::Started
                          : held->state == State::Ended     ? E::Ledger::Ended
                                                            : E::Ledger::FinalTaken;
    }
    // Every action with its result: the job ran to its end (a kill came
    // before its end was noted), never an interruption.
    evidence.record = !record                                                   ? E::Record::None
                      : record->ended || RunningJobsRecord::actionsEnded(*record) ? E::Record::Ended
                                                                                : E::Record::Running;
    evidence.heldFinal = hasQueuedFinalReport(uid);
    if (record && record->ownKnown)
        evidence.own = record->own;
    else if (m_ledger)
        evidence.own = isOwnRun(uid);
    // An entry of an older record and no ledger to read: a server job
    // (waits), never one reported on the record's word alone.
    return evidence;
}

void ScriptingWorker::oweFinalOfRecordedEnd(const QString& uid, const RunningJobsRecord::Entry* record, bool own)
{
    const auto held = m_ledger ? m_ledger->find(ledgerKey(uid)) : std::nullopt;
    if (held && held->state == Corvanta::Common::RunLedger::State::Ended) {
        oweFinal(uid);
        return;
    }
    // Only the record noted the end: its actions' results tell the job's.
    bool failed = false;
    if (record)
        for (const QChar state : record->acts)
            failed = failed || state == QLatin1Char(RunningJobsRecord::kFailed) ||
                     state == QLatin1Char(RunningJobsRecord::kCancelled);
    std::string why = "the run ledger is not open";
    const int result = (failed ? kLedgerFailed : kLedgerSucceeded) | (own ? kLedgerOwnRun : 0);
    if (m_ledger)
        m_ledger->markEnded(own ? Corvanta::Common::RunLedger::ownRunKey(Corvanta::Common::uidBytes(uid)) : ledgerKey(uid),
                            result, &why); // kept in memory when storage refuses
    if (!m_ledger) {
        VRLOG_ERROR("Job {} ended before the agent stopped; its final cannot be made now: {}", uid.toStdString(), why);
        return;
    }
    oweFinal(uid);
}

void ScriptingWorker::settleAtStart(const QString& uid, const RunningJobsRecord::Entry* record)
{
    using Corvanta::Common::Settlement;
    const Corvanta::Common::SettlementEvidence evidence = evidenceOf(uid, record);
    QJsonObject job = record ? record->job : QJsonObject();
    if (job.isEmpty()) {
        // Only the ledger knew it: its report form is the least a report needs.
        bool ok = false;
        const qint64 nodeId =
            Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId")).toString().toLongLong(&ok);
        job = QJsonObject{{QStringLiteral("jobUid"), uid}, {QStringLiteral("jobType"), QStringLiteral("ACTIONSET")}};
        if (ok)
            job.insert(QStringLiteral("nodeId"), nodeId);
    }
    switch (Corvanta::Common::settleEarlierJob(evidence)) {
    case Settlement::Settled:
        // The server took its final: its end went, never an interruption.
        VRLOG_INFO("Job {} ended before the agent stopped; it is not run again", uid.toStdString());
        if (record)
            m_runningJobs.remove(uid);
        return;
    case Settlement::Wait: {
        // A job of the server's lists: only a list that names it tells
        // whether the server still waits for it.
        if (m_ledger && evidence.ledger == Corvanta::Common::SettlementEvidence::Ledger::None)
            m_ledger->markStarted(Corvanta::Common::uidBytes(uid)); // counted by the forgetting rule from now on
        // The open action: the record's, else the ledger's note of it (a
        // damaged record).
        const auto held = m_ledger ? m_ledger->find(ledgerKey(uid)) : std::nullopt;
        awaitList(uid, AwaitingList{job,
                                    record ? record->openAction
                                    : evidence.ledger == Corvanta::Common::SettlementEvidence::Ledger::Started && held
                                        ? std::max(0, held->result)
                                        : 0,
                                    record ? record->ended : evidence.ledger ==
                                                                 Corvanta::Common::SettlementEvidence::Ledger::Ended});
        return;
    }
    case Settlement::SendHeld:
        VRLOG_INFO("Job {} ended before the agent stopped; its stored result is sent", uid.toStdString());
        return;
    case Settlement::SendHeldThenShortFinal:
        VRLOG_INFO("Job {} ended before the agent stopped; it is not run again", uid.toStdString());
        oweFinalOfRecordedEnd(uid, record, evidence.own);
        return;
    case Settlement::SendHeldThenInterrupted:
        VRLOG_WARN("Job {} was running when the agent stopped; it is reported interrupted and not run again",
                   uid.toStdString());
        reportInterrupted(job, record ? record->openAction : 0, record ? record->acts : QString());
        return;
    }
}

void ScriptingWorker::awaitList(const QString& uid, AwaitingList entry)
{
    m_awaitingList.insert(uid, std::move(entry));
}

void ScriptingWorker::reportInterrupted(QJsonObject job, int openAction, const QString& acts)
{
    job.insert(QStringLiteral("jobStatus"), QStringLiteral("CANCELLED"));
    job.insert(QStringLiteral("jobResult"), QStringLiteral("FAILURE"));
    job.insert(QStringLiteral("message"), QString::fromLatin1(kInterruptedMessage));
    // The entry's actions, in the form its schedule entry listed them
    // ("actions", or "scripts").
    const QJsonObject content = RunningJobsRecord::reportForm(job).value(QStringLiteral("content")).toObject();
    const int actions = std::max(content.value(QStringLiteral("actions")).toArray().size(),
                                 content.value(QStringLiteral("scripts")).toArray().size());
    // An action that ended before the agent did, whose result is neither
    // held nor taken (the agent ended before it was stored), gets its own
    // result first. Only when no result of the job is held: which action a
    // held result is of cannot always be told (actions without their own
    // uid), and a result must not reach the server twice.
    const QJsonArray names = content.value(QStringLiteral("actions")).toArray().isEmpty()
                                 ? content.value(QStringLiteral("scripts")).toArray()
                                 : content.value(QStringLiteral("actions")).toArray();
    const QString uid = job.value(QStringLiteral("jobUid")).toString();
    bool resultsHeld = false;
    if (const auto queue = m_reportQueues.constFind(uid); queue != m_reportQueues.constEnd())
        for (const QueuedReport& report : queue.value().reports)
            resultsHeld = resultsHeld || (!report.started && !report.final);
    for (int i = 0; i < acts.size() && i < actions && !resultsHeld; ++i) {
        const char state = acts.at(i).toLatin1();
        if (i + 1 == openAction || (state != RunningJobsRecord::kSucceeded && state != RunningJobsRecord::kFailed &&
                                    state != RunningJobsRecord::kCancelled))
            continue;
        QJsonObject action = job;
        action.insert(QStringLiteral("jobStatus"), state == RunningJobsRecord::kCancelled ? QStringLiteral("CANCELLED")
                                                                                          : QStringLiteral("COMPLETED"));
        action.insert(QStringLiteral("jobResult"), state == RunningJobsRecord::kSucceeded ? QStringLiteral("SUCCESS")
                                                                                          : QStringLiteral("FAILURE"));
        action.remove(QStringLiteral("message"));
        action.insert(QStringLiteral("actionName"), names.at(i).toObject().value(QStringLiteral("actionName")).toString());
        reportJobJson(QString(), action, QDateTime::currentDateTimeUtc(), i + 1);
    }
    // The action that was running is closed as the job is.
    if (openAction > 0 && openAction <= actions)
        reportJobJson(QString::fromLatin1(kInterruptedMessage), job, QDateTime::currentDateTimeUtc(), openAction);
    reportJobJson(QString::fromLatin1(kInterruptedMessage), job, QDateTime::currentDateTimeUtc(), 0);
}

void ScriptingWorker::settleAwaitingJobs(const QHash<QString, QString>& listedStatus,
                                         const QHash<QString, QJsonObject>& listedJobs)
{
    using Corvanta::Common::Settlement;
    if (m_awaitingList.isEmpty())
        return;
    int reported = 0;
    int owed = 0;
    int done = 0;
    int sent = 0;
    // Oldest first, as the ledger holds them; then any the ledger lost.
    QStringList order;
    if (m_ledger)
        for (const auto& entry : m_ledger->entries())
            if (m_awaitingList.contains(Corvanta::Common::uidText(entry.uid)))
                order << Corvanta::Common::uidText(entry.uid);
    for (auto it = m_awaitingList.constBegin(); it != m_awaitingList.constEnd(); ++it)
        if (!order.contains(it.key()))
            order << it.key();
    for (const QString& uid : order) {
        // One the ledger could not hold at the start (it could not be
        // opened) is held now: the forgetting rule counts it from here.
        if (m_ledger && !m_ledger->holds(Corvanta::Common::uidBytes(uid)))
            m_ledger->markStarted(Corvanta::Common::uidBytes(uid));
        const auto status = listedStatus.constFind(uid);
        const bool listed = status != listedStatus.constEnd();
        Corvanta::Common::SettlementEvidence evidence = evidenceOf(uid, m_runningJobs.find(uid));
        evidence.own = false; // it waits for a list: a job of the server's
        evidence.lists = Corvanta::Common::listsSaid(listed, listed ? status.value().toUtf8().constData() : nullptr,
                                                     m_ledger && m_ledger->goneFromServer(Corvanta::Common::uidBytes(uid)));
        const Settlement outcome = Corvanta::Common::settleEarlierJob(evidence);
        if (outcome == Settlement::Wait)
            continue; // left out: the list decides nothing of it
        AwaitingList entry = m_awaitingList.take(uid);
        switch (outcome) {
        case Settlement::Wait:
            break;
        case Settlement::Settled: {
            if (listed)
                VRLOG_INFO("Job {} has its end with the server; it is not reported again", uid.toStdString());
            else
                VRLOG_INFO("Job {} is gone from the server's job lists; it is not reported again", uid.toStdString());
            std::string why;
            if (m_ledger && !m_ledger->markFinalTaken(Corvanta::Common::uidBytes(uid), &why))
                VRLOG_WARN("The run ledger could not note that job {}'s final report was taken: {}", uid.toStdString(),
                           why);
            m_runningJobs.remove(uid);
            dropHeldReports(uid);
            ++done;
            break;
        }
        case Settlement::SendHeld:
            ++sent;
            break;
        case Settlement::SendHeldThenShortFinal:
            oweFinalOfRecordedEnd(uid, m_runningJobs.find(uid), false);
            ++owed;
            break;
        case Settlement::SendHeldThenInterrupted: {
            VRLOG_WARN("Job {} was running when the agent stopped; it is reported interrupted and not run again",
                       uid.toStdString());
            // Its form from the list when no record entry kept it (the list
            // names its actions).
            QJsonObject job = entry.job;
            const auto element = listedJobs.constFind(uid);
            if (!m_runningJobs.contains(uid) && element != listedJobs.constEnd()) {
                const QJsonObject form = RunningJobsRecord::reportForm(element.value());
                for (auto it = form.constBegin(); it != form.constEnd(); ++it)
                    if (!job.contains(it.key()) || it.key() == QLatin1String("content"))
                        job.insert(it.key(), it.value());
            }
            const RunningJobsRecord::Entry* record = m_runningJobs.find(uid);
            reportInterrupted(job, entry.openAction, record ? record->acts : QString());
            ++reported;
            break;
        }
        }
    }
    VRLOG_INFO("The server's job list settled {} job(s) of an earlier run: {} reported interrupted, {} short final(s) "
               "owed, {} with their stored reports, {} had their end with the server; {} still wait for a list that "
               "names them",
               reported + owed + sent + done, reported, owed, sent, done, m_awaitingList.size());
    // What they held back goes now, before any short final owed them.
    sendQueuedReports();
}

void ScriptingWorker::dropHeldReports(const QString& uid)
{
    const auto found = m_reportQueues.find(uid);
    if (found == m_reportQueues.end())
        return;
    const std::size_t dropped = found.value().reports.size();
    for (const QueuedReport& report : found.value().reports) {
        m_queuedReportBytes -= report.body.size();
        if (m_reportStore)
            m_reportStore->remove(report.stored);
    }
    m_reportQueues.erase(found);
    if (dropped > 0)
        VRLOG_INFO("{} stored report(s) of job {} are not sent: the server has the job's end", dropped,
                   uid.toStdString());
}

void ScriptingWorker::removeScriptLeftovers()
{
    // Only looked through where it exists: the sweep creates no folder.
    const QString directory = QString::fromStdString(Corvanta::Common::programDataDir()) + QStringLiteral("/tmp/scripts");
    const QFileInfo folder(directory);
    // A planted link or a foreign folder is not the agent's: left alone.
    if (!folder.isDir() || folder.isSymLink() || folder.ownerId() != ::geteuid())
        return;
    QDir dir(directory);
    int removed = 0;
    for (const QFileInfo& entry : dir.entryInfoList({QStringLiteral("vemraAgentCurrentScript_*"), QStringLiteral("installer_*")},
                                                    QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System |
                                                        QDir::NoDotAndDotDot)) {
        // Links are removed as links, folders with what they hold.
        const bool gone = entry.isDir() && !entry.isSymLink() ? QDir(entry.absoluteFilePath()).removeRecursively()
                                                              : QFile::remove(entry.absoluteFilePath());
        removed += gone ? 1 : 0;
    }
    if (removed > 0)
        VRLOG_INFO("Removed {} script file(s) left by an earlier run", removed);
}

void ScriptingWorker::takeOverInterruptedJobs()
{
    openRunLedger();
    m_runningJobs.setPath(runningJobsPath());
    m_runningJobs.load();
    std::vector<std::string> marks;
    for (const RunningJobsRecord::Entry& entry : m_runningJobs.entries())
        if (!entry.mark.isEmpty())
            marks.push_back(entry.mark.toStdString());
    // Before anything else runs: no copy of an interrupted script may run
    // beside anything this agent starts.
    if (!marks.empty())
        Corvanta::Common::endProcessesWithRunMark(marks);
    removeScriptLeftovers();
    m_awaitingList.clear();
    // Every job the record names, then every one only the ledger names: one
    // settlement (run_settlement.h). None runs again.
    QSet<QString> settled;
    const QList<RunningJobsRecord::Entry> entries = m_runningJobs.entries();
    for (const RunningJobsRecord::Entry& entry : entries) {
        const QString uid = entry.job.value(QStringLiteral("jobUid")).toString();
        settled.insert(uid);
        settleAtStart(uid, m_runningJobs.find(uid));
    }
    oweFinalsOfTheLedger(settled);
}

// ---- slots and the finished list -----------------------------------------------

void ScriptingWorker::addQueuedJob(QJsonObject job)
{
    VRLOG_DEBUG("USER AUT addqueuedjob");
    QWriteLocker lock(&m_queueLock);
    m_queuedJobs.append(std::move(job));
}

void ScriptingWorker::addWatchedJob(QJsonObject job, std::function<void()> ended)
{
    if (ended) {
        std::lock_guard<std::mutex> lock(m_finishedJobsMutex);
        m_jobEndWatchers[job.value(QStringLiteral("jobUid")).toString()].append(std::move(ended));
    }
    addQueuedJob(std::move(job));
}

void ScriptingWorker::addQueuedPrePostScriptJob(QString job_uid, QJsonObject job)
{
    runPrePostScriptJob(job_uid, std::move(job), nullptr);
}

void ScriptingWorker::runPrePostScriptJob(const QString& jobUid, QJsonObject job, Finished finished)
{
    QWriteLocker lock(&m_queueLock);
    m_prePostSucceeded = false;
    m_prePostBlockedByMM = false;
    m_prePostJobUid = jobUid;
    m_prePostFinished = std::move(finished);
    m_queuedJobs.append(std::move(job));
}

std::shared_ptr<Corvanta::AgentLib::Scripting::ScriptingLibManager> ScriptingWorker::scriptLib() const
{
    return std::atomic_load(&m_scriptLib);
}

int ScriptingWorker::queuedJobCount()
{
    QWriteLocker lock(&m_queueLock);
    return m_queuedJobs.size();
}

void ScriptingWorker::addFinishedJobUid(const QString& jobUid)
{
    std::function<void()> watcher;
    {
        std::lock_guard<std::mutex> lock(m_finishedJobsMutex);
        m_finishedJobUids.append(jobUid);
        while (m_finishedJobUids.size() > kMaxFinishedJobUids)
            m_finishedJobUids.removeFirst();
        watcher = takeEndWatcherLocked(jobUid);
    }
    // Outside the lock: the watcher may ask about finished jobs.
    if (watcher)
        watcher();
}

std::function<void()> ScriptingWorker::takeEndWatcherLocked(const QString& uid)
{
    const auto it = m_jobEndWatchers.find(uid);
    if (it == m_jobEndWatchers.end())
        return nullptr;
    std::function<void()> watcher = it->takeFirst();
    if (it->isEmpty())
        m_jobEndWatchers.erase(it);
    return watcher;
}

bool ScriptingWorker::takeFinishedJobUid(const QString& jobUid)
{
    std::lock_guard<std::mutex> lock(m_finishedJobsMutex);
    return m_finishedJobUids.removeOne(jobUid);
}

// ---- job intake --------------------------------------------------------------------

void ScriptingWorker::fetchJobsCalled()
{
    downloadScriptingJobs();
}

void ScriptingWorker::fetchSchedulesCalled()
{
    downloadScriptingScheduleConfig();
}

void ScriptingWorker::fetchTasksCalled()
{
    downloadTaskSchedulesConfig();
}

void ScriptingWorker::downloadScriptingJobs()
{
    m_jobsNotApproved = false;
    auto net = netWorker();
    if (!net)
        return;
    net->Iservice(makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), QString::fromLatin1(kJobsPath),
                  [this](NetJobPtr job) { onJobsReply(job); },
                  [](QNetworkRequest& request) { setRetries(request, 0); }, m_jobsUpdateTime, nullptr);
}

void ScriptingWorker::onJobsReply(const std::shared_ptr<NetJob>& job)
{
    if (!job || !job->success) {
        // Cut by the stop: asked again at the next start; an earlier try's
        // "not approved" is not the server's last word.
        if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the scripting jobs"))) {
            m_listWanted = !m_awaitingList.isEmpty();
            return;
        }
        VRLOG_ERROR("Couldnt download scripting job # {}", job ? job->id : 0);
        if (isNotApproved(job)) {
            m_jobsNotApproved = true;
            VRLOG_INFO("Node is not approved. Will not retry.");
        }
        // Jobs of an earlier run wait for a list: asked again.
        m_listWanted = !m_awaitingList.isEmpty();
        return;
    }
    VRLOG_INFO("Downloaded scripting job # {}", job->id);
    job->dump();
    if (!m_jobsRequested)
        return; // started before the first heartbeat asked for the jobs

    // A list of many small values would cost many times its size parsed
    // whole: its jobs are read one at a time from the answer's text, which
    // is held once from here on (the job keeps none of it).
    Corvanta::Common::JsonObjectText answer;
    answer.open(job->response, QStringLiteral("jobs"));
    job->response = QByteArray();
    const QJsonObject& reply = answer.members();
    // The copy of a long list takes a while: the stop ends it, and a list
    // the stop cut is not taken (the next start asks for it again).
    const auto cut = [this] { return stopBegun(); };
    if (writeMaskedCopy(answer, Utils::buildAgentPath(copyName(kJobsPath, "_{datetime}.json"),
                                                      QStringLiteral("jsoninput"), dataDirectory()), cut))
        Utils::keepNewestDatedCopies(copyName(kJobsPath, ""), QStringLiteral("jsoninput"), dataDirectory(),
                                     kJobListCopiesKept);
    if (cut()) {
        VRLOG_INFO("The agent stops: the job list answered is not taken");
        return;
    }
    if (reply.value(QStringLiteral("resultCode")).toString() != QLatin1String("SUCCESS")) {
        m_listWanted = !m_awaitingList.isEmpty();
        return;
    }
    m_jobsUpdateTime = updateTimeOf(reply);

    // A list is whole only with its "jobs" list: an answer without one (or
    // with one that is no list) tells nothing of any job, and is no empty
    // list.
    if (!answer.hasList()) {
        VRLOG_WARN("The job list answered has no list of jobs (\"jobs\" is {}); it is taken as a failed list",
                   reply.value(QStringLiteral("jobs")).isUndefined() ? "missing" : "not a list");
        m_listWanted = !m_awaitingList.isEmpty();
        return;
    }
    // One look-up table for the whole answer: an answer of many jobs costs
    // time in proportion to its length.
    QHash<QString, int> heldAt;
    heldAt.reserve(m_jobs.size());
    for (int i = 0; i < m_jobs.size(); ++i)
        heldAt.insert(m_jobs[i].uid(), i);
    // Whether a listed job has run is the ledger's to say; without it no
    // job is taken (none could start).
    if (!openRunLedger()) {
        Corvanta::Common::JsonObjectText::Cursor counted = answer.elements();
        Corvanta::Common::JsonObjectText::Element skipped;
        while (counted.next(skipped)) {
        }
        VRLOG_WARN("{} listed job(s) not taken: the run ledger cannot be opened", counted.taken());
        m_listWanted = !m_awaitingList.isEmpty();
        return;
    }
    m_listWanted = false;
    // What the list says of the jobs an earlier run left waiting for it.
    QHash<QString, QString> awaitedStatus;
    QHash<QString, QJsonObject> awaitedJobs;
    std::set<std::string> listed;
    int unusable = 0;
    int ignored = 0;
    int overBound = 0;
    int hasRun = 0;
    int waitOwn = 0;
    Corvanta::Common::JsonObjectText::Cursor cursor = answer.elements();
    Corvanta::Common::JsonObjectText::Element listedJob;
    while (cursor.next(listedJob)) {
        // Each job parsed on its own; a number, text or null in the list is
        // no job.
        const QJsonObject element = listedJob.isObject() ? listedJob.value.toObject() : QJsonObject();
        const QJsonValue uidValue = element.value(QStringLiteral("jobUid"));
        const QString uid = listedJob.isObject() ? usableUid(uidValue) : QString();
        if (uid.isEmpty()) {
            ++unusable;
            continue;
        }
        listed.insert(Corvanta::Common::uidBytes(uid));
        const QString status = element.value(QStringLiteral("jobStatus")).toString();
        if (m_awaitingList.contains(uid)) {
            awaitedStatus.insert(uid, status);
            awaitedJobs.insert(uid, element);
        }
        if (status == QLatin1String("CANCELLED") || status == QLatin1String("CANCEL_REQUESTED")) {
            const auto found = heldAt.constFind(uid);
            if (found != heldAt.constEnd()) {
                JobQt& held = m_jobs[found.value()];
                held.json().insert(QStringLiteral("jobStatus"), QStringLiteral("CANCELLED"));
                m_serverCancelled.insert(uid);
                held.logStatus(makeTracer(__FILE__, __LINE__, "cancel"));
                // Its running script ends now, with all it started.
                if (m_activeRun && m_actionWalk && m_actionWalk->uid == uid)
                    m_activeRun->cancel(QStringLiteral("The job was cancelled by the server"));
            }
            continue;
        }
        // The agent's own run of the same uid (a tray item's id) is another
        // job: this one is taken from a list once that run is done.
        const bool behindOwnRun = !m_listedJobs.contains(uid) && !m_admitted.contains(uid) &&
                                  (heldAt.contains(uid) || (m_ownRuns.contains(uid) && hasQueuedReports(uid)));
        if (behindOwnRun) {
            ++waitOwn;
            if (!m_behindOwnRun.contains(uid) && m_behindOwnRun.size() < kMaxHeldJobs) {
                m_behindOwnRun.insert(uid);
                VRLOG_INFO("Job {} waits until the agent's own run of the same uid is done", uid.toStdString());
            }
            continue;
        }
        m_behindOwnRun.remove(uid);
        if (heldAt.contains(uid)) {
            VRLOG_INFO("Job with GUID {} skipped because it already is on the system", uid.toStdString());
            continue;
        }
        // A uid the ledger cannot hold could not be kept from running twice:
        // the job is refused, and the server hears why.
        std::string uidRefusal;
        if (!Corvanta::Common::RunLedger::canHold(Corvanta::Common::uidBytes(uid), &uidRefusal)) {
            // Its failed final goes once, also across restarts: an entry of
            // its own stands for it while the server lists it.
            std::string why;
            if (!m_ledger->answerRefusedOnce(Corvanta::Common::uidBytes(uid), listed, &why)) {
                ++hasRun;
                continue;
            }
            if (!why.empty())
                VRLOG_WARN("The run ledger could not note that job {}... was answered: {}", uid.left(64).toStdString(),
                           why);
            refuseUnreadableJob(element, uid, QStringLiteral("The job cannot be run: %1").arg(QString::fromStdString(uidRefusal)));
            continue;
        }
        // It has run (or runs): the ledger holds it until the server has its
        // end and lists it no more.
        if (m_ledger->holds(Corvanta::Common::uidBytes(uid)) || hasQueuedReports(uid) || m_awaitingList.contains(uid)) {
            ++hasRun;
            continue;
        }
        // Only jobs the runner acts on are kept: one of another status
        // (paused, say) would stay held for ever.
        if (status != QLatin1String("START_REQUESTED") && status != QLatin1String("STARTED")) {
            ++ignored;
            continue;
        }
        if (m_jobs.size() >= kMaxHeldJobs) {
            ++overBound;
            continue;
        }
        if (!uidValue.isString()) {
            refuseUnreadableJob(element, uid, QStringLiteral("The job cannot be read: its uid is not text"));
            continue;
        }
        JobQt record;
        QString reason;
        if (makeJob(element, record, &reason)) {
            heldAt.insert(uid, m_jobs.size());
            m_jobs.append(record);
            m_listedJobs.insert(uid);
        } else {
            refuseUnreadableJob(element, uid, QStringLiteral("The job cannot be read: %1").arg(reason));
        }
    }
    // Entries whose end the server has taken and no longer lists make room;
    // not those the running-jobs file still names (one that could not be
    // rewritten), which would otherwise look interrupted at the next start.
    // They are counted as left out all the same: the forgetting rule is the
    // one word that settles a job no list names any more.
    RunningJobsRecord onDisk(m_runningJobs.path());
    onDisk.load();
    std::set<std::string> kept;
    for (const RunningJobsRecord::Entry& entry : onDisk.entries())
        kept.insert(Corvanta::Common::uidBytes(entry.job.value(QStringLiteral("jobUid")).toString()));
    m_ledger->forgetUnlisted(listed, &kept);
    settleAwaitingJobs(awaitedStatus, awaitedJobs);
    // Jobs that still wait for a list that names them, or for an own run of
    // their uid to be done: asked again at the next heartbeat, one list at
    // a time.
    m_listWanted = !m_awaitingList.isEmpty() || waitOwn > 0;
    if (hasRun > 0)
        VRLOG_INFO("{} listed job(s) skipped: they have run (the run ledger holds them)", hasRun);
    if (unusable > 0) {
        m_unusableJobEntries += unusable;
        VRLOG_ERROR("{} job entries without a usable uid were dropped ({} in all)", unusable, m_unusableJobEntries);
    }
    if (ignored > 0)
        VRLOG_INFO("{} listed job(s) of a status the agent does not act on were not taken", ignored);
    if (overBound > 0)
        VRLOG_WARN("{} listed job(s) were not taken: {} jobs are held already; they are taken from a later list",
                   overBound, kMaxHeldJobs);
}

// ---- schedule configurations -------------------------------------------------------

void ScriptingWorker::downloadScriptingScheduleConfig()
{
    const std::int64_t updateTime = updateTimeOf(m_actionSetSchedulesConfig);
    m_configRetry = false;
    m_schedulesNotApproved = false;
    auto net = netWorker();
    if (!net)
        return;
    net->Iservice(makeTracer("qt-svclib/workers/scripting/scriptingworker", __LINE__, "Iservice"), GET, this,
                  QByteArray(), QString::fromLatin1(kSchedulesPath),
                  [this](NetJobPtr job) { onActionSetSchedulesReply(job); },
                  [](QNetworkRequest& request) { setRetries(request, 3); }, updateTime, nullptr);
}

void ScriptingWorker::downloadTaskSchedulesConfig()
{
    const std::int64_t updateTime = updateTimeOf(m_scheduledTaskConfig);
    m_configRetry = false;
    m_tasksNotApproved = false;
    auto net = netWorker();
    if (!net)
        return;
    const int id = net->Iservice(makeTracer("qt-svclib/workers/scripting/scriptingworker", __LINE__, "Iservice"), GET,
                                 this, QByteArray(), QString::fromLatin1(kTasksPath),
                                 [this](NetJobPtr job) { onScheduledTaskReply(job); },
                                 [](QNetworkRequest& request) { setRetries(request, 3); }, updateTime, nullptr);
    VRLOG_DEBUG("Job {} submitted to NETWORKERNG", id);
}

namespace {

// The reply handling both configurations share; false when the download
// failed (the held configuration stays).
bool takeConfigReply(const std::shared_ptr<NetJob>& job, QJsonObject& config, std::atomic<bool>& retry,
                     std::atomic<bool>& notApproved, bool& refusalSaid, const char* what, const char* path,
                     const QString& dataDir, const std::function<bool()>& stopBegun)
{
    // Past its bound the same configuration would come again at every
    // heartbeat, and the jobs would wait for it: the one held stays (none
    // held: an empty one, so that the heartbeat goes on to run the jobs),
    // and the next push asks again.
    if (answerPastItsBound(job.get(), refusalSaid, QString::fromLatin1(what),
                           QStringLiteral("the schedules in force stay until the next push"))) {
        if (config.isEmpty())
            config.insert(QStringLiteral("config"), QJsonObject());
        return false;
    }
    if (!job || !job->success) {
        retry = true;
        if (isNotApproved(job)) {
            notApproved = true;
            VRLOG_INFO("Node is not approved. Will not retry.");
        }
        return false;
    }
    refusalSaid = false;
    // An empty object is a valid answer ("no schedules"): keep it as present
    // so that the heartbeat goes on to run jobs. Only a body that is no JSON
    // object leaves the configuration empty and downloads it again.
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(job->response);
    config = document.object();
    if (document.isObject() && config.isEmpty())
        config.insert(QStringLiteral("config"), QJsonObject());

    QJsonObject entries = config.value(QStringLiteral("config")).toObject();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        if (!entry.value(QStringLiteral("enabled")).toBool())
            continue;
        QString kind = entry.value(QStringLiteral("schedule")).toObject().value(QStringLiteral("scheduleType")).toString();
        const auto type = ScriptingWorker::scheduleTypeFromString(kind);
        auto* settings = Settings::instance();
        if (settings->get(SettingsType::Actions, it.key(), 0).toInt() == 1 && type != ScriptingWorker::kRunOnce &&
            type != ScriptingWorker::kRunImmediately && type != ScriptingWorker::kOnSystemStartup)
            settings->set(SettingsType::Actions, it.key(), 0);
    }
    // A stop meanwhile ends the copy (the configuration is taken all the same).
    writeMaskedCopy(config, Utils::buildAgentPath(copyName(path, ".json"), QStringLiteral("policy"), dataDir),
                    stopBegun);
    return true;
}

} // namespace

void ScriptingWorker::onActionSetSchedulesReply(const std::shared_ptr<NetJob>& job)
{
    // Cut by the stop: asked again, and an earlier try's "not approved" is
    // not the server's last word.
    if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the schedules"))) {
        m_configRetry = true;
        return;
    }
    if (!job || !job->success)
        qDebug().noquote() << " ERROR LAMBDA jobID#" << (job ? job->id : 0) << describeThreadContext(this);
    takeConfigReply(job, m_actionSetSchedulesConfig, m_configRetry, m_schedulesNotApproved, m_schedulesRefusalSaid,
                    "schedules configuration", kSchedulesPath, dataDirectory(), [this] { return stopBegun(); });
}

void ScriptingWorker::onScheduledTaskReply(const std::shared_ptr<NetJob>& job)
{
    if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the scheduled tasks"))) {
        m_configRetry = true;
        return;
    }
    if (!job || !job->success)
        qDebug().noquote() << "ERROR! LAMBDA jobID:" << (job ? job->id : 0) << describeThreadContext(this);
    else
        qDebug().noquote() << "OK! LAMBDA jobID:" << job->id << describeThreadContext(this);
    takeConfigReply(job, m_scheduledTaskConfig, m_configRetry, m_tasksNotApproved, m_tasksRefusalSaid,
                    "scheduled tasks configuration", kTasksPath, dataDirectory(), [this] { return stopBegun(); });
}
