#include "agent-common/commonutils_system.h"

#include "agent-common/private_files.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/commonutils_time.h"
#include "agent-common/monitoring/distress_capture.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace CommonUtils {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

struct MdCtx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// Streams a file through one digest in fixed blocks; empty on any failure.
std::string digestFile(const std::string& path, const EVP_MD* md, std::size_t block)
{
    const int fd = Corvanta::Common::openRegularFile(path);
    FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (fd >= 0)
            ::close(fd);
        return {};
    }
    MdCtx c;
    EVP_DigestInit_ex(c.ctx, md, nullptr);
    std::vector<unsigned char> buf(block);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
        EVP_DigestUpdate(c.ctx, buf.data(), n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(c.ctx, out, &len);
    return hex(out, len);
}

std::string withRetries(const std::string& path, const std::function<std::string()>& compute, const char* message)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {};
    std::string digest = compute();
    for (int retry = 0; digest.empty() && retry < 3; ++retry) {
        VRLOG_INFO("{}", message);
        Corvanta::Common::Clock::instance().sleepFor(std::chrono::seconds(30));
        digest = compute();
    }
    return digest;
}

bool getrandomBytes(unsigned char* out, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool urandomBytes(unsigned char* out, std::size_t n)
{
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in) {
        VRLOG_ERROR("GenerateURandomGuid: Failed to open /dev/urandom");
        return false;
    }
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in.gcount()) != n) {
        VRLOG_ERROR("GenerateURandomGuid: Failed to read from /dev/urandom");
        return false;
    }
    return true;
}

std::mutex g_seamMutex;
std::function<bool(unsigned char*, std::size_t)> g_primary = getrandomBytes;
std::function<bool(unsigned char*, std::size_t)> g_fallback = urandomBytes;
std::function<int(const char*, const char*)> g_rename = [](const char* a, const char* b) { return std::rename(a, b); };
std::function<std::string()> g_machineId;

std::string uuidText(unsigned char b[16])
{
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    const std::string h = hex(b, 16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

} // namespace

std::string sha256(const std::string& text)
{
    unsigned char out[32];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256OfStream(std::istream& stream)
{
    MdCtx c;
    EVP_DigestInit_ex(c.ctx, EVP_sha256(), nullptr);
    char buf[8192];
    while (!stream.fail() && !stream.bad()) {
        stream.read(buf, sizeof(buf));
        const auto n = stream.gcount();
        if (n > 0)
            EVP_DigestUpdate(c.ctx, buf, static_cast<std::size_t>(n));
    }
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(c.ctx, out, &len);
    return hex(out, len);
}

std::string sha256OfFile(const std::string& path)
{
    return digestFile(path, EVP_sha256(), 8192);
}

std::string fileSha256(const std::string& path)
{
    return withRetries(path, [&] { return sha256OfFile(path); }, "Failed to get file sha-256 hash, attempting in 30 seconds.");
}

std::string md5OfFile(const std::string& path) { return digestFile(path, EVP_md5(), 1024); }

std::string fileHash(const std::string& path)
{
    return withRetries(path, [&] { return md5OfFile(path); }, "Failed to get file hash, attempting in 30 seconds.");
}

std::string sha1OfFile(const std::string& path) { return digestFile(path, EVP_sha1(), 8192); }

std::string md5Hex(const std::string& text)
{
    unsigned char out[16];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr);
    return hex(out, len);
}

bool verifyFileHash(const std::string& path, const std::string& expected, const std::string& type)
{
    if (expected.empty())
        return false;
    auto lower = [](std::string s) {
        for (auto& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string computed;
    const std::string t = lower(type);
    if (t == "md5")
        computed = fileHash(path);
    else if (t == "sha1")
        computed = sha1OfFile(path);
    else {
        VRLOG_ERROR("{}", "Unknown hash type " + type + " requested for " + path);
        return false;
    }
    return computed.size() == expected.size() && lower(computed) == lower(expected);
}

int randomInt(int low, int high)
{
    if (low >= high)
        return 0;
    std::random_device device("default");
    std::mt19937 gen(device());
    return std::uniform_int_distribution<int>(low, high)(gen);
}

std::string randomGuid()
{
    unsigned char bytes[16];
    std::function<bool(unsigned char*, std::size_t)> primary, fallback;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        primary = g_primary;
        fallback = g_fallback;
    }
    if (!primary(bytes, sizeof(bytes))) {
        VRLOG_INFO("Failed to Generate UUID from library, attempting urandom");
        if (!fallback(bytes, sizeof(bytes))) {
            VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, "AGENT_LINUX_UUID_FAILURE", "Agent could not generate a UUID from urandom.");
            throw std::runtime_error("no random source for a UUID");
        }
        const std::string text = uuidText(bytes);
        VRLOG_DEBUG("Generated UUID: {}", text);
        return text;
    }
    return uuidText(bytes);
}

void randomGuid(std::string& out) { out = randomGuid(); }

std::uint64_t uptimeSeconds()
{
    struct sysinfo info;
    if (::sysinfo(&info) != 0) {
        VRLOG_INFO("Could not acquire uptime");
        return 0;
    }
    VRLOG_INFO("Time since booted: {} sec.", info.uptime);
    return static_cast<std::uint64_t>(info.uptime);
}

bool bootedRecently()
{
    const std::uint64_t up = uptimeSeconds();
    VRLOG_INFO("Time since booted: {} sec.", up);
    return up <= 180;
}

void setMachineIdProvider(std::function<std::string()> provider)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_machineId = std::move(provider);
}

std::string machineId()
{
    std::function<std::string()> provider;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        provider = g_machineId;
    }
    return provider ? provider() : std::string();
}

std::string systemUuidFromMachineId()
{
    const std::string id = machineId();
    if (id.empty())
        return {};
    static const std::regex re("[^;]*;([^;]+);.*");
    std::smatch m;
    if (!std::regex_match(id, m, re))
        return {};
    std::string uuid = m[1].str();
    for (auto& c : uuid)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return uuid;
}

bool createDirectories(const std::string& path)
{
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("status", path, ec);
    if (fs::exists(st))
        return true;
    return fs::create_directories(path);
}

void explicitWrite(const std::string& directory, const std::string& suffix, const std::string& text,
                   const std::string& prefix)
{
    if (directory.empty()) {
        VRLOG_FATAL("Failed to capture explicit log due to empty location!");
        return;
    }
    try {
        struct stat st;
        if (::stat(directory.c_str(), &st) != 0 && ::mkdir(directory.c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(), "mkdir");
        // Captures hold payloads: keys that carry secrets are masked first.
        const std::string masked = sanitizeLogPayload(text);
        VRLOG_DEBUG("Explicit Write: location[{}]", directory);
        const std::string path = directory + "/" + prefix + compactLocalTimestamp() + "." + suffix;
        std::string error;
        if (!Corvanta::Common::writeFileAtomically(path, masked.data(), masked.size(), 0600, &error))
            VRLOG_ERROR("Failed to capture explicit log: {}", error);
    } catch (...) {
        VRLOG_FATAL("Failed to capture explicit log for {}", directory);
    }
}

bool readFileWithRetries(std::string& content, const std::string& path, int attempts)
{
    int made = 0;
    for (;;) {
        std::string read;
        try {
            // A regular file or nothing: a FIFO at the path would hold the reader.
            std::string why;
            const int fd = Corvanta::Common::openRegularFile(path, &why);
            if (fd < 0)
                throw std::runtime_error(why);
            std::ifstream in;
            in.exceptions(std::ios::failbit | std::ios::badbit);
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            in.open("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
            in.seekg(0, std::ios::end);
            const auto size = in.tellg();
            in.seekg(0, std::ios::beg);
            read.resize(static_cast<std::size_t>(size));
            if (size > 0)
                in.read(&read[0], size);
            content = read;
        } catch (const std::exception& e) {
            VRLOG_ERROR("Failed to read file. {}", e.what());
            read.clear();
        } catch (...) {
            VRLOG_ERROR("Failed to read file.");
            read.clear();
        }
        ++made;
        if (!read.empty())
            return true;
        if (attempts - made <= 0)
            return false;
    }
}

namespace {
// Cross-device move: copy into a temporary name beside the destination and
// move that in only where nothing is yet. An existing destination is not
// replaced (the copy fails instead), and a reader never sees a half-written
// destination.
bool copyAcross(const std::string& source, const std::string& destination, std::error_code& ec)
{
    std::error_code statError;
    if (fs::exists(fs::symlink_status(destination, statError))) {
        ec = std::make_error_code(std::errc::file_exists);
        return false;
    }
    const fs::path dest(destination);
    const fs::path tmp = dest.parent_path() / ("." + dest.filename().string() + ".moving");
    fs::remove_all(tmp, ec);
    ec.clear();
    fs::copy(source, tmp, fs::copy_options::recursive, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove_all(tmp, ignore);
        return false;
    }
    int moved = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    // A file system without the no-replace rename: the destination was
    // found free above.
    if (moved != 0 && errno == EINVAL)
        moved = ::rename(tmp.c_str(), destination.c_str());
    if (moved != 0) {
        ec = std::error_code(errno, std::generic_category());
        std::error_code ignore;
        fs::remove_all(tmp, ignore);
        return false;
    }
    return true;
}
} // namespace

MoveResult moveFile(const std::string& source, const std::string& destination, int attempts, unsigned delayMs)
{
    std::function<int(const char*, const char*)> renameFn;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        renameFn = g_rename;
    }
    int made = 0;
    for (;;) {
        std::error_code renameError;
        try {
            if (renameFn(source.c_str(), destination.c_str()) == 0)
                return {0, true};
            renameError = std::error_code(errno, std::generic_category());
            if (renameError.value() == EXDEV) {
                VRLOG_ERROR_CODE(static_cast<std::uint64_t>(renameError.value()),
                                 "Failed to rename file {} to {}. The agent will proceed to copy the file and then "
                                 "remove the original. Error: <{}>.",
                                 source, destination, renameError.message());
                std::error_code copyError;
                if (!copyAcross(source, destination, copyError)) {
                    VRLOG_ERROR_CODE(static_cast<std::uint64_t>(copyError.value()), "Failed to copy file {} to {}. Error: <{}>.",
                                     source, destination, copyError.message());
                } else {
                    // The file has reached its destination: that is the move's
                    // success, whether or not the source can be removed (it
                    // then stays where it was, and the line says so).
                    std::error_code removeError;
                    fs::remove_all(source, removeError);
                    if (removeError)
                        VRLOG_ERROR_CODE(static_cast<std::uint64_t>(removeError.value()), "Failed remove file {}. Error: <{}>.",
                                         source, removeError.message());
                    return {0, true};
                }
            }
            VRLOG_ERROR_CODE(static_cast<std::uint64_t>(renameError.value()), "Failed to rename file {} to {}. Error: <{}>. Retry in {} s.",
                             source, destination, renameError.message(), delayMs / 1000);
            if (delayMs != 0)
                Corvanta::Common::Clock::instance().sleepFor(std::chrono::milliseconds(delayMs));
        } catch (const std::exception&) {
            VRLOG_ERROR_CODE(static_cast<std::uint64_t>(renameError.value()), "Failed to rename file {} to {}. Error: <{}>.", source,
                             destination, renameError.message());
        }
        ++made;
        if (attempts - made <= 0)
            return {0, false};
    }
}

void jobStatusLine(const std::string& uid, const std::string& name, const std::string& status,
                   const std::string& result, const Corvanta::Common::Monitoring::Tracer& tracer)
{
    std::string head = tracer.marker() + " ";
    if (head.find("AGTJOB") == std::string::npos)
        head = "AGTJOB:" + tracer.marker();
    std::string body;
    if (!uid.empty())
        body += "uid[" + uid + "] ";
    if (!name.empty())
        body += "name[" + name + "] ";
    if (!status.empty())
        body += "status[" + status + "] ";
    if (!result.empty())
        body += "result[" + result + "] ";
    if (!body.empty())
        VRLOG(VR_SEV_INFO, head + body);
    else
        VRLOG(VR_SEV_ERROR, head + "All job status params were empty!");
}

bool isGatewayError(int status) { return status == 502 || status == 503 || status == 504; }
bool isServerFailure(int status) { return status == 0 || status >= 500; }

namespace detail {
void setRandomSources(std::function<bool(unsigned char*, std::size_t)> primary,
                      std::function<bool(unsigned char*, std::size_t)> fallback)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_primary = primary ? std::move(primary) : getrandomBytes;
    g_fallback = fallback ? std::move(fallback) : urandomBytes;
}

void setRenameFunction(std::function<int(const char*, const char*)> renameFn)
{
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_rename = renameFn ? std::move(renameFn) : [](const char* a, const char* b) { return std::rename(a, b); };
}
} // namespace detail

} // namespace CommonUtils
