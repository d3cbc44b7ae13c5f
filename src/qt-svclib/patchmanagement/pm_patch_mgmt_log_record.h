#pragma once
// One line of the history of operating-system patch installations: which
// patch was installed or failed, when, with which errors, and whether the
// server still has to be told (`changed`). Built from patch records after
// scans and applies, kept by the patch worker in its install-history file,
// merged with updateFrom, and read by the alerting engine.

#include "qt-svclib/patchmanagement/shared/patching_response_common.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Corvanta::Common::PatchManagement {

namespace PatchData {
struct SoftwarePatchData;
}

// The product written for a record without one.
inline constexpr char PatchLogPlaceholderProduct[] = "Lumivane";

struct PMPatchMgmtLogRecord {
    std::string identifier;
    std::string productIdentifier;
    std::string type;
    std::string status; // "INSTALLED"/"FAILED" when built; any text read back
    std::string installedAt;
    bool changed = false;
    std::string action = "insert";
    std::string impact;
    std::string title;
    std::string severity;
    std::string patchName;
    std::vector<std::string> cveNumbers; // "None" alone: no CVE
    std::int32_t installedCount = 0;
    std::int32_t failedCount = 0;
    std::int64_t downloadSize = 0;
    std::vector<PatchErrorCode> errorCodes;

    PMPatchMgmtLogRecord() = default;
    // A new, changed "insert" record for the patch.
    PMPatchMgmtLogRecord(const PatchData::SoftwarePatchData& patch, std::string status, std::string installedAt);

    // A different time or status is copied (with "update"); a different error
    // list is copied, with "update" only when this record had errors.
    void updateFrom(const PMPatchMgmtLogRecord& newer);
};

// Status "FAILED" for installResult 1, otherwise "INSTALLED".
void makePatchLogRecord(PMPatchMgmtLogRecord& record, const PatchData::SoftwarePatchData& patch,
                        const std::string& installedAt);

bool isInstalledStatus(const PMPatchMgmtLogRecord& record);
bool isAlreadyPatchedStatus(const PMPatchMgmtLogRecord& record);

void patchLogRecordToJson(const PMPatchMgmtLogRecord& record, nlohmann::json& out);
// Fills a default record; false (with an error line) for a value that is not
// an object, lacks "title" or "identifier", or has an empty identifier. A
// member of the wrong JSON type throws the JSON library's type error.
bool parsePatchLogRecord(PMPatchMgmtLogRecord& record, const nlohmann::json& in);

} // namespace Corvanta::Common::PatchManagement
