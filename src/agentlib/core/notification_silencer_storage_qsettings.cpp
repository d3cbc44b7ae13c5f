#include "agentlib/core/notification_silencer_storage_qsettings.h"

#include "agent-common/settings/settings.h"
#include "logging/vr_log.h"

namespace Corvanta::AgentLib::Core {

std::string NotificationSilencer_storage_QSettings::get(const std::string& key)
{
    return Settings::instance()->get(SettingsType::Agent, QString::fromStdString(key)).toString().toStdString();
}

void NotificationSilencer_storage_QSettings::set(const std::string& key, const std::string& value)
{
    if (!Settings::instance()->set(SettingsType::Agent, QString::fromStdString(key), QString::fromStdString(value)))
        VRLOG_ERROR("Notification silencer: could not write {} to the agent settings", key);
}

} // namespace Corvanta::AgentLib::Core
