#include "qt-svclib/workers/wamp/wampcra.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace Corvanta::WAMP {

std::string wampCraSignature(const std::string& secret, const std::string& challenge)
{
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
    if (!mac)
        return {};
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
    if (!ctx)
        return {};

    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    // HMAC pads a short key with zero bytes to the block size, so an empty key
    // and a single zero byte give the same MAC; a key pointer that is null would
    // instead mean "keep the previous key".
    static const unsigned char zeroKey[1] = {0};
    const auto* key = secret.empty() ? zeroKey : reinterpret_cast<const unsigned char*>(secret.data());
    const std::size_t keyLength = secret.empty() ? sizeof(zeroKey) : secret.size();
    if (EVP_MAC_init(ctx.get(), key, keyLength, params) != 1)
        return {};
    if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size()) != 1)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t digestLength = 0;
    if (EVP_MAC_final(ctx.get(), digest, &digestLength, sizeof(digest)) != 1)
        return {};

    std::string encoded(4 * ((digestLength + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                                        static_cast<int>(digestLength));
    if (written < 0)
        return {};
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

} // namespace Corvanta::WAMP
