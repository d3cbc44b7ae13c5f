#include "qt-svclib/filesystembrowser/filesystembrowser.h"

#include "agent-common/fileutils.h"
#include "qt-svclib/filesystembrowser/fs_internal.h"
#include "qt-svclib/filesystembrowser/held_path.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QJsonObject>
#include <QStorageInfo>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using NodeId = std::pair<dev_t, ino_t>;

QByteArray nativeOf(const QString& path)
{
    return FileSystemBrowser::nativePath(path);
}

bool nodeOf(const QString& path, NodeId& id)
{
    struct stat st {};
    const QByteArray native = nativeOf(path);
    if (native.isEmpty() || ::stat(native.constData(), &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

bool posixCollation()
{
    const char* name = std::setlocale(LC_COLLATE, nullptr);
    return !name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

using Corvanta::FsDetail::HeldEntry;

// renameat2 that never replaces an existing entry; a file system without
// that flag gets the plain rename after the existence check of the caller.
bool renameNoReplace(const HeldEntry& from, const HeldEntry& to)
{
    const int fromFd = from.folder->fd();
    const int toFd = to.folder->fd();
#ifdef RENAME_NOREPLACE
    if (::renameat2(fromFd, from.name.constData(), toFd, to.name.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    return ::renameat(fromFd, from.name.constData(), toFd, to.name.constData()) == 0;
}

// Shared checks of both renames: both folders are still where their paths
// lead, the old entry is the one held, the paths differ and the new one is
// free (a change of letter case of the same entry passes).
bool renameAllowed(const HeldEntry& from, const HeldEntry& to, bool& caseOnly)
{
    caseOnly = false;
    if (from.native.isEmpty() || to.native.isEmpty() || from.native == to.native)
        return false;
    if (!from.reached() || !to.reached() || from.name.isEmpty() || to.name.isEmpty() || !from.existed)
        return false;
    if (!from.unchanged() || !to.folder->stillAtItsPath())
        return false;
    Corvanta::FsDetail::Node now;
    if (Corvanta::FsDetail::nodeAt(to.folder->fd(), to.name.constData(), AT_SYMLINK_NOFOLLOW, now)) {
        const QString oldText = FileSystemBrowser::textOf(from.native);
        const QString newText = FileSystemBrowser::textOf(to.native);
        if (now.dev != from.node.dev || now.ino != from.node.ino || oldText.compare(newText, Qt::CaseInsensitive) != 0)
            return false;
        caseOnly = true;
    }
    return true;
}

bool planCopy(const QString& sourcePath, const QString& destinationPath, FileSystemJobData& data,
              const QFileInfo& sourceInfo, std::vector<NodeId>& onPath)
{
    if (!sourceInfo.isDir()) {
        FileSystemJobItem item;
        item.sourcePath = sourcePath;
        item.destinationPath = destinationPath;
        item.kind = 1;
        item.size = sourceInfo.size();
        data.addItem(item);
        qInfo().noquote() << "Copy plan:" << sourcePath << "->" << destinationPath;
        return true;
    }
    QDir parent(sourcePath);
    if (!parent.cdUp())
        return false;
    NodeId id;
    if (nodeOf(sourcePath, id)) {
        if (std::find(onPath.begin(), onPath.end(), id) != onPath.end())
            return true; // a link back to a folder already being planned
        onPath.push_back(id);
    }
    FileSystemJobItem folder;
    folder.folderPath = destinationPath;
    folder.kind = 2;
    data.addItem(folder);
    const QFileInfoList entries = QDir(sourcePath).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    bool ok = true;
    for (const QFileInfo& entry : entries) {
        if (!planCopy(sourcePath + QLatin1Char('/') + entry.fileName(),
                      destinationPath + QLatin1Char('/') + entry.fileName(), data, entry, onPath)) {
            ok = false;
            break;
        }
    }
    if (!onPath.empty() && onPath.back() == id)
        onPath.pop_back();
    return ok;
}

// The folder for reading its entries (whether it holds folders); nullptr when
// it cannot be opened. Opened without blocking so that a FIFO or a dead device
// named like a folder cannot hold the worker.
DIR* openFolder(const QByteArray& native)
{
    const int fd = native.isEmpty() ? -1 : ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir && fd >= 0)
        ::close(fd);
    return dir;
}

} // namespace

void FileSystemJobData::addItem(const FileSystemJobItem& item)
{
    if (item.kind == 2) {
        ++folderCount;
    } else if (item.kind == 1) {
        ++fileCount;
        totalSize += item.size;
    }
    items.append(item);
}

bool FileSystemBrowser::collatesBefore(const QString& a, const QString& b)
{
    if (posixCollation())
        return a < b; // UTF-16 code units, case-sensitive
    const std::wstring wa = a.toStdWString();
    const std::wstring wb = b.toStdWString();
    return std::wcscoll(wa.c_str(), wb.c_str()) < 0;
}

QString FileSystemBrowser::canonicalPath(const QString& path)
{
    const QByteArray native = nativePath(path);
    if (!native.isEmpty()) {
        if (char* resolved = ::realpath(native.constData(), nullptr)) {
            const QString text = textOf(QByteArray(resolved));
            std::free(resolved);
            return text;
        }
    }
    return withoutDots(path);
}

QString FileSystemBrowser::withoutDots(const QString& path)
{
    const QString absolute = path.startsWith(QLatin1Char('/')) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    const QByteArray native = nativePath(absolute);
    if (native.isEmpty())
        return QDir::cleanPath(absolute); // holds U+0000: names nothing on disk
    return textOf(QByteArray::fromStdString(Corvanta::Common::withoutDotComponents(native.toStdString())));
}

QJsonArray FileSystemBrowser::getVolumes()
{
    QJsonArray volumes;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        if (!volume.isValid() || !volume.isReady())
            continue;
        const QString mount = volume.rootPath();
        const QString label = volume.name();
        const double total = static_cast<double>(volume.bytesTotal());
        const double free = static_cast<double>(volume.bytesFree());
        volumes.append(QJsonObject{
            {QStringLiteral("name"), mount},
            {QStringLiteral("displayName"), label.isEmpty() ? mount : label},
            {QStringLiteral("hash"),
             QString::fromLatin1(QCryptographicHash::hash(mount.toUtf8(), QCryptographicHash::Sha1).toHex())},
            {QStringLiteral("bytesTotal"), total},
            {QStringLiteral("bytesFree"), free},
            {QStringLiteral("bytesUsed"), total - free},
        });
    }
    return volumes;
}

QList<FileEntry> FileSystemBrowser::getDirectoryListing(const QString& path, bool showFiles, bool showDirs,
                                                        bool showHidden, bool showLinks, int maxEntries, bool* cut)
{
    QList<FileEntry> out;
    if (cut)
        *cut = false;
    // Reached from "/" without following a link: the folder that was asked
    // about is the one read, even while a local user swaps a folder above it.
    const Corvanta::Common::HeldFolder held =
        Corvanta::Common::HeldFolder::open(nativePath(QDir::cleanPath(path)).toStdString());
    const int listFd = held.valid() ? ::openat(held.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK) : -1;
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return out;
    }
    const int fd = ::dirfd(dir);
    const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    while (const dirent* d = ::readdir(dir)) {
        const QByteArray name(d->d_name);
        if (name == "." || name == "..")
            continue;
        if (!showHidden && name.startsWith('.'))
            continue;
        struct stat st {};
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const bool link = S_ISLNK(st.st_mode);
        // A link that is kept counts as what it points to; a broken one is
        // never listed.
        if (link && (!showLinks || ::fstatat(fd, name.constData(), &st, 0) != 0))
            continue;
        const bool isDir = S_ISDIR(st.st_mode);
        if (isDir ? !showDirs : (!S_ISREG(st.st_mode) || !showFiles))
            continue;
        if (out.size() >= maxEntries) {
            if (cut)
                *cut = true;
            break;
        }
        FileEntry entry;
        entry.name = textOf(name);
        entry.path = prefix + entry.name;
        entry.dir = isDir;
        entry.link = link;
        entry.size = static_cast<qint64>(st.st_size);
        entry.modifiedMs = static_cast<qint64>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        out.append(entry);
    }
    ::closedir(dir);
    std::stable_sort(out.begin(), out.end(),
                     [](const FileEntry& a, const FileEntry& b) { return collatesBefore(a.name, b.name); });
    return out;
}

bool FileSystemBrowser::hasSubDirectories(const QString& path)
{
    const QByteArray native = nativePath(path);
    DIR* dir = openFolder(native);
    if (!dir)
        return false;
    const int fd = ::dirfd(dir);
    bool found = false;
    while (const dirent* d = ::readdir(dir)) {
        if (d->d_name[0] == '.')
            continue; // hidden, "." and ".."
        struct stat st {};
        if (d->d_type == DT_DIR ||
            ((d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) && ::fstatat(fd, d->d_name, &st, 0) == 0 &&
             S_ISDIR(st.st_mode))) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool FileSystemBrowser::getFileSystemListRecursively(const QString& sourcePath, const QString& destinationPath,
                                                     FileSystemJobData& data, const QFileInfo& sourceInfo)
{
    std::vector<NodeId> onPath;
    return planCopy(sourcePath, destinationPath, data, sourceInfo, onPath);
}

bool FileSystemBrowser::renameFile(const QString& oldPath, const QString& newPath)
{
    return renameEntry(HeldEntry::hold(oldPath), HeldEntry::hold(newPath), false);
}

bool FileSystemBrowser::renameFolder(const QString& oldPath, const QString& newPath)
{
    return renameEntry(HeldEntry::hold(oldPath), HeldEntry::hold(newPath), true);
}

bool FileSystemBrowser::renameEntry(const HeldEntry& from, const HeldEntry& to, bool folder)
{
    bool caseOnly = false;
    if (!renameAllowed(from, to, caseOnly))
        return false;
    const int fromFd = from.folder->fd();
    const int toFd = to.folder->fd();
    if (caseOnly)
        return ::renameat(fromFd, from.name.constData(), toFd, to.name.constData()) == 0;
    if (renameNoReplace(from, to))
        return true;
    if (folder || errno != EXDEV || !S_ISREG(from.node.mode))
        return false;
    // Another file system: copy, then remove the original.
    const int in = from.openForReading();
    if (in < 0)
        return false;
    const bool copied = Corvanta::Common::copyIntoNewFileAt(in, toFd, to.name.toStdString(), from.node.mode & 0777);
    ::close(in);
    if (!copied)
        return false;
    if (::unlinkat(fromFd, from.name.constData(), 0) != 0) {
        ::unlinkat(toFd, to.name.constData(), 0);
        return false;
    }
    return true;
}

bool FileSystemBrowser::createFolder(const QString& path)
{
    return createFolder(HeldEntry::hold(path));
}

bool FileSystemBrowser::createFolder(const HeldEntry& entry)
{
    return entry.reached() && !entry.name.isEmpty() && entry.name != "." && entry.name != ".." &&
           entry.folder->stillAtItsPath() && ::mkdirat(entry.folder->fd(), entry.name.constData(), 0777) == 0;
}

bool FileSystemBrowser::isAccessible(const QString& path)
{
    struct stat st {};
    const QByteArray native = nativeOf(path);
    if (native.isEmpty())
        return false;
    // A folder: the common write probe, which never opens an entry that is
    // already there (a FIFO of any name cannot block it).
    if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return Corvanta::Common::isDirectoryWritable(native.toStdString(), false);
return ::access(native.constData(), R_OK) == 0;
}
