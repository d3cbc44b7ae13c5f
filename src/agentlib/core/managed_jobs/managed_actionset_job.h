#pragma once
// A managed job that runs an action set. Its content is the progress
// document of the run: "actionOutputs" (each executed action's output by its
// index) and "actionStatus" (the action stored last); other members stay as
// they came. Each stored output is reported to the server as a job entry of
// its own.

#include "agentlib/core/action_output.h"
#include "agentlib/core/managed_jobs/managed_job.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>

namespace Corvanta::AgentLib::Scripting {
class ActionSetSchedule;
}

namespace Corvanta::AgentLib::Core {

class ManagedActionSetJob : public ManagedJob {
public:
    ManagedActionSetJob() = default;

    std::string jobType() const override;
    nlohmann::ordered_json toServerJson() const override;

    // The content parsed; nothing when empty or not JSON.
    std::optional<nlohmann::ordered_json> parsedContent() const;
    // The index in "actionStatus"."currActionIndex"; -1 when there is none
    // or it is not a number (logged).
    std::int32_t currentActionIndex() const;
    // Stores the output (its job uid set to this job's) under the index, in
    // the content and in the map. Content that is not JSON is logged and
    // left alone.
    void setActionOutput(std::int32_t index, ActionOutput& output);
    // Rebuilds the map from the content. Throws std::invalid_argument or
    // std::out_of_range for an index that is not a 32-bit number.
    void loadActionOutputs();
    Scripting::ActionSetSchedule toActionSetSchedule() const;

    static std::shared_ptr<ManagedActionSetJob> createFromSqlRow(const soci::row& row);
    static std::shared_ptr<ManagedActionSetJob> createFromJson(const nlohmann::json& value);

    std::map<std::int32_t, ActionOutput> actionOutputs;
};

} // namespace Corvanta::AgentLib::Core
