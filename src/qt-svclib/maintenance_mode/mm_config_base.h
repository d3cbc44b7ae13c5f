#pragma once
// What a maintenance window and the maintenance state report share: the
// source type, the held-back options and the window's times (server-corrected
// seconds; 0 is "not given", MaintenanceNoEnd "no end"). Plain values.

#include "qt-svclib/maintenance_mode/mm_json_utils.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace Corvanta::Common::MaintenanceMode {

class MaintenanceConfigBase {
public:
    virtual ~MaintenanceConfigBase() = default;

    // Reads the whole record; on failure the record is unchanged.
    virtual bool fromJson(const nlohmann::json& value) = 0;
    // Parses the text (unparsable text logs and reads as null), then fromJson.
    virtual bool fromJsonString(const std::string& text);
    // Two-space indent, keys in byte order; the time texts only on request.
    virtual std::string toJson(bool withTimeStrings) const = 0;
    // Checks the record, logging every failed check as an error.
    virtual bool validate() const;

    MaintenanceModeType type = MaintenanceModeType::NONE;
    MaintenanceFlags disabledOptions = 0;
    std::int64_t creationTime;
    std::int64_t startTime = 0;
    std::int64_t endTime = MaintenanceNoEnd;

protected:
    // creationTime is now (server-corrected).
    MaintenanceConfigBase();
    MaintenanceConfigBase(const MaintenanceConfigBase&) = default;
    MaintenanceConfigBase& operator=(const MaintenanceConfigBase&) = default;

    // Reads the five common members into this record (its values are the
    // defaults); false, with an error line, for an empty JSON value.
    bool commonFromJson(const nlohmann::json& value);
    nlohmann::json toJsonObject(bool withTimeStrings) const;
    bool baseEquals(const MaintenanceConfigBase& other) const;

    static std::string serialize(const nlohmann::json& object);
    static bool isEmptyJson(const nlohmann::json& value);
};

} // namespace Corvanta::Common::MaintenanceMode
