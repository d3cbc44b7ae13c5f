#pragma once
// Runs the pre- or post-update scripts of a patch policy as one action set on
// the scripting worker (its IPrePostScripts service) and waits for the
// outcome in a local event loop of the calling thread (whose other events
// keep being handled meanwhile).

#include "qt-svclib/services/i_pre_post_scripts.h"
#include "qt-svclib/services/service_wiring.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QObject>
#include <QString>

#include <memory>

class ScriptExecutor : public QObject {
    Q_OBJECT

public:
    static constexpr int kDefaultLimitMs = 2 * 3600 * 1000;

    // Belongs to the calling thread; `scripting` is the scripting worker
    // ("WORKER_SCR"), empty when it is not created.
    explicit ScriptExecutor(Corvanta::Services::Need<IPrePostScripts> scripting, int limitMs = kDefaultLimitMs);
    ~ScriptExecutor() override;

    // Runs the scripts and waits for their end, at most the limit. True with
    // the two results set once the scripting worker reported the job; false
    // (results untouched) without a scripting worker, after the limit, when
    // the agent's stop ended the calling thread's loops (no time-out: the
    // caller asks whether the agent stops), or while another call of this
    // executor waits.
    bool addQueuedPrePostScriptJob(const QString& name, const QJsonArray& scripts, bool& succeeded,
                                   bool& blockedByMaintenanceMode);

    // The job a call sends (also for tests).
    static QJsonObject buildJob(const QString& name, const QJsonArray& scripts);

public slots:
    // The report of job `jobUid`, in this executor's thread; another job's
    // report is ignored.
    void ScriptFinished(bool succeeded, bool blocked_by_mm, QString jobUid);

private:
    // Shared with the report callbacks, so that a report arriving after this
    // executor is gone finds nobody to tell.
    struct Relay;

    Corvanta::Services::Need<IPrePostScripts> m_scripting;
    std::shared_ptr<Relay> m_relay;
    int m_limitMs;
    bool m_succeeded = false;
    bool m_blockedByMaintenanceMode = false;
    bool m_waiting = false;
    bool m_reported = false;
    QString m_jobUid;
    QEventLoop m_loop;
};
