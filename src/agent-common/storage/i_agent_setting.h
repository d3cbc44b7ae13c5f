#pragma once
// Named agent settings kept without knowing where they are stored (the local
// database in the agent, an in-memory map in tests). Users hold a non-owning
// pointer that may be null: null means there is no store.

#include <map>
#include <mutex>
#include <string>

namespace Corvanta::Common {

class IAgentSetting {
public:
    virtual ~IAgentSetting() = default;
    // Stores the value under the name, replacing an earlier one.
    virtual bool WriteSetting(const std::string& name, const std::string& value) = 0;
    // True and the value when the name is known; the out value is untouched otherwise.
    virtual bool ReadSetting(const std::string& name, std::string& value) = 0;
    virtual bool ContainsSetting(const std::string& name) = 0;
    // True when a value was stored and is now removed.
    virtual bool DeleteSetting(const std::string& name) = 0;
};

// Thread-safe map-backed store, for tests and for programs without a database.
class InMemoryAgentSetting final : public IAgentSetting {
public:
    bool WriteSetting(const std::string& name, const std::string& value) override;
    bool ReadSetting(const std::string& name, std::string& value) override;
    bool ContainsSetting(const std::string& name) override;
    bool DeleteSetting(const std::string& name) override;

    // Makes every write fail, to exercise callers' failure paths.
    void setWritable(bool writable);

private:
    std::mutex mutex_;
    std::map<std::string, std::string> values_;
    bool writable_ = true;
};

} // namespace Corvanta::Common
