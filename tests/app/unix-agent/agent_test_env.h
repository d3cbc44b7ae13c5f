#pragma once
// An agent installation in a temporary root for in-process tests: the
// install root, a fresh settings store under it (per-user store included),
// a Globals instance that runs as root or not, and a test pass phrase.

#include "agent-common/globals.h"
#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "security/vemra_security.h"
#include "support/temp_dir.h"

#include <QSettings>

#include <memory>
#include <string>

class AgentTestEnvironment {
public:
    explicit AgentTestEnvironment(bool root = true)
    {
        Corvanta::Common::setRootOverride(dir.file("root"));
        const QString userDir = QString::fromStdString(dir.file("user"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, userDir);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, userDir);
        SettingsStorageParams::global() = SettingsStorageParams();
        Settings::resetInstance();
        VemraSecurity::setApplicationPassPhrase("agent-test-pass-phrase");
        Corvanta::Test::makeDirs(dir.file("exe"));
        globals = std::make_unique<Globals>("LINUX_AGENT", dir.file("exe"));
        globals->dataPath = Corvanta::Common::programDataDir();
        globals->logsPath = globals->dataPath + "/logs";
        globals->setRunningAsRoot(root);
        Globals::setInstance(globals.get());
    }
    ~AgentTestEnvironment()
    {
        Globals::setInstance(nullptr);
        Settings::resetInstance();
        SettingsStorageParams::global() = SettingsStorageParams();
        Corvanta::Common::clearRootOverride();
    }
    AgentTestEnvironment(const AgentTestEnvironment&) = delete;
    AgentTestEnvironment& operator=(const AgentTestEnvironment&) = delete;

    std::string serverConf() const { return Corvanta::Test::readFile(configFile("server.conf")); }
    std::string configFile(const std::string& name) const
    {
        return dir.file("root/opt/CorvantaAgent/programfiles/config/" + name);
    }

    Corvanta::Test::TempDir dir;
    std::unique_ptr<Globals> globals;
};
