#pragma once
// What the compound-condition checks need from the alerting worker: the
// state check of the condition handler registered for a type, and the pool
// that runs the scripts of script sub-conditions. The alerting worker
// implements it and is found under "WORKER_ALR"; without it every check
// that needs it is "not matched".

#include "agent-common/translations/localized_message.h"

#include <memory>
#include <string>
#include <vector>

namespace Corvanta::AgentLib {
class Condition;
}

namespace Corvanta::Alerting {
// One triggered script result as the alerting worker reports it.
struct ConditionOutput {
    std::string configUid;
    std::string conditionUid; // the worker's second identifier, passed on unchanged
    std::string message;
    LocalizedMessage localizedMessage; // "output_message" carries the script's output
};
} // namespace Corvanta::Alerting

class IConditionEvaluationHost {
public:
    using ConditionPtr = std::shared_ptr<Corvanta::AgentLib::Condition>;

    virtual ~IConditionEvaluationHost() = default;

    // The registered handler's CheckStateExists; false without a handler.
    virtual bool checkStateExists(const ConditionPtr& condition) = 0;
    // The script sub-conditions' pool.
    virtual void AddCompoundConditionScriptsToRunner(const std::vector<ConditionPtr>& conditions) = 0;
    virtual bool isCompoundScriptDone(const std::string& configUid) = 0;
    virtual bool isCompoundScriptStarted(const std::string& configUid) = 0;
    virtual void CheckCompoundConditionScriptResults(std::vector<Corvanta::Alerting::ConditionOutput>& outputs,
                                                     const std::string& configUid) = 0;
    virtual void RemoveCompoundConditionScriptsFromRunner(const std::vector<ConditionPtr>& conditions) = 0;
};
