#include "qt-svclib/patchmanagement/pm_software_patch_log_record.h"

#include "qt-svclib/patchmanagement/patch_data.h"
#include "qt-svclib/patchmanagement/pm_record_fields.h"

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
    RecordFields::mergeTimeAndStatus(*this, newer, &PMSoftwarePatchLogRecord::installDate);
    RecordFields::mergeErrorCodes(*this, newer);
}

void softwarePatchLogRecordToJson(const PMSoftwarePatchLogRecord& record, nlohmann::json& out)
{
    using RecordFields::writeOptionalText;
    out["_action_"] = record.action;
    out["identifier"] = record.identifier;
    out["productIdentifier"] = record.productIdentifier;
    out["type"] = record.type;
    out["status"] = record.status;
    out["installDate"] = record.installDate;
    out["version"] = record.version;
    writeOptionalText(out, "name", record.name);
    writeOptionalText(out, "title", record.title);
    writeOptionalText(out, "impact", record.impact);
    writeOptionalText(out, "severity", record.severity);
    out["requires_reboot"] = record.requiresReboot;
    RecordFields::writeErrorCodes(out, record.errorCodes);
}

bool parseSoftwarePatchLogRecord(PMSoftwarePatchLogRecord& record, const nlohmann::json& in)
{
    using JsonRead::text;
    text(in, "status", record.status);
    text(in, "installDate", record.installDate);
    // value() raises the type error for a non-object and for a null "version".
    record.version = in.value("version", std::string());
    text(in, "identifier", record.identifier);
    text(in, "productIdentifier", record.productIdentifier);
    text(in, "type", record.type);
    text(in, "title", record.title);
    text(in, "impact", record.impact);
    text(in, "name", record.name);
    text(in, "severity", record.severity);
    if (const auto it = in.find("requires_reboot"); it != in.end() && !it->is_null())
        record.requiresReboot = it->get<bool>();
    RecordFields::readErrorCodes(in, record.errorCodes);
    return true;
}

} // namespace Corvanta::Common::PatchManagement
