#include "agentlib/core/managed_jobs/managed_actionset_job.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/job_vocabulary.h"
#include "agent-common/json_document.h"
#include "agentlib/scripting/actionset_schedule.h"
#include "logging/vr_log.h"

#include <soci/soci.h>

#include <stdexcept>

namespace Corvanta::AgentLib::Core {

namespace {

// The entries of "actionOutputs": an object's members by key, an array's
// elements by position, one unnamed entry for any other single value.
std::vector<std::pair<std::string, nlohmann::ordered_json>> entriesOf(const nlohmann::ordered_json& value)
{
    std::vector<std::pair<std::string, nlohmann::ordered_json>> entries;
    if (value.is_object()) {
        for (const auto& [key, entry] : value.items())
            entries.emplace_back(key, entry);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            entries.emplace_back(std::to_string(i), value[i]);
    } else if (!value.is_null()) {
        entries.emplace_back(std::string(), value);
    }
    return entries;
}

} // namespace

std::string ManagedActionSetJob::jobType() const { return Common::JobTypeActionSet; }

std::optional<nlohmann::ordered_json> ManagedActionSetJob::parsedContent() const
{
    if (getContent().empty())
        return std::nullopt;
    try {
        return Corvanta::Common::parseOrderedJson(getContent());
    } catch (...) {
        return std::nullopt;
    }
}

std::int32_t ManagedActionSetJob::currentActionIndex() const
{
    const auto document = parsedContent();
    if (!document) {
        VRLOG_DEBUG("The job {} doesnt have any content with valid json {}", getUid(), getContent());
        return -1;
    }
    if (!document->is_object())
        return -1;
    const auto status = document->find("actionStatus");
    if (status == document->end() || !status->is_object())
        return -1;
    const auto index = status->find("currActionIndex");
    if (index == status->end() || !index->is_string())
        return -1;
    try {
        return std::stoi(index->get<std::string>());
    } catch (const std::exception& e) {
        VRLOG_ERROR("The job {} has an action index that is not a number: {}", getUid(), e.what());
        return -1;
    }
}

void ManagedActionSetJob::setActionOutput(std::int32_t index, ActionOutput& output)
{
    nlohmann::ordered_json document;
    try {
        document = Corvanta::Common::parseOrderedJson(getContent());
    } catch (...) {
        VRLOG_ERROR("Trying to update the ActionOutput of a ManagedActionSetJob {} that doesnt have a valid json "
                    "content {}",
                    getUid(), getContent());
        return;
    }
    output.jobUid = getUid();
    if (document.is_null())
        document = nlohmann::ordered_json::object();
    if (!document.contains("actionOutputs"))
        document["actionOutputs"] = nlohmann::ordered_json::object();
    document["actionOutputs"][std::to_string(index)] = output.toJson();
    document["actionStatus"] = output.toActionStatusJson(index);
    setContent(dumpCompact(document));
    actionOutputs.insert_or_assign(index, output);
}

void ManagedActionSetJob::loadActionOutputs()
{
    const auto document = parsedContent();
    if (!document) {
        VRLOG_DEBUG("Trying to get the ActionOutput of a ManagedActionSetJob that doesnt have a valid json content {}",
                    getContent());
        return;
    }
    if (!document->is_object() || !document->contains("actionStatus") || !document->contains("actionOutputs"))
        return;
    const auto entries = entriesOf(document->at("actionOutputs"));
    if (!document->at("actionOutputs").is_object()) {
        // Outputs sent as a list are stored back by index, as an object.
        nlohmann::ordered_json rewritten = *document;
        rewritten["actionOutputs"] = nlohmann::ordered_json::object();
        setContent(dumpCompact(rewritten));
    }
    for (const auto& [name, entry] : entries) {
        const std::int32_t index = std::stoi(name);
        ActionOutput output = ActionOutput::fromJson(nlohmann::json(entry), getUid());
        setActionOutput(index, output);
    }
}

Scripting::ActionSetSchedule ManagedActionSetJob::toActionSetSchedule() const
{
    nlohmann::json document;
    if (const auto parsed = parsedContent())
        document = nlohmann::json(*parsed);
    else
        VRLOG_ERROR("Trying to get the ActionSet of a ManagedActionSetJob {} that doesnt have a valid json content {}",
                    getUid(), getContent());
    return Scripting::ActionSetSchedule(CommonUtils::randomGuid(), document, Common::JobTypeActionSet, false,
                                        std::string());
}

nlohmann::ordered_json ManagedActionSetJob::toServerJson() const
{
    nlohmann::ordered_json batch = ManagedJob::toServerJson();
    const nlohmann::ordered_json::json_pointer pointer("/nodes/0/jobs/0/content");
    if (batch.contains(pointer)) {
        nlohmann::ordered_json& content = batch[pointer];
        if (content.is_object())
            content.erase("actionOutputs");
    }
    nlohmann::ordered_json& jobs = batch["nodes"][0]["jobs"];
    for (const auto& [index, output] : actionOutputs) {
        const ActionOutput copy = output;
        jobs.push_back(copy.toServerJson(*this));
    }
    return batch;
}

std::shared_ptr<ManagedActionSetJob> ManagedActionSetJob::createFromSqlRow(const soci::row& row)
{
    std::string type;
    try {
        type = row.get_indicator("type") == soci::i_null ? std::string() : row.get<std::string>("type");
    } catch (const std::exception& e) {
        VRLOG_ERROR("Trying to parse a job row that cannot be read: {}", e.what());
        return nullptr;
    }
    if (type != Common::JobTypeActionSet) {
        VRLOG_ERROR("Trying to parse a job SQL that should be ACTIONSET but is {}", type);
        return nullptr;
    }
    return fromSqlRow<ManagedActionSetJob>(row);
}

std::shared_ptr<ManagedActionSetJob> ManagedActionSetJob::createFromJson(const nlohmann::json& value)
{
    if (!value.is_object() || !value.contains("jobType")) {
        VRLOG_ERROR("Trying to parse a job json that doesnt have a jobType but should have.");
        return nullptr;
    }
    if (value.at("jobType") != Common::JobTypeActionSet) {
        VRLOG_ERROR("Trying to parse a job json that should be ACTIONSET but is {}",
                    Common::jsonExcerpt(value.at("jobType")));
        return nullptr;
    }
    auto job = fromJson<ManagedActionSetJob>(value);
    if (!job)
        return nullptr;
    try {
        // A progress document whose indexes are not numbers is refused as a
        // whole rather than half loaded.
        const auto document = job->parsedContent();
        if (document && document->is_object() && document->contains("actionStatus")) {
            const auto& status = document->at("actionStatus");
            if (status.is_object() && status.contains("currActionIndex") && status.at("currActionIndex").is_string())
                (void)std::stoi(status.at("currActionIndex").get<std::string>());
        }
        job->loadActionOutputs();
    } catch (const std::exception& e) {
        VRLOG_ERROR("Trying to parse a job json with an action index that is not a number: {}", e.what());
        return nullptr;
    }
    job->markSynchronized(static_cast<std::uint32_t>(job->stateType()));
    return job;
}

} // namespace Corvanta::AgentLib::Core
