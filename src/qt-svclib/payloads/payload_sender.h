#pragma once
// Posts a finished body to a server path through the blocking downloader and
// hands the server's answer to the callback; a failed POST calls nothing (the
// downloader has logged it). When a payload queue is installed, the body goes
// there instead, with all six values.

#include "agentlib/payloads/i_payload_sender.h"

#include <memory>

namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}

class PayloadSender final : public Corvanta::AgentLib::Payloads::IPayloadSender {
public:
    explicit PayloadSender(std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> internetAccess);
    ~PayloadSender();

    // Blocks for the duration of the POST; the callback runs in this thread.
    void SendPayload(const std::string& body, const std::string& path, const ResponseCallback& callback,
                     const std::string& key, bool flag, int seconds) override;

private:
    std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> m_internetAccess;
};
