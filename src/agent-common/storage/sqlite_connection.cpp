#include "agent-common/storage/sqlite_connection.h"

#include "logging/vr_log.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace Corvanta::Common::Storage {

namespace {

// Runs a statement that answers one text row (or none); false with the
// error when it failed.
bool pragma(sqlite3* db, const char* statement, std::string& answer, std::string& error)
{
    sqlite3_stmt* stmt = nullptr;
    int rc = ::sqlite3_prepare_v2(db, statement, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = ::sqlite3_step(stmt)) == SQLITE_ROW) {
            const unsigned char* text = ::sqlite3_column_text(stmt, 0);
            answer = text ? reinterpret_cast<const char*>(text) : "";
        }
    }
    ::sqlite3_finalize(stmt);
    if (rc == SQLITE_OK || rc == SQLITE_DONE)
        return true;
    error = std::string(statement) + ": " + ::sqlite3_errmsg(db);
    return false;
}

} // namespace

std::string prepareConnection(sqlite3* db, int busyTimeoutMs)
{
    if (!db)
        return "no connection";
    // Set last: the change of journal mode below does not wait for others.
    ::sqlite3_busy_timeout(db, 0);
    struct BusyTimeout {
        sqlite3* db;
        int ms;
        ~BusyTimeout() { ::sqlite3_busy_timeout(db, ms); }
    } busyTimeout{db, std::max(0, busyTimeoutMs)};
    std::string answer;
    std::string error;
    // Reads through read(2) only: a mapped database file that stops taking
    // writes faults the process.
    if (!pragma(db, "PRAGMA mmap_size = 0", answer, error))
        return error;
    // Every commit waits for the disk: with a rollback journal anything
    // less may leave the database damaged after a power loss (NORMAL is
    // safe with a write-ahead log alone).
    if (!pragma(db, "PRAGMA synchronous = FULL", answer, error))
        return error;
    // Leaving write-ahead mode needs the database to itself: when another
    // connection (another process) has it open, it stays as it is until a
    // later open finds it alone.
    answer.clear();
    if (!pragma(db, "PRAGMA journal_mode = TRUNCATE", answer, error))
        return "the journal mode stays as it is (" + error + ")";
    // A database in memory (tests) keeps its journal there.
    if (answer != "truncate" && answer != "memory")
        return "the database keeps its journal mode \"" + answer + "\" while another connection uses it";
    return std::string();
}

WriteFailureNotice::WriteFailureNotice(std::string store) : store_(std::move(store)) {}

bool WriteFailureNotice::failed(const std::string& what, const std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++refused_;
    if (failing_)
        return false;
    failing_ = true;
    VRLOG_ERROR("{} cannot be stored ({}): {}; further failures of this store are not logged until a write "
                "succeeds again",
                what, store_, error);
    return true;
}

void WriteFailureNotice::succeeded()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failing_)
        return;
    VRLOG_INFO("Writes are taken again ({}); {} write(s) were refused meanwhile", store_, refused_);
    failing_ = false;
    refused_ = 0;
}

bool WriteFailureNotice::failing() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failing_;
}

std::uint64_t WriteFailureNotice::refused() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

} // namespace Corvanta::Common::Storage
