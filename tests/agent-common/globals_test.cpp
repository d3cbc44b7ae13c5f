#include "agent-common/globals.h"

#include "agent-common/translations/agent_paths.h"
#include "agent-common/translations/vemra_translations.h"
#include "base/root_paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QTextCodec>

#include <filesystem>
#include <sys/stat.h>

using Corvanta::Test::LogCapture;
using Corvanta::Test::ScopedEnv;
using Corvanta::Test::TempDir;

namespace {

const std::string kSourceFile = std::string(CORVANTA_SOURCE_DIR) + "/src/agent-common/resources/translations/i18n_agent.json";

int modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(Globals, CopiesTheBuiltInTranslationsNextToTheProgram)
{
    TempDir exe;
    LogCapture log;
    Globals g("LINUX_AGENT", exe.path());
    // The embedded file is the one in the source tree.
    EXPECT_EQ(exe.read("i18n_agent.json"), Corvanta::Test::readFile(kSourceFile));
    EXPECT_TRUE(log.contains("i18n_agent.json not found in agent executable location, try to copy from resources"));
    EXPECT_TRUE(log.contains("i18n_agent.json copied to the location: " + exe.file("i18n_agent.json") + ", exist: true"));
    ASSERT_NE(g.translations, nullptr);
    // Every carried language (and the fallback) names the minute.
    EXPECT_NE(g.translations->translate("/CommonPrompts/common_minute"), "/CommonPrompts/common_minute");
    EXPECT_EQ(g.agentKindText(), "LINUX_AGENT");
    EXPECT_FALSE(g.isRunningAsRoot());
    EXPECT_EQ(g.clockOffset(), 0);
    EXPECT_EQ(g.workerManager, nullptr);
}

TEST(Globals, KeepsAnExistingTranslationFile)
{
    TempDir exe;
    const std::string custom = R"({"CommonPrompts":{"en":{"common_minute":"custom minute"}}})";
    exe.write("i18n_agent.json", custom);
    LogCapture log;
    Globals g("LINUX_AGENT", exe.path());
    EXPECT_EQ(exe.read("i18n_agent.json"), custom);
    EXPECT_TRUE(log.contains("i18n_agent.json already exist in agent executable location"));
    EXPECT_EQ(g.translations->translate("/CommonPrompts/common_minute"), "custom minute");
}

TEST(Globals, UnwritableProgramFolderLeavesTranslationsEmpty)
{
    TempDir dir;
    // A folder path below a regular file: nothing can be created there.
    const std::string notAFolder = dir.write("program", "regular file");
    LogCapture log;
    Globals g("LINUX_AGENT", notAFolder);
    ASSERT_NE(g.translations, nullptr);
    EXPECT_TRUE(g.translations->isEmpty());
    EXPECT_EQ(g.translations->translate("/CommonPrompts/common_minute"), "/CommonPrompts/common_minute");
    const std::string text = log.text();
    const std::string line = "Failed to copy i18n_agent.json from resources to agent executable location";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "logged once";
    EXPECT_TRUE(log.contains("Translations are empty"));
}

struct DebugCase {
    const char* name;
    const char* value; // nullptr: unset
    bool expected;
};

class GlobalsDebugTest : public ::testing::TestWithParam<DebugCase> {};

TEST_P(GlobalsDebugTest, ReadsVrDebug)
{
    TempDir exe;
    ScopedEnv env("VR_DEBUG", GetParam().value);
    Globals g("LINUX_AGENT", exe.path());
    EXPECT_EQ(g.isDebug(), GetParam().expected);
    g.enableDebug();
    EXPECT_TRUE(g.isDebug());
}

INSTANTIATE_TEST_SUITE_P(Table, GlobalsDebugTest,
                         ::testing::Values(DebugCase{"Unset", nullptr, false}, DebugCase{"Empty", "", false},
                                           DebugCase{"Set", "1", true}, DebugCase{"AnyText", "no", true}),
                         [](const ::testing::TestParamInfo<DebugCase>& info) { return std::string(info.param.name); });

TEST(Globals, AccessorBeforeAndAfterCreation)
{
    Globals::setInstance(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Globals::GetInstance(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: attempt to access uninitialized GetInstance\n");

    TempDir exe;
    Globals g("LINUX_AGENT", exe.path());
    Globals::setInstance(&g);
    EXPECT_EQ(Globals::GetInstance(), &g);
    Globals::setInstance(nullptr);
}

TEST(Globals, RegistersTheCodePage437Codec)
{
    TempDir exe;
    Globals g("LINUX_AGENT", exe.path());
    ASSERT_NE(g.codec, nullptr);
    EXPECT_EQ(QTextCodec::codecForName("IBM437"), g.codec);
    EXPECT_EQ(QTextCodec::codecForMib(2011), g.codec);
    // No OEM code page setting here: the first registered name matches.
    EXPECT_EQ(g.oemCodec(), QTextCodec::codecForName(QTextCodec::availableCodecs().first()));
}

// ---------------------------------------------------------------------------

TEST(AgentPaths, FixedDirectoriesFollowTheInstallRoot)
{
    Corvanta::Common::setRootOverride("");
    EXPECT_EQ(AgentPaths::programDataPath(), "/opt/CorvantaAgent/programdata");
    EXPECT_EQ(AgentPaths::programFilesPath(), "/opt/CorvantaAgent/programfiles");
    std::wstring wide;
    EXPECT_TRUE(AgentPaths::programDataPathW(wide));
    EXPECT_EQ(wide, L"/opt/CorvantaAgent/programdata");

    TempDir root;
    Corvanta::Common::setRootOverride(root.path());
    EXPECT_EQ(AgentPaths::programDataPath(), root.path() + "/opt/CorvantaAgent/programdata");
    const std::string logs = AgentPaths::logsPath();
    EXPECT_EQ(logs, root.path() + "/opt/CorvantaAgent/programdata/logs");
    EXPECT_EQ(modeOf(logs), 0775);
    Corvanta::Common::clearRootOverride();
}

TEST(AgentPaths, LogsPathRaisesWhenTheFolderCannotBeMade)
{
    TempDir dir;
    Corvanta::Common::setRootOverride(dir.write("root-is-a-file", "x"));
    EXPECT_THROW(AgentPaths::logsPath(), std::filesystem::filesystem_error);
    Corvanta::Common::clearRootOverride();
}

} // namespace
