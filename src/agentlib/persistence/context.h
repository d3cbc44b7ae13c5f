#pragma once
// One open credential database: its connection, its prepared statements, the
// mutex that serialises the three operations, and the scrambler its callers
// use on the values (the context itself stores bytes as given).

#include "agentlib/persistence/local_crypto.h"
#include "agentlib/persistence/queries.h"
#include "agentlib/persistence/sqlite_storage.h"
#include "agentlib/persistence/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Corvanta::AgentLib::Persistence {

// Supplies the installation's pass phrase (start-up wires the
// per-installation secret; tests pass their own). Called once per context.
using PassPhraseProvider = std::function<std::string()>;

// How long an operation waits for a lock held by another connection.
inline constexpr int kDefaultBusyTimeoutMs = 5000;

namespace v1 {

class Context;

// Opens (creating when needed) the database, checks and creates its tables.
// Throws persistent_exception on every failure.
std::shared_ptr<Context> create_context(const SQLite::db_filename_t& name, const PassPhraseProvider& passPhrase,
                                        int busyTimeoutMs = kDefaultBusyTimeoutMs);

class Context {
public:
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Stores value under uri in one transaction; returns the data row id.
    // An existing resource keeps its status (a deleted one stays hidden).
    std::int64_t set_resource_impl(const std::string& uri, const Types::blob_t& value);
    // Changes the status of an existing resource; the same status, 0, or an
    // unknown uri fail and leave the database unchanged.
    void set_resource_status_impl(const std::string& uri, Types::status_t status);
    // True (and value filled) when the resource and its data are active.
    bool get_resource_impl(const std::string& uri, Types::blob_t& value);

    // The scrambler of this database; safe to use from several threads.
    std::unique_ptr<Crypto::CryptoBase<std::string, Types::blob_t>> crypto;

    const std::string& path() const { return db_filename_.db_filename_utf8_; }

private:
    friend std::shared_ptr<Context> create_context(const SQLite::db_filename_t&, const PassPhraseProvider&, int);
    explicit Context(std::unique_ptr<Crypto::CryptoBase<std::string, Types::blob_t>> scrambler);
    void open(const SQLite::db_filename_t& name, int busyTimeoutMs);
    bool validate_schema();
    void create_schema();
    std::int64_t insert_auth(const char* why);

    SQLite::db_filename_t db_filename_;
    SQLite::Storage storage_;
    SQLite::get_resource_id_query get_resource_id_query_;
    SQLite::data_query data_query_;
    SQLite::data_exists_query data_exists_query_;
    SQLite::insert_auth_query insert_auth_query_;
    SQLite::insert_resource_query insert_resource_query_;
    SQLite::update_resource_status_query update_resource_status_query_;
    SQLite::insert_data_query insert_data_query_;
    SQLite::update_data_query update_data_query_;
    SQLite::update_data_status_query update_data_status_query_;
    SQLite::begin_immediate_transaction_query begin_immediate_transaction_query_;
    SQLite::commit_transaction_query commit_transaction_query_;
    SQLite::rollback_transaction_query rollback_transaction_query_;
};

} // namespace v1
} // namespace Corvanta::AgentLib::Persistence
