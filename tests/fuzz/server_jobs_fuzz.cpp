// The server's job documents, read by every reader the agent has for them:
// the scripting worker's queue (a job object whose content must be an action
// set, its actions with their scripts and parameters), the managed-job
// readers and factories (a "jobs" list of action-set and plain jobs, their
// stored action outputs and their written forms), and the job record of the
// alerting engine (JSON and property-tree forms, the nodes payload).
//
// Input: a job list {"jobs": [...]} or one job object.

#include "fuzz_support.h"

#include "agent-common/json_document.h"

#include "agentlib/core/awptree.h"
#include "agentlib/core/job.h"
#include "agentlib/core/managed_jobs/managed_actionset_job.h"
#include "agentlib/core/managed_jobs/managed_job.h"
#include "agentlib/scripting/actionset_schedule.h"
#include "logging/tracer.h"
#include "qt-svclib/workers/base/job_qt.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

using namespace Corvanta::AgentLib;

namespace {

// What the scripting worker does with a queued job object.
void scriptingQueue(const QJsonObject& object)
{
    try {
        JobQt job(object);
        (void)job.uid();
        (void)job.status();
    } catch (const std::exception&) {
        return; // dropped: its content is no action set
    }
    try {
        const nlohmann::json parsed =
            Corvanta::Common::parseJson(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
        const Scripting::ActionSetSchedule set = Scripting::ActionSetSchedule::fromJob(parsed);
        for (const Scripting::Action& action : set.actions) {
            (void)action.uid();
            (void)action.scriptVariablesText();
            (void)action.isRunAsSystem();
            std::string error;
            (void)action.script.validate(error);
        }
    } catch (const std::exception&) {
        // the worker logs "its actions cannot be read"
    }
}

// The managed-job readers let the JSON library's type errors and the index
// conversion errors reach their caller (no caller in the agent reads server
// text with them yet): those are caught here, anything else is a fault.
void managedJobs(const std::string& text)
{
    std::vector<Core::ManagedJobPtr> jobs;
    try {
        std::int32_t total = 0;
        std::int32_t failed = 0;
        jobs = Core::ManagedJob::createJobsFromJsonString(text, total, failed);
    } catch (const std::exception&) {
    }
    try {
        if (auto single = Core::ManagedJob::createFromJsonString(text))
            jobs.push_back(std::move(single));
    } catch (const std::exception&) {
    }
    for (const Core::ManagedJobPtr& job : jobs) {
        (void)job->toJsonString();
        (void)job->toServerJsonString();
        auto set = std::dynamic_pointer_cast<Core::ManagedActionSetJob>(job);
        if (!set)
            continue;
        (void)set->currentActionIndex();
        try {
            set->loadActionOutputs();
        } catch (const std::exception&) {
        }
        (void)set->toServerJsonString();
        try {
            (void)set->toActionSetSchedule();
        } catch (const std::exception&) {
        }
        Core::ActionOutput output(1700000000, set->getUid());
        output.complete(1700000010, true, "done");
        try {
            set->setActionOutput(set->currentActionIndex() + 1, output);
        } catch (const nlohmann::json::type_error&) {
        }
        (void)set->toJsonString();
    }
}

// The alerting engine's job record of a server job.
void jobRecord(const nlohmann::json& object)
{
    const auto tracer = VR_TRACER("FUZZ");
    Core::Job job(tracer, object);
    (void)job.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)job.toNodesPayload(1);
    awptree tree;
    job.toPropertyTree(tree);
    Core::Job again(tracer, tree);
    (void)again.toJson();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    const std::string text = Corvanta::Fuzz::bytesText(data, size);

    const QJsonDocument document = Corvanta::Common::parseJsonDocument(QByteArray::fromStdString(text));
    if (document.isObject()) {
        const QJsonValue list = document.object().value(QStringLiteral("jobs"));
        if (list.isArray()) {
            for (const QJsonValue& entry : list.toArray())
                scriptingQueue(entry.toObject());
        } else {
            scriptingQueue(document.object());
        }
    }

    managedJobs(text);

    const nlohmann::json parsed = Corvanta::Common::readJson(text, "job list");
    if (parsed.is_object() && parsed.contains("jobs") && parsed["jobs"].is_array()) {
        for (const nlohmann::json& entry : parsed["jobs"])
            jobRecord(entry);
    } else if (!parsed.is_discarded()) {
        jobRecord(parsed);
    }
    return 0;
}
