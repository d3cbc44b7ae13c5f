// Autobahn first: its Boost.Thread configuration must precede every other
// Boost.Thread include.
#include <autobahn/wamp_invocation.hpp>
#include <autobahn/wamp_message.hpp>

#include "agent-common/interfaces/wamp_invocation_wrapper.h"

#include "logging/vr_log.h"

#include <map>
#include <mutex>
#include <vector>
#include <stdexcept>

namespace Corvanta::WAMP {
namespace {

// The library's invocation is not safe for concurrent use: testing whether it
// is still sendable, sending and dropping its send function must be one step
// against the other answers of the same call. Sending only queues the message
// into the connection's I/O context, so one lock for all calls is cheap.
std::mutex& sendMutex()
{
    return Invocation::sendGuard();
}

const msgpack::object* findInMap(const msgpack::object& map, const std::string& key)
{
    if (map.type != msgpack::type::MAP)
        return nullptr;
    for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
        const msgpack::object_kv& kv = map.via.map.ptr[i];
        if (kv.key.type == msgpack::type::STR && kv.key.via.str.size == key.size() &&
            key.compare(0, key.size(), kv.key.via.str.ptr, kv.key.via.str.size) == 0)
            return &kv.val;
    }
    return nullptr;
}

} // namespace

std::mutex& Invocation::sendGuard()
{
    static std::mutex mutex;
    return mutex;
}

Invocation::Invocation(Raw invocation) : m_invocation(std::move(invocation))
{
    if (!m_invocation)
        throw std::runtime_error("Expected valid wamp_invocation.");
}

std::string Invocation::procedure() const
{
    return m_invocation->uri();
}

msgpack::object Invocation::details() const
{
    msgpack::object out;
    m_invocation->get_details(out);
    return out;
}

msgpack::object Invocation::arguments() const
{
    msgpack::object out;
    m_invocation->get_arguments(out);
    return out;
}

msgpack::object Invocation::kwArguments() const
{
    msgpack::object out;
    m_invocation->get_kw_arguments(out);
    return out;
}

std::size_t Invocation::argumentCount() const
{
    return m_invocation->number_of_arguments();
}

std::size_t Invocation::kwArgumentCount() const
{
    return m_invocation->number_of_kw_arguments();
}

bool Invocation::progressiveResultsExpected() const
{
    return m_invocation->progressive_results_expected();
}

bool Invocation::sendable() const
{
    std::lock_guard<std::mutex> lock(sendMutex());
    return m_invocation->sendable();
}

bool Invocation::callerTrusted(bool allowMspAgent) const
{
    const msgpack::object* role = findDetail("caller_authrole");
    if (!role || role->type != msgpack::type::STR)
        return false;
    const std::string text(role->via.str.ptr, role->via.str.size);
    return text == "backend" || (allowMspAgent && text == "msp_agent");
}

const msgpack::object* Invocation::findDetail(const std::string& key) const
{
    // The returned pointer refers into the call's own storage.
    msgpack::object details;
    m_invocation->get_details(details);
    if (details.type != msgpack::type::MAP)
        return nullptr;
    return findInMap(details, key);
}

const msgpack::object* Invocation::findKwArgument(const std::string& key) const
{
    msgpack::object kw;
    m_invocation->get_kw_arguments(kw);
    return findInMap(kw, key);
}

void Invocation::sendResult(const msgpack::object& arguments, const msgpack::object* kwArguments)
{
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex());
        if (m_invocation->sendable()) {
            if (kwArguments)
                m_invocation->result(arguments, *kwArguments);
            else
                m_invocation->result(arguments);
            sent = true;
        }
    }
    if (sent) {
        answered();
        VRLOG_DEBUG("RPC invocation result set.");
    }
    else if (kwArguments)
        VRLOG_ERROR("Discarding RPC invocation, sent response already.");
    else
        VRLOG_ERROR("Discarding RPC invocation, sent result already or error occurs...");
}

void Invocation::sendProgress(const msgpack::object& arguments, const msgpack::object& kwArguments)
{
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex());
        if (m_invocation->sendable()) {
            // The library drops progress the caller did not ask for.
            m_invocation->progress(arguments, kwArguments);
            sent = true;
        }
    }
    if (sent)
        answered();
    else
        VRLOG_ERROR("Discarding RPC invocation, progress not sent...");
}

void Invocation::answer(const std::string& status, const std::string& code)
{
    std::vector<std::string> arguments{status};
    if (!code.empty())
        arguments.push_back(code);
    result(arguments);
}

void Invocation::answerDocument(const msgpack::object& document)
{
    msgpack::zone zone;
    sendResult(msgpack::object(std::vector<std::string>{"OK"}, zone), &document);
}

void Invocation::progressExecute(const std::string& opId, std::int16_t value)
{
    msgpack::zone zone;
    std::map<std::string, msgpack::object> kw;
    kw.emplace("op_id", msgpack::object(opId, zone));
    kw.emplace("op_stage", msgpack::object("execute", zone));
    kw.emplace("progress", msgpack::object(value));
    sendProgress(msgpack::object(std::vector<std::string>{"OK"}, zone), msgpack::object(kw, zone));
}

void Invocation::progressFinish(const std::string& opId)
{
    msgpack::zone zone;
    std::map<std::string, std::string> kw{{"op_id", opId}, {"op_stage", "finish"}};
    sendProgress(msgpack::object(std::vector<std::string>{"OK"}, zone), msgpack::object(kw, zone));
}

void Invocation::error(const std::string& uri)
{
    sendError(uri, nullptr, nullptr);
}

void Invocation::sendError(const std::string& uri, const msgpack::object* arguments,
                           const msgpack::object* kwArguments)
{
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex());
        if (m_invocation->sendable()) {
            if (arguments && kwArguments)
                m_invocation->error(uri, *arguments, *kwArguments);
            else
                m_invocation->error(uri);
            sent = true;
        }
    }
    if (sent)
        answered();
    else
        VRLOG_ERROR("Discarding RPC invocation error {}, sent response already.", uri);
}

void Invocation::setAnswerObserver(std::function<void()> observer)
{
    m_answerObserver = observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr;
}

void Invocation::answered() const
{
    if (!m_answerObserver)
        return;
    try {
        (*m_answerObserver)();
    } catch (...) {
        // The answer is on its way all the same; the next heartbeat sends it.
    }
}

} // namespace Corvanta::WAMP
