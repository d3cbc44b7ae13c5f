#include "qt-svclib/patchmanagement/pm_software_patch_log_record.h"

#include "qt-svclib/patchmanagement/patch_data.h"

#include <nlohmann/json.hpp>

namespace Corvanta::Common::PatchManagement {

PMSoftwarePatchLogRecord::PMSoftwarePatchLogRecord(const PatchData::SoftwarePatchData& patch,
                                                   std::string installDate_, bool requiresReboot_)
    : identifier(patch.identifier),
      productIdentifier(patch.productIdentifier),
      type(patch.type),
      status(patch.installResult == 1 ? "FAILED" : "INSTALLED"),
      installDate(std::move(installDate_)),
      version(patch.version),
      changed(true),
      impact(patch.impact),
      title(patch.title),
      severity(patch.severity),
      name(patch.name),
      library(patch.library),
      requiresReboot(requiresReboot_),
      errorCodes(patch.errorCodes)
{
}

void PMSoftwarePatchLogRecord::updateFrom(const PMSoftwarePatchLogRecord& newer)
{
    if (installDate != newer.installDate || status != newer.status) {
        installDate = newer.installDate;
        status = newer.status;
        action = "update";
        changed = true;
    }
    if (errorCodes != newer.errorCodes) {
        if (!errorCodes.empty())
            action = "update";
        changed = true;
        errorCodes = newer.errorCodes;
    }
}

void softwarePatchLogRecordToJson(const PMSoftwarePatchLogRecord& record, nlohmann::json& out)
{
    const auto optional = [&out](const char* key, const std::string& value) {
        if (!value.empty())
            out[key] = value;
    };
    out["_action_"] = record.action;
    out["identifier"] = record.identifier;
    out["productIdentifier"] = record.productIdentifier;
    out["type"] = record.type;
    out["status"] = record.status;
    out["installDate"] = record.installDate;
    out["version"] = record.version;
    optional("name", record.name);
    optional("title", record.title);
    optional("impact", record.impact);
    optional("severity", record.severity);
    out["requires_reboot"] = record.requiresReboot;
    out["errorCodes"] = nlohmann::json::array();
    for (const auto& error : record.errorCodes)
        out["errorCodes"].push_back(error);
}

bool parseSoftwarePatchLogRecord(PMSoftwarePatchLogRecord& record, const nlohmann::json& in)
{
    const auto text = [&in](const char* key, std::string& field) {
        const auto it = in.find(key); // end() for a non-object
        if (it != in.end() && !it->is_null())
            field = it->get<std::string>();
    };
    text("status", record.status);
    text("installDate", record.installDate);
    // value() raises the type error for a non-object and for a null "version".
    record.version = in.value("version", std::string());
    text("identifier", record.identifier);
    text("productIdentifier", record.productIdentifier);
    text("type", record.type);
    text("title", record.title);
    text("impact", record.impact);
    text("name", record.name);
    text("severity", record.severity);
    if (const auto it = in.find("requires_reboot"); it != in.end() && !it->is_null())
        record.requiresReboot = it->get<bool>();
    if (const auto it = in.find("errorCodes"); it != in.end() && !it->is_null())
        record.errorCodes = it->get<std::vector<PatchErrorCode>>();
    return true;
}

} // namespace Corvanta::Common::PatchManagement
