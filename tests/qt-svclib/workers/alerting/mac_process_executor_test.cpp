#include "qt-svclib/workers/alerting/mac_process_executor.h"

#include "agentlib/core/action_output.h"
#include "agentlib/scripting/action.h"
#include "qt-svclib/services/secure_chain_tokens.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Corvanta::AgentLib;
using namespace Corvanta::AgentLib::AsyncConditionScripts;
using Corvanta::AgentLib::Core::ActionOutput;
using Corvanta::Test::LogCapture;
using Corvanta::Test::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Scripting::Action shellAction(const std::string& code, const std::string& scriptParam = "",
                              const std::string& runAs = "system")
{
    json j = {{"scriptId", "42"},
              {"language", "sh"},
              {"scriptName", "probe"},
              {"parameters", {{"runAs", runAs}, {"scriptParam", scriptParam}}},
              {"scriptVariables", json::array({{{"calculatedName", "COND_VAR"}, {"value", "from policy"}, {"type", "TEXT"}}})}};
    Scripting::Action action(j, Scripting::CONDITION_ACTION);
    action.script.code = code;
    return action;
}

// The shell running the script (the leader of the script's group).
pid_t shellOf(const std::string& scriptPath)
{
    for (const auto& pid : filesIn("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (Corvanta::Test::readFile("/proc/" + pid + "/cmdline").find(scriptPath) != std::string::npos)
            return static_cast<pid_t>(std::stoi(pid));
    }
    return 0;
}

// Live (not zombie) members of a process group, from /proc; waits up to 2 s
// for them to go, since a killed child ends asynchronously.
bool groupAlive(pid_t group)
{
    for (int round = 0; round < 40; ++round) {
        bool alive = false;
        for (const auto& pid : filesIn("/proc")) {
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = Corvanta::Test::readFile("/proc/" + pid + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            int ppid = 0;
            int pgrp = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
                state != 'Z' && state != 'X')
                alive = true;
        }
        if (!alive)
            return false;
        ::usleep(50000);
    }
    return true;
}

std::string thrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

void runCleanup(ActionOutput& output)
{
    for (auto& step : output.cleanupCallbacks)
        step();
    output.cleanupCallbacks.clear();
}

class ConditionExecutor : public ::testing::Test {
protected:
    Corvanta::Test::ScopedCoreApplication app;
    TempDir dir;
    environment env{nullptr, dir.path()};
    const char* stage = "";
};

} // namespace

TEST_F(ConditionExecutor, ExitCodeArgumentsVariablesAndToken)
{
    mac_process_executor executor("cfg-1", &env);
    const auto action = shellAction("echo \"args=$1,$2 var=$COND_VAR\"\n"
                                    "[ -n \"$VEMRA_SECURE_CHAIN_TOKEN\" ] && echo token\n"
                                    "exit 3\n",
                                    " one  two ");
    ActionOutput output;
    output.actionName = "probe";
    LogCapture log;
    auto guard = executor.start(action, output, "[l]");
    ASSERT_TRUE(guard);
    EXPECT_EQ(output.status, 2);
    EXPECT_TRUE(Corvanta::Common::isValidSecureChainToken(QString::fromStdString(action.secureChainToken)));
    ASSERT_TRUE(executor.collect_result(stage, output, "[l]", 10000));
    EXPECT_EQ(output.status, 4);
    EXPECT_EQ(output.result, 1);
    EXPECT_EQ(output.exitCode, 3);
    EXPECT_FALSE(output.jobUid.empty());
    EXPECT_EQ(Corvanta::Test::readFile(output.outputFileName), "args=one,two var=from policy\ntoken\n");
    EXPECT_THAT(log.text(), HasSubstr("Script \"probe\": \"" + output.actionFileName + " one two\" [l]"));
    EXPECT_THAT(log.text(), HasSubstr("process completed [l]"));
    // The script's variables reached the child only.
    EXPECT_EQ(std::getenv("COND_VAR"), nullptr);
    guard.reset(); // a collected run has nothing left to end
    EXPECT_THAT(log.text(), Not(HasSubstr("force terminate")));

    runCleanup(output);
    EXPECT_FALSE(Corvanta::Common::isValidSecureChainToken(QString::fromStdString(action.secureChainToken)));
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST_F(ConditionExecutor, TwoRunsReuseOneNameInsideTheFolder)
{
    mac_process_executor executor("../x", &env);
    std::string firstPath;
    for (int run = 0; run < 2; ++run) {
        ActionOutput output;
        auto guard = executor.start(shellAction("echo run" + std::to_string(run) + "\n"), output, "[l]");
        ASSERT_TRUE(executor.collect_result(stage, output, "[l]", 10000));
        EXPECT_EQ(output.actionFileName.rfind(dir.path() + "/vemrascript-_src_", 0), 0u) << output.actionFileName;
        EXPECT_EQ(output.actionFileName.find("..", dir.path().size()), std::string::npos);
        EXPECT_EQ(output.outputFileName, output.actionFileName + "-output.txt");
        EXPECT_EQ(Corvanta::Test::readFile(output.outputFileName), "run" + std::to_string(run) + "\n");
        if (run == 0)
            firstPath = output.actionFileName;
        EXPECT_EQ(output.actionFileName, firstPath);
        // Only this condition's two files.
        EXPECT_EQ(filesIn(dir.path()).size(), 2u);
        guard.reset();
        runCleanup(output);
        EXPECT_TRUE(filesIn(dir.path()).empty());
    }
    EXPECT_EQ(executor.uniquePattern().size(), std::string("_src_").size() + 32);
    EXPECT_NE(mac_process_executor("../y", &env).uniquePattern(), executor.uniquePattern());
}

TEST_F(ConditionExecutor, TimeoutFailsTheRunAndTheGuardEndsTheGroup)
{
    mac_process_executor executor("cfg-timeout", &env);
    ActionOutput output;
    // The script's own child keeps the group busy after the shell.
    auto guard = executor.start(shellAction("sleep 30 &\nsleep 30\n"), output, "[l]");
    EXPECT_EQ(thrownText([&] { executor.collect_result(stage, output, "[l]", 300); }),
              "OS process error QProcess::Timedout for [l]");
    EXPECT_EQ(output.result, 2);
    EXPECT_EQ(output.exitCode, 1);

    bool stillRunning = false;
    executor.wait(stage, *guard, 100, [&] { stillRunning = true; }, "[l]");
    EXPECT_TRUE(stillRunning);
    EXPECT_STREQ(stage, "at wait error");

    // The run stays in flight: its process group is alive until the guard goes.
    const pid_t group = shellOf(output.actionFileName);
    ASSERT_GT(group, 0);
    EXPECT_EQ(::getpgid(group), group);
    LogCapture log;
    guard.reset();
    EXPECT_THAT(log.text(), HasSubstr("force terminate requested while process is running, allow 1000 msec to stop, [l]"));
    EXPECT_FALSE(groupAlive(group)); // the background sleep went too
    runCleanup(output);
}

TEST_F(ConditionExecutor, AScriptIgnoringSigtermIsKilledWithItsGroup)
{
    mac_process_executor executor("cfg-stubborn", &env);
    ActionOutput output;
    auto guard = executor.start(shellAction("trap '' TERM\nsleep 30 &\nsleep 30\n"), output, "[l]");
    bool stillRunning = false;
    executor.wait(stage, *guard, 300, [&] { stillRunning = true; }, "[l]");
    ASSERT_TRUE(stillRunning);

    const pid_t group = shellOf(output.actionFileName);
    ASSERT_GT(group, 0);
    EXPECT_EQ(::getpgid(group), group);

    LogCapture log;
    guard.reset();
    EXPECT_THAT(log.text(), HasSubstr("process has failed to terminate within 1000 msec, killing its process group [l]"));
    EXPECT_EQ(output.exitCode, 1);
    EXPECT_FALSE(groupAlive(group));
    runCleanup(output);
}

TEST_F(ConditionExecutor, RefusalsComeBeforeAnyFileIsWritten)
{
    mac_process_executor executor("cfg-bad", &env);
    struct Case {
        const char* name;
        Scripting::Action action;
        std::string text;
    };
    auto noIdentity = shellAction("echo x\n");
    noIdentity.script.scriptId.clear();
    noIdentity.script.scriptUid.clear();
    auto noShell = shellAction("echo x\n");
    noShell.script.language = "binary_install";
    noShell.script.fileExtension = "ps1";
    auto unsupported = shellAction("echo x\n");
    unsupported.script.language = "ps1";
    const std::vector<Case> cases = {
        {"no script identity", noIdentity, "no evaluation script [l]"},
        {"empty script", shellAction(""), "no content in evaluation script [l]"},
        {"no interpreter", noShell, "no shell to run evaluation script [l]"},
        {"unsupported language", unsupported,
         "evaluation script can't run because of \"Script with extension : ps1 is not supported.\" [l]"},
        {"run as an account nobody can give", shellAction("echo x\n", "", "cred-1"), "runAs cred-1 is not available [l]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActionOutput output;
        EXPECT_EQ(thrownText([&] { executor.start(c.action, output, "[l]"); }), c.text);
        EXPECT_TRUE(filesIn(dir.path()).empty());
        EXPECT_FALSE(executor.collect_result(stage, output, "[l]", 100)); // nothing in flight
    }
}

TEST_F(ConditionExecutor, AScriptReadingItsInputGetsEndOfFile)
{
    mac_process_executor executor("cfg-read", &env);
    ActionOutput output;
    auto guard = executor.start(shellAction("read line\necho \"read=$?\"\n"), output, "[l]");
    ASSERT_TRUE(executor.collect_result(stage, output, "[l]", 5000));
    EXPECT_EQ(Corvanta::Test::readFile(output.outputFileName), "read=1\n");
    runCleanup(output);
}

TEST_F(ConditionExecutor, AFailedStartIsReportedByStart)
{
    TempDir gone;
    environment missing{nullptr, gone.path() + "/missing"};
    mac_process_executor executor("cfg-nofolder", &missing);
    ActionOutput output;
    LogCapture log;
    EXPECT_EQ(thrownText([&] { executor.start(shellAction("echo x\n"), output, "[l]"); }),
              "can't start, OS process error QProcess::FailedToStart, [l]");
    EXPECT_THAT(log.text(), HasSubstr("OS process state \"QProcess::NotRunning\" [l]"));
    EXPECT_THAT(log.text(), HasSubstr("process error QProcess::FailedToStart [l]"));
    EXPECT_EQ(output.exitCode, 1); // the guard went with the error: nothing ran
    // The run stays in flight, failed.
    EXPECT_EQ(thrownText([&] { executor.collect_result(stage, output, "[l]", 100); }),
              "OS process error QProcess::FailedToStart for [l]");
    runCleanup(output);
}

TEST_F(ConditionExecutor, RunAsAnotherAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching accounts needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::vector<std::string> asked;
    mac_process_executor executor("cfg-user", &env, [&](const std::string& runAs, const std::string& actionName) {
        asked.push_back(runAs + "/" + actionName);
        return runAs == "cred-nobody" ? std::string("nobody") : std::string();
    });
    ActionOutput output;
    auto guard = executor.start(shellAction("id -u\necho \"$1\"\n", "arg1", "cred-nobody"), output, "[l]");
    ASSERT_TRUE(executor.collect_result(stage, output, "[l]", 10000));
    EXPECT_EQ(output.exitCode, 0);
    EXPECT_EQ(Corvanta::Test::readFile(output.outputFileName), std::to_string(nobody->pw_uid) + "\narg1\n");
    EXPECT_EQ(asked, std::vector<std::string>{"cred-nobody/probe"});
    runCleanup(output);

    ActionOutput refused;
    EXPECT_EQ(thrownText([&] { executor.start(shellAction("id -u\n", "", "cred-other"), refused, "[l]"); }),
              "runAs cred-other is not available [l]");
}

TEST_F(ConditionExecutor, ZombieCheckAfterElevenWaits)
{
    mac_process_executor executor("cfg-zombie", &env);
    ActionOutput output;
    auto guard = executor.start(shellAction("exit 0\n"), output, "[l]");
    bool timedOut = false;
    for (int attempt = 0; attempt <= 10; ++attempt) {
        ASSERT_NO_THROW(executor.wait(stage, *guard, 5000, [&] { timedOut = true; }, "[l]")) << attempt;
        EXPECT_STREQ(stage, "at finished");
    }
    EXPECT_EQ(guard->attempts, 11u);
    EXPECT_EQ(thrownText([&] { executor.wait(stage, *guard, 5000, [&] { timedOut = true; }, "[l]"); }),
              "OS process signaled with no exit status (after 11 attempts), for [l]");
    EXPECT_EQ(output.exitCode, 1);
    EXPECT_FALSE(timedOut);
    // A run whose end was already seen is still collected.
    ASSERT_TRUE(executor.collect_result(stage, output, "[l]", 1000));
    EXPECT_EQ(output.exitCode, 0);
    // Nothing in flight: wait does nothing.
    executor.wait(stage, *guard, 10, [] {}, "[l]");
    EXPECT_STREQ(stage, "at wait preconditions");
    runCleanup(output);
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST(ConditionExecutorFolder, PrivateFolderUnderTheTemporaryFolder)
{
    TempDir dir;
    const std::string folder = mac_process_executor::privateFolder(dir.path());
    ASSERT_EQ(folder, dir.path() + "/conditionscripts");
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link planted at the name is refused.
    TempDir other;
    const std::string planted = other.path() + "/conditionscripts";
    ASSERT_EQ(::symlink(dir.path().c_str(), planted.c_str()), 0);
    EXPECT_EQ(mac_process_executor::privateFolder(other.path()), "");
    EXPECT_EQ(mac_process_executor::privateFolder(""), "");
}
