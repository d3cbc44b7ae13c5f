#pragma once
// Zip archives with libzip: expansion that never writes outside its
// destination, listing, a consistency check, and compression of a file, a
// tree or a list of files.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Corvanta::Common {

using ZipEntries = std::vector<std::pair<std::string, std::uint64_t>>;

// Expands every entry below the destination. Entries that would land outside
// it (absolute-looking names are joined below it; ".." and links already in
// the destination are resolved first), entries that are symbolic links, and
// entries larger than the size cap stop the expansion with false.
bool unzipFile(const std::string& archive, const std::string& destination, bool stopOnReadError);
// As unzipFile, into a folder held by descriptor (its path is never looked
// up again): every entry's folders are walked from it without following a
// link, and every file is created there with O_NOFOLLOW; a link, FIFO,
// socket or device met where an entry goes stops the expansion. ".." steps
// that would leave the folder stop it too. `written` receives the entry
// names of the files this expansion created (not those it overwrote).
bool unzipFileAt(const std::string& archive, int folderFd, bool stopOnReadError,
                 std::vector<std::string>* written = nullptr);
// Removes those entries' files again, reached the same way (no link followed).
void removeZipEntriesAt(int folderFd, const std::vector<std::string>& names);
bool getZipEntries(const std::string& archive, ZipEntries& entries);
bool isZipConsistent(const std::string& archive, std::string& error);
bool zipFile(const std::string& archive, const std::string& source);
bool zipFiles(const std::string& archive, const std::vector<std::string>& files, std::string& error);

// SHA-256 (lower-case hex) of every file entry, by entry name; empty when
// the archive cannot be read.
std::map<std::string, std::string> zipEntryDigests(const std::string& archive);

// Largest uncompressed entry that unzipFile writes (default 1 GiB).
void setMaxZipEntryBytes(std::uint64_t bytes);
std::uint64_t maxZipEntryBytes();

// True when the path, resolved, is the directory or lies below it.
bool isPathInside(const std::string& path, const std::string& directory);

} // namespace Corvanta::Common
