#pragma once
// The file system's immutable attribute (what chattr +i sets), for tests of
// storage that refuses every write. Needs root and a file system that keeps
// attributes (ext4; tmpfs only on recent kernels).

#include <string>

namespace Corvanta::Test {

// Sets or clears the flag of `path` (a file or a folder, never followed
// through a link); the error, empty when it took.
std::string setImmutable(const std::string& path, bool on);

// The same for `folder` and everything directly in it; the errors, one a
// line, empty when every one took.
std::string setFolderImmutable(const std::string& folder, bool on);

// Clears the flag of its path when it goes, so a failed assertion never
// leaves an undeletable file in a temporary folder.
class ImmutableUntilScopeEnd {
public:
    explicit ImmutableUntilScopeEnd(std::string path) : path_(std::move(path)) { error_ = setImmutable(path_, true); }
    ~ImmutableUntilScopeEnd() { setImmutable(path_, false); }
    ImmutableUntilScopeEnd(const ImmutableUntilScopeEnd&) = delete;
    ImmutableUntilScopeEnd& operator=(const ImmutableUntilScopeEnd&) = delete;
    // Empty when the flag took.
    const std::string& error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

} // namespace Corvanta::Test
