// The agent program's GravityZone worker against the development server, in a
// temporary installation root. The endpoint tool is a stand-in shell script
// named by the component manifest with its sha256; its detect prints "0|||"
// until its -runInstaller ran and "1|c-1|g|h-1" after. The installers
// configuration links a kit tar holding "installer".
//
// First the policy names GravityZone but leaves it off: a configuration push
// brings the tool (verified, mode 0755) and asks for the installers
// configuration 30 s later, while the heartbeat stays idle. Then the policy
// turns it on and a second push leads to the installation and its report.
// The kit link carries installer tokens (in its path and its query): with
// debug logging on, no log and no file under the root holds one.

#include "agent_under_test.h"
#include "devserver.h"

#include "support/tar_gz.h"
#include "support/temp_dir.h"

#include "agent-common/settings/settings.h"
#include "qt-shared/utils.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QUuid>

#include <filesystem>
#include <string>
#include <vector>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;
namespace fs = std::filesystem;

namespace {

const char* const kInstallersPath = "/ws/agent/config/gravityzone";
// Installer tokens the vendor puts into its kit links.
const char* const kPathToken = "gzTok-Path-5Fe2";
const char* const kQueryToken = "gzTok-Query-7Ab9";

// Files under `dir` whose name or content holds `needle`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& needle)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        if (path.find(needle) != std::string::npos)
            found.push_back(path + " (name)");
        else if (it->is_regular_file() && !it->is_symlink() &&
                 Corvanta::Test::readFile(path).find(needle) != std::string::npos)
            found.push_back(path);
    }
    return found;
}

class GravityZoneIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [this](Settings& s) {
            s.set(SettingsType::Server, "ComponentResourcesUrl", server_.baseUrl() + "/files");
        });
        setPolicy(false);

        // The stand-in tool; its state file tells whether the installer ran.
        const std::string installed = root_.file("gz-installed");
        const std::string calls = root_.file("eps-calls.log");
        tool_ = QByteArray::fromStdString(
            "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n"
            "case \"$1\" in\n"
            "  -detect) if [ -f '" + installed + "' ]; then printf '1|c-1|g|h-1'; else printf '0|||'; fi ;;\n"
            "  -runInstaller) [ -f \"$2\" ] || exit 7; touch '" + installed + "' ;;\n"
            "  -getProductVersion) echo 7.9.1 ;;\n"
            "  -isUpToDate) echo 1 ;;\n"
            "  -getLastUpdate) echo 1700000000 ;;\n"
            "esac\nexit 0\n");
        putFile("gz/eps.rmm", tool_);
        arch_ = Utils::getArchitectureName();
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(tool_, QCryptographicHash::Sha256).toHex());
        const QJsonObject manifest{
            {"lin", QJsonObject{{"version", "1.2"},
                                {arch_, QJsonArray{QJsonObject{{"url", server_.baseUrl() + "/files/gz/eps.rmm"},
                                                               {"sha256", digest}}}}}}};
        putFile("components/gravityzone/PROD/gravityzone_manifest.json", QJsonDocument(manifest).toJson());

        // The kit and the installers configuration that links it.
        putFile(QStringLiteral("kits/%1/gz-kit.tar").arg(kPathToken),
                QByteArray::fromStdString(Corvanta::Test::tarGz({{"installer", "#!/bin/sh\n"}})));
        const QJsonObject installers{
            {"installerLinks",
             QJsonObject{{"installLinkLinux", server_.baseUrl() + QStringLiteral("/files/kits/%1/gz-kit.tar?token=%2")
                                                                      .arg(kPathToken, kQueryToken)}}}};
        server_.control("POST", "/control/document",
                        {{"path", kInstallersPath},
                         {"body_text", QString::fromUtf8(QJsonDocument(installers).toJson(QJsonDocument::Compact))},
                         {"content_type", "application/json"}});
        server_.control("DELETE", "/control/script");
        startId_ = server_.lastRequestId();
    }

    void TearDown() override { Corvanta::Test::stopAgent(agent_, 15000); }

    void setPolicy(bool enabled)
    {
        const QJsonObject policy{
            {"config", QJsonObject{{"general", QJsonObject{{"enabled", enabled}, {"productCode", "GRAVITYZONE"}}}}}};
        server_.control("POST", "/control/document",
                        {{"path", "/ws/agent/config/antivirus"},
                         {"body_text", QString::fromUtf8(QJsonDocument(policy).toJson(QJsonDocument::Compact))},
                         {"content_type", "application/json"}});
    }
    void putFile(const QString& name, const QByteArray& bytes)
    {
        server_.control("POST", "/control/file", {{"name", name}, {"body_b64", QString::fromLatin1(bytes.toBase64())}});
    }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        for (const char* name : {"GRAVITYZONE_FORCE_REGENERATE_INSTALL_LINKS", "GRAVITYZONE_USE_SAMPLE_POLICY",
                                 "GRAVITYZONE_ENABLED_VALUE", "GRAVITYZONE_FORCE_DOWNLOADER", "GRAVITYZONE_FORCE_FULL",
                                 "GRAVITYZONE_INCLUDE_INSTALLER_LOG"})
            env.remove(name);
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
    }

    int nodeId() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }

    // The configuration push; true once the agent answered it.
    bool push()
    {
        const QJsonObject answer =
            Corvanta::Test::callAgent(server_, nodeId(), ".fetch", "backend", 10, QJsonArray{"GRAVITYZONE_CONFIG"});
        lastAnswer_ = QJsonDocument(answer).toJson(QJsonDocument::Compact);
        return answer.contains("result") && answer.value("error").isNull();
    }

    int installersRequests(int since) { return server_.requests(kInstallersPath, since).size(); }
    int activities(const QString& code)
    {
        return Corvanta::Test::bodiesContaining(server_, "/ws/agent/submit/activity", code, startId_);
    }
    std::string programData(const std::string& rest) const
    {
        return root_.file("opt/CorvantaAgent/programdata/" + rest);
    }
    std::string diagnostics() const
    {
        return Corvanta::Test::readFile(root_.file("eps-calls.log")) + "\n" + Corvanta::Test::agentLog(root_);
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    QString arch_;
    QByteArray tool_;
    QByteArray lastAnswer_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(GravityZoneIntegration, PushBringsTheToolThenTheEnabledPolicyInstallsAndReports)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return nodeId() != 0 && push(); }, 60000)) << lastAnswer_.toStdString() << diagnostics();
    QElapsedTimer sincePush;
    sincePush.start();
    const int pushedAt = server_.lastRequestId();

    // The tool lies verified under the architecture's folder, executable.
    const std::string tool = programData("components/gravityzone/" + arch_.toStdString() + "/eps.rmm");
    ASSERT_TRUE(waitFor([&] { return fs::exists(tool); }, 20000)) << diagnostics();
    EXPECT_EQ(QByteArray::fromStdString(Corvanta::Test::readFile(tool)), tool_);
    EXPECT_EQ(fs::status(tool).permissions() & fs::perms::all, static_cast<fs::perms>(0755));

    // The installers configuration comes about 30 s after the push, and only then.
    ASSERT_TRUE(waitFor([&] { return installersRequests(pushedAt) >= 1; }, 50000)) << diagnostics();
    const qint64 waited = sincePush.elapsed();
    EXPECT_GE(waited, 27000);
    EXPECT_LE(waited, 45000);
    EXPECT_EQ(installersRequests(startId_), 1) << "the idle heartbeat never asked for it";
    EXPECT_EQ(activities("GRAVITYZONE_INSTALLATION_STARTED"), 0) << "disabled: nothing installed";

    // Enabled: the next push leads to the installation.
    setPolicy(true);
    ASSERT_TRUE(push()) << lastAnswer_.toStdString();
    ASSERT_TRUE(waitFor([&] { return activities("GRAVITYZONE_INSTALLATION_SUCCEEDED") >= 1; }, 120000))
        << diagnostics();
    EXPECT_EQ(activities("GRAVITYZONE_INSTALLATION_STARTED"), 1);
    const std::string calls = Corvanta::Test::readFile(root_.file("eps-calls.log"));
    EXPECT_NE(calls.find("-runInstaller " + programData("components/gravityzone/kits/unpacked/installer")),
              std::string::npos)
        << calls;

    auto installedReports = [&] {
        QList<QJsonObject> out;
        for (const QJsonObject& r : Corvanta::Test::postedBodies(server_, "/ws/agent/setnodeproduct", startId_))
            if (r.value("installationStatus").toString() == "INSTALLED")
                out << r;
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return !installedReports().isEmpty(); }, 20000)) << diagnostics();
    const QJsonObject report = installedReports().front();
    EXPECT_EQ(report.value("productCode").toString(), "GRAVITYZONE");
    EXPECT_EQ(report.value("activationStatus").toString(), "ACTIVATED");
    EXPECT_TRUE(report.value("enabled").toBool());
    EXPECT_EQ(report.value("content").toObject(),
              (QJsonObject{{"gravityZoneCompanyId", "c-1"}, {"gravityZoneHardwareId", "h-1"}}));
    EXPECT_EQ(report.value("nodeId").toString(), QString::number(nodeId()));

    // The kit and the unpack folder are gone; the accepted report is not
    // sent again on the next heartbeat.
    EXPECT_FALSE(fs::exists(programData("components/gravityzone/kits/gz-kit.tar")));
    EXPECT_FALSE(fs::exists(programData("components/gravityzone/kits/unpacked")));
    const int heartbeatsBefore = static_cast<int>(
        std::count(calls.begin(), calls.end(), '\n'));
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string now = Corvanta::Test::readFile(root_.file("eps-calls.log"));
            return std::count(now.begin(), now.end(), '\n') > heartbeatsBefore + 2;
        },
        40000))
        << diagnostics();
    EXPECT_EQ(installedReports().size(), 1);

    // The kit was fetched through its tokened link, which no log line and no
    // file under the root (logs, cache copies, the agent's console) holds.
    EXPECT_FALSE(server_.requests(QStringLiteral("/files/kits/%1/gz-kit.tar").arg(kPathToken), startId_).isEmpty());
    EXPECT_TRUE(fs::exists(programData("policy/ws.agent.config.gravityzone.json")));
    for (const char* token : {kPathToken, kQueryToken}) {
        const std::vector<std::string> holders = filesHolding(root_.path(), token);
        EXPECT_TRUE(holders.empty()) << token << " in " << holders.front();
    }
}

// A full kit of a size a real one may reach (300 MiB on the wire, its
// length announced: the installer and a member of zeros, never compressed)
// is taken whole, unpacked and installed.
TEST_F(GravityZoneIntegration, AKitOf300MiBIsTakenWholeAndInstalled)
{
    TempDir files;
    const std::string kit = files.file("gz-kit.tar");
    ASSERT_TRUE(Corvanta::Test::storedTarGzWithZeros(kit, {{"installer", "#!/bin/sh\n"}}, "padding",
                                                     300ULL * 1024 * 1024));
    const QString name = QStringLiteral("kits/%1/gz-kit.tar").arg(kPathToken);
    const QJsonObject published = server_.putFile(name, QString::fromStdString(kit));
    fs::remove(kit);
    const qint64 size = published.value("size").toVariant().toLongLong();
    ASSERT_GT(size, 300LL * 1024 * 1024);
    ASSERT_LT(size, 301LL * 1024 * 1024);
    setPolicy(true);
    startAgent();
    ASSERT_TRUE(waitFor([&] { return nodeId() != 0 && push(); }, 60000)) << lastAnswer_.toStdString() << diagnostics();
    ASSERT_TRUE(waitFor([&] {
        return activities("GRAVITYZONE_INSTALLATION_SUCCEEDED") + activities("GRAVITYZONE_INSTALLATION_FAILED") >= 1;
    }, 150000)) << diagnostics();
    EXPECT_EQ(activities("GRAVITYZONE_INSTALLATION_FAILED"), 0) << diagnostics();
    EXPECT_EQ(activities("GRAVITYZONE_INSTALLATION_SUCCEEDED"), 1);
    const std::string calls = Corvanta::Test::readFile(root_.file("eps-calls.log"));
    EXPECT_NE(calls.find("-runInstaller " + programData("components/gravityzone/kits/unpacked/installer")),
              std::string::npos)
        << calls;
    EXPECT_EQ(server_.requests("/files/" + name, startId_).size(), 1);
    fs::remove(server_.info().value("state_dir").toString().toStdString() + "/files/" + name.toStdString());
}

} // namespace
