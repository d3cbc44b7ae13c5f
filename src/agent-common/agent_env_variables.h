#pragma once
// The environment variables the agent itself has put into its own process
// environment (proxy variables, a running action's variables). Programs the
// agent starts afterwards inherit them; script preparation takes a snapshot
// to spot script variables that would clash with them.

#include <map>
#include <mutex>
#include <string>

namespace Corvanta::AgentLib {

class AgentEnvVariables {
public:
    using Map = std::map<std::wstring, std::wstring>;

    // A non-empty value is recorded (replacing an earlier value) and handed to
    // every child that the command runner starts; an empty value forgets the
    // name. The agent's own environment is never changed.
    void set(const std::wstring& name, const std::wstring& value);
    // A copy of the recorded variables.
    Map snapshot() const;

private:
    mutable std::mutex mutex_;
    Map variables_;
};

// The process-wide instance: exists from before main until exit; never null.
AgentEnvVariables* getAgentEnvVariables();

} // namespace Corvanta::AgentLib
