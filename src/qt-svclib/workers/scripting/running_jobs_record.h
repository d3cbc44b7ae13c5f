#pragma once
// The scripting worker's jobs that have started and whose end the server has
// not yet taken, kept in a file of the data directory: an agent that starts
// after one that died (killed, crashed, the machine lost power) with such
// jobs ends what is left of their scripts by the run's mark and reports the
// jobs as interrupted instead of running them again.
//
// An entry holds the job in the form its whole-job report needs (uid, type,
// node, times, the names and uids of its actions; never a script, a
// parameter or a variable), the mark of the script then running, and whether
// the job has ended (its end is then told, or could not be kept, never an
// interruption). Used in the scripting worker's thread only.
//
// Each change rewrites the file as a new one; when that cannot be done (a
// full disk) and the new text is no longer than the file, it is written over
// the file in place, which takes no further space, so that an ended job
// leaves the record even then.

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
    };
    // More entries than this are never kept (the oldest goes).
    static constexpr int kMaxEntries = 100;

    explicit RunningJobsRecord(QString path = QString());
    void setPath(QString path) { path_ = std::move(path); }
    const QString& path() const { return path_; }

    // Reads the file (missing or unreadable: no entries).
    void load();
    const QList<Entry>& entries() const { return entries_; }
    bool contains(const QString& jobUid) const;

    // Adds the job or replaces its entry (keeping its open action), and
    // writes the file.
    void put(const QJsonObject& job, const QString& mark);
    // Notes the job's action that is running (0: none) and writes the file;
    // nothing for a job without an entry.
    void setOpenAction(const QString& jobUid, int action);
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

    QString path_;
    QList<Entry> entries_;
    // Failed writes are logged once per outage, not once each.
    std::shared_ptr<Corvanta::Common::Storage::WriteFailureNotice> writes_;
};
