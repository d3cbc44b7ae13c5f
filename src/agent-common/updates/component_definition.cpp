#include "agent-common/updates/component_definition.h"
#include "agent-common/updates/component_definitions.h"

#include "agent-common/settings/settings.h"
#include "agent-common/updates/component.h"
#include "agent-common/ziputils.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace Corvanta::Common::Updates {

namespace {

// Never part of a version that reaches a file name.
constexpr char kVersionMarker[] = "\x01";

} // namespace

ComponentDefinition::~ComponentDefinition() = default;

std::string ComponentDefinition::fileName(const std::string& version) const
{
    return fmt::format("{}_{}.zip", componentName(), version);
}

std::string ComponentDefinition::fileNamePattern() const
{
    return fmt::format("^{}_(.+)\\.zip$", componentName());
}

std::string ComponentDefinition::versionFromFileName(const std::string& name) const
{
    // The definition's own naming tells where the version sits.
    const std::string shape = fileName(kVersionMarker);
    const std::size_t at = shape.find(kVersionMarker);
    if (at == std::string::npos || shape.find(kVersionMarker, at + 1) != std::string::npos)
        return {};
    const std::string prefix = shape.substr(0, at);
    const std::string suffix = shape.substr(at + 1);
    if (name.size() <= prefix.size() + suffix.size())
        return {};
    if (name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

std::string ComponentDefinition::downloadUrl(const Component& record) const
{
    return record.url_;
}

bool IsAnyFileMissing(const std::string& archive, const std::string& target, bool verify)
{
    try {
        std::error_code ec;
        const fs::file_status status = fs::status(archive, ec);
        if (ec || !fs::exists(status)) {
            VRLOG_ERROR("Zip file {} does not exists.", archive);
            return verify;
        }
        if (!verify)
            return false;
        ZipEntries entries;
        if (!getZipEntries(archive, entries))
            return true;
        std::vector<std::string> missing;
        for (const auto& [name, size] : entries) {
            const fs::path installed = fs::path(target) / name;
            std::error_code sizeError;
            const std::uintmax_t actual = fs::file_size(installed, sizeError);
            if (sizeError || actual != size)
                missing.push_back(installed.string());
        }
        if (missing.empty())
            return false;
        if (AgentLogger::isVerbose())
            for (const std::string& path : missing)
                VRLOG_DEBUG("{} is missing or has incorrect size.", path);
        return true;
    } catch (...) {
        VRLOG_ERROR("Failed to check if any file is missing from zip file: {}.", archive);
        return verify;
    }
}

bool isSafeComponentVersion(const std::string& version)
{
    if (version.empty() || version.find("..") != std::string::npos)
        return false;
    for (const char c : version) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '+' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Concrete definitions

namespace {

bool trelmEngineSound()
{
    if (AgentLogger::isInternal() &&
        Settings::instance()->get(SettingsType::Agent, QStringLiteral("TRELM_FORCE_FAIL"), false).toBool()) {
        VRLOG_INFO("TRELM_FORCE_FAIL is set. Simulate failure for trelm component");
        return false;
    }
    // An emptied folder is no engine: the engine itself must be there.
    std::error_code ec;
    return fs::is_regular_file(VemraTrelmComponent::installDirectory() + "/" + VemraTrelmComponent::EngineFileName,
                               ec);
}

// Unpacks into a fresh folder beside the installation and swaps it in only
// when the whole archive unpacked and the engine is executable, so that a
// refused archive (an entry leaving the folder, a link) leaves the installed
// engine as it was.
bool installTrelmArchive(const std::string& archive)
{
    const std::string directory = VemraTrelmComponent::installDirectory();
    const std::string staging = directory + ".new";
    const std::string previous = directory + ".old";
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (!unzipFile(archive, staging, false)) {
        fs::remove_all(staging, ec);
        return false;
    }
    // Only the owner (root) runs the engine.
    const std::string engine = staging + "/" + VemraTrelmComponent::EngineFileName;
    if (::chmod(engine.c_str(), S_IXUSR) != 0) {
        VRLOG_ERROR("Failed to set exec permission to Trelm");
        fs::remove_all(staging, ec);
        return false;
    }
    fs::remove_all(previous, ec);
    const bool hadEngine = fs::exists(directory, ec);
    if (hadEngine) {
        fs::rename(directory, previous, ec);
        if (ec) {
            VRLOG_ERROR("Cannot move the installed Trelm aside: {}", ec.message());
            fs::remove_all(staging, ec);
            return false;
        }
    }
    fs::rename(staging, directory, ec);
    if (ec) {
        VRLOG_ERROR("Cannot put the new Trelm in place: {}", ec.message());
        std::error_code restoreError;
        if (hadEngine)
            fs::rename(previous, directory, restoreError);
        fs::remove_all(staging, restoreError);
        return false;
    }
    fs::remove_all(previous, ec);
    return true;
}

} // namespace

VemraTrelmComponent::VemraTrelmComponent()
{
    // No callable refers to this object: definitions are copied freely.
    installDirectoryFunction = [] { return installDirectory(); };
    validationFunction = [](const Component&, const std::string&) { return trelmEngineSound(); };
    installFunction = [](const Component&, const std::string& archive) {
        return installTrelmArchive(archive) && trelmEngineSound();
    };
}

std::string VemraTrelmComponent::fileName(const std::string& version) const
{
    return fmt::format("{}_{}_Linux_amd64.zip", componentName(), version);
}

std::string VemraTrelmComponent::installDirectory()
{
    return rootedPath("/opt/CorvantaAgent/programdata/components/app-patching-trelm");
}

std::string SplashTopComponent::fileName(const std::string&) const
{
    return "unsupported_os";
}

std::string SentinelOneComponent::fileName(const std::string&) const
{
    return fmt::format("{}.zip", componentName());
}

std::string CrowdstrikeComponent::fileName(const std::string&) const
{
    return fmt::format("{}.zip", componentName());
}

} // namespace Corvanta::Common::Updates
