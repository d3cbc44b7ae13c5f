#include "agentlib/logmanager.h"

#include "agent-common/fileutils.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "logging/vr_logger.h"
#include "qt-shared/utils.h"

#include <mutex>
#include <sys/stat.h>

using namespace Corvanta::Common;

namespace {
std::mutex g_mutex;
std::string g_dataPath;
std::string g_exePath;
std::string g_tempPath;
std::string g_logsPath;
std::string g_logsPathOf;

const std::string kSuffix = R"(_\d{8}T\d{2}\.\d{2}\.\d{2}\.\d{1,3}\.log)";
const std::string kAgentLogs = "CorvantaAgent" + kSuffix;
const std::string kUpdaterLogs = "CorvantaPatcher" + kSuffix;
const std::string kCacheListenerLogs = "CacheListener" + kSuffix;
const std::string kTrayLogs = "VemraBAR.*.log";
const std::string kDialogLogs = "CorvantaVRDialog.*.log";
const std::string kDialogRotatedLogs = "CorvantaVRDialog.*_*.log";
const std::string kPatchEngineLogs = "vemra_trelm.*.log";

constexpr std::uint64_t kLogFolderLimit = 524288000;

bool isDirectory(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file the agent's logger writes into: never removed by a trim.
std::vector<FileIdentity> openLog()
{
    const AgentLogger::OpenFile open = AgentLogger::instance().currentLogFileIdentity();
    if (!open.known)
        return {};
    return {FileIdentity{static_cast<dev_t>(open.device), static_cast<ino_t>(open.inode)}};
}
} // namespace

void LogManager::setApplicationDataPath(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_dataPath = path;
    }
    VRLOG_INFO("Set application data path: {}", path);
}

void LogManager::setApplicationExePath(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_exePath = path;
    }
    VRLOG_INFO("Set application exe path: {}", path);
}

void LogManager::setTempPath(const std::string& path)
{
    std::string stored;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_tempPath = path;
        stored = g_tempPath;
    }
    VRLOG_INFO("Set Windows Temp Path: expected[{}] set[{}]", path, stored);
}

std::string LogManager::applicationDataPath()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dataPath;
}

void LogManager::setLogsPath(const std::string& dataPath, const std::string& logs)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_logsPathOf = dataPath;
    g_logsPath = logs;
}

std::string LogManager::logsPath()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_dataPath.empty())
        return {};
    return !g_logsPath.empty() && g_logsPathOf == g_dataPath ? g_logsPath : g_dataPath + "/logs";
}

void LogManager::trimLogs(int mode)
{
    const std::string base = applicationDataPath();
    if (base.empty()) {
        VRLOG_DEBUG("Skipping log trimming, no application data path set.");
        return;
    }
    VRLOG_DEBUG("Checking logs for trimming at application path: {}", base);

    const auto now = Clock::instance().now();
    if (mode >= 2 && mode <= 4) {
        // Only the dated copies count and go: the state files kept beside
        // them (the inventory the server accepted, the pending signals, the
        // unsent data) are no copies, whatever their age.
        const std::string copies = Utils::DatedCopyNames;
        removeOldFilesMatching(base + "/jsonoutput", copies, now - std::chrono::seconds(259200), 20, 30, now);
        removeOldFilesMatching(base + "/jsoninput", copies, now - std::chrono::seconds(259200), 20, 30, now);
        removeOldFilesMatching(base + "/jsonoutput/monitoring", copies, now - std::chrono::seconds(5400), 20, 30, now);
    }

    const std::string logs = logsPath();
    if (isDirectory(logs + "/CacheListener"))
        keepNewestFiles(logs + "/CacheListener", kCacheListenerLogs, 5, now);
    // Every user writes into these two: each user's files are counted among
    // that user's own only.
    keepNewestFilesPerOwner(logs + "/vrbar", kTrayLogs, 14, now);
    keepNewestFilesPerOwner(logs + "/vrdialog", kDialogLogs, 14, now);
    keepNewestFilesPerOwner(logs + "/vrdialog", kDialogRotatedLogs, 14, now);
    // The agent's and the updater's logs are counted only among the agent's
    // own files directly in the log folder: what a user names like them in
    // the shared folders below, or dates ahead, pushes none of them out.
    const std::vector<FileIdentity> open = openLog();
    for (const std::string* family : {&kUpdaterLogs, &kAgentLogs}) {
        OwnLogRule rule(*family);
        rule.spared = open;
        keepNewestOwnFiles(logs, rule, 30, now);
    }
    keepNewestFiles(logs + "/Trelm", kPatchEngineLogs, 40, now);
    // The size limit counts what files occupy; the agent's and the updater's
    // logs go only for their own bytes, each user's files in the shared
    // folders only for that user's, and the file the agent writes into now
    // never goes.
    SizeLimitScope scope;
    scope.sharedFolders = {"vrbar", "vrdialog"};
    scope.spared = open;
    cleanupDirectoryByPercent(logs, kLogFolderLimit, 10, true, now, scope);
}

void LogManager::deleteOldLogs(int mode)
{
    const std::string base = applicationDataPath();
    if (base.empty()) {
        VRLOG_DEBUG("Skipping log trimming, no application data path set.");
        return;
    }
    VRLOG_DEBUG("Checking logs for deleting at application path: {}", base);
    if (mode < 2 || mode > 4)
        return;
    const std::vector<FileIdentity> open = openLog();
    for (const char* folder : {"/jsonoutput", "/jsoninput", "/jsonoutput/monitoring"})
        cleanupDirectory(base + folder, false, open);
    const std::string logs = logsPath();
    for (const char* folder : {"", "/vrbar", "/vrdialog"})
        cleanupDirectory(logs + folder, false, open);
}
