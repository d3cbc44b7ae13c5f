#pragma once
// What the agent and the updater program set up alike around the logger: the
// log folder and the routing of Qt's own messages into the log.

#include <QtGlobal>

#include <string>
#include <vector>

class QMessageLogContext;
class QString;

// Creates the log folder (and its parents) with mode 0755 when nothing is at
// `path`; an existing folder, file or link is left as it is.
void createLogFolder(const std::string& path);

// Makes the folder at `path`, and every folder directly in it except the
// `shared` ones (which local users must write, with their own modes), the
// program's own as when it creates them: owned by the effective user and
// group, and writable by nobody else. The folder is opened without
// following a link in its last component, each folder in it by its name
// below that descriptor, and each is changed through its own descriptor, so
// a user who swaps one for a link never has the change land elsewhere.
// Missing folders and other entries are left as they are; what cannot be
// changed is said on standard error (the logger is not set up yet).
void claimOwnFolders(const std::string& path, const std::vector<std::string>& shared);

// The Qt message handler: debug (only while the logger is verbose), info,
// warning, critical (as error) and fatal into the agent log, text unchanged.
void qtMessageToAgentLog(QtMsgType type, const QMessageLogContext& context, const QString& message);
