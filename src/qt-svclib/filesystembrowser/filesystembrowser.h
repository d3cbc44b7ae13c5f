#pragma once
// Stateless look at the file system for the remote file browser: volumes,
// the listing of one folder, the search for files by name, the plan of a
// recursive copy, rename, new folder and removal. Nothing throws and nothing
// logs (apart from the copy plan's line); failures are results.
//
// Names on disk are bytes, names on the wire are text. A name that is valid
// UTF-8 is its own text. Any other byte B (0x80-0xFF) is written as the
// character U+EF00 + B (the private-use range U+EF80-U+EFFF), and so is each
// byte of a name's own character from that range: every name has exactly
// one text, and nativePath turns that text back into the very bytes. Every
// path received from the server goes through nativePath before it reaches
// the file system, so a listed name can be handed back to any procedure.

#include <QByteArray>
#include <QFileInfo>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Corvanta::FsDetail {
struct HeldEntry;
}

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

// One entry of a folder listing. A link that is listed carries what it
// points to: its kind, size and time.
struct FileEntry {
    QString name;      // the text of the entry's name
    QString path;      // the listed folder's text, "/" and the name
    bool dir = false;  // a folder (or a link to one); otherwise a regular file
    bool link = false; // the entry itself is a symbolic link
    qint64 size = 0;
    qint64 modifiedMs = 0; // last modification, ms since the epoch
};

class FileSystemBrowser {
public:
    FileSystemBrowser() = delete;

    // Search results stop growing at this many matches.
    static constexpr int kMaxSearchMatches = 100000;
    // A folder listing holds at most this many entries: a folder of millions
    // of files must not make the agent hold them all.
    static constexpr int kMaxListingEntries = 100000;

    // The text of a name or path as the file system holds it, and back.
    // nativePath is empty for a text holding U+0000 (no path can).
    static QString textOf(const QByteArray& native);
    static QByteArray nativePath(const QString& text);

    // {"name","displayName","hash","bytesTotal","bytesFree","bytesUsed"} per
    // mounted, ready volume.
    static QJsonArray getVolumes();
    // The folder's entries chosen by the flags, in the collation order of the
    // process locale. Links count as what they point to; broken links,
    // devices, sockets and pipes are never listed; an unreadable folder is
    // empty. At most maxEntries are kept (the first ones the folder yields,
    // then sorted); *cut, when given, tells whether entries were left out.
    static QList<FileEntry> getDirectoryListing(const QString& path, bool showFiles, bool showDirs, bool showHidden,
                                                bool showLinks, int maxEntries = kMaxListingEntries,
                                                bool* cut = nullptr);
    // True when the folder holds a folder (or a link to one) that is not hidden.
    static bool hasSubDirectories(const QString& path);

    // What a search may spend. The time runs on the process clock's
    // monotonic time; stop, when given, ends the search at its next entry.
    struct SearchLimits {
        std::chrono::milliseconds time{30000};
        qint64 entries = 2000000; // directory entries looked at
        int matches = kMaxSearchMatches;
        int depth = 256;          // folders deeper than this are not entered
        const std::atomic<bool>* stop = nullptr;
    };
    enum class SearchEnd { Complete, TimeBudget, EntryBudget, MatchLimit, Stopped };
    struct SearchOutcome {
        SearchEnd end = SearchEnd::Complete;
        bool tooDeep = false; // some folder lay deeper than the depth limit
        qint64 entries = 0;
    };
    // Appends the paths of the non-hidden regular files (or links to them)
    // below path whose base name contains pattern (case-insensitive), depth
    // first in lower-cased name order. Links to folders are never followed,
    // and pseudo file systems (/proc, /sys, /dev and every mount of a kernel
    // pseudo type such as proc, sysfs, devtmpfs or cgroup) are not entered.
    static SearchOutcome findFiles(const QString& path, const QString& pattern, QStringList& matches,
                                   const SearchLimits& limits);
    // The same with the default limits.
    static void findFilesRecursively(const QString& path, const QString& pattern, QStringList& matches);
    // Mount types whose trees are the kernel's view of itself, not files.
    static bool isPseudoFileSystemType(const QByteArray& type);

    static bool getFileSystemListRecursively(const QString& sourcePath, const QString& destinationPath,
                                             FileSystemJobData& data, const QFileInfo& sourceInfo);
    // Rename and new folder work in the folders reached from "/" without
    // following a link (held_path.h); the held forms refuse an entry whose
    // folder no longer lies where its path leads.
    static bool renameFile(const QString& oldPath, const QString& newPath);
    static bool renameFolder(const QString& oldPath, const QString& newPath);
    static bool renameEntry(const Corvanta::FsDetail::HeldEntry& from, const Corvanta::FsDetail::HeldEntry& to,
                            bool folder);
    static bool createFolder(const QString& path);
    static bool createFolder(const Corvanta::FsDetail::HeldEntry& entry);

    // Removal. A link is removed as the link, never through it; "/", the
    // root of any mount and anything on another mount inside a folder are
    // never removed. `why`, when given, receives a short reason when such a
    // rule kept something (empty otherwise).
    static bool removeFile(const QString& path, QString* why = nullptr);
    // The same on an entry held when it was authorised: nothing is removed
    // when its folder no longer lies where the path leads or the entry is
    // no longer the one held (`why` says so).
    static bool removeFile(const Corvanta::FsDetail::HeldEntry& entry, QString* why = nullptr);
    // Removes the folder with everything below it. True also when path is no
    // folder (missing, or a file: left alone); a link to a folder is removed
    // as the link.
    static bool removeFolder(const QString& path, QString* why = nullptr);
    static bool removeFolder(const Corvanta::FsDetail::HeldEntry& entry, QString* why = nullptr);

    // A folder: whether files can be made in it (the common write probe: no
    // entry already there is opened or removed). Anything else: whether it
    // is readable.
    static bool isAccessible(const QString& path);

    // The path with links, "." and ".." resolved when it exists, else the
    // path without its dots (below): what an access check names.
    static QString canonicalPath(const QString& path);
    // The path made absolute with "." and ".." taken out as the kernel reads
    // them: a ".." after a link leaves the folder the link leads to (the
    // path up to there becomes that folder); other links stay as given.
    static QString withoutDots(const QString& path);
    // Collation of the process locale (code units under the POSIX locale).
    static bool collatesBefore(const QString& a, const QString& b);
};
