#include "qt-svclib/filetransferautomation/file_transfer_automation.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/fileutils.h"
#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/ziputils.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-svclib/filetransferautomation/protected_paths.h"
#include "qt-svclib/network/net_settings.h"

#include <QDir>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Corvanta::FileTransfer {

namespace {

namespace fs = std::filesystem;

std::string lowerCopy(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool sameDigest(const std::string& a, const std::string& b)
{
    return !a.empty() && !b.empty() && lowerCopy(a) == lowerCopy(b);
}

// The last path component; "." and ".." count as no name.
std::string lastComponent(const std::string& name)
{
    const auto slash = name.find_last_of('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last == "." || last == "..")
        last.clear();
    return last;
}

std::string randomFolderName()
{
    static const char digits[] = "0123456789abcdef";
    std::string name = "filetransfer-%%%%-%%%%-%%%%-%%%%";
    for (char& c : name)
        if (c == '%')
            c = digits[CommonUtils::randomInt(0, 15)];
    return name;
}

void removeTree(const std::string& folder)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec)
        VRLOG_ERROR("Attempt to remove {} but failed: {}", folder, ec.message());
}

void removeIfEmpty(const std::string& folder)
{
    std::error_code ec;
    if (fs::is_empty(folder, ec) && !ec)
        fs::remove(folder, ec);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

FileTransferAutomation::FileTransferAutomation(std::shared_ptr<Common::Interfaces::IInternetAccess> internet,
                                               std::shared_ptr<AgentLib::Credentials::ICredentialManager> credentials)
    : internet_(std::move(internet)),
      credentials_(std::move(credentials)),
      environment_(QProcessEnvironment::systemEnvironment()),
      // The agent's folders follow the root in force when the object is made.
      protectedPaths_{"/bin", "/sbin", "/lib", "/lib64", "/etc", "/boot", "/dev", "/proc", "/sys", "/run", "/usr",
                      Common::programDataDir(), Common::programFilesDir()}
{
}

std::optional<Common::UrlFileInfo> FileTransferAutomation::getFileInfo(const FileTransferRequest& request)
{
    // The same extra CA file the server link trusts for the download itself.
    const QString extraCa = Common::Net::netSettings()
                                .value(Common::Net::NetStore::Server, QStringLiteral("ExtraCaFile"))
                                .trimmed();
    return Common::getFileInfoFromUrl(request.url, extraCa.toStdString());
}

std::string FileTransferAutomation::getDataPath() { return Common::programDataDir(); }

bool FileTransferAutomation::transferFile(const FileTransferRequest& request, std::string& message)
{
    IFileTransferAutomationDataSource* source = source_ ? source_ : this;
    auto fail = [&message](const std::string& text) {
        message = text;
        VRLOG_ERROR("{}", text);
        return false;
    };

    VRLOG_DEBUG("FileTransferAutomation::transferFile");
    const std::string dataPath = source->getDataPath();
    if (dataPath.empty())
        return fail("File Transfer Automation: Download folder path not specified");
    VRLOG_DEBUG("Check must-have variables");
    if (request.destination.empty())
        return fail("File Transfer Automation: Destination folder path not specified");
    if (request.url.empty())
        return fail("File Transfer Automation: URL not specified");

    VRLOG_DEBUG("Run as User needs to handle special cases");
    if (request.runAs != "system")
        VRLOG_INFO("File Transfer Automation: Forcing running as system");

    // The download root holds files not yet checked: only the agent may look in.
    const std::string downloadRoot = dataPath + "/download";
    VRLOG_DEBUG("Unique path will be created to avoid conflicts in case of the same filename");
    const std::string downloadFolder = downloadRoot + "/" + randomFolderName();
    {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(downloadFolder, ec)) || fs::is_symlink(fs::symlink_status(downloadFolder, ec)))
            fs::remove(downloadFolder, ec);
        else if (fs::is_directory(downloadFolder, ec))
            removeIfEmpty(downloadFolder);
    }

    VRLOG_DEBUG("Ensure URL is reachable and get additional information about the file");
    const std::optional<Common::UrlFileInfo> info = source->getFileInfo(request);
    if (!info)
        return fail("URL '" + request.url + "' not reachable.");

    VRLOG_DEBUG("Create download folder {}", downloadFolder);
    {
        std::error_code ec;
        fs::create_directories(downloadRoot, ec);
        if (ec || ::chmod(downloadRoot.c_str(), 0700) != 0 || !fs::create_directory(downloadFolder, ec) || ec ||
            ::chmod(downloadFolder.c_str(), 0700) != 0)
            return fail("File Transfer Automation: Failed to create temp directory: " + downloadFolder);
    }

    VRLOG_DEBUG("Handle file name from URL");
    std::string name;
    if (!request.fileName.empty()) {
        // The name must not lead out of the folders it is joined to.
        name = lastComponent(request.fileName);
        if (!name.empty() && !request.fileExtension.empty())
            name += "." + request.fileExtension;
    } else {
        VRLOG_INFO("Expected Filename: '{}'", info->fileName);
        name = lastComponent(info->fileName);
    }
    VRLOG_DEBUG("Filename: {}", name);
    if (name.empty()) {
        const QString path = QUrl(QString::fromStdString(info->effectiveUrl)).path(QUrl::FullyDecoded);
        name = lastComponent(path.toStdString());
        VRLOG_INFO("Filename and extension extracted from URL: {}", name);
    }
    if (name.empty())
        return fail("File Transfer Automation: Destination file name not known. URL: " + info->effectiveUrl);

    VRLOG_DEBUG("Expand User Envs vars to the correct user");
    VRLOG_DEBUG("Allow ~ directories");
    std::string destination = request.destination;
    if (destination.front() == '~')
        destination = "$HOME" + destination.substr(1);
    destination = CommonUtils::expandEnvVars(destination, environment_);
    if (destination.empty() || destination.front() != '/')
        destination = QDir::currentPath().toStdString() + "/" + destination;
    const std::string expanded = QDir::cleanPath(QString::fromStdString(destination)).toStdString();
    // What is written to is the folder the text resolves to (links followed).
    std::error_code canonicalError;
    std::string folder = fs::weakly_canonical(expanded, canonicalError).string();
    if (canonicalError || folder.empty())
        folder = expanded;
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string downloadFile = downloadFolder + "/" + name;
    const std::string destinationFile = folder + "/" + name;
    VRLOG_INFO("File Transfer Automation: download file path: {}", downloadFile);
    VRLOG_INFO("File Transfer Automation: destination file path: {}", destinationFile);

    VRLOG_DEBUG("Check if the path starts with any of the protected directories");
    for (const std::string& entry : protectedPaths_) {
        const std::string prefix = CommonUtils::expandEnvVars(entry, environment_);
        if (startsWith(expanded, prefix) || startsWith(folder, prefix))
            return fail("File Transfer Automation: Destination folder is a protected directory and cannot be modified: " +
                        folder);
    }
    if (Common::isProtectedDestination(folder, protectedPaths_))
        return fail("File Transfer Automation: Destination folder is a protected directory and cannot be modified: " +
                    folder);

    VRLOG_DEBUG("Check destination folder before start downloading");
    int created = 0;
    {
        std::string partial;
        std::stringstream parts(folder);
        std::string part;
        while (std::getline(parts, part, '/')) {
            if (part.empty())
                continue;
            partial += "/" + part;
            struct stat st;
            if (::stat(partial.c_str(), &st) == 0)
                continue;
            if (::mkdir(partial.c_str(), 0777) != 0)
                return fail("File Transfer Automation: Cannot create destination folder: " + partial);
            ++created;
        }
    }
    VRLOG_DEBUG("Ensure we can write to destination {}; paths created now: {}", folder, created);
    if (!Common::isDirectoryWritable(folder, false)) {
        removeIfEmpty(folder);
        return fail("File Transfer Automation: Cannot write to destination folder: " + folder);
    }

    const std::uint64_t required =
        info->size > 0 ? static_cast<std::uint64_t>(static_cast<double>(info->size) * 1.05) : 0;
    struct statvfs volume;
    if (::statvfs(folder.c_str(), &volume) != 0)
        return fail("File Transfer Automation: Cannot read the free space of: " + folder);
    const std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    VRLOG_DEBUG("Check memory available: expected file size: {}; available: {}", required, available);
    if (available < required) {
        removeIfEmpty(folder);
        return fail("File Transfer Automation: Disk volume doesn't have enough free space. Destination: " + folder +
                    "; Size: " + CommonUtils::formatByteSize(required, 2));
    }

    VRLOG_DEBUG("Pre-transfer hash validation: {}", request.sha256);
    bool alreadyPresent = false;
    if (sameDigest(request.sha256, CommonUtils::fileSha256(destinationFile))) {
        VRLOG_DEBUG("Pre-transfer hash validation, the file already exists and will not be downloaded: {}",
                    destinationFile);
        alreadyPresent = true;
    }

    if (!alreadyPresent) {
        std::error_code ec;
        fs::remove(downloadFile, ec);
        if (!internet_ || !internet_->DownloadFile(info->effectiveUrl, downloadFolder, name))
            return fail("File Transfer Automation: " + name + " failed to download");

        VRLOG_DEBUG("Post-transfer hash validation: {}", request.sha256);
        const std::string actual = CommonUtils::fileSha256(downloadFile);
        if (!request.sha256.empty() && lowerCopy(request.sha256) != lowerCopy(actual)) {
            removeTree(downloadFolder);
            return fail("File Transfer Automation: There's a mismatch for sha256 for file: " + name +
                        ". Expected: " + lowerCopy(request.sha256) + ". Actual: " + lowerCopy(actual));
        }

        const std::string existing = CommonUtils::fileSha256(destinationFile);
        bool keep = false;
        if (!existing.empty() && !request.sha256.empty()) {
            keep = sameDigest(existing, request.sha256);
            VRLOG_INFO("File Transfer Automation: File {} already exists in destination folder and sha256 is {}same.",
                       destinationFile, keep ? "" : "not ");
        }
        if (!keep) {
            VRLOG_DEBUG("Overwrite destination file: {}", destinationFile);
            // Into the destination folder under a temporary name first; only
            // then over the old file, which stays until the new one is there.
            const std::string staging = folder + "/." + name + "." + randomFolderName() + ".part";
            const CommonUtils::MoveResult moved =
                CommonUtils::moveFile(downloadFile, staging, moveAttempts_, moveDelayMs_);
            if (!moved.success || ::rename(staging.c_str(), destinationFile.c_str()) != 0) {
                fs::remove(staging, ec);
                return fail("File Transfer Automation: File cannot be transferred to the destination: " +
                            destinationFile + ".");
            }
            VRLOG_DEBUG("Reset permissions of the destination file");
        }
    }

    VRLOG_DEBUG("Remove unique folder: {}", downloadFolder);
    removeTree(downloadFolder);

    VRLOG_DEBUG("Unpack zip files: {}", request.expand);
    Common::ZipEntries files;
    if (!request.expand) {
        std::error_code ec;
        const auto size = fs::file_size(destinationFile, ec);
        if (ec)
            return fail("File Transfer Automation: Cannot read the size of: " + destinationFile);
        files.emplace_back(name, size);
    } else {
        std::string zipError;
        if (!Common::isZipConsistent(destinationFile, zipError))
            return fail("File Transfer Automation: Transferred file is in a bad state. " + zipError);
        Common::ZipEntries entries;
        if (!Common::getZipEntries(destinationFile, entries))
            return fail("File Transfer Automation: Unable to get list of files from Zip file.");
        for (auto& entry : entries)
            if (entry.second > 0)
                files.push_back(entry);
        // Only what this extraction writes is taken back on failure.
        std::vector<std::string> fresh;
        for (const auto& entry : files) {
            const std::string target = folder + "/" + entry.first;
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(target, ec)) && Common::isPathInside(target, folder))
                fresh.push_back(target);
        }
        if (!Common::unzipFile(destinationFile, folder, true)) {
            VRLOG_DEBUG("Removing all partial uncompressed files.");
            for (const std::string& target : fresh) {
                std::error_code ec;
                fs::remove(target, ec);
            }
            return fail("File Transfer Automation: Unable to extract all files from transferred file.");
        }
    }

    VRLOG_DEBUG("Create the result message");
    std::string text = name + "\n\n";
    text += "File Transfer Location: " + folder + "\n\n";
    if (alreadyPresent)
        text += "The file is already present in the specified destination folder; therefore, transferring it once "
                "again wasn't necessary.\n\n";
    text += "Transferred Files: (" + std::to_string(files.size()) + ")\n";
    for (std::size_t i = 0; i < files.size() && i < 5; ++i)
        text += files[i].first + " " + CommonUtils::formatByteSize(files[i].second, 2) + "\n";
    if (files.size() > 5)
        text += "... " + std::to_string(files.size() - 5) + " more";
    message = text;
    VRLOG_INFO("File Transfer Automation: {} files transferred to {}", files.size(), folder);
    return true;
}

} // namespace Corvanta::FileTransfer
