#include "logging/program_log.h"

#include "logging/vr_log.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

namespace {

void claimFolder(int fd, const std::string& shown)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0)
        std::fprintf(stderr, "Cannot make %s the program's own: %s\n", shown.c_str(), std::strerror(errno));
    // A change of owner may clear the set-id bits: the mode is read again.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 022) != 0 && ::fchmod(fd, st.st_mode & 07755) != 0)
        std::fprintf(stderr, "Cannot make %s writable by its owner only: %s\n", shown.c_str(), std::strerror(errno));
}

} // namespace

void claimOwnFolders(const std::string& path, const std::vector<std::string>& shared)
{
    if (path.empty())
        return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    claimFolder(fd, path);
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
        if (name != "." && name != ".." && std::find(shared.begin(), shared.end(), name) == shared.end())
            names.push_back(name);
    }
    if (dir)
        ::closedir(dir);
    for (const std::string& name : names) {
        // O_DIRECTORY: a FIFO or device of the name is refused by the lookup,
        // never opened; O_NOFOLLOW: a link is left alone.
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (child < 0)
            continue;
        claimFolder(child, path + "/" + name);
        ::close(child);
    }
    ::close(fd);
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
