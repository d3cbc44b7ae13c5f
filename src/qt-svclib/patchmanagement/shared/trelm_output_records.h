#pragma once
// Typed results of the patch engine's JSON output files, and the readers that
// make them from a parsed document. Every reader fails with an exception
// (derived from std::exception) on malformed input: a missing report key, a
// missing required member, a member of the wrong JSON type. One bad record
// fails the whole read; no partial map is returned. The engine wrapper's
// command operations catch these and return a failed result instead.
//
// Record maps are keyed by identifier (product id for upgrades); when a key
// repeats, the first record read is kept.

#include "qt-svclib/patchmanagement/shared/patching_response_common.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Corvanta::Common::PatchManagement {

// An engine error: code 0 is none.
struct TrelmError {
    std::int32_t code = 0;
    std::string message;
};

enum class TrelmApprovalStatus : std::int32_t { UNKNOWN = 0, APPROVED = 1, MANUAL = 2, REJECTED = 3 };
enum class TrelmInstallStatus : std::int32_t { UNKNOWN = 0, INSTALLED = 1, FAILED = 2 };

// Ignoring letter case; "PENDING_RING" is MANUAL; any other text is UNKNOWN.
TrelmApprovalStatus parseApprovalStatus(const std::string& text);
TrelmInstallStatus parseInstallStatus(const std::string& text);

// ---- Operating-system reports (os-scan, os-apply) -------------------------------

struct TrelmOsPatch {
    std::string identifier;
    std::string productIdentifier;
    std::string name;
    std::string title;
    std::string impact;
    std::string severity;
    PatchType type = PatchType::Unknown;
    std::vector<std::string> cveNumbers;
};

struct TrelmOsScanPatch : TrelmOsPatch {
    TrelmApprovalStatus status = TrelmApprovalStatus::UNKNOWN;
    std::string reboot;      // as the engine wrote it ("true" means required)
    std::string releaseDate; // ISO 8601 UTC text, or empty
};

struct TrelmOsApplyPatch : TrelmOsPatch {
    TrelmInstallStatus status = TrelmInstallStatus::UNKNOWN;
    TrelmError error;
    std::string installDate; // epoch digits as the engine wrote them
};

struct TrelmOsScanReport {
    std::unordered_map<std::string, TrelmOsScanPatch> patches;
    TrelmError error;
};

struct TrelmOsApplyReport {
    std::unordered_map<std::string, TrelmOsApplyPatch> patches;
    TrelmError error;
};

struct TrelmOsApplyResult {
    TrelmOsApplyReport apply;
    TrelmOsScanReport scan;
};

// ---- Reports on software from other vendors ----------------------------------------

struct TrelmPatch {
    PatchProvider provider = PatchProvider::Unknown;
    std::string identifier;
    std::string productIdentifier;
    std::string title;
    PatchType type = PatchType::Unknown;
    std::string impact;
    bool needsSerialization = false;
    std::string cveNumbers; // one text here, not a list
    std::int64_t downloadSize = 0;
    std::string releaseDate; // "releaseDate", else "publishDate"
    std::string description;
};

struct TrelmScanPatch : TrelmPatch {
    TrelmApprovalStatus status = TrelmApprovalStatus::UNKNOWN;
    std::vector<PatchErrorCode> errorCodes;
    std::string version;
};

struct TrelmApplyPatch : TrelmPatch {
    TrelmInstallStatus status = TrelmInstallStatus::UNKNOWN;
    bool rebootRequired = false;
    bool flaggedErrorCode = false;
    std::string installDate;
    TrelmError error;
    // The listed entries, then the record's own error when it has one.
    std::vector<PatchErrorCode> errorCodes;
    std::string version;
};

struct TrelmUpgradeStatus {
    TrelmInstallStatus status = TrelmInstallStatus::UNKNOWN;
    TrelmError error;
};

struct TrelmScanReport {
    std::unordered_map<std::string, TrelmScanPatch> patches;
    TrelmError error;
};

struct TrelmApplyReport {
    std::unordered_map<std::string, TrelmApplyPatch> patches;
    TrelmError error;
};

struct TrelmUpgradeReport {
    std::unordered_map<std::string, TrelmUpgradeStatus> products;
    TrelmError error;
};

struct TrelmDownloadReport {
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t deleted = 0;
    TrelmError error;
};

struct TrelmListResult {
    std::string output; // the whole document as compact JSON
    TrelmError error;
};

struct TrelmScanResult {
    TrelmScanReport scan;
    TrelmDownloadReport download;
};

struct TrelmApplyResult {
    TrelmApplyReport apply;
    TrelmScanReport scan;
};

// ---- Readers ------------------------------------------------------------------------

// The "error" member of a container: code 0 and "" when the container is not
// an object or has none; otherwise "code" (number) and "message" (text) are
// required.
TrelmError readTrelmError(const nlohmann::json& container);

// Forwards the engine's "distress_signals" ("error", "warn", "internal") to
// the distress monitor. Never throws: a malformed signal ends the handling
// with an error line.
void handleDistressSignals(const nlohmann::json& document);

TrelmOsScanReport readOsScanReport(const nlohmann::json& document);
TrelmOsApplyReport readOsApplyReport(const nlohmann::json& document);

TrelmListResult readListOutput(const nlohmann::json& document);
TrelmScanReport readScanReport(const nlohmann::json& document);
// Reads the agent setting "TRELM_FORCE_REBOOT" once per call.
TrelmApplyReport readApplyReport(const nlohmann::json& document);
TrelmUpgradeReport readUpgradeReport(const nlohmann::json& document);
TrelmDownloadReport readDownloadReport(const nlohmann::json& document);

// Engine error codes that mean "reboot needed" / that are flagged, by provider.
bool isRebootErrorCode(const TrelmError& error, PatchProvider provider);
bool isFlaggedErrorCode(const TrelmError& error, PatchProvider provider);

} // namespace Corvanta::Common::PatchManagement
