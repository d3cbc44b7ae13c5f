// The embedded removal of a Splashtop streamer, run in a temporary root with
// a recording launchctl, an instant sleep and a stand-in streamer process.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <string>

using Corvanta::Test::TempDir;

namespace {

const std::string kScript =
    std::string(CORVANTA_SOURCE_DIR) + "/src/app/unix-agent/resources/scripts/splashtopWorkerUninstall.sh";

bool exists(const TempDir& dir, const std::string& relative)
{
    return QFileInfo::exists(QString::fromStdString(dir.file(relative)));
}

TEST(SplashtopUninstallScript, RemovesTheStreamerEverywhereAndKillsOnlyItsProcesses)
{
    TempDir root;
    TempDir bin;
    bin.write("launchctl", "#!/bin/sh\necho \"$*\" >> " + bin.file("launchctl.log") + "\nexit 1\n", 0755);
    bin.write("sleep", "#!/bin/sh\nexit 0\n", 0755);

    const char* removed[] = {
        "Applications/Splashtop Streamer.app/Contents/MacOS/srs_uri",
        "Users/Shared/SplashtopStreamer/SPLOG.txt",
        "Users/alice/Library/Preferences/com.splashtop.Splashtop-Streamer.plist",
        "Users/alice/Library/preferences/com.splashtop.Splashtop-Streamer.plist",
        "Users/alice/Library/Caches/com.splashtop.Splashtop-Streamer/cache.db",
        "Library/LaunchDaemons/com.splashtop.streamer-daemon.plist",
        "Library/LaunchAgents/com.splashtop.streamer-for-user.plist",
        "tmp/com.splashtop.streamer.sock",
    };
    const char* kept[] = {
        "Users/bob.old/Library/Preferences/com.splashtop.Splashtop-Streamer.plist", // a name with a dot
        "Users/alice/Library/Preferences/com.other.plist",
        "Library/LaunchDaemons/com.other.plist",
        "tmp/other.sock",
    };
    for (const char* path : removed)
        root.write(path, "x");
    for (const char* path : kept)
        root.write(path, "x");

    // A stand-in streamer process, and an unrelated one that must survive.
    const QString streamer = QString::fromStdString(bin.file("SplashtopStreamer-srserver"));
    ASSERT_TRUE(QFile::copy("/bin/sleep", streamer));
    QFile::setPermissions(streamer, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QProcess victim;
    victim.start(streamer, {"30"});
    ASSERT_TRUE(victim.waitForStarted(5000));
    QProcess bystander;
    bystander.start("/bin/sleep", {"30"});
    ASSERT_TRUE(bystander.waitForStarted(5000));

    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SPLASHTOP_ROOT", QString::fromStdString(root.path()));
    env.insert("PATH", QString::fromStdString(bin.path()) + ":" + env.value("PATH"));
    run.setProcessEnvironment(env);
    run.start("/bin/sh", {QString::fromStdString(kScript)});
    ASSERT_TRUE(run.waitForFinished(20000));
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0) << "launchctl failures are ignored";
    EXPECT_EQ(run.readAllStandardOutput().trimmed().toLongLong(), victim.processId()) << "the killed pid is printed";

    EXPECT_TRUE(victim.waitForFinished(5000));
    EXPECT_EQ(victim.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(bystander.state(), QProcess::Running);
    bystander.kill();
    bystander.waitForFinished(5000);

    for (const char* path : removed)
        EXPECT_FALSE(exists(root, path)) << path;
    for (const char* path : kept)
        EXPECT_TRUE(exists(root, path)) << path;
    EXPECT_FALSE(exists(root, "Applications/Splashtop Streamer.app"));
    EXPECT_FALSE(exists(root, "Users/Shared/SplashtopStreamer"));
    QFile log(QString::fromStdString(bin.file("launchctl.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll().split('\n').size() - 1, 4) << "the four launch jobs are unloaded";
}

} // namespace
