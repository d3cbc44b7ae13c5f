// The agent program's SentinelOne worker against the development server, in a
// temporary installation root with stand-ins of uname, dpkg and sentinelctl:
// the package is downloaded, unpacked and installed, the site token set, the
// agent started, and the installation reported; the token stays out of the logs.
// Failed attempts leave nothing beside the package, a restart clears what an
// earlier run left, and a product installed by someone else (stood in by the
// development server) is reported as found, not installed again. A package
// answered far past the package bound is cut and leaves no file.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/server/answer_bound.h"
#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <zip.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const char* const kToken = "site-TOKEN-7f3a";

class SentinelOneIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [this](Settings& s) {
            s.set(SettingsType::Server, "ComponentResourcesUrl", server_.baseUrl() + "/files");
            // Monitoring cycles every two seconds: the product's status reaches the server soon.
            s.set(SettingsType::Agent, "CustomMonitoringInterval", 2);
        });

        setPolicy(QJsonObject());
        // The package: an rpm before the deb; the machine is of the Debian family.
        const std::string zip = files_.file("s1.zip");
        int err = 0;
        zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        for (const char* name : {"SentinelAgent_linux.rpm", "SentinelAgent_linux.deb"}) {
            static const char content[] = "package";
            zip_file_add(za, name, zip_source_buffer(za, content, sizeof content - 1, 0), ZIP_FL_ENC_UTF_8);
        }
        zip_close(za);
        QFile f(QString::fromStdString(zip));
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        server_.control("POST", "/control/file",
                        {{"name", "SentinelOne/s1.zip"}, {"body_b64", QString::fromLatin1(bytes.toBase64())}});
        publishManifest(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        server_.control("DELETE", "/control/script");
        startId_ = server_.lastRequestId();
    }

    // The manifest naming the package (SentinelOne/s1.zip) and its digest.
    void publishManifest(const QString& digest)
    {
        const QJsonObject entry{{"URL", server_.baseUrl() + "/files/SentinelOne/s1.zip"}, {"sha256", digest}};
        const QJsonObject manifest{{"SentinelOne_linux-x86-64_deb", entry}, {"SentinelOne_linux-x86-64_rpm", entry}};
        server_.control("POST", "/control/file",
                        {{"name", "SentinelOne/PROD/sentinelone_manifest.json"},
                         {"body_text", QString::fromUtf8(QJsonDocument(manifest).toJson(QJsonDocument::Compact))},
                         {"content_type", "application/json"}});
    }

    void TearDown() override { Corvanta::Test::stopAgent(agent_, 15000); }

    // The policy: SentinelOne on, with the site token and `extra` members.
    void setPolicy(const QJsonObject& extra)
    {
        QJsonObject config{{"general", QJsonObject{{"enabled", true}, {"productCode", "SENTINEL_ONE"}}},
                           {"sentinelone", QJsonObject{{"siteToken", kToken}}}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            config.insert(it.key(), it.value());
        server_.control("POST", "/control/document",
                        {{"path", "/ws/agent/config/antivirus"},
                         {"body_text", QString::fromUtf8(QJsonDocument(QJsonObject{{"config", config}})
                                                             .toJson(QJsonDocument::Compact))},
                         {"content_type", "application/json"}});
    }

    // dpkgFails: the package manager refuses every package (it still notes
    // whether the file it was given exists).
    void startAgent(bool dpkgFails = false)
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        // Stand-ins: a 64-bit x86 machine; dpkg records its arguments and
        // places a sentinelctl that records its own and answers the queries.
        const std::string record = root_.file("calls.log");
        root_.write("bin/uname", "#!/bin/sh\necho x86_64\n", 0755);
        const std::string ctl = "#!/bin/sh\necho \"sentinelctl $*\" >> '" + record + "'\n"
                                "case \"$1 $2\" in\n"
                                "  'management status') echo 'Connectivity: On'; echo 'UUID 5E11-0A5E' ;;\n"
                                "  'version ') echo 'Agent version: 24.1.2' ;;\n"
                                "esac\nexit 0\n";
        root_.write("ctl-template", ctl, 0755);
        root_.write("bin/dpkg",
                    "#!/bin/sh\necho \"dpkg $*\" >> '" + record + "'\n"
                    "test -f \"$2\" || exit 1\n"
                    "echo \"dpkg had $(basename \"$2\")\" >> '" + record + "'\n" +
                        (dpkgFails ? std::string("echo 'dpkg: error processing archive' >&2\nexit 1\n") : std::string()) +
                        "mkdir -p '" + root_.file("opt/sentinelone/bin") + "'\n"
                        "cp '" + root_.file("ctl-template") + "' '" + root_.file("opt/sentinelone/bin/sentinelctl") +
                        "'\n"
                        "exit 0\n",
                    0755);
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        env.remove("SENTINELONE_FORCE_ENABLED");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
    }

    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    // JSON bodies of the POSTs to path since the test started.
    QList<QJsonObject> posts(const QString& path) { return Corvanta::Test::postedBodies(server_, path, startId_); }
    // Activities with that status code, from their JSON text.
    int activities(const QString& code)
    {
        return Corvanta::Test::bodiesContaining(server_, "/ws/agent/submit/activity", code, startId_);
    }

    std::string log() const { return Corvanta::Test::agentLog(root_); }
    // Every file under the root's logs, whole.
    std::string allLogs() const
    {
        std::string logs;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::recursive_directory_iterator(root_.file("opt/CorvantaAgent/programdata/logs"), ec))
            if (e.is_regular_file())
                logs += Corvanta::Test::readFile(e.path().string());
        return logs;
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    TempDir files_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(SentinelOneIntegration, PackageIsInstalledAndReported)
{
    startAgent();
    // Login, then heartbeats of 15 s: manifest (regional name, then the
    // plain one), attempt.
    ASSERT_TRUE(waitFor([&] { return activities("SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED") >= 1; }, 100000))
        << Corvanta::Test::readFile(root_.file("calls.log")) << log();
    const std::string calls = Corvanta::Test::readFile(root_.file("calls.log"));
    const std::string unpacked = "/opt/CorvantaAgent/programdata/components/sentinelone/.attempt-";
    const auto dpkgAt = calls.find("dpkg -i ");
    ASSERT_NE(dpkgAt, std::string::npos) << calls;
    const std::string dpkgLine = calls.substr(dpkgAt, calls.find('\n', dpkgAt) - dpkgAt);
    EXPECT_NE(dpkgLine.find(unpacked), std::string::npos) << dpkgLine;
    EXPECT_NE(dpkgLine.find("/SentinelAgent_linux.deb"), std::string::npos) << dpkgLine;
    const auto tokenAt = calls.find(std::string("sentinelctl management token set ") + kToken);
    const auto startAt = calls.find("sentinelctl control start");
    ASSERT_NE(tokenAt, std::string::npos) << calls;
    ASSERT_NE(startAt, std::string::npos) << calls;
    EXPECT_LT(dpkgAt, tokenAt);
    EXPECT_LT(tokenAt, startAt);

    ASSERT_TRUE(waitFor([&] {
        for (const QJsonObject& r : posts("/ws/agent/setnodeproduct"))
            if (r.value("installationStatus").toString() == "INSTALLED")
                return true;
        return false;
    }, 15000)) << log();
    QJsonObject installed;
    for (const QJsonObject& r : posts("/ws/agent/setnodeproduct"))
        if (r.value("installationStatus").toString() == "INSTALLED")
            installed = r;
    EXPECT_EQ(installed.value("productCode").toString(), "SENTINEL_ONE");
    EXPECT_EQ(installed.value("activationStatus").toString(), "ACTIVATED");
    EXPECT_EQ(installed.value("content").toObject().value("installationId").toString(), "5e11-0a5e");
    EXPECT_EQ(installed.value("nodeId").toString(), nodeId());

    // The monitoring worker asks the product's worker for its status through
    // the security-product status service: the monitoring data's antivirus
    // status names the installed product.
    const auto productStatus = [&] {
        for (const QJsonObject& body : posts("/ws/agent/submit/data"))
            for (const QJsonValue& n : body.value("nodes").toArray())
                for (const QJsonValue& d : n.toObject().value("datasets").toArray()) {
                    const QJsonObject dataset = d.toObject();
                    if (dataset.value("dataspecName").toString() != "antivirusStatus")
                        continue;
                    for (const QJsonValue& p : dataset.value("datapoints").toArray())
                        for (const QJsonValue& row : p.toObject().value("data").toArray())
                            if (row.toObject().value("productCode").toString() == "SENTINEL_ONE")
                                return row.toObject();
                }
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !productStatus().isEmpty(); }, 30000)) << log();
    EXPECT_TRUE(productStatus().value("enabled").toBool()) << QJsonDocument(productStatus()).toJson().toStdString();

    const std::string logs = allLogs();
    EXPECT_FALSE(logs.empty());
    const auto leak = logs.find(kToken);
    EXPECT_EQ(leak, std::string::npos) << "the site token reached a log: "
                                       << logs.substr(leak == std::string::npos ? 0 : (leak > 400 ? leak - 400 : 0), 500);
}

// Names under `dir`, relative, sorted (links not followed).
std::vector<std::string> treeOf(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        names.push_back(std::filesystem::relative(it->path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Two attempts (an interval schedule of 0 hours lets every heartbeat try; the
// package manager refuses) leave the verified package and nothing else: no
// work folder, no unpacked copy. A leftover planted while the agent is down
// is gone after a restart, which finds a SentinelOne installed by someone
// else (stood in by the development server) and reports it without
// installing anything.
TEST_F(SentinelOneIntegration, AttemptsLeaveOnlyThePackageAndARestartClearsLeftovers)
{
    setPolicy({{"installOptions",
                QJsonObject{{"installSchedule", QJsonObject{{"scheduleType", "INTERVAL"}, {"scheduleHour", 0}}}}}});
    startAgent(true);
    const std::string component = root_.file("opt/CorvantaAgent/programdata/components/sentinelone");
    const auto dpkgRuns = [&] {
        const std::string calls = Corvanta::Test::readFile(root_.file("calls.log"));
        std::size_t n = 0;
        for (std::size_t at = calls.find("dpkg had "); at != std::string::npos; at = calls.find("dpkg had ", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return activities("SENTINEL_ONE_AGENT_INSTALLATION_FAILED") >= 2; }, 120000))
        << Corvanta::Test::readFile(root_.file("calls.log")) << log();
    EXPECT_GE(dpkgRuns(), 2u) << "each attempt unpacked the installer before the package manager ran";
    EXPECT_EQ(treeOf(component), std::vector<std::string>{"sentinelone.zip"});
    for (const std::string& name : treeOf(root_.file("opt")))
        EXPECT_TRUE(name.find(".deb") == std::string::npos && name.find(".rpm") == std::string::npos &&
                    name.find(".attempt-") == std::string::npos)
            << "left behind: " << name;

    Corvanta::Test::stopAgent(agent_, 15000);
    root_.write("opt/CorvantaAgent/programdata/components/sentinelone/.attempt-Zq81Lm/SentinelAgent_linux.deb", "old");
    root_.write("opt/CorvantaAgent/programdata/components/sentinelone/unpacked-5e11/SentinelAgent_linux.deb", "old");
    server_.control("POST", "/control/product",
                    {{"root", QString::fromStdString(root_.path())}, {"product", "sentinelone"}, {"version", "23.4.2"},
                     {"id", "AB12-CD34"}});
    const int restartedAt = server_.lastRequestId();
    const std::size_t runsBefore = dpkgRuns();
    startAgent(true);

    ASSERT_TRUE(waitFor([&] { return treeOf(component) == std::vector<std::string>{"sentinelone.zip"}; }, 30000))
        << log();
    ASSERT_TRUE(waitFor([&] {
        return Corvanta::Test::bodiesContaining(server_, "/ws/agent/submit/activity",
                                                "SENTINEL_ONE_EXISTING_INSTALLATION_DETECTED", restartedAt) >= 1;
    }, 90000)) << log();
    ASSERT_TRUE(waitFor([&] {
        for (const QJsonObject& r : Corvanta::Test::postedBodies(server_, "/ws/agent/setnodeproduct", restartedAt))
            if (r.value("installationStatus").toString() == "INSTALLED")
                return r.value("content").toObject().value("installationId").toString() == "ab12-cd34";
        return false;
    }, 15000)) << log();
    EXPECT_EQ(dpkgRuns(), runsBefore) << "found installed: nothing installed again";
    const QJsonArray calls = server_.control("GET", "/control/product/calls?root=" + QString::fromStdString(root_.path()))
                                 .toObject()
                                 .value("calls")
                                 .toArray();
    EXPECT_TRUE(calls.contains("management status")) << QJsonDocument(calls).toJson().toStdString();
    EXPECT_TRUE(calls.contains("version"));
    EXPECT_FALSE(calls.contains("control start")) << "the product is not (re)started by the agent";
    EXPECT_EQ(allLogs().find(kToken), std::string::npos) << "the site token reached a log";
}

// The package answered with 600 MiB, its length announced or chunked (made
// by the server as it goes): the transfer ends by the package bound
// (512 MiB), the attempt is reported failed, and no file of it is left,
// neither the package nor a staging copy.
class SentinelOnePackageBound : public SentinelOneIntegration {
protected:
    void packagePastTheBoundLeavesNoFile(bool chunked)
    {
        constexpr qint64 kMiB = 1024 * 1024;
        constexpr qint64 kFlood = 600 * kMiB;
        const QString path = "/files/SentinelOne/s1.zip";
        server_.script(QJsonObject{{"path", path}, {"method", "GET"}, {"status", 200}, {"body_text", ""},
                                   {"content_type", "application/zip"}, {"flood", kFlood}, {"chunked", chunked}});
        startAgent();
        ASSERT_TRUE(waitFor([&] { return activities("SENTINEL_ONE_AGENT_INSTALLATION_FAILED") >= 1; }, 150000))
            << log();
        EXPECT_EQ(activities("SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED"), 0);
        double flooded = -1;
        for (const QJsonValue& r : server_.requests(path))
            flooded = std::max(flooded, r.toObject().value("flooded").toDouble(-1));
        std::cout << (chunked ? "chunked" : "announced") << ": " << flooded << " bytes sent" << std::endl;
        EXPECT_GE(flooded, 0.0) << "the package was never asked for";
        // What the agent took stops at the bound; the server counts too what
        // the connection's buffers (the kernel's on both ends, the TLS layer's,
        // the reply's 4 MiB) still held when the agent ended it.
        EXPECT_LE(flooded, 560.0 * kMiB);
        EXPECT_EQ(Corvanta::Test::filesOfAtLeast(root_, 1024 * 1024), std::vector<std::string>{}) << log();
        EXPECT_FALSE(std::filesystem::exists(
            root_.file("opt/CorvantaAgent/programdata/components/sentinelone/sentinelone.zip")));
        server_.control("DELETE", "/control/script");
    }
};

TEST_F(SentinelOnePackageBound, APackageAnnouncedPastTheBoundIsRefusedAndLeavesNoFile)
{
    packagePastTheBoundLeavesNoFile(false);
}

TEST_F(SentinelOnePackageBound, APackageGrowingPastTheBoundIsCutAndLeavesNoFile)
{
    packagePastTheBoundLeavesNoFile(true);
}

// The package at sizes a real one may reach, up to exactly the package
// bound, its length announced or in chunks: it is taken whole and installed
// (the same package with a member of zeros that makes it that long).
class SentinelOnePackageSize : public SentinelOneIntegration {
protected:
    void packageOfSizeInstalls(qint64 bytes, bool chunked)
    {
        const std::string zip = files_.file("s1.zip");
        ASSERT_TRUE(Corvanta::Test::padZip(zip, bytes));
        const QJsonObject published = server_.putFile("SentinelOne/s1.zip", QString::fromStdString(zip));
        std::filesystem::remove(zip);
        ASSERT_EQ(published.value("size").toVariant().toLongLong(), bytes);
        publishManifest(published.value("sha256").toString());
        const QString path = "/files/SentinelOne/s1.zip";
        if (chunked)
            server_.script(QJsonObject{{"path", path}, {"method", "GET"}, {"chunked", true}, {"times", -1}});
        startAgent();
        ASSERT_TRUE(waitFor([&] {
            return activities("SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED") >= 1 ||
                   activities("SENTINEL_ONE_AGENT_INSTALLATION_FAILED") >= 1;
        }, 150000)) << log();
        EXPECT_EQ(activities("SENTINEL_ONE_AGENT_INSTALLATION_FAILED"), 0) << log();
        EXPECT_GE(activities("SENTINEL_ONE_AGENT_INSTALLATION_SUCCEEDED"), 1);
        const std::string calls = Corvanta::Test::readFile(root_.file("calls.log"));
        EXPECT_NE(calls.find("dpkg had SentinelAgent_linux.deb"), std::string::npos) << calls;
        EXPECT_EQ(server_.requests(path, startId_).size(), 1);
        std::filesystem::remove(server_.info().value("state_dir").toString().toStdString() +
                                "/files/SentinelOne/s1.zip");
        server_.control("DELETE", "/control/script");
    }
};

TEST_F(SentinelOnePackageSize, APackageOf300MiBAnnouncedIsInstalled)
{
    packageOfSizeInstalls(300 * 1024 * 1024, false);
}

TEST_F(SentinelOnePackageSize, APackageOfExactlyTheBoundAnnouncedIsInstalled)
{
    packageOfSizeInstalls(Corvanta::Common::kMaximumPackageBytes, false);
}

TEST_F(SentinelOnePackageSize, APackageOfExactlyTheBoundInChunksIsInstalled)
{
    packageOfSizeInstalls(Corvanta::Common::kMaximumPackageBytes, true);
}

} // namespace
