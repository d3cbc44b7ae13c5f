#include "qt-svclib/workers/wamp/wamp_payload_dump.h"

#include "agent-common/bounded_name.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/interfaces/wamp_invocation_wrapper.h"
#include "agent-common/json_document.h"
#include "agent-common/private_files.h"
#include "base/clock.h"
#include "logging/own_log_trim.h"
#include "qt-svclib/workers/wamp/payload_dump_dir.h"
#include "logging/vr_log.h"
#include "qt-shared/utils.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::WAMP::PayloadDump {
namespace {

std::atomic<bool> g_enabled{false};

bool makeDirectories(const std::string& path)
{
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "20261215T15.12.52.123." in local time.
std::string timePrefix()
{
    const auto now = Common::Clock::instance().now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:04}{:02}{:02}T{:02}.{:02}.{:02}.{:03}.", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms % 1000));
}

// Owner-only file, replaced whole when it exists (a link in its place is
// replaced, never followed), through the one atomic writer.
bool writePrivateFile(const std::string& path, const std::string& content)
{
    return Corvanta::Common::writeFileAtomically(path, content.data(), content.size(), 0600);
}

// What the folder keeps: each call the server makes writes a document there,
// so the newest only, by count and by bytes, as the dated copies of server
// documents are kept.
constexpr std::uint64_t kKeptDumps = 1000;
constexpr std::uint64_t kKeptDumpBytes = 64ULL * 1024 * 1024;
const char kDumpNames[] = R"(\d{8}T\d{2}\.\d{2}\.\d{2}\.\d{3}\.(ERR\.)?WAMP\..*)";

bool writeInFolder(const std::string& name, const std::string& content)
{
    const std::string dir = folder();
    if (dir.empty() || !makeDirectories(dir))
        return false;
    const bool written = writePrivateFile(dir + "/" + timePrefix() + name, content);
    static const Common::OwnLogRule rule(kDumpNames);
    Common::OwnTrimLimits limits;
    limits.maxFiles = kKeptDumps;
    limits.maxBytes = kKeptDumpBytes;
    Common::trimOwnFiles(dir, rule, limits, Common::Clock::instance().now());
    return written;
}

// The value of a key/value pair, masked when the key names a secret.
std::string maskedPairValue(const std::string& key, const std::string& value)
{
    const nlohmann::json probe = {{key, value}};
    // A caller's text need not be UTF-8: written with replacement characters.
    const std::string text = probe.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const nlohmann::json masked = Corvanta::Common::readJson(CommonUtils::sanitizeLogPayload(text), "call payload");
    if (masked.is_object()) {
        const auto it = masked.find(key);
        if (it != masked.end() && it->is_string())
            return it->get<std::string>();
    }
    return CommonUtils::kMaskedValue;
}

nlohmann::json pairs(const msgpack::object& map)
{
    nlohmann::json list = nlohmann::json::array();
    for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
        const msgpack::object_kv& kv = map.via.map.ptr[i];
        const std::string key = kv.key.type == msgpack::type::STR ? kv.key.as<std::string>() : valueText(kv.key);
        list.push_back({{"key", key}, {"value", maskedPairValue(key, valueText(kv.val))}});
    }
    return list;
}

} // namespace

void setEnabled(bool on)
{
    const bool was = g_enabled.exchange(on);
    if (was && !on)
        VRLOG_INFO("Payload dumps were enabled and turned off.");
}

bool enabled()
{
    return g_enabled.load();
}

void setFolder(const std::string& path)
{
    Common::setWampPayloadDumpDir(path);
}

std::string folder()
{
    return Common::wampPayloadDumpDir();
}

std::string fileName(const std::string& key, bool withMessage)
{
    std::string name = withMessage ? "ERR.WAMP." : "WAMP.";
    // The key is the caller's text: no separator in it, and no more of it
    // than a name takes.
    for (char c : Corvanta::Common::boundedNamePart(key, 160))
        name += (c == ':' || c == '.' || c == '/' || c == '\0') ? '_' : c;
    return name + ".json";
}

std::string valueText(const msgpack::object& value)
{
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, value);
    std::string text;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(buffer.data()[i]);
        if (byte < 128)
            text += static_cast<char>(byte);
    }
    return text;
}

nlohmann::json document(const Invocation& invocation, const std::string& key, const std::string& message)
{
    nlohmann::json call;
    call["prefix"] = key;
    const msgpack::object details = invocation.details();
    if (details.type == msgpack::type::MAP && details.via.map.size > 0)
        call["details"] = pairs(details);
    const std::size_t argumentCount = invocation.argumentCount();
    call["argumentsCount"] = argumentCount;
    if (argumentCount != 0 && key.find("fetch") != std::string::npos) {
        const msgpack::object args = invocation.arguments();
        nlohmann::json list = nlohmann::json::array();
        for (std::uint32_t i = 0; i < args.via.array.size; ++i) {
            const msgpack::object& arg = args.via.array.ptr[i];
            if (arg.type == msgpack::type::STR)
                list.push_back(std::string(arg.via.str.ptr, arg.via.str.size));
            else if (arg.type == msgpack::type::BIN)
                list.push_back(std::string(arg.via.bin.ptr, arg.via.bin.size));
            else
                throw std::runtime_error("fetch argument is not text");
        }
        call["arguments"] = list;
    }
    const std::size_t kwCount = invocation.kwArgumentCount();
    call["kwArgumentsCount"] = kwCount;
    if (kwCount != 0)
        call["kwArguments"] = pairs(invocation.kwArguments());
    call["progressResultsExpected"] = invocation.progressiveResultsExpected();
    call["sendable"] = invocation.sendable();

    nlohmann::json doc;
    doc["invocation"] = call;
    if (!message.empty())
        doc["errorMessage"] = message;
    return doc;
}

void write(const Invocation& invocation, const std::string& key, const std::string& message)
{
    if (!enabled() || folder().empty())
        return;
    try {
        const nlohmann::json doc = document(invocation, key, message);
        // Masks secrets anywhere in the document; the reparse restores the
        // sorted members and the indentation of the file format.
        const std::string masked =
            CommonUtils::sanitizeLogPayload(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        const nlohmann::json reparsed = Corvanta::Common::readJson(masked, "call payload");
        // Indented only while that keeps a deeply nested call within four
        // times its compact size.
        const bool indent = !reparsed.is_discarded() && Utils::indentationFits(QByteArray::fromStdString(masked));
        const std::string text = indent ? reparsed.dump(4) : masked;
        if (!writeInFolder(fileName(key, !message.empty()), text))
            throw std::runtime_error("write failed");
    } catch (...) {
        try {
            writeInFolder(message.empty() ? "WAMP.FILE_FAILURE.txt" : "ERR.WAMP.FILE_FAILURE.txt",
                          fmt::format("Failed to captured wamp file for: {} -> {}", key, message));
        } catch (...) {
        }
        VRLOG_ERROR("Failed to capture payload dump");
    }
}

} // namespace Corvanta::WAMP::PayloadDump
