// The tray's link to the agent against a fake agent socket in a temporary
// root: which socket it connects to and whom it trusts, the greeting, the
// frames it handles (job answers, commands, configurations), the apply lock
// and its recovery, and quitting when the agent is gone.

#include "tray_harness.h"

#include "support/qt_app.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>

using namespace Corvanta::TrayTest;
using Corvanta::Test::spinUntil;

namespace {

// A stand-in help form: the dialog name and the two buttons the link uses.
struct FakeForm {
    FakeForm()
    {
        dialog.setObjectName("VRHELPREQFORM");
        auto* layout = new QVBoxLayout(&dialog);
        send = new QPushButton("Send", &dialog);
        send->setObjectName("Send");
        cancel = new QPushButton("Cancel", &dialog);
        cancel->setObjectName("Cancel");
        layout->addWidget(send);
        layout->addWidget(cancel);
        send->setEnabled(false);
        QObject::connect(send, &QPushButton::clicked, [this] { ++sendClicks; });
        QObject::connect(cancel, &QPushButton::clicked, [this] {
            ++cancelClicks;
            dialog.close();
        });
        dialog.show();
    }
    QDialog dialog;
    QPushButton* send;
    QPushButton* cancel;
    int sendClicks = 0;
    int cancelClicks = 0;
};

} // namespace

TEST(TrayLink, ConnectsToTheAgentSocketsInOrderAndGreets)
{
    // Only the non-root agent's socket: reached after the root one failed.
    // A listener on the retired name is never contacted.
    TrayHarness h("/tmp/vrsvc_nonroot0");
    FakeAgent stray(rootedSocket("/tmp/vripc0"));
    ASSERT_TRUE(stray.isListening());
    VRBarGui* gui = h.start(QString::fromUtf8("/logs/a\"b\\c.log"));
    ASSERT_TRUE(h.agent->waitForCommand("getconfig"));
    EXPECT_EQ(gui->link()->currentServerName(), rootedSocket("/tmp/vrsvc_nonroot0"));
    EXPECT_EQ(stray.connectionsSeen(), 0);
    const QJsonObject hello = h.agent->commands("getconfig").value(0);
    EXPECT_EQ(hello.value("logFilePath").toString(), QString::fromUtf8("/logs/a\"b\\c.log"));
    EXPECT_EQ(hello.value("user").toString(), Corvanta::Tray::currentUserName());
    EXPECT_EQ(hello.size(), 3);

    // Both sockets: the root agent's first.
    TrayHarness both("/tmp/vrsvc0");
    FakeAgent second(rootedSocket("/tmp/vrsvc_nonroot0"));
    VRBarGui* g2 = both.start();
    EXPECT_EQ(g2->link()->currentServerName(), rootedSocket("/tmp/vrsvc0"));
    EXPECT_EQ(second.connectionsSeen(), 0);
    EXPECT_TRUE(both.rec.quits.isEmpty());
}

TEST(TrayLink, NoAgentEndsTheApplicationAfterTheLastName)
{
    TrayHarness h("");
    Corvanta::Test::QtMessageCapture qt;
    h.start(h.options());
    ASSERT_TRUE(spinUntil([&] { return !h.rec.quits.isEmpty(); }, 5000));
    EXPECT_EQ(h.rec.quits, QList<int>{0});
    EXPECT_TRUE(qt.contains("Connection error"));
    EXPECT_TRUE(qt.contains("Quiting..."));
    EXPECT_FALSE(h.gui->trayIconObject()->isVisible());
}

TEST(TrayLink, RefusesASocketServedByAnotherAccount)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run the listener as another account";
    TrayHarness h("/tmp/vrsvc_nonroot0");
    // Anyone could have bound the name: here uid 65534 listens on the root name.
    ::chmod(h.root.path().c_str(), 0755);
    ::chmod((h.root.path() + "/tmp").c_str(), 01777);
    const QString path = rootedSocket("/tmp/vrsvc0");
    QProcess impostor;
    impostor.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                               "import socket,sys,time\n"
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "s.bind(sys.argv[1]); s.listen(5); print('up', flush=True)\n"
                               "conns=[]\n"
                               "while True:\n"
                               "  c,_=s.accept(); conns.append(c)\n",
                               path});
    ASSERT_TRUE(impostor.waitForReadyRead(10000)) << impostor.readAllStandardError().toStdString();
    VRGuiWorkerOptions o = h.options();
    o.peerAllowed = VRGuiWorkerOptions::defaults().peerAllowed; // root or the installation's owner
    h.start(o);
    ASSERT_TRUE(h.agent->waitForCommand("getconfig"));
    EXPECT_EQ(h.gui->link()->currentServerName(), rootedSocket("/tmp/vrsvc_nonroot0"));
    impostor.kill();
    impostor.waitForFinished(3000);
}

TEST(TrayLink, JobAnswersFeedTheCompletedListOnly)
{
    TrayHarness h;
    VRBarGui* gui = h.start();
    VRGuiWorker* link = gui->link();
    auto answer = [&](const QString& id, bool result, const char* command = "is_job_completed") {
        QJsonObject o{{"command", command}, {"result", result}, {"data", id}};
        h.agent->send(QString::fromUtf8(QJsonDocument(o).toJson()));
    };
    answer("42", true);
    answer("7", false);
    answer("8", true, "other");
    ASSERT_TRUE(spinUntil([&] { return link->takeCompletedJob("42"); }, 5000));
    EXPECT_FALSE(link->takeCompletedJob("42"));
    Corvanta::Test::processEventsFor(100);
    EXPECT_FALSE(link->takeCompletedJob("7"));
    EXPECT_FALSE(link->takeCompletedJob("8"));
    EXPECT_TRUE(gui->configuration().isEmpty()); // never taken for a configuration

    for (int i = 1; i <= 31; ++i)
        answer(QString::number(100 + i), true);
    ASSERT_TRUE(spinUntil([&] { return link->takeCompletedJob("131"); }, 5000));
    EXPECT_FALSE(link->takeCompletedJob("101")); // the oldest went with the 31st
    EXPECT_TRUE(link->takeCompletedJob("102"));
}

TEST(TrayLink, CacheAndRememberFlagCommands)
{
    TrayHarness h;
    VRBarGui* gui = h.start();
    int flagSignals = 0;
    bool lastFlag = false;
    QObject::connect(gui, &VRBarGui::sig_DisableRememberFlag, [&](bool f) {
        ++flagSignals;
        lastFlag = f;
    });
    h.agent->send(R"("command":{"type":"set_cache","first_name":"Ann","last_name":"Lee","email":"a@b.io","phone":"+1 5","remember":"true","remember_dt":"2026-01-02T03:04:05","forget_dt":"x"})");
    ASSERT_TRUE(spinUntil([&] { return !gui->GetCache().first_name.isEmpty(); }, 5000));
    const shared_agent_vrbar::VRBarCache c = gui->GetCache();
    EXPECT_EQ(c.last_name, "Lee");
    EXPECT_EQ(c.email, "a@b.io");
    EXPECT_EQ(c.phone, "+1 5");
    EXPECT_EQ(c.remember, "true");
    EXPECT_EQ(c.remember_dt, "2026-01-02T03:04:05");
    EXPECT_EQ(c.forget_dt, ""); // never taken from the agent

    h.agent->send(R"("command":{"type":"set_cache","first_name":"Bo"})");
    ASSERT_TRUE(spinUntil([&] { return gui->GetCache().first_name == "Bo"; }, 5000));
    EXPECT_EQ(gui->GetCache().email, "");

    h.agent->send(R"("command":{"type":"vrbar_disable_rememeber_flag","disable_remember_data":true})");
    ASSERT_TRUE(spinUntil([&] { return flagSignals == 1; }, 5000));
    EXPECT_TRUE(lastFlag);
    EXPECT_TRUE(gui->disableRemember());
    h.agent->send(R"("command":{"type":"vrbar_disable_rememeber_flag"})");
    ASSERT_TRUE(spinUntil([&] { return flagSignals == 2; }, 5000));
    EXPECT_FALSE(gui->disableRemember());

    Corvanta::Test::QtMessageCapture qt;
    h.agent->send(R"("command":{not json)");
    h.agent->send(R"("command":["an array"])");
    h.agent->send(R"("command":{"type":"unknown"})");
    ASSERT_TRUE(spinUntil([&] { return qt.contains("parserErr="); }, 5000));
    Corvanta::Test::processEventsFor(100);
    EXPECT_TRUE(gui->configuration().isEmpty());
    EXPECT_FALSE(gui->link()->isApplyLocked());
}

TEST(TrayLink, HelpRequestAnswerBoxes)
{
    TrayHarness h;
    VRBarGui* gui = h.start();
    {
        FakeForm form;
        ModalAnswerer ok([](const ModalAnswerer::Seen&) { return QMessageBox::Ok; });
        h.agent->send(R"("command":{"type":"messagebox_ok","caption":"ignored","message":"ignored"})");
        ASSERT_TRUE(spinUntil([&] { return form.cancelClicks == 1; }, 5000));
        ASSERT_EQ(ok.seen().size(), 1);
        EXPECT_EQ(ok.seen()[0].objectName, "VRHELPREQOK");
        EXPECT_EQ(ok.seen()[0].title, gui->interfaceTexts()->text("/messagebox_ok/caption"));
        EXPECT_EQ(ok.seen()[0].text, gui->interfaceTexts()->text("/messagebox_ok/message"));
        EXPECT_FALSE(form.dialog.isVisible());
    }
    {
        FakeForm form;
        ModalAnswerer retry([](const ModalAnswerer::Seen&) { return QMessageBox::Retry; });
        h.agent->send(R"("command":{"type":"messagebox_err"})");
        ASSERT_TRUE(spinUntil([&] { return form.sendClicks == 1; }, 5000));
        EXPECT_TRUE(form.send->isEnabled());
        EXPECT_EQ(form.cancelClicks, 0);
        ASSERT_EQ(retry.seen().size(), 1);
        EXPECT_EQ(retry.seen()[0].title, gui->interfaceTexts()->text("/messagebox_err/caption"));
        EXPECT_TRUE(retry.seen()[0].buttons.contains(gui->interfaceTexts()->text("/help/retryButton")));
    }
    {
        FakeForm form;
        ModalAnswerer cancel([](const ModalAnswerer::Seen&) { return QMessageBox::Cancel; });
        h.agent->send(R"("command":{"type":"messagebox_err"})");
        ASSERT_TRUE(spinUntil([&] { return form.cancelClicks == 1; }, 5000));
        EXPECT_EQ(form.sendClicks, 0);
    }
    // Retry after the form went away: nothing further happens.
    ModalAnswerer retry([](const ModalAnswerer::Seen&) { return QMessageBox::Retry; });
    h.agent->send(R"("command":{"type":"messagebox_err"})");
    ASSERT_TRUE(spinUntil([&] { return retry.seen().size() == 1; }, 5000));
    Corvanta::Test::processEventsFor(300);
    EXPECT_TRUE(h.rec.quits.isEmpty());
}

TEST(TrayLink, FramesDuringAnApplyWaitAndFollowInOrder)
{
    Corvanta::Test::ScopedEnv debug("VR_DEBUG", "1");
    TrayHarness h;
    VRBarGui* gui = h.start();
    QStringList appliedTips;
    int appliedDuringApply = -1;
    bool lockedDuringApply = false;
    // The balloon of a debug start is shown from inside the apply: it runs a
    // nested event loop while the agent sends the next frames.
    h.onBalloon = [&](const QString& text) {
        if (text != "New configuration applied")
            return;
        appliedTips << gui->toolTip();
        if (appliedTips.size() == 1) {
            h.agent->send(R"({"application": {"caption": "second"}})");
            h.agent->send(R"({"command": "is_job_completed", "result": true, "data": "9"})");
            Corvanta::Test::processEventsFor(300);
            appliedDuringApply = appliedTips.size();
            lockedDuringApply = gui->link()->isApplyLocked();
        }
    };
    h.agent->send(R"({"application": {"caption": "first"}})");
    ASSERT_TRUE(spinUntil([&] { return appliedTips.size() == 2; }, 8000)) << appliedTips.join(",").toStdString();
    EXPECT_EQ(appliedDuringApply, 1);
    EXPECT_TRUE(lockedDuringApply);
    EXPECT_EQ(appliedTips, QStringList({"first", "second"}));
    EXPECT_TRUE(spinUntil([&] { return gui->link()->takeCompletedJob("9"); }, 5000));
    EXPECT_EQ(gui->toolTip(), "second");
    EXPECT_FALSE(gui->link()->isApplyLocked());
}

TEST(TrayLink, RecoveryClearsAStuckLockAfter33Seconds)
{
    Corvanta::Test::ScopedEnv debug("VR_DEBUG", "1");
    TrayHarness h;
    VRBarGui* gui = h.start();
    QStringList applied;
    bool timerActive = false, singleShot = false;
    int interval = 0;
    bool logged = false;
    bool stillOne = false;
    QStringList appliedAfterRecovery;
    h.onBalloon = [&](const QString& text) {
        if (text != "New configuration applied")
            return;
        applied << gui->toolTip();
        if (applied.size() != 1)
            return;
        // Still inside the first apply: the next frame waits behind the lock.
        h.agent->send(R"({"application": {"caption": "after"}})");
        Corvanta::Test::processEventsFor(300);
        stillOne = applied.size() == 1 && gui->link()->isApplyLocked();
        QTimer* timer = gui->link()->recoveryTimerObject();
        timerActive = timer->isActive();
        singleShot = timer->isSingleShot();
        interval = timer->interval();
        // The recovery timer's time comes while the apply is still running.
        Corvanta::Test::QtMessageCapture qt;
        QMetaObject::invokeMethod(gui->link(), "recovery");
        logged = qt.contains("Recovery Timer reset lockers");
        appliedAfterRecovery = applied;
    };
    h.agent->send(R"({"application": {"caption": "stuck"}})");
    ASSERT_TRUE(spinUntil([&] { return applied.size() == 2; }, 8000));
    EXPECT_TRUE(stillOne);
    EXPECT_TRUE(timerActive);
    EXPECT_TRUE(singleShot);
    EXPECT_EQ(interval, 33000);
    EXPECT_TRUE(logged);
    EXPECT_EQ(appliedAfterRecovery, QStringList({"stuck", "after"}));
    EXPECT_FALSE(gui->link()->isApplyLocked());
    // Without a stuck lock recovery does nothing.
    Corvanta::Test::QtMessageCapture qt;
    QMetaObject::invokeMethod(gui->link(), "recovery");
    EXPECT_FALSE(qt.contains("Recovery Timer reset lockers"));
}

TEST(TrayLink, BrokenConfigurationKeepsTheLastOne)
{
    TrayHarness h;
    VRBarGui* gui = h.start();
    h.agent->send(R"({"menu": [{"caption": "One", "action": "app:aboutHandler"}]})");
    ASSERT_TRUE(spinUntil([&] { return gui->menu()->actions().size() == 1; }, 5000));
    EXPECT_TRUE(gui->trayIconObject()->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable());
    Corvanta::Test::QtMessageCapture qt;
    h.agent->send("{broken");
    ASSERT_TRUE(spinUntil([&] { return qt.contains("Json parse error"); }, 5000));
    EXPECT_TRUE(qt.contains("{broken"));
    EXPECT_EQ(gui->menu()->actions().size(), 1);
    EXPECT_EQ(gui->configuration().value("menu").toArray().size(), 1);
}

TEST(TrayLink, AgentGoingAwayEndsTheApplication)
{
    TrayHarness h;
    VRBarGui* gui = h.start();
    h.agent->send(R"({"menu": [{"caption": "One", "action": "app:aboutHandler"}]})");
    ASSERT_TRUE(spinUntil([&] { return gui->menu()->actions().size() == 1; }, 5000));
    h.agent->dropClients();
    ASSERT_TRUE(spinUntil([&] { return !h.rec.quits.isEmpty(); }, 5000));
    EXPECT_EQ(h.rec.quits, QList<int>{0});
    EXPECT_TRUE(gui->menu()->actions().isEmpty());
    EXPECT_FALSE(gui->trayIconObject()->isVisible());
    EXPECT_TRUE(h.rec.waited.isEmpty()); // no service stop without the full unload
}

TEST(TrayLink, SplitAndJoinedFramesAreEachHandledOnce)
{
    TrayHarness h;
    VRBarGui* gui = h.start();
    const QByteArray config = Corvanta::Common::TrayFrame::encode(R"({"application": {"caption": "split"}})");
    h.agent->sendRaw(config.left(7));
    Corvanta::Test::processEventsFor(100);
    EXPECT_EQ(gui->toolTip(), "VRBar application");
    h.agent->sendRaw(config.mid(7));
    ASSERT_TRUE(spinUntil([&] { return gui->toolTip() == "split"; }, 5000));
    // Two frames in one write: both, in order.
    h.agent->sendRaw(Corvanta::Common::TrayFrame::encode(R"({"application": {"caption": "a"}})") +
                     Corvanta::Common::TrayFrame::encode(R"({"command": "is_job_completed", "result": true, "data": "x"})"));
    ASSERT_TRUE(spinUntil([&] { return gui->link()->takeCompletedJob("x"); }, 5000));
    EXPECT_EQ(gui->toolTip(), "a");
}

TEST(TrayLink, BrokenFrameDropsTheConnection)
{
    TrayHarness h;
    h.start();
    h.agent->sendRaw(QByteArray::fromHex("7FFFFFF0") + "junk");
    ASSERT_TRUE(spinUntil([&] { return !h.rec.quits.isEmpty(); }, 5000));
}
