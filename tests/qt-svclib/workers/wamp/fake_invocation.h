#pragma once
// Library invocations built the way the session builds them from an
// INVOCATION message, with a send function that records every message that
// would go on the wire (as JSON, in the order sent).

#include <autobahn/wamp_invocation.hpp>
#include <autobahn/wamp_message.hpp>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace Corvanta::Test {

class WireRecorder {
public:
    void add(const autobahn::wamp_message& message)
    {
        std::vector<msgpack::object> fields;
        for (std::size_t i = 0; i < message.size(); ++i)
            fields.push_back(message.field(i));
        msgpack::sbuffer buffer;
        msgpack::pack(buffer, fields);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
        nlohmann::json decoded = nlohmann::json::from_msgpack(bytes, bytes + buffer.size());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(std::move(decoded));
    }
    std::vector<nlohmann::json> sent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_sent;
};

// details: a JSON object ("procedure", "receive_progress", "caller_authrole",
// ...); args / kwargs: null when the call carries none.
inline autobahn::wamp_invocation makeInvocation(const nlohmann::json& details, const nlohmann::json& args,
                                                const nlohmann::json& kwargs,
                                                const std::shared_ptr<WireRecorder>& wire,
                                                std::uint64_t requestId = 7)
{
    const std::vector<std::uint8_t> packed = nlohmann::json::to_msgpack(nlohmann::json::array({details, args, kwargs}));
    msgpack::object_handle handle = msgpack::unpack(reinterpret_cast<const char*>(packed.data()), packed.size());
    const msgpack::object all = handle.get();

    auto invocation = std::make_shared<autobahn::wamp_invocation_impl>();
    invocation->set_request_id(requestId);
    invocation->set_details(all.via.array.ptr[0]);
    if (!args.is_null())
        invocation->set_arguments(all.via.array.ptr[1]);
    if (!kwargs.is_null())
        invocation->set_kw_arguments(all.via.array.ptr[2]);
    invocation->set_zone(std::move(*handle.zone()));
    invocation->set_send_result_fn(
        [wire](const std::shared_ptr<autobahn::wamp_message>& message) { wire->add(*message); });
    return invocation;
}

} // namespace Corvanta::Test
