#pragma once
// Opening the agent's credential database for the daemon and for the
// credential command line: "resources.s3db" in the "storage" folder of the
// data directory.

#include "agentlib/persistence/context.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace Corvanta::AgentLib::Persistence {

// <data directory>/storage/resources.s3db (under the install root).
std::string credentialDatabasePath();

// Creates the storage folder (owner-only) when missing and opens the
// database. Any failure writes "Error while initializing persistence
// context: <text>" and a line end to err and gives an empty pointer.
std::shared_ptr<v1::Context> openPersistenceContext(const PassPhraseProvider& passPhrase, std::ostream& err,
                                                    int busyTimeoutMs = kDefaultBusyTimeoutMs);

} // namespace Corvanta::AgentLib::Persistence
