#pragma once
// What other workers use of the scripting worker ("WORKER_SCR"): queueing a
// job built on the device and asking whether a job has completed. The
// scripting worker implements it; callers find it through the worker manager
// (get<IScriptingJobs>) and treat an absent worker as a normal answer.

#include <QJsonObject>
#include <QString>

class IScriptingJobs {
public:
    virtual ~IScriptingJobs() = default;
    // Queues one job object (an element of a {"jobs": [...]} document).
    virtual void addQueuedJob(QJsonObject job) = 0;
    // True once for each completed job: the answer removes it from the list.
    virtual bool isJobCompleted(const QString& jobUid) = 0;
};
