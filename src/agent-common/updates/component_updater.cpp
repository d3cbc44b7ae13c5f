#include "agent-common/updates/component_updater.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/fileutils.h"
#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/json_document.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/monitoring/distressmonitor.h"
#include "agent-common/monitoring/distresssignal.h"
#include "agent-common/updates/component_definition.h"
#include "agent-common/ziputils.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace Corvanta::Common::Updates {

namespace {

constexpr std::uint64_t kBytesPerMb = 1000000;

#if defined(__aarch64__)
constexpr bool kArmMachine = true;
#else
constexpr bool kArmMachine = false;
#endif

std::string slashes(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::optional<std::uint64_t> statvfsAvailable(const std::string& directory)
{
    // The folder may not exist yet: measure where it will be created.
    fs::path at(directory);
    std::error_code ec;
    while (!at.empty() && !fs::is_directory(at, ec)) {
        const fs::path parent = at.parent_path();
        if (parent == at)
            break;
        at = parent;
    }
    struct statvfs vfs;
    if (at.empty() || ::statvfs(at.c_str(), &vfs) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

long long nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::instance().now().time_since_epoch()).count();
}

void capture(const std::string& code, const std::string& message)
{
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, code, message);
}

// A folder that only root can enter; existing folders are left as they are.
bool ensurePrivateDirectory(const std::string& directory)
{
    std::error_code ec;
    if (fs::is_directory(directory, ec))
        return true;
    if (!fs::create_directories(directory, ec) && !fs::is_directory(directory)) {
        VRLOG_ERROR("Cannot create directory '{}': {}", directory, ec.message());
        return false;
    }
    ::chmod(directory.c_str(), 0700);
    return true;
}

} // namespace

struct ComponentUpdater::Decision {
    Check check = Check::Refused;
    bool archiveMissing = false;
    std::string folder;
    std::string archive;
};

ComponentUpdater::ComponentUpdater(std::string componentsDirectory,
                                   std::shared_ptr<Interfaces::IInternetAccess> internet, bool is64Bit)
    : is64Bit_(is64Bit), componentsDirectory_(std::move(componentsDirectory)), internet_(std::move(internet)),
      freeSpace_(statvfsAvailable)
{
}

void ComponentUpdater::setFreeSpaceProbe(FreeSpaceProbe probe)
{
    freeSpace_ = probe ? std::move(probe) : FreeSpaceProbe(statvfsAvailable);
}

// ---------------------------------------------------------------------------
// The components document

ComponentUpdater::Records ComponentUpdater::parseComponents(const std::string& document) const
{
    Records records;
    const nlohmann::json root = Corvanta::Common::readJson(document, "component manifest");
    if (root.is_discarded()) {
        VRLOG_ERROR("Failed to parse response");
        return records;
    }
    if (!root.is_object())
        return records;
    const auto components = root.find("components");
    if (components == root.end())
        return records;
    if (!components->is_object()) {
        VRLOG_ERROR("Failed to parse response");
        return records;
    }
    for (const auto& [key, value] : components->items()) {
        if (key == "tz_data") // the time-zone database has its own deployment
            continue;
        records[key] = Component(key, value, is64Bit_, kArmMachine);
    }
    return records;
}

// ---------------------------------------------------------------------------
// Checks

ComponentUpdater::ArchiveState ComponentUpdater::isArchiveMissing(const std::string& archive,
                                                                  const Component& record) const
{
    ArchiveState state;
    std::error_code ec;
    if (fs::exists(archive, ec)) {
        if (!record.sha256_.empty()) {
            const std::string actual = CommonUtils::fileSha256(archive);
            if (!CommonUtils::iequals(actual, record.sha256_)) {
                capture("COMPONENT_MISMATCH_SHA_" + record.name_,
                        fmt::format("There's a mismatch for sha256: {} {}", record.name_, record.version_));
                VRLOG_ERROR("Evaluating mismatch from {} -> Expected[{}] vs Actual[{}]", archive, record.sha256_,
                            actual);
                state.missing = true;
            }
        }
        return state;
    }

    state.missing = true;
    const std::string parent = fs::path(archive).parent_path().string();
    const std::optional<std::uint64_t> bytes = freeSpace_(parent);
    // Unknown space counts as none: a component that names its size is not
    // fetched onto a disk we cannot measure.
    const std::uint64_t availableMb = bytes ? *bytes / kBytesPerMb : 0;
    if (record.size_in_mb_ != 0 && availableMb < record.size_in_mb_) {
        capture("COMPONENT_CANNOT_PATCH_DUE_TO_DISKPACE_" + record.name_,
                fmt::format("Component is missing, but {} only {} MB available!", archive, availableMb));
        state.spaceShort = true;
        return state;
    }
    VRLOG_INFO("Component is missing: {} MB of space available for {} with required size: {} MB", availableMb,
               archive, record.size_in_mb_);
    return state;
}

bool ComponentUpdater::isInstallationInvalid(const ComponentDefinition& definition, const Component& record,
                                             const std::string& archive, const std::string& folder) const
{
    if (!definition.isInstallable()) {
        VRLOG_INFO("Component is not installable: {}", archive);
        return false;
    }
    const std::string installDirectory =
        definition.installDirectoryFunction ? definition.installDirectoryFunction() : std::string();
    if (!installDirectory.empty()) {
        if (IsAnyFileMissing(archive, installDirectory, definition.checkInstalledFiles())) {
            VRLOG_INFO("Some files are not installed from {} in {}", archive, installDirectory);
            return true;
        }
    } else if (IsAnyFileMissing(archive, folder, definition.checkInstalledFiles())) {
        VRLOG_INFO("Some files are not installed from {}", archive);
        return true;
    }
    const bool invalid = definition.validationFunction ? !definition.validationFunction(record, folder) : false;
    VRLOG_INFO("Validating Component: {} IsInvalid[{}]", archive, invalid);
    return invalid;
}

ComponentUpdater::Decision ComponentUpdater::decide(const ComponentDefinition& definition,
                                                    const Component& record) const
{
    Decision d;
    if (record.name_ != definition.componentKey()) {
        VRLOG_INFO("Component {} does not match definition {}, should not update.", record.name_,
                   definition.componentKey());
        return d;
    }
    if (record.sha256_.empty()) {
        capture("COMPONENT_MISSING_SHA_" + record.name_,
                fmt::format("Component's missing hash: {} {}", record.name_, record.version_));
        if (definition.isHashEnforced()) {
            VRLOG_ERROR("Component's missing hash and expected to be enforced, will not proceed with update: {} {}",
                        record.name_, record.version_);
            return d;
        }
    }
    // The version becomes part of a file name.
    if (!isSafeComponentVersion(record.version_)) {
        VRLOG_ERROR("Component {} has an unusable version <{}>, will not proceed with update.", record.name_,
                    record.version_);
        return d;
    }
    d.folder = slashes(componentsDirectory_ + "/" + definition.folderName());
    d.archive = slashes(d.folder + "/" + definition.fileName(record.version_));

    const ArchiveState archive = isArchiveMissing(d.archive, record);
    if (archive.spaceShort)
        return d;
    if (archive.missing) {
        VRLOG_INFO("Check component {} is missing component files or was not download before: {}, update required.",
                   d.archive, true);
        d.check = Check::UpdateRequired;
        d.archiveMissing = true;
        return d;
    }
    if (isInstallationInvalid(definition, record, d.archive, d.folder)) {
        VRLOG_INFO("Check component {} is missing component files or was not download before: {}, update required.",
                   d.archive, false);
        d.check = Check::UpdateRequired;
        return d;
    }
    d.check = Check::UpToDate;
    return d;
}

ComponentUpdater::Check ComponentUpdater::checkComponent(const ComponentDefinition& definition,
                                                         const Component& record) const
{
    return decide(definition, record).check;
}

bool ComponentUpdater::isUpdateRequired(const ComponentDefinition& definition, const Component& record) const
{
    return checkComponent(definition, record) == Check::UpdateRequired;
}

const ComponentDefinition* ComponentUpdater::match(const Definitions& definitions, const Component& record) const
{
    for (const ComponentDefinition* d : definitions)
        if (d && d->componentKey() == record.name_)
            return d;
    return nullptr;
}

bool ComponentUpdater::anyUpdateRequired(const Definitions& definitions, const Records& records) const
{
    for (const auto& [key, record] : records) {
        const ComponentDefinition* definition = match(definitions, record);
        if (definition && isUpdateRequired(*definition, record))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Update

void ComponentUpdater::removeUnverified(const std::string& archive)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(archive, ec);
    if (ec || !fs::exists(status))
        return;
    if (!fs::is_regular_file(status) && !fs::is_symlink(status))
        return;
    if (fs::remove(archive, ec); ec)
        VRLOG_ERROR("Unable to remove the unverified package {}: {}", archive, ec.message());
    else
        VRLOG_INFO("Removed the unverified package {}", archive);
}

bool ComponentUpdater::cleanFolder(const std::string& folder, const std::string& archive,
                                   const Component& record) const
{
    VRLOG_DEBUG("Clean up <{}> directory ...", folder);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    const fs::path keep = fs::path(archive).lexically_normal();
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        std::error_code statError;
        const fs::file_status status = fs::symlink_status(entry, statError);
        bool removed = true;
        if (fs::is_directory(status)) {
            std::error_code removeError;
            fs::remove_all(entry, removeError); // never follows links inside
            removed = !removeError;
        } else if (fs::is_regular_file(status) && entry.lexically_normal() != keep) {
            removed = removePathWithRetries(entry.string());
        }
        if (!removed) {
            VRLOG_ERROR("Unable to remove file: {0}", entry.string());
            VRLOG_ERROR("Not updating component {}, failed to clean up destination directory.", record.name_);
            return false;
        }
    }
    if (ec) {
        VRLOG_ERROR("Unable to remove file: {0}", folder);
        VRLOG_ERROR("Not updating component {}, failed to clean up destination directory.", record.name_);
        return false;
    }
    return true;
}

bool ComponentUpdater::update(const ComponentDefinition& definition, const Component& record, bool& changed)
{
    const Decision d = decide(definition, record);
    if (d.check == Check::UpToDate) {
        VRLOG_DEBUG("Component {} is up-to-date.", definition.componentName());
        return true;
    }
    if (d.check == Check::Refused)
        return false;

    if (!d.archiveMissing) {
        VRLOG_INFO("Component {} is updating...", definition.componentName());
    } else {
        const std::string failureCode = fmt::format("COMPONENT_FAILED_TO_DOWNLOAD_{}_{}", record.name_, record.version_);
        const long long last = DistressSignal::lastSentTime(DistressMonitor::signalStore(), failureCode);
        const long long now = nowSeconds();
        if (last > 0 && now >= last && now - last <= static_cast<long long>(record.seconds_to_retry_download_)) {
            VRLOG_ERROR("Failed to download component within the last {} seconds, skipping update for <{}>, version <{}>",
                        record.seconds_to_retry_download_, record.name_, record.version_);
            return false;
        }
        VRLOG_INFO("Component {} downloading... ", definition.componentName());
        // A package whose digest does not match is no package: it never
        // stays beside the next attempt, whether it fails or not.
        removeUnverified(d.archive);
        const std::string fileName = fs::path(d.archive).filename().string();
        const bool downloaded = internet_ && ensurePrivateDirectory(d.folder) &&
                                internet_->DownloadFile(definition.downloadUrl(record), d.folder, fileName);
        if (!downloaded && internet_ && internet_->agentStops()) {
            // Cut by the agent's stop: nothing failed, so nothing throttles
            // the next start, which fetches it again.
            VRLOG_INFO("The agent stops: component {} version {} is not fetched now; the next start fetches it",
                       record.name_, record.version_);
            return false;
        }
        if (!downloaded) {
            capture(failureCode,
                    fmt::format("Failed to download component <{}>, version <{}>", record.name_, record.version_));
            return false;
        }
        const ArchiveState after = isArchiveMissing(d.archive, record);
        if (after.missing) {
            removeUnverified(d.archive);
            capture(failureCode, fmt::format("Not updating component {}, old component will remain, not continuing "
                                             "with installation because file is not recognized after download -> "
                                             "there_is_not_enough_space[{}]",
                                             record.name_, after.spaceShort));
            return false;
        }
    }

    if (!cleanFolder(d.folder, d.archive, record))
        return false;
    if (!definition.isInstallable()) {
        VRLOG_INFO("Completed component {} ... successfully", definition.componentName());
        changed = true;
        return true;
    }
    bool installed = false;
    if (!definition.installFunction) {
        installed = unzipFile(d.archive, d.folder, false);
    } else {
        VRLOG_INFO("Installing component via function. Component : {}", definition.componentName());
        installed = definition.installFunction(record, d.archive);
    }
    // Only a finished installation counts: a failing one must not make the
    // caller restart over and over.
    if (installed)
        changed = true;
    VRLOG_INFO("Installing component {} ... {}", definition.componentName(), installed ? "successfully" : "failed");
    return installed;
}

bool ComponentUpdater::updateComponent(const ComponentDefinition& definition, const Component& record)
{
    bool changed = false;
    return update(definition, record, changed);
}

bool ComponentUpdater::evaluateComponent(const Definitions& definitions, const Records& records, bool* changed)
{
    bool result = true;
    bool anyChanged = false;
    for (const auto& [key, record] : records) {
        VRLOG_DEBUG("Evaluating component <{}>, version <{}> from {} with hash {}", record.name_, record.version_,
                    record.url_, record.sha256_);
        const ComponentDefinition* definition = match(definitions, record);
        if (definition && !update(*definition, record, anyChanged))
            result = false;
    }
    if (changed)
        *changed = anyChanged;
    return result;
}

} // namespace Corvanta::Common::Updates
