#include "agentlib/persistence/serializers.h"

#include "agent-common/json_document.h"

#include <nlohmann/json.hpp>

namespace Corvanta::AgentLib::Persistence::Serializers {

const std::string v1::NTDOMAIN = "Corvanta::AgentLib::Persistence::Serializers::v1::NTDOMAIN";

std::string serializeCredential(const Types::credential_t& credential)
{
    // nlohmann's default object keeps its members sorted by name.
    nlohmann::json inner = nlohmann::json::object();
    inner["alias"] = credential.alias;
    inner["username"] = credential.username;
    inner["password"] = credential.password;
    inner["domain"] = credential.domain;
    nlohmann::json outer = nlohmann::json::object();
    outer[v1::NTDOMAIN] = std::move(inner);
    return outer.dump();
}

bool deserializeCredential(const std::string& text, Types::credential_t& credential)
{
    nlohmann::json document = Corvanta::Common::parseJson(text);
    // A null document becomes an empty object here; other non-objects throw.
    nlohmann::json& inner = document[v1::NTDOMAIN];
    if (!inner.is_object())
        return false;
    credential.alias = inner["alias"].get<std::string>();
    credential.username = inner["username"].get<std::string>();
    credential.password = inner["password"].get<std::string>();
    credential.domain = inner["domain"].get<std::string>();
    return true;
}

} // namespace Corvanta::AgentLib::Persistence::Serializers
