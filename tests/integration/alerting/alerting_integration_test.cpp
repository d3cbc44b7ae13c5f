// The agent program's alerting worker end to end against the development
// server, in a temporary installation root: the condition configuration and
// condition-job downloads after log-in, the stored policy copy and the
// server's ".fetch" calls.

#include "agent_under_test.h"
#include "devserver.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kConfig = "/ws/agent/config/conditions";
const QString kJobs = "/ws/agent/job/condition";

class AlertingIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        // Debug mode: the alerting worker ticks every 15 s.
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                                  {"featureFlags", QJsonArray{"FEATURE_WRK_ALRT"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        startId_ = server_.lastRequestId();
    }

    void TearDown() override { Corvanta::Test::killAgent(agent_); }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }

    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    QJsonObject fetch(const QString& what, const QString& role = "backend")
    {
        return Corvanta::Test::callAgent(server_, nodeId().toInt(), ".fetch", role, 10, QJsonArray{what});
    }

    // Ids and paths of the recorded GETs under `path` (with the agent's time suffix).
    std::vector<int> gets(const QString& path, int since)
    {
        std::vector<int> ids;
        for (const QJsonObject& r : Corvanta::Test::requestsUnder(server_, path, since))
            ids.push_back(r.value("id").toInt());
        return ids;
    }
    std::vector<QString> pathsOf(const QString& path, int since)
    {
        std::vector<QString> paths;
        for (const QJsonObject& r : Corvanta::Test::requestsUnder(server_, path, since))
            paths.push_back(r.value("path").toString());
        return paths;
    }

    std::string console() const { return Corvanta::Test::agentLog(root_); }
    std::string dataFile(const std::string& name) const { return root_.file("opt/CorvantaAgent/programdata/" + name); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(AlertingIntegration, DownloadsConditionsAndJobsAndAnswersFetchCalls)
{
    // An update time near now: the HTTP worker replaces one far from its clock.
    const QString updateTime = QString::number(QDateTime::currentSecsSinceEpoch() - 3600);
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kConfig},
                                {"body", QJsonObject{{"updateTime", updateTime},
                                                     {"config", QJsonObject{{"k1", QJsonObject{{"conditionUid", "t"},
                                                                                              {"conditionName", "n"},
                                                                                              {"enabled", false}}}}}}}});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 60000)) << console();

    const std::vector<QString> configs = pathsOf(kConfig, startId_);
    ASSERT_FALSE(configs.empty());
    EXPECT_EQ(configs.front(), kConfig + "/0");
    EXPECT_EQ(pathsOf(kJobs, startId_).front(), kJobs + "/0");
    EXPECT_LT(gets(kConfig, startId_).front(), gets(kJobs, startId_).front());
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dataFile("policy/ws.agent.config.conditions.json")); },
                        10000));
    const QJsonObject stored = QJsonDocument::fromJson(
        QByteArray::fromStdString(Corvanta::Test::readFile(dataFile("policy/ws.agent.config.conditions.json")))).object();
    EXPECT_TRUE(stored.value("config").toObject().contains("k1"));

    // A push from the backend asks for the stored configuration's time.
    int since = server_.lastRequestId();
    QJsonObject answer = fetch("CONDITIONS_CONFIG");
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(answer).toJson().toStdString();
    ASSERT_TRUE(waitFor([&] { return !gets(kConfig, since).empty(); }, 10000)) << console();
    EXPECT_EQ(pathsOf(kConfig, since).front(), kConfig + "/" + updateTime);

    // The same call from another agent is refused and fetches nothing.
    since = server_.lastRequestId();
    answer = fetch("CONDITIONS_CONFIG", "agent");
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"ERROR"})
        << QJsonDocument(answer).toJson().toStdString();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(gets(kConfig, since).empty());
}

} // namespace
