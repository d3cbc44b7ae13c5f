// A remote call as the agent receives it from the server's router: the
// INVOCATION's details, positional and keyword arguments (MessagePack, checked
// for their types the way the WAMP session checks them), read by the router
// (prefix check, handler keys), the caller checks (role, application user,
// the access request and the server's answer to it), the payload dump, the
// conversion the workers make to Qt JSON, and the answers going back; and
// the same call as an INVOCATION read up to its arguments, as the connection
// reads it before it decodes them.
//
// Input: one MessagePack array [details, args, kwargs] (args and kwargs may
// be left out), then the body of the server's answer to the access request.
// The agent's authid here is "a@agent.h", so calls go to "a@agent.h.<name>".

#include "fuzz_support.h"

#include "agent-common/msgpack/msgpack_bounds.h"

// The WAMP library configures Boost.Thread: its headers come first.
#include <autobahn/wamp_invocation.hpp>
#include <autobahn/wamp_message.hpp>

#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "agent-common/msgpack/qt_msgpack.h"
#include "agent-common/msgpack/wire_pack.h"
#include "qt-svclib/workers/wamp/wamp_call_reading.h"
#include "qt-svclib/workers/wamp/wamp_context.h"
#include "qt-svclib/workers/wamp/wamp_payload_dump.h"

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using Corvanta::WAMP::Invocation;

namespace {

const std::string kAuthId = "a@agent.h";

// What would go on the wire: each answer packed as the connection packs it.
struct Wire {
    std::size_t messages = 0;
    std::size_t bytes = 0;
};

// How deeply a value nests (without recursing).
std::size_t nesting(const msgpack::object& root)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const msgpack::object*, std::size_t>> open{{&root, 1}};
    while (!open.empty()) {
        const auto [value, depth] = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth);
        if (value->type == msgpack::type::ARRAY) {
            for (std::uint32_t i = 0; i < value->via.array.size; ++i)
                open.emplace_back(&value->via.array.ptr[i], depth + 1);
        } else if (value->type == msgpack::type::MAP) {
            for (std::uint32_t i = 0; i < value->via.map.size; ++i) {
                open.emplace_back(&value->via.map.ptr[i].key, depth + 1);
                open.emplace_back(&value->via.map.ptr[i].val, depth + 1);
            }
        }
    }
    return deepest;
}

// Compared as text: NaN is not equal to itself as a value.
QByteArray compact(const QJsonValue& value)
{
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
}

void readCall(Invocation& call, const std::string& reply)
{
    const std::string procedure = call.procedure();
    (void)call.argumentCount();
    (void)call.kwArgumentCount();
    (void)call.progressiveResultsExpected();

    // The router: only calls under the agent's own prefix get keys.
    std::vector<std::string> keys;
    if (procedure.compare(0, kAuthId.size() + 1, kAuthId + ".") == 0) {
        try {
            keys = Corvanta::WAMP::handlerKeys(procedure.substr(kAuthId.size()), call.arguments());
        } catch (const msgpack::type_error&) {
            // a push with a non-text argument: answered as a runtime error
        }
    }
    for (const std::string& key : keys) {
        (void)Corvanta::WAMP::PayloadDump::fileName(key, true);
        try {
            // Written as the dump writes it.
            (void)Corvanta::WAMP::PayloadDump::document(call, key, "message")
                .dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (const std::runtime_error&) {
            // a push argument that is not text (the dump writes a failure file)
        }
    }

    // The caller checks of the handlers that act on the machine.
    (void)Corvanta::WAMP::callerRoleTrusted(call, false);
    (void)Corvanta::WAMP::callerRoleTrusted(call, true);
    try {
        (void)Corvanta::WAMP::callerAppUserId(call);
    } catch (const msgpack::type_error&) {
    }
    try {
        const nlohmann::json given = {{"action", "RENAME"}, {"resource", "/tmp/x"}};
        (void)Corvanta::WAMP::authorizationRequest(call, given).dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace);
        (void)Corvanta::WAMP::authorizationRequest(call, nlohmann::json::object())
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const msgpack::type_error&) {
        // a detail of the wrong type: the handler's execution answers an error
    }
    (void)Corvanta::WAMP::authorizationAllowed(reply);

    // The conversion to Qt JSON serves the workers' own documents, which
    // never nest deeply; it recurses, so it is tried on shallow calls only.
    if (nesting(call.arguments()) > 256 || nesting(call.kwArguments()) > 256)
        return;
    const QJsonValue args = Corvanta::Common::QtMsgPack::toJson(call.arguments());
    const QJsonValue kwargs = Corvanta::Common::QtMsgPack::toJson(call.kwArguments());
    QJsonValue again;
    if (!Corvanta::Common::QtMsgPack::unpack(Corvanta::Common::QtMsgPack::pack(kwargs), again) ||
        compact(again) != compact(kwargs))
        std::abort(); // a document that does not survive its own encoding
    (void)args;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const char* bytes = reinterpret_cast<const char*>(data);
    // The transport hands the library only whole values within bounds.
    const std::size_t whole = Corvanta::Common::MsgPackBounds::wholeValueSize(bytes, size);
    if (whole == 0)
        return 0; // the transport drops the message
    std::size_t offset = 0;
    msgpack::object_handle handle;
    try {
        handle = msgpack::unpack(bytes, whole, offset);
    } catch (const std::exception&) {
        std::abort(); // a value the bounds check let through that the library cannot read
    }
    if (offset != whole)
        std::abort(); // the check and the library disagree on where the value ends
    const std::string reply(bytes + offset, size - offset);

    // The session's own checks of an INVOCATION.
    const msgpack::object all = handle.get();
    if (all.type != msgpack::type::ARRAY || all.via.array.size < 1 || all.via.array.size > 3)
        return 0;
    const msgpack::object* fields = all.via.array.ptr;
    if (fields[0].type != msgpack::type::MAP)
        return 0;
    if (all.via.array.size > 1 && fields[1].type != msgpack::type::ARRAY)
        return 0;
    if (all.via.array.size > 2 && fields[2].type != msgpack::type::MAP)
        return 0;

    // The same call as an INVOCATION message, read up to its arguments as
    // the connection reads it before deciding whether to decode them: it
    // must take exactly the calls the session takes, with their fields.
    msgpack::sbuffer message;
    {
        msgpack::packer<msgpack::sbuffer> packer(message);
        packer.pack_array(3 + all.via.array.size);
        packer.pack(68);
        packer.pack(7);
        packer.pack(42);
        for (std::uint32_t i = 0; i < all.via.array.size; ++i)
            packer.pack(fields[i]);
    }
    const std::string messageBytes(message.data(), message.size());
    Corvanta::WAMP::WampCallHeader header;
    const bool headerRead = Corvanta::WAMP::readCallHeader(
        messageBytes, 42, [](const std::shared_ptr<autobahn::wamp_message>&) {}, header);

    auto raw = std::make_shared<autobahn::wamp_invocation_impl>();
    raw->set_request_id(7);
    try {
        raw->set_details(fields[0]); // reads "procedure" and "receive_progress"
    } catch (const std::exception&) {
        if (headerRead)
            std::abort(); // the header takes a call the session fails
        return 0; // the session fails the message
    }
    if (!headerRead || header.invocation->uri() != raw->uri() ||
        header.invocation->progressive_results_expected() != raw->progressive_results_expected() ||
        header.argumentCount != (all.via.array.size > 1 ? fields[1].via.array.size : 0u))
        std::abort(); // the header and the session read the call differently
    std::size_t kwCount = 0;
    if (!header.kwArgumentCount(kwCount) || kwCount != (all.via.array.size > 2 ? fields[2].via.map.size : 0u))
        std::abort();
    if (all.via.array.size > 1)
        raw->set_arguments(fields[1]);
    if (all.via.array.size > 2)
        raw->set_kw_arguments(fields[2]);
    raw->set_zone(std::move(*handle.zone()));
    auto wire = std::make_shared<Wire>();
    raw->set_send_result_fn([wire](const std::shared_ptr<autobahn::wamp_message>& message) {
        std::vector<msgpack::object> parts;
        for (std::size_t i = 0; i < message->size(); ++i)
            parts.push_back(message->field(i));
        msgpack::sbuffer buffer;
        Corvanta::Common::WirePack::pack(buffer, parts);
        ++wire->messages;
        wire->bytes += buffer.size();
    });

    auto call = std::make_shared<Invocation>(raw);
    readCall(*call, reply);

    // Answers: progress, one final result (the arguments echoed as a
    // document), and a late error that must be dropped.
    call->progressExecute("op-1", 50);
    call->answerDocument(call->kwArguments());
    call->error("wamp.error.runtime_error");
    if (wire->messages < 1 || wire->messages > 2 || call->sendable())
        std::abort(); // exactly one final answer, at most one progress before it
    return 0;
}
