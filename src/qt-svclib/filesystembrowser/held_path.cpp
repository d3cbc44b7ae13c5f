#include "qt-svclib/filesystembrowser/held_path.h"

#include "qt-svclib/filesystembrowser/filesystembrowser.h"

#include <QDir>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::FsDetail {

namespace {

bool lookAt(const HeldEntry& entry, Node& node)
{
    return entry.name.isEmpty() ? nodeAt(entry.folder->fd(), "", AT_EMPTY_PATH, node)
                                : nodeAt(entry.folder->fd(), entry.name.constData(), AT_SYMLINK_NOFOLLOW, node);
}

} // namespace

HeldEntry HeldEntry::hold(const QByteArray& native, Folders* shared)
{
    HeldEntry entry;
    entry.native = native;
    QByteArray folder;
    splitNative(native, folder, entry.name);
    if (entry.name == "." || entry.name == "..")
        return entry; // no entry of its own: never reached
    if (!shared) {
        entry.folder = std::make_shared<const Common::HeldFolder>(Common::HeldFolder::open(folder.toStdString()));
        if (entry.folder->valid())
            entry.existed = lookAt(entry, entry.node);
        return entry;
    }
    const auto known = shared->byPath.find(folder);
    if (known != shared->byPath.end()) {
        entry.folder = known->second;
        // A released folder is looked into as found again (and let go after).
        const HeldEntry now = entry.live();
        if (now.folder->valid())
            entry.existed = lookAt(now, entry.node);
        return entry;
    }
    const auto made = std::make_shared<Common::HeldFolder>(Common::HeldFolder::open(folder.toStdString()));
    entry.folder = made;
    if (made->valid()) {
        entry.existed = lookAt(entry, entry.node);
        if (++shared->open > kOpenFolders)
            made->release();
    }
    shared->byPath.emplace(folder, made);
    return entry;
}

HeldEntry HeldEntry::live() const
{
    if (!folder || folder->valid() || !folder->reached())
        return *this;
    HeldEntry again = *this;
    again.folder = std::make_shared<const Common::HeldFolder>(folder->reopen());
    return again;
}

HeldEntry HeldEntry::hold(const QString& path, Folders* shared)
{
    const QByteArray native = FileSystemBrowser::nativePath(QDir::cleanPath(path));
    if (native.isEmpty())
        return HeldEntry();
    return hold(native, shared);
}

std::vector<HeldEntry> HeldEntry::holdAll(const QStringList& paths)
{
    std::vector<HeldEntry> held;
    held.reserve(static_cast<std::size_t>(paths.size()));
    Folders folders;
    for (const QString& path : paths)
        held.push_back(hold(path, &folders));
    return held;
}

bool HeldEntry::unchanged() const
{
    const HeldEntry now = live();
    if (!now.folder || !now.folder->valid() || !now.folder->stillAtItsPath())
        return false;
    if (!existed)
        return true;
    Node there;
    return lookAt(now, there) && there.dev == node.dev && there.ino == node.ino;
}

int HeldEntry::openForReading(QString* why) const
{
    if (folder && !folder->valid() && folder->reached()) {
        const HeldEntry now = live();
        if (!now.folder->valid()) {
            if (why)
                *why = QStringLiteral("its folder changed after it was checked");
            return -1;
        }
        return now.openForReading(why);
    }
    const auto refuse = [why](const QString& reason) {
        if (why)
            *why = reason;
        return -1;
    };
    if (!reached() || name.isEmpty())
        return refuse(QStringLiteral("its folder cannot be reached without following a link"));
    if (!existed)
        return refuse(QStringLiteral("it does not exist"));
    if (!S_ISREG(node.mode))
        return refuse(S_ISDIR(node.mode) ? QStringLiteral("it is a folder")
                      : S_ISLNK(node.mode) ? QStringLiteral("it is a link")
                                           : QStringLiteral("it is a special file (FIFO, socket or device)"));
    int openError = 0;
    const int fd = Common::openRegularFileAt(folder->fd(), name.toStdString(), nullptr, &openError);
    if (fd < 0)
        return refuse(openError != 0 ? QStringLiteral("it cannot be opened for reading")
                                     : QStringLiteral("it was changed after it was checked"));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != node.dev || st.st_ino != node.ino) {
        ::close(fd);
        return refuse(QStringLiteral("it was changed after it was checked"));
    }
    return fd;
}

bool copyNewFile(const QByteArray& from, const QByteArray& to, mode_t mode)
{
    const int in = HeldEntry::hold(from).openForReading();
    if (in < 0)
        return false;
    QByteArray folder;
    QByteArray name;
    splitNative(to, folder, name);
    const Common::HeldFolder destination = Common::HeldFolder::open(folder.toStdString());
    const bool ok = destination.valid() && !name.isEmpty() && Common::copyIntoNewFileAt(in, destination.fd(), name.toStdString(), mode);
    ::close(in);
    return ok;
}

} // namespace Corvanta::FsDetail
