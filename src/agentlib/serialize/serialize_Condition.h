#pragma once
// Readers of policy conditions. The JSON readers hand (key, handler) lists to
// an object reader and one handler to an array reader; a failure deep inside
// comes out as one std::out_of_range whose text names every key and index on
// the way and carries the JSON being read at each level. Nothing here logs
// except the list reader, which leaves out an entry it cannot read.

#include "agent-common/text_match.h"
#include "agentlib/core/awptree_fwd.h"
#include "agentlib/policy/conditions/PolicySettings.h"
#include "agentlib/serialize/serialize.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Corvanta::Common::Serialize {

using json_handler = std::function<void(const nlohmann::json&)>;
using json_key_handlers = std::initializer_list<std::pair<const char*, json_handler>>;

// The value itself when it is an object (array); otherwise std::runtime_error
// "<label> expected json object" ("... expected json array").
const nlohmann::json& as_object(const nlohmann::json& value, const char* label);
const nlohmann::json& as_array(const nlohmann::json& value, const char* label);

class json_object_deserializer {
public:
    explicit json_object_deserializer(const nlohmann::json& value) : value_(value) {}
    // Every key must be present; handlers run in list order.
    json_object_deserializer& with_wide_mandatory(json_key_handlers handlers);
    // Absent keys (and a value that is not an object) are skipped.
    json_object_deserializer& with_wide_optional(json_key_handlers handlers);

private:
    const nlohmann::json& value_;
};

class json_array_deserializer {
public:
    explicit json_array_deserializer(const nlohmann::json& value) : value_(value) {}
    // The handler for every element; null and empty containers call nothing.
    json_array_deserializer& with(const json_handler& handler);

private:
    const nlohmann::json& value_;
};

// Index of the name in the qualifier's table; the table's size (7, 2) for
// any other text.
TextMatch::LocationQualifier location_qualifier_from_text(const std::string& text);
TextMatch::IntegrityQualifier integrity_qualifier_from_text(const std::string& text);
// 1 for "true" and "DEGRADED", 2 for "NOT_OK", 0 otherwise.
std::int32_t raid_state_from_text(const std::string& text);

// Header of a condition (its "uid" set by the caller).
template <>
void serialize_from<nlohmann::json, AgentLib::ConditionData>(const nlohmann::json& document,
                                                            AgentLib::ConditionData& data);
template <>
void serialize_from<AgentLib::awptree, AgentLib::ConditionData>(const AgentLib::awptree& tree,
                                                               AgentLib::ConditionData& data);
void serialize_reset_settings(const nlohmann::json& document, AgentLib::ConditionResetSettings& settings);
void serialize_reset_settings(const AgentLib::awptree& tree, AgentLib::ConditionResetSettings& settings);

// A configuration document {"config": {uid: condition, ...}}: appends one
// condition per entry in key order. An entry that cannot be read is logged
// with its key and left out; the others are kept.
template <>
void serialize_from<nlohmann::json, std::vector<AgentLib::ConditionPtr>>(const nlohmann::json& document,
                                                                        std::vector<AgentLib::ConditionPtr>& list);

// The same conditions, errors and lines as serialize_from of the text
// parsed (and the same exception for a text that is no JSON), read from the
// text without holding it parsed: each entry of "config" is built, read
// and let go as it arrives, an entry that is no object is never built, and
// what lies outside "config" is skipped. What this costs is the largest
// entry, not the document. A "config" that is no object is read from a
// stand-in holding its first element (the error names that instead of the
// whole value).
std::vector<AgentLib::ConditionPtr> readPolicyConditions(std::string_view text);

// What one policy may hold, far above what a real one needs: its conditions
// (a real policy has tens, a large one a few hundred) and the values of one
// entry (the entry itself and every value nested in it, at any depth: a real
// condition, compound ones with their actions too, holds a few hundred).
// Held parsed each costs far more than its bytes, so that past these a
// policy of the answer's bound would cost many times its size. An entry met
// once the policy holds kMaximumPolicyConditions others (a key not already
// held), and an object entry of more than kMaximumConditionValues values, is
// left out of the policy (a left-out entry of a key named before removes
// that key's earlier entry: the last one named counts); the rest of the
// policy stays. Both readers of a policy (the conditions and the stored
// entries) leave out the same entries; the conditions' reader says so once
// per document, with the number left out.
constexpr std::size_t kMaximumPolicyConditions = 4096;
constexpr std::size_t kMaximumConditionValues = 65536;

template <>
void serialize_from<nlohmann::json, AgentLib::ScriptResultCondition>(const nlohmann::json& document,
                                                                    AgentLib::ScriptResultCondition& condition);
template <>
void serialize_from<AgentLib::awptree, AgentLib::ScriptResultCondition>(const AgentLib::awptree& tree,
                                                                       AgentLib::ScriptResultCondition& condition);

// The parameter records of the other condition types, in both forms. Each
// reads the member (child) "parameters" of the condition it is given.
#define CORVANTA_CONDITION_READERS(T)                                                                                  \
    template <>                                                                                                        \
    void serialize_from<nlohmann::json, AgentLib::T>(const nlohmann::json& document, AgentLib::T& record);            \
    template <>                                                                                                        \
    void serialize_from<AgentLib::awptree, AgentLib::T>(const AgentLib::awptree& tree, AgentLib::T& record)

CORVANTA_CONDITION_READERS(SoftwareInstalledCondition);
CORVANTA_CONDITION_READERS(FileFolderCondition);
CORVANTA_CONDITION_READERS(DeviceRoleCondition);
CORVANTA_CONDITION_READERS(OperatingSystemCondition);
CORVANTA_CONDITION_READERS(CustomFieldsCondition);
CORVANTA_CONDITION_READERS(CompoundCondition);
CORVANTA_CONDITION_READERS(PerfStatsCondition);
CORVANTA_CONDITION_READERS(SMARTStatusCondition);
CORVANTA_CONDITION_READERS(RaidStatusCondition);
CORVANTA_CONDITION_READERS(BatteryStatusCondition);
CORVANTA_CONDITION_READERS(StateChangeCondition);
CORVANTA_CONDITION_READERS(EventLogCondition);
CORVANTA_CONDITION_READERS(WSCStatusCondition);
CORVANTA_CONDITION_READERS(BitLockerCondition);
CORVANTA_CONDITION_READERS(CvssCondition);
CORVANTA_CONDITION_READERS(PatchLastInstalledCondition);
CORVANTA_CONDITION_READERS(PendingRebootCondition);
CORVANTA_CONDITION_READERS(BackupJobStuckCondition);

#undef CORVANTA_CONDITION_READERS

// A duration object {"minutes", "hours"} in milliseconds; 0 without
// "minutes". A "minutes" text is read as a decimal number.
std::int64_t duration_ms(const nlohmann::json& value);

} // namespace Corvanta::Common::Serialize

namespace Corvanta::Common {
// The qualifier's name; a value outside the table throws std::out_of_range.
std::ostream& operator<<(std::ostream& out, TextMatch::LocationQualifier value);
std::ostream& operator<<(std::ostream& out, TextMatch::IntegrityQualifier value);
} // namespace Corvanta::Common
