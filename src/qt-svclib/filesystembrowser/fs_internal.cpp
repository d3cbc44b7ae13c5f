#include "qt-svclib/filesystembrowser/fs_internal.h"

#include "base/host_files.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Corvanta::FsDetail {

namespace {

// The table writes blank, tab, newline and backslash as \ooo.
QByteArray unescapeMountField(const std::string& field)
{
    QByteArray out;
    out.reserve(static_cast<int>(field.size()));
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out.append(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.append(field[i]);
        }
    }
    return out;
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

} // namespace

std::vector<MountEntry> readMounts()
{
    std::vector<MountEntry> out;
    // "id parent major:minor root point options [optional...] - type source super"
    for (const std::string& line : Common::HostFiles::readLines("/proc/self/mountinfo")) {
        const std::vector<std::string> f = fields(line);
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        if (f.size() < 5 || dash + 1 >= f.size())
            continue;
        out.push_back({unescapeMountField(f[4]), QByteArray::fromStdString(f[dash + 1])});
    }
    return out;
}

bool nodeAt(int dirfd, const char* name, int flags, Node& node)
{
    struct statx sx {};
    if (::statx(dirfd, name, flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_MNT_ID,
                &sx) != 0)
        return false;
    node.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    node.ino = static_cast<ino_t>(sx.stx_ino);
    node.mode = sx.stx_mode;
    node.hasMount = (sx.stx_mask & STATX_MNT_ID) != 0;
    node.mount = node.hasMount ? sx.stx_mnt_id : 0;
    node.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    node.size = static_cast<qint64>(sx.stx_size);
    node.modifiedMs = static_cast<qint64>(sx.stx_mtime.tv_sec) * 1000 + sx.stx_mtime.tv_nsec / 1000000;
    return true;
}

bool sameMount(const Node& a, const Node& b)
{
    if (a.dev != b.dev)
        return false;
    return !(a.hasMount && b.hasMount) || a.mount == b.mount;
}

QByteArray joinNative(const QByteArray& folder, const QByteArray& name)
{
    if (folder.endsWith('/'))
        return folder + name;
    return folder + '/' + name;
}

void splitNative(const QByteArray& path, QByteArray& folder, QByteArray& name)
{
    QByteArray p = path;
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    const int slash = p.lastIndexOf('/');
    if (slash < 0) {
        folder = QByteArrayLiteral(".");
        name = p;
    } else if (slash == 0) {
        folder = QByteArrayLiteral("/");
        name = p.mid(1);
    } else {
        folder = p.left(slash);
        name = p.mid(slash + 1);
    }
}

} // namespace Corvanta::FsDetail
