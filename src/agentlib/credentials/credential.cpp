#include "agentlib/credentials/credential.h"

#include "agentlib/credentials/utf_text.h"
#include "base/clock.h"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace Corvanta::AgentLib::Credentials {

Credential::Credential(const std::string& username, const std::string& password, const std::string& domain)
{
    fill(username, password, domain);
}

Credential::Credential(const std::string& username, const std::string& password)
{
    fill(username, password, std::string());
}

Credential::Credential(const Persistence::Types::credential_t& record)
{
    fill(record.username, record.password, record.domain);
}

Credential::Credential(const nlohmann::json& answer)
{
    const std::string access = answer.value("access", std::string());
    const auto content = answer.find("content");
    const bool granted =
        access == "GRANTED" && content != answer.end() && !content->is_null() && !content->is_string();
    if (!granted)
        throw std::runtime_error("access_denied");
    fill(content->value("username", std::string()), content->value("password", std::string()),
         content->value("domain", std::string()));
}

void Credential::fill(const std::string& username, const std::string& password, const std::string& domain)
{
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Common::Clock::instance().now().time_since_epoch()).count();
    maskStart_ = static_cast<std::uint8_t>(((seconds % 60) + 60) % 60 + 1);
    username_ = mask(username);
    password_ = mask(password);
    domain_ = mask(domain);
}

std::string Credential::mask(const std::string& text) const
{
    std::string out;
    out.reserve(text.size());
    std::uint8_t running = maskStart_;
    for (char c : text) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(c) ^ running));
        ++running;
        if (running > kMaskHigh)
            running = kMaskLow;
    }
    return out;
}

std::string Credential::username() const { return mask(username_); }
std::string Credential::password() const { return mask(password_); }
std::string Credential::domain() const { return mask(domain_); }
std::wstring Credential::usernameW() const { return Utf::utf8ToUtf16(username()); }
std::wstring Credential::passwordW() const { return Utf::utf8ToUtf16(password()); }
std::wstring Credential::domainW() const { return Utf::utf8ToUtf16(domain()); }

} // namespace Corvanta::AgentLib::Credentials
