#include "qt-svclib/policy/conditions/compoundconditions/compoundconditionevaluator.h"

#include "agentlib/policy/conditions/PolicySettings.h"
#include "logging/vr_log.h"
#include "qt-svclib/policy/conditions/compoundconditions/subcondition_checks.h"
#include "qt-svclib/policy/conditions/program_state_condition_handler.h"

#include <array>

namespace Corvanta::Conditions {

namespace {

using AgentLib::sameTypeUid;

constexpr std::array<const char*, 6> kStateChangeUids = {
    "43149a01-8f9f-4ffe-a652-12328002ef15", "13025ce9-4fc4-4fb7-a1c3-bfd0aac19068",
    "9b62b476-38d0-45d5-8572-55a31091b392", "44ee32f7-403a-4583-a821-6ab0c9453cdd",
    "347443f1-c019-423c-8ab0-2f8ece3908d6", "69a87e2e-9115-4a83-bad2-3d10cbd03dee"};

bool isStateChangeType(const std::string& uid)
{
    for (const char* t : kStateChangeUids) {
        if (sameTypeUid(uid, t))
            return true;
    }
    return false;
}

std::shared_ptr<AgentLib::Condition> unowned(const AgentLib::Condition& condition)
{
    return std::shared_ptr<AgentLib::Condition>(std::shared_ptr<AgentLib::Condition>(),
                                                const_cast<AgentLib::Condition*>(&condition));
}

} // namespace

ConditionEvaluationResult PolicySettings::evaluateCondition(const AgentLib::Condition& condition,
                                                            CompoundEvaluationContext& context)
{
    const std::string& uid = condition.m_data.conditionUid;
    if (sameTypeUid(uid, "6bdd6bc5-64fc-4058-9aeb-46ebd1efbf3d")) {
        if (!condition.m_ScriptResultCondition)
            return {};
        return ScriptResultConditionEvaluator::evaluate(context.host, *condition.m_ScriptResultCondition, condition,
                                                        &context.scripts);
    }
    if (sameTypeUid(uid, "36bcfc38-519d-4efb-9995-35cf4848f268"))
        return condition.m_CustomFieldsCondition
                   ? CustomFieldsConditionEvaluator::evaluate(context.customFields, *condition.m_CustomFieldsCondition)
                   : ConditionEvaluationResult{};
    if (sameTypeUid(uid, "2633d2a1-49c5-4a82-bfce-30d626bf9bb3"))
        return condition.m_CompoundCondition ? CompoundConditionEvaluator::evaluate(*condition.m_CompoundCondition, context)
                                             : ConditionEvaluationResult{};
    if (sameTypeUid(uid, "e3745938-a9c2-472c-a5a5-afa229624120"))
        return condition.m_SoftwareInstalledCondition
                   ? SoftwareInstalledConditionEvaluator::evaluate(context.monitoring,
                                                                   *condition.m_SoftwareInstalledCondition)
                   : ConditionEvaluationResult{};
    if (sameTypeUid(uid, "f72bb51f-c5b3-4046-81bf-bd1f37acacfd"))
        return condition.m_OperatingSystemCondition
                   ? OperatingSystemConditionEvaluator::evaluate(context.monitoring, *condition.m_OperatingSystemCondition)
                   : ConditionEvaluationResult{};
    if (sameTypeUid(uid, "196d0451-fb97-4e35-82c2-d6bbe57b4acf"))
        return condition.m_DeviceRoleCondition ? DeviceRoleConditionEvaluator::evaluate(*condition.m_DeviceRoleCondition)
                                               : ConditionEvaluationResult{};
    if (sameTypeUid(uid, "2350e380-bd35-4bd5-932f-47d1d7c86251"))
        return condition.m_FileFolderCondition ? context.files.evaluate(*condition.m_FileFolderCondition)
                                               : ConditionEvaluationResult{};
    if (isStateChangeType(uid)) {
        const AgentLib::StateChangeCondition* change = GetStateChangeCondition(condition);
        if (!change)
            return {};
        return StateChangeConditionEvaluator::evaluate(context.host, *change, unowned(condition));
    }
    VRLOG_ERROR("Unknown condition {}", uid);
    return {};
}

ConditionEvaluationResult CompoundConditionEvaluator::evaluate(const AgentLib::CompoundCondition& compound,
                                                               CompoundEvaluationContext& context)
{
    ConditionEvaluationResult result;
    const AgentLib::ConditionData& data = compound.data;
    const std::string name = conditionDisplayName(data);
    const bool all = data.matchAll();
    VRLOG_INFO("Evaluating Compound Condition Name: {} Uid: {}", name, data.configUid());

    std::vector<std::shared_ptr<AgentLib::Condition>> stateChecks;
    std::vector<std::shared_ptr<AgentLib::Condition>> others;
    for (const auto& sub : data.conditions) {
        if (!sub)
            continue;
        AgentLib::StateChangeCondition* change =
            isStateChangeType(sub->m_data.conditionUid) ? GetStateChangeCondition(*sub) : nullptr;
        if (change) {
            change->evaluationTime = compound.evaluationTime;
            stateChecks.push_back(sub);
        } else {
            others.push_back(sub);
        }
    }

    bool decided = false;
    for (const auto& sub : stateChecks) {
        const ConditionEvaluationResult subResult = PolicySettings::evaluateCondition(*sub, context);
        VRLOG_INFO("Evaluation Result For Condition Name: {} : {}", conditionDisplayName(sub->m_data),
                   subResult.matched);
        if (!decided) {
            result.matched = subResult.matched;
            decided = all ? !result.matched : result.matched;
        }
    }
    if (!decided) {
        for (const auto& sub : others) {
            ConditionEvaluationResult subResult = PolicySettings::evaluateCondition(*sub, context);
            VRLOG_INFO("Evaluation Result For Condition Name: {} Uid: {} : {}", conditionDisplayName(sub->m_data),
                       sub->m_data.configUid(), subResult.matched);
            if (subResult.matched) {
                result.scriptOutputs.insert(result.scriptOutputs.end(), subResult.scriptOutputs.begin(),
                                            subResult.scriptOutputs.end());
                result.matched = true;
                if (!all)
                    break;
            } else {
                result.matched = false;
                if (all)
                    break;
            }
        }
    }
    if (result.matched) {
        result.conditionName = name;
        result.localizedMessage.key = "agent_compound_condition_matched";
        result.localizedMessage.addParam("conditionName", name);
        result.message = "Compound condition was matched: " + name;
    }
    VRLOG_INFO("Evaluation Result For Compound Condition Name: {} Uid: {} : {}", name, data.configUid(),
               result.matched);
    return result;
}

} // namespace Corvanta::Conditions
