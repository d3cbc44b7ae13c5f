#pragma once
// Which feature workers an agent mode allows. The server reports the mode at
// login: "normal" is the full agent and is never limited (callers do not ask
// for it); "remote_support" serves only monitoring and remote control.

#include <string>
#include <vector>

namespace AgentMode {

// Feature keys the mode allows, monitor group first, without duplicates.
// Empty for "normal" and for unknown modes.
std::vector<std::string> supportedWorkers(const std::string& mode);

// True when the mode allows the feature key (exact comparison); otherwise logs
// "Worker <key> is NOT SUPPORTED" and returns false.
bool isWorkerSupported(const std::string& mode, const std::string& featureKey);

} // namespace AgentMode
