#include "qt-svclib/login/node_approval_state.h"

#include <atomic>

namespace Corvanta::Common {

namespace {
std::atomic<std::int32_t> g_nodeApprovalState{NodeApprovalUnknown};
}

std::pair<std::int32_t, std::int32_t> updateNodeApprovalState(std::int32_t state)
{
    if (state < NodeApprovalUnknown || state > NodeApprovalApproved) {
        const std::int32_t current = g_nodeApprovalState.load();
        return {current, current};
    }
    const std::int32_t previous = g_nodeApprovalState.exchange(state);
    return {previous, state};
}

std::int32_t nodeApprovalState() { return g_nodeApprovalState.load(); }

bool isNodeApproved() { return g_nodeApprovalState.load() == NodeApprovalApproved; }

} // namespace Corvanta::Common
