#pragma once
// Test seams of the platform-fact helpers of Utils.

namespace Corvanta::Common::detail {

// Forgets a pending reboot seen earlier in this process.
void resetRebootLatch();

} // namespace Corvanta::Common::detail
