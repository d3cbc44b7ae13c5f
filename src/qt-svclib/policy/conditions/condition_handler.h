#pragma once
// The evaluators of the condition families the alerting worker delegates:
// a handler decides per tick whether a condition is met, records each met
// occurrence as a ConditionMet in the worker's list and builds the condition
// jobs (triggered, reset, remediation action set). One handler serves every
// type UID it is registered under. Everything runs on the alerting worker's
// thread; nothing here takes a lock.
//
// Times are signed nanoseconds since the epoch of the system clock; jobs
// carry them in milliseconds (ns / 1000000, plus 1).

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace Corvanta::AgentLib {
class Condition;
}

namespace Corvanta::Conditions {

using time_point = std::int64_t; // nanoseconds since the epoch
using ConditionPtr = std::shared_ptr<AgentLib::Condition>;

// The millisecond form of a time in a job.
std::int64_t jobTime(time_point t);
// A time read back from a job: numbers of 10^12 and more are milliseconds,
// smaller ones seconds (fractions dropped); anything else, or a value that
// does not fit, is 0.
time_point timeFromJob(const QJsonValue& value);
// Now, from the process clock.
time_point nowNs();

struct ConditionMet {
    // Keeps its own copy of the condition as it was.
    ConditionMet(time_point createTime, const AgentLib::Condition& condition, std::wstring programName);

    // True when a reset was asked for, or when a triggered record's reset
    // threshold has passed since its updateTime.
    bool IsResetDue(time_point now) const;

    ConditionPtr condition;
    time_point createTime = 0;
    bool triggered = false;
    time_point updateTime = 0;
    std::string jobUid;
    std::wstring programName;
    bool resetRequested = false;
};

using ConditionMetPtr = std::shared_ptr<ConditionMet>;
using ConditionMetList = std::list<ConditionMetPtr>;

class ConditionHandler {
public:
    virtual ~ConditionHandler() = default;

    virtual void EvaluateMaintenanceMode() = 0;
    virtual void CheckAndGenerateMetOneIfNeeded(time_point now, const ConditionPtr& condition,
                                                ConditionMetList& conditionsMet) = 0;
    virtual bool ShouldTriggerConditionMet(const ConditionMetPtr& met) = 0;
    virtual QJsonObject GenerateJobContent(time_point now, const ConditionPtr& condition,
                                           const ConditionMetPtr& met) = 0;
    // Appends the RESET job of a record that reached a triggered job.
    virtual void CreateResetJob(time_point now, const ConditionPtr& condition, const ConditionMetPtr& met,
                                QJsonArray& jobs);
    // The first record of the condition (by configUid) whose program name
    // matches `programName` (a wildcard pattern; empty: any).
    virtual ConditionMetList::iterator FindConditionMet(ConditionMetList& list, const ConditionPtr& condition,
                                                        const std::wstring& programName);
    // The remediation job of the condition's action set; {} without actions.
    virtual QJsonObject CreateActionSetJob(time_point now, std::int32_t nodeId, const ConditionPtr& condition);
    virtual ConditionMetPtr RestoreConditionMetFromJob(const QJsonObject& job, const ConditionPtr& condition) = 0;
    virtual bool CheckStateExists(const ConditionPtr& condition) = 0;
    virtual void NotifyConditionEvaluationTickEnded(time_point tickTime) = 0;
    virtual bool IsHandledConditionType(const std::string& conditionUid) const = 0;
    virtual QString ProgramNameKey() const = 0;

    // A triggered record rebuilt from a server job; empty without a program
    // name or job members.
    ConditionMetPtr CreateConditionMetFromJob(const QJsonObject& job, const std::wstring& programName,
                                              const ConditionPtr& condition);
};

using ConditionHandlerPtr = std::shared_ptr<ConditionHandler>;

// Type UID -> handler. Keys are compared without regard to letter case, as
// the condition records themselves are.
class ConditionHandlerRegistry {
public:
    void registerConditionHandler(const std::string& typeUid, ConditionHandlerPtr handler);
    ConditionHandlerPtr findConditionHandler(const std::string& typeUid) const;
    void evaluateMaintenanceModeForAll();
    std::size_t size() const { return handlers_.size(); }

private:
    std::map<std::string, ConditionHandlerPtr> handlers_;
};

// Logs the job-status line of a job built here.
void logConditionJob(const QJsonObject& job, const char* file, int line);

} // namespace Corvanta::Conditions
