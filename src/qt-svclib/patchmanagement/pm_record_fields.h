#pragma once
// What the patch records (patch data and both install-history records) share:
// the change rules of updateFrom and the handling of their error lists and
// optional texts in JSON. Each record keeps its own fields and keys.

#include "qt-svclib/patchmanagement/pm_json_read.h"
#include "qt-svclib/patchmanagement/shared/patching_response_common.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Corvanta::Common::PatchManagement::RecordFields {

// A different time or status is copied and marks the record a changed "update".
template <typename Record>
void mergeTimeAndStatus(Record& record, const Record& newer, std::string Record::*time)
{
    if (record.*time != newer.*time || record.status != newer.status) {
        record.*time = newer.*time;
        record.status = newer.status;
        record.action = "update";
        record.changed = true;
    }
}

// A different error list is copied and marks the record changed; it becomes
// an "update" only when it held errors before.
template <typename Record>
void mergeErrorCodes(Record& record, const Record& newer)
{
    if (record.errorCodes != newer.errorCodes) {
        if (!record.errorCodes.empty())
            record.action = "update";
        record.changed = true;
        record.errorCodes = newer.errorCodes;
    }
}

// "errorCodes": always written, an empty array for none.
inline void writeErrorCodes(nlohmann::json& out, const std::vector<PatchErrorCode>& errorCodes)
{
    out["errorCodes"] = nlohmann::json::array();
    for (const auto& error : errorCodes)
        out["errorCodes"].push_back(error);
}

// A text written only when not empty.
inline void writeOptionalText(nlohmann::json& out, const char* key, const std::string& value)
{
    if (!value.empty())
        out[key] = value;
}

// "errorCodes" read when present and not null.
inline void readErrorCodes(const nlohmann::json& in, std::vector<PatchErrorCode>& errorCodes)
{
    if (const nlohmann::json* found = JsonRead::present(in, "errorCodes"))
        errorCodes = found->get<std::vector<PatchErrorCode>>();
}

} // namespace Corvanta::Common::PatchManagement::RecordFields
