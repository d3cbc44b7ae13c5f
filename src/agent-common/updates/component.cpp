#include "agent-common/updates/component.h"

#include "agent-common/json_document.h"
#include "agent-common/json_numbers.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Corvanta::Common::Updates {

namespace {

using nlohmann::json;

struct ArchitectureKeys {
    const char* url;
    const char* hash;
    const char* size;
};

ArchitectureKeys keysFor(bool is64Bit, bool isArm)
{
    if (is64Bit && isArm)
        return {"url_arm64", "url_arm64_sha256", "size_arm64"};
    if (is64Bit)
        return {"url_64", "url_64_sha256", "size_64"};
    return {"url_32", "url_32_sha256", "size_32"};
}

// The text under key; `fallback` when absent. Any other type stops the reading.
std::string text(const json& object, const char* key, const std::string& fallback = std::string())
{
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (!it->is_string())
        throw std::runtime_error(std::string("not a string: ") + key);
    return it->get<std::string>();
}

// Decimal reading of a server number given as text: leading blanks, an
// optional sign, digits up to the first other character (none: 0), kept to
// its low 32 bits.
std::uint32_t decimal(const std::string& value)
{
    return static_cast<std::uint32_t>(std::strtoll(value.c_str(), nullptr, 10));
}

std::uint32_t fromNumber(const json& value)
{
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || d <= 0)
            return 0;
        if (d >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
            return std::numeric_limits<std::uint32_t>::max();
        return static_cast<std::uint32_t>(d);
    }
    if (value.is_number_unsigned())
        return static_cast<std::uint32_t>(Common::jsonInteger<std::uint64_t>(value));
    return static_cast<std::uint32_t>(Common::jsonInteger<std::int64_t>(value));
}

void read(Component& c, const std::string& key, const json& object, bool is64Bit, bool isArm)
{
    if (!object.is_object())
        throw std::runtime_error("not an object");
    const ArchitectureKeys keys = keysFor(is64Bit, isArm);
    c.url_ = text(object, keys.url);
    c.sha256_ = text(object, keys.hash);

    // The size is a string in most documents; some servers send a number.
    const auto size = object.find(keys.size);
    if (size == object.end()) {
        c.size_in_mb_ = 0;
    } else if (size->is_string()) {
        c.size_in_mb_ = decimal(size->get<std::string>());
    } else if (size->is_number()) {
        c.size_in_mb_ = fromNumber(*size);
    } else {
        c.size_in_mb_ = 0;
        VRLOG_ERROR("Failed to parse size_in_mb_ from - {}", Corvanta::Common::jsonExcerpt(object));
    }

    const auto retry = object.find("retry_in_seconds");
    if (retry == object.end()) {
        c.seconds_to_retry_download_ = Component::DefaultRetrySeconds;
    } else if (retry->is_string()) {
        c.seconds_to_retry_download_ = decimal(retry->get<std::string>());
    } else {
        c.seconds_to_retry_download_ = Component::DefaultRetrySeconds;
        VRLOG_ERROR("Failed to parse seconds_to_retry_download_ from - {}", Corvanta::Common::jsonExcerpt(object));
    }
    if (c.seconds_to_retry_download_ < Component::MinimumRetrySeconds)
        c.seconds_to_retry_download_ = Component::MinimumRetrySeconds;

    // Fallbacks for a release published only for other architectures; the
    // digest goes with the address it was published with.
    struct Fallback {
        const char* url;
        const char* hash;
    };
    std::vector<Fallback> fallbacks;
    if (is64Bit && isArm)
        fallbacks.push_back({"url_64", "url_64_sha256"});
    fallbacks.push_back({"url_32", "url_32_sha256"});
    fallbacks.push_back({"url", nullptr});
    for (const Fallback& f : fallbacks) {
        if (!c.url_.empty())
            break;
        c.url_ = text(object, f.url);
        if (f.hash && object.contains(f.hash))
            c.sha256_ = text(object, f.hash);
    }
    if (c.sha256_.empty())
        c.sha256_ = text(object, "sha256");
    if (c.sha256_.empty())
        c.sha256_ = text(object, is64Bit ? "sha256_64" : "sha256_32");
    if (c.url_.empty())
        c.url_ = text(object, "downloadUrl");
    c.vendor_ = text(object, "vendor");

    const auto version = object.find("version");
    if (version == object.end() || !version->is_string())
        throw std::runtime_error("no version");
    c.version_ = version->get<std::string>();
    c.name_ = key;
}

} // namespace

Component::Component(const std::string& key, const nlohmann::json& object, bool is64Bit, bool isArm)
{
    try {
        read(*this, key, object, is64Bit, isArm);
    } catch (const std::exception&) {
        name_.clear();
        VRLOG_ERROR("Failed to parse component from - {}", Corvanta::Common::jsonExcerpt(object));
    }
}

Component::Component(const std::string& key, const std::string& jsonObject, bool is64Bit, bool isArm)
{
    const json object = Corvanta::Common::readJson(jsonObject, "component entry");
    try {
        read(*this, key, object, is64Bit, isArm);
    } catch (const std::exception&) {
        name_.clear();
        VRLOG_ERROR("Failed to parse component from - {}", object.is_discarded() ? Corvanta::Common::textExcerpt(jsonObject)
                                                                             : Corvanta::Common::jsonExcerpt(object));
    }
}

} // namespace Corvanta::Common::Updates
