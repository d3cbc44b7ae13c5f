#pragma once
// One credential (user name, password, domain) as the agent hands it to the
// code that runs as another account. The three texts are kept masked in
// memory and come out unmasked only through the accessors.

#include "agentlib/persistence/types.h"

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace Corvanta::AgentLib::Credentials {

class Credential {
public:
    Credential(const std::string& username, const std::string& password, const std::string& domain);
    Credential(const std::string& username, const std::string& password);
    // The alias is not kept.
    explicit Credential(const Persistence::Types::credential_t& record);
    // From the server's answer: "access" must be "GRANTED" and "content" an
    // object-like value supplying "username", "password", "domain" (each
    // empty when missing). Otherwise throws std::runtime_error("access_denied").
    explicit Credential(const nlohmann::json& answer);

    std::string username() const;
    std::string password() const;
    std::string domain() const;
    // UTF-16 code units (surrogate pairs above U+FFFF); invalid UTF-8 throws
    // std::range_error.
    std::wstring usernameW() const;
    std::wstring passwordW() const;
    std::wstring domainW() const;

private:
    static constexpr std::uint8_t kMaskLow = 0x21;
    static constexpr std::uint8_t kMaskHigh = 0xE7;

    void fill(const std::string& username, const std::string& password, const std::string& domain);
    std::string mask(const std::string& text) const; // its own inverse

    std::string username_;
    std::string password_;
    std::string domain_;
    std::uint8_t maskStart_ = 1;
};

} // namespace Corvanta::AgentLib::Credentials
