#include "agentlib/scripting/action.h"

#include "agent-common/agent_env_variables.h"
#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/job_states.h"
#include "agent-common/job_vocabulary.h"
#include "agent-common/json_numbers.h"
#include "logging/vr_log.h"

namespace Corvanta::AgentLib::Scripting {

namespace {
std::string textOr(const nlohmann::json& json, const char* key, const std::string& fallback = std::string())
{
    const auto it = json.find(key);
    return it == json.end() ? fallback : it->get<std::string>();
}
} // namespace

Action::Action(const nlohmann::json& json, int kind) : secureChainToken(CommonUtils::randomGuid())
{
    if (kind == CONDITION_ACTION) {
        type = "CONDITION_ACTION";
        isConditionAction = true;
    }
    // at() and find() refuse a value that is not an object.
    const std::string candidate = json.contains("actionUid") ? json.at("actionUid").get<std::string>() : "";
    if (!json.is_object())
        (void)json.at("actionUid");

    if (!candidate.empty() && json.contains("actionParams") && !json.at("actionParams").is_null()) {
        actionUid = candidate;
        name = textOr(json, "actionName");
        readParameters(json, "actionParams", parameterValues, parameterIndex, &objectParameters);
        return;
    }
    if (!json.contains("scriptId"))
        return;

    const nlohmann::json& idValue = json.at("scriptId");
    const std::string id =
        idValue.is_number() ? std::to_string(Common::jsonInteger<std::int32_t>(idValue)) : idValue.get<std::string>();
    readParameters(json, "parameters", parameterValues, parameterIndex, &objectParameters);

    if (!isUsableScriptId(id)) {
        // Paths and addresses are built from the identity: anything but
        // digits or a GUID leaves the action without one.
        VRLOG_ERROR("Action refers to script \"{}\", which is not a script identifier; the action cannot run.", id);
    } else if (CommonUtils::isGuid(id.c_str())) {
        script.scriptId.clear();
        script.scriptUid = id;
    } else {
        script.scriptId = id;
        script.scriptUid = NO_SCRIPT_UID;
    }
    script.code.clear();
    script.name = textOr(json, "scriptName");
    script.scriptParam = parameter("scriptParam");
    script.language = textOr(json, "language");
    script.version = json.contains("version") ? Common::jsonInteger<std::int32_t>(json.at("version")) : 0;
    script.variables = Script::parseVariables(json);
    addTokenVariable();
    name = script.name;
}

Action::Action(const Action& parent, const std::string& helperName, const Script& helperScript)
    : name(helperName), script(helperScript), secureChainToken(parent.secureChainToken)
{
    addTokenVariable();
}

const std::string& Action::parameter(const std::string& key) const
{
    const auto it = parameterIndex.find(key);
    if (it == parameterIndex.end() || it->second >= parameterValues.size())
        return Common::EmptyText;
    return parameterValues[it->second];
}

bool Action::overwriteParameter(const std::string& key, const std::string& value)
{
    const auto it = parameterIndex.find(key);
    if (it == parameterIndex.end() || it->second >= parameterValues.size()) {
        VRLOG_WARN("Failed to overwrite Action parameter: could not find parameter named '{}'.", key);
        return false;
    }
    parameterValues[it->second] = value;
    return true;
}

const std::string& Action::uid() const
{
    return hasScript() || actionUid.empty() ? script.scriptUid : actionUid;
}

void Action::setScript(const Script& fetched)
{
    const std::string keptParam = script.scriptParam;
    ScriptVariables keptVariables = script.variables;
    // The token is added to every action; on its own it is not a set of
    // variables that should hide the payload's.
    keptVariables.erase(CommonUtils::widen(SECURE_CHAIN_TOKEN_VARIABLE));
    script = fetched;
    if (!keptParam.empty())
        script.setScriptParam(keptParam);
    if (!keptVariables.empty())
        script.variables = keptVariables;
    if (name.empty())
        name = script.name;
    addTokenVariable();
}

void Action::addTokenVariable()
{
    script.addVariable(CommonUtils::widen(SECURE_CHAIN_TOKEN_VARIABLE), CommonUtils::widen(secureChainToken), false);
}

void Action::forEachScriptVariable(const std::function<void(const std::wstring&, const std::wstring&)>& visit) const
{
    if (!hasScript())
        return;
    for (const auto& [varName, variable] : script.variables)
        visit(varName, variable.value);
}

std::string Action::scriptVariablesText() const
{
    return hasScript() ? script.variablesText(256, std::string(",")) : std::string();
}

std::wstring Action::scriptVariablesTextW() const
{
    return hasScript() ? script.variablesText(256, std::wstring(L",")) : std::wstring();
}

void Action::exportScriptVariables(bool set) const
{
    if (!hasScript())
        return;
    for (const auto& [varName, variable] : script.variables)
        getAgentEnvVariables()->set(varName, set ? variable.value : std::wstring());
}

bool Action::isSafeCommandLine(const std::string& text) { return Common::hasNoUnsafeCharacters(text); }
bool Action::isSafeCommandLine(const std::wstring& text) { return Common::hasNoUnsafeCharacters(text); }

} // namespace Corvanta::AgentLib::Scripting
