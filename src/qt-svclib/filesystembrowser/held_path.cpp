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

std::shared_ptr<const Common::HeldFolder> holdFolder(const QByteArray& native)
{
    return std::make_shared<const Common::HeldFolder>(Common::HeldFolder::open(native.toStdString()));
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
    if (shared) {
        auto& held = (*shared)[folder];
        if (!held)
            held = holdFolder(folder);
        entry.folder = held;
    } else {
        entry.folder = holdFolder(folder);
    }
    if (!entry.folder->valid())
        return entry;
    entry.existed = entry.name.isEmpty() ? nodeAt(entry.folder->fd(), "", AT_EMPTY_PATH, entry.node)
                                         : nodeAt(entry.folder->fd(), entry.name.constData(), AT_SYMLINK_NOFOLLOW,
                                                  entry.node);
    return entry;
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
    if (!reached() || !folder->stillAtItsPath())
        return false;
    if (!existed)
        return true;
    Node now;
    const bool there = name.isEmpty() ? nodeAt(folder->fd(), "", AT_EMPTY_PATH, now)
                                      : nodeAt(folder->fd(), name.constData(), AT_SYMLINK_NOFOLLOW, now);
    return there && now.dev == node.dev && now.ino == node.ino;
}

int HeldEntry::openForReading(QString* why) const
{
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
