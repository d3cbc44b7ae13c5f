#include "qt-svclib/patchmanagement/pm_patch_log.h"

#include "agent-common/commonutils_time.h"
#include "agent-common/json_document.h"
#include "agent-common/private_files.h"
#include "agent-common/stopwatch.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common::PatchManagement {

using nlohmann::json;

std::mutex& recordFilesLock()
{
    static std::mutex lock;
    return lock;
}

namespace {

void addToList(std::string& list, const PatchData::SoftwarePatchData& patch)
{
    list += patch.identifier + "-" + patch.title + ", ";
}

} // namespace

std::string defaultOsPatchLogPath()
{
    return programDataDir() + "/patch/data/jsonoutput-softwarepatchrecords-os.json";
}

PatchMap readPatchLogRecords(const std::string& path)
{
    std::lock_guard<std::mutex> lock(recordFilesLock());
    PatchMap patches;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        VRLOG_INFO("Patch log record didn't exist.");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        return patches;
    }
    std::string text;
    std::string refusal;
    if (readFileWithin(path, Corvanta::Common::kMaximumJsonBytes, text, &refusal) == FileRead::Refused) {
        VRLOG_ERROR("Failed to read/parse patch log records from disk: {}, error: {}", path, refusal);
        return patches;
    }
    if (text.empty())
        return patches;
    try {
        VRLOG_INFO("Parsing patch log records");
        const json document = Corvanta::Common::parseJson(text);
        const auto data = document.is_object() ? document.find("data") : document.end();
        if (document.is_object() && data != document.end() && !data->is_null()) {
            // One file, a few lines: each distinct unknown library name once.
            Corvanta::Common::NamedOnce unknownLibraries;
            for (const json& element : *data) {
                PatchData::SoftwarePatchData patch;
                PatchData::parsePatchData(patch, element, &unknownLibraries);
                patches[patch.identifier] = std::move(patch); // a later element wins
            }
            if (unknownLibraries.unnamed() > 0)
                VRLOG_ERROR("{} more unknown library names of these patch records are not named",
                            unknownLibraries.unnamed());
        }
    } catch (const std::exception& e) {
        patches.clear();
        VRLOG_ERROR("Failed to read/parse patch log records from disk: {}, error: {}", path, e.what());
    } catch (...) {
        patches.clear();
        VRLOG_ERROR("Failed to read patch log records from disk.");
    }
    return patches;
}

bool writePatchLogRecords(const PatchMap& patches, const std::string& path, std::string* failure)
{
    std::lock_guard<std::mutex> lock(recordFilesLock());
    try {
        json document = json::object();
        json data = patches.empty() ? json(nullptr) : json::array();
        for (const auto& [identifier, patch] : patches) {
            json row;
            PatchData::patchDataToJson(patch, row);
            data.push_back(std::move(row));
        }
        document["data"] = std::move(data);
        StopWatch watch;
        document["monTime"] = watch.systemStart(true);
        const std::string text = document.dump(); // strict: invalid UTF-8 throws
        std::string error;
        if (writeFileAtomically(path, text.data(), text.size(), 0600, &error))
            return true;
        if (failure)
            *failure = error;
        else
            VRLOG_ERROR("Failed to write patch log records to disk. {}", error);
    } catch (...) {
        if (failure)
            *failure = "the records cannot be written as JSON";
        else
            VRLOG_ERROR("Failed to write patch log records to disk.");
    }
    return false;
}

void applyScanDelta(PatchMap& reported, const PatchMap& scan)
{
    std::string added;
    std::string deleted;
    std::string updated;
    for (auto& [identifier, patch] : reported) {
        if (scan.find(patch.identifier) == scan.end()) {
            patch.action = "delete";
            patch.changed = true;
            addToList(deleted, patch);
        }
    }
    for (const auto& [identifier, patch] : scan) {
        const auto known = reported.empty() ? reported.end() : reported.find(patch.identifier);
        if (known != reported.end()) {
            known->second.updateFrom(patch);
            addToList(updated, patch);
        } else {
            PatchData::SoftwarePatchData copy = patch;
            copy.changed = true;
            reported[patch.identifier] = std::move(copy);
            addToList(added, patch);
        }
    }
    VRLOG_INFO("Scan Delta - New patches {:.1000s}", added);
    VRLOG_INFO("Scan Delta - Deleted patches {:.1000s}", deleted);
    VRLOG_INFO("Scan Delta - Updated patches {:.1000s}", updated);
}

bool buildPatchStatusDataspec(const PatchMap& patches, PatchStatusCounters& counters, json& dataspecs,
                              bool firstReport, const std::string& dataspecName, bool pendingReboot,
                              std::int32_t scanErrorCode, std::int64_t now)
{
    json rows = json::array();
    for (const auto& [identifier, patch] : patches) {
        if (!patch.changed)
            continue;
        json row;
        PatchData::patchDataToJson(patch, row);
        rows.push_back(std::move(row));
    }
    const bool changed = !rows.empty();
    if (!changed && scanErrorCode == 0)
        return false;

    std::string action = firstReport ? "insert" : "update";
    if (!changed || scanErrorCode != 0)
        action = "update";

    const std::string time = CommonUtils::isoUtcTime(now);
    std::int32_t approved = 0;
    std::int32_t rejected = 0;
    std::int32_t pending = 0;
    for (const auto& [identifier, patch] : patches) {
        if (patch.status == "APPROVED")
            ++approved;
        else if (patch.status == "REJECTED")
            ++rejected;
        else if (patch.status == "MANUAL")
            ++pending;
    }
    counters.approvedCount = approved;
    counters.rejectedCount = rejected;
    counters.pendingApprovalCount = pending;

    json independent = {{"approvedCount", approved}, {"rejectedCount", rejected}, {"pendingApprovalCount", pending}};
    if (dataspecName == "patchData") {
        if (scanErrorCode != 0) {
            independent["scanFailedOn"] = time;
            independent["scanErrorCodes"] = json::array({std::to_string(scanErrorCode)});
        } else {
            independent["scanSuccessOn"] = time;
        }
        independent["pendingReboot"] = pendingReboot;
    }
    json point = {{"monTime", time}, {"action", action}, {"independentData", std::move(independent)}};
    if (changed)
        point["data"] = std::move(rows);
    if (!dataspecs.is_array())
        dataspecs = json::array();
    dataspecs.push_back({{"dataspecName", dataspecName}, {"datapoints", json::array({std::move(point)})}});
    return changed;
}

} // namespace Corvanta::Common::PatchManagement
