#include "agent-common/settings/proxy_data_handler.h"

#include "agent-common/thread/threadpool.h"
#include "agent-common/url_helpers.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <optional>
#include <thread>

namespace Corvanta::Common {

namespace {

std::atomic<bool> g_bypassProxy{false};

std::atomic<ProxyDataHandler*> g_instance{nullptr};
std::mutex g_creationMutex;

std::mutex g_detectionMutex;
ProxyDetection g_detection;

const char* boolText(bool value) { return value ? "true" : "false"; }

// One access test: does a TCP connection through this proxy (or directly)
// reach the server within the time-out?
bool reaches(const QNetworkProxy& proxy, const QString& host, quint16 port, int timeoutMs)
{
    QTcpSocket socket;
    socket.setProxy(proxy);
    socket.connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    const bool connected = socket.waitForConnected(timeoutMs);
    socket.abort();
    return connected;
}

UrlProxy urlProxyInForce()
{
    const ProxyData proxy = ProxyDataHandler::instance()->currentProxy();
    UrlProxy out;
    out.host = proxy.host;
    out.port = proxy.port;
    out.user = proxy.user;
    out.password = proxy.password;
    out.tunnel = proxy.tunnel != 0;
    out.bypass = ProxyDataHandler::bypassProxy();
    return out;
}

} // namespace

struct ProxyDataHandler::Target {
    ProxyData configured;
    QList<QNetworkProxy> userProxies;
    QString host;
    quint16 port = 0;
};

ProxyDataHandler* ProxyDataHandler::instance()
{
    ProxyDataHandler* handler = g_instance.load(std::memory_order_acquire);
    if (handler)
        return handler;
    std::lock_guard<std::mutex> lock(g_creationMutex);
    handler = g_instance.load(std::memory_order_acquire);
    if (!handler) {
        handler = new ProxyDataHandler();
        g_instance.store(handler, std::memory_order_release);
        setUrlProxyProvider(urlProxyInForce);
    }
    return handler;
}

ProxyDataHandler::ProxyDataHandler(std::chrono::milliseconds reloadInterval, QObject* parent)
    : QObject(parent), pool_(std::make_unique<threadPool>(2))
{
    if (reloadInterval.count() <= 0)
        return;
    timer_ = new QTimer(this);
    timer_->setInterval(static_cast<int>(reloadInterval.count()));
    // The timer only queues the reload, so its thread never waits for the
    // access tests.
    connect(timer_, &QTimer::timeout, this, [this] { threadedReload(); });
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return; // no event loop to run a timer on (console use)
    if (!parent && thread() != app->thread())
        moveToThread(app->thread());
    if (thread() == QThread::currentThread())
        timer_->start();
    else
        QMetaObject::invokeMethod(timer_, [timer = timer_] { timer->start(); }, Qt::QueuedConnection);
}

ProxyDataHandler::~ProxyDataHandler()
{
    if (timer_ && timer_->thread() == QThread::currentThread())
        timer_->stop();
    while (reloading_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pool_.reset();
    stopped_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    listeners.clear();
    reloadFunction_ = nullptr;
    userProxies_.clear();
}

ProxyData ProxyDataHandler::currentProxy() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (g_bypassProxy.load())
        return ProxyData::cleared(configuredProxy_.mode);
    if (userAccess_.load())
        return userProxy_;
    return configuredProxy_;
}

ProxyData ProxyDataHandler::configuredProxy() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return configuredProxy_;
}

ProxyData ProxyDataHandler::userProxy() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return userProxy_;
}

void ProxyDataHandler::setClassicProxy(int mode, const std::string& host, quint16 port, const std::string& user,
                                       const std::string& password, const std::string& type, int tunnel)
{
    setAutoProxy(ProxyData(mode, host, port, user, password, type, tunnel));
}

void ProxyDataHandler::setAutoProxy(const ProxyData& data)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (data == configuredProxy_)
            return;
        qDebug() << "Proxy data has changed";
        data.toLogString();
        configuredProxy_ = data;
    }
    notifyListeners();
}

void ProxyDataHandler::clearProxy(int mode)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        configuredProxy_ = ProxyData::cleared(mode);
        configuredProxy_.applyAsApplicationProxy();
        configuredProxy_.toLogString();
    }
    notifyListeners();
}

void ProxyDataHandler::setUserProxy(const QList<QNetworkProxy>& proxies)
{
    std::lock_guard<std::mutex> lock(mutex_);
    userProxies_ = proxies;
}

void ProxyDataHandler::setServerUrl(const QString& url, quint16 port)
{
    QString host = url;
    if (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    const int slashes = host.indexOf(QLatin1String("//"));
    if (slashes >= 0)
        host = host.mid(slashes + 2);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serverHost_ = host;
        serverPort_ = port;
    }
    qDebug() << "Proxy access test target:" << host << port;
}

QString ProxyDataHandler::serverHost() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return serverHost_;
}

quint16 ProxyDataHandler::serverPort() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return serverPort_;
}

void ProxyDataHandler::setReload(std::function<void()> function, bool callNow)
{
    std::function<void()> now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reloadFunction_)
            qInfo() << "setReload is called but it was already set";
        reloadFunction_ = std::move(function);
        if (callNow)
            now = reloadFunction_;
    }
    if (now)
        now();
}

void ProxyDataHandler::reload()
{
    std::function<void()> function;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        function = reloadFunction_;
    }
    if (!function)
        return;
    std::lock_guard<std::mutex> serial(reloadSerial_);
    function();
    if (!stopped_.load())
        runAccessTests();
    logState();
}

ProxyDataHandler::Target ProxyDataHandler::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Target target;
    target.configured = configuredProxy_;
    target.userProxies = userProxies_;
    target.host = serverHost_;
    target.port = serverPort_;
    return target;
}

void ProxyDataHandler::runAccessTests()
{
    const Target target = snapshot();
    const bool configured =
        target.configured.type != ProxyData::NoProxy && !target.configured.host.empty() && target.configured.port != 0;

    // The tests run with no lock held: each may wait the whole time-out.
    std::optional<bool> proxyOk;
    std::optional<bool> userOk;
    std::optional<bool> directOk;
    ProxyData foundUserProxy;
    if (configured) {
        const int timeoutMs = static_cast<int>(accessTimeoutMs_.load());
        proxyOk = reaches(target.configured.toNetworkProxyAlways(), target.host, target.port, timeoutMs);
        qInfo() << "Proxy access: " << boolText(*proxyOk);
        if (!*proxyOk) {
            userOk = false;
            for (const QNetworkProxy& proxy : target.userProxies) {
                if (reaches(proxy, target.host, target.port, timeoutMs)) {
                    userOk = true;
                    foundUserProxy = ProxyData(proxy, ProxyData::Auto);
                    break;
                }
            }
            qInfo() << "User proxy access: " << boolText(*userOk);
        }
        if (!*proxyOk && !*userOk) {
            directOk = reaches(QNetworkProxy(QNetworkProxy::NoProxy), target.host, target.port, timeoutMs);
            qInfo() << "Direct access: " << boolText(*directOk);
        }
    }

    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (configured && (configuredProxy_ != target.configured || serverHost_ != target.host ||
                           serverPort_ != target.port)) {
            // The proxy changed while it was being tested: these results say
            // nothing about the new one, the next reload tests it.
            qInfo() << "Proxy settings changed during the access tests; results dropped";
            return;
        }
        if (proxyOk)
            proxyAccess_.store(*proxyOk);
        if (userOk)
            userAccess_.store(*userOk);
        if (directOk)
            directAccess_.store(*directOk);
        if (userOk && *userOk) {
            userProxy_ = foundUserProxy;
            notify = true;
        }
        const bool bypass = !(proxyAccess_.load() || userAccess_.load()) && directAccess_.load();
        if (switchBypassLocked(bypass))
            notify = true;
    }
    if (notify)
        notifyListeners();
}

bool ProxyDataHandler::switchBypassLocked(bool bypass)
{
    const bool changed = g_bypassProxy.exchange(bypass) != bypass;
    if (bypass) {
        qInfo() << "Bypass proxy settings enabled. Using direct connection";
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    } else {
        qInfo() << "Bypass proxy settings disabled. Using proxy connection";
        configuredProxy_.applyAsApplicationProxy();
    }
    return changed;
}

bool ProxyDataHandler::setBypassProxy(bool bypass)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = switchBypassLocked(bypass);
    }
    if (changed)
        notifyListeners();
    return changed;
}

bool ProxyDataHandler::bypassProxy()
{
    return g_bypassProxy.load();
}

void ProxyDataHandler::threadedReload()
{
    if (reloading_.exchange(true))
        return;
    pool_->enqueue_work([this] {
        try {
            reload();
        } catch (const std::exception& e) {
            qWarning() << "Proxy reload failed:" << e.what();
        } catch (...) {
            qWarning() << "Proxy reload failed";
        }
        reloading_.store(false);
    });
}

void ProxyDataHandler::logState() const
{
    const char* mode = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = configuredProxy_.modeName();
    }
    qInfo() << "Current State: Mode: " << mode << ", DirectAccess: " << boolText(directAccess_.load())
            << ", ProxyAccess: " << boolText(proxyAccess_.load()) << ", UserAccess: " << boolText(userAccess_.load())
            << ", BypassProxy: " << boolText(g_bypassProxy.load());
}

void ProxyDataHandler::notifyListeners()
{
    listeners();
}

void ProxyDataHandler::setAccessTestTimeout(std::chrono::milliseconds timeout)
{
    accessTimeoutMs_.store(timeout.count());
}

void setProxyDetection(ProxyDetection detection)
{
    std::lock_guard<std::mutex> lock(g_detectionMutex);
    g_detection = std::move(detection);
}

ProxyDetection proxyDetection()
{
    std::lock_guard<std::mutex> lock(g_detectionMutex);
    return g_detection;
}

} // namespace Corvanta::Common
