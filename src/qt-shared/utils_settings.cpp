#include "qt-shared/utils_settings.h"

#include "agent-common/settings/settings.h"

#include <mutex>
#include <utility>

namespace Corvanta::Common {
namespace {

std::mutex g_mutex;
AgentSettingReader g_reader;

QVariant readAgentStore(const QString& key, const QVariant& defaultValue)
{
    return Settings::instance()->get(SettingsType::Agent, key, defaultValue);
}

} // namespace

QVariant agentSetting(const QString& key, const QVariant& defaultValue)
{
    AgentSettingReader reader;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        reader = g_reader;
    }
    return reader ? reader(key, defaultValue) : readAgentStore(key, defaultValue);
}

ScopedAgentSettingReader::ScopedAgentSettingReader(AgentSettingReader reader)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    previous_ = std::exchange(g_reader, std::move(reader));
}

ScopedAgentSettingReader::~ScopedAgentSettingReader()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reader = std::move(previous_);
}

} // namespace Corvanta::Common
