#include "agentlib/payloads/queuedpayload.h"

#include "logging/vr_log.h"

#include <atomic>
#include <memory>

namespace Corvanta::AgentLib::Payloads {

namespace {
using SharedFunction = std::shared_ptr<const QueuedPayload::AddPayloadFunction>;
// Accessed only through the std::atomic_* shared_ptr operations.
SharedFunction g_addPayload;
} // namespace

bool QueuedPayload::hasAddPayloadFunction() { return std::atomic_load(&g_addPayload) != nullptr; }

void QueuedPayload::setAddPayloadFunction(AddPayloadFunction function)
{
    SharedFunction fresh;
    if (function)
        fresh = std::make_shared<const AddPayloadFunction>(std::move(function));
    SharedFunction previous = std::atomic_exchange(&g_addPayload, std::move(fresh));
    if (previous)
        VRLOG_INFO("Replacing existing add payload function.");
    // `previous` is released here, after the new function is in place.
}

void QueuedPayload::addPayload(const std::string& payload, const std::string& endpoint,
                               const AnswerCallback& callback, const std::string& key, bool flag, int seconds)
{
    const SharedFunction function = std::atomic_load(&g_addPayload);
    if (!function) {
        VRLOG_ERROR("Can't call add payload yet.");
        return;
    }
    (*function)(payload, endpoint, callback, key, flag, seconds);
}

} // namespace Corvanta::AgentLib::Payloads
