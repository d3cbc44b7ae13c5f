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

    // A non-empty value is recorded and exported (UTF-8, replacing an earlier
    // value); an empty value forgets the name and removes it from the
    // process environment.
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
