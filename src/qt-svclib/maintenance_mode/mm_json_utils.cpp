#include "qt-svclib/maintenance_mode/mm_json_utils.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/json_numbers.h"
#include "logging/vr_log.h"

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <ctime>

namespace Corvanta::Common::MaintenanceMode {

namespace {

using nlohmann::json;

struct Name {
    const char* text;
    std::uint16_t value;
};
constexpr Name TypeNames[] = {{"NONE", 0}, {"SCHEDULED", 1}, {"AUTOMATION", 2}, {"PATCHING", 4}};
constexpr Name OptionNames[] = {{"NONE", 0},   {"NOTIFICATIONS", 1}, {"NOTIFICATION_CHANNELS", 2},
                                {"ALERTS", 4}, {"PATCHING", 8},      {"AVSCANS", 32},
                                {"TASKS", 64}};
constexpr Name ActionNames[] = {{"NONE", 0}, {"SCHEDULED", 1}, {"DISABLED", 2}};
constexpr Name StateNames[] = {{"NONE", 0}, {"NOT_IN_MAINTENANCE", 1}, {"PENDING", 2}, {"IN_MAINTENANCE", 4}};

template <std::size_t N>
bool lookUp(const Name (&names)[N], const std::string& text, std::uint16_t& value, UnknownValues& unknown)
{
    for (const auto& name : names) {
        if (text == name.text) {
            value = name.value;
            return true;
        }
    }
    unknown.warn(text);
    return false;
}

template <std::size_t N>
std::string nameOf(const Name (&names)[N], std::uint16_t value)
{
    for (const auto& name : names) {
        if (name.value == value)
            return name.text;
    }
    return {};
}

template <std::size_t N>
std::vector<std::string> setBits(const Name (&names)[N], std::uint16_t flags)
{
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (name.value != 0 && (flags & name.value) == name.value)
            out.emplace_back(name.text);
    }
    return out;
}

const json* member(const json& value, const char* key)
{
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

template <std::size_t N>
std::uint16_t oneName(const Name (&names)[N], const json& value, const char* key, std::uint16_t fallback)
{
    const json* m = member(value, key);
    if (!m || !m->is_string())
        return fallback;
    std::uint16_t read = 0;
    UnknownValues unknown;
    return lookUp(names, m->get_ref<const std::string&>(), read, unknown) ? read : fallback;
}

template <std::size_t N>
std::uint16_t nameArray(const Name (&names)[N], const json& value, const char* key, std::uint16_t fallback)
{
    const json* m = member(value, key);
    if (!m || !m->is_array())
        return fallback;
    std::uint16_t flags = fallback;
    // One list, one read: its unknown names cost a few lines.
    UnknownValues unknown;
    for (const json& element : *m) {
        std::uint16_t read = 0;
        if (element.is_string() && lookUp(names, element.get_ref<const std::string&>(), read, unknown))
            flags = static_cast<std::uint16_t>(flags | read);
    }
    return flags;
}

} // namespace

void UnknownValues::warn(const std::string& text)
{
    if (named_.add(text))
        VRLOG_WARN("Unknown value '{}'", text);
}

void UnknownValues::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (named_.unnamed() > 0)
        VRLOG_WARN("{} more unknown values of this configuration are not named", named_.unnamed());
}

MaintenanceModeType maintenanceTypeFromJson(const json& value, const char* key, MaintenanceModeType fallback)
{
    return static_cast<MaintenanceModeType>(oneName(TypeNames, value, key, static_cast<std::uint16_t>(fallback)));
}

MaintenanceFlags maintenanceTypesFromJson(const json& value, const char* key, MaintenanceFlags fallback)
{
    return nameArray(TypeNames, value, key, fallback);
}

MaintenanceFlags maintenanceTypesFromString(const json& value, const char* key, MaintenanceFlags fallback)
{
    const json* m = member(value, key);
    if (!m || !m->is_string())
        return fallback;
    const std::string& text = m->get_ref<const std::string&>();
    MaintenanceFlags flags = fallback;
    UnknownValues unknown;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        std::uint16_t read = 0;
        if (lookUp(TypeNames, text.substr(start, bar == std::string::npos ? std::string::npos : bar - start), read,
                   unknown))
            flags = static_cast<MaintenanceFlags>(flags | read);
        if (bar == std::string::npos)
            return flags;
        start = bar + 1;
    }
}

MaintenanceFlags maintenanceOptionsFromJson(const json& value, const char* key, MaintenanceFlags fallback)
{
    return nameArray(OptionNames, value, key, fallback);
}

MaintenanceModeAction maintenanceActionFromJson(const json& value, const char* key, MaintenanceModeAction fallback)
{
    return static_cast<MaintenanceModeAction>(oneName(ActionNames, value, key, static_cast<std::uint16_t>(fallback)));
}

MaintenanceModeState maintenanceStateFromJson(const json& value, const char* key, MaintenanceModeState fallback)
{
    return static_cast<MaintenanceModeState>(oneName(StateNames, value, key, static_cast<std::uint16_t>(fallback)));
}

bool jsonBoolFromValue(const json& value, const char* key, bool fallback)
{
    const json* m = member(value, key);
    if (!m)
        return fallback;
    if (m->is_boolean())
        return m->get<bool>();
    if (!m->is_string())
        return fallback;
    const std::string& text = m->get_ref<const std::string&>();
    if (CommonUtils::iequals(text, "true"))
        return true;
    if (CommonUtils::iequals(text, "false"))
        return false;
    VRLOG_WARN("Unknown value for bool '{}'", text);
    return fallback;
}

std::int64_t jsonInt64FromValue(const json& value, const char* key, std::int64_t fallback)
{
    const json* m = member(value, key);
    if (!m)
        return fallback;
    if (m->is_number_integer())
        return m->is_number_unsigned() ? static_cast<std::int64_t>(Common::jsonInteger<std::uint64_t>(*m)) : Common::jsonInteger<std::int64_t>(*m);
    if (!m->is_string())
        return fallback;
    const std::string& text = m->get_ref<const std::string&>();
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+')
        ++first;
    std::int64_t read = 0;
    const char* error = nullptr;
    if (first == last || (first != text.data() && *first == '-')) {
        error = "invalid argument";
    } else {
        const auto [end, ec] = std::from_chars(first, last, read);
        if (ec == std::errc::result_out_of_range)
            error = "out of range";
        else if (ec != std::errc() || end != last)
            error = "invalid argument";
    }
    if (error) {
        VRLOG_ERROR("Error converting string to integer: {}", fmt::format("{} ('{}')", error, text));
        return fallback;
    }
    return read;
}

std::string jsonTextFromValue(const json& value, const char* key)
{
    const json* m = member(value, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

std::vector<std::string> maintenanceOptionsToJson(MaintenanceFlags options)
{
    return setBits(OptionNames, options);
}

std::vector<std::string> maintenanceTypeToJson(MaintenanceFlags types)
{
    return setBits(TypeNames, types);
}

std::string maintenanceTypeToString(MaintenanceFlags types)
{
    std::string out;
    for (const auto& name : setBits(TypeNames, types)) {
        if (!out.empty())
            out += '|';
        out += name;
    }
    return out;
}

std::string maintenanceOptionsToString(MaintenanceFlags options)
{
    std::string out;
    for (const auto& name : setBits(OptionNames, options)) {
        if (!out.empty())
            out += '|';
        out += name;
    }
    return out;
}

bool convertDeprecatedConfig(json& config)
{
    if (!config.is_object())
        return false;
    bool added = false;
    if (!config.contains("type")) {
        VRLOG_DEBUG("[MMC] Adding type '{}' to config", "SCHEDULED");
        config["type"] = "SCHEDULED";
        added = true;
    }
    if (!config.contains("uid") && !config.contains("uuid")) {
        VRLOG_DEBUG("[MMC] Adding uid '{}' to config", "Classic Configuration");
        config["uid"] = "Classic Configuration";
        added = true;
    }
    if (!config.contains("action")) {
        VRLOG_DEBUG("[MMC] Adding action '{}' to config", "SCHEDULED");
        config["action"] = "SCHEDULED";
        added = true;
    }
    if (added)
        VRLOG_WARN("Adding deprecated config");
    return added;
}

std::string maintenanceTypeName(MaintenanceFlags type)
{
    return type == 0 ? std::string() : nameOf(TypeNames, type);
}

std::string maintenanceActionName(MaintenanceModeAction action)
{
    return nameOf(ActionNames, static_cast<std::uint16_t>(action));
}

std::string maintenanceStateName(MaintenanceModeState state)
{
    return nameOf(StateNames, static_cast<std::uint16_t>(state));
}

std::string maintenanceTimeText(std::int64_t seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (!::gmtime_r(&time, &utc))
        return {};
    return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", utc);
}

} // namespace Corvanta::Common::MaintenanceMode
