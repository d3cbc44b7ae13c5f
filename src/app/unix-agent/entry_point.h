#pragma once
// The agent program's entry point: the information switches, the root
// decision, the log folders and logger, the proxy console switches, the
// routing of Qt's messages into the agent log, and the hand-over to the
// daemon's command line (root) or the environment record (not root).

#include <QString>
#include <QtGlobal>

#include <iosfwd>
#include <string>

// main(): returns the process's exit code.
int agentMain(int argc, char** argv);

// "-app-version", "-git-version", "-git-branch", "-git-hash", "-app-buildts",
// "-qt-version", "-bits" print one line on out; "-collect-logs" runs the
// log collection. True when the first argument was one of them; *exitCode
// is then the program's exit code (1 when the log collection failed).
bool handleInformationSwitches(int argc, char** argv, std::ostream& out, int* exitCode = nullptr);
// The version text up to its first "-".
QString appVersionText(const QString& version);

// Root: the user name is empty or exactly "root", or the process was started
// by the installer.
bool isRootProcess(const QString& userName, bool runFromInstaller);

// Prepares the log folder of Globals (created 0755 when missing) and the
// per-user folders "vrbar" and "vrdialog" in it, then initialises the agent
// logger there (again only with force). When the log folder is not a
// writable directory, the log moves to a private folder (0700, this user's)
// in the system temporary directory, Globals' log path follows and "Log path
// changed to: " with the folder is printed on both console streams. False
// when that folder cannot be had either: the caller ends.
bool initLogging(bool force);
// A folder every user writes into: created with mode 1777 (sticky, so users
// cannot remove each other's files), or narrowed/widened to exactly that. A
// symbolic link or anything but a directory at the path is left alone and
// gives false.
bool prepareSharedLogFolder(const std::string& path);

// "-set-proxy" and "-remove-proxy" as first argument: runs the dialogue and
// returns its exit code (0 stored, 1 invalid input). -1 for other arguments.
int handleProxySwitches(int argc, char** argv);

// Unpacks the built-in log collection script with the installation's
// folders and this program's path, runs it (120000 ms) and prints its
// output lines on out: the archive's path, or why there is none. True when
// the script succeeded.
bool collectUnixLogs(std::ostream& out);
