// Naming and writing the agent's files.

#include "qt-shared/utils.h"

#include "agent-common/private_files.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"
#include "qt-shared/utils_settings.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

const QString kDateTimePlaceholder = QStringLiteral("{datetime}");

QString dataDirectory() { return QString::fromStdString(Corvanta::Common::programDataDir()); }

// A single file name: no folder part, no way up, no NUL.
bool isPlainFileName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QStringLiteral(".."))
        && !name.contains(QChar(0));
}

} // namespace

QString Utils::buildAgentPath(const QString& fileName, const QString& subDirectory, const QString& baseDirectory)
{
    QString name = fileName;
    QString basePath = Corvanta::Common::agentSetting(QStringLiteral("BasePath")).toString();
    if (!basePath.isEmpty()) {
        basePath.replace(QLatin1Char('/'), QLatin1Char('.'));
        name.replace(QStringLiteral(".ws."), basePath);
    }
    if (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);

    // A missing folder is made private (0700): server documents, policies
    // and outputs are for the agent alone.
    const QString directory = QStringLiteral("%1/%2/").arg(baseDirectory, subDirectory);
    QDir dir(directory);
    if (!dir.exists())
        Corvanta::Common::ensurePrivateDirectory(QFile::encodeName(dir.absolutePath()).toStdString());

    // The file stays in its folder even when that folder is unusable: the
    // write then fails and says so, instead of landing in a shared folder.
    QString path = QStringLiteral("%1/%2/%3").arg(baseDirectory, subDirectory, name);
    if (path.contains(kDateTimePlaceholder)) {
        const QDateTime now =
            QDateTime::fromMSecsSinceEpoch(Corvanta::Common::Clock::instance().nowMs(), Qt::LocalTime);
        path.replace(kDateTimePlaceholder, now.toString(QStringLiteral("ddMMyyyy_HH.mm.ss")));
    }
    return path;
}

Utils::WriteResult Utils::writeToFile(const QByteArray& data, const QString& fileName, const QString& subDirectory,
                                      const QString& baseDirectory)
{
    WriteResult result;
    if (!isPlainFileName(fileName)) {
        qWarning() << "Refusing to write a file named" << fileName;
        return result;
    }
    result.path = buildAgentPath(fileName, subDirectory, baseDirectory);
    result.ok = writeFile(result.path, data);
    if (!result.ok)
        qWarning() << "Unable to open file: " << result.path;
    return result;
}

bool Utils::writeFile(const QString& path, const QByteArray& data)
{
    const std::string target = QFile::encodeName(path).toStdString();
    // A new file is for its owner alone; a replaced one keeps its owner's
    // permissions and loses any for group and others.
    unsigned mode = 0600;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 0700;
    std::string error;
    if (!Corvanta::Common::writeFileAtomically(target, data.constData(), static_cast<std::size_t>(data.size()), mode,
                                               &error)) {
        qWarning() << "Failed to write the data to the file: " << path << QString::fromStdString(error);
        return false;
    }
    return true;
}

QByteArray Utils::readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray Utils::fileHash(const QString& path, QCryptographicHash::Algorithm algorithm)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(algorithm);
    if (!hash.addData(&file))
        return {};
    return hash.result();
}

bool Utils::removeFlagFile(const QString& name)
{
    const QString path = QStringLiteral("%1/%2").arg(dataDirectory(), name);
    if (!QFile::exists(path))
        return false;
    qDebug() << "Removing Flag " << path;
    const bool removed = QFile::remove(path);
    if (removed)
        qDebug() << "Flag file successfully removed";
    else
        qWarning() << "Failed to remove";
    return removed;
}

bool Utils::dataFileExists(const QString& name) { return QFile::exists(dataDirectory() + QLatin1Char('/') + name); }

bool Utils::fileExists(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink())
        return false;
    return info.exists() || QFile::exists(path);
}

void Utils::removeFileQuiet(const QString& path)
{
    if (QFile::exists(path) && !QFile::remove(path))
        qWarning() << "Can not remove " << path;
}

void Utils::removeFile(const QString& path)
{
    if (QFile::exists(path))
        QFile::remove(path);
}

std::string Utils::getTempDir()
{
    const std::string directory = Corvanta::Common::programDataDir() + "/tmp";
    std::string error;
    if (!Corvanta::Common::ensurePrivateDirectory(directory, &error)) {
        VRLOG_ERROR("Cannot get temporary directory. Error: {}", error);
        return {};
    }
    return directory;
}

void Utils::initUninstallLog()
{
    // The agent's log folder, so the uninstall log is as private as the
    // agent's own log.
    const QString directory = dataDirectory() + QStringLiteral("/logs");
    if (!QDir().mkpath(directory)) {
        VRLOG_ERROR("Cannot get log directory {}", directory);
        return;
    }
    AgentLogger& logger = AgentLogger::instance();
    logger.init(directory.toStdString(), "CorvantaAgent_uninstall_log", logger.verbose(), "1.0", 0, true, 10000000, 30,
                100000000, AgentLogger::TimeOfDay, AgentLogger::TimestampedFiles, false);
    VRLOG_INFO("Added temp folder for logs: {}", directory);
}
