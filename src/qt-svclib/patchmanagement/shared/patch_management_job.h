#pragma once
// A job of the operating-system patch worker: the agent's job record with a
// process id and name carried in its content, the label of an application
// user, a recovery flag and the patches an immediate update installs. Server
// jobs are read from the job objects of the worker's job answer, the
// worker's own scheduled scans and updates are made by `create`, and every
// job is reported in its property-tree form.
//
// Held by shared pointer and used on the owning worker's thread only.

#include "agentlib/core/job.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Corvanta::Common::PatchManagement {

class PatchManagementJob : public AgentLib::Core::Job {
public:
    static constexpr const char* JobType = "PATCH_MANAGEMENT";

    // An empty uid makes an agent job with a new uid.
    PatchManagementJob(const Tracer& tracer, const std::string& uid);
    // A job object of the server's answer: the base members, then the
    // "patchesToApply" array of a "content" object (an element that is not a
    // text gives an empty entry; any other shape gives no patches, silently).
    PatchManagementJob(const Tracer& tracer, const nlohmann::json& object);
    // The tree form: the base members, then "content"."processId" and
    // "processName" (both required when "content" exists) and the
    // application user's label. A failure raises SERVER_INVALID_JOB_JSON
    // with the (masked) tree; members read before it keep their values, and
    // a job whose process data could not be read is not valid.
    PatchManagementJob(const Tracer& tracer, const AgentLib::awptree& tree);

    // An agent job for a scheduled run: status "START_REQUESTED", type
    // "PATCH_MANAGEMENT".
    static std::shared_ptr<PatchManagementJob> create(const Tracer& tracer, std::string sourceUid,
                                                      std::int64_t createTime);

    // Type "PATCH_MANAGEMENT", updateTime now (from the process clock),
    // status "STARTED".
    void setStarted();

    // The base members, with "content" replaced by one sub-tree holding
    // "processId" and "processName", written as the last top-level entry.
    void toPropertyTree(AgentLib::awptree& tree) override;

    std::uint64_t processId = 0;
    std::wstring processName;
    std::wstring appUserLabel; // "Corvanta: <name> [<id>]"
    bool recoveryJob = false;
    std::vector<std::string> patchesToApply;

private:
    void readPatchesToApply(const nlohmann::json& object);
    void readTree(const AgentLib::awptree& tree);
};

using PatchManagementJobPtr = std::shared_ptr<PatchManagementJob>;

} // namespace Corvanta::Common::PatchManagement
