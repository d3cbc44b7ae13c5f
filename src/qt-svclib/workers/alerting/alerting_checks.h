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
#include <QSet>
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

// A stored policy: its entries ("config") held apart from its other
// members. With Qt's JSON a nested object is stored inside its parent:
// every change of the entries stored back into the whole document would
// copy them again (and leave the replaced copy in place until the parent is
// compacted). Held apart, storing the entries back is sharing them.
struct StoredPolicy {
    QJsonObject members; // every member of the document but "config"
    QJsonObject entries; // "config" as an object (empty when it is none)
};
// The whole document (members with "config" set to the entries).
QJsonObject wholePolicy(const StoredPolicy& policy);
// The copy on disk of a stored policy: as Utils::jsonCopyText of the whole
// document, without making the whole document.
QByteArray policyCopyText(const StoredPolicy& policy);

// The policy that replaces the one whose entries are `current` when `reply`
// arrives: the reply's object with its "config" entries taking over the
// state keys of the entries of the same key in `current`. Nothing when the
// reply is not a JSON object. For a reply the caller's reader took as
// JSON (`wellFormed`), each entry is read from its own bytes and an entry
// that is no object (which the engine reads as an empty object) is kept
// empty: the document is never held parsed whole, and a list or text that
// is no condition is never built.
std::optional<StoredPolicy> mergeConditionConfig(const QJsonObject& current, const QByteArray& reply,
                                                 bool wellFormed = false);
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
// never overtakes the TRIGGERED it ends. A batch that waits behind another
// goes as soon as that one is taken; a refused post is posted again one
// pause after its refusal (each batch its own pause, never longer after
// further refusals).
//
// At most 100 batches are kept. Beyond that, room is made by these steps,
// each tried only while the one before finds nothing (never touching a post
// on its way):
// 1. the alerts the server never heard of (neverHeardOf) that were raised
//    and reset while the server refused (a TRIGGERED whose RESET also
//    waits): each one's reports up to its RESET go together, oldest first,
//    as many alerts as it takes to be within the bound, chosen in one step
//    (the others stay and reach the server after the outage);
// 2. the reports of the oldest waiting batch that a later report of the
//    same alert replaces, all of that batch's at once;
// 3. two neighbouring waiting batches become one (their jobs in order), the
//    pair with the fewest jobs.
// Each step is one or two walks over the jobs with hashed look-ups, and each
// takes something away; steps 1 and 2 apply at most once and once per
// batch: room is made in a time that grows with the jobs held, never with
// their square, whatever the number of alerts.
// An alert's latest report is thus never dropped while the server has not
// taken it: an alert raised meanwhile reaches the server however long the
// outage lasts, and one the server holds open gets its RESET.
class RetryQueue {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using Id = std::uint64_t;
    static constexpr std::size_t Capacity = 100;
    // Alerts the server heard of that are remembered. Past this many the
    // queue can no longer tell which alerts the server never heard of, and
    // from then on it drops none in pairs.
    static constexpr int HeardBound = 10000;
    // A post that got no answer in this time counts as refused.
    static constexpr std::chrono::milliseconds AnswerWait = std::chrono::minutes(10);
    struct Post {
        Id id;
        QByteArray body;
    };

    explicit RetryQueue(std::chrono::milliseconds pause = std::chrono::minutes(2));

    // "c:" and the "sourceConfigUid", "j:" and the "jobUid" of each job (the
    // non-empty ones), without repeats.
    static QStringList keysOf(const QJsonArray& jobs);
    // True when an untaken batch names one of the keys.
    bool holdsAny(const QStringList& keys) const;
    // A new batch of jobs for the node: its id, and the post to send now, or
    // nothing when it waits behind an earlier batch that shares a key.
    struct Added {
        Id id;
        std::optional<Post> post;
    };
    Added add(const QString& nodeId, const QJsonArray& jobs, time_point now);
    // The server took the post: the batches that may go now, oldest first
    // (they count as on their way).
    std::vector<Post> taken(Id id, time_point now);
    // The post failed: it goes again one pause from now. Without an answer
    // that refused it (no HTTP answer came) the server may have taken it
    // all the same: its alerts count as heard of.
    void refused(Id id, time_point now, bool answered = true);
    // The server's condition-job list names these alerts (the "jobUid" of
    // each listed job): the server holds them, whatever the agent sent.
    void serverLists(const QStringList& uids);
    // True only when nothing tells that the server may know the alert: no
    // report of it was taken or may have been (a post without an answer, a
    // post on its way), the server's job list never named it, and the
    // memory of heard alerts never passed its bound. Only such an alert's
    // reports may be dropped at the bound.
    bool neverHeardOf(const QString& uid) const;
    // Every batch that may go now (its pause over, or never posted), that no
    // earlier untaken batch holds back, oldest first (they count as on their
    // way). A post unanswered for AnswerWait counts as refused first.
    std::vector<Post> takeDue(time_point now);
    // When takeDue next has something to do; nothing while no batch waits
    // for a pause or an answer.
    std::optional<time_point> nextDue() const;
    std::size_t size() const { return m_batches.size(); }
    std::size_t waiting() const;
    std::chrono::milliseconds pause() const { return m_pause; }
    // The jobs of the untaken batches, oldest first.
    QJsonArray jobs() const;

private:
    struct Batch {
        Id id = 0;
        QString nodeId;
        QJsonArray jobs;
        QByteArray body;
        QSet<QString> keys;
        // Of each job, in order: its alert ("jobUid") and whether it raised
        // or reset it; read once, so that making room never reads JSON
        // again but for the batch it changes.
        struct Tag {
            QString uid;
            bool raised = false;
            bool reset = false;
        };
        std::vector<Tag> tags;
        bool onItsWay = false;
        bool posted = false; // posted at least once
        time_point sentAt{};
        time_point dueAt{}; // of a refused post
    };
    bool heldBack(std::list<Batch>::const_iterator batch) const;
    // heldBack of every batch, oldest first, in one walk.
    std::vector<bool> heldBackFlags() const;
    // Marks on their way, and hands out, the batches not on their way whose
    // pause is over (or that were never posted) and that no earlier one
    // holds back.
    std::vector<Post> sendFree(time_point now);
    // The steps that make room at the bound: the alerts, the reports
    // dropped (0 when the step does not apply); whether a pair was joined.
    int dropRaisedAndReset();
    int dropReplaced();
    bool mergeNeighbours();
    static void rebuild(Batch& batch);
    // Keeps the jobs of a waiting batch that `keep` marks.
    static void keepOnly(Batch& batch, const std::vector<bool>& keep);
    // Notes the alerts of the jobs as heard of. A report the server surely
    // took that ends its alert (RESET) ends the need to remember it: nothing
    // of the alert is reported after it.
    void rememberHeard(const QJsonArray& jobs, bool surelyTaken);
    void rememberHeard(const QString& uid);
    bool uidOnItsWay(const QString& uid) const;

    std::chrono::milliseconds m_pause;
    std::list<Batch> m_batches; // oldest first
    Id m_nextId = 1;
    // Alerts the server heard of and that it may still hold open: a report
    // of them was taken (or may have been) and no RESET of them was taken
    // since, or the server's job list named them. Their reports never go in
    // pairs, however long ago the server heard of them.
    QSet<QString> m_heard;
    // The memory passed its bound and was let go: every alert counts as
    // heard of.
    bool m_heardForgotten = false;
};

} // namespace Corvanta::Alerting
