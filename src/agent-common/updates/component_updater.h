#pragma once
// Keeps downloadable components current. Given what the server publishes
// (component records) and what the agent knows (definitions), it decides per
// component whether to download and install, downloads the archive through
// the agent's HTTP downloader, refuses archives without a digest (when the
// definition enforces one) or with the wrong digest, checks the free disk
// space, throttles repeated failed downloads, empties the component's folder
// and installs the archive by unpacking it or through the definition's own
// install function. Problems are reported as distress signals:
//
//   COMPONENT_MISSING_SHA_<name>                  the record has no digest
//   COMPONENT_MISMATCH_SHA_<name>                 the archive on disk has another digest
//   COMPONENT_CANNOT_PATCH_DUE_TO_DISKPACE_<name> the archive does not fit on the disk
//   COMPONENT_FAILED_TO_DOWNLOAD_<name>_<version> the download failed or was not usable
//
// The last one also throttles: a release whose download failed is not tried
// again until the record's retry interval has passed since that signal was
// last sent. A download cut by the agent's stop (IInternetAccess::agentStops)
// is no failure: no signal and nothing that throttles, so the next start
// fetches it again; the update answers false (it did not happen).
//
// A component's folder is <components directory>/<folderName>; its archive is
// <folder>/<fileName(version)>. The archive stays there after installation:
// its presence with the record's digest, and installed files of the archive's
// sizes, mean the release is installed. Versions are never compared.
//
// No thread and no state between calls; each component is updated only by its
// owner, on the owner's thread (a download blocks that thread).

#include "agent-common/updates/component.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}

namespace Corvanta::Common::Updates {

class ComponentDefinition;

class ComponentUpdater {
public:
    // Searched in order; the first whose componentKey equals a record's name_ matches it.
    using Definitions = std::vector<const ComponentDefinition*>;
    // Visited in ascending key order.
    using Records = std::map<std::string, Component>;
    // Bytes available to the agent on the file system holding the directory;
    // nullopt when that cannot be told.
    using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::string& directory)>;

    enum class Check {
        UpToDate,       // nothing to do
        UpdateRequired, // download (archive missing or wrong) or reinstall (installed files not sound)
        Refused,        // the record cannot be used: key mismatch, missing digest under enforcement,
                        // unusable version, not enough space
    };

    ComponentUpdater(std::string componentsDirectory, std::shared_ptr<Interfaces::IInternetAccess> internet,
                     bool is64Bit);

    // The records of a components document ({"components": {"<key>": {...}}}),
    // read for this machine's architecture; "tz_data" is skipped, a record
    // whose reading failed is kept with an empty name_ (it matches nothing).
    // Text that is not JSON and a "components" member that is not an object
    // log "Failed to parse response"; a document without "components" gives
    // nothing, silently.
    Records parseComponents(const std::string& document) const;

    Check checkComponent(const ComponentDefinition& definition, const Component& record) const;
    // checkComponent == UpdateRequired. A refused record answers false as
    // well: false does not mean the component is sound.
    bool isUpdateRequired(const ComponentDefinition& definition, const Component& record) const;
    bool anyUpdateRequired(const Definitions& definitions, const Records& records) const;

    // Brings one component up to date. True when it is up to date afterwards
    // (or was already); false when the record was refused or the download,
    // the clean-up or the installation failed.
    bool updateComponent(const ComponentDefinition& definition, const Component& record);
    // updateComponent for every record that has a matching definition, in key
    // order, going on after failures; true when none failed. *changed (when
    // given) tells whether any component was installed (or, when not
    // installable, downloaded).
    bool evaluateComponent(const Definitions& definitions, const Records& records, bool* changed = nullptr);

    // Replaces the free-space measurement (statvfs of the nearest existing
    // directory by default).
    void setFreeSpaceProbe(FreeSpaceProbe probe);

    const std::string& componentsDirectory() const { return componentsDirectory_; }

private:
    struct Decision;
    struct ArchiveState {
        bool missing = false;
        bool spaceShort = false;
    };
    Decision decide(const ComponentDefinition& definition, const Component& record) const;
    ArchiveState isArchiveMissing(const std::string& archive, const Component& record) const;
    bool isInstallationInvalid(const ComponentDefinition& definition, const Component& record,
                               const std::string& archive, const std::string& folder) const;
    bool update(const ComponentDefinition& definition, const Component& record, bool& changed);
    // Removes the archive at `archive` (a file or a link, never followed):
    // its digest did not match, or it was never checked.
    static void removeUnverified(const std::string& archive);
    bool cleanFolder(const std::string& folder, const std::string& archive, const Component& record) const;
    const ComponentDefinition* match(const Definitions& definitions, const Component& record) const;

    bool is64Bit_;
    std::string componentsDirectory_;
    std::shared_ptr<Interfaces::IInternetAccess> internet_;
    FreeSpaceProbe freeSpace_;
};

} // namespace Corvanta::Common::Updates
