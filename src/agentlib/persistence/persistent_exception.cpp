#include "agentlib/persistence/persistent_exception.h"

#include <cstring>

#include <sqlite3.h>

namespace Corvanta::AgentLib::Persistence::detail {

namespace {

// Only the base name: build folders say nothing useful in an operator's output.
const char* baseName(const char* file)
{
    const char* slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
}

} // namespace

void throwCheck(const char* file, int line, const std::string& text)
{
    throw persistent_exception(std::string(baseName(file)) + ":" + std::to_string(line) + " " + text);
}

void throwSqlite(const char* file, int line, int code)
{
    throw persistent_exception(std::string(baseName(file)) + ":" + std::to_string(line) + " error " +
                               std::to_string(code) + ": " + ::sqlite3_errstr(code));
}

} // namespace Corvanta::AgentLib::Persistence::detail
