// The written forms of the action output.

#include "agentlib/core/action_output.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/json_numbers.h"
#include "agentlib/core/awptree.h"
#include "base/clock.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace Corvanta::AgentLib::Core {

namespace {
std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(Common::Clock::instance().now().time_since_epoch())
        .count();
}

// Converters that take exactly what their member may hold and throw the
// library's type error otherwise.
std::int64_t anyNumber(const nlohmann::json& v)
{
    if (!v.is_number())
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(),
                                                 &v);
    return Common::jsonInteger<std::int64_t>(v);
}

bool flag(const nlohmann::json& v)
{
    if (!v.is_boolean())
        throw nlohmann::json::type_error::create(302, std::string("type must be boolean, but is ") + v.type_name(),
                                                 &v);
    return v.get<bool>();
}

std::string text(const nlohmann::json& v) { return v.get<std::string>(); }
} // namespace

ActionOutput::ActionOutput() : ActionOutput(nowSeconds(), std::string()) {}

ActionOutput::ActionOutput(std::int64_t now, const std::string& uid) : jobUid(uid), startTime(now), endTime(now + 5) {}

bool ActionOutput::complete(std::int64_t end, bool success, const std::string& text)
{
    status = 4;
    result = success ? 1 : 2;
    endTime = end + 5;
    outputMsg = text;
    return true;
}

nlohmann::ordered_json ActionOutput::toJson() const
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["jobUid"] = jobUid;
    j["startTime"] = startTime;
    j["endTime"] = endTime;
    j["isConditionAction"] = isConditionAction;
    j["processId"] = processId;
    j["exitCode"] = exitCode;
    j["status"] = status;
    j["result"] = result;
    j["outputMsg"] = outputMsg;
    j["actionScheduleName"] = actionScheduleName;
    j["actionName"] = actionName;
    j["actionUid"] = actionUid;
    j["actionFileName"] = actionFileName;
    j["outputFileName"] = outputFileName;
    j["actionFileName1"] = actionFileName1;
    j["deleteFilePaths"] = deleteFilePaths;
    j["sendToServer"] = sendToServer;
    j["actionVariables"] = wideToUtf8(actionVariables);
    return j;
}

ActionOutput ActionOutput::fromJson(const nlohmann::json& value, const std::string& uid)
{
    ActionOutput out;
    out.jobUid = uid;
    if (!value.is_object())
        return out;
    const auto read = [&](const char* key, auto store) {
        const auto it = value.find(key);
        if (it != value.end() && !it->is_null())
            store(*it);
    };
    read("startTime", [&](const nlohmann::json& v) { out.startTime = anyNumber(v); });
    read("endTime", [&](const nlohmann::json& v) { out.endTime = anyNumber(v); });
    read("isConditionAction", [&](const nlohmann::json& v) { out.isConditionAction = flag(v); });
    read("processId", [&](const nlohmann::json& v) {
        anyNumber(v);
        out.processId = Common::jsonInteger<std::uint64_t>(v);
    });
    read("exitCode", [&](const nlohmann::json& v) {
        out.exitCode = v.is_boolean() ? (v.get<bool>() ? 1 : 0) : static_cast<std::int32_t>(anyNumber(v));
    });
    read("status", [&](const nlohmann::json& v) { out.status = static_cast<std::int32_t>(anyNumber(v)); });
    read("result", [&](const nlohmann::json& v) { out.result = static_cast<std::int32_t>(anyNumber(v)); });
    read("outputMsg", [&](const nlohmann::json& v) { out.outputMsg = text(v); });
    read("actionScheduleName", [&](const nlohmann::json& v) { out.actionScheduleName = text(v); });
    read("actionName", [&](const nlohmann::json& v) { out.actionName = text(v); });
    read("actionUid", [&](const nlohmann::json& v) { out.actionUid = text(v); });
    read("actionFileName", [&](const nlohmann::json& v) { out.actionFileName = text(v); });
    read("outputFileName", [&](const nlohmann::json& v) { out.outputFileName = text(v); });
    read("actionFileName1", [&](const nlohmann::json& v) { out.actionFileName1 = text(v); });
    read("deleteFilePaths", [&](const nlohmann::json& v) {
        if (!v.is_array())
            throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + v.type_name(),
                                                     &v);
        out.deleteFilePaths = v.get<std::vector<std::string>>();
    });
    read("sendToServer", [&](const nlohmann::json& v) { out.sendToServer = flag(v); });
    read("actionVariables", [&](const nlohmann::json& v) { out.actionVariables = utf8ToWide(text(v)); });
    return out;
}

nlohmann::ordered_json ActionOutput::toActionStatusJson(std::int32_t currentActionIndex) const
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["currActionIndex"] = std::to_string(currentActionIndex);
    j["jobUid"] = jobUid;
    j["startTime"] = std::to_string(startTime);
    j["endTime"] = std::to_string(endTime);
    j["isConditionAction"] = isConditionAction ? "true" : "false";
    j["processId"] = std::to_string(processId);
    j["actionScheduleName"] = actionScheduleName;
    j["actionName"] = actionName;
    j["actionUid"] = actionUid;
    j["actionFileName"] = actionFileName;
    j["outputFileName"] = outputFileName;
    j["actionFileName1"] = actionFileName1;
    return j;
}

nlohmann::json ActionOutput::toContentJson() const
{
    nlohmann::json j = nlohmann::json::object();
    j["jobUid"] = jobUid;
    j["startTime"] = startTime;
    j["endTime"] = endTime;
    j["isConditionAction"] = isConditionAction;
    j["processId"] = processId;
    j["actionScheduleName"] = actionScheduleName;
    j["actionName"] = actionName;
    j["actionUid"] = actionUid;
    j["actionFileName"] = actionFileName;
    j["outputFileName"] = outputFileName;
    j["actionFileName1"] = actionFileName1;
    return j;
}

void ActionOutput::toContentPropertyTree(awptree& tree) const
{
    tree.put("jobUid", jobUid);
    tree.put("startTime", startTime);
    tree.put("endTime", endTime);
    tree.put("isConditionAction", isConditionAction);
    tree.put("processId", processId);
    tree.put("actionScheduleName", actionScheduleName);
    tree.put("actionName", actionName);
    tree.put("actionUid", actionUid);
    tree.put("actionFileName", actionFileName);
    tree.put("outputFileName", outputFileName);
    tree.put("actionFileName1", actionFileName1);
}

void ActionOutput::fromContentPropertyTree(const awptree& tree, ActionOutput& output)
{
    output.jobUid = tree.get<std::string>("jobUid");
    output.startTime = tree.get<std::int64_t>("startTime");
    output.endTime = tree.get<std::int64_t>("endTime");
    output.isConditionAction = tree.get<bool>("isConditionAction");
    output.actionName = tree.get<std::string>("actionName");
    output.actionUid = tree.get<std::string>("actionUid");
    if (const auto pid = tree.get_optional<std::uint64_t>("processId"))
        output.processId = *pid;
    for (auto [key, field] : {std::pair<const char*, std::string*>{"actionScheduleName", &output.actionScheduleName},
                              {"actionFileName", &output.actionFileName},
                              {"outputFileName", &output.outputFileName},
                              {"actionFileName1", &output.actionFileName1}}) {
        if (const auto value = tree.get_optional<std::string>(key); value && *value != "null")
            *field = *value;
    }
}

} // namespace Corvanta::AgentLib::Core
