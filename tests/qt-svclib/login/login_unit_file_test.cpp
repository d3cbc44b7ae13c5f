#include "login_fixture.h"

#include "support/fake_command_runner.h"
#include "support/log_capture.h"

#include <sys/stat.h>
#include <unistd.h>

using Corvanta::QtPart::LoginController;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedFakeCommands;

namespace {

const std::string kUnit = "/etc/systemd/system/multi-user.target.wants/corvanta-agent.service";

class UnitFileTest : public Corvanta::Test::LoginFixture {
protected:
    std::string unitText() const { return Corvanta::Test::readFile(root.path(kUnit)); }
};

struct UnitCase {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    bool reload;
};

class UnitFileTable : public UnitFileTest, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(UnitFileTable, OutputGoesToNull)
{
    const UnitCase& c = GetParam();
    fake->on("systemctl", {"daemon-reload"}, FakeAnswer::output(""));
    if (c.before)
        root.write(kUnit, *c.before);
    LoginController::UpdateServiceUnitFile();
    EXPECT_EQ(unitText(), c.after);
    EXPECT_EQ(fake->callsOf("systemctl").size(), c.reload ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Units, UnitFileTable,
    ::testing::Values(
        UnitCase{"BothMissing", "[Unit]\nDescription=agent\n[Service]\nExecStart=/x\n",
                 "[Unit]\nDescription=agent\n[Service]\nStandardOutput=null\nStandardError=null\nExecStart=/x\n", true},
        UnitCase{"OnlyErrorMissing", "[Service]\nExecStart=/x\nStandardOutput=journal\n",
                 "[Service]\nStandardError=null\nExecStart=/x\nStandardOutput=journal\n", true},
        UnitCase{"BothPresent", "[Service]\nStandardError=journal\nStandardOutput=syslog\n",
                 "[Service]\nStandardError=journal\nStandardOutput=syslog\n", false},
        UnitCase{"PresentElsewhereCounts", "StandardOutput=x\n[Service]\nStandardError=y\n",
                 "StandardOutput=x\n[Service]\nStandardError=y\n", false},
        UnitCase{"CommentDoesNotCount", "[Service]\n#StandardOutput=null\nStandardError=null\n",
                 "[Service]\nStandardOutput=null\n#StandardOutput=null\nStandardError=null\n", true},
        UnitCase{"NoServiceSection", "[Unit]\nDescription=agent\n", "[Unit]\nDescription=agent\n", false},
        UnitCase{"NoUnitFile", {}, "", false}),
    [](const ::testing::TestParamInfo<UnitCase>& info) { return info.param.name; });

TEST_F(UnitFileTest, ProblemsAreLoggedAndTheLoginGoesOn)
{
    {
        LogCapture log;
        LoginController::UpdateServiceUnitFile();
        EXPECT_TRUE(log.contains("Could not open unit file " + root.path(kUnit))) << log.text();
        EXPECT_TRUE(log.contains("Could not find [Service] section of unit file"));
    }
    struct Case {
        FakeAnswer answer;
        std::string line;
    } cases[] = {
        {FakeAnswer::exit(3), "Command \"systemctl daemon-reload\" failed with exit code 3"},
        {FakeAnswer::timeout(), "Command \"systemctl daemon-reload\" timed out."},
        {FakeAnswer::startFailure(), "Command \"systemctl daemon-reload\" could not be started"},
    };
    for (const Case& c : cases) {
        ScopedFakeCommands local;
        local->on("systemctl", {"daemon-reload"}, c.answer);
        root.write(kUnit, "[Service]\n");
        LogCapture log;
        LoginController::UpdateServiceUnitFile();
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(local->calls().at(0).timeoutMs, 5000);
    }
}

class OwnershipTest : public Corvanta::Test::LoginFixture {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "changing owners needs root";
    }
    std::string pf(const std::string& relative = "") const
    {
        return root.path("/opt/CorvantaAgent/programfiles") + (relative.empty() ? "" : "/" + relative);
    }
    static uid_t owner(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : 9999;
    }
    static void give(const std::string& path, uid_t uid)
    {
        ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    }
};

TEST_F(OwnershipTest, ForeignProgramFilesAreTakenBackWholeWithoutFollowingLinks)
{
    root.write("/opt/CorvantaAgent/programfiles/bin/agent", "x");
    root.write("/opt/CorvantaAgent/programfiles/config/agent.conf", "x");
    const std::string outside = root.write("/home/user/own-file", "x");
    ASSERT_EQ(::symlink(outside.c_str(), pf("link").c_str()), 0);
    for (const std::string p : {pf(), pf("bin"), pf("bin/agent"), pf("config"), pf("config/agent.conf"), pf("link"),
                                outside})
        give(p, 1000);

    LoginController::ensureProgramFilesOwnership();

    for (const std::string p : {pf(), pf("bin"), pf("bin/agent"), pf("config/agent.conf"), pf("link")})
        EXPECT_EQ(owner(p), 0u) << p;
    EXPECT_EQ(owner(outside), 1000u) << "a link's target is never changed";
}

TEST_F(OwnershipTest, RootProgramFilesGetOnlyTheirDirectEntriesRepaired)
{
    root.write("/opt/CorvantaAgent/programfiles/agent", "x");
    root.write("/opt/CorvantaAgent/programfiles/sub/deep", "x");
    give(pf("agent"), 1000);
    give(pf("sub/deep"), 1000);
    give(root.path("/opt/CorvantaAgent"), 1000);

    LoginController::ensureProgramFilesOwnership();

    EXPECT_EQ(owner(pf("agent")), 0u);
    EXPECT_EQ(owner(pf("sub/deep")), 1000u) << "not recursive while the folder itself is root's";
    EXPECT_EQ(owner(root.path("/opt/CorvantaAgent")), 0u);
}

TEST_F(OwnershipTest, MissingProgramFilesAreReported)
{
    LogCapture log;
    LoginController::ensureProgramFilesOwnership();
    EXPECT_TRUE(log.contains("Unable to find agent programfiles path"));
}

} // namespace
