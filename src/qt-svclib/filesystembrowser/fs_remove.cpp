// Removal of files and folder trees. Every step works on open folder
// descriptors and entry names looked at without following links, so a link
// is only ever removed itself: nothing it points to is entered, removed or
// changed. "/" and the root of any mount are refused, and a folder tree is
// removed only as far as its own mount reaches: what is mounted inside it
// stays, with the folders that hold it.

#include "qt-svclib/filesystembrowser/filesystembrowser.h"
#include "qt-svclib/filesystembrowser/fs_internal.h"
#include "qt-svclib/filesystembrowser/held_path.h"

#include <QDir>

#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Corvanta::FsDetail::HeldEntry;
using Corvanta::FsDetail::joinNative;
using Corvanta::FsDetail::Node;
using Corvanta::FsDetail::nodeAt;
using Corvanta::FsDetail::sameMount;

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::set<QByteArray> mountPoints()
{
    std::set<QByteArray> points;
    for (const auto& mount : Corvanta::FsDetail::readMounts())
        points.insert(mount.point);
    return points;
}

// Whether the entry (looked at in its folder) is the root of a mount of its
// own: another device or mount than the folder holding it, flagged as a
// mount root, or listed as a mount point.
bool isMountRoot(const Node& folder, const Node& entry, const QByteArray& native, const std::set<QByteArray>& points)
{
    return !sameMount(folder, entry) || entry.mountRoot || points.count(native) > 0;
}

class Removal {
public:
    explicit Removal(QStringList& notes) : notes_(notes), points_(mountPoints()) {}

    // Removes the folder `name` of the open folder `parentFd` (a folder of
    // the mount of `mount`) with everything in it.
    bool tree(int parentFd, const QByteArray& name, const QByteArray& native, const Node& mount)
    {
        const FdGuard fd(::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0)
            return false;
        Node self;
        if (!nodeAt(fd.get(), "", AT_EMPTY_PATH, self))
            return false;
        if (!sameMount(mount, self)) {
            keep(native);
            return false;
        }
        std::vector<QByteArray> names;
        {
            const int listFd = ::dup(fd.get());
            DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
            if (!dir) {
                if (listFd >= 0)
                    ::close(listFd);
                return false;
            }
            while (const dirent* entry = ::readdir(dir)) {
                const QByteArray n(entry->d_name);
                if (n != "." && n != "..")
                    names.push_back(n);
            }
            ::closedir(dir);
        }
        bool ok = true;
        for (const QByteArray& child : names) {
            const QByteArray childNative = joinNative(native, child);
            Node node;
            if (!nodeAt(fd.get(), child.constData(), AT_SYMLINK_NOFOLLOW, node))
                continue; // gone meanwhile
            if (isMountRoot(self, node, childNative, points_)) {
                keep(childNative);
                ok = false;
                continue;
            }
            if (S_ISDIR(node.mode))
                ok = tree(fd.get(), child, childNative, mount) && ok;
            else
                ok = entry(fd.get(), child, node) && ok;
        }
        if (::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) != 0)
            ok = false;
        return ok;
    }

    // Removes one entry that is not a folder. A regular file that will not
    // go is made writable for its owner and tried once more; when it still
    // stays, its mode is put back. Nothing else is ever changed.
    static bool entry(int folderFd, const QByteArray& name, const Node& node)
    {
        if (::unlinkat(folderFd, name.constData(), 0) == 0)
            return true;
        if (!S_ISREG(node.mode))
            return false;
        const mode_t mode = node.mode & 07777;
        if (::fchmodat(folderFd, name.constData(), mode | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (::unlinkat(folderFd, name.constData(), 0) == 0)
            return true;
        ::fchmodat(folderFd, name.constData(), mode, AT_SYMLINK_NOFOLLOW);
        return false;
    }

    bool mountRoot(const Node& folder, const Node& entry, const QByteArray& native) const
    {
        return isMountRoot(folder, entry, native, points_);
    }

private:
    void keep(const QByteArray& native)
    {
        notes_ << QStringLiteral("%1 is the mount point of another file system and was not removed")
                      .arg(FileSystemBrowser::textOf(native));
    }

    QStringList& notes_;
    const std::set<QByteArray> points_;
};

void setWhy(QString* why, const QStringList& notes)
{
    if (why)
        *why = notes.join(QStringLiteral("; "));
}

QString changedNote(const QByteArray& native)
{
    return QStringLiteral("%1 changed after it was authorised and was not removed").arg(FileSystemBrowser::textOf(native));
}

} // namespace

bool FileSystemBrowser::removeFile(const QString& path, QString* why)
{
    return removeFile(HeldEntry::hold(path), why);
}

bool FileSystemBrowser::removeFile(const HeldEntry& given, QString* why)
{
    setWhy(why, {});
    if (!given.reached() || given.name.isEmpty() || !given.existed || S_ISDIR(given.node.mode))
        return false;
    const HeldEntry held = given.live();
    if (!held.folder->valid() || !held.unchanged()) {
        setWhy(why, {changedNote(held.native)});
        return false;
    }
    const int parentFd = held.folder->fd();
    Node folder;
    if (!nodeAt(parentFd, "", AT_EMPTY_PATH, folder))
        return false;
    QStringList notes;
    Removal removal(notes);
    if (removal.mountRoot(folder, held.node, held.native)) {
        setWhy(why, {QStringLiteral("%1 is the mount point of a file system and is never removed").arg(textOf(held.native))});
        return false;
    }
    return ::unlinkat(parentFd, held.name.constData(), 0) == 0;
}

bool FileSystemBrowser::removeFolder(const QString& path, QString* why)
{
    setWhy(why, {});
    if (path.isEmpty())
        return true;
    return removeFolder(HeldEntry::hold(path), why);
}

bool FileSystemBrowser::removeFolder(const HeldEntry& given, QString* why)
{
    setWhy(why, {});
    // A folder released while the selection was held is found again first;
    // one that moved meanwhile is no longer reached.
    const HeldEntry held = given.live();
    if (held.native.isEmpty())
        return true;
    QByteArray parent;
    QByteArray last;
    Corvanta::FsDetail::splitNative(held.native, parent, last);
    if (held.native.startsWith('/') && (last.isEmpty() || ((last == "." || last == "..") && parent == "/"))) {
        setWhy(why, {QStringLiteral("/ is the root folder and is never removed")});
        return false;
    }
    if (!held.folder || !held.folder->valid()) {
        // Its folder is not there (or is a link now): nothing of it is a
        // folder to remove unless something was held that cannot be reached.
        if (held.existed) {
            setWhy(why, {changedNote(held.native)});
            return false;
        }
        struct stat st {};
        return ::lstat(held.native.constData(), &st) != 0 || !S_ISDIR(st.st_mode);
    }
    if (!held.existed)
        return true; // nothing there
    if (!held.unchanged()) {
        setWhy(why, {changedNote(held.native)});
        return false;
    }
    const int parentFd = held.folder->fd();
    Node folder;
    Node node;
    if (!nodeAt(parentFd, "", AT_EMPTY_PATH, folder) ||
        !nodeAt(parentFd, held.name.constData(), AT_SYMLINK_NOFOLLOW, node))
        return true; // gone meanwhile
    if (S_ISLNK(node.mode)) {
        // A link to a folder goes as the link; any other link is no folder.
        struct stat target {};
        if (::fstatat(parentFd, held.name.constData(), &target, 0) != 0 || !S_ISDIR(target.st_mode))
            return true;
        return ::unlinkat(parentFd, held.name.constData(), 0) == 0;
    }
    if (!S_ISDIR(node.mode))
        return true; // a file is left alone
    QStringList notes;
    Removal removal(notes);
    if (removal.mountRoot(folder, node, held.native)) {
        setWhy(why, {QStringLiteral("%1 is the mount point of a file system and is never removed").arg(textOf(held.native))});
        return false;
    }
    const bool ok = removal.tree(parentFd, held.name, held.native, folder);
    setWhy(why, notes);
    return ok;
}
