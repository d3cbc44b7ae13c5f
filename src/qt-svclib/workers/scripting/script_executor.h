#pragma once
// Runs the pre- or post-update scripts of a patch policy as one action set on
// the scripting worker and waits for the outcome in a local event loop of the
// calling thread (whose other events keep being handled meanwhile).

#include <QEventLoop>
#include <QJsonArray>
#include <QObject>
#include <QString>

#include <memory>

class ScriptingWorker;
class BaseWorker;
template <typename Key, typename Worker>
class WorkerManager;

class ScriptExecutor : public QObject {
    Q_OBJECT

public:
    using Manager = WorkerManager<QString, BaseWorker>;
    static constexpr int kDefaultLimitMs = 2 * 3600 * 1000;

    // Finds the scripting worker ("WORKER_SCR") in the manager and listens
    // to its reports. Belongs to the calling thread.
    explicit ScriptExecutor(std::shared_ptr<Manager> manager, int limitMs = kDefaultLimitMs);
    ~ScriptExecutor() override;

    // Runs the scripts and waits for their end, at most the limit. True with
    // the two results set once the scripting worker reported the job; false
    // (results untouched) without a scripting worker, after the limit, or
    // while another call of this executor waits.
    bool addQueuedPrePostScriptJob(const QString& name, const QJsonArray& scripts, bool& succeeded,
                                   bool& blockedByMaintenanceMode);

    // The job a call sends (also for tests).
    static QJsonObject buildJob(const QString& name, const QJsonArray& scripts);

public slots:
    void ScriptFinished(bool succeeded, bool blocked_by_mm, QString jobUid);

private:
    std::shared_ptr<ScriptingWorker> scriptingWorker() const;

    std::weak_ptr<Manager> m_manager;
    int m_limitMs;
    bool m_initialized = false;
    bool m_succeeded = false;
    bool m_blockedByMaintenanceMode = false;
    bool m_waiting = false;
    bool m_reported = false;
    QString m_jobUid;
    QEventLoop m_loop;
};
