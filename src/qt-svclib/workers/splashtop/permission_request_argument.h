#pragma once
// The streamer's permission-request parameter for its command utility.

#include <cstdint>

namespace Corvanta::Common {

// 0 -> "req_perm=0", 2 -> "req_perm=2", anything else -> "req_perm=1".
// The text is static; callers copy it.
const char* permissionRequestArgument(std::int32_t mode);

} // namespace Corvanta::Common
