#pragma once
// The stored form of a credential record: a compact JSON object with one
// member, named by the serializer kind, holding alias, domain, password and
// username (members in byte order). Existing databases hold this form: the
// kind text is a stored key and must not change.

#include "agentlib/persistence/types.h"

#include <string>

namespace Corvanta::AgentLib::Persistence::Serializers {

namespace v1 {
extern const std::string NTDOMAIN; // "Corvanta::AgentLib::Persistence::Serializers::v1::NTDOMAIN"
}

// Throws the JSON library's error for texts that are not valid UTF-8.
std::string serializeCredential(const Types::credential_t& credential);

// False (record untouched) when the kind member is missing or not an object.
// Malformed JSON, a top level that is neither object nor null, or a member
// that is missing or not a string throw the JSON library's errors; fields
// read before a failing one keep their new values.
bool deserializeCredential(const std::string& text, Types::credential_t& credential);

} // namespace Corvanta::AgentLib::Persistence::Serializers
