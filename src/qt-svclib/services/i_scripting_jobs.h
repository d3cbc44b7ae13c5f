#pragma once
// What other workers use of the scripting worker ("WORKER_SCR"): queueing a
// job built on the device (the alerting worker's condition action sets, the
// tray's user automations) and asking whether such a job has completed.
// Any thread.

#include <QJsonObject>
#include <QString>

#include <functional>

class IScriptingJobs {
public:
    virtual ~IScriptingJobs() = default;
    // Queues one job object (an element of a {"jobs": [...]} document); it
    // joins the worker's jobs at the end of its next heartbeat.
    virtual void addQueuedJob(QJsonObject job) = 0;
    // Queues a job as addQueuedJob does and calls `ended` once, in the
    // scripting worker's thread, when the end of the whole job (COMPLETED or
    // CANCELLED) has been reported under the job's "jobUid" text; never when
    // the agent stops first. The job must be one the worker can read.
    virtual void addWatchedJob(QJsonObject job, std::function<void()> ended) = 0;
    // True once for each end of a job: the answer removes it from the list.
    virtual bool isJobCompleted(const QString& jobUid) = 0;
};
