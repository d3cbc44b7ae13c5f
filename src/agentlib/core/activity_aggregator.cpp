#include "agentlib/core/activity_aggregator.h"

#include "agentlib/core/awptree.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace Corvanta::AgentLib::Core {

void Activity::toPropertyTree(awptree& tree) const
{
    tree.put("activityTime", activityTime);
    tree.put("activityType", activityType);
    tree.put("message", message);
    tree.put("severity", severity);
    tree.put("activityStatus", activityStatus);
    tree.put("internal", false);

    awptree messageTree;
    messageTree.put("code", data.key);
    if (!data.params.empty()) {
        awptree params;
        for (const auto& [name, value] : data.params)
            params.put(awptree::path_type(name, '.'), value);
        messageTree.put_child("params", params);
    }
    awptree dataTree;
    dataTree.put_child("message", messageTree);
    tree.put_child("data", dataTree);
}

void Activity::toJson(nlohmann::json& out) const
{
    nlohmann::json params = nullptr;
    for (const auto& [name, value] : data.params)
        params[name] = value;
    out = nlohmann::json::object();
    out["activityTime"] = activityTime;
    out["activityType"] = activityType;
    out["message"] = message;
    out["severity"] = severity;
    out["activityStatus"] = activityStatus;
    out["internal"] = false;
    out["data"] = {{"message", {{"code", data.key}, {"params", params}}}};
}

ActivityAggregator::ActivityAggregator(TimeProvider timeProvider, std::size_t maxActivities)
    : timeProvider_(std::move(timeProvider)), maxActivities_(maxActivities == 0 ? 1 : maxActivities)
{
    if (!timeProvider_)
        throw std::invalid_argument("ActivityAggregator needs a time provider");
}

ActivityAggregator::TimeProvider ActivityAggregator::epochMillisPlusOne()
{
    return [] { return std::to_string(Common::Clock::instance().nowMs() + 1); };
}

void ActivityAggregator::prepare(Activity& activity) const
{
    if (activity.activityTime.empty())
        activity.activityTime = timeProvider_();
    const int severity = activity.activityStatus.find("FAIL") != std::string::npos ? VR_SEV_ERROR : VR_SEV_INFO;
    VRLOG(severity, "Activity Category: {}, SubCategory: {}, ActivityTime: {}, Message: {}", activity.activityType,
          activity.activityStatus, activity.activityTime, activity.message);
}

std::size_t ActivityAggregator::appendLocked(const std::vector<ActivityPtr>& activities, bool atFront)
{
    if (atFront)
        activities_.insert(activities_.begin(), activities.begin(), activities.end());
    else
        activities_.insert(activities_.end(), activities.begin(), activities.end());
    std::size_t dropped = 0;
    while (activities_.size() > maxActivities_) {
        activities_.pop_front();
        ++dropped;
    }
    VRLOG_DEBUG("Activity aggregator size: {}", activities_.size());
    return dropped;
}

static void reportDropped(std::size_t dropped)
{
    if (dropped > 0)
        VRLOG_ERROR("Activity aggregator full: dropped {} oldest activities", dropped);
}

void ActivityAggregator::add(const ActivityPtr& activity)
{
    if (!activity)
        return;
    prepare(*activity);
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        dropped = appendLocked({activity}, false);
    }
    reportDropped(dropped);
}

void ActivityAggregator::add(const std::vector<ActivityPtr>& activities)
{
    if (activities.empty())
        return;
    std::vector<ActivityPtr> kept;
    kept.reserve(activities.size());
    for (const auto& activity : activities) {
        if (!activity)
            continue;
        prepare(*activity);
        kept.push_back(activity);
    }
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        dropped = appendLocked(kept, false);
    }
    reportDropped(dropped);
}

std::vector<ActivityPtr> ActivityAggregator::takeAll()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<ActivityPtr> taken(std::make_move_iterator(activities_.begin()),
                                   std::make_move_iterator(activities_.end()));
    activities_.clear();
    return taken;
}

std::string ActivityAggregator::buildDocument(std::int32_t nodeId, const std::vector<ActivityPtr>& activities)
{
    awptree list;
    for (const auto& activity : activities) {
        awptree entry;
        activity->toPropertyTree(entry);
        // A parameter name that is also the prefix of another ("a" and "a.b")
        // gives a node with a value and children, which JSON cannot hold;
        // such an activity would make the whole document unwritable.
        if (!isWritableAsJson(entry)) {
            VRLOG_ERROR("Activity dropped, its parameters cannot be written as JSON: {}", activity->data.key);
            continue;
        }
        list.push_back(awptree::value_type("", entry));
    }
    awptree node;
    node.put("nodeId", nodeId);
    node.put_child("activities", list);
    awptree nodes;
    nodes.push_back(awptree::value_type("", node));
    awptree root;
    root.put_child("nodes", nodes);
    return toJsonText(root);
}

bool ActivityAggregator::serialize(std::int32_t nodeId, std::string& out)
{
    out.clear();
    const std::vector<ActivityPtr> taken = takeAll();
    if (taken.empty())
        return false;
    VRLOG_DEBUG("Serialize {} activities to be sent.", taken.size());
    out = buildDocument(nodeId, taken);
    return true;
}

IActivityAggregator::SubmitResult ActivityAggregator::submit(std::int32_t nodeId, const Poster& post)
{
    std::vector<ActivityPtr> taken = takeAll();
    if (taken.empty())
        return SubmitResult::NothingToSend;
    VRLOG_DEBUG("Serialize {} activities to be sent.", taken.size());
    bool sent = false;
    try {
        sent = post && post(buildDocument(nodeId, taken));
    } catch (const std::exception& e) {
        VRLOG_ERROR("Activity submission failed: {}", e.what());
    } catch (...) {
        VRLOG_ERROR("Activity submission failed: unknown exception");
    }
    if (sent)
        return SubmitResult::Sent;

    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        dropped = appendLocked(taken, true);
    }
    VRLOG_WARN("Activity submission failed; {} activities kept for the next attempt", taken.size());
    reportDropped(dropped);
    return SubmitResult::Requeued;
}

std::size_t ActivityAggregator::size() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return activities_.size();
}

} // namespace Corvanta::AgentLib::Core
