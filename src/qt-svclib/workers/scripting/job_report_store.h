#pragma once
// The scripting worker's job reports that the server has not taken yet, kept
// in the agent's database (table JOB_REPORTS of "storage/agent.sqlite3"): a
// report is written here before it is sent and removed once the server has
// taken it (or the worker's bound drops it), so that an agent that stops
// meanwhile, however it stops, sends them at its next start, in order.
//
// Each row: an increasing sequence number (the order of queuing), the job's
// uid, whether the report ends the job, and the body as posted. Used in the
// scripting worker's thread only. Database errors leave the reports in
// memory only (within the worker's bound) and never fail the caller; they
// are logged once per outage, not once per write.

#include <QByteArray>
#include <QString>

#include <deque>
#include <memory>
#include <vector>

namespace soci {
class session;
}
namespace Corvanta::Common::Storage {
class WriteFailureNotice;
}

class JobReportStore {
public:
    struct Row {
        qint64 seq = 0;
        QString jobUid;
        bool final = false;
        QByteArray body;
    };

    // Opens (creating or bringing up to date) the database at `path`.
    explicit JobReportStore(const QString& path);
    ~JobReportStore();
    JobReportStore(const JobReportStore&) = delete;
    JobReportStore& operator=(const JobReportStore&) = delete;

    bool isOpen() const { return session_ != nullptr; }
    // The new row's sequence number; 0 when it could not be written.
    qint64 add(const QString& jobUid, const QByteArray& body, bool final);
    // Removes the row; when the storage refuses, the removal is tried again
    // at the next write that reaches the store.
    void remove(qint64 seq);
    // Every row, oldest first.
    std::vector<Row> all();

    // Rows whose removal the storage refused, oldest first.
    std::size_t refusedRemovals() const { return refusedRemovals_.size(); }
    // The last add() that failed, failed because the storage was full (not
    // because it refused the write otherwise).
    bool lastFailureWasFull() const { return lastFailureFull_; }
    // Every commit waits for the disk (PRAGMA synchronous FULL, which a
    // rollback journal needs to survive a power loss whole).
    bool syncsEveryCommit();

private:
    void removeRefused();

    std::unique_ptr<Corvanta::Common::Storage::WriteFailureNotice> writes_;
    std::unique_ptr<soci::session> session_;
    std::deque<qint64> refusedRemovals_;
    bool lastFailureFull_ = false;
};
