#include "agent-common/agentmode.h"

#include "logging/vr_log.h"

#include <algorithm>
#include <map>

namespace AgentMode {

namespace {

// Feature keys as the server grants them. Kept here until the shared constant
// tables carry them.
constexpr const char* kFeatureMonitoring = "FEATURE_WRK_MON";
constexpr const char* kFeatureRaid = "FEATURE_WRK_RAID";
constexpr const char* kFeatureSplashtop = "FEATURE_WRK_SPL";
constexpr const char* kFeatureTeamViewer = "FEATURE_WRK_TVR";
constexpr const char* kFeatureTerminal = "FEATURE_WRK_CLI";
constexpr const char* kFeatureScreenConnect = "FEATURE_WRK_SCRCNT";
constexpr const char* kFeatureRemoteControl = "FEATURE_WRK_VEMCTRL";

using Table = std::map<std::string, std::vector<std::string>>;

const Table& modeFeatureGroups()
{
    static const Table table = {
        {"remote_support", {"monitor", "remoteControl"}},
    };
    return table;
}

const Table& featureGroupWorkers()
{
    static const Table table = {
        {"monitor", {kFeatureMonitoring, kFeatureRaid}},
        {"remoteControl",
         {kFeatureSplashtop, kFeatureTeamViewer, kFeatureTerminal, kFeatureScreenConnect, kFeatureRemoteControl}},
    };
    return table;
}

} // namespace

std::vector<std::string> supportedWorkers(const std::string& mode)
{
    std::vector<std::string> keys;
    if (mode == "normal")
        return keys;
    const auto groups = modeFeatureGroups().find(mode);
    if (groups == modeFeatureGroups().end())
        return keys;
    for (const std::string& group : groups->second) {
        const auto workers = featureGroupWorkers().find(group);
        if (workers == featureGroupWorkers().end())
            continue;
        for (const std::string& key : workers->second) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end())
                keys.push_back(key);
        }
    }
    return keys;
}

bool isWorkerSupported(const std::string& mode, const std::string& featureKey)
{
    const std::vector<std::string> keys = supportedWorkers(mode);
    if (std::find(keys.begin(), keys.end(), featureKey) != keys.end())
        return true;
    VRLOG_INFO("Worker {} is NOT SUPPORTED", featureKey);
    return false;
}

} // namespace AgentMode
