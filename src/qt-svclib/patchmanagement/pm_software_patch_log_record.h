#pragma once
// Install history record of the patch worker for software from other vendors:
// the counterpart of PMPatchMgmtLogRecord with its own fields and JSON keys.
// Status words, actions, the change flag and the update rule are the same.

#include "qt-svclib/patchmanagement/patch_vocabulary.h"
#include "qt-svclib/patchmanagement/shared/patching_response_common.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace Corvanta::Common::PatchManagement {

namespace PatchData {
struct SoftwarePatchData;
}

struct PMSoftwarePatchLogRecord {
    std::string identifier;
    std::string productIdentifier;
    std::string type;
    std::string status;
    std::string installDate;
    std::string version;
    bool changed = false;
    std::string action = "insert";
    std::string impact;
    std::string title;
    std::string severity;
    std::string name;
    PatchingLibrary library = PatchingLibrary::Unknown; // neither written nor read
    bool requiresReboot = false;
    std::vector<PatchErrorCode> errorCodes;

    PMSoftwarePatchLogRecord() = default;
    // A new, changed "insert" record; status "FAILED" for installResult 1,
    // otherwise "INSTALLED".
    PMSoftwarePatchLogRecord(const PatchData::SoftwarePatchData& patch, std::string installDate, bool requiresReboot);

    void updateFrom(const PMSoftwarePatchLogRecord& newer);
};

void softwarePatchLogRecordToJson(const PMSoftwarePatchLogRecord& record, nlohmann::json& out);
// Missing or null members leave their fields, except "version" (absent: empty
// text; null: type error). "_action_" is not read. Returns true unless it throws.
bool parseSoftwarePatchLogRecord(PMSoftwarePatchLogRecord& record, const nlohmann::json& in);

} // namespace Corvanta::Common::PatchManagement
