#pragma once
// What the agent and the updater program set up alike around the logger: the
// log folder and the routing of Qt's own messages into the log.

#include <QtGlobal>

#include <string>
#include <utility>
#include <vector>

class QMessageLogContext;
class QString;

// Creates the log folder (and its parents) with mode 0755 when nothing is at
// `path`; an existing folder, file or link is left as it is.
void createLogFolder(const std::string& path);

// What the start did to the agent's tree: one line for each entry it moved
// aside or could not repair (the logger is not set up while it runs, so the
// caller logs them once it is), and the folder each checked path leads to.
struct OwnTreeClaim {
    std::vector<std::string> notes;
    std::string path; // the path as it was given
    // The real folder of `path` itself: `path` unless it is root's link that
    // was followed; empty when there is no folder there.
    std::string folder;
    // Folders below `path` reached through root's links that were followed,
    // as (path as named, the real folder it leads to).
    std::vector<std::pair<std::string, std::string>> followed;
    // The real folder that `relative` (a path below `path`, "logs") leads
    // to, or `path + "/" + relative` when no followed link is on its way.
    std::string realFolder(const std::string& relative) const;
};

// Makes the tree at `path` the program's own before anything in it is used,
// once, at the start. Every folder and file of it is kept only when it and
// each folder above it within the tree are owned by the program's user (or
// root) and writable by nobody else; what another user made there, or what
// was found in a folder others could write, is moved aside (renamed in its
// folder to "<name>.moved-aside.<seconds>", named once in `notes`) and, where
// a folder stood, a fresh empty folder of the program's is made:
//
//   found at a name          | in a folder only the program could write | in a folder that was open to others
//   -------------------------+------------------------------------------+------------------------------------
//   the program's folder     | kept, its mode narrowed, walked          | the same
//   another user's folder    | moved aside, a fresh folder made         | the same
//   the program's file       | kept, write for others taken away        | kept when it has one name; a second
//                            |                                          | name of a file: moved aside
//   another user's file      | moved aside                              | moved aside
//   root's link to a folder  | followed when the folder and every one   | moved aside, a fresh folder made
//     (or the program's)     | above it are root's, not open to others  |
//                            | (what is in it is left as it is);        |
//                            | otherwise moved aside, a fresh folder    |
//   root's link to a file    | kept (an administrator's choice)         | moved aside
//   another user's link      | moved aside (a fresh folder where it     | the same
//                            | led to one)                              |
//   a special file (FIFO,    | root's kept (never opened for content);  | moved aside
//     socket, device)        | another user's moved aside               |
//   a name already moved     | left as it is (nothing uses it)          | the same
//     aside by a start       |                                          |
//
// `path` itself is judged by its parent folder the same way, and that
// folder, when it is root's and was open to others, is closed to them
// (through its descriptor, named in `notes`): a file of
// root's there, in a folder only root writes, is left as it is (there is no
// folder then), and root's link that is followed is walked (it is the
// tree). The `shared` folders (paths relative to `path`, "logs/vrbar") are every user's to
// write: neither they nor anything in them is touched. Every folder is
// opened below its parent's descriptor without following a link (root's
// links that pass the check are opened through, then checked from "/"),
// changed through its own descriptor, and renames are done within the
// folder's descriptor, so a user who swaps an entry meanwhile never has a
// change land elsewhere. At most 8 levels of folders are walked.
OwnTreeClaim claimOwnFolders(const std::string& path, const std::vector<std::string>& shared);

// Renames the entry `name` of the folder held by `folderFd` to
// "<name>.moved-aside.<seconds>" (".<n>" added while that is taken),
// replacing nothing: the name it now has, or empty (errno says why) when it
// could not be moved. The one naming of what the program moves aside from
// its tree.
std::string moveAsideAt(int folderFd, const std::string& name);

// Writes what the claim did into the log, once the logger is set up: each
// note at warning, each followed link at info.
void logTreeClaim(const OwnTreeClaim& claim);

// The Qt message handler: debug (only while the logger is verbose), info,
// warning, critical (as error) and fatal into the agent log, text unchanged.
void qtMessageToAgentLog(QtMsgType type, const QMessageLogContext& context, const QString& message);
