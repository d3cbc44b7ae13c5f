#include "qt-svclib/filetransferautomation/file_transfer_automation.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/fileutils.h"
#include "agent-common/held_folder.h"
#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/private_files.h"
#include "agent-common/ziputils.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-svclib/filetransferautomation/protected_paths.h"
#include "qt-svclib/network/net_settings.h"

#include <QDir>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <functional>

#include <fcntl.h>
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

struct Fd {
    explicit Fd(int descriptor) : fd(descriptor) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// The digest of the regular file `name` of the folder; empty when there is
// none (missing, a link, a FIFO or another special file is never read).
std::string digestAt(int folderFd, const std::string& name)
{
    const int fd = Common::openRegularFileAt(folderFd, name);
    if (fd < 0)
        return {};
    const Fd held(fd);
    return CommonUtils::fileSha256(Common::descriptorPath(fd));
}

void removeIfEmptyAt(const Common::HeldFolder& folder) { Common::removeEmptyFolders({folder.path()}); }

// Moves the downloaded file into the destination folder under the staging
// name, both folders held by descriptor. Across file systems the bytes are
// copied into a new file (O_EXCL: a name planted there meanwhile is never
// written through) with the same permission bits.
bool stageInto(int fromFolder, const std::string& name, int toFolder, const std::string& staging)
{
    if (::renameat(fromFolder, name.c_str(), toFolder, staging.c_str()) == 0)
        return true;
    if (errno != EXDEV) {
        VRLOG_ERROR("Failed to move the downloaded file {} into the destination folder: {}", name,
                    std::strerror(errno));
        return false;
    }
    const int in = Common::openRegularFileAt(fromFolder, name);
    if (in < 0)
        return false;
    const Fd source(in);
    struct stat st;
    if (::fstat(in, &st) != 0)
        return false;
    bool created = false;
    if (!Common::copyIntoNewFileAt(in, toFolder, staging, st.st_mode & 0777, &created)) {
        if (created)
            VRLOG_ERROR("Failed to copy {} into the destination folder: {}", name, std::strerror(errno));
        else
            VRLOG_ERROR("Failed to create {} in the destination folder: {}", staging, std::strerror(errno));
        return false;
    }
    ::unlinkat(fromFolder, name.c_str(), 0);
    return true;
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
    return Common::getFileInfoFromUrl(request.url, extraCa.toStdString(), stopped_);
}

std::string FileTransferAutomation::getDataPath() { return Common::programDataDir(); }

bool FileTransferAutomation::transferFile(const FileTransferRequest& request, std::string& message)
{
    IFileTransferAutomationDataSource* source = source_ ? source_ : this;
    // Whatever ends the transfer, the private download folder goes, and on a
    // failure so do the destination folders this transfer created (when they
    // are still empty): a refused or failed transfer leaves no folder behind.
    std::string downloadFolder;
    std::vector<std::string> createdFolders;
    bool succeeded = false;
    struct CleanUp {
        std::function<void()> run;
        ~CleanUp() { run(); }
    } cleanUp{[&] {
        if (!downloadFolder.empty())
            removeTree(downloadFolder);
        if (!succeeded)
            Common::removeEmptyFolders(createdFolders);
    }};
    auto fail = [&message](const std::string& text) {
        message = text;
        VRLOG_ERROR("{}", text);
        return false;
    };
    // Ended by the agent's stop: an interruption, never the address's or the
    // file's failure (the job is reported interrupted by the next start).
    auto stopsNow = [this] { return stopped_ && stopped_(); };
    auto cut = [&message, &request](const char* what) {
        message = "File Transfer Automation: The agent stops: " + std::string(what) + " for " +
                  Common::loggableUrl(request.url) + " is cut and nothing is placed";
        VRLOG_INFO("{}", message);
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
    const std::string uniqueFolder = downloadRoot + "/" + randomFolderName();
    {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(uniqueFolder, ec)) || fs::is_symlink(fs::symlink_status(uniqueFolder, ec)))
            fs::remove(uniqueFolder, ec);
        else if (fs::is_directory(uniqueFolder, ec))
            removeIfEmpty(uniqueFolder);
    }

    VRLOG_DEBUG("Ensure URL is reachable and get additional information about the file");
    const std::optional<Common::UrlFileInfo> info = source->getFileInfo(request);
    if (!info && stopsNow())
        return cut("the file information request");
    if (!info)
        return fail("URL '" + request.url + "' not reachable.");

    VRLOG_DEBUG("Create download folder {}", uniqueFolder);
    int downloadFd = -1;
    {
        if (!Common::ensurePrivateDirectory(downloadRoot) || ::mkdir(uniqueFolder.c_str(), 0700) != 0)
            return fail("File Transfer Automation: Failed to create temp directory: " + uniqueFolder);
        downloadFolder = uniqueFolder;
        downloadFd = ::open(uniqueFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (downloadFd < 0)
            return fail("File Transfer Automation: Failed to create temp directory: " + uniqueFolder);
    }
    const Fd downloadHeld(downloadFd);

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
    // "." and ".." as the kernel reads them (a ".." after a link leaves the
    // folder the link leads to): the path named is the one the file goes to.
    const std::string expanded = Common::withoutDotComponents(destination);
    // What is written to is the folder the text resolves to now (links
    // followed); from here on that folder is held, never looked up again.
    std::error_code canonicalError;
    std::string folder = fs::weakly_canonical(expanded, canonicalError).string();
    if (canonicalError || folder.empty())
        folder = expanded;
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string downloadFile = uniqueFolder + "/" + name;
    const std::string destinationFile = (folder == "/" ? std::string() : folder) + "/" + name;
    VRLOG_INFO("File Transfer Automation: download file path: {}", downloadFile);
    VRLOG_INFO("File Transfer Automation: destination file path: {}", destinationFile);

    VRLOG_DEBUG("Check if the path starts with any of the protected directories");
    const std::string protectedText =
        "File Transfer Automation: Destination folder is a protected directory and cannot be modified: " + folder;
    for (const std::string& entry : protectedPaths_) {
        const std::string prefix = CommonUtils::expandEnvVars(entry, environment_);
        if (startsWith(expanded, prefix) || startsWith(folder, prefix))
            return fail(protectedText);
    }
    if (Common::isProtectedDestination(folder, protectedPaths_))
        return fail(protectedText);

    VRLOG_DEBUG("Check destination folder before start downloading");
    // Walked from "/" without following links, missing folders made on the
    // way; a link or a file where a folder was resolved is refused.
    std::string failedAt;
    int walkError = 0;
    Common::HeldFolder target =
        Common::HeldFolder::openCreating(folder, 0777, &createdFolders, &failedAt, &walkError);
    if (!target.valid()) {
        // A file in the way is named by the folder that could not be made in it.
        if (walkError == ENOTDIR && failedAt.size() < folder.size())
            failedAt = folder.substr(0, folder.find('/', failedAt.size() + 1));
        return fail("File Transfer Automation: Cannot create destination folder: " + failedAt);
    }
    // The same rule by what the folder is, not by what its path says.
    const std::vector<Common::FileIdentity> protectedFolders = protectedIdentities();
    if (target.isWithinAny(protectedFolders))
        return fail(protectedText);
    VRLOG_DEBUG("Ensure we can write to destination {}; paths created now: {}", folder, createdFolders.size());
    if (!Common::isFolderWritable(target.fd())) {
        removeIfEmptyAt(target);
        return fail("File Transfer Automation: Cannot write to destination folder: " + folder);
    }

    const std::uint64_t required =
        info->size > 0 ? static_cast<std::uint64_t>(static_cast<double>(info->size) * 1.05) : 0;
    struct statvfs volume;
    if (::fstatvfs(target.fd(), &volume) != 0)
        return fail("File Transfer Automation: Cannot read the free space of: " + folder);
    const std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    VRLOG_DEBUG("Check memory available: expected file size: {}; available: {}", required, available);
    if (available < required) {
        removeIfEmptyAt(target);
        return fail("File Transfer Automation: Disk volume doesn't have enough free space. Destination: " + folder +
                    "; Size: " + CommonUtils::formatByteSize(required, 2));
    }

    // A FIFO, socket, device or folder where the file goes is never opened
    // nor replaced.
    const std::string notRegularText =
        "File Transfer Automation: Destination file is not a regular file and was left alone: " + destinationFile;
    const Common::EntryKind existingKind = Common::entryKindAt(target.fd(), name);
    if (existingKind == Common::EntryKind::Special || existingKind == Common::EntryKind::Directory)
        return fail(notRegularText);

    VRLOG_DEBUG("Pre-transfer hash validation: {}", request.sha256);
    bool alreadyPresent = false;
    if (sameDigest(request.sha256, digestAt(target.fd(), name))) {
        VRLOG_DEBUG("Pre-transfer hash validation, the file already exists and will not be downloaded: {}",
                    destinationFile);
        alreadyPresent = true;
    }

    if (!alreadyPresent) {
        ::unlinkat(downloadHeld.fd, name.c_str(), 0);
        // No download starts once the agent stops.
        if (stopsNow())
            return cut("the download");
        if (!internet_ || !internet_->DownloadFile(info->effectiveUrl, uniqueFolder, name))
            return stopsNow() ? cut("the download") : fail("File Transfer Automation: " + name + " failed to download");

        VRLOG_DEBUG("Post-transfer hash validation: {}", request.sha256);
        const std::string actual = digestAt(downloadHeld.fd, name);
        if (!request.sha256.empty() && lowerCopy(request.sha256) != lowerCopy(actual)) {
            return fail("File Transfer Automation: There's a mismatch for sha256 for file: " + name +
                        ". Expected: " + lowerCopy(request.sha256) + ". Actual: " + lowerCopy(actual));
        }

        // The folder the file goes into must still be the one checked, at
        // its path, outside the protected folders: a swap during the
        // download is refused, never followed.
        if (!target.stillAtItsPath())
            return fail("File Transfer Automation: Destination folder was changed during the transfer; nothing was "
                        "placed: " + folder);
        if (target.isWithinAny(protectedIdentities()))
            return fail(protectedText);

        const Common::EntryKind kindNow = Common::entryKindAt(target.fd(), name);
        if (kindNow == Common::EntryKind::Special || kindNow == Common::EntryKind::Directory)
            return fail(notRegularText);
        const std::string existing = digestAt(target.fd(), name);
        bool keep = false;
        if (!existing.empty() && !request.sha256.empty()) {
            keep = sameDigest(existing, request.sha256);
            VRLOG_INFO("File Transfer Automation: File {} already exists in destination folder and sha256 is {}same.",
                       destinationFile, keep ? "" : "not ");
        }
        if (!keep) {
            VRLOG_DEBUG("Overwrite destination file: {}", destinationFile);
            // Into the held folder under a temporary name first; only then
            // over the old file, which stays until the new one is there.
            const std::string staging = "." + name + "." + randomFolderName() + ".part";
            const std::string held = Common::descriptorPath(target.fd());
            if (!stageInto(downloadHeld.fd, name, target.fd(), staging) ||
                !CommonUtils::moveFile(held + "/" + staging, held + "/" + name, moveAttempts_, moveDelayMs_).success) {
                ::unlinkat(target.fd(), staging.c_str(), 0);
                return fail("File Transfer Automation: File cannot be transferred to the destination: " +
                            destinationFile + ".");
            }
            VRLOG_DEBUG("Reset permissions of the destination file");
        }
    }

    VRLOG_DEBUG("Remove unique folder: {}", uniqueFolder);
    removeTree(uniqueFolder);
    downloadFolder.clear();
    // The file is in place: the folders made for it stay whatever follows.
    createdFolders.clear();

    VRLOG_DEBUG("Unpack zip files: {}", request.expand);
    Common::ZipEntries files;
    if (!request.expand) {
        struct stat st;
        if (::fstatat(target.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return fail("File Transfer Automation: Cannot read the size of: " + destinationFile);
        files.emplace_back(name, static_cast<std::uint64_t>(st.st_size));
    } else {
        // The archive is read through a descriptor of the placed file, so a
        // FIFO or link put in its place meanwhile is never opened.
        const int archiveFd = Common::openRegularFileAt(target.fd(), name);
        if (archiveFd < 0)
            return fail("File Transfer Automation: Transferred file is in a bad state. " + notRegularText);
        const Fd archiveHeld(archiveFd);
        const std::string archive = Common::descriptorPath(archiveFd);
        std::string zipError;
        if (!Common::isZipConsistent(archive, zipError))
            return fail("File Transfer Automation: Transferred file is in a bad state. " + zipError);
        Common::ZipEntries entries;
        if (!Common::getZipEntries(archive, entries))
            return fail("File Transfer Automation: Unable to get list of files from Zip file.");
        for (auto& entry : entries)
            if (entry.second > 0)
                files.push_back(entry);
        if (!target.stillAtItsPath())
            return fail("File Transfer Automation: Destination folder was changed during the transfer; nothing was "
                        "extracted: " + folder);
        // Extracted through the held folder: no entry is written through a
        // link, and only what this extraction created is taken back.
        std::vector<std::string> fresh;
        if (!Common::unzipFileAt(archive, target.fd(), true, &fresh)) {
            VRLOG_DEBUG("Removing all partial uncompressed files.");
            Common::removeZipEntriesAt(target.fd(), fresh);
            return fail("File Transfer Automation: Unable to extract all files from transferred file.");
        }
    }

    VRLOG_DEBUG("Create the result message");
    std::string text = name + "\n\n";
    // The destination as the action gave it (its variables expanded): the
    // folder it resolved to is where the file went, not what was asked for.
    text += "File Transfer Location: " + expanded + "\n\n";
    if (alreadyPresent)
        text += "The file is already present in the specified destination folder; therefore, transferring it once "
                "again wasn't necessary.\n\n";
    text += "Transferred Files: (" + std::to_string(files.size()) + ")\n";
    for (std::size_t i = 0; i < files.size() && i < 5; ++i)
        text += files[i].first + " " + CommonUtils::formatByteSize(files[i].second, 2) + "\n";
    if (files.size() > 5)
        text += "... " + std::to_string(files.size() - 5) + " more";
    message = text;
    VRLOG_INFO("File Transfer Automation: {} files transferred to {}", files.size(), expanded);
    succeeded = true;
    return true;
}

std::vector<Common::FileIdentity> FileTransferAutomation::protectedIdentities() const
{
    std::vector<std::string> paths;
    for (const std::string& entry : protectedPaths_)
        paths.push_back(CommonUtils::expandEnvVars(entry, environment_));
    return Common::identitiesOf(paths);
}

} // namespace Corvanta::FileTransfer
