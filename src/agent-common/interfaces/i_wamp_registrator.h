#pragma once
// The WAMP worker's services for code that knows only this interface:
// registering a remote-call handler, publishing an event under the agent's
// prefix, and the checks of who is calling.

#include "agent-common/interfaces/wamp_invocation_wrapper.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>

namespace Corvanta::Common::Interfaces {

using WampHandler = std::function<void(vemra_wamp_invocation)>;

class IWampRegistrator {
public:
    // Runs handler for every call of key ("." followed by the procedure's name
    // after the agent's prefix), each call on a new detached thread.
    virtual void registerAsyncHandler(const char* key, WampHandler handler) = 0;
    // Publishes payload as the single positional argument to "<authid>.<topic>".
    virtual void publish(const char* topic, const nlohmann::json& payload) = 0;
    // Asks the server whether the caller may make this call.
    virtual bool checkInvocationAuthorization(vemra_wamp_invocation invocation) = 0;
    // The router disclosed the caller's role as exactly "backend".
    virtual bool isTrustedOrigin(vemra_wamp_invocation invocation) = 0;
    // ... as "backend" or "msp_agent".
    virtual bool isTrustedOriginOrMspAgent(vemra_wamp_invocation invocation) = 0;

protected:
    // Never deleted through this interface.
    ~IWampRegistrator() = default;
};

} // namespace Corvanta::Common::Interfaces
