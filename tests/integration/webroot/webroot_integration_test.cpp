// The agent program's Webroot worker against the development server, in a
// temporary installation root: with a policy that enables the product and
// names an installer image on the server, the image is never requested, no
// script runs, and the resync call is answered. Antivirus jobs the server
// lists over and over are kept within their bound, on disk and in memory.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

class WebrootIntegration : public ::testing::Test {
protected:
    void configureServer()
    {
        imageUrl_ = server_.baseUrl() + "/files/webroot-image.dmg";
        const QJsonObject policy{
            {"config", QJsonObject{{"general", QJsonObject{{"enabled", true}, {"productCode", "WEBROOT"}}},
                                   {"webroot", QJsonObject{{"key", "ABCD1234EFGH5678"}, {"downloadUrl", imageUrl_}}}}},
            {"updateTime", "1"}};
        server_.control("POST", "/control/document",
                        {{"path", "/ws/agent/config/antivirus"},
                         {"body_text", QString::fromUtf8(QJsonDocument(policy).toJson(QJsonDocument::Compact))},
                         {"content_type", "application/json"}});
        server_.control("POST", "/control/file",
                        {{"name", "webroot-image.dmg"}, {"body_text", "not an image"}, {"content_type", "application/octet-stream"}});
    }

    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [this](Settings& s) {
            s.set(SettingsType::Server, "ComponentResourcesUrl", server_.baseUrl() + "/files");
        });

        configureServer();
        server_.control("DELETE", "/control/script");
        startId_ = server_.lastRequestId();
    }

    void TearDown() override { Corvanta::Test::stopAgent(agent_, 15000); }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
    }

    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    std::string log() const { return Corvanta::Test::agentLog(root_); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
    QString imageUrl_;
};

TEST_F(WebrootIntegration, EnabledPolicyDownloadsNothingAndResyncAnswers)
{
    startAgent();
    const auto fullLog = [&] { return Corvanta::Test::agentLog(root_, std::string::npos); };
    // Login, the policy, then the first heartbeat that sees it enabled.
    ASSERT_TRUE(waitFor([&] {
        return fullLog().find("Webroot installation is not run on this platform") != std::string::npos;
    }, 60000)) << log();
    // Two more 15 s heartbeats: still no image request.
    std::this_thread::sleep_for(std::chrono::seconds(31));
    EXPECT_TRUE(server_.requests("/files/webroot-image.dmg", startId_).isEmpty()) << "the image was requested";

    QJsonObject call;
    ASSERT_TRUE(waitFor([&] {
        call = Corvanta::Test::callAgent(server_, nodeId().toInt(), ".av.webroot.resync", "backend", 10);
        return call.value("error").isNull();
    }, 30000)) << QJsonDocument(call).toJson().toStdString();
    EXPECT_EQ(call.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(call).toJson().toStdString();
}

// 500 pending antivirus jobs, listed whole in every answer to a dozen job
// pushes: the worker keeps the newest 100 (one per job id) and at most 10
// answer copies, each with at most 100 jobs.
TEST_F(WebrootIntegration, PushedJobsStayWithinTheirBound)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 60000)) << log();
    QJsonArray jobs;
    for (int i = 0; i < 500; ++i)
        jobs.append(QJsonObject{{"jobUid", QStringLiteral("wr-job-%1").arg(i)}, {"sourceUid", "webroot-source"},
                                {"message", "scan"}});
    server_.control("POST", "/control/jobs", {{"node", nodeId().toInt()}, {"kind", "antivirus"}, {"jobs", jobs}});
    const auto answered = [&] { return Corvanta::Test::requestsUnder(server_, "/ws/agent/job/antivirus", startId_).size(); };

    // One push per second or so: every answer's copy gets its own name.
    constexpr int kPushes = 13;
    for (int push = 0; push < kPushes; ++push) {
        const int before = answered();
        QJsonObject call;
        ASSERT_TRUE(waitFor([&] {
            call = Corvanta::Test::callAgent(server_, nodeId().toInt(), ".fetch", "backend", 10,
                                             QJsonArray{"ANTIVIRUS_JOB"});
            return call.value("error").isNull();
        }, 30000)) << QJsonDocument(call).toJson().toStdString();
        ASSERT_TRUE(waitFor([&] { return answered() > before; }, 10000)) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    const QJsonObject lastAnswer = Corvanta::Test::requestsUnder(server_, "/ws/agent/job/antivirus", startId_)
                                       .last()
                                       .value("answer")
                                       .toObject();
    EXPECT_EQ(lastAnswer.value("json").toObject().value("jobs").toArray().size(), 500)
        << "every answer listed all 500 jobs";

    const std::string folder = root_.file("opt/CorvantaAgent/programdata/jsoninput");
    std::vector<std::string> copies;
    ASSERT_TRUE(waitFor([&] {
        copies.clear();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.path().filename().string().rfind("ws.agent.job.antivirus_", 0) == 0)
                copies.push_back(e.path().string());
        return copies.size() == 10;
    }, 10000)) << copies.size() << " copies\n" << log();
    for (const std::string& copy : copies) {
        const QJsonArray kept = QJsonDocument::fromJson(QByteArray::fromStdString(Corvanta::Test::readFile(copy)))
                                    .object()
                                    .value("jobs")
                                    .toArray();
        EXPECT_EQ(kept.size(), 100) << copy;
        EXPECT_EQ(kept.last().toObject().value("jobUid").toString(), "wr-job-499") << copy;
    }
    // In memory: the worker says how many it keeps after each answer.
    const std::string full = Corvanta::Test::agentLog(root_, std::string::npos);
    const std::string marker = "Webroot: ";
    std::size_t lines = 0;
    for (std::size_t at = full.find(" antivirus jobs kept"); at != std::string::npos;
         at = full.find(" antivirus jobs kept", at + 1)) {
        const std::size_t start = full.rfind(marker, at);
        ASSERT_NE(start, std::string::npos);
        EXPECT_EQ(full.substr(start + marker.size(), at - start - marker.size()), "100");
        ++lines;
    }
    EXPECT_GE(lines, static_cast<std::size_t>(kPushes));
}

} // namespace
