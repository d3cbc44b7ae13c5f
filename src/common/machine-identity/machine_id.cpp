#include "machine-identity/machine_id.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/process/command_runner.h"
#include "base/host_files.h"
#include "logging/vr_log.h"
#include "machine-identity/mac_address_util.h"

#include <atomic>
#include <regex>

namespace Corvanta::Common {
namespace {

// dmidecode answers in milliseconds; the bound keeps a hung firmware read
// from blocking registration and login for good.
constexpr int kUuidCommandTimeoutMs = 30000;

std::atomic<bool> g_missingIdentityWarned{false};

// Text up to the first NUL (device-tree strings carry one), without one
// trailing line feed; a carriage return before it stays.
std::string cleanOutput(std::string text)
{
    const auto nul = text.find('\0');
    if (nul != std::string::npos)
        text.erase(nul);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string fileText(const char* hostPath)
{
    return cleanOutput(HostFiles::read(hostPath, 64 * 1024).value_or(std::string()));
}

} // namespace

std::string readSystemUuid()
{
    std::string uuid;
    CommandOptions options;
    options.mergeChannels = false; // dmidecode's complaints are not part of the UUID
    const CommandResult dmi =
        commandRunner().run(QStringLiteral("dmidecode"), {QStringLiteral("-s"), QStringLiteral("system-uuid")},
                            kUuidCommandTimeoutMs, options);
    if (dmi.failedToStart) {
        uuid = fileText("/sys/class/dmi/id/product_uuid");
    } else {
        if (dmi.timedOut)
            VRLOG_WARN("dmidecode did not answer within {} ms", kUuidCommandTimeoutMs);
        uuid = cleanOutput(dmi.standardOutput.toStdString());
    }
    if (uuid.empty())
        uuid = fileText("/sys/firmware/devicetree/base/serial-number");
    return uuid;
}

std::string generateMachineId()
{
    std::string id = "V5;";
    VRLOG_INFO("Generating machine id.");
    const std::string uuid = readSystemUuid();
    id += uuid;
    VRLOG_INFO("Generating machine id. Part 1 : {}", id);
    const std::string adapters = adapterIdentityPart();
    id += ";" + adapters;
    VRLOG_INFO("Generating machine id. Part Final : {}", id);
    if (uuid.empty() && adapters.empty() && !g_missingIdentityWarned.exchange(true)) {
        VRLOG_WARN("Machine id has neither a system UUID nor a network adapter (container?): {}", id);
    }
    return id;
}

ParsedMachineId parseMachineId(const std::string& id)
{
    static const std::regex format(R"(^V(\d+);([^;]{0,36});(.+)$)", std::regex::ECMAScript);
    ParsedMachineId parsed;
    std::smatch match;
    if (!std::regex_match(id, match, format))
        return parsed;
    parsed.version = match[1].str();
    parsed.systemUuid = match[2].str();
    const std::string rest = match[3].str();
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = rest.find(';', start);
        if (end == std::string::npos)
            end = rest.size();
        parsed.adapterValues.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    parsed.valid = true;
    return parsed;
}

bool isSameMachine(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    const ParsedMachineId first = parseMachineId(a);
    const ParsedMachineId second = parseMachineId(b);
    if (first.systemUuid != second.systemUuid)
        return false;
    for (const auto& value : second.adapterValues) {
        for (const auto& other : first.adapterValues) {
            if (value == other)
                return true;
        }
    }
    return false;
}

void installMachineIdProvider()
{
    CommonUtils::setMachineIdProvider([] { return generateMachineId(); });
}

namespace detail {
void resetMissingIdentityWarning() { g_missingIdentityWarned.store(false); }
} // namespace detail

} // namespace Corvanta::Common
