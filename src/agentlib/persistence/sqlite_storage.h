#pragma once
// A thin layer over the SQLite C interface for the credential store: one
// connection, the statements prepared on it, and typed binders and readers
// that refuse values the tables never hold.

#include "agentlib/persistence/types.h"

#include <cstdint>
#include <forward_list>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace Corvanta::AgentLib::Persistence::SQLite {

// The database file: a UTF-8 path, optionally an SQLite URI.
struct db_filename_t {
    std::string db_filename_utf8_;
    bool is_uri_ = false;
};

class Storage {
public:
    Storage() = default;
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Opens (creating) the file, retrying for about 2 seconds. A file path
    // (not a URI) is created owner-only and tightened to 0600 when it exists.
    // busyTimeoutMs: how long a statement waits for another connection's lock.
    bool open(const db_filename_t& name, int busyTimeoutMs);
    // Finalizes every statement and closes; false when SQLite stayed busy for
    // 5 seconds (the connection stays open).
    bool close();
    bool is_opened() const { return pDb_ != nullptr; }

    sqlite3_stmt* prepare(const char* pStatementText);
    void finalize(sqlite3_stmt* pStmt);
    void finalize_all();

    sqlite3* connection() const { return pDb_; }
    std::mutex& mutex() { return mutex_; }

    // A statement prepared on first use and reused afterwards.
    class PreparedStatement {
    public:
        virtual ~PreparedStatement();
        virtual const char* text() const = 0;
        // Ready to bind: prepared on first use, reset on later uses. A failed
        // reset or a change of connection releases it first.
        sqlite3_stmt* statement(Storage& storage);
        // Finalizes (when the connection is still open) and forgets it.
        void release();

    private:
        sqlite3_stmt* pStmt_ = nullptr;
        Storage* pStorage_ = nullptr;
    };

    class query : public PreparedStatement {};

private:
    friend class PreparedStatement;
    std::forward_list<sqlite3_stmt*> statements_;
    sqlite3* pDb_ = nullptr;
    std::mutex mutex_;
};

// Parameter binders (index from 1). Status, audit kind and row id refuse 0.
void bind_param(sqlite3_stmt* stmt, int index, std::int32_t value);
void bind_param(sqlite3_stmt* stmt, int index, std::int64_t value);
void bind_param(sqlite3_stmt* stmt, int index, const std::string& value);
void bind_param(sqlite3_stmt* stmt, int index, const Types::blob_t& value);
void bind_param(sqlite3_stmt* stmt, int index, Types::status_t value);
void bind_param(sqlite3_stmt* stmt, int index, Types::auth_type_t value);
void bind_param(sqlite3_stmt* stmt, int index, Types::rowid_t value);

// Column readers (index from 0). Status and audit kind accept only 1 and 2.
void read_column(sqlite3_stmt* stmt, int index, std::int32_t& value);
void read_column(sqlite3_stmt* stmt, int index, std::int64_t& value);
void read_column(sqlite3_stmt* stmt, int index, std::string& value);
void read_column(sqlite3_stmt* stmt, int index, Types::blob_t& value);
void read_column(sqlite3_stmt* stmt, int index, Types::status_t& value);
void read_column(sqlite3_stmt* stmt, int index, Types::auth_type_t& value);
void read_column(sqlite3_stmt* stmt, int index, Types::rowid_t& value);

Types::rowid_t last_insert_rowid(const Storage& storage);

// One run of a statement: checks the bind count, steps, and resets the
// statement as soon as the run ends, so that a failed run leaves no error
// behind for the next user of the same statement.
class Execution {
public:
    Execution(Storage& storage, Storage::PreparedStatement& statement, int expected_bind_size);
    ~Execution();
    Execution(const Execution&) = delete;
    Execution& operator=(const Execution&) = delete;

    template <typename T>
    Execution& bind(int index, const T& value)
    {
        bind_param(pStmt_, index, value);
        return *this;
    }
    // Next row; false once the statement is done. Each row must have
    // expected_columns columns. Any end other than SQLITE_DONE fails.
    bool next_row(int expected_columns);
    // Steps to the end, skipping rows.
    void run();
    sqlite3_stmt* handle() const { return pStmt_; }

private:
    sqlite3_stmt* pStmt_;
    bool done_ = false;
};

} // namespace Corvanta::AgentLib::Persistence::SQLite
