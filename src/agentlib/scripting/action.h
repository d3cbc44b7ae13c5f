#pragma once
// One step of an action set: a built-in action the agent carries out itself
// (an action identifier and parameters) or a script action (a script of the
// server's library with its parameters, variables and run-as account).
// Every action carries its own secure chain token, handed to its scripts in
// VEMRA_SECURE_CHAIN_TOKEN so that the command-line tool can tell that a call
// comes from a script the agent started. Actions are values.

#include "agentlib/scripting/script.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Corvanta::AgentLib::Scripting {

enum ActionKind : int { ACTION = 0, CONDITION_ACTION = 2 };

inline constexpr char RUN_AS_SYSTEM[] = "system";
inline constexpr char RUN_AS_LOGGED_ON_USER[] = "loggedonuser";
inline constexpr char UNSAFE_COMMAND_CHARACTERS[] = "&|;$><`!";
inline constexpr char SECURE_CHAIN_TOKEN_VARIABLE[] = "VEMRA_SECURE_CHAIN_TOKEN";

class Action {
public:
    // From the JSON of an action set; a value of the wrong type throws the
    // JSON library's error. A "scriptId" that is neither decimal digits nor a
    // GUID gives the action no script identity (it is then not runnable).
    Action(const nlohmann::json& json, int kind);
    // A pre- or post-install action of `parent`: shares the parent's token.
    Action(const Action& parent, const std::string& name, const Script& script);
    Action(const Action&) = default;
    Action& operator=(const Action&) = default;
    virtual ~Action() = default;

    std::string name;
    std::string actionUid;
    Script script;
    std::vector<std::string> parameterValues;
    std::map<std::string, unsigned> parameterIndex;
    std::map<std::string, nlohmann::json> objectParameters;
    std::string type = "ACTION";
    bool isConditionAction = false;
    std::string secureChainToken;

    // The value of a text parameter; the shared empty text when absent.
    const std::string& parameter(const std::string& name) const;
    // Replaces an existing text parameter; false (and a warning) for an
    // unknown name. Never adds one.
    bool overwriteParameter(const std::string& name, const std::string& value);
    bool hasRunAs() const { return !parameter("runAs").empty(); }
    bool isRunAsSystem() const { return parameter("runAs") == RUN_AS_SYSTEM; }
    bool hasScript() const { return !script.scriptId.empty() && !script.scriptUid.empty(); }
    bool isBinaryRun() const { return hasScript() && script.language == "binary_run"; }
    bool isBinaryInstall() const { return hasScript() && script.language == "binary_install"; }
    bool isFileTransfer() const { return hasScript() && script.language == "file_transfer"; }
    // The script's uid for script actions, else the action identifier.
    const std::string& uid() const;

    // Takes the fetched script, keeping this action's scriptParam and
    // variables (they win over the payload's), then adds the token variable.
    void setScript(const Script& fetched);
    // Calls `visit` for every variable of the script (token included), in
    // name order, with the real values: the environment of the script's own
    // process is filled from it.
    void forEachScriptVariable(const std::function<void(const std::wstring&, const std::wstring&)>& visit) const;
    // "A = 1, B = *****" for logs (values cut at 256 characters).
    std::string scriptVariablesText() const;
    std::wstring scriptVariablesTextW() const;
    // Records (or, with `set` false, forgets) every script variable in the
    // agent's environment-variable store, which hands them to every program
    // the agent starts. The action runner does not use it: variables reach a
    // script through its own process environment only.
    void exportScriptVariables(bool set) const;

    static bool isSafeCommandLine(const std::string& text);
    static bool isSafeCommandLine(const std::wstring& text);

private:
    void addTokenVariable();
};

} // namespace Corvanta::AgentLib::Scripting
