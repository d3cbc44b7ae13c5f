#pragma once
// What the scripting worker hands the alerting worker ("WORKER_ALR"): a copy
// of every action-set job it has run.

class JobQt;

class IActionSetJobSink {
public:
    virtual ~IActionSetJobSink() = default;
    virtual void addFinishedActionSetJob(JobQt job) = 0;
};
