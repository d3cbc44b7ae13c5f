#pragma once
// Common set-up of the login tests: a private installation root with a fresh
// settings store, an empty machine (host files under a temporary folder,
// every command answered by a fake that fails unless told otherwise), a
// manual clock for every wait, a fixed machine identifier and a cleared stop
// request.

#include "agent-common/commonutils_system.h"
#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "base/host_files.h"
#include "qt-svclib/login/login_controller.h"
#include "qt-svclib/login/login_wait.h"
#include "support/fake_command_runner.h"
#include "support/qt_app.h"
#include "support/settings_root.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <chrono>
#include <memory>

namespace Corvanta::Test {

class LoginFixture : public ::testing::Test {
protected:
    using LoginController = Corvanta::QtPart::LoginController;
    using AgentAuthRequest = Corvanta::QtPart::AgentAuthRequest;
    using AgentAuthResult = Corvanta::QtPart::AgentAuthResult;

    LoginFixture()
    {
        Corvanta::QtPart::resetLoginCancel();
        CommonUtils::setMachineIdProvider([] { return std::string("V5;machine-under-test"); });
        fake->otherwise(FakeAnswer::exit(1));
    }
    ~LoginFixture() override
    {
        CommonUtils::setMachineIdProvider(nullptr);
        Corvanta::QtPart::resetLoginCancel();
    }

    Settings* settings() const { return Settings::instance(); }
    QString get(SettingsType type, const QString& key) const { return settings()->get(type, key).toString(); }
    bool has(SettingsType type, const QString& key) const { return settings()->contains(type, key); }

    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

    // Waits recorded by the manual clock, in milliseconds.
    std::vector<long long> waits() const
    {
        std::vector<long long> out;
        for (const auto& wait : clock->sleeps())
            out.push_back(wait.count());
        return out;
    }

    using FakeAnswer = Corvanta::Test::FakeAnswer;

    ScopedCoreApplication app;
    ScopedSettingsRoot root;
    TempDir host; // stands for the machine's "/" of host facts
    Corvanta::Common::ScopedHostRoot hostRoot{host.path()};
    ScopedFakeCommands fake;
    std::shared_ptr<Corvanta::Common::ManualClock> clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scopedClock{clock};
};

} // namespace Corvanta::Test
