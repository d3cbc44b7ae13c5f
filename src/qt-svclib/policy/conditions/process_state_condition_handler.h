#pragma once
// Conditions on processes by name: started, stopped, exists, does not exist.
// The handler lists the processes with `ps` at most every 10 seconds and
// finds started and stopped ones by comparing process ids between the latest
// listing and the one before it.

#include "qt-svclib/policy/conditions/program_state_condition_handler.h"

#include <functional>
#include <list>
#include <memory>

namespace Corvanta::Common {
class StopWatch;
}

namespace Corvanta::Conditions {

using ProcessList = std::list<Program>;

class ProcessStateConditionHandler : public ProgramStateConditionHandler {
public:
    ProcessStateConditionHandler();
    ~ProcessStateConditionHandler() override;

    void EvaluateMaintenanceMode() override;
    void CheckAndGenerateMetOneIfNeeded(time_point now, const ConditionPtr& condition,
                                        ConditionMetList& conditionsMet) override;
    bool ShouldTriggerConditionMet(const ConditionMetPtr&) override { return true; }
    QJsonObject GenerateJobContent(time_point now, const ConditionPtr& condition, const ConditionMetPtr& met) override;
    bool CheckStateExists(const ConditionPtr& condition) override;
    bool IsHandledConditionType(const std::string& conditionUid) const override;
    QString ProgramNameKey() const override { return QStringLiteral("process_name"); }

    // The processes from `ps`, sorted by id; false (list untouched) when the
    // listing is not usable: ps failed to start, timed out, exited non-zero
    // or listed nothing.
    static bool GetRunningProcesses(ProcessList& processes);
    // Parses `ps -eo pid,ppid,command --no-header` output.
    static ProcessList ParseProcesses(const std::string& output, int agentPid, int psPid);

    ProcessList GetStartedProcesses(const ProcessList& current) const;
    ProcessList GetStoppedProcesses(const ProcessList& current) const;
    void CheckAndAddExistingStartedStoppedCondition(ConditionMetList& conditionsMet, time_point now,
                                                    const ConditionPtr& condition, bool& handled);

    const ProcessList& reported() const { return reportedProcesses; }

private:
    ProcessList processes();

    ProcessList currentProcesses;
    ProcessList previousProcesses;
    ProcessList reportedProcesses;
    std::function<ProcessList()> processLister;
    std::unique_ptr<Common::StopWatch> refreshWatch;
};

} // namespace Corvanta::Conditions
