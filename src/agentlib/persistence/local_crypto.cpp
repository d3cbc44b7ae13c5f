#include "agentlib/persistence/local_crypto.h"

#include "agentlib/persistence/persistent_exception.h"

namespace Corvanta::AgentLib::Persistence::Crypto::Local {

namespace {

// Byte positions the check byte is taken from; all below the 202-byte key
// length, so every block of a non-empty text holds them.
constexpr int kCheckPositions[28] = {0,   7,   13,  21,  29,  34,  42,  55,  61,  68,  77,  83,  90,  99,
                                     104, 111, 119, 126, 133, 140, 148, 155, 162, 170, 177, 185, 193, 201};

std::string keyStream(const std::string& key, std::size_t atLeast)
{
    std::string stream;
    while (stream.size() < atLeast)
        stream += key;
    return stream;
}

} // namespace

LocalCrypto::LocalCrypto(std::string passPhrase) : key_(std::move(passPhrase))
{
    // An empty key would never fill a key stream.
    VR_PERSIST_EXPECT(!key_.empty());
}

void LocalCrypto::xorWithKey(const std::string& k, Types::blob_t& d)
{
    // An empty block fails too: its size minus one wraps around.
    VR_PERSIST_EXPECT(k.size() >= d.size() - 1);
    for (std::size_t i = 0; i + 1 < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(d[i] ^ static_cast<std::uint8_t>(k[i]));
}

Types::blob_t LocalCrypto::encrypt(const std::string& text) const
{
    VR_PERSIST_EXPECT(!text.empty());
    const std::string stream = keyStream(key_, text.size());
    Types::blob_t block(stream.size() + 1, 0);
    std::copy(text.begin(), text.end(), block.begin());
    xorWithKey(stream, block);

    std::uint8_t check = 0;
    for (int p : kCheckPositions)
        check = static_cast<std::uint8_t>(check ^ block.at(static_cast<std::size_t>(p)));
    for (std::size_t i = 0; i + 1 < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(block[i] ^ check);
    block.back() = check;
    return block;
}

std::string LocalCrypto::decrypt(const Types::blob_t& block) const
{
    if (block.size() <= key_.size())
        return std::string();
    Types::blob_t d(block);
    const std::string stream = keyStream(key_, d.size() - 1);
    const std::uint8_t check = d.back();
    for (std::size_t i = 0; i + 1 < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(d[i] ^ check);
    xorWithKey(stream, d);
    d.pop_back();
    VR_PERSIST_EXPECT(d.size() > 2);

    std::size_t end = d.size();
    while (end > 1 && d[end - 1] == 0)
        --end;
    return std::string(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(end));
}

} // namespace Corvanta::AgentLib::Persistence::Crypto::Local
