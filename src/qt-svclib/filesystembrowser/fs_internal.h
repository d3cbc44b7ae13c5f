#pragma once
// Helpers shared by the file-system browser's own sources: the mount table,
// one statx look at an entry, and native path joining.

#include <QByteArray>

#include <cstdint>
#include <vector>

#include <sys/types.h>

namespace Corvanta::FsDetail {

struct MountEntry {
    QByteArray point; // the mount point, escapes of the table decoded
    QByteArray type;  // the file-system type
};

// The mounts of this process's view (/proc/self/mountinfo through the
// host-file reader); empty when the table cannot be read.
std::vector<MountEntry> readMounts();

struct Node {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    std::uint64_t mount = 0; // mount id, when known
    bool hasMount = false;
    bool mountRoot = false; // the entry is the root of a mount, when known
    qint64 size = 0;
    qint64 modifiedMs = 0;
};

// statx of name in dirfd (flags as for statx: AT_SYMLINK_NOFOLLOW,
// AT_EMPTY_PATH). False when the entry cannot be looked at.
bool nodeAt(int dirfd, const char* name, int flags, Node& node);

// Whether b lies on the same mount as a (device, and mount id when known).
bool sameMount(const Node& a, const Node& b);

QByteArray joinNative(const QByteArray& folder, const QByteArray& name);

// The folder part and the last component of a native path ("/a/b" -> "/a",
// "b"; "/a" -> "/", "a"); the name is empty for "/".
void splitNative(const QByteArray& path, QByteArray& folder, QByteArray& name);

} // namespace Corvanta::FsDetail
