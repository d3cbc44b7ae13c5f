#include "qt-svclib/patchmanagement/pm_patch_mgmt_log_record.h"
#include "agent-common/json_document.h"

#include "agent-common/json_numbers.h"
#include "logging/vr_log.h"
#include "qt-svclib/patchmanagement/patch_data.h"
#include "qt-svclib/patchmanagement/pm_record_fields.h"

#include <nlohmann/json.hpp>

namespace Corvanta::Common::PatchManagement {

namespace {

constexpr char InstalledStatus[] = "INSTALLED";
constexpr char FailedStatus[] = "FAILED";
constexpr char AlreadyPatchedStatus[] = "ALREADY_PATCHED";

void readText(const nlohmann::json& in, const char* key, std::string& field)
{
    if (const auto it = in.find(key); it != in.end())
        field = it->get<std::string>();
}

} // namespace

PMPatchMgmtLogRecord::PMPatchMgmtLogRecord(const PatchData::SoftwarePatchData& patch, std::string status_,
                                           std::string installedAt_)
    : identifier(patch.identifier),
      productIdentifier(patch.productIdentifier),
      type(patch.type),
      status(std::move(status_)),
      installedAt(std::move(installedAt_)),
      changed(true),
      impact(patch.impact),
      title(patch.title),
      severity(patch.severity),
      patchName(patch.name),
      cveNumbers(patch.cveNumbers.empty() ? std::vector<std::string>{"None"} : patch.cveNumbers),
      downloadSize(patch.contentSize),
      errorCodes(patch.errorCodes)
{
}

void PMPatchMgmtLogRecord::updateFrom(const PMPatchMgmtLogRecord& newer)
{
    RecordFields::mergeTimeAndStatus(*this, newer, &PMPatchMgmtLogRecord::installedAt);
    RecordFields::mergeErrorCodes(*this, newer);
}

void makePatchLogRecord(PMPatchMgmtLogRecord& record, const PatchData::SoftwarePatchData& patch,
                        const std::string& installedAt)
{
    record = PMPatchMgmtLogRecord(patch, patch.installResult == 1 ? FailedStatus : InstalledStatus, installedAt);
}

bool isInstalledStatus(const PMPatchMgmtLogRecord& record)
{
    return record.status == InstalledStatus;
}

bool isAlreadyPatchedStatus(const PMPatchMgmtLogRecord& record)
{
    return record.status == AlreadyPatchedStatus;
}

void patchLogRecordToJson(const PMPatchMgmtLogRecord& record, nlohmann::json& out)
{
    out["associatedKbs"] = "";
    out["isUninstallable"] = true;
    out["_action_"] = record.action;
    out["identifier"] = record.identifier;
    out["applicationId"] = record.productIdentifier.empty() ? PatchLogPlaceholderProduct : record.productIdentifier;
    out["installStatus"] = record.status;
    out["installedAt"] = record.installedAt;
    out["patchName"] = record.patchName;
    out["type"] = record.type;
    out["status"] = record.status;
    out["severity"] = record.severity;
    out["title"] = record.title;
    out["downloadSize"] = record.downloadSize;
    RecordFields::writeErrorCodes(out, record.errorCodes);
    out["resultStatus"] = record.status == InstalledStatus ? "SUCCEEDED" : FailedStatus;
    if (!record.cveNumbers.empty())
        out["cveNumbers"] = record.cveNumbers;
}

bool parsePatchLogRecord(PMPatchMgmtLogRecord& record, const nlohmann::json& in)
{
    if (!in.is_object() || !in.contains("title") || !in.contains("identifier")) {
        VRLOG_ERROR("Invalid record. Check title, patchName, identifier, patchNum {}", Corvanta::Common::jsonExcerpt(in));
        return false;
    }
    record.title = in.at("title").get<std::string>();
    record.identifier = in.at("identifier").get<std::string>();
    readText(in, "patchName", record.patchName);
    if (const auto it = in.find("errorCodes"); it != in.end())
        record.errorCodes = it->get<std::vector<PatchErrorCode>>();
    if (record.identifier.empty()) {
        VRLOG_ERROR("Empty id");
        return false;
    }
    if (record.title.empty())
        VRLOG_ERROR("Empty package name");

    // The writer puts the product under "applicationId" (with a placeholder
    // for none); take it from there when the older key is absent, so that a
    // record written and read back keeps its product.
    if (in.contains("product_identifier")) {
        readText(in, "product_identifier", record.productIdentifier);
    } else if (in.contains("applicationId")) {
        std::string product;
        readText(in, "applicationId", product);
        record.productIdentifier = product == PatchLogPlaceholderProduct ? std::string() : std::move(product);
    }
    readText(in, "status", record.status);
    readText(in, "type", record.type);
    readText(in, "installedAt", record.installedAt);
    readText(in, "patchName", record.patchName);
    readText(in, "severity", record.severity);
    if (in.contains("_action_"))
        readText(in, "_action_", record.action);
    else
        record.action = "update";
    readText(in, "impact", record.impact);

    const auto count = [&in](const char* key) {
        const auto it = in.find(key);
        if (it == in.end())
            return std::int32_t{0};
        return it->is_boolean() ? std::int32_t{it->get<bool>() ? 1 : 0} : Common::jsonInteger<std::int32_t>(*it);
    };
    record.installedCount = count("installedCount");
    record.failedCount = count("failedCount");
    if (const auto it = in.find("cveNumbers"); it != in.end())
        record.cveNumbers = it->get<std::vector<std::string>>();
    else
        record.cveNumbers.emplace_back("None");
    const auto size = in.find("downloadSize");
    record.downloadSize = size == in.end() ? 0 : Common::jsonInteger<std::int64_t>(*size);
    return true;
}

} // namespace Corvanta::Common::PatchManagement
