#pragma once
// The tray application's central object: a dialog that is never shown itself
// and owns the tray icon and its data-driven menu, the configuration last
// received from the agent, the about box, the exit confirmation and the state
// of the help-request form. The order of the signals and slots below is part
// of the configuration interface: an "app:" menu item names a slot.

#include "vr_pic_model.h"
#include "vrbar_cache.h"

#include <QAction>
#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>

class QMenu;
class VRGuiWorker;
struct VRGuiWorkerOptions;

namespace Corvanta::Common {
class Translations;
}

// One menu item of the tray configuration.
class QVRBarAction : public QAction {
public:
    QVRBarAction(const QString& text, QObject* parent) : QAction(text, parent) {}

    QJsonObject item;
    QString caption;
    QString type;
    VRGuiWorker* worker = nullptr;
    int timerId = 0;

    // Asks the agent whether the item's automation job has completed.
    void queryJobCompleted();
    // After this long an automation without a job id is offered again.
    static constexpr int kUnpolledRecoveryMs = 10 * 60 * 1000;
    qint64 startedMs = 0;

protected:
    void timerEvent(QTimerEvent* event) override;
};

// What the menu's commands do outside the program; tests record instead.
struct TrayActionSeams {
    std::function<void(const QString& commandLine, int timeoutMs)> runAndWait;
    std::function<void(const QString& commandLine)> startDetached;
    std::function<void(const QUrl& url)> openUrl;
    std::function<void(const QString& title, const QString& text, const QIcon& icon, int ms)> balloon;
    std::function<void(int code)> quit; // ends the event loop
    std::function<QString()> chooseImageFile; // the picture file to attach, empty when cancelled
    static TrayActionSeams defaults(QSystemTrayIcon* tray);
};

class VRBarGui : public QDialog {
    Q_OBJECT
public:
    explicit VRBarGui(const QString& logFilePath, QWidget* parent = nullptr);
    // Tests connect to a fake agent and record the outside actions.
    VRBarGui(const QString& logFilePath, const VRGuiWorkerOptions& link, const TrayActionSeams* seams,
             QWidget* parent = nullptr);
    ~VRBarGui() override;

    // First top-level widget with that object name, or none.
    static QWidget* findTopLevelWidget(const QString& name);
    // A message box of the help form (question: Yes/No, warning: Retry/Cancel,
    // else Ok) with the form's button texts.
    QMessageBox::StandardButton showFormMessageBox(QWidget* parent, const QString& title, const QString& text,
                                                   QMessageBox::Icon kind, QMessageBox::StandardButtons buttons,
                                                   const QString& objectName);
    // Text of a help-form key: the configured one for custom forms, else the
    // interface text of "/<form>/<key>".
    QString formText(const QString& key) const;

    QSystemTrayIcon* trayIconObject() { return &trayIcon; }
    QMenu* menu() const { return trayMenu; }
    VRGuiWorker* link() const { return worker; }
    const QJsonObject& configuration() const { return config; }
    QString toolTip() const { return toolTipText; }
    QImage aboutPicture() const { return aboutImage; }
    QString aboutText() const { return aboutDescription; }
    std::shared_ptr<Corvanta::Common::Translations> interfaceTexts() const { return texts; }
    QDialog* openHelpForm() const { return helpForm; }
    bool disableRemember() const { return disableRememberFlag; }
    TrayActionSeams& actionSeams() { return seams; }
    // Menu built from a JSON array into a menu (exposed for tests).
    void buildMenu(const QJsonArray& items, QMenu* target);
    // Empties a menu and lets go of the sub-menus it held.
    static void clearMenu(QMenu* menu);
    static QString expandMailtoPlaceholders(const QString& text);
    // The interval of the help request's answer timer for a request text.
    static int answerTimeoutMs(const QString& requestText);

signals:
    void sig_DisableRememberFlag(bool);

public slots:
    void delayedQuit();
    void quitHandler();
    void mkThingsRightAndDie(bool fullUnload = false);
    void aboutHandler();
    void createFormHandler(const QString& formKey);
    void helpRequestForm();
    void showIconMessage(const QString& text);
    void applyNewConfig(const QString& text);
    void vemraHandler(const QString& text);
    void automationHandler(const QVRBarAction* curAction);
    void menuItemHandler(bool checked);
    void cmdHandler(const QString& command);
    void runHandler(const QString& command);
    void openUrHandler(const QUrl& url);
    void iconActivated(QSystemTrayIcon::ActivationReason reason);
    QIcon getMainIcon();
    bool safeCloseForm(const QString& formName = QStringLiteral("VRHELPREQFORM"));
    void SetCache(shared_agent_vrbar::VRBarCache cache);
    shared_agent_vrbar::VRBarCache GetCache();
    void ClearCache();
    void SetDisableRememberFlag(bool disable_remember_flag);

private:
    void init(const VRGuiWorkerOptions& link);
    void initTrayIcon();
    void applyMenuConfig();
    void applyApplicationConfig();
    QImage imageFromJson(const QJsonValue& value) const;
    bool debugMode() const;

    void sendUserCommand(const QString& command, const QString* data = nullptr);
    void sizePictureList();

public:
    // Help form handlers, reachable for tests.
    void onEmailChanged(const QString& text);
    void onForgetDetails();
    void sendHelpRequest();
    void onHelpRequestTimeout();
    void onCancelClicked();
    // Picture list: a click on a cell (ignored while Send is disabled; with
    // Control a picture goes at once), the menu it opens, and its actions.
    void showPictureMenu(int row, Qt::KeyboardModifiers modifiers);
    QMenu* pictureMenuFor(int row);
    void takeScreenshot();
    void pasteImageFromClipboard();
    void attachImageFile();
    bool attachImagePath(const QString& path);
    void confirmDeleteImage(int row);
    void copyImageToClipboard(int row);
    VRPicModel* pictureModel() const { return picModel; }
    // How long the form waits for the remember flag (tests shorten it).
    int rememberFlagWaitMs = 2000;

private:
    QSystemTrayIcon trayIcon;
    QMenu* trayMenu = nullptr;
    VRGuiWorker* worker = nullptr;
    QJsonObject config;
    QIcon mainIcon;
    QImage aboutImage;
    QString aboutDescription;
    QString toolTipText;
    QString logFilePath;
    QPointer<QDialog> helpForm;
    std::shared_ptr<Corvanta::Common::Translations> texts;
    shared_agent_vrbar::VRBarCache cache;
    std::mutex cacheMutex;
    bool disableRememberFlag = false;

    TrayActionSeams seams;
    QString currentFormKey;
    QJsonObject currentForm;
    bool formCustom = false;
    QPointer<VRPicModel> picModel;
};
