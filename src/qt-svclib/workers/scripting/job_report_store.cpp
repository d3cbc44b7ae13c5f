#include "qt-svclib/workers/scripting/job_report_store.h"

#include "agent-common/storage/agent_db_config.h"
#include "agent-common/storage/sqlite_connection.h"
#include "agent-common/uid_bytes.h"
#include "logging/vr_log.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sqlite3.h>

#include <set>

JobReportStore::JobReportStore(const QString& path)
    : writes_(std::make_unique<Corvanta::Common::Storage::WriteFailureNotice>("job reports"))
{
    // The settings store creates the private file and brings the schema up
    // to date (the reports' table with it).
    const lumivane::agent::storage::AgentDbConfig schema(path.toStdString());
    if (!schema.isOpen()) {
        VRLOG_ERROR("Job reports are kept in memory only: the agent database {} cannot be opened", path.toStdString());
        return;
    }
    try {
        auto session = std::make_unique<soci::session>();
        session->open(soci::sqlite3, path.toStdString());
        // Other parts of the agent write the same file: wait for them a while
        // rather than fail.
        // Its durability is the connection set-up's: with the rollback
        // journal every commit waits for the disk (anything less may leave
        // the database damaged after a power loss).
        const std::string setup = Corvanta::Common::Storage::prepareConnection(*session, 10000);
        if (!setup.empty())
            VRLOG_WARN("The job report store {} is used as it is: {}", path.toStdString(), setup);
        long long count = 0;
        *session << "SELECT COUNT(*) FROM JOB_REPORTS", soci::into(count);
        session_ = std::move(session);
    } catch (const std::exception& e) {
        VRLOG_ERROR("Job reports are kept in memory only: {}", e.what());
    }
}

JobReportStore::~JobReportStore() = default;

qint64 JobReportStore::add(const QString& jobUid, const QByteArray& body, bool final)
{
    if (!session_)
        return 0;
    try {
        const std::string uid = Corvanta::Common::uidBytes(jobUid);
        const std::string text = body.toStdString();
        const int isFinal = final ? 1 : 0;
        *session_ << "INSERT INTO JOB_REPORTS(job_uid, final, body) VALUES(:uid, :final, :body)", soci::use(uid, "uid"),
            soci::use(isFinal, "final"), soci::use(text, "body");
        long long seq = 0;
        *session_ << "SELECT last_insert_rowid()", soci::into(seq);
        writes_->succeeded();
        // The storage takes writes again: what it refused to remove goes now.
        removeRefused();
        return static_cast<qint64>(seq);
    } catch (const std::exception& e) {
        const auto* sqlite = dynamic_cast<const soci::sqlite3_soci_error*>(&e);
        lastFailureFull_ = (sqlite && (sqlite->result() & 0xff) == SQLITE_FULL) ||
                           std::string(e.what()).find("disk is full") != std::string::npos;
        writes_->failed("A report of job " + jobUid.toStdString(), e.what());
        return 0;
    }
}

bool JobReportStore::syncsEveryCommit()
{
    if (!session_)
        return false;
    try {
        int level = 0;
        *session_ << "PRAGMA synchronous", soci::into(level);
        return level >= 2;
    } catch (const std::exception&) {
        return false;
    }
}

void JobReportStore::remove(qint64 seq)
{
    if (!session_ || seq <= 0)
        return;
    // A sent report left in the store would be sent again after a restart:
    // a removal the storage refuses is tried again at the next write (the
    // numbers are those of rows that are there, so they are bounded by the
    // rows the store holds).
    refusedRemovals_.push_back(seq);
    removeRefused();
}

bool JobReportStore::flushPending()
{
    if (session_)
        removeRefused();
    return refusedRemovals_.empty();
}

void JobReportStore::removeRefused()
{
    while (!refusedRemovals_.empty()) {
        try {
            const long long key = refusedRemovals_.front();
            *session_ << "DELETE FROM JOB_REPORTS WHERE seq = :seq", soci::use(key, "seq");
            writes_->succeeded();
            refusedRemovals_.pop_front();
        } catch (const std::exception& e) {
            writes_->failed("The removal of a sent job report", e.what());
            return;
        }
    }
}

std::vector<JobReportStore::Row> JobReportStore::all()
{
    std::vector<Row> rows;
    if (!session_)
        return rows;
    try {
        long long seq = 0;
        std::string uid;
        int final = 0;
        std::string body;
        const std::set<qint64> taken(refusedRemovals_.begin(), refusedRemovals_.end());
        soci::statement st = (session_->prepare << "SELECT seq, job_uid, final, body FROM JOB_REPORTS ORDER BY seq",
                              soci::into(seq), soci::into(uid), soci::into(final), soci::into(body));
        st.execute();
        while (st.fetch()) {
            // Taken already: its removal waits for the storage.
            if (taken.count(static_cast<qint64>(seq)))
                continue;
            rows.push_back(Row{static_cast<qint64>(seq), Corvanta::Common::uidText(uid), final != 0,
                               QByteArray::fromStdString(body)});
        }
    } catch (const std::exception& e) {
        VRLOG_ERROR("The stored job reports cannot be read: {}", e.what());
        rows.clear();
    }
    return rows;
}
