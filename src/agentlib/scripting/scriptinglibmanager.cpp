#include "agentlib/scripting/scriptinglibmanager.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/json_document.h"
#include "agent-common/private_files.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>

namespace Corvanta::AgentLib::Scripting {

namespace {
constexpr char kResourcePrefix[] = "agent/scripting/scripts/";

// A script document as the server's answers are read: within the answer
// bound, refused before any of it is read when larger (the download that
// stored it is bounded only as a package is).
nlohmann::json parseFile(const std::string& path) { return Corvanta::Common::parseJsonFile(path); }
} // namespace

ScriptingLibManager::ScriptingLibManager(std::string dir,
                                         std::shared_ptr<Common::Interfaces::IInternetAccess> access)
    : cacheDir(std::move(dir)), internetAccess(std::move(access))
{
}

std::shared_ptr<std::mutex> ScriptingLibManager::lockFor(const std::string& scriptId)
{
    std::lock_guard<std::mutex> guard(locksMutex);
    // Drop entries nobody holds any more, so the map stays as small as the
    // set of scripts being fetched right now.
    for (auto it = locks.begin(); it != locks.end();)
        it = it->second.expired() ? locks.erase(it) : std::next(it);
    auto& slot = locks[scriptId];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

Script ScriptingLibManager::getScript(const std::string& scriptId, const std::string& scriptUid, int retries)
{
    Script script;
    script.scriptId = scriptId;
    script.scriptUid = scriptUid.empty() ? NO_SCRIPT_UID : scriptUid;
    script.name = "Not found";

    // The id becomes a file name and part of an address.
    if (!isUsableScriptId(scriptId)) {
        VRLOG_ERROR("Refusing to fetch script \"{}\": not a script identifier.", scriptId);
        return script;
    }
    std::string error;
    if (!Common::ensurePrivateDirectory(cacheDir, &error)) {
        VRLOG_ERROR("Script cache folder {} cannot be used: {}", cacheDir, error);
        script.storeError = error;
        return script;
    }

    const auto lock = lockFor(scriptId);
    std::lock_guard<std::mutex> guard(*lock);
    int attempt = 0;
    while (true) {
        try {
            std::string resource = kResourcePrefix + scriptId;
            const std::string path = cacheDir + "/" + scriptId;
            readCachedScript(path, script, resource);
            if (script.fetchCut)
                return cutByStop(script, scriptId);
            int status = -1;
            std::string storeError;
            bool cut = false;
            if (downloadScript(resource, scriptId, script, path, &status, &storeError, &cut)) {
                // The agent stops: no try is made now, and no answer is not
                // a script the server lacks.
                if (cut)
                    return cutByStop(script, scriptId);
                // Received but not written: no retry writes it either.
                if (!storeError.empty()) {
                    script.storeError = storeError;
                    break;
                }
                // A script the server does not have: no attempt brings it
                // (a cached copy is all there is).
                if (status == 404) {
                    script.missingOnServer = script.code.empty();
                    break;
                }
                if (++attempt > retries)
                    break;
                continue;
            }
            // The file information request of the script just read was cut.
            if (script.fetchCut)
                return cutByStop(script, scriptId);
            break;
        } catch (const std::exception&) {
            ++attempt;
            VRLOG_ERROR("Exception thrown retrieving or parsing script, retrying. {} of {}", attempt, retries);
            if (attempt > retries)
                break;
        }
    }
    return script;
}

Script& ScriptingLibManager::cutByStop(Script& script, const std::string& scriptId) const
{
    VRLOG_INFO("The agent stops: script {} is not fetched now", scriptId);
    script.fetchCut = true;
    return script;
}

Script::StopCheck ScriptingLibManager::stopCheck() const
{
    const std::shared_ptr<Common::Interfaces::IInternetAccess> access = internetAccess;
    return [access] { return access && access->agentStops(); };
}

void ScriptingLibManager::readCachedScript(const std::string& path, Script& script, std::string& resource)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    nlohmann::json payload;
    try {
        payload = parseFile(path);
    } catch (const nlohmann::json::exception& e) {
        // Otherwise every later fetch of this script would read the same
        // damaged file and fail until someone removed it.
        VRLOG_ERROR("Cached script {} is not readable ({}); fetching it again.", path, e.what());
        std::remove(path.c_str());
        return;
    }
    script.fromJson(payload, stopCheck());
    script.loadedFromFile = 1;
    resource += "?ccid=" + std::to_string(script.version);
}

bool ScriptingLibManager::downloadScript(const std::string& resource, const std::string& scriptId, Script& script,
                                         const std::string& path, int* httpCode, std::string* storeError, bool* cut)
{
    Common::Interfaces::HttpResponse response;
    const bool stored = internetAccess && internetAccess->DownloadFile(resource, cacheDir, scriptId, response, false);
    if (httpCode)
        *httpCode = response.httpCode;
    if (storeError)
        *storeError = stored ? std::string() : response.storeError;
    if (cut)
        *cut = !stored && response.agentStops;
    if (!stored) {
        VRLOG_INFO("Failed to download script due to error. Name : {} Id: {} Response: {}", script.name, scriptId,
                   response.httpCode);
        return true;
    }
    if (response.httpCode == 304)
        return false;
    VRLOG_INFO("Downloaded new script version and saving to cache. Name : {} Id: {}", script.name, scriptId);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("downloaded script file is missing: " + path);
    script.fromJson(parseFile(path), stopCheck());
    script.loadedFromFile = 1;
    return false;
}

} // namespace Corvanta::AgentLib::Scripting
