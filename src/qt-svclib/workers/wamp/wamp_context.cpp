// The WAMP library configures Boost.Thread: its headers come first.
#include "qt-svclib/workers/wamp/auth_wamp_session.h"

#include <autobahn/wamp_websocketpp_websocket_transport.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/uri.hpp>

#include "qt-svclib/workers/wamp/wamp_context.h"

#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "agent-common/msgpack/msgpack_bounds.h"
#include "agent-common/msgpack/wire_pack.h"
#include "qt-svclib/workers/wamp/wamp_call_outline.h"

#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/once_per_episode.h"
#include "agent-common/stopwatch.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "logging/vr_log.h"

#include <openssl/ssl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace Corvanta::WAMP {
namespace {

using Client = websocketpp::client<websocketpp::config::asio_tls_client>;
using LibraryTransport = autobahn::wamp_websocketpp_websocket_transport<websocketpp::config::asio_tls_client>;
using TlsContext = boost::asio::ssl::context;
using TlsContextPtr = websocketpp::lib::shared_ptr<TlsContext>;

// The crash reporter's scale: 1 is a warning.
constexpr int kDistressWarning = 1;

const char* const kProcedureExistsMessage =
    "Critical: With force_reregister set, the understanding is we should never receive this error! This can cause "
    "WAMP requests to reach a random device instead of intended.";
const char* const kBadAuthIdRetryMessage =
    "Critical: WAMP failed to join realm due to a bad auth_id. Waiting to reattempt connection.";
const char* const kBadAuthIdRestartMessage =
    "Critical: WAMP failed to join realm due to a bad auth_id for the maximum allowed connection attempts. "
    "Restarting the Vemra Agent.";

// Whether a line of a message the router sent (dropped for its shape) is
// written now: once per episode, the repeats counted.
bool droppedLineOnce(const char* line)
{
    static Corvanta::Common::OncePerEpisode* lines = new Corvanta::Common::OncePerEpisode(); // lives until exit
    std::vector<Corvanta::Common::OncePerEpisode::Ended> ended = lines->sweep(Common::Clock::instance().steadyNow());
    const bool now = lines->admit(line, "the router", Common::Clock::instance().steadyNow(), ended);
    for (const auto& e : ended)
        VRLOG_WARN("{}", e.text());
    return now;
}

template <typename F>
bool isReady(const F& future)
{
    return future.valid() && future.is_ready();
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string programDirectory()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The library's transport writes every outgoing message through the
// library's packer, which turns a whole float64 into an integer; peers that
// were sent a float64 must receive one. This transport writes the message
// the same way except for that (wire_pack.h), on the same connection.
class Transport final : public LibraryTransport {
public:
    Transport(Client& client, const std::string& url, bool debug)
        : LibraryTransport(client, url, debug), m_client(client)
    {
    }

    // A binary message of the router goes to the library only when it is
    // whole MessagePack whose containers announce no more than follows them
    // (msgpack_bounds.h): the library would otherwise allocate whatever a
    // header announces. Any other message is dropped.
    //
    // A message of more values than its size warrants (msgpack_bounds.h) is
    // not decoded either: the library's objects and the agent's values would
    // cost tens of times its size. A call among them is answered with an
    // error at once, read from its first bytes alone (neither the caller
    // nor the arguments are decoded), so the caller does not wait for it.
    //
    // A call within the bounds is judged from its leading fields first
    // (wamp_call_outline.h): one the router would refuse is answered without
    // its arguments being decoded. The rest is decoded once, its values
    // referring into the message's own bytes (taken from the caller).
    void receive(std::string& payload)
    {
        namespace Bounds = Corvanta::Common::MsgPackBounds;
        std::uint64_t values = 0;
        const std::size_t first = Bounds::wholeValueSize(payload.data(), payload.size(), Bounds::kMaxDepth, &values);
        const bool single = first != 0 && first == payload.size();
        if (first == 0 || (!single && !Bounds::wholeValues(payload.data() + first, payload.size() - first,
                                                           Bounds::kMaxDepth, &values))) {
            if (droppedLineOnce("WAMP message dropped: not whole MessagePack within bounds"))
                VRLOG_WARN("WAMP message dropped: {} bytes that are not whole MessagePack within bounds",
                           payload.size());
            return;
        }
        if (!Bounds::decodable(values, payload.size())) {
            std::uint64_t request = 0;
            const bool invocation = invocationRequest(payload, request);
            if (droppedLineOnce("WAMP message dropped: more values than the agent decodes"))
                VRLOG_WARN("WAMP message dropped: {} bytes holding {} values, more than the {} the agent decodes{}",
                           payload.size(), values, Bounds::valueBound(payload.size()),
                           invocation ? fmt::format("; call #{} answered with an error", request) : std::string());
            if (invocation)
                refuseInvocation(request);
            return;
        }
        if (single && m_screen && m_screen(payload))
            return;
        deliver(payload);
    }

    // Asked about a single message before it is decoded; true when it was
    // answered there.
    void setScreen(std::function<bool(const std::string&)> screen) { m_screen = std::move(screen); }

    void attach(const std::shared_ptr<autobahn::wamp_transport_handler>& handler) override
    {
        LibraryTransport::attach(handler);
        m_receiver = handler;
    }

    void detach() override
    {
        LibraryTransport::detach();
        m_receiver.reset();
    }

    // The connection being made; told by the client's connection handlers.
    void setConnection(websocketpp::connection_hdl connection)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection = std::move(connection);
    }

    void send_message(autobahn::wamp_message&& message) override
    {
        msgpack::sbuffer buffer;
        Corvanta::Common::WirePack::pack(buffer, message.fields());
        websocketpp::connection_hdl connection;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection = m_connection;
        }
        websocketpp::lib::error_code ec;
        m_client.send(connection, buffer.data(), buffer.size(), websocketpp::frame::opcode::binary, ec);
    }

private:
    // The library's reading of a message, without its copy of the bytes:
    // each value is decoded once, strings and binaries refer into the bytes,
    // which the message's storage keeps for as long as it lives.
    void deliver(std::string& payload)
    {
        const std::shared_ptr<autobahn::wamp_transport_handler> receiver = m_receiver;
        if (!receiver)
            return;
        const auto bytes = std::make_shared<const std::string>(std::move(payload));
        const auto referAll = [](msgpack::type::object_type, std::size_t, void*) { return true; };
        std::size_t offset = 0;
        while (offset < bytes->size()) {
            msgpack::zone zone;
            bool referenced = false;
            const msgpack::object value =
                msgpack::unpack(zone, bytes->data(), bytes->size(), offset, referenced, referAll);
            if (referenced)
                zone.push_finalizer(msgpack::unique_ptr<std::shared_ptr<const std::string>>(
                    new std::shared_ptr<const std::string>(bytes)));
            autobahn::wamp_message::message_fields fields;
            value.convert(fields);
            receiver->on_message(autobahn::wamp_message(std::move(fields), std::move(zone)));
        }
    }

    // An unsigned integer at `at` (advanced past it); false for any other value.
    static bool readUnsigned(const std::string& bytes, std::size_t& at, std::uint64_t& value)
    {
        if (at >= bytes.size())
            return false;
        const auto lead = static_cast<unsigned char>(bytes[at++]);
        int length = 0;
        if (lead <= 0x7f) {
            value = lead;
            return true;
        }
        switch (lead) {
        case 0xcc: length = 1; break;
        case 0xcd: length = 2; break;
        case 0xce: length = 4; break;
        case 0xcf: length = 8; break;
        default: return false;
        }
        if (bytes.size() - at < static_cast<std::size_t>(length))
            return false;
        value = 0;
        for (int i = 0; i < length; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes[at++]);
        return true;
    }

    // Whether the message is an INVOCATION ([68, request, ...]), and its
    // request id.
    static bool invocationRequest(const std::string& bytes, std::uint64_t& request)
    {
        if (bytes.empty())
            return false;
        std::size_t at = 0;
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead >= 0x92 && lead <= 0x9f)
            at = 1;
        else if (lead == 0xdc)
            at = 3;
        else if (lead == 0xdd)
            at = 5;
        else
            return false;
        std::uint64_t type = 0;
        return readUnsigned(bytes, at, type) && type == static_cast<std::uint64_t>(autobahn::message_type::INVOCATION) &&
               readUnsigned(bytes, at, request);
    }

    // [ERROR, INVOCATION, request, {}, "wamp.error.invalid_argument", [why]]
    void refuseInvocation(std::uint64_t request)
    {
        msgpack::sbuffer buffer;
        msgpack::packer<msgpack::sbuffer> packer(buffer);
        packer.pack_array(6);
        packer.pack(static_cast<int>(autobahn::message_type::ERROR));
        packer.pack(static_cast<int>(autobahn::message_type::INVOCATION));
        packer.pack(request);
        packer.pack_map(0);
        packer.pack(std::string("wamp.error.invalid_argument"));
        packer.pack_array(1);
        packer.pack(std::string("The call holds more values than the agent decodes"));
        websocketpp::connection_hdl connection;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection = m_connection;
        }
        websocketpp::lib::error_code ec;
        m_client.send(connection, buffer.data(), buffer.size(), websocketpp::frame::opcode::binary, ec);
    }

    Client& m_client;
    std::mutex m_mutex;
    websocketpp::connection_hdl m_connection;
    std::function<bool(const std::string&)> m_screen;
    std::shared_ptr<autobahn::wamp_transport_handler> m_receiver;
};

// Sits between the transport and the session: the library keeps the WELCOME
// details only as views into a message buffer it frees right after, so the
// assigned authid is copied here while the message is still alive.
class WelcomeTap final : public autobahn::wamp_transport_handler {
public:
    explicit WelcomeTap(std::shared_ptr<autobahn::wamp_session> session) : m_session(std::move(session)) {}

    void on_attach(const std::shared_ptr<autobahn::wamp_transport>& transport) override
    {
        handler()->on_attach(transport);
    }
    void on_detach(bool wasClean, const std::string& reason) override { handler()->on_detach(wasClean, reason); }
    void on_message(autobahn::wamp_message&& message) override
    {
        if (message.size() >= 3 && message.is_field_type(0, msgpack::type::POSITIVE_INTEGER) &&
            message.field<int>(0) == static_cast<int>(autobahn::message_type::WELCOME)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_welcomed = true;
            m_authId.clear();
            m_hasAuthId = false;
            const msgpack::object& details = message.field(2);
            if (details.type == msgpack::type::MAP) {
                for (std::uint32_t i = 0; i < details.via.map.size; ++i) {
                    const msgpack::object_kv& kv = details.via.map.ptr[i];
                    if (kv.key.type == msgpack::type::STR &&
                        std::string(kv.key.via.str.ptr, kv.key.via.str.size) == "authid" &&
                        kv.val.type == msgpack::type::STR) {
                        m_authId.assign(kv.val.via.str.ptr, kv.val.via.str.size);
                        m_hasAuthId = true;
                    }
                }
            }
        }
        handler()->on_message(std::move(message));
    }

    // Whether the welcome carried an authid, and which.
    bool welcomeAuthId(std::string& authId) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        authId = m_authId;
        return m_hasAuthId;
    }

private:
    // The session's handler operations are reachable through the interface.
    autobahn::wamp_transport_handler* handler() { return m_session.get(); }

    std::shared_ptr<autobahn::wamp_session> m_session;
    mutable std::mutex m_mutex;
    bool m_welcomed = false;
    bool m_hasAuthId = false;
    std::string m_authId;
};

} // namespace

// ---- invocation tracker --------------------------------------------------------

WampInvocationTracker::Counts WampInvocationTracker::add(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_active;
    int& count = m_counts[key];
    if (count < 0) {
        VRLOG_ERROR("Handle Count for {} < 0 in AddInvocation", key);
        count = 0;
    }
    ++count;
    return {m_active, count};
}

WampInvocationTracker::Counts WampInvocationTracker::remove(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_active > 0)
        --m_active;
    int keyCount = 0;
    const auto it = m_counts.find(key);
    if (it != m_counts.end()) {
        if (it->second < 1) {
            VRLOG_ERROR("Handle Count for {} < 0 in RemoveInvocation", key);
            it->second = 0;
        } else {
            --it->second;
        }
        keyCount = it->second;
    }
    if (m_active == 0)
        m_idle.notify_all();
    return {m_active, keyCount};
}

int WampInvocationTracker::active() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

bool WampInvocationTracker::waitIdle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_for(lock, limit, [this] { return m_active == 0; });
}

// ---- a call before its arguments are decoded -------------------------------------

bool readCallHeader(const std::string& message, std::uint64_t registration,
                    std::function<void(const std::shared_ptr<autobahn::wamp_message>&)> send,
                    WampCallHeader& header)
{
    msgpack::zone zone;
    CallOutline outline;
    if (registration == 0 || readCallOutline(message.data(), message.size(), zone, outline) != OutlineRead::Read ||
        outline.registration != registration)
        return false;
    auto invocation = std::make_shared<autobahn::wamp_invocation_impl>();
    invocation->set_request_id(outline.request);
    try {
        // Throws for a procedure or progress flag of another type, as the
        // library's own reading does.
        invocation->set_details(outline.details);
    } catch (const std::exception&) {
        return false;
    }
    invocation->set_zone(std::move(zone));
    invocation->set_send_result_fn(std::move(send));
    header.invocation = std::move(invocation);
    header.argumentCount = outline.argumentCount;
    header.procedureCut = outline.procedureCut;
    header.kwArgumentCount = [&message, outline](std::size_t& count) {
        return readKwArgumentCount(message.data(), message.size(), outline, count);
    };
    return true;
}

// ---- helpers ---------------------------------------------------------------------

std::string caBundlePath()
{
    const std::string dir = programDirectory();
    if (!dir.empty()) {
        if (fileExists(dir + "/curl-ca-bundle.crt"))
            return dir + "/curl-ca-bundle.crt";
        if (fileExists(dir + "/corvanta-curl-ca-bundle.crt"))
            return dir + "/corvanta-curl-ca-bundle.crt";
    }
    return Common::programFilesDir() + "/corvanta-curl-ca-bundle.crt";
}

std::string wampProxyAddress(const std::string& host, std::uint16_t port)
{
    if (host.find(':') != std::string::npos)
        return host;
    return fmt::format("http://{}:{}", host, port);
}

// ---- the context -----------------------------------------------------------------

struct WampContext::Impl {
    enum class Step { Idle, Connecting, Starting, Joining, Registering, Done };

    Impl(WampContext& owner_, const std::string& nodeUid_, const std::string& url_, const std::string& sessionKey_,
         const std::string& realm_, const std::string& authId_, std::uint64_t aliveTimeout_, bool debug_,
         WampTiming timing_, WampConnectionOptions options_, WampCallRouter router_,
         std::shared_ptr<WampBadAuthBudget> budget_)
        : owner(owner_), nodeUid(nodeUid_), url(url_), sessionKey(sessionKey_), realm(realm_), configAuthId(authId_),
          aliveTimeout(aliveTimeout_), debug(debug_), timing(timing_), options(std::move(options_)),
          router(std::move(router_)), budget(budget_ ? std::move(budget_) : std::make_shared<WampBadAuthBudget>()),
          io(std::make_unique<boost::asio::io_service>()), client(std::make_unique<Client>())
    {
        aliveWatch.stop();
        connectedWatch.stop();
    }

    // Sets up the client, the transport and the session and starts connecting.
    void setUp();

    // ---- connection handlers (run inside poll) ----
    std::string errorText(websocketpp::connection_hdl hdl)
    {
        websocketpp::lib::error_code ec;
        auto con = client->get_con_from_hdl(hdl, ec);
        return (ec || !con) ? std::string() : con->get_ec().message();
    }

    TlsContextPtr onTlsInit(websocketpp::connection_hdl hdl)
    {
        VRLOG_DEBUG("WAMP ws_client.set_tls_init_handler");
        if (transport)
            transport->setConnection(hdl);
        websocketpp::lib::error_code ec;
        auto con = client->get_con_from_hdl(hdl, ec);
        if (ec || !con) {
            VRLOG_WARN("WAMP Unable to set proxy settings, no connection.");
        } else {
            connection = hdl;
            applyProxy(*con);
        }

        auto ctx = websocketpp::lib::make_shared<TlsContext>(TlsContext::tls_client);
        const std::string bundle = options.caBundle.empty() ? caBundlePath() : options.caBundle;
        try {
            if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1 ||
                SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
                throw std::runtime_error("tls version");
            ctx->set_verify_mode(boost::asio::ssl::verify_peer);
            ctx->load_verify_file(bundle);
            certsLoaded = true;
            ctx->set_verify_callback(boost::asio::ssl::host_name_verification(websocketpp::uri(url).get_host()));
        } catch (const std::exception&) {
            VRLOG_ERROR("Unable to load verification files. {}", bundle);
            certsLoaded = false;
        }
        connectionHandleValid = true;
        return ctx;
    }

    void applyProxy(Client::connection_type& con)
    {
        VRLOG_INFO("Setting WAMP proxy settings if any...");
        WampProxySettings proxy;
        if (options.proxy)
            proxy = options.proxy();
        websocketpp::lib::error_code ec;
        if (!proxy.host.empty() && proxy.port != 0 && !proxy.bypass) {
            const std::string address = wampProxyAddress(proxy.host, proxy.port);
            VRLOG_INFO("Setting WAMP proxy host: {}", address);
            con.set_proxy(address, ec);
            if (!proxy.user.empty()) {
                VRLOG_INFO("Using WAMP proxy auth...");
                con.set_proxy_basic_auth(proxy.user, proxy.password, ec);
            }
        } else {
            if (!con.get_proxy().empty())
                VRLOG_INFO("Removing WAMP proxy information");
            con.set_proxy("", ec);
            con.set_proxy_basic_auth("", "", ec);
        }
    }

    bool onPing(websocketpp::connection_hdl hdl, const std::string& payload)
    {
        VRLOG_INFO("WAMP PING = {} elapsed since previous: {} s: {}", payload, aliveWatch.elapsedSeconds(),
                   errorText(hdl));
        aliveWatch.restart();
        return true; // answer with a pong
    }

    void onClose(websocketpp::connection_hdl hdl)
    {
        VRLOG_INFO("WAMP CLOSE HANDLER, elapsed time since ping {} s: {}", aliveWatch.elapsedSeconds(), errorText(hdl));
        closed = true;
    }

    void onFail(websocketpp::connection_hdl hdl)
    {
        const std::string text = errorText(hdl);
        VR_CAPTURE_DISTRESS(kDistressWarning, "WAMP_FAIL_HANDLER", text);
        owner.setFailedToConnectTime(text);
    }

    // ---- the connection chain ----
    // Takes the next step when the previous request's result is ready; true
    // when a step was taken (its request may now wait in the I/O context).
    bool advance()
    {
        switch (step) {
        case Step::Connecting: {
            if (!isReady(connectResult))
                return false;
            step = Step::Done;
            closed = false;
            try {
                connectResult.get();
            } catch (const std::exception& e) {
                VRLOG_WARN("connect failed {}", e.what());
                // Without a websocket no close or fail handler will ever
                // report it (a malformed or empty URL): record it here.
                owner.setFailedToConnectTime(e.what());
                return false;
            }
            aliveWatch.restart();
            VRLOG_INFO("transport connected");
            startResult = session->start();
            sessionStarted = true;
            step = Step::Starting;
            return true;
        }
        case Step::Starting: {
            if (!isReady(startResult))
                return false;
            step = Step::Done;
            try {
                startResult.get();
            } catch (const std::exception& e) {
                VRLOG_WARN("start failed {}", e.what());
                owner.setFailedToConnectTime(e.what());
                return false;
            }
            joinResult = session->join(realm, {"wampcra"}, configAuthId);
            VRLOG_INFO("Session started. Joining realm {}", realm);
            step = Step::Joining;
            return true;
        }
        case Step::Joining: {
            if (!isReady(joinResult))
                return false;
            step = Step::Done;
            std::uint64_t sessionId = 0;
            try {
                sessionId = joinResult.get();
            } catch (const std::exception& e) {
                VRLOG_WARN("WAMP failed to join realm: {}", e.what());
                owner.setFailedToConnectTime(e.what());
                return false;
            }
            VRLOG_INFO("WAMP Joined realm with session id : {}", sessionId);
            std::string assigned;
            if (!tap->welcomeAuthId(assigned)) {
                VRLOG_WARN("WAMP Error: Realm welcome message must contain authid in details");
                owner.setFailedToConnectTime("Failed on join realm");
                return false;
            }
            {
                std::lock_guard<std::mutex> lock(authIdMutex);
                authId = assigned;
            }
            VRLOG_INFO("WAMP Router assigned authid");
            msgpack::zone zone;
            autobahn::provide_options provideOptions;
            provideOptions["match"] = msgpack::object(std::string("prefix"), zone);
            provideOptions["force_reregister"] = msgpack::object(true, zone);
            registerResult = session->provide(
                assigned + ".",
                [this](autobahn::wamp_invocation invocation) {
                    // The router reports the invoked procedure for prefix registrations.
                    router(invocation->uri(), currentAuthId(), invocation);
                },
                provideOptions);
            step = Step::Registering;
            return true;
        }
        case Step::Registering: {
            if (!isReady(registerResult))
                return false;
            step = Step::Done;
            try {
                const autobahn::wamp_registration registration = registerResult.get();
                VRLOG_INFO("registered:{}", registration.id());
                registrationId = registration.id();
                aliveWatch.restart();
                connectedWatch.restart();
                registeredFlag = true;
                budget->remaining.store(3);
            } catch (const std::exception& e) {
                registrationFailed(e.what());
            }
            return false;
        }
        default:
            return false;
        }
    }

    void registrationFailed(const std::string& error)
    {
        if (error.find("wamp.error.procedure_already_exists") != std::string::npos) {
            VR_CAPTURE_DISTRESS(VR_DISTRESS_FATAL, "WAMP_PROCEDURE_EXISTS", kProcedureExistsMessage);
        } else if (error.find("com.vemramsp.no_such_user") != std::string::npos) {
            if (budget->remaining.fetch_sub(1) > 0) {
                VR_CAPTURE_DISTRESS(VR_DISTRESS_FATAL, "WAMP_BAD_AUTH_ID", kBadAuthIdRetryMessage);
            } else {
                VR_CAPTURE_DISTRESS(VR_DISTRESS_FATAL, "WAMP_BAD_AUTH_ID", kBadAuthIdRestartMessage);
                if (budget->exitApplication)
                    budget->exitApplication(1);
            }
        }
        owner.setFailedToConnectTime(error);
    }

    std::string currentAuthId()
    {
        std::lock_guard<std::mutex> lock(authIdMutex);
        return authId;
    }

    // A single message before it is decoded: a call of the registration the
    // router delivers this node's calls under goes to the screen with its
    // leading fields alone. Anything else, and a call whose leading fields
    // the library refuses, is left to the library (which answers it as it
    // always did).
    bool screenCall(const std::string& payload)
    {
        if (!screen || !registeredFlag)
            return false;
        // Answers go out on this connection as the session's would; the
        // screen runs inside the poll, where the session sends too.
        std::weak_ptr<Transport> link = transport;
        WampCallHeader header;
        if (!readCallHeader(payload, registrationId.load(),
                            [link](const std::shared_ptr<autobahn::wamp_message>& message) {
                                const std::shared_ptr<Transport> out = link.lock();
                                if (out && out->is_connected())
                                    out->send_message(std::move(*message));
                            },
                            header))
            return false;
        return screen(header.invocation->uri(), currentAuthId(), header);
    }

    std::size_t pollOnce()
    {
        std::size_t ran = io->poll();
        while (advance())
            ran += 1 + io->poll();
        return ran;
    }

    // Flushes the leave and the session's stop; never throws.
    void finishSession()
    {
        if (!session)
            return;
        try {
            if (sessionStarted)
                leaveResult = session->leave("wamp.error.close_realm");
            stopResult = session->stop();
        } catch (const std::exception& e) {
            VRLOG_WARN("WAMP leave failed: {}", e.what());
        }
        for (int round = 0; round < 50; ++round) {
            try {
                io->poll();
            } catch (const std::exception& e) {
                VRLOG_WARN("WAMP poll during disconnect failed: {}", e.what());
            } catch (...) {
                VRLOG_WARN("WAMP poll during disconnect failed");
            }
            if (isReady(stopResult) && (!leaveResult.valid() || leaveResult.is_ready() || closed))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Releases the connection objects; the session and the transport hold
    // each other until the transport lets go of the session, which the
    // library allows only once the session has stopped.
    void release()
    {
        const bool stopped = !session || isReady(stopResult);
        if (session && session->challenged() && !isReady(joinResult)) {
            // The library answers a challenge on a thread of its own that still
            // refers to the session; give it time to finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (transport && transport->has_handler()) {
            if (stopped) {
                try {
                    transport->detach();
                } catch (const std::exception& e) {
                    VRLOG_WARN("WAMP transport detach failed: {}", e.what());
                }
            } else {
                // Still held by each other: keep what they refer to alive for
                // good rather than let a late answer reach freed memory.
                VRLOG_ERROR("WAMP session did not stop; its resources are kept");
                (void)new std::shared_ptr<Transport>(transport);
                (void)client.release();
                (void)io.release();
            }
        }
        // Answers of calls that outlived the wait hold the session only while
        // they are being sent, under the send guard.
        std::lock_guard<std::mutex> sending(Invocation::sendGuard());
        session.reset();
        tap.reset();
        transport.reset();
        work.reset();
        client.reset();
        io.reset();
    }

    WampContext& owner;
    const std::string nodeUid;
    const std::string url;
    const std::string sessionKey; // kept for the session's lifetime; not used by the WAMP session
    const std::string realm;
    const std::string configAuthId;
    const std::uint64_t aliveTimeout;
    const bool debug;
    const WampTiming timing;
    const WampConnectionOptions options;
    const WampCallRouter router;
    WampCallScreen screen;
    const std::shared_ptr<WampBadAuthBudget> budget;

    std::unique_ptr<boost::asio::io_service> io;
    std::unique_ptr<boost::asio::io_service::work> work;
    std::unique_ptr<Client> client;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<AuthWampSession> session;
    std::shared_ptr<WelcomeTap> tap;

    mutable std::mutex authIdMutex;
    std::string authId;

    Common::StopWatch aliveWatch;
    Common::StopWatch pongWatch;
    Common::StopWatch failedToConnectWatch;
    Common::StopWatch pingWatch;
    Common::StopWatch connectedWatch;

    Step step = Step::Idle;
    bool sessionStarted = false;
    boost::future<void> connectResult;
    boost::future<void> startResult;
    boost::future<std::uint64_t> joinResult;
    boost::future<autobahn::wamp_registration> registerResult;
    boost::future<std::string> leaveResult;
    boost::future<void> stopResult;
    std::mutex initMutex;

    websocketpp::connection_hdl connection;
    std::atomic<bool> waitingForPong{false};
    std::atomic<bool> connectionHandleValid{false};
    std::atomic<bool> socketCreated{false};
    std::atomic<bool> certsLoaded{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> registeredFlag{false};
    // The id of the prefix registration (0 before it succeeded).
    std::atomic<std::uint64_t> registrationId{0};
    std::atomic<bool> broken{false};
    std::string brokenReason;
};

WampContext::WampContext(const std::string& nodeUid, const std::string& url, const std::string& sessionKey,
                         const std::string& realm, const std::string& authId, std::uint64_t aliveTimeoutSec,
                         bool debug, WampTiming timing, WampConnectionOptions options, WampCallRouter router,
                         std::shared_ptr<WampBadAuthBudget> badAuthBudget)
    : m_impl(std::make_unique<Impl>(*this, nodeUid, url, sessionKey, realm, authId, aliveTimeoutSec, debug, timing,
                                    std::move(options), std::move(router), std::move(badAuthBudget))),
      m_invocations(std::make_shared<WampInvocationTracker>())
{
}

WampContext::~WampContext()
{
    Impl& d = *m_impl;
    VRLOG_INFO("Wamp disconnect begin.");
    d.finishSession();
    d.work.reset();
    if (d.io)
        d.io->stop();

    if (m_invocations->active() > 0)
        VRLOG_INFO("Waiting for invocations to complete: {}", m_invocations->active());
    for (int round = 0; round < d.timing.teardownWaitSec && m_invocations->active() > 0; ++round)
        m_invocations->waitIdle(std::chrono::seconds(1));
    VRLOG_INFO("Wamp disconnect complete. Stopped status: {}. Active Invocations {}", isReady(d.stopResult),
               m_invocations->active());
    d.release();
}

void WampContext::setCallScreen(WampCallScreen screen)
{
    m_impl->screen = std::move(screen);
}

bool WampContext::init()
{
    Impl& d = *m_impl;
    std::unique_lock<std::mutex> lock(d.initMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;

    d.failedToConnectWatch.stop();
    d.registeredFlag = false;
    try {
        d.setUp();
    } catch (const std::exception& e) {
        VRLOG_ERROR("WAMP connection set-up failed: {}", e.what());
        setFailedToConnectTime(e.what());
        return false;
    }
    VRLOG_INFO("WAMP Init finished");
    return true;
}

void WampContext::Impl::setUp()
{
    Impl& d = *this;
    d.client->init_asio(d.io.get());
    d.work = std::make_unique<boost::asio::io_service::work>(*d.io);
    d.client->clear_access_channels(websocketpp::log::alevel::all);
    d.client->clear_error_channels(websocketpp::log::elevel::all);
    d.client->set_tls_init_handler([&d](websocketpp::connection_hdl hdl) { return d.onTlsInit(hdl); });
    d.client->set_socket_init_handler(
        [&d](websocketpp::connection_hdl, boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&) {
            d.socketCreated = true;
        });
    d.client->set_ping_handler(
        [&d](websocketpp::connection_hdl hdl, std::string payload) { return d.onPing(hdl, payload); });

    d.transport = std::make_shared<Transport>(*d.client, d.url, d.debug);
    d.transport->setScreen([&d](const std::string& payload) { return d.screenCall(payload); });
    // The router's messages reach the library through the bounds check only.
    d.client->set_message_handler([&d](websocketpp::connection_hdl, Client::message_ptr message) {
        if (message->get_opcode() == websocketpp::frame::opcode::binary && d.transport)
            d.transport->receive(message->get_raw_payload());
    });

    // Replace the transport's own close and fail handlers: a closed or failed
    // websocket is the context's business alone.
    d.client->set_close_handler([&d](websocketpp::connection_hdl hdl) { d.onClose(hdl); });
    d.client->set_fail_handler([&d](websocketpp::connection_hdl hdl) { d.onFail(hdl); });
    d.client->set_interrupt_handler([&d](websocketpp::connection_hdl hdl) {
        VRLOG_INFO("WAMP INTERRUPT HANDLER: {}", d.errorText(hdl));
    });
    d.client->set_pong_timeout_handler([&d](websocketpp::connection_hdl hdl, std::string) {
        VRLOG_INFO("WAMPRTR PING TOOK (TIMEOUT): {}", d.errorText(hdl));
        d.waitingForPong = false;
    });
    d.client->set_pong_handler([&d](websocketpp::connection_hdl hdl, std::string) {
        VRLOG_INFO("WAMPRTR PONG HANDLER: {}", d.errorText(hdl));
        d.pongWatch.stop();
        d.waitingForPong = false;
    });
    d.client->set_pong_timeout(d.timing.pongWaitMs);

    d.session = std::make_shared<AuthWampSession>(*d.io, d.debug, d.nodeUid);
    d.tap = std::make_shared<WelcomeTap>(d.session);
    d.transport->attach(d.tap);

    d.connectResult = d.transport->connect();
    d.step = Impl::Step::Connecting;
    d.sessionStarted = false;
}

std::size_t WampContext::poll()
{
    Impl& d = *m_impl;
    if (!d.io)
        return 0;
    return d.pollOnce();
}

int WampContext::socketDescriptor() const
{
    const Impl& d = *m_impl;
    if (!d.client || !d.socketCreated)
        return -1;
    websocketpp::lib::error_code ec;
    auto con = d.client->get_con_from_hdl(d.connection, ec);
    if (ec || !con)
        return -1;
    auto& socket = con->get_raw_socket();
    return socket.is_open() ? static_cast<int>(socket.native_handle()) : -1;
}

bool WampContext::connecting() const
{
    const Impl& d = *m_impl;
    // A recorded failure ends the wait: the chain's pending step never completes then.
    if (d.closed || d.broken || !d.failedToConnectWatch.isStopped())
        return false;
    switch (d.step) {
    case Impl::Step::Connecting:
    case Impl::Step::Starting:
    case Impl::Step::Joining:
    case Impl::Step::Registering:
        return true;
    default:
        return false;
    }
}

bool WampContext::pingRouter()
{
    Impl& d = *m_impl;
    const bool transportConnected = d.transport && d.transport->is_connected();
    VRLOG_INFO("Pinging router to verify wamp connection: transportIsConnected[{}] m_connectionHandleValid[{}]",
               transportConnected, d.connectionHandleValid.load());
    if (!transportConnected || !d.connectionHandleValid)
        return false;

    d.pingWatch.restart();
    d.waitingForPong = true;
    websocketpp::lib::error_code ec;
    d.client->ping(d.connection, "", ec);
    d.pongWatch.restart();
    if (ec) {
        d.waitingForPong = false;
        VRLOG_WARN("WAMP ping could not be sent: {}", ec.message());
        return false;
    }
    const int step = std::max(1, d.timing.pingPollMs);
    for (int budget = d.timing.pongWaitMs; budget > 0 && d.waitingForPong; budget -= step) {
        poll();
        Common::Clock::instance().sleepFor(std::chrono::milliseconds(step));
    }
    VRLOG_INFO("WAMPRTR PING Completed: {}ms", d.pingWatch.elapsedMs());
    return true;
}

void WampContext::markBroken(const std::string& reason)
{
    Impl& d = *m_impl;
    {
        std::lock_guard<std::mutex> lock(d.authIdMutex);
        d.brokenReason = reason;
    }
    d.broken = true;
}

bool WampContext::isExpired(const Common::StopWatch& reconnectStart)
{
    Impl& d = *m_impl;
    if (d.broken) {
        std::lock_guard<std::mutex> lock(d.authIdMutex);
        VRLOG_ERROR("WAMP will reconnect. Connection I/O failed: {}", d.brokenReason);
        return true;
    }
    if (d.closed) {
        VRLOG_ERROR("Connection Expired due to wamp handler being closed.");
        return true;
    }
    if (d.aliveWatch.hasElapsedSeconds(d.aliveTimeout)) {
        if (!pingRouter()) {
            VRLOG_ERROR("WAMP will reconnect. Connection Expired... Last ping: {}s ago, Last pong not sent, connected "
                        "at: {} (System Time)",
                        d.aliveWatch.elapsedSeconds(), d.connectedWatch.startTimeString(false));
            return true;
        }
        if (d.pongWatch.hasElapsedMs(static_cast<std::uint64_t>(d.timing.pongWaitMs))) {
            VRLOG_ERROR("WAMP will reconnect. Connection Expired... Last ping: {}s ago, Last pong: {}ms ago, "
                        "connected at: {} (System Time)",
                        d.aliveWatch.elapsedSeconds(), d.pongWatch.elapsedMs(), d.connectedWatch.startTimeString(false));
            return true;
        }
    }
    if (d.failedToConnectWatch.isStopped())
        return false;
    if (!reconnectStart.isStopped() &&
        reconnectStart.hasElapsedSeconds(static_cast<std::uint64_t>(d.timing.failureSeriesGraceSec)) &&
        !d.failedToConnectWatch.hasElapsedSeconds(d.aliveTimeout))
        return false;
    VRLOG_ERROR("WAMP will reconnect. Failed to connect.");
    return true;
}

void WampContext::setFailedToConnectTime(const std::string& reason)
{
    Impl& d = *m_impl;
    d.failedToConnectWatch.restart();
    VRLOG_ERROR("Setting failed to connect time: {} (System Time). Reason: {}, Certs loaded from bundle: {}",
                d.failedToConnectWatch.startTimeString(false), reason, d.certsLoaded.load());
}

std::string WampContext::authId() const
{
    return m_impl->currentAuthId();
}

bool WampContext::registered() const
{
    return m_impl->registeredFlag.load();
}

bool WampContext::publish(const std::string& fullTopic, const msgpack::object& argument)
{
    Impl& d = *m_impl;
    if (!d.session)
        return false;
    d.session->publish(fullTopic, std::vector<msgpack::object>{argument});
    return true;
}

} // namespace Corvanta::WAMP
