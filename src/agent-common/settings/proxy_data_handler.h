#pragma once
// The process-wide holder of the proxy decision: the configured (or
// auto-discovered) proxy, the desktop user's proxies, and whether the agent
// bypasses the proxy because only a direct connection reaches its server.
//
// A reload re-reads the settings through the reload function (installed by
// the settings store) and then tests which way reaches the server: the
// proxy, then the user proxies, then a direct connection. The tests run with
// no lock held; their results are swapped in together under the record lock,
// so currentProxy() never waits for a test. The handler's own timer queues a
// reload on its pool every 90 s; nothing it does blocks the thread that owns
// the timer.
//
// Listeners are told of every change of the proxy in force. They are called
// with no lock of the handler held, from whichever thread made the change,
// and must only record the change (not call back into the handler).

#include "agent-common/delegate.h"
#include "agent-common/settings/proxy_data.h"

#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class QTimer;
class threadPool;

namespace Corvanta::Common {

class ProxyDataHandler : public QObject {
public:
    static constexpr std::chrono::milliseconds DefaultReloadInterval{90000};
    static constexpr std::chrono::milliseconds DefaultAccessTestTimeout{30000};

    // The process-wide handler, created on first use and never destroyed. Its
    // creation also makes it the proxy source of the URL helpers.
    static ProxyDataHandler* instance();

    // A handler of its own (tests). reloadInterval 0: no periodic reload.
    explicit ProxyDataHandler(std::chrono::milliseconds reloadInterval = DefaultReloadInterval,
                              QObject* parent = nullptr);
    // Waits for a queued reload, drains the pool and drops the records.
    ~ProxyDataHandler() override;
    ProxyDataHandler(const ProxyDataHandler&) = delete;
    ProxyDataHandler& operator=(const ProxyDataHandler&) = delete;

    // The proxy in force: while bypass is on, an empty "no proxy" record with
    // the configured mode; else the user proxy when it reached the server;
    // else the configured proxy.
    ProxyData currentProxy() const;
    ProxyData configuredProxy() const;
    ProxyData userProxy() const;

    // Replace the configured proxy when the new record differs (and tell the
    // listeners). Neither sets the application proxy.
    void setClassicProxy(int mode, const std::string& host, quint16 port, const std::string& user,
                         const std::string& password, const std::string& type, int tunnel);
    void setAutoProxy(const ProxyData& data);
    // The configured proxy becomes an empty record of the given mode, applied
    // as the application proxy; listeners are told.
    void clearProxy(int mode);
    // The desktop user's proxies (listeners are not told).
    void setUserProxy(const QList<QNetworkProxy>& proxies);

    // Target of the access tests: the url without a trailing "/" and without
    // everything up to the first "//".
    void setServerUrl(const QString& url, quint16 port);
    QString serverHost() const;
    quint16 serverPort() const;

    void setReload(std::function<void()> function, bool callNow);
    // Runs the reload function, then the access tests, applies the outcome and
    // logs the state line. Blocks the caller for the tests; one reload runs
    // at a time. Without a reload function nothing happens.
    void reload();
    // Queues one reload on the handler's pool unless one is queued or running.
    void threadedReload();

    // Bypass on: "no proxy" becomes the application proxy; off: the
    // configured proxy. True when the value changed (listeners are told).
    bool setBypassProxy(bool bypass);
    static bool bypassProxy();

    void logState() const;
    void notifyListeners();

    bool directAccess() const { return directAccess_.load(); }
    bool proxyAccess() const { return proxyAccess_.load(); }
    bool userAccess() const { return userAccess_.load(); }
    bool reloading() const { return reloading_.load(); }

    // How long one access test may wait for its connection.
    void setAccessTestTimeout(std::chrono::milliseconds timeout);

    Delegate<void()> listeners;

private:
    struct Target;
    Target snapshot() const;
    void runAccessTests();
    bool switchBypassLocked(bool bypass);

    mutable std::mutex mutex_;  // records, user proxies, target, reload function
    std::mutex reloadSerial_;   // one reload at a time; never taken under mutex_
    ProxyData configuredProxy_;
    ProxyData userProxy_;
    QList<QNetworkProxy> userProxies_;
    std::unique_ptr<threadPool> pool_;
    std::function<void()> reloadFunction_;
    std::atomic<bool> reloading_{false};
    std::atomic<bool> directAccess_{false};
    std::atomic<bool> proxyAccess_{false};
    std::atomic<bool> userAccess_{false};
    std::atomic<bool> stopped_{false};
    quint16 serverPort_ = 0;
    QString serverHost_;
    std::atomic<long long> accessTimeoutMs_{DefaultAccessTestTimeout.count()};
    QTimer* timer_ = nullptr;
};

// How the system's proxy for the server and the desktop user's proxies are
// found. The shared utilities supply both (Utils::installProxyDetection);
// until then nothing is found.
struct ProxyDetection {
    std::function<bool(QNetworkProxy&)> systemProxy;
    std::function<bool(QList<QNetworkProxy>&)> userProxies;
};
void setProxyDetection(ProxyDetection detection);
ProxyDetection proxyDetection();

} // namespace Corvanta::Common
