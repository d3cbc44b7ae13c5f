// Readers of the condition parameter records, JSON and property-tree forms.
//
// JSON form: "parameters" through as_object, optional keys through the
// optional-key reader (a failure names the key), values converted strictly:
// text must be a string, a flag a boolean, an integer a number or boolean,
// a real a number; name lists keep their string elements only.
// Tree form: a missing optional child, or one that does not convert, leaves
// the field as it is; required children fail with the tree's own errors.

#include "agentlib/serialize/serialize_Condition.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/json_document.h"
#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/condition_figures.h"
#include "logging/vr_log.h"

#include <QJsonDocument>

#include <boost/property_tree/json_parser.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace Corvanta::Common::Serialize {

using namespace AgentLib;
using json = nlohmann::json;

namespace {

// ---- JSON conversions ---------------------------------------------------

std::string text(const json& v) { return v.get<std::string>(); }
bool flag(const json& v) { return v.get<bool>(); }
// A number (fractions cut) saturating at the ends of the 32-bit range, or a
// boolean; anything else fails.
std::int32_t integer(const json& v)
{
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    namespace F = AgentLib::ConditionFigures;
    if (v.is_number_unsigned())
        return static_cast<std::int32_t>(F::clamp(v.get<std::uint64_t>(), limit));
    if (v.is_number_integer())
        return static_cast<std::int32_t>(F::clamp(v.get<std::int64_t>(), limit));
    if (v.is_number_float())
        return static_cast<std::int32_t>(F::clamp(v.get<double>(), limit));
    return v.get<std::int32_t>();
}
// A number (fractions cut; below 0 reads as 0, beyond the range as its end)
// or a boolean; anything else fails.
std::uint64_t count(const json& v)
{
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d > 0))
            return 0;
        return d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
    }
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(v.get<std::int64_t>());
    return v.get<std::uint64_t>();
}

double real(const json& v)
{
    if (!v.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    return v.get<double>();
}

void appendNames(const json& v, WideNames& names)
{
    json_array_deserializer(as_array(v, "as_array")).with([&](const json& element) {
        if (element.is_string())
            names.push_back(CommonUtils::widen(element.get<std::string>()));
    });
}

// The "parameters" object of a condition; null when it has none.
const json* parametersOf(const json& document)
{
    if (!document.is_object())
        return nullptr;
    const auto it = document.find("parameters");
    return it == document.end() ? nullptr : &*it;
}

// Include and exclude lists: when both are present "include" wins and only
// its names are read, as in the tree form (appending include names to the
// exclusions would turn their meaning round).
void includeOrExclude(json_object_deserializer& reader, const json& parameters, bool& include, WideNames& names)
{
    if (parameters.contains("include")) {
        reader.with_wide_optional({{"include", [&](const json& v) {
                                        include = true;
                                        appendNames(v, names);
                                    }}});
    } else {
        reader.with_wide_optional({{"exclude", [&](const json& v) {
                                        include = false;
                                        appendNames(v, names);
                                    }}});
    }
}

// ---- Tree conversions -----------------------------------------------------

std::wstring wideOf(const awptree& node) { return utf8ToWide(wideToUtf8(node.data())); }

void childValues(const awptree& node, WideNames& names)
{
    for (const auto& child : node)
        names.push_back(wideOf(child.second));
}

template <typename T>
void optional(const awptree& node, const char* key, T& field)
{
    if (const auto value = node.get_optional<T>(key))
        field = *value;
}

// The flag is whether the text is exactly "true".
void comparedFlag(const awptree& node, const char* key, bool& field)
{
    if (const auto value = node.get_optional<std::string>(key))
        field = *value == "true";
}

// Include wins over exclude; neither leaves the flag and the list as they are.
void treeIncludeOrExclude(const awptree& parameters, bool& include, WideNames& names)
{
    if (const auto chosen = parameters.get_child_optional("include")) {
        include = true;
        childValues(*chosen, names);
    } else if (const auto other = parameters.get_child_optional("exclude")) {
        include = false;
        childValues(*other, names);
    }
}

// Decimal, hexadecimal after "0x" or octal after "0", as strtol reads it.
std::int32_t autoBaseInteger(const std::string& s)
{
    return static_cast<std::int32_t>(std::strtol(s.c_str(), nullptr, 0));
}

template <typename Record>
void readListRecord(const json& document, Record& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    json_object_deserializer reader(as_object(*parameters, "as_object"));
    includeOrExclude(reader, *parameters, record.include, record.names);
}

template <typename Record>
void readListRecord(const awptree& tree, Record& record)
{
    if (const auto parameters = tree.get_child_optional("parameters"))
        treeIncludeOrExclude(*parameters, record.include, record.names);
}

std::int32_t batteryApplied(const std::string& t, std::int32_t current)
{
    if (t == "BATTERY_CHARGE")
        return 1;
    if (t == "BATTERY_CAPACITY")
        return 2;
    if (t == "BATTERY_CYCLES")
        return 3;
    return current;
}

std::int32_t stateOf(const std::string& t, std::int32_t current)
{
    static const char* const names[] = {"STARTED", "STOPPED", "EXIST", "NOTEXIST", "DISABLED", "AUTOMATIC"};
    for (std::int32_t i = 0; i < 6; ++i) {
        if (t == names[i])
            return i + 1;
    }
    return current;
}

void checkCvssOperator(CvssCondition& record)
{
    if (record.operatorName != "GT" && record.operatorName != "GE") {
        VRLOG_ERROR("Unsupported CVSS condition operator: [{}]. Default operator [{}] will be used",
                    record.operatorName, "GT");
        record.operatorName = "GT";
    }
}

} // namespace

// ---- Name lists -------------------------------------------------------------

template <>
void serialize_from<json, SoftwareInstalledCondition>(const json& document, SoftwareInstalledCondition& record)
{
    readListRecord(document, record);
}
template <>
void serialize_from<awptree, SoftwareInstalledCondition>(const awptree& tree, SoftwareInstalledCondition& record)
{
    readListRecord(tree, record);
}
template <>
void serialize_from<json, FileFolderCondition>(const json& document, FileFolderCondition& record)
{
    readListRecord(document, record);
}
template <>
void serialize_from<awptree, FileFolderCondition>(const awptree& tree, FileFolderCondition& record)
{
    readListRecord(tree, record);
}
template <>
void serialize_from<json, DeviceRoleCondition>(const json& document, DeviceRoleCondition& record)
{
    readListRecord(document, record);
}
template <>
void serialize_from<awptree, DeviceRoleCondition>(const awptree& tree, DeviceRoleCondition& record)
{
    readListRecord(tree, record);
}

template <>
void serialize_from<json, OperatingSystemCondition>(const json& document, OperatingSystemCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    json_object_deserializer(as_object(*parameters, "as_object"))
        .with_wide_optional({{"values", [&](const json& v) { appendNames(v, record.values); }},
                             {"operator", [&](const json& v) { record.operatorName = text(v); }}});
}

template <>
void serialize_from<awptree, OperatingSystemCondition>(const awptree& tree, OperatingSystemCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    if (const auto values = parameters->get_child_optional("values"))
        childValues(*values, record.values);
    optional(*parameters, "operator", record.operatorName);
}

template <>
void serialize_from<json, CustomFieldsCondition>(const json& document, CustomFieldsCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters) {
        record.parameters = QJsonObject();
        return;
    }
    const QJsonDocument parsed = Corvanta::Common::parseJsonDocument(
        QByteArray::fromStdString(parameters->dump(-1, ' ', false, json::error_handler_t::replace)));
    record.parameters = parsed.isObject() ? parsed.object() : QJsonObject();
}

template <>
void serialize_from<awptree, CustomFieldsCondition>(const awptree& tree, CustomFieldsCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    std::string written;
    try {
        std::ostringstream out;
        boost::property_tree::write_json(out, *parameters, true);
        written = out.str();
    } catch (const std::exception&) {
        // Not writable as JSON: read as an empty object, like text that
        // does not parse.
    }
    const QJsonDocument parsed = Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(written));
    record.parameters = parsed.isObject() ? parsed.object() : QJsonObject();
}

template <>
void serialize_from<json, CompoundCondition>(const json&, CompoundCondition&)
{
}
template <>
void serialize_from<awptree, CompoundCondition>(const awptree&, CompoundCondition&)
{
}

// ---- Performance and hardware ------------------------------------------------

template <>
void serialize_from<json, PerfStatsCondition>(const json& document, PerfStatsCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    record.threshold = count(parameters->at("threshold"));
    json_object_deserializer reader(as_object(*parameters, "as_object"));
    reader.with_wide_optional({{"unit", [&](const json& v) { record.unit = text(v); }},
                               {"type", [&](const json& v) { record.type = text(v); }},
                               {"duration", [&](const json& v) { record.duration = integer(v); }},
                               {"operator", [&](const json& v) { record.operatorName = text(v); }},
                               {"excludeErrors", [&](const json& v) { record.excludeErrors = flag(v); }},
                               {"include", [&](const json& v) { appendNames(v, record.includeNames); }},
                               {"exclude", [&](const json& v) { appendNames(v, record.excludeNames); }}});
    // The flag and `names` follow the single-list rule; both separate lists
    // are kept as given.
    if (parameters->contains("include")) {
        record.include = true;
        record.names.insert(record.names.end(), record.includeNames.begin(), record.includeNames.end());
    } else if (parameters->contains("exclude")) {
        record.include = false;
        record.names.insert(record.names.end(), record.excludeNames.begin(), record.excludeNames.end());
    }
}

template <>
void serialize_from<awptree, PerfStatsCondition>(const awptree& tree, PerfStatsCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    record.threshold = parameters->get<std::uint64_t>("threshold");
    optional(*parameters, "unit", record.unit);
    optional(*parameters, "type", record.type);
    optional(*parameters, "duration", record.duration);
    optional(*parameters, "operator", record.operatorName);
    const auto include = parameters->get_child_optional("include");
    const auto exclude = parameters->get_child_optional("exclude");
    const boost::optional<const awptree&> chosen = include ? include : exclude;
    if (include)
        record.include = true;
    else if (exclude)
        record.include = false;
    if (chosen) {
        for (const auto& child : *chosen) {
            childValues(child.second, record.names);
            if (!child.second.data().empty())
                record.names.push_back(wideOf(child.second));
        }
    }
    optional(*parameters, "excludeErrors", record.excludeErrors);
    if (exclude)
        childValues(*exclude, record.excludeNames);
    if (include)
        childValues(*include, record.includeNames);
}

template <>
void serialize_from<json, SMARTStatusCondition>(const json& document, SMARTStatusCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters || !parameters->is_object())
        return;
    const auto it = parameters->find("checkPredFail");
    if (it == parameters->end())
        return;
    record.checkPredFail = text(*it) == "true";
}

template <>
void serialize_from<awptree, SMARTStatusCondition>(const awptree& tree, SMARTStatusCondition& record)
{
    if (const auto parameters = tree.get_child_optional("parameters"))
        comparedFlag(*parameters, "checkPredFail", record.checkPredFail);
}

template <>
void serialize_from<json, RaidStatusCondition>(const json& document, RaidStatusCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    json_object_deserializer(as_object(*parameters, "as_object"))
        .with_wide_optional(
            {{"controller", [&](const json& v) { record.controller = raid_state_from_text(text(v)); }},
             {"virtualDrive", [&](const json& v) { record.virtualDrive = raid_state_from_text(text(v)); }},
             {"physicalDrive", [&](const json& v) { record.physicalDrive = raid_state_from_text(text(v)); }},
             {"batteryBackupUnit", [&](const json& v) { record.batteryBackupUnit = raid_state_from_text(text(v)); }},
             {"bbuTemperature", [&](const json& v) {
                  json_object_deserializer(as_object(v, "as_object"))
                      .with_wide_optional({{"monitor", [&](const json& m) { record.bbuMonitor = flag(m); }},
                                           {"threshold", [&](const json& t) { record.bbuThreshold = integer(t); }}});
              }}});
}

template <>
void serialize_from<awptree, RaidStatusCondition>(const awptree& tree, RaidStatusCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    for (auto [key, field] : {std::pair<const char*, std::int32_t*>{"controller", &record.controller},
                              {"virtualDrive", &record.virtualDrive},
                              {"physicalDrive", &record.physicalDrive},
                              {"batteryBackupUnit", &record.batteryBackupUnit}}) {
        if (const auto value = parameters->get_optional<std::string>(key))
            *field = raid_state_from_text(*value);
    }
    if (const auto bbu = parameters->get_child_optional("bbuTemperature")) {
        comparedFlag(*bbu, "monitor", record.bbuMonitor);
        optional(*bbu, "threshold", record.bbuThreshold);
    }
}

template <>
void serialize_from<json, BatteryStatusCondition>(const json& document, BatteryStatusCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    record.threshold = count(parameters->at("threshold"));
    json_object_deserializer(as_object(*parameters, "as_object"))
        .with_wide_optional({{"duration", [&](const json& v) { record.duration = integer(v); }},
                             {"operator", [&](const json& v) { record.operatorName = text(v); }}});
    record.appliedCondition = batteryApplied(text(parameters->at("appliedCondition")), record.appliedCondition);
}

template <>
void serialize_from<awptree, BatteryStatusCondition>(const awptree& tree, BatteryStatusCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    record.threshold = parameters->get<std::uint64_t>("threshold");
    optional(*parameters, "duration", record.duration);
    optional(*parameters, "operator", record.operatorName);
    record.appliedCondition =
        batteryApplied(parameters->get_child("appliedCondition").get_value<std::string>(), record.appliedCondition);
}

// ---- Services, processes, event log ----------------------------------------------

template <>
void serialize_from<json, StateChangeCondition>(const json& document, StateChangeCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    json_object_deserializer reader(as_object(*parameters, "as_object"));
    reader.with_wide_optional(
        {{"ignoreIfServiceIsDisabled", [&](const json& v) { record.ignoreIfServiceIsDisabled = flag(v); }},
         {"ignoreIfServiceIsManual", [&](const json& v) { record.ignoreIfServiceIsManual = flag(v); }},
         {"triggerConditionAgainIfStillTrueAfterReset",
          [&](const json& v) { record.triggerConditionAgainIfStillTrueAfterReset = flag(v); }},
         {"ignoreProcessPreviousState", [&](const json& v) { record.ignoreProcessPreviousState = flag(v); }},
         {"duration", [&](const json& v) { record.duration = integer(v); }}});
    includeOrExclude(reader, *parameters, record.include, record.names);
    record.state = stateOf(text(parameters->at("state")), record.state);
}

template <>
void serialize_from<awptree, StateChangeCondition>(const awptree& tree, StateChangeCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    const std::string state = parameters->get_child("state").get_value<std::string>();
    optional(*parameters, "duration", record.duration);
    for (auto [key, field] :
         {std::pair<const char*, bool*>{"ignoreIfServiceIsDisabled", &record.ignoreIfServiceIsDisabled},
          {"ignoreIfServiceIsManual", &record.ignoreIfServiceIsManual},
          {"triggerConditionAgainIfStillTrueAfterReset", &record.triggerConditionAgainIfStillTrueAfterReset},
          {"ignoreProcessPreviousState", &record.ignoreProcessPreviousState}})
        *field = parameters->get_optional<bool>(key).value_or(false);
    record.state = stateOf(state, record.state);
    treeIncludeOrExclude(*parameters, record.include, record.names);
}

template <>
void serialize_from<json, EventLogCondition>(const json& document, EventLogCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    json_object_deserializer(as_object(*parameters, "as_object"))
        .with_wide_optional(
            {{"textValues",
              [&](const json& v) {
                  WideNames values;
                  appendNames(v, values);
                  record.textValues = std::move(values);
              }},
             {"eventIds",
              [&](const json& v) {
                  json_array_deserializer(as_array(v, "as_array")).with([&](const json& element) {
                      record.eventIds.push_back(autoBaseInteger(text(element)));
                  });
              }},
             {"eventId", [&](const json& v) { record.eventIds.push_back(integer(v)); }},
             {"source",
              [&](const json& v) {
                  std::string source = text(v);
                  record.source = CommonUtils::trim(source);
              }},
             {"message", [&](const json& v) { record.message = CommonUtils::widen(text(v)); }},
             {"contain", [&](const json& v) { record.contain = text(v) == "do"; }},
             {"include", [&](const json& v) { record.includeAll = text(v) == "all"; }},
             {"occurrence", [&](const json& v) {
                  json_object_deserializer(as_object(v, "as_object"))
                      .with_wide_optional(
                          {{"selected", [&](const json& s) { record.occurrenceSelected = flag(s); }},
                           {"duration", [&](const json& d) { record.occurrenceDuration = integer(d); }},
                           {"threshold", [&](const json& t) { record.occurrenceThreshold = integer(t); }}});
              }}});
}

template <>
void serialize_from<awptree, EventLogCondition>(const awptree& tree, EventLogCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    std::vector<std::int32_t> ids;
    if (const auto list = parameters->get_child_optional("eventIds")) {
        for (const auto& child : *list)
            ids.push_back(child.second.get_value<std::int32_t>());
    }
    record.eventIds = std::move(ids);
    if (const auto id = parameters->get_optional<std::int32_t>("eventId"))
        record.eventIds.push_back(*id);
    if (auto source = parameters->get_optional<std::string>("source"))
        record.source = CommonUtils::trim(*source);
    if (const auto message = parameters->get_optional<std::string>("message"))
        record.message = utf8ToWide(*message);
    WideNames values;
    if (const auto list = parameters->get_child_optional("textValues"))
        childValues(*list, values);
    record.textValues = std::move(values);
    if (const auto contain = parameters->get_optional<std::string>("contain"))
        record.contain = *contain == "do";
    if (const auto include = parameters->get_optional<std::string>("include"))
        record.includeAll = *include == "all";
    if (const auto occurrence = parameters->get_child_optional("occurrence")) {
        optional(*occurrence, "selected", record.occurrenceSelected);
        optional(*occurrence, "threshold", record.occurrenceThreshold);
        optional(*occurrence, "duration", record.occurrenceDuration);
    }
}

// ---- Security, patches, system state ----------------------------------------------

template <>
void serialize_from<json, WSCStatusCondition>(const json& document, WSCStatusCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    // A JSON boolean, or a text that counts as true only when it is "true".
    const auto securityFlag = [](bool& field) {
        return [&field](const json& v) {
            if (v.is_boolean())
                field = v.get<bool>();
            else if (v.is_string())
                field = v.get<std::string>() == "true";
            else
                throw json::type_error::create(302, std::string("type must be boolean, but is ") + v.type_name(),
                                               &v);
        };
    };
    json_object_deserializer(as_object(*parameters, "as_object"))
        .with_wide_optional({{"avMissing", securityFlag(record.avMissing)},
                             {"avDisabled", securityFlag(record.avDisabled)},
                             {"avOutdated", securityFlag(record.avOutdated)},
                             {"avMultiple", securityFlag(record.avMultiple)},
                             {"avIgnoreMsDefender", securityFlag(record.avIgnoreMsDefender)},
                             {"duration", [&](const json& v) { record.duration = integer(v); }},
                             {"unit", [&](const json& v) { record.unit = text(v); }}});
}

template <>
void serialize_from<awptree, WSCStatusCondition>(const awptree& tree, WSCStatusCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    comparedFlag(*parameters, "avMissing", record.avMissing);
    comparedFlag(*parameters, "avDisabled", record.avDisabled);
    comparedFlag(*parameters, "avOutdated", record.avOutdated);
    comparedFlag(*parameters, "avMultiple", record.avMultiple);
    comparedFlag(*parameters, "avIgnoreMsDefender", record.avIgnoreMsDefender);
    optional(*parameters, "unit", record.unit);
    optional(*parameters, "duration", record.duration);
}

template <>
void serialize_from<json, BitLockerCondition>(const json& document, BitLockerCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    json_object_deserializer(as_object(*parameters, "as_object"))
        .with_wide_optional(
            {{"targetStatus", [&](const json& v) { record.targetStatus = text(v); }},
             {"duration", [&](const json& v) { record.duration = integer(v); }},
             {"excludeBootVolumes", [&](const json& v) { record.excludeBootVolumes = flag(v); }},
             {"excludeRecoveryVolumes", [&](const json& v) { record.excludeRecoveryVolumes = text(v) == "true"; }},
             {"excludeRemovableVolumes", [&](const json& v) { record.excludeRemovableVolumes = text(v) == "true"; }},
             {"exclude", [&](const json& v) { appendNames(v, record.exclude); }}});
}

template <>
void serialize_from<awptree, BitLockerCondition>(const awptree& tree, BitLockerCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    optional(*parameters, "targetStatus", record.targetStatus);
    optional(*parameters, "duration", record.duration);
    comparedFlag(*parameters, "excludeBootVolumes", record.excludeBootVolumes);
    comparedFlag(*parameters, "excludeRecoveryVolumes", record.excludeRecoveryVolumes);
    comparedFlag(*parameters, "excludeRemovableVolumes", record.excludeRemovableVolumes);
    if (const auto exclude = parameters->get_child_optional("exclude")) {
        for (const auto& child : *exclude) {
            const auto value = child.second.get_child_optional("value");
            record.exclude.push_back(value ? wideOf(*value) : std::wstring());
        }
    }
}

template <>
void serialize_from<json, CvssCondition>(const json& document, CvssCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    record.operatorName = parameters->value("operator", std::string("GT"));
    const json threshold = parameters->value("threshold", json(0.0));
    record.threshold = real(threshold);
    record.includeRejected = parameters->value("includeRejected", false);
    record.duration = static_cast<std::int64_t>(parameters->value("duration", std::int32_t{0})) * 86400;
    checkCvssOperator(record);
}

template <>
void serialize_from<awptree, CvssCondition>(const awptree& tree, CvssCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    optional(*parameters, "threshold", record.threshold);
    if (const auto op = parameters->get_optional<std::string>("operator")) {
        record.operatorName = *op;
        checkCvssOperator(record);
    }
    optional(*parameters, "includeRejected", record.includeRejected);
    if (const auto days = parameters->get_optional<std::uint32_t>("duration"))
        record.duration = static_cast<std::int64_t>(*days) * 86400;
}

template <>
void serialize_from<json, PatchLastInstalledCondition>(const json& document, PatchLastInstalledCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters) {
        VRLOG_ERROR("Failed to Serialize from nlohmann::json PatchLastInstalledCondition, no subobject parameters");
        return;
    }
    record.vemraUpdateEngineOnly = true;
    json_object_deserializer(as_object(*parameters, "as_object"))
        .with_wide_optional({{"vemraUpdateEngineOnly", [&](const json& v) { record.vemraUpdateEngineOnly = flag(v); }}})
        .with_wide_mandatory({{"patchType", [&](const json& v) { record.patchType = text(v); }},
                              {"threshold", [&](const json& v) { record.threshold = integer(v); }}});
}

template <>
void serialize_from<awptree, PatchLastInstalledCondition>(const awptree& tree, PatchLastInstalledCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters) {
        VRLOG_ERROR("Failed to Serialize from awptree PatchLastInstalledCondition, no subobject parameters");
        return;
    }
    record.patchType = parameters->get_optional<std::string>("patchType").value_or("OS");
    record.threshold = parameters->get_optional<std::int32_t>("threshold").value_or(30);
    record.vemraUpdateEngineOnly = parameters->get_optional<bool>("vemraUpdateEngineOnly").value_or(true);
}

template <>
void serialize_from<json, PendingRebootCondition>(const json& document, PendingRebootCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters)
        return;
    const auto duration = [](bool& present, std::int32_t& value, std::string& type) {
        return [&present, &value, &type](const json& v) {
            present = true;
            json_object_deserializer(as_object(v, "as_object"))
                .with_wide_optional({{"duration", [&](const json& d) { value = integer(d); }},
                                     {"durationType", [&](const json& t) { type = text(t); }}});
        };
    };
    json_object_deserializer(as_object(*parameters, "as_object"))
        .with_wide_optional({{"pendingRebootDuration",
                              duration(record.hasPendingRebootDuration, record.pendingRebootDuration,
                                       record.pendingRebootDurationType)},
                             {"userIdleDuration", duration(record.hasUserIdleDuration, record.userIdleDuration,
                                                           record.userIdleDurationType)}});
}

template <>
void serialize_from<awptree, PendingRebootCondition>(const awptree& tree, PendingRebootCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    if (const auto node = parameters->get_child_optional("pendingRebootDuration")) {
        record.hasPendingRebootDuration = true;
        record.pendingRebootDuration = node->get<std::int32_t>("duration");
        record.pendingRebootDurationType = node->get_child("durationType").get_value<std::string>();
    }
    if (const auto node = parameters->get_child_optional("userIdleDuration")) {
        record.hasUserIdleDuration = true;
        record.userIdleDuration = node->get<std::int32_t>("duration");
        record.userIdleDurationType = node->get_child("durationType").get_value<std::string>();
    }
}

template <>
void serialize_from<json, BackupJobStuckCondition>(const json& document, BackupJobStuckCondition& record)
{
    const json* parameters = parametersOf(document);
    if (!parameters) {
        record.durationSeconds = 3600;
        return;
    }
    const std::int64_t hours = parameters->value("durationHours", std::int64_t{1});
    // Below one hour every running backup would count as stuck at once.
    record.durationSeconds = std::max<std::int64_t>(hours * 3600, 3600);
}

template <>
void serialize_from<awptree, BackupJobStuckCondition>(const awptree& tree, BackupJobStuckCondition& record)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    if (const auto hours = parameters->get_optional<std::uint32_t>("durationHours"))
        record.durationSeconds = static_cast<std::int64_t>(*hours) * 3600;
    if (record.durationSeconds < 3600)
        record.durationSeconds = 3600;
}

} // namespace Corvanta::Common::Serialize
