// The ScreenConnect worker on fakes: an HTTP worker answered by hand, timers
// recorded and fired by the test, and the client's launch-parameters file
// under a private root.

#include "qt-svclib/workers/screenconnect/screenconnect_worker.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "support/manual_net.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using namespace Corvanta::Test;

const QString kConfig = QStringLiteral("/ws/agent/config/connectwise");
const QString kNode = QStringLiteral("/ws/agent/setnodeproduct");

class ScreenConnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.settings().set(SettingsType::Agent, QStringLiteral("NodeId"), QStringLiteral("node-7"));
        worker = std::make_unique<ScreenConnectWorker>(nullptr, 0);
        worker->setNetWorker(net);
        worker->setDataDirectory(dataDir());
        worker->setDelayFunction([this](int ms, QObject*, std::function<void()> task) {
            timers.push_back({ms, std::move(task)});
        });
    }

    QString dataDir() const { return QString::fromStdString(settings.root().file("data")); }

    void configure(const QByteArray& body)
    {
        worker->getScreenConnectConfig();
        ASSERT_TRUE(net->answer(kConfig, body));
    }
    void writeClient(const QString& instance, const QByteArray& content)
    {
        const QString path = QString::fromStdString(Corvanta::Common::rootedPath(
            QStringLiteral("/opt/connectwisecontrol-%1/ClientLaunchParameters.txt").arg(instance).toStdString()));
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    void removeClient(const QString& instance)
    {
        QDir(QString::fromStdString(Corvanta::Common::rootedPath("/opt/connectwisecontrol-" + instance.toStdString())))
            .removeRecursively();
    }
    // Fires the timers pending now (not the ones they start); returns their delays.
    std::vector<int> fireTimers()
    {
        auto due = std::move(timers);
        timers.clear();
        std::vector<int> delays;
        for (auto& t : due) {
            delays.push_back(t.first);
            t.second();
        }
        return delays;
    }
    QJsonObject report(std::size_t i) const
    {
        auto reports = net->to(kNode);
        return i < reports.size() ? QJsonDocument::fromJson(reports[i]->payload).object() : QJsonObject();
    }
    QString stored() const
    {
        return Settings::instance()->get(SettingsType::Agent, QStringLiteral("ScreenConnectInstallStatus")).toString();
    }

    ScopedCoreApplication app;
    ScopedSettings settings;
    std::shared_ptr<ManualNet> net = std::make_shared<ManualNet>();
    std::unique_ptr<ScreenConnectWorker> worker;
    std::vector<std::pair<int, std::function<void()>>> timers;
};

TEST(ScreenConnectLaunchParameters, SessionIdIsTheTrimmedSValue)
{
    struct Case {
        const char* text;
        const char* session;
    } cases[] = {
        {"?h=relay.example.test&p=443&s=2f1c-77&k=BgIAAA&i=", "2f1c-77"}, // in the middle
        {"e=Access&y=Guest&s=abc-9\n", "abc-9"},                           // last, with a line end
        {"e=Access&y=Guest&h=relay.example.test\n", ""},                   // none
        {"e=Access&s=&k=x", ""},                                           // empty value
        {"e=Access&ss=wrong&xs=wrong&s=right", "right"},                   // other keys ending in s
        {"https://relay.example.test/Bin/x.exe?e=Access&s=u1&t=", "u1"},   // after a "?"
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScreenConnectWorkerPrivate::sessionIdFrom(QString::fromLatin1(c.text)), QString::fromLatin1(c.session))
            << c.text;
}

TEST(ScreenConnectLaunchParameters, OnlyPlainInstanceIdsNameAFile)
{
    for (const char* bad : {"../x", "a/b", "", "abc 1", "abc\n", ".."})
        EXPECT_TRUE(ScreenConnectWorkerPrivate::launchParametersPath(QString::fromLatin1(bad)).isEmpty()) << bad;
    EXPECT_TRUE(ScreenConnectWorkerPrivate::launchParametersPath(QStringLiteral("Ab-12"))
                    .endsWith(QStringLiteral("/opt/connectwisecontrol-Ab-12/ClientLaunchParameters.txt")));
}

TEST_F(ScreenConnect, InstalledReportedOnceConfirmedThenUninstalledOnRemoval)
{
    writeClient(QStringLiteral("abc123"), "e=Access&s=sess-42&k=zz\n");
    configure(R"({"enabled":true,"instanceId":"abc123","updateTime":"1700"})");
    worker->detectInstallation();
    ASSERT_EQ(net->to(kNode).size(), 1u);
    const auto* post = net->to(kNode)[0];
    EXPECT_EQ(post->method, POST);
    EXPECT_EQ(post->retries, 10);
    QJsonObject r = report(0);
    EXPECT_EQ(r.value("nodeId").toString(), "node-7");
    EXPECT_EQ(r.value("productCode").toString(), "CONNECTWISE");
    EXPECT_EQ(r.value("installationStatus").toString(), "INSTALLED");
    EXPECT_EQ(r.value("activationStatus").toString(), "ACTIVATED");
    EXPECT_EQ(r.value("enabled").toBool(), true);
    EXPECT_EQ(r.value("licenseKey").toString(), "sess-42");
    EXPECT_TRUE(stored().isEmpty()) << "nothing stored before the answer";

    // Unacknowledged: the next check, 60 s later, reports again.
    ASSERT_TRUE(net->answer(kNode, R"({"resultCode":"FAILED"})"));
    EXPECT_EQ(fireTimers(), std::vector<int>{60000});
    ASSERT_EQ(net->to(kNode).size(), 2u);
    ASSERT_TRUE(net->answer(kNode, R"({"resultCode":"SUCCESS"})"));
    EXPECT_EQ(stored(), "INSTALLED");

    fireTimers();
    EXPECT_EQ(net->to(kNode).size(), 2u) << "no change, no report";

    removeClient(QStringLiteral("abc123"));
    fireTimers();
    ASSERT_EQ(net->to(kNode).size(), 3u);
    r = report(2);
    EXPECT_EQ(r.value("installationStatus").toString(), "UNINSTALLED");
    EXPECT_EQ(r.value("licenseKey").toString(), "");
    EXPECT_EQ(r.value("activationStatus").toString(), "ACTIVATED");
    EXPECT_EQ(stored(), "INSTALLED") << "stored only after SUCCESS";
    ASSERT_TRUE(net->answer(kNode, R"({"resultCode":"SUCCESS"})"));
    EXPECT_EQ(stored(), "UNINSTALLED");

    // The report copies land in jsonoutput.
    EXPECT_EQ(QDir(dataDir() + "/jsonoutput").entryList(QDir::Files).size() >= 1, true);

    // The next fetch carries the configuration's update time.
    worker->getScreenConnectConfig();
    EXPECT_EQ(net->to(kConfig).back()->timestamp, 1700);
    EXPECT_EQ(net->to(kConfig).back()->retries, 3);
}

TEST_F(ScreenConnect, NothingCheckedWhenDisabledOrInstanceRefusedOrNoSession)
{
    // Without "enabled": nothing checked, the policy copy is still written.
    writeClient(QStringLiteral("abc123"), "s=sess-1");
    configure(R"({"instanceId":"abc123"})");
    EXPECT_FALSE(worker->enabled());
    worker->detectInstallation();
    EXPECT_TRUE(net->to(kNode).empty());
    EXPECT_TRUE(QFile::exists(dataDir() + "/policy/ws.agent.config.connectwise.json"));
    EXPECT_EQ(fireTimers(), std::vector<int>{60000}) << "the check keeps running";

    // An instance id that would leave the folder: nothing read or reported.
    writeClient(QStringLiteral("x"), "s=outside");
    configure(R"({"enabled":true,"instanceId":"../x"})");
    worker->detectInstallation();
    EXPECT_TRUE(net->to(kNode).empty());
    EXPECT_TRUE(worker->sessionId().isEmpty());

    // A client file without "s": not installed.
    writeClient(QStringLiteral("abc123"), "e=Access&h=relay\n");
    configure(R"({"enabled":true,"instanceId":"abc123"})");
    worker->detectInstallation();
    ASSERT_EQ(net->to(kNode).size(), 1u);
    EXPECT_EQ(report(0).value("installationStatus").toString(), "UNINSTALLED");
}

TEST_F(ScreenConnect, FailedFetchRetriesUnlessNodeNotApproved)
{
    worker->getScreenConnectConfig();
    EXPECT_EQ(net->to(kConfig).back()->timestamp, 0) << "no configuration yet";
    ASSERT_TRUE(net->answer(kConfig, "oops", false, 500));
    EXPECT_FALSE(worker->nodeNotApproved());
    EXPECT_EQ(fireTimers(), std::vector<int>{60000});
    ASSERT_EQ(net->to(kConfig).size(), 2u) << "the timer fetched again";

    ASSERT_TRUE(net->answer(kConfig, R"({"errorMessage":"Node is not approved."})", false, 403));
    EXPECT_TRUE(worker->nodeNotApproved());
    EXPECT_TRUE(timers.empty()) << "no further automatic fetch";

    // A pushed fetch clears the flag and may retry again.
    worker->getScreenConnectConfig();
    EXPECT_FALSE(worker->nodeNotApproved());
    ASSERT_TRUE(net->answer(kConfig, "oops", false, 502));
    EXPECT_EQ(timers.size(), 1u);
}

} // namespace
