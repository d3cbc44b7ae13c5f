// The soci form of prepareConnection, apart: soci declares the SQLite
// interface inside a namespace of its own, which the plain one cannot share
// a translation unit with.

#include "agent-common/storage/sqlite_connection.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace Corvanta::Common::Storage {

std::string prepareConnection(soci::session& session, int busyTimeoutMs)
{
    if (!session.get_backend() || session.get_backend_name() != "sqlite3")
        return "not an open SQLite session";
    auto* backend = static_cast<soci::sqlite3_session_backend*>(session.get_backend());
    // The same connection object under soci's name for the type.
    return prepareConnection(reinterpret_cast<::sqlite3*>(backend->conn_), busyTimeoutMs);
}

} // namespace Corvanta::Common::Storage
