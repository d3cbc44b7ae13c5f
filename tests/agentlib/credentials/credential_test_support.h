#pragma once
// Helpers of the credential tests: a pass phrase of the installation's shape
// and a store in a temporary folder.

#include "agentlib/persistence/context.h"

#include <memory>
#include <string>

namespace Corvanta::Test {

// 202 printable characters, as the per-installation secret has; `seed`
// gives a different phrase.
inline std::string testPassPhrase(unsigned seed = 1)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ;[]-.'";
    std::string phrase;
    unsigned x = seed * 2654435761u + 17u;
    for (int i = 0; i < 202; ++i) {
        x = x * 1103515245u + 12345u;
        phrase += alphabet[(x >> 16) % alphabet.size()];
    }
    return phrase;
}

inline std::shared_ptr<AgentLib::Persistence::v1::Context> openTestStore(const std::string& path,
                                                                         int busyTimeoutMs = 5000,
                                                                         unsigned seed = 1)
{
    AgentLib::Persistence::SQLite::db_filename_t name;
    name.db_filename_utf8_ = path;
    return AgentLib::Persistence::v1::create_context(
        name, [seed] { return testPassPhrase(seed); }, busyTimeoutMs);
}

} // namespace Corvanta::Test
