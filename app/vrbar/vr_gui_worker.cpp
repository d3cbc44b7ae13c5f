#include "vr_gui_worker.h"

#include "agent-common/json_document.h"
#include "base/root_paths.h"
#include "translations.h"
#include "tray_utils.h"
#include "vrbar_gui.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <sys/socket.h>
#include <sys/stat.h>

using Corvanta::Common::Translations;
namespace TrayFrame = Corvanta::Common::TrayFrame;

namespace {

// The agent runs as root, or as the account that owns its installation.
bool defaultPeerAllowed(uid_t uid)
{
    if (uid == 0)
        return true;
    struct stat st;
    const std::string programs = Corvanta::Common::programFilesDir();
    return ::lstat(programs.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

VRGuiWorkerOptions VRGuiWorkerOptions::defaults()
{
    VRGuiWorkerOptions o;
    // "/tmp/vripc0" is not tried: nothing of this system listens there and
    // any local user could.
    o.socketNames = QStringList{QString::fromStdString(Corvanta::Common::rootedPath("/tmp/vrsvc0")),
                                QString::fromStdString(Corvanta::Common::rootedPath("/tmp/vrsvc_nonroot0"))};
    o.initialPause = [] { QThread::sleep(1); };
    o.peerAllowed = defaultPeerAllowed;
    return o;
}

VRGuiWorker::VRGuiWorker(const QString& logFilePath, std::shared_ptr<Translations> texts, QObject* parent,
                         const VRGuiWorkerOptions& options)
    : QObject(parent),
      socket(new QLocalSocket(this)),
      gui(qobject_cast<VRBarGui*>(parent)),
      recoveryTimer(new QTimer(this)),
      logFilePath(logFilePath),
      serverName(options.socketNames.value(0)),
      texts(std::move(texts)),
      options(options)
{
    connect(recoveryTimer, &QTimer::timeout, this, &VRGuiWorker::recovery);
    if (this->options.initialPause)
        this->options.initialPause();
    connectToSvc();
}

VRGuiWorker::~VRGuiWorker()
{
    socket->disconnect(this);
    if (gui)
        socket->disconnect(gui);
    socket->abort();
}

QString VRGuiWorker::text(const QString& key) const
{
    return texts ? texts->text(key) : key;
}

bool VRGuiWorker::peerIsTrusted()
{
    struct ucred cred {};
    socklen_t length = sizeof(cred);
    const auto fd = static_cast<int>(socket->socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    const bool allowed = options.peerAllowed ? options.peerAllowed(cred.uid) : cred.uid == 0;
    if (!allowed)
        qWarning() << "Refusing socket" << serverName << "served by uid" << cred.uid;
    return allowed;
}

void VRGuiWorker::connectToSvc()
{
    socket->connectToServer(serverName, QIODevice::ReadWrite);
    socket->waitForConnected(options.connectWaitMs);
    if (socket->state() == QLocalSocket::ConnectedState && peerIsTrusted()) {
        connect(socket, &QLocalSocket::readyRead, this, &VRGuiWorker::readFromSvc);
        if (gui)
            connect(socket, &QLocalSocket::disconnected, gui, &VRBarGui::delayedQuit);
        sayHelloToMother();
        if (socket->bytesAvailable() > 0)
            QTimer::singleShot(0, this, &VRGuiWorker::readFromSvc);
        return;
    }
    socket->abort();
    if (serverIndex + 1 < options.socketNames.size()) {
        serverName = options.socketNames.at(++serverIndex);
        QTimer::singleShot(options.retryDelayMs, this, &VRGuiWorker::connectToSvc);
        return;
    }
    qWarning() << "Connection error" << socket->state() << socket->error() << socket->errorString()
               << options.socketNames.value(0) << QDir::tempPath();
    qWarning() << "Quiting...";
    // Queued: the first attempt runs inside the constructor, before the
    // event loop that the quit has to end.
    if (gui)
        QTimer::singleShot(0, gui, &VRBarGui::delayedQuit);
}

void VRGuiWorker::sayHelloToMother()
{
    QJsonObject hello;
    hello.insert(QStringLiteral("user"), Corvanta::Tray::currentUserName());
    hello.insert(QStringLiteral("command"), QStringLiteral("getconfig"));
    hello.insert(QStringLiteral("logFilePath"), logFilePath);
    sendToSvc(compactJson(hello));
}

void VRGuiWorker::sendToSvc(const QString& message)
{
    socket->write(TrayFrame::encode(message));
    socket->flush();
}

void VRGuiWorker::readFromSvc()
{
    decoder.append(socket->readAll());
    QString text;
    for (;;) {
        const TrayFrame::Decoder::Result r = decoder.next(text);
        if (r == TrayFrame::Decoder::Result::NeedMore)
            break;
        if (r == TrayFrame::Decoder::Result::Error) {
            qWarning() << "Broken frame from the agent:" << decoder.errorText();
            socket->abort();
            return;
        }
        if (pending.size() >= options.maxQueuedFrames) {
            qWarning() << "Too many frames waiting; dropping the oldest";
            pending.dequeue();
        }
        pending.enqueue(text);
    }
    handlePending();
}

void VRGuiWorker::handlePending()
{
    if (applyLock) {
        if (!pending.isEmpty())
            qWarning() << "Apply config was locked previously; frames wait:" << pending.size();
        return;
    }
    while (!applyLock && !pending.isEmpty()) {
        const QString text = pending.dequeue();
        applyLock = true;
        getReadyToRecovery();
        dispatch(text);
    }
    // Bytes that arrived while a frame was handled in a nested event loop
    // raise no new ready-read signal: fetch them from the event loop.
    if (!applyLock && socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &VRGuiWorker::readFromSvc);
}

void VRGuiWorker::dispatch(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = Corvanta::Common::parseJsonDocument(text.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && doc.isObject()) {
        const QJsonObject o = doc.object();
        if (o.contains(QLatin1String("command")) && o.contains(QLatin1String("result")) &&
            o.contains(QLatin1String("data"))) {
            applyLock = false;
            if (o.value(QLatin1String("command")).toString() == QLatin1String("is_job_completed") &&
                o.value(QLatin1String("result")).toBool(false)) {
                QWriteLocker lock(&completedJobsLock);
                completedJobs.append(o.value(QLatin1String("data")).toString());
                while (completedJobs.size() > 30)
                    completedJobs.removeFirst();
            }
            return;
        }
    }
    if (text.left(10) == QLatin1String("\"command\":")) {
        applyLock = false;
        QApplication::restoreOverrideCursor();
        dispatchCommand(text.mid(10));
        return;
    }
    if (gui)
        gui->applyNewConfig(text);
    applyLock = false;
}

void VRGuiWorker::dispatchCommand(const QString& rest)
{
    QJsonParseError error{};
    const QJsonDocument doc = Corvanta::Common::parseJsonDocument(rest.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning() << rest << " parserErr=" << error.errorString();
        return;
    }
    if (!doc.isObject() || !gui)
        return;
    const QJsonObject o = doc.object();
    const QString type = o.value(QLatin1String("type")).toString();
    if (type == QLatin1String("messagebox_ok")) {
        QApplication::restoreOverrideCursor();
        if (auto* timeoutBox = qobject_cast<QDialog*>(VRBarGui::findTopLevelWidget(QStringLiteral("VRHELPREQTIMEOUT"))))
            timeoutBox->hide();
        QMessageBox box(QMessageBox::Information, text(QStringLiteral("/messagebox_ok/caption")),
                        text(QStringLiteral("/messagebox_ok/message")));
        box.setWindowIcon(gui->getMainIcon());
        box.setWindowFlags(box.windowFlags() & ~Qt::WindowContextHelpButtonHint);
        box.setObjectName(QStringLiteral("VRHELPREQOK"));
        box.setWindowModality(Qt::ApplicationModal);
        QPointer<VRBarGui> guard(gui);
        box.exec();
        if (guard)
            guard->safeCloseForm(QStringLiteral("VRHELPREQFORM"));
    } else if (type == QLatin1String("messagebox_err")) {
        QPointer<QWidget> form = VRBarGui::findTopLevelWidget(QStringLiteral("VRHELPREQFORM"));
        QPointer<VRBarGui> guard(gui);
        const QMessageBox::StandardButton answer =
            gui->showFormMessageBox(form, text(QStringLiteral("/messagebox_err/caption")),
                                    text(QStringLiteral("/messagebox_err/message")), QMessageBox::Warning,
                                    QMessageBox::NoButton, QString());
        if (!guard)
            return;
        if (answer == QMessageBox::Retry) {
            if (form) {
                if (auto* send = form->findChild<QPushButton*>(QStringLiteral("Send"))) {
                    send->setEnabled(true);
                    send->animateClick(200);
                }
            }
        } else {
            QApplication::restoreOverrideCursor();
            guard->safeCloseForm(QStringLiteral("VRHELPREQFORM"));
        }
    } else if (type == QLatin1String("set_cache")) {
        shared_agent_vrbar::VRBarCache cache;
        cache.first_name = o.value(QLatin1String("first_name")).toString();
        cache.last_name = o.value(QLatin1String("last_name")).toString();
        cache.email = o.value(QLatin1String("email")).toString();
        cache.phone = o.value(QLatin1String("phone")).toString();
        cache.remember = o.value(QLatin1String("remember")).toString();
        cache.remember_dt = o.value(QLatin1String("remember_dt")).toString();
        gui->SetCache(cache);
    } else if (type == QLatin1String("vrbar_disable_rememeber_flag")) {
        const bool flag = o.value(QLatin1String("disable_remember_data")).toBool(false);
        gui->SetDisableRememberFlag(flag);
        emit gui->sig_DisableRememberFlag(flag);
    }
}

void VRGuiWorker::getReadyToRecovery()
{
    recoveryTimer->stop();
    recoveryTimer->setSingleShot(true);
    recoveryTimer->setInterval(options.recoveryMs);
    recoveryTimer->start();
}

void VRGuiWorker::recovery()
{
    if (!applyLock)
        return;
    qWarning() << "Recovery Timer reset lockers";
    applyLock = false;
    readFromSvc();
}

bool VRGuiWorker::takeCompletedJob(const QString& id)
{
    QWriteLocker lock(&completedJobsLock);
    return completedJobs.removeOne(id);
}
