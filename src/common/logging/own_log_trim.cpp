#include "logging/own_log_trim.h"

#include "logging/vr_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace Corvanta::Common {
namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Removes a file, a link (never its target) or an empty folder; 0 or the
// errno of the failure (a name already gone is no failure).
int removeNoFollowAt(int folderFd, const std::string& name)
{
    if (::unlinkat(folderFd, name.c_str(), 0) == 0)
        return 0;
    int err = errno;
    if (err == EISDIR || err == EPERM) {
        struct stat st;
        if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            if (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0)
                return 0;
            err = errno;
        }
    }
    return err == ENOENT ? 0 : err;
}

std::uint64_t availableBytes(int folderFd)
{
    struct statvfs vfs {};
    if (::fstatvfs(folderFd, &vfs) != 0)
        return std::numeric_limits<std::uint64_t>::max(); // unknown: the limit is not taken as broken
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

} // namespace

FileIdentity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

OwnLogRule::OwnLogRule() : owner(::geteuid()) {}

OwnLogRule::OwnLogRule(const std::string& pattern)
    : owner(::geteuid()), name(pattern.empty() ? nullptr : std::make_shared<const std::regex>(pattern, std::regex::ECMAScript))
{
}

OwnLogVerdict judgeOwnLog(const OwnLogRule& rule, const TrimCandidate& entry)
{
    // A user can name a file like the agent's and date it at will, but only
    // in folders it can write, and it cannot give the file to the agent.
    if (entry.belowShared || entry.depth < 0 || entry.depth > rule.depth || !S_ISREG(entry.st.st_mode) ||
        entry.st.st_uid != rule.owner)
        return OwnLogVerdict::NotOwn;
    if (rule.name && !std::regex_match(entry.name, *rule.name))
        return OwnLogVerdict::NotOwn;
    if (std::find(rule.spared.begin(), rule.spared.end(), identityOf(entry.st)) != rule.spared.end())
        return OwnLogVerdict::Spared;
    return OwnLogVerdict::MayGo;
}

long long trimOrderSeconds(const struct stat& st, long long nowSeconds)
{
    const long long seconds = static_cast<long long>(st.st_mtim.tv_sec);
    return seconds > nowSeconds ? std::numeric_limits<long long>::min() : seconds;
}

bool removeEntryWithRetries(int folderFd, const std::string& name, const std::string& shown)
{
    int err = removeNoFollowAt(folderFd, name);
    if (err == 0)
        return true;
    if (err != EIO) {
        VRLOG_ERROR("Attempt to remove {} but failed (error != 5): {}", shown, errnoText(err));
        return false;
    }
    struct stat st;
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
        ::fchmodat(folderFd, name.c_str(), 0770, AT_SYMLINK_NOFOLLOW) != 0) {
        VRLOG_ERROR("Attempt to remove {} but failed (set permissions): {}", shown, errnoText(errno));
        return false;
    }
    err = removeNoFollowAt(folderFd, name);
    if (err == 0)
        return true;
    VRLOG_ERROR("Attempt to remove {} but failed (final): {}", shown, errnoText(err));
    return false;
}

OwnTrimResult trimOwnFiles(const std::string& directory, const OwnLogRule& rule, const OwnTrimLimits& limits,
                           std::chrono::system_clock::time_point now)
{
    OwnTrimResult result;
    const int folderFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int listFd = folderFd >= 0 ? ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0) : -1;
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        result.error = errno;
        if (listFd >= 0)
            ::close(listFd);
        if (folderFd >= 0)
            ::close(folderFd);
        return result;
    }
    struct Entry {
        long long seconds;
        std::string name;
        FileIdentity identity;
        std::uint64_t size;
        bool spared;
    };
    const long long nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (::fstatat(folderFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since the listing
        const OwnLogVerdict verdict = judgeOwnLog(rule, TrimCandidate{e->d_name, st, 0, false});
        if (verdict == OwnLogVerdict::NotOwn)
            continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        entries.push_back({trimOrderSeconds(st, nowSeconds), e->d_name, identityOf(st), size,
                           verdict == OwnLogVerdict::Spared});
        total += size;
    }
    ::closedir(dir);
    result.listed = true;
    result.counted = entries.size();
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.seconds < b.seconds; });
    std::uint64_t available = limits.minFreeBytes > 0 ? availableBytes(folderFd) : 0;
    const std::uint64_t count = entries.size();
    std::uint64_t left = count;
    for (std::uint64_t i = 0; i < count; ++i) {
        const Entry& f = entries[i];
        const bool older = count - i > limits.keepNewest;
        const bool overCount = left > limits.maxFiles;
        const bool overSize = total > limits.maxBytes;
        const bool lowSpace = limits.minFreeBytes > 0 && available < limits.minFreeBytes;
        if (!older && !overCount && !overSize && !lowSpace)
            break;
        if (f.spared)
            continue;
        // Still the file that was counted.
        struct stat st;
        if (::fstatat(folderFd, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            total -= std::min(total, f.size); // gone meanwhile: it holds nothing any more
            --left;
            continue;
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != rule.owner || !(identityOf(st) == f.identity))
            continue;
        if (!removeEntryWithRetries(folderFd, f.name, directory + "/" + f.name))
            continue;
        ++result.removed;
        --left;
        total -= std::min(total, f.size);
        if (limits.minFreeBytes > 0)
            available = availableBytes(folderFd);
    }
    ::close(folderFd);
    return result;
}

} // namespace Corvanta::Common
