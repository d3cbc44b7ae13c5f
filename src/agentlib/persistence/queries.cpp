#include "agentlib/persistence/queries.h"

#include "agentlib/persistence/persistent_exception.h"

namespace Corvanta::AgentLib::Persistence::SQLite {

const char* const kKnownTableNames[3] = {"AUTH_v1", "RESOURCE_v1", "DATA_v1"};

const char* const kCreateTableTexts[3] = {
    "CREATE TABLE IF NOT EXISTS AUTH_v1(aid INTEGER PRIMARY KEY, awhen_utc_sec INTEGER DEFAULT CURRENT_TIMESTAMP, "
    "atype INTEGER, awho TEXT, awhy TEXT);",
    "CREATE TABLE IF NOT EXISTS RESOURCE_v1(rid INTEGER PRIMARY KEY, ruri TEXT NOT NULL, rauthid INTEGER NOT NULL, "
    "rstatus INTEGER NOT NULL, UNIQUE(ruri));",
    "CREATE TABLE IF NOT EXISTS DATA_v1(did INTEGER PRIMARY KEY, drid INTEGER NOT NULL, dvalue TEXT NOT NULL, "
    "dauthid INTEGER NOT NULL, dstatus INTEGER NOT NULL, UNIQUE(drid));",
};

validate_schema_with_known_table_names::validate_schema_with_known_table_names()
{
    text_ = "SELECT count(name) FROM sqlite_master WHERE type='table' and name in (";
    for (std::size_t i = 0; i < 3; ++i) {
        if (i)
            text_ += ",";
        text_ += std::string("'") + kKnownTableNames[i] + "'";
    }
    text_ += ");";
}

bool validate_schema(Storage& storage)
{
    VR_PERSIST_EXPECT(storage.is_opened());
    validate_schema_with_known_table_names check;
    std::int32_t count = 0;
    {
        Execution run(storage, check, 0);
        while (run.next_row(1))
            read_column(run.handle(), 0, count);
    }
    check.release();
    return count == 3;
}

void create_schema(Storage& storage)
{
    VR_PERSIST_EXPECT(storage.is_opened());
    for (const char* text : kCreateTableTexts) {
        create_update_query create(text);
        {
            Execution run(storage, create, 0);
            run.run();
        }
        create.release();
    }
}

} // namespace Corvanta::AgentLib::Persistence::SQLite
