#pragma once
// The agent's record of one unit of work whose progress the server follows: a
// condition alert and its reset, the remediation action set of a condition, a
// patch-management run. Every creation, uid change, status change, result
// change and removal is logged under a trace tag that names the job, so one
// job can be followed through the log across workers.
//
// A job is not safe for concurrent modification: its users keep it to one
// thread at a time.

#include "agent-common/translations/localized_message.h"
#include "agentlib/core/awptree_fwd.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJsonObject;

namespace Corvanta::Common::Monitoring {
class Tracer;
}

namespace Corvanta::AgentLib::Core {

// Who made the job. Unknown only while a constructor runs.
enum class JobSource : std::int32_t { Agent = 0, Server = 1, Unknown = 2 };
const char* jobSourceName(JobSource source);

// Numeric status and result codes of records that keep them as numbers (the
// action output).
enum JobStatusCode : std::int32_t {
    JobStatusStartRequested = 1,
    JobStatusStarted = 2,
    JobStatusInProcess = 3,
    JobStatusCompleted = 4,
    JobStatusCancelRequested = 7,
    JobStatusCancelled = 8,
};
enum JobResultCode : std::int32_t {
    JobResultCodeSuccess = 1,
    JobResultCodeFailure = 2,
    JobResultCodeUnsupported = 3,
    JobResultCodeUncompleted = 4,
};

// The output of one condition script, listed with the job's data message.
struct ConditionOutput {
    std::string conditionConfigUid;
    std::string conditionUid;
    std::string scriptName;
    std::string outputMessage;
};

class Job {
public:
    using Tracer = Common::Monitoring::Tracer;
    // Shared callbacks run with the job and dropped after they ran.
    using Handler = std::shared_ptr<std::function<void(const Job&)>>;

    // An empty uid makes an agent job with a generated uid; any other uid makes
    // a server job with that uid.
    Job(const Tracer& tracer, const std::string& uid);
    Job(const Tracer& tracer, const char* uid) : Job(tracer, std::string(uid ? uid : "")) {}
    // From a job object of the Qt JSON classes; valid when read completely.
    Job(const Tracer& tracer, const QJsonObject& object);
    // From a job object of the server's job lists. Never throws: input that is
    // not an object or a "jobUid" that is not text gives an invalid job with a
    // generated uid and a distress signal.
    Job(const Tracer& tracer, const nlohmann::json& object);
    // From a property tree (see fromPropertyTree).
    Job(const Tracer& tracer, const awptree& tree);
    virtual ~Job();

    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    virtual void toPropertyTree(awptree& tree);
    virtual nlohmann::json toJson();

    // Reads a tree into this job; never throws. valid tells whether reading
    // completed.
    void fromPropertyTree(const Tracer& tracer, const awptree& tree);
    // {"nodes":[{"nodeId":"<node>","jobs":[<toJson>]}]}, with updateTime set
    // to now first.
    std::string toNodesPayload(std::int64_t nodeId);

    void setStatus(const Tracer& tracer, const std::string& status);
    void setResult(const Tracer& tracer, const std::string& result);
    void setStatusAndResult(const Tracer& tracer, const std::string& status, const std::string& result);
    void setUid(const Tracer& tracer, const std::string& uid);
    // Replaces the uid by a new random one and logs it.
    void generateUid();

    bool isValid() const { return valid; }
    const std::string& getUid() const { return uid; }
    const std::string& getStatus() const { return status; }
    const std::string& getResult() const { return result; }
    JobSource getSource() const { return source; }

    // "START_REQUESTED" ... for the numeric codes; "unknown" for any other
    // status code, "" for any other result code.
    static std::string statusCodeName(std::int32_t statusCode);
    static std::string resultCodeName(std::int32_t resultCode);

    std::shared_ptr<Tracer> tracer;
    std::int64_t updateTime = 0;
    std::string resetReason;

private:
    std::string uid;
    std::string status;
    std::string result;
    JobSource source = JobSource::Unknown;

public:
    std::string jobType;
    std::string sourceUid;
    std::string sourceName;
    std::string sourceConfigUid;
    std::string sourceIdentifier;
    std::string activityStatus;
    std::string message;
    std::string jobMessage;
    std::string content; // JSON text
    bool internal = false;
    bool skipIfOffline = false;
    std::int64_t scheduledTaskStartAt = 0;
    std::string errorMessage;
    std::int64_t createTime = 0;
    LocalizedMessage dataMessage;
    bool valid = false;
    std::vector<std::shared_ptr<ConditionOutput>> conditionOutputs;
    std::vector<Handler> remediationCompletedHandlers;
    std::vector<Handler> resetHandlers;
    bool pendingSubmit = true;
    std::int64_t resetDeadline = 0; // nanoseconds since the epoch

private:
    // The caller's context re-tagged with "AGTJOB:<uid>:<caller tag>".
    Tracer callContext(const Tracer& caller) const;
    void readServerJson(const nlohmann::json& object);
};

using JobPtr = std::shared_ptr<Job>;

} // namespace Corvanta::AgentLib::Core
