#include "agent-common/fileutils.h"

#include "logging/vr_log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <pwd.h>
#include <random>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Corvanta::Common {
namespace {

bool lstatPath(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

bool isDumpFile(const std::string& path) { return fs::path(path).extension() == ".dmp"; }

void walk(const std::string& directory, const std::function<void(const std::string&, const struct stat&)>& visit)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(directory, fs::directory_options::none, ec);
    if (ec)
        throw fs::filesystem_error("cannot list directory", directory, ec);
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            throw fs::filesystem_error("cannot list directory", directory, ec);
        const std::string p = it->path().string();
        struct stat st;
        if (!lstatPath(p, st))
            continue; // vanished while listing
        if (S_ISDIR(st.st_mode))
            continue; // walked into by the iterator; links to directories are not
        visit(p, st);
    }
    if (ec)
        throw fs::filesystem_error("cannot list directory", directory, ec);
}

} // namespace

namespace {

// A listed file with its modification time in whole seconds, read once.
struct TimedFile {
    long long seconds;
    std::string path;
};

long long secondsOf(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Oldest first. A link counts with the time of the file it points to; a file
// whose time cannot be read (gone since the listing, a dangling link), or
// that is dated after now, counts as the oldest.
std::vector<TimedFile> oldestFirst(FileList files, TimePoint now)
{
    const long long nowSeconds = secondsOf(now);
    std::vector<TimedFile> timed;
    timed.reserve(files.size());
    for (auto& f : files) {
        struct stat st;
        long long t = ::stat(f.c_str(), &st) == 0 ? trimOrderSeconds(st, nowSeconds)
                                                   : std::numeric_limits<long long>::min();
        timed.push_back({t, std::move(f)});
    }
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
    return timed;
}

} // namespace

void sortOldestFirst(FileList& files, TimePoint now)
{
    std::vector<TimedFile> timed = oldestFirst(std::move(files), now);
    files.clear();
    for (auto& t : timed)
        files.push_back(std::move(t.path));
}

namespace {

// A name nobody else chose: the probe's own file when the folder cannot make
// an unnamed one.
std::string probeName()
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".writeprobe-";
    std::random_device random;
    for (int i = 0; i < 16; ++i)
        name += digits[random() % 36];
    return name;
}

} // namespace

bool isFolderWritable(int folderFd)
{
    // The kernel's answer first: a read-only mount, an immutable folder or
    // missing rights end it without anything being made.
    if (folderFd < 0 || ::faccessat(folderFd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    // Then a file of the probe's own, never an entry that is there: an
    // unnamed file where the file system offers one (nothing to remove,
    // nothing anyone else can see), else a fresh random name made
    // exclusively, which is the only name removed again.
    int fd = ::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = probeName();
        fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        // Removed only while the name is still the file made here.
        struct stat made {};
        struct stat there {};
        if (::fstat(fd, &made) == 0 && ::fstatat(folderFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            made.st_dev == there.st_dev && made.st_ino == there.st_ino)
            ::unlinkat(folderFd, name.c_str(), 0);
        ::close(fd);
        return true;
    }
    return false;
}

bool isDirectoryWritable(const std::string& directory, bool checkAncestor)
{
    // O_DIRECTORY: whatever else sits at the path (a FIFO, a device) is
    // refused by the lookup, never opened.
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (folder >= 0) {
        const bool writable = isFolderWritable(folder);
        ::close(folder);
        return writable;
    }
    // A folder that is there but cannot be opened is not writable; only a
    // path that is no folder at all leads to its ancestor.
    if ((errno != ENOENT && errno != ENOTDIR && errno != ELOOP) || !checkAncestor)
        return false;
    const fs::path parent = fs::path(directory).parent_path();
    if (parent.empty() || parent == fs::path(directory))
        return false;
    return isDirectoryWritable(parent.string(), true);
}

void collectFiles(bool excludeDumps, const std::string& directory, FileList& files, std::uint64_t& totalBytes)
{
    walk(directory, [&](const std::string& p, const struct stat& st) {
        if (excludeDumps && isDumpFile(p))
            return;
        files.push_back(p);
        if (S_ISREG(st.st_mode))
            totalBytes += static_cast<std::uint64_t>(st.st_size);
    });
}

bool removePathWithRetries(const std::string& path) { return removeEntryWithRetries(AT_FDCWD, path, path); }

void removeIfExists(const std::string& path)
{
    struct stat st;
    if (lstatPath(path, st))
        removePathWithRetries(path);
}

void createDirectoryIfMissing(const std::string& directory)
{
    struct stat st;
    if (::stat(directory.c_str(), &st) == 0)
        return;
    const int err = errno;
    VRLOG_WARN("Directory '{}' does not exist, error: '{}'. Creating it.", directory, errnoText(err));
    std::error_code ec;
    if (!fs::create_directories(directory, ec))
        VRLOG_ERROR("Cannot create directory '{}', error: '{}'", directory, ec ? ec.message() : errnoText(EEXIST));
}

namespace {

// A folder met by the size limit's walk: reached from the top by its name in
// its parent, and known by its device and inode.
struct ListedFolder {
    std::size_t parent;
    std::string name;
    dev_t device;
    ino_t inode;
};

struct SizedFile {
    long long seconds;
    std::uint64_t bytes; // occupied
    std::uint64_t size;
    std::size_t folder;
    std::string name;
    dev_t device;
    ino_t inode;
    uid_t owner;
    bool spared;
};

// The share of the agent's own files outside the shared folders.
constexpr long long kOwnShare = -1;

int closeKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

// The listed folder `index` opened again from the held top, one name at a
// time without following a link, each step checked to be the folder that
// was listed; -1 when one was swapped or is gone.
int reopenListed(int topFd, const std::vector<ListedFolder>& folders, std::size_t index)
{
    std::vector<std::size_t> chain;
    for (std::size_t i = index; i != 0; i = folders[i].parent)
        chain.push_back(i);
    int fd = ::fcntl(topFd, F_DUPFD_CLOEXEC, 0);
    for (auto it = chain.rbegin(); fd >= 0 && it != chain.rend(); ++it) {
        const ListedFolder& f = folders[*it];
        const int next = ::openat(fd, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        ::close(fd);
        if (next < 0)
            return -1;
        struct stat st;
        if (::fstat(next, &st) != 0 || st.st_dev != f.device || st.st_ino != f.inode)
            return closeKeepingErrno(next);
        fd = next;
    }
    return fd;
}

std::string listedPath(const std::string& top, const std::vector<ListedFolder>& folders, std::size_t index,
                       const std::string& name)
{
    std::string rest = "/" + name;
    for (std::size_t i = index; i != 0; i = folders[i].parent)
        rest = "/" + folders[i].name + rest;
    return top + rest;
}

// The names in a held folder; at most `room` when given.
std::vector<std::string> namesIn(int fd, std::size_t* room)
{
    std::vector<std::string> names;
    const int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return names;
    }
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (room) {
            if (*room == 0)
                break;
            --*room;
        }
        names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

// What the listing below the shared folders left out.
struct ListingCut {
    bool entries = false;
    bool depth = false;
};

// A folder opened without following a link, held while it is worked on.
struct HeldFolder {
    explicit HeldFolder(const std::string& path)
        : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
    {
        if (fd >= 0 && ::fstat(fd, &st) != 0)
            fd = closeKeepingErrno(fd);
        error = fd < 0 ? errno : 0;
    }
    ~HeldFolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    int fd;
    int error = 0;
    struct stat st {};
};

// Every regular file below the held top, in shares: the agent's own files
// outside the shared folders in one, every other owner's files in its own.
// With `onceByInode`, a file with several names is listed once, where it was
// met first (outside the shared folders before inside them).
std::map<long long, std::vector<SizedFile>> listShares(const HeldFolder& held, const SizeLimitScope& scope,
                                                       bool excludeDumps, bool onceByInode,
                                                       std::vector<ListedFolder>& folders, ListingCut& cut)
{
    // The agent's own folders below the top are walked whole: only the
    // shared ones are bounded.
    OwnLogRule own;
    own.depth = std::numeric_limits<int>::max();
    own.spared = scope.spared;
    const int topFd = held.fd;
    const struct stat& top = held.st;
    struct Pending {
        std::size_t folder;
        int depth; // levels below a shared folder; 0 for it and outside them
        int level; // levels below the top
    };
    std::map<long long, std::vector<SizedFile>> shares;
    std::set<std::pair<dev_t, ino_t>> multiplyNamed;
    folders.push_back({0, std::string(), top.st_dev, top.st_ino});
    std::vector<Pending> ownFolders{{0, 0, 0}};
    std::vector<Pending> shared;
    std::size_t room = scope.sharedEntries;
    cut = ListingCut{};
    const auto visit = [&](const Pending& p, bool inShared) {
        const int fd = reopenListed(topFd, folders, p.folder);
        if (fd < 0)
            return; // swapped or removed since it was listed: passed over
        std::vector<std::string> names = namesIn(fd, inShared ? &room : nullptr);
        if (inShared && room == 0)
            cut.entries = true;
        for (const std::string& name : names) {
            struct stat st;
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                const bool sharedFolder =
                    !inShared && p.folder == 0 &&
                    std::find(scope.sharedFolders.begin(), scope.sharedFolders.end(), name) != scope.sharedFolders.end();
                if (!inShared && !sharedFolder) {
                    folders.push_back({p.folder, name, st.st_dev, st.st_ino});
                    ownFolders.push_back({folders.size() - 1, 0, p.level + 1});
                } else if (sharedFolder || p.depth < scope.sharedDepth) {
                    folders.push_back({p.folder, name, st.st_dev, st.st_ino});
                    shared.push_back({folders.size() - 1, sharedFolder ? 0 : p.depth + 1, p.level + 1});
                } else {
                    cut.depth = true;
                }
                continue;
            }
            if (!S_ISREG(st.st_mode) || (excludeDumps && isDumpFile(name)))
                continue;
            if (onceByInode && st.st_nlink > 1 && !multiplyNamed.emplace(st.st_dev, st.st_ino).second)
                continue;
            const OwnLogVerdict verdict = judgeOwnLog(own, TrimCandidate{name, st, p.level, inShared});
            const bool spared = verdict == OwnLogVerdict::Spared ||
                                std::find(scope.spared.begin(), scope.spared.end(), identityOf(st)) != scope.spared.end();
            const long long share = verdict != OwnLogVerdict::NotOwn ? kOwnShare : static_cast<long long>(st.st_uid);
            shares[share].push_back({static_cast<long long>(st.st_mtim.tv_sec),
                                     static_cast<std::uint64_t>(st.st_blocks) * 512u,
                                     static_cast<std::uint64_t>(st.st_size), p.folder, name, st.st_dev,
                                     st.st_ino, st.st_uid, spared});
        }
        ::close(fd);
    };
    while (!ownFolders.empty()) {
        const Pending p = ownFolders.back();
        ownFolders.pop_back();
        visit(p, false);
    }
    while (!shared.empty()) {
        const Pending p = shared.back();
        shared.pop_back();
        visit(p, true);
    }
    return shares;
}

// What a removal really took away.
struct Removed {
    std::uint64_t size = 0;  // the file's length when it was unlinked
    std::uint64_t freed = 0; // what it occupied, when this was its last name
};

// Removes a listed file through its folder reached again from the top, when
// the name still holds that file of that owner. Only what the name held at
// the removal counts: a file gone, swapped or shrunk meanwhile is not taken
// for what was listed.
Removed removeListed(int topFd, const std::vector<ListedFolder>& folders, const SizedFile& f, const std::string& top,
                     const SizeLimitScope& scope)
{
    if (scope.beforeRemoval)
        scope.beforeRemoval(listedPath(top, folders, f.folder, f.name));
    Removed removed;
    const int fd = reopenListed(topFd, folders, f.folder);
    if (fd < 0)
        return removed;
    struct stat st;
    if (::fstatat(fd, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == f.device && st.st_ino == f.inode && st.st_uid == f.owner) {
        if (removeEntryWithRetries(fd, f.name, listedPath(top, folders, f.folder, f.name))) {
            removed.size = static_cast<std::uint64_t>(st.st_size);
            // A file with another name stays where it is: unlinking one
            // frees nothing.
            removed.freed = st.st_nlink <= 1 ? static_cast<std::uint64_t>(st.st_blocks) * 512u : 0;
        }
    }
    ::close(fd);
    return removed;
}

} // namespace

void cleanupDirectory(const std::string& directory, bool excludeDumps, const std::vector<FileIdentity>& spared)
{
    // Walked and changed as the size limit does: a folder below that a user
    // swaps for a link never leads the removal elsewhere.
    const HeldFolder held(directory);
    if (held.fd < 0) {
        VRLOG_DEBUG("Failed to cleanup files under {}, error {}", directory, errnoText(held.error));
        return;
    }
    try {
        std::vector<ListedFolder> folders;
        ListingCut cut;
        std::uint64_t total = 0;
        std::uint64_t removed = 0;
        SizeLimitScope scope;
        scope.spared = spared;
        for (const auto& [share, files] : listShares(held, scope, excludeDumps, false, folders, cut))
            for (const SizedFile& f : files) {
                total += f.size;
                if (!f.spared)
                    removed += removeListed(held.fd, folders, f, directory, scope).size;
            }
        VRLOG_INFO("Completed file clean up of {}, removed {} bytes out of {} bytes.", directory, removed, total);
    } catch (const std::exception& e) {
        VRLOG_DEBUG("Failed to cleanup files under {}, error {}", directory, e.what());
    }
}

void cleanupDirectoryByPercent(const std::string& directory, std::uint64_t limitBytes, std::uint16_t percent,
                               bool excludeDumps, TimePoint now, const SizeLimitScope& scope)
{
    if (percent == 0)
        return;
    if (percent > 100)
        percent = 100;
    const HeldFolder held(directory);
    if (held.fd < 0) {
        VRLOG_DEBUG("Failed to cleanup files under {}, error {}", directory, errnoText(held.error));
        return;
    }
    try {
        std::vector<ListedFolder> folders;
        ListingCut cut;
        auto shares = listShares(held, scope, excludeDumps, true, folders, cut);
        if (cut.entries)
            VRLOG_WARN("Size limit of {}: the shared folders hold more than {} entries; the rest is neither counted "
                       "nor removed",
                       directory, scope.sharedEntries);
        if (cut.depth)
            VRLOG_WARN("Size limit of {}: the shared folders hold more than {} levels of folders; what lies deeper is "
                       "neither counted nor removed",
                       directory, scope.sharedDepth);
        const long long nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        for (auto& [share, files] : shares) {
            std::uint64_t total = 0;
            for (const SizedFile& f : files)
                total += f.bytes;
            if (total < limitBytes)
                continue;
            const std::uint64_t target =
                total - limitBytes + (limitBytes / 100) * percent + (limitBytes % 100) * percent / 100;
            for (SizedFile& f : files)
                if (f.seconds > nowSeconds)
                    f.seconds = std::numeric_limits<long long>::min();
            std::stable_sort(files.begin(), files.end(),
                             [](const SizedFile& a, const SizedFile& b) { return a.seconds < b.seconds; });
            std::uint64_t removed = 0;
            for (const SizedFile& f : files) {
                if (removed >= target)
                    break;
                if (!f.spared)
                    removed += removeListed(held.fd, folders, f, directory, scope).freed;
            }
            if (share == kOwnShare)
                VRLOG_INFO("Completed file clean up of {}, removed {} bytes out of {} bytes (at least {}%).", directory,
                           removed, total, percent);
            else
                VRLOG_INFO("Completed file clean up of the files of uid {} in the shared folders of {}, removed {} bytes "
                           "out of {} bytes (at least {}%).",
                           share, directory, removed, total, percent);
        }
    } catch (const std::exception& e) {
        VRLOG_DEBUG("Failed to cleanup files under {}, error {}", directory, e.what());
    }
}

namespace {
void trimByAge(const std::string& directory, FileList files, TimePoint cutOff, int minKeep, int maxCount,
               TimePoint now)
{
    const long long count = static_cast<long long>(files.size());
    long long excess = 0;
    long long budget = 0;
    if (maxCount > 0 && count > maxCount) {
        excess = count - maxCount;
        budget = maxCount - minKeep;
    } else {
        budget = count - minKeep;
        if (budget <= 0)
            return;
    }
    const long long cutOffSeconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(cutOff.time_since_epoch()).count() / 1000000000LL;
    for (const TimedFile& f : oldestFirst(std::move(files), now)) {
        if (excess > 0) {
            removePathWithRetries(f.path);
            --excess;
            continue;
        }
        if (budget <= 0)
            break;
        if (f.seconds >= cutOffSeconds)
            break;
        removePathWithRetries(f.path);
        --budget;
    }
}
} // namespace

void removeOldFiles(const std::string& directory, TimePoint cutOff, int minKeep, int maxCount, bool excludeDumps,
                    TimePoint now)
{
    try {
        createDirectoryIfMissing(directory);
        FileList files;
        std::uint64_t total = 0;
        collectFiles(excludeDumps, directory, files, total);
        trimByAge(directory, std::move(files), cutOff, minKeep, maxCount, now);
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to cleanup files under {}, error {}", directory, e.what());
    }
}

namespace {
void listInto(const std::string& directory, FileList& files, const std::regex* pattern)
{
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        throw fs::filesystem_error("cannot open directory", directory, std::error_code(errno, std::generic_category()));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(dir);
    for (const auto& n : names) {
        const std::string full = (fs::path(directory) / n).string();
        struct stat st;
        if (!lstatPath(full, st))
            continue;
        if (S_ISDIR(st.st_mode)) {
            listInto(full, files, pattern);
            continue;
        }
        // A link to a file is listed (and later removed itself, never its
        // target); a link to a folder is not entered, a dangling one not listed.
        if (S_ISLNK(st.st_mode) && (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
            continue;
        if (!pattern || std::regex_match(n, *pattern))
            files.push_back(full);
    }
}
} // namespace

void listFilesRecursive(const std::string& directory, FileList& files, const std::string& pattern)
{
    files.clear();
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    try {
        if (pattern.empty()) {
            listInto(directory, files, nullptr);
        } else {
            // Compiled only when there is something to match.
            std::unique_ptr<std::regex> re;
            FileList found;
            DIR* probe = ::opendir(directory.c_str());
            bool hasEntries = false;
            if (probe) {
                while (dirent* e = ::readdir(probe)) {
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                        hasEntries = true;
                        break;
                    }
                }
                ::closedir(probe);
            }
            if (!hasEntries)
                return;
            re = std::make_unique<std::regex>(pattern, std::regex::ECMAScript);
            listInto(directory, files, re.get());
        }
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to get list of files under {}, error: {}", directory, e.what());
    }
}

void listFilesRecursive(const std::string& directory, FileList& files)
{
    files.clear();
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    listInto(directory, files, nullptr);
}

void keepNewestFiles(const std::string& directory, const std::string& pattern, int keep, TimePoint now)
{
    try {
        createDirectoryIfMissing(directory);
        FileList files;
        listFilesRecursive(directory, files, pattern);
        if (static_cast<long long>(files.size()) <= keep)
            return;
        sortOldestFirst(files, now);
        const std::size_t surplus = files.size() - static_cast<std::size_t>(std::max(keep, 0));
        for (std::size_t i = 0; i < surplus; ++i)
            removePathWithRetries(files[i]);
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to cleanup files under {}, error {}", directory, e.what());
    }
}

void keepNewestFilesPerOwner(const std::string& directory, const std::string& pattern, int keep, TimePoint now)
{
    try {
        const std::regex re(pattern, std::regex::ECMAScript);
        createDirectoryIfMissing(directory);
        // The folders above are the agent's own; the folder itself is held
        // without following a link, and everything below goes through it.
        const int folderFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int listFd = folderFd >= 0 ? ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0) : -1;
        DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!dir) {
            const int error = errno;
            if (listFd >= 0)
                ::close(listFd);
            if (folderFd >= 0)
                ::close(folderFd);
            VRLOG_ERROR("Failed to cleanup files under {}, error {}", directory, errnoText(error));
            return;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{folderFd};

        struct Entry {
            long long seconds;
            std::string name;
            dev_t device;
            ino_t inode;
        };
        const long long nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        std::map<uid_t, std::vector<Entry>> byOwner;
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            struct stat st;
            if (name == "." || name == ".." || !std::regex_match(name, re) ||
                ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            byOwner[st.st_uid].push_back({trimOrderSeconds(st, nowSeconds), name, st.st_dev, st.st_ino});
        }
        ::closedir(dir);
        const std::size_t kept = static_cast<std::size_t>(std::max(keep, 0));
        for (auto& [owner, entries] : byOwner) {
            if (entries.size() <= kept)
                continue;
            std::stable_sort(entries.begin(), entries.end(),
                             [](const Entry& a, const Entry& b) { return a.seconds < b.seconds; });
            for (std::size_t i = 0; i < entries.size() - kept; ++i) {
                const Entry& f = entries[i];
                // Still the file that was counted: in a sticky folder only its
                // owner can have put something else under the name.
                struct stat st;
                if (::fstatat(folderFd, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                    st.st_uid != owner || st.st_dev != f.device || st.st_ino != f.inode)
                    continue;
                removeEntryWithRetries(folderFd, f.name, directory + "/" + f.name);
            }
        }
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to cleanup files under {}, error {}", directory, e.what());
    }
}

void keepNewestOwnFiles(const std::string& directory, const OwnLogRule& rule, int keep, TimePoint now)
{
    createDirectoryIfMissing(directory);
    OwnTrimLimits limits;
    limits.keepNewest = static_cast<std::uint64_t>(std::max(keep, 0));
    const OwnTrimResult result = trimOwnFiles(directory, rule, limits, now);
    if (!result.listed)
        VRLOG_ERROR("Failed to cleanup files under {}, error {}", directory, errnoText(result.error));
}

void removeOldFilesMatching(const std::string& directory, const std::string& pattern, TimePoint cutOff, int minKeep,
                            int maxCount, TimePoint now)
{
    try {
        createDirectoryIfMissing(directory);
        FileList files;
        listFilesRecursive(directory, files, pattern);
        trimByAge(directory, std::move(files), cutOff, minKeep, maxCount, now);
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to cleanup files under {}, error {}", directory, e.what());
    }
}

bool copyPath(const std::string& source, const std::string& destination)
{
    struct stat st;
    if (lstatPath(destination, st)) {
        VRLOG_ERROR("Failed to copy. {} exists.", destination);
        return false;
    }
    if (!lstatPath(source, st)) {
        VRLOG_ERROR("Failed to copy. {} not dir or file.", source);
        return false;
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        fs::create_directories(destination, ec);
        for (const auto& entry : fs::directory_iterator(source)) {
            if (!copyPath(entry.path().string(), (fs::path(destination) / entry.path().filename()).string()))
                return false;
        }
        return true;
    }
    if (S_ISREG(st.st_mode))
        return fs::copy_file(source, destination, fs::copy_options::none, ec) && !ec;
    VRLOG_ERROR("Failed to copy. {} not dir or file.", source);
    return false;
}

bool changeOwner(const std::string& path, const std::string& userName)
{
    struct passwd pwd;
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(userName.c_str(), &pwd, buf.data(), buf.size(), &result) != 0 || !result) {
        VRLOG_ERROR("getpwnam failed!: {}", userName);
        return false;
    }
    if (::chown(path.c_str(), pwd.pw_uid, pwd.pw_gid) != 0) {
        VRLOG_ERROR("chown failed!: {}", path);
        return false;
    }
    return true;
}

bool restrictToRootOwner(const std::string& path)
{
    // Never through a link: the target could be anything on the system.
    (void)::lchown(path.c_str(), 0, 0);
    struct stat st;
    if (!lstatPath(path, st) || S_ISLNK(st.st_mode) || ::chmod(path.c_str(), 0700) != 0) {
        VRLOG_ERROR("Failed to adjust permissions on : {} Error: {}", path, errno);
        return false;
    }
    return true;
}

bool setPathPermissions(const std::string& path)
{
    (void)path;
    VRLOG_DEBUG("Nothing to do");
    return true;
}

std::vector<std::string> lexicalComponents(const std::string& path, bool* leavesTheTop)
{
    std::vector<std::string> parts;
    if (leavesTheTop)
        *leavesTheTop = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            else if (leavesTheTop)
                *leavesTheTop = true;
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

std::string withoutDotComponents(const std::string& path)
{
    // The kept components as one text, with where each begins: a ".." takes
    // the last one off in constant time, so a path of any length is read in
    // one pass.
    std::string kept;
    std::vector<std::size_t> starts;
    const auto keep = [&](const std::string& part) {
        starts.push_back(kept.size());
        kept += "/" + part;
    };
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") {
            // The root is its own parent. Anywhere else the text agrees with
            // the kernel unless the component before is a link: the kernel
            // then leaves the folder the link leads to, and so does this.
            struct stat st {};
            char* resolved = nullptr;
            if (!starts.empty() && kept.size() < PATH_MAX && ::lstat(kept.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                (resolved = ::realpath((kept + "/..").c_str(), nullptr)) != nullptr) {
                kept.clear();
                starts.clear();
                for (const std::string& component : lexicalComponents(resolved))
                    keep(component);
                std::free(resolved);
            } else if (!starts.empty()) {
                // Also where a link leads nowhere: nothing is there to name.
                kept.resize(starts.back());
                starts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            keep(part);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return kept.empty() ? std::string("/") : kept;
}

} // namespace Corvanta::Common
