#pragma once
// The statements the credential store runs. The texts are part of the
// database's format: keep them byte for byte (lower-case "from" in the first,
// no semicolon on the second and third).

#include "agentlib/persistence/sqlite_storage.h"

#include <string>

namespace Corvanta::AgentLib::Persistence::SQLite {

#define VR_CREDENTIAL_QUERY(name, sql)                                                                                 \
    class name : public Storage::query {                                                                              \
    public:                                                                                                            \
        const char* text() const override { return sql; }                                                             \
    }

VR_CREDENTIAL_QUERY(get_resource_id_query, "SELECT rid,rstatus from RESOURCE_v1 WHERE ruri=?;");
VR_CREDENTIAL_QUERY(data_query, "SELECT dvalue,dstatus FROM DATA_v1 WHERE drid=?");
VR_CREDENTIAL_QUERY(data_exists_query, "SELECT did FROM DATA_v1 WHERE drid=?");
VR_CREDENTIAL_QUERY(insert_auth_query, "INSERT OR ROLLBACK INTO AUTH_v1 (awho,awhy) VALUES (?, ?);");
VR_CREDENTIAL_QUERY(insert_resource_query,
                    "INSERT OR ROLLBACK INTO RESOURCE_v1 (ruri,rauthid,rstatus) VALUES (?, ?, ?);");
VR_CREDENTIAL_QUERY(update_resource_status_query,
                    "UPDATE OR ROLLBACK RESOURCE_v1 SET rstatus=?, rauthid=? WHERE rid=?;");
VR_CREDENTIAL_QUERY(insert_data_query,
                    "INSERT OR ROLLBACK INTO DATA_v1 (drid,dvalue,dauthid,dstatus) VALUES (?,?,?,?);");
VR_CREDENTIAL_QUERY(update_data_query, "UPDATE OR ROLLBACK DATA_v1 SET dvalue=?, dauthid=?, dstatus=? WHERE did=?;");
VR_CREDENTIAL_QUERY(update_data_status_query, "UPDATE OR ROLLBACK DATA_v1 SET dauthid=?, dstatus=? WHERE drid=?;");
VR_CREDENTIAL_QUERY(begin_immediate_transaction_query, "BEGIN IMMEDIATE TRANSACTION;");
VR_CREDENTIAL_QUERY(commit_transaction_query, "COMMIT TRANSACTION;");
VR_CREDENTIAL_QUERY(rollback_transaction_query, "ROLLBACK TRANSACTION;");

#undef VR_CREDENTIAL_QUERY

// Counts how many of the known tables exist; built from the table list.
class validate_schema_with_known_table_names : public Storage::query {
public:
    validate_schema_with_known_table_names();
    const char* text() const override { return text_.c_str(); }

private:
    std::string text_;
};

// One of the creation texts at a time.
class create_update_query : public Storage::query {
public:
    explicit create_update_query(std::string text) : text_(std::move(text)) {}
    const char* text() const override { return text_.c_str(); }

private:
    std::string text_;
};

// Table names, in the order checked and created.
extern const char* const kKnownTableNames[3];
// "CREATE TABLE IF NOT EXISTS ..." for AUTH_v1, RESOURCE_v1, DATA_v1.
extern const char* const kCreateTableTexts[3];

// True when all three tables exist (column layouts are not checked).
bool validate_schema(Storage& storage);
// Runs the three creation texts in order.
void create_schema(Storage& storage);

} // namespace Corvanta::AgentLib::Persistence::SQLite
