#pragma once
// What the process and daemon handlers share: the optional duration of a
// condition (the state must hold for some minutes before it counts), kept as
// pending records; the skeleton of the triggered job; the rebuilding of a
// record from a server job; and the lookup of the state-change parameters.

#include "qt-svclib/policy/conditions/condition_handler.h"

#include <utility>

namespace Corvanta::AgentLib {
struct StateChangeCondition;
}

namespace Corvanta::Conditions {

// A program: its name (UTF-8) and process id (0 for none).
using Program = std::pair<std::string, int>;

// The condition's state-change parameters (type UID compared without regard
// to case); null when it has none.
AgentLib::StateChangeCondition* GetStateChangeCondition(const AgentLib::Condition& condition);

class ProgramStateConditionHandler : public ConditionHandler {
public:
    ConditionMetPtr RestoreConditionMetFromJob(const QJsonObject& job, const ConditionPtr& condition) override;
    void NotifyConditionEvaluationTickEnded(time_point tickTime) override;

    // The only way the handlers add a record to the worker's list.
    void CheckDurationAndAddConditionMet(ConditionMetList& conditionsMet, time_point now,
                                         const ConditionPtr& condition, const Program& program);
    void RemoveDurationConditionMet(const ConditionPtr& condition, const std::string& programName);
    QJsonObject CreateTriggeredJob(time_point now, const ConditionPtr& condition, const ConditionMetPtr& met);

    const ConditionMetList& pending() const { return durationConditionsMet; }

protected:
    ConditionMetList durationConditionsMet;
};

} // namespace Corvanta::Conditions
