#include "agentlib/credentials/credential_manager.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/json_document.h"
#include "agentlib/credentials/credential_resources.h"
#include "agentlib/persistence/context.h"
#include "base/clock.h"
#include "logging/vr_log.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace Corvanta::AgentLib::Credentials {

namespace {

constexpr char kCredentialPath[] = "agent/credential";
constexpr char kRequestTag[] = "FETCH_CREDENTIALS";
constexpr char kNoAuthorization[] = "no authorization";
constexpr char kServerFailure[] = "Failed to get credentials from server. ";

std::string requestBody(const std::string& credentialId, const std::string& configRef,
                        const std::string& purposeCode, const std::string& authorization)
{
    // Members come out in key order, written compactly.
    nlohmann::json body = nlohmann::json::object();
    body["authorization"] = authorization;
    body["configRef"] = configRef;
    body["credentialId"] = credentialId;
    body["purposeCode"] = purposeCode;
    body["store"] = "server";
    return body.dump();
}

} // namespace

CredentialManager::CredentialManager(std::shared_ptr<Common::Interfaces::IInternetAccess> internetAccess,
                                     std::shared_ptr<Persistence::v1::Context> context)
    : retryWait_(kRetryWaitMs), internetAccess_(std::move(internetAccess)), context_(std::move(context))
{
}

std::unique_ptr<Credential> CredentialManager::localCredential(const std::string& credentialId) const
{
    if (!context_)
        return nullptr;
    Persistence::Types::credential_t stored;
    const CredentialOpStatus status = getCredentialResource(*context_, credentialId, stored);
    if (status.failed || status.notFound)
        return nullptr;
    return std::make_unique<Credential>(stored);
}

std::unique_ptr<Credential> CredentialManager::fetchCredentials(const std::string& credentialId,
                                                                const std::string& configRef,
                                                                const std::string& purposeCode,
                                                                const std::string& authorization)
{
    try {
        if (auto local = localCredential(credentialId)) {
            VRLOG_INFO("Could retrieve credentials from cache store");
            return local;
        }
        const std::string body = requestBody(credentialId, configRef, purposeCode, authorization);
        VRLOG_INFO("Asking the server for credentials");
        std::string answer;
        if (!postWithRetry(kCredentialPath, body, answer))
            return nullptr;
        return std::make_unique<Credential>(Corvanta::Common::parseJson(answer));
    } catch (...) {
        VRLOG_ERROR("Problem fetchings credentials, none will be returned");
        return nullptr;
    }
}

void CredentialManager::runGetCredentials(const std::string& credentialId, const std::string& configRef,
                                          const std::string& purposeCode, const CredentialCallback& callback) const
{
    // Whatever happens before the callback, the caller hears of it once.
    std::unique_ptr<Credential> credential;
    std::string error;
    try {
        credential = localCredential(credentialId);
        if (!credential) {
            const std::string body = requestBody(credentialId, configRef, purposeCode, kNoAuthorization);
            std::string answer;
            if (postWithRetry(kCredentialPath, body, answer))
                credential = std::make_unique<Credential>(Corvanta::Common::parseJson(answer));
            else
                error = kServerFailure;
        }
    } catch (const nlohmann::json::exception&) {
        // The library's text may quote part of the answer, which can hold a
        // password: give a fixed reason instead.
        credential.reset();
        error = std::string(kServerFailure) + "invalid answer";
    } catch (const std::exception& e) {
        credential.reset();
        error = std::string(kServerFailure) + e.what();
    } catch (...) {
        credential.reset();
        error = kServerFailure;
    }
    try {
        callback(std::move(credential), error);
    } catch (...) {
        // The callback's own failure is its business; it has been called.
    }
}

void CredentialManager::GetCredentials(const std::string& credentialId, const std::string& configRef,
                                       const std::string& purposeCode, const CredentialCallback& callback) const
{
    if (!callback)
        return;
    std::thread task;
    try {
        task = std::thread([this, credentialId, configRef, purposeCode, &callback] {
            runGetCredentials(credentialId, configRef, purposeCode, callback);
        });
    } catch (const std::system_error&) {
        // No thread to be had: do the work here rather than never answer.
        runGetCredentials(credentialId, configRef, purposeCode, callback);
        return;
    }
    task.join();
}

bool CredentialManager::postWithRetry(const std::string& path, const std::string& body, std::string& answer) const
{
    if (!internetAccess_)
        return false;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (internetAccess_->Post(kRequestTag, path, body, answer))
            return true;
        const int status = internetAccess_->GetLastHttpCode();
        if (status == 401 || status == 403) {
            VRLOG_ERROR("Won't retry to fetch credentials...");
            return false;
        }
        if (attempt == kAttempts)
            break;
        VRLOG_WARN("Could not retrieve credentials as the POST failed. Attempt {}/{}. Will retry in {}", attempt,
                   kAttempts, retryWait_);
        Common::Clock::instance().sleepFor(std::chrono::milliseconds(retryWait_));
    }
    return false;
}

} // namespace Corvanta::AgentLib::Credentials
