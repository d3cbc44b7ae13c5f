// The real vrbar on a virtual X display with a window manager that offers a
// system tray (icewm).

#include "tray_test_app.h"
#include "vrbar_process.h"

#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QSystemTrayIcon>

using namespace Corvanta::TrayTest;
using Corvanta::Test::processEventsFor;
using Corvanta::Test::spinUntil;

TEST(Desktop, FindsTheTrayAndKeepsRunning)
{
    trayApp();
    Corvanta::Test::TempDir home;
    QProcess wm;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.path()));
    wm.setProcessEnvironment(env);
    wm.start("icewm", QStringList());
    ASSERT_TRUE(wm.waitForStarted(10000));
    ASSERT_TRUE(spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000));
    {
        VrbarWorld world;
        world.useDisplay = true;
        QProcess* vrbar = world.start({});
        auto logText = [&] {
            QString all;
            for (const QString& f : logFilesBelow(world.runtimeDir()))
                all += QString::fromStdString(Corvanta::Test::readFile(world.runtimeDir() + "/" + f.toStdString()));
            return all;
        };
        ASSERT_TRUE(spinUntil([&] { return logText().contains("This system has a systray"); }, 20000))
            << logText().toStdString();
        processEventsFor(1500);
        EXPECT_EQ(vrbar->state(), QProcess::Running);
    }
    wm.terminate();
    wm.waitForFinished(5000);
}
