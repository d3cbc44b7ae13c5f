#include "qt-svclib/workers/patcher/patcher_worker.h"

#include "agent-common/tray_frame.h"
#include "base/root_paths.h"
#include "qt-svclib/maintenance_mode/mm_config_manager.h"
#include "qt-svclib/maintenance_mode/mm_json_utils.h"
#include "qt-svclib/network/server_time.h"
#include "qt-svclib/workers/ipc/ipc_worker.h"

#include <QDebug>
#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace MM = Corvanta::Common::MaintenanceMode;
using Corvanta::Common::TrayFrame::Decoder;

// The caller's text goes inside a JSON string: quote, backslash and control
// characters are escaped so that the object stays whole.
QString jsonEscaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\b': out += QLatin1String("\\b"); break;
        case '\f': out += QLatin1String("\\f"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

bool patchingHeldBack()
{
    const auto settings = MM::MaintenanceConfigManager::instance()->GetActiveSettings(currentServerTime(0));
    return (settings.disabledOptions & MM::flag(MM::MaintenanceModeOption::PATCHING)) != 0;
}

} // namespace

PatcherWorker::PatcherWorker(ManagerPtr manager, QObject* parent)
    : BaseWorker(QStringLiteral("PCHWRK"), std::move(manager), parent, kHeartBeatMs),
      decoder_(std::make_unique<Decoder>()),
      serverName_(QString::fromStdString(Corvanta::Common::rootedPath("/tmp/vrsvc0"))),
      patchingBlocked_(patchingHeldBack)
{
    socket_ = new QLocalSocket(this);
    timer_ = new QTimer(this);
    connect(socket_, &QLocalSocket::connected, this, &PatcherWorker::sayHelloToMother);
    connect(timer_, &QTimer::timeout, this, &PatcherWorker::connectToSvc);
    connect(socket_, &QLocalSocket::readyRead, this, &PatcherWorker::readFromSvc);
    connect(socket_, &QLocalSocket::disconnected, this, &PatcherWorker::reconnectByTimer);
    timer_->setInterval(kReconnectMs);
    timer_->setSingleShot(false);
    timer_->start();
}

PatcherWorker::~PatcherWorker() = default;

void PatcherWorker::setServerName(const QString& name) { serverName_ = name; }

void PatcherWorker::setReconnectInterval(int ms)
{
    if (timer_)
        timer_->setInterval(ms);
}

void PatcherWorker::setPatchingBlockedCheck(std::function<bool()> check)
{
    patchingBlocked_ = check ? std::move(check) : std::function<bool()>(patchingHeldBack);
}

QString PatcherWorker::helloMessage()
{
    return QStringLiteral("{\"user\": \"%1\", \"command\": \"%2\"}").arg(IPCWorker::PatcherKey, QStringLiteral("hello"));
}

QString PatcherWorker::sessionEventMessage(const QString& data)
{
    return QStringLiteral("{\"user\": \"%1\", \"command\": \"%2\" , \"data\": \"%3\"}")
        .arg(IPCWorker::PatcherKey, QStringLiteral("sessionEventHandled"), jsonEscaped(data));
}

QString PatcherWorker::deviceEventMessage(const QString& data)
{
    return QStringLiteral("{\"user\": \"%1\", \"command\": \"%2\", \"data\": \"%3\"}")
        .arg(IPCWorker::PatcherKey, QStringLiteral("deviceEventHandled"), jsonEscaped(data));
}

void PatcherWorker::connectToSvc()
{
    if (!socket_)
        return;
    switch (socket_->state()) {
    case QLocalSocket::UnconnectedState:
        qInfo() << "Not connected. Trying to connect";
        decoder_ = std::make_unique<Decoder>();
        socket_->connectToServer(serverName_, QIODevice::ReadWrite);
        if (socket_->waitForConnected(kConnectWaitMs)) {
            qInfo() << "waitForConnect OK!";
        } else {
            qWarning() << "waitForConnect FAIL!" << socket_->state() << socket_->error() << socket_->errorString()
                       << serverName_ << "  timer=" << (timer_ && timer_->isActive() ? "true" : "false");
        }
        break;
    case QLocalSocket::ConnectingState:
        qInfo() << "Connection is in progress";
        break;
    case QLocalSocket::ConnectedState:
        qInfo() << "Connection OK long time";
        break;
    case QLocalSocket::ClosingState:
        qInfo() << "Connection is about to close";
        break;
    }
}

bool PatcherWorker::peerTrusted()
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    const auto descriptor = socket_->socketDescriptor();
    if (descriptor < 0 ||
        getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        qWarning() << "Cannot read the tray server's credentials; link dropped";
        return false;
    }
    if (credentials.uid != 0 && credentials.uid != geteuid()) {
        qWarning() << "Tray server runs as uid" << credentials.uid << "(not root); link dropped";
        return false;
    }
    return true;
}

void PatcherWorker::sayHelloToMother()
{
    if (!socket_)
        return;
    timer_->stop();
    if (!peerTrusted()) {
        socket_->abort();
        timer_->start();
        return;
    }
    if (sendToSvc(helloMessage()) != -1)
        saidHello_.store(1);
}

int PatcherWorker::sendToSvc(const QString& text)
{
    if (!socket_)
        return -1;
    const qint64 written = socket_->write(Corvanta::Common::TrayFrame::encode(text));
    socket_->flush();
    if (written == -1)
        qWarning() << "FAILED SOCKET WRITE";
    return static_cast<int>(written);
}

void PatcherWorker::reconnectByTimer()
{
    qInfo() << "Disconnected state signal received" << (socket_ ? socket_->state() : QLocalSocket::UnconnectedState);
    if (timer_)
        timer_->start();
}

int PatcherWorker::sessionEventHandled(const QString& data) { return sendToSvc(sessionEventMessage(data)); }

void PatcherWorker::deviceEventHandled(const QString& data) { sendToSvc(deviceEventMessage(data)); }

int PatcherWorker::SaidHello() const { return saidHello_.load(); }

void PatcherWorker::readFromSvc()
{
    if (!socket_)
        return;
    if (patchingBlocked_ && patchingBlocked_()) {
        // The data stays in the socket until the window ends and more arrives.
        qInfo() << "MaintMode preventing starting patcher";
        return;
    }
    decoder_->append(socket_->readAll());
    for (;;) {
        QString message;
        const Decoder::Result result = decoder_->next(message);
        if (result == Decoder::Result::NeedMore) {
            if (decoder_->pendingBytes() > 0)
                qWarning() << "Commit error=" << decoder_->pendingBytes() << "bytes of a frame so far";
            return;
        }
        if (result == Decoder::Result::Error) {
            // The stream cannot be resynchronised: drop the link and start over.
            qWarning() << "Unreadable frame from the tray server:" << decoder_->errorText();
            socket_->abort();
            return;
        }
        if (applyConfigLocked_.load()) {
            qWarning() << "Apply config was locked previously";
            continue;
        }
        applyConfigLocked_.store(true);
        // Nothing on this platform acts on a message from the server.
        dropped_.fetch_add(1);
        applyConfigLocked_.store(false);
    }
}

void PatcherWorker::stop()
{
    if (timer_)
        timer_->stop();
    if (socket_) {
        disconnect(socket_, &QLocalSocket::connected, this, &PatcherWorker::sayHelloToMother);
        disconnect(timer_, &QTimer::timeout, this, &PatcherWorker::connectToSvc);
        disconnect(socket_, &QLocalSocket::readyRead, this, &PatcherWorker::readFromSvc);
        disconnect(socket_, &QLocalSocket::disconnected, this, &PatcherWorker::reconnectByTimer);
        if (socket_->state() != QLocalSocket::UnconnectedState) {
            QEventLoop loop;
            QTimer guard;
            guard.setSingleShot(true);
            connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
            connect(socket_, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
            socket_->disconnectFromServer();
            if (socket_->state() != QLocalSocket::UnconnectedState) {
                guard.start(kStopWaitMs);
                loop.exec();
            }
        }
        delete socket_;
        socket_ = nullptr;
        delete timer_;
        timer_ = nullptr;
    }
    BaseWorker::stop();
}
