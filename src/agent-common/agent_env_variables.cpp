#include "agent-common/agent_env_variables.h"

#include "agent-common/commonutils_text.h"
#include "logging/vr_log.h"

#include <cstdlib>
#include <exception>
#include <memory>

namespace Corvanta::AgentLib {
namespace {

std::shared_ptr<AgentEnvVariables>& holder()
{
    static std::shared_ptr<AgentEnvVariables> instance = std::make_shared<AgentEnvVariables>();
    return instance;
}

// Created during static initialisation, before main runs.
[[maybe_unused]] const bool g_created = static_cast<bool>(holder());

} // namespace

void AgentEnvVariables::set(const std::wstring& name, const std::wstring& value)
{
    std::string narrowName;
    std::string narrowValue;
    try {
        narrowName = CommonUtils::toUtf8(name);
        narrowValue = CommonUtils::toUtf8(value);
    } catch (const std::exception& e) {
        VRLOG_ERROR("Environment variable not set, its text is not valid Unicode: {}", e.what());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (value.empty())
            variables_.erase(name);
        else
            variables_[name] = value;
    }
    // Never exported into the daemon's own environment: other threads read
    // it without a lock, and the values come from the server. Every child
    // started through the command runner receives them instead.
    (void)narrowName;
    (void)narrowValue;
}

AgentEnvVariables::Map AgentEnvVariables::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return variables_;
}

AgentEnvVariables* getAgentEnvVariables() { return holder().get(); }

} // namespace Corvanta::AgentLib
