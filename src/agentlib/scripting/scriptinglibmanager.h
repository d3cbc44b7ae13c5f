#pragma once
// The local copy of every library script the agent has run. A script is
// fetched from the server only when the server holds a newer version than the
// cached one ("?ccid=<contentId>" answered 304 otherwise). One file per
// script, named by its id, in a private cache folder. Calls for the same
// script from several threads are serialised; different scripts proceed in
// parallel.

#include "agentlib/scripting/script.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}

namespace Corvanta::AgentLib::Scripting {

class ScriptingLibManager {
public:
    ScriptingLibManager(std::string cacheDir, std::shared_ptr<Common::Interfaces::IInternetAccess> internetAccess);

    // The script, from the cache and, when newer, from the server; at most
    // retries + 1 attempts. Never fails: a script that can be neither read
    // nor fetched has an empty code and the name "Not found" (and
    // missingOnServer when the server answered 404, which ends the attempts;
    // storeError when it came but could not be written, which ends them too;
    // fetchCut when the agent began to stop, during the download or the
    // file information request of an installer named by its address, which
    // ends them as well).
    // Only ids of decimal digits or GUIDs are looked up.
    Script getScript(const std::string& scriptId, const std::string& scriptUid, int retries);

    // Reads the cached payload into `script` and appends "?ccid=<version>" to
    // the resource. A cache file that is not JSON is removed (the script is
    // then fetched whole).
    void readCachedScript(const std::string& path, Script& script, std::string& resource);
    // True when the download failed (the caller retries); the HTTP status
    // (-1: none) goes to httpCode when given, the reason a received script
    // could not be written to the cache to storeError (empty otherwise), and
    // to cut whether it failed because the agent stops. Throws when the
    // downloaded file is not JSON.
    bool downloadScript(const std::string& resource, const std::string& scriptId, Script& script,
                        const std::string& path, int* httpCode = nullptr, std::string* storeError = nullptr,
                        bool* cut = nullptr);

    const std::string& directory() const { return cacheDir; }

private:
    std::shared_ptr<std::mutex> lockFor(const std::string& scriptId);
    // The access's own word on the agent's stop, for the requests a parse
    // makes besides the download.
    Script::StopCheck stopCheck() const;
    // The fetch ends without an answer: the agent stops.
    Script& cutByStop(Script& script, const std::string& scriptId) const;

    std::string cacheDir;
    std::shared_ptr<Common::Interfaces::IInternetAccess> internetAccess;
    std::mutex locksMutex;
    std::map<std::string, std::weak_ptr<std::mutex>> locks;
};

} // namespace Corvanta::AgentLib::Scripting
