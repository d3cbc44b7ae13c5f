#pragma once
// Scrambling of the values kept in the credential store: a repeating-key XOR
// keyed by the installation's pass phrase, with one check byte per block.
// The block layout is the stored format of existing databases:
//   [ text padded with zeros to a whole number of key lengths, XOR key, XOR c ][ c ]
// It keeps values from being readable in the file; the protection proper is
// the file's owner-only mode and the secrecy of the pass phrase.

#include "agentlib/persistence/types.h"

#include <string>

namespace Corvanta::AgentLib::Persistence::Crypto {

template <typename Plain, typename Scrambled>
class CryptoBase {
public:
    virtual ~CryptoBase() = default;
    virtual Scrambled encrypt(const Plain& plain) const = 0;
    virtual Plain decrypt(const Scrambled& scrambled) const = 0;
};

namespace Local {

class LocalCrypto : public CryptoBase<std::string, Types::blob_t> {
public:
    // The key material is exactly the pass phrase; an empty one is refused.
    explicit LocalCrypto(std::string passPhrase);

    // Text to block; an empty text is refused (it has no check byte positions).
    Types::blob_t encrypt(const std::string& text) const override;
    // Block to text; a block not longer than the key gives the empty text.
    std::string decrypt(const Types::blob_t& block) const override;

    // XORs every byte of d but its last with the byte of k at the same index.
    static void xorWithKey(const std::string& k, Types::blob_t& d);

private:
    std::string key_;
};

} // namespace Local
} // namespace Corvanta::AgentLib::Persistence::Crypto
