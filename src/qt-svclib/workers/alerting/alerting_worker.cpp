#include "qt-svclib/workers/alerting/alerting_worker.h"

#include "agent-common/globals.h"
#include "agent-common/json_document.h"
#include "agent-common/private_files.h"
#include "agent-common/server/answer_bound.h"
#include "agent-common/server/result_message.h"
#include "agent-common/settings/settings.h"
#include "agent-common/worker_keys.h"
#include "agentlib/core/job.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/serialize/serialize_Condition.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/policy/conditions/daemon_state_condition_handler.h"
#include "qt-svclib/policy/conditions/process_state_condition_handler.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

const char* const ConfigPath = "/ws/agent/config/conditions";
const char* const ConditionJobsPath = "/ws/agent/job/condition";
const char* const SubmitPath = "/ws/agent/submit/job";

QString describeFailure(const NetJobPtr& job, const BaseWorker* worker)
{
    QString text = QStringLiteral(" ERROR LAMBDA jobID#%1 %2 ").arg(job ? job->id : 0).arg(BaseWorker::describeThreadContext(worker));
    if (!job || !job->reply)
        return text + QStringLiteral("jReply is null");
    return text + (job->reply->error() == QNetworkReply::NoError ? QStringLiteral("None") : job->reply->errorString());
}

} // namespace

AlertingWorker::AlertingWorker(ManagerPtr manager, int heartBeatInterval, QObject* parent)
    : AlertingWorker(std::move(manager), Options{}, heartBeatInterval, parent)
{
}

AlertingWorker::AlertingWorker(ManagerPtr manager, Options options, int heartBeatInterval, QObject* parent)
    : BaseWorker(QStringLiteral("ALRWRK"), std::move(manager), parent, heartBeatInterval),
      m_options(std::move(options)), m_retries(m_options.retryPause)
{
    if (!m_options.clock)
        m_options.clock = Corvanta::Common::Clock::shared();
    m_startTime = QDateTime::fromMSecsSinceEpoch(m_options.clock->nowMs(), Qt::UTC);
}

AlertingWorker::~AlertingWorker() = default;

void AlertingWorker::init()
{
    BaseWorker::init();
}

void AlertingWorker::stop()
{
    BaseWorker::stop();
}

void AlertingWorker::afterStart()
{
    BaseWorker::afterStart();
    registerProcedures();

    auto process = std::make_shared<Corvanta::Conditions::ProcessStateConditionHandler>();
    for (const char* uid : {"69a87e2e-9115-4a83-bad2-3d10cbd03dee", "9b62b476-38d0-45d5-8572-55a31091b392",
                            "44ee32f7-403a-4583-a821-6ab0c9453cdd"})
        m_conditionHandlers[uid] = process;
    // The daemon rows of the monitoring worker's latest snapshot.
    const Need<IMonitoringData> monitoring = m_needs.monitoring;
    auto daemon = std::make_shared<Corvanta::Conditions::DaemonStateConditionHandler>([monitoring](const QString& name) {
        const auto worker = monitoring.get();
        if (!worker)
            return QJsonArray();
        return worker->findDataspecRows(worker->getLastDocument(), name, QString()).toArray();
    });
    for (const char* uid : {"43149a01-8f9f-4ffe-a652-12328002ef15", "13025ce9-4fc4-4fb7-a1c3-bfd0aac19068"})
        m_conditionHandlers[uid] = daemon;

    // Script-result condition pools and the evaluation-failure silencer
    // (alerting_script_conditions.cpp).
    startScriptConditions();

    bool ok = false;
    m_nodeId = nodeId().toInt(&ok);
    if (!ok)
        m_nodeId = 0;
}

void AlertingWorker::registerProcedures()
{
    if (!manager)
        return;
    auto wamp = manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG));
    if (!wamp)
        return;
    for (const char* key : {".fetch:ALL_CONFIG", ".fetch:CONDITIONS_CONFIG", ".fetch:CONDITION_JOB"}) {
        const QString procedure = QString::fromLatin1(key);
        WampWorkerNG* w = wamp.get();
        wamp->registerWorkerHandler(procedure, this, [this, procedure, w](vemra_wamp_invocation invocation) {
            const bool done = handleFetch(procedure, w->isTrustedOrigin(invocation));
            invocation->result(std::vector<std::string>{done ? "OK" : "ERROR"});
        });
    }
}

bool AlertingWorker::handleFetch(const QString& key, bool trustedCaller)
{
    if (!trustedCaller) {
        VRLOG_WARN("{} refused: the caller is not the backend", key.toStdString());
        return false;
    }
    if (key == QLatin1String(".fetch:CONDITION_JOB"))
        downloadConditionJobs();
    else
        downloadConditionConfig();
    return true;
}

std::shared_ptr<INetWorker> AlertingWorker::net() const
{
    if (m_options.net)
        return m_options.net;
    return manager ? manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG)) : nullptr;
}

QString AlertingWorker::dataPath() const
{
    if (!m_options.dataPath.isEmpty())
        return m_options.dataPath;
    const Globals* globals = Globals::GetInstance();
    return globals ? QString::fromStdString(globals->dataPath) : QStringLiteral("/opt/CorvantaAgent/programdata");
}

QString AlertingWorker::nodeId() const
{
    if (m_options.nodeId)
        return m_options.nodeId();
    return Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId")).toString();
}

void AlertingWorker::timerEvent(QTimerEvent* event)
{
    BaseWorker::timerEvent(event);
    tick();
}

void AlertingWorker::tick()
{
    m_tickTime = QDateTime::fromMSecsSinceEpoch(m_options.clock->nowMs(), Qt::UTC);
    qDebug() << "timerEvent" << m_tickTime.toString(Qt::ISODate) << m_conditionJobsRequested
             << !policyStored();
    const auto http = net();
    if (!http || !http->isLoggedOn())
        return;
    if ((!policyStored() && !m_policyRefused) || m_conditionsConfigDownloadFailed) {
        if (!m_nodeNotApproved)
            downloadConditionConfig();
        return;
    }
    if (!m_conditionJobsRequested) {
        downloadConditionJobs();
        m_conditionJobsRequested = true;
        return;
    }
    m_tickTimePoint = m_options.clock->now();
    const auto passStart = m_options.clock->steadyNow();
    const std::chrono::milliseconds interval(heartBeatIntervalMs());
    if (m_passOverran && m_lastPassEnd && passStart - *m_lastPassEnd < interval / 2) {
        // The tick that fell due while a pass longer than the interval ran:
        // the passes do not run back to back.
        VRLOG_DEBUG("Evaluation pass skipped: the previous one ended {} ms ago",
                    std::chrono::duration_cast<std::chrono::milliseconds>(passStart - *m_lastPassEnd).count());
        return;
    }
    if (m_skipNextEvaluation)
        m_skipNextEvaluation = false;
    else if (m_evaluationPass)
        m_evaluationPass();
    else {
        checkConditionsConfigForJobs();
        checkConditionsConfigForJobs_src();
    }
    const QJsonArray jobs = processConditions();
    const auto passEnd = m_options.clock->steadyNow();
    m_lastPassEnd = passEnd;
    const bool overran = interval.count() > 0 && passEnd - passStart > interval;
    if (overran && !m_passOverran)
        VRLOG_WARN("Condition evaluation took {} ms, longer than the {} ms between evaluations",
                   std::chrono::duration_cast<std::chrono::milliseconds>(passEnd - passStart).count(),
                   interval.count());
    else if (!overran && m_passOverran)
        VRLOG_INFO("Condition evaluation fits between evaluations again");
    m_passOverran = overran;
    sendConditionJobs(jobs);
    resubmitDue();
    VRLOG_DEBUG("stats: m_activeServerJobs {}, m_conditionsConfig {}, m_conditions {}, m_conditionsMet {}, "
                "m_jobsToReset {}, m_jobs_pending_reset {}, m_jobs_pending_actionset {}, jobs created {}",
                m_activeServerJobs.size(), m_policy.members.size() + (m_policyHasEntries ? 1 : 0), m_conditions.size(), m_conditionsMet.size(),
                m_jobsToReset.size(), m_jobs_pending_reset.size(), m_jobs_pending_actionset.size(), jobs.size());
}

QJsonArray AlertingWorker::processConditions()
{
    QJsonArray jobs;
    if (m_options.alertsDisabled && m_options.alertsDisabled()) {
        notifyHandlersMaintenanceMode();
        VRLOG_DEBUG("Maintenance Mode enabled skipping condition processing.");
        return jobs;
    }
    jobs = triggerEqualsConditions();
    resetConditions(jobs);
    markClosedLoopResets(m_tickTimePoint);
    createResetJobsForMetConditions(m_tickTimePoint, jobs);
    checkUptimeDelay(m_tickTimePoint);
    triggerMetConditions(m_tickTimePoint, jobs);
    dropActiveServerJobs(jobs);
    while (!m_jobsToReset.isEmpty()) {
        jobs.append(m_jobsToReset.last());
        m_jobsToReset.removeLast();
    }
    processCompletedActionsetJobs();
    expirePendingJobs();
    while (!m_completedPendingJobs.isEmpty()) {
        jobs.append(m_completedPendingJobs.last());
        m_completedPendingJobs.removeLast();
    }
    return jobs;
}

void AlertingWorker::addCompletedActionSet(JobQt job)
{
    std::lock_guard<std::mutex> lock(m_completedActionSetsMutex);
    m_completedActionSets.push_back(std::move(job));
}

void AlertingWorker::processCompletedActionsetJobs()
{
    std::list<JobQt> completed;
    {
        std::lock_guard<std::mutex> lock(m_completedActionSetsMutex);
        completed.swap(m_completedActionSets);
    }
    if (completed.empty())
        return;
    VRLOG_DEBUG("process completedActionsetJobs sz {}", completed.size());
    for (const JobQt& record : completed) {
        const std::string key = record.json()
                                    .value(QStringLiteral("content"))
                                    .toObject()
                                    .value(QStringLiteral("actionsetScheduleUid"))
                                    .toString()
                                    .toStdString();
        for (auto it = m_jobs_pending_actionset.begin(); it != m_jobs_pending_actionset.end();) {
            const auto job = *it;
            if (!job || job->sourceConfigUid != key) {
                ++it;
                continue;
            }
            VRLOG_DEBUG("local {} sourceConfigUid {}: actionset completed", job->getUid(), job->sourceConfigUid);
            auto handlers = std::move(job->remediationCompletedHandlers);
            job->remediationCompletedHandlers.clear();
            for (const auto& handler : handlers)
                if (handler && *handler)
                    (*handler)(*job);
            it = m_jobs_pending_actionset.erase(it);
        }
    }
}

// ---- configuration and condition-job requests ------------------------------

void AlertingWorker::downloadConditionConfig()
{
    const qint64 time = policyStored() ? Corvanta::Alerting::configUpdateTime(m_policy.members) : 0;
    m_conditionsConfigDownloadFailed = false;
    m_nodeNotApproved = false;
    if (requestOpen(m_configRequestOpen))
        return; // the open request's answer brings the newest configuration
    const auto http = net();
    if (!http)
        return;
    QPointer<AlertingWorker> self(this);
    const int id = http->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), QString::fromLatin1(ConfigPath),
        [self](NetJobPtr job) {
            if (self)
                self->onConfigReply(job);
        },
        [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, 3); }, time, {});
    m_configRequestOpen.reset();
    if (id > 0)
        m_configRequestOpen = m_options.clock->steadyNow();
    if (id <= 0)
        m_conditionsConfigDownloadFailed = true;
}

bool AlertingWorker::requestOpen(const std::optional<std::chrono::steady_clock::time_point>& since) const
{
    return since && m_options.clock->steadyNow() - *since < std::chrono::minutes(10);
}

void AlertingWorker::downloadConditionJobs()
{
    if (requestOpen(m_jobsRequestOpen))
        return;
    const auto http = net();
    if (!http)
        return;
    QPointer<AlertingWorker> self(this);
    const int id = http->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), GET, this, QByteArray(), QString::fromLatin1(ConditionJobsPath),
        [self](NetJobPtr job) {
            if (self)
                self->onConditionJobsReply(job);
        },
        [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, 0); },
        m_conditionJobsUpdateTime, {});
    m_jobsRequestOpen.reset();
    if (id > 0)
        m_jobsRequestOpen = m_options.clock->steadyNow();
}

void AlertingWorker::onConditionJobsReply(const NetJobPtr& job)
{
    m_jobsRequestOpen.reset();
    if (!job || !job->success) {
        if (!fetchEndedByTheStop(job.get(), false, QStringLiteral("the condition jobs")))
            qDebug().noquote() << describeFailure(job, this);
        return;
    }
    applyConditionJobsReply(job->response);
}

void AlertingWorker::onConfigReply(const NetJobPtr& job)
{
    m_configRequestOpen.reset();
    if (answerPastItsBound(job.get(), m_policyRefusalSaid, QStringLiteral("policy"),
                                             QStringLiteral("alerting goes on with the policy it holds until the "
                                                            "next push"))) {
        m_policyRefused = true;
        return;
    }
    if (job && job->success) {
        m_policyRefused = false;
        m_policyRefusalSaid = false;
        // The answer goes once it is read: nothing else reads it, and the
        // copy below is made while the stored policy alone is held.
        const bool applied = applyConditionConfig(std::exchange(job->response, QByteArray()));
        applyTestConfig();
        const auto http = net();
        if (http && http->isLoggedOn())
            downloadConditionJobs();
        if (applied)
            Utils::writeToFile(Corvanta::Alerting::policyCopyText(m_policy),
                               QString::fromLatin1(ConfigPath).replace(QLatin1Char('/'), QLatin1Char('.')) + ".json",
                               QStringLiteral("policy"), dataPath());
        return;
    }
    if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the conditions configuration")))
        return;
    qDebug().noquote() << describeFailure(job, this);
    m_conditionsConfigDownloadFailed = true;
    if (job && Corvanta::Common::isNodeNotApprovedResponse(job->httpCode, job->response.toStdString())) {
        m_nodeNotApproved = true;
        VRLOG_INFO("Node is not approved. Will not retry.");
    }
}

bool AlertingWorker::applyConditionConfig(const QByteArray& answer)
{
    // A condition whose key is no text (an unpaired surrogate escape) is
    // left out alone, with one warning; the rest of the policy is read.
    const std::optional<std::string> kept = Corvanta::Common::withoutUnreadableMembers(
        std::string_view(answer.constData(), static_cast<std::size_t>(answer.size())));
    const QByteArray bytes = kept ? QByteArray::fromStdString(*kept) : answer;
    // The condition objects are read first, from the answer's own bytes and
    // an entry at a time; a text that reader takes is JSON, so that the
    // stored policy is then read in parts as well: the whole document is
    // never held parsed. What the reader says waits until the document is
    // known to be a policy.
    std::vector<Corvanta::AgentLib::ConditionPtr> fresh;
    std::optional<std::string> readFailure;
    bool read = false;
    try {
        fresh = Corvanta::Common::Serialize::readPolicyConditions(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        read = true;
    } catch (const std::exception& e) {
        readFailure = std::string("got std exception: ") + e.what();
    } catch (...) {
        readFailure = std::string("got unknown exception");
    }
    auto merged = Corvanta::Alerting::mergeConditionConfig(m_policy.entries, bytes, read);
    if (!merged) {
        // A garbled answer (or one nested deeper than JSON is read) must not
        // silence every alert until the next push.
        VRLOG_ERROR("condition configuration is not a JSON object, keeping the current one");
        return false;
    }
    // Entries the condition factory refuses (a threshold that is no number,
    // a figure of the wrong type) are kept with their state, so that alerts
    // they raised before can still be reset, but nothing evaluates or
    // triggers them: read with defaults they would alert on made-up values.
    std::set<QString> accepted;
    if (readFailure) {
        VRLOG_ERROR("can't configure script result conditions, {}", *readFailure);
    } else {
        try {
            for (const auto& condition : fresh)
                if (condition)
                    accepted.insert(QString::fromStdString(condition->m_data.configUid()));
            Corvanta::Alerting::updateConditions(m_conditions, m_conditionsMet, {fresh.begin(), fresh.end()});
            reconcileConditions_src(fresh);
        } catch (const std::exception& e) {
            VRLOG_ERROR("can't configure script result conditions, got std exception: {}", e.what());
        } catch (...) {
            VRLOG_ERROR("can't configure script result conditions, got unknown exception");
        }
    }
    fresh.clear();
    m_policy = std::move(*merged);
    merged.reset();
    m_policyHasEntries = true;
    m_rejectedConditions.clear();
    const QJsonObject& config = m_policy.entries;
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (accepted.count(it.key()))
            continue;
        m_rejectedConditions.insert(it.key());
        VRLOG_ERROR("Condition {} is not evaluated: the policy's entry could not be read", it.key().toStdString());
    }
    return true;
}

bool AlertingWorker::isRejectedCondition(const QString& key) const
{
    return m_rejectedConditions.count(key) != 0;
}

void AlertingWorker::applyTestConfig()
{
    const bool enabled = m_options.testConfigEnabled
                             ? m_options.testConfigEnabled()
                             : Settings::instance()->get(SettingsType::Agent, QStringLiteral("TestConditionConfig"), false).toBool();
    if (!enabled) {
        VRLOG_DEBUG("TESTCOND: TestConditionConfig false");
        return;
    }
    const QString path = m_options.testConfigPath.isEmpty()
                             ? QStringLiteral("/opt/CorvantaAgent/programdata/policy/test/policyagent.config.conditions.json")
                             : m_options.testConfigPath;
    VRLOG_DEBUG("TESTCOND: TestConditionConfig true");
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return;
    // The file replaces the server's policy: only an administrator may have
    // put it there.
    auto safe = [this](const QFileInfo& f) {
        const auto open = QFileDevice::WriteGroup | QFileDevice::WriteOther;
        return f.ownerId() == m_options.testConfigOwner && !(f.permissions() & open);
    };
    const QFileInfo folder(info.absolutePath());
    const QFileInfo parent(folder.absolutePath());
    if (!safe(info) || !safe(folder) || !safe(parent)) {
        VRLOG_ERROR("TESTCOND: test condition configuration ignored: it or its folders are not owned by root or "
                    "are writable by others");
        return;
    }
    std::string text;
    std::string why;
    if (Corvanta::Common::readOwnFile(QFile::encodeName(path).toStdString(),
                                      static_cast<std::size_t>(Corvanta::Common::kMaximumConditionJobsBytes), text,
                                      &why) != Corvanta::Common::FileRead::Read) {
        VRLOG_ERROR("TESTCOND: Reading file failed ! : {}", why.empty() ? std::string("no such file") : why);
        return;
    }
    const QByteArray contents = QByteArray::fromStdString(text);
    VRLOG_WARN("TESTCOND: applying the local test condition configuration");
    applyConditionConfig(contents);
    const QString processed = info.absolutePath() + QStringLiteral("/processed.json");
    QFile::remove(processed);
    if (!QFile::rename(path, processed))
        VRLOG_ERROR("TESTCOND: Reading file failed ! : {}", QStringLiteral("cannot rename to processed.json").toStdString());
}

// ---- submission ------------------------------------------------------------

void AlertingWorker::sendConditionJobs(const QJsonArray& jobs)
{
    if (jobs.isEmpty())
        return;
    const QString node = nodeId();
    // The jobs may carry what the server sent (the RESET of a server job):
    // the copy is indented only while that keeps it near its size.
    const QByteArray compact = Corvanta::Alerting::buildJobBatch(node, jobs, false);
    Utils::writeDatedCopy(Utils::indentationFits(compact) ? Corvanta::Alerting::buildJobBatch(node, jobs, true) : compact,
                          QString::fromLatin1(SubmitPath).replace(QLatin1Char('/'), QLatin1Char('.')),
                          QStringLiteral("jsonoutput"), dataPath(), KeptBatchCopies);
    // The jobs about a condition or an alert whose earlier report the server
    // has not taken yet wait behind it in a batch of their own; the others go
    // at once.
    QJsonArray now;
    QJsonArray behind;
    QSet<QString> behindKeys;
    for (const QJsonValue& job : jobs) {
        const QStringList keys = Corvanta::Alerting::RetryQueue::keysOf(QJsonArray{job});
        const bool waits = m_retries.holdsAny(keys) ||
                           std::any_of(keys.begin(), keys.end(), [&](const QString& k) { return behindKeys.contains(k); });
        if (waits)
            for (const QString& key : keys)
                behindKeys.insert(key);
        (waits ? behind : now).append(job);
    }
    for (const QJsonArray* part : {&now, &behind}) {
        if (part->isEmpty())
            continue;
        if (part == &behind)
            VRLOG_INFO("{} condition jobs wait behind earlier reports the server has not taken", part->size());
        const auto added = m_retries.add(node, *part, m_options.clock->steadyNow());
        if (added.post)
            submitConditionJobs(*added.post);
    }
    armResubmission();
}

void AlertingWorker::submitConditionJobs(const Corvanta::Alerting::RetryQueue::Post& post)
{
    const auto http = net();
    QPointer<AlertingWorker> self(this);
    const auto batch = post.id;
    const int id = http ? http->Iservice(
                              makeTracer(__FILE__, __LINE__, "Iservice"), POST, this, post.body,
                              QString::fromLatin1(SubmitPath),
                              [self, batch](NetJobPtr job) {
                                  if (self)
                                      self->onSubmitReply(batch, job);
                              },
                              [](QNetworkRequest& request) { request.setAttribute(NetRequestAttribute::Retries, 2); },
                              -1, {})
                        : 0;
    if (id <= 0) {
        m_retries.refused(batch, m_options.clock->steadyNow());
        armResubmission();
    }
}

void AlertingWorker::onSubmitReply(Corvanta::Alerting::RetryQueue::Id batch, const NetJobPtr& job)
{
    if (job && job->success) {
        // What waited behind this batch follows it now.
        for (const auto& post : m_retries.taken(batch, m_options.clock->steadyNow()))
            submitConditionJobs(post);
        armResubmission();
        return;
    }
    // Cut by the stop, the batch waits as after no answer: an earlier try's
    // HTTP error is not the server's refusal.
    const bool cut = fetchEndedByTheStop(job.get(), false, QStringLiteral("the condition results submission"));
    if (!cut) {
        qDebug().noquote() << describeFailure(job, this);
        if (job)
            job->dump();
    }
    // Only an HTTP answer tells that the server did not take the batch.
    m_retries.refused(batch, m_options.clock->steadyNow(), !cut && job && job->httpCode >= 400);
    armResubmission();
}

void AlertingWorker::resubmitDue()
{
    for (const auto& post : m_retries.takeDue(m_options.clock->steadyNow()))
        submitConditionJobs(post);
    armResubmission();
}

void AlertingWorker::armResubmission()
{
    // A refused batch goes again when its pause is over, not at the next
    // evaluation (which may be many seconds later).
    const auto due = m_retries.nextDue();
    if (!due) {
        if (m_resubmitTimer)
            m_resubmitTimer->stop();
        return;
    }
    if (!m_resubmitTimer) {
        m_resubmitTimer = new QTimer(this);
        m_resubmitTimer->setSingleShot(true);
        m_resubmitTimer->setTimerType(Qt::CoarseTimer);
        connect(m_resubmitTimer, &QTimer::timeout, this, &AlertingWorker::resubmitDue);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - m_options.clock->steadyNow());
    m_resubmitTimer->start(static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000)));
}
