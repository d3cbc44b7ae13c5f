// The search for files by name: a walk of real folders only. Links to
// folders are not followed (a fan of links back into the tree would make the
// walk endless), the kernel's pseudo file systems are not entered, and the
// walk ends at its time, entry and match budgets or when told to stop.

#include "qt-svclib/filesystembrowser/filesystembrowser.h"
#include "qt-svclib/filesystembrowser/fs_internal.h"
#include "qt-svclib/filesystembrowser/held_path.h"

#include "base/clock.h"

#include <algorithm>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using Corvanta::FsDetail::joinNative;

// Folders that hold no files of anybody's, whatever is mounted there.
const char* const kPseudoRoots[] = {"/proc", "/sys", "/dev"};

const char* const kPseudoTypes[] = {"proc",      "sysfs",   "devtmpfs", "devpts",   "cgroup",      "cgroup2",
                                    "debugfs",   "tracefs", "securityfs", "pstore", "bpf",         "configfs",
                                    "efivarfs",  "fusectl", "mqueue",   "nsfs",     "binfmt_misc", "selinuxfs"};

// The same kinds by the magic number a mounted folder reports, for mounts
// that were not in the table when the search started. (devtmpfs reports
// the tmpfs number and is known by its table entry and by /dev alone.)
bool pseudoMagic(unsigned long magic)
{
    switch (magic) {
    case 0x9fa0UL:     // proc
    case 0x62656572UL: // sysfs
    case 0x1cd1UL:     // devpts
    case 0x27e0ebUL:   // cgroup
    case 0x63677270UL: // cgroup2
    case 0x64626720UL: // debugfs
    case 0x74726163UL: // tracefs
    case 0x73636673UL: // securityfs
    case 0x6165676cUL: // pstore
    case 0xcafe4a11UL: // bpf
    case 0x62656570UL: // configfs
    case 0xde5e81e4UL: // efivarfs
    case 0x65735543UL: // fusectl
    case 0x19800202UL: // mqueue
    case 0x6e736673UL: // nsfs
    case 0x42494e4dUL: // binfmt_misc
    case 0xf97cff8cUL: // selinuxfs
        return true;
    default:
        return false;
    }
}

bool within(const QByteArray& path, const QByteArray& folder)
{
    if (folder == "/")
        return true;
    return path == folder || (path.startsWith(folder) && path.at(folder.size()) == '/');
}

class Walk {
public:
    Walk(const QString& pattern, QStringList& matches, const FileSystemBrowser::SearchLimits& limits)
        : pattern_(pattern.toLower()), matches_(matches), limits_(limits),
          clock_(Corvanta::Common::Clock::instance()),
          deadline_(clock_.steadyNow() + limits.time)
    {
        for (const auto& mount : Corvanta::FsDetail::readMounts())
            if (FileSystemBrowser::isPseudoFileSystemType(mount.type))
                pseudoPoints_.insert(mount.point);
    }

    bool pseudoFolder(const QByteArray& native) const
    {
        for (const char* root : kPseudoRoots)
            if (within(native, QByteArray(root)))
                return true;
        for (const QByteArray& point : pseudoPoints_)
            if (point != "/" && within(native, point))
                return true;
        return false;
    }

    // fd: the open folder, native and text its path.
    void folder(int fd, const QByteArray& native, const QString& text, dev_t dev, int depth)
    {
        struct Item {
            QByteArray name;
            QString text;
            QString lower;
            unsigned char type;
        };
        if (!timeLeft())
            return;
        std::vector<Item> items;
        const int listFd = ::dup(fd);
        DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!dir) {
            if (listFd >= 0)
                ::close(listFd);
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            if (!spend())
                break;
            const char* name = entry->d_name;
            if (name[0] == '.')
                continue; // hidden, and "." and ".."
            Item item{QByteArray(name), FileSystemBrowser::textOf(QByteArray(name)), QString(), entry->d_type};
            item.lower = item.text.toLower();
            items.push_back(std::move(item));
        }
        ::closedir(dir);
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.lower < b.lower; });

        const QString prefix = text.endsWith(QLatin1Char('/')) ? text : text + QLatin1Char('/');
        for (const Item& item : items) {
            if (ended())
                return;
            unsigned char type = item.type;
            struct stat st {};
            if (type == DT_UNKNOWN) {
                if (::fstatat(fd, item.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
            }
            if (type == DT_LNK) {
                // A link to a file counts as the file; a link to a folder is
                // never followed.
                if (::fstatat(fd, item.name.constData(), &st, 0) != 0 || !S_ISREG(st.st_mode))
                    continue;
                type = DT_REG;
            }
            if (type == DT_REG) {
                consider(item.text, prefix);
            } else if (type == DT_DIR) {
                if (depth + 1 > limits_.depth) {
                    outcome.tooDeep = true;
                    continue;
                }
                const QByteArray childNative = joinNative(native, item.name);
                if (pseudoFolder(childNative))
                    continue;
                const int child = ::openat(fd, item.name.constData(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                if (child < 0)
                    continue;
                struct stat cst {};
                bool enter = ::fstat(child, &cst) == 0;
                if (enter && cst.st_dev != dev) {
                    struct statfs fs {};
                    enter = ::fstatfs(child, &fs) == 0 && !pseudoMagic(static_cast<unsigned long>(fs.f_type));
                }
                if (enter)
                    folder(child, childNative, prefix + item.text, cst.st_dev, depth + 1);
                ::close(child);
            }
        }
    }

    bool ended() const { return outcome.end != FileSystemBrowser::SearchEnd::Complete; }

    FileSystemBrowser::SearchOutcome outcome;

private:
    void consider(const QString& name, const QString& prefix)
    {
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot <= 0)
            return; // no base name
        if (!name.left(dot).toLower().contains(pattern_))
            return;
        matches_.append(prefix + name);
        if (matches_.size() >= limits_.matches)
            outcome.end = FileSystemBrowser::SearchEnd::MatchLimit;
    }

    // One more directory entry looked at; false once the walk must end.
    bool spend()
    {
        if (ended())
            return false;
        ++outcome.entries;
        if (limits_.stop && limits_.stop->load())
            outcome.end = FileSystemBrowser::SearchEnd::Stopped;
        else if (outcome.entries > limits_.entries)
            outcome.end = FileSystemBrowser::SearchEnd::EntryBudget;
        else if ((outcome.entries & 63) == 1)
            timeLeft();
        return !ended();
    }

    bool timeLeft()
    {
        if (!ended() && clock_.steadyNow() >= deadline_)
            outcome.end = FileSystemBrowser::SearchEnd::TimeBudget;
        return !ended();
    }

    const QString pattern_;
    QStringList& matches_;
    const FileSystemBrowser::SearchLimits& limits_;
    Corvanta::Common::Clock& clock_;
    const Corvanta::Common::Clock::SteadyTime deadline_;
    std::set<QByteArray> pseudoPoints_;
};

} // namespace

bool FileSystemBrowser::isPseudoFileSystemType(const QByteArray& type)
{
    for (const char* t : kPseudoTypes)
        if (type == t)
            return true;
    return false;
}

FileSystemBrowser::SearchOutcome FileSystemBrowser::findFiles(const QString& path, const QString& pattern,
                                                              QStringList& matches, const SearchLimits& limits)
{
    Walk walk(pattern, matches, limits);
    const QByteArray native = nativePath(path);
    if (native.isEmpty() || walk.pseudoFolder(native))
        return walk.outcome;
    // Reached from "/" without following a link: the folder that was asked
    // about is the one searched, even while a local user swaps a folder above it.
    const Corvanta::Common::HeldFolder held = Corvanta::Common::HeldFolder::open(native.toStdString());
    const int fd = held.valid() ? ::openat(held.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (fd < 0)
        return walk.outcome;
    struct stat st {};
    struct statfs fs {};
    if (::fstat(fd, &st) == 0 && ::fstatfs(fd, &fs) == 0 && !pseudoMagic(static_cast<unsigned long>(fs.f_type)))
        walk.folder(fd, native, path, st.st_dev, 0);
    ::close(fd);
    return walk.outcome;
}

void FileSystemBrowser::findFilesRecursively(const QString& path, const QString& pattern, QStringList& matches)
{
    findFiles(path, pattern, matches, SearchLimits{});
}
