#include "agent-common/ziputils.h"

#include "agent-common/fileutils.h"
#include "agent-common/held_folder.h"

#include "logging/vr_log.h"

#include <zip.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Corvanta::Common {
namespace {

std::atomic<std::uint64_t> g_maxEntryBytes{1ULL << 30};

std::string zipErrorText(int code)
{
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

// Joining keeps a name that starts with "/" below the base.
std::string joinPath(const std::string& base, const std::string& name)
{
    if (!name.empty() && name.front() == '/')
        return base + name;
    if (base.empty() || base.back() == '/')
        return base + name;
    return base + "/" + name;
}

bool entryIsLink(zip_t* za, zip_uint64_t index)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0)
        return false;
    if (opsys != ZIP_OPSYS_UNIX)
        return false;
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    return S_ISLNK(mode);
}

enum class EntryCopy { Done, ReadFailed, WriteFailed };

// Copies the entry's content (at most `size` bytes) into the open file.
EntryCopy copyEntryInto(zip_file_t* zf, int fd, std::uint64_t size, const std::string& name)
{
    char buf[65536];
    std::uint64_t written = 0;
    while (written < size) {
        const zip_int64_t n = zip_fread(zf, buf, sizeof(buf));
        if (n < 0) {
            VRLOG_ERROR("Failed to read file {}: {}", name, zip_error_strerror(zip_file_get_error(zf)));
            return EntryCopy::ReadFailed;
        }
        if (n == 0)
            break;
        if (::write(fd, buf, static_cast<std::size_t>(n)) != n) {
            VRLOG_ERROR("Failed to create file {} ...", name);
            return EntryCopy::WriteFailed;
        }
        written += static_cast<std::uint64_t>(n);
    }
    return EntryCopy::Done;
}

bool writeEntry(zip_file_t* zf, const std::string& target, const std::string& name, std::uint64_t size,
                bool stopOnReadError, bool& failed)
{
    // O_NOFOLLOW: a link planted at the target name is never written through.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        VRLOG_ERROR("Failed to create file {} ...", name);
        failed = true;
        return false;
    }
    const EntryCopy copied = copyEntryInto(zf, fd, size, name);
    const bool ok = copied == EntryCopy::Done;
    if (copied == EntryCopy::WriteFailed || (copied == EntryCopy::ReadFailed && stopOnReadError))
        failed = true;
    ::close(fd);
    if (!ok)
        ::unlink(target.c_str());
    return ok;
}

bool extractZipEntries(const std::string& archive, const std::string& destination, bool stopOnReadError)
{
    int errorCode = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &errorCode);
    if (!za) {
        VRLOG_ERROR("Can't open zip archive {}, error <{}>", archive, errorCode);
        return false;
    }
    bool result = true;
    std::error_code ec;
    const fs::path canonicalDest = fs::weakly_canonical(fs::absolute(destination), ec);
    if (ec) {
        VRLOG_ERROR("Failed to convert destination path {} to canonical: {}", destination, ec.message());
        result = false;
    }
    for (zip_uint64_t i = 0; result && static_cast<zip_int64_t>(i) < zip_get_num_entries(za, 0); ++i) {
        bool failed = false;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, i, 0, &st) != 0 || !st.name) {
            VRLOG_ERROR("Failed to get info of {} file", i);
            result = false;
            break;
        }
        const std::string name = st.name;
        const fs::path entryPath(name);
        do {
            if (entryIsLink(za, i)) {
                VRLOG_ERROR("Incorrect path found in zip file : {} (symbolic link)", name);
                failed = true;
                break;
            }
            const std::string parent = entryPath.parent_path().string();
            if (!parent.empty() && parent != "/") {
                const std::string joinedParent = joinPath(destination, parent);
                const fs::path canonicalParent = fs::weakly_canonical(fs::absolute(joinedParent), ec);
                if (ec) {
                    VRLOG_ERROR("Failed to convert parent path {} to canonical: {}", joinedParent, ec.message());
                    failed = true;
                    break;
                }
                if (!isPathInside(canonicalParent.string(), canonicalDest.string())) {
                    VRLOG_ERROR("Incorrect path found for parent path in zip file : {}", canonicalParent.string());
                    failed = true;
                    break;
                }
                if (!fs::exists(joinedParent, ec) && !fs::create_directories(joinedParent, ec)) {
                    VRLOG_ERROR("Failed to create {} directory", joinedParent);
                    failed = true;
                }
            }
            if (!name.empty() && name.back() == '/') {
                // A directory entry: create it when it stays inside.
                const std::string dir = joinPath(destination, name);
                const fs::path canonicalDir = fs::weakly_canonical(fs::absolute(dir), ec);
                if (ec || !isPathInside(canonicalDir.string(), canonicalDest.string())) {
                    VRLOG_ERROR("Incorrect path found in zip file : {}", dir);
                    failed = true;
                    break;
                }
                fs::create_directories(dir, ec);
                break;
            }
            const std::string target = joinPath(destination, name);
            const fs::path canonicalTarget = fs::weakly_canonical(fs::absolute(target), ec);
            if (ec) {
                VRLOG_ERROR("Failed to convert file path {} to canonical: {}", target, ec.message());
                failed = true;
                break;
            }
            if (!isPathInside(canonicalTarget.string(), canonicalDest.string()) ||
                canonicalTarget == canonicalDest) {
                VRLOG_ERROR("Incorrect path found in zip file : {}", target);
                failed = true;
                break;
            }
            if (st.size > g_maxEntryBytes.load()) {
                VRLOG_ERROR("Zip entry {} is too large: {} bytes", name, static_cast<std::uint64_t>(st.size));
                failed = true;
                break;
            }
            zip_file_t* zf = zip_fopen_index(za, i, 0);
            if (!zf) {
                VRLOG_ERROR("Failed to open file {} from zip archive", name);
                failed = true;
                break;
            }
            writeEntry(zf, target, name, st.size, stopOnReadError, failed);
            zip_fclose(zf);
        } while (false);
        if (failed)
            result = false;
    }
    if (zip_close(za) != 0) {
        VRLOG_ERROR("Can't close zip archive {}", archive);
        zip_discard(za);
    }
    return result;
}

void addFileToZip(zip_t* za, const std::string& base, const std::string& file)
{
    const std::string name = file.substr(base.size());
    zip_source_t* src = zip_source_file(za, file.c_str(), 0, 0);
    if (!src)
        throw std::runtime_error(std::string("Failed to add file to zip: ") + zip_strerror(za));
    // A name that is valid UTF-8 is stored as UTF-8; any other keeps its
    // bytes as they are (a file name need not be UTF-8).
    if (zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS) < 0) {
        zip_source_free(src);
        throw std::runtime_error(std::string("Failed to add file to zip: ") + zip_strerror(za));
    }
}

void addDirectoryToZip(zip_t* za, const std::string& base, const std::string& directory)
{
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.is_directory())
            addDirectoryToZip(za, base, entry.path().string());
        else
            addFileToZip(za, base, entry.path().string());
    }
}

void zipProgressCallback(zip_t*, double progress, void*)
{
    VRLOG_DEBUG("Progress: {}", static_cast<int>(progress * 100));
}

} // namespace

std::map<std::string, std::string> zipEntryDigests(const std::string& archive)
{
    std::map<std::string, std::string> digests;
    int errorCode = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &errorCode);
    if (!za)
        return digests;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name)
            continue;
        const std::string name = st.name;
        if (!name.empty() && name.back() == '/')
            continue;
        zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!zf)
            continue;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        char buf[65536];
        zip_int64_t n;
        bool ok = true;
        while ((n = zip_fread(zf, buf, sizeof(buf))) > 0)
            EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(n));
        if (n < 0)
            ok = false;
        unsigned char md[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        EVP_MD_CTX_free(ctx);
        zip_fclose(zf);
        if (!ok) {
            digests.clear();
            break;
        }
        static const char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int k = 0; k < len; ++k) {
            text += hex[md[k] >> 4];
            text += hex[md[k] & 0xF];
        }
        digests[name] = text;
    }
    zip_discard(za);
    return digests;
}

void setMaxZipEntryBytes(std::uint64_t bytes) { g_maxEntryBytes.store(bytes); }
std::uint64_t maxZipEntryBytes() { return g_maxEntryBytes.load(); }

bool isPathInside(const std::string& path, const std::string& directory)
{
    if (path == directory)
        return true;
    if (directory == "/")
        return !path.empty() && path.front() == '/';
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

bool unzipFile(const std::string& archive, const std::string& destination, bool stopOnReadError)
{
    try {
        fs::create_directories(destination);
        const bool destExists = fs::exists(destination);
        const bool archiveExists = fs::exists(archive);
        if (destExists && archiveExists)
            return extractZipEntries(archive, destination, stopOnReadError);
        if (destExists)
            VRLOG_ERROR("Zip file {} does not exists.", archive);
        else
            VRLOG_ERROR("Destination directory {} does not exists.", destination);
        return false;
    } catch (const std::exception& e) {
        VRLOG_ERROR("Failed to uncompress zip file: {} to {}. ERROR: {}", archive, destination, e.what());
    } catch (...) {
        VRLOG_ERROR("Failed to uncompress zip file: {} to {}.", archive, destination);
    }
    return false;
}

bool getZipEntries(const std::string& archive, ZipEntries& entries)
{
    entries.clear();
    try {
        if (!fs::exists(archive)) {
            VRLOG_ERROR("Zip file {} does not exists.", archive);
            return false;
        }
        int errorCode = 0;
        zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &errorCode);
        if (!za) {
            VRLOG_ERROR("File {} is not a ZIP archive.", archive);
            return false;
        }
        bool result = true;
        const zip_int64_t count = zip_get_num_entries(za, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
                VRLOG_ERROR("Failed to get info of {} file", i);
                result = false;
                break;
            }
            if (st.size != 0)
                entries.emplace_back(st.name, static_cast<std::uint64_t>(st.size));
        }
        if (zip_close(za) != 0) {
            VRLOG_ERROR("Can't close zip archive {}", archive);
            zip_discard(za);
        }
        return result;
    } catch (...) {
        VRLOG_ERROR("Failed to list zip file: {}.", archive);
        return false;
    }
}

bool isZipConsistent(const std::string& archive, std::string& error)
{
    int errorCode = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &errorCode);
    if (!za) {
        error = zipErrorText(errorCode);
        VRLOG_ERROR("Zip file '{}' is not consistent: {}", archive, error);
        return false;
    }
    zip_discard(za);
    return true;
}

bool zipFile(const std::string& archive, const std::string& source)
{
    try {
        if (!fs::exists(source)) {
            VRLOG_ERROR("Unable to compress {} - does not exists.", source);
            return false;
        }
        int errorCode = 0;
        zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &errorCode);
        if (!za) {
            VRLOG_ERROR("Failed to open create zip file {}, error {}", archive, zipErrorText(errorCode));
            return false;
        }
        try {
            if (fs::is_regular_file(source))
                addFileToZip(za, fs::path(source).parent_path().string(), source);
            else
                addDirectoryToZip(za, source, source);
        } catch (...) {
            zip_discard(za);
            throw;
        }
        if (zip_close(za) != 0) {
            zip_discard(za);
            return false;
        }
        return true;
    } catch (...) {
        VRLOG_ERROR("Failed to compress into zip file: {}.", archive);
        return false;
    }
}

bool zipFiles(const std::string& archive, const std::vector<std::string>& files, std::string& error)
{
    int errorCode = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &errorCode);
    if (!za) {
        error = zipErrorText(errorCode);
        VRLOG_ERROR("Failed to open create zip file {}, error {}", archive, error);
        return false;
    }
    try {
        zip_register_progress_callback_with_state(za, 0.01, zipProgressCallback, nullptr, nullptr);
        for (const auto& f : files)
            addFileToZip(za, fs::path(f).parent_path().string(), f);
        if (zip_close(za) != 0) {
            zip_discard(za);
            return false;
        }
        VRLOG_INFO("Successfully zipped file in {}", archive);
        return true;
    } catch (const std::runtime_error& e) {
        zip_discard(za);
        VRLOG_ERROR("Failed to compress into zip file: {}, error_string: {}", archive, e.what());
    } catch (...) {
        zip_discard(za);
        VRLOG_ERROR("Failed to compress into zip file: {}", archive);
    }
    return false;
}

namespace {

// The entry's name as folder components below the destination; false when
// ".." would leave it. A leading "/" is joined below, as unzipFile does.
bool entryComponents(const std::string& name, std::vector<std::string>& parts)
{
    bool leavesTheTop = false;
    parts = lexicalComponents(name, &leavesTheTop);
    return !leavesTheTop;
}

struct DirFd {
    int fd = -1;
    ~DirFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

bool unzipFileAt(const std::string& archive, int folderFd, bool stopOnReadError, std::vector<std::string>* written)
{
    int errorCode = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &errorCode);
    if (!za) {
        VRLOG_ERROR("Can't open zip archive {}, error <{}>", archive, errorCode);
        return false;
    }
    bool result = true;
    std::vector<std::string> parts;
    for (zip_uint64_t i = 0; result && static_cast<zip_int64_t>(i) < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, i, 0, &st) != 0 || !st.name) {
            VRLOG_ERROR("Failed to get info of {} file", i);
            result = false;
            break;
        }
        const std::string name = st.name;
        const bool isFolder = !name.empty() && name.back() == '/';
        if (entryIsLink(za, i) || !entryComponents(name, parts) || (parts.empty() && !isFolder)) {
            VRLOG_ERROR("Incorrect path found in zip file : {}", name);
            result = false;
            break;
        }
        std::string leaf;
        if (!isFolder) {
            leaf = parts.back();
            parts.pop_back();
        }
        DirFd folder;
        // No link along the entry's folders is followed; missing ones are made.
        folder.fd = openFolderBelow(folderFd, parts, 0777);
        if (folder.fd < 0) {
            VRLOG_ERROR("Failed to create {} directory: {}", name, std::strerror(errno));
            result = false;
            break;
        }
        if (isFolder)
            continue;
        if (st.size > g_maxEntryBytes.load()) {
            VRLOG_ERROR("Zip entry {} is too large: {} bytes", name, static_cast<std::uint64_t>(st.size));
            result = false;
            break;
        }
        struct stat existing {};
        const bool existed = ::fstatat(folder.fd, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
        if (existed && !S_ISREG(existing.st_mode)) {
            VRLOG_ERROR("Incorrect path found in zip file : {} (not a regular file there)", name);
            result = false;
            break;
        }
        const int fd = ::openat(folder.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        struct stat opened {};
        if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || ::ftruncate(fd, 0) != 0) {
            VRLOG_ERROR("Failed to create file {} ...", name);
            if (fd >= 0)
                ::close(fd);
            result = false;
            break;
        }
        if (!existed && written)
            written->push_back(name);
        zip_file_t* zf = zip_fopen_index(za, i, 0);
        bool ok = zf != nullptr;
        if (ok) {
            const EntryCopy copied = copyEntryInto(zf, fd, st.size, name);
            ok = copied == EntryCopy::Done;
            if (copied == EntryCopy::ReadFailed)
                result = !stopOnReadError && result;
            else if (copied == EntryCopy::WriteFailed)
                result = false;
        }
        if (!zf) {
            VRLOG_ERROR("Failed to open file {} from zip archive", name);
            result = false;
        } else {
            zip_fclose(zf);
        }
        ::close(fd);
        if (!ok)
            ::unlinkat(folder.fd, leaf.c_str(), 0);
    }
    if (zip_close(za) != 0) {
        VRLOG_ERROR("Can't close zip archive {}", archive);
        zip_discard(za);
    }
    return result;
}

void removeZipEntriesAt(int folderFd, const std::vector<std::string>& names)
{
    std::vector<std::string> parts;
    for (const std::string& name : names) {
        if (!entryComponents(name, parts) || parts.empty())
            continue;
        const std::string leaf = parts.back();
        parts.pop_back();
        DirFd folder;
        folder.fd = openFolderBelow(folderFd, parts);
        if (folder.fd >= 0)
            ::unlinkat(folder.fd, leaf.c_str(), 0);
    }
}

} // namespace Corvanta::Common
