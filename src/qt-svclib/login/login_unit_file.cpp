// Repairs of the installation made before every login: the service unit
// sends its output to null, and the program files belong to root.

#include "qt-svclib/login/login_controller.h"

#include "agent-common/private_files.h"
#include "agent-common/process/command_runner.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "agent-common/regular_qfile.h"

namespace Corvanta::QtPart {

namespace {

const char* const kUnitFile = "/etc/systemd/system/multi-user.target.wants/corvanta-agent.service";

bool anyLineStartsWith(const QStringList& lines, const QString& prefix)
{
    for (const QString& line : lines) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

bool ownedByRoot(const struct stat& st) { return st.st_uid == 0 && st.st_gid == 0; }

// Changes the owner of the entry itself; a symbolic link is changed as a
// link and never followed.
void chownEntry(const std::string& path)
{
    if (::fchownat(AT_FDCWD, path.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0)
        VRLOG_ERROR("Ownership update on {} failed. Bad ownership remains. ({})", path, std::strerror(errno));
}

int chownTreeEntry(const char* path, const struct stat* st, int, struct FTW*)
{
    if (!ownedByRoot(*st))
        chownEntry(path);
    return 0;
}

} // namespace

void LoginController::UpdateServiceUnitFile()
{
    const QString path = QString::fromStdString(Common::rootedPath(kUnitFile));
    QStringList lines;
    {
        QFile file;
        if (Corvanta::Common::openForReading(file, path, false)) {
            const QByteArray content = file.readAll();
            for (const QByteArray& line : content.split('\n'))
                lines << QString::fromUtf8(line);
            // The split leaves one empty piece after a final line feed.
            if (content.endsWith('\n'))
                lines.removeLast();
        } else {
            VRLOG_ERROR("Could not open unit file {}", path);
        }
    }

    QStringList edited = lines;
    const int service = edited.indexOf(QStringLiteral("[Service]"));
    if (service < 0) {
        VRLOG_ERROR("Could not find [Service] section of unit file");
    } else {
        QStringList missing;
        if (!anyLineStartsWith(edited, QStringLiteral("StandardOutput")))
            missing << QStringLiteral("StandardOutput=null");
        if (!anyLineStartsWith(edited, QStringLiteral("StandardError")))
            missing << QStringLiteral("StandardError=null");
        for (int i = 0; i < missing.size(); ++i)
            edited.insert(service + 1 + i, missing.at(i));
    }
    if (edited == lines)
        return;

    qInfo().noquote() << "Updating Unit Service File";
    {
        // The path is the link that enables the unit: the unit it names is
        // replaced (whole, or not at all), the link stays.
        const QString unit = QFileInfo(path).canonicalFilePath();
        const std::string target = QFile::encodeName(unit.isEmpty() ? path : unit).toStdString();
        struct stat st {};
        const unsigned mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        QByteArray text;
        for (const QString& line : edited)
            text += line.toUtf8() + '\n';
        std::string error;
        if (!Corvanta::Common::writeFileAtomically(target, text.constData(), static_cast<std::size_t>(text.size()),
                                                   mode, &error))
            VRLOG_ERROR("Could not write unit file {}: {}", path, error);
    }

    const Common::CommandResult reload =
        Common::commandRunner().run(QStringLiteral("systemctl"), {QStringLiteral("daemon-reload")}, 5000,
                                    Common::CommandOptions());
    if (reload.failedToStart)
        VRLOG_ERROR("Command \"systemctl daemon-reload\" could not be started: {}", reload.errorText);
    else if (reload.timedOut)
        VRLOG_ERROR("Command \"systemctl daemon-reload\" timed out.");
    else if (reload.crashed || reload.exitCode != 0)
        VRLOG_ERROR("Command \"systemctl daemon-reload\" failed with exit code {}", reload.exitCode);
}

void LoginController::ensureProgramFilesOwnership()
{
    const std::string programFiles = Common::programFilesDir();
    struct stat st;
    if (::lstat(programFiles.c_str(), &st) != 0) {
        VRLOG_ERROR("Unable to find agent programfiles path");
        return;
    }

    if (ownedByRoot(st)) {
        if (S_ISDIR(st.st_mode)) {
            if (DIR* dir = ::opendir(programFiles.c_str())) {
                while (const dirent* entry = ::readdir(dir)) {
                    if (entry->d_name[0] == '.')
                        continue;
                    const std::string path = programFiles + "/" + entry->d_name;
                    struct stat child;
                    if (::lstat(path.c_str(), &child) == 0 && !ownedByRoot(child))
                        chownEntry(path);
                }
                ::closedir(dir);
            }
        }
    } else {
        // The whole tree, physically: links are changed, never followed.
        ::nftw(programFiles.c_str(), chownTreeEntry, 32, FTW_PHYS);
    }

    const std::string installDir = programFiles.substr(0, programFiles.rfind('/'));
    struct stat parent;
    if (!installDir.empty() && ::lstat(installDir.c_str(), &parent) == 0 && !ownedByRoot(parent))
        chownEntry(installDir);
}

} // namespace Corvanta::QtPart
