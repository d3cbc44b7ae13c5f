#pragma once
// One QApplication for the widget tests of the tray, created on first use on
// the offscreen platform unless a display platform was chosen.

class QApplication;

namespace Corvanta::TrayTest {

QApplication* trayApp();

} // namespace Corvanta::TrayTest
