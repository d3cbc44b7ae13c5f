#include "qt-svclib/payloads/payload_sender.h"

#include "agent-common/interfaces/i_internet_access.h"

#if __has_include("agentlib/payloads/queuedpayload.h")
#include "agentlib/payloads/queuedpayload.h"
#define CORVANTA_HAS_QUEUED_PAYLOAD 1
#endif

PayloadSender::PayloadSender(std::shared_ptr<Corvanta::Common::Interfaces::IInternetAccess> internetAccess)
    : m_internetAccess(std::move(internetAccess))
{
}

PayloadSender::~PayloadSender() = default;

void PayloadSender::SendPayload(const std::string& body, const std::string& path, const ResponseCallback& callback,
                                const std::string& key, bool flag, int seconds)
{
#ifdef CORVANTA_HAS_QUEUED_PAYLOAD
    using Corvanta::AgentLib::Payloads::QueuedPayload;
    if (QueuedPayload::hasAddPayloadFunction()) {
        QueuedPayload::addPayload(body, path, callback, key, flag, seconds);
        return;
    }
#else
    (void)key;
    (void)flag;
    (void)seconds;
#endif
    if (!m_internetAccess)
        return;
    std::string response;
    if (m_internetAccess->Post("PAYLOAD", path, body, response) && callback)
        callback(response);
}
