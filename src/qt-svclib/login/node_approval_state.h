#pragma once
// Whether the server approved this node, as the last registration or login
// answer said. One process-wide value, exchanged atomically.

#include <cstdint>
#include <utility>

namespace Corvanta::Common {

enum NodeApprovalState : std::int32_t {
    NodeApprovalUnknown = 0,
    NodeApprovalPending = 1,
    NodeApprovalApproved = 2,
    NodeApprovalNoChange = 3, // never stored
};

// Names of the stored states 0..2.
inline constexpr const char* NodeApprovalStateNames[] = {"UNKNOWN", "PENDING", "APPROVED"};

// Stores the state unless it is NodeApprovalNoChange (or out of range);
// returns (previous, current).
std::pair<std::int32_t, std::int32_t> updateNodeApprovalState(std::int32_t state);
std::int32_t nodeApprovalState();
bool isNodeApproved();

} // namespace Corvanta::Common
