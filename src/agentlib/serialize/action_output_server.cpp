// The server's job entry of one action of a managed action-set job.

#include "agentlib/core/action_output.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/server/result_message.h"
#include "agentlib/core/awptree.h"
#include "agentlib/core/managed_jobs/managed_job.h"

#include <nlohmann/json.hpp>

namespace Corvanta::AgentLib::Core {

namespace {

constexpr std::size_t kMessageLimit = 1000;

// The first `limit` bytes, moved back so that no UTF-8 sequence is split.
std::string cutMessage(const std::string& text)
{
    if (text.size() <= kMessageLimit)
        return text;
    std::size_t end = kMessageLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "...";
}

} // namespace

LocalizedMessage ActionOutput::activityMessage(const std::string& resultText, const std::string& statusWord,
                                               const ActionOutput& output)
{
    LocalizedMessage message;
    if (!output.actionVariables.empty()) {
        message.key = "agent_script_action_result_" + statusWord;
        message.addParam("action_name", output.actionName);
        message.addParam("variables", wideToUtf8(output.actionVariables));
        message.addParam("result", resultText);
        message.addParam("output", output.outputMsg);
    } else {
        message.key = "agent_action_" + statusWord;
        message.addParam("action_name", output.actionName);
        message.addParam("result", resultText);
        message.addParam("output", output.outputMsg);
    }
    return message;
}

nlohmann::ordered_json ActionOutput::toServerJson(const ManagedJob& job) const
{
    const std::string status = stateName(*job.getState());
    const std::string statusWord = CommonUtils::toLowerCopy(status);
    const std::string source = actionName.empty() ? "Unknown action" : actionName;
    const std::string text = outputMsg.empty() ? "Action " + statusWord + ": " + source : outputMsg;

    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["jobUid"] = job.getUid();
    j["jobType"] = "ACTION";
    j["createTime"] = std::to_string(startTime != 0 ? startTime : job.getCreateTime() / 1000000000);
    j["sourceName"] = source;
    j["sourceUid"] = actionUid;
    j["sourceIdentifier"] = "";
    j["updateTime"] = std::to_string(job.getStatusUpdateTime() / 1000000000);
    j["jobResult"] = job.getResult();
    j["jobStatus"] = status;
    j["message"] = cutMessage(text);
    j["content"] = "";
    j["internal"] = job.getInternal() ? "true" : "false";
    j["resultContent"] = {{"errorMessage", ""}};
    const LocalizedMessage localized = activityMessage(job.getResult(), statusWord, *this);
    Common::ResultMessage message;
    message.code = localized.key;
    message.params = localized.params;
    nlohmann::json data = nlohmann::json::object();
    Common::ResultMessage::toJson(message, data);
    j["data"] = nlohmann::ordered_json(data);
    return j;
}

} // namespace Corvanta::AgentLib::Core
