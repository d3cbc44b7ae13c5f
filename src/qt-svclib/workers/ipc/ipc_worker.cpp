#include "qt-svclib/workers/ipc/ipc_worker.h"

#include "base/clock.h"
#include "agent-common/globals.h"
#include "agent-common/json_document.h"
#include "agent-common/monitoring/distresssignal.h"
#include "agent-common/server/result_message.h"
#include "agent-common/settings/settings.h"
#include "agent-common/translations/localized_message.h"
#include "agent-common/tray_frame.h"
#include "agent-common/tray_keys.h"
#include "base/root_paths.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"
#include "qt-svclib/services/i_scripting_jobs.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/ipc/tray_host.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_worker_ng.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include <QDateTime>
#include <QDir>
#include <QSet>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QThread>
#include <QtDebug>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace TrayFrame = Corvanta::Common::TrayFrame;

const QString IPCWorker::PatcherKey = QStringLiteral("PCPLMKUBRXFXARYI8");

namespace {

const QString kDialogPrefix = QStringLiteral("VRDIALOG");

// Tray applications, not the updater link and not a dialog client.
bool isTrayKey(const QString& key)
{
    return !key.startsWith(kDialogPrefix) && !key.startsWith(IPCWorker::PatcherKey);
}

// Why a frame was not taken, for the log.
const char* holdRefusal(LocalPeerLimits::Hold held)
{
    switch (held) {
    case LocalPeerLimits::Hold::OverConnectionCap:
        return "does not fit what one connection may hold";
    case LocalPeerLimits::Hold::OverAccountShare:
        return "does not fit what one user's connections may hold together";
    default:
        return "does not fit while the tray connections hold too many";
    }
}

bool runningAsRootNow()
{
    if (auto* g = Globals::GetInstance())
        return g->isRunningAsRoot();
    return ::geteuid() == 0;
}

QString dataDirectory()
{
    return QString::fromStdString(Corvanta::Common::programDataDir());
}

} // namespace

IPCWorker::Options::Options()
    : ownUid(::geteuid()), peerUid(&Corvanta::TrayLink::peerUid), accountUid(&Corvanta::TrayLink::accountUid),
      accountName(&Corvanta::TrayLink::accountName), accountHome(&Corvanta::TrayLink::accountHome),
      limits(IPCWorker::trayLinkLimits()), helpRequests(IPCWorker::helpRequestLimits()),
      requestRate(IPCWorker::trayRequestRate())
{
}

LocalPeerRate::Limits IPCWorker::trayRequestRate()
{
    LocalPeerRate::Limits limits;
    limits.burst = 10;
    limits.refillMs = 10000;
    return limits;
}

LocalPeerLimits::Limits IPCWorker::trayLinkLimits()
{
    LocalPeerLimits::Limits limits;
    limits.maxConnections = 64;
    limits.maxConnectionsPerUid = 8;
    limits.maxBytesPerConnection = qint64(TrayFrame::kMaxTrayTextBytes) + 4;
    limits.allowancePerConnection = 64 * 1024;
    // One account holds at most one largest frame beyond the allowances; the
    // pool is two such shares, so while one account holds all it may (and
    // takes it again the moment a stalled frame of it is let go) another
    // user's largest request still gets through.
    limits.sharedBytesPerUid = qint64(TrayFrame::kMaxTrayTextBytes);
    limits.sharedBytes = 2 * limits.sharedBytesPerUid;
    return limits;
}

LocalPeerRequests::Limits IPCWorker::helpRequestLimits()
{
    LocalPeerRequests::Limits limits;
    limits.perAccount = 1;
    // A largest request with pictures (Base64: one byte of body for two of
    // frame) is 16 MiB of body; a text as UTF-8 is at most 1.5 times its
    // UTF-16 frame, so only a request of mostly non-ASCII text is refused.
    // The total is two such shares: whatever one user's request holds, the
    // largest request of another still fits.
    limits.bytesPerAccount = 24 * 1024 * 1024;
    limits.totalBytes = 2 * limits.bytesPerAccount;
    return limits;
}

IPCWorker::IPCWorker(ManagerPtr manager, QObject* parent, Options options)
    : BaseWorker(QStringLiteral("IPCWRK"), std::move(manager), parent, 30000), options_(std::move(options)),
      peerLimits_(options_.limits), helpRequests_(options_.helpRequests), requestRate_(options_.requestRate)
{
    if (!options_.runningAsRoot)
        options_.runningAsRoot = runningAsRootNow();
    if (options_.trayProgram.isEmpty())
        options_.trayProgram = QString::fromStdString(Corvanta::Common::programFilesDir()) + QStringLiteral("/vrbar");
    if (!options_.peerUid)
        options_.peerUid = &Corvanta::TrayLink::peerUid;
    if (!options_.accountUid)
        options_.accountUid = &Corvanta::TrayLink::accountUid;
    if (!options_.accountName)
        options_.accountName = &Corvanta::TrayLink::accountName;
    if (!options_.accountHome)
        options_.accountHome = &Corvanta::TrayLink::accountHome;
    m_DataPath = dataDirectory();
    // Only root writes here; others only need to reach the files they are
    // given, so the folder is not world-writable.
    if (!QDir(m_DataPath).exists() && QDir().mkpath(m_DataPath))
        ::chmod(QFile::encodeName(m_DataPath).constData(), 0755);
    m_LocalServer = new QLocalServer(this);
}

IPCWorker::~IPCWorker() = default;

QString IPCWorker::socketName() const
{
    if (!options_.socketName.isEmpty())
        return options_.socketName;
    return QString::fromStdString(
        Corvanta::Common::rootedPath(*options_.runningAsRoot ? "/tmp/vrsvc0" : "/tmp/vrsvc_nonroot0"));
}

QStringList IPCWorker::clientKeys() const
{
    return m_Clients.keys();
}

bool IPCWorker::isListening() const
{
    return m_LocalServer && m_LocalServer->isListening();
}

// ---- life cycle -------------------------------------------------------------

void IPCWorker::init()
{
    if (auto net = manager ? manager->get<NetWorkerNG>(QStringLiteral("WORKER_NETNG")) : nullptr)
        connect(net.get(), &NetWorkerNG::sessionKeyChanged, this, &IPCWorker::downloadVRBarConfig);
    if (m_LocalServer)
        connect(m_LocalServer, &QLocalServer::newConnection, this, &IPCWorker::handleNewConnection);
    else
        VRLOG_WARN("Unable to create local server");
    BaseWorker::init();
}

void IPCWorker::afterStart()
{
    AgentLogger::instance().setThreadIdentity(logIdentity().toStdString());
    VRLOG_DEBUG("After start");
    if (m_LocalServer)
        startListening();
    else
        VRLOG_WARN("unable to start ipc listening cause no localserver exist");
    BaseWorker::afterStart();
    registerFetchHandlers();
    downloadVRBarConfig();
    if (m_TrayEnabled)
        checkTrayLibraries();
}

void IPCWorker::registerFetchHandlers()
{
    auto wamp = manager ? manager->get<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG")) : nullptr;
    if (!wamp)
        return;
    QPointer<IPCWorker> self(this);
    auto handler = [self](vemra_wamp_invocation invocation) {
        if (self)
            self->downloadVRBarConfig();
        if (invocation->sendable()) {
            invocation->result(std::vector<std::string>{"OK"});
            VRLOG_DEBUG("RPC invocation result set.");
        } else {
            VRLOG_ERROR("Discarding RPC invocation, sent result already or error occurs...");
        }
    };
    wamp->registerWorkerHandler(".fetch:ALL_CONFIG", this, handler);
    wamp->registerWorkerHandler(".fetch:TRAYICON_CONFIG", this, handler);
}

void IPCWorker::checkTrayLibraries()
{
    const QStringList missing = Corvanta::TrayLink::missingLibraries(options_.trayProgram);
    for (const QString& lib : missing)
        qWarning() << "Library needed by VRBar not found:" << lib << ", application will not run on this device";
    if (missing.isEmpty())
        return;
    const QString joined = missing.join(QStringLiteral(", "));
    const auto activities = needs_.activities.get();
    if (!activities)
        return;
    LocalizedMessage localized;
    localized.key = "agent_act_linux_install_lib";
    localized.addParam("libraries_names", joined.toStdString());
    QJsonObject data;
    writeLocalizedMessage(localized, data);
    const QString message = QStringLiteral("Target machine is not ready to run VRBar, because of missing libraries: %1. "
                                           "Please install them using your package manager (Debian / RPM based)")
                                .arg(joined);
    activities->queueActivity(QStringLiteral("MONITOR"), QStringLiteral("COMMENT"), message,
                              QStringLiteral("INFORMATION"), data.value(QStringLiteral("message")).toObject());
}

void IPCWorker::timerEvent(QTimerEvent* event)
{
    BaseWorker::timerEvent(event);
    tellEnded(repeatLines_.sweep(Corvanta::Common::Clock::instance().steadyNow()));
    cleanDataFolders();
    auto net = manager ? manager->get<INetWorker>(QStringLiteral("WORKER_NETNG")) : nullptr;
    if (!net || !net->isLoggedOn())
        return;
    checkDistressSignals();
    if (m_Config.isEmpty()) {
        if (!m_DoNotRetryConfig.load())
            downloadVRBarConfig();
        return;
    }
    if (m_TrayEnabled) {
        if (m_LocalServer && !m_LocalServer->isListening()) {
            VRLOG_DEBUG("IPCWorkerLocalServer not listening. Restart it...");
            stopListening();
            startListening();
        }
        if (m_TrayEnabled && !isVrBarConnected())
            runVrBarInAllSessions();
    }
}

void IPCWorker::cleanDataFolders()
{
    // Left-overs of scripts and downloads; the CA bundle copy lives in the
    // download folder and files younger than a day may still be in use.
    const QDateTime dayAgo = QDateTime::currentDateTimeUtc().addSecs(-24 * 3600);
    for (const QString& sub : {QStringLiteral("/scripting"), QStringLiteral("/download")}) {
        const QString folder = dataDirectory() + sub;
        QDir dir(folder);
        if (!dir.exists())
            continue;
        for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::System)) {
            if (info.fileName() == QLatin1String("corvanta-curl-ca-bundle.crt") || info.lastModified().toUTC() > dayAgo)
                continue;
            QFile::remove(info.absoluteFilePath());
        }
        // Symbolic links are removed, never followed.
        for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::System))
            if (info.isSymLink())
                QFile::remove(info.absoluteFilePath());
        // A file transfer the agent was killed in leaves its private folder
        // (and up to a whole download in it): gone once nothing in it
        // changed for a day, as the files above.
        for (const QFileInfo& info : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks)) {
            if (!info.fileName().startsWith(QLatin1String("filetransfer-")))
                continue;
            QDateTime newest = info.lastModified().toUTC();
            const QDir transfer(info.absoluteFilePath());
            for (const QFileInfo& entry :
                 transfer.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
                newest = std::max(newest, entry.lastModified().toUTC());
            if (newest <= dayAgo)
                QDir(info.absoluteFilePath()).removeRecursively();
        }
        QDir().rmdir(folder);
    }
    QFile::remove(dataDirectory() + QStringLiteral("/agentpid"));
}

void IPCWorker::checkDistressSignals()
{
    if (!Settings::instance()->get(SettingsType::Memory, QStringLiteral("AGENT_LOGS_UPLOAD"), false).toBool())
        return;
    const QString code = QStringLiteral("AGENT_LOGS_UPLOAD");
    VRLOG_DEBUG("Check distress signal: {}", code.toStdString());
    const QString file = m_DataPath + QStringLiteral("/logs/ship.tgz");
    if (QFile::exists(file)) {
        Corvanta::Common::DistressSignal::CreateFromFile(code.toStdString(), file.toStdString());
        QFile::remove(file);
        Settings::instance()->set(SettingsType::Memory, code, false);
        VRLOG_DEBUG("Executed distress signal: {}", code.toStdString());
    } else {
        // Asked for by the server and looked for at every heartbeat: once
        // per episode.
        if (lineOnce("File not found for distress signal", QStringLiteral("the logs upload")))
            VRLOG_WARN("File '{}' not found for distress signal '{}'", file.toStdString(), code.toStdString());
    }
}

void IPCWorker::stop()
{
    stopListening();
    disconnectAllClients(true);
    // What users asked of their own data is done before the agent goes,
    // whatever the rate.
    for (const QList<OwnChange>& kept : std::as_const(keptOwnChanges_))
        for (const OwnChange& change : kept)
            applyOwnChange(change);
    keptOwnChanges_.clear();
    if (keptOwnChangeTimer_)
        keptOwnChangeTimer_->stop();
    tellEnded(repeatLines_.endAll());
    if (m_LocalServer) {
        delete m_LocalServer;
        m_LocalServer = nullptr;
    }
    BaseWorker::stop();
}

// ---- server -----------------------------------------------------------------

void IPCWorker::startListening()
{
    if (!m_LocalServer || m_LocalServer->isListening())
        return;
    const QString name = socketName();
    // Under a relocated root the folder may not exist yet.
    QDir().mkpath(QFileInfo(name).absolutePath());
    QLocalServer::removeServer(name);
    m_LocalServer->setSocketOptions(QLocalServer::WorldAccessOption);
    if (m_LocalServer->listen(name))
        qInfo() << "VRBar service local server started" << name;
    else
        qWarning() << "VRBar service could not start local server" << m_LocalServer->errorString() << "LSN=" << name;
}

void IPCWorker::stopListening()
{
    if (!m_LocalServer || !m_LocalServer->isListening())
        return;
    m_LocalServer->close();
    QLocalServer::removeServer(socketName());
    qInfo() << "Stop listening";
}

void IPCWorker::handleNewConnection()
{
    while (m_LocalServer && m_LocalServer->hasPendingConnections()) {
        QLocalSocket* socket = m_LocalServer->nextPendingConnection();
        if (!socket)
            break;
        const std::optional<uid_t> uid = options_.peerUid(static_cast<int>(socket->socketDescriptor()));
        const LocalPeerLimits::Verdict verdict = peerLimits_.admit(reinterpret_cast<quintptr>(socket), uid);
        if (verdict.admission != LocalPeerLimits::Admission::Accepted) {
            // A local user opening connections in a loop must neither exhaust
            // the agent nor lock the other users' trays out.
            if (verdict.admission == LocalPeerLimits::Admission::AccountFull) {
                if (lineOnce("Too many tray connections of user id", uid))
                    qWarning() << "Too many tray connections of user id"
                               << (uid ? QString::number(*uid) : QStringLiteral("unknown")) << ", refusing more";
            } else if (lineOnce("Too many tray connections, refusing more", uid)) {
                qWarning() << "Too many tray connections, refusing more";
            }
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const QString key = QStringLiteral("0x%1__%2")
                                .arg(reinterpret_cast<quintptr>(socket), 16, 16, QLatin1Char('0'))
                                .arg(socket->socketDescriptor());
        socket->setObjectName(key);
        Connection c;
        // A complete frame never needs more than the connection may hold;
        // a larger one is passed over, not held.
        c.decoder = std::make_shared<TrayFrame::Decoder>(
            static_cast<quint32>(std::min<qint64>(peerLimits_.limits().maxBytesPerConnection - 4, 0xFFFFFFF0)),
            TrayFrame::Decoder::Oversized::Skip);
        c.peerUid = uid;
        c.trusted = uid && (*uid == 0 || *uid == options_.ownUid);
        if (uid && !c.trusted) {
            c.account = options_.accountName(*uid);
            c.home = options_.accountHome(*uid);
        }
        connections_.insert(socket, std::move(c));
        connect(socket, &QLocalSocket::disconnected, this, &IPCWorker::singleClientDisconnected);
        connect(socket, &QLocalSocket::readyRead, this, &IPCWorker::readClientMess);
        m_Clients.insert(key, socket);
        // Bytes that arrived before the signal was connected.
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(this, [this, p = QPointer<QLocalSocket>(socket)] {
                if (p && connections_.contains(p.data()))
                    QMetaObject::invokeMethod(p.data(), "readyRead");
            }, Qt::QueuedConnection);
    }
}

void IPCWorker::readClientMess()
{
    auto* socket = qobject_cast<QLocalSocket*>(sender());
    if (!socket) {
        qWarning() << "clientconnection == nullptr";
        return;
    }
    const QString name = socket->objectName();
    if (m_Clients.value(name) != socket || !connections_.contains(socket)) {
        if (lineOnce("does not exist", socket))
            qWarning() << name << " does not exist";
        socket->disconnectFromServer();
        return;
    }
    QPointer<QLocalSocket> guard(socket);
    TrayFrame::Decoder& decoder = *connections_[socket].decoder;
    decoder.append(socket->readAll());
    // Every complete frame that has arrived, in order. Each one, whole or in
    // part, must fit the bounds before it is handed out, however the bytes
    // came: a frame that arrived in one read counts as one that came slowly.
    while (guard && connections_.contains(socket)) {
        const LocalPeerLimits::Hold held =
            peerLimits_.hold(reinterpret_cast<quintptr>(socket), decoder.firstFrameBytes());
        if (held != LocalPeerLimits::Hold::Ok) {
            // The frame that does not fit is passed over: its sender is told
            // and may try again once the other connections hold less.
            if (!decoder.dropFrame()) {
                if (lineOnce("bytes without a complete frame", socket))
                    qWarning() << "Dropping tray connection" << socket->objectName() << ":" << decoder.pendingBytes()
                               << "bytes without a complete frame:" << holdRefusal(held);
                disconnectOneClient(socket);
                return;
            }
            if (!refuseFrame(socket, decoder.lastSkippedLength(), holdRefusal(held)))
                return;
            continue;
        }
        QString text;
        const auto r = decoder.next(text);
        if (r == TrayFrame::Decoder::Result::Error) {
            if (lineOnce("Dropping tray connection: a frame it cannot be read", socket))
                qWarning() << "Dropping tray connection" << socket->objectName() << ":" << decoder.errorText();
            disconnectOneClient(socket);
            return;
        }
        if (r == TrayFrame::Decoder::Result::Skipped) {
            if (!refuseFrame(socket, decoder.lastSkippedLength(), "is larger than a tray request can be"))
                return;
            continue;
        }
        if (r == TrayFrame::Decoder::Result::NeedMore) {
            watchPartialFrame(socket);
            return;
        }
        if (QTimer* timer = connections_[socket].frameTimer)
            timer->stop(); // the frame is whole; the next one has its own time
        handleFrame(socket, std::move(text));
    }
}

void IPCWorker::watchPartialFrame(QLocalSocket* socket)
{
    Connection& c = connections_[socket];
    if (c.decoder->pendingBytes() == 0) {
        if (c.frameTimer)
            c.frameTimer->stop();
        return;
    }
    if (!c.frameTimer) {
        c.frameTimer = new QTimer(socket);
        c.frameTimer->setSingleShot(true);
        c.frameTimer->setTimerType(Qt::PreciseTimer); // never before the time-out
        connect(c.frameTimer, &QTimer::timeout, this,
                [this, p = QPointer<QLocalSocket>(socket)] { partialFrameTimedOut(p.data()); });
    }
    if (!c.frameTimer->isActive())
        c.frameTimer->start(options_.partialFrameLimitMs);
}

void IPCWorker::partialFrameTimedOut(QLocalSocket* socket)
{
    if (!socket || !connections_.contains(socket))
        return;
    TrayFrame::Decoder& decoder = *connections_[socket].decoder;
    if (decoder.pendingBytes() == 0)
        return;
    // What arrived of it goes back to the pool; the rest is let go as it comes.
    if (!decoder.dropFrame()) {
        if (lineOnce("a frame header stopped arriving", socket))
            qWarning() << "Dropping tray connection" << socket->objectName() << ": a frame header stopped arriving";
        disconnectOneClient(socket);
        return;
    }
    peerLimits_.hold(reinterpret_cast<quintptr>(socket), decoder.firstFrameBytes());
    const QString why = QStringLiteral("did not arrive whole within %1 ms").arg(options_.partialFrameLimitMs);
    refuseFrame(socket, decoder.lastSkippedLength(), why.toUtf8().constData(),
                QStringLiteral("Your request did not arrive in time"));
}

bool IPCWorker::refuseFrame(QLocalSocket* socket, quint32 length, const char* why, const QString& message)
{
    Connection& c = connections_[socket];
    // One line per connection: a peer sending nothing but oversized headers
    // does not fill the log.
    // And one per account and reason for each episode: a peer opening
    // connection after connection to refuse does not either.
    if (c.refusedFrames++ == 0 && lineOnce((std::string("Refusing a frame: ") + why).c_str(), socket))
        qWarning() << "Refusing a frame of" << length << "bytes from tray connection" << socket->objectName()
                   << ":" << why;
    // A peer that leaves its answers unread is not fed without end.
    if (socket->bytesToWrite() > MaxUnreadBytes) {
        if (lineOnce("it does not read what it is sent", socket))
            qWarning() << "Dropping tray connection" << socket->objectName() << ": it does not read what it is sent";
        disconnectOneClient(socket);
        return false;
    }
    const QJsonObject answer{{QStringLiteral("type"), QStringLiteral("messagebox_err")},
                             {QStringLiteral("caption"), QStringLiteral("Error")},
                             {QStringLiteral("message"), message}};
    socket->write(TrayFrame::encode(QStringLiteral("\"command\":") +
                                    QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))));
    socket->flush();
    return true;
}

bool IPCWorker::fromRoot(QLocalSocket* socket) const
{
    const auto it = connections_.constFind(socket);
    return it != connections_.constEnd() && it->peerUid && *it->peerUid == 0;
}

bool IPCWorker::acceptClaim(QLocalSocket* socket, const Connection& connection, const QString& user) const
{
    Q_UNUSED(socket);
    if (connection.named)
        return false; // a connection names its user once
    if (!connection.peerUid)
        return false;
    const uid_t uid = *connection.peerUid;
    if (user.startsWith(PatcherKey))
        return uid == 0;
    if (uid == 0 || uid == options_.ownUid)
        return true;
    if (user.startsWith(kDialogPrefix))
        return true;
    const auto account = options_.accountUid(user);
    return account && *account == uid;
}

void IPCWorker::handleFrame(QLocalSocket* socket, QString text)
{
    // A frame may be a help request of 32 MiB: each form of it is let go as
    // soon as the next one is made.
    QByteArray utf8 = text.toUtf8();
    const int textSize = text.size();
    if (AgentLogger::isVerbose())
        text = text.left(MaxLoggedFrameChars); // a copy: the whole text is let go
    else
        text = QString();
    QJsonParseError error{};
    QJsonDocument doc = Corvanta::Common::parseJsonDocument(utf8, &error);
    utf8 = QByteArray();
    if (AgentLogger::isVerbose()) {
        QString shown = text;
        if (doc.isObject() && doc.object().value(QStringLiteral("command")).toString() == QLatin1String("getcredentials")) {
            QJsonObject masked = doc.object();
            masked.insert(QStringLiteral("user"),
                          QString(masked.value(QStringLiteral("user")).toString().size(), QLatin1Char('*')));
            shown = QString::fromUtf8(QJsonDocument(masked).toJson(QJsonDocument::Compact)).left(MaxLoggedFrameChars);
        }
        // The start of a long frame (a help request's pictures are not worth
        // a log file).
        if (textSize > MaxLoggedFrameChars)
            shown += QStringLiteral("... (%1 characters)").arg(textSize);
        if (lineOnce("readClientMess - Data from client", socket))
            VRLOG_DEBUG("readClientMess - Data from client: {}", shown.toStdString());
    }
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        if (error.error != QJsonParseError::NoError && lineOnce("incoming Json parse error = ", socket))
            qWarning() << "incoming Json parse error = " << error.errorString();
        // A peer that sends something else than a JSON object is broken or
        // hostile; the stream offers nothing worth keeping it for.
        disconnectOneClient(socket);
        return;
    }
    QJsonObject message = doc.object();
    doc = QJsonDocument();
    const QString command = message.value(QStringLiteral("command")).toString();

    if (command == QLatin1String("getcredentials")) {
        // No one-time tokens are issued: every credential client is refused.
        const QString token = message.value(QStringLiteral("user")).toString();
        if (lineOnce("OTP NO exist token=", socket)) {
            qWarning() << "OTP NO exist token=" << QString(token.left(9).size(), QLatin1Char('*'));
            // The token's length, not more of it: a megabyte of asterisks
            // is no better than the token.
            qWarning() << "OTP closing ipc channel"
                       << QString(std::min<int>(token.size(), MaxLoggedFrameChars), QLatin1Char('*'));
        }
        socket->disconnectFromServer();
        return;
    }

    applyPeerIdentity(connections_[socket], message);
    const QString user = message.value(QStringLiteral("user")).toString();
    if (!user.isEmpty() && user != socket->objectName()) {
        Connection& c = connections_[socket];
        if (!acceptClaim(socket, c, user)) {
            if (lineOnce("Refused the user claimed by tray connection", c.peerUid))
                qWarning() << "Refused the user claimed by tray connection" << socket->objectName() << "uid"
                       << (c.peerUid ? QString::number(*c.peerUid) : QStringLiteral("unknown"));
            return;
        }
        const QString old = socket->objectName();
        if (m_Clients.value(old) == socket)
            m_Clients.remove(old);
        m_Clients.insert(user, socket); // displaces an earlier connection of that user
        socket->setObjectName(user);
        c.named = true;
    }
    if (command.isEmpty())
        return;
    dispatch(socket, std::move(message), user, command);
}

void IPCWorker::applyPeerIdentity(const Connection& connection, QJsonObject& message) const
{
    if (connection.trusted)
        return;
    // A peer without an account name speaks for nobody.
    const std::optional<QString>& account = connection.account;
    if (account)
        message.insert(QStringLiteral("user"), *account);
    else
        message.remove(QStringLiteral("user"));
    if (message.value(QStringLiteral("command")).toString() != QLatin1String("helprequest"))
        return;
    const QJsonValue dataValue = message.value(QStringLiteral("data"));
    if (!dataValue.isObject())
        return;
    // The form names the user whose contact details are kept; the
    // environment's account variables say who asks and get the answer.
    // Variables a tray does not send are not passed on from such a peer:
    // any of them could name another account.
    QJsonObject data = dataValue.toObject();
    QJsonObject form = data.value(QStringLiteral("form")).toObject();
    if (account)
        form.insert(QStringLiteral("name"), *account);
    else
        form.remove(QStringLiteral("name"));
    data.insert(QStringLiteral("form"), form);
    const QJsonObject sent = data.value(QStringLiteral("environment")).toObject();
    QJsonObject environment;
    for (auto it = sent.constBegin(); it != sent.constEnd(); ++it)
        if (Corvanta::Common::trayHelpEnvironmentVariables().contains(it.key()) ||
            Corvanta::Common::trayHelpHostFactKeys().contains(it.key()))
            environment.insert(it.key(), it.value());
    for (const char* key : {"USERNAME", "USER", "LOGNAME"}) {
        if (account)
            environment.insert(QLatin1String(key), *account);
        else
            environment.remove(QLatin1String(key));
    }
    if (account && connection.home)
        environment.insert(QStringLiteral("HOME"), *connection.home);
    else
        environment.remove(QStringLiteral("HOME"));
    data.insert(QStringLiteral("environment"), environment);
    message.insert(QStringLiteral("data"), data);
}

QString IPCWorker::verifiedUser(QLocalSocket* socket) const
{
    const auto it = connections_.constFind(socket);
    return it != connections_.constEnd() && it->named ? socket->objectName() : QString();
}

bool IPCWorker::sendMessageToClient(const QString& message, const QString& user)
{
    const QByteArray frame = TrayFrame::encode(message);
    QList<QPointer<QLocalSocket>> behind;
    auto writeTo = [&frame, &behind](QLocalSocket* s) {
        if (!s)
            return;
        // A client that leaves its frames unread is not fed without end.
        if (s->bytesToWrite() > MaxUnreadBytes) {
            behind.append(s);
            return;
        }
        s->write(frame);
        s->flush();
    };
    const auto dropBehind = [this, &behind] {
        for (const auto& s : behind) {
            if (!s)
                continue;
            if (lineOnce("it does not read what it is sent", s.data()))
                qWarning() << "Dropping tray connection" << s->objectName() << ": it does not read what it is sent";
            disconnectOneClient(s.data());
        }
    };
    if (!user.isEmpty() && user != QLatin1String("*")) {
        const auto it = m_Clients.constFind(user);
        if (it == m_Clients.constEnd() || !it.value())
            return false;
        writeTo(it.value());
        const bool written = behind.isEmpty();
        dropBehind();
        return written;
    }
    // Messages for everyone go only to connections that named a verified
    // user: a connection that never did is nobody's tray.
    for (auto it = m_Clients.constBegin(); it != m_Clients.constEnd(); ++it) {
        if (user == QLatin1String("*") && it.key() == PatcherKey)
            continue;
        if (!it.value() || verifiedUser(it.value()).isEmpty())
            continue;
        writeTo(it.value());
    }
    dropBehind();
    return true;
}

bool IPCWorker::sendMessageToAllClients(const QString& message, const QString& user)
{
    return sendMessageToClient(message, user);
}

void IPCWorker::singleClientDisconnected()
{
    disconnectOneClient(qobject_cast<QLocalSocket*>(sender()));
}

void IPCWorker::disconnectOneClient(QLocalSocket* socket)
{
    if (!socket)
        return;
    if (!connections_.contains(socket))
        return; // already dropped
    if (lineOnce("Client has disconnected=", socket))
        qInfo() << "Client has disconnected=" << socket->objectName();
    // Only this connection's own entry: a connection that displaced it keeps
    // its place.
    const QString name = socket->objectName();
    if (m_Clients.value(name) == socket)
        m_Clients.remove(name);
    connections_.remove(socket);
    peerLimits_.release(reinterpret_cast<quintptr>(socket));
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
}

bool IPCWorker::lineOnce(const char* line, std::optional<uid_t> uid)
{
    std::vector<Corvanta::Common::OncePerEpisode::Ended> ended;
    const bool now = repeatLines_.admit(line, uid ? "uid " + std::to_string(*uid) : std::string("peers without a uid"),
                                        Corvanta::Common::Clock::instance().steadyNow(), ended);
    tellEnded(ended);
    return now;
}

bool IPCWorker::lineOnce(const char* line, QLocalSocket* socket)
{
    const auto it = connections_.constFind(socket);
    return lineOnce(line, it != connections_.constEnd() ? it->peerUid : std::nullopt);
}

bool IPCWorker::lineOnce(const char* line, const QString& user)
{
    std::vector<Corvanta::Common::OncePerEpisode::Ended> ended;
    const bool now = repeatLines_.admit(line, "tray user " + user.left(MaxLoggedFrameChars).toStdString(),
                                        Corvanta::Common::Clock::instance().steadyNow(), ended);
    tellEnded(ended);
    return now;
}

void IPCWorker::tellEnded(const std::vector<Corvanta::Common::OncePerEpisode::Ended>& ended)
{
    for (const auto& e : ended)
        qInfo().noquote() << QString::fromStdString(e.text());
}

bool IPCWorker::isVrBarConnected()
{
    if (m_Clients.isEmpty())
        return false;
    if (m_Clients.size() == 1 && m_Clients.firstKey() == PatcherKey)
        return false;
    VRLOG_DEBUG("Found gui connected clients: {}", m_Clients.keys().join(QStringLiteral(", ")).toStdString());
    QStringList trays;
    for (const QString& key : m_Clients.keys())
        if (isTrayKey(key))
            trays.append(key);
    const bool result = !trays.isEmpty();
    if (result)
        VRLOG_DEBUG("Found vrbar connected clients count: {}, vrbar connected clients: {}", trays.size(),
                    trays.join(QStringLiteral(", ")).toStdString());
    else
        VRLOG_DEBUG("No vrbar connected clients found");
    VRLOG_DEBUG("isVrbarConnected={}", result ? "true" : "false");
    return result;
}

void IPCWorker::disconnectAllClients(bool abortOnly)
{
    if (!isVrBarConnected()) {
        if (!m_LocalServer || !m_LocalServer->hasPendingConnections())
            emit allClientsDisconnected();
        return;
    }
    QList<QPointer<QLocalSocket>> toClose;
    for (auto it = m_Clients.constBegin(); it != m_Clients.constEnd(); ++it) {
        if (it.key().contains(kDialogPrefix))
            continue;
        VRLOG_DEBUG("add to close: {}", it.key().toStdString());
        toClose.append(it.value());
    }
    for (const auto& s : toClose) {
        if (!s)
            continue;
        if (!abortOnly)
            s->close();
        if (s)
            s->abort();
        // abort() reports the disconnection only for a connected socket.
        if (s)
            disconnectOneClient(s.data());
    }
    if (!abortOnly)
        emit allClientsDisconnected();
}

quint32 IPCWorker::isPatcherConnected()
{
    if (m_Clients.contains(PatcherKey))
        return 1;
    qWarning() << "PATCHER IS OFFLINE";
    return 0;
}

// ---- dispatch ---------------------------------------------------------------

void IPCWorker::dispatch(QLocalSocket* socket, QJsonObject message, const QString& user, const QString& command)
{
    // Answers go to the named user, or to the sender when no user is named
    // (never to every client).
    const QString replyTo = user.isEmpty() ? socket->objectName() : user;
    static const QStringList rootOnly = {QStringLiteral("hello"), QStringLiteral("sessionEventHandled"),
                                         QStringLiteral("deviceEventHandled")};
    if (rootOnly.contains(command) && !fromRoot(socket)) {
        // The command is one of the three names above.
        if (lineOnce(QStringLiteral("Ignoring %1 from a client that does not run as root").arg(command).toUtf8().constData(),
                     socket))
            qWarning() << "Ignoring" << command << "from a client that does not run as root";
        return;
    }
    // The configuration, the automation items and what became of their jobs
    // are for a connection that named its user.
    static const QStringList forNamedUsers = {QStringLiteral("getconfig"), QStringLiteral("user_automation"),
                                              QStringLiteral("is_job_completed")};
    if (forNamedUsers.contains(command) && verifiedUser(socket).isEmpty()) {
        if (lineOnce(QStringLiteral("Ignoring %1 from a tray connection without a verified user")
                         .arg(command)
                         .toUtf8()
                         .constData(),
                     socket))
            qWarning() << "Ignoring" << command << "from a tray connection without a verified user"
                       << socket->objectName();
        return;
    }
    // What makes root rebuild and push the configuration to every tray, or
    // write the settings file, comes at a bounded rate from each account;
    // root's own clients (the updater, the agent's account) are not counted.
    static const QStringList rated = {QStringLiteral("getconfig"), QStringLiteral("vrbar_get_disable_rememeber_flag"),
                                      QStringLiteral("vrbar_delete_user_data"), QStringLiteral("vrbar_remember_forget_dt"),
                                      QStringLiteral("vrbar_delete_forget_dt")};
    if (rated.contains(command)) {
        const std::optional<uid_t> uid = connections_.value(socket).peerUid;
        if (!uid || (*uid != 0 && *uid != options_.ownUid)) {
            // What the user asked for earlier and had to wait goes first.
            doKeptOwnChanges(uid);
            const LocalPeerRate::Verdict verdict = requestRate_.take(uid, Corvanta::Common::Clock::instance().steadyNow());
            if (!verdict.accepted) {
                if (verdict.firstRefusal)
                    qWarning().noquote() << "Tray requests of uid" << (uid ? QString::number(*uid) : QStringLiteral("unknown"))
                                         << "come faster than" << requestRate_.limits().burst
                                         << "in a row and then one every" << requestRate_.limits().refillMs
                                         << "ms: passing them over until they slow down";
                // A change of the user's own data is the user's word: it
                // waits for the rate instead of being lost to it.
                if (isOwnChange(command) && message.contains(QStringLiteral("user")))
                    keepOwnChange(uid, OwnChange{command, user, message.value(QStringLiteral("data")).toString()});
                return;
            }
        }
    }
    Settings* settings = Settings::instance();
    if (command == QLatin1String("getconfig")) {
        // The path is the tray's word: no more of it than of a frame goes
        // into root's log.
        if (lineOnce("VRBar log:", socket)) {
            qInfo() << "VRBar log:" << user
                    << message.value(QStringLiteral("logFilePath")).toString().left(MaxLoggedFrameChars);
            qDebug() << "Process config requested";
        }
        QPointer<QLocalSocket> guard(socket);
        processConfig();
        const bool disableRemember =
            settings->get(SettingsType::Agent, QStringLiteral("VrBarDisableRememberData"), false).toBool();
        VRBarCache cache = getVrBarCache(replyTo);
        if (disableRemember)
            deleteVrBarCache(replyTo, cache);
        sendCacheToClient(replyTo, cache);
    } else if (command == QLatin1String("dialog_response")) {
        if (lineOnce("Dialog Response Received", socket))
            VRLOG_DEBUG("Dialog Response Received");
    } else if (command == QLatin1String("sessionEventHandled")) {
        qInfo() << "sessionEventHandled";
        if (m_TrayEnabled && m_ResultCode == QLatin1String("SUCCESS"))
            runVrBarInAllSessions();
        else
            qInfo() << "no need to start cause vrbar disabled";
        VRLOG_INFO("Try Call SessionNotifyFunction, but m_SessionNotifyFunction=null");
    } else if (command == QLatin1String("hello")) {
        // The updater link's greeting.
    } else if (command == QLatin1String("helprequest")) {
        QJsonObject data = message.take(QStringLiteral("data")).toObject();
        message = QJsonObject();
        if (!data.isEmpty())
            submitHelpRequest(std::move(data), replyTo, connections_.value(socket).peerUid);
    } else if (command == QLatin1String("deviceEventHandled")) {
        const QString data = message.value(QStringLiteral("data")).toString();
        VRLOG_INFO("deviceEventHandled {}", data.toStdString());
        VRLOG_INFO("===>>> deviceEventHandled, but m_BridgeFunction = nullptr");
    } else if (command == QLatin1String("is_job_completed")) {
        answerJobCompleted(socket, std::move(message));
    } else if (command == QLatin1String("vrbar_get_disable_rememeber_flag")) {
        QJsonObject answer{{QStringLiteral("type"), QStringLiteral("vrbar_disable_rememeber_flag")},
                           {QStringLiteral("disable_remember_data"),
                            settings->get(SettingsType::Agent, QStringLiteral("VrBarDisableRememberData"), false).toBool()}};
        sendMessageToClient(QStringLiteral("\"command\":") +
                                QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)),
                            replyTo);
    } else if (command == QLatin1String("vrbar_delete_user_data") ||
               command == QLatin1String("vrbar_delete_forget_dt")) {
        if (message.contains(QStringLiteral("user")))
            applyOwnChange(OwnChange{command, user, QString()});
    } else if (command == QLatin1String("vrbar_remember_forget_dt")) {
        if (message.contains(QStringLiteral("user")) && message.contains(QStringLiteral("data"))) {
            OwnChange change{command, user, message.value(QStringLiteral("data")).toString()};
            message = QJsonObject();
            applyOwnChange(change);
        }
    } else if (command == QLatin1String("user_automation")) {
        startUserAutomation(message, verifiedUser(socket));
    }
}

bool IPCWorker::isOwnChange(const QString& command)
{
    return command == QLatin1String("vrbar_delete_user_data") || command == QLatin1String("vrbar_remember_forget_dt") ||
           command == QLatin1String("vrbar_delete_forget_dt");
}

void IPCWorker::applyOwnChange(const OwnChange& change)
{
    const QString& user = change.user;
    if (change.command == QLatin1String("vrbar_delete_user_data")) {
        VRLOG_DEBUG("Delete user data for user: {}", user.toStdString());
        VRBarCache cache = getVrBarCache(user);
        deleteVrBarCache(user, cache);
    } else if (change.command == QLatin1String("vrbar_remember_forget_dt")) {
        if (setVrBarField(user, QStringLiteral("ForgetDT"), change.data))
            oversizeLogged_.remove(user);
        else
            refuseStoredValue(user, QStringLiteral("ForgetDT"));
    } else if (change.command == QLatin1String("vrbar_delete_forget_dt")) {
        Settings::instance()->remove(SettingsType::Agent, vrBarCacheKey(user, QStringLiteral("ForgetDT")));
    }
}

bool IPCWorker::keepOwnChange(std::optional<uid_t> uid, OwnChange change)
{
    // A forget date that could not be stored is refused now, not kept.
    if (change.command == QLatin1String("vrbar_remember_forget_dt") &&
        change.data.size() > shared_agent_vrbar::maxStoredChars(QStringLiteral("ForgetDT"))) {
        refuseStoredValue(change.user, QStringLiteral("ForgetDT"));
        return false;
    }
    // Setting and removing the forget date undo each other: the latest of
    // the two is what the user wants.
    const auto kind = [](const QString& command) {
        return command == QLatin1String("vrbar_delete_user_data") ? 0 : 1;
    };
    QList<OwnChange>& kept = keptOwnChanges_[uid ? static_cast<qint64>(*uid) : -1];
    for (int i = kept.size() - 1; i >= 0; --i)
        if (kind(kept[i].command) == kind(change.command) && kept[i].user == change.user)
            kept.removeAt(i);
    kept.append(std::move(change));
    // One of each kind for each user the account names (a peer of an
    // ordinary account names only its own).
    while (kept.size() > 8)
        kept.removeFirst();
    if (lineOnce("Keeping a tray request until the rate allows it", uid))
        qInfo().noquote() << "Keeping" << kept.last().command << "of tray user" << kept.last().user.left(MaxLoggedFrameChars)
                          << "until its account's requests may be taken again";
    scheduleKeptOwnChanges();
    return true;
}

void IPCWorker::doKeptOwnChanges(std::optional<uid_t> uid)
{
    const qint64 key = uid ? static_cast<qint64>(*uid) : -1;
    auto it = keptOwnChanges_.find(key);
    while (it != keptOwnChanges_.end() && !it->isEmpty()) {
        if (!requestRate_.take(uid, Corvanta::Common::Clock::instance().steadyNow()).accepted)
            return;
        const OwnChange change = it->takeFirst();
        applyOwnChange(change);
        it = keptOwnChanges_.find(key);
    }
    if (it != keptOwnChanges_.end())
        keptOwnChanges_.erase(it);
}

void IPCWorker::scheduleKeptOwnChanges()
{
    if (keptOwnChanges_.isEmpty())
        return;
    if (!keptOwnChangeTimer_) {
        keptOwnChangeTimer_ = new QTimer(this);
        keptOwnChangeTimer_->setSingleShot(true);
        connect(keptOwnChangeTimer_, &QTimer::timeout, this, [this] {
            const QList<qint64> accounts = keptOwnChanges_.keys();
            for (qint64 account : accounts)
                doKeptOwnChanges(account < 0 ? std::nullopt : std::optional<uid_t>(static_cast<uid_t>(account)));
            scheduleKeptOwnChanges();
        });
    }
    const auto now = Corvanta::Common::Clock::instance().steadyNow();
    std::chrono::milliseconds soonest = std::chrono::milliseconds::max();
    for (auto it = keptOwnChanges_.constBegin(); it != keptOwnChanges_.constEnd(); ++it)
        soonest = std::min(soonest, requestRate_.untilNext(it.key() < 0 ? std::nullopt
                                                                        : std::optional<uid_t>(static_cast<uid_t>(it.key())),
                                                           now));
    // The allowance counts whole units: a moment past the time it names.
    keptOwnChangeTimer_->start(static_cast<int>(std::min<qint64>(soonest.count(), 24 * 3600 * 1000)) + 5);
}

void IPCWorker::answerJobCompleted(QLocalSocket* socket, QJsonObject message)
{
    // A tray asks every 10 s while a run of its user goes on; a peer asking
    // as fast as it can writes these once per episode.
    const bool verbose = AgentLogger::isVerbose() && lineOnce("USER AUTOMATION: IS_JOB_COMPLETED", socket);
    if (verbose)
        VRLOG_DEBUG("USER AUTOMATION: IS_JOB_COMPLETED");
    if (!message.contains(QStringLiteral("data")) || !message.contains(QStringLiteral("user"))) {
        if (verbose)
            VRLOG_DEBUG("USER AUTOMATION: IS_JOB_COMPLETED missing data and/or user");
        return;
    }
    const QString jobId = message.value(QStringLiteral("data")).toString();
    // A completion is news only for the user who started the run, once that
    // run itself has ended: another run under the same job uid (an earlier
    // one, another user's) says nothing of it. Anyone else asking neither
    // learns of it nor takes it away.
    const QString asker = verifiedUser(socket);
    const auto ended = endedJobs_.find(asker);
    if (ended == endedJobs_.end() || !ended->contains(jobId)) {
        if (verbose)
            VRLOG_DEBUG("USER AUTOMATION: job {} of {} has not ended", jobId.left(MaxLoggedFrameChars).toStdString(),
                        asker.toStdString());
        return;
    }
    const auto scripting = needs_.scripting.get();
    if (!scripting) {
        if (verbose)
            VRLOG_DEBUG("USER AUTOMATION: m_IsJobCompletedFunc is null");
        return;
    }
    VRLOG_DEBUG("USER AUTOMATION: SCRIPTINGWORKER found");
    // The scripting worker's record of this end goes with the answer.
    scripting->isJobCompleted(jobId);
    ended->removeOne(jobId);
    if (ended->isEmpty())
        endedJobs_.erase(ended);
    VRLOG_DEBUG("USER AUTOMATION: Job {} completed: {}", jobId.toStdString(), "true");
    message.insert(QStringLiteral("result"), true);
    sendMessageToClient(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Indented)), asker);
}

// ---- tray configuration -----------------------------------------------------

void IPCWorker::downloadVRBarConfig()
{
    m_DoNotRetryConfig.store(false);
    auto net = manager ? manager->get<INetWorker>(QStringLiteral("WORKER_NETNG")) : nullptr;
    if (!net)
        return;
    QPointer<IPCWorker> self(this);
    net->Iservice(
        VR_TRACER("Iservice"), GET, this, QByteArray(), QStringLiteral("/ws/agent/config/trayIcon"),
        [self](NetJobPtr job) {
            if (!self || !job)
                return;
            // Cut by the stop: an earlier try's "not approved" is not the
            // server's last word.
            if (fetchEndedByTheStop(job.get(), false, QStringLiteral("the tray configuration")))
                return;
            // Past its bound the same configuration comes again: the one in
            // force stays and the tick stops asking until the next push.
            if (answerPastItsBound(job.get(), self->m_ConfigRefusalSaid, QStringLiteral("tray configuration"),
                                   QStringLiteral("the tray configuration in force stays until the next push"))) {
                self->m_DoNotRetryConfig.store(true);
                return;
            }
            if (job->success)
                self->m_ConfigRefusalSaid = false;
            int status = job->httpCode;
            self->handleConfigReply(job->success, status, job->response, job->id);
        },
        [](QNetworkRequest& request) {
            request.setAttribute(NetRequestAttribute::Retries, 12);
            request.setAttribute(NetRequestAttribute::TimeToLive, 120);
        },
        0, NetStopCallback());
}

void IPCWorker::handleConfigReply(bool success, int httpCode, const QByteArray& body, int jobId)
{
    if (!success) {
        qWarning() << " ERROR LAMBDA jobID#" << jobId << describeThreadContext(this);
        if (Corvanta::Common::isNodeNotApprovedResponse(httpCode, body.toStdString())) {
            m_DoNotRetryConfig.store(true);
            qInfo() << "Node is not approved. Will not retry.";
        }
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = Corvanta::Common::parseJsonDocument(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qWarning() << "Json file parse error=" << error.errorString();
        return; // the configuration in force stays, and so does its copy
    }
    // The copy on disk replaces the old one whole, readable by root only.
    Utils::writeToFile(Utils::jsonCopyText(doc), QStringLiteral("agent.config.trayicon.json"),
                       QStringLiteral("policy"), m_DataPath);
    m_Config = doc.object();
    processConfig();
}

void IPCWorker::processConfig()
{
    if (m_ConfigBusy.exchange(true)) {
        qWarning() << "VRBar access locked";
        return;
    }
    m_TrayEnabled = m_Config.value(QStringLiteral("general")).toObject().value(QStringLiteral("enabled")).toBool(false);
    m_ResultCode = m_Config.value(QStringLiteral("resultCode")).toString();
    if (m_TrayEnabled && m_ResultCode == QLatin1String("SUCCESS")) {
        if (!(Utils::ignoreVersionMismatch() && QFileInfo::exists(options_.trayProgram)))
            updateTrayComponent(m_Config.value(QStringLiteral("component")).toObject());
        if (isAnyVRBarStarted()) {
            m_AutomationItems.clear();
            QJsonObject copy = m_Config;
            RecurseAutomationMenus(copy);
            sendMessageToClient(QString::fromUtf8(QJsonDocument(copy).toJson(QJsonDocument::Indented)),
                                QStringLiteral("*"));
        } else {
            runVrBarInAllSessions();
        }
    } else {
        disconnectAllClients(false);
    }
    m_ConfigBusy.store(false);
}

void IPCWorker::updateTrayComponent(const QJsonObject& component)
{
    if (options_.updateTrayComponent) {
        options_.updateTrayComponent(component);
        return;
    }
    updateVrBarComponent(component);
}

bool IPCWorker::isAnyVRBarStarted() const
{
    const bool running = !Corvanta::TrayLink::pidsRunningProgram(options_.trayProgram).isEmpty();
    qInfo() << (running ? "Running VRBARs detected" : "NO running VRBARs");
    return running;
}

void IPCWorker::runVrBarInAllSessions()
{
    if (options_.runTrayInAllSessions) {
        options_.runTrayInAllSessions();
        return;
    }
    launchTrayInAllSessions();
}
