#pragma once
// The agent's downloadable components.

#include "agent-common/updates/component_definition.h"

namespace Corvanta::Common::Updates {

// The external patch engine. Installed into
// /opt/CorvantaAgent/programdata/components/app-patching-trelm (rooted), with
// the engine "VemraTrelm" made owner-executable; an archive is unpacked aside
// and swapped in whole, so a refused one leaves the installed engine. Sound
// while "VemraTrelm" is in that directory (unless "TRELM_FORCE_FAIL" asks for
// a simulated failure in an internal environment).
class VemraTrelmComponent : public ComponentDefinition {
public:
    static constexpr const char* EngineFileName = "VemraTrelm";

    VemraTrelmComponent();
    std::string componentName() const override { return "Trelm"; }
    std::string componentKey() const override { return "PATCH_MGMT_TRELM_LINUX"; }
    std::string folderName() const override { return "Trelm"; }
    // "Trelm_<version>_Linux_amd64.zip"
    std::string fileName(const std::string& version) const override;

    static std::string installDirectory();
};

// The tray application's package; its owner sets install and validation.
class VRBarComponent : public ComponentDefinition {
public:
    std::string componentName() const override { return "vrbar"; }
    std::string componentKey() const override { return "vrbar"; }
    bool checkInstalledFiles() const override { return false; }
    std::string folderName() const override { return "vrbar"; }
};

// No package exists for this system: the archive name is fixed.
class SplashTopComponent : public ComponentDefinition {
public:
    std::string componentName() const override { return "Splashtop"; }
    std::string componentKey() const override { return "splashtop"; }
    std::string folderName() const override { return "Splashtop"; }
    std::string fileName(const std::string& version) const override;
};

// Its owner keeps the package packed in the folder (its install handler
// unpacks nothing) and unpacks it once per installation attempt into a work
// folder of its own: the folder holds no installed files to compare.
class SentinelOneComponent : public ComponentDefinition {
public:
    std::string componentName() const override { return "sentinelone"; }
    std::string componentKey() const override { return "sentinel_one"; }
    bool checkInstalledFiles() const override { return false; }
    std::string folderName() const override { return "sentinelone"; }
    // "sentinelone.zip" whatever the version
    std::string fileName(const std::string& version) const override;
};

class CrowdstrikeComponent : public ComponentDefinition {
public:
    std::string componentName() const override { return "crowdstrike"; }
    std::string componentKey() const override { return "crowdstrike"; }
    std::string folderName() const override { return "crowdstrike"; }
    // "crowdstrike.zip" whatever the version
    std::string fileName(const std::string& version) const override;
};

} // namespace Corvanta::Common::Updates
