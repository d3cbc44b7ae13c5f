#pragma once
// Sends a finished JSON body to a server path and hands the server's answer
// to a callback. The last three values matter only to a payload queue (a key
// text, a flag and a number of seconds).

#include <functional>
#include <string>

namespace Corvanta::AgentLib::Payloads {

class IPayloadSender {
public:
    using ResponseCallback = std::function<void(std::string&)>;
    virtual void SendPayload(const std::string& body, const std::string& path, const ResponseCallback& callback,
                             const std::string& key, bool flag, int seconds) = 0;

protected:
    ~IPayloadSender() = default;
};

} // namespace Corvanta::AgentLib::Payloads
