#pragma once
// The scripting worker's job reports that the server has not taken yet, kept
// in the agent's database (table JOB_REPORTS of "storage/agent.sqlite3"): a
// report is written here before it is sent and removed once the server has
// taken it (or the worker's bound drops it), so that an agent that stops
// meanwhile, however it stops, sends them at its next start, in order.
//
// Each row: an increasing sequence number (the order of queuing), the job's
// uid (its exact bytes: see agent-common/uid_bytes.h), whether the report
// ends the job, and the body as posted. Used in the
// scripting worker's thread only. Database errors leave the reports in
// memory only (within the worker's bound) and never fail the caller; they
// are logged once per outage, not once per write.
//
// Life of a row: its states (stored; sent and taken, its removal owed;
// gone) against every event.
//
//  event                  | stored                  | taken, removal owed     | gone
//  -----------------------+-------------------------+-------------------------+-----------------
//  the server takes it    | gone; refused: owed     | cannot happen: never    | -
//  (remove)               |                         | sent again              |
//  the bound drops it     | as taken                | cannot happen           | -
//  server refuses, no     | stays; sent again after | -                       | -
//  answer                 | a pause                 |                         |
//  storage takes writes   | -                       | gone (next add, tick,   | -
//  again                  |                         | stop)                   |
//  storage full           | add refused: in memory  | owed (a removal needs a | -
//                         | only, the ledger keeps  | journal): as refusing   |
//                         | the cause of a final    |                         |
//  storage refuses        | add refused: in memory  | owed; all() leaves it   | -
//                         | only                    | out                     |
//  the agent stops        | stays for the next      | removed at the stop     | -
//                         | start                   | when writes land; else  |
//                         |                         | as below                |
//  kill, restart          | sent by the next start  | found again: nothing    | -
//                         | (its job's settlement   | could note it; the      |
//                         | decides when)           | job's ledger entry, its |
//                         |                         | final taken, drops it   |
//                         |                         | unsent; else the job's  |
//                         |                         | settlement decides      |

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
    // Removes the row of a report the server took (or the bound dropped).
    // When the storage refuses, the row is known as taken from here on: it
    // is owed to the disk, removed at the next write that reaches the store
    // or at flushPending(), and all() never returns it again.
    void remove(qint64 seq);
    // Every row not known as taken, oldest first.
    std::vector<Row> all();
    // Removes the rows whose removal the storage refused; true when none is
    // owed any more. The worker calls it at each tick and when it stops.
    bool flushPending();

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
