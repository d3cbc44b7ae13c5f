#include "qt-svclib/maintenance_mode/mm_config_update.h"

#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

namespace Corvanta::Common::MaintenanceMode {

using nlohmann::json;

bool MaintenanceConfigUpdate::fromJson(const json& value)
{
    MaintenanceConfigUpdate read;
    if (!read.commonFromJson(value))
        return false;
    read.state = maintenanceStateFromJson(value, "state", read.state);
    read.scheduleSourceUid = jsonTextFromValue(value, "scheduleSourceUid");
    read.sources = maintenanceTypesFromJson(value, "sources", 0);
    if (read.sources == 0)
        read.sources = maintenanceTypesFromString(value, "sources", 0);
    if (!read.validate())
        return false;
    *this = read;
    return true;
}

std::string MaintenanceConfigUpdate::toJson(bool withTimeStrings) const
{
    json out = toJsonObject(withTimeStrings);
    out.erase("type");
    if (state != MaintenanceModeState::NONE)
        out["state"] = maintenanceStateName(state);
    out["scheduleSourceUid"] = scheduleSourceUid;
    out["sources"] = maintenanceTypeToJson(sources);
    return serialize(out);
}

bool MaintenanceConfigUpdate::validate() const
{
    bool ok = true;
    const bool inMaintenanceOrPending = state != MaintenanceModeState::NOT_IN_MAINTENANCE;
    if (state == MaintenanceModeState::NONE) {
        VRLOG_ERROR("[MMC] No 'state' provided");
        ok = false;
    }
    if (creationTime == 0) {
        VRLOG_ERROR("[MMC] No 'creationTime' provided");
        ok = false;
    }
    if (startTime > endTime) {
        VRLOG_ERROR("[MMC] 'startTime' cannot be greater than 'end_time'");
        ok = false;
    }
    if (inMaintenanceOrPending && startTime == 0) {
        VRLOG_ERROR("[MMC] No 'startTime' provided but state != 'NOT_IN_MAINTENANCE'");
        ok = false;
    }
    if (inMaintenanceOrPending && endTime == 0) {
        VRLOG_ERROR("[MMC] 'endTime' cannot be 0");
        ok = false;
    }
    if (scheduleSourceUid.empty() && (sources & flag(MaintenanceModeType::SCHEDULED))) {
        VRLOG_ERROR("[MMC] No 'scheduleSourceUid' provided but 'SCHEDULED' is in 'sources'");
        ok = false;
    }
    if (disabledOptions == 0 && state == MaintenanceModeState::IN_MAINTENANCE) {
        VRLOG_ERROR("[MMC] No 'disabledOptions' provided but state == 'IN_MAINTENANCE'");
        ok = false;
    }
    return ok;
}

bool MaintenanceConfigUpdate::operator==(const MaintenanceConfigUpdate& other) const
{
    return baseEquals(other) && state == other.state && scheduleSourceUid == other.scheduleSourceUid &&
           sources == other.sources;
}

} // namespace Corvanta::Common::MaintenanceMode
