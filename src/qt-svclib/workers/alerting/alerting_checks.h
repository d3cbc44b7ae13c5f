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

// The job batches the server has not taken yet, in the order they were
// made: those on their way and those waiting for another post. Each batch
// names what its jobs report on (keysOf). A batch that shares a key with an
// earlier untaken one waits behind it, so that the reports of one condition
// and of one alert reach the server in the order they were made: a RESET
// never overtakes the TRIGGERED it ends. Refused batches are posted again
// after a pause (the first pause, doubled at each further failure in a row,
// at most 30 minutes); a batch that was never posted goes as soon as the
// batch it waited for is taken. At most 100 batches are kept: beyond that
// the oldest one that is not on its way is dropped.
class RetryQueue {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using Id = std::uint64_t;
    static constexpr std::size_t Capacity = 100;
    static constexpr std::chrono::milliseconds LongestPause = std::chrono::minutes(30);
    // A post that got no answer in this time counts as refused.
    static constexpr std::chrono::milliseconds AnswerWait = std::chrono::minutes(10);
    struct Post {
        Id id;
        QByteArray body;
    };

    explicit RetryQueue(std::chrono::milliseconds firstPause = std::chrono::minutes(2));

    // "c:" and the "sourceConfigUid", "j:" and the "jobUid" of each job (the
    // non-empty ones), without repeats.
    static QStringList keysOf(const QJsonArray& jobs);
    // True when an untaken batch names one of the keys.
    bool holdsAny(const QStringList& keys) const;
    // A new batch: its id, and the post to send now, or nothing when it
    // waits behind an earlier batch that shares a key.
    struct Added {
        Id id;
        std::optional<Post> post;
    };
    Added add(QByteArray body, QStringList keys, time_point now);
    // The server took the post: the batches it held back that were never
    // posted and now may go, oldest first (they count as on their way).
    std::vector<Post> taken(Id id, time_point now);
    // The post failed: it waits for the pause.
    void refused(Id id, time_point now);
    // When the pause is over: every waiting batch that no earlier untaken
    // batch holds back, oldest first (they count as on their way). A post
    // unanswered for AnswerWait counts as refused first.
    std::vector<Post> takeDue(time_point now);
    std::size_t size() const { return m_batches.size(); }
    std::size_t waiting() const;
    std::chrono::milliseconds currentDelay() const;

private:
    struct Batch {
        Id id = 0;
        QByteArray body;
        QStringList keys;
        bool onItsWay = false;
        bool posted = false; // posted at least once
        time_point sentAt{};
    };
    bool heldBack(std::list<Batch>::const_iterator batch) const;
    // Marks on their way, and hands out, the batches not on their way that
    // no earlier one holds back (only those never posted, when asked).
    std::vector<Post> sendFree(time_point now, bool neverPostedOnly);
    void failedOnce(time_point now);

    std::chrono::milliseconds m_firstPause;
    std::list<Batch> m_batches; // oldest first
    Id m_nextId = 1;
    int m_failuresInRow = 0;
    time_point m_dueAt{};
};

} // namespace Corvanta::Alerting
