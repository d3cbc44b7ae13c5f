// The script action of a script-result condition and the rules applied to
// the result of one run.

#include "agentlib/core/action_output.h"
#include "agent-common/json_document.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/scripting/action.h"
#include "logging/vr_log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>

namespace Corvanta::AgentLib {

namespace {

// Joins the string elements of an array or object with one blank; other
// elements are skipped.
std::string joinStrings(const nlohmann::json& list)
{
    std::string joined;
    for (const auto& element : list) {
        if (!element.is_string())
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += element.get<std::string>();
    }
    return joined;
}

} // namespace

std::shared_ptr<Scripting::Action> ScriptResultCondition::buildAction(const Condition& condition)
{
    if (!condition.m_ScriptResultCondition || !condition.m_ScriptResultCondition->info)
        throw std::runtime_error("AsyncConditionScripts::condition_status needs parameters of SCRIPT_STATUS_CONDITION");
    const ConditionInfo& info = *condition.m_ScriptResultCondition->info;

    nlohmann::json json = nlohmann::json::object();
    json["scriptId"] = info.scriptId;
    json["parameters"] = {{"runAs", "system"}};
    if (!info.custom.empty()) {
        json["parameters"]["scriptParam"] = info.custom;
    } else if (!info.preset.empty()) {
        json["parameters"]["scriptParam"] = info.preset;
    } else if (!info.parameters.empty()) {
        const nlohmann::json parameters = Corvanta::Common::parseJson(info.parameters);
        if (parameters.contains("scriptParam")) {
            const nlohmann::json& param = parameters.at("scriptParam");
            if (param.is_string())
                json["parameters"]["scriptParam"] = param;
            else if (param.is_array() || param.is_object())
                json["parameters"]["scriptParam"] = joinStrings(param);
        }
        if (parameters.contains("runAs"))
            json["parameters"]["runAs"] = parameters.at("runAs");
    }
    if (!info.scriptVariables.empty()) {
        const nlohmann::json variables = Corvanta::Common::parseJson(info.scriptVariables);
        if (!variables.is_object())
            (void)variables.at("scriptVariables"); // the library's type error
        if (variables.contains("scriptVariables")) {
            const nlohmann::json& list = variables.at("scriptVariables");
            if (list.is_array()) {
                nlohmann::json& target = json["scriptVariables"];
                target = nlohmann::json::array();
                for (const auto& element : list)
                    target.push_back(element);
            } else if (list.is_object() && list.contains("calculatedName")) {
                // One variable given as an object: the action reader takes
                // the elements of a list, so it goes in as a list of one.
                json["scriptVariables"] = nlohmann::json::array({list});
            } else {
                json["scriptVariables"] = list;
            }
        }
    }
    return std::make_shared<Scripting::Action>(json, Scripting::CONDITION_ACTION);
}

namespace {

// One process-wide record of the output reading limits; each match works on
// a copy, since the reader stores the detected encoding in it.
const Common::TextMatch::StreamControlData& streamControl()
{
    static const Common::TextMatch::StreamControlData control = [] {
        Common::TextMatch::StreamControlData c;
        c.chunkSize = 5000000;
        c.waitSeconds = 15;
        c.pollIntervalMs = 100;
        return c;
    }();
    return control;
}

} // namespace

int ScriptResultCondition::matches(const ConditionInfo& info, const Core::ActionOutput& output, std::string& fragment)
{
    if (!output.completedWithSuccess()) {
        VRLOG_DEBUG("actionOutput is not completed or completed without success");
        return 2;
    }
    if (info.notificationErrorCode.qualifies(output.exitCode)) {
        fragment = fmt::format("result code {} match error notification {} {}", output.exitCode,
                               info.notificationErrorCode.code, info.notificationErrorCode.condition);
        return 0;
    }
    if (!info.resultCode.qualifies(output.exitCode)) {
        VRLOG_DEBUG("exit code is not qualified");
        return 2;
    }
    Common::TextMatch::StreamControlData control = streamControl();
    // The reader fills a whole window before it looks at it: an output that
    // is smaller than the window gets a window of its own size, which reads
    // the same text without touching megabytes per run and thread.
    struct stat st;
    if (::stat(output.outputFileName.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) < control.chunkSize)
        control.chunkSize = std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 4096);
    if (info.outputMatch.match_regular_file(output.outputFileName, control, fragment)) {
        VRLOG_DEBUG("matched");
        return 1;
    }
    VRLOG_DEBUG("output content is not qualified");
    return 2;
}

} // namespace Corvanta::AgentLib
