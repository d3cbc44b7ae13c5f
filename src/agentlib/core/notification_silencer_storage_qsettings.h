#pragma once
// The notification silencer's storage in the agent settings file: the
// silencer's keys and texts as they are, so that deadlines outlive a restart.

#include "agentlib/core/notification_silencer.h"

namespace Corvanta::AgentLib::Core {

class NotificationSilencer_storage_QSettings final : public NotificationSilencer::storage {
public:
    NotificationSilencer_storage_QSettings() = default;
    // The agent setting of the key as text; "" when absent.
    std::string get(const std::string& key) override;
    // Writes the agent setting (a failed write is logged; the value is kept
    // in memory for this process).
    void set(const std::string& key, const std::string& value) override;
};

} // namespace Corvanta::AgentLib::Core
