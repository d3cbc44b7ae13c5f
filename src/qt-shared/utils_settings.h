#pragma once
// The agent settings the shared utilities read on every call ("BasePath",
// "FileCheckOverride"): the agent store of the process-wide settings unless
// a test installed its own answers.

#include <QString>
#include <QVariant>

#include <functional>

namespace Corvanta::Common {

using AgentSettingReader = std::function<QVariant(const QString& key, const QVariant& defaultValue)>;

// The value of the key in the agent settings, or defaultValue when absent.
QVariant agentSetting(const QString& key, const QVariant& defaultValue = QVariant());

// Installs a reader for the lifetime of the scope, then restores the previous.
class ScopedAgentSettingReader {
public:
    explicit ScopedAgentSettingReader(AgentSettingReader reader);
    ~ScopedAgentSettingReader();
    ScopedAgentSettingReader(const ScopedAgentSettingReader&) = delete;
    ScopedAgentSettingReader& operator=(const ScopedAgentSettingReader&) = delete;

private:
    AgentSettingReader previous_;
};

} // namespace Corvanta::Common
