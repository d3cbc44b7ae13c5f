#include "tray_test_app.h"

#include <QApplication>

namespace Corvanta::TrayTest {

QApplication* trayApp()
{
    static int argc = 1;
    static char name[] = "vrbar-test";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return existing;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return app;
}

} // namespace Corvanta::TrayTest
