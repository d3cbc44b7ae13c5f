#pragma once
// A folder that was checked and is then held by descriptor, so that a local
// user who swaps a folder of its path for a link (or for another folder)
// between the check and the use cannot redirect the work: the path is walked
// from "/" one component at a time without following links, and everything
// afterwards is done relative to the descriptor reached.

#include "agent-common/file_identity.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace Corvanta::Common {

// The identities of the folders the paths name now (links followed, as a
// protected folder such as /lib may be a link); paths that do not exist are
// left out.
std::vector<FileIdentity> identitiesOf(const std::vector<std::string>& paths);

// What a name in a folder is, looked at without following a link.
enum class EntryKind { Missing, Regular, Directory, Link, Special, Unknown };
EntryKind entryKindAt(int folderFd, const std::string& name);

// Opens the regular file `name` of the folder for reading without ever
// blocking: no link is followed, O_NONBLOCK keeps a FIFO from stalling the
// open and the type is checked on the descriptor before it is handed out
// (which then reads as usual, O_NONBLOCK cleared). -1 when the name is
// missing, a link or not a regular file (`kind` says which, when given);
// `openError`, when given, gets the errno of an open that failed, 0 when the
// name was opened and then found to be no regular file.
int openRegularFileAt(int folderFd, const std::string& name, EntryKind* kind = nullptr, int* openError = nullptr);

// Copies everything readable from `in` into the new file `name` of the
// folder (O_EXCL: nothing there is replaced, a link there is not written
// through) with exactly the permission bits `mode`, whatever the umask, and
// flushes it to disk; a copy that cannot be completed is removed again.
// False with errno telling why; `created`, when given, says whether the new
// file could be made at all.
bool copyIntoNewFileAt(int in, int folderFd, const std::string& name, mode_t mode, bool* created = nullptr);

// A path that refers to the very file or folder the descriptor holds (the
// process's own descriptor entry); opening or renaming through it never
// resolves the original path again.
std::string descriptorPath(int fd);

// Walks the folder names `parts` below the folder `folderFd` as
// HeldFolder::open walks a path (creating missing ones with `createMode`
// >= 0, as openCreating does); the descriptor of the folder reached, which
// the caller closes (a duplicate of folderFd for none), or -1 with errno set.
int openFolderBelow(int folderFd, const std::vector<std::string>& parts, int createMode = -1);

class HeldFolder {
public:
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Walks the absolute path from "/" with O_NOFOLLOW | O_DIRECTORY per
    // component ("." and ".." are refused, not resolved). The steps need only
    // the right to pass through a folder; the folder reached is held open
    // for reading where that is allowed (else for use as the folder of
    // *at calls only). With `createMode`
    // >= 0 a missing component is created with that mode (less the umask)
    // and its path appended to `created`. On failure the result is not
    // valid; `failedAt` gets the path up to the component that failed and
    // `error` its errno (ELOOP for a link, ENOTDIR for a file in the way).
    static HeldFolder open(const std::string& path, std::string* failedAt = nullptr, int* error = nullptr);
    static HeldFolder openCreating(const std::string& path, int createMode, std::vector<std::string>* created,
                                   std::string* failedAt = nullptr, int* error = nullptr);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Reached by its walk, whether its descriptor is still open or was
    // released since.
    bool reached() const { return reached_; }
    const std::string& path() const { return path_; }
    const FileIdentity& identity() const { return identity_; }

    // The path walked again now (no link followed) still reaches this folder
    // (also after release()).
    bool stillAtItsPath() const;

    // Closes the descriptor but keeps the path and the identity: a call that
    // holds a great many folders keeps only a bounded number open and finds
    // the others again with reopen().
    void release();
    // The folder open again: its path walked as open() walks it, kept only
    // when the walk reaches the very folder that was held (device and
    // inode); not valid otherwise (ESTALE in `error` for another folder).
    HeldFolder reopen(int* error = nullptr) const;

    // This folder is one of `folders` or lies below one of them, judged by
    // the identities of the folder and of each of its parents up to the root
    // (through ".." of the descriptor, never through its path). A parent
    // that cannot be opened counts as inside: the answer is then unknown.
    bool isWithinAny(const std::vector<FileIdentity>& folders) const;

private:
    static HeldFolder walk(const std::string& path, int createMode, std::vector<std::string>* created,
                           std::string* failedAt, int* error);

    int fd_ = -1;
    bool reached_ = false;
    std::string path_;
    FileIdentity identity_;
};

// Removes the folders, deepest first, each only when it is still an empty
// folder at its place (reached through its held parent, no link followed).
void removeEmptyFolders(const std::vector<std::string>& folders);

} // namespace Corvanta::Common
