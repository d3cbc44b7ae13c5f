#include "qt-svclib/workers/monitoring/linux/collector_io.h"

#include "base/host_files.h"
#include "qt-shared/utils.h"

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

} // namespace Corvanta::Collectors
