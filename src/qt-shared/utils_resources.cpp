// Putting the program's built-in files on disk.

#include "qt-shared/utils.h"

#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/private_files.h"
#include "agent-common/resource_reader.h"
#include "logging/vr_log.h"
#include "qt-shared/utils_settings.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace {

QString resourcePathOf(const QString& name)
{
    return name.startsWith(QLatin1Char(':')) ? name : QStringLiteral(":/scripts/") + name;
}

QByteArray sha256(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

std::string localPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Script names come from the program, but they still make a file name in a
// folder of the daemon: one name, no way out of the folder.
bool isPlainFileName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QStringLiteral(".."))
        && !name.contains(QChar(0));
}

// One single-quoted shell word: the shell takes every byte of it literally.
QByteArray shellQuoted(const QString& value)
{
    QByteArray word = value.toUtf8();
    word.replace('\'', QByteArrayLiteral("'\\''"));
    return '\'' + word + '\'';
}

bool hasControlCharacters(const QString& value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// Replaces every key by its quoted value in one pass over the script, keys
// tried in map order at each position. Inserted values are never searched
// again, so a value that contains another key stays as it is.
QByteArray fillPlaceholders(const QByteArray& text, const QMap<QString, QString>& replacements)
{
    QList<QPair<QByteArray, QByteArray>> pairs;
    for (auto it = replacements.cbegin(); it != replacements.cend(); ++it) {
        if (!it.key().isEmpty())
            pairs.append({it.key().toUtf8(), shellQuoted(it.value())});
    }
    QByteArray out;
    out.reserve(text.size());
    int pos = 0;
    while (pos < text.size()) {
        bool matched = false;
        for (const auto& pair : pairs) {
            if (text.size() - pos >= pair.first.size()
                && std::memcmp(text.constData() + pos, pair.first.constData(),
                               static_cast<std::size_t>(pair.first.size()))
                    == 0) {
                out += pair.second;
                pos += pair.first.size();
                matched = true;
                break;
            }
        }
        if (!matched)
            out += text.at(pos++);
    }
    return out;
}

// Removes an earlier copy (a link counts as one and is removed, never
// followed). False when it stays.
bool removeEarlierCopy(const QString& path)
{
    struct stat st;
    const std::string local = localPath(path);
    if (::lstat(local.c_str(), &st) != 0)
        return true;
    if (::unlink(local.c_str()) != 0) {
        VRLOG_ERROR("Failed to remove file {}", path);
        return false;
    }
    VRLOG_INFO("Successfully removed file {}", path);
    return true;
}

QString unpackDirectory(const QString& directory)
{
    if (!directory.isEmpty())
        return directory;
    return QString::fromStdString(Utils::getTempDir());
}

} // namespace

bool Utils::deployScriptFromResources(const QString& resourceName, const QString& targetPath, bool& replaced)
{
    if (!QFileInfo::exists(targetPath)) {
        VRLOG_INFO("{} does not exist, deploying from .qrc", targetPath);
        return extractResourceFile(resourceName, targetPath);
    }
    // A copy another user owns or can write is never run or trusted,
    // whatever it holds and whatever the checks are set to: it is rewritten.
    if (!Corvanta::Common::isProgramOwnFile(localPath(targetPath))) {
        VRLOG_INFO("{} is not the agent's own file, re-deploying", targetPath);
        if (!extractResourceFile(resourceName, targetPath)) {
            VRLOG_WARN("Failed to deploy {} from .qrc", resourceName);
            return false;
        }
        replaced = true;
        return true;
    }
    if (Corvanta::Common::agentSetting(QStringLiteral("FileCheckOverride"), false).toBool()) {
        VRLOG_INFO("File checks disabled, using existing {}", targetPath);
        return true;
    }
    const auto resource = Corvanta::Common::readResource(resourcePathOf(resourceName));
    const QByteArray resourceDigest = resource ? sha256(*resource) : QByteArray();
    if (resourceDigest.isEmpty()) {
        VRLOG_WARN("Failed to hash qrc file {}", resourceName);
        return false;
    }
    if (fileHash(targetPath, QCryptographicHash::Sha256) == resourceDigest)
        return true;
    VRLOG_INFO("{} is not the same as the one in the .qrc, re-deploying", resourceName);
    if (!extractResourceFile(resourceName, targetPath)) {
        VRLOG_WARN("Failed to deploy {} from .qrc", resourceName);
        return false;
    }
    replaced = true;
    return true;
}

bool Utils::extractResourceFile(const QString& resourceName, const QString& targetPath)
{
    const auto resource = Corvanta::Common::readResource(resourcePathOf(resourceName));
    if (!resource) {
        VRLOG_WARN("Can't open packed file {}", resourceName);
        return false;
    }
    std::string error;
    if (!Corvanta::Common::writeFileAtomically(localPath(targetPath), resource->constData(),
                                               static_cast<std::size_t>(resource->size()), 0755, &error)) {
        VRLOG_WARN("Can't open output file {}", targetPath);
        VRLOG_WARN("{}", error);
        return false;
    }
    return true;
}

QString Utils::unpackScript(const QString& name, const QMap<QString, QString>& replacements, const QString& extension)
{
    if (extension.contains(QStringLiteral("ps1")) && !replacements.isEmpty()) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "UNPACK_SCRIPT_PSH_WRONG_FUNC",
                            "Wrong call to unpack PowerShell script, data-replacement not supported for signed scripts.");
        return {};
    }
    const QString fileName = QStringLiteral("%1.%2").arg(name, extension.isEmpty() ? QStringLiteral("sh") : extension);
    const QString resourcePath = QStringLiteral(":/scripts/") + fileName;
    if (!isPlainFileName(fileName)) {
        VRLOG_ERROR("Refusing to unpack a script named {}", fileName);
        return {};
    }
    const auto resource = Corvanta::Common::readResource(resourcePath);
    if (!resource) {
        qWarning() << QStringLiteral("ERROR: Failed to open file '%1': %2").arg(resourcePath, QStringLiteral("no such resource"));
        return {};
    }
    for (auto it = replacements.cbegin(); it != replacements.cend(); ++it) {
        if (hasControlCharacters(it.value())) {
            VRLOG_ERROR("Refusing to unpack {}: the value for {} contains control characters", fileName, it.key());
            return {};
        }
    }
    const QByteArray text = fillPlaceholders(*resource, replacements);

    const QString directory = unpackDirectory(QString());
    if (directory.isEmpty())
        return {};
    const QString path = directory + QLatin1Char('/') + fileName;
    VRLOG_INFO("Unpacking to: {}", path);
    if (!removeEarlierCopy(path))
        return {};
    std::string error;
    if (!Corvanta::Common::writeNewFile(localPath(path), text.constData(), static_cast<std::size_t>(text.size()), 0700,
                                        &error)) {
        qWarning() << QStringLiteral("ERROR: Failed to open file '%1': %2").arg(path, QString::fromStdString(error));
        return {};
    }
    return path;
}

QString Utils::unpackScriptToDir(const QString& name, const QString& extension, const QString& directory)
{
    const QString fileName = QStringLiteral("%1.%2").arg(name, extension.isEmpty() ? QStringLiteral("sh") : extension);
    const QString source = QStringLiteral(":/scripts/") + fileName;
    if (!isPlainFileName(fileName)) {
        VRLOG_ERROR("Refusing to unpack a script named {}", fileName);
        return {};
    }
    const QString folder = unpackDirectory(directory);
    if (folder.isEmpty())
        return {};
    const QString target = folder + QLatin1Char('/') + fileName;
    VRLOG_INFO("Unpacking to: {}", target);
    if (!removeEarlierCopy(target))
        return {};

    const auto resource = Corvanta::Common::readResource(source);
    std::string error;
    if (!resource
        || !Corvanta::Common::writeNewFile(localPath(target), resource->constData(),
                                           static_cast<std::size_t>(resource->size()), 0444, &error)) {
        VRLOG_ERROR("Failed to copy {} to {}", source, target);
        if (!error.empty())
            VRLOG_ERROR("{}", error);
        return {};
    }
    VRLOG_INFO("Successfully copied {} to {}", source, target);

    if (fileHash(target, QCryptographicHash::Sha256) != sha256(*resource)) {
        VRLOG_ERROR("Checksum of file {} is not correct", target);
        return {};
    }
    VRLOG_INFO("File {} Checksum is good.", target);
    return target;
}

QMap<QString, QString> Utils::readZipToMap(const QByteArray& archive)
{
    QMap<QString, QString> digests;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_buffer_create(archive.constData(), static_cast<zip_uint64_t>(archive.size()), 0, &error);
    if (!source) {
        VRLOG_ERROR("Unable to open zip source. zip_error_t: {} Returning empty map.", zip_error_code_zip(&error));
        zip_error_fini(&error);
        return digests;
    }
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!zip) {
        VRLOG_ERROR("Unable to open zip from source. zip_error_t: {} Returning empty map.", zip_error_code_zip(&error));
        zip_source_free(source);
        zip_error_fini(&error);
        return digests;
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(zip, 0);
    VRLOG_DEBUG("Number of zip entries: {}", count);
    char buffer[8192];
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(index), 0);
        if (!name)
            continue;
        zip_file_t* entry = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), ZIP_FL_UNCHANGED);
        if (!entry) {
            VRLOG_DEBUG("Zip file open failed for {}", name);
            continue;
        }
        // Streamed through the digest; an entry that cannot be read to its
        // end (damaged data, wrong checksum) gets no digest rather than the
        // digest of a part of it.
        QCryptographicHash hash(QCryptographicHash::Sha256);
        zip_int64_t read = 0;
        while ((read = zip_fread(entry, buffer, sizeof buffer)) > 0)
            hash.addData(buffer, static_cast<int>(read));
        zip_fclose(entry);
        if (read < 0) {
            VRLOG_DEBUG("Zip file read failed for {}", name);
            continue;
        }
        digests.insert(QString::fromUtf8(name), QString::fromLatin1(hash.result().toHex()));
    }
    zip_discard(zip);
    return digests;
}
