// The WAMP library configures Boost.Thread: its headers come first.
#include <autobahn/wamp_invocation.hpp>

#include "agent-common/json_document.h"

// Before any QObject header, which defines "emit" as a keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include "agent-common/common_error.h"
#include "agent-common/monitoring/distress_capture.h"
#include "base/clock.h"
#include "logging/vr_log.h"
#include "qt-svclib/workers/wamp/wamp_call_outline.h"
#include "qt-svclib/workers/wamp/wamp_call_reading.h"
#include "qt-svclib/workers/wamp/wamp_net_link.h"
#include "qt-svclib/workers/wamp/wamp_payload_dump.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <vector>

using Corvanta::WAMP::Invocation;
using Corvanta::WAMP::WampContext;
using Corvanta::WAMP::WampHandlerEntry;
using Corvanta::WAMP::WampInvocationTracker;

std::atomic<bool> WampWorkerNG::s_shutdownRequested{false};
std::atomic<bool> WampWorkerNG::s_shutdownProcessing{false};

namespace {

const char* const kNoSuchProcedure = "wamp.error.no_such_procedure";
const char* const kNoSuchProcedureCode = "WAMP_ERROR_NO_SUCH_PROCEDURE";

// A readable socket whose poll ran nothing is looked at again this many
// times, this far apart, before it waits for the heartbeat.
constexpr int kEmptyTrafficRetries = 5;
constexpr int kEmptyTrafficRetryMs = 20;

// Longest pause between the early polls of a connection being set up: the
// set-up's answers come from the network and from helper threads of the WAMP
// library, which no socket notifier sees.
constexpr int kSetUpPauseMaxMs = 100;

// Whether reading the socket would not block right now (data, end of stream
// or an error).
bool socketReadable(int socket)
{
    if (socket < 0)
        return false;
    pollfd entry{};
    entry.fd = socket;
    entry.events = POLLIN;
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// One engine for the whole process, seeded once: back-off waits of agents
// that lost the server at the same moment must not line up.
int randomBelow4()
{
    static std::mutex mutex;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return std::uniform_int_distribution<int>(0, 3)(engine);
}

// The part of an unhandled key a distress code keeps: a real key is a few
// dozen characters; a longer one is the caller's text, and its code names
// the start of it (one code, rate-limited as one, for every key that shares
// that start).
constexpr std::size_t kCodeQualifierBytes = 128;

// WAMP_ERROR_NO_SUCH_PROCEDURE/_RMM_OS_FILESYSTEM_DIRLIST for ".rmm.os.filesystem.dirlist".
std::string unhandledCode(const std::string& key)
{
    if (key.empty())
        return kNoSuchProcedureCode;
    std::string qualifier = key.substr(0, kCodeQualifierBytes);
    if (!qualifier.empty() && qualifier.front() == ':')
        qualifier.erase(0, 1);
    for (char& c : qualifier)
        c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::string(kNoSuchProcedureCode) + "/" + qualifier;
}

void dumpInvocation(const Invocation::Raw& raw, const std::string& key, const std::string& message)
{
    if (!raw || !Corvanta::WAMP::PayloadDump::enabled())
        return;
    try {
        Corvanta::WAMP::PayloadDump::write(Invocation(raw), key, message);
    } catch (...) {
        VRLOG_ERROR("Failed to capture payload dump");
    }
}

} // namespace

// Handlers of one call that have not finished yet, over all its keys: the
// last one to finish decides whether the call went unanswered.
struct WampWorkerNG::CallState {
    std::atomic<int> pending{0};
};

// Lets answer objects ask for an early poll from any thread, also once the
// worker is gone (then nothing happens).
class WampWorkerNG::WakeLink {
public:
    explicit WakeLink(WampWorkerNG* worker) : m_worker(worker) {}
    void request()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_worker)
            m_worker->requestPoll();
    }
    void detach()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_worker = nullptr;
    }

private:
    std::mutex m_mutex;
    WampWorkerNG* m_worker;
};

WampWorkerNG::WampWorkerNG(ManagerPtr manager, WatchdogPtr watchdog, int heartBeatInterval, QObject* parent)
    : BaseWorker(QStringLiteral("WMPWNG"), std::move(manager), parent, heartBeatInterval, std::move(watchdog)),
      m_badAuthBudget(std::make_shared<Corvanta::WAMP::WampBadAuthBudget>()),
      m_wakeLink(std::make_shared<WakeLink>(this))
{
    startWatchdog();
    m_enabled = !s_shutdownRequested.load();
    m_sessionStore = std::make_shared<Corvanta::WAMP::SettingsWampSessionStore>();
    // Server questions go through the HTTP worker unless replaced.
    auto link = std::make_shared<Corvanta::WAMP::WampNetLink>(workerManager());
    m_accessAuthorizer = link;
    m_serverInfoSource = link;
    m_lastReconnect.stop();
    m_reconnectStart.stop();
    m_lastDisconnect.stop();
    m_badAuthBudget->exitApplication = [](int code) {
        if (QCoreApplication::instance())
            QCoreApplication::exit(code);
    };
    registerWorkerHandler(".enable_debug", this, [this](vemra_wamp_invocation invocation) {
        // Turning on debug logging widens what the log shows: trusted callers only.
        if (!isTrustedOrigin(invocation)) {
            VRLOG_WARN("Failed Authorization for enable_debug");
            invocation->result(std::vector<std::string>{"ERROR", "not_authorized"});
            return;
        }
        AgentLogger::instance().setVerbose(true);
        invocation->result(std::vector<std::string>{"OK"});
    });
}

WampWorkerNG::~WampWorkerNG()
{
    m_wakeLink->detach();
    std::unique_ptr<WampContext> context;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unwatchConnection();
        context = std::move(m_context);
    }
    context.reset();
}

// ---- inputs ----------------------------------------------------------------------

void WampWorkerNG::setSessionStore(std::shared_ptr<Corvanta::WAMP::IWampSessionStore> store)
{
    m_sessionStore = std::move(store);
}

void WampWorkerNG::setAccessAuthorizer(std::shared_ptr<Corvanta::WAMP::IAccessAuthorizer> authorizer)
{
    m_accessAuthorizer = std::move(authorizer);
}

void WampWorkerNG::setServerInfoSource(std::shared_ptr<Corvanta::WAMP::IServerInfoSource> source)
{
    m_serverInfoSource = std::move(source);
}

void WampWorkerNG::setConnectionOptions(Corvanta::WAMP::WampConnectionOptions options)
{
    m_connectionOptions = std::move(options);
}

void WampWorkerNG::setTiming(const Corvanta::WAMP::WampWorkerTiming& timing)
{
    m_timing = timing;
}

void WampWorkerNG::setExitApplication(std::function<void(int)> exit)
{
    m_badAuthBudget->exitApplication = std::move(exit);
}

// ---- registration ----------------------------------------------------------------

void WampWorkerNG::registerEntry(const std::string& key, WampHandlerEntry entry, const char* logPattern)
{
    std::lock_guard<std::mutex> lock(m_handlersMutex);
    const int count = m_handlers.add(key, std::move(entry));
    VRLOG_INFO(logPattern, key, count);
}

void WampWorkerNG::registerWorkerHandler(const std::string& key, QObject* owner, Handler handler)
{
    WampHandlerEntry entry;
    entry.handler = std::move(handler);
    entry.owner = owner;
    entry.hasOwner = owner != nullptr;
    registerEntry(key, std::move(entry), "Registered WAMP handler run on behalf worker: prefix <{}>, handler count=<{}>");
}

void WampWorkerNG::registerWorkerHandler(const QString& key, QObject* owner, Handler handler)
{
    registerWorkerHandler(key.toStdString(), owner, std::move(handler));
}

void WampWorkerNG::registerWorkerHandler(const char* key, QObject* owner, Handler handler)
{
    registerWorkerHandler(std::string(key ? key : ""), owner, std::move(handler));
}

void WampWorkerNG::registerQtAsyncHandler(const char* key, Handler handler)
{
    WampHandlerEntry entry;
    entry.handler = std::move(handler);
    entry.useThreadPool = true;
    registerEntry(key ? key : "", std::move(entry), "Registered Qt async WAMP handler: prefix <{}>, handler count=<{}>");
}

void WampWorkerNG::registerAsyncHandler(const char* key, Handler handler)
{
    WampHandlerEntry entry;
    entry.handler = std::move(handler);
    registerEntry(key ? key : "", std::move(entry), "Registered async WAMP handler: prefix={}, handler count=<{}>");
}

void WampWorkerNG::clearHandlers()
{
    std::lock_guard<std::mutex> lock(m_handlersMutex);
    m_handlers.clear();
}

// ---- heartbeat and connection lifecycle ------------------------------------------

bool WampWorkerNG::lineOnce(const char* line, const std::string& source)
{
    std::vector<Corvanta::Common::OncePerEpisode::Ended> ended;
    const bool now = m_repeatLines.admit(line, source, Corvanta::Common::Clock::instance().steadyNow(), ended);
    for (const auto& e : ended)
        VRLOG_WARN("{}", e.text());
    return now;
}

void WampWorkerNG::timerEvent(QTimerEvent*)
{
    for (const auto& e : m_repeatLines.sweep(Corvanta::Common::Clock::instance().steadyNow()))
        VRLOG_WARN("{}", e.text());
    if (!check())
        return;
    processHeartbeat();
}

void WampWorkerNG::stop()
{
    for (const auto& e : m_repeatLines.endAll())
        VRLOG_WARN("{}", e.text());
    stopConnection();
    BaseWorker::stop();
}

bool WampWorkerNG::onWorkerThread() const
{
    return m_heartbeatThread.load() == std::this_thread::get_id();
}

void WampWorkerNG::processHeartbeat()
{
    m_heartbeatThread = std::this_thread::get_id();
    if (m_enabled)
        connectionProcessing();
    if (m_changeServer.exchange(false)) {
        VRLOG_INFO("change_server detected");
        forceReinit();
    }
}

std::size_t WampWorkerNG::guardedPoll(WampContext& context)
{
    try {
        return context.poll();
    } catch (const std::exception& e) {
        context.markBroken(e.what());
    } catch (...) {
        context.markBroken("unknown error");
    }
    return 0;
}

void WampWorkerNG::requestPoll()
{
    if (m_wakePending.exchange(true))
        return;
    QMetaObject::invokeMethod(this, [this] { pollNow(Wake::Answer); }, Qt::QueuedConnection);
}

void WampWorkerNG::pollNow(Wake reason)
{
    if (reason == Wake::Answer)
        m_wakePending = false; // answers handed over from now on ask again
    if (!m_enabled)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_context)
        return;
    ++m_earlyPolls;
    const std::size_t ran = guardedPoll(*m_context);
    if (ran > 0 || reason != Wake::Traffic)
        m_emptyTrafficWakes = 0;
    if (reason == Wake::Traffic && ran == 0 && m_readNotifier && socketReadable(m_watchedSocket)) {
        // Readable, yet nothing ran. Part of a message may have arrived (the
        // rest completes it a moment later), so look again shortly a few
        // times; when nothing ever wants the data (the router closed the
        // stream), no more wakes until the heartbeat has looked at it.
        m_readNotifier->setEnabled(false);
        if (++m_emptyTrafficWakes <= kEmptyTrafficRetries) {
            QPointer<QSocketNotifier> notifier = m_readNotifier;
            QTimer::singleShot(kEmptyTrafficRetryMs, this, [notifier] {
                if (notifier)
                    notifier->setEnabled(true);
            });
        }
    }
    watchConnection(ran, false);
}

void WampWorkerNG::watchConnection(std::size_t ran, bool heartbeat)
{
    // Notifier and timer belong to the thread the worker lives in.
    if (thread() != QThread::currentThread())
        return;
    const int socket = m_context ? m_context->socketDescriptor() : -1;
    if (socket != m_watchedSocket)
        unwatchConnection();
    if (socket >= 0 && !m_readNotifier) {
        m_readNotifier = new QSocketNotifier(socket, QSocketNotifier::Read, this);
        m_watchedSocket = socket;
        connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { pollNow(Wake::Traffic); });
    } else if (heartbeat && m_readNotifier && !m_readNotifier->isEnabled()) {
        m_readNotifier->setEnabled(true);
    }

    if (!m_context || !m_context->connecting())
        return;
    m_setUpPauseMs = ran > 0 ? 1 : std::min(std::max(m_setUpPauseMs * 2, 1), kSetUpPauseMaxMs);
    if (m_setUpPollArmed)
        return;
    m_setUpPollArmed = true;
    QTimer::singleShot(m_setUpPauseMs, this, [this] {
        m_setUpPollArmed = false;
        pollNow(Wake::SetUp);
    });
}

void WampWorkerNG::unwatchConnection()
{
    if (m_readNotifier) {
        if (m_readNotifier->thread() == QThread::currentThread())
            delete m_readNotifier;
        else
            m_readNotifier->deleteLater();
    }
    m_readNotifier = nullptr;
    m_watchedSocket = -1;
}

bool WampWorkerNG::contextExpired(WampContext& context)
{
    try {
        return context.isExpired(m_reconnectStart);
    } catch (const std::exception& e) {
        context.markBroken(e.what());
    } catch (...) {
        context.markBroken("unknown error");
    }
    return true;
}

void WampWorkerNG::connectionProcessing()
{
    notifyWatchdog();
    if (s_shutdownRequested) {
        s_shutdownProcessing = true;
        VRLOG_INFO("Wamp worker processing agent shutdown request.");
        endWatchdog();
        m_enabled = false;
        std::unique_ptr<WampContext> context;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            unwatchConnection();
            context = std::move(m_context);
        }
        deleteContext(std::move(context));
        return;
    }

    std::unique_ptr<WampContext> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_context) {
            const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Corvanta::Common::Clock::instance().steadyNow().time_since_epoch())
                                         .count();
            const std::int64_t interval = now - m_lastPoll;
            m_lastPoll = now;
            if (interval > m_maxPollInterval) {
                VRLOG_DEBUG("Polling max interval of {} ms exceeded {} ms.", m_maxPollInterval, interval);
                m_maxPollInterval = interval;
            }
            ++m_heartbeatPolls;
            const std::size_t ran = guardedPoll(*m_context);
            if (!contextExpired(*m_context)) {
                if (m_reconnectDelay > 0 &&
                    m_lastReconnect.hasElapsedSeconds(static_cast<std::uint64_t>(m_timing.healthyResetSec))) {
                    m_reconnectDelay = 0;
                    // A reconnection is a joined session lost and a new one
                    // joined: not the first join, not a failed attempt kept.
                    if (!m_lastDisconnect.isStopped() && m_context->registered()) {
                        VRLOG_INFO("Wamp reconnected successfully, last disconnect {}secs ago.",
                                   m_lastDisconnect.elapsedSeconds());
                        m_lastDisconnect.stop();
                    }
                    m_lastReconnect.stop();
                    m_reconnectStart.stop();
                }
                watchConnection(ran, true);
                return;
            }
            if (m_context->registered())
                m_lastDisconnect.restart();
            unwatchConnection();
            expired = std::move(m_context);
        }
    }
    reinitialize(std::move(expired));
    m_lastPoll = std::chrono::duration_cast<std::chrono::milliseconds>(
                     Corvanta::Common::Clock::instance().steadyNow().time_since_epoch())
                     .count();
    std::lock_guard<std::mutex> lock(m_mutex);
    watchConnection(0, true);
}

void WampWorkerNG::reinitialize(std::unique_ptr<WampContext> old)
{
    VRLOG_INFO("Reinitialize wamp context");
    m_setUpPauseMs = 0; // a new connection starts with the shortest pauses
    deleteContext(std::move(old));
    waitBeforeReconnect();
    std::unique_ptr<WampContext> fresh = createContext();
    if (fresh) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_context = std::move(fresh);
    }
}

void WampWorkerNG::deleteContext(std::unique_ptr<WampContext> context)
{
    VRLOG_INFO("WAMP context not alive, deleting context - detected Expiration!");
    context.reset(); // the teardown; runs without m_mutex so that finishing calls are not blocked
    VRLOG_INFO("existing WAMP context deleted");
}

void WampWorkerNG::waitBeforeReconnect()
{
    const int delay = m_reconnectDelay.load();
    if (delay != 0) {
        const int wait = randomBelow4() + delay;
        VRLOG_INFO("Waiting {} seconds before reconnecting wamp... value between {}s and {}s", wait, delay, delay + 3);
        if (wait > 0)
            Corvanta::Common::Clock::instance().sleepFor(std::chrono::seconds(wait));
        if (delay < 14)
            m_reconnectDelay = delay + 3;
    } else {
        VRLOG_INFO("First wamp failure, reconnecting wamp immediately.");
        m_reconnectDelay = 1;
        m_reconnectStart.restart();
        VRLOG_ERROR("Setting reconnect start time: {} (System Time).", m_reconnectStart.startTimeString(false));
    }
    m_lastReconnect.restart();
}

std::unique_ptr<WampContext> WampWorkerNG::createContext()
{
    VRLOG_INFO("Create WAMP context");
    Corvanta::WAMP::WampSessionInputs in;
    if (m_sessionStore)
        in = m_sessionStore->load();
    if (in.nodeUid.empty() || in.url.empty() || in.realm.empty() || in.authId.empty() || in.sessionKey.empty())
        VRLOG_WARN("Error on load WAMP connection params");

    auto context = std::make_unique<WampContext>(
        in.nodeUid, in.url, in.sessionKey, in.realm, in.authId,
        static_cast<std::uint64_t>(m_timing.connection.aliveTimeoutSec), false, m_timing.connection,
        m_connectionOptions,
        [this](const std::string& procedure, const std::string& authId, const Invocation::Raw& invocation) {
            wampInvocationRouter(procedure, authId, invocation);
        },
        m_badAuthBudget);
    context->setCallScreen(
        [this](const std::string& procedure, const std::string& authId, const Corvanta::WAMP::WampCallHeader& header) {
            return screenCall(procedure, authId, header);
        });
    VRLOG_INFO("New WAMP context created. Alive timeout {}", m_timing.connection.aliveTimeoutSec);
    const bool ok = context->init();
    VRLOG_INFO("WAMP init status={}", ok);
    if (!ok)
        return nullptr;
    return context;
}

bool WampWorkerNG::checkContextExpired()
{
    if (!m_context)
        return true;
    guardedPoll(*m_context);
    // An expired connection is rebuilt by the worker's own heartbeat only.
    return contextExpired(*m_context);
}

bool WampWorkerNG::isConnected()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !checkContextExpired();
}

void WampWorkerNG::stopConnection()
{
    std::unique_ptr<WampContext> context;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unwatchConnection();
        context = std::move(m_context);
    }
    context.reset();
}

void WampWorkerNG::requestServerChange(std::function<void()> onChanged, bool force)
{
    {
        std::lock_guard<std::mutex> lock(m_changeServerMutex);
        m_changeServerCallback = std::move(onChanged);
    }
    m_forceChangeServer = force;
    m_changeServer = true; // last: the heartbeat acts on it
}

bool WampWorkerNG::getChangeServerInfo(nlohmann::json& out)
{
    if (!m_serverInfoSource)
        return false;
    std::string body;
    if (!m_serverInfoSource->fetchServerInfo(body)) {
        VRLOG_ERROR("ERROR GETSERVERINFO CONFIG LAMBDA");
        return false;
    }
    VRLOG_DEBUG("OK! GETSERVERINFO CONFIG LAMBDA");
    const nlohmann::json doc = Corvanta::Common::readJson(body, "server information");
    if (doc.is_discarded() || !doc.is_object() || doc.empty()) {
        VRLOG_ERROR("Failed to process GETSERVERINFO config. Config document is empty");
        return false;
    }
    out = doc;
    return true;
}

void WampWorkerNG::forceReinit()
{
    nlohmann::json info = nlohmann::json::object();
    getChangeServerInfo(info);

    std::string oldUrl;
    std::string newUrl;
    std::string newRealm;
    if (info.empty()) {
        VRLOG_ERROR("Server Info is missing from response. Skipping forceReinit!");
    } else if (info.contains("connect") && info["connect"].is_object()) {
        const nlohmann::json& connect = info["connect"];
        if (connect.contains("url") && connect["url"].is_string()) {
            if (m_sessionStore)
                oldUrl = m_sessionStore->load().url;
            newUrl = connect["url"].get<std::string>();
        } else {
            VRLOG_ERROR("Wamp URL is missing from response. Skipping forceReinit!");
        }
        if (connect.contains("realm") && connect["realm"].is_string())
            newRealm = connect["realm"].get<std::string>();
        else
            VRLOG_ERROR("Realm is missing from response. Skipping forceReinit!");
    } else {
        VRLOG_ERROR("Connect is missing from response. Skipping forceReinit!");
    }

    if (newUrl.empty() || newRealm.empty() || (!m_forceChangeServer && newUrl == oldUrl)) {
        VRLOG_ERROR("Not proceeding with forceReinit. [{}] [{}] [{}]", oldUrl, newUrl, newRealm);
        return;
    }
    if (m_sessionStore)
        m_sessionStore->storeConnect(newUrl, newRealm);

    std::unique_ptr<WampContext> old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unwatchConnection();
        if (m_context && m_context->registered())
            m_lastDisconnect.restart();
        old = std::move(m_context);
    }
    reinitialize(std::move(old));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        watchConnection(0, false);
    }
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(m_changeServerMutex);
        callback = m_changeServerCallback;
    }
    if (callback)
        callback();
}

void WampWorkerNG::shutdown(WampWorkerNG& worker)
{
    VRLOG_INFO("Wampworker shut down initiated.");
    s_shutdownRequested = true;
    Corvanta::Common::StopWatch total;
    Corvanta::Common::StopWatch processing;
    processing.stop();
    const auto limit = static_cast<std::uint64_t>(worker.m_timing.shutdownLimitSec);
    while (worker.m_enabled) {
        Corvanta::Common::Clock::instance().sleepFor(std::chrono::milliseconds(worker.m_timing.shutdownPollMs));
        if (!total.hasElapsedSeconds(limit))
            continue;
        if (!s_shutdownProcessing) {
            VRLOG_INFO("Wampworker shutdown expired, never processed shutdown.");
            break;
        }
        if (processing.isStopped())
            processing.restart();
        if (processing.hasElapsedSeconds(limit)) {
            VRLOG_INFO("Wampworker shutdown took too long!");
            break;
        }
    }
    worker.clearHandlers();
    VRLOG_INFO("Wampworker successfully shut down: Time took {} seconds.", total.elapsedSeconds());
}

void WampWorkerNG::clearShutdownRequest()
{
    s_shutdownRequested = false;
    s_shutdownProcessing = false;
}

// ---- routing ---------------------------------------------------------------------

namespace {

// A kind is the caller's text: no more of it than a name needs goes into the
// log.
std::string namedKey(const std::string& key)
{
    constexpr std::size_t Shown = 256;
    return key.size() <= Shown ? key : key.substr(0, Shown) + "...";
}

// A procedure in a text (a log line, a distress signal, a dump): the caller's
// text, so no more of it than a procedure may be.
std::string shownProcedure(const std::string& procedure)
{
    return Corvanta::Common::textExcerpt(procedure, Corvanta::WAMP::kMaxProcedureBytes);
}

// Who made a call, for the lines a caller can make the agent repeat: the
// caller's authid as the router disclosed it.
std::string callerOf(const Invocation::Raw& raw)
{
    try {
        if (raw) {
            const Invocation call(raw);
            if (const msgpack::object* authid = call.findDetail("caller_authid"))
                if (authid->type == msgpack::type::STR)
                    return "caller " + Corvanta::Common::textExcerpt(
                                           std::string_view(authid->via.str.ptr, authid->via.str.size), 64);
        }
    } catch (...) {
    }
    return "callers without an authid";
}

bool underPrefix(const std::string& procedure, const std::string& authId)
{
    return !authId.empty() && procedure.compare(0, authId.size() + 1, authId + ".") == 0;
}

// A suffix that names "fetch" anywhere is a configuration push: its keys
// are its arguments.
bool keysFromArguments(const std::string& suffix)
{
    return suffix.find("fetch") != std::string::npos;
}

} // namespace

void WampWorkerNG::refuseForeignCall(const std::string& procedure, const std::string& authId, const Invocation::Raw& raw)
{
    // The texts name the procedure and our authid as they are: the authid is
    // the name the router routes this node's calls by, so the server can
    // tell which node and which call it was.
    Invocation call(raw);
    const std::string suffix = procedure.size() > authId.size() ? procedure.substr(authId.size()) : "";
    const std::string text = fmt::format("Silent Disregard: The wamp handler should not have received this "
                                         "procedure: unexpected{} vs expected{} (Return: {})",
                                         shownProcedure(procedure), authId, kNoSuchProcedure);
    dumpInvocation(raw, suffix, text);
    call.error(kNoSuchProcedure);
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "WAMP_ERROR_SHOULD_NOT_HAPPEN", text);
}

void WampWorkerNG::logRoutedCall(const std::string& procedure, const std::string& authId, const std::string& suffix,
                                 std::size_t argumentCount, std::size_t kwArgumentCount, bool progressive)
{
    if (!AgentLogger::isVerbose())
        return;
    VRLOG_DEBUG("WAMP Procedure invoked={}", shownProcedure(procedure));
    VRLOG_DEBUG("WAMP authId={}", authId);
    VRLOG_DEBUG("WAMP prefix={}", shownProcedure(suffix));
    VRLOG_DEBUG("WAMP arg={} kw_arg={} process_expected={}", argumentCount, kwArgumentCount, progressive);
}

void WampWorkerNG::refuseUnhandledCall(const std::string& procedure, const std::string& authId,
                                       const std::string& suffix, const Invocation::Raw& raw)
{
    Invocation call(raw);
    if (!call.sendable())
        return;
    const std::string text = fmt::format("The wamp handler was not found: {} vs {} (Return: {})",
                                         shownProcedure(procedure), authId, kNoSuchProcedure);
    dumpInvocation(raw, suffix, text);
    call.error(kNoSuchProcedure);
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, unhandledCode(suffix), text);
}

bool WampWorkerNG::screenCall(const std::string& procedure, const std::string& authId,
                              const Corvanta::WAMP::WampCallHeader& header)
{
    if (!header.invocation)
        return false;
    if (header.procedureCut > 0) {
        // Longer than any procedure may be: never routed, whatever it names;
        // the texts of its refusal carry the excerpt the details hold.
        if (lineOnce("WAMP call names a procedure longer than a procedure may be", callerOf(header.invocation)))
            VRLOG_WARN("WAMP call refused: it names a procedure of {} bytes, more than the {} a procedure may be",
                       header.procedureCut, Corvanta::WAMP::kMaxProcedureBytes);
        if (!underPrefix(procedure, authId)) {
            refuseForeignCall(procedure, authId, header.invocation);
            return true;
        }
        refuseUnhandledCall(procedure, authId, procedure.substr(authId.size()), header.invocation);
        return true;
    }
    if (Corvanta::WAMP::PayloadDump::enabled())
        return false;
    const bool foreign = !underPrefix(procedure, authId);
    const std::string suffix = foreign ? std::string() : procedure.substr(authId.size());
    if (!foreign) {
        if (keysFromArguments(suffix))
            return false;
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        if (!m_handlers.entries(suffix).empty())
            return false;
    }
    // Only a call that is refused is walked over for its keyword arguments'
    // count (the debug line); one whose keyword arguments are no map is the
    // library's to refuse, as it always was.
    std::size_t kwCount = 0;
    if (header.kwArgumentCount && !header.kwArgumentCount(kwCount))
        return false;
    if (foreign) {
        refuseForeignCall(procedure, authId, header.invocation);
        return true;
    }
    logRoutedCall(procedure, authId, suffix, header.argumentCount, kwCount,
                  header.invocation->progressive_results_expected());
    if (lineOnce("WAMP handler not defined = ", callerOf(header.invocation)))
        VRLOG_WARN("WAMP handler not defined = {}", namedKey(suffix));
    refuseUnhandledCall(procedure, authId, suffix, header.invocation);
    return true;
}

void WampWorkerNG::wampInvocationRouter(const std::string& procedure, const std::string& authId,
                                        const Invocation::Raw& raw)
{
    Invocation call(raw);
    if (!underPrefix(procedure, authId)) {
        refuseForeignCall(procedure, authId, raw);
        return;
    }
    const std::string suffix = procedure.substr(authId.size());
    logRoutedCall(procedure, authId, suffix, call.argumentCount(), call.kwArgumentCount(),
                  call.progressiveResultsExpected());

    // A configuration push with a non-text argument throws here: the session
    // answers it as a runtime error.
    // Each kind is started once however often it is named, and the kinds
    // without a handler make one line per call: what one call costs in work
    // and in the log does not grow with its arguments.
    std::size_t pastBound = 0;
    const std::vector<std::string> keys = Corvanta::WAMP::handlerKeys(suffix, call.arguments(), &pastBound);

    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        std::vector<std::pair<std::string, WampHandlerEntry>> started;
        const std::string* firstUnknown = nullptr;
        std::size_t unknown = 0;
        for (const std::string& key : keys) {
            std::vector<WampHandlerEntry> entries = m_handlers.entries(key);
            if (entries.empty()) {
                if (!firstUnknown)
                    firstUnknown = &key;
                ++unknown;
                continue;
            }
            found = true;
            for (WampHandlerEntry& entry : entries)
                started.emplace_back(key, std::move(entry));
        }
        if (unknown > 0 && lineOnce("WAMP handler not defined = ", callerOf(raw))) {
            if (unknown == 1)
                VRLOG_WARN("WAMP handler not defined = {}", namedKey(*firstUnknown));
            else
                VRLOG_WARN("WAMP handler not defined = {} and {} more kinds of this call", namedKey(*firstUnknown),
                           unknown - 1);
        }
        if (pastBound > 0 && lineOnce("WAMP call names more kinds than one call may name", callerOf(raw)))
            VRLOG_WARN("WAMP call names {} more kinds than the {} one call may name: they are not looked at",
                       pastBound, Corvanta::WAMP::kFetchKindBound);
        // Every handler of the call is counted before the first one starts.
        auto state = std::make_shared<CallState>();
        state->pending = static_cast<int>(started.size());
        for (auto& [key, entry] : started) {
            Handler handler = entry.handler;
            const bool queued = Corvanta::WAMP::WampHandlerRegistry::start(
                entry, [this, key = key, handler, raw, state] { execute(key, handler, raw, state); });
            if (!queued) {
                VRLOG_WARN("WAMP handler owner is gone = {}", key);
                --state->pending;
            }
        }
    }

    if (!found)
        refuseUnhandledCall(procedure, authId, suffix, raw);
}

std::shared_ptr<WampInvocationTracker> WampWorkerNG::addInvocation(const std::string& key)
{
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (...) {
        VRLOG_ERROR("Caught unknown exception during processing <{}> wamp call when handling the m_context Add "
                    "Invocation",
                    key);
        return nullptr;
    }
    if (!m_context || !m_context->registered())
        return nullptr;
    std::shared_ptr<WampInvocationTracker> tracker = m_context->invocations();
    const auto counts = tracker->add(key);
    VRLOG_INFO("Invocation added : {}. Total outstanding invocations: {}, handler count {}", key, counts.total,
               counts.key);
    return tracker;
}

void WampWorkerNG::removeInvocation(const std::shared_ptr<WampInvocationTracker>& tracker, const std::string& key)
{
    // Counted on the connection that accepted the call, without m_mutex: a
    // teardown may be waiting for exactly this call.
    const auto counts = tracker->remove(key);
    VRLOG_INFO("Invocation removed : {}. Total outstanding invocations: {}, handler count {}", key, counts.total,
               counts.key);
}

void WampWorkerNG::execute(const std::string& key, const Handler& handler, const Invocation::Raw& raw,
                           const std::shared_ptr<CallState>& call)
{
    const std::shared_ptr<WampInvocationTracker> tracker = addInvocation(key);
    if (!tracker) {
        const std::string text = fmt::format("Wamp context disconnected. Invocation not processable: {}", key);
        VRLOG_ERROR("{}", text);
        dumpInvocation(raw, key, text);
        --call->pending;
        return;
    }
    VRLOG_DEBUG("WampWorkerNG::execute prefix {} HandlerCount {}", key, call->pending.load());

    std::string message;
    std::shared_ptr<Invocation> invocation;
    bool finished = false;
    try {
        invocation = std::make_shared<Invocation>(raw);
        // The answer leaves at once, not at the next heartbeat.
        invocation->setAnswerObserver([link = m_wakeLink] { link->request(); });
        handler(invocation);
        finished = true;
        const int left = --call->pending;
        VRLOG_DEBUG("Decrement handlercount in WampWorkerNG::execute prefix {} HandlerCount {}", key, left);
        if (left < 1 && invocation->sendable()) {
            message = fmt::format("WAMP result for <{}> was not set by handler. Returning : "
                                  "wamp.error.procedure_not_handled.  Sendable {}, Invocation Count {} ",
                                  key, true, left);
            VRLOG_ERROR("{}", message);
            invocation->error("wamp.error.procedure_not_handled");
            VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, unhandledCode(key),
                                "The wamp handler was invoked but no result was set.");
        }
    } catch (const Corvanta::Common::Error& e) {
        // A handler's error may quote what the caller sent: an excerpt.
        message = fmt::format("Caught Common::Error during processing <{}> wamp call, {}", key,
                              Corvanta::Common::textExcerpt("ErrorCode: " + e.code() + " ErrorMsg: " + e.message()));
        VRLOG_ERROR("{}", message);
        if (invocation && invocation->sendable())
            invocation->result(std::vector<std::string>{"ERROR"},
                               std::map<std::string, std::string>{{"error", e.code()}, {"errorMessage", e.message()}});
    } catch (const std::exception& e) {
        message = fmt::format("Caught std::exception during processing <{}> wamp call, error <{}>", key,
                              Corvanta::Common::textExcerpt(e.what()));
        VRLOG_ERROR("{}", message);
        if (invocation && invocation->sendable())
            invocation->error("wamp.error.runtime_error", std::vector<int>{},
                              std::map<std::string, std::string>{{"what", e.what()}});
    } catch (...) {
        message = fmt::format("Caught unknown exception during processing <{}> wamp call", key);
        VRLOG_ERROR("{}", message);
        if (invocation && invocation->sendable())
            invocation->error("wamp.error.runtime_error.unknown");
    }
    if (!finished)
        --call->pending;
    dumpInvocation(raw, key, message);
    removeInvocation(tracker, key);
}

// ---- caller checks ---------------------------------------------------------------

bool WampWorkerNG::roleTrusted(const vemra_wamp_invocation& invocation, bool allowMspAgent)
{
    return invocation && Corvanta::WAMP::callerRoleTrusted(*invocation, allowMspAgent);
}

bool WampWorkerNG::isTrustedOrigin(vemra_wamp_invocation invocation)
{
    return roleTrusted(invocation, false);
}

bool WampWorkerNG::isTrustedOriginOrMspAgent(vemra_wamp_invocation invocation)
{
    return roleTrusted(invocation, true);
}

bool WampWorkerNG::checkInvocationAuthorization(vemra_wamp_invocation invocation)
{
    return checkInvocationAuthorization(std::move(invocation), nlohmann::json::object());
}

bool WampWorkerNG::checkInvocationAuthorization(vemra_wamp_invocation invocation, const nlohmann::json& given)
{
    if (!invocation)
        return false;
    const nlohmann::json request = Corvanta::WAMP::authorizationRequest(*invocation, given);
    if (!m_accessAuthorizer)
        return false;
    std::string reply;
    if (!m_accessAuthorizer->requestAccess(request.dump(), reply))
        return false;
    return Corvanta::WAMP::authorizationAllowed(reply);
}

std::string WampWorkerNG::callerAppUserId(const vemra_wamp_invocation& invocation)
{
    return invocation ? Corvanta::WAMP::callerAppUserId(*invocation) : std::string();
}

// ---- publishing and dumps --------------------------------------------------------

void WampWorkerNG::publish(const char* topic, const nlohmann::json& payload)
{
    const std::string name = topic ? topic : "";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (checkContextExpired()) {
        VRLOG_ERROR("WAMP context was destroyed or expired... message to {} skipped.", name);
        return;
    }
    const std::vector<std::uint8_t> packed = nlohmann::json::to_msgpack(payload);
    const msgpack::object_handle value =
        msgpack::unpack(reinterpret_cast<const char*>(packed.data()), packed.size());
    if (m_context->publish(fmt::format("{}.{}", m_context->authId(), name), value.get()))
        guardedPoll(*m_context); // sends it now rather than at the next heartbeat
}

void WampWorkerNG::publishValue(const std::string& topic, const msgpack::object& value)
{
    if (!isConnected()) {
        VRLOG_ERROR("WAMP context was destroyed. Published data wasn't delivered.");
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_context) {
        VRLOG_ERROR("WAMP context was destroyed. Published data wasn't delivered.");
        return;
    }
    if (m_context->publish(fmt::format("{}.{}", m_context->authId(), topic), value))
        guardedPoll(*m_context);
}

void WampWorkerNG::setPayloadDumps(bool on)
{
    Corvanta::WAMP::PayloadDump::setEnabled(on);
}

void WampWorkerNG::setPayloadDumpFolder(const std::string& logDirectory)
{
    Corvanta::WAMP::PayloadDump::setFolder(logDirectory);
}
