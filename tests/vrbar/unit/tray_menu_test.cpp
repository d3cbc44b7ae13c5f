// The tray menu built from configurations and what its items do, with every
// outside action recorded (no process is started, no URL opened).

#include "tray_harness.h"
#include "tray_utils.h"

#include "support/qt_app.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPointer>
#include <QTimerEvent>

#include <iterator>

using namespace Corvanta::TrayTest;
using Corvanta::Test::spinUntil;

namespace {

QString itemsConfig(const char* menuJson)
{
    return QStringLiteral("{\"menu\": %1}").arg(QString::fromUtf8(menuJson));
}

QStringList texts(QMenu* menu)
{
    QStringList t;
    for (QAction* a : menu->actions())
        t << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return t;
}

QAction* actionNamed(QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

QString pngBase64(QColor color)
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(color);
    return Corvanta::Tray::imageToBase64Png(image);
}

class TrayMenu : public ::testing::Test {
protected:
    void SetUp() override { gui_ = h_.start(); }
    void apply(const char* menuJson) { gui_->applyNewConfig(itemsConfig(menuJson)); }
    void trigger(const QString& text)
    {
        QAction* a = actionNamed(gui_->menu(), text);
        ASSERT_TRUE(a) << text.toStdString() << " in " << texts(gui_->menu()).join("|").toStdString();
        a->trigger();
    }

    TrayHarness h_;
    VRBarGui* gui_ = nullptr;
};

} // namespace

TEST_F(TrayMenu, ItemsFilteredSeparatedAndCaptioned)
{
    apply(R"([
      {"caption": "Linux", "ostype": "Linux", "action": "app:aboutHandler"},
      {"caption": "OsOnly", "ostype": "", "os": "LINUX", "action": "app:aboutHandler"},
      {"caption": "Windows", "ostype": "windows", "os": "linux", "action": "app:aboutHandler"},
      {"caption": "Mac", "os": "mac", "action": "app:aboutHandler"},
      {"caption": "Any", "action": "app:aboutHandler"},
      {"caption": "-", "action": "app:quitHandler", "menu": [{"caption": "x"}]},
      {"action": "app:aboutHandler", "menu": [{"caption": "lost"}]},
      {"caption": "", "action": "app:aboutHandler"},
      {"caption": "Tom & Jerry", "action": "app:aboutHandler"},
      {"caption": "R&D", "action": "app:aboutHandler"},
      {"caption": "Off", "status": false, "action": "app:aboutHandler"},
      {"caption": "OffText", "status": "false", "action": "app:aboutHandler"}
    ])");
    EXPECT_EQ(texts(gui_->menu()),
              QStringList({"Linux", "OsOnly", "Any", "---", "Tom && Jerry", "R&D", "Off", "OffText"}));
    EXPECT_FALSE(actionNamed(gui_->menu(), "Off")->isEnabled());
    EXPECT_TRUE(actionNamed(gui_->menu(), "OffText")->isEnabled());
    auto* tom = dynamic_cast<QVRBarAction*>(actionNamed(gui_->menu(), "Tom && Jerry"));
    ASSERT_TRUE(tom);
    EXPECT_EQ(tom->caption, "Tom & Jerry");
    EXPECT_EQ(tom->worker, gui_->link());

    // An empty menu clears; one without "application" keeps the built-ins.
    gui_->applyNewConfig(R"({"menu": []})");
    EXPECT_TRUE(gui_->menu()->actions().isEmpty());
    EXPECT_EQ(gui_->toolTip(), "VRBar application");
    EXPECT_EQ(gui_->aboutPicture().size(), QSize(100, 85));
}

TEST_F(TrayMenu, CommandsDecodedAndSubMenusNested)
{
    apply(R"([
      {"caption": "Ls", "action": "cmd%3A%2F%2Fls%20-l"},
      {"caption": "Term", "action": {"linux": "run:/usr/bin/xterm%20x", "windows": "x"}},
      {"caption": "NoCommand", "action": {"windows": "x"}},
      {"caption": "Top", "action": "app:aboutHandler", "menu": [
        {"caption": "Mid", "menu": [{"caption": "Leaf", "action": "app:showIconMessage%20Deep"}]},
        {"caption": "Sibling", "status": false, "action": "app:aboutHandler"}
      ]}
    ])");
    QMenu* menu = gui_->menu();
    EXPECT_EQ(actionNamed(menu, "Ls")->objectName(), "cmd://ls -l");
    EXPECT_EQ(actionNamed(menu, "Term")->objectName(), "run:/usr/bin/xterm%20x"); // not decoded
    EXPECT_EQ(actionNamed(menu, "NoCommand")->objectName(), "");
    QAction* top = actionNamed(menu, "Top");
    ASSERT_TRUE(top->menu());
    EXPECT_EQ(texts(top->menu()), QStringList({"Mid", "Sibling"}));
    EXPECT_FALSE(actionNamed(top->menu(), "Sibling")->isEnabled());
    QAction* mid = actionNamed(top->menu(), "Mid");
    ASSERT_TRUE(mid->menu());
    QAction* leaf = actionNamed(mid->menu(), "Leaf");
    ASSERT_TRUE(leaf);
    leaf->trigger();
    ASSERT_TRUE(spinUntil([&] { return !h_.rec.balloons.isEmpty(); }, 3000));
    EXPECT_EQ(h_.rec.balloons.last(), "Message|Deep");

    trigger("Ls");
    EXPECT_EQ(h_.rec.waited, QStringList{"ls -l"});
    trigger("Term");
    EXPECT_EQ(h_.rec.detached, QStringList{"/usr/bin/xterm%20x"});
    Corvanta::Test::QtMessageCapture qt;
    trigger("NoCommand");
    EXPECT_TRUE(qt.contains("EMPTY COMMAND"));
    EXPECT_TRUE(actionNamed(menu, "NoCommand")->isEnabled());
    // A sub-menu's own item runs nothing.
    top->trigger();
    Corvanta::Test::processEventsFor(50);
    EXPECT_TRUE(h_.rec.opened.isEmpty());

    // "cmd:" and "run:" take an optional "//"; an absolute path keeps its slash.
    apply(R"([{"caption": "A", "action": "run:///opt/x/tool -v"}, {"caption": "B", "action": "cmd:/bin/true"},
             {"caption": "C", "action": "run://xterm"}, {"caption": "D", "action": "cmd://"}])");
    trigger("A");
    trigger("B");
    trigger("C");
    trigger("D");
    EXPECT_EQ(h_.rec.detached, QStringList({"/usr/bin/xterm%20x", "/opt/x/tool -v", "xterm"}));
    EXPECT_EQ(h_.rec.waited, QStringList({"ls -l", "/bin/true"}));
}

TEST_F(TrayMenu, AppItemsInvokeSlotsByName)
{
    apply(R"([
      {"caption": "One", "action": "app:showIconMessage Hello"},
      {"caption": "Two", "action": "app:showIconMessage Hello world"},
      {"caption": "Empty", "action": "app:"},
      {"caption": "Three", "action": "app:showIconMessage a b"},
      {"caption": "Slashes", "action": "app://showIconMessage Slashed"},
      {"caption": "Quit", "action": "app:mkThingsRightAndDie"},
      {"caption": "About", "action": "app:aboutHandler"}
    ])");
    trigger("One");
    EXPECT_TRUE(h_.rec.balloons.isEmpty()); // queued: runs after the handler
    ASSERT_TRUE(spinUntil([&] { return h_.rec.balloons.size() == 1; }, 3000));
    EXPECT_EQ(h_.rec.balloons[0], "Message|Hello");

    Corvanta::Test::QtMessageCapture qt;
    trigger("Two");
    trigger("Three");
    trigger("Empty");
    Corvanta::Test::processEventsFor(100);
    EXPECT_EQ(h_.rec.balloons.size(), 1);
    EXPECT_TRUE(actionNamed(gui_->menu(), "Two")->isEnabled());
    EXPECT_TRUE(actionNamed(gui_->menu(), "Empty")->isEnabled());

    trigger("Slashes");
    ASSERT_TRUE(spinUntil([&] { return h_.rec.balloons.size() == 2; }, 3000));
    EXPECT_EQ(h_.rec.balloons[1], "Message|Slashed");

    {
        ModalAnswerer ok([](const ModalAnswerer::Seen&) { return QMessageBox::Ok; });
        trigger("About");
        ASSERT_TRUE(spinUntil([&] { return ok.seen().size() == 1; }, 3000));
        EXPECT_EQ(ok.seen()[0].objectName, "VRABOUTFORM");
        EXPECT_EQ(ok.seen()[0].title, "About this software");
        EXPECT_EQ(ok.seen()[0].text, "Corvanta GUI application\n");
    }
    trigger("Quit");
    ASSERT_TRUE(spinUntil([&] { return !h_.rec.quits.isEmpty(); }, 3000));
    EXPECT_TRUE(h_.rec.waited.isEmpty());
}

TEST_F(TrayMenu, UrlVemraAndMailtoItems)
{
    Corvanta::Test::ScopedEnv user("USER", "alice");
    apply(R"([
      {"caption": "Web", "action": "https://help.example/?u=${USERNAME}&t=${VRBAR_NOT_ALLOWED}"},
      {"caption": "Mail", "action": "mailto:it@example.com?subject=${env.USERNAME}%20${USERNAME}%20${a.b.c}"},
      {"caption": "Vemra", "action": "vemra:ping ${USERNAME}"},
      {"caption": "Bad", "action": "http://[::1"}
    ])");
    trigger("Web");
    ASSERT_EQ(h_.rec.opened.size(), 1);
    EXPECT_EQ(QUrl::fromPercentEncoding(h_.rec.opened[0].toEncoded()).toStdString(),
              "https://help.example/?u=alice&t=${VRBAR_NOT_ALLOWED}");
    trigger("Mail");
    ASSERT_EQ(h_.rec.opened.size(), 2);
    EXPECT_EQ(QUrl::fromPercentEncoding(h_.rec.opened[1].toEncoded()).toStdString(),
              "mailto:it@example.com?subject=alice alice ${a.b.c}");

    trigger("Vemra");
    ASSERT_TRUE(h_.agent->waitForCommand("vemra"));
    EXPECT_EQ(h_.agent->commands("vemra")[0].value("data").toString(), "vemra:ping alice");

    Corvanta::Test::QtMessageCapture qt;
    trigger("Bad");
    EXPECT_TRUE(qt.contains("Invalid URL: "));
    EXPECT_EQ(h_.rec.opened.size(), 2);
    EXPECT_TRUE(actionNamed(gui_->menu(), "Bad")->isEnabled());
}

TEST_F(TrayMenu, AutomationItemsRunUntilTheAgentReportsCompletion)
{
    apply(R"([
      {"caption": "Clean up", "type": "AUTOMATION", "id": "job-1", "notificationMessage": "Cleaning \"now\""},
      {"caption": "No id", "type": "AUTOMATION"}
    ])");
    trigger("Clean up");
    auto* action = dynamic_cast<QVRBarAction*>(gui_->menu()->actions().at(0));
    ASSERT_TRUE(action);
    EXPECT_EQ(action->text(), "Running: Clean up");
    EXPECT_FALSE(action->isEnabled());
    EXPECT_NE(action->timerId, 0);
    EXPECT_EQ(h_.rec.balloons, QStringList{"Message|Cleaning \"now\""});
    ASSERT_TRUE(h_.agent->waitForCommand("user_automation"));
    const QJsonObject sent = h_.agent->commands("user_automation")[0];
    EXPECT_EQ(sent.value("data").toObject().value("id").toString(), "job-1");
    EXPECT_EQ(sent.value("user").toString(), Corvanta::Tray::currentUserName());

    // A poll asks the agent; its answer completes the item at the next poll.
    QTimerEvent tick(action->timerId);
    QCoreApplication::sendEvent(action, &tick);
    ASSERT_TRUE(h_.agent->waitForCommand("is_job_completed"));
    EXPECT_EQ(h_.agent->commands("is_job_completed")[0].value("data").toString(), "job-1");
    EXPECT_FALSE(action->isEnabled());
    h_.agent->send(R"({"command": "is_job_completed", "result": true, "data": "job-1"})");
    Corvanta::Test::processEventsFor(200);
    QTimerEvent tick2(action->timerId);
    QCoreApplication::sendEvent(action, &tick2);
    EXPECT_EQ(action->text(), "Clean up");
    EXPECT_TRUE(action->isEnabled());
    EXPECT_EQ(action->timerId, 0);

    // Without a job id nothing reports completion: offered again after ten minutes.
    trigger("No id");
    auto* noId = dynamic_cast<QVRBarAction*>(gui_->menu()->actions().at(1));
    ASSERT_TRUE(noId);
    QTimerEvent early(noId->timerId);
    QCoreApplication::sendEvent(noId, &early);
    EXPECT_FALSE(noId->isEnabled());
    noId->startedMs -= QVRBarAction::kUnpolledRecoveryMs;
    QTimerEvent late(noId->timerId);
    QCoreApplication::sendEvent(noId, &late);
    EXPECT_TRUE(noId->isEnabled());
    EXPECT_EQ(noId->text(), "No id");
}

TEST_F(TrayMenu, ApplicationPicturesCaptionAndAbout)
{
    const QString config = QStringLiteral(R"({"menu": [{"caption": "A", "action": "app:aboutHandler",
        "img": {"data": "%1", "format": "x-icon"}}],
      "application": {"img": {"data": "%1", "format": "png"}, "caption": "Acme IT",
        "about": {"description": "Acme for ${USERNAME}", "img": {"data": "%2", "format": ""}}}})")
                               .arg(pngBase64(Qt::red), pngBase64(Qt::blue));
    gui_->applyNewConfig(config);
    EXPECT_EQ(gui_->toolTip(), "Acme IT");
    EXPECT_EQ(gui_->aboutText(), "Acme for ${USERNAME}");
    EXPECT_EQ(gui_->aboutPicture().size(), QSize(8, 8));
    EXPECT_EQ(gui_->aboutPicture().pixelColor(2, 2), QColor(Qt::blue));
    EXPECT_EQ(gui_->getMainIcon().pixmap(8, 8).toImage().pixelColor(2, 2), QColor(Qt::red));
    EXPECT_FALSE(gui_->menu()->actions().at(0)->icon().isNull());

    Corvanta::Test::ScopedEnv user("USER", "bob");
    ModalAnswerer ok([](const ModalAnswerer::Seen&) { return QMessageBox::Ok; });
    gui_->iconActivated(QSystemTrayIcon::Trigger);
    gui_->iconActivated(QSystemTrayIcon::Context);
    gui_->iconActivated(QSystemTrayIcon::MiddleClick);
    ASSERT_EQ(ok.seen().size(), 1);
    EXPECT_EQ(ok.seen()[0].text, "Acme for bob");
}

TEST_F(TrayMenu, QuitAsksFirstAndUnloadsFully)
{
    {
        ModalAnswerer no([](const ModalAnswerer::Seen&) { return QMessageBox::No; });
        gui_->quitHandler();
        ASSERT_EQ(no.seen().size(), 1);
        EXPECT_EQ(no.seen()[0].title, gui_->interfaceTexts()->text("/quit/title"));
        EXPECT_EQ(no.seen()[0].text, gui_->interfaceTexts()->text("/quit/question"));
        EXPECT_TRUE(h_.rec.quits.isEmpty());
    }
    ModalAnswerer yes([](const ModalAnswerer::Seen&) { return QMessageBox::Yes; });
    gui_->quitHandler();
    EXPECT_EQ(h_.rec.quits, QList<int>{0});
    EXPECT_EQ(h_.rec.waited, QStringList{"service stop"});
}

TEST_F(TrayMenu, SecondAboutRequestActivatesTheOpenBox)
{
    int boxes = 0;
    ModalAnswerer later([&](const ModalAnswerer::Seen&) {
        ++boxes;
        gui_->aboutHandler(); // while the first is open
        return QMessageBox::Ok;
    });
    gui_->aboutHandler();
    EXPECT_EQ(boxes, 1);
}

TEST(TrayDialog, SignalsAndSlotsKeepTheirConfiguredOrder)
{
    const QMetaObject& mo = VRBarGui::staticMetaObject;
    const char* expected[] = {"sig_DisableRememberFlag(bool)",
                              "delayedQuit()",
                              "quitHandler()",
                              "mkThingsRightAndDie(bool)",
                              "mkThingsRightAndDie()",
                              "aboutHandler()",
                              "createFormHandler(QString)",
                              "helpRequestForm()",
                              "showIconMessage(QString)",
                              "applyNewConfig(QString)",
                              "vemraHandler(QString)",
                              "automationHandler(const QVRBarAction*)",
                              "menuItemHandler(bool)",
                              "cmdHandler(QString)",
                              "runHandler(QString)",
                              "openUrHandler(QUrl)",
                              "iconActivated(QSystemTrayIcon::ActivationReason)",
                              "getMainIcon()",
                              "safeCloseForm(QString)",
                              "safeCloseForm()",
                              "SetCache(shared_agent_vrbar::VRBarCache)",
                              "GetCache()",
                              "ClearCache()",
                              "SetDisableRememberFlag(bool)"};
    ASSERT_EQ(mo.methodCount() - mo.methodOffset(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < static_cast<int>(std::size(expected)); ++i)
        EXPECT_EQ(QByteArray(mo.method(mo.methodOffset() + i).methodSignature()), QByteArray(expected[i])) << i;
}

// Each pushed configuration replaces the menu it finds: what the last one
// built, sub-menus and their actions too, is let go, so a tray that gets a
// push every few seconds does not grow.
TEST_F(TrayMenu, APushedConfigurationReleasesTheMenusItReplaced)
{
    const char* nested = R"([
      {"caption": "Top", "menu": [
        {"caption": "Mid", "menu": [{"caption": "Leaf", "action": "app:aboutHandler"}]},
        {"caption": "Other", "action": "app:aboutHandler"}]},
      {"caption": "Plain", "action": "app:aboutHandler"}])";
    const auto menusAlive = [] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int n = 0;
        for (QWidget* w : QApplication::allWidgets())
            n += qobject_cast<QMenu*>(w) ? 1 : 0;
        return n;
    };
    apply(nested);
    const int afterFirst = menusAlive();
    QPointer<QMenu> firstTop = actionNamed(gui_->menu(), "Top")->menu();
    QPointer<QAction> firstPlain = actionNamed(gui_->menu(), "Plain");
    ASSERT_TRUE(firstTop);
    for (int i = 0; i < 50; ++i)
        apply(nested);
    EXPECT_EQ(menusAlive(), afterFirst);
    EXPECT_TRUE(firstTop.isNull());
    EXPECT_TRUE(firstPlain.isNull());
    // An empty menu lets go of the sub-menus as well.
    gui_->applyNewConfig(R"({"menu": []})");
    EXPECT_EQ(menusAlive(), afterFirst - 2);
}
