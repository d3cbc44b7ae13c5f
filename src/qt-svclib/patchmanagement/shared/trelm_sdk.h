#pragma once
// The agent's only way to the external patch engine ("VemraTrelm"): for each
// command it builds the engine's command line, runs it through the system
// command executer with the command's time-out, turns a failed run into an
// error value, reads and checks the JSON file the engine leaves in the output
// folder (its "monTime" must be the one this run passed), forwards the
// engine's distress signals and hands the document to the command's readers.
//
// No command operation lets a std::exception escape: a failure becomes a
// result with no records and an error. Used from the one thread of the
// worker that owns it; a command blocks that thread for the whole engine run,
// unless the owner raises the cancellation flag, which kills the engine.

#include "qt-svclib/patchmanagement/shared/trelm_output_records.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}

namespace Corvanta::Common::Updates {
// The data of one downloadable component as the patch engine's manifest
// gives it.
// (The manifest fills code, url, version and sha256.)
struct ComponentData {
    std::string code;
    std::string url;
    std::string alternateUrl;
    std::string version;
    std::string sha256;
    std::string vendor;
    std::string description;
    std::int32_t sizeInMb = 0;
    std::int32_t secondsToRetryDownload = 86400;
};
} // namespace Corvanta::Common::Updates

namespace patching {
// An engine command reported an error; raised by the patch worker (never by
// the wrapper) with the report's error message.
class PatchingEngineException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
} // namespace patching

namespace Corvanta::Common::PatchManagement {

class ISystemCommandExecuter;

// Missing output file, or one left by another run.
class TrelmOutputFileNotFoundException : public std::exception {
public:
    const char* what() const noexcept override;
};

class ITrelmPatchManagementSDK {
public:
    virtual ~ITrelmPatchManagementSDK() = default;
    virtual TrelmListResult List() = 0;
    // The flags are accepted and ignored on this platform.
    virtual TrelmScanResult Scan(bool flag1, bool flag2, bool flag3) = 0;
    virtual TrelmApplyResult Apply(bool flag1, bool flag2) = 0;
    virtual TrelmUpgradeReport Upgrade(bool flag) = 0;
    virtual TrelmDownloadReport Download(bool clearCache) = 0;
    virtual void SetForceClose(bool forceClose) = 0;
    // timeoutMs: INT64_MAX means no limit.
    virtual TrelmOsScanReport OsScan(const std::string& distribution, std::int64_t timeoutMs) = 0;
    virtual TrelmOsApplyResult OsApply(const std::string& distribution, std::int64_t timeoutMs) = 0;

    // ---- Installation and update of the engine ----
    // (success, version) once an install or update attempt has finished.
    using InstallCallback = std::function<void(bool, const std::string&)>;
    virtual bool UpdateEngine(const std::string& url, const std::string& sha256, const std::string& version,
                              InstallCallback callback) = 0;
    virtual bool InstallEngine(bool flag) = 0;
    virtual bool InstallEngine(const Updates::ComponentData& data, InstallCallback callback) = 0;
    virtual bool InstallEngine(InstallCallback callback) = 0;
    virtual bool IsEngineUpToDate() = 0;
};

class TrelmPatchManagementSDK final : public ITrelmPatchManagementSDK {
public:
    static constexpr std::int64_t NoTimeout = INT64_MAX;
    static constexpr std::int64_t DefaultProcessTimeoutMs = 28800000; // upgrade: 8 hours

    // cancel (optional) is looked at while an engine runs; raising it kills
    // the engine, and the command then fails.
    TrelmPatchManagementSDK(std::shared_ptr<ISystemCommandExecuter> executer,
                            std::shared_ptr<Interfaces::IInternetAccess> internetAccess, std::string outputDirectory,
                            std::shared_ptr<const std::atomic<bool>> cancel = nullptr);
    ~TrelmPatchManagementSDK() override;

    TrelmListResult List() override;
    TrelmScanResult Scan(bool flag1, bool flag2, bool flag3) override;
    TrelmApplyResult Apply(bool flag1, bool flag2) override;
    TrelmUpgradeReport Upgrade(bool flag) override;
    TrelmDownloadReport Download(bool clearCache) override;
    void SetForceClose(bool forceClose) override;
    TrelmOsScanReport OsScan(const std::string& distribution, std::int64_t timeoutMs) override;
    TrelmOsApplyResult OsApply(const std::string& distribution, std::int64_t timeoutMs) override;

    // The engine's installation from the server's component manifest, and
    // the debug build of an internal environment. The flag form fetches the
    // manifest first; a manifest that cannot be fetched or read fails and
    // leaves the installed engine alone. Packages exist for x86-64 only.
    bool UpdateEngine(const std::string& url, const std::string& sha256, const std::string& version,
                      InstallCallback callback) override;
    bool InstallEngine(bool flag) override;
    bool InstallEngine(const Updates::ComponentData& data, InstallCallback callback) override;
    bool InstallEngine(InstallCallback callback) override;
    // False while no component data is held.
    bool IsEngineUpToDate() override;

    // Code -> data of "/ws/agent/patching/components/LINUX"; empty when the
    // request or the document failed, the entries before a malformed one
    // when one is.
    std::map<std::string, Updates::ComponentData> DownloadDataManifests();
    // Replaces the engine by the configured debug build, keeping one backup
    // (put back when the copy fails).
    void deployDebugBuild();

    // Machine architecture as Utils names it ("amd64" on x86-64).
    void setArchitectureSource(std::function<std::string()> source) { architecture_ = std::move(source); }
    // Where components keep their archives (<data>/components).
    void setComponentsDirectory(std::string directory) { componentsDirectory_ = std::move(directory); }
    const std::optional<Updates::ComponentData>& componentData() const { return componentData_; }
    // (source, target, error) -> copied without overwriting; replaceable so
    // that a failing copy can be shown.
    using FileCopier = std::function<bool(const std::string&, const std::string&, std::string&)>;
    void setFileCopier(FileCopier copier) { copier_ = std::move(copier); }

    // ---- Building blocks (used by the operations above; public for tests) ----

    // <engine component directory>/VemraTrelm
    static std::string enginePath();
    // A debug build of the engine is configured, allowed, present, and it
    // and its folder are root's and writable by root only.
    static bool isDebugBuildConfigured();
    // <debug path>/VemraTrelm
    static std::string debugBuildPath();
    // The upgrade time-out, worked out once per process.
    static std::int64_t processTimeout();
    // The executer's time-out for a wrapper time-out: NoTimeout and other
    // negative values mean none (-1); larger values are clamped to 32 bits.
    static std::int32_t executerTimeout(std::int64_t timeoutMs);

    std::vector<std::string> listArguments(std::int64_t monTime) const;
    std::vector<std::string> scanArguments(std::int64_t monTime) const;
    std::vector<std::string> applyArguments(std::int64_t monTime) const;
    std::vector<std::string> upgradeArguments(std::int64_t monTime) const;
    std::vector<std::string> downloadArguments(std::int64_t monTime, bool clearCache) const;
    std::vector<std::string> osScanArguments(std::int64_t monTime, const std::string& distribution) const;
    std::vector<std::string> osApplyArguments(std::int64_t monTime, const std::string& distribution) const;

    // Runs the command and classifies the outcome (code 0: the output file decides).
    TrelmError checkExitStatus(const std::vector<std::string>& arguments, std::int64_t timeoutMs);
    // The parsed output file of the run with this monTime.
    nlohmann::json readOutputFile(const std::string& path, std::int64_t monTime) const;
    // Path of the output file of a command ("os-scan" -> .../Trelm-os-scan-output.json).
    std::string outputFilePath(const std::string& command) const;

    TrelmListResult loadListOutput(std::int64_t monTime) const;
    TrelmScanResult loadScanOutput(std::int64_t monTime) const;
    TrelmApplyResult loadApplyOutput(std::int64_t monTime) const;
    TrelmUpgradeReport loadUpgradeOutput(std::int64_t monTime) const;
    TrelmDownloadReport loadDownloadOutput(std::int64_t monTime) const;
    TrelmOsScanReport loadOsScanOutput(std::int64_t monTime) const;
    TrelmOsApplyResult loadOsApplyOutput(std::int64_t monTime) const;

    // Settings are read once per process; tests forget them between cases.
    static void resetSettingsForTests();

private:
    std::vector<std::string> commandLine(const char* command, std::vector<std::string> tail) const;
    // readable: the request succeeded and the answer was JSON.
    std::map<std::string, Updates::ComponentData> downloadManifest(bool& readable);
    std::string componentsDirectory() const;
    // Removes a leftover output file and makes sure the folder exists.
    void prepareOutput(const std::string& command) const;

    std::shared_ptr<ISystemCommandExecuter> executer_;
    std::shared_ptr<Interfaces::IInternetAccess> internetAccess_;
    std::string outputDirectory_;
    bool forceClose_ = false;
    std::shared_ptr<const std::atomic<bool>> cancel_;
    std::optional<Updates::ComponentData> componentData_;
    std::function<std::string()> architecture_;
    FileCopier copier_;
    std::string componentsDirectory_;
};

// The wrapper as its creator's sole property.
std::unique_ptr<ITrelmPatchManagementSDK> createTrelmPatchManagementSDK(
    std::shared_ptr<ISystemCommandExecuter> executer, std::shared_ptr<Interfaces::IInternetAccess> internetAccess,
    std::string outputDirectory, std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// <data directory>/jsonoutput
std::string defaultTrelmOutputDirectory();

} // namespace Corvanta::Common::PatchManagement
