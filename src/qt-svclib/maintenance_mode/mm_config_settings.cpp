#include "qt-svclib/maintenance_mode/mm_config_settings.h"

#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

namespace Corvanta::Common::MaintenanceMode {

using nlohmann::json;

bool MaintenanceConfigSettings::fromJson(const json& value)
{
    MaintenanceConfigSettings read;
    if (!read.commonFromJson(value))
        return false;
    read.uid = jsonTextFromValue(value, "uid");
    if (read.uid.empty())
        read.uid = jsonTextFromValue(value, "uuid");
    read.action = maintenanceActionFromJson(value, "action", read.action);
    read.enabled = jsonBoolFromValue(value, "enabled", read.enabled);
    read.synchronized = jsonBoolFromValue(value, "synchronized", read.synchronized);
    if (read.type == MaintenanceModeType::PATCHING && read.startTime == 0)
        read.startTime = read.creationTime;
    if (!read.validate())
        return false;
    *this = read;
    return true;
}

json MaintenanceConfigSettings::toJsonValue(bool withTimeStrings) const
{
    json out = toJsonObject(withTimeStrings);
    out["uid"] = uid;
    if (action != MaintenanceModeAction::NONE)
        out["action"] = maintenanceActionName(action);
    out["enabled"] = enabled;
    out["synchronized"] = synchronized;
    return out;
}

std::string MaintenanceConfigSettings::toJson(bool withTimeStrings) const
{
    return serialize(toJsonValue(withTimeStrings));
}

bool MaintenanceConfigSettings::validate() const
{
    const bool base = MaintenanceConfigBase::validate();
    // A window that only cancels others needs no times or options.
    bool ok = action == MaintenanceModeAction::DISABLED || base;
    const MaintenanceFlags bits = flag(type);
    if (type == MaintenanceModeType::NONE) {
        VRLOG_ERROR("[MMC] No 'type' provided");
        ok = false;
    }
    if (type == MaintenanceModeType::SCHEDULED && action == MaintenanceModeAction::NONE) {
        VRLOG_ERROR("[MMC] 'action' must be provided if type == SCHEDULED");
        ok = false;
    }
    if (bits != 0 && bits != flag(MaintenanceModeType::SCHEDULED) && bits != flag(MaintenanceModeType::AUTOMATION) &&
        bits != flag(MaintenanceModeType::PATCHING)) {
        VRLOG_ERROR("[MMC] 'type' is not unique: {}", maintenanceTypeToString(bits));
        ok = false;
    }
    if (uid.empty()) {
        VRLOG_ERROR("[MMC] No 'uid' provided");
        ok = false;
    }
    return ok;
}

bool MaintenanceConfigSettings::operator==(const MaintenanceConfigSettings& other) const
{
    return baseEquals(other) && uid == other.uid && action == other.action;
}

} // namespace Corvanta::Common::MaintenanceMode
