#include "qt-svclib/patchmanagement/control_pm_configuration.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/json_document.h"
#include "logging/vr_log.h"
#include "qt-svclib/patchmanagement/pm_json_read.h"

#include <QJsonDocument>

#include <nlohmann/json.hpp>

namespace Corvanta::Common::PatchManagement {

using nlohmann::json;

namespace {

constexpr char NoScriptsLine[] = "Received pre/post action script without scripts key, skipping script parsing.";

// Keys in the order they are read; the order decides which fields are
// already set when a type error stops the reading.
const struct {
    const char* key;
    ApprovalAction ControlPMConfiguration::*field;
} SeverityApprovalKeys[] = {
    {"securityUpdateCritical", &ControlPMConfiguration::securityUpdateCritical},
    {"securityUpdateImportant", &ControlPMConfiguration::securityUpdateImportant},
    {"securityUpdateModerate", &ControlPMConfiguration::securityUpdateModerate},
    {"securityUpdateUnassigned", &ControlPMConfiguration::securityUpdateUnassigned},
    {"securityUpdateLow", &ControlPMConfiguration::securityUpdateLow},
    {"criticalUpdateImportant", &ControlPMConfiguration::criticalUpdateImportant},
    {"criticalUpdateOptional", &ControlPMConfiguration::criticalUpdateOptional},
    {"regularUpdateImportant", &ControlPMConfiguration::regularUpdateImportant},
    {"regularUpdateOptional", &ControlPMConfiguration::regularUpdateOptional},
    {"updateRollupImportant", &ControlPMConfiguration::updateRollupImportant},
    {"updateRollupOptional", &ControlPMConfiguration::updateRollupOptional},
    {"servicePackImportant", &ControlPMConfiguration::servicePackImportant},
    {"servicePackOptional", &ControlPMConfiguration::servicePackOptional},
    {"featurePackImportant", &ControlPMConfiguration::featurePackImportant},
    {"featurePackOptional", &ControlPMConfiguration::featurePackOptional},
    {"definitionPackImportant", &ControlPMConfiguration::definitionPackImportant},
    {"definitionPackOptional", &ControlPMConfiguration::definitionPackOptional},
};

// One "installDrivers" / "featureUpdates" object. A member that is missing
// leaves its field as it was.
void readAdvancedApproval(const json& value, bool& enabled, ApprovalAction& approval)
{
    if (!value.is_object())
        JsonRead::throwKeyedAccess(value);
    if (const json* member = JsonRead::member(value, "enabled"))
        enabled = member->get<bool>();
    if (const json* member = JsonRead::member(value, "approval"))
        approval = parseApprovalAction(member->get<std::string>());
}

} // namespace

ApprovalAction parseApprovalAction(const std::string& text)
{
    if (CommonUtils::iequals(text, "Approve") || CommonUtils::iequals(text, "Approved"))
        return ApprovalAction::APPROVE;
    if (CommonUtils::iequals(text, "Reject") || CommonUtils::iequals(text, "Rejected"))
        return ApprovalAction::REJECT;
    return ApprovalAction::MANUAL;
}

const char* approvalActionName(ApprovalAction action)
{
    switch (action) {
    case ApprovalAction::APPROVE:
        return "APPROVE";
    case ApprovalAction::REJECT:
        return "REJECT";
    default:
        return "MANUAL";
    }
}

void parseSeverityApprovals(ControlPMConfiguration& config, const json& updateConfig)
{
    if (!updateConfig.is_object())
        return;
    for (const auto& row : SeverityApprovalKeys) {
        if (const json* member = JsonRead::member(updateConfig, row.key))
            config.*row.field = parseApprovalAction(member->get<std::string>());
    }
}

void parseAdvancedApprovals(ControlPMConfiguration& config, const json& advancedApprovals)
{
    if (!advancedApprovals.is_object())
        return;
    if (const json* drivers = JsonRead::member(advancedApprovals, "installDrivers"))
        readAdvancedApproval(*drivers, config.installDriversEnabled, config.installDriversApproval);
    if (const json* features = JsonRead::member(advancedApprovals, "featureUpdates"))
        readAdvancedApproval(*features, config.featureUpdatesEnabled, config.featureUpdatesApproval);
}

void parsePrePostActionScripts(const json& value, PrePostActionSet& set)
{
    if (!value.is_object()) {
        VRLOG_ERROR(NoScriptsLine);
        return;
    }
    if (const json* enabled = JsonRead::present(value, "enabled")) {
        if (!enabled->get<bool>()) {
            VRLOG_INFO("Received pre/post action script with enabled = false, skipping script parsing.");
            return;
        }
    }
    const json* scripts = JsonRead::present(value, "scripts");
    // An empty list has no script to run: treated like a set without scripts.
    if (!scripts || !scripts->is_array() || scripts->empty()) {
        VRLOG_ERROR(NoScriptsLine);
        return;
    }
    const json& first = scripts->front();
    if (const json* name = JsonRead::present(first, "scriptName"))
        set.scriptName = QString::fromStdString(name->get<std::string>());
    set.scripts = Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(scripts->dump())).array();
    set.enabled = true;
}

void parsePrePostPatchActionScript(ControlPMConfiguration& config, const json& value)
{
    config.preUpdateActionSet = PrePostActionSet();
    config.postUpdateActionSet = PrePostActionSet();
    config.stopUpdateWhenPreUpdateActionFails = false;

    const json* scripts = JsonRead::present(value, "prePostPatchActionScript");
    if (!scripts || !scripts->is_object())
        return;
    if (const json* stop = JsonRead::present(*scripts, "stopUpdateWhenPreUpdateActionFails"))
        config.stopUpdateWhenPreUpdateActionFails = stop->get<bool>();
    if (const json* pre = JsonRead::present(*scripts, "preUpdateActionSet"))
        parsePrePostActionScripts(*pre, config.preUpdateActionSet);
    if (const json* post = JsonRead::present(*scripts, "postUpdateActionSet"))
        parsePrePostActionScripts(*post, config.postUpdateActionSet);
}

void parseControlPatchConfiguration(ControlPMConfiguration& config, const json& value)
{
    if (value.is_object()) {
        if (const json* general = JsonRead::member(value, "general")) {
            if (const json* enabled = JsonRead::member(*general, "enabled"))
                config.generalEnabled = enabled->get<bool>();
        }
        if (const json* updateConfig = JsonRead::member(value, "updateConfig"))
            parseSeverityApprovals(config, *updateConfig);
        if (const json* advanced = JsonRead::member(value, "advancedApprovals"))
            parseAdvancedApprovals(config, *advanced);
        if (const json* scan = JsonRead::member(value, "scanSchedule")) {
            config.scanSchedule = scheduleFromJson(*scan);
            if (const json* makeup = JsonRead::member(*scan, "makeupMissed"))
                config.scanMakeupMissed = makeup->get<bool>();
        }
        if (const json* update = JsonRead::member(value, "updateSchedule")) {
            config.updateSchedule = scheduleFromJson(*update);
            if (const json* makeup = JsonRead::member(*update, "makeupMissed"))
                config.updateMakeupMissed = makeup->get<bool>();
            // Only inside "updateSchedule"; a top-level one is not read.
            if (const json* maintenance = JsonRead::member(*update, "maintenanceMode"))
                config.maintenanceMode.fromJson(*maintenance);
        }
        if (const json* reboot = JsonRead::present(value, "rebootSettings"))
            parseRebootSettings(config.rebootSettings, *reboot);
    }
    parsePrePostPatchActionScript(config, value);
}

void parsePatchOverrideEntry(PatchOverrideEntry& entry, const json& value)
{
    if (!value.is_object())
        return;
    const struct {
        const char* key;
        std::string& field;
    } keys[] = {{"action", entry.action},
                {"id", entry.id},
                {"name", entry.name},
                {"location", entry.location},
                {"type", entry.type}};
    for (const auto& row : keys) {
        if (const json* member = JsonRead::present(value, row.key))
            row.field = member->get<std::string>();
    }
}

} // namespace Corvanta::Common::PatchManagement
