// The reboot helper runs the agent's built-in reboot script through the
// command runner (recorded here, never run on the host).

#include "qt-svclib/patchmanagement/pm_reboot.h"

#include "agent-common/resource_reader.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/scoped_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using Corvanta::Test::FakeAnswer;
using Corvanta::Test::LogCapture;

TEST(RebootMachine, RunsTheBuiltInScriptOnce)
{
    const std::string source =
        Corvanta::Test::readFile(std::string(CORVANTA_AGENT_RESOURCE_DIR) + "/scripts/rebootMachine.sh");
    ASSERT_FALSE(source.empty());
    const auto embedded = Corvanta::Common::readResource(QStringLiteral(":/scripts/rebootMachine.sh"));
    ASSERT_TRUE(embedded.has_value());
    EXPECT_TRUE(*embedded == QByteArray::fromStdString(source));

    Corvanta::Test::ScopedSettings installation; // private temporary folder under a test root
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds);
        Corvanta::Test::ScopedFakeCommands fake;
        fake->otherwise(succeeds ? FakeAnswer::exit(0) : FakeAnswer::exit(3));
        LogCapture log;
        Corvanta::Common::PatchManagement::rebootMachine();
        const auto calls = fake->calls();
        ASSERT_EQ(calls.size(), 1u);
        const std::string program = calls[0].program.toStdString();
        EXPECT_EQ(program.rfind(installation.root().path(), 0), 0u) << program;
        EXPECT_EQ(std::filesystem::path(program).extension(), ".sh");
        EXPECT_TRUE(calls[0].arguments.isEmpty());
        EXPECT_EQ(calls[0].timeoutMs, 120000);
        EXPECT_FALSE(std::filesystem::exists(program)); // removed after the run
        EXPECT_EQ(log.contains("Failed To Execute Reboot Script."), !succeeds);
    }
}
