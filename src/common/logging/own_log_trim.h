#pragma once
// The one judge of every removal of the agent's and the updater's own logs,
// shared by the logger's rotation collector and the log manager's trims: only
// the agent's own regular files, met where the trim looks, with a name of the
// family, count; the file the logger has open counts but never goes; a file
// dated after now (written while the clock ran ahead) is the oldest of all.
// Removal never follows a link and names what failed in one form for every
// caller.

#include "base/file_identity.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace Corvanta::Common {

// A file as a trim knows it: by device and inode, which no name can fake.
FileIdentity identityOf(const struct stat& st);

// What a trim of the agent's own logs may touch. The log folder is the
// agent's, but folders below it can be every user's, and a name says nothing
// about who made a file.
struct OwnLogRule {
    OwnLogRule();
    // Whole names of the family (ECMAScript); empty: every name.
    explicit OwnLogRule(const std::string& pattern);
    uid_t owner;                      // the agent's own user (the effective one)
    int depth = 0;                    // levels of folders below the trimmed one that count; 0: it alone
    std::vector<FileIdentity> spared; // the logger's open file
    std::shared_ptr<const std::regex> name;
};

// Where a trim met an entry.
struct TrimCandidate {
    std::string name;          // in its folder
    const struct stat& st;     // the entry itself, no link followed
    int depth = 0;             // levels of folders between it and the trimmed one
    bool belowShared = false;  // in or below a folder every user writes into
};

enum class OwnLogVerdict {
    NotOwn, // neither counted nor removed
    Spared, // counted among the kept, never removed
    MayGo,
};

OwnLogVerdict judgeOwnLog(const OwnLogRule& rule, const TrimCandidate& entry);

// The time a trim orders a file by, in whole seconds: a file dated after now
// counts as older than every file of the past, so it never pushes a real one
// out.
long long trimOrderSeconds(const struct stat& st, long long nowSeconds);

// Removes the entry `name` of the folder `folderFd` (AT_FDCWD: a path) - a
// file, a link itself (never its target) or an empty folder. When the removal
// fails with EIO the entry's mode becomes 0770 and it is tried once more.
// Each failure is logged at error naming `shown`: "Attempt to remove {} but
// failed (error != 5): {}", "... (set permissions): {}" or "... (final): {}".
// True when the entry is gone (also when it was already gone).
bool removeEntryWithRetries(int folderFd, const std::string& name, const std::string& shown);

// The limits a trim of the agent's own files keeps.
struct OwnTrimLimits {
    // Keep the newest this many: every older one goes (a spared one among
    // them stays as well).
    std::uint64_t keepNewest = std::numeric_limits<std::uint64_t>::max();
    // Limits that hold when the trim is done, as far as removing what may
    // go can make them hold: the oldest go while more than maxFiles are
    // left, while their total length exceeds maxBytes, or while the
    // folder's file system has less than minFreeBytes available.
    std::uint64_t maxFiles = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t minFreeBytes = 0;
};

// What a trim did.
struct OwnTrimResult {
    bool listed = false;      // the folder was opened and read (errno in `error` otherwise)
    int error = 0;
    std::size_t counted = 0;  // the agent's own files of the family
    std::size_t removed = 0;
};

// The trim of the agent's own files directly in the folder (the rule's
// depth is not used: nothing below the folder is listed): the entries the
// judge lets count, oldest first by trimOrderSeconds, removed until the
// limits hold, never a spared one. The folder is opened without following a
// link in its last component and everything is done through it; a file is
// removed only while its name still holds what was listed.
OwnTrimResult trimOwnFiles(const std::string& directory, const OwnLogRule& rule, const OwnTrimLimits& limits,
                           std::chrono::system_clock::time_point now);

} // namespace Corvanta::Common
