#include "agentlib/scripting/actionset_schedule.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/job_vocabulary.h"
#include "agent-common/json_document.h"
#include "agent-common/json_numbers.h"
#include "agentlib/serialize/serialize_schedule.h"

#include <stdexcept>
#include <string>

namespace Corvanta::AgentLib::Scripting {

ActionSetSchedule::ActionSetSchedule(const std::string& setUid, const nlohmann::json& document,
                                     const std::string& setKind, bool belongsToCondition,
                                     const std::string& defaultName)
    : uid(setUid), name(document.value("actionsetScheduleName", defaultName)), kind(setKind)
{
    if (const auto it = document.find("enabled"); it != document.end())
        enabled = it->is_boolean() ? it->get<bool>() : it->get<std::string>() == "true";
    if (belongsToCondition)
        kind = Common::JobTypeConditionActionSet;
    if (const auto it = document.find("schedule"); it != document.end() && !it->is_null() && !it->is_string())
        Common::Serialize::serialize_from<nlohmann::json, Policy::Schedule>(*it, schedule);
    // The actions are listed as "scripts" or as "actions" (a null one is not
    // given). One that is given but is not a list is a set that cannot be
    // read: run as an empty set it would end in success with nothing run.
    auto list = document.end();
    for (const char* key : {"scripts", "actions"}) {
        const auto it = document.find(key);
        if (it == document.end() || it->is_null())
            continue;
        if (!it->is_array())
            throw std::invalid_argument(std::string("its \"") + key + "\" member is not a list");
        if (list == document.end())
            list = it;
    }
    if (list != document.end()) {
        for (const auto& element : *list)
            actions.emplace_back(element, belongsToCondition ? CONDITION_ACTION : ACTION);
    }
    if (const auto it = document.find("scheduledTaskId"); it != document.end() && it->is_number())
        scheduledTaskId = Common::jsonInteger<std::int64_t>(*it);
}

ActionSetSchedule ActionSetSchedule::fromJob(const nlohmann::json& job)
{
    std::string contentText = "{}";
    if (job.is_object()) {
        if (const auto it = job.find("content"); it != job.end()) {
            // Server jobs carry the content as an object; the job record's
            // own JSON carries it as JSON text.
            if (it->is_object() && !it->empty())
                contentText = it->dump();
            else if (it->is_string() && !it->get<std::string>().empty())
                contentText = it->get<std::string>();
        }
    }
    std::string kind;
    if (job.is_object()) {
        if (const auto it = job.find("jobType"); it != job.end() && it->is_string())
            kind = it->get<std::string>();
    }
    const bool belongsToCondition = kind == Common::JobTypeConditionActionSet;
    return ActionSetSchedule(CommonUtils::randomGuid(), Corvanta::Common::parseJson(contentText), kind, belongsToCondition,
                             std::string());
}

} // namespace Corvanta::AgentLib::Scripting
