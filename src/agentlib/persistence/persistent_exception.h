#pragma once
// The one failure type of the credential store. Its text starts with the
// source location ("file:line "), followed either by the failed check
// ("expected true <condition>" or another fixed text) or by the SQLite form
// ("error <code>: <sqlite3_errstr text>").

#include <stdexcept>
#include <string>

namespace Corvanta::AgentLib::Persistence {

class persistent_exception : public std::runtime_error {
public:
    explicit persistent_exception(const std::string& text) : std::runtime_error(text) {}
};

namespace detail {
[[noreturn]] void throwCheck(const char* file, int line, const std::string& text);
[[noreturn]] void throwSqlite(const char* file, int line, int code);
} // namespace detail

} // namespace Corvanta::AgentLib::Persistence

// Fails with "expected true <cond>" when cond does not hold.
#define VR_PERSIST_EXPECT(cond)                                                                                        \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            ::Corvanta::AgentLib::Persistence::detail::throwCheck(__FILE__, __LINE__, "expected true " #cond);         \
    } while (0)

#define VR_PERSIST_FAIL(text) ::Corvanta::AgentLib::Persistence::detail::throwCheck(__FILE__, __LINE__, (text))
#define VR_PERSIST_SQLITE_FAIL(code) ::Corvanta::AgentLib::Persistence::detail::throwSqlite(__FILE__, __LINE__, (code))
