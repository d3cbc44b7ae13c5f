#include "qt-svclib/login/node_approval_state.h"

#include <gtest/gtest.h>

using namespace Corvanta::Common;

TEST(NodeApprovalState, NoChangeLeavesTheStateAsItWas)
{
    EXPECT_EQ(updateNodeApprovalState(NodeApprovalPending), std::make_pair(nodeApprovalState(), 1));
    EXPECT_FALSE(isNodeApproved());
    EXPECT_EQ(updateNodeApprovalState(NodeApprovalApproved), std::make_pair(1, 2));
    EXPECT_TRUE(isNodeApproved());
    EXPECT_EQ(updateNodeApprovalState(NodeApprovalNoChange), std::make_pair(2, 2));
    EXPECT_TRUE(isNodeApproved());
    EXPECT_EQ(updateNodeApprovalState(NodeApprovalUnknown), std::make_pair(2, 0));
    EXPECT_FALSE(isNodeApproved());
}
