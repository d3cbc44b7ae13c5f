#include "qt-svclib/workers/customfields/customfields_worker.h"

#include "agent-common/globals.h"
#include "agent-common/settings/settings.h"
#include "agent-common/storage/agent_db_config.h"
#include "agent-common/worker_keys.h"
#include "base/clock.h"
#include "base/root_paths.h"
#include "customfieldsadaptor/cf_ipc.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <chrono>


using CFAdaptor::CFAttribute;
using CFAdaptor::CDCFAttribute;
using CFAdaptor::CFDeviceTag;

namespace {

qint64 nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               Corvanta::Common::Clock::instance().now().time_since_epoch())
        .count();
}

} // namespace

CustomFieldsWorker::CustomFieldsWorker(ManagerPtr manager, int heartBeatInterval, QObject* parent)
    : BaseWorker(QStringLiteral("CFIWRK"), std::move(manager), parent, heartBeatInterval)
{
    m_missingFieldRetryDelays = {0, 1, 2, 5, 7, 10, 1000, 1000, 1000, 1000, 1000, 1000};
    connect(&m_localServer, &QLocalServer::newConnection, this, &CustomFieldsWorker::handleNewConnection);
    // The server follows the worker into its thread.
    connect(this, &BaseWorker::threadize, this, [this] {
        if (workerThread() && m_localServer.thread() != workerThread())
            m_localServer.moveToThread(workerThread());
    }, Qt::DirectConnection);
    delay_ = [](int ms, QObject* context, std::function<void()> task) {
        QTimer::singleShot(ms, context, std::move(task));
    };
    toolResource_ = QStringLiteral(":/corvanta-cli");
}

CustomFieldsWorker::~CustomFieldsWorker()
{
    // The connections go first, so that none of their signals reaches a
    // worker that is half destroyed.
    for (QLocalSocket* socket : qAsConst(m_clientConnections)) {
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
    m_clientConnections.clear();
    if (m_localServer.isListening())
        m_localServer.close();
    QLocalServer::removeServer(CFAdaptor::ipcServerName());
}

void CustomFieldsWorker::setNetWorker(std::shared_ptr<INetWorker> net) { net_ = std::move(net); }
void CustomFieldsWorker::setDataDirectory(const QString& directory) { dataDirectory_ = directory; }
void CustomFieldsWorker::setQueueStore(std::shared_ptr<AgentSetting> store)
{
    queueStore_ = std::move(store);
    queueStoreOpened_ = true;
}
void CustomFieldsWorker::setDelayFunction(DelayFunction delay) { delay_ = std::move(delay); }
void CustomFieldsWorker::setToolResource(const QString& resourceName) { toolResource_ = resourceName; }

std::shared_ptr<INetWorker> CustomFieldsWorker::netWorker() const
{
    if (net_)
        return net_;
    if (!manager)
        return nullptr;
    return manager->get<INetWorker>(QString::fromLatin1(Corvanta::Common::WORKER_NETNG));
}

// ---- life cycle ---------------------------------------------------------------

void CustomFieldsWorker::afterStart()
{
    BaseWorker::afterStart();
    startServices();
}

void CustomFieldsWorker::startServices()
{
    m_submissionInFlight.store(false);
    deployTool();
    loadQueues();
    bool read = false;
    const int timeout = Settings::instance()
                            ->get(SettingsType::Agent, QStringLiteral("CustomFieldsRequestTimeoutMs"), requestTimeoutMs_)
                            .toInt(&read);
    if (read && timeout >= MinRequestTimeoutMs)
        requestTimeoutMs_ = timeout;
    else
        VRLOG_WARN("CustomFieldsRequestTimeoutMs must be {} or more; the time-out stays {} ms", MinRequestTimeoutMs,
                   requestTimeoutMs_);
    checkIPC();
    registerConfigPushHandlers();
    m_lazyLoadForCDAttrs.store(true);
}

void CustomFieldsWorker::deployTool()
{
    QString directory = dataDirectory_;
    if (directory.isEmpty())
        directory = QString::fromStdString(Corvanta::Common::programDataDir());
    directory.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QDir().mkpath(directory);
    bool replaced = false;
    // Compared by content: a copy whose bytes match stays as it is.
    Utils::deployScriptFromResources(toolResource_, directory + QStringLiteral("/corvanta-cli"), replaced);
}

void CustomFieldsWorker::registerConfigPushHandlers()
{
    if (!manager)
        return;
    auto wamp = manager->get<WampWorkerNG>(QString::fromLatin1(Corvanta::Common::WORKER_WAMPNG));
    if (!wamp)
        return;
    for (const char* key : {".fetch:ALL_CONFIG", ".fetch:CUSTOMFIELDS_CONFIG", ".fetch:CLIENTDOCUMENTATION_CONFIG",
                            ".fetch:ITAMTAGS_CONFIG"}) {
        const QString procedure = QString::fromLatin1(key);
        wamp->registerWorkerHandler(procedure, this, [this, procedure](vemra_wamp_invocation invocation) {
            applyConfigPush(procedure);
            invocation->result(std::vector<std::string>{"OK"});
        });
    }
}

bool CustomFieldsWorker::applyConfigPush(const QString& key)
{
    if (key == QLatin1String(".fetch:ALL_CONFIG") || key == QLatin1String(".fetch:CUSTOMFIELDS_CONFIG")) {
        m_lazyLoadAttrsRequired.store(true);
        return true;
    }
    if (key == QLatin1String(".fetch:CLIENTDOCUMENTATION_CONFIG")) {
        m_lazyLoadForCDAttrs.store(true);
        clearExtraCachedDeviceValues();
        return true;
    }
    if (key == QLatin1String(".fetch:ITAMTAGS_CONFIG")) {
        m_lazyLoadAvailableDeviceTagsRequired.store(true);
        m_lazyLoadAssignedDeviceTagsRequired.store(true);
        return true;
    }
    return false;
}

bool CustomFieldsWorker::lineOnce(const char* line, const QString& source)
{
    std::vector<Corvanta::Common::OncePerEpisode::Ended> ended;
    const bool now =
        m_repeatLines.admit(line, source.toStdString(), Corvanta::Common::Clock::instance().steadyNow(), ended);
    for (const auto& e : ended)
        VRLOG_WARN("{}", e.text());
    return now;
}

QString CustomFieldsWorker::peerSource(const QString& connection) const
{
    return m_peerCredentials.value(connection, QStringLiteral("uid=?")).section(QLatin1Char(' '), 0, 0);
}

void CustomFieldsWorker::timerEvent(QTimerEvent* event)
{
    BaseWorker::timerEvent(event);
    for (const auto& e : m_repeatLines.sweep(Corvanta::Common::Clock::instance().steadyNow()))
        VRLOG_WARN("{}", e.text());
    heartbeat();
}

void CustomFieldsWorker::heartbeat()
{
    if (m_missingFieldRetryIndex > 0)
        --m_missingFieldRetryIndex;
    checkIPC();
    checkGenericAttributesPayloadToSync();
    checkDocumentationAttributesPayloadToSync();
    checkAssignedDeviceTagsAddedPayloadToSync();
    checkAssignedDeviceTagsRemovedPayloadToSync();
    clearExtraCachedDeviceValuesByTTL();
}

void CustomFieldsWorker::stop()
{
    for (const auto& e : m_repeatLines.endAll())
        VRLOG_WARN("{}", e.text());
    BaseWorker::stop();
    for (const QString& name : m_clientConnections.keys()) {
        QLocalSocket* socket = m_clientConnections.value(name);
        forgetClient(name);
        socket->close();
    }
}

// ---- socket server ----------------------------------------------------------------

void CustomFieldsWorker::checkIPC()
{
    const bool listening = m_localServer.isListening();
    bool open = false;
    {
        QLocalSocket probe;
        CFAdaptor::createIPCChannel(probe);
        open = probe.isOpen();
    }
    if (listening && open)
        return;
    const QString name = CFAdaptor::ipcServerName();
    qCritical() << "CustomFields IPC is not listening or not accessible, restart" << m_localServer.errorString()
                << name << listening << open;
    m_localServer.close();
    QLocalServer::removeServer(name);
    // The folder of the socket may be missing under a relocated root.
    QDir().mkpath(QFileInfo(name).absolutePath());
    m_localServer.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!m_localServer.listen(name))
        qCritical() << "CustomFields IPC unable to start" << name << m_localServer.errorString();
}

LocalPeerLimits::Limits CustomFieldsWorker::socketLimits()
{
    LocalPeerLimits::Limits limits;
    limits.maxConnections = 64;
    limits.maxConnectionsPerUid = 16;
    limits.maxBytesPerConnection = 2 * 1024 * 1024;
    limits.allowancePerConnection = 64 * 1024;
    limits.sharedBytes = 8 * 1024 * 1024;
    // Root (the agent's own scripts, an administrator) is never locked out
    // by what other accounts hold.
    limits.reserveRoot = true;
    return limits;
}

void CustomFieldsWorker::handleNewConnection()
{
    QLocalSocket* socket = m_localServer.nextPendingConnection();
    if (!socket) {
        VRLOG_ERROR("CF clientConnection = nullptr in handle new connection");
        return;
    }
    const auto peer = peerCredentials(static_cast<int>(socket->socketDescriptor()));
    const std::optional<uid_t> uid = peer ? std::optional<uid_t>(peer->uid) : std::nullopt;
    const LocalPeerLimits::Verdict verdict = m_peerLimits.admit(reinterpret_cast<quintptr>(socket), uid);
    if (verdict.admission != LocalPeerLimits::Admission::Accepted) {
        // A user opening connections in a loop must not lock the others out
        // or exhaust the agent: the connection is closed at once.
        const QString source = uid ? QStringLiteral("uid=%1").arg(*uid) : QStringLiteral("uid=?");
        if (verdict.firstRefusal && lineOnce("CF socket: refusing more connections", source)) {
            if (verdict.admission == LocalPeerLimits::Admission::AccountFull)
                VRLOG_WARN("CF socket: user id {} already holds {} connections; refusing more",
                           uid ? QString::number(*uid) : QStringLiteral("?"), m_peerLimits.limits().maxConnectionsPerUid);
            else
                VRLOG_WARN("CF socket: {} connections open; refusing more", m_peerLimits.limits().maxConnections);
        }
        socket->abort();
        socket->deleteLater();
        return;
    }
    const QString name = QStringLiteral("0x%1__%2")
                             .arg(reinterpret_cast<quintptr>(socket), 16, 16, QLatin1Char('0'))
                             .arg(socket->socketDescriptor());
    socket->setObjectName(name);
    m_clientConnections.insert(name, socket);
    m_peerCredentials.insert(name, peer ? QStringLiteral("uid=%1 pid=%2").arg(peer->uid).arg(peer->pid)
                                        : QStringLiteral("uid=? pid=?"));
    if (AgentLogger::isVerbose() && lineOnce("CF Connection Name: ", peerSource(name)))
        VRLOG_DEBUG("CF Connection Name: {}", name);
    // A fresh connection never inherits bytes left by an earlier one that had
    // the same descriptor.
    m_clientBuffers.remove(socket->socketDescriptor());
    connect(socket, &QLocalSocket::disconnected, this, &CustomFieldsWorker::clientDisconnected);
    connect(socket, &QLocalSocket::readyRead, this, &CustomFieldsWorker::handleClientMessage);
    // Requests that waited for the client to read its replies go on.
    connect(socket, &QLocalSocket::bytesWritten, this, [this, name] { processBuffer(name); });
    // A connection that never completes a request must not keep its place.
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, name] { requestTimedOut(name); });
    m_requestTimers.insert(name, timer);
    armRequestTimer(name, true);
}

void CustomFieldsWorker::armRequestTimer(const QString& name, bool waitingForClient)
{
    QTimer* timer = m_requestTimers.value(name);
    if (!timer)
        return;
    if (waitingForClient)
        timer->start(requestTimeoutMs_);
    else
        timer->stop();
}

void CustomFieldsWorker::requestTimedOut(const QString& name)
{
    QLocalSocket* socket = m_clientConnections.value(name);
    if (!socket || m_busyConnections.contains(name))
        return;
    dropClient(socket, QStringLiteral("no complete request within %1 ms").arg(requestTimeoutMs_));
}

void CustomFieldsWorker::clientDisconnected()
{
    auto* socket = qobject_cast<QLocalSocket*>(sender());
    if (!socket) {
        VRLOG_ERROR("CF ipc client has disconnected. Uknown Socket");
        return;
    }
    const QString name = socket->objectName();
    if (!m_clientConnections.contains(name))
        return;
    if (AgentLogger::isVerbose() && lineOnce("CF ipc client has disconnected: ", peerSource(name)))
        VRLOG_DEBUG("CF ipc client has disconnected: {}", name);
    forgetClient(name);
}

void CustomFieldsWorker::forgetClient(const QString& name)
{
    QLocalSocket* socket = m_clientConnections.take(name);
    if (!socket)
        return;
    // The descriptor may be gone already; the buffer is found by the name's suffix.
    for (auto b = m_clientBuffers.begin(); b != m_clientBuffers.end();) {
        if (name.endsWith(QStringLiteral("__%1").arg(b.key())))
            b = m_clientBuffers.erase(b);
        else
            ++b;
    }
    m_peerLimits.release(reinterpret_cast<quintptr>(socket));
    m_peerCredentials.remove(name);
    m_busyConnections.remove(name);
    if (QTimer* timer = m_requestTimers.take(name))
        timer->stop();
    disconnect(socket, nullptr, this, nullptr);
    socket->deleteLater();
}

void CustomFieldsWorker::dropClient(QLocalSocket* socket, const QString& why)
{
    const QString name = socket->objectName();
    if (lineOnce("CF socket: dropping client", peerSource(name)))
        VRLOG_WARN("CF socket: dropping client {} ({}): {}", name,
                   m_peerCredentials.value(name, QStringLiteral("uid=? pid=?")), why.left(4096));
    forgetClient(name);
    socket->flush(); // replies already given still go out
    socket->abort();
}

void CustomFieldsWorker::sendReplyToClient(const QString& connectionName, const QByteArray& reply)
{
    QLocalSocket* socket = m_clientConnections.value(connectionName);
    if (!socket) {
        VRLOG_ERROR("Could not send CF reply to client socket is disconnected.");
        return;
    }
    socket->write(reply);
}

// ---- extra value cache and secure values ------------------------------------------

QJsonValue CustomFieldsWorker::getExtraCachedDeviceValue(qint32 valueId)
{
    auto it = m_extraCachedDeviceValues.find(valueId);
    if (it == m_extraCachedDeviceValues.end())
        return QJsonValue(QJsonValue::Null);
    if (it->first >= nowSeconds())
        return it->second;
    m_extraCachedDeviceValues.erase(it);
    return QJsonValue(QJsonValue::Null);
}

void CustomFieldsWorker::setExtraCachedDeviceValue(qint32 valueId, const QJsonValue& value)
{
    m_extraCachedDeviceValues.insert(valueId, qMakePair(nowSeconds() + SecureValueTtlSeconds, value));
}

void CustomFieldsWorker::clearExtraCachedDeviceValues() { m_extraCachedDeviceValues.clear(); }

void CustomFieldsWorker::clearExtraCachedDeviceValuesByTTL()
{
    const qint64 now = nowSeconds();
    for (auto it = m_extraCachedDeviceValues.begin(); it != m_extraCachedDeviceValues.end();) {
        if (it->first < now)
            it = m_extraCachedDeviceValues.erase(it);
        else
            ++it;
    }
}
