#include "qt-svclib/patchmanagement/shared/trelm_output_records.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/commonutils_time.h"
#include "agent-common/json_numbers.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"
#include "qt-svclib/patchmanagement/shared/trelm_output_fields.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace Corvanta::Common::PatchManagement {

namespace {

using nlohmann::json;

std::string requiredText(const json& record, const char* key)
{
    return record.at(key).get<std::string>();
}

// Absent: the default; present (null included) it must be text.
std::string optionalText(const json& record, const char* key, const std::string& fallback = {})
{
    return record.value(key, fallback);
}

const json& reportOf(const json& document, const char* key)
{
    if (!document.is_object() || !document.contains(key))
        throw std::runtime_error(std::string("'") + key + "' field not found");
    return document.at(key);
}

// The shared steps of a record report: the report's error, then every element
// of "data" read into the map (the first record of a key is kept).
template <typename Map, typename ReadElement>
TrelmError readRecords(const json& document, const char* key, Map& map, ReadElement readElement)
{
    const json& report = reportOf(document, key);
    const TrelmError error = readTrelmError(report);
    if (error.code != 0)
        return error;
    if (!report.is_object() || !report.contains("data"))
        return {};
    Map read;
    for (const json& element : report.at("data")) {
        auto record = readElement(element);
        read.emplace(std::move(record.first), std::move(record.second));
    }
    map = std::move(read);
    return {};
}

void readOsCommon(const json& record, TrelmOsPatch& patch)
{
    patch.identifier = requiredText(record, "identifier");
    patch.productIdentifier = requiredText(record, "productIdentifier");
    patch.name = requiredText(record, "name");
    patch.title = requiredText(record, "title");
    patch.impact = requiredText(record, "impact");
    patch.severity = requiredText(record, "severity");
    patch.type = readPatchType(record.at("type"));
    patch.cveNumbers = record.at("cveNumbers").get<std::vector<std::string>>();
}

// The fields every other-vendor record shares up to the provider; the rest
// follows in the callers in the order the engine's report lists them.
void readVendorHead(const json& record, TrelmPatch& patch)
{
    patch.identifier = requiredText(record, "identifier");
    patch.productIdentifier = requiredText(record, "productIdentifier");
    patch.title = requiredText(record, "title");
    patch.type = readPatchType(record.at("type"));
    patch.impact = requiredText(record, "impact");
    patch.provider = parsePatchProvider(requiredText(record, "libraryName"));
}

void readVendorTail(const json& record, TrelmPatch& patch)
{
    patch.needsSerialization = record.value("needsSerialization", false);
    patch.cveNumbers = optionalText(record, "cveNumbers");
    // Read as value() would, without its plain cast of a float beyond 64 bits.
    const auto size = record.find("downloadSize");
    patch.downloadSize = size == record.end() ? 0 : Common::jsonInteger<std::int64_t>(*size);
    const std::string publishDate = optionalText(record, "publishDate");
    patch.releaseDate = optionalText(record, "releaseDate", publishDate);
}

std::vector<PatchErrorCode> optionalErrorCodes(const json& record)
{
    return record.value("errorCodes", std::vector<PatchErrorCode>{});
}

constexpr std::int32_t code32(std::uint32_t bits)
{
    return static_cast<std::int32_t>(bits);
}

bool forceRebootSetting()
{
    Settings* settings = Settings::instance();
    return settings && settings->get(SettingsType::Agent, QStringLiteral("TRELM_FORCE_REBOOT"), false).toBool();
}

} // namespace

TrelmApprovalStatus parseApprovalStatus(const std::string& text)
{
    struct Row {
        const char* name;
        TrelmApprovalStatus status;
    };
    static constexpr Row rows[] = {{"APPROVED", TrelmApprovalStatus::APPROVED},
                                   {"MANUAL", TrelmApprovalStatus::MANUAL},
                                   {"PENDING_RING", TrelmApprovalStatus::MANUAL},
                                   {"REJECTED", TrelmApprovalStatus::REJECTED}};
    for (const auto& row : rows) {
        if (CommonUtils::iequals(text, row.name))
            return row.status;
    }
    return TrelmApprovalStatus::UNKNOWN;
}

TrelmInstallStatus parseInstallStatus(const std::string& text)
{
    if (CommonUtils::iequals(text, "INSTALLED"))
        return TrelmInstallStatus::INSTALLED;
    if (CommonUtils::iequals(text, "FAILED"))
        return TrelmInstallStatus::FAILED;
    return TrelmInstallStatus::UNKNOWN;
}

TrelmError readTrelmError(const json& container)
{
    if (!container.is_object() || !container.contains("error"))
        return {};
    const json& error = container.at("error");
    TrelmError out;
    out.code = Common::jsonInteger<std::int32_t>(error.at("code"));
    out.message = error.at("message").get<std::string>();
    return out;
}

void handleDistressSignals(const json& document)
{
    if (!document.is_object())
        return;
    const auto entries = document.find("distress_signals");
    if (entries == document.end() || !entries->is_array())
        return;
    try {
        for (const json& signal : *entries) {
            const std::string code = requiredText(signal, "code");
            const std::string message = requiredText(signal, "message");
            const std::string type = requiredText(signal, "type");
            if (CommonUtils::iequals(type, "error")) {
                VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, code, message);
            } else if (CommonUtils::iequals(type, "warn")) {
                VR_CAPTURE_DISTRESS(VR_DISTRESS_WARNING, code, message);
            } else if (CommonUtils::iequals(type, "internal")) {
                if (AgentLogger::isInternal())
                    VR_CAPTURE_DISTRESS(VR_DISTRESS_INFO, code, message);
                else
                    VRLOG_INFO("Internal distress signal from trelm (not sent): {} : {}", code, message);
            } else {
                VRLOG_ERROR("Unhandled distress signal type received from trelm: {}. {} : {}", type, code, message);
            }
        }
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to parse distress signals from Trelm. {}", e.what());
    }
}

TrelmOsScanReport readOsScanReport(const json& document)
{
    handleDistressSignals(document);
    TrelmOsScanReport report;
    report.error = readRecords(document, TrelmOsPatchScanReportField, report.patches, [](const json& record) {
        TrelmOsScanPatch patch;
        readOsCommon(record, patch);
        patch.status = parseApprovalStatus(requiredText(record, "status"));
        patch.reboot = requiredText(record, "reboot");
        patch.releaseDate = CommonUtils::epochToIsoUtc(optionalText(record, "releaseDate"));
        return std::make_pair(patch.identifier, std::move(patch));
    });
    return report;
}

TrelmOsApplyReport readOsApplyReport(const json& document)
{
    TrelmOsApplyReport report;
    report.error = readRecords(document, TrelmOsPatchApplyReportField, report.patches, [](const json& record) {
        TrelmOsApplyPatch patch;
        readOsCommon(record, patch);
        patch.status = parseInstallStatus(requiredText(record, "status"));
        patch.error = readTrelmError(record);
        patch.installDate = optionalText(record, "installDate");
        return std::make_pair(patch.identifier, std::move(patch));
    });
    return report;
}

TrelmListResult readListOutput(const json& document)
{
    handleDistressSignals(document);
    TrelmListResult result;
    result.error = readTrelmError(document);
    if (result.error.code != 0)
        return result;
    reportOf(document, TrelmProductsField);
    result.output = document.dump();
    result.error = {};
    return result;
}

TrelmScanReport readScanReport(const json& document)
{
    handleDistressSignals(document);
    TrelmScanReport report;
    report.error = readRecords(document, TrelmPatchScanReportField, report.patches, [](const json& record) {
        TrelmScanPatch patch;
        patch.status = parseApprovalStatus(requiredText(record, "status"));
        readVendorHead(record, patch);
        readVendorTail(record, patch);
        patch.errorCodes = optionalErrorCodes(record);
        patch.description = optionalText(record, "description");
        patch.version = optionalText(record, "version");
        return std::make_pair(patch.identifier, std::move(patch));
    });
    return report;
}

TrelmApplyReport readApplyReport(const json& document)
{
    TrelmApplyReport report;
    bool settingRead = false;
    bool forceReboot = false;
    report.error = readRecords(document, TrelmPatchApplyReportField, report.patches, [&](const json& record) {
        if (!settingRead) {
            forceReboot = forceRebootSetting();
            settingRead = true;
        }
        TrelmApplyPatch patch;
        patch.status = parseInstallStatus(requiredText(record, "status"));
        readVendorHead(record, patch);
        patch.error = readTrelmError(record);
        readVendorTail(record, patch);
        patch.errorCodes = optionalErrorCodes(record);
        patch.installDate = optionalText(record, "installDate");
        patch.description = optionalText(record, "description");
        patch.version = optionalText(record, "version");
        patch.rebootRequired = forceReboot || isRebootErrorCode(patch.error, patch.provider);
        patch.flaggedErrorCode = isFlaggedErrorCode(patch.error, patch.provider);
        if (patch.error.code != 0)
            patch.errorCodes.push_back({patch.error.code, std::to_string(patch.error.code), patch.error.message});
        return std::make_pair(patch.identifier, std::move(patch));
    });
    return report;
}

TrelmUpgradeReport readUpgradeReport(const json& document)
{
    handleDistressSignals(document);
    TrelmUpgradeReport report;
    const json& upgrade = reportOf(document, TrelmPatchUpgradeReportField);
    // The report's error travels with the entries, whatever it says.
    report.error = readTrelmError(upgrade);
    if (!upgrade.is_object() || !upgrade.contains("data"))
        return report;
    for (const json& element : upgrade.at("data")) {
        TrelmUpgradeStatus status;
        status.status = parseInstallStatus(requiredText(element, "status"));
        std::string productId = requiredText(element, "productId");
        status.error = readTrelmError(element);
        report.products.emplace(std::move(productId), std::move(status));
    }
    return report;
}

TrelmDownloadReport readDownloadReport(const json& document)
{
    handleDistressSignals(document);
    TrelmDownloadReport report;
    const json& download = reportOf(document, TrelmPatchDownloadReportField);
    report.error = readTrelmError(download);
    if (report.error.code != 0)
        return report;
    report.error = {};
    if (!download.is_object() || !download.contains("data"))
        return report;
    const json& data = download.at("data");
    report.succeeded = Common::jsonInteger<std::uint64_t>(data.at("succeeded"));
    report.failed = Common::jsonInteger<std::uint64_t>(data.at("failed"));
    report.deleted = Common::jsonInteger<std::uint64_t>(data.at("deleted"));
    return report;
}

bool isRebootErrorCode(const TrelmError& error, PatchProvider provider)
{
    const std::int32_t code = error.code;
    switch (provider) {
    case PatchProvider::Vemra:
        return code == -1000;
    case PatchProvider::Winget:
        return code == code32(0x8A150109u) || code == code32(0x8A15010Au) || code == code32(0x8A15010Bu);
    case PatchProvider::Rozara:
        return code == code32(0x8A150109u);
    case PatchProvider::Catalog:
        return code == 1002;
    default:
        return false;
    }
}

bool isFlaggedErrorCode(const TrelmError& error, PatchProvider provider)
{
    const std::int32_t code = error.code;
    switch (provider) {
    case PatchProvider::Rozara:
        return code == code32(0x8A150103u);
    case PatchProvider::Catalog:
        return code == -3004 || code == -3003;
    default:
        return false;
    }
}

} // namespace Corvanta::Common::PatchManagement
