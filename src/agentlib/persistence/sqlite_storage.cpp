#include "agentlib/persistence/sqlite_storage.h"
#include "agent-common/private_files.h"

#include "agent-common/storage/sqlite_connection.h"
#include "agentlib/persistence/persistent_exception.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::AgentLib::Persistence::SQLite {

namespace {

using Common::Clock;
using std::chrono::milliseconds;

constexpr milliseconds kRetryPause{100};
constexpr milliseconds kOpenPatience{2000};
constexpr milliseconds kClosePatience{5000};

std::string formatText(const char* pattern, long long a, int b)
{
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, pattern, a, b);
    return buffer;
}

// Credentials live in this file: it is created owner-only before SQLite sees
// it, and an existing file is tightened. SQLite gives its journal the mode of
// the database file.
void prepareDatabaseFile(const std::string& path)
{
    // The engine opens the file without a check of its kind: a FIFO or a
    // device in its place would hold it for good.
    Corvanta::Common::moveAsideSpecialFile(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return; // SQLite reports the failure in its own terms
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600)
        ::fchmod(fd, 0600);
    ::close(fd);
}

} // namespace

Storage::~Storage()
{
    if (pDb_) {
        finalize_all();
        ::sqlite3_close_v2(pDb_);
        pDb_ = nullptr;
    }
}

bool Storage::open(const db_filename_t& name, int busyTimeoutMs)
{
    VR_PERSIST_EXPECT(pDb_ == NULL);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (name.is_uri_)
        flags |= SQLITE_OPEN_URI;
    else
        prepareDatabaseFile(name.db_filename_utf8_);

    Clock& clock = Clock::instance();
    const auto first = clock.steadyNow();
    for (;;) {
        sqlite3* db = nullptr;
        const int rc = ::sqlite3_open_v2(name.db_filename_utf8_.c_str(), &db, flags, nullptr);
        if (rc == SQLITE_OK) {
            pDb_ = db;
            // Another process (the command line, the daemon) may hold the write
            // lock for a moment: wait for it instead of failing at once. Set
            // up as every database of the agent (no write through a mapping).
            const std::string setup = Common::Storage::prepareConnection(pDb_, busyTimeoutMs);
            if (!setup.empty())
                VRLOG_WARN("The credential store {} is used as it is: {}", name.db_filename_utf8_, setup);
            return true;
        }
        ::sqlite3_close(db); // the handle exists even when opening failed
        if (clock.steadyNow() - first >= kOpenPatience)
            return false;
        clock.sleepFor(kRetryPause);
    }
}

bool Storage::close()
{
    VR_PERSIST_EXPECT(pDb_ != NULL);
    finalize_all();
    Clock& clock = Clock::instance();
    const auto first = clock.steadyNow();
    for (;;) {
        const int rc = ::sqlite3_close(pDb_);
        if (rc == SQLITE_OK) {
            pDb_ = nullptr;
            return true;
        }
        if (rc != SQLITE_BUSY)
            VR_PERSIST_SQLITE_FAIL(rc);
        if (clock.steadyNow() - first >= kClosePatience)
            return false;
        clock.sleepFor(kRetryPause);
    }
}

sqlite3_stmt* Storage::prepare(const char* pStatementText)
{
    VR_PERSIST_EXPECT(pStatementText);
    VR_PERSIST_EXPECT(pDb_ != NULL);
    sqlite3_stmt* pStmt = nullptr;
    const int rc = ::sqlite3_prepare_v2(pDb_, pStatementText, -1, &pStmt, nullptr);
    if (rc != SQLITE_OK)
        VR_PERSIST_SQLITE_FAIL(rc);
    VR_PERSIST_EXPECT(pStmt);
    statements_.push_front(pStmt);
    return pStmt;
}

void Storage::finalize(sqlite3_stmt* pStmt)
{
    // Only handles still listed are finalized: finalize_all may already have
    // taken them (a close that gave up leaves the connection open).
    const bool listed = std::find(statements_.begin(), statements_.end(), pStmt) != statements_.end();
    if (pDb_ && listed)
        ::sqlite3_finalize(pStmt);
    statements_.remove(pStmt);
}

void Storage::finalize_all()
{
    for (sqlite3_stmt* pStmt : statements_)
        ::sqlite3_finalize(pStmt);
    statements_.clear();
}

Storage::PreparedStatement::~PreparedStatement()
{
    release();
}

sqlite3_stmt* Storage::PreparedStatement::statement(Storage& storage)
{
    VR_PERSIST_EXPECT(storage.pDb_ != NULL);
    if (pStmt_) {
        if (!(storage.pDb_ == pStorage_->pDb_)) {
            release();
            VR_PERSIST_FAIL("expected true storage.pDb_ == pStorage_->pDb_");
        }
        const int rc = ::sqlite3_reset(pStmt_);
        if (rc != SQLITE_OK) {
            release();
            VR_PERSIST_SQLITE_FAIL(rc);
        }
        return pStmt_;
    }
    release();
    pStmt_ = storage.prepare(text());
    pStorage_ = &storage;
    return pStmt_;
}

void Storage::PreparedStatement::release()
{
    if (pStmt_ && pStorage_)
        pStorage_->finalize(pStmt_);
    pStmt_ = nullptr;
}

// --- binders ---------------------------------------------------------------

void bind_param(sqlite3_stmt* stmt, int index, std::int32_t value)
{
    const int rc = ::sqlite3_bind_int(stmt, index, value);
    if (rc != SQLITE_OK)
        VR_PERSIST_SQLITE_FAIL(rc);
}

void bind_param(sqlite3_stmt* stmt, int index, std::int64_t value)
{
    const int rc = ::sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK)
        VR_PERSIST_SQLITE_FAIL(rc);
}

void bind_param(sqlite3_stmt* stmt, int index, const std::string& value)
{
    const int rc = ::sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        VR_PERSIST_SQLITE_FAIL(rc);
}

void bind_param(sqlite3_stmt* stmt, int index, const Types::blob_t& value)
{
    // A null pointer would bind NULL; an empty block stays an empty blob.
    static const std::uint8_t empty = 0;
    const void* data = value.empty() ? &empty : static_cast<const void*>(value.data());
    const int rc = ::sqlite3_bind_blob(stmt, index, data, static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        VR_PERSIST_SQLITE_FAIL(rc);
}

void bind_param(sqlite3_stmt* stmt, int index, Types::status_t value)
{
    const auto v = static_cast<std::int32_t>(value);
    if (v == 0)
        VR_PERSIST_FAIL(formatText("can't bind Types::status_t value [%lld] to statement param %d", v, index));
    bind_param(stmt, index, v);
}

void bind_param(sqlite3_stmt* stmt, int index, Types::auth_type_t value)
{
    const auto v = static_cast<std::int32_t>(value);
    if (v == 0)
        VR_PERSIST_FAIL(formatText("can't bind Types::auth_type_t value [%lld] to statement param %d", v, index));
    bind_param(stmt, index, v);
}

void bind_param(sqlite3_stmt* stmt, int index, Types::rowid_t value)
{
    if (value.rowid_ == 0)
        VR_PERSIST_FAIL(formatText("can't bind rowid value [%lld] to statement param %d", value.rowid_, index));
    bind_param(stmt, index, value.rowid_);
}

// --- readers ---------------------------------------------------------------

void read_column(sqlite3_stmt* stmt, int index, std::int32_t& value)
{
    value = ::sqlite3_column_int(stmt, index);
}

void read_column(sqlite3_stmt* stmt, int index, std::int64_t& value)
{
    value = ::sqlite3_column_int64(stmt, index);
}

void read_column(sqlite3_stmt* stmt, int index, std::string& value)
{
    const unsigned char* text = ::sqlite3_column_text(stmt, index);
    value = text ? reinterpret_cast<const char*>(text) : "";
}

void read_column(sqlite3_stmt* stmt, int index, Types::blob_t& value)
{
    const auto* data = static_cast<const std::uint8_t*>(::sqlite3_column_blob(stmt, index));
    const int size = ::sqlite3_column_bytes(stmt, index);
    if (!data || size <= 0)
        value.clear();
    else
        value.assign(data, data + size);
}

void read_column(sqlite3_stmt* stmt, int index, Types::status_t& value)
{
    const int v = ::sqlite3_column_int(stmt, index);
    if (v != 1 && v != 2)
        VR_PERSIST_FAIL(formatText("can't map row param %lld value [%d] to table_STATUS_v1::status_t", index, v));
    value = static_cast<Types::status_t>(v);
}

void read_column(sqlite3_stmt* stmt, int index, Types::auth_type_t& value)
{
    const int v = ::sqlite3_column_int(stmt, index);
    if (v != 1 && v != 2)
        VR_PERSIST_FAIL(formatText("can't map row param %lld value [%d] to Types::auth_type_t", index, v));
    value = static_cast<Types::auth_type_t>(v);
}

void read_column(sqlite3_stmt* stmt, int index, Types::rowid_t& value)
{
    value.rowid_ = ::sqlite3_column_int64(stmt, index);
}

Types::rowid_t last_insert_rowid(const Storage& storage)
{
    return Types::rowid_t{::sqlite3_last_insert_rowid(storage.connection())};
}

// --- one run of a statement --------------------------------------------------

Execution::Execution(Storage& storage, Storage::PreparedStatement& statement, int expected_bind_size)
{
    if (!storage.is_opened())
        VR_PERSIST_FAIL("expected true is_opened()");
    pStmt_ = statement.statement(storage);
    const int actual_bind_size = ::sqlite3_bind_parameter_count(pStmt_);
    if (!(actual_bind_size == expected_bind_size)) {
        ::sqlite3_reset(pStmt_);
        VR_PERSIST_FAIL("expected true actual_bind_size == expected_bind_size");
    }
}

Execution::~Execution()
{
    ::sqlite3_reset(pStmt_);
    ::sqlite3_clear_bindings(pStmt_); // drops the copies of bound values early
}

bool Execution::next_row(int expected_columns)
{
    if (done_)
        return false;
    const int rc = ::sqlite3_step(pStmt_);
    if (rc == SQLITE_ROW) {
        const int actual_bind_size = ::sqlite3_column_count(pStmt_);
        const int expected_bind_size = expected_columns;
        VR_PERSIST_EXPECT(actual_bind_size == expected_bind_size);
        return true;
    }
    done_ = true;
    ::sqlite3_reset(pStmt_);
    if (rc != SQLITE_DONE)
        VR_PERSIST_SQLITE_FAIL(rc);
    return false;
}

void Execution::run()
{
    while (!done_) {
        const int rc = ::sqlite3_step(pStmt_);
        if (rc == SQLITE_ROW)
            continue;
        done_ = true;
        ::sqlite3_reset(pStmt_);
        if (rc != SQLITE_DONE)
            VR_PERSIST_SQLITE_FAIL(rc);
    }
}

} // namespace Corvanta::AgentLib::Persistence::SQLite
