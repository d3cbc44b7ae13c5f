#pragma once
// The WAMP worker: owns the agent's one WAMP session with the server, drives
// its I/O from the heartbeat (the transport has no thread of its own), decides
// when the connection is dead and rebuilds it with a randomised back-off,
// applies server changes and takes part in the shut-down handshake. It also
// keeps the registry of remote procedures and routes every call to the
// handlers registered under its key.
//
// Between heartbeats the worker's thread also polls early, and only then:
// when the connection's socket has something to read, when a handler handed
// an answer to the connection, and, with short growing pauses, while the
// connection is being set up. An idle connection costs one poll per heartbeat.
//
// Locks: m_mutex guards the connection (polls, expiry, publishing, accepting
// a call for execution); m_handlersMutex guards the registry. Tearing a
// connection down, the back-off wait and building the next connection happen
// on the worker's thread without m_mutex, so finishing calls and publishers
// never wait for them. Only the worker's thread rebuilds a connection; other
// threads that find it expired leave that to the next heartbeat.

#include "agent-common/interfaces/i_wamp_registrator.h"
#include "agent-common/once_per_episode.h"
#include "agent-common/stopwatch.h"
#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/wamp/i_access_authorizer.h"
#include "qt-svclib/workers/wamp/wamp_context.h"
#include "qt-svclib/workers/wamp/wamp_handler_registry.h"
#include "qt-svclib/workers/wamp/wamp_session_inputs.h"

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include <cstddef>
#include <cstdint>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Corvanta::WAMP {

struct WampWorkerTiming {
    WampTiming connection;
    int healthyResetSec = 300;   // a connection this long healthy ends a failure series
    int shutdownPollMs = 100;    // the shut-down handshake's polling interval
    int shutdownLimitSec = 5;    // each of its two limits
};

} // namespace Corvanta::WAMP

class QSocketNotifier;

class WampWorkerNG : public BaseWorker, public Corvanta::Common::Interfaces::IWampRegistrator {
    Q_OBJECT

public:
    using Handler = Corvanta::Common::Interfaces::WampHandler;

    // Log identity "WMPWNG". The daemon creates it with the interval 15000 ms,
    // no watchdog and no parent, then sets the heartbeat to 500 ms.
    WampWorkerNG(ManagerPtr manager, WatchdogPtr watchdog, int heartBeatInterval, QObject* parent = nullptr);
    ~WampWorkerNG() override;

public slots:
    // Drops the connection, then stops like every worker.
    void stop() override;

public:

    // ---- inputs (set before the first heartbeat) ----
    // By default the session values come from the settings store and the
    // server questions go to the HTTP worker of the manager.
    void setSessionStore(std::shared_ptr<Corvanta::WAMP::IWampSessionStore> store);
    void setAccessAuthorizer(std::shared_ptr<Corvanta::WAMP::IAccessAuthorizer> authorizer);
    void setServerInfoSource(std::shared_ptr<Corvanta::WAMP::IServerInfoSource> source);
    void setConnectionOptions(Corvanta::WAMP::WampConnectionOptions options);
    void setTiming(const Corvanta::WAMP::WampWorkerTiming& timing);
    // What ends the agent after too many bad-authid refusals (default: the
    // application's event loop ends with the code).
    void setExitApplication(std::function<void(int)> exit);

    // ---- registration (any thread) ----
    // Runs handler in owner's thread for every call of key.
    void registerWorkerHandler(const std::string& key, QObject* owner, Handler handler);
    void registerWorkerHandler(const QString& key, QObject* owner, Handler handler);
    void registerWorkerHandler(const char* key, QObject* owner, Handler handler);
    // Runs handler on the process-wide thread pool.
    void registerQtAsyncHandler(const char* key, Handler handler);
    // Runs handler on a new detached thread per call.
    void registerAsyncHandler(const char* key, Handler handler) override;

    // ---- caller checks (the calling handler's thread) ----
    // Trusted only when the router disclosed the role exactly "backend"; an
    // absent or empty role is not trusted.
    bool isTrustedOrigin(vemra_wamp_invocation invocation) override;
    // ... or exactly "msp_agent".
    bool isTrustedOriginOrMspAgent(vemra_wamp_invocation invocation) override;
    bool checkInvocationAuthorization(vemra_wamp_invocation invocation) override;
    // Completes request with the caller's identity and the call, asks the
    // server's access endpoint and returns its "allow" (a JSON true only).
    bool checkInvocationAuthorization(vemra_wamp_invocation invocation, const nlohmann::json& request);
    // The application user behind the call: the fourth "."-separated part of
    // "caller_authid", else the keyword argument "app_user_id", else "".
    static std::string callerAppUserId(const vemra_wamp_invocation& invocation);

    // ---- publishing (any thread) ----
    void publish(const char* topic, const nlohmann::json& payload) override;
    template <typename T>
    void publish(const std::string& topic, const T& value)
    {
        msgpack::zone zone;
        publishValue(topic, msgpack::object(value, zone));
    }

    // ---- payload dumps (set at start-up) ----
    static void setPayloadDumps(bool on);
    static void setPayloadDumpFolder(const std::string& logDirectory);

    // ---- lifecycle ----
    // One heartbeat's work (after the readiness check): connection processing
    // while enabled, then a pending server change. Runs on the worker's thread.
    void processHeartbeat();
    // Tears the connection down (the worker's own part of stopping).
    void stopConnection();
    // False when there is no connection or it has expired.
    bool isConnected();
    // Asks for a server change, carried out by the next heartbeat.
    void requestServerChange(std::function<void()> onChanged, bool force);
    // The agent's shut-down handshake, run on the main thread before the
    // workers stop: returns once the heartbeat dropped the connection or the
    // limits passed, and empties the registry.
    static void shutdown(WampWorkerNG& worker);
    // Forgets an earlier shut-down request (a process that runs a new worker).
    static void clearShutdownRequest();

    // Asks the worker's thread to poll the connection soon (any thread); one
    // request waits at a time.
    void requestPoll();
    // Polls made on the worker's thread so far: by the heartbeat, and early.
    struct PollCounts {
        std::uint64_t heartbeat = 0;
        std::uint64_t early = 0;
    };
    PollCounts pollCounts() const { return {m_heartbeatPolls.load(), m_earlyPolls.load()}; }

    bool isEnabled() const { return m_enabled.load(); }
    int reconnectDelay() const { return m_reconnectDelay.load(); }

    // ---- routing (the connection's poll and the handlers' threads) ----
    void wampInvocationRouter(const std::string& procedure, const std::string& authId,
                              const Corvanta::WAMP::Invocation::Raw& invocation);
    // A call judged before its arguments are decoded, from its procedure and
    // details: one outside this node's prefix, or of a procedure without a
    // handler, is answered here exactly as the router answers it, and true
    // is returned. A configuration push (its kinds are its arguments) and,
    // while payload dumps are on (a dump shows the arguments), every call
    // is left to the router.
    bool screenCall(const std::string& procedure, const std::string& authId,
                    const Corvanta::WAMP::WampCallHeader& header);

protected slots:
    // The heartbeat: the readiness check, then processHeartbeat.
    void timerEvent(QTimerEvent* event) override;

private:
    struct CallState;
    class WakeLink;
    enum class Wake { Traffic, Answer, SetUp };

    void connectionProcessing();
    void reinitialize(std::unique_ptr<Corvanta::WAMP::WampContext> old);
    void deleteContext(std::unique_ptr<Corvanta::WAMP::WampContext> context);
    void waitBeforeReconnect();
    std::unique_ptr<Corvanta::WAMP::WampContext> createContext();
    // Caller holds m_mutex. Polls and asks for expiry; never rebuilds.
    bool checkContextExpired();
    // Handlers run by the poll (0 also when it failed).
    std::size_t guardedPoll(Corvanta::WAMP::WampContext& context);
    // An early poll on the worker's thread.
    void pollNow(Wake reason);
    // Worker's thread, m_mutex held: follows the connection's socket with the
    // read notifier (re-armed by a heartbeat) and keeps polling while the
    // connection is being set up; ran is what the poll just ran.
    void watchConnection(std::size_t ran, bool heartbeat);
    // Worker's thread: stops watching before a connection is torn down.
    void unwatchConnection();
    bool contextExpired(Corvanta::WAMP::WampContext& context);
    bool onWorkerThread() const;
    bool getChangeServerInfo(nlohmann::json& out);
    void forceReinit();

    // The router's answers to a call it refuses, shared with screenCall.
    void refuseForeignCall(const std::string& procedure, const std::string& authId,
                           const Corvanta::WAMP::Invocation::Raw& raw);
    void logRoutedCall(const std::string& procedure, const std::string& authId, const std::string& suffix,
                       std::size_t argumentCount, std::size_t kwArgumentCount, bool progressive);
    void refuseUnhandledCall(const std::string& procedure, const std::string& authId, const std::string& suffix,
                             const Corvanta::WAMP::Invocation::Raw& raw);

    // Whether a line that callers can make the agent repeat (a call of a
    // procedure that does not exist, over and over) is written now: once per
    // episode of the caller, the repeats counted (m_repeatLines).
    bool lineOnce(const char* line, const std::string& source);

    void registerEntry(const std::string& key, Corvanta::WAMP::WampHandlerEntry entry, const char* logPattern);
    void execute(const std::string& key, const Handler& handler, const Corvanta::WAMP::Invocation::Raw& invocation,
                 const std::shared_ptr<CallState>& call);
    std::shared_ptr<Corvanta::WAMP::WampInvocationTracker> addInvocation(const std::string& key);
    void removeInvocation(const std::shared_ptr<Corvanta::WAMP::WampInvocationTracker>& tracker,
                          const std::string& key);
    bool roleTrusted(const vemra_wamp_invocation& invocation, bool allowMspAgent);
    void publishValue(const std::string& topic, const msgpack::object& value);
    void clearHandlers();

    Corvanta::Common::OncePerEpisode m_repeatLines;
    Corvanta::WAMP::WampHandlerRegistry m_handlers;
    std::mutex m_handlersMutex;

    std::mutex m_mutex;
    std::unique_ptr<Corvanta::WAMP::WampContext> m_context;
    std::atomic<int> m_reconnectDelay{0};
    std::atomic<bool> m_enabled{true};
    Corvanta::Common::StopWatch m_lastReconnect;
    Corvanta::Common::StopWatch m_reconnectStart;
    std::int64_t m_lastPoll = 0;
    std::int64_t m_maxPollInterval = 40;
    std::atomic<bool> m_changeServer{false};
    std::atomic<bool> m_forceChangeServer{false};
    std::function<void()> m_changeServerCallback;
    std::mutex m_changeServerMutex;

    std::shared_ptr<Corvanta::WAMP::IWampSessionStore> m_sessionStore;
    std::shared_ptr<Corvanta::WAMP::IAccessAuthorizer> m_accessAuthorizer;
    std::shared_ptr<Corvanta::WAMP::IServerInfoSource> m_serverInfoSource;
    Corvanta::WAMP::WampConnectionOptions m_connectionOptions;
    Corvanta::WAMP::WampWorkerTiming m_timing;
    std::shared_ptr<Corvanta::WAMP::WampBadAuthBudget> m_badAuthBudget;
    std::atomic<std::thread::id> m_heartbeatThread{};

    // Early polls. The notifier and the set-up timer live on the worker's thread.
    std::shared_ptr<WakeLink> m_wakeLink;
    QSocketNotifier* m_readNotifier = nullptr;
    int m_watchedSocket = -1;
    std::atomic<bool> m_wakePending{false};
    int m_emptyTrafficWakes = 0; // readable socket, nothing ran: wakes in a row
    bool m_setUpPollArmed = false;
    int m_setUpPauseMs = 1;
    std::atomic<std::uint64_t> m_heartbeatPolls{0};
    std::atomic<std::uint64_t> m_earlyPolls{0};
    // Running from the loss of a joined session until a rejoin is reported.
    Corvanta::Common::StopWatch m_lastDisconnect;

    static std::atomic<bool> s_shutdownRequested;
    static std::atomic<bool> s_shutdownProcessing;
};
