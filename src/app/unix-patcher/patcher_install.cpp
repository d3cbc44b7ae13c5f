// The updater's checks on a downloaded package, its installation, the end of
// the running agent, the service check and the permission sweep.

#include "patcher.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/private_files.h"
#include "agent-common/server/answer_bound.h"
#include "base/host_files.h"
#include "base/root_paths.h"
#include "qt-shared/utils.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Patcher {

namespace {

constexpr int kCommandTimeoutMs = 60000;
const char* const kUninstallScripts[] = {"vemra-rpm-harakiri.sh", "vemra-rpm-uninstall.sh", "vemra-deb-harakiri.sh",
                                         "vemra-deb-uninstall.sh"};
const char* const kDeletedSuffix = " (deleted)";

std::mutex g_signalMutex;
SignalSender g_signalSender;

QString run(const char* program, const QStringList& arguments)
{
    return QString::fromUtf8(Utils::runCommand(QString::fromLatin1(program), arguments, kCommandTimeoutMs));
}

QString lowerHexSha256(const QByteArray& content)
{
    const std::string raw =
        CommonUtils::sha256(std::string(content.constData(), static_cast<std::size_t>(content.size())));
    return QString::fromLatin1(QByteArray(raw.data(), static_cast<int>(raw.size())).toHex());
}

// A private folder next to the download file (which lives in the data
// folder's private temporary folder), removed with its content.
class CheckFolder {
public:
    explicit CheckFolder(const QString& besideFile)
    {
        std::string pattern = QFile::encodeName(QFileInfo(besideFile).absolutePath()).toStdString() + "/" +
                              kCheckFolderPrefix + "XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~CheckFolder()
    {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    bool ok() const { return !path_.empty(); }
    QString path() const { return QString::fromStdString(path_); }

private:
    std::string path_;
};

// The program's member as the archive spells it: its bare name, or the same
// below "./" (a package packed from its folder with `tar -C folder .`). tar
// extracts a member only by that exact spelling. The last field of a line
// of the verbose listing is the member's name (a link's before its " -> ").
QString memberSpelling(const QString& listing, const QString& program)
{
    const QString dotted = QStringLiteral("./") + program;
    for (const QString& line : listing.split(QLatin1Char('\n'))) {
        const QString name = line.section(QStringLiteral(" -> "), 0, 0).trimmed().section(QLatin1Char(' '), -1);
        if (name == program || name == dotted)
            return name;
    }
    return program;
}

// The program member's type, from a trial extraction of that member alone
// into a private folder. Empty text with false when the archive is refused.
bool inspectArchive(const QString& downloadFile, QString& typeText)
{
    const QString listing = run("tar", {QStringLiteral("-tzvf"), downloadFile});
    if (listing.isEmpty() || listing.count(QLatin1Char('\n')) > 2) {
        qWarning().noquote() << QStringLiteral("File count in update package incorrect. \noutput: %1").arg(listing);
        return false;
    }
    QString program;
    if (listing.contains(QLatin1String(kPatcherProgram)))
        program = QString::fromLatin1(kPatcherProgram);
    else if (listing.contains(QLatin1String(kAgentProgram)))
        program = QString::fromLatin1(kAgentProgram);
    if (program.isEmpty()) {
        qWarning().noquote() << QStringLiteral("Unknown binary. Tar contents: %1").arg(listing);
        return false;
    }

    CheckFolder folder(downloadFile);
    if (!folder.ok()) {
        qWarning() << "Cannot create a private folder beside" << downloadFile;
        return false;
    }
    const QString member = memberSpelling(listing, program);
    const QString output = run("tar", {QStringLiteral("-xzvf"), downloadFile, QStringLiteral("-C"), folder.path(),
                                       QStringLiteral("--no-same-owner"), QStringLiteral("--"), member});
    const QString extracted = folder.path() + QLatin1Char('/') + program;
    struct stat st;
    // Only a regular file counts: a link or a folder of that name is refused.
    if (::lstat(QFile::encodeName(extracted).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        qWarning().noquote() << QStringLiteral("Error expanding archive %1 : %2").arg(downloadFile, output.toLower());
        return false;
    }
    typeText = run("file", {QStringLiteral("-e"), QStringLiteral("elf"), extracted});
    return true;
}

// Recursion over directory descriptors: each step opens the entry relative
// to its parent without following links, so a folder swapped for a link
// between look and change cannot send the sweep elsewhere.
void sweepDirectory(int directoryFd, const QString& displayPath)
{
    const int listFd = ::dup(directoryFd);
    if (listFd < 0)
        return;
    DIR* listing = ::fdopendir(listFd);
    if (!listing) {
        ::close(listFd);
        return;
    }
    while (dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (std::strcmp(name, "vrbar") == 0 || std::strcmp(name, "vrdialog") == 0)
            continue;
        const QString path = displayPath + QLatin1Char('/') + QFile::decodeName(name);
        struct stat st;
        if (::fstatat(directoryFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            if (::fstatat(directoryFd, name, &target, 0) != 0)
                qWarning().noquote() << QStringLiteral("Sub-Directory %1 doesn't exist. Bad pathing").arg(path);
            continue; // never followed: it may lead out of the tree or in a circle
        }
        if (!S_ISDIR(st.st_mode))
            continue; // files keep their modes
        const int childFd = ::openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd < 0)
            continue;
        struct stat opened;
        if (::fstat(childFd, &opened) == 0) {
            qInfo().noquote() << QStringLiteral("file: %1 %2").arg(path, QString::number(opened.st_mode & 07777, 8));
            // Only folders others may write into are narrowed; private
            // (0700) folders of the agent stay private.
            if ((opened.st_mode & 0022) != 0 && ::fchmod(childFd, 0755) != 0)
                qWarning().noquote() << QStringLiteral("Unable to set permissions on %1").arg(QFile::decodeName(name));
            sweepDirectory(childFd, path);
        }
        ::close(childFd);
    }
    ::closedir(listing);
}

// Whether tar reads the whole archive (every block and the compression's
// check sum); its members' names when it does. A package cut short or
// damaged in transfer (with a digest published for those very bytes) is told
// apart from one with the wrong members.
bool readArchive(const QString& downloadFile, QStringList& members, QString& output)
{
    bool failed = false;
    output = QString::fromUtf8(Utils::runCommand(QStringLiteral("tar"), {QStringLiteral("-tzf"), downloadFile},
                                                 kCommandTimeoutMs, nullptr, true, &failed));
    if (failed)
        return false;
    members = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return true;
}

void setFailure(InstallFailure* failure, InstallFailure value)
{
    if (failure)
        *failure = value;
}

} // namespace

const char* installFailureText(InstallFailure failure)
{
    switch (failure) {
    case InstallFailure::None:
        return "None";
    case InstallFailure::Download:
        return "Download";
    case InstallFailure::Hash:
        return "Hash";
    case InstallFailure::Archive:
        return "Archive";
    case InstallFailure::Member:
        return "Member";
    case InstallFailure::BinaryType:
        return "Binary type";
    case InstallFailure::AccessDenied:
        return "Access denied";
    case InstallFailure::Permissions:
        return "Permissions";
    case InstallFailure::Install:
        return "Install";
    case InstallFailure::Start:
        return "Start";
    }
    return "Install";
}

FileIdentity identityOf(const QString& path)
{
    FileIdentity id;
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.valid = true;
    }
    return id;
}

void setSignalSender(SignalSender sender)
{
    std::lock_guard<std::mutex> lock(g_signalMutex);
    g_signalSender = std::move(sender);
}

int sendProcessSignal(pid_t pid, int signal)
{
    SignalSender sender;
    {
        std::lock_guard<std::mutex> lock(g_signalMutex);
        sender = g_signalSender;
    }
    return sender ? sender(pid, signal) : ::kill(pid, signal);
}

bool installPackageFile(const QString& url, const QString& downloadFile, const QString& targetPath,
                        const QString& expectedSha256, InstallFailure* failure)
{
    std::string downloaded;
    if (Common::readOwnFile(QFile::encodeName(downloadFile).toStdString(),
                            static_cast<std::size_t>(Common::kMaximumPackageBytes), downloaded) !=
        Common::FileRead::Read) {
        qWarning() << "Error on open downloaded file" << downloadFile;
        setFailure(failure, InstallFailure::Download);
        return false;
    }
    const QByteArray content = QByteArray::fromStdString(downloaded);
    std::string().swap(downloaded);

    // Nothing of the package is unpacked or looked into before its digest
    // matched the published one (exact lower-case hexadecimal text).
    setFailure(failure, InstallFailure::Hash);
    if (expectedSha256.isEmpty()) {
        qWarning() << "MISSING SHA-256! The manifest names no digest for" << loggableUrl(url);
        return false;
    }
    const QString actual = lowerHexSha256(content);
    if (actual != expectedSha256) {
        qWarning().noquote() << QStringLiteral("SHA-256 Mismatch! Expected: %1 Downloaded: %2").arg(expectedSha256, actual);
        return false;
    }

    const QString machine = run("uname", {QStringLiteral("-m")}).toLower();
    QString typeText = run("file", {QStringLiteral("-e"), QStringLiteral("elf"), downloadFile});
    const bool compressed = typeText.contains(QLatin1String("gzip"));
    if (compressed) {
        QStringList members;
        QString tarOutput;
        setFailure(failure, InstallFailure::Archive);
        if (!readArchive(downloadFile, members, tarOutput)) {
            qWarning().noquote() << QStringLiteral("Damaged update package: the archive cannot be read to its end. \noutput: %1")
                                        .arg(tarOutput.trimmed());
            return false;
        }
        // A wrong number of members is the archive's fault, a wrong or
        // missing program member the member's.
        if (!members.isEmpty() && members.size() <= 2)
            setFailure(failure, InstallFailure::Member);
        if (!inspectArchive(downloadFile, typeText))
            return false;
    }

    bool typeMatches = true;
    if (machine.contains(QLatin1String("aarch64")) || machine.contains(QLatin1String("arm64")))
        typeMatches = typeText.contains(QLatin1String("ARM")) && typeText.contains(QLatin1String("ELF 64-bit"));
    else if (machine.contains(QLatin1String("armv7")) || machine.contains(QLatin1String("arm32")))
        typeMatches = typeText.contains(QLatin1String("ARM")) && typeText.contains(QLatin1String("ELF 32-bit"));
    if (!typeMatches) {
        qWarning().noquote() << QStringLiteral("Error on download. Wrong binary type. System: '%1' File elf: '%2'")
                                    .arg(machine.trimmed(), typeText.trimmed());
        setFailure(failure, InstallFailure::BinaryType);
        return false;
    }

    if (content.contains("Access Denied")) {
        qWarning() << "Access denied for download" << loggableUrl(url);
        setFailure(failure, InstallFailure::AccessDenied);
        return false;
    }
    const QString folder = QFileInfo(targetPath).absolutePath();
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) {
        qWarning().noquote() << QStringLiteral("The program folder %1 cannot be written: %2")
                                    .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        setFailure(failure, InstallFailure::Permissions);
        return false;
    }
    // A package that is no archive at all fails to unpack here.
    setFailure(failure, compressed ? InstallFailure::Install : InstallFailure::Archive);
    if (!Utils::replaceExecutable(targetPath, content, expectedSha256))
        return false;
    setFailure(failure, InstallFailure::None);
    return true;
}

bool downloadAndInstall(const QString& url, const QString& downloadFile, const QString& targetPath,
                        const QString& expectedSha256, InstallFailure* failure)
{
    if (!curlDownload(url, downloadFile)) {
        setFailure(failure, InstallFailure::Download);
        return false;
    }
    return installPackageFile(url, downloadFile, targetPath, expectedSha256, failure);
}

int restartAgent(const FileIdentity& previousAgent, std::vector<pid_t>* signalled)
{
    qInfo() << "Restart agent";
    const QString installed = installedProgramPath(QString::fromLatin1(kAgentProgram));
    const std::string installedPath = QFile::encodeName(installed).toStdString();
    const std::string deletedPath = installedPath + kDeletedSuffix;
    int count = 0;
    for (const pid_t pid : otherProcesses()) {
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        const std::string target = Common::HostFiles::readLink(exe);
        bool isAgent = !target.empty() && (target == installedPath || target == deletedPath);
        if (!isAgent && previousAgent.valid) {
            // The program file the process runs, even when it was renamed
            // or removed since.
            struct stat st;
            isAgent = ::stat(Common::HostFiles::path(exe).c_str(), &st) == 0 && st.st_dev == previousAgent.device &&
                      st.st_ino == previousAgent.inode;
        }
        if (!isAgent)
            continue;
        if (sendProcessSignal(pid, SIGTERM) == 0) {
            ++count;
            if (signalled)
                signalled->push_back(pid);
        } else {
            qWarning() << "Cannot end agent process" << pid << ":" << QString::fromLocal8Bit(std::strerror(errno));
        }
    }
    qInfo() << "Agent processes ended:" << count;
    return count;
}

void fixScriptPermissions()
{
    const QString directory = QString::fromStdString(Common::programFilesDir()) + QLatin1Char('/');
    for (const char* script : kUninstallScripts) {
        const QByteArray path = QFile::encodeName(directory + QLatin1String(script));
        // Through a descriptor of the file itself: a link in its place is
        // left alone.
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0755)
            ::fchmod(fd, 0755);
        ::close(fd);
    }
}

void ensureAgentServiceRunning()
{
    const QString status = run("systemctl", {QStringLiteral("status"), QStringLiteral("corvanta-agent")});
    QString activeLine;
    for (const QString& line : status.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("Active:"))) {
            activeLine = line;
            break;
        }
    }
    if (activeLine.isEmpty())
        return;
    const QStringList parts = activeLine.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    qInfo() << parts;
    if (parts.size() < 2)
        return;
    const QString state = parts.at(1);
    if (state != QLatin1String("failed") && state != QLatin1String("error") && state != QLatin1String("inactive"))
        return;
    qInfo().noquote() << QStringLiteral("Agent offline. Systemctl Output: %1").arg(status);
    const QString started = run("systemctl", {QStringLiteral("start"), QStringLiteral("corvanta-agent.service")});
    qInfo().noquote() << QStringLiteral("Restarting agent result %1").arg(started);
}

bool checkInstallDirectoryPermissions()
{
    const QString root = QString::fromStdString(Common::installDir());
    if (!QFileInfo(root).isDir()) {
        qWarning() << "Unorthodox installation location, unable to verify permissions";
        return false;
    }
    fixDirectoryPermissions(root);
    return true;
}

void fixDirectoryPermissions(const QString& path)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const int fd = ::open(QFile::encodeName(clean).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        qInfo() << "return";
        return;
    }
    sweepDirectory(fd, clean);
    ::close(fd);
}

} // namespace Corvanta::Patcher
