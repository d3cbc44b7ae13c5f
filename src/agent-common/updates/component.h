#pragma once
// What the server says about the current release of one downloadable
// component (the patch engine, the tray application's package, the packages
// of the remote-control and security-product integrations): where to fetch
// its zip archive, its version and digest, the space it needs and how long to
// wait after a failed download.
//
// Read from one object of the server's components document, or built by the
// component's owner from its own configuration.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace Corvanta::Common::Updates {

class Component {
public:
    static constexpr std::uint32_t DefaultRetrySeconds = 86400;
    static constexpr std::uint32_t MinimumRetrySeconds = 300;

    // An empty record: empty texts, size 0, retry interval 86400 s.
    Component() = default;

    // Reads the record listed under `key` from its JSON object text (the
    // member of the document's "components" object), choosing the download
    // keys by architecture: 64-bit Arm ("url_arm64", ...), 64-bit x86
    // ("url_64", ...) or 32-bit ("url_32", ...), with fallbacks to the other
    // architectures' keys and to "url" / "downloadUrl", "sha256". "version"
    // is required (a JSON string). On success every field is set and name_ is the key; on
    // failure the error "Failed to parse component from - <json>" is logged,
    // the fields read so far stay and name_ stays empty.
    Component(const std::string& key, const nlohmann::json& object, bool is64Bit, bool isArm);
    // The same from the object's JSON text.
    Component(const std::string& key, const std::string& jsonObject, bool is64Bit, bool isArm);

    // True when the reading above succeeded (or the owner filled name_).
    bool isValid() const { return !name_.empty(); }

    std::string name_;     // the key the server lists it under, matched against a definition's key
    std::string url_;      // download address of the archive
    std::string version_;  // release version; part of the archive's file name
    std::string sha256_;   // hex SHA-256 of the archive, compared case-insensitively; may be empty
    std::string vendor_;   // carried only
    std::uint32_t size_in_mb_ = 0; // free space needed, MB of 1,000,000 bytes; 0: no check
    std::uint32_t seconds_to_retry_download_ = DefaultRetrySeconds; // at least 300
};

} // namespace Corvanta::Common::Updates
