#pragma once
// File-system helpers of the common library: write test, removal with one
// retry, directory creation, and the clean-up routines that keep the log and
// output folders small. Removal never follows symbolic links, and listings
// never enter linked directories: the agent runs as root over folders that
// other users may be able to plant links in. A link is ordered by the time of
// the file it points to, and removing it removes the link alone.

#include "agent-common/file_identity.h"
#include "logging/own_log_trim.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace Corvanta::Common {

using FileList = std::vector<std::string>;
using TimePoint = std::chrono::system_clock::time_point;

// Whether files can be made in the folder (with checkAncestor, in the
// nearest existing folder of the path). No entry already in the folder is
// ever opened, truncated or removed: the probe asks the kernel and makes a
// file of its own (unnamed, or under a fresh random name made exclusively),
// so a user's file, FIFO or link of any name stays as it was and nothing
// blocks.
bool isDirectoryWritable(const std::string& directory, bool checkAncestor);
// The same for a folder held by descriptor.
bool isFolderWritable(int folderFd);
// Appends every non-directory entry below the folder (links listed as
// themselves, never entered) and adds their sizes. Throws on an unreadable
// or missing folder.
void collectFiles(bool excludeDumps, const std::string& directory, FileList& files, std::uint64_t& totalBytes);
bool removePathWithRetries(const std::string& path);
void removeIfExists(const std::string& path);
void createDirectoryIfMissing(const std::string& directory);
// Removes every regular file below the folder (links and other entries
// stay) except the spared ones, walked and changed through descriptors as
// the size limit below.
void cleanupDirectory(const std::string& directory, bool excludeDumps, const std::vector<FileIdentity>& spared = {});
// Where a size limit applies in a folder that local users write into.
struct SizeLimitScope {
    // Names of folders directly in the trimmed one that every user writes
    // into: each owner's files anywhere below them are that owner's own share.
    std::vector<std::string> sharedFolders;
    // Files never removed (the logger's open file).
    std::vector<FileIdentity> spared;
    // What is listed below the shared folders at most: entries in all, and
    // levels of folders below a shared folder.
    std::size_t sharedEntries = 100000;
    int sharedDepth = 16;
    // Called with a file's path just before the trim removes it: the window
    // in which others may change the folder, for tests.
    std::function<void(const std::string&)> beforeRemoval;
};
// The size limit of a folder. A file counts with what it occupies (its
// allocated blocks), so a sparse file counts for the little it holds; only
// regular files count and go, links are neither followed nor removed. The
// agent's own files outside the scope's shared folders (as judgeOwnLog has
// them) form one share, and each other owner's files another: a share that
// reaches the limit loses its own oldest files until what was really freed
// is `percent` of the limit below it, so a user's files push out only that
// user's, and a file that vanished or changed meanwhile frees only what it
// held. A file dated after `now` counts as older than every file of the past. The folder is walked and changed through
// descriptors, each folder reached again from the top without following a
// link and checked to be the one listed. Below the shared folders only the
// scope's levels and entries are listed; what lies beyond is neither counted
// nor removed.
void cleanupDirectoryByPercent(const std::string& directory, std::uint64_t limitBytes, std::uint16_t percent,
                               bool excludeDumps, TimePoint now = TimePoint::max(), const SizeLimitScope& scope = {});
// The count and age trims below take `now`: a file dated after it counts as
// older than every file of the past (TimePoint::max(): none is).
void removeOldFiles(const std::string& directory, TimePoint cutOff, int minKeep, int maxCount, bool excludeDumps,
                    TimePoint now = TimePoint::max());
// Files below the folder, links to files included (matched by the link's own
// name); linked folders are not entered. Whole-name ECMAScript match; errors
// are logged and keep what was found.
void listFilesRecursive(const std::string& directory, FileList& files, const std::string& pattern);
// All files, as above; errors reach the caller.
void listFilesRecursive(const std::string& directory, FileList& files);
void keepNewestFiles(const std::string& directory, const std::string& pattern, int keep,
                     TimePoint now = TimePoint::max());
// The count trim of the agent's own logs: of the entries directly in the
// folder that the rule lets count (judgeOwnLog, depth 0), keeps the `keep`
// newest and removes the rest, oldest first by trimOrderSeconds, never a
// spared one. Nothing below the folder is listed. Works through the folder
// held by descriptor; a file is removed only when its name still holds what
// was listed. Creates the folder when missing.
void keepNewestOwnFiles(const std::string& directory, const OwnLogRule& rule, int keep, TimePoint now);
// For a folder that every user writes into: the regular files directly in it
// whose names match (whole name), taken per owner, each owner keeping its
// `keep` newest, so that no user's files push out another's. Links, folders
// and anything else are neither counted nor removed, nor entered. A file
// dated after `now` counts as older than every file of the past: it never
// pushes out a real one. Works through the folder held by descriptor (the
// path walked without following a link); creates the folder when missing.
void keepNewestFilesPerOwner(const std::string& directory, const std::string& pattern, int keep, TimePoint now);
void removeOldFilesMatching(const std::string& directory, const std::string& pattern, TimePoint cutOff, int minKeep,
                            int maxCount, TimePoint now = TimePoint::max());
bool copyPath(const std::string& source, const std::string& destination);
bool changeOwner(const std::string& path, const std::string& userName);
bool restrictToRootOwner(const std::string& path);
bool setPathPermissions(const std::string& path);

// The components of a path, "." and empty ones dropped and ".." applied to
// the one before it, by the text alone (no link is looked at). A ".." with
// nothing before it is dropped, as the root is its own parent;
// `leavesTheTop`, when given, tells whether one was met.
std::vector<std::string> lexicalComponents(const std::string& path, bool* leavesTheTop = nullptr);

// An absolute path without "." and ".." components, read as the kernel reads
// them: a ".." after a symbolic link leaves the folder the link leads to, so
// there the path up to that point becomes the folder it resolves to; every
// other component (links included) stays as given. "/a/lnk/../x" with lnk a
// link to /a/b/c is "/a/b/x", where the text alone would say "/a/x".
std::string withoutDotComponents(const std::string& path);

// Oldest first by modification time in whole seconds, each read once (a link
// counts with the time of the file it points to); an entry whose time cannot
// be read, or dated after `now`, counts as the oldest.
void sortOldestFirst(FileList& files, TimePoint now = TimePoint::max());

} // namespace Corvanta::Common
