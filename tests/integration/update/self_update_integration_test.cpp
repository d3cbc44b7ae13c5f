// The agent's self-update against the development server: the version
// manifest names the packages, the HTTP worker fetches them (one behind
// redirects), and the programs of a temporary installation tree are replaced
// only after their digests matched.

#include "net_fixture.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "support/scoped_settings.h"
#include "support/fake_command_runner.h"
#include "support/log_capture.h"
#include "support/tar_gz.h"

#include <QJsonObject>

#include <sys/stat.h>

namespace Corvanta::Test {
namespace {

std::string hex(const std::string& bytes)
{
    const std::string raw = CommonUtils::sha256(bytes);
    return QByteArray(raw.data(), static_cast<int>(raw.size())).toHex().toStdString();
}

int modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class SelfUpdateIntegration : public NetFixture {
protected:
    void SetUp() override
    {
        // The installed version is then the one recorded in the agent file.
        builtInBefore = Settings::builtInVersion();
        Settings::setBuiltInVersion("0.0.0");

        NetFixture::SetUp();
        if (HasFatalFailure())
            return;
        clientUid = node.value("clientUid").toString();
        Settings* s = Settings::instance();
        s->set(SettingsType::Agent, "NodeId", nodeId);
        s->set(SettingsType::Server, "ClientUID", clientUid);
        s->set(SettingsType::Agent, "Version", "1.0.0");

        programs = Common::programFilesDir();
        agentPath = programs + "/corvanta-dadezozo";
        patcherPath = programs + "/corvanta-dadezozo-patcher";
        makeDirs(programs);
        writeProgram(agentPath, "old agent 1.0.0");
        writeProgram(patcherPath, "old patcher 1.0.0");

        fake->onProgram("uname", FakeAnswer::output("x86_64\n"));
        context->setWorkerManager(manager);
        context->setSelfUpdateTargets(QString::fromStdString(agentPath), QString::fromStdString(patcherPath));
    }

    void TearDown() override
    {
        // Let the worker manager stop its workers properly.
        if (manager)
            manager->setExitWithoutStopping(false);
        NetFixture::TearDown();
        Settings::setBuiltInVersion(builtInBefore);
    }

    static void writeProgram(const std::string& path, const std::string& content)
    {
        writeFile(path, content);
        ::chmod(path.c_str(), 0750);
    }

    // Publishes the packages and the manifest; returns the manifest.
    QJsonObject publish(const std::string& agentPackage, const std::string& patcherPackage,
                        const std::string& patcherDigest)
    {
        storeFile("agent-9.9.9.tar.gz", QByteArray::fromStdString(agentPackage));
        storeFile("patcher-9.9.9.tar.gz", QByteArray::fromStdString(patcherPackage));
        const QJsonObject manifest{
            {"version", "9.9.9"},
            {"agent_url", server.baseUrl() + "/redirect/2/files/agent-9.9.9.tar.gz"},
            {"agent_sha256", QString::fromStdString(hex(agentPackage))},
            {"patcher_url", server.baseUrl() + "/files/patcher-9.9.9.tar.gz"},
            {"patcher_sha256", QString::fromStdString(patcherDigest)},
        };
        server.control("POST", "/control/document",
                       QJsonObject{{"path", "/ws/agent/version/LINUX/" + clientUid + "/" + nodeId},
                                   {"body", manifest}});
        return manifest;
    }

    ScopedSettings installation; // the temporary installation tree
    QString builtInBefore;
    ScopedFakeCommands fake;
    QString clientUid;
    std::string programs;
    std::string agentPath;
    std::string patcherPath;
};

TEST_F(SelfUpdateIntegration, ReplacesTheUpdaterThenTheAgentAndEndsTheProcess)
{
    const std::string agentPackage = tarGz({{"corvanta-dadezozo", "new agent 9.9.9"}});
    const std::string patcherPackage =
        tarGz({{"corvanta-dadezozo-patcher", "new patcher 9.9.9"}, {"unrelated", "not taken"}});
    publish(agentPackage, patcherPackage, hex(patcherPackage));

    LogCapture log;
    context->getPatchVersion();
    ASSERT_TRUE(spinUntil([&] { return !stopReasons().empty(); }, 20000)) << log.text();

    EXPECT_EQ(stopReasons(), std::vector<std::string>{"Agent version upgraded"});
    EXPECT_EQ(readFile(patcherPath), "new patcher 9.9.9");
    EXPECT_EQ(readFile(agentPath), "new agent 9.9.9");
    EXPECT_EQ(modeOf(agentPath), 0750);
    struct stat st;
    EXPECT_NE(::stat((programs + "/unrelated").c_str(), &st), 0);
    EXPECT_EQ(Settings::instance()->get(SettingsType::Agent, "Version").toString(), "9.9.9");
    EXPECT_NE(readFile(programs + "/config/agent.conf").find("Version=9.9.9"), std::string::npos);
    EXPECT_TRUE(manager->exitWithoutStopping());
    EXPECT_TRUE(log.contains("Patcher version upgraded current 1.0.0 downloaded 9.9.9"));

    // The manifest was asked for once, the updater fetched before the agent.
    EXPECT_EQ(recorded("/ws/agent/version/LINUX/" + clientUid + "/" + nodeId).size(), 1);
    const QJsonArray patcher = recorded("/files/patcher-9.9.9.tar.gz");
    const QJsonArray agent = recorded("/files/agent-9.9.9.tar.gz");
    ASSERT_EQ(patcher.size(), 1);
    ASSERT_EQ(agent.size(), 1);
    EXPECT_LT(patcher[0].toObject().value("id").toInt(), agent[0].toObject().value("id").toInt());
}

TEST_F(SelfUpdateIntegration, PackageWithAnotherDigestReplacesNothing)
{
    const std::string agentPackage = tarGz({{"corvanta-dadezozo", "new agent 9.9.9"}});
    const std::string patcherPackage = tarGz({{"corvanta-dadezozo-patcher", "tampered patcher"}});
    publish(agentPackage, patcherPackage, hex("the package that was published"));

    LogCapture log;
    context->getPatchVersion();
    ASSERT_TRUE(spinUntil([&] { return log.contains("Patcher version upgrade error"); }, 20000)) << log.text();
    EXPECT_FALSE(context->isSelfUpdateRunning());
    EXPECT_EQ(readFile(patcherPath), "old patcher 1.0.0");
    EXPECT_EQ(readFile(agentPath), "old agent 1.0.0");
    EXPECT_TRUE(stopReasons().empty());
    EXPECT_EQ(recorded("/files/agent-9.9.9.tar.gz").size(), 0);
    EXPECT_EQ(Settings::instance()->get(SettingsType::Agent, "Version").toString(), "1.0.0");
}

} // namespace
} // namespace Corvanta::Test
