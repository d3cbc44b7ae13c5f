#pragma once
// Value types of the credential store.

#include <cstdint>
#include <string>
#include <vector>

namespace Corvanta::AgentLib::Persistence::Types {

// Status of a resource or data row. 0 is no valid status: it is never bound.
enum class status_t : std::int32_t { none = 0, active = 1, deleted = 2 };

// Kind of an audit row; the store never writes one, the column stays NULL.
enum class auth_type_t : std::int32_t { none = 0, kind1 = 1, kind2 = 2 };

// An SQLite row id; 0 means there is no row.
struct rowid_t {
    std::int64_t rowid_ = 0;
};

// A scrambled value as stored.
using blob_t = std::vector<std::uint8_t>;

// One stored credential (UTF-8 texts).
struct credential_t {
    std::string alias;
    std::string username;
    std::string password;
    std::string domain;
};

} // namespace Corvanta::AgentLib::Persistence::Types
