#pragma once
// Activities: short reports of something that happened on the machine (a
// patch installed or failed, maintenance mode started, ...). Producers add
// them from their own threads; once per monitoring cycle the aggregator hands
// everything collected over as one submission document for
// "/ws/agent/submit/activity".

#include "agent-common/translations/localized_message.h"
#include "agentlib/core/awptree_fwd.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Corvanta::AgentLib::Core {

struct Activity {
    std::string activityTime;   // filled by the aggregator when still empty
    std::string activityType;   // category, e.g. "PATCH_MANAGEMENT"
    std::string message;        // English text
    std::string severity = "INFORMATION";
    std::string activityStatus; // subcategory, e.g. "PATCH_MANAGEMENT_INSTALL_FAILED"
    LocalizedMessage data;      // localisation key and parameters

    // Writes the activity into an empty tree: the five texts, "internal"
    // false and "data" -> "message" -> "code" and, when there are
    // parameters, "params" (a parameter name is a "."-separated tree path).
    void toPropertyTree(awptree& tree) const;
    // The same keys as a JSON object ("internal" a boolean, "params" null
    // when there are none).
    void toJson(nlohmann::json& out) const;
};

using ActivityPtr = std::shared_ptr<Activity>;

class IActivityAggregator {
public:
    // Posts a submission document; true when the server took it.
    using Poster = std::function<bool(const std::string& document)>;
    enum class SubmitResult { NothingToSend, Sent, Requeued };

    virtual void add(const std::vector<ActivityPtr>& activities) = 0;
    virtual void add(const ActivityPtr& activity) = 0;
    // Takes everything recorded so far and writes the document for the node
    // into out; false (out empty) when there was nothing to take.
    virtual bool serialize(std::int32_t nodeId, std::string& out) = 0;
    // serialize + post. When the post fails the taken activities go back in
    // front of those added meanwhile, so that nothing is lost.
    virtual SubmitResult submit(std::int32_t nodeId, const Poster& post) = 0;
    virtual ~IActivityAggregator() = default;
};

class ActivityAggregator final : public IActivityAggregator {
public:
    using TimeProvider = std::function<std::string()>;
    // Upper bound of kept activities; beyond it the oldest are dropped (with
    // an error line), so a server that stays unreachable cannot exhaust memory.
    static constexpr std::size_t DefaultMaxActivities = 10000;

    // The provider supplies activityTime for activities added without one;
    // it is required (std::invalid_argument otherwise).
    explicit ActivityAggregator(TimeProvider timeProvider, std::size_t maxActivities = DefaultMaxActivities);

    // Milliseconds since the Unix epoch plus one, in decimal, from the
    // process clock: the provider the service uses.
    static TimeProvider epochMillisPlusOne();

    void add(const std::vector<ActivityPtr>& activities) override;
    void add(const ActivityPtr& activity) override;
    bool serialize(std::int32_t nodeId, std::string& out) override;
    SubmitResult submit(std::int32_t nodeId, const Poster& post) override;

    std::size_t size() const;

private:
    void prepare(Activity& activity) const;
    // Appends under the lock; returns how many old activities were dropped.
    std::size_t appendLocked(const std::vector<ActivityPtr>& activities, bool atFront);
    std::vector<ActivityPtr> takeAll();
    static std::string buildDocument(std::int32_t nodeId, const std::vector<ActivityPtr>& activities);

    mutable std::mutex lock_;
    std::deque<ActivityPtr> activities_;
    TimeProvider timeProvider_;
    std::size_t maxActivities_;
};

} // namespace Corvanta::AgentLib::Core
