// The updater's run decisions: switches, the manifest's address and file,
// whether to update, the environment's override, the run lock.

#include "patcher_test_env.h"

#include "app/unix-patcher/patcher.h"

#include "agent-common/settings/settings.h"
#include "buildinfo/build_info.h"
#include "logging/program_log.h"
#include "logging/vr_logger.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <sstream>
#include <unistd.h>

using namespace Corvanta::Patcher;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedEnv;
using Corvanta::Test::ScopedFakeCommands;
using Corvanta::Test::severityOf;
using PatcherTest::Installation;

namespace {

TEST(PatcherLog, QtMessagesReachTheLogBySeverity)
{
    Corvanta::Test::LogCapture log;
    const QtMessageHandler previous = qInstallMessageHandler(&qtMessageToAgentLog);
    const bool verbose = AgentLogger::instance().verbose();
    AgentLogger::instance().setVerbose(false);
    qDebug() << "patcher-debug-quiet";
    qInfo() << "patcher-info" << QStringLiteral("value");
    qWarning() << "patcher-warning";
    qCritical() << "patcher-critical";
    AgentLogger::instance().setVerbose(true);
    qDebug() << "patcher-debug-verbose";
    AgentLogger::instance().setVerbose(verbose);
    qInstallMessageHandler(previous);

    const std::string text = log.text();
    EXPECT_EQ(text.find("patcher-debug-quiet"), std::string::npos);
    EXPECT_NE(text.find("patcher-info \"value\""), std::string::npos) << text;
    EXPECT_EQ(severityOf(text, "patcher-info"), 'I');
    EXPECT_EQ(severityOf(text, "patcher-warning"), 'W');
    EXPECT_EQ(severityOf(text, "patcher-critical"), 'E');
    EXPECT_EQ(severityOf(text, "patcher-debug-verbose"), 'D');
}

void writeProgram(const std::string& path)
{
    Corvanta::Test::writeFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
}

TEST(PatcherSwitches, InformationSwitchesPrintOneLineAndOthersStartARun)
{
    const Corvanta::Common::BuildInfo& build = Corvanta::Common::buildInfo();
    const std::string version = build.appVersion;
    struct Case {
        const char* argument;
        bool answered;
        std::string printed;
    } cases[] = {
        {"-app-version", true, version.substr(0, version.find('-')) + "\n"},
        {"-git-version", true, std::string(build.gitVersion) + "\n"},
        {"-git-branch", true, std::string(build.gitBranch) + "\n"},
        {"-git-hash", true, std::string(build.gitHash) + "\n"},
        {"-app-buildts", true, std::string(build.appBuildTs) + "\n"},
        {"-qt-version", true, "5.12.8\n"},
        {"-bits", true, std::to_string(sizeof(void*)) + "\n"},
        {"-help", false, ""},
        {"-APP-VERSION", false, ""},
        {"-collect-logs", false, ""},
    };
    for (const Case& c : cases) {
        char program[] = "corvanta-dadezozo-patcher";
        std::string argument = c.argument;
        char* argv[] = {program, argument.data(), nullptr};
        std::ostringstream out;
        EXPECT_EQ(handleSwitches(2, argv, out), c.answered) << c.argument;
        EXPECT_EQ(out.str(), c.printed) << c.argument;
    }
    char program[] = "corvanta-dadezozo-patcher";
    char* alone[] = {program, nullptr};
    std::ostringstream out;
    EXPECT_FALSE(handleSwitches(1, alone, out));
}

TEST(PatcherSwitches, VersionTextEndsAtTheFirstDash)
{
    EXPECT_EQ(appVersionText("11.0.5635-12-gabc"), "11.0.5635");
    EXPECT_EQ(appVersionText("11.0.5635"), "11.0.5635");
    EXPECT_EQ(appVersionText("-x"), "");
}

TEST(PatcherSwitches, OldMacAgentConversionFailsHereButMarksTheUpgrade)
{
    Installation installation;
    QtMessageCapture qt;
    char program[] = "corvanta-dadezozo-patcher";
    char argument[] = "-upgrade-from-old-macagent";
    char* argv[] = {program, argument, nullptr};
    std::ostringstream out;
    ASSERT_TRUE(handleSwitches(2, argv, out));
    EXPECT_TRUE(qt.contains("Resource not found: \":/linux/com.corvanta.agentd.plist\"")) << qt.text();
    EXPECT_TRUE(qt.contains("Failed upgrading the PLISTS!"));
    EXPECT_FALSE(qt.contains("Successfully"));
    EXPECT_EQ(out.str(), "");
    Settings::resetInstance(); // read back from the file
    EXPECT_TRUE(Settings::instance()->get(SettingsType::Agent, "OldAgentJustAutoUpgraded").toBool());
}

TEST(PatcherManifest, FileNameOfAnEndpoint)
{
    EXPECT_EQ(lastJsonFileName("/ws/agent/version"), "ws.agent.version_last.json");
    EXPECT_EQ(lastJsonFileName("ws/agent"), "ws.agent_last.json");
    EXPECT_EQ(lastJsonFileName("//x"), ".x_last.json");
    EXPECT_EQ(lastJsonFileName(""), "_last.json");
    Installation installation;
    EXPECT_EQ(manifestFilePath().toStdString(), installation.data + "/jsoninput/ws.agent.version_last.json");
}

TEST(PatcherManifest, AddressFromTheServerSettings)
{
    struct Case {
        const char* host;
        const char* port; // nullptr: not set
        const char* client;
        const char* node;
        std::string url;
    } cases[] = {
        {"https://srv.example.com", "8443", "c-1", "17", "https://srv.example.com:8443/ws/agent/version/LINUX/c-1/17"},
        {"srv.example.com/", nullptr, "c-1", "17", "https://srv.example.com:443/ws/agent/version/LINUX/c-1/17"},
        {"https://srv.example.com", "http", "c-1", "", "https://srv.example.com:443/ws/agent/version/LINUX/c-1/0"},
        {"https://srv.example.com", "70000", "", "   ", "https://srv.example.com:443/ws/agent/version/LINUX//0"},
    };
    for (const Case& c : cases) {
        Installation installation;
        Settings* s = Settings::instance();
        s->set(SettingsType::Server, "Host", c.host);
        if (c.port)
            s->set(SettingsType::Server, "Port", c.port);
        s->set(SettingsType::Server, "ClientUID", c.client);
        s->set(SettingsType::Agent, "NodeId", c.node);
        EXPECT_EQ(manifestUrl().toStdString(), c.url) << c.host << " " << c.node;
    }
}

TEST(PatcherDecision, VersionsAndProgramsDecide)
{
    enum Patcher { Present, Missing, Link };
    struct Case {
        const char* name;
        const char* server;
        const char* installedAgent; // nullptr: no agent program
        Patcher patcher;
        UpdateDecision expected;
    } cases[] = {
        {"all equal", "2.0.0", "2.0.0", Present, UpdateDecision::UpToDate},
        {"agent differs", "2.0.0", "1.9.0", Present, UpdateDecision::Redownload},
        {"agent missing", "2.0.0", nullptr, Present, UpdateDecision::Redownload},
        {"updater missing", "2.0.0", "2.0.0", Missing, UpdateDecision::Redownload},
        {"updater is a link", "2.0.0", "2.0.0", Link, UpdateDecision::Redownload},
        {"published lower", "1.0.0", "1.0.0", Present, UpdateDecision::NewVersion},
        {"published higher", "3.0.0", "2.0.0", Present, UpdateDecision::NewVersion},
        {"agent prints nothing", "2.0.0", "", Present, UpdateDecision::Redownload},
        {"case differs", "2.0.0-RC", "2.0.0-rc", Present, UpdateDecision::NewVersion},
    };
    for (const Case& c : cases) {
        Installation installation;
        ScopedFakeCommands fake;
        const std::string agent = installation.program(kAgentProgram);
        const std::string patcher = installation.program(kPatcherProgram);
        if (c.installedAgent) {
            writeProgram(agent);
            fake->on(QString::fromStdString(agent), {"-app-version"},
                     FakeAnswer::output(QByteArray(c.installedAgent) + "\n"));
        }
        if (c.patcher == Present)
            writeProgram(patcher);
        if (c.patcher == Link) {
            writeProgram(installation.programs + "/elsewhere");
            ::symlink((installation.programs + "/elsewhere").c_str(), patcher.c_str());
        }
        const std::string own = std::string(c.name) == "case differs" ? "2.0.0-rc" : "2.0.0";
        EXPECT_EQ(decideUpdate(c.server, QString::fromStdString(own)), c.expected) << c.name;
    }
}

TEST(PatcherDecision, InstalledVersionStopsAtNulAndDropsBlanks)
{
    Installation installation;
    ScopedFakeCommands fake;
    const std::string agent = installation.program(kAgentProgram);
    writeProgram(agent);
    fake->on(QString::fromStdString(agent), {"-app-version"}, FakeAnswer::output(QByteArray(" 2.0.0\n\0junk", 12)));
    EXPECT_EQ(installedProgramVersion(kAgentProgram), "2.0.0");
    EXPECT_EQ(installedProgramVersion(kPatcherProgram), ""); // not installed: not run
    EXPECT_EQ(fake->callsOf(QString::fromStdString(installation.program(kPatcherProgram))).size(), 0u);
}

// Up to date with both programs: the run checks the service and sweeps.
TEST(PatcherDecision, IgnoreVersionMismatchOnlyForTheValueOne)
{
    struct Case {
        const char* value;
        bool skipsVersionCheck;
    } cases[] = {{"1", true}, {"0", false}, {"true", false}};
    for (const Case& c : cases) {
        Installation installation;
        ScopedEnv env("IGNORE_VERSION_MISMATCH", c.value);
        ScopedFakeCommands fake;
        QtMessageCapture qt;
        const std::string agent = installation.program(kAgentProgram);
        writeProgram(agent);
        writeProgram(installation.program(kPatcherProgram));
        fake->on(QString::fromStdString(agent), {"-app-version"}, FakeAnswer::output("2.0.0\n"));
        fake->onProgram("systemctl", FakeAnswer::output("   Active: active (running)\n"));
        ::mkdir((installation.root + "/wide").c_str(), 0777);
        ::chmod((installation.root + "/wide").c_str(), 0777);

        EXPECT_EQ(applyManifest(QJsonObject{{"version", "2.0.0"}}, "2.0.0"), 0) << c.value;
        const bool askedAgent = fake->wasCalled(QString::fromStdString(agent), {"-app-version"});
        EXPECT_EQ(askedAgent, !c.skipsVersionCheck) << c.value;
        EXPECT_EQ(qt.contains("Check Ignore Version Mismatch"), c.skipsVersionCheck) << c.value;
        EXPECT_EQ(fake->wasCalled("systemctl", {"status", "corvanta-agent"}), !c.skipsVersionCheck) << c.value;
        // The sweep runs either way.
        EXPECT_EQ(PatcherTest::modeOf(installation.root + "/wide"), 0755) << c.value;
    }
}

TEST(PatcherDecision, NoPackageForTheMachineEndsWithOne)
{
    struct Case {
        const char* machine;
        QJsonObject manifest;
        const char* message;
    } cases[] = {
        {"x86_64\n", QJsonObject{{"version", "9.9.9"}, {"agent_url", "https://x/a"}},
         "x86_64 agent doesn't have an installer"},
        {"i686\n", QJsonObject{{"version", "9.9.9"}}, "Unhandled architecture: \"i686\\n\""},
        {"aarch64\n", QJsonObject{{"version", "9.9.9"}, {"agent_url", "u"}, {"agent_sha256", "s"}},
         "arm64 agent doesn't have an installer"},
        // Not an object at the top: no version, so an update that finds no package.
        {"x86_64\n", QJsonObject{}, "x86_64 agent doesn't have an installer"},
    };
    for (const Case& c : cases) {
        Installation installation;
        ScopedFakeCommands fake;
        QtMessageCapture qt;
        fake->on("uname", {"-m"}, FakeAnswer::output(c.machine));
        EXPECT_EQ(applyManifest(c.manifest, "2.0.0"), 1) << c.machine;
        EXPECT_TRUE(qt.contains(c.message)) << qt.text();
        EXPECT_TRUE(qt.contains("Fail on update agent: Agent architecture corrected url and sha256 acquisition failed."));
        EXPECT_FALSE(fake->wasCalled("systemctl", {"status", "corvanta-agent"}));
    }
}

TEST(PatcherDecision, AgentThatCannotBeKeptIsNotReplaced)
{
    Installation installation;
    ScopedFakeCommands fake;
    QtMessageCapture qt;
    PatcherTest::LoopbackHttp server;
    server.answer(200, "package");
    fake->on("uname", {"-m"}, FakeAnswer::output("x86_64\n"));
    const std::string agent = installation.program(kAgentProgram);
    writeProgram(agent);
    // Something that is neither removable nor replaceable where the copy goes.
    Corvanta::Test::makeDirs(agent + ".previous");
    Corvanta::Test::writeFile(agent + ".previous/inside", "x");

    const QJsonObject manifest{{"version", "9.9.9"},
                               {"agent_url", QString::fromStdString(server.url("/agent.tgz"))},
                               {"agent_sha256", "00"},
                               {"patcher_url", QString::fromStdString(server.url("/patcher.tgz"))},
                               {"patcher_sha256", "00"}};
    EXPECT_EQ(applyManifest(manifest, "2.0.0"), 1);
    EXPECT_TRUE(qt.contains("Cannot keep the previous program")) << qt.text();
    EXPECT_TRUE(qt.contains("Fail on update agent: Permissions")) << qt.text();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(Corvanta::Test::readFile(agent), "#!/bin/sh\n");
}

TEST(PatcherRunLock, OneRunAtATime)
{
    Installation installation;
    RunLock first;
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(RunLock::path().toStdString(), installation.data + "/corvanta-dadezozo-patcher.lock");
    EXPECT_EQ(PatcherTest::modeOf(RunLock::path().toStdString()), 0600);
    {
        RunLock second;
        EXPECT_FALSE(second.acquire());
    }
    RunLock third;
    EXPECT_FALSE(third.acquire()); // a refused try leaves the holder's lock alone
}

TEST(PatcherRunLock, FreedWhenTheHolderGoes)
{
    Installation installation;
    {
        RunLock holder;
        ASSERT_TRUE(holder.acquire());
    }
    RunLock next;
    EXPECT_TRUE(next.acquire());
}

TEST(PatcherRunLock, ALinkInPlaceOfTheLockIsNotFollowed)
{
    Installation installation;
    const std::string outside = installation.settings.root().file("outside");
    ::symlink(outside.c_str(), RunLock::path().toStdString().c_str());
    RunLock lock;
    EXPECT_FALSE(lock.acquire());
    EXPECT_FALSE(PatcherTest::exists(outside));
}

} // namespace
