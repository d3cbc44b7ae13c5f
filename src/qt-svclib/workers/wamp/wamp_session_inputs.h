#pragma once
// What the WAMP worker needs from the rest of the agent to open its session,
// handed in by whoever owns that data (the login leaves it in the settings).
//
//   IWampSessionStore  the session values: the node's unique id (the wampcra
//                      secret), the router URL, realm, offered authid and the
//                      session key; a server change writes URL and realm back.
//   WampProxySettings  the proxy in force when a connection is set up.
//   WampConnectionOptions  CA bundle and proxy sources.
//
// Secrets in here (nodeUid, sessionKey, and authId, which carries the session
// key) are never logged.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Corvanta::WAMP {

struct WampSessionInputs {
    std::string nodeUid;    // NodeUid
    std::string url;        // WAMPUrl
    std::string realm;      // WAMPRealm
    std::string authId;     // WAMPAuthId
    std::string sessionKey; // WAMPSessionKey
};

class IWampSessionStore {
public:
    virtual ~IWampSessionStore() = default;
    // Read afresh for every new connection.
    virtual WampSessionInputs load() = 0;
    // A server change moves the session to another router.
    virtual void storeConnect(const std::string& url, const std::string& realm) = 0;
};

// Thread-safe store holding the values in memory.
class InMemoryWampSessionStore final : public IWampSessionStore {
public:
    InMemoryWampSessionStore() = default;
    explicit InMemoryWampSessionStore(WampSessionInputs inputs) : m_inputs(std::move(inputs)) {}
    WampSessionInputs load() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inputs;
    }
    void storeConnect(const std::string& url, const std::string& realm) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inputs.url = url;
        m_inputs.realm = realm;
    }
    void set(WampSessionInputs inputs)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inputs = std::move(inputs);
    }

private:
    std::mutex m_mutex;
    WampSessionInputs m_inputs;
};

// The agent's own store: "NodeUid" of the server settings, "WAMPUrl",
// "WAMPRealm", "WAMPAuthId" and "WAMPSessionKey" of the values the login
// received (in memory only); a server change writes URL and realm there.
class SettingsWampSessionStore final : public IWampSessionStore {
public:
    WampSessionInputs load() override;
    void storeConnect(const std::string& url, const std::string& realm) override;
};

struct WampProxySettings {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    bool bypass = false; // connections go direct
};

struct WampConnectionOptions {
    // Trusted certificates for the router; empty: the agent's own bundle
    // (see caBundlePath in wamp_context.h).
    std::string caBundle;
    // The proxy in force; unset: no proxy.
    std::function<WampProxySettings()> proxy;
};

} // namespace Corvanta::WAMP
