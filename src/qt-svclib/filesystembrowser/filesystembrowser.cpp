#include "qt-svclib/filesystembrowser/filesystembrowser.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QStorageInfo>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using NodeId = std::pair<dev_t, ino_t>;

bool nodeOf(const QString& path, NodeId& id)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

bool lstatOf(const QString& path, struct stat& st)
{
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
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
bool renameNoReplace(const QString& oldPath, const QString& newPath)
{
    const QByteArray from = QFile::encodeName(oldPath);
    const QByteArray to = QFile::encodeName(newPath);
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

void searchFolder(const QString& path, const QString& pattern, QStringList& matches, std::vector<NodeId>& onPath)
{
    QDir dir(path);
    QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    std::stable_sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.fileName().toLower() < b.fileName().toLower();
    });
    for (const QFileInfo& entry : entries) {
        if (matches.size() >= FileSystemBrowser::kMaxSearchMatches)
            return;
        if (entry.isDir()) {
            NodeId id;
            if (!nodeOf(entry.absoluteFilePath(), id) ||
                std::find(onPath.begin(), onPath.end(), id) != onPath.end())
                continue; // a link back to a folder on the way down
            onPath.push_back(id);
            searchFolder(entry.absoluteFilePath(), pattern, matches, onPath);
            onPath.pop_back();
        } else if (entry.isFile()) {
            const QString name = entry.absoluteFilePath().section(QLatin1Char('/'), -1);
            const int dot = name.lastIndexOf(QLatin1Char('.'));
            const QString base = dot > 0 ? name.left(dot) : QString();
            if (!base.isEmpty() && base.toLower().contains(pattern.toLower()))
                matches.append(entry.absoluteFilePath());
        }
    }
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

bool removeTree(const QString& path)
{
    bool ok = true;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        const QString child = path + QLatin1Char('/') + entry.fileName();
        struct stat st {};
        if (!lstatOf(child, st))
            continue; // gone meanwhile
        if (S_ISDIR(st.st_mode)) {
            ok = removeTree(child) && ok;
            continue;
        }
        const QByteArray name = QFile::encodeName(child);
        if (::unlink(name.constData()) != 0) {
            ::chmod(name.constData(), (st.st_mode & 07777) | S_IWUSR);
            if (::unlink(name.constData()) != 0)
                ok = false;
        }
    }
    if (::rmdir(QFile::encodeName(path).constData()) != 0)
        ok = false;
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
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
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

QList<QFileInfo> FileSystemBrowser::getDirectoryListing(const QString& path, bool showFiles, bool showDirs,
                                                        bool showHidden, bool showLinks)
{
    QList<QFileInfo> out;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        if (!showHidden && entry.fileName().startsWith(QLatin1Char('.')))
            continue;
        if (entry.isSymLink() && (!showLinks || !entry.exists()))
            continue;
        // isDir/isFile follow links; devices, sockets and pipes are neither.
        if (entry.isDir() ? !showDirs : (!entry.isFile() || !showFiles))
            continue;
        out.append(entry);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const QFileInfo& a, const QFileInfo& b) { return collatesBefore(a.fileName(), b.fileName()); });
    return out;
}

bool FileSystemBrowser::hasSubDirectories(const QString& path)
{
    QDirIterator it(path, QDir::Dirs | QDir::NoDotAndDotDot);
    return it.hasNext();
}

void FileSystemBrowser::findFilesRecursively(const QString& path, const QString& pattern, QStringList& matches)
{
    std::vector<NodeId> onPath;
    NodeId id;
    if (nodeOf(path, id))
        onPath.push_back(id);
    searchFolder(path, pattern, matches, onPath);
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
    if (caseOnly ? ::rename(QFile::encodeName(oldPath).constData(), QFile::encodeName(newPath).constData()) == 0
                 : renameNoReplace(oldPath, newPath))
        return true;
    if (errno != EXDEV || !S_ISREG(oldStat.st_mode))
        return false;
    // Another file system: copy, then remove the original.
    if (!QFile::copy(oldPath, newPath))
        return false;
    if (!QFile::remove(oldPath)) {
        QFile::remove(newPath);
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
    if (caseOnly)
        return ::rename(QFile::encodeName(oldPath).constData(), QFile::encodeName(newPath).constData()) == 0;
    return renameNoReplace(oldPath, newPath);
}

bool FileSystemBrowser::createFolder(const QString& path)
{
    return !path.isEmpty() && ::mkdir(QFile::encodeName(path).constData(), 0777) == 0;
}

bool FileSystemBrowser::removeFile(const QString& path)
{
    struct stat st {};
    if (!lstatOf(path, st) || S_ISDIR(st.st_mode))
        return false;
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

bool FileSystemBrowser::removeFolder(const QString& path)
{
    struct stat st {};
    if (path.isEmpty() || !lstatOf(path, st) || !S_ISDIR(st.st_mode))
        return true;
    return removeTree(path);
}

bool FileSystemBrowser::isAccessible(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const QByteArray probe = QFile::encodeName(path + QStringLiteral("/testcbbacc1234.txt"));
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
    return ::access(QFile::encodeName(path).constData(), R_OK) == 0;
}
