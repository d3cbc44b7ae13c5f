#pragma once
// A private installation for one test: CORVANTA_ROOT pinned to a temporary
// folder, the per-user settings store inside it, and a fresh settings store
// built from the default locations under that root. Header-only: include it
// from tests that link the common library.

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "common/security/vemra_security.h"
#include "support/temp_dir.h"

#include <QSettings>
#include <QString>

namespace Corvanta::Test {

class ScopedSettings {
public:
    ScopedSettings()
    {
        Common::setRootOverride(root_.path());
        const QString userDir = QString::fromStdString(root_.file("user-config"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, userDir);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, userDir);
        SettingsStorageParams::global() = SettingsStorageParams();
        Settings::resetInstance();
        VemraSecurity::setApplicationPassPhrase("app-pass-for-tests");
    }
    ~ScopedSettings()
    {
        Settings::resetInstance();
        SettingsStorageParams::global() = SettingsStorageParams();
        Common::clearRootOverride();
    }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

    Settings& settings() { return *Settings::instance(); }
    const TempDir& root() const { return root_; }

private:
    TempDir root_;
};

} // namespace Corvanta::Test
