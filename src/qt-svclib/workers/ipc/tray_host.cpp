#include "qt-svclib/workers/ipc/tray_host.h"

#include "base/host_files.h"
#include "qt-svclib/workers/base/local_peer_limits.h"
#include "agent-common/regular_qfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace Corvanta::TrayLink {

using Corvanta::Common::HostFiles;

std::optional<uid_t> peerUid(int socketDescriptor)
{
    const auto peer = peerCredentials(socketDescriptor);
    return peer ? std::optional<uid_t>(peer->uid) : std::nullopt;
}

std::optional<uid_t> accountUid(const QString& name)
{
    if (name.isEmpty() || name.contains(QLatin1Char(':')) || name.contains(QLatin1Char('\n')))
        return std::nullopt;
    for (const std::string& line : HostFiles::readLines("/etc/passwd")) {
        const QStringList fields = QString::fromStdString(line).split(QLatin1Char(':'));
        if (fields.size() < 4 || fields.at(0) != name)
            continue;
        bool ok = false;
        const qulonglong uid = fields.at(2).toULongLong(&ok);
        if (ok && uid <= 0xFFFFFFFEull)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

namespace {

// The fields of the first /etc/passwd entry of that uid.
std::optional<QStringList> passwdEntry(uid_t uid)
{
    for (const std::string& line : HostFiles::readLines("/etc/passwd")) {
        const QStringList fields = QString::fromStdString(line).split(QLatin1Char(':'));
        if (fields.size() < 4 || fields.at(0).isEmpty())
            continue;
        bool ok = false;
        if (fields.at(2).toULongLong(&ok) == uid && ok)
            return fields;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> accountName(uid_t uid)
{
    const auto fields = passwdEntry(uid);
    return fields ? std::optional<QString>(fields->at(0)) : std::nullopt;
}

std::optional<QString> accountHome(uid_t uid)
{
    const auto fields = passwdEntry(uid);
    if (!fields || fields->size() < 6 || fields->at(5).isEmpty())
        return std::nullopt;
    return fields->at(5);
}

QList<qint64> pidsRunningProgram(const QString& path)
{
    QList<qint64> pids;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return pids;
    const QString deleted = canonical + QStringLiteral(" (deleted)");
    for (const std::string& entry : HostFiles::list("/proc")) {
        bool ok = false;
        const qint64 pid = QString::fromStdString(entry).toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        const QString exe = QString::fromStdString(HostFiles::readLink("/proc/" + entry + "/exe"));
        if (exe == canonical || exe == deleted)
            pids.append(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

namespace {

// ELF headers of the machine's own class, read with bounds checks: the file
// is outside input (anyone who can write the program folder shapes it).
struct ElfDynamic {
    QStringList needed;
    QStringList runPaths;
};

template <typename T>
bool readAt(const QByteArray& data, quint64 offset, T& out)
{
    if (offset > static_cast<quint64>(data.size()) || sizeof(T) > static_cast<quint64>(data.size()) - offset)
        return false;
    std::memcpy(&out, data.constData() + offset, sizeof(T));
    return true;
}

std::optional<ElfDynamic> readDynamic(const QString& elfPath)
{
    QFile file;
    if (!Corvanta::Common::openForReading(file, elfPath, false))
        return std::nullopt;
    // Programs are small; a larger file is not one we check.
    if (file.size() > 512ll * 1024 * 1024)
        return std::nullopt;
    const QByteArray data = file.readAll();
    ElfW(Ehdr) eh;
    if (!readAt(data, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
#if __SIZEOF_POINTER__ == 8
    if (eh.e_ident[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
#else
    if (eh.e_ident[EI_CLASS] != ELFCLASS32)
        return std::nullopt;
#endif
    if (eh.e_phentsize != sizeof(ElfW(Phdr)))
        return std::nullopt;
    ElfW(Phdr) dynamic{};
    bool haveDynamic = false;
    QList<ElfW(Phdr)> loads;
    for (quint64 i = 0; i < eh.e_phnum; ++i) {
        ElfW(Phdr) ph;
        if (!readAt(data, eh.e_phoff + i * sizeof(ph), ph))
            return std::nullopt;
        if (ph.p_type == PT_DYNAMIC) {
            dynamic = ph;
            haveDynamic = true;
        } else if (ph.p_type == PT_LOAD) {
            loads.append(ph);
        }
    }
    ElfDynamic out;
    if (!haveDynamic)
        return out; // statically linked: needs nothing
    // The string table's address is virtual: map it through the loads.
    auto fileOffset = [&](quint64 vaddr) -> std::optional<quint64> {
        for (const auto& l : loads)
            if (vaddr >= l.p_vaddr && vaddr - l.p_vaddr < l.p_filesz)
                return l.p_offset + (vaddr - l.p_vaddr);
        return std::nullopt;
    };
    QList<quint64> neededOffsets, pathOffsets;
    std::optional<quint64> strtab;
    for (quint64 off = dynamic.p_offset; off + sizeof(ElfW(Dyn)) <= dynamic.p_offset + dynamic.p_filesz;
         off += sizeof(ElfW(Dyn))) {
        ElfW(Dyn) d;
        if (!readAt(data, off, d))
            return std::nullopt;
        if (d.d_tag == DT_NULL)
            break;
        if (d.d_tag == DT_NEEDED)
            neededOffsets.append(d.d_un.d_val);
        else if (d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH)
            pathOffsets.append(d.d_un.d_val);
        else if (d.d_tag == DT_STRTAB)
            strtab = fileOffset(d.d_un.d_ptr);
    }
    if (!strtab)
        return neededOffsets.isEmpty() ? std::optional<ElfDynamic>(out) : std::nullopt;
    auto stringAt = [&](quint64 rel) -> std::optional<QString> {
        const quint64 start = *strtab + rel;
        if (start >= static_cast<quint64>(data.size()))
            return std::nullopt;
        const char* p = data.constData() + start;
        const void* end = std::memchr(p, 0, static_cast<std::size_t>(data.size() - start));
        if (!end)
            return std::nullopt;
        return QString::fromUtf8(p, static_cast<int>(static_cast<const char*>(end) - p));
    };
    for (quint64 rel : neededOffsets) {
        auto s = stringAt(rel);
        if (!s)
            return std::nullopt;
        out.needed.append(*s);
    }
    for (quint64 rel : pathOffsets)
        if (auto s = stringAt(rel))
            out.runPaths.append(s->split(QLatin1Char(':'), Qt::SkipEmptyParts));
    return out;
}

void readLdConf(const std::string& hostPath, QStringList& dirs, int depth)
{
    if (depth > 4)
        return;
    for (const std::string& raw : HostFiles::readLines(hostPath)) {
        QString line = QString::fromStdString(raw);
        const int hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("include "))) {
            const QString pattern = line.mid(8).trimmed();
            const QFileInfo info(pattern);
            const QString folder = info.path();
            const QString glob = info.fileName();
            for (const std::string& name : HostFiles::list(folder.toStdString())) {
                if (QDir::match(glob, QString::fromStdString(name)))
                    readLdConf(folder.toStdString() + "/" + name, dirs, depth + 1);
            }
            continue;
        }
        dirs.append(line);
    }
}

} // namespace

std::optional<QStringList> neededLibraries(const QString& elfPath)
{
    const auto dyn = readDynamic(elfPath);
    if (!dyn)
        return std::nullopt;
    return dyn->needed;
}

QStringList missingLibraries(const QString& elfPath)
{
    QStringList missing;
    const auto dyn = readDynamic(elfPath);
    if (!dyn)
        return missing;
    // Run paths name the program's own folders (real paths); the loader's
    // configured folders are folders of the machine (read through HostFiles).
    QStringList ownDirs;
    const QString origin = QFileInfo(elfPath).absolutePath();
    for (QString p : dyn->runPaths) {
        p.replace(QLatin1String("${ORIGIN}"), origin).replace(QLatin1String("$ORIGIN"), origin);
        ownDirs.append(p);
    }
    QStringList hostDirs;
    readLdConf("/etc/ld.so.conf", hostDirs, 0);
    for (const char* d : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"})
        hostDirs.append(QString::fromLatin1(d));
    for (const QString& lib : dyn->needed) {
        if (lib.contains(QLatin1Char('/'))) {
            if (!QFileInfo::exists(lib))
                missing.append(lib);
            continue;
        }
        const bool found =
            std::any_of(ownDirs.begin(), ownDirs.end(),
                        [&](const QString& dir) { return QFileInfo::exists(dir + QLatin1Char('/') + lib); }) ||
            std::any_of(hostDirs.begin(), hostDirs.end(), [&](const QString& dir) {
                return HostFiles::exists((dir + QLatin1Char('/') + lib).toStdString());
            });
        if (!found)
            missing.append(lib);
    }
    return missing;
}

} // namespace Corvanta::TrayLink
