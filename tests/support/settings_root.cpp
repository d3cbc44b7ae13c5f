#include "support/settings_root.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "common/security/vemra_security.h"

#include <QSettings>

namespace Corvanta::Test {

namespace {

// Qt fixes the per-user store's folder once per process: one folder serves
// every test of a binary.
const TempDir& userConfig()
{
    static TempDir dir;
    return dir;
}

} // namespace

ScopedSettingsRoot::ScopedSettingsRoot()
{
    Common::setRootOverride(dir_.path());
    const QString userDir = QString::fromStdString(userConfig().path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, userDir);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, userDir);
    SettingsStorageParams::global() = SettingsStorageParams();
    Settings::resetInstance();
    VemraSecurity::setApplicationPassPhrase("app-pass-for-tests");
}

ScopedSettingsRoot::~ScopedSettingsRoot()
{
    Settings::resetInstance();
    SettingsStorageParams::global() = SettingsStorageParams();
    Common::clearRootOverride();
}

std::string ScopedSettingsRoot::path(const std::string& absolute) const
{
    return dir_.path() + absolute;
}

std::string ScopedSettingsRoot::write(const std::string& absolute, const std::string& content, int mode) const
{
    return dir_.write(absolute.substr(1), content, mode);
}

Settings* ScopedSettingsRoot::settings() const
{
    return Settings::instance();
}

} // namespace Corvanta::Test
