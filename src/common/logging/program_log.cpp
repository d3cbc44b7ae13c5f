#include "logging/program_log.h"

#include "logging/vr_log.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void createLogFolder(const std::string& path)
{
    struct stat st;
    // The path's own bytes: the folder made is the one looked at.
    if (!path.empty() && ::lstat(path.c_str(), &st) != 0 && QDir().mkpath(QFile::decodeName(path.c_str())))
        ::chmod(path.c_str(), 0755);
}

std::string OwnTreeClaim::realFolder(const std::string& relative) const
{
    if (folder.empty())
        return {};
    const std::string wanted = path + "/" + relative;
    // The longest followed link on the way.
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& link : followed)
        if ((wanted == link.first || wanted.compare(0, link.first.size() + 1, link.first + "/") == 0) &&
            (!best || link.first.size() > best->first.size()))
            best = &link;
    return best ? best->second + wanted.substr(best->first.size()) : folder + "/" + relative;
}

std::string moveAsideAt(int folderFd, const std::string& name)
{
    const std::string base = name.substr(0, 200) + ".moved-aside." + std::to_string(static_cast<long long>(::time(nullptr)));
    for (int n = 0; n < 100; ++n) {
        const std::string aside = n == 0 ? base : base + "." + std::to_string(n);
        if (::renameat2(folderFd, name.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            break;
    }
    return std::string();
}

namespace {

constexpr int kMaxDepth = 8;
// More lines than this about one start are summed up in one.
constexpr std::size_t kMaxNotes = 100;
const char kMovedAsideMark[] = ".moved-aside.";

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Others than the owner (and root's or the program's group) may change what
// the folder holds.
bool openToOthers(const struct stat& st)
{
    return (st.st_mode & S_IWOTH) != 0 ||
           ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != ::getegid());
}

struct Walk {
    OwnTreeClaim& claim;
    std::vector<std::string> shared; // as full paths
    std::size_t dropped = 0;

    void note(const std::string& line)
    {
        if (claim.notes.size() < kMaxNotes)
            claim.notes.push_back(line);
        else
            ++dropped;
    }
    bool isShared(const std::string& shown) const
    {
        return std::find(shared.begin(), shared.end(), shown) != shared.end();
    }
};

std::string ownerText(const struct stat& st) { return "user " + std::to_string(st.st_uid); }

bool moveAside(Walk& walk, int folderFd, const std::string& name, const std::string& shown, const std::string& why)
{
    const std::string aside = moveAsideAt(folderFd, name);
    if (!aside.empty()) {
        walk.note("Moved aside " + shown + " (" + why + ") as " + aside);
        return true;
    }
    walk.note("Cannot move aside " + shown + " (" + why + "): " + std::strerror(errno));
    return false;
}

// Makes the program's own folder at `name` (where something else was moved
// aside) and opens it; -1 when that fails.
int freshFolder(Walk& walk, int folderFd, const std::string& name, const std::string& shown)
{
    if (::mkdirat(folderFd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        walk.note("Cannot create " + shown + ": " + std::strerror(errno));
        return -1;
    }
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !trustedOwner(st.st_uid))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the folder open at `fd` is root's (or the program's) and writable
// by nobody else, and so is every folder on its way from "/" (a sticky one
// may be open to all: nobody else can rename root's entries in it). Its real
// path goes to *real.
bool trustedTarget(int fd, std::string* real)
{
    char buf[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
    struct stat held;
    if (n <= 0 || buf[0] != '/' || ::fstat(fd, &held) != 0)
        return false;
    const std::string path(buf, static_cast<std::size_t>(n));
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    bool ok = at >= 0 && ::fstat(at, &st) == 0 && trustedOwner(st.st_uid);
    std::size_t pos = 1;
    while (ok && pos < path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::string component = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        if (component.empty())
            continue;
        const bool parentOpen = openToOthers(st) && (st.st_mode & S_ISVTX) == 0;
        const int next = ::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
        ok = !parentOpen && at >= 0 && ::fstat(at, &st) == 0 && trustedOwner(st.st_uid);
    }
    ok = ok && !openToOthers(st) && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
    if (at >= 0)
        ::close(at);
    if (ok && real)
        *real = path;
    return ok;
}

void walkFolder(Walk& walk, int fd, const std::string& shown, int depth);

// Opens the folder expected at `name` in the folder `parentFd`, as the table
// in the header says; -1 when there is none (nothing there, or it could not
// be made).
int holdFolder(Walk& walk, int parentFd, bool parentOpen, const std::string& name, const std::string& shown,
               bool* followed)
{
    *followed = false;
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    std::string why;
    if (S_ISDIR(st.st_mode)) {
        if (trustedOwner(st.st_uid)) {
            const int fd =
                ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat now;
            if (fd >= 0 && ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
                return fd;
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        why = "a folder of " + ownerText(st);
    } else if (S_ISLNK(st.st_mode)) {
        if (!trustedOwner(st.st_uid)) {
            why = "a link of " + ownerText(st);
        } else if (parentOpen) {
            why = "a link in a folder others could write";
        } else {
            // Root's choice: followed when what it leads to is root's alone.
            const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
            std::string real;
            if (fd >= 0 && trustedTarget(fd, &real)) {
                *followed = true;
                walk.claim.followed.emplace_back(shown, real);
                return fd;
            }
            if (fd >= 0)
                ::close(fd);
            why = "a link to a folder that is not root's alone";
        }
    } else {
        // Root's own file where the folder is expected, in a folder only
        // root writes: root's, left as it is (the caller finds no folder).
        if (trustedOwner(st.st_uid) && !parentOpen)
            return -1;
        why = (S_ISREG(st.st_mode) ? "a file of " : "a special file of ") + ownerText(st) + " where a folder belongs";
    }
    if (!moveAside(walk, parentFd, name, shown, why))
        return -1;
    return freshFolder(walk, parentFd, name, shown);
}

// Makes the folder the program's own as when it creates it: owned by the
// effective user and group, writable by nobody else. Its owner is trusted
// already.
void claimFolder(Walk& walk, int fd, const std::string& shown)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0)
        walk.note("Cannot make " + shown + " the program's own: " + std::strerror(errno));
    // A change of owner may clear the set-id bits: the mode is read again.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 022) != 0 && ::fchmod(fd, st.st_mode & 07755) != 0)
        walk.note("Cannot make " + shown + " writable by its owner only: " + std::strerror(errno));
}

void walkEntry(Walk& walk, int fd, bool open, const std::string& name, const std::string& shown, int depth)
{
    if (walk.isShared(shown))
        return;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    // Already put aside by an earlier start: nothing uses it.
    if (name.find(kMovedAsideMark) != std::string::npos)
        return;
    const bool trusted = trustedOwner(st.st_uid);
    if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && trusted && !open)) {
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            // Root's link to a file: its choice, left alone.
            if (::fstatat(fd, name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode))
                return;
        }
        bool followed = false;
        const int child = holdFolder(walk, fd, open, name, shown, &followed);
        // A folder root's link leads to is root's choice, checked to be
        // root's alone with every folder on its way; what is in it (it may
        // be a folder others' programs use as well) is not the start's to
        // move or change.
        if (child >= 0 && !followed)
            walkFolder(walk, child, shown, depth + 1);
        if (child >= 0)
            ::close(child);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        const bool toFolder = ::fstatat(fd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
        if (moveAside(walk, fd, name, shown, trusted ? "a link in a folder others could write" : "a link of " + ownerText(st)) &&
            toFolder) {
            const int fresh = freshFolder(walk, fd, name, shown);
            if (fresh >= 0)
                ::close(fresh);
        }
        return;
    }
    if (S_ISREG(st.st_mode)) {
        if (!trusted) {
            moveAside(walk, fd, name, shown, "a file of " + ownerText(st));
        } else if (open && st.st_nlink > 1) {
            moveAside(walk, fd, name, shown, "a second name of a file, in a folder others could write");
        } else if ((st.st_mode & 022) != 0 &&
                   ::fchmodat(fd, name.c_str(), st.st_mode & 07755 & ~static_cast<mode_t>(S_ISUID | S_ISGID), 0) != 0) {
            walk.note("Cannot make " + shown + " writable by its owner only: " + std::strerror(errno));
        }
        return;
    }
    // A FIFO, socket or device.
    if (!trusted || open)
        moveAside(walk, fd, name, shown, trusted ? "a special file in a folder others could write" : "a special file of " + ownerText(st));
}

void walkFolder(Walk& walk, int fd, const std::string& shown, int depth)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return;
    // What it was before it is closed: entries of a folder others could
    // write are judged by that.
    const bool open = openToOthers(st);
    claimFolder(walk, fd, shown);
    if (depth >= kMaxDepth)
        return;
    const int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir && listFd >= 0)
        ::close(listFd);
    std::vector<std::string> names;
    while (dir) {
        const dirent* e = ::readdir(dir);
        if (!e)
            break;
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (dir)
        ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        walkEntry(walk, fd, open, name, shown + "/" + name, depth);
}

} // namespace

OwnTreeClaim claimOwnFolders(const std::string& path, const std::vector<std::string>& shared)
{
    OwnTreeClaim claim;
    std::string top = path;
    while (top.size() > 1 && top.back() == '/')
        top.pop_back();
    if (top.empty())
        return claim;
    Walk walk{claim, {}};
    for (const std::string& s : shared)
        walk.shared.push_back(top + "/" + s);
    const std::size_t slash = top.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : top.substr(0, slash);
    const std::string name = slash == std::string::npos ? top : top.substr(slash + 1);
    // Above the tree: the parent is opened as it is.
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    struct stat pst;
    if (parentFd < 0 || ::fstat(parentFd, &pst) != 0) {
        if (parentFd >= 0)
            ::close(parentFd);
        return claim;
    }
    // The folder the tree lies in (the installation's folder): others who
    // can write it can swap the whole tree. What is in it is judged as it
    // was found; root's own folder is then closed to others.
    const bool parentOpen = openToOthers(pst) && (pst.st_mode & S_ISVTX) == 0;
    if (parentOpen && trustedOwner(pst.st_uid)) {
        if (::fchmod(parentFd, pst.st_mode & 07755) == 0)
            walk.note("Closed " + parent + " to other users: the tree " + top + " lies in it");
        else
            walk.note("Cannot make " + parent + " writable by its owner only: " + std::strerror(errno));
    }
    bool followed = false;
    const int fd = holdFolder(walk, parentFd, parentOpen, name, top, &followed);
    ::close(parentFd);
    if (fd < 0)
        return claim;
    claim.path = top;
    claim.folder = followed ? claim.followed.front().second : top;
    walkFolder(walk, fd, top, 0);
    ::close(fd);
    if (walk.dropped > 0)
        claim.notes.push_back("... and " + std::to_string(walk.dropped) + " more entries of " + top);
    return claim;
}

void logTreeClaim(const OwnTreeClaim& claim)
{
    for (const auto& link : claim.followed)
        VRLOG_INFO("Following {}: root's link to {}", link.first, link.second);
    for (const std::string& note : claim.notes)
        VRLOG_WARN("{}", note);
}

void qtMessageToAgentLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    int severity = VR_SEV_INFO;
    switch (type) {
    case QtDebugMsg:
        if (!AgentLogger::isVerbose())
            return;
        severity = VR_SEV_DEBUG;
        break;
    case QtInfoMsg:
        severity = VR_SEV_INFO;
        break;
    case QtWarningMsg:
        severity = VR_SEV_WARNING;
        break;
    case QtCriticalMsg:
        severity = VR_SEV_ERROR;
        break;
    case QtFatalMsg:
        severity = VR_SEV_FATAL;
        break;
    }
    vrlog::log(severity, context.file ? context.file : "", static_cast<unsigned>(context.line > 0 ? context.line : 0),
               message.toStdString());
}
