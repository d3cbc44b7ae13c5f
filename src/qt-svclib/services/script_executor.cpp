#include "qt-svclib/services/script_executor.h"

#include "agent-common/settings/settings.h"
#include "agent-common/translations/localized_message.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"

#include <QJsonObject>
#include <QTimer>
#include <QUuid>

#include <mutex>

struct ScriptExecutor::Relay {
    std::mutex mutex;
    ScriptExecutor* executor = nullptr; // null once the executor is gone
};

ScriptExecutor::ScriptExecutor(Corvanta::Services::Need<IPrePostScripts> scripting, int limitMs)
    : m_scripting(std::move(scripting)), m_relay(std::make_shared<Relay>()), m_limitMs(limitMs)
{
    m_relay->executor = this;
    if (!m_scripting.get())
        VRLOG_ERROR("Failed to fetch scripting worker. Scripts won't be executed");
}

ScriptExecutor::~ScriptExecutor()
{
    std::lock_guard<std::mutex> lock(m_relay->mutex);
    m_relay->executor = nullptr;
}

QJsonObject ScriptExecutor::buildJob(const QString& name, const QJsonArray& scripts)
{
    bool ok = false;
    const qint64 nodeId =
        Settings::instance()->get(SettingsType::Agent, QStringLiteral("NodeId")).toString().toLongLong(&ok);
    const QJsonValue now = Utils::dateTimeToJson(Utils::currentDateTimeUtc(), false, true);
    const QString sourceUid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    LocalizedMessage message;
    message.key = "agent_cond_actions";
    message.addParam("action_names", name.toStdString());
    QJsonObject data;
    writeLocalizedMessage(message, data);
    return QJsonObject{
        {QStringLiteral("jobUid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("nodeId"), ok ? nodeId : 0},
        {QStringLiteral("jobType"), QStringLiteral("ACTIONSET")},
        {QStringLiteral("jobStatus"), QStringLiteral("START_REQUESTED")},
        {QStringLiteral("createTime"), now},
        {QStringLiteral("updateTime"), now},
        {QStringLiteral("appUserId"), 0},
        {QStringLiteral("sourceUid"), sourceUid},
        {QStringLiteral("message"), QStringLiteral("Condition actions: %1").arg(name)},
        {QStringLiteral("data"), data},
        {QStringLiteral("content"), QJsonObject{{QStringLiteral("actionsetScheduleUid"), sourceUid},
                                                {QStringLiteral("actions"), QJsonArray()},
                                                {QStringLiteral("scripts"), scripts}}},
    };
}

bool ScriptExecutor::addQueuedPrePostScriptJob(const QString& name, const QJsonArray& scripts, bool& succeeded,
                                               bool& blockedByMaintenanceMode)
{
    const std::shared_ptr<IPrePostScripts> worker = m_scripting.get();
    if (!worker) {
        VRLOG_ERROR("Failed to fetch scripting worker. Script won't be executed");
        return false;
    }
    // One wait at a time: a second caller (from inside the nested loop)
    // would otherwise take over the first one's report.
    if (m_waiting) {
        VRLOG_ERROR("Script executor is busy with {}; {} is not run", m_jobUid.toStdString(), name.toStdString());
        return false;
    }
    const QJsonObject job = buildJob(name, scripts);
    m_jobUid = job.value(QStringLiteral("jobUid")).toString();
    m_succeeded = false;
    m_reported = false;
    m_waiting = true;
    // The report comes in the scripting worker's thread; it is queued into
    // this executor's thread (and dropped when the executor is gone).
    const std::shared_ptr<Relay> relay = m_relay;
    const QString jobUid = m_jobUid;
    worker->runPrePostScriptJob(jobUid, job, [relay, jobUid](bool ok, bool blocked) {
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (ScriptExecutor* executor = relay->executor)
            QMetaObject::invokeMethod(
                executor, [executor, ok, blocked, jobUid] { executor->ScriptFinished(ok, blocked, jobUid); },
                Qt::QueuedConnection);
    });
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    connect(&limit, &QTimer::timeout, &m_loop, [this, &timedOut] {
        timedOut = true;
        m_loop.exit(1);
    });
    limit.start(m_limitMs);
    m_loop.exec();
    m_waiting = false;
    if (!m_reported) {
        // Neither a report nor the limit ended the wait: this thread's loops
        // were told to end (the agent stops). That is no time-out of the
        // scripts.
        if (timedOut)
            VRLOG_ERROR("Scripts {} did not end within {} ms", name.toStdString(), m_limitMs);
        else
            VRLOG_INFO("The agent stops: the wait for scripts {} ends before they did", name.toStdString());
        return false;
    }
    succeeded = m_succeeded;
    blockedByMaintenanceMode = m_blockedByMaintenanceMode;
    return true;
}

void ScriptExecutor::ScriptFinished(bool succeeded, bool blocked_by_mm, QString jobUid)
{
    if (!m_waiting || jobUid != m_jobUid)
        return; // another job's report
    m_succeeded = succeeded;
    m_blockedByMaintenanceMode = blocked_by_mm;
    m_reported = true;
    m_loop.exit(0);
}
