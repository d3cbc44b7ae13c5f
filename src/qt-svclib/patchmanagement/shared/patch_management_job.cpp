#include "qt-svclib/patchmanagement/shared/patch_management_job.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/monitoring/distress_capture.h"
#include "agentlib/core/awptree.h"
#include "base/clock.h"
#include "logging/tracer.h"
#include "logging/vr_log.h"

#include <QJsonObject>

#include <boost/property_tree/json_parser.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>

namespace Corvanta::Common::PatchManagement {

namespace {

constexpr const char* InvalidJobCode = "SERVER_INVALID_JOB_JSON";

// Job documents carry secrets: the copy in the signal is masked.
std::string maskedTreeText(const AgentLib::awptree& tree)
{
    try {
        std::ostringstream out;
        boost::property_tree::write_json(out, tree, true);
        return CommonUtils::sanitizeLogPayload(out.str());
    } catch (...) {
        return "<input cannot be written as JSON>";
    }
}

void reportInvalid(const std::string& message)
{
    try {
        VR_CAPTURE_DISTRESS(VR_DISTRESS_ERROR, InvalidJobCode, message);
    } catch (...) {
        VRLOG_FATAL("FIX ME! Failed to capture distress message!");
    }
}

} // namespace

PatchManagementJob::PatchManagementJob(const Tracer& tracer, const std::string& uid) : Job(tracer, uid) {}

PatchManagementJob::PatchManagementJob(const Tracer& tracer, const nlohmann::json& object) : Job(tracer, object)
{
    try {
        readPatchesToApply(object);
    } catch (const std::exception&) {
        reportInvalid("Invalid job JSON");
    }
}

PatchManagementJob::PatchManagementJob(const Tracer& tracer, const AgentLib::awptree& tree) : Job(tracer, tree)
{
    if (!valid)
        return;
    try {
        readTree(tree);
    } catch (const std::exception&) {
        reportInvalid(fmt::format("Invalid job JSON :{}", maskedTreeText(tree)));
    }
}

void PatchManagementJob::readPatchesToApply(const nlohmann::json& object)
{
    if (!object.is_object())
        return;
    const auto content = object.find("content");
    if (content == object.end() || !content->is_object())
        return;
    const auto patches = content->find("patchesToApply");
    if (patches == content->end() || !patches->is_array())
        return;
    for (const auto& element : *patches)
        patchesToApply.push_back(element.is_string() ? element.get<std::string>() : std::string());
}

void PatchManagementJob::readTree(const AgentLib::awptree& tree)
{
    // A job whose process data cannot be read is not valid, although the
    // base part of it was.
    valid = false;
    if (const auto content = tree.get_child_optional("content")) {
        processId = content->get<std::uint64_t>("processId");
        processName = content->get_child("processName").data();
    }
    valid = true;
    const auto userId = tree.get_child_optional("appUserId");
    const auto message = tree.get_child_optional("data.message");
    if (!userId || !message)
        return;
    for (const auto& [key, child] : *message) {
        if (key != "params")
            continue;
        const auto name = child.get_child_optional("appUserName");
        if (!name)
            continue;
        // Read only here: without a named user the id is never looked at.
        const std::int32_t id = tree.get<std::int32_t>("appUserId");
        appUserLabel = fmt::format(L"Corvanta: {} [{}]", name->data(), id);
        return;
    }
}

std::shared_ptr<PatchManagementJob> PatchManagementJob::create(const Tracer& tracer, std::string sourceUid,
                                                               std::int64_t createTime)
{
    auto job = std::make_shared<PatchManagementJob>(tracer, std::string());
    job->sourceUid = std::move(sourceUid);
    job->createTime = createTime;
    job->setStatus(tracer, "START_REQUESTED");
    job->jobType = JobType;
    return job;
}

void PatchManagementJob::setStarted()
{
    jobType = JobType;
    updateTime = std::chrono::duration_cast<std::chrono::seconds>(Clock::instance().now().time_since_epoch()).count();
    setStatus(VR_TRACER(""), "STARTED");
}

void PatchManagementJob::toPropertyTree(AgentLib::awptree& tree)
{
    Job::toPropertyTree(tree);
    tree.erase("content"); // every top-level entry of that key
    AgentLib::awptree content;
    content.put("processId", processId);
    content.put_child("processName", AgentLib::awptree(processName));
    tree.push_back({"content", content});
}

} // namespace Corvanta::Common::PatchManagement
