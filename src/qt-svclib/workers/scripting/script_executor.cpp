#include "qt-svclib/workers/scripting/script_executor.h"

#include "agent-common/settings/settings.h"
#include "agent-common/translations/localized_message.h"
#include "agent-common/worker_keys.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/scripting/scripting_worker.h"

#include <QJsonObject>
#include <QTimer>
#include <QUuid>

ScriptExecutor::ScriptExecutor(std::shared_ptr<Manager> manager, int limitMs)
    : m_manager(manager), m_limitMs(limitMs)
{
    auto worker = scriptingWorker();
    if (!worker) {
        VRLOG_ERROR("Failed to fetch scripting worker. Scripts won't be executed");
        return;
    }
    m_initialized = static_cast<bool>(
        connect(worker.get(), &ScriptingWorker::ScriptFinished, this, &ScriptExecutor::ScriptFinished));
    if (!m_initialized)
        VRLOG_ERROR("Script executor failed to initialized. Scripts won't be executed");
}

ScriptExecutor::~ScriptExecutor() = default;

std::shared_ptr<ScriptingWorker> ScriptExecutor::scriptingWorker() const
{
    auto manager = m_manager.lock();
    return manager ? manager->get<ScriptingWorker>(QString::fromLatin1(Corvanta::Common::WORKER_SCR)) : nullptr;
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
    if (!m_initialized) {
        VRLOG_ERROR("Script executor is not initialized. Scripts won't be executed");
        return false;
    }
    auto worker = scriptingWorker();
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
    QMetaObject::invokeMethod(worker.get(), "addQueuedPrePostScriptJob", Qt::QueuedConnection,
                              Q_ARG(QString, m_jobUid), Q_ARG(QJsonObject, job));
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &m_loop, [this] { m_loop.exit(1); });
    limit.start(m_limitMs);
    m_loop.exec();
    m_waiting = false;
    if (!m_reported) {
        VRLOG_ERROR("Scripts {} did not end within {} ms", name.toStdString(), m_limitMs);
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
