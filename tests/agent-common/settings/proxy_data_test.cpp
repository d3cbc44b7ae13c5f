// Proxy records: type and tunnel rules, equality, conversion into the
// framework's proxy, and the percent-encoding of proxy credentials.

#include "agent-common/settings/proxy_data.h"
#include "agent-common/settings/proxy_data_handler.h"

#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QNetworkProxy>

#include <chrono>
#include <functional>

using Corvanta::Common::ProxyData;
using Corvanta::Common::ProxyDataHandler;
using Corvanta::Common::urlEncode;

namespace {

ProxyData sample()
{
    return ProxyData(ProxyData::Classic, "proxy.corp", 3128, "user", "pw", "http", 1);
}

TEST(ProxyData, TypeTextAndTunnel)
{
    struct TypeCase {
        const char* text;
        int type;
    };
    for (const TypeCase& c : {TypeCase{"http", ProxyData::Http}, TypeCase{"socks5", ProxyData::Socks5},
                              TypeCase{"SOCKS5", ProxyData::Http}, TypeCase{"no", ProxyData::NoProxy},
                              TypeCase{"No", ProxyData::Http}, TypeCase{"", ProxyData::Http},
                              TypeCase{"ftp", ProxyData::Http}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProxyData(ProxyData::Classic, "h", 1, "", "", c.text, 0).type, c.type);
    }
    struct TunnelCase {
        int given;
        int stored;
    };
    for (const TunnelCase& c : {TunnelCase{ProxyData::NoTunnel, 0}, TunnelCase{0, 0}, TunnelCase{1, 1},
                                TunnelCase{7, 7}}) {
        EXPECT_EQ(ProxyData(ProxyData::Classic, "h", 1, "", "", "http", c.given).tunnel, c.stored) << c.given;
    }
    EXPECT_EQ(ProxyData(ProxyData::Classic, "h", 1, "", "", "http").tunnel, 0);

    QNetworkProxy http(QNetworkProxy::HttpProxy, "10.0.0.5", 8080, "u", "p");
    const ProxyData fromHttp(http, ProxyData::Auto);
    EXPECT_EQ(fromHttp.tunnel, 1); // HTTP proxies tunnel by default
    EXPECT_EQ(fromHttp.type, ProxyData::Http);
    EXPECT_EQ(fromHttp.host, "10.0.0.5");
    EXPECT_EQ(fromHttp.port, 8080);
    EXPECT_EQ(fromHttp.user, "u");
    EXPECT_EQ(fromHttp.password, "p");
    EXPECT_EQ(fromHttp.mode, ProxyData::Auto);
    http.setCapabilities(QNetworkProxy::CachingCapability);
    EXPECT_EQ(ProxyData(http, ProxyData::Auto).tunnel, 0);
}

TEST(ProxyData, EqualityLooksAtEveryField)
{
    EXPECT_EQ(sample(), sample());
    const std::function<void(ProxyData&)> changes[] = {
        [](ProxyData& d) { d.mode = ProxyData::Auto; }, [](ProxyData& d) { d.port = 3129; },
        [](ProxyData& d) { d.auxType = 1; },           [](ProxyData& d) { d.type = ProxyData::Socks5; },
        [](ProxyData& d) { d.tunnel = 0; },            [](ProxyData& d) { d.host = "Proxy.corp"; },
        [](ProxyData& d) { d.user = "user2"; },        [](ProxyData& d) { d.password = "pw "; },
    };
    int index = 0;
    for (const auto& change : changes) {
        ProxyData other = sample();
        change(other);
        EXPECT_NE(sample(), other) << "change " << index++;
    }
}

TEST(ProxyData, ConversionIntoNetworkProxy)
{
    const QNetworkProxy full = sample().toNetworkProxy();
    EXPECT_EQ(full.type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(full.hostName(), "proxy.corp");
    EXPECT_EQ(full.port(), 3128);
    EXPECT_EQ(full.user(), "user");
    EXPECT_EQ(full.password(), "pw");

    ProxyData noUser = sample();
    noUser.user.clear();
    EXPECT_TRUE(noUser.toNetworkProxy().password().isEmpty());

    ProxyData portZero = sample();
    portZero.port = 0;
    EXPECT_EQ(portZero.toNetworkProxy(true).type(), QNetworkProxy::NoProxy);
    EXPECT_EQ(portZero.toNetworkProxyAlways().type(), QNetworkProxy::HttpProxy);
    ProxyData noHost = sample();
    noHost.host.clear();
    EXPECT_EQ(noHost.toNetworkProxy(true).type(), QNetworkProxy::NoProxy);

    ProxyDataHandler handler(std::chrono::milliseconds(0));
    handler.setBypassProxy(true);
    EXPECT_EQ(sample().toNetworkProxy().type(), QNetworkProxy::NoProxy);
    EXPECT_EQ(sample().toNetworkProxy(true).type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(sample().toNetworkProxyAlways().type(), QNetworkProxy::HttpProxy);
    handler.setBypassProxy(false);
    EXPECT_EQ(sample().toNetworkProxy().type(), QNetworkProxy::HttpProxy);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

TEST(ProxyData, LogLineNamesModeAndLeavesThePasswordOut)
{
    Corvanta::Test::QtMessageCapture qt;
    ProxyData data = sample();
    data.password = "hunter2";
    data.toLogString();
    EXPECT_TRUE(qt.contains("Using proxy settings ("));
    EXPECT_TRUE(qt.contains("Classic"));
    EXPECT_TRUE(qt.contains("proxy.corp"));
    EXPECT_FALSE(qt.contains("hunter2"));

    EXPECT_STREQ(ProxyData::cleared(ProxyData::Auto).modeName(), "Auto");
    data.mode = 9;
    EXPECT_STREQ(data.modeName(), "Unknown");
}

TEST(UrlEncode, KeepsUnreservedAndEncodesEveryOtherByte)
{
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case& c : {Case{" ", "%20"}, Case{"~._-", "~._-"}, Case{"\xE9", "%E9"},
                          Case{"AZaz09", "AZaz09"}, Case{"a:b@c/d", "a%3Ab%40c%2Fd"}, Case{"", ""},
                          Case{"\x01\x7F", "%01%7F"}, Case{"\xC3\xB6", "%C3%B6"}, Case{std::string("a\0b", 3), "a%00b"},
                          Case{"100%", "100%25"}}) {
        EXPECT_EQ(urlEncode(c.in), c.out) << c.out;
    }
}

} // namespace
