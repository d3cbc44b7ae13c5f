#pragma once
// The agent library's persistent form of one job the server hands over: its
// identity and source, its status as a state object, its JSON payloads and
// two revision counters that tell whether it changed since it was last
// synchronized. Read from a database row or from the server's JSON, written
// as JSON for the server. Jobs live in shared pointers; a null pointer is the
// readers' and factories' failure result (with one error line).
//
// A job is not synchronized internally: one thread at a time.

#include "agentlib/core/managed_jobs/job_state.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace soci {
class row;
}

namespace Corvanta::AgentLib::Core {

class ManagedJob;
using ManagedJobPtr = std::shared_ptr<ManagedJob>;

class ManagedJob {
public:
    ManagedJob();
    virtual ~ManagedJob() = default;
    ManagedJob(const ManagedJob&) = delete;
    ManagedJob& operator=(const ManagedJob&) = delete;

    virtual nlohmann::ordered_json toJson() const;
    virtual std::string toJsonString() const;
    // {"nodes":[{"nodeId":"<n>","jobs":[<toJson>]}]}
    virtual nlohmann::ordered_json toServerJson() const;
    virtual std::string toServerJsonString() const;
    virtual std::string jobType() const { return std::string(); }

    // Installs the state of a type (0..7 their own, any other the invalid
    // one) without the transition rule; changes no time or counter.
    void setState(std::uint32_t type);
    void setState(JobStatePtr newState);
    // The synchronized state becomes that of `type`; both counters 0.
    void markSynchronized(std::uint32_t type);
    JobStateType stateType() const;
    JobStateType synchronizedStateType() const;
    const JobStatePtr& getState() const { return state; }
    const JobStatePtr& getSynchronizedState() const { return synchronizedState; }
    void generateUid();

    bool isStartRequested() const { return stateType() == 0; }
    bool isStarted() const { return stateType() == 1; }
    bool isInProcess() const { return stateType() == 2; }
    bool isCancelRequested() const { return stateType() == 3; }
    bool isCancelled() const { return stateType() == 4; }
    bool isCompleted() const { return stateType() == 5; }
    bool isTriggered() const { return stateType() == 6; }
    bool isReset() const { return stateType() == 7; }

    // Setters of data members raise lastUpdatedTime by one, also when the
    // value does not change; uid, synchronizedTime and the counter itself do
    // not count.
    const std::string& getUid() const { return uid; }
    void setUid(const std::string& value) { uid = value; }
    std::int32_t getLastUpdatedTime() const { return lastUpdatedTime; }
    void setLastUpdatedTime(std::int32_t value) { lastUpdatedTime = value; }
    std::int32_t getSynchronizedTime() const { return synchronizedTime; }
    void setSynchronizedTime(std::int32_t value) { synchronizedTime = value; }
    std::int64_t getStatusUpdateTime() const { return statusUpdateTime; }
    void setStatusUpdateTime(std::int64_t value) { statusUpdateTime = value, ++lastUpdatedTime; }
    std::int64_t getCreateTime() const { return createTime; }
    void setCreateTime(std::int64_t value) { createTime = value, ++lastUpdatedTime; }
    const std::string& getSourceUid() const { return sourceUid; }
    void setSourceUid(const std::string& value) { sourceUid = value, ++lastUpdatedTime; }
    const std::string& getSourceName() const { return sourceName; }
    void setSourceName(const std::string& value) { sourceName = value, ++lastUpdatedTime; }
    const std::string& getSourceConfigUid() const { return sourceConfigUid; }
    void setSourceConfigUid(const std::string& value) { sourceConfigUid = value, ++lastUpdatedTime; }
    const std::string& getSourceIdentifier() const { return sourceIdentifier; }
    void setSourceIdentifier(const std::string& value) { sourceIdentifier = value, ++lastUpdatedTime; }
    const std::string& getMessage() const { return message; }
    void setMessage(const std::string& value) { message = value, ++lastUpdatedTime; }
    const std::string& getContent() const { return content; }
    void setContent(const std::string& value) { content = value, ++lastUpdatedTime; }
    const std::string& getResultContent() const { return resultContent; }
    void setResultContent(const std::string& value) { resultContent = value, ++lastUpdatedTime; }
    const std::string& getData() const { return data; }
    void setData(const std::string& value) { data = value, ++lastUpdatedTime; }
    const std::string& getResult() const { return result; }
    void setResult(const std::string& value) { result = value, ++lastUpdatedTime; }
    std::int32_t getAppUserId() const { return appUserId; }
    void setAppUserId(std::int32_t value) { appUserId = value, ++lastUpdatedTime; }
    std::uint32_t getNodeId() const { return nodeId; }
    void setNodeId(std::uint32_t value) { nodeId = value, ++lastUpdatedTime; }
    bool getInternal() const { return internal; }
    void setInternal(bool value) { internal = value, ++lastUpdatedTime; }

    // Readers of one job into a new T (ManagedJob or ManagedActionSetJob).
    // Failures of the input (a missing column, a value of the wrong kind)
    // are contained: null with one error line.
    template <typename T>
    static std::shared_ptr<T> fromSqlRow(const soci::row& row);
    template <typename T>
    static std::shared_ptr<T> fromJson(const nlohmann::json& value);

    // Factories: "ACTIONSET" gives a ManagedActionSetJob, no type (or an
    // empty one) a ManagedJob, any other type null. Jobs from JSON are
    // handed out synchronized.
    static ManagedJobPtr createFromSqlRow(const soci::row& row);
    static ManagedJobPtr createFromJson(const nlohmann::json& value);
    static ManagedJobPtr createFromJsonString(const std::string& text);
    static std::vector<ManagedJobPtr> createJobsFromJsonString(const std::string& text, std::int32_t& total,
                                                               std::int32_t& failed);

    mutable std::recursive_mutex mutex;

private:
    std::string uid;
    std::int32_t lastUpdatedTime = 0;
    JobStatePtr state;
    JobStatePtr synchronizedState;
    std::int64_t statusUpdateTime = 0; // nanoseconds since the epoch
    std::int64_t createTime = 0;       // nanoseconds since the epoch
    std::int32_t synchronizedTime = 0;
    std::string sourceUid;
    std::string sourceName;
    std::string sourceConfigUid;
    std::string sourceIdentifier;
    std::string message;
    std::string content;
    std::string resultContent;
    std::string data;
    std::string result;
    std::int32_t appUserId = 0;
    std::uint32_t nodeId = 0;
    bool internal = false;
};

// Compact JSON text; text that is not UTF-8 is written with replacement
// characters instead of failing.
std::string dumpCompact(const nlohmann::ordered_json& value);

} // namespace Corvanta::AgentLib::Core
