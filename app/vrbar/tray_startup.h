#pragma once
// Start-up of the tray application: the command-line switches, the tray's own
// log file and the Qt message handler that writes it, the per-user
// single-instance guard and the wait for a system tray.

#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>
#include <ostream>

namespace Corvanta::Tray {

// "-app-version" text: the version up to its first "-", then ".0".
QString appVersionSwitchText(const QString& projectVersion);
// Answers an information switch (or any first argument but "-data-path") on
// `out`; true when the program ends here with 0.
bool handleTraySwitches(int argc, char** argv, std::ostream& out);
// Writes <dir>/<name>.gz of the program file (and the copies next to a
// "release" or "debug" build folder).
void selfCompress(const QString& programPath);

// Lower-cased name with Cyrillic letters spelled in Latin.
QString transliterateUserName(const QString& name);
// The user part of the log file name: transliterated, first letter upper-case.
QString logFileUserPart(const QString& userName);

// The agent's log directory (default, or "<data>/logs" after "-data-path").
void setTrayLogDirectory(const QString& directory);
QString trayLogDirectory();
// Sets the log file path once; later calls do nothing.
void initTrayLogging();
QString trayLogFilePath();
void trayMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// "VRBarGUI_user_" + the real user id: USER can be set by anyone.
QString singleInstanceKey();

// Pauses (seconds) while waiting for a system tray to appear.
const std::array<int, 7>& trayWaitSchedule();
// True as soon as a tray is available, testing after each pause.
bool waitForSystemTray(const std::function<bool()>& trayAvailable, const std::function<void(int)>& sleepSeconds);

// What start-up asks of the desktop; tests replace it.
struct TrayStartupSeams {
    std::function<bool()> trayAvailable;
    std::function<void(int)> sleepSeconds;
};
TrayStartupSeams defaultTrayStartupSeams();
// Waits for a tray; without one shows the "VRBar" box and returns 1, else 0.
int awaitSystemTray(const TrayStartupSeams& seams);

// The whole program.
int trayMain(int argc, char** argv);

} // namespace Corvanta::Tray
