#pragma once
// A private installation root with a fresh settings store for one test:
// CORVANTA_ROOT-style paths resolve under a temporary folder, the store's
// files live in its "config" folder, and sealed values use a fixed test pass
// phrase. Everything is restored when the scope ends.
//
//   Corvanta::Test::ScopedSettingsRoot root;
//   Settings::instance()->set(SettingsType::Server, "Host", "https://srv");
//   root.path("/opt/CorvantaAgent/programfiles/config/server.conf")

#include "support/temp_dir.h"

#include <string>

class Settings;

namespace Corvanta::Test {

class ScopedSettingsRoot {
public:
    ScopedSettingsRoot();
    ~ScopedSettingsRoot();
    ScopedSettingsRoot(const ScopedSettingsRoot&) = delete;
    ScopedSettingsRoot& operator=(const ScopedSettingsRoot&) = delete;

    // The temporary folder that stands for "/".
    const std::string& root() const { return dir_.path(); }
    // An absolute program location under the root.
    std::string path(const std::string& absolute) const;
    // Writes a file at an absolute program location under the root.
    std::string write(const std::string& absolute, const std::string& content, int mode = 0644) const;
    Settings* settings() const;

private:
    TempDir dir_;
};

} // namespace Corvanta::Test
