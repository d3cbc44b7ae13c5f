#pragma once
// Obtains a named credential for code that must run as another account:
// first from the local credential database, then from the server
// ("agent/credential"), retrying failed requests. Credentials obtained from
// the server are never written to the local database.

#include "agentlib/credentials/credential.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Corvanta::Common::Interfaces {
class IInternetAccess;
}
namespace Corvanta::AgentLib::Persistence::v1 {
class Context;
}

namespace Corvanta::AgentLib::Credentials {

// Receives the credential (empty on failure) and an error text (empty on success).
using CredentialCallback = std::function<void(std::unique_ptr<Credential>, const std::string&)>;

class ICredentialManager {
public:
    virtual ~ICredentialManager() = default;
    virtual std::unique_ptr<Credential> fetchCredentials(const std::string& credentialId,
                                                         const std::string& configRef,
                                                         const std::string& purposeCode,
                                                         const std::string& authorization) = 0;
    virtual void GetCredentials(const std::string& credentialId, const std::string& configRef,
                                const std::string& purposeCode, const CredentialCallback& callback) const = 0;
};

class CredentialManager : public ICredentialManager {
public:
    // context may be empty (the database could not be opened): then only the
    // server is asked.
    CredentialManager(std::shared_ptr<Common::Interfaces::IInternetAccess> internetAccess,
                      std::shared_ptr<Persistence::v1::Context> context);

    // Blocking lookup; empty when no credential was obtained.
    std::unique_ptr<Credential> fetchCredentials(const std::string& credentialId, const std::string& configRef,
                                                 const std::string& purposeCode,
                                                 const std::string& authorization) override;
    // Runs the lookup on a thread of its own and returns when it has ended.
    // The callback is called exactly once (on that thread): with the
    // credential and an empty text, or with none and the reason.
    void GetCredentials(const std::string& credentialId, const std::string& configRef,
                        const std::string& purposeCode, const CredentialCallback& callback) const override;

    // Up to 4 POSTs with retryWait_ between them (taken from the process
    // clock); none after a 401 or 403 answer. True when one succeeded.
    bool postWithRetry(const std::string& path, const std::string& body, std::string& answer) const;

    static constexpr int kAttempts = 4;
    static constexpr std::int64_t kRetryWaitMs = 60000;

private:
    std::unique_ptr<Credential> localCredential(const std::string& credentialId) const;
    void runGetCredentials(const std::string& credentialId, const std::string& configRef,
                           const std::string& purposeCode, const CredentialCallback& callback) const;

    std::int64_t retryWait_;
    std::shared_ptr<Common::Interfaces::IInternetAccess> internetAccess_;
    std::shared_ptr<Persistence::v1::Context> context_;
};

} // namespace Corvanta::AgentLib::Credentials
