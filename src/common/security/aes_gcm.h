#pragma once
// AES-256-GCM sealing of short secrets, key material derived from a pass
// phrase and an 8-byte salt. The sealed text is Base64(tag[16] || ciphertext):
// a stored format, so the derivation and the 16-byte IV must not change.

#include <string>

namespace Corvanta::Common::Security {

bool encryptToBase64(const std::string& plaintext, const std::string& passPhrase, const std::string& salt,
                     std::string& sealed);
bool decryptFromBase64(const std::string& sealed, const std::string& passPhrase, const std::string& salt,
                       std::string& plaintext);
bool encryptAndVerify(const std::string& plaintext, const std::string& passPhrase, const std::string& salt,
                      std::string& sealed);
bool encryptToBase64Pair(const std::string& plaintext, const std::string& passPhrase, const std::string& salt,
                         std::string& cipherBase64, std::string& tagBase64);
bool decryptFromBase64Pair(const std::string& cipherBase64, const std::string& passPhrase, const std::string& salt,
                           const std::string& tagBase64, std::string& plaintext);

bool encryptChecked(const unsigned char* plaintext, int plaintextLen, const unsigned char* pass, int passLen,
                    const unsigned char* salt, int saltLen, unsigned char* ciphertext, int& ciphertextLen,
                    unsigned char* tag);
bool decryptChecked(const unsigned char* ciphertext, int ciphertextLen, const unsigned char* pass, int passLen,
                    const unsigned char* salt, int saltLen, const unsigned char* tag, std::string& plaintext);
bool aesGcmEncrypt(const unsigned char* plaintext, int plaintextLen, const unsigned char* key, const unsigned char* iv,
                   int ivLen, unsigned char* ciphertext, int& ciphertextLen, unsigned char* tag);
bool aesGcmDecrypt(const unsigned char* ciphertext, int ciphertextLen, const unsigned char* tag,
                   const unsigned char* key, const unsigned char* iv, int ivLen, unsigned char* plaintext,
                   int& plaintextLen);

// Standard alphabet, '=' padding, no line breaks.
std::string base64Encode(const unsigned char* bytes, int count);
std::string base64Decode(const char* text, int length);

constexpr int kTagLength = 16;
constexpr int kSaltLength = 8;

} // namespace Corvanta::Common::Security
