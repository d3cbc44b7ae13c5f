#pragma once
// Gives the remote-control peer worker the server time offset of the login.
// Empty at start; the daemon start sets it once, before any worker starts.
// While it is empty the streamer parameters carry no "serverTimeOffset".

#include <cstdint>
#include <functional>

namespace Corvanta::Common {

extern std::function<std::int32_t()> serverTimeOffsetProvider;

} // namespace Corvanta::Common
