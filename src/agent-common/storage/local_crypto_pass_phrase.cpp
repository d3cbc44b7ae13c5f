#include "agent-common/storage/local_crypto_pass_phrase.h"

#include "base/root_paths.h"
#include "logging/vr_log.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Common {

namespace {

constexpr std::size_t kMaxSecretFileSize = 64 * 1024;

std::mutex g_cacheMutex;
std::map<std::string, std::string> g_cache;

std::string errnoText(int err) { return std::strerror(err); }

std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p; folders created here are root-only.
bool ensureDirectory(const std::string& dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (errno != ENOENT)
        return false;
    const std::string parent = parentOf(dir);
    if (parent != dir && !ensureDirectory(parent))
        return false;
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool randomText(std::size_t length, const std::string& alphabet, std::string& out)
{
    if (alphabet.empty() || alphabet.size() > 256)
        return false;
    // Rejection sampling keeps every character equally likely.
    const unsigned limit = 256 - (256 % alphabet.size());
    out.clear();
    std::vector<unsigned char> buffer(64);
    while (out.size() < length) {
        if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
            return false;
        for (unsigned char b : buffer) {
            if (b < limit && out.size() < length)
                out += alphabet[b % alphabet.size()];
        }
    }
    return true;
}

enum class ReadResult { Ok, Missing, Failed };

ReadResult readSecret(const std::string& path, std::string& secret)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT)
            return ReadResult::Missing;
        VRLOG_ERROR("Cannot open the secret file {}: {}", path, errnoText(err));
        return ReadResult::Failed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        VRLOG_ERROR("The secret file {} is not a regular file", path);
        return ReadResult::Failed;
    }
    std::string content;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < kMaxSecretFileSize)
        content.append(buffer, static_cast<std::size_t>(n));
    const int err = errno;
    ::close(fd);
    if (n < 0) {
        VRLOG_ERROR("Cannot read the secret file {}: {}", path, errnoText(err));
        return ReadResult::Failed;
    }
    if (content.size() > kMaxSecretFileSize) {
        VRLOG_ERROR("The secret file {} is too large", path);
        return ReadResult::Failed;
    }
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    if (content.empty()) {
        VRLOG_ERROR("The secret file {} is empty", path);
        return ReadResult::Failed;
    }
    secret = std::move(content);
    return ReadResult::Ok;
}

bool writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

enum class CreateResult { Created, Exists, Failed };

// Writes a complete file under a private temporary name and links it into
// place: link() never follows or replaces what is already at the path.
CreateResult createSecret(const std::string& path, const std::string& secret)
{
    const std::string dir = parentOf(path);
    if (!ensureDirectory(dir)) {
        VRLOG_ERROR("Cannot create the folder {} for a secret file: {}", dir, errnoText(errno));
        return CreateResult::Failed;
    }
    std::string temp = dir + "/.secret.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        VRLOG_ERROR("Cannot create a temporary file in {}: {}", dir, errnoText(errno));
        return CreateResult::Failed;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, secret) && ::fsync(fd) == 0;
    const int writeErr = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        VRLOG_ERROR("Cannot write the secret file {}: {}", path, errnoText(writeErr));
        return CreateResult::Failed;
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    const int linkErr = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        if (linkErr == EEXIST)
            return CreateResult::Exists;
        VRLOG_ERROR("Cannot create the secret file {}: {}", path, errnoText(linkErr));
        return CreateResult::Failed;
    }
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    VRLOG_INFO("Created the secret file {}", path);
    return CreateResult::Created;
}

} // namespace

bool loadOrCreateSecret(const std::string& path, std::size_t length, const std::string& alphabet,
                        std::string& secret)
{
    // Two rounds: a concurrent creator may publish its file between our
    // read and our link; then its value is the one to use.
    for (int round = 0; round < 2; ++round) {
        switch (readSecret(path, secret)) {
        case ReadResult::Ok:
            return true;
        case ReadResult::Failed:
            return false;
        case ReadResult::Missing:
            break;
        }
        std::string fresh;
        if (!randomText(length, alphabet, fresh)) {
            VRLOG_ERROR("No random source for the secret file {}", path);
            return false;
        }
        switch (createSecret(path, fresh)) {
        case CreateResult::Created:
            secret = std::move(fresh);
            return true;
        case CreateResult::Failed:
            return false;
        case CreateResult::Exists:
            break;
        }
    }
    VRLOG_ERROR("Cannot read or create the secret file {}", path);
    return false;
}

std::string localCryptoPassPhraseFile()
{
    return rootedPath("/opt/CorvantaAgent/programfiles/config") + "/local_crypto.key";
}

std::string localCryptoPassPhrase()
{
    const std::string path = localCryptoPassPhraseFile();
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    const auto it = g_cache.find(path);
    if (it != g_cache.end())
        return it->second;
    std::string secret;
    if (!loadOrCreateSecret(path, LocalCryptoPassPhraseLength, LocalCryptoPassPhraseAlphabet, secret))
        return {};
    g_cache.emplace(path, secret);
    return secret;
}

} // namespace Corvanta::Common
