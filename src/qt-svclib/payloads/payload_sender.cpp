#include "qt-svclib/payloads/payload_sender.h"

#include "agent-common/interfaces/i_internet_access.h"

#include "agentlib/payloads/queuedpayload.h"

PayloadSender::PayloadSender(std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> internetAccess)
    : m_internetAccess(std::move(internetAccess))
{
}

PayloadSender::~PayloadSender() = default;

void PayloadSender::SendPayload(const std::string& body, const std::string& path, const ResponseCallback& callback,
                                const std::string& key, bool flag, int seconds)
{
    using Corvanta::AgentLib::Payloads::QueuedPayload;
    if (QueuedPayload::hasAddPayloadFunction()) {
        QueuedPayload::addPayload(body, path, callback, key, flag, seconds);
        return;
    }
    if (!m_internetAccess)
        return;
    std::string response;
    if (m_internetAccess->Post("PAYLOAD", path, body, response) && callback)
        callback(response);
}
