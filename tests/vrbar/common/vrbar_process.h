#pragma once
// Runs the built vrbar program in a private temporary world: its own
// installation root, home, runtime and temporary folders (so the
// single-instance segment, the sockets and the log files are the test's own).

#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <string>

namespace Corvanta::TrayTest {

class VrbarWorld {
public:
    VrbarWorld();

    const Test::TempDir& dir() const { return dir_; }
    std::string root() const { return dir_.file("root"); }
    std::string home() const { return dir_.file("home"); }
    std::string runtimeDir() const { return dir_.file("run"); }
    std::string tmpDir() const { return dir_.file("tmp"); }

    // The environment of a vrbar start; a null value removes the variable.
    QProcessEnvironment environment(const std::map<QString, const char*>& vars = {}) const;
    // Starts vrbar; the process is ended (and waited for) with the world.
    QProcess* start(const QStringList& args, const std::map<QString, const char*>& vars = {});
    // Runs vrbar to its end (at most timeoutMs); exit code, or -1000 when it
    // did not end.
    int run(const QStringList& args, const std::map<QString, const char*>& vars, std::string* out = nullptr,
            std::string* err = nullptr, int timeoutMs = 20000);
    // Runs vrbar on the test's X display instead of the offscreen platform.
    bool useDisplay = false;
    // Ends every process this world started.
    void stopAll();
    ~VrbarWorld();

private:
    Test::TempDir dir_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

// Every "*.log" file below the folder (recursively), paths relative to it.
QStringList logFilesBelow(const std::string& folder);

} // namespace Corvanta::TrayTest
