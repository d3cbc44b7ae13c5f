#pragma once
// The server-side questions the WAMP worker asks over HTTP, behind interfaces
// that the HTTP worker implements (and tests fake). Both calls block their
// caller until the request has ended; an implementation that waits must keep
// serving the calling thread's own events meanwhile, so that a handler running
// in a worker's thread does not stall that worker.

#include <string>

namespace Corvanta::WAMP {

class IAccessAuthorizer {
public:
    virtual ~IAccessAuthorizer() = default;
    // POSTs requestJson to "/ws/agent/access/authorize" (10 retries). True and
    // the reply body when the request succeeded; false when it could not be
    // queued or failed after its retries.
    virtual bool requestAccess(const std::string& requestJson, std::string& replyBody) = 0;
};

class IServerInfoSource {
public:
    virtual ~IServerInfoSource() = default;
    // GETs "/ws/agent/server-info". True and the reply body on success.
    virtual bool fetchServerInfo(std::string& replyBody) = 0;
};

} // namespace Corvanta::WAMP
