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
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}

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

    // ---- Building blocks (used by the operations above; public for tests) ----

    // <engine component directory>/VemraTrelm
    static std::string enginePath();
    // A debug build of the engine is configured, allowed and present.
    static bool isDebugBuildConfigured();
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
    // Removes a leftover output file and makes sure the folder exists.
    void prepareOutput(const std::string& command) const;

    std::shared_ptr<ISystemCommandExecuter> executer_;
    std::shared_ptr<Interfaces::IInternetAccess> internetAccess_;
    std::string outputDirectory_;
    bool forceClose_ = false;
    std::shared_ptr<const std::atomic<bool>> cancel_;
};

// The wrapper as its creator's sole property.
std::unique_ptr<ITrelmPatchManagementSDK> createTrelmPatchManagementSDK(
    std::shared_ptr<ISystemCommandExecuter> executer, std::shared_ptr<Interfaces::IInternetAccess> internetAccess,
    std::string outputDirectory, std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// <data directory>/jsonoutput
std::string defaultTrelmOutputDirectory();

} // namespace Corvanta::Common::PatchManagement
