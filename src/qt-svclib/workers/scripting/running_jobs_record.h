#pragma once
// The scripting worker's jobs that have started and whose end the server has
// not yet taken, kept in a file of the data directory: an agent that starts
// after one that died (killed, crashed, the machine lost power) with such
// jobs ends what is left of their scripts by the run's mark and reports the
// jobs as interrupted instead of running them again.
//
// An entry holds the job in the form its whole-job report needs (uid, type,
// node, times, the names and uids of its actions; never a script, a
// parameter or a variable), the mark of the script then running, the state
// of each of its actions as reported (so that a final rebuilt after its
// reports were lost closes every action the server saw started, with its
// result), and whether the job has ended (its end is then told, or could not
// be kept, never an interruption). The worker keeps an ended job's entry
// while the server has not taken one of its actions' results, or while the
// ledger could not note its end. Used in the scripting worker's thread only.
//
// Each change rewrites the file as a new one; when that cannot be done (a
// full disk) and the new text is no longer than the file, it is written over
// the file in place, which takes no further space, so that an ended job
// leaves the record even then. The action states are sized when the job
// starts and "ended" is always written, so that their changes never make
// the text longer.
//
// Life of an entry (states: none; running, with its mark and action states;
// ended and held; gone) against what can reach it:
//  - begin/put: none -> running; a second run of the same uid (an own run
//    again) replaces the earlier entry, which had ended. Tested:
//    JobRunnerRestart.ASecondRunOfAnItemWhoseReportsWereLostGetsItsOwnFinal.
//  - an action's report: its state changes in place, never longer
//    (TheRunningActionSurvivesARestart).
//  - the job's end: running -> ended and held while a result is not taken
//    or the ledger could not note the end; gone once taken
//    (EndsAreNotedAndAShorterRecordIsWrittenWithoutNewSpace).
//  - full or refusing storage: the new text goes over the file in place when
//    not longer, else the file keeps its last text and the next change
//    writes again (ActionStatesOutlastAFullDiskAndEndedJobsGoFirst).
//  - more than kMaxEntries: the oldest ended entry goes, else the oldest
//    (SurvivesARestartWithoutSecretsAndIsBounded).
//  - stop (SIGTERM): entries stay in the file as written; kill, crash or
//    power loss: the file as last written. The next start loads it and the
//    start's settlement (settleEarlierJob) decides from the ledger and the
//    server's lists: held reports, the interrupted report or the short final
//    (RestartSettlementTest.OnlyTheServersWordDecidesWhatALeftJobIsTold).
//  - a damaged or oversized file (over 16 MiB is read cut and fails to
//    parse): nothing is loaded; the ledger's open action still closes the
//    report (RestartSettlementTest.ADamagedRecordStillClosesTheOpenAction).
//  - a list that leaves the job out: the entry stays and counts as left
//    out; only the forgetting rule settles it, never one list
//    (RunLedger.AStartedJobsProgressOutlivesAReopenAndAKeptEntryIsCountedNotForgotten).
//  - the server's answer to a final: the entry goes only once the final is
//    taken; a refusal or silence keeps it.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

namespace Corvanta::Common::Storage {
class WriteFailureNotice;
}

class RunningJobsRecord {
public:
    struct Entry {
        QJsonObject job;
        QString mark; // empty while no script of the job runs
        int openAction = 0; // the action reported STARTED and not ended yet (1..); 0 none
        bool ended = false; // the job ran to its end
        // One character per action, in order: kNotStarted, kOpen, or the
        // result reported (kSucceeded, kFailed, kCancelled), kTaken once the
        // server took that result.
        QString acts;
        // The agent's own run (a schedule, a tray automation, a pre/post
        // script, an alert's job): no server list names it. `ownKnown` is
        // false for an entry of an older file, which did not say.
        bool own = false;
        bool ownKnown = false;
    };
    static constexpr char kNotStarted = '.';
    static constexpr char kOpen = 'o';
    static constexpr char kSucceeded = 's';
    static constexpr char kFailed = 'f';
    static constexpr char kCancelled = 'c';
    static constexpr char kTaken = '-';
    // Every action of the entry has its result (none open or not started):
    // the job ran to its end, also when the agent ended before it noted
    // that.
    static bool actionsEnded(const Entry& entry);
    // More entries than this are never kept (the oldest ended one goes; the
    // oldest of all when none ended). An entry holds this many action states
    // at most.
    static constexpr int kMaxEntries = 100;
    static constexpr int kMaxActionStates = 4096;

    explicit RunningJobsRecord(QString path = QString());
    void setPath(QString path) { path_ = std::move(path); }
    const QString& path() const { return path_; }

    // Reads the file (missing or unreadable: no entries).
    void load();
    const QList<Entry>& entries() const { return entries_; }
    bool contains(const QString& jobUid) const;

    // Adds the job or replaces its entry (keeping its open action, its end,
    // its action states and whose run it is), and writes the file.
    // `actions`: how many actions the job runs (its states are sized to it).
    void put(const QJsonObject& job, const QString& mark, int actions = 0);
    // Begins the entry of a new run of the job (an earlier run's entry of the
    // same uid, such as a tray item's last run, is replaced, never merged),
    // and writes the file.
    void begin(const QJsonObject& job, int actions, bool own);
    // Notes the job's action that is running (0: none) and writes the file;
    // nothing for a job without an entry.
    void setOpenAction(const QString& jobUid, int action);
    // Notes the state of the job's action `action` (1..) (kOpen makes it
    // the open action; another state closes it) and writes the file;
    // nothing for a job without an entry or an action out of range.
    void setAction(const QString& jobUid, int action, char state);
    // The entry of the job; null when it has none.
    const Entry* find(const QString& jobUid) const;
    // The job has an action whose result the server has not taken (started,
    // or ended and its result not taken).
    bool hasOpenResults(const QString& jobUid) const;
    // Notes that the job ran to its end and writes the file; nothing for a
    // job without an entry.
    void markEnded(const QString& jobUid);
    // Drops the job's entry and writes the file (nothing when it has none).
    void remove(const QString& jobUid);

    // The job's report form (see above).
    static QJsonObject reportForm(const QJsonObject& job);

private:
    // False when the file could not be written.
    bool save() const;
    int indexOf(const QString& jobUid) const;
    // Drops entries past kMaxEntries (see there).
    void trim();

    QString path_;
    QList<Entry> entries_;
    // Failed writes are logged once per outage, not once each.
    std::shared_ptr<Corvanta::Common::Storage::WriteFailureNotice> writes_;
};
