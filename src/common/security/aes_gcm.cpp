#include "common/security/aes_gcm.h"

#include "logging/vr_log.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace Corvanta::Common::Security {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// 32 key bytes and 12 IV bytes from EVP_BytesToKey (SHA-1, one round); the IV
// in use is 16 bytes, the last four zero.
void deriveKey(const unsigned char* pass, int passLen, const unsigned char* salt, unsigned char key[64],
               unsigned char iv[16])
{
    std::memset(key, 0, 64);
    std::memset(iv, 0, 16);
    EVP_BytesToKey(EVP_aes_256_gcm(), EVP_sha1(), salt, pass, passLen, 1, key, iv);
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

} // namespace

bool aesGcmEncrypt(const unsigned char* plaintext, int plaintextLen, const unsigned char* key, const unsigned char* iv,
                   int ivLen, unsigned char* ciphertext, int& ciphertextLen, unsigned char* tag)
{
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        VRLOG_ERROR("Failed to Create and initialise the context.");
        return false;
    }
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        VRLOG_ERROR("Failed to Set cipher type and mode.");
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, ivLen, nullptr) != 1) {
        VRLOG_ERROR("Failed to Set IV length if default 96 bits is not appropriate.");
        return false;
    }
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) {
        VRLOG_ERROR("Failed to Initialise key and IV.");
        return false;
    }
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), ciphertext, &len, plaintext, plaintextLen) != 1) {
        VRLOG_ERROR("Failed to Encrypt plaintext.");
        return false;
    }
    ciphertextLen = len;
    if (EVP_EncryptFinal_ex(ctx.get(), ciphertext + len, &len) != 1) {
        VRLOG_ERROR("Failed to Finalise: note get no output for GCM .");
        return false;
    }
    ciphertextLen += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag) != 1) {
        VRLOG_ERROR("Failed to Get tag.");
        return false;
    }
    return true;
}

bool aesGcmDecrypt(const unsigned char* ciphertext, int ciphertextLen, const unsigned char* tag,
                   const unsigned char* key, const unsigned char* iv, int ivLen, unsigned char* plaintext,
                   int& plaintextLen)
{
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        VRLOG_ERROR("Failed to Create and initialise the context.");
        return false;
    }
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        VRLOG_ERROR("Failed to Select cipher.");
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, ivLen, nullptr) != 1) {
        VRLOG_ERROR("Failed to  Set IV length, omit for 96 bits.");
        return false;
    }
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) {
        VRLOG_ERROR("Failed to Specify key and IV.");
        return false;
    }
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), plaintext, &len, ciphertext, ciphertextLen) != 1) {
        VRLOG_ERROR("Failed to Decrypt plaintext.");
        return false;
    }
    plaintextLen = len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, const_cast<unsigned char*>(tag)) != 1) {
        VRLOG_ERROR("Failed to Set expected tag value.");
        return false;
    }
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext + len, &len) != 1) {
        VRLOG_ERROR("Authentication failed and plaintext is not trustworthy.");
        return false;
    }
    plaintextLen += len;
    return true;
}

bool encryptChecked(const unsigned char* plaintext, int plaintextLen, const unsigned char* pass, int passLen,
                    const unsigned char* salt, int saltLen, unsigned char* ciphertext, int& ciphertextLen,
                    unsigned char* tag)
{
    if (saltLen < 1 || plaintextLen < 1 || passLen < 1) {
        VRLOG_ERROR("Empty params cannot be given to encrypt.");
        return false;
    }
    // The derivation reads exactly eight salt bytes; a shorter salt would
    // make it read past the caller's text.
    if (saltLen < kSaltLength) {
        VRLOG_ERROR("Salt must have at least {} bytes.", kSaltLength);
        return false;
    }
    unsigned char key[64];
    unsigned char iv[16];
    deriveKey(pass, passLen, salt, key, iv);
    const bool ok = aesGcmEncrypt(plaintext, plaintextLen, key, iv, 16, ciphertext, ciphertextLen, tag);
    OPENSSL_cleanse(key, sizeof(key));
    if (ok && ciphertextLen != plaintextLen) {
        VRLOG_ERROR("Ciphertext should be exactly the same length as the plaintext.");
        return false;
    }
    return ok;
}

bool decryptChecked(const unsigned char* ciphertext, int ciphertextLen, const unsigned char* pass, int passLen,
                    const unsigned char* salt, int saltLen, const unsigned char* tag, std::string& plaintext)
{
    if (saltLen < 1 || ciphertextLen < 1 || passLen < 1) {
        VRLOG_ERROR("Empty params cannot be given to decrypt.");
        return false;
    }
    if (saltLen < kSaltLength) {
        VRLOG_ERROR("Salt must have at least {} bytes.", kSaltLength);
        return false;
    }
    unsigned char key[64];
    unsigned char iv[16];
    deriveKey(pass, passLen, salt, key, iv);
    std::vector<unsigned char> out(static_cast<std::size_t>(ciphertextLen) + 1, 0);
    int outLen = 0;
    const bool ok = aesGcmDecrypt(ciphertext, ciphertextLen, tag, key, iv, 16, out.data(), outLen);
    OPENSSL_cleanse(key, sizeof(key));
    if (ok)
        plaintext.assign(reinterpret_cast<const char*>(out.data())); // up to the first zero byte
    OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

bool encryptToBase64(const std::string& plaintext, const std::string& passPhrase, const std::string& salt,
                     std::string& sealed)
{
    std::vector<unsigned char> buf(kTagLength + plaintext.size(), 0);
    int cipherLen = 0;
    if (!encryptChecked(bytes(plaintext), static_cast<int>(plaintext.size()), bytes(passPhrase),
                        static_cast<int>(passPhrase.size()), bytes(salt), static_cast<int>(salt.size()),
                        buf.data() + kTagLength, cipherLen, buf.data()))
        return false;
    sealed = base64Encode(buf.data(), static_cast<int>(buf.size()));
    return true;
}

bool decryptFromBase64(const std::string& sealed, const std::string& passPhrase, const std::string& salt,
                       std::string& plaintext)
{
    const std::string raw = base64Decode(sealed.data(), static_cast<int>(sealed.size()));
    const int cipherLen = static_cast<int>(raw.size()) - kTagLength;
    const unsigned char* base = bytes(raw);
    unsigned char emptyTag[kTagLength] = {};
    return decryptChecked(cipherLen > 0 ? base + kTagLength : base, cipherLen < 0 ? 0 : cipherLen, bytes(passPhrase),
                          static_cast<int>(passPhrase.size()), bytes(salt), static_cast<int>(salt.size()),
                          raw.size() >= kTagLength ? base : emptyTag, plaintext);
}

bool encryptAndVerify(const std::string& plaintext, const std::string& passPhrase, const std::string& salt,
                      std::string& sealed)
{
    if (!encryptToBase64(plaintext, passPhrase, salt, sealed))
        return false;
    std::string check;
    return decryptFromBase64(sealed, passPhrase, salt, check) && check == plaintext;
}

bool encryptToBase64Pair(const std::string& plaintext, const std::string& passPhrase, const std::string& salt,
                         std::string& cipherBase64, std::string& tagBase64)
{
    std::vector<unsigned char> cipher(plaintext.size() + 1, 0);
    unsigned char tag[kTagLength] = {};
    int cipherLen = 0;
    if (!encryptChecked(bytes(plaintext), static_cast<int>(plaintext.size()), bytes(passPhrase),
                        static_cast<int>(passPhrase.size()), bytes(salt), static_cast<int>(salt.size()), cipher.data(),
                        cipherLen, tag))
        return false;
    cipherBase64 = base64Encode(cipher.data(), cipherLen);
    tagBase64 = base64Encode(tag, kTagLength);
    return true;
}

bool decryptFromBase64Pair(const std::string& cipherBase64, const std::string& passPhrase, const std::string& salt,
                           const std::string& tagBase64, std::string& plaintext)
{
    const std::string cipher = base64Decode(cipherBase64.data(), static_cast<int>(cipherBase64.size()));
    const std::string tag = base64Decode(tagBase64.data(), static_cast<int>(tagBase64.size()));
    if (tag.size() != kTagLength) {
        VRLOG_ERROR("Invalid tag!");
        return false;
    }
    return decryptChecked(bytes(cipher), static_cast<int>(cipher.size()), bytes(passPhrase),
                          static_cast<int>(passPhrase.size()), bytes(salt), static_cast<int>(salt.size()), bytes(tag),
                          plaintext);
}

std::string base64Encode(const unsigned char* data, int count)
{
    if (count <= 0)
        return {};
    const int expected = 4 * ((count + 2) / 3);
    std::string out(static_cast<std::size_t>(expected) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, count);
    if (n != expected)
        VRLOG_ERROR("Invalid encode size");
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::string base64Decode(const char* text, int length)
{
    if (!text || length <= 0)
        return {};
    const int expected = 3 * length / 4;
    std::string out(static_cast<std::size_t>(expected) + 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(text),
                            length);
    if (n != expected)
        VRLOG_ERROR("Invalid decode size");
    if (n < 0)
        return {};
    for (int i = length - 1; i >= 0 && text[i] == '=' && n > 0; --i)
        --n;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace Corvanta::Common::Security
