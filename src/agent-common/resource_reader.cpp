#include "agent-common/resource_reader.h"

#include <QFile>

#include <mutex>
#include <utility>

namespace Corvanta::Common {
namespace {

std::mutex g_mutex;
ResourceReader g_reader;

std::optional<QByteArray> readBuiltIn(const QString& resourcePath)
{
    // Only the program's own resources, never a file on disk.
    if (!resourcePath.startsWith(QLatin1Char(':')))
        return std::nullopt;
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace

std::optional<QByteArray> readResource(const QString& resourcePath)
{
    ResourceReader reader;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        reader = g_reader;
    }
    return reader ? reader(resourcePath) : readBuiltIn(resourcePath);
}

void setResourceReader(ResourceReader reader)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reader = std::move(reader);
}

ScopedResourceReader::ScopedResourceReader(ResourceReader reader)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    previous_ = std::exchange(g_reader, std::move(reader));
}

ScopedResourceReader::~ScopedResourceReader()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reader = std::move(previous_);
}

} // namespace Corvanta::Common
