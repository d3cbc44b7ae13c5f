// The connection set-up without a router: the proxy address and
// the CA bundle the agent trusts by default.

#include "qt-svclib/workers/wamp/wamp_context.h"

#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

TEST(WampConnectionSetUp, ProxyAddressKeepsAHostWithColonAndAddsThePortOtherwise)
{
    using Corvanta::WAMP::wampProxyAddress;
    EXPECT_EQ(wampProxyAddress("proxy.lan", 3128), "http://proxy.lan:3128");
    EXPECT_EQ(wampProxyAddress("http://proxy.lan:8080", 3128), "http://proxy.lan:8080");
    EXPECT_EQ(wampProxyAddress("10.0.0.1:9", 3128), "10.0.0.1:9");
}

TEST(WampConnectionSetUp, DefaultBundleIsTheAgentsOwnInProgramFiles)
{
    // Nothing next to the test program is called like the agent's bundle, so
    // the program-files copy is chosen, under the relocated root.
    Corvanta::Test::TempDir root;
    Corvanta::Common::setRootOverride(root.path());
    EXPECT_EQ(Corvanta::WAMP::caBundlePath(),
              root.path() + "/opt/CorvantaAgent/programfiles/corvanta-curl-ca-bundle.crt");
    Corvanta::Common::clearRootOverride();
}

} // namespace
