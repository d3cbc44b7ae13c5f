#pragma once
// The pre- and post-update scripts of a patch policy, run as one action-set
// job by the scripting worker ("WORKER_SCR") for the OS patch worker.

#include <QJsonObject>
#include <QString>

#include <functional>

class IPrePostScripts {
public:
    // Called once, in the scripting worker's thread, when the job has left
    // the worker's list: whether every action succeeded, and whether a
    // maintenance window held the job back.
    using Finished = std::function<void(bool succeeded, bool blockedByMaintenance)>;

    virtual ~IPrePostScripts() = default;
    // Queues the job (any thread); a job queued while another pre- or
    // post-script job waits replaces that one's report.
    virtual void runPrePostScriptJob(const QString& jobUid, QJsonObject job, Finished finished) = 0;
};
