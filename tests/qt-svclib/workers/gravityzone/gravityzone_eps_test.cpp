// The GravityZone endpoint tool wrapper against small shell stand-ins of the
// tool, a private root, a manual clock and tar fixtures built in temp dirs.

#include "qt-svclib/workers/gravityzone/gravityzone_eps.h"

#include "base/clock.h"
#include "qt-svclib/workers/gravityzone/gravityzone_state.h"
#include "support/qt_app.h"
#include "support/scoped_root.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

namespace {

using namespace Corvanta::Test;
using Corvanta::Common::GravityZoneState;
using Corvanta::Common::GravityZone::DetectResult;
using Corvanta::Common::GravityZone::Eps;
namespace fs = std::filesystem;

class GravityZoneEpsTest : public ::testing::Test {
protected:
    // A stand-in tool: counts its runs in a scratch file, then runs the body
    // with the command ("-detect", ...) as $1.
    void tool(const std::string& body)
    {
        const std::string path = dir.write("eps.rmm",
                                           "#!/bin/sh\necho \"$@\" >> '" + dir.file("calls") + "'\n" + body, 0755);
        state.sdkToolPath = QString::fromStdString(path);
        state.sdkToolHash = QStringLiteral("ab12");
    }
    int runs() const
    {
        const std::string calls = dir.read("calls");
        return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
    }

    ScopedCoreApplication app;
    TempDir dir;
    GravityZoneState state;
    Eps eps{state};
};

TEST_F(GravityZoneEpsTest, DetectParsesTheToolOutput)
{
    struct Case {
        const char* output;
        int exitCode;
        DetectResult expected;
    };
    const Case cases[] = {
        {"1|a|b|c", 0, {1, "a", "b", "c", 0}},
        {"1|a|b|c\n", 0, {1, "a", "b", "c", 0}},
        {"2|||", 0, {2, "", "", "", 0}},
        {"7|c1|g1|h1", 3, {7, "c1", "g1", "h1", 3}},
        {"x|c|g|h", 0, {0, "c", "g", "h", 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        state = {};
        tool("printf '" + std::string(c.output) + "'\nexit " + std::to_string(c.exitCode) + "\n");
        const DetectResult r = eps.detect();
        EXPECT_EQ(r.State, c.expected.State);
        EXPECT_EQ(r.CId, c.expected.CId);
        EXPECT_EQ(r.GId, c.expected.GId);
        EXPECT_EQ(r.HId, c.expected.HId);
        EXPECT_EQ(r.exitCode, c.expected.exitCode);
        EXPECT_EQ(state.endpointState, c.expected.State);
    }
}

TEST_F(GravityZoneEpsTest, ShortDetectOutputChangesNothing)
{
    tool("printf '1|a|b|c'\n");
    eps.detect();
    tool("printf '2|x|y'\nexit 5\n");
    const DetectResult r = eps.detect();
    EXPECT_EQ(r.State, 1);
    EXPECT_EQ(r.CId, "a");
    EXPECT_EQ(r.HId, "c");
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(GravityZoneEpsTest, DetectWithoutToolStartsNothing)
{
    tool("printf '1|a|b|c'\n");
    state.sdkToolHash.clear();
    EXPECT_EQ(eps.detect().State, -1);
    EXPECT_EQ(runs(), 0);
}

TEST_F(GravityZoneEpsTest, ToolThatCannotStartIsAFailure)
{
    for (const std::string& path : {dir.file("missing"), dir.write("noexec", "#!/bin/sh\nexit 0\n", 0644)}) {
        SCOPED_TRACE(path);
        state.sdkToolPath = QString::fromStdString(path);
        state.sdkToolHash = QStringLiteral("ab12");
        const auto run = eps.runCommand(QStringLiteral("runInstaller"), {QStringLiteral("/x")}, 5000);
        EXPECT_TRUE(run.failed);
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.output.isEmpty());
    }
}

TEST_F(GravityZoneEpsTest, HangingToolIsKilledAtItsLimitWhileEventsAreServed)
{
    tool("echo partial\nsleep 30\n");
    bool timerFired = false;
    QTimer::singleShot(0, [&] { timerFired = true; });
    const auto start = std::chrono::steady_clock::now();
    const auto run = eps.runCommand(QStringLiteral("detect"), {}, 700);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(run.failed);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(run.output, "partial\n");
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(timerFired); // the worker's queued work ran during the command
}

TEST_F(GravityZoneEpsTest, SlowQueriesAreCachedForTenMinutesOfClockTime)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>();
    Corvanta::Common::ScopedClock scoped(clock);
    tool("case \"$1\" in -isUpToDate) echo ' 1 ';; -getProductVersion) echo 7.1;; esac\n");
    EXPECT_TRUE(eps.isUpToDate());
    EXPECT_EQ(eps.getProductVersion(), "7.1\n");
    EXPECT_EQ(runs(), 2);
    clock->advance(std::chrono::milliseconds(599000));
    EXPECT_TRUE(eps.isUpToDate());
    eps.getProductVersion();
    EXPECT_EQ(runs(), 2);
    clock->advance(std::chrono::milliseconds(1001));
    EXPECT_TRUE(eps.isUpToDate());
    eps.getProductVersion();
    EXPECT_EQ(runs(), 4);
}

TEST_F(GravityZoneEpsTest, QueriesAnswerFromTheOutput)
{
    tool("case \"$1\" in -hasCriticalIssues) printf 'a|b|c';; -getLastUpdate) echo 1700000123;; esac\n");
    EXPECT_EQ(eps.hasCriticalIssues(), "a, b, c");
    EXPECT_EQ(eps.getLastUpdate(), 1700000123);
    tool("echo soon\n");
    EXPECT_EQ(eps.getLastUpdate(), 0);
}

class GravityZoneKitTest : public GravityZoneEpsTest {
protected:
    std::string unpacked() const { return Eps::unpackFolder().toStdString(); }
    ScopedRoot root;
};

TEST_F(GravityZoneKitTest, UnpacksIntoAPrivateFolderAndRunsTheInstaller)
{
    state.installerPath = QString::fromStdString(dir.write("kit.tar.gz", tarGz({{"installer", "#!/bin/sh\n"}})));
    state.installerHash = QStringLiteral("none");
    // A leftover from an earlier attempt is cleared.
    writeFile(unpacked() + "/stale", "x");
    ASSERT_TRUE(Corvanta::Common::GravityZone::UnpackOut(eps));
    EXPECT_FALSE(fs::exists(unpacked() + "/stale"));
    struct stat st {};
    ASSERT_EQ(::stat(unpacked().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    tool("exit 4\n");
    EXPECT_TRUE(eps.isKitReady());
    EXPECT_EQ(eps.runInstaller(), 4);
    EXPECT_EQ(dir.read("calls"), "-runInstaller " + unpacked() + "/installer\n");
    EXPECT_FALSE(fs::exists(unpacked()));
    EXPECT_FALSE(eps.isKitReady()); // the kit is fetched again next time
}

TEST_F(GravityZoneKitTest, RefusesKitsWithoutInstallerOrWithUnsafeMembers)
{
    const std::string links = dir.path() + "/links";
    makeDirs(links);
    writeFile(links + "/installer", "#!/bin/sh\n");
    fs::create_symlink("/etc/passwd", links + "/pw");
    struct Case {
        const char* name;
        std::string kit;
    };
    const Case cases[] = {
        {"no installer", dir.write("a.tar.gz", tarGz({{"setup", "x"}}))},
        {"climbs", dir.write("b.tar.gz", tarGz({{"installer", "x"}, {"../escaped", "x"}}))},
        {"climbs inside", dir.write("c.tar.gz", tarGz({{"installer", "x"}, {"d/../../escaped", "x"}}))},
        {"absolute", dir.write("d.tar.gz", tarGz({{"installer", "x"}, {dir.file("abs-escaped"), "x"}}))},
        {"link", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string kit = c.kit;
        if (kit.empty()) {
            kit = dir.file("e.tar");
            ASSERT_EQ(std::system(("tar -cf '" + kit + "' -C '" + links + "' installer pw").c_str()), 0);
        }
        state.installerPath = QString::fromStdString(kit);
        EXPECT_FALSE(Corvanta::Common::GravityZone::UnpackOut(eps));
        EXPECT_FALSE(fs::exists(unpacked() + "/installer"));
        EXPECT_FALSE(fs::exists(unpacked() + "/pw"));
    }
    EXPECT_FALSE(fs::exists(fs::path(unpacked()).parent_path() / "escaped"));
    EXPECT_FALSE(fs::exists(dir.file("abs-escaped")));
}

} // namespace
