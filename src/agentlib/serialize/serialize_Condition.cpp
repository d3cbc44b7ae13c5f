#include "agentlib/serialize/serialize_Condition.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/job_vocabulary.h"
#include "agent-common/json_document.h"
#include "agent-common/json_numbers.h"
#include "agentlib/core/awptree.h"
#include "agentlib/policy/conditions/condition_figures.h"
#include "agentlib/scripting/actionset_schedule.h"
#include "logging/vr_log.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Corvanta::Common::Serialize {

using AgentLib::awptree;
using AgentLib::Condition;
using AgentLib::ConditionData;
using AgentLib::ConditionPtr;
using AgentLib::ConditionResetSettings;
using AgentLib::ScriptResultCondition;
using json = nlohmann::json;

namespace {

constexpr std::array<const char*, 7> kLocationNames = {"EMPTY",  "NOT_EMPTY", "CONTAINS", "DOES_NOT_CONTAIN",
                                                       "STARTS", "ENDS",      "REG_EXP"};
constexpr std::array<const char*, 2> kIntegrityNames = {"ALL", "REG_EXP"};

// One line, no indentation, non-ASCII as it is; text that is not UTF-8 is
// replaced rather than failing the error report itself.
std::string dumpOf(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A reading error that already quotes the value where it happened: the
// levels above it add their key but not their own, larger value. Quoting
// every level's value made the text of a deeply nested entry grow with the
// square of its size (half a megabyte for one 36 kB entry).
class ReadError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The quoted value: its first bytes only, cut at a character boundary, with
// secure script payloads hidden before the cut can split them.
constexpr std::size_t kQuotedBytes = 512;
std::string quotedValue(const json& value)
{
    std::string text = CommonUtils::hideSecurePayload(dumpOf(value));
    if (text.size() <= kQuotedBytes)
        return text;
    const std::size_t whole = text.size();
    std::size_t cut = kQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text + "... (" + std::to_string(whole) + " bytes)";
}

// The text of a failure under `where`: the value is quoted once, at the
// innermost level.
[[noreturn]] void rethrowUnder(const std::string& where, const json& value)
{
    try {
        throw;
    } catch (const ReadError& e) {
        throw ReadError(where + e.what());
    } catch (const std::exception& e) {
        throw ReadError(where + e.what() + "===" + " with json=" + quotedValue(value));
    }
}

template <typename Handlers>
void runKeys(const json& value, Handlers handlers, bool mandatory)
{
    const char* const prefix = mandatory ? "json_object_deserializer::with_wide_mandatory exception parsing key \""
                                         : "json_object_deserializer::with_wide_optional exception parsing key \"";
    for (const auto& [key, handler] : handlers) {
        if (!value.is_object()) {
            if (mandatory)
                throw std::out_of_range(
                    std::string("json_object_deserializer::with_wide_mandatory not found mandatory key ") + key);
            return;
        }
        const auto it = value.find(key);
        if (it == value.end()) {
            if (mandatory)
                throw std::out_of_range(
                    std::string("json_object_deserializer::with_wide_mandatory not found mandatory key ") + key);
            continue;
        }
        try {
            handler(*it);
        } catch (const std::exception&) {
            rethrowUnder(prefix + std::string(key) + "\": ", value);
        }
    }
}

std::string textOf(const json& v) { return v.get<std::string>(); }

// A time figure of the condition (seconds, minutes): a number cut toward
// zero and held within +-limit; a boolean reads as 0 or 1; anything else
// fails as before (the condition is left out of the policy).
std::int64_t figureOf(const json& v, std::int64_t limit)
{
    namespace F = AgentLib::ConditionFigures;
    if (v.is_number_unsigned())
        return F::clamp(v.get<std::uint64_t>(), limit);
    if (v.is_number_integer())
        return F::clamp(v.get<std::int64_t>(), limit);
    if (v.is_number_float())
        return F::clamp(v.get<double>(), limit);
    return F::clamp(v.get<std::int64_t>(), limit);
}

std::int64_t secondsOf(const json& v) { return figureOf(v, AgentLib::ConditionFigures::MaxSeconds); }

// The tree form's figures, read as before and then held within the range.
std::int64_t clampedSeconds(std::int64_t value)
{
    return AgentLib::ConditionFigures::clamp(value, AgentLib::ConditionFigures::MaxSeconds);
}

// Decimal digits after optional blanks; parsing stops at the first other
// character; no digits give 0.
std::uint64_t decimalText(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

// The action description of a condition: "actions" and "scripts" of the
// document, when either is a non-empty array.
void buildActionDescription(ConditionData& data, const QJsonObject& document)
{
    const bool hasActions = document.contains("actions");
    const bool hasScripts = document.contains("scripts");
    if (!hasActions && !hasScripts)
        return;
    const QJsonArray actions = document.value("actions").toArray();
    const QJsonArray scripts = document.value("scripts").toArray();
    if (actions.isEmpty() && scripts.isEmpty())
        return;
    data.actionDescription.insert("actionsetScheduleUid", QString::fromStdString(data.uid));
    if (!actions.isEmpty())
        data.actionDescription.insert("actions", actions);
    if (!scripts.isEmpty())
        data.actionDescription.insert("scripts", scripts);
}

// The members the action description reads ("actions", "scripts"), as a
// Qt object: the rest of the entry (which may be most of it) is not written
// out and read again.
QJsonObject actionMembersOf(const json& document)
{
    json members = json::object();
    if (document.is_object())
        for (const char* key : {"actions", "scripts"})
            if (const auto it = document.find(key); it != document.end())
                members[key] = *it;
    const std::string text = dumpOf(members);
    const QJsonDocument parsed = Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(text));
    return parsed.isObject() ? parsed.object() : QJsonObject();
}

void buildActionSet(ConditionData& data, const json& document)
{
    data.actionSet = std::make_shared<AgentLib::Scripting::ActionSetSchedule>(
        CommonUtils::randomGuid(), document, JobTypeConditionActionSet, true,
        "ActionSet for Condition : " + data.conditionName);
}

void raiseShortPeriod(ConditionData& data)
{
    if (data.runEverySeconds >= 1 && data.runEverySeconds <= 59)
        data.runEverySeconds = 60;
}

bool isAll(const std::string& text) { return CommonUtils::iequals(text, "ALL"); }

} // namespace

const json& as_object(const json& value, const char* label)
{
    if (!value.is_object())
        throw std::runtime_error(std::string(label) + " expected json object");
    return value;
}

const json& as_array(const json& value, const char* label)
{
    if (!value.is_array())
        throw std::runtime_error(std::string(label) + " expected json array");
    return value;
}

json_object_deserializer& json_object_deserializer::with_wide_mandatory(json_key_handlers handlers)
{
    runKeys(value_, handlers, true);
    return *this;
}

json_object_deserializer& json_object_deserializer::with_wide_optional(json_key_handlers handlers)
{
    runKeys(value_, handlers, false);
    return *this;
}

json_array_deserializer& json_array_deserializer::with(const json_handler& handler)
{
    std::size_t count = 0;
    if (value_.is_array() || value_.is_object())
        count = value_.size();
    else if (!value_.is_null())
        count = 1;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            handler(value_.at(i));
        } catch (const std::exception&) {
            rethrowUnder("json_array_deserializer::with exception parsing index[" + std::to_string(i) + "]: ", value_);
        }
    }
    return *this;
}

TextMatch::LocationQualifier location_qualifier_from_text(const std::string& text)
{
    for (std::size_t i = 0; i < kLocationNames.size(); ++i) {
        if (text == kLocationNames[i])
            return static_cast<TextMatch::LocationQualifier>(i);
    }
    return static_cast<TextMatch::LocationQualifier>(kLocationNames.size());
}

TextMatch::IntegrityQualifier integrity_qualifier_from_text(const std::string& text)
{
    for (std::size_t i = 0; i < kIntegrityNames.size(); ++i) {
        if (text == kIntegrityNames[i])
            return static_cast<TextMatch::IntegrityQualifier>(i);
    }
    return static_cast<TextMatch::IntegrityQualifier>(kIntegrityNames.size());
}

std::int32_t raid_state_from_text(const std::string& text)
{
    if (text == "true" || text == "DEGRADED")
        return 1;
    if (text == "NOT_OK")
        return 2;
    return 0;
}

// ---- Header -------------------------------------------------------------

template <>
void serialize_from<json, ConditionData>(const json& document, ConditionData& data)
{
    const json& object = as_object(document, "as_object");
    json_object_deserializer(object)
        .with_wide_mandatory({{"conditionUid", [&](const json& v) { data.conditionUid = textOf(v); }},
                              {"conditionName", [&](const json& v) { data.conditionName = textOf(v); }}})
        .with_wide_optional({{"enabled", [&](const json& v) { data.enabled = v.get<bool>(); }},
                             {"displayName", [&](const json& v) { data.displayName = textOf(v); }},
                             {"triggerUptimeSeconds", [&](const json& v) { data.triggerUptimeSeconds = secondsOf(v); }},
                             {"runEverySeconds", [&](const json& v) { data.runEverySeconds = secondsOf(v); }}});
    raiseShortPeriod(data);
    buildActionSet(data, object);

    if (!object.contains("parameters"))
        return;
    const json& parameters = as_object(object.at("parameters"), "as_object");
    json_object_deserializer(parameters)
        .with_wide_optional(
            {{"conditions",
              [&](const json& list) {
                  // An array's elements in order, an object's member values
                  // in key order; each element an object of (uid, condition).
                  std::vector<const json*> elements;
                  if (list.is_array() || list.is_object()) {
                      for (const auto& element : list)
                          elements.push_back(&element);
                  }
                  for (const json* element : elements) {
                      if (!element->is_object())
                          continue;
                      for (const auto& [key, value] : element->items())
                          data.conditions.push_back(std::make_shared<Condition>(key, value));
                  }
              }},
             {"alertingDelay",
              [&](const json& v) {
                  data.alertingDelay =
                      static_cast<std::int32_t>(figureOf(v, AgentLib::ConditionFigures::MaxMinutes));
              }},
             {"match", [&](const json& v) { data.match = isAll(textOf(v)); }}});
    buildActionDescription(data, actionMembersOf(object));
}

template <>
void serialize_from<awptree, ConditionData>(const awptree& tree, ConditionData& data)
{
    data.conditionUid = tree.get_child("conditionUid").get_value<std::string>();
    data.conditionName = tree.get_child("conditionName").get_value<std::string>();
    data.enabled = tree.get_optional<bool>("enabled").value_or(false);
    data.displayName.clear();
    if (const auto name = tree.get_optional<std::string>("displayName"))
        data.displayName = *name;
    if (const auto v = tree.get_optional<std::int64_t>("triggerUptimeSeconds"))
        data.triggerUptimeSeconds = clampedSeconds(*v);
    if (const auto v = tree.get_optional<std::int64_t>("runEverySeconds"))
        data.runEverySeconds = clampedSeconds(*v);
    raiseShortPeriod(data);

    json document = json::object();
    try {
        document = Corvanta::Common::parseJson(AgentLib::toJsonText(tree));
    } catch (const std::exception&) {
        // A tree that cannot be written as JSON has no actions to offer.
    }
    buildActionSet(data, document);
    buildActionDescription(data, actionMembersOf(document));

    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters)
        return;
    if (const auto conditions = parameters->get_child_optional("conditions")) {
        for (const auto& outer : *conditions) {
            for (const auto& [key, subtree] : outer.second)
                data.conditions.push_back(std::make_shared<Condition>(key, subtree));
        }
    }
    if (const auto match = parameters->get_optional<std::string>("match"))
        data.match = isAll(*match);
    if (const auto delay = parameters->get_optional<std::int32_t>("alertingDelay"))
        data.alertingDelay =
            static_cast<std::int32_t>(AgentLib::ConditionFigures::clamp(std::int64_t{*delay},
                                                                       AgentLib::ConditionFigures::MaxMinutes));
}

// A negative reset threshold reads as 0 (reset once due): a reset is never
// dated before the alert it ends.
void serialize_reset_settings(const json& document, ConditionResetSettings& settings)
{
    json_object_deserializer(document).with_wide_optional(
        {{"resetThreshold", [&](const json& v) { settings.resetThreshold = std::max<std::int64_t>(0, secondsOf(v)); }},
         {"resetIfNotPresentSeconds", [&](const json& v) { settings.resetIfNotPresentSeconds = secondsOf(v); }}});
}

void serialize_reset_settings(const awptree& tree, ConditionResetSettings& settings)
{
    if (const auto v = tree.get_optional<std::int64_t>("resetThreshold"))
        settings.resetThreshold = std::max<std::int64_t>(0, clampedSeconds(*v));
    if (const auto v = tree.get_optional<std::int32_t>("resetIfNotPresentSeconds"))
        settings.resetIfNotPresentSeconds = clampedSeconds(*v);
}

// ---- Configuration list ---------------------------------------------------

template <>
void serialize_from<json, std::vector<ConditionPtr>>(const json& document, std::vector<ConditionPtr>& list)
{
    if (!document.is_object() || !document.contains("config"))
        return;
    json_object_deserializer(as_object(document, "as_object"))
        .with_wide_mandatory({{"config", [&](const json& config) {
                                   for (auto it = config.begin(); it != config.end(); ++it) {
                                       const std::string key = it.key();
                                       try {
                                           list.push_back(std::make_shared<Condition>(key, it.value()));
                                       } catch (const std::exception& e) {
                                           // One bad condition must not switch off
                                           // the rest of the policy. The text may
                                           // quote the condition: hide secure
                                           // script payloads.
                                           VRLOG_ERROR("Condition {} left out of the policy: {}", key,
                                                       CommonUtils::hideSecurePayload(e.what()));
                                       }
                                   }
                               }}});
}

namespace {

// One JSON value built from parse events, as the library's own reader
// builds it (a key named twice keeps its last value).
class ValueBuilder {
public:
    void scalar(json value) { place(std::move(value)); }
    void open(json container) { stack_.push_back(place(std::move(container))); }
    void close() { stack_.pop_back(); }
    void key(std::string name) { key_ = std::move(name); }
    bool done() const { return stack_.empty(); }
    std::size_t depth() const { return stack_.size(); }
    json take() { return std::exchange(root_, json()); }
    void drop()
    {
        stack_.clear();
        root_ = json();
    }

private:
    // A container's address stays valid while it is open: nothing is added
    // to its parent before it closes.
    json* place(json value)
    {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        json& slot = top[key_];
        slot = std::move(value);
        return &slot;
    }
    json root_;
    std::vector<json*> stack_;
    std::string key_;
};

// Reads the entries of a policy's "config" as the text is parsed. Levels:
// 0 the root, 1 the root object's members, 2 the members of "config" (or
// the elements of a "config" that is an array). A value being skipped or
// built is followed by its own counters, not by the levels.
class PolicyReader final : public nlohmann::json_sax<json> {
public:
    struct Entry {
        ConditionPtr condition;
        std::string error;
    };
    // The entries by key (the order the whole document's reader walks them).
    std::map<std::string, Entry> entries;
    // For a "config" that is no object: {"config": <it, or its first element>}.
    std::optional<json> standIn;
    // The entries left out by the bounds (see kMaximumPolicyConditions), and
    // the first of each.
    struct LeftOut {
        std::size_t count = 0;
        std::string first;
        void add(const std::string& key)
        {
            if (count++ > 0)
                return;
            // A key may be as long as the document: its head names it.
            std::size_t cut = std::min<std::size_t>(key.size(), 128);
            while (cut < key.size() && cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80)
                --cut;
            first = key.substr(0, cut) + (cut < key.size() ? "..." : "");
        }
    };
    LeftOut pastCount;
    LeftOut pastValues;

    bool null() override { return begin(json(nullptr), false); }
    bool boolean(bool value) override { return begin(json(value), false); }
    bool number_integer(number_integer_t value) override { return begin(json(value), false); }
    bool number_unsigned(number_unsigned_t value) override { return begin(json(value), false); }
    bool number_float(number_float_t value, const string_t&) override { return begin(json(value), false); }
    bool string(string_t& value) override { return begin(json(std::move(value)), false); }
    bool binary(binary_t& value) override { return begin(json::binary(value), false); }
    bool start_object(std::size_t) override { return begin(json::object(), true); }
    bool start_array(std::size_t) override { return begin(json::array(), true); }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }
    bool key(string_t& name) override
    {
        if (skip_ > 0)
            return true;
        if (building_)
            builder_.key(std::move(name));
        else if (level_ == 1)
            topKey_ = std::move(name);
        else if (level_ == 2)
            entryKey_ = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override
    {
        // The same exception as the whole document's reader throws.
        if (const auto* parse = dynamic_cast<const json::parse_error*>(&error))
            throw *parse;
        if (const auto* range = dynamic_cast<const json::out_of_range*>(&error))
            throw *range;
        throw std::runtime_error(error.what());
    }

private:
    bool begin(json value, bool container)
    {
        if (skip_ > 0) {
            skip_ += container ? 1 : 0;
            return true;
        }
        if (building_) {
            if (++values_ > kMaximumConditionValues) {
                // Left out: what it held so far goes, the rest is skipped.
                skip_ = static_cast<int>(builder_.depth()) + (container ? 1 : 0);
                builder_.drop();
                building_ = false;
                entries.erase(entryKey_);
                pastValues.add(entryKey_);
                return true;
            }
            if (container)
                builder_.open(std::move(value));
            else
                builder_.scalar(std::move(value));
            return true;
        }
        if (level_ == 0) {
            if (container && value.is_object())
                level_ = 1;
            else if (container)
                skip_ = 1;
            return true;
        }
        if (level_ == 1) {
            if (topKey_ != "config") {
                skip_ = container ? 1 : 0;
                return true;
            }
            // A "config" named again replaces what the earlier one gave.
            entries.clear();
            standIn.reset();
            pastCount = LeftOut{};
            pastValues = LeftOut{};
            firstTaken_ = false;
            if (container) {
                configObject_ = value.is_object();
                level_ = 2;
            } else {
                standIn = json::object();
                (*standIn)["config"] = std::move(value);
            }
            return true;
        }
        if (configObject_) {
            if (entries.size() >= kMaximumPolicyConditions && entries.count(entryKey_) == 0) {
                pastCount.add(entryKey_);
                skip_ = container ? 1 : 0;
                return true;
            }
            if (!container)
                read(entryKey_, value);
            else if (value.is_array()) {
                // An array is never a condition, whatever it holds: the reader
                // refuses it before looking inside.
                read(entryKey_, json::array());
                skip_ = 1;
            } else {
                building_ = true;
                values_ = 1;
                builder_.open(std::move(value));
            }
            return true;
        }
        if (firstTaken_) {
            skip_ = container ? 1 : 0;
            return true;
        }
        // Reading such a "config" fails at its first element whatever that
        // holds: a container stands in empty.
        firstTaken_ = true;
        skip_ = container ? 1 : 0;
        takeFirst(std::move(value));
        return true;
    }

    bool end()
    {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (building_) {
            builder_.close();
            if (builder_.done()) {
                building_ = false;
                read(entryKey_, builder_.take());
            }
            return true;
        }
        if (level_ == 2 && !configObject_ && !firstTaken_) {
            standIn = json::object();
            (*standIn)["config"] = json::array();
        }
        --level_;
        return true;
    }

    void read(const std::string& key, const json& value)
    {
        Entry& entry = entries[key];
        entry = Entry{};
        try {
            entry.condition = std::make_shared<Condition>(key, value);
        } catch (const std::exception& e) {
            entry.error = e.what();
        }
    }

    void takeFirst(json element)
    {
        standIn = json::object();
        (*standIn)["config"] = json::array({std::move(element)});
    }

    int level_ = 0;
    int skip_ = 0;
    bool building_ = false;
    std::size_t values_ = 0; // of the entry being built
    bool configObject_ = false;
    bool firstTaken_ = false;
    ValueBuilder builder_;
    std::string topKey_;
    std::string entryKey_;
};

} // namespace

std::vector<ConditionPtr> readPolicyConditions(std::string_view text)
{
    // A text the whole document's reader refuses before parsing is refused
    // with its exception.
    if (text.size() > Corvanta::Common::kMaximumJsonBytes || Corvanta::Common::jsonNestsTooDeep(text))
        (void)Corvanta::Common::parseJson(text);
    PolicyReader reader;
    json::sax_parse(text.data(), text.data() + text.size(), &reader);
    std::vector<ConditionPtr> list;
    if (reader.standIn) {
        serialize_from(*reader.standIn, list);
        return list;
    }
    list.reserve(reader.entries.size());
    for (const auto& [key, entry] : reader.entries) {
        if (entry.condition)
            list.push_back(entry.condition);
        else
            VRLOG_ERROR("Condition {} left out of the policy: {}", key, CommonUtils::hideSecurePayload(entry.error));
    }
    // One line for each bound, whatever the number left out past it.
    if (reader.pastCount.count > 0)
        VRLOG_ERROR("Condition {} and {} more left out of the policy: a policy holds at most {} conditions",
                    reader.pastCount.first, reader.pastCount.count - 1, kMaximumPolicyConditions);
    if (reader.pastValues.count > 0)
        VRLOG_ERROR("Condition {} and {} more left out of the policy: a condition holds at most {} values",
                    reader.pastValues.first, reader.pastValues.count - 1, kMaximumConditionValues);
    return list;
}

// ---- Script-result condition ---------------------------------------------------

std::int64_t duration_ms(const json& value)
{
    if (!value.is_object() || !value.contains("minutes"))
        return 0;
    namespace F = AgentLib::ConditionFigures;
    std::int64_t hours = 0;
    if (const auto it = value.find("hours"); it != value.end())
        hours = figureOf(*it, F::MaxMinutes / 60);
    std::int64_t minutes = 0;
    const json& m = value.at("minutes");
    if (m.is_number())
        minutes = figureOf(m, F::MaxMinutes);
    else if (m.is_string())
        minutes = F::clamp(static_cast<std::uint64_t>(decimalText(m.get<std::string>())), F::MaxMinutes);
    return F::clamp(hours * 60 + minutes, F::MaxMinutes) * 60000;
}

namespace {

std::int64_t treeDuration(const boost::optional<const awptree&>& node)
{
    if (!node)
        return 0;
    const auto minutesText = node->get_optional<std::string>("minutes");
    if (!minutesText)
        return 0;
    namespace F = AgentLib::ConditionFigures;
    std::int64_t minutes = 0;
    if (const auto whole = node->get_optional<std::int64_t>("minutes"))
        minutes = F::clamp(*whole, F::MaxMinutes);
    else
        minutes = F::clamp(static_cast<std::uint64_t>(decimalText(*minutesText)), F::MaxMinutes);
    if (const auto hours = node->get_optional<std::int64_t>("hours"))
        minutes += F::clamp(*hours, F::MaxMinutes / 60) * 60;
    return F::clamp(minutes, F::MaxMinutes) * 60000;
}

} // namespace

template <>
void serialize_from<json, ScriptResultCondition>(const json& document, ScriptResultCondition& condition)
{
    if (!document.is_object() || !document.contains("parameters"))
        return;
    condition.info.reset();
    const json& parameters = as_object(document.at("parameters"), "as_object");
    std::string scriptId, scriptName, scriptParameters, scriptVariables, preset, custom;
    std::int64_t runEvery = 60000;
    std::int64_t timeout = 60000;
    std::optional<ScriptResultCondition::ConditionInfo::ResultCode> notification;

    json_object_deserializer(parameters)
        .with_wide_optional(
            {{"script",
              [&](const json& v) {
                  const json& script = as_object(v, "as_object");
                  const json& id = script.at("scriptId");
                  scriptId = id.is_string() ? id.get<std::string>()
                                            : std::to_string(static_cast<std::uint64_t>(Common::jsonInteger<std::int64_t>(id)));
                  if (script.contains("scriptName"))
                      scriptName = textOf(script.at("scriptName"));
                  if (script.contains("parameters"))
                      scriptParameters = dumpOf(script.at("parameters"));
                  if (script.contains("scriptVariables"))
                      scriptVariables = dumpOf(json{{"scriptVariables", script.at("scriptVariables")}});
              }},
             {"IncludeScriptOutput", [&](const json& v) { condition.includeScriptOutput = v.get<bool>(); }},
             {"arguments",
              [&](const json& v) {
                  const json& arguments = as_object(v, "as_object");
                  if (arguments.contains("preset"))
                      preset = textOf(arguments.at("preset"));
                  if (arguments.contains("custom"))
                      custom = textOf(arguments.at("custom"));
              }},
             {"schedule",
              [&](const json& v) {
                  const json& schedule = as_object(v, "as_object");
                  if (schedule.contains("runEvery"))
                      runEvery = duration_ms(schedule.at("runEvery"));
                  if (schedule.contains("timeout"))
                      timeout = duration_ms(schedule.at("timeout"));
              }},
             {"notification", [&](const json& v) {
                  if (!v.is_object())
                      return;
                  const auto flag = v.find("notificationError");
                  if (flag == v.end() || !flag->is_boolean() || !flag->get<bool>())
                      return;
                  notification.emplace(Common::jsonInteger<std::int32_t>(v.at("notificationErrorCode")),
                                       textOf(v.at("notificationValue")));
              }}});

    const json& result = parameters.at("result");
    const std::int32_t code = Common::jsonInteger<std::int32_t>(result.at("code"));
    const std::string resultCondition = textOf(result.at("condition"));
    const json& output = parameters.at("output");
    std::string pattern = textOf(output.at("pattern"));
    const std::string location = textOf(output.at("location"));
    const std::string integrity = output.contains("integrity") ? textOf(output.at("integrity")) : "ALL";

    condition.info = std::make_shared<ScriptResultCondition::ConditionInfo>(
        scriptId, scriptName, scriptParameters, scriptVariables, preset, custom, runEvery, timeout, code,
        resultCondition, std::move(pattern), location_qualifier_from_text(location),
        integrity_qualifier_from_text(integrity));
    if (notification)
        condition.info->notificationErrorCode = *notification;
}

template <>
void serialize_from<awptree, ScriptResultCondition>(const awptree& tree, ScriptResultCondition& condition)
{
    const auto parameters = tree.get_child_optional("parameters");
    if (!parameters) {
        condition.info.reset();
        return;
    }
    const awptree& script = parameters->get_child("script");
    const std::string scriptId = script.get<std::string>("scriptId", "");
    const std::string scriptName = script.get<std::string>("scriptName", "");
    std::string scriptParameters, scriptVariables;
    if (const auto p = script.get_child_optional("parameters"))
        scriptParameters = AgentLib::toJsonText(*p);
    if (const auto v = script.get_child_optional("scriptVariables")) {
        awptree wrapper;
        wrapper.put_child("scriptVariables", *v);
        scriptVariables = AgentLib::toJsonText(wrapper);
    }
    if (parameters->get_child_optional("IncludeScriptOutput"))
        condition.includeScriptOutput = parameters->get<bool>("IncludeScriptOutput");
    std::string preset, custom;
    if (const auto arguments = parameters->get_child_optional("arguments")) {
        preset = arguments->get<std::string>("preset", "");
        custom = arguments->get<std::string>("custom", "");
    }
    std::int64_t runEvery = 60000;
    std::int64_t timeout = 60000;
    if (const auto schedule = parameters->get_child_optional("schedule")) {
        if (const auto node = schedule->get_child_optional("runEvery"))
            runEvery = treeDuration(node);
        if (const auto node = schedule->get_child_optional("timeout"))
            timeout = treeDuration(node);
    }
    std::optional<ScriptResultCondition::ConditionInfo::ResultCode> notification;
    if (const auto note = parameters->get_child_optional("notification")) {
        if (note->get_optional<bool>("notificationError").value_or(false))
            notification.emplace(note->get<std::int32_t>("notificationErrorCode"),
                                 note->get<std::string>("notificationValue"));
    }
    const awptree& result = parameters->get_child("result");
    const std::int32_t code = result.get<std::int32_t>("code");
    const std::string resultCondition = result.get<std::string>("condition");
    const awptree& output = parameters->get_child("output");
    std::string pattern = output.get<std::string>("pattern");
    const std::string location = output.get<std::string>("location");
    const std::string integrity = output.get<std::string>("integrity", "ALL");

    condition.info = std::make_shared<ScriptResultCondition::ConditionInfo>(
        scriptId, scriptName, scriptParameters, scriptVariables, preset, custom, runEvery, timeout, code,
        resultCondition, std::move(pattern), location_qualifier_from_text(location),
        integrity_qualifier_from_text(integrity));
    if (notification)
        condition.info->notificationErrorCode = *notification;
}

} // namespace Corvanta::Common::Serialize

namespace Corvanta::Common {

std::ostream& operator<<(std::ostream& out, TextMatch::LocationQualifier value)
{
    return out << Serialize::kLocationNames.at(static_cast<std::size_t>(static_cast<int>(value)));
}

std::ostream& operator<<(std::ostream& out, TextMatch::IntegrityQualifier value)
{
    return out << Serialize::kIntegrityNames.at(static_cast<std::size_t>(static_cast<int>(value)));
}

} // namespace Corvanta::Common
