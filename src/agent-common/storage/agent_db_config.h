#pragma once
// Small named settings of the agent in the local SQLite database
// "agent.sqlite3" (storage folder of the data directory). The agent creates
// one instance at start-up and hands it to the distress monitor as the store
// of the distress rate limit (through IAgentSetting).
//
// Opening creates the storage folder (0700) and the file (0600) when missing
// and brings the schema up to date on every open, so a database whose first
// migration was cut short is repaired the next time the agent starts.

#include "agent-common/storage/i_agent_setting.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace soci {
class session;
}
namespace Corvanta::Common::Storage {
class WriteFailureNotice;
}

namespace lumivane::agent::storage {

// Where these settings lived before the database: the agent settings file
// ("agent.conf") of the settings store. A read that misses the table moves
// the value from there into the table.
struct LegacySettingSource {
    // True and the value when the file holds the key.
    std::function<bool(const std::string& name, std::string& value)> read;
    // Drops the key from the file; called only once the value is in the table.
    std::function<void(const std::string& name)> remove;
};

class AgentDbConfig final : public Corvanta::Common::IAgentSetting {
public:
    // path: the database file. Never throws for database or file errors; they
    // leave the store not open and every operation then answers false.
    explicit AgentDbConfig(const std::string& path, LegacySettingSource legacy = {});
    ~AgentDbConfig() override;
    AgentDbConfig(const AgentDbConfig&) = delete;
    AgentDbConfig& operator=(const AgentDbConfig&) = delete;

    bool isOpen() const { return open_; }

    bool WriteSetting(const std::string& name, const std::string& value) override;
    bool ReadSetting(const std::string& name, std::string& value) override;
    bool ContainsSetting(const std::string& name) override;
    bool DeleteSetting(const std::string& name) override;

private:
    void openDatabase(const std::string& path);
    // Callers hold mutex_.
    bool hasName(const std::string& name);
    void store(const std::string& name, const std::string& value);

    std::unique_ptr<soci::session> connection_;
    // Failed writes are logged once per outage, not once each.
    std::unique_ptr<Corvanta::Common::Storage::WriteFailureNotice> writes_;
    std::mutex mutex_;
    LegacySettingSource legacy_;
    bool open_ = false; // written once, before the instance is shared
};

} // namespace lumivane::agent::storage
