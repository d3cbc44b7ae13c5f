#pragma once
// System helpers shared by all programs: digests, UUIDs, random integers,
// uptime, file reads and moves with retries, the job status line and the
// classification of HTTP statuses.

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

namespace Corvanta::Common::Monitoring {
class Tracer;
}

namespace CommonUtils {

std::string sha256(const std::string& text);          // 32 raw bytes
std::string sha256OfStream(std::istream& stream);      // lower-case hex
std::string sha256OfFile(const std::string& path);     // hex or empty
std::string fileSha256(const std::string& path);       // with retries
std::string md5OfFile(const std::string& path);
std::string fileHash(const std::string& path);         // MD5 with retries
std::string sha1OfFile(const std::string& path);
std::string md5Hex(const std::string& text);
bool verifyFileHash(const std::string& path, const std::string& expected, const std::string& type);

int randomInt(int low, int high);
// Version-4 UUID text. Throws std::runtime_error when the system has no
// random source at all: an identifier that is not random is worse than none.
std::string randomGuid();
void randomGuid(std::string& out);
std::uint64_t uptimeSeconds();
bool bootedRecently();

// The machine identifier comes from the identity module, which installs
// its generator at start-up.
void setMachineIdProvider(std::function<std::string()> provider);
std::string machineId();
std::string systemUuidFromMachineId();

bool createDirectories(const std::string& path);
// Writes a masked copy of a payload to <directory>/<prefix><timestamp>.<suffix>
// (mode 0600); never throws.
void explicitWrite(const std::string& directory, const std::string& suffix, const std::string& text,
                   const std::string& prefix);
bool readFileWithRetries(std::string& content, const std::string& path, int attempts);

struct MoveResult {
    std::int32_t code = 0;
    bool success = false;
};
MoveResult moveFile(const std::string& source, const std::string& destination, int attempts, unsigned delayMs);

void jobStatusLine(const std::string& uid, const std::string& name, const std::string& status,
                   const std::string& result, const Corvanta::Common::Monitoring::Tracer& tracer);

bool isGatewayError(int status);
bool isServerFailure(int status);

namespace detail {
// Test seams: the random sources and the rename used by moveFile.
void setRandomSources(std::function<bool(unsigned char*, std::size_t)> primary,
                      std::function<bool(unsigned char*, std::size_t)> fallback);
void setRenameFunction(std::function<int(const char*, const char*)> renameFn);
} // namespace detail

} // namespace CommonUtils
