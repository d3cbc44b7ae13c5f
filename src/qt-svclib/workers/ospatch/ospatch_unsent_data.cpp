#include "qt-svclib/workers/ospatch/ospatch_unsent_data.h"

#include "agent-common/json_document.h"
#include "agent-common/private_files.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common::PatchManagement {

using nlohmann::json;

bool UnsentPatchData::patchDataChanged() const
{
    return std::any_of(patchData.begin(), patchData.end(), [](const auto& entry) { return entry.second.changed; });
}

bool UnsentPatchData::historyChanged() const
{
    return std::any_of(history.begin(), history.end(), [](const PMPatchMgmtLogRecord& r) { return r.changed; });
}

PatchMap UnsentPatchData::patchDataAfterTaken() const
{
    PatchMap out = patchData;
    if (patchDataChanged()) {
        for (auto it = out.begin(); it != out.end();)
            it = it->second.action == "delete" ? out.erase(it) : std::next(it);
    }
    return out;
}

std::vector<PMPatchMgmtLogRecord> UnsentPatchData::historyAfterTaken() const
{
    std::vector<PMPatchMgmtLogRecord> out = history;
    if (historyChanged())
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [](const PMPatchMgmtLogRecord& r) { return r.action == "delete"; }),
                  out.end());
    return out;
}

UnsentPatchData UnsentPatchData::asRecordFilesHoldIt() const
{
    UnsentPatchData out;
    for (const auto& entry : patchDataAfterTaken()) {
        json row;
        PatchData::patchDataToJson(entry.second, row);
        PatchData::SoftwarePatchData patch;
        PatchData::parsePatchData(patch, row, nullptr);
        out.patchData[patch.identifier] = std::move(patch);
    }
    for (const PMPatchMgmtLogRecord& record : historyAfterTaken()) {
        json row;
        patchLogRecordToJson(record, row);
        PMPatchMgmtLogRecord back;
        if (!parsePatchLogRecord(back, row))
            continue;
        if (!row.contains("_action_"))
            back.action = "insert";
        out.history.push_back(std::move(back));
    }
    out.firstRun = out.patchData.empty();
    out.rebootPending = rebootPending;
    return out;
}

UnsentRead readUnsentPatchData(const std::string& path, UnsentPatchData& out, std::string* error)
{
    std::lock_guard<std::mutex> lock(recordFilesLock());
    out = UnsentPatchData();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return UnsentRead::None;
    auto refuse = [error](std::string why) {
        if (error)
            *error = std::move(why);
        return UnsentRead::Unreadable;
    };
    // A FIFO or a device in the file's place is moved aside: as with none.
    if (!S_ISREG(st.st_mode) && moveAsideSpecialFile(path))
        return UnsentRead::None;
    if (!S_ISREG(st.st_mode))
        return refuse("not a regular file");
    std::string text;
    std::string why;
    if (readOwnFile(path, kMaximumJsonBytes, text, &why) != FileRead::Read)
        return refuse(why.empty() ? std::string("the file is gone") : why);
    const json document = readJson(text, "unsent OS patch data");
    if (!document.is_object())
        return refuse("not a JSON object");
    try {
        out.firstRun = document.value("firstRun", false);
        out.rebootPending = document.value("rebootPending", false);
        out.taken = document.value("taken", false);
        // One file, a few lines: each distinct unknown library name once.
        Corvanta::Common::NamedOnce unknownLibraries;
        for (const json& entry : document.at("patchData")) {
            PatchData::SoftwarePatchData patch;
            PatchData::parsePatchData(patch, entry.at("row"), &unknownLibraries);
            patch.action = entry.at("action").get<std::string>();
            patch.changed = entry.at("changed").get<bool>();
            out.patchData[patch.identifier] = std::move(patch);
        }
        if (unknownLibraries.unnamed() > 0)
            VRLOG_ERROR("{} more unknown library names of these patch records are not named",
                        unknownLibraries.unnamed());
        for (const json& entry : document.at("history")) {
            PMPatchMgmtLogRecord record;
            if (!parsePatchLogRecord(record, entry.at("record")))
                continue;
            record.action = entry.at("action").get<std::string>();
            record.changed = entry.at("changed").get<bool>();
            out.history.push_back(std::move(record));
        }
    } catch (const std::exception& e) {
        out = UnsentPatchData();
        return refuse(e.what());
    }
    return UnsentRead::Read;
}

bool writeUnsentPatchData(const std::string& path, const UnsentPatchData& data, std::string* error)
{
    std::lock_guard<std::mutex> lock(recordFilesLock());
    std::string text;
    try {
        json document = {{"firstRun", data.firstRun}, {"rebootPending", data.rebootPending}, {"taken", data.taken}};
        json patches = json::array();
        // In identifier order, so that the same state is the same text.
        std::vector<const PatchData::SoftwarePatchData*> ordered;
        for (const auto& entry : data.patchData)
            ordered.push_back(&entry.second);
        std::sort(ordered.begin(), ordered.end(),
                  [](const auto* a, const auto* b) { return a->identifier < b->identifier; });
        for (const PatchData::SoftwarePatchData* patch : ordered) {
            json row;
            PatchData::patchDataToJson(*patch, row);
            patches.push_back({{"row", std::move(row)}, {"action", patch->action}, {"changed", patch->changed}});
        }
        json history = json::array();
        for (const PMPatchMgmtLogRecord& record : data.history) {
            json row;
            patchLogRecordToJson(record, row);
            history.push_back({{"record", std::move(row)}, {"action", record.action}, {"changed", record.changed}});
        }
        document["patchData"] = std::move(patches);
        document["history"] = std::move(history);
        text = document.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
    return writeFileAtomically(path, text.data(), text.size(), 0600, error);
}

bool removeUnsentPatchData(const std::string& path, std::string* error)
{
    std::lock_guard<std::mutex> lock(recordFilesLock());
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    if (error)
        *error = std::strerror(errno);
    return false;
}

bool markUnsentPatchDataTaken(const std::string& path, std::string* error)
{
    std::lock_guard<std::mutex> lock(recordFilesLock());
    const auto refuse = [error](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    // The writer gives its members in name order: "taken" closes the object.
    static constexpr char kUntaken[] = "\"taken\":false}";
    static constexpr char kTaken[] = "\"taken\":true }";
    static_assert(sizeof kUntaken == sizeof kTaken, "the mark is written in place");
    constexpr std::size_t kLength = sizeof kUntaken - 1;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return refuse(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kLength))
        return refuse("not a file of unsent OS patch data");
    // Trailing white space is not the writer's: the last bytes are its end.
    char tail[kLength];
    const off_t at = st.st_size - static_cast<off_t>(kLength);
    if (::pread(fd, tail, kLength, at) != static_cast<ssize_t>(kLength))
        return refuse(std::strerror(errno ? errno : EIO));
    if (std::memcmp(tail, kTaken, kLength) == 0)
        return true;
    if (std::memcmp(tail, kUntaken, kLength) != 0)
        return refuse("the file does not end as the writer ends it");
    if (::pwrite(fd, kTaken, kLength, at) != static_cast<ssize_t>(kLength))
        return refuse(std::strerror(errno ? errno : EIO));
    if (::fdatasync(fd) != 0)
        return refuse(std::strerror(errno));
    return true;
}

} // namespace Corvanta::Common::PatchManagement
