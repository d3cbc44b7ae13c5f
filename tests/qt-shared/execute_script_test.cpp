// Utils::executeScript with real script files: what counts as success, what
// happens to the output lines and to the file, and the log lines of a run.

#include "qt-shared/utils.h"

#include "support/qt_message_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedEnv;
using Corvanta::Test::TempDir;

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

using Lines = QList<QByteArray>;
const Lines kUntouched{QByteArray("untouched")};

TEST(ExecuteScript, Outcomes)
{
    ScopedEnv debug("VR_DEBUG", nullptr);
    struct Case {
        const char* label;
        const char* body; // nullptr: no file at all
        int mode;
        int timeoutMs;
        const char* type;
        bool result;
        int exitCode;
        Lines lines;
        bool fileKept;
        const char* message; // a framework-log line the case must write
    };
    const Case cases[] = {
        {"exit code 0", "#!/bin/sh\necho one\necho two >&2\nexit 0\n", 0700, 5000, "sh", true, 0, {"one", "two", ""},
         false, "Executed script"},
        {"exit code 1 is a failure with its output", "#!/bin/sh\necho one\necho two >&2\nexit 1\n", 0700, 5000, "sh",
         false, 1, {"one", "two", ""}, false, "exited with code 1"},
        {"exit code 255", "#!/bin/sh\nexit 255\n", 0700, 5000, "sh", false, 255, {""}, false, "exited with code 255"},
        {"no output", "#!/bin/sh\nexit 0\n", 0700, 5000, "sh", true, 0, {""}, false, "Executed script"},
        {"crash", "#!/bin/sh\necho before\nkill -SEGV $$\n", 0700, 5000, "sh", false, -1, kUntouched, true,
         "Failed to execute file '"},
        {"not executable", "#!/bin/sh\necho never\n", 0644, 5000, "sh", false, -1, kUntouched, false,
         "Failed to execute file '"},
        {"wrong interpreter", "#!/no/such/interpreter\necho never\n", 0700, 5000, "sh", false, -1, kUntouched, false,
         "Failed to execute file '"},
        {"time-out", "#!/bin/sh\necho early\nexec sleep 5\n", 0700, 300, "sh", false, -1, {"early", ""}, false,
         "did not end within 300 ms"},
        {"PowerShell", "#!/bin/sh\ntouch \"$0.ran\"\n", 0700, 5000, "PS1", false, -1, kUntouched, true, nullptr},
        {"missing file", nullptr, 0, 5000, "sh", false, -1, kUntouched, false, "Utils::executeScript: file not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const std::string path = tmp.file("script.sh");
        if (c.body)
            tmp.write("script.sh", c.body, c.mode);
        Lines lines = kUntouched;
        QtMessageCapture qt;
        int exitCode = 12345;
        EXPECT_EQ(Utils::executeScript(QString::fromStdString(path), lines, c.timeoutMs, QString::fromUtf8(c.type),
                                       false, &exitCode),
                  c.result);
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(exists(path), c.fileKept);
        EXPECT_FALSE(exists(path + ".ran")) << "nothing runs for PowerShell";
        if (c.message) {
            EXPECT_TRUE(qt.contains(c.message)) << qt.text();
        }
        // Callers that do not ask for the code get the same answer.
        if (c.body && c.type == std::string("sh") && c.mode == 0700 && c.timeoutMs > 300 && !c.fileKept) {
            tmp.write("script.sh", c.body, c.mode);
            EXPECT_EQ(Utils::executeScript(QString::fromStdString(path), lines, c.timeoutMs, QStringLiteral("sh"), false),
                      c.result);
        }
    }
}

TEST(ExecuteScript, TimeOutEndsTheScriptPromptly)
{
    TempDir tmp;
    tmp.write("slow.sh", "#!/bin/sh\nsleep 30\n", 0700);
    Lines lines;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Utils::executeScript(QString::fromStdString(tmp.file("slow.sh")), lines, 200, QStringLiteral("sh"),
                                      false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ExecuteScript, EnvironmentIsTheAgentsAndOutputIsLogged)
{
    TempDir tmp;
    ScopedEnv mark("VEMRA_ORGANIZATION_NAME", "Acme \xc3\x9c");
    ScopedEnv locale("LC_ALL", nullptr);
    ScopedEnv debug("VR_DEBUG", "");
    tmp.write("env.sh", "#!/bin/sh\necho \"org=$VEMRA_ORGANIZATION_NAME\"\necho \"lc=${LC_ALL-unset}\"\n", 0700);

    for (const bool loud : {false, true}) {
        Lines lines;
        QtMessageCapture qt;
        ASSERT_TRUE(Utils::executeScript(QString::fromStdString(tmp.file("env.sh")), lines, 5000, QStringLiteral("sh"),
                                         loud));
        EXPECT_EQ(lines, (Lines{"org=Acme \xc3\x9c", "lc=unset", ""}));
        // An empty VR_DEBUG does not keep the file.
        EXPECT_FALSE(exists(tmp.file("env.sh")));

        int outputLines = 0;
        for (const auto& m : qt.messages()) {
            if (m.text.find("Script output:") == 0) {
                ++outputLines;
                EXPECT_EQ(m.type, loud ? QtWarningMsg : QtDebugMsg) << m.text;
            }
        }
        EXPECT_EQ(outputLines, 3);
        EXPECT_TRUE(qt.contains("Script output: \"org=Acme \xc3\x9c\"")) << qt.text();
        EXPECT_TRUE(qt.contains("\"ReadOwner, WriteOwner, ExeOwner, ReadUser, WriteUser, ExeUser\"")) << qt.text();
        tmp.write("env.sh", "#!/bin/sh\necho \"org=$VEMRA_ORGANIZATION_NAME\"\necho \"lc=${LC_ALL-unset}\"\n", 0700);
    }
}

TEST(ExecuteScript, DebugModeKeepsTheFile)
{
    TempDir tmp;
    ScopedEnv debug("VR_DEBUG", "1");
    tmp.write("keep.sh", "#!/bin/sh\necho kept\n", 0700);
    Lines lines;
    EXPECT_TRUE(Utils::executeScript(QString::fromStdString(tmp.file("keep.sh")), lines, 5000, QStringLiteral("sh"),
                                     false));
    EXPECT_EQ(lines, (Lines{"kept", ""}));
    EXPECT_TRUE(exists(tmp.file("keep.sh")));
}

} // namespace
