// The session values as the login leaves them in the settings store.

#include "qt-svclib/workers/wamp/wamp_session_inputs.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QSettings>

namespace {

TEST(SettingsWampSessionStore, ReadsTheLoginsValuesAndKeepsAServerChange)
{
    Corvanta::Test::TempDir root;
    static Corvanta::Test::TempDir user; // Qt keeps the per-user location for the whole process
    Corvanta::Common::setRootOverride(root.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(user.path()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(user.path()));
    SettingsStorageParams::global() = SettingsStorageParams();
    Settings::resetInstance();

    Settings* settings = Settings::instance();
    ASSERT_NE(settings, nullptr);
    settings->set(SettingsType::Server, "NodeUid", "uid-1");
    settings->set(SettingsType::Memory, "WAMPUrl", "wss://router/ws");
    settings->set(SettingsType::Memory, "WAMPRealm", "realm-1");
    settings->set(SettingsType::Memory, "WAMPAuthId", "key@agent.host");
    settings->set(SettingsType::Memory, "WAMPSessionKey", "key");

    Corvanta::WAMP::SettingsWampSessionStore store;
    const auto in = store.load();
    EXPECT_EQ(in.nodeUid, "uid-1");
    EXPECT_EQ(in.url, "wss://router/ws");
    EXPECT_EQ(in.realm, "realm-1");
    EXPECT_EQ(in.authId, "key@agent.host");
    EXPECT_EQ(in.sessionKey, "key");

    store.storeConnect("wss://other/ws", "realm-2");
    EXPECT_EQ(settings->get(SettingsType::Memory, "WAMPUrl").toString(), "wss://other/ws");
    EXPECT_EQ(store.load().realm, "realm-2");

    Settings::resetInstance();
    SettingsStorageParams::global() = SettingsStorageParams();
    Corvanta::Common::clearRootOverride();
}

} // namespace
