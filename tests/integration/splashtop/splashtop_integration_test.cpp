// The agent program's Splashtop worker against the development server, in a
// temporary installation root: the policy names a zip holding a recording
// deployment script and an installer. With a wrong SHA-256 the package is
// fetched but the script never runs; with the right one (after a restart,
// for a new version) it runs once with the installer and the fixed options,
// and the heartbeats after it run nothing. No "open" is ever called, and the
// session password is refused to a caller without the right.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <zip.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const char* const kPassword = "pw-SECRET-4411";

std::size_t count(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

class SplashtopIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);

        // The package: a deployment script that records its arguments, and an installer.
        const std::string script = "#!/bin/sh\necho \"$@\" >> '" + root_.file("script-runs.log") + "'\nexit 0\n";
        const std::string zip = files_.file("streamer.zip");
        int err = 0;
        zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(za, nullptr);
        zip_file_add(za, "install.sh", zip_source_buffer(za, script.data(), script.size(), 0), ZIP_FL_ENC_UTF_8);
        static const char pkg[] = "installer";
        zip_file_add(za, "x.pkg", zip_source_buffer(za, pkg, sizeof pkg - 1, 0), ZIP_FL_ENC_UTF_8);
        ASSERT_EQ(zip_close(za), 0);
        QFile f(QString::fromStdString(zip));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        digest_ = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        server_.control("POST", "/control/file",
                        {{"name", "splashtop/streamer.zip"}, {"body_b64", QString::fromLatin1(bytes.toBase64())}});
        server_.control("DELETE", "/control/script");
        startId_ = server_.lastRequestId();
    }

    void TearDown() override
    {
        Corvanta::Test::stopAgent(agent_, 15000);
        server_.control("POST", "/control/authorize", {{"default", true}, {"rules", QJsonArray()}});
    }

    void setPolicy(const QString& version, const QString& sha256)
    {
        const QJsonObject policy{{"enabled", true},
                                 {"rmmCode", "RMM-CODE-9"},
                                 {"shellScriptUrl", server_.baseUrl() + "/files/splashtop/install.sh"},
                                 {"downloadUrl", server_.baseUrl() + "/files/splashtop/streamer.zip"},
                                 {"sha256", sha256},
                                 {"version", version},
                                 {"updateTime", "1"}};
        server_.control("POST", "/control/document",
                        {{"path", "/ws/agent/config/splashtop"},
                         {"body_text", QString::fromUtf8(QJsonDocument(policy).toJson(QJsonDocument::Compact))},
                         {"content_type", "application/json"}});
    }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        // On Linux "open" opens a virtual console: the worker must never call it.
        root_.write("bin/open", "#!/bin/sh\necho \"open $*\" >> '" + root_.file("open-calls.log") + "'\nexit 0\n",
                    0755);
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        // The removal script, should it run, stays inside the root.
        env.insert("SPLASHTOP_ROOT", QString::fromStdString(root_.path()));
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
        ASSERT_TRUE(waitFor([&] { return Corvanta::Test::nodeIdOf(server_, clientUid_) != 0; }, 30000))
            << "no registration\n" << log();
        // A configuration push asks for the policy now rather than at the
        // first heartbeat.
        QJsonObject answer;
        ASSERT_TRUE(waitFor(
            [&] {
                answer = call(".fetch", {"SPLASHTOP_CONFIG"});
                return answer.value("result").toObject().value("args").toArray() == QJsonArray{"OK"};
            },
            30000))
            << QJsonDocument(answer).toJson().toStdString() << log();
    }

    QJsonObject call(const QString& procedure, const QJsonArray& args)
    {
        return Corvanta::Test::callAgent(server_, Corvanta::Test::nodeIdOf(server_, clientUid_), procedure,
                                         "backend", 20, args);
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
        return logs + Corvanta::Test::readFile(root_.file("agent-console.log"));
    }
    bool exists(const std::string& relative) const { return std::filesystem::exists(root_.file(relative)); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    TempDir files_;
    QString clientUid_;
    QString digest_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(SplashtopIntegration, PackageIsDeployedOnceAndOnlyWithItsDigest)
{
    // A wrong digest: the package is fetched and refused, the script never runs.
    setPolicy("1.0", QString(64, QLatin1Char('0')));
    startAgent();
    ASSERT_TRUE(waitFor([&] { return allLogs().find("Evaluating mismatch") != std::string::npos; }, 45000))
        << log();
    EXPECT_FALSE(server_.requests("/files/splashtop/streamer.zip", startId_).isEmpty());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(exists("script-runs.log")) << "the script of a refused package ran";
    Corvanta::Test::stopAgent(agent_, 15000);

    // The right digest for a new version: one run, then installed.
    setPolicy("2.0", digest_);
    startAgent();
    ASSERT_TRUE(waitFor([&] { return exists("script-runs.log"); }, 45000)) << log();
    ASSERT_TRUE(waitFor([&] { return count(allLogs(), "Splashtop 2.0 is installed") >= 2; }, 45000))
        << "two heartbeats after the deployment\n" << log();
    const std::string runs = Corvanta::Test::readFile(root_.file("script-runs.log"));
    EXPECT_EQ(count(runs, "\n"), 1u) << runs;
    const std::string prefix = "-i " + root_.path();
    EXPECT_EQ(runs.rfind(prefix, 0), 0u) << runs;
    EXPECT_NE(runs.find("/components/Splashtop/x.pkg -w 0 -s 0 -v 0 -h 1\n"), std::string::npos) << runs;
    // The streamer's command utility does not exist here: traced, nothing run.
    EXPECT_NE(allLogs().find("srs_uri exists: false"), std::string::npos);

    // Setting the session password needs the caller's right; refused, nothing runs.
    server_.control("POST", "/control/authorize", {{"default", false}});
    const QJsonObject refused = call(".splashtop.set_password", {kPassword});
    EXPECT_EQ(refused.value("result").toObject().value("args").toArray(), QJsonArray{"ERROR"})
        << QJsonDocument(refused).toJson().toStdString();
    server_.control("POST", "/control/authorize", {{"default", true}});
    const QJsonObject allowed = call(".splashtop.set_password", {kPassword});
    EXPECT_EQ(allowed.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(allowed).toJson().toStdString();

    EXPECT_FALSE(exists("open-calls.log")) << Corvanta::Test::readFile(root_.file("open-calls.log"));
    const std::string logs = allLogs();
    const auto around = [&logs](std::size_t at) { return logs.substr(at < 400 ? 0 : at - 400, 800); };
    const std::size_t password = logs.find(kPassword);
    EXPECT_EQ(password, std::string::npos) << "the session password reached a log:\n" << around(password);
    const std::size_t code = logs.find("RMM-CODE-9");
    EXPECT_EQ(code, std::string::npos) << "the deployment code reached a log:\n" << around(code);
}

} // namespace
