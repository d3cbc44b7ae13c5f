#include "qt-svclib/filesystembrowser/filesystembrowser.h"
#include "qt-svclib/filesystembrowser/fs_internal.h"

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

bool lstatOf(const QString& path, struct stat& st)
{
    const QByteArray native = nativeOf(path);
    return !native.isEmpty() && ::lstat(native.constData(), &st) == 0;
}

bool posixCollation()
{
    const char* name = std::setlocale(LC_COLLATE, nullptr);
    return !name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

bool sameEntry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// rename(2) that never replaces an existing entry; a file system without
// that flag gets the plain rename after the existence check of the caller.
bool renameNoReplace(const QByteArray& from, const QByteArray& to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    return ::rename(from.constData(), to.constData()) == 0;
}

// Shared checks of both renames: the old entry exists, the paths differ and
// the new one is free (a change of letter case of the same entry passes).
bool renameAllowed(const QString& oldPath, const QString& newPath, struct stat& oldStat, bool& caseOnly)
{
    caseOnly = false;
    if (oldPath.isEmpty() || newPath.isEmpty() || oldPath == newPath)
        return false;
    if (!lstatOf(oldPath, oldStat))
        return false;
    struct stat newStat {};
    if (lstatOf(newPath, newStat)) {
        if (!sameEntry(oldStat, newStat) || oldPath.compare(newPath, Qt::CaseInsensitive) != 0)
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
    return QDir::cleanPath(path);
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
    const QByteArray native = nativePath(path);
    const int fd = native.isEmpty() ? -1 : ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return out;
    }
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
    const int fd = native.isEmpty() ? -1 : ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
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
    struct stat oldStat {};
    bool caseOnly = false;
    if (!renameAllowed(oldPath, newPath, oldStat, caseOnly))
        return false;
    const QByteArray from = nativeOf(oldPath);
    const QByteArray to = nativeOf(newPath);
    if (caseOnly ? ::rename(from.constData(), to.constData()) == 0 : renameNoReplace(from, to))
        return true;
    if (errno != EXDEV || !S_ISREG(oldStat.st_mode))
        return false;
    // Another file system: copy, then remove the original.
    if (!Corvanta::FsDetail::copyNewFile(from, to, oldStat.st_mode & 0777))
        return false;
    if (::unlink(from.constData()) != 0) {
        ::unlink(to.constData());
        return false;
    }
    return true;
}

bool FileSystemBrowser::renameFolder(const QString& oldPath, const QString& newPath)
{
    struct stat oldStat {};
    bool caseOnly = false;
    if (!renameAllowed(oldPath, newPath, oldStat, caseOnly))
        return false;
    const QByteArray from = nativeOf(oldPath);
    const QByteArray to = nativeOf(newPath);
    if (caseOnly)
        return ::rename(from.constData(), to.constData()) == 0;
    return renameNoReplace(from, to);
}

bool FileSystemBrowser::createFolder(const QString& path)
{
    const QByteArray native = nativeOf(path);
    return !native.isEmpty() && ::mkdir(native.constData(), 0777) == 0;
}

bool FileSystemBrowser::isAccessible(const QString& path)
{
    struct stat st {};
    const QByteArray native = nativeOf(path);
    if (native.isEmpty())
        return false;
    if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const QByteArray probe = native + "/testcbbacc1234.txt";
        int fd = ::open(probe.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.constData());
            return true;
        }
        if (errno != EEXIST)
            return false;
        // Somebody's own file of that name: opened, never removed.
        fd = ::open(probe.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }
    return ::access(native.constData(), R_OK) == 0;
}
