#pragma once
// What the alerting engine does without a worker: threshold checks,
// condition messages, name and last-patch tests, closed-loop state, schedules,
// trigger references, configuration carry-over and job batches. The worker
// calls them with its tick time and its own members; tests call them directly.

#include "agentlib/policy/conditions/condition_figures.h"
#include "qt-svclib/policy/conditions/condition_handler.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Corvanta::Alerting {

// A time figure of a condition entry (seconds, minutes or days, with the
// matching limit of ConditionFigures): a JSON number cut toward zero and held
// within +-limit; anything else reads as `fallback`.
std::int64_t timeFigure(const QJsonValue& value, std::int64_t limit, std::int64_t fallback = 0);
// An entry's "resetThreshold" (seconds) and its trigger "duration"
// (parameters, minutes) as time figures of at least 0: a negative one reads
// as 0, so that a reset is never dated before the trigger it ends.
std::int64_t resetThresholdSeconds(const QJsonObject& entry);
std::int64_t triggerDurationMinutes(const QJsonObject& entry);

// True when the value the unit selects meets the threshold under the
// operator. An unknown operator, an unknown unit and a NaN value are "not met".
bool checkCondition(const QJsonObject& parameters, const QString& percentText, const QString& bytesText,
                    const QString& otherText);

// Sets the job's "sourceUid", "message" and "data" from a trigger entry and its
// condition entry; tickTime is the end of the reported period.
void composeConditionMessage(const QJsonObject& trigger, const QJsonObject& condition, QJsonObject& job,
                             const QDateTime& tickTime);

// Case-insensitive equality with any entry, or a wildcard match for entries
// of the form "LABEL_MATCH:<pattern>".
bool matchesAnyName(const std::wstring& name, const std::vector<std::wstring>& entries);

struct PatchRecord {
    std::string name;
    std::string status;
    std::string timeUtc;
};
// The OS patch list, or nothing when OS patch management is not available.
using PatchListSource = std::function<std::optional<std::vector<PatchRecord>>()>;

// True when no OS patch was installed within the last `days` days (nowSeconds
// is the current UTC time in seconds). Non-OS patch types and a missing patch
// source answer false.
bool checkLastPatchInstalled(int days, bool osPatches, const PatchListSource& source, std::int64_t nowSeconds);

// Moves a tracked entry between START, END and RESET by its time stamps.
void updateClosedLoopState(QJsonObject& entry, bool present, std::int64_t resetIfNotPresentSeconds,
                           const QDateTime& tickTime);

// Next evaluation times of conditions carrying "runEverySeconds".
class ConditionSchedules {
public:
    using time_point = std::chrono::system_clock::time_point;
    bool isDue(const QString& key, const QJsonObject& condition, time_point now) const;
    void scheduleNextRun(const QString& key, const QJsonObject& condition, time_point now);

private:
    std::map<QString, time_point> m_next;
};

// Drops the references whose "jobUid" is one of the reset UIDs.
void removeResetTriggerUids(const QStringList& resetUids, QJsonArray& triggerUids);

// The configuration that replaces `current` when `reply` arrives: the reply's
// object with its "config" entries taking over the state keys of the entries
// of the same key in `current`. Nothing when the reply is not a JSON object.
std::optional<QJsonObject> mergeConditionConfig(const QJsonObject& current, const QByteArray& reply);
// "updateTime" of a stored configuration as seconds; 0 when missing or not a
// decimal text.
std::int64_t configUpdateTime(const QJsonObject& config);

// Replaces the condition objects by `fresh`, keeping the positions of known
// keys and re-pointing the first met record of each kept condition; the met
// records of conditions that left go too.
void updateConditions(std::list<Conditions::ConditionPtr>& conditions, Conditions::ConditionMetList& met,
                      std::list<Conditions::ConditionPtr> fresh);

// {"nodes": [{"nodeId": ..., "jobs": [...]}]} in the server's key order.
QByteArray buildJobBatch(const QString& nodeId, const QJsonArray& jobs, bool indented);

// Log messages longer than 512000 characters end in "... [truncated]".
std::string truncateLogText(std::string text);

// Failed job batches waiting for another post: the newest 100, retried after
// 2, 4, 8 ... at most 30 minutes (the delay grows with each failure in a row
// and starts over after a success).
class RetryQueue {
public:
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr std::size_t Capacity = 100;

    void failed(QByteArray body, time_point now);
    void succeeded();
    // The bodies due at `now`, oldest first; they leave the queue.
    std::vector<QByteArray> takeDue(time_point now);
    std::size_t size() const { return m_bodies.size(); }
    std::chrono::minutes currentDelay() const;

private:
    std::list<QByteArray> m_bodies;
    int m_failuresInRow = 0;
    time_point m_dueAt{};
};

} // namespace Corvanta::Alerting
