#include "agentlib/core/job.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/commonutils_text.h"
#include "agent-common/commonutils_time.h"
#include "agent-common/job_states.h"
#include "agent-common/json_document.h"
#include "agent-common/json_numbers.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agent-common/monitoring/distresscodes.h"
#include "agent-common/server/result_message.h"
#include "agentlib/core/awptree.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

#include <boost/property_tree/json_parser.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace Corvanta::AgentLib::Core {

namespace {

constexpr const char* kInvalidJobCode = "SERVER_INVALID_JOB_JSON";

Common::ResultMessage toResultMessage(const LocalizedMessage& message)
{
    Common::ResultMessage out;
    out.code = message.key;
    out.params = message.params;
    return out;
}

// The text of a JSON string member; empty when absent. A member of another
// type throws the JSON library's type error.
std::string textOf(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return std::string();
    return it->get<std::string>();
}

// A number (fractions cut toward zero) or an ISO text; other types leave the
// time unchanged.
void readTime(const nlohmann::json& object, const char* key, std::int64_t& target)
{
    const auto it = object.find(key);
    if (it == object.end())
        return;
    if (it->is_number_integer())
        target = Common::jsonInteger<std::int64_t>(*it);
    else if (it->is_number_unsigned())
        target = static_cast<std::int64_t>(Common::jsonInteger<std::uint64_t>(*it));
    else if (it->is_number_float())
        target = static_cast<std::int64_t>(it->get<double>());
    else if (it->is_string()) {
        const auto [seconds, ok] = CommonUtils::tryIsoUtcToEpoch(it->get<std::string>());
        if (!ok)
            throw std::runtime_error(std::string("unreadable time in ") + key);
        target = seconds;
    }
}

std::string qText(const QJsonObject& object, const char* key) { return object.value(key).toString().toStdString(); }

std::int64_t qTime(const QJsonObject& object, const char* key)
{
    return static_cast<std::int64_t>(object.value(key).toVariant().toUInt());
}

} // namespace

const char* jobSourceName(JobSource source)
{
    switch (source) {
    case JobSource::Agent:
        return "Agent";
    case JobSource::Server:
        return "Server";
    default:
        return "Unknown";
    }
}

Job::Tracer Job::callContext(const Tracer& caller) const
{
    const std::string prefix = fmt::format("{}:{}:{}", "AGTJOB", uid, caller.tag());
    return Tracer(caller.file(), caller.line(), formatFileLine(caller.file(), static_cast<unsigned>(caller.line())),
                  prefix);
}

Job::Job(const Tracer& caller, const std::string& givenUid)
{
    if (!givenUid.empty()) {
        source = JobSource::Server;
        uid = givenUid;
    } else {
        source = JobSource::Agent;
        generateUid();
    }
    tracer = std::make_shared<Tracer>(callContext(caller));
    VRLOG_INFO("Created Job: {} from {} ID: {}", tracer->marker(), jobSourceName(source), uid);
}

Job::Job(const Tracer& caller, const QJsonObject& object)
    : Job(caller, object.contains("jobUid") ? qText(object, "jobUid") : std::string())
{
    try {
        for (auto [key, field] : {std::pair<const char*, std::string*>{"jobType", &jobType},
                                  {"sourceUid", &sourceUid},
                                  {"sourceName", &sourceName},
                                  {"sourceConfigUid", &sourceConfigUid},
                                  {"sourceIdentifier", &sourceIdentifier},
                                  {"message", &message}}) {
            if (object.contains(key))
                *field = qText(object, key);
        }
        if (object.contains("jobStatus"))
            setStatus(caller, qText(object, "jobStatus"));
        if (object.contains("jobMessage"))
            jobMessage = qText(object, "jobMessage");
        if (object.contains("createTime"))
            createTime = qTime(object, "createTime");
        if (object.contains("internal"))
            internal = object.value("internal").toBool(false);
        if (object.contains("updateTime"))
            updateTime = qTime(object, "updateTime");
        valid = true;
    } catch (...) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, kInvalidJobCode, "Invalid job JSON");
    }
}

namespace {
// The uid of a server job object, or false when the object has none to take.
bool serverUid(const nlohmann::json& object, std::string& uid)
{
    if (!object.is_object())
        return false;
    const auto it = object.find("jobUid");
    if (it == object.end())
        return true;
    if (!it->is_string())
        return false;
    uid = it->get<std::string>();
    return true;
}

std::string serverUidOrEmpty(const nlohmann::json& object)
{
    std::string uid;
    serverUid(object, uid);
    return uid;
}
} // namespace

// The uid is checked inside the constructor's guard: this constructor runs in
// worker slots, where an exception would end the agent.
Job::Job(const Tracer& caller, const nlohmann::json& object) : Job(caller, serverUidOrEmpty(object))
{
    std::string checked;
    if (!serverUid(object, checked)) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, kInvalidJobCode, "Invalid job JSON.");
        return;
    }
    try {
        readServerJson(object);
    } catch (...) {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, kInvalidJobCode, "Invalid job JSON.");
    }
}

void Job::readServerJson(const nlohmann::json& object)
{
    jobType = textOf(object, "jobType");
    sourceUid = textOf(object, "sourceUid");
    sourceName = textOf(object, "sourceName");
    sourceConfigUid = textOf(object, "sourceConfigUid");
    sourceIdentifier = textOf(object, "sourceIdentifier");
    if (const auto it = object.find("content"); it != object.end())
        content = it->dump();
    message = textOf(object, "message");
    const std::string newResult = textOf(object, "jobResult");
    const std::string newStatus = textOf(object, "jobStatus");
    setStatusAndResult(VR_TRACER(""), newStatus, newResult);
    jobMessage = textOf(object, "jobMessage");
    readTime(object, "createTime", createTime);
    if (const auto it = object.find("internal"); it != object.end() && it->is_boolean())
        internal = it->get<bool>();
    readTime(object, "updateTime", updateTime);
    activityStatus = textOf(object, "activityStatus");

    if (const auto data = object.find("data"); data != object.end() && data->is_object()) {
        if (const auto msg = data->find("message"); msg != data->end() && msg->is_object()) {
            try {
                if (const auto code = msg->find("code"); code != msg->end())
                    dataMessage.key = code->get<std::string>();
                if (const auto params = msg->find("params"); params != msg->end()) {
                    if (params->is_object()) {
                        for (const auto& [name, value] : params->items())
                            dataMessage.addParam(name, value.get<std::string>());
                    } else if (params->is_array()) {
                        for (std::size_t i = 0; i < params->size(); ++i)
                            dataMessage.addParam(std::to_string(i), (*params)[i].get<std::string>());
                    } else if (!params->is_null()) {
                        dataMessage.addParam(std::string(), params->get<std::string>());
                    }
                }
            } catch (const std::exception& e) {
                VRLOG_ERROR("Exception ({}) on serialization of jobid: {}, name: {}, message: {}", e.what(), uid,
                            sourceName, message);
                return;
            }
        }
        if (const auto reason = data->find("resetReason"); reason != data->end())
            resetReason = reason->get<std::string>();
    }
    valid = true;
}

Job::Job(const Tracer& caller, const awptree& tree) : Job(caller, std::string())
{
    fromPropertyTree(caller, tree);
}

void Job::fromPropertyTree(const Tracer& caller, const awptree& tree)
{
    try {
        setUid(caller, tree.get<std::string>("jobUid"));
        jobType = tree.get<std::string>("jobType");
        for (auto [key, field] : {std::pair<const char*, std::string*>{"sourceUid", &sourceUid},
                                  {"sourceName", &sourceName},
                                  {"sourceConfigUid", &sourceConfigUid},
                                  {"sourceIdentifier", &sourceIdentifier}}) {
            if (const auto value = tree.get_optional<std::string>(key))
                *field = *value;
        }
        if (const auto contentTree = tree.get_child_optional("content")) {
            content = toJsonText(*contentTree);
            if (const auto skip = contentTree->get_optional<std::string>("skipIfOffline"))
                skipIfOffline = *skip == "true";
            if (const auto startAt = contentTree->get_optional<std::int64_t>("scheduledTaskStartAt"))
                scheduledTaskStartAt = *startAt;
        }
        if (const auto value = tree.get_optional<std::string>("message"))
            message = *value;
        if (const auto value = tree.get_optional<std::string>("jobStatus"))
            setStatus(VR_TRACER(""), *value);
        if (const auto value = tree.get_optional<std::string>("jobMessage"))
            jobMessage = *value;
        createTime = tree.get<std::int64_t>("createTime");
        if (const auto value = tree.get_optional<bool>("internal"))
            internal = *value;
        if (const auto value = tree.get_optional<std::int64_t>("updateTime"))
            updateTime = *value;
        if (const auto data = tree.get_child_optional("data")) {
            if (const auto msg = data->get_child_optional("message")) {
                try {
                    if (const auto code = msg->get_optional<std::string>("code"))
                        dataMessage.key = *code;
                    if (const auto params = msg->get_child_optional("params")) {
                        for (const auto& [name, child] : *params)
                            dataMessage.addParam(name, wideToUtf8(child.data()));
                    }
                } catch (const std::exception& e) {
                    VRLOG_ERROR("Exception ({}) on serialization of jobid: {}, name: {}, message: {}", e.what(), uid,
                                sourceName, message);
                    return;
                }
            }
            if (const auto reason = data->get_optional<std::string>("resetReason"))
                resetReason = *reason;
        }
        valid = true;
    } catch (...) {
        // Job documents hold passwords and secure script variables; the copy
        // that goes to disk and to the server is masked.
        std::string dump;
        try {
            std::ostringstream out;
            boost::property_tree::write_json(out, tree, true);
            dump = out.str();
        } catch (...) {
            dump = "<input cannot be written as JSON>";
        }
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, kInvalidJobCode,
                            fmt::format("Invalid job JSON :{}",
                                        Corvanta::Common::textExcerpt(CommonUtils::sanitizeLogPayload(dump))));
    }
}

Job::~Job()
{
    VRLOG_INFO("Removing Job: {} UID: [{}] status: {} result: {} ", tracer ? tracer->marker() : std::string("n/a"),
               uid, status, result);
}

void Job::generateUid()
{
    std::string fresh = CommonUtils::randomGuid();
    VRLOG_INFO("{} created with UID: [{}]", tracer ? tracer->marker() : std::string("n/a"), fresh);
    uid = std::move(fresh);
}

void Job::setStatus(const Tracer& caller, const std::string& newStatus)
{
    const Tracer context = callContext(caller);
    if (!Common::isKnownJobStatus(newStatus))
        VRLOG_ERROR("{} Status changed to an unexpected, possibly unsupported value: [{}] to [{}]", context.marker(),
                    status, newStatus);
    status = newStatus;
    CommonUtils::jobStatusLine(uid, sourceName, status, result, context);
}

void Job::setResult(const Tracer& caller, const std::string& newResult)
{
    const Tracer context = callContext(caller);
    if (!result.empty())
        VRLOG_INFO("{} Result changed without status change: [{}] to [{}] -> status[{}]", context.marker(), result,
                   newResult, status);
    if (!newResult.empty() && !Common::isKnownJobResult(newResult))
        VRLOG_ERROR("{} Result changed to an unexpected, possibly unsupported value: [{}] to [{}]", context.marker(),
                    result, newResult);
    result = newResult;
}

void Job::setStatusAndResult(const Tracer& caller, const std::string& newStatus, const std::string& newResult)
{
    setResult(caller, newResult);
    setStatus(caller, newStatus);
}

void Job::setUid(const Tracer& caller, const std::string& newUid)
{
    const Tracer context = callContext(caller);
    if (!uid.empty())
        VRLOG_INFO("{} changed UIDs: [{}] to [{}]", context.marker(), uid, newUid);
    else
        VRLOG_INFO("{} created with specified UID: [{}]", context.marker(), newUid);
    uid = newUid;
}

std::string Job::statusCodeName(std::int32_t statusCode)
{
    switch (statusCode) {
    case JobStatusStartRequested:
        return "START_REQUESTED";
    case JobStatusStarted:
        return "STARTED";
    case JobStatusInProcess:
        return "IN_PROCESS";
    case JobStatusCompleted:
        return "COMPLETED";
    case JobStatusCancelRequested:
        return "CANCEL_REQUESTED";
    case JobStatusCancelled:
        return "CANCELLED";
    default:
        return "unknown";
    }
}

std::string Job::resultCodeName(std::int32_t resultCode)
{
    switch (resultCode) {
    case JobResultCodeSuccess:
        return "SUCCESS";
    case JobResultCodeFailure:
        return "FAILURE";
    case JobResultCodeUnsupported:
        return "UNSUPPORTED";
    case JobResultCodeUncompleted:
        return "UNCOMPLETED";
    default:
        return std::string();
    }
}

nlohmann::json Job::toJson()
{
    if (uid.empty())
        generateUid();
    nlohmann::json j = nlohmann::json::object();
    j["jobUid"] = uid;
    j["jobType"] = jobType;
    j["createTime"] = createTime;
    j["sourceName"] = sourceName;
    j["sourceIdentifier"] = sourceIdentifier;
    j["jobStatus"] = status;
    j["message"] = message;
    j["internal"] = internal;
    j["resultContent"] = {{"errorMessage", errorMessage}};
    j["content"] = content;
    if (!dataMessage.key.empty()) {
        nlohmann::json data = nlohmann::json::object();
        Common::ResultMessage::toJson(toResultMessage(dataMessage), data);
        j["data"] = std::move(data);
    }
    if (updateTime != 0)
        j["updateTime"] = CommonUtils::isoUtcTime(updateTime);
    if (!sourceConfigUid.empty())
        j["sourceConfigUid"] = sourceConfigUid;
    if (!sourceUid.empty())
        j["sourceUid"] = sourceUid;
    if (!result.empty())
        j["jobResult"] = result;
    if (!jobMessage.empty())
        j["jobMessage"] = jobMessage;
    if (!activityStatus.empty())
        j["activityStatus"] = activityStatus;
    return j;
}

void Job::toPropertyTree(awptree& tree)
{
    if (uid.empty())
        generateUid();
    tree.put("jobUid", uid);
    tree.put("jobType", jobType);
    tree.put("createTime", createTime);
    tree.put("sourceName", sourceName);
    if (!sourceConfigUid.empty())
        tree.put("sourceConfigUid", sourceConfigUid);
    if (!sourceUid.empty())
        tree.put("sourceUid", sourceUid);
    tree.put("sourceIdentifier", sourceIdentifier);
    if (updateTime != 0)
        tree.put("updateTime", CommonUtils::isoUtcTime(updateTime));
    if (!result.empty())
        tree.put("jobResult", result);
    tree.put("jobStatus", status);
    tree.put("message", message);
    if (!jobMessage.empty())
        tree.put("jobMessage", jobMessage);
    tree.put("content", content);
    tree.put("internal", internal);
    awptree resultContent;
    resultContent.put("errorMessage", errorMessage);
    tree.put_child("resultContent", resultContent);
    if (!activityStatus.empty())
        tree.put("activityStatus", activityStatus);

    if (dataMessage.key.empty()) {
        VRLOG_ERROR("Unlocalized job found: {} jobid: {}", message, uid);
        return;
    }
    try {
        awptree data;
        Common::ResultMessage::toPropertyTree(toResultMessage(dataMessage), data);
        if (!conditionOutputs.empty()) {
            if (auto params = data.get_child_optional("message.params")) {
                awptree conditions;
                for (const auto& output : conditionOutputs) {
                    awptree entry;
                    entry.put("conditionConfigUid", output->conditionConfigUid);
                    entry.put("conditionUid", output->conditionUid);
                    entry.put("scriptName", output->scriptName);
                    entry.put("outputMessage", output->outputMessage);
                    conditions.push_back({std::string(), entry});
                }
                params->put_child("conditions", conditions);
            }
        }
        if (!resetReason.empty())
            data.put("resetReason", resetReason);
        tree.put_child("data", data);
    } catch (const std::exception& e) {
        VRLOG_ERROR("Exception ({}) on serialization of jobid: {}, name: {}, message: {}", e.what(), uid, sourceName,
                    message);
    }
}

std::string Job::toNodesPayload(std::int64_t nodeId)
{
    updateTime =
        std::chrono::duration_cast<std::chrono::seconds>(Common::Clock::instance().now().time_since_epoch()).count();
    return fmt::format("{{\"nodes\":[{{\"nodeId\":\"{}\",\"jobs\":[{}]}}]}}", nodeId, toJson().dump());
}

} // namespace Corvanta::AgentLib::Core
