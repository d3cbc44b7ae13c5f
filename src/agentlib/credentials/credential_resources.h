#pragma once
// Operations on one stored credential, shared by the credential command line
// and the credential manager's local lookup. A credential is stored under
// "credentials://NTDOMAIN/<alias>" as its serialised record, scrambled with
// the database's scrambler.

#include "agentlib/persistence/types.h"

#include <string>

namespace Corvanta::AgentLib::Persistence::v1 {
class Context;
}

namespace Corvanta::AgentLib::Credentials {

// Result of one operation: a message (empty on success), failed, and - only
// from a read - that the credential does not exist.
struct CredentialOpStatus {
    std::string text;
    bool failed = false;
    bool notFound = false;
};

std::string credentialResourceUri(const std::string& alias);

// Stores (or replaces) the record under its alias. A deleted credential stays
// hidden until restored.
CredentialOpStatus addCredentialResource(Persistence::v1::Context& context,
                                         const Persistence::Types::credential_t& credential);
// True when an active credential was read into credential. Throws on errors.
bool loadCredentialResource(Persistence::v1::Context& context, const std::string& alias,
                            Persistence::Types::credential_t& credential);
// As load, as a status: notFound when nothing active is stored.
CredentialOpStatus getCredentialResource(Persistence::v1::Context& context, const std::string& alias,
                                         Persistence::Types::credential_t& credential);
CredentialOpStatus deleteCredentialResource(Persistence::v1::Context& context, const std::string& alias,
                                            Persistence::Types::credential_t& credential);
// Reads the restored credential into credential.
CredentialOpStatus restoreCredentialResource(Persistence::v1::Context& context, const std::string& alias,
                                             Persistence::Types::credential_t& credential);

} // namespace Corvanta::AgentLib::Credentials
