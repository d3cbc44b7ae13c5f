#pragma once
// Stateless look at the file system for the remote file browser: volumes,
// the listing of one folder, the search for files by name, the plan of a
// recursive copy, rename, new folder and removal. Nothing throws and nothing
// logs (apart from the copy plan's line); failures are results.

#include <QFileInfo>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

struct FileSystemJobItem {
    QString sourcePath;      // files: the file to copy
    QString destinationPath; // files: where it goes
    QString folderPath;      // folders: the folder to create
    std::uint32_t kind = 0;  // 1 file, 2 folder
    qint64 size = 0;
};

struct FileSystemJobData {
    QList<FileSystemJobItem> items;
    std::int32_t fileCount = 0;
    std::int32_t folderCount = 0;
    qint64 totalSize = 0;

    void addItem(const FileSystemJobItem& item);
};

class FileSystemBrowser {
public:
    FileSystemBrowser() = delete;

    // Search results stop growing at this many matches.
    static constexpr int kMaxSearchMatches = 100000;

    // {"name","displayName","hash","bytesTotal","bytesFree","bytesUsed"} per
    // mounted, ready volume.
    static QJsonArray getVolumes();
    // The folder's entries chosen by the flags, in the collation order of the
    // process locale. Links count as what they point to; broken links,
    // devices, sockets and pipes are never listed; an unreadable folder is
    // empty.
    static QList<QFileInfo> getDirectoryListing(const QString& path, bool showFiles, bool showDirs, bool showHidden,
                                                bool showLinks);
    // True when the folder holds a folder (or a link to one) that is not hidden.
    static bool hasSubDirectories(const QString& path);
    // Appends the absolute paths of the non-hidden files below path whose base
    // name contains pattern (case-insensitive), depth first. A folder already
    // on the current path (a link loop) is not entered again.
    static void findFilesRecursively(const QString& path, const QString& pattern, QStringList& matches);
    static bool getFileSystemListRecursively(const QString& sourcePath, const QString& destinationPath,
                                             FileSystemJobData& data, const QFileInfo& sourceInfo);
    static bool renameFile(const QString& oldPath, const QString& newPath);
    static bool renameFolder(const QString& oldPath, const QString& newPath);
    static bool createFolder(const QString& path);
    static bool removeFile(const QString& path);
    // True also when path is no folder (missing, or a file: left alone).
    static bool removeFolder(const QString& path);

    // A folder: whether a probe file can be made in it (made exclusively and
    // removed again; a file of that name already there is left alone and
    // only opened). Anything else: whether it is readable.
    static bool isAccessible(const QString& path);

    // The path with links, "." and ".." resolved when it exists, else the
    // cleaned path as given: what an access check names.
    static QString canonicalPath(const QString& path);
    // Collation of the process locale (code units under the POSIX locale).
    static bool collatesBefore(const QString& a, const QString& b);
};
