#include "qt-svclib/policy/conditions/compoundconditions/script_result_condition_evaluator.h"

#include "agentlib/policy/conditions/PolicySettings.h"
#include "qt-svclib/policy/conditions/compoundconditions/i_condition_evaluation_host.h"

#include <algorithm>
#include <chrono>

namespace Corvanta::Conditions {

std::string ScriptResultConditionEvaluator::cutOutput(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // A continuation byte (10xxxxxx) is inside a character: step back to its start.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "...";
}

ConditionEvaluationResult ScriptResultConditionEvaluator::evaluate(IConditionEvaluationHost* host,
                                                                   const AgentLib::ScriptResultCondition& scriptCondition,
                                                                   const AgentLib::Condition& condition,
                                                                   ScriptWaitBudget* budget)
{
    ConditionEvaluationResult result;
    if (!host)
        return result;
    const std::string& key = condition.m_data.configUid();
    const std::vector<IConditionEvaluationHost::ConditionPtr> list{std::make_shared<AgentLib::Condition>(condition)};
    host->AddCompoundConditionScriptsToRunner(list);

    auto& clock = Common::Clock::instance();
    const auto start = clock.steadyNow();
    auto end = start + std::chrono::seconds(OVERALL_LIMIT_S);
    if (budget) {
        if (!budget->end)
            budget->end = end;
        end = std::min(end, *budget->end);
    }
    std::vector<Alerting::ConditionOutput> outputs;
    for (;;) {
        if (host->isCompoundScriptDone(key))
            break;
        const auto now = clock.steadyNow();
        if (!host->isCompoundScriptStarted(key) && now - start > std::chrono::seconds(FIRST_RUN_LIMIT_S))
            break;
        if (now >= end)
            break;
        host->CheckCompoundConditionScriptResults(outputs, key);
        clock.sleepFor(std::chrono::seconds(POLL_S));
    }
    host->CheckCompoundConditionScriptResults(outputs, key);

    const std::string scriptName = scriptCondition.info ? scriptCondition.info->scriptName : std::string();
    for (const Alerting::ConditionOutput& output : outputs) {
        if (output.configUid != key)
            continue;
        result.localizedMessage = output.localizedMessage;
        result.message = output.message;
        result.matched = true;
        if (!scriptCondition.includeScriptOutput)
            continue;
        std::string text;
        for (const auto& [name, value] : output.localizedMessage.params) {
            if (name == "output_message") {
                text = value;
                break;
            }
        }
        if (text.empty())
            text = "No script output detected for \"" + scriptName + "\"";
        result.scriptOutputs.push_back(std::make_shared<const ScriptResultConditionOutput>(
            output.configUid, output.conditionUid, scriptName, cutOutput(text, OUTPUT_LIMIT)));
    }
    host->RemoveCompoundConditionScriptsFromRunner(list);
    return result;
}

} // namespace Corvanta::Conditions
