#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "base/host_files.h"
#include "qt-shared/utils.h"

#include <atomic>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Collectors {

CommandOutput runTool(const QString& program, const QStringList& arguments, int timeoutMs, bool mergeChannels)
{
    CommandOutput out;
    bool failed = false;
    out.text = Utils::runCommand(program, arguments, timeoutMs, nullptr, mergeChannels, &failed);
    out.succeeded = !failed;
    out.usable = !failed || !out.text.trimmed().isEmpty();
    return out;
}

std::optional<QString> readHostFile(const char* hostPath, std::size_t maxBytes)
{
    const std::optional<std::string> text = Common::HostFiles::read(hostPath, maxBytes);
    if (!text)
        return std::nullopt;
    return QString::fromUtf8(text->data(), static_cast<int>(text->size()));
}

QStringList trimmedLines(const QString& text)
{
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    return lines;
}

QString decodeByteEscapes(const QString& text, ByteEscape kind)
{
    const QLatin1String marker = kind == ByteEscape::Octal ? QLatin1String("\\") : QLatin1String("\\x");
    if (!text.contains(marker))
        return text;
    // \ooo after the backslash: 3 octal digits; \xHH: an x and 2 hex digits.
    const int base = kind == ByteEscape::Octal ? 8 : 16;
    const int skip = kind == ByteEscape::Octal ? 1 : 2;
    const int digits = kind == ByteEscape::Octal ? 3 : 2;
    QByteArray out;
    const QByteArray raw = text.toUtf8();
    for (int i = 0; i < raw.size(); ++i) {
        if (raw.at(i) == '\\' && i + 3 < raw.size() && (kind == ByteEscape::Octal || raw.at(i + 1) == 'x')) {
            bool ok = false;
            const int code = raw.mid(i + skip, digits).toInt(&ok, base);
            if (ok) {
                out.append(static_cast<char>(code));
                i += 3;
                continue;
            }
        }
        out.append(raw.at(i));
    }
    return QString::fromUtf8(out);
}

namespace {

std::atomic<CollectionSource> g_source{CollectionSource::Direct};

} // namespace

CollectionSource collectionSource()
{
    return g_source.load();
}

void setCollectionSource(CollectionSource source)
{
    g_source.store(source);
}

QString findOnPath(const QString& program)
{
    if (program.isEmpty() || program.contains(QLatin1Char('/')))
        return QString();
    const char* path = std::getenv("PATH");
    const QString directories = path != nullptr ? QString::fromLocal8Bit(path)
                                                : QStringLiteral("/usr/local/bin:/usr/bin:/bin");
    for (const QString& directory : directories.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString candidate = directory + QLatin1Char('/') + program;
        const std::string onDisk = Common::HostFiles::path(candidate.toStdString());
        struct stat info {};
        if (::stat(onDisk.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(onDisk.c_str(), X_OK) == 0)
            return candidate;
    }
    return QString();
}

} // namespace Corvanta::Collectors
