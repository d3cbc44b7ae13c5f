// The HTTP worker's settings seam over the process-wide settings store: what
// the login saves is what the worker reads.

#include "qt-svclib/network/net_settings.h"

#include "agent-common/settings/settings.h"
#include "qt-svclib/workers/net/ssl_certificates.h"
#include "support/settings_root.h"

#include <gtest/gtest.h>

using namespace Corvanta::Common::Net;

namespace {

class NetSettingsStoreTest : public ::testing::Test {
protected:
    Corvanta::Test::ScopedSettingsRoot root;
    Settings* store = Settings::instance();
};

TEST_F(NetSettingsStoreTest, DefaultSeamReadsTheSettingsStore)
{
    // Nothing installed: the default is the settings store itself.
    EXPECT_NE(dynamic_cast<SettingsNetSettings*>(&netSettings()), nullptr);

    EXPECT_EQ(serverPort(), 443) << "no port stored";
    store->set(SettingsType::Server, "Host", "srv.example.com/");
    store->set(SettingsType::Server, "Port", 8443);
    store->set(SettingsType::Server, "DivisionUID", "div-1");
    store->set(SettingsType::Server, ExtraCaFileSetting, "/tmp/dev-ca.pem");
    store->set(SettingsType::Agent, "NodeId", 1234);
    store->set(SettingsType::Agent, "BasePath", "/api/");
    EXPECT_EQ(netSettings().host(), "https://srv.example.com");
    EXPECT_EQ(serverBaseUrl(), "https://srv.example.com:8443");
    EXPECT_EQ(nodeId(), "1234");
    EXPECT_EQ(netSettings().value(NetStore::Server, "DivisionUID"), "div-1");
    EXPECT_EQ(netSettings().value(NetStore::Agent, "BasePath"), "/api/");
    EXPECT_EQ(netSettings().value(NetStore::Server, ExtraCaFileSetting), "/tmp/dev-ca.pem");

    // The login's in-memory host wins over the stored one.
    store->set(SettingsType::Memory, "Host", "https://moved.example.com");
    EXPECT_EQ(netSettings().host(), "https://moved.example.com");

    // Absent in-memory keys give the caller's default; writes land in the store.
    EXPECT_EQ(netSettings().value(NetStore::Memory, "Missing", "dflt"), "dflt");
    netSettings().setValue(NetStore::Agent, "OldPatcherUpgradeHandled", "true");
    EXPECT_EQ(store->get(SettingsType::Agent, "OldPatcherUpgradeHandled").toString(), "true");
    EXPECT_TRUE(netSettings().lockAvailable());
}

} // namespace
