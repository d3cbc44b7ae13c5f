#pragma once
// What the agent and the updater program set up alike around the logger: the
// log folder and the routing of Qt's own messages into the log.

#include <QtGlobal>

#include <string>

class QMessageLogContext;
class QString;

// Creates the log folder (and its parents) with mode 0755 when nothing is at
// `path`; an existing folder, file or link is left as it is.
void createLogFolder(const std::string& path);

// The Qt message handler: debug (only while the logger is verbose), info,
// warning, critical (as error) and fatal into the agent log, text unchanged.
void qtMessageToAgentLog(QtMsgType type, const QMessageLogContext& context, const QString& message);
