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

#include <algorithm>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Utils::WriteResult Utils::writeDatedCopy(const QByteArray& data, const QString& stem, const QString& subDirectory,
                                         const QString& baseDirectory, int keep)
{
    const WriteResult written = writeToFile(data, stem + QStringLiteral("_{datetime}.json"), subDirectory, baseDirectory);
    if (written.ok)
        keepNewestDatedCopies(stem, subDirectory, baseDirectory, keep);
    return written;
}

void Utils::keepNewestDatedCopies(const QString& stem, const QString& subDirectory, const QString& baseDirectory,
                                  int keep)
{
    // The name as written (the setting "BasePath" may change the stem).
    const QFileInfo first(buildAgentPath(stem + QLatin1Char('_'), subDirectory, baseDirectory));
    const QString prefix = first.fileName();
    const QDir folder = first.dir();
    std::vector<std::pair<QDateTime, QString>> copies;
    for (const QString& name : folder.entryList({prefix + QStringLiteral("*.json")}, QDir::Files | QDir::Hidden)) {
        const QString stamp = name.mid(prefix.size(), name.size() - prefix.size() - 5);
        const QDateTime when = QDateTime::fromString(stamp, QStringLiteral("ddMMyyyy_HH.mm.ss"));
        if (when.isValid())
            copies.emplace_back(when, name);
    }
    std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::size_t kept = static_cast<std::size_t>(std::max(keep, 1));
    qint64 bytes = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const QFileInfo copy(folder.filePath(copies[i].second));
        bytes += copy.size();
        if (i >= kept || (i > 0 && bytes > DatedCopiesBytes))
            QFile::remove(copy.filePath());
    }
}

namespace {

// How many bytes indentation would add to a compact JSON text: a line break
// and four spaces per level before every element and closing bracket, a
// space after every colon.
qint64 indentationBytes(const QByteArray& compact)
{
    qint64 extra = 0;
    qint64 depth = 0;
    const char* const data = compact.constData();
    const int size = compact.size();
    for (int i = 0; i < size; ++i) {
        switch (data[i]) {
        case '"':
            for (++i; i < size && data[i] != '"'; ++i)
                if (data[i] == '\\')
                    ++i;
            break;
        case '[':
        case '{':
            extra += 1 + 4 * depth; // the line break after it, the indentation of its end
            ++depth;
            if (i + 1 < size && data[i + 1] != ']' && data[i + 1] != '}')
                extra += 1 + 4 * depth; // its first element
            break;
        case ',':
            extra += 1 + 4 * depth;
            break;
        case ':':
            extra += 1;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return extra;
}

} // namespace

bool Utils::indentationFits(const QByteArray& compactJson)
{
    if (compactJson.size() > IndentedCopyBytes)
        return false;
    return indentationBytes(compactJson) <= 3 * static_cast<qint64>(compactJson.size()) + 4096;
}

// The compact text is let go before the indented one is made: of a large
// document, the two together would be held at once.
QByteArray Utils::jsonCopyText(const QJsonDocument& document)
{
    QByteArray compact = document.toJson(QJsonDocument::Compact);
    if (!indentationFits(compact))
        return compact;
    compact = QByteArray();
    return document.toJson(QJsonDocument::Indented);
}

QByteArray Utils::orderedJsonCopyText(const QJsonDocument& document, bool emptyTextAsNull)
{
    QByteArray compact = toOrderedJson(document, emptyTextAsNull, QJsonDocument::Compact);
    if (!indentationFits(compact))
        return compact;
    compact = QByteArray();
    return toOrderedJson(document, emptyTextAsNull, QJsonDocument::Indented);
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
    std::string text;
    if (Corvanta::Common::readOwnFile(QFile::encodeName(path).toStdString(), ReadFileBytes, text) !=
        Corvanta::Common::FileRead::Read)
        return {};
    return QByteArray::fromStdString(text);
}

QByteArray Utils::fileHash(const QString& path, QCryptographicHash::Algorithm algorithm)
{
    // Only a regular file is read: a FIFO or a device at the path would hold
    // the reader or never end.
    const int fd = Corvanta::Common::openOwnFile(QFile::encodeName(path).toStdString());
    if (fd < 0)
        return {};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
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
