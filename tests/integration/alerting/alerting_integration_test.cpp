// The agent program's alerting worker end to end against the development
// server, in a temporary installation root: the condition configuration and
// condition-job downloads after log-in, the stored policy copy and the
// server's ".fetch" calls.

#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QUuid>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;

namespace {

const QString kConfig = "/ws/agent/config/conditions";
const QString kJobs = "/ws/agent/job/condition";

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return condition();
}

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
        Corvanta::Common::setRootOverride(root_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(root_.file("user")));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(root_.file("user")));
        SettingsStorageParams::global() = SettingsStorageParams();
        Settings::resetInstance();
        auto* s = Settings::instance();
        s->set(SettingsType::Server, "Host", "https://127.0.0.1");
        s->set(SettingsType::Server, "Port", server_.httpsPort());
        s->set(SettingsType::Server, "ClientUID", clientUid_);
        s->set(SettingsType::Server, "ExtraCaFile", server_.caFile());
        s->set(SettingsType::Agent, "SystemdTimersForceOn", true);
        s->sync();
        Settings::resetInstance();
        SettingsStorageParams::global() = SettingsStorageParams();
        Corvanta::Common::clearRootOverride();
        startId_ = server_.lastRequestId();
    }

    void TearDown() override
    {
        if (agent_.state() != QProcess::NotRunning) {
            agent_.kill();
            agent_.waitForFinished(5000);
        }
    }

    void startAgent()
    {
        for (const char* tool : {"systemctl", "service", "crontab"})
            root_.write(std::string("bin/") + tool, "#!/bin/sh\nexit 0\n", 0755);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", QString::fromStdString(root_.file("bin")) + ":" + env.value("PATH"));
        env.insert("CORVANTA_ROOT", QString::fromStdString(root_.path()));
        env.insert("DAEMON_RUN", "1");
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(root_.file("user-config")));
        env.insert("USER", "root");
        env.remove("SCREENDUPLICATE");
        agent_.setProcessEnvironment(env);
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")));
        agent_.start(QStringLiteral(CORVANTA_AGENT_BINARY), QStringList());
        ASSERT_TRUE(agent_.waitForStarted(10000));
    }

    QString nodeId()
    {
        const QJsonArray nodes = server_.control("GET", "/control/nodes").toObject().value("nodes").toArray();
        for (const auto& n : nodes)
            if (n.toObject().value("clientUid").toString() == clientUid_)
                return QString::number(n.toObject().value("nodeId").toInt());
        return {};
    }

    QJsonObject fetch(const QString& what, const QString& role = "backend")
    {
        QJsonObject body{{"node", nodeId().toInt()}, {"procedure", ".fetch"}, {"args", QJsonArray{what}},
                         {"role", role}, {"timeout", 10}};
        return server_.control("POST", "/control/call", body).toObject();
    }

    // Ids of the recorded GETs under `path` (with the agent's time suffix).
    std::vector<int> gets(const QString& path, int since)
    {
        std::vector<int> ids;
        const QJsonArray all = server_.control("GET", "/control/requests?prefix=" + path + "&since=" +
                                                          QString::number(since)).toObject().value("requests").toArray();
        for (const auto& r : all) {
            const QJsonObject o = r.toObject();
            if (o.value("method").toString() == "GET" &&
                (o.value("path").toString() == path || o.value("path").toString().startsWith(path + "/")))
                ids.push_back(o.value("id").toInt());
        }
        return ids;
    }

    std::string console() const
    {
        std::string logs;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_.file("opt/CorvantaAgent/programdata/logs"), ec))
            if (e.is_regular_file())
                logs += Corvanta::Test::readFile(e.path().string());
        return logs.size() > 6000 ? logs.substr(logs.size() - 6000) : logs;
    }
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

    auto pathsOf = [&](const QString& prefix, int since) {
        std::vector<QString> out;
        const QJsonArray all = server_.control("GET", "/control/requests?prefix=" + prefix + "&since=" +
                                                          QString::number(since)).toObject().value("requests").toArray();
        for (const auto& r : all)
            if (r.toObject().value("method").toString() == "GET")
                out.push_back(r.toObject().value("path").toString());
        return out;
    };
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
