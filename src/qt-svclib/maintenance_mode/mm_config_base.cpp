#include "qt-svclib/maintenance_mode/mm_config_base.h"

#include "agent-common/json_document.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>
#include "qt-svclib/network/server_time.h"

namespace Corvanta::Common::MaintenanceMode {

using nlohmann::json;

MaintenanceConfigBase::MaintenanceConfigBase() : creationTime(currentServerTime(0)) {}

bool MaintenanceConfigBase::isEmptyJson(const json& value)
{
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

bool MaintenanceConfigBase::fromJsonString(const std::string& text)
{
    json value;
    try {
        value = Corvanta::Common::parseJson(text);
    } catch (const json::exception& e) {
        VRLOG_ERROR("[MMC] Bad json parse: {}", e.what());
        value = nullptr;
    }
    return fromJson(value);
}

bool MaintenanceConfigBase::commonFromJson(const json& value)
{
    if (isEmptyJson(value)) {
        VRLOG_ERROR("[MMC] Empty json provided");
        return false;
    }
    type = maintenanceTypeFromJson(value, "type", type);
    creationTime = jsonInt64FromValue(value, "creationTime", creationTime);
    startTime = jsonInt64FromValue(value, "startTime", startTime);
    endTime = jsonInt64FromValue(value, "endTime", endTime);
    disabledOptions = maintenanceOptionsFromJson(value, "disabledOptions", disabledOptions);
    return true;
}

json MaintenanceConfigBase::toJsonObject(bool withTimeStrings) const
{
    json out = json::object();
    if (type != MaintenanceModeType::NONE)
        out["type"] = maintenanceTypeName(flag(type));
    out["creationTime"] = creationTime;
    if (withTimeStrings)
        out["creationTimeStr"] = maintenanceTimeText(creationTime);
    if (startTime == 0)
        out["startTime"] = nullptr;
    else
        out["startTime"] = startTime;
    if (withTimeStrings && startTime != 0)
        out["startTimeStr"] = maintenanceTimeText(startTime);
    if (endTime != 0 && endTime != MaintenanceNoEnd) {
        out["endTime"] = endTime;
        if (withTimeStrings)
            out["endTimeStr"] = maintenanceTimeText(endTime);
    }
    out["disabledOptions"] = maintenanceOptionsToJson(disabledOptions);
    return out;
}

bool MaintenanceConfigBase::validate() const
{
    bool ok = true;
    if (creationTime == 0) {
        VRLOG_ERROR("[MMC] No 'creationTime' provided");
        ok = false;
    }
    if (startTime == 0) {
        VRLOG_ERROR("[MMC] No 'startTime' provided");
        ok = false;
    }
    if (endTime == 0) {
        VRLOG_ERROR("[MMC] 'endTime' cannot be 0");
        ok = false;
    }
    if (startTime > endTime) {
        VRLOG_ERROR("[MMC] 'startTime' cannot be greater than 'end_time'");
        ok = false;
    }
    if (disabledOptions == 0) {
        VRLOG_ERROR("[MMC] No 'disabledOptions' provided");
        ok = false;
    }
    return ok;
}

bool MaintenanceConfigBase::baseEquals(const MaintenanceConfigBase& other) const
{
    return type == other.type && creationTime == other.creationTime && startTime == other.startTime &&
           endTime == other.endTime && disabledOptions == other.disabledOptions;
}

std::string MaintenanceConfigBase::serialize(const json& object)
{
    return object.dump(2, ' ', false, json::error_handler_t::replace);
}

} // namespace Corvanta::Common::MaintenanceMode
