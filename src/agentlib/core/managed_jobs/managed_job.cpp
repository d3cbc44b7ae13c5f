#include "agentlib/core/managed_jobs/managed_job.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_time.h"
#include "agent-common/job_vocabulary.h"
#include "agent-common/json_document.h"
#include "agent-common/json_numbers.h"
#include "agentlib/core/managed_jobs/managed_actionset_job.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>
#include <soci/soci.h>

#include <chrono>
#include <limits>
#include <stdexcept>

namespace Corvanta::AgentLib::Core {

namespace {

constexpr std::int64_t kNanos = 1000000000;

std::int64_t nowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Common::Clock::instance().now().time_since_epoch())
        .count();
}

// ---- Row columns ----------------------------------------------------------

std::string textColumn(const soci::row& row, const char* name)
{
    if (row.get_indicator(name) == soci::i_null)
        return std::string();
    return row.get<std::string>(name);
}

long long integerColumn(const soci::row& row, const char* name)
{
    if (row.get_indicator(name) == soci::i_null)
        return 0;
    switch (row.get_properties(name).get_data_type()) {
    case soci::dt_integer:
        return row.get<int>(name);
    case soci::dt_unsigned_long_long:
        return static_cast<long long>(row.get<unsigned long long>(name));
    default:
        return row.get<long long>(name); // anything else: the library's cast error
    }
}

// ---- JSON values ----------------------------------------------------------

[[noreturn]] void typeError(const char* expected, const nlohmann::json& v)
{
    throw nlohmann::json::type_error::create(302, std::string("type must be ") + expected + ", but is " + v.type_name(),
                                             &v);
}

// Seconds as a number, or as the texts the writer produces: decimal digits
// ("createTime") and ISO time ("updateTime").
std::int64_t seconds(const nlohmann::json& v)
{
    if (v.is_number())
        return Common::jsonInteger<std::int64_t>(v);
    if (v.is_string()) {
        const std::string text = v.get<std::string>();
        std::size_t used = 0;
        try {
            const long long value = std::stoll(text, &used);
            if (used == text.size())
                return value;
        } catch (const std::exception&) {
        }
        const auto [epoch, ok] = CommonUtils::tryIsoUtcToEpoch(text);
        if (ok)
            return epoch;
    }
    typeError("number", v);
}

// The time in nanoseconds since the epoch; a time the 64-bit count cannot
// hold (beyond the year 2262) is refused like a value of the wrong kind.
std::int64_t nanos(const nlohmann::json& v)
{
    const std::int64_t value = seconds(v);
    if (value > std::numeric_limits<std::int64_t>::max() / kNanos ||
        value < std::numeric_limits<std::int64_t>::min() / kNanos)
        throw nlohmann::json::type_error::create(302, "time " + std::to_string(value) + " out of range", &v);
    return value * kNanos;
}

bool flagValue(const nlohmann::json& v)
{
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_string() && (v.get<std::string>() == "true" || v.get<std::string>() == "false"))
        return v.get<std::string>() == "true";
    typeError("boolean", v);
}

std::string compactSorted(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

} // namespace

std::string dumpCompact(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ManagedJob::ManagedJob()
    : uid(CommonUtils::randomGuid()), state(stateInstance(8)), synchronizedState(stateInstance(8))
{
    statusUpdateTime = createTime = nowNanos();
    synchronizedTime = lastUpdatedTime;
}

void ManagedJob::setState(std::uint32_t type)
{
    state = stateInstance(type > 8 ? 8 : static_cast<JobStateType>(type));
}

void ManagedJob::setState(JobStatePtr newState)
{
    if (newState)
        state = std::move(newState);
}

void ManagedJob::markSynchronized(std::uint32_t type)
{
    synchronizedState = stateInstance(type > 8 ? 8 : static_cast<JobStateType>(type));
    lastUpdatedTime = 0;
    synchronizedTime = 0;
}

JobStateType ManagedJob::stateType() const
{
    const JobStatePtr held = state;
    return held->type();
}

JobStateType ManagedJob::synchronizedStateType() const
{
    const JobStatePtr held = synchronizedState;
    return held->type();
}

void ManagedJob::generateUid() { uid = CommonUtils::randomGuid(); }

nlohmann::ordered_json ManagedJob::toJson() const
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["jobUid"] = uid;
    j["jobType"] = jobType();
    j["createTime"] = std::to_string(createTime / kNanos);
    if (!sourceName.empty())
        j["sourceName"] = sourceName;
    if (!sourceConfigUid.empty())
        j["sourceConfigUid"] = sourceConfigUid;
    if (!sourceUid.empty())
        j["sourceUid"] = sourceUid;
    j["sourceIdentifier"] = sourceIdentifier;
    j["updateTime"] = CommonUtils::isoUtcTime(statusUpdateTime / kNanos);
    if (!result.empty())
        j["jobResult"] = result;
    j["jobStatus"] = stateName(*state);
    if (!message.empty())
        j["message"] = message;
    j["internal"] = internal ? "true" : "false";
    // Key-sorted payloads; text that is not JSON goes as a string.
    for (auto [key, text] : {std::pair<const char*, const std::string*>{"resultContent", &resultContent},
                             {"data", &data}}) {
        if (text->empty())
            continue;
        try {
            j[key] = nlohmann::ordered_json(Corvanta::Common::parseJson(*text));
        } catch (...) {
            j[key] = *text;
        }
    }
    if (!content.empty()) {
        try {
            j["content"] = Corvanta::Common::parseOrderedJson(content);
        } catch (...) {
            // Left out: the server cannot use content that is not JSON.
        }
    }
    return j;
}

std::string ManagedJob::toJsonString() const { return dumpCompact(toJson()); }

nlohmann::ordered_json ManagedJob::toServerJson() const
{
    nlohmann::ordered_json batch = nlohmann::ordered_json::object();
    batch["nodes"] = nlohmann::ordered_json::array();
    nlohmann::ordered_json node = nlohmann::ordered_json::object();
    node["nodeId"] = std::to_string(nodeId);
    node["jobs"] = nlohmann::ordered_json::array();
    node["jobs"].push_back(toJson());
    batch["nodes"].push_back(std::move(node));
    return batch;
}

std::string ManagedJob::toServerJsonString() const { return dumpCompact(toServerJson()); }

// ---- Readers ------------------------------------------------------------------

template <typename T>
std::shared_ptr<T> ManagedJob::fromSqlRow(const soci::row& row)
{
    try {
        const std::string uuid = textColumn(row, "uuid");
        if (uuid.empty()) {
            VRLOG_ERROR("Job cannot be parsed because it has no uuid");
            return nullptr;
        }
        const std::string status = textColumn(row, "status");
        if (status.empty()) {
            VRLOG_ERROR("Trying to parse a job row with no status");
            return nullptr;
        }
        const JobStateType type = stateTypeFromName(status);
        if (type == 8) {
            VRLOG_ERROR("Trying to parse a job row with a invalid state {}", status);
            return nullptr;
        }
        std::string syncText = textColumn(row, "synchronized_status");
        if (syncText.empty())
            syncText = status;
        const JobStateType syncType = stateTypeFromName(syncText);
        if (syncType == 8) {
            VRLOG_ERROR("Trying to parse a job row with a invalid synchronized state {}", syncText);
            return nullptr;
        }

        auto job = std::make_shared<T>();
        job->setUid(uuid);
        job->setState(static_cast<std::uint32_t>(type));
        job->synchronizedState = stateInstance(syncType);

        if (const long long v = integerColumn(row, "create_time"))
            job->setCreateTime(v * kNanos);
        if (const long long v = integerColumn(row, "status_update_time"))
            job->setStatusUpdateTime(v * kNanos);
        if (const long long v = integerColumn(row, "synchronized_time"))
            job->setSynchronizedTime(static_cast<std::int32_t>(v));
        using Setter = void (ManagedJob::*)(const std::string&);
        for (auto [column, setter] : {std::pair<const char*, Setter>{"source_uuid", &ManagedJob::setSourceUid},
                                      {"source_name", &ManagedJob::setSourceName},
                                      {"source_config_uuid", &ManagedJob::setSourceConfigUid},
                                      {"source_identifier", &ManagedJob::setSourceIdentifier},
                                      {"message", &ManagedJob::setMessage},
                                      {"content", &ManagedJob::setContent},
                                      {"result_content", &ManagedJob::setResultContent},
                                      {"data", &ManagedJob::setData},
                                      {"result", &ManagedJob::setResult}}) {
            const std::string value = textColumn(row, column);
            if (!value.empty())
                ((*job).*setter)(value);
        }
        if (const long long v = integerColumn(row, "app_user_id"))
            job->setAppUserId(static_cast<std::int32_t>(v));
        if (const long long v = integerColumn(row, "node_id"))
            job->setNodeId(static_cast<std::uint32_t>(v));
        job->setInternal(integerColumn(row, "internal") != 0);
        if (const long long v = integerColumn(row, "last_updated_time"))
            job->setLastUpdatedTime(static_cast<std::int32_t>(v));
        else
            job->setLastUpdatedTime(job->getLastUpdatedTime() + 1);
        return job;
    } catch (const std::exception& e) {
        // A missing column or a value of another kind: this row is not a job.
        VRLOG_ERROR("Trying to parse a job row that cannot be read: {}", e.what());
        return nullptr;
    }
}

template <typename T>
std::shared_ptr<T> ManagedJob::fromJson(const nlohmann::json& value)
{
    try {
        if (!value.is_object() || !value.contains("jobUid") || value.at("jobUid").is_null()) {
            VRLOG_ERROR("Trying to parse a job json that doesn't have a jobUid");
            return nullptr;
        }
        if (!value.contains("jobStatus") || value.at("jobStatus").is_null()) {
            VRLOG_ERROR("Trying to parse a job json that doesn't have a status");
            return nullptr;
        }
        const std::string status = value.at("jobStatus").get<std::string>();
        const JobStateType type = stateTypeFromName(status);
        if (type == 8) {
            VRLOG_ERROR("Trying to parse a job json with a invalid state {}", status);
            return nullptr;
        }
        auto job = std::make_shared<T>();
        job->setUid(value.at("jobUid").get<std::string>());
        job->setState(static_cast<std::uint32_t>(type));

        struct Key {
            const char* name;
            const char* nullError; // nullptr: a null value is skipped
            void (*take)(ManagedJob&, const nlohmann::json&);
        };
        static const Key keys[] = {
            {"createTime", "Trying to parse a job json with a null createTime",
             [](ManagedJob& j, const nlohmann::json& v) { j.setCreateTime(nanos(v)); }},
            {"updateTime", "Trying to parse a job json with a null updateTime",
             [](ManagedJob& j, const nlohmann::json& v) { j.setStatusUpdateTime(nanos(v)); }},
            {"sourceUid", "Trying to parse a job json with a null sourceUid",
             [](ManagedJob& j, const nlohmann::json& v) { j.setSourceUid(v.get<std::string>()); }},
            {"sourceName", "Trying to parse a job json with a null sourceName",
             [](ManagedJob& j, const nlohmann::json& v) { j.setSourceName(v.get<std::string>()); }},
            {"sourceConfigUid", "Trying to parse a job json with a null sourceConfigUid",
             [](ManagedJob& j, const nlohmann::json& v) { j.setSourceConfigUid(v.get<std::string>()); }},
            {"sourceIdentifier", "Trying to parse a job json with a null sourceIdentifier",
             [](ManagedJob& j, const nlohmann::json& v) { j.setSourceIdentifier(v.get<std::string>()); }},
            {"message", "Trying to parse a job json with a null message",
             [](ManagedJob& j, const nlohmann::json& v) { j.setMessage(v.get<std::string>()); }},
            {"data", nullptr, [](ManagedJob& j, const nlohmann::json& v) { j.setData(compactSorted(v)); }},
            {"content", nullptr, [](ManagedJob& j, const nlohmann::json& v) { j.setContent(compactSorted(v)); }},
            {"resultContent", nullptr,
             [](ManagedJob& j, const nlohmann::json& v) { j.setResultContent(compactSorted(v)); }},
            {"appUserId", "Trying to parse a job json with a null appuserid",
             [](ManagedJob& j, const nlohmann::json& v) { j.setAppUserId(Common::jsonInteger<std::int32_t>(v)); }},
            {"nodeId", "Trying to parse a job json with a null nodeId",
             [](ManagedJob& j, const nlohmann::json& v) {
                 j.setNodeId(static_cast<std::uint32_t>(v.is_number_unsigned() ? Common::jsonInteger<std::uint64_t>(v)
                                                                                : static_cast<std::uint64_t>(
                                                                                      Common::jsonInteger<std::int32_t>(v))));
             }},
            {"internal", "Trying to parse a job json with a null internal",
             [](ManagedJob& j, const nlohmann::json& v) { j.setInternal(flagValue(v)); }},
            {"jobResult", "Trying to parse a job json with a null result",
             [](ManagedJob& j, const nlohmann::json& v) { j.setResult(v.get<std::string>()); }},
        };
        for (const Key& key : keys) {
            const auto it = value.find(key.name);
            if (it == value.end())
                continue;
            if (it->is_null()) {
                if (!key.nullError)
                    continue;
                VRLOG_ERROR(key.nullError);
                return nullptr;
            }
            key.take(*job, *it);
        }
        return job;
    } catch (const std::exception& e) {
        VRLOG_ERROR("Trying to parse a job json that cannot be read: {}", e.what());
        return nullptr;
    }
}

template std::shared_ptr<ManagedJob> ManagedJob::fromSqlRow<ManagedJob>(const soci::row&);
template std::shared_ptr<ManagedActionSetJob> ManagedJob::fromSqlRow<ManagedActionSetJob>(const soci::row&);
template std::shared_ptr<ManagedJob> ManagedJob::fromJson<ManagedJob>(const nlohmann::json&);
template std::shared_ptr<ManagedActionSetJob> ManagedJob::fromJson<ManagedActionSetJob>(const nlohmann::json&);

// ---- Factories ------------------------------------------------------------------

ManagedJobPtr ManagedJob::createFromSqlRow(const soci::row& row)
{
    std::string type;
    try {
        type = textColumn(row, "type");
    } catch (const std::exception& e) {
        VRLOG_ERROR("Trying to parse a job row that cannot be read: {}", e.what());
        return nullptr;
    }
    if (type.empty()) {
        VRLOG_DEBUG("Trying to parse a job SQL, that does not have a jobType, using base class.");
        return fromSqlRow<ManagedJob>(row);
    }
    if (type == Common::JobTypeActionSet) {
        VRLOG_DEBUG("Found ActionSet type of Job SQL.");
        return ManagedActionSetJob::createFromSqlRow(row);
    }
    VRLOG_ERROR("Unrecognized jobType given {} when parsing SQL", type);
    return nullptr;
}

ManagedJobPtr ManagedJob::createFromJson(const nlohmann::json& value)
{
    // An empty type is what the base class writes itself: read like no type.
    const bool typed = value.is_object() && value.contains("jobType") && value.at("jobType") != "";
    if (typed) {
        const nlohmann::json& type = value.at("jobType");
        if (type == Common::JobTypeActionSet) {
            VRLOG_DEBUG("Found ActionSet type of Job.");
            return ManagedActionSetJob::createFromJson(value);
        }
        VRLOG_ERROR("Unrecognized jobType given {} when parsing Json", Corvanta::Common::jsonExcerpt(type));
        return nullptr;
    }
    VRLOG_DEBUG("Trying to parse a job json that does not have a jobType, using base class.");
    auto job = fromJson<ManagedJob>(value);
    if (job)
        job->markSynchronized(static_cast<std::uint32_t>(job->stateType()));
    return job;
}

ManagedJobPtr ManagedJob::createFromJsonString(const std::string& text)
{
    nlohmann::json value;
    try {
        value = Corvanta::Common::parseJson(text);
    } catch (const nlohmann::json::parse_error& e) {
        VRLOG_DEBUG("The original json str is: {}", Corvanta::Common::textExcerpt(text));
        VRLOG_ERROR("Trying to parse a job json that is not correctly formatted {}", e.what());
        return nullptr;
    }
    auto job = createFromJson(value);
    if (job) {
        VRLOG_INFO("Job {} {} parsed succesfully", job->getUid(), job->getMessage());
        return job;
    }
    VRLOG_DEBUG("The original json str is: {}", Corvanta::Common::textExcerpt(text));
    return nullptr;
}

std::vector<ManagedJobPtr> ManagedJob::createJobsFromJsonString(const std::string& text, std::int32_t& total,
                                                                 std::int32_t& failed)
{
    total = 0;
    failed = 0;
    std::vector<ManagedJobPtr> jobs;
    nlohmann::json value;
    try {
        value = Corvanta::Common::parseJson(text);
    } catch (const nlohmann::json::parse_error& e) {
        VRLOG_DEBUG("The original json str is: {}", Corvanta::Common::textExcerpt(text));
        VRLOG_ERROR("Trying to parse a jobs json that is not correctly formatted {}", e.what());
        return jobs;
    }
    if (!value.is_object() || !value.contains("jobs")) {
        VRLOG_ERROR("Trying to parse a jobs json that doesnt have a job field");
        return jobs;
    }
    const nlohmann::json& list = value.at("jobs");
    std::vector<const nlohmann::json*> entries;
    if (list.is_array() || list.is_object()) {
        for (const auto& entry : list)
            entries.push_back(&entry);
    } else if (!list.is_null()) {
        entries.push_back(&list);
    }
    for (const nlohmann::json* entry : entries) {
        auto job = createFromJson(*entry);
        if (job) {
            VRLOG_INFO("Job {} {} parsed succesfully", job->getUid(), job->getMessage());
            jobs.push_back(std::move(job));
        } else {
            VRLOG_DEBUG("The original json str is: {}", Corvanta::Common::textExcerpt(text));
            ++failed;
        }
        ++total;
    }
    return jobs;
}

} // namespace Corvanta::AgentLib::Core
