#pragma once
// One proxy record (the configured proxy, an auto-discovered one or a user
// proxy) and its conversions into the network framework's proxy.

#include <QtGlobal>

#include <string>

class QNetworkProxy;

namespace Corvanta::Common {

struct ProxyData {
    enum Mode : int { Classic = 0, Auto = 1 };
    // The network framework's numbering (QNetworkProxy::ProxyType).
    enum Type : int { Default = 0, Socks5 = 1, NoProxy = 2, Http = 3, HttpCaching = 4, FtpCaching = 5 };
    static constexpr int NoTunnel = -123;

    std::string user;
    std::string password; // never logged
    int mode = Classic;
    quint16 port = 0;
    std::string host;
    int auxType = 0;
    int type = Default;
    int tunnel = 0;

    ProxyData() = default;
    // typeText "no" gives NoProxy, "socks5" Socks5, anything else Http (exact,
    // case-sensitive). A tunnel of NoTunnel is stored as 0.
    ProxyData(int mode, const std::string& host, quint16 port, const std::string& user, const std::string& password,
              const std::string& typeText, int tunnel = NoTunnel);
    // Host, port, credentials and type of the proxy; tunnel 1 when it has the
    // tunnelling capability.
    ProxyData(const QNetworkProxy& proxy, int mode);

    // An empty record of type NoProxy with the given mode.
    static ProxyData cleared(int mode);

    bool operator==(const ProxyData& other) const;
    bool operator!=(const ProxyData& other) const { return !(*this == other); }

    // "no proxy" when the host is empty or the port 0, and also while the
    // process-wide bypass is on unless force is set; otherwise type, host and
    // port, plus the credentials when a user is set.
    QNetworkProxy toNetworkProxy(bool force = false) const;
    // The record as it is, without the emptiness and bypass tests.
    QNetworkProxy toNetworkProxyAlways() const;
    // Makes toNetworkProxy() the framework's application-wide proxy.
    void applyAsApplicationProxy() const;
    // Writes the record's line to the information log (password left out).
    void toLogString() const;
    const char* modeName() const;
};

// Percent-encoding for proxy credentials: A-Z, a-z, 0-9 and "-_.~" stay,
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string urlEncode(const std::string& text);

} // namespace Corvanta::Common
