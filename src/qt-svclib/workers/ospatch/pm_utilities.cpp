#include "qt-svclib/workers/ospatch/pm_utilities.h"

#include "agent-common/json_document.h"
#include "agent-common/private_files.h"
#include "agent-common/stopwatch.h"
#include "logging/vr_log.h"
#include "qt-svclib/patchmanagement/pm_patch_log.h"
#include "qt-svclib/patchmanagement/pm_patch_mgmt_log_record.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include <sys/stat.h>

namespace Corvanta::Common::PatchManagement {

namespace {

bool parseRecord(PMPatchMgmtLogRecord& record, const nlohmann::json& element)
{
    if (!parsePatchLogRecord(record, element))
        return false;
    if (!element.contains("_action_"))
        record.action = "insert";
    return true;
}

void recordToJson(const PMPatchMgmtLogRecord& record, nlohmann::json& out)
{
    patchLogRecordToJson(record, out);
}

} // namespace

template <typename Record>
bool readHistoryRecords(std::vector<Record>& records, const std::string& path)
{
    std::lock_guard<std::mutex> lock(recordFilesLock());
    records.clear();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return true;
    try {
        std::string text;
        std::string refusal;
        const FileRead read = readOwnFile(path, kMaximumJsonBytes, text, &refusal);
        if (read == FileRead::Missing)
            return true; // a special file moved aside: as with none
        if (read != FileRead::Read)
            throw std::runtime_error(refusal.empty() ? "cannot open " + path : refusal);
        const nlohmann::json document = Corvanta::Common::parseJson(text);
        const nlohmann::json* data = nullptr;
        if (document.is_object()) {
            const auto it = document.find("data");
            if (it != document.end())
                data = &*it;
        }
        if (data && data->is_array()) {
            for (const nlohmann::json& element : *data) {
                Record record;
                try {
                    if (parseRecord(record, element))
                        records.push_back(std::move(record));
                } catch (const std::exception& e) {
                    VRLOG_ERROR("Skipping unreadable patch history record: {}", e.what());
                }
            }
        }
        return true;
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to read patch history records from {}: {}", path, e.what());
        return false;
    }
}

template <typename Record>
bool writeHistoryRecords(const std::vector<Record>& records, const std::string& path, std::string* failure)
{
    std::lock_guard<std::mutex> lock(recordFilesLock());
    try {
        nlohmann::json data = nlohmann::json::array();
        for (const Record& record : records) {
            nlohmann::json element;
            recordToJson(record, element);
            data.push_back(std::move(element));
        }
        StopWatch watch;
        nlohmann::json document = nlohmann::json::object();
        document["monTime"] = watch.systemStart(true);
        document["data"] = std::move(data);
        const std::string text = document.dump();
        std::string error;
        if (writeFileAtomically(path, text.data(), text.size(), 0600, &error))
            return true;
        if (failure)
            *failure = error;
        else
            VRLOG_ERROR("Failed to write patch log records to disk. {}", error);
    } catch (const std::exception& e) {
        if (failure)
            *failure = e.what();
        else
            VRLOG_ERROR("Failed to write patch log records to disk. {}", e.what());
    }
    return false;
}

template bool readHistoryRecords<PMPatchMgmtLogRecord>(std::vector<PMPatchMgmtLogRecord>&, const std::string&);
template bool writeHistoryRecords<PMPatchMgmtLogRecord>(const std::vector<PMPatchMgmtLogRecord>&,
                                                        const std::string&, std::string*);

} // namespace Corvanta::Common::PatchManagement
