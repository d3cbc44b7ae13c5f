#include "vrbar_gui.h"

#include "agent-common/json_document.h"
#include "buildinfo/build_info.h"
#include "translations.h"
#include "tray_resources.h"
#include "tray_utils.h"
#include "vr_gui_worker.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDesktopWidget>
#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMenu>
#include <QMetaObject>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTimerEvent>
#include <QtDebug>

#include <algorithm>
#include <unistd.h>

using Corvanta::Tray::currentUserName;
using Corvanta::Tray::expandPlaceholders;

namespace {

QString indentedJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The command of a "cmd:" or "run:" item: the scheme and an optional "//"
// go, an absolute path keeps its leading slash ("run:/usr/bin/xterm").
QString commandOf(const QString& item, QLatin1String scheme)
{
    QString rest = item.mid(scheme.size());
    if (rest.startsWith(QLatin1String("//")))
        rest.remove(0, 2);
    return rest;
}

QString projectVersion()
{
    return QString::fromUtf8(Corvanta::Common::buildInfo().appVersion);
}

// Program and arguments of a command line, by QProcess's quoting rules.
bool splitCommandLine(const QString& line, QString& program, QStringList& arguments)
{
    arguments = QProcess::splitCommand(line);
    if (arguments.isEmpty())
        return false;
    program = arguments.takeFirst();
    return true;
}

} // namespace

TrayActionSeams TrayActionSeams::defaults(QSystemTrayIcon* tray)
{
    TrayActionSeams s;
    s.runAndWait = [](const QString& line, int timeoutMs) {
        QString program;
        QStringList arguments;
        if (!splitCommandLine(line, program, arguments))
            return;
        auto* process = new QProcess();
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(program, arguments, QIODevice::ReadWrite | QIODevice::Text);
        process->waitForFinished(timeoutMs);
        qDebug() << "command" << program << arguments << process->exitCode() << process->exitStatus()
                 << process->readAll();
        process->deleteLater();
    };
    s.startDetached = [](const QString& line) {
        QString program;
        QStringList arguments;
        if (splitCommandLine(line, program, arguments))
            QProcess::startDetached(program, arguments);
    };
    s.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    s.balloon = [tray](const QString& title, const QString& text, const QIcon& icon, int ms) {
        if (icon.isNull())
            tray->showMessage(title, text, QSystemTrayIcon::Information, ms);
        else
            tray->showMessage(title, text, icon, ms);
    };
    s.quit = [](int code) { QCoreApplication::exit(code); };
    return s;
}

void QVRBarAction::queryJobCompleted()
{
    if (!worker)
        return;
    QJsonObject message;
    message.insert(QStringLiteral("command"), QStringLiteral("is_job_completed"));
    message.insert(QStringLiteral("user"), currentUserName());
    message.insert(QStringLiteral("data"), item.value(QLatin1String("id")).toString());
    worker->sendToSvc(indentedJson(message));
}

void QVRBarAction::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != timerId)
        return;
    auto finish = [this] {
        setText(caption);
        setEnabled(true);
        killTimer(timerId);
        timerId = 0;
    };
    if (!item.contains(QLatin1String("id"))) {
        // Without a job id nothing can report completion: offer the item
        // again after a while instead of leaving it disabled for good.
        if (QDateTime::currentMSecsSinceEpoch() - startedMs >= kUnpolledRecoveryMs)
            finish();
        return;
    }
    const QString id = item.value(QLatin1String("id")).toString();
    if (worker && worker->takeCompletedJob(id))
        finish();
    else
        queryJobCompleted();
}

VRBarGui::VRBarGui(const QString& logFilePath, QWidget* parent)
    : QDialog(parent), trayIcon(this), logFilePath(logFilePath)
{
    seams = TrayActionSeams::defaults(&trayIcon);
    init(VRGuiWorkerOptions::defaults());
}

VRBarGui::VRBarGui(const QString& logFilePath, const VRGuiWorkerOptions& link, const TrayActionSeams* testSeams,
                   QWidget* parent)
    : QDialog(parent), trayIcon(this), logFilePath(logFilePath)
{
    seams = testSeams ? *testSeams : TrayActionSeams::defaults(&trayIcon);
    init(link);
}

VRBarGui::~VRBarGui()
{
    if (helpForm)
        delete helpForm.data();
    delete worker;
    worker = nullptr;
}

void VRBarGui::init(const VRGuiWorkerOptions& link)
{
    if (!seams.chooseImageFile)
        seams.chooseImageFile = [this] {
            const QStringList documents = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
            return QFileDialog::getOpenFileName(this, QStringLiteral("Files"), documents.isEmpty() ? QString() : documents.last(),
                                                QStringLiteral("*.jpeg *.jpg *.png *.gif"));
        };
    qRegisterMetaType<shared_agent_vrbar::VRBarCache>();
    texts = Corvanta::Common::trayTranslations();
    initTrayIcon();
    connect(&trayIcon, &QSystemTrayIcon::activated, this, &VRBarGui::iconActivated);
    if (debugMode())
        seams.balloon(QStringLiteral("VRBar started"),
                      QStringLiteral("PID=%1 USER=%2").arg(::getpid()).arg(currentUserName()), QIcon(), 1000);
    worker = new VRGuiWorker(logFilePath, texts, this, link);
}

bool VRBarGui::debugMode() const
{
    return !qEnvironmentVariableIsEmpty("VR_DEBUG");
}

void VRBarGui::initTrayIcon()
{
    Corvanta::Tray::registerTrayResources();
    mainIcon = QIcon(QPixmap::fromImage(Corvanta::Tray::loadImageFromSource(QStringLiteral("qrc:/pic/cv16.png"),
                                                                            QStringLiteral("PNG"))));
    aboutImage = Corvanta::Tray::loadImageFromSource(QStringLiteral("qrc:/pic/corvanta_100.png"), QStringLiteral("PNG"));
    aboutDescription = QStringLiteral("Corvanta GUI application\n");
    toolTipText = QStringLiteral("VRBar application");
    trayMenu = new QMenu(this);
    trayIcon.setIcon(mainIcon);
    trayIcon.setContextMenu(trayMenu);
    trayIcon.setToolTip(toolTipText);
    setWindowIcon(mainIcon);
}

QWidget* VRBarGui::findTopLevelWidget(const QString& name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name)
            return w;
    return nullptr;
}

void VRBarGui::applyNewConfig(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = Corvanta::Common::parseJsonDocument(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning() << "Json parse error = " << error.errorString() << error.offset << error.error;
        qWarning() << text;
        return;
    }
    config = QJsonObject();
    if (!doc.isObject())
        return;
    config = doc.object();
    applyMenuConfig();
    applyApplicationConfig();
    trayIcon.setVisible(true);
    if (debugMode())
        seams.balloon(QStringLiteral("Message"), QStringLiteral("New configuration applied"), QIcon(), 2000);
}

void VRBarGui::applyMenuConfig()
{
    const QJsonArray items = config.value(QLatin1String("menu")).toArray();
    if (items.isEmpty())
        clearMenu(trayMenu);
    else
        buildMenu(items, trayMenu);
}

void VRBarGui::clearMenu(QMenu* menu)
{
    // clear() deletes the menu's own actions but not the sub-menus made as
    // its children: without this every pushed configuration would leave the
    // whole tree of sub-menus it replaced behind. A sub-menu may be open
    // right now, so it goes once control is back in the event loop.
    menu->clear();
    for (QMenu* sub : menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
        sub->setParent(nullptr);
        sub->deleteLater();
    }
}

QImage VRBarGui::imageFromJson(const QJsonValue& value) const
{
    const QJsonObject o = value.toObject();
    if (o.isEmpty())
        return QImage();
    if (o.contains(QLatin1String("src")))
        return Corvanta::Tray::loadImageFromSource(o.value(QLatin1String("src")).toString(), QStringLiteral("PNG"),
                                                   QStringLiteral("n"));
    if (o.contains(QLatin1String("data"))) {
        const QString declared = o.value(QLatin1String("format")).toString();
        QString format = declared.toUpper();
        if (declared.trimmed().toLower() == QLatin1String("x-icon") || declared.isEmpty())
            format = QStringLiteral("PNG");
        return Corvanta::Tray::decodeBase64Image(o.value(QLatin1String("data")).toString(), format);
    }
    return QImage();
}

void VRBarGui::applyApplicationConfig()
{
    const QJsonObject app = config.value(QLatin1String("application")).toObject();
    if (app.isEmpty())
        return;
    const QJsonObject img = app.value(QLatin1String("img")).toObject();
    if (!img.isEmpty()) {
        mainIcon = QIcon(QPixmap::fromImage(imageFromJson(img)));
        setWindowIcon(mainIcon);
        trayIcon.setIcon(mainIcon);
        trayIcon.setVisible(true);
    }
    const QString caption = app.value(QLatin1String("caption")).toString();
    if (!caption.isEmpty()) {
        toolTipText = caption;
        trayIcon.setToolTip(toolTipText);
    }
    const QJsonObject about = app.value(QLatin1String("about")).toObject();
    if (!about.isEmpty()) {
        const QString description = about.value(QLatin1String("description")).toString();
        if (!description.isEmpty())
            aboutDescription = description;
        const QJsonObject aboutImg = about.value(QLatin1String("img")).toObject();
        if (!aboutImg.isEmpty())
            aboutImage = imageFromJson(aboutImg);
    }
}

void VRBarGui::buildMenu(const QJsonArray& items, QMenu* target)
{
    clearMenu(target);
    static const QRegularExpression loneAmpersand(QStringLiteral("\\s&\\s"));
    for (const QJsonValue& value : items) {
        const QJsonObject element = value.toObject();
        QString os = element.value(QLatin1String("ostype")).toString();
        if (os.isEmpty())
            os = element.value(QLatin1String("os")).toString();
        if (!os.isEmpty() && os.toLower() != QLatin1String("linux"))
            continue;
        const QImage image = imageFromJson(element.value(QLatin1String("img")));
        const QIcon icon = image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
        const QString caption = element.value(QLatin1String("caption")).toString();
        if (caption.isEmpty())
            continue;
        if (caption == QLatin1String("-")) {
            target->addSeparator();
            continue;
        }
        QString text = caption;
        text.replace(loneAmpersand, QStringLiteral(" && "));
        auto* action = new QVRBarAction(text, target);
        action->item = element;
        action->caption = caption;
        action->type = element.value(QLatin1String("type")).toString();
        action->setIcon(icon);
        action->worker = worker;
        const QJsonValue command = element.value(QLatin1String("action"));
        if (command.isString() && !command.toString().isEmpty()) {
            const QByteArray raw = command.toString().toUtf8();
            action->setObjectName(QString::fromUtf8(QByteArray::fromPercentEncoding(raw)));
        } else if (command.isObject() && !command.toObject().value(QLatin1String("linux")).toString().isEmpty()) {
            action->setObjectName(command.toObject().value(QLatin1String("linux")).toString());
        }
        const QJsonValue status = element.value(QLatin1String("status"));
        if (status.isBool() && !status.toBool())
            action->setEnabled(false);
        target->addAction(action);
        const QJsonValue sub = element.value(QLatin1String("menu"));
        if (sub.isArray()) {
            auto* subMenu = new QMenu(target);
            buildMenu(sub.toArray(), subMenu);
            action->setMenu(subMenu);
        } else {
            connect(action, &QAction::triggered, this, &VRBarGui::menuItemHandler);
        }
    }
}

void VRBarGui::menuItemHandler(bool)
{
    auto* action = dynamic_cast<QVRBarAction*>(sender());
    if (!action)
        return;
    if (action->type == QLatin1String("AUTOMATION")) {
        action->setText(QStringLiteral("Running: ") + action->text());
        action->setEnabled(false);
        action->startedMs = QDateTime::currentMSecsSinceEpoch();
        action->timerId = action->startTimer(10000, Qt::CoarseTimer);
        automationHandler(action);
        return;
    }
    const QString command = action->objectName();
    if (command.isEmpty()) {
        qWarning() << "EMPTY COMMAND";
        return;
    }
    action->setEnabled(false);
    const QString expanded = expandPlaceholders(command);
    const QUrl url(expanded, QUrl::TolerantMode);
    qDebug() << " HandlerCMD=" << command << "parsedstr=" << expanded << "URL=" << url << "error=" << url.errorString();
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("app")) {
        QString s = command;
        s.remove(QStringLiteral("app://"), Qt::CaseSensitive);
        s.remove(QStringLiteral("app:"), Qt::CaseSensitive);
        const QStringList parts = s.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!parts.isEmpty() && parts.size() <= 3) {
            const QByteArray slot = parts.at(0).toLatin1();
            if (parts.size() == 1)
                QMetaObject::invokeMethod(this, slot.constData(), Qt::QueuedConnection);
            else if (parts.size() == 2)
                QMetaObject::invokeMethod(this, slot.constData(), Qt::QueuedConnection, Q_ARG(QString, parts.at(1)));
            else
                QMetaObject::invokeMethod(this, slot.constData(), Qt::QueuedConnection, Q_ARG(QString, parts.at(1)),
                                          Q_ARG(QString, parts.at(2)));
        }
    } else if (scheme == QLatin1String("cmd")) {
        cmdHandler(command);
    } else if (scheme == QLatin1String("run")) {
        runHandler(command);
    } else if (scheme == QLatin1String("vemra")) {
        vemraHandler(expanded);
    } else {
        QString s = expanded;
        if (s.contains(QLatin1String("mailto:"), Qt::CaseInsensitive))
            s = expandMailtoPlaceholders(s);
        const QUrl u(s, QUrl::TolerantMode);
        if (u.isValid())
            openUrHandler(u);
        else
            qInfo() << "Invalid URL: " + s;
    }
    action->setEnabled(true);
}

QString VRBarGui::expandMailtoPlaceholders(const QString& text)
{
    const QJsonObject env = Corvanta::Tray::systemEnvironmentMap();
    static const QRegularExpression token(QStringLiteral("\\$\\{(.+?)\\}"));
    QString result = text;
    QRegularExpressionMatchIterator it = token.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QStringList parts = m.captured(1).split(QLatin1Char('.'), Qt::KeepEmptyParts);
        if (parts.size() == 2 && env.contains(parts.at(1)))
            result.replace(m.captured(0), env.value(parts.at(1)).toString());
    }
    return result;
}

void VRBarGui::cmdHandler(const QString& command)
{
    const QString rest = commandOf(command, QLatin1String("cmd:"));
    if (rest.isEmpty())
        return;
    seams.runAndWait(rest, 30000);
}

void VRBarGui::runHandler(const QString& command)
{
    const QString rest = commandOf(command, QLatin1String("run:"));
    if (rest.isEmpty())
        return;
    seams.startDetached(rest);
}

void VRBarGui::vemraHandler(const QString& text)
{
    QJsonObject message;
    message.insert(QStringLiteral("command"), QStringLiteral("vemra"));
    message.insert(QStringLiteral("data"), text);
    if (worker)
        worker->sendToSvc(compactJson(message));
}

void VRBarGui::openUrHandler(const QUrl& url)
{
    seams.openUrl(url);
}

void VRBarGui::automationHandler(const QVRBarAction* curAction)
{
    QJsonObject message;
    message.insert(QStringLiteral("command"), QStringLiteral("user_automation"));
    message.insert(QStringLiteral("user"), currentUserName());
    message.insert(QStringLiteral("data"), curAction->item);
    const QString notification = curAction->item.value(QLatin1String("notificationMessage")).toString();
    if (!notification.trimmed().isEmpty())
        seams.balloon(QStringLiteral("Message"), notification, curAction->icon(), 120000);
    if (worker)
        worker->sendToSvc(indentedJson(message));
}

void VRBarGui::iconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::MiddleClick)
        aboutHandler();
}

void VRBarGui::showIconMessage(const QString& text)
{
    seams.balloon(QStringLiteral("Message"), text, QIcon(), 1000);
}

QIcon VRBarGui::getMainIcon()
{
    return mainIcon;
}

void VRBarGui::aboutHandler()
{
    if (QWidget* open = findTopLevelWidget(QStringLiteral("VRABOUTFORM"))) {
        open->activateWindow();
        return;
    }
    QMessageBox box;
    box.setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    box.setWindowTitle(QStringLiteral("About this software"));
    box.setObjectName(QStringLiteral("VRABOUTFORM"));
    box.setText(expandPlaceholders(aboutDescription));
    if (debugMode())
        box.setInformativeText(QStringLiteral("Version: %1 <br> USER: %2 <br> PID: %3 <br> SSL: %4 <br> TEMP: %5")
                                   .arg(projectVersion(), currentUserName(), QString::number(::getpid()),
                                        QSslSocket::supportsSsl() ? QStringLiteral("YES") : QStringLiteral("NO"),
                                        QDir::tempPath()));
    else
        box.setInformativeText(QStringLiteral("Version: %1").arg(projectVersion()));
    box.setWindowIcon(mainIcon);
    box.setWindowFlags((box.windowFlags() | Qt::CustomizeWindowHint) &
                       ~(Qt::WindowContextHelpButtonHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint));
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setIconPixmap(QPixmap::fromImage(aboutImage));
    box.exec();
}

void VRBarGui::quitHandler()
{
    QMessageBox box(QMessageBox::Question, texts->text(QStringLiteral("/quit/title")),
                    texts->text(QStringLiteral("/quit/question")), QMessageBox::Yes | QMessageBox::No,
                    QApplication::desktop());
    box.button(QMessageBox::Yes)->setText(texts->text(QStringLiteral("/quit/yesButton")));
    box.button(QMessageBox::No)->setText(texts->text(QStringLiteral("/quit/noButton")));
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlags((windowFlags() | Qt::WindowStaysOnTopHint) & ~Qt::WindowContextHelpButtonHint);
    box.setWindowIcon(mainIcon);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() == QMessageBox::Yes)
        mkThingsRightAndDie(true);
}

void VRBarGui::mkThingsRightAndDie(bool fullUnload)
{
    trayMenu->clear();
    trayIcon.hide();
    if (fullUnload) {
        seams.runAndWait(QStringLiteral("service stop"), 30000);
        qInfo() << "Stopped service "
                << QStringLiteral("/usr/local/share/Corvanta/") +
                       QStringLiteral("com.corvanta.agentd.plist").replace(QLatin1String("agentd"), QLatin1String("trayicon"));
    }
    seams.quit(0);
}

void VRBarGui::delayedQuit()
{
    if (auto* socket = qobject_cast<QLocalSocket*>(sender()))
        qDebug() << "Client socket disconnected" << socket->errorString();
    // A form the user is filling in does not just vanish: what was typed
    // cannot reach the agent any more, and the user is told so first.
    if (helpForm && findTopLevelWidget(QStringLiteral("VRHELPREQFORM"))) {
        qWarning() << "The agent closed the connection while the help form was open";
        QApplication::restoreOverrideCursor();
        showFormMessageBox(helpForm, texts->text(QStringLiteral("/messagebox_err/caption")),
                           QStringLiteral("The connection to the agent was lost. Your help request was not sent."),
                           QMessageBox::Information, QMessageBox::NoButton, QStringLiteral("VRHELPREQLOST"));
        safeCloseForm(QStringLiteral("VRHELPREQFORM"));
    }
    mkThingsRightAndDie(false);
}

bool VRBarGui::safeCloseForm(const QString& formName)
{
    auto* dialog = qobject_cast<QDialog*>(findTopLevelWidget(formName));
    if (!dialog)
        return false;
    if (auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("Cancel")))
        cancel->click();
    else
        dialog->close();
    return true;
}

void VRBarGui::SetCache(shared_agent_vrbar::VRBarCache value)
{
    std::lock_guard<std::mutex> lock(cacheMutex);
    cache = std::move(value);
}

shared_agent_vrbar::VRBarCache VRBarGui::GetCache()
{
    std::lock_guard<std::mutex> lock(cacheMutex);
    return cache;
}

void VRBarGui::ClearCache()
{
    std::lock_guard<std::mutex> lock(cacheMutex);
    cache = shared_agent_vrbar::VRBarCache();
}

void VRBarGui::SetDisableRememberFlag(bool disable_remember_flag)
{
    disableRememberFlag = disable_remember_flag;
}

QMessageBox::StandardButton VRBarGui::showFormMessageBox(QWidget* parent, const QString& title, const QString& text,
                                                         QMessageBox::Icon kind, QMessageBox::StandardButtons buttons,
                                                         const QString& objectName)
{
    if (kind == QMessageBox::Question) {
        buttons |= QMessageBox::Yes | QMessageBox::No;
    } else if (kind == QMessageBox::Warning) {
        buttons |= QMessageBox::Retry | QMessageBox::Cancel;
    } else {
        kind = QMessageBox::Information;
        buttons = QMessageBox::Ok;
    }
    QMessageBox box(kind, title, text, buttons, parent,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::CustomizeWindowHint);
    const std::pair<QMessageBox::StandardButton, const char*> labels[] = {
        {QMessageBox::Retry, "/help/retryButton"}, {QMessageBox::Cancel, "/help/cancelButton"},
        {QMessageBox::Yes, "/help/yesButton"},     {QMessageBox::No, "/help/noButton"},
        {QMessageBox::Ok, "/help/okButton"}};
    for (const auto& [button, path] : labels)
        if (QAbstractButton* b = box.button(button))
            b->setText(texts->text(QString::fromLatin1(path)));
    box.setObjectName(objectName);
    box.setWindowIcon(mainIcon);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

int VRBarGui::answerTimeoutMs(const QString& requestText)
{
    return std::max(10000, static_cast<int>(requestText.size()));
}
