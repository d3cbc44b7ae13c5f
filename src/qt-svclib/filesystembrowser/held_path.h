#pragma once
// A path that was checked (with the server, against a list, for its owner)
// is held, not opened again by its name: local users own folders the root
// agent works in and can swap one for a link at any moment. The folder of an
// entry is held by Common::HeldFolder (walked from "/" without following a
// link, then kept open); what was reached (device, inode) is what later
// steps compare with, and the work is done relative to that descriptor
// (unlinkat, renameat, mkdirat, openat with O_NOFOLLOW).

#include "agent-common/held_folder.h"
#include "qt-svclib/filesystembrowser/fs_internal.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

#include <sys/types.h>

namespace Corvanta::FsDetail {

// One entry named by a path: its folder held, its own name, and what the
// entry was when it was held (when it existed then).
struct HeldEntry {
    std::shared_ptr<const Common::HeldFolder> folder; // null when the folder could not be reached
    QByteArray native;                        // the whole path
    QByteArray name;                          // empty for "/"
    bool existed = false;
    Node node; // the entry as it was (a link looked at itself), when it existed

    // Entries of one call held together share the descriptor of a folder
    // they have in common (a selection of many files of one folder holds
    // one descriptor, not one per file). At most kOpenFolders of their
    // folders stay open; the folders beyond are released as soon as their
    // entries have been looked at and are found again, one at a time, when
    // an entry is checked or worked on (by path, no link followed, and
    // only as the very folder held): a selection spanning any number of
    // folders never runs the agent out of descriptors.
    static constexpr std::size_t kOpenFolders = 64;
    struct Folders {
        std::map<QByteArray, std::shared_ptr<const Common::HeldFolder>> byPath;
        std::size_t open = 0;
    };

    // Holds the entry of native (absolute, no "." or ".." components: a
    // canonical path; any other form is never reached).
    static HeldEntry hold(const QByteArray& native, Folders* shared = nullptr);
    // The text of a path (FileSystemBrowser::nativePath).
    static HeldEntry hold(const QString& path, Folders* shared = nullptr);
    // The entries of one call, in order, held together (sharing folders).
    static std::vector<HeldEntry> holdAll(const QStringList& paths);

    // The folder was reached when the entry was held (it may have been
    // released since: live() opens it again).
    bool reached() const { return folder && folder->reached(); }
    bool isRoot() const { return reached() && name.isEmpty(); }
    // This entry with its folder open: itself when the folder is held open,
    // else a copy whose folder was found again as the very folder held (not
    // reached when the path no longer leads to it).
    HeldEntry live() const;
    // The folder is still where the path leads and the entry is still the
    // one held (an entry that did not exist may have appeared since).
    bool unchanged() const;
    // Opens the entry to read its content: only a regular file, never
    // through a link, never blocking (a FIFO or device is refused before
    // it is opened), and only the very file that was held. -1 otherwise,
    // *why (when given) saying why.
    int openForReading(QString* why = nullptr) const;
};

// Copies the regular file `from` (held: no link along it or at it is
// followed, nothing but a regular file is read) to the new file `to`
// (nothing there is replaced) with the permission bits `mode`; a copy that
// cannot be completed is removed again.
bool copyNewFile(const QByteArray& from, const QByteArray& to, mode_t mode);

} // namespace Corvanta::FsDetail
