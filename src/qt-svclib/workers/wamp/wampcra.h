#pragma once
// Answer of the WAMP challenge-response authentication ("wampcra"): the
// standard Base64 of HMAC-SHA256 over the challenge text, keyed by the secret
// exactly as stored (no salt, no key derivation).

#include <string>

namespace Corvanta::WAMP {

// 44 Base64 characters; empty only when no HMAC could be computed.
std::string wampCraSignature(const std::string& secret, const std::string& challenge);

} // namespace Corvanta::WAMP
