#include "agent-common/storage/i_agent_setting.h"

namespace Corvanta::Common {

bool InMemoryAgentSetting::WriteSetting(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writable_)
        return false;
    values_[name] = value;
    return true;
}

bool InMemoryAgentSetting::ReadSetting(const std::string& name, std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end())
        return false;
    value = it->second;
    return true;
}

bool InMemoryAgentSetting::ContainsSetting(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.count(name) != 0;
}

bool InMemoryAgentSetting::DeleteSetting(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.erase(name) != 0;
}

void InMemoryAgentSetting::setWritable(bool writable)
{
    std::lock_guard<std::mutex> lock(mutex_);
    writable_ = writable;
}

} // namespace Corvanta::Common
