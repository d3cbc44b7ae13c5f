#pragma once
// The agent program's entry point: the information switches, the root
// decision, the log folders and logger, the proxy console switches, the
// routing of Qt's messages into the agent log, and the hand-over to the
// daemon's command line (root) or the environment record (not root).

#include <QString>
#include <QtGlobal>

#include <iosfwd>
#include <string>

class QMessageLogContext;

// main(): returns the process's exit code.
int agentMain(int argc, char** argv);

// "-app-version", "-git-version", "-git-branch", "-git-hash", "-app-buildts",
// "-qt-version", "-bits" print one line on out; "-collect-logs" runs the
// log collection. True when the first argument was one of them.
bool handleInformationSwitches(int argc, char** argv, std::ostream& out);
// The version text up to its first "-".
QString appVersionText(const QString& version);

// Root: the user name is empty or exactly "root", or the process was started
// by the installer.
bool isRootProcess(const QString& userName, bool runFromInstaller);

// Prepares the log folder of Globals (created 0755 when missing) and the
// per-user folders "vrbar" and "vrdialog" in it, then initialises the agent
// logger there (again only with force). False when the log folder is not a
// writable directory: there is no fallback folder, the caller ends.
bool initLogging(bool force);
// A folder every user writes into: created with mode 1777 (sticky, so users
// cannot remove each other's files), or narrowed/widened to exactly that. A
// symbolic link or anything but a directory at the path is left alone and
// gives false.
bool prepareSharedLogFolder(const std::string& path);

// "-set-proxy" and "-remove-proxy" as first argument: runs the dialogue and
// returns its exit code (0 stored, 1 invalid input). -1 for other arguments.
int handleProxySwitches(int argc, char** argv);

// The Qt message handler: debug (only while the logger is verbose), info,
// warning, critical (as error) and fatal into the agent log, text unchanged.
void qtMessageToAgentLog(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Unpacks and runs the built-in log collection script (120000 ms); its
// output is not shown.
void collectUnixLogs();
