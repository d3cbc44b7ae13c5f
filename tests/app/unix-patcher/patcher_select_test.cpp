// Which package of the manifest the updater takes, by the machine's
// processor class as "uname -m" prints it.

#include "app/unix-patcher/patcher.h"

#include "support/fake_command_runner.h"
#include "support/qt_message_capture.h"

#include <gtest/gtest.h>

#include <QJsonObject>

using namespace Corvanta::Patcher;
using Corvanta::Test::FakeAnswer;
using Corvanta::Test::QtMessageCapture;
using Corvanta::Test::ScopedFakeCommands;

namespace {

// Every key names its own value, so the test sees which one was taken.
QJsonObject fullManifest()
{
    QJsonObject m{{"version", "9.9.9"}};
    for (const char* prefix : {"", "arm64_", "armv7a_"})
        for (const char* family : {"agent", "patcher"})
            for (const char* suffix : {"_url", "_sha256"}) {
                const QString key = QString::fromLatin1(prefix) + family + suffix;
                m.insert(key, key + "-value");
            }
    return m;
}

TEST(PackageSelection, ProcessorClassPicksTheKeys)
{
    struct Case {
        const char* machine;
        const char* prefix; // nullptr: no class
    } cases[] = {
        {"x86_64\n", ""},        {"X86_64\n", ""},       {"amd64", ""},
        {"aarch64\n", "arm64_"}, {"AARCH64\n", "arm64_"}, {"arm64\n", "arm64_"},
        {"armv7l\n", "armv7a_"}, {"ARMV7L\n", "armv7a_"}, {"arm32", "armv7a_"},
        {"i686\n", nullptr},     {"riscv64\n", nullptr},  {"", nullptr},
    };
    for (const Case& c : cases) {
        ScopedFakeCommands fake;
        QtMessageCapture qt;
        fake->on("uname", {"-m"}, FakeAnswer::output(c.machine));
        QString url = "kept", sha = "kept";
        const bool agent = selectAgentPackage(url, sha, fullManifest());
        EXPECT_EQ(agent, c.prefix != nullptr) << c.machine;
        if (c.prefix) {
            EXPECT_EQ(url.toStdString(), std::string(c.prefix) + "agent_url-value") << c.machine;
            EXPECT_EQ(sha.toStdString(), std::string(c.prefix) + "agent_sha256-value") << c.machine;
            ASSERT_TRUE(selectPatcherPackage(url, sha, fullManifest()));
            EXPECT_EQ(url.toStdString(), std::string(c.prefix) + "patcher_url-value") << c.machine;
        } else {
            EXPECT_EQ(url, "kept");
            EXPECT_EQ(sha, "kept");
            EXPECT_TRUE(qt.contains("Unhandled architecture:")) << c.machine;
        }
    }
}

TEST(PackageSelection, MissingKeyNamesTheClassAndFamily)
{
    struct Case {
        const char* machine;
        const char* removed;
        bool agentFamily;
        const char* message;
    } cases[] = {
        {"x86_64", "agent_sha256", true, "x86_64 agent doesn't have an installer"},
        {"aarch64", "arm64_agent_url", true, "arm64 agent doesn't have an installer"},
        {"armv7l", "armv7a_agent_sha256", true, "arm32 agent doesn't have an installer"},
        {"x86_64", "patcher_url", false, "x86_64 patcher doesn't have an installer"},
        {"aarch64", "arm64_patcher_sha256", false, "arm64 patcher doesn't have an installer"},
        {"armv7l", "armv7a_patcher_url", false, "arm32 patcher doesn't have an installer"},
    };
    for (const Case& c : cases) {
        ScopedFakeCommands fake;
        QtMessageCapture qt;
        fake->on("uname", {"-m"}, FakeAnswer::output(c.machine));
        QJsonObject manifest = fullManifest();
        manifest.remove(c.removed);
        QString url = "kept", sha = "kept";
        EXPECT_FALSE(c.agentFamily ? selectAgentPackage(url, sha, manifest) : selectPatcherPackage(url, sha, manifest))
            << c.removed;
        EXPECT_TRUE(qt.contains(c.message)) << qt.text();
        EXPECT_EQ(url, "kept");
        // The other family is unaffected.
        EXPECT_TRUE(c.agentFamily ? selectPatcherPackage(url, sha, manifest) : selectAgentPackage(url, sha, manifest));
    }
}

TEST(PackageSelection, NonTextValuesReadAsEmpty)
{
    ScopedFakeCommands fake;
    fake->on("uname", {"-m"}, FakeAnswer::output("x86_64"));
    QString url = "kept", sha = "kept";
    ASSERT_TRUE(selectAgentPackage(url, sha, QJsonObject{{"agent_url", 42}, {"agent_sha256", QJsonValue()}}));
    EXPECT_EQ(url, "");
    EXPECT_EQ(sha, "");
}

} // namespace
