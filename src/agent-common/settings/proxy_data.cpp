#include "agent-common/settings/proxy_data.h"

#include "agent-common/settings/proxy_data_handler.h"

#include <QDebug>
#include <QNetworkProxy>

#include <cstdio>
#include <cstring>

namespace Corvanta::Common {

ProxyData::ProxyData(int mode_, const std::string& host_, quint16 port_, const std::string& user_,
                     const std::string& password_, const std::string& typeText, int tunnel_)
    : user(user_), password(password_), mode(mode_), port(port_), host(host_), auxType(0),
      type(typeText == "no" ? NoProxy : typeText == "socks5" ? Socks5 : Http), tunnel(tunnel_ == NoTunnel ? 0 : tunnel_)
{
}

ProxyData::ProxyData(const QNetworkProxy& proxy, int mode_)
    : user(proxy.user().toStdString()), password(proxy.password().toStdString()), mode(mode_), port(proxy.port()),
      host(proxy.hostName().toStdString()), auxType(0), type(static_cast<int>(proxy.type())),
      tunnel(proxy.capabilities().testFlag(QNetworkProxy::TunnelingCapability) ? 1 : 0)
{
}

ProxyData ProxyData::cleared(int mode)
{
    ProxyData data;
    data.mode = mode;
    data.type = NoProxy;
    return data;
}

bool ProxyData::operator==(const ProxyData& other) const
{
    return mode == other.mode && port == other.port && auxType == other.auxType && type == other.type &&
           tunnel == other.tunnel && host == other.host && user == other.user && password == other.password;
}

QNetworkProxy ProxyData::toNetworkProxy(bool force) const
{
    if (host.empty() || port == 0 || (!force && ProxyDataHandler::bypassProxy()))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return toNetworkProxyAlways();
}

QNetworkProxy ProxyData::toNetworkProxyAlways() const
{
    QNetworkProxy proxy(static_cast<QNetworkProxy::ProxyType>(type), QString::fromStdString(host), port);
    if (!user.empty()) {
        proxy.setUser(QString::fromStdString(user));
        proxy.setPassword(QString::fromStdString(password));
    }
    return proxy;
}

void ProxyData::applyAsApplicationProxy() const
{
    QNetworkProxy::setApplicationProxy(toNetworkProxy(false));
}

void ProxyData::toLogString() const
{
    qInfo() << "Using proxy settings (" << modeName() << "): " << host.c_str() << " Port: " << port
            << " Auth: " << user.c_str() << " Type: " << auxType << "/" << type << " Tunnel: " << tunnel;
}

const char* ProxyData::modeName() const
{
    switch (mode) {
    case Classic:
        return "Classic";
    case Auto:
        return "Auto";
    default:
        return "Unknown";
    }
}

std::string urlEncode(const std::string& text)
{
    static const char* const kKept = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        if (c != '\0' && std::strchr(kKept, c)) {
            out.push_back(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%.2X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out.append(hex, 3);
        }
    }
    return out;
}

} // namespace Corvanta::Common
