#include "agentlib/credentials/credential_resources.h"

#include "agentlib/persistence/context.h"
#include "agentlib/persistence/serializers.h"

#include <exception>

namespace Corvanta::AgentLib::Credentials {

namespace {

using Persistence::Types::credential_t;
using Persistence::Types::status_t;

CredentialOpStatus failure(const std::exception& e)
{
    const std::string text = e.what();
    return CredentialOpStatus{text.empty() ? "unknown exception" : text, true, false};
}

CredentialOpStatus unknownFailure()
{
    return CredentialOpStatus{"unknown exception", true, false};
}

} // namespace

std::string credentialResourceUri(const std::string& alias)
{
    return std::string("credentials") + "://" + "NTDOMAIN" + "/" + alias;
}

CredentialOpStatus addCredentialResource(Persistence::v1::Context& context, const credential_t& credential)
{
    try {
        const std::string text = Persistence::Serializers::serializeCredential(credential);
        const std::string uri = credentialResourceUri(credential.alias);
        const Persistence::Types::blob_t bytes = context.crypto->encrypt(text);
        context.set_resource_impl(uri, bytes);
        return CredentialOpStatus{};
    } catch (const std::exception& e) {
        return failure(e);
    } catch (...) {
        return unknownFailure();
    }
}

bool loadCredentialResource(Persistence::v1::Context& context, const std::string& alias, credential_t& credential)
{
    Persistence::Types::blob_t bytes;
    if (!context.get_resource_impl(credentialResourceUri(alias), bytes))
        return false;
    const std::string text = context.crypto->decrypt(bytes);
    return Persistence::Serializers::deserializeCredential(text, credential);
}

CredentialOpStatus getCredentialResource(Persistence::v1::Context& context, const std::string& alias,
                                         credential_t& credential)
{
    try {
        if (loadCredentialResource(context, alias, credential))
            return CredentialOpStatus{};
        return CredentialOpStatus{std::string(), false, true};
    } catch (const std::exception& e) {
        return failure(e);
    } catch (...) {
        return unknownFailure();
    }
}

CredentialOpStatus deleteCredentialResource(Persistence::v1::Context& context, const std::string& alias,
                                            credential_t& credential)
{
    try {
        context.set_resource_status_impl(credentialResourceUri(alias), status_t::deleted);
        if (loadCredentialResource(context, alias, credential))
            return CredentialOpStatus{"can't delete", true, false};
        return CredentialOpStatus{};
    } catch (const std::exception& e) {
        return failure(e);
    } catch (...) {
        return unknownFailure();
    }
}

CredentialOpStatus restoreCredentialResource(Persistence::v1::Context& context, const std::string& alias,
                                             credential_t& credential)
{
    try {
        context.set_resource_status_impl(credentialResourceUri(alias), status_t::active);
        if (loadCredentialResource(context, alias, credential))
            return CredentialOpStatus{};
        return CredentialOpStatus{"can't restore", true, false};
    } catch (const std::exception& e) {
        return failure(e);
    } catch (...) {
        return unknownFailure();
    }
}

} // namespace Corvanta::AgentLib::Credentials
