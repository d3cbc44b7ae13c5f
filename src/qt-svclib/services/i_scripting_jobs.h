#pragma once
// What other workers use of the scripting worker ("WORKER_SCR"): queueing a
// job built on the device (the alerting worker's condition action sets, the
// tray's user automations) and asking whether such a job has completed.
// Any thread.

#include <QJsonObject>
#include <QString>

class IScriptingJobs {
public:
    virtual ~IScriptingJobs() = default;
    // Queues one job object (an element of a {"jobs": [...]} document); it
    // joins the worker's jobs at the end of its next heartbeat.
    virtual void addQueuedJob(QJsonObject job) = 0;
    // True once for each completed job: the answer removes it from the list.
    virtual bool isJobCompleted(const QString& jobUid) = 0;
};
