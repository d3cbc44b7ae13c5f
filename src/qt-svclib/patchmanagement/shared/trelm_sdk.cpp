#include "qt-svclib/patchmanagement/shared/trelm_sdk.h"

#include "agent-common/json_document.h"
#include "agent-common/json_numbers.h"
#include "agent-common/private_files.h"
#include "agent-common/settings/settings.h"
#include "agent-common/stopwatch.h"
#include "agent-common/updates/component_definitions.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-svclib/patchmanagement/shared/system_command_executer.h"
#include "qt-svclib/patchmanagement/shared/trelm_output_fields.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common::PatchManagement {

namespace {

using nlohmann::json;

constexpr char EngineFileName[] = "VemraTrelm";

// Engine settings, read on first use and kept for the process.
struct EngineSettings {
    std::once_flag once;
    std::string debugPath;
    bool waitDebugger = false;
    std::int64_t timeoutSecs = 0;
    std::once_flag timeoutOnce;
    std::int64_t processTimeoutMs = TrelmPatchManagementSDK::DefaultProcessTimeoutMs;
};
std::mutex settingsLock;
std::shared_ptr<EngineSettings> settingsHolder = std::make_shared<EngineSettings>();

std::shared_ptr<EngineSettings> engineSettings()
{
    std::shared_ptr<EngineSettings> holder;
    {
        std::lock_guard<std::mutex> lock(settingsLock);
        holder = settingsHolder;
    }
    std::call_once(holder->once, [&holder] {
        Settings* settings = Settings::instance();
        if (!settings)
            return;
        holder->debugPath =
            settings->get(SettingsType::Agent, QStringLiteral("3PPDebugTrelmPath"), QString()).toString().toStdString();
        holder->waitDebugger =
            settings->get(SettingsType::Agent, QStringLiteral("3PPDebugTrelmWaitDebugger"), false).toBool();
        holder->timeoutSecs =
            settings->get(SettingsType::Agent, QStringLiteral("TrelmProcessTimeoutSecs"), 0).toLongLong();
    });
    return holder;
}

bool isDirectory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool pathExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::int64_t monTimeNow()
{
    StopWatch watch;
    return watch.systemStart(true);
}

TrelmError generalFailure()
{
    return {TrelmRunFailure.code, TrelmRunFailure.message};
}

bool contains(const std::vector<std::string>& arguments, const char* word)
{
    for (const auto& argument : arguments) {
        if (argument == word)
            return true;
    }
    return false;
}

} // namespace

const char* TrelmOutputFileNotFoundException::what() const noexcept
{
    return "The Trelm output file was not found, which means that Trelm was unable to run or had some internal "
           "failure";
}

TrelmPatchManagementSDK::TrelmPatchManagementSDK(std::shared_ptr<ISystemCommandExecuter> executer,
                                                 std::shared_ptr<Interfaces::IInternetAccess> internetAccess,
                                                 std::string outputDirectory,
                                                 std::shared_ptr<const std::atomic<bool>> cancel)
    : executer_(std::move(executer)),
      internetAccess_(std::move(internetAccess)),
      outputDirectory_(std::move(outputDirectory)),
      cancel_(std::move(cancel))
{
}

TrelmPatchManagementSDK::~TrelmPatchManagementSDK() = default;

// ---- Settings and paths ---------------------------------------------------------------

std::string TrelmPatchManagementSDK::enginePath()
{
    return Updates::VemraTrelmComponent::installDirectory() + "/" + EngineFileName;
}

bool TrelmPatchManagementSDK::isDebugBuildConfigured()
{
    const std::string path = engineSettings()->debugPath;
    if (path.empty())
        return false;
    if (!AgentLogger::isInternal()) {
        VRLOG_WARN("Trelm debug path configured to {} but cannot be used in this environment.", path);
        return false;
    }
    if (!isDirectory(path)) {
        VRLOG_WARN("Trelm debug path configured to {} but isn't a valid existing directory.", path);
        return false;
    }
    if (!pathExists(path + "/" + EngineFileName)) {
        VRLOG_DEBUG("Trelm debug path configured to {} but there isn't a Trelm binary configured.", path);
        return false;
    }
    // The build runs as root: only a root-owned file in a root-owned folder,
    // neither writable by anyone else, may take the engine's place.
    struct stat folder {};
    struct stat file {};
    const std::string engine = path + "/" + EngineFileName;
    const auto guarded = [](const struct stat& info) { return info.st_uid == 0 && (info.st_mode & 022) == 0; };
    if (::stat(path.c_str(), &folder) != 0 || ::lstat(engine.c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
        !guarded(folder) || !guarded(file)) {
        VRLOG_WARN("Trelm debug build {} refused: it and its folder must be owned by root and writable by root only.",
                   engine);
        return false;
    }
    return true;
}

std::string TrelmPatchManagementSDK::debugBuildPath()
{
    return engineSettings()->debugPath + "/" + EngineFileName;
}

std::int64_t TrelmPatchManagementSDK::processTimeout()
{
    const auto settings = engineSettings();
    std::call_once(settings->timeoutOnce, [&settings] {
        if (AgentLogger::isInternal() && settings->timeoutSecs > 0) {
            settings->processTimeoutMs = settings->timeoutSecs * 1000;
            VRLOG_DEBUG("Trelm process timeout overridden by TrelmProcessTimeoutSecs = {}s", settings->timeoutSecs);
        }
    });
    return settings->processTimeoutMs;
}

std::int32_t TrelmPatchManagementSDK::executerTimeout(std::int64_t timeoutMs)
{
    // Clamped, never cut to the low 32 bits: 2^32 + 5 ms must not become 5 ms.
    if (timeoutMs == NoTimeout || timeoutMs < 0)
        return -1;
    return timeoutMs > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(timeoutMs);
}

void TrelmPatchManagementSDK::resetSettingsForTests()
{
    std::lock_guard<std::mutex> lock(settingsLock);
    settingsHolder = std::make_shared<EngineSettings>();
}

std::string TrelmPatchManagementSDK::outputFilePath(const std::string& command) const
{
    return outputDirectory_ + "/Trelm-" + command + "-output.json";
}

void TrelmPatchManagementSDK::prepareOutput(const std::string& command) const
{
    std::string error;
    if (!ensurePrivateDirectory(outputDirectory_, &error))
        VRLOG_ERROR("Cannot prepare the Trelm output folder {}: {}", outputDirectory_, error);
    // A leftover from an earlier run in the same second would pass the
    // monTime check; the engine writes a fresh one.
    const std::string path = outputFilePath(command);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        VRLOG_ERROR("Cannot remove the old Trelm output file {}: {}", path, std::strerror(errno));
}

// ---- Command lines --------------------------------------------------------------------

std::vector<std::string> TrelmPatchManagementSDK::commandLine(const char* command, std::vector<std::string> tail) const
{
    std::vector<std::string> arguments{enginePath(), command};
    arguments.insert(arguments.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    if (isDebugBuildConfigured() && engineSettings()->waitDebugger)
        arguments.emplace_back("--dbg");
    VRLOG_INFO("Run command: [{}]", joinArguments(arguments, " "));
    return arguments;
}

std::vector<std::string> TrelmPatchManagementSDK::listArguments(std::int64_t monTime) const
{
    return commandLine("list", {"--enable-winget", "--mon-time", std::to_string(monTime)});
}

std::vector<std::string> TrelmPatchManagementSDK::scanArguments(std::int64_t monTime) const
{
    return commandLine("scan", {"--mon-time", std::to_string(monTime)});
}

std::vector<std::string> TrelmPatchManagementSDK::applyArguments(std::int64_t monTime) const
{
    std::vector<std::string> tail;
    if (forceClose_)
        tail.emplace_back("--force-close");
    tail.emplace_back("--mon-time");
    tail.emplace_back(std::to_string(monTime));
    return commandLine("apply", std::move(tail));
}

std::vector<std::string> TrelmPatchManagementSDK::upgradeArguments(std::int64_t monTime) const
{
    return commandLine("upgrade", {"--mon-time", std::to_string(monTime)});
}

std::vector<std::string> TrelmPatchManagementSDK::downloadArguments(std::int64_t monTime, bool clearCache) const
{
    std::vector<std::string> tail{"--mon-time", std::to_string(monTime)};
    if (clearCache)
        tail.emplace_back("--clear-cache");
    return commandLine("download", std::move(tail));
}

std::vector<std::string> TrelmPatchManagementSDK::osScanArguments(std::int64_t monTime,
                                                                  const std::string& distribution) const
{
    return commandLine("os-scan", {"--mon-time", std::to_string(monTime), "--os-distribution", distribution});
}

std::vector<std::string> TrelmPatchManagementSDK::osApplyArguments(std::int64_t monTime,
                                                                   const std::string& distribution) const
{
    return commandLine("os-apply", {"--mon-time", std::to_string(monTime), "--os-distribution", distribution});
}

// ---- Running and reading ----------------------------------------------------------------

TrelmError TrelmPatchManagementSDK::checkExitStatus(const std::vector<std::string>& arguments, std::int64_t timeoutMs)
{
    const SystemCommandResult result = executer_->execute(arguments, executerTimeout(timeoutMs), cancel_.get());
    if (result.exit_code == 0)
        return {};
    if (result.normal_exit) {
        VRLOG_ERROR("Trelm exited with an error status: {}; std_err: {}", result.exit_code, result.std_err);
        std::vector<std::string> packages;
        if (result.std_err.find("`GLIBC_") != std::string::npos)
            packages.emplace_back("glibc");
        if (result.std_err.find("`GLIBCXX_") != std::string::npos)
            packages.emplace_back("libstdc++");
        if (!packages.empty())
            return {1, fmt::format("Patching failed to start due to a missing or incompatible system package "
                                   "required by the agent. Package(s): {{{}}}",
                                   joinArguments(packages, ", "))};
        return {};
    }
    if (result.timed_out) {
        if (contains(arguments, "os-scan"))
            return {2, "Timeout reached while waiting for scan to complete."};
        if (contains(arguments, "os-apply"))
            return {2, "Timeout reached while waiting for update to complete."};
        return {2, "Patching process timed out"};
    }
    // Ended by a signal (or cancelled): the output file decides.
    return {};
}

json TrelmPatchManagementSDK::readOutputFile(const std::string& path, std::int64_t monTime) const
{
    if (!pathExists(path)) {
        VRLOG_ERROR("Trelm output file not found: '{}'", path);
        throw TrelmOutputFileNotFoundException();
    }
    json document = Corvanta::Common::parseJsonFile(path);
    const std::int64_t written = Common::jsonInteger<std::int64_t>(document.at("monTime"));
    if (written != monTime) {
        VRLOG_ERROR("Incorrect file timestamp: '{}', requested monTime[{}] != json monTime[{}]", path, monTime,
                    written);
        throw TrelmOutputFileNotFoundException();
    }
    return document;
}

TrelmListResult TrelmPatchManagementSDK::loadListOutput(std::int64_t monTime) const
{
    return readListOutput(readOutputFile(outputFilePath("list"), monTime));
}

TrelmScanResult TrelmPatchManagementSDK::loadScanOutput(std::int64_t monTime) const
{
    const json document = readOutputFile(outputFilePath("scan"), monTime);
    TrelmScanResult result;
    result.scan = readScanReport(document);
    result.download = readDownloadReport(document);
    return result;
}

TrelmApplyResult TrelmPatchManagementSDK::loadApplyOutput(std::int64_t monTime) const
{
    const json document = readOutputFile(outputFilePath("apply"), monTime);
    TrelmApplyResult result;
    result.apply = readApplyReport(document);
    result.scan = readScanReport(document);
    return result;
}

TrelmUpgradeReport TrelmPatchManagementSDK::loadUpgradeOutput(std::int64_t monTime) const
{
    return readUpgradeReport(readOutputFile(outputFilePath("upgrade"), monTime));
}

TrelmDownloadReport TrelmPatchManagementSDK::loadDownloadOutput(std::int64_t monTime) const
{
    return readDownloadReport(readOutputFile(outputFilePath("download"), monTime));
}

TrelmOsScanReport TrelmPatchManagementSDK::loadOsScanOutput(std::int64_t monTime) const
{
    return readOsScanReport(readOutputFile(outputFilePath("os-scan"), monTime));
}

TrelmOsApplyResult TrelmPatchManagementSDK::loadOsApplyOutput(std::int64_t monTime) const
{
    const json document = readOutputFile(outputFilePath("os-apply"), monTime);
    TrelmOsApplyResult result;
    result.apply = readOsApplyReport(document);
    result.scan = readOsScanReport(document);
    return result;
}

// ---- Command operations -------------------------------------------------------------------

TrelmListResult TrelmPatchManagementSDK::List()
{
    try {
        const std::int64_t monTime = monTimeNow();
        prepareOutput("list");
        const TrelmError error = checkExitStatus(listArguments(monTime), NoTimeout);
        if (error.code != 0)
            return {{}, error};
        return loadListOutput(monTime);
    } catch (const std::exception& e) {
        VRLOG_ERROR("{}", e.what());
        return {{}, generalFailure()};
    }
}

TrelmScanResult TrelmPatchManagementSDK::Scan(bool, bool, bool)
{
    try {
        const std::int64_t monTime = monTimeNow();
        prepareOutput("scan");
        const TrelmError error = checkExitStatus(scanArguments(monTime), NoTimeout);
        if (error.code != 0)
            return {{{}, error}, {0, 0, 0, error}};
        return loadScanOutput(monTime);
    } catch (const std::exception& e) {
        VRLOG_ERROR("{}", e.what());
        return {{{}, generalFailure()}, {0, 0, 0, generalFailure()}};
    }
}

TrelmApplyResult TrelmPatchManagementSDK::Apply(bool, bool)
{
    try {
        const std::int64_t monTime = monTimeNow();
        prepareOutput("apply");
        const TrelmError error = checkExitStatus(applyArguments(monTime), NoTimeout);
        if (error.code != 0)
            return {{{}, error}, {{}, error}};
        return loadApplyOutput(monTime);
    } catch (const std::exception& e) {
        VRLOG_ERROR("{}", e.what());
        return {{{}, generalFailure()}, {{}, generalFailure()}};
    }
}

TrelmUpgradeReport TrelmPatchManagementSDK::Upgrade(bool)
{
    try {
        const std::int64_t monTime = monTimeNow();
        prepareOutput("upgrade");
        const TrelmError error = checkExitStatus(upgradeArguments(monTime), processTimeout());
        if (error.code != 0)
            return {{}, error};
        return loadUpgradeOutput(monTime);
    } catch (const std::exception& e) {
        VRLOG_ERROR("{}", e.what());
        return {{}, {1, e.what()}};
    }
}

TrelmDownloadReport TrelmPatchManagementSDK::Download(bool clearCache)
{
    try {
        const std::int64_t monTime = monTimeNow();
        prepareOutput("download");
        // Whatever the run says, the output file decides.
        executer_->execute(downloadArguments(monTime, clearCache), -1, cancel_.get());
        return loadDownloadOutput(monTime);
    } catch (const std::exception& e) {
        VRLOG_ERROR("{}", e.what());
        return {0, 0, 0, {1, e.what()}};
    }
}

void TrelmPatchManagementSDK::SetForceClose(bool forceClose)
{
    forceClose_ = forceClose;
}

TrelmOsScanReport TrelmPatchManagementSDK::OsScan(const std::string& distribution, std::int64_t timeoutMs)
{
    try {
        const std::int64_t monTime = monTimeNow();
        prepareOutput("os-scan");
        const TrelmError error = checkExitStatus(osScanArguments(monTime, distribution), timeoutMs);
        if (error.code != 0)
            return {{}, error};
        return loadOsScanOutput(monTime);
    } catch (const std::exception& e) {
        VRLOG_ERROR("{}", e.what());
        return {{}, generalFailure()};
    }
}

TrelmOsApplyResult TrelmPatchManagementSDK::OsApply(const std::string& distribution, std::int64_t timeoutMs)
{
    try {
        const std::int64_t monTime = monTimeNow();
        prepareOutput("os-apply");
        const TrelmError error = checkExitStatus(osApplyArguments(monTime, distribution), timeoutMs);
        if (error.code != 0)
            return {{{}, error}, {{}, error}};
        return loadOsApplyOutput(monTime);
    } catch (const std::exception& e) {
        VRLOG_ERROR("{}", e.what());
        return {{{}, generalFailure()}, {{}, generalFailure()}};
    }
}

std::unique_ptr<ITrelmPatchManagementSDK> createTrelmPatchManagementSDK(
    std::shared_ptr<ISystemCommandExecuter> executer, std::shared_ptr<Interfaces::IInternetAccess> internetAccess,
    std::string outputDirectory, std::shared_ptr<const std::atomic<bool>> cancel)
{
    return std::make_unique<TrelmPatchManagementSDK>(std::move(executer), std::move(internetAccess),
                                                     std::move(outputDirectory), std::move(cancel));
}

std::string defaultTrelmOutputDirectory()
{
    return programDataDir() + "/jsonoutput";
}

} // namespace Corvanta::Common::PatchManagement
