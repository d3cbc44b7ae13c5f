#pragma once
// The scripting worker's script cache ("WORKER_SCR"), shared with the
// alerting worker's condition script pools, which fetch their scripts
// through it.

#include <memory>

namespace Corvanta::AgentLib::Scripting {
class ScriptingLibManager;
}

class IScriptLibrary {
public:
    virtual ~IScriptLibrary() = default;
    // Empty until the scripting worker has started (its afterStart makes it).
    virtual std::shared_ptr<Corvanta::AgentLib::Scripting::ScriptingLibManager> scriptLib() const = 0;
};
