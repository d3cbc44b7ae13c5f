#pragma once
// How the operating-system patch worker patches a machine: schedules with
// their make-up switches, maintenance mode, approvals per classification,
// scripts around an update and the reboot afterwards. Read from the
// "controlPatchManagement" object of the worker's configuration document;
// the worker reads every document into a freshly constructed record, so keys
// the document lacks give the defaults. Nothing is written back.
//
// Also here: the entry of the per-patch "patchOverrideList".

#include "agentlib/policy/schedule.h"
#include "qt-svclib/maintenance_mode/maintenance_mode_policy.h"
#include "qt-svclib/patchmanagement/pm_reboot_config_logged_in.h"

#include <QJsonArray>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace Corvanta::Common::PatchManagement {

enum class ApprovalAction : std::int32_t { MANUAL = 0, APPROVE = 1, REJECT = 2 };

// "Manual", "Approve"/"Approved", "Reject"/"Rejected" in any letter case;
// every other text (the empty one too) gives MANUAL.
ApprovalAction parseApprovalAction(const std::string& text);
// "APPROVE", "REJECT", and "MANUAL" for every other value.
const char* approvalActionName(ApprovalAction action);

// Scripts to run before or after an update. `scripts` goes unchanged to the
// script runner; `enabled` is set once a script list was taken.
struct PrePostActionSet {
    bool enabled = false;
    QString scriptName;
    QJsonArray scripts;

    bool operator==(const PrePostActionSet& other) const
    {
        return enabled == other.enabled && scriptName == other.scriptName && scripts == other.scripts;
    }
};

struct ControlPMConfiguration {
    bool generalEnabled = false;
    bool scanMakeupMissed = false;
    AgentLib::Policy::ScheduleEx scanSchedule;
    bool updateMakeupMissed = false;
    AgentLib::Policy::ScheduleEx updateSchedule;
    MaintenanceMode::MaintenanceModePolicy maintenanceMode;
    bool installDriversEnabled = false;
    ApprovalAction installDriversApproval = ApprovalAction::MANUAL;
    bool featureUpdatesEnabled = false;
    ApprovalAction featureUpdatesApproval = ApprovalAction::MANUAL;
    ApprovalAction securityUpdateCritical = ApprovalAction::MANUAL;
    ApprovalAction securityUpdateImportant = ApprovalAction::MANUAL;
    ApprovalAction securityUpdateModerate = ApprovalAction::MANUAL;
    ApprovalAction securityUpdateLow = ApprovalAction::MANUAL;
    ApprovalAction securityUpdateUnassigned = ApprovalAction::MANUAL;
    ApprovalAction criticalUpdateImportant = ApprovalAction::MANUAL;
    ApprovalAction criticalUpdateOptional = ApprovalAction::MANUAL;
    ApprovalAction regularUpdateImportant = ApprovalAction::MANUAL;
    ApprovalAction regularUpdateOptional = ApprovalAction::MANUAL;
    ApprovalAction updateRollupImportant = ApprovalAction::MANUAL;
    ApprovalAction updateRollupOptional = ApprovalAction::MANUAL;
    ApprovalAction servicePackImportant = ApprovalAction::MANUAL;
    ApprovalAction servicePackOptional = ApprovalAction::MANUAL;
    ApprovalAction featurePackImportant = ApprovalAction::MANUAL;
    ApprovalAction featurePackOptional = ApprovalAction::MANUAL;
    ApprovalAction definitionPackImportant = ApprovalAction::MANUAL;
    ApprovalAction definitionPackOptional = ApprovalAction::MANUAL;
    PMRebootSettings rebootSettings;
    bool stopUpdateWhenPreUpdateActionFails = false;
    PrePostActionSet preUpdateActionSet;
    PrePostActionSet postUpdateActionSet;
};

// Fills the record from a "controlPatchManagement" value. Keys present
// overwrite their fields; a value of the wrong JSON type throws the JSON
// library's type error without undoing what was read before it. The script
// sets are read last and are reset on every call, whatever the value holds.
void parseControlPatchConfiguration(ControlPMConfiguration& config, const nlohmann::json& value);
void parseSeverityApprovals(ControlPMConfiguration& config, const nlohmann::json& updateConfig);
void parseAdvancedApprovals(ControlPMConfiguration& config, const nlohmann::json& advancedApprovals);
void parsePrePostPatchActionScript(ControlPMConfiguration& config, const nlohmann::json& value);
// Fills an (empty) set from one action-set value; a set that cannot be used
// stays empty and one log line says why.
void parsePrePostActionScripts(const nlohmann::json& value, PrePostActionSet& set);

// One element of "patchOverrideList". "APPROVE" in `action` approves the
// patch named by `id`; any other text rejects it.
struct PatchOverrideEntry {
    std::string id;
    std::string action;
    std::string type;
    std::string location;
    std::string name;
};

// Keys present with a non-null value must be texts; others leave the field.
void parsePatchOverrideEntry(PatchOverrideEntry& entry, const nlohmann::json& value);

} // namespace Corvanta::Common::PatchManagement
