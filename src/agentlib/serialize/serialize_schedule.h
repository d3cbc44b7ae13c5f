#pragma once
// JSON and property-tree forms of the policy schedules. The ScheduleEx reader
// is tolerant: a member of the wrong type is logged and skipped, bad stagger
// settings raise distress signals. The action-set Schedule readers let
// document errors reach the caller.

#include "agentlib/policy/schedule.h"
#include "agentlib/serialize/serialize.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace Corvanta::Common::Serialize {

using AgentLib::Policy::Schedule;
using AgentLib::Policy::ScheduleEx;

template <>
void serialize_from<nlohmann::json, ScheduleEx>(const nlohmann::json& source, ScheduleEx& target);
template <>
void serialize_from<nlohmann::json, Schedule>(const nlohmann::json& source, Schedule& target);
template <>
void serialize_to<nlohmann::json, ScheduleEx>(nlohmann::json& document, const ScheduleEx& record);
template <>
void serialize_from<boost::property_tree::ptree, ScheduleEx>(const boost::property_tree::ptree& source,
                                                             ScheduleEx& target);
template <>
void serialize_from<boost::property_tree::ptree, Schedule>(const boost::property_tree::ptree& source,
                                                           Schedule& target);

// Converts the member `key` of an object into `field`; a member of another
// type is logged (two error lines) and leaves the field unchanged.
void readOptionalInt(const nlohmann::json& value, const std::string& key, std::int32_t& field);
// -1 when absent or neither an integer nor a text; a text is read the way
// std::stoi reads it, and its conversion errors reach the caller.
std::int32_t readIntOrText(const nlohmann::json& value, const std::string& key);
// Negative seconds raise BAD_SCHEDULE_CONFIG and change nothing; otherwise
// staggerMinutes = seconds / 60.
void setStagger(std::int32_t seconds, ScheduleEx& record);

} // namespace Corvanta::Common::Serialize

namespace Corvanta::AgentLib::Policy {

void to_json(nlohmann::json& j, WeekDay day);
void to_json(nlohmann::json& j, Month month);
void to_json(nlohmann::json& j, ScheduleType type);
// The value must be a text (type error 302 otherwise).
void from_json(const nlohmann::json& j, WeekDay& day);
void from_json(const nlohmann::json& j, Month& month);
void from_json(const nlohmann::json& j, ScheduleType& type);

void to_json(nlohmann::json& j, const ScheduleEx& schedule);
void from_json(const nlohmann::json& j, ScheduleEx& schedule);

} // namespace Corvanta::AgentLib::Policy
