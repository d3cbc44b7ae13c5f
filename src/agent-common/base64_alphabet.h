#pragma once
// The standard Base64 alphabet (RFC 4648), shared by the encoder and decoder.

namespace Corvanta::Common {

inline constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace Corvanta::Common
