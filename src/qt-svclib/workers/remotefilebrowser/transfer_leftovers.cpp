#include "qt-svclib/workers/remotefilebrowser/transfer_leftovers.h"

#include "agent-common/file_identity.h"
#include "agent-common/held_folder.h"
#include "agent-common/json_document.h"
#include "agent-common/private_files.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-svclib/filesystembrowser/filesystembrowser.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::RemoteFileBrowser {

namespace {

struct Noted {
    std::string folder;
    Common::FileIdentity identity;
    std::string name;
};

std::mutex recordLock;
std::vector<Noted> noted; // as written to the record (recordLock)
bool refusalLogged = false;

bool writeRecord(std::string& error)
{
    nlohmann::json entries = nlohmann::json::array();
    for (const Noted& n : noted)
        entries.push_back({{"folder", n.folder},
                           {"device", static_cast<std::uint64_t>(n.identity.device)},
                           {"inode", static_cast<std::uint64_t>(n.identity.inode)},
                           {"name", n.name}});
    const std::string text = nlohmann::json{{"downloads", std::move(entries)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Common::ensurePrivateDirectory(Common::programDataDir() + "/storage", &error) &&
           Common::writeFileAtomically(downloadRecordPath(), text.data(), text.size(), 0600, &error);
}

// A download's hidden file, found through its recorded folder: only the very
// folder recorded, only a regular file of the agent's user with one link.
bool removeRecorded(const Noted& entry)
{
    if (entry.name.empty() || entry.name.find('/') != std::string::npos || entry.name == "." || entry.name == "..")
        return false;
    int error = 0;
    const Common::HeldFolder folder = Common::HeldFolder::open(entry.folder, nullptr, &error);
    if (!folder.valid() || !(folder.identity() == entry.identity))
        return false;
    struct stat st {};
    if (::fstatat(folder.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1)
        return false;
    if (::unlinkat(folder.fd(), entry.name.c_str(), 0) != 0) {
        VRLOG_WARN("The unfinished download {}/{} an earlier run left cannot be removed: {}", entry.folder, entry.name,
                   std::strerror(errno));
        return false;
    }
    VRLOG_INFO("Removed the unfinished download {}/{} an earlier run left", entry.folder, entry.name);
    return true;
}

bool startsWith(const std::string& name, const char* prefix)
{
    return name.rfind(prefix, 0) == 0 && name.size() > std::char_traits<char>::length(prefix);
}

// The uploads' copies and work folders in the agent's private temporary
// folder (only the agent's user can write there; still no link is followed).
std::size_t removeUploadLeftovers()
{
    const std::string folder = Common::programDataDir() + "/tmp";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat own {};
    if (::fstat(fd, &own) != 0 || own.st_uid != ::geteuid() || (own.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return 0;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    std::vector<std::string> copies;
    std::vector<std::string> workFolders;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid())
            continue;
        if (S_ISREG(st.st_mode) && startsWith(name, kUploadCopyPrefix))
            copies.push_back(name);
        else if (S_ISDIR(st.st_mode) && startsWith(name, kUploadWorkFolderPrefix))
            workFolders.push_back(name);
    }
    std::size_t removed = 0;
    for (const std::string& name : copies)
        removed += ::unlinkat(::dirfd(dir), name.c_str(), 0) == 0;
    ::closedir(dir);
    // Held from "/" and emptied through descriptors, no link followed.
    for (const std::string& name : workFolders) {
        QString why;
        if (FileSystemBrowser::removeFolder(QString::fromStdString(folder + "/" + name), &why))
            ++removed;
        else
            VRLOG_WARN("The upload work folder {}/{} an earlier run left cannot be removed: {}", folder, name, why);
    }
    if (removed > 0)
        VRLOG_INFO("Removed {} upload copy/copies and work folder(s) an earlier run left in {}", removed, folder);
    return removed;
}

} // namespace

std::string downloadRecordPath()
{
    return Common::programDataDir() + "/storage/rfb-download-temporaries.json";
}

bool noteDownloadTemporary(const std::string& folder, const Common::FileIdentity& identity, const std::string& name)
{
    std::lock_guard<std::mutex> lock(recordLock);
    std::string error = "more downloads run than the record of their files holds";
    if (noted.size() < kMaxRecorded) {
        noted.push_back({folder, identity, name});
        if (writeRecord(error)) {
            refusalLogged = false;
            return true;
        }
        noted.pop_back();
    }
    if (!refusalLogged) {
        refusalLogged = true;
        VRLOG_WARN("The download into {} is not recorded ({}); a kill during it would leave its unfinished file",
                   folder, error);
    }
    return false;
}

void forgetDownloadTemporary(const std::string& folder, const std::string& name)
{
    std::lock_guard<std::mutex> lock(recordLock);
    for (auto it = noted.begin(); it != noted.end(); ++it) {
        if (it->folder != folder || it->name != name)
            continue;
        noted.erase(it);
        std::string error;
        // A note left by a failed write is harmless: the file it names is
        // gone, and the next start finds nothing to remove.
        if (!writeRecord(error))
            VRLOG_DEBUG("The download record is not rewritten: {}", error);
        return;
    }
}

std::size_t removeTransferLeftovers()
{
    std::size_t removed = removeUploadLeftovers();
    bool missing = false;
    const nlohmann::json record =
        Common::readJsonFile(downloadRecordPath(), "download record", Common::kMaximumJsonBytes, &missing);
    if (missing)
        return removed;
    if (record.is_object() && record.contains("downloads") && record["downloads"].is_array()) {
        std::size_t seen = 0;
        for (const nlohmann::json& e : record["downloads"]) {
            if (++seen > kMaxRecorded)
                break;
            if (!e.is_object() || !e.contains("folder") || !e["folder"].is_string() || !e.contains("name") ||
                !e["name"].is_string() || !e.contains("device") || !e["device"].is_number_unsigned() ||
                !e.contains("inode") || !e["inode"].is_number_unsigned())
                continue;
            Noted entry;
            entry.folder = e["folder"].get<std::string>();
            entry.name = e["name"].get<std::string>();
            entry.identity.device = static_cast<dev_t>(e["device"].get<std::uint64_t>());
            entry.identity.inode = static_cast<ino_t>(e["inode"].get<std::uint64_t>());
            removed += removeRecorded(entry);
        }
    }
    std::lock_guard<std::mutex> lock(recordLock);
    noted.clear();
    std::string error;
    if (!writeRecord(error))
        VRLOG_WARN("The download record cannot be emptied: {}", error);
    return removed;
}

} // namespace Corvanta::RemoteFileBrowser
