// Installation and update of the patch engine: the server's component
// manifest, the component updater with the engine's component definition,
// and the debug build of internal environments.

#include "qt-svclib/patchmanagement/shared/trelm_sdk.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/json_document.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/settings/settings.h"
#include "agent-common/updates/component.h"
#include "agent-common/updates/component_definitions.h"
#include "agent-common/updates/component_updater.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common::PatchManagement {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char ComponentCode[] = "PATCH_MGMT_TRELM_LINUX";
constexpr char ManifestPath[] = "/ws/agent/patching/components/LINUX";
constexpr char EngineArchitecture[] = "amd64";

void badComponents(const std::string& error, const std::string& response)
{
    try {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "PATCHMGMT_BAD_COMPONENTS",
                            fmt::format("Failed while parsing component json. Error: {} Response: {}", error,
                                        Corvanta::Common::textExcerpt(response)));
    } catch (...) {
        VRLOG_FATAL("FIX ME! Failed to capture distress message!");
    }
}

Updates::Component toComponent(const Updates::ComponentData& data)
{
    Updates::Component record;
    record.name_ = data.code;
    record.url_ = data.url;
    record.version_ = data.version;
    record.sha256_ = data.sha256;
    record.vendor_ = data.vendor;
    record.size_in_mb_ = static_cast<std::uint32_t>(data.sizeInMb > 0 ? data.sizeInMb : 0);
    record.seconds_to_retry_download_ = static_cast<std::uint32_t>(data.secondsToRetryDownload);
    return record;
}

void logInstallOutcome(bool success, const std::string& version)
{
    if (success)
        VRLOG_INFO("Vemra Software management installed successfully. Version: {}", version);
    else
        VRLOG_INFO("Vemra Software Patch management install failed");
}

// Copies without overwriting; the target is created 0700 like the engine
// the updater installs (only root runs it).
bool copyNew(const std::string& source, const std::string& target, std::string& error)
{
    std::error_code ec;
    if (!fs::copy_file(source, target, fs::copy_options::none, ec)) {
        error = ec ? ec.message() : std::string("not copied");
        return false;
    }
    ::chmod(target.c_str(), S_IRWXU);
    return true;
}

// Internal environments may switch installation off ("3PPIgnoreInstall").
bool ignoreInstall()
{
    if (!AgentLogger::isInternal())
        return false;
    Settings* settings = Settings::instance();
    if (!settings ||
        !settings->get(SettingsType::Agent, QStringLiteral("3PPIgnoreInstall"), QStringLiteral("0")).toBool())
        return false;
    VRLOG_FATAL("Ignoring 3PP request to install patch management software.");
    return true;
}

} // namespace

std::map<std::string, Updates::ComponentData> TrelmPatchManagementSDK::DownloadDataManifests()
{
    bool readable = false;
    return downloadManifest(readable);
}

std::map<std::string, Updates::ComponentData> TrelmPatchManagementSDK::downloadManifest(bool& readable)
{
    readable = false;
    std::map<std::string, Updates::ComponentData> manifest;
    std::string response;
    if (!internetAccess_ || !internetAccess_->Get("endpoint-identity", ManifestPath, response))
        return manifest;
    VRLOG_INTERNAL(VR_SEV_INFO, "DownloadDataManifests response: {}", Corvanta::Common::textExcerpt(response));

    json document;
    try {
        document = Corvanta::Common::parseJson(response);
    } catch (const json::exception& e) {
        VRLOG_ERROR("Failed while parsing json response from [{}], response: [{}], error: {}", ManifestPath,
                    Corvanta::Common::textExcerpt(response),
                    e.what());
        badComponents(e.what(), response);
        return manifest;
    }
    readable = true;
    // Array elements, an object's member values, or one single value.
    for (const json& entry : document) {
        try {
            const json& sha256Map = entry.at("sha256Map");
            const json& urlMap = entry.at("urlMap");
            const json& code = entry.at("code");
            const json& version = entry.at("version");
            Updates::ComponentData data;
            data.code = code.get<std::string>();
            data.url = urlMap.at("url_x64").get<std::string>();
            data.version = version.get<std::string>();
            data.sha256 = sha256Map.at("sha256_x64").get<std::string>();
            manifest[data.code] = std::move(data); // a later entry replaces an earlier one
        } catch (const json::exception& e) {
            badComponents(e.what(), response);
            break;
        }
    }
    return manifest;
}

bool TrelmPatchManagementSDK::InstallEngine(bool)
{
    // Nothing is fetched when installation is switched off.
    if (ignoreInstall())
        return true;
    bool readable = false;
    const auto manifest = downloadManifest(readable);
    if (!readable) {
        // Not "up to date": nothing is known about the published engine.
        if (internetAccess_ && internetAccess_->agentStops())
            VRLOG_INFO("The agent stops: the patch engine manifest is not fetched now");
        else
            VRLOG_ERROR("Patch engine manifest could not be fetched or read; the installed engine is left as it is.");
        return false;
    }
    const auto entry = manifest.find(ComponentCode);
    const Updates::ComponentData data = entry != manifest.end() ? entry->second : Updates::ComponentData();
    return InstallEngine(data, logInstallOutcome);
}

bool TrelmPatchManagementSDK::InstallEngine(const Updates::ComponentData& data, InstallCallback callback)
{
    componentData_ = data;
    return InstallEngine(std::move(callback));
}

bool TrelmPatchManagementSDK::UpdateEngine(const std::string& url, const std::string& sha256,
                                           const std::string& version, InstallCallback callback)
{
    VRLOG_INFO("Update Engine VemraTrelm");
    Updates::ComponentData data;
    data.code = ComponentCode;
    data.url = url;
    data.version = version;
    data.sha256 = sha256;
    componentData_ = data;
    return InstallEngine(std::move(callback));
}

bool TrelmPatchManagementSDK::InstallEngine(InstallCallback callback)
{
    VRLOG_INFO("Install Engine VemraTrelm");
    if (ignoreInstall())
        return true;
    if (!componentData_) {
        VRLOG_ERROR("Component data not provided yet");
        return false;
    }
    const std::string architecture =
        architecture_ ? architecture_() : Utils::getArchitectureName().toStdString();
    if (architecture != EngineArchitecture) {
        VRLOG_ERROR("The patch engine is published for x86-64 only; this machine is {}: nothing is installed.",
                    architecture);
        if (callback)
            callback(false, componentData_->version);
        return false;
    }

    const Updates::VemraTrelmComponent component;
    const Updates::Component record = toComponent(*componentData_);
    Updates::ComponentUpdater updater(componentsDirectory(), internetAccess_, true);
    bool outcome = true;
    const auto check = updater.checkComponent(component, record);
    if (check == Updates::ComponentUpdater::Check::UpdateRequired) {
        outcome = updater.evaluateComponent({&component}, {{ComponentCode, record}});
        // A fetch cut by the agent's stop is no failed install: the next
        // start installs it.
        if (callback && (outcome || !internetAccess_ || !internetAccess_->agentStops()))
            callback(outcome, componentData_->version);
    } else if (check == Updates::ComponentUpdater::Check::Refused) {
        // No digest, no engine entry, an unusable version: nothing can be
        // installed, which is not "up to date".
        VRLOG_ERROR("Trelm component data refused (code <{}>, version <{}>); the installed engine is left as it is.",
                    record.name_, record.version_);
        outcome = false;
        if (callback)
            callback(false, componentData_->version);
    } else {
        VRLOG_INFO("Trelm detected as up to date.");
    }
    deployDebugBuild();
    return outcome;
}

bool TrelmPatchManagementSDK::IsEngineUpToDate()
{
    if (!componentData_)
        return false;
    const Updates::VemraTrelmComponent component;
    Updates::ComponentUpdater updater(componentsDirectory(), internetAccess_, true);
    return updater.checkComponent(component, toComponent(*componentData_)) ==
           Updates::ComponentUpdater::Check::UpToDate;
}

std::string TrelmPatchManagementSDK::componentsDirectory() const
{
    return componentsDirectory_.empty() ? programDataDir() + "/components" : componentsDirectory_;
}

void TrelmPatchManagementSDK::deployDebugBuild()
{
    if (!isDebugBuildConfigured())
        return;
    const std::string source = debugBuildPath();
    const std::string target = enginePath();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::instance().now().time_since_epoch());
    const std::string backup = target + "_" + std::to_string(now.count()) + ".bkp";
    VRLOG_WARN("Trelm will be substituted with debug build {} and old will be {}", source, backup);

    const bool backedUp = CommonUtils::moveFile(target, backup, 3, 250).success;
    std::string error;
    if (!(copier_ ? copier_(source, target, error) : copyNew(source, target, error))) {
        VRLOG_ERROR("Debug Trelm couldnt be deployed due to {}", error);
        // The engine must not stay missing until the next install.
        if (backedUp && !fs::exists(target))
            CommonUtils::moveFile(backup, target, 3, 250);
        return;
    }
    if (!backedUp)
        return;
    // One backup is enough: earlier ones are removed.
    const fs::path folder = fs::path(target).parent_path();
    const std::string prefix = fs::path(target).filename().string() + "_";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->path().string() != backup && name.rfind(prefix, 0) == 0 && name.size() > prefix.size() + 4 &&
            name.compare(name.size() - 4, 4, ".bkp") == 0) {
            std::error_code removeError;
            fs::remove(it->path(), removeError);
        }
    }
}

} // namespace Corvanta::Common::PatchManagement
