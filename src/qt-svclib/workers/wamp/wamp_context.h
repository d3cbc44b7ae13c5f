#pragma once
// One attempt at, and then the life of, one WAMP session with the server's
// router: a TLS 1.2 websocket (websocketpp) carrying the WAMP session
// (autobahn-cpp, MessagePack), the connect -> start -> join (wampcra) ->
// prefix registration chain, the liveness checks and the teardown.
//
// The context has no thread: everything (socket I/O, TLS set-up, the
// authentication challenge, the chain's next step, delivered calls) happens
// inside poll(), which its owner calls under its own lock. A context is never
// reused: any failure is answered by building a new one.
//
// This header stays free of the WAMP and websocket libraries.

#include "qt-svclib/workers/wamp/wamp_session_inputs.h"

#include <msgpack/object_fwd_decl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace autobahn {
class wamp_invocation_impl;
class wamp_message;
}

namespace Corvanta::Common {
class StopWatch;
}

namespace Corvanta::WAMP {

// Waits of the liveness checks and the teardown; tests shorten them.
struct WampTiming {
    int aliveTimeoutSec = 180;      // router silence before the agent pings; age of a failure that forces a rebuild
    int pongWaitMs = 10000;         // how long the agent's ping waits for the pong
    int pingPollMs = 10;            // poll interval while waiting for the pong
    int failureSeriesGraceSec = 300; // after this long in a failure series, failed contexts are kept until alive-timeout old
    int teardownWaitSec = 60;       // how long a teardown waits for calls still running
};

// Calls of one connection that are executing. Shared by the context and the
// executions it accepted, so that a finishing call needs no lock of the
// context's owner and a teardown can wait for the calls without holding one.
class WampInvocationTracker {
public:
    struct Counts {
        int total = 0;
        int key = 0;
    };
    Counts add(const std::string& key);
    Counts remove(const std::string& key);
    int active() const;
    // Waits up to limit for no call to be running; true when none is.
    bool waitIdle(std::chrono::milliseconds limit);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_active = 0;
    std::map<std::string, int> m_counts;
};

// Receives every call under the registered prefix: the procedure URI, the
// authid of the connection that delivered it, and the library's invocation.
using WampCallRouter =
    std::function<void(const std::string& procedure, const std::string& authId,
                       const std::shared_ptr<autobahn::wamp_invocation_impl>& invocation)>;

// A call as far as it is read before its arguments are decoded: the
// library's invocation holding the request id and the details (no
// arguments), how many positional arguments follow, and the keyword
// arguments' count (read on demand: it walks over the arguments; false when
// the message's keyword arguments are not a map). The count refers to the
// message's bytes: it may be asked only while the screen runs.
struct WampCallHeader {
    std::shared_ptr<autobahn::wamp_invocation_impl> invocation;
    std::size_t argumentCount = 0;
    std::function<bool(std::size_t& count)> kwArgumentCount;
    // The length of a procedure past its bound (the invocation's details
    // hold an excerpt of it; such a call is never routed); 0 otherwise.
    std::size_t procedureCut = 0;
};

// The header of `message` when it is one INVOCATION of `registration`
// whose leading fields the library takes; its answers go to `send`. False
// for anything else: such a message is the library's to read (and refuse).
// The header's keyword count refers to `message`.
bool readCallHeader(const std::string& message, std::uint64_t registration,
                    std::function<void(const std::shared_ptr<autobahn::wamp_message>&)> send,
                    WampCallHeader& header);

// Asked about every call of the registered prefix before its arguments are
// decoded, with the same procedure and authid the router is given; true
// when it answered the call (nothing of it is decoded further), false to
// have it decoded and routed.
using WampCallScreen =
    std::function<bool(const std::string& procedure, const std::string& authId, const WampCallHeader& header)>;

// Bad-authid failures tolerated before the agent restarts; shared by the
// successive contexts of one worker, refilled by a successful registration.
struct WampBadAuthBudget {
    std::atomic<int> remaining{3};
    // Ends the application's event loop with this exit code.
    std::function<void(int)> exitApplication;
};

class WampContext {
public:
    WampContext(const std::string& nodeUid, const std::string& url, const std::string& sessionKey,
                const std::string& realm, const std::string& authId, std::uint64_t aliveTimeoutSec, bool debug,
                WampTiming timing, WampConnectionOptions options, WampCallRouter router,
                std::shared_ptr<WampBadAuthBudget> badAuthBudget);
    // The teardown: leaves the realm, waits for running calls (up to the
    // teardown limit) and releases the connection.
    ~WampContext();
    WampContext(const WampContext&) = delete;
    WampContext& operator=(const WampContext&) = delete;

    // Given before init(): the judge of each call before its arguments are
    // decoded.
    void setCallScreen(WampCallScreen screen);

    // Sets up the client and starts connecting; false only while another init
    // of the same context runs.
    bool init();
    // Runs every ready handler without blocking, then advances the connection
    // chain; returns how many ran (0: nothing was waiting). An I/O error is
    // thrown to the caller.
    std::size_t poll();
    // The connection's socket while it is open, else -1: the owner watches it
    // to poll as soon as the router sends something.
    int socketDescriptor() const;
    // True while the connect -> join -> register chain waits for an answer
    // and no failure has been recorded.
    bool connecting() const;
    // The liveness decision; reconnectStart is the owner's failure-series watch.
    bool isExpired(const Common::StopWatch& reconnectStart);
    // The agent's own websocket ping; false when there is no usable connection.
    bool pingRouter();
    void setFailedToConnectTime(const std::string& reason);
    // An I/O error escaped a poll: the connection is expired at once.
    void markBroken(const std::string& reason);

    // The authid the router assigned ("" before the welcome).
    std::string authId() const;
    bool registered() const;
    std::shared_ptr<WampInvocationTracker> invocations() const { return m_invocations; }
    // Publishes one positional argument to the full topic; false when there
    // is no session to publish on.
    bool publish(const std::string& fullTopic, const msgpack::object& argument);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::shared_ptr<WampInvocationTracker> m_invocations;
};

// The CA bundle the agent trusts: "curl-ca-bundle.crt" next to the program,
// else "corvanta-curl-ca-bundle.crt" next to it, else that file in the
// program-files folder.
std::string caBundlePath();
// Proxy address for a proxy host and port: the host itself when it contains
// ":", otherwise "http://<host>:<port>".
std::string wampProxyAddress(const std::string& host, std::uint16_t port);

} // namespace Corvanta::WAMP
