#pragma once
// The patch log record file (the patches as last reported to the server),
// the merge of a fresh scan into it, and the patch status data set built
// from the merged records. One reporting cycle of a patch worker: read the
// file, apply the scan delta, build the data set and send it, and once the
// server has accepted it write the merged records back.

#include "qt-svclib/patchmanagement/patch_data.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Corvanta::Common::PatchManagement {

using PatchMap = std::unordered_map<std::string, PatchData::SoftwarePatchData>;

// Approved, rejected and pending counts are filled by the data set builder;
// installed and failed by the install-history data set.
struct PatchStatusCounters {
    std::int32_t approvedCount = 0;
    std::int32_t rejectedCount = 0;
    std::int32_t pendingApprovalCount = 0;
    std::int32_t installedCount = 0;
    std::int32_t failedCount = 0;
};

// Serialises every read and write of the patch record files (patch log and
// install history) in the process.
std::mutex& recordFilesLock();

// Reads never fail towards the caller: a missing file is created empty, and
// unreadable or invalid content gives an empty map with an error line.
PatchMap readPatchLogRecords(const std::string& path);
// {"data":[...]|null,"monTime":<now>} written atomically (0600): an
// interrupted or failed write leaves the previous file. Failures are logged
// (and give false); with `error`, given there instead of logged.
bool writePatchLogRecords(const PatchMap& patches, const std::string& path, std::string* error = nullptr);

// Records missing from the scan become "delete" rows (kept in the map);
// known ones take the scan's news (updateFrom); new ones are added changed.
void applyScanDelta(PatchMap& reported, const PatchMap& scan);

// Appends the data set to `dataspecs` when a record is changed or the scan
// failed; returns whether a record is changed. `now` is the report time.
bool buildPatchStatusDataspec(const PatchMap& patches, PatchStatusCounters& counters, nlohmann::json& dataspecs,
                              bool firstReport, const std::string& dataspecName, bool pendingReboot,
                              std::int32_t scanErrorCode, std::int64_t now);

// <data directory>/patch/data/jsonoutput-softwarepatchrecords-os.json
std::string defaultOsPatchLogPath();

} // namespace Corvanta::Common::PatchManagement
