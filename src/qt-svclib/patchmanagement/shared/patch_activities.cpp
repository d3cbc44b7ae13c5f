#include "qt-svclib/patchmanagement/shared/patch_activities.h"

#include "agentlib/core/activity_aggregator.h"
#include "logging/vr_log.h"

namespace Corvanta::Common::PatchManagement {

namespace {

constexpr char OsActivityType[] = "PATCH_MANAGEMENT";
constexpr char SoftwareActivityType[] = "SOFTWARE_PATCH_MANAGEMENT";

PatchActivityPtr build(const char* type, std::string status, std::string message)
{
    auto activity = std::make_shared<AgentLib::Core::Activity>();
    activity->severity = "INFORMATION";
    activity->activityType = type;
    activity->activityStatus = std::move(status);
    activity->message = std::move(message);
    return activity;
}

} // namespace

PatchActivityPtr createOsPatchInfoActivity(const std::string& message)
{
    auto activity = build(OsActivityType, "PATCH_MANAGEMENT_MESSAGE", message);
    VRLOG_INFO("OS PATCH_MGMT_ACTIVITY INFO -> {}", activity->message);
    return activity;
}

bool createOsPatchInfoActivity(const std::string& message, PatchActivityPtr& out)
{
    out = createOsPatchInfoActivity(message);
    return true;
}

bool createOsPatchInfoActivity(std::string&& message, PatchActivityPtr& out)
{
    auto activity = build(OsActivityType, "PATCH_MANAGEMENT_MESSAGE", std::move(message));
    VRLOG_INFO("OS PATCH_MGMT_ACTIVITY INFO -> {}", activity->message);
    out = std::move(activity);
    return true;
}

PatchActivityPtr createOsInstallActivity(bool installed, const std::string& message)
{
    auto activity = build(OsActivityType, installed ? "PATCH_MANAGEMENT_INSTALLED" : "PATCH_MANAGEMENT_INSTALL_FAILED",
                          message);
    VRLOG_INFO("OS PATCH_MGMT_ACTIVITY INSTALL -> {}", activity->message);
    return activity;
}

PatchActivityPtr createThirdPartyPatchInfoActivity(const std::string& message)
{
    auto activity = build(SoftwareActivityType, "SOFTWARE_PATCH_MANAGEMENT_MESSAGE", message);
    VRLOG_INFO("3PP PATCH_MGMT_ACTIVITY INFO -> {}", activity->message);
    return activity;
}

bool createThirdPartyPatchInfoActivity(const std::string& message, PatchActivityPtr& out)
{
    out = createThirdPartyPatchInfoActivity(message);
    return true;
}

bool createThirdPartyInstallActivity(bool installed, const std::string& message, PatchActivityPtr& out)
{
    auto activity = build(SoftwareActivityType,
                          installed ? "SOFTWARE_PATCH_MANAGEMENT_INSTALLED" : "SOFTWARE_PATCH_MANAGEMENT_INSTALL_FAILED",
                          message);
    VRLOG_INFO("3PP PATCH_MGMT_ACTIVITY INSTALL -> {}", activity->message);
    out = std::move(activity);
    return true;
}

PatchActivityPtr createUpgradeAllActivity(const std::string& message, const std::string& statusCode)
{
    auto activity = build(SoftwareActivityType, statusCode, message);
    VRLOG_INFO("3PP PATCH_MGMT_ACTIVITY UPGRADE ALL -> {}", activity->message);
    return activity;
}

std::optional<PatchActivityPtr> createProductsRunningActivity(const std::vector<std::string>& productNames)
{
    if (productNames.empty())
        return std::nullopt;
    std::string joined;
    for (const auto& name : productNames) {
        if (&name != &productNames.front())
            joined += ", ";
        joined += name;
    }
    const std::string message =
        fmt::format("One or more products failed to update due to application running state. Products: {}", joined);
    VRLOG_ERROR("{}", message);
    PatchActivityPtr activity;
    createThirdPartyInstallActivity(false, message, activity);
    activity->data.key = "agent_act_3pp_apply_products_running";
    activity->data.addParam("products", joined);
    return activity;
}

} // namespace Corvanta::Common::PatchManagement
