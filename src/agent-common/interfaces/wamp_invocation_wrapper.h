#pragma once
// The answer object of one remote call. Every handler receives one through
// vemra_wamp_invocation; all answer objects made for the same call share the
// library's invocation and with it one answered state.
//
// A call is answered once: the first final answer (result or error) goes out,
// every later one is logged and dropped. Progress results go out only while
// the call is open and only when the caller asked for them. The objects of one
// call may be used from several threads at once.
//
// Reading: details, positional and keyword arguments are MessagePack values
// that live as long as the call; converting one to the wrong type throws
// msgpack::type_error (the handler's execution answers that as a runtime
// error).

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace autobahn {
class wamp_invocation_impl;
}

namespace Corvanta::WAMP {

class Invocation {
public:
    using Raw = std::shared_ptr<autobahn::wamp_invocation_impl>;

    // Throws std::runtime_error("Expected valid wamp_invocation.") for an empty one.
    explicit Invocation(Raw invocation);
    const Raw& raw() const { return m_invocation; }

    // The full procedure URI of the call ("" when the router gave none).
    std::string procedure() const;
    // The MessagePack values as received (nil when the call had none).
    msgpack::object details() const;
    msgpack::object arguments() const;
    msgpack::object kwArguments() const;
    // 0 unless the arguments are a list / the keyword arguments a map.
    std::size_t argumentCount() const;
    std::size_t kwArgumentCount() const;
    bool progressiveResultsExpected() const;
    // True until a final answer was sent.
    bool sendable() const;

    // Members looked up by name; null when absent (or not a map).
    const msgpack::object* findDetail(const std::string& key) const;
    // True when the router disclosed the caller's role as exactly "backend"
    // (or "msp_agent" when allowed); absent or anything else is untrusted.
    bool callerTrusted(bool allowMspAgent = false) const;
    const msgpack::object* findKwArgument(const std::string& key) const;

    template <typename T>
    T argument(std::size_t index) const
    {
        const msgpack::object args = arguments();
        if (args.type != msgpack::type::ARRAY || args.via.array.size <= index)
            throw std::out_of_range("no argument at index " + std::to_string(index));
        return args.via.array.ptr[index].as<T>();
    }
    template <typename T>
    T kwArgument(const std::string& key) const
    {
        const msgpack::object* value = findKwArgument(key);
        if (!value)
            throw std::out_of_range(key + " keyword argument doesn't exist");
        return value->as<T>();
    }
    template <typename T>
    T kwArgumentOr(const std::string& key, const T& fallback) const
    {
        const msgpack::object* value = findKwArgument(key);
        return value ? value->as<T>() : fallback;
    }
    template <typename T>
    T detailOr(const std::string& key, const T& fallback) const
    {
        const msgpack::object* value = findDetail(key);
        return value ? value->as<T>() : fallback;
    }

    // Final result with positional arguments (a list of serialisable values).
    template <typename List>
    void result(const List& arguments)
    {
        msgpack::zone zone;
        sendResult(msgpack::object(arguments, zone), nullptr);
    }
    // Final result with positional and keyword arguments (a map from text).
    template <typename List, typename Map>
    void result(const List& arguments, const Map& kwArguments)
    {
        msgpack::zone zone;
        const msgpack::object kw(kwArguments, zone);
        sendResult(msgpack::object(arguments, zone), &kw);
    }
    // Progressive result; the call stays open.
    template <typename List, typename Map>
    void progress(const List& arguments, const Map& kwArguments)
    {
        msgpack::zone zone;
        sendProgress(msgpack::object(arguments, zone), msgpack::object(kwArguments, zone));
    }

    // The answer forms of the workers that answer with a status word:
    // [status] or [status, code] (an empty code is left out) ...
    void answer(const std::string& status, const std::string& code = std::string());
    // ... ["OK"] with a document (a MessagePack map) as keyword arguments ...
    void answerDocument(const msgpack::object& document);
    // ... and the progress of a long operation: ["OK"] with {"op_id",
    // "op_stage": "execute", "progress"}, or {"op_id", "op_stage": "finish"}.
    void progressExecute(const std::string& opId, std::int16_t value);
    void progressFinish(const std::string& opId);

    // WAMP errors; only the router and the handler execution send them.
    void error(const std::string& uri);
    template <typename List, typename Map>
    void error(const std::string& uri, const List& arguments, const Map& kwArguments)
    {
        msgpack::zone zone;
        const msgpack::object args(arguments, zone);
        const msgpack::object kw(kwArguments, zone);
        sendError(uri, &args, &kw);
    }

    // Held while an answer is handed to its connection. A connection that
    // frees its session takes it, so no answer is on its way into freed memory.
    static std::mutex& sendGuard();

    // Told after a result, progress or error was handed to the connection
    // (outside every lock): the connection's owner flushes it at once rather
    // than at its next heartbeat. Copies of this object share the observer.
    void setAnswerObserver(std::function<void()> observer);

private:
    void sendResult(const msgpack::object& arguments, const msgpack::object* kwArguments);
    void sendProgress(const msgpack::object& arguments, const msgpack::object& kwArguments);
    void sendError(const std::string& uri, const msgpack::object* arguments, const msgpack::object* kwArguments);

    void answered() const;

    Raw m_invocation;
    std::shared_ptr<const std::function<void()>> m_answerObserver;
};

} // namespace Corvanta::WAMP

using vemra_wamp_invocation = std::shared_ptr<Corvanta::WAMP::Invocation>;
