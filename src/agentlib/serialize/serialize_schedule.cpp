#include "agentlib/serialize/serialize_schedule.h"
#include "agent-common/json_document.h"

#include "agent-common/json_numbers.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/monitoring/distresscodes.h"
#include "logging/vr_log.h"

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace Corvanta::AgentLib::Policy {

void to_json(nlohmann::json& j, WeekDay day) { j = weekDayName(day); }
void to_json(nlohmann::json& j, Month month) { j = monthName(month); }
void to_json(nlohmann::json& j, ScheduleType type) { j = scheduleTypeName(type); }

void from_json(const nlohmann::json& j, WeekDay& day) { day = weekDayFromName(j.get<std::string>(), day); }
void from_json(const nlohmann::json& j, Month& month) { month = monthFromName(j.get<std::string>()); }
void from_json(const nlohmann::json& j, ScheduleType& type) { type = scheduleTypeFromString(j.get<std::string>()); }

void to_json(nlohmann::json& j, const ScheduleEx& schedule)
{
    Common::Serialize::serialize_to<nlohmann::json, ScheduleEx>(j, schedule);
}

void from_json(const nlohmann::json& j, ScheduleEx& schedule)
{
    Common::Serialize::serialize_from<nlohmann::json, ScheduleEx>(j, schedule);
}

} // namespace Corvanta::AgentLib::Policy

namespace Corvanta::Common::Serialize {

using namespace AgentLib::Policy;

namespace {

void logMemberError(const nlohmann::json& value, const std::string& key, const std::exception& e)
{
    VRLOG_ERROR("While parsing ScheduleEx from Json message: {}", Corvanta::Common::jsonExcerpt(value));
    VRLOG_ERROR("Failed to get SubObject \"{}\" with internal error: {}", key, e.what());
}

// Runs a member conversion; a JSON error is logged and leaves the field.
template <typename F>
void guarded(const nlohmann::json& value, const std::string& key, F convert)
{
    if (!value.is_object() || !value.contains(key))
        return;
    try {
        convert(value.at(key));
    } catch (const nlohmann::json::exception& e) {
        logMemberError(value, key, e);
    }
}

[[noreturn]] void throwTypeError(const char* expected, const nlohmann::json& j)
{
    throw nlohmann::json::type_error::create(302, std::string("type must be ") + expected + ", but is " + j.type_name(),
                                             &j);
}

void badConfig(const char* message)
{
    VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, DistressCodes::BAD_SCHEDULE_CONFIG, message);
}

} // namespace

void readOptionalInt(const nlohmann::json& value, const std::string& key, std::int32_t& field)
{
    guarded(value, key, [&](const nlohmann::json& member) { field = Common::jsonInteger<std::int32_t>(member); });
}

std::int32_t readIntOrText(const nlohmann::json& value, const std::string& key)
{
    if (!value.is_object())
        return -1;
    const auto it = value.find(key);
    if (it == value.end())
        return -1;
    if (it->is_number_integer() || it->is_number_unsigned())
        return Common::jsonInteger<std::int32_t>(*it);
    if (it->is_string())
        return std::stoi(it->get<std::string>());
    return -1;
}

void setStagger(std::int32_t seconds, ScheduleEx& record)
{
    if (seconds < 0) {
        badConfig("staggerDuration is not a positive integer in policy");
        return;
    }
    record.staggerMinutes = static_cast<std::uint64_t>(seconds) / 60;
}

template <>
void serialize_from<nlohmann::json, ScheduleEx>(const nlohmann::json& value, ScheduleEx& target)
{
    readOptionalInt(value, "scheduleDuration", target.scheduleDuration);
    readOptionalInt(value, "scheduleHour", target.scheduleHour);
    guarded(value, "scheduleType", [&](const nlohmann::json& m) {
        target.scheduleType = scheduleTypeFromString(m.get<std::string>());
    });
    readOptionalInt(value, "dayOfMonth", target.dayOfMonth);
    guarded(value, "weekNumber", [&](const nlohmann::json& m) {
        if (!m.is_number())
            throwTypeError("number", m);
        target.weekNumber = Common::jsonInteger<std::int32_t>(m);
    });
    readOptionalInt(value, "month", target.month);
    readOptionalInt(value, "scheduleMinute", target.scheduleMinute);
    guarded(value, "timeZone", [&](const nlohmann::json& m) { target.timeZone = m.get<std::string>(); });
    readOptionalInt(value, "scheduleAfterDays", target.scheduleAfterDays);
    guarded(value, "weekDays", [&](const nlohmann::json& m) {
        if (!m.is_array())
            throwTypeError("array", m);
        std::vector<WeekDay> days;
        for (const auto& element : m) {
            // A name that is none of the nine gives WEEKDAY_UNKNOWN.
            WeekDay day = WEEKDAY_UNKNOWN;
            from_json(element, day);
            days.push_back(day);
        }
        target.weekDays = std::move(days);
    });
    weekDaysToSingleDay(target.weekDays, target.weekDay);
    guarded(value, "months", [&](const nlohmann::json& m) {
        if (!m.is_array())
            throwTypeError("array", m);
        std::vector<Month> months;
        for (const auto& element : m) {
            Month month = DEC;
            from_json(element, month);
            months.push_back(month);
        }
        target.months = std::move(months);
    });

    if (!value.is_object())
        return;
    const auto period = value.find("staggerPeriod");
    if (period == value.end() || !period->is_object())
        return;
    const auto duration = period->find("staggerDuration");
    if (duration == period->end()) {
        badConfig("staggerPeriod is present but staggerDuration is missing in policy");
    } else if (duration->is_number()) {
        setStagger(Common::jsonInteger<std::int32_t>(*duration), target);
    } else if (duration->is_string()) {
        std::int32_t seconds = 0;
        try {
            seconds = std::stoi(duration->get<std::string>());
        } catch (const std::exception&) {
            // No digits, or beyond the 32-bit range: either way not a
            // duration the policy can mean.
            badConfig("staggerDuration is not an integer in policy");
            return;
        }
        setStagger(seconds, target);
    } else {
        badConfig("staggerDuration is not expected type in policy");
    }
}

template <>
void serialize_from<nlohmann::json, Schedule>(const nlohmann::json& value, Schedule& target)
{
    target.scheduleType = scheduleTypeFromString(value.at("scheduleType").get<std::string>());
    target.scheduleMinute = readIntOrText(value, "scheduleMinute");
    target.scheduleHour = readIntOrText(value, "scheduleHour");
    target.month = readIntOrText(value, "month");
    target.dayOfMonth = readIntOrText(value, "dayOfMonth");
    target.timeZone = "_Local";
    if (const auto it = value.find("timeZone"); it != value.end() && it->is_string())
        target.timeZone = it->get<std::string>();
    const auto days = value.find("weekDays");
    if (days == value.end() || days->is_null())
        return;
    const auto append = [&](const nlohmann::json& element) {
        target.weekDays.push_back(WEEKDAY_UNKNOWN);
        weekdayFromString(element.get<std::string>(), target.weekDays.back());
    };
    if (days->is_array() || days->is_object()) {
        for (const auto& element : *days)
            append(element);
    } else {
        append(*days);
    }
}

template <>
void serialize_to<nlohmann::json, ScheduleEx>(nlohmann::json& document, const ScheduleEx& record)
{
    document["scheduleDuration"] = record.scheduleDuration;
    document["scheduleHour"] = record.scheduleHour;
    document["scheduleType"] = scheduleTypeName(record.scheduleType);
    document["dayOfMonth"] = record.dayOfMonth;
    document["weekNumber"] = record.weekNumber;
    document["month"] = record.month;
    document["scheduleMinute"] = record.scheduleMinute;
    document["timeZone"] = record.timeZone;
    document["scheduleAfterDays"] = record.scheduleAfterDays;
    nlohmann::json days = nlohmann::json::array();
    for (const WeekDay d : record.weekDays)
        days.push_back(weekDayName(d));
    document["weekDays"] = std::move(days);
    document["weekDay"] = weekDayName(record.weekDay);
    nlohmann::json months = nlohmann::json::array();
    for (const Month m : record.months)
        months.push_back(monthName(m));
    document["months"] = std::move(months);
}

template <>
void serialize_from<boost::property_tree::ptree, ScheduleEx>(const boost::property_tree::ptree& tree,
                                                             ScheduleEx& target)
{
    target.scheduleHour = tree.get<int>("scheduleHour");
    target.scheduleDuration = tree.get_optional<int>("scheduleDuration").value_or(0);
    if (const auto period = tree.get_child_optional("staggerPeriod"))
        setStagger(period->get_optional<int>("staggerDuration").value_or(0), target);
    if (const auto type = tree.get_optional<std::string>("scheduleType"))
        target.scheduleType = scheduleTypeFromString(*type);
    if (const auto v = tree.get_optional<int>("dayOfMonth"))
        target.dayOfMonth = *v;
    if (const auto v = tree.get_optional<int>("weekNumber"))
        target.weekNumber = *v;
    if (const auto v = tree.get_optional<int>("month"))
        target.month = *v;
    if (tree.get_optional<int>("scheduleMinute"))
        target.scheduleMinute = tree.get<int>("scheduleMinute");
    if (const auto zone = tree.get_optional<std::string>("timeZone"))
        target.timeZone = *zone;
    target.weekDays.clear();
    std::vector<std::string> names;
    if (const auto days = tree.get_child_optional("weekDays")) {
        for (const auto& child : *days) {
            target.weekDays.push_back(WEEKDAY_UNKNOWN);
            weekdayFromString(child.second.data(), target.weekDays.back());
            names.push_back(child.second.data());
        }
    }
    weekDaysToSingleDay(names, target.weekDay);
    if (tree.get_optional<int>("scheduleAfterDays"))
        target.scheduleAfterDays = tree.get<int>("scheduleAfterDays");
    target.months.clear();
    if (const auto months = tree.get_child_optional("months")) {
        for (const auto& child : *months)
            target.months.push_back(monthFromName(child.second.data()));
    }
}

template <>
void serialize_from<boost::property_tree::ptree, Schedule>(const boost::property_tree::ptree& tree, Schedule& target)
{
    target.scheduleType = scheduleTypeFromString(tree.get<std::string>("scheduleType"));
    if (const auto v = tree.get_optional<int>("scheduleMinute"))
        target.scheduleMinute = *v;
    if (const auto v = tree.get_optional<int>("scheduleHour"))
        target.scheduleHour = *v;
    if (const auto v = tree.get_optional<int>("month"))
        target.month = *v;
    if (const auto v = tree.get_optional<int>("dayOfMonth"))
        target.dayOfMonth = *v;
    if (const auto zone = tree.get_optional<std::string>("timeZone"))
        target.timeZone = *zone;
    if (const auto days = tree.get_child_optional("weekDays")) {
        for (const auto& child : *days) {
            target.weekDays.push_back(WEEKDAY_UNKNOWN);
            weekdayFromString(child.second.data(), target.weekDays.back());
        }
    }
}

} // namespace Corvanta::Common::Serialize
