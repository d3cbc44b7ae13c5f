#pragma once
// The result record of one executed action: one step of an action set or the
// script of a policy condition. The scripting worker fills it while the
// action runs; managed action-set jobs keep it in their content, the alerting
// engine keeps a short form as the content of a condition action's job.
// The written forms are implemented with the serializers
// (agentlib/serialize/action_output_serialize.cpp).

#include "agent-common/translations/localized_message.h"
#include "agentlib/core/awptree_fwd.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Corvanta::AgentLib::Core {

class Job;
class ManagedJob;

struct ActionOutput {
    // Started now (process clock, whole seconds), no job uid.
    ActionOutput();
    ActionOutput(std::int64_t now, const std::string& jobUid);

    std::string jobUid;
    std::int64_t startTime = 0;
    std::int64_t endTime = 0;
    bool isConditionAction = false;
    std::uint64_t processId = 0;
    std::int32_t exitCode = -1;
    std::int32_t status = 0; // job status code: 4 COMPLETED
    std::int32_t result = 0; // job result code: 1 SUCCESS, 2 FAILURE
    std::string outputMsg;
    std::string actionScheduleName;
    std::string actionName;
    std::string actionUid;
    std::string actionFileName;
    std::string outputFileName;
    std::string actionFileName1;
    std::vector<std::string> deleteFilePaths;
    bool sendToServer = true;
    std::wstring actionVariables;

    // Not written in any form. The alerting engine's two handlers (called
    // with the job when the condition's remediation completes, and when the
    // job is reset).
    using JobHandler = std::shared_ptr<std::function<void(const Job&)>>;
    JobHandler remediationHandler;
    JobHandler resetHandler;
    // Clean-up steps the owner runs when it is done with the output; the
    // destructor does not run them.
    std::vector<std::function<void()>> cleanupCallbacks;
    // The localised result of a condition script.
    LocalizedMessage message;

    // COMPLETED with SUCCESS or FAILURE, ended at `end` + 5 s; returns true.
    bool complete(std::int64_t end, bool success, const std::string& text);
    bool completedWithSuccess() const { return status == 4 && result == 1; }

    // Insertion-ordered object with the 18 stored members.
    nlohmann::ordered_json toJson() const;
    // Reads what toJson writes; the job uid is the caller's. Absent or null
    // members keep the constructor's values; a member of another type throws
    // the JSON library's type error.
    static ActionOutput fromJson(const nlohmann::json& value, const std::string& jobUid);
    // The running action's entry under "actionStatus": all values texts.
    nlohmann::ordered_json toActionStatusJson(std::int32_t currentActionIndex) const;
    // The 11 members a condition action's job keeps as its content.
    nlohmann::json toContentJson() const;
    void toContentPropertyTree(awptree& tree) const;
    // Required keys missing or unconvertible throw the tree library's error.
    static void fromContentPropertyTree(const awptree& tree, ActionOutput& output);

    // The job entry of this action for the server, within its managed job.
    // A message longer than 1000 bytes is cut (at a character boundary) and
    // marked with "...".
    nlohmann::ordered_json toServerJson(const ManagedJob& job) const;
    // "agent_script_action_result_<status>" with action_name, variables,
    // result, output when the action had variables; otherwise
    // "agent_action_<status>" with action_name, result, output.
    static LocalizedMessage activityMessage(const std::string& resultText, const std::string& statusWord,
                                            const ActionOutput& output);
};

using ActionOutputPtr = std::shared_ptr<ActionOutput>;

} // namespace Corvanta::AgentLib::Core
