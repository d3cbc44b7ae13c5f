// The Webroot worker on fakes: an HTTP worker answered by hand, recorded
// activities, a private settings root and the product's files under a host
// root (its data file in the native settings format of this platform).

#include "qt-svclib/workers/webroot/webrootworker.h"

#include "agent-common/settings/settings.h"
#include "base/clock.h"
#include "base/host_files.h"
#include "qt-svclib/workers/monitoring/monitoring_document.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "support/manual_net.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

using namespace Corvanta::Test;

const QString kConfig = QStringLiteral("/ws/agent/config/antivirus");
const QString kJobs = QStringLiteral("/ws/agent/job/antivirus");
const QString kNode = QStringLiteral("/ws/agent/setnodeproduct");
const QByteArray kEnabled =
    R"({"config":{"general":{"enabled":true,"productCode":"WEBROOT"},"webroot":{"key":"abcd1234efgh5678","downloadUrl":"http://127.0.0.1:1/w.dmg"}},"updateTime":"1700"})";

struct Activity {
    QString type, status, message, severity, key;
};

class Webroot : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.settings().set(SettingsType::Agent, QStringLiteral("NodeId"), QStringLiteral("node-7"));
        worker = std::make_unique<WebrootWorker>(nullptr, 0);
        worker->setNetWorker(net);
        worker->setDataDirectory(QString::fromStdString(settings.root().file("data")));
        worker->setActivitySink([this](const QString& t, const QString& s, const QString& m, const QString& sev,
                                       const QJsonObject& data) {
            activities.push_back({t, s, m, sev, data.value("message").toObject().value("code").toString()});
        });
        // A pending empty report of an earlier test must not leak into this one.
        QJsonDocument scratch = MonitoringDocumentHelpers::emptyDocument("n");
        worker->collectActiveThreatData(scratch, QDateTime::currentDateTimeUtc());
    }

    void configure(const QByteArray& body)
    {
        worker->getWebrootConfig();
        ASSERT_TRUE(net->answer(kConfig, body));
    }
    void hostFile(const std::string& path, const QByteArray& content = "x")
    {
        const QString full = QString::fromStdString(host.file(path.substr(1)));
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    void installProduct()
    {
        hostFile("/Library/LaunchAgents/com.webroot.WRMacApp.plist");
        hostFile("/Library/LaunchDaemons/com.webroot.security.mac.plist");
    }
    // The product's data file, written in this platform's native settings format.
    void dataFile(const QVariantMap& hostInfo, const QVariantMap& status, const QVariantList& active)
    {
        QDir().mkpath(QFileInfo(WebrootWorker::dataFilePath()).path());
        QSettings data(WebrootWorker::dataFilePath(), QSettings::NativeFormat);
        if (!hostInfo.isEmpty())
            data.setValue("HOSTINFO", hostInfo);
        if (!status.isEmpty())
            data.setValue("PRODUCTSTATUS", status);
        if (!active.isEmpty())
            data.setValue("ACTIVE", active);
        data.sync();
    }
    QJsonObject dataset(const QJsonDocument& doc, const char* name)
    {
        return MonitoringDocumentHelpers::findDataset(doc, QString::fromLatin1(name));
    }
    QJsonObject point(const QJsonDocument& doc, const char* name)
    {
        return dataset(doc, name).value("datapoints").toArray().at(0).toObject();
    }
    QJsonDocument collectBoth()
    {
        QJsonDocument doc = MonitoringDocumentHelpers::emptyDocument("n");
        const QDateTime ts = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        worker->collectStatusData(doc, ts);
        worker->collectActiveThreatData(doc, ts);
        return doc;
    }
    bool agentFlag(const char* key) const
    {
        return Settings::instance()->get(SettingsType::Agent, QString::fromLatin1(key), false).toBool();
    }

    ScopedCoreApplication app;
    ScopedSettings settings;
    TempDir host;
    Corvanta::Common::ScopedHostRoot hostRoot{host.path()};
    std::shared_ptr<ManualNet> net = std::make_shared<ManualNet>();
    std::unique_ptr<WebrootWorker> worker;
    std::vector<Activity> activities;
};

TEST(WebrootKeyCode, GroupsLettersAndDigitsInFours)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"abcd1234EFGH5678", "abcd-1234-EFGH-5678"}, // sixteen
        {"ABCD12345", "ABCD-1234-5"},                // nine
        {"ABCD-1234-EFGH-5678", "ABCD-1234-EFGH-5678"}, // already grouped
        {" ab_cd.12/34 ", "abcd-1234"},              // other characters dropped, no trailing dash
        {"", ""},
        {"ÄBCD", "BCD"}, // letters outside ASCII are not key characters
    };
    for (const Case& c : cases)
        EXPECT_EQ(WebrootWorker::groupKeyCode(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST_F(Webroot, ConfigurationRequestsAndReplies)
{
    worker->cycle();
    ASSERT_EQ(net->to(kConfig).size(), 1u) << "no configuration: the heartbeat asks";
    EXPECT_EQ(net->to(kConfig)[0]->timestamp, 0);
    EXPECT_EQ(net->to(kConfig)[0]->retries, 3);
    ASSERT_TRUE(net->answer(kConfig, kEnabled));
    EXPECT_EQ(worker->getKeyCode(), "abcd-1234-efgh-5678");
    const QString copy = QString::fromStdString(settings.root().file("data")) + "/policy/ws.agent.config.antivirus.json";
    ASSERT_TRUE(QFile::exists(copy));
    EXPECT_EQ(QFileInfo(copy).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());

    worker->getWebrootConfig();
    EXPECT_EQ(net->to(kConfig).back()->timestamp, 1700) << "update time of the last configuration";
    ASSERT_TRUE(net->answer(kConfig, R"({"config":{},"updateTime":1800})"));
    worker->getWebrootConfig();
    EXPECT_EQ(net->to(kConfig).back()->timestamp, 0) << "a number, not a text: 0";
    ASSERT_TRUE(net->answer(kConfig, "{}"));

    // Not approved: no heartbeat asks again until a pushed fetch.
    worker->getWebrootConfig();
    ASSERT_TRUE(net->answer(kConfig, R"({"errorMessage":"Node is not approved."})", false, 403));
    EXPECT_TRUE(worker->nodeNotApproved());
    const std::size_t before = net->to(kConfig).size();
    worker->cycle();
    worker->cycle();
    EXPECT_EQ(net->to(kConfig).size(), before);
    // Any other failure: the next heartbeat asks again.
    worker->getWebrootConfig();
    ASSERT_TRUE(net->answer(kConfig, "gateway", false, 502));
    EXPECT_FALSE(worker->nodeNotApproved());
    worker->cycle();
    EXPECT_EQ(net->to(kConfig).size(), before + 2);
}

TEST_F(Webroot, SiteNotCreatedInASuccessfulAnswerAborts)
{
    configure(R"({"resultCode":"FAILED","message":"Webroot site not created"})");
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].type, "ANTIVIRUS");
    EXPECT_EQ(activities[0].status, "WEBROOT_INSTALL_FAILED");
    EXPECT_EQ(activities[0].message, "Webroot site not created");
    EXPECT_EQ(activities[0].severity, "INFORMATION");
    EXPECT_EQ(activities[0].key, "agent_act_webroot_site_not_created");
    EXPECT_TRUE(Settings::instance()->get(SettingsType::Memory, "WebrootInstallationAbort", false).toBool());
    EXPECT_TRUE(worker->webrootConfig().isEmpty());
    // A later configuration clears the abort.
    configure(kEnabled);
    EXPECT_FALSE(Settings::instance()->get(SettingsType::Memory, "WebrootInstallationAbort", true).toBool());
}

TEST_F(Webroot, EnabledHereNeverDownloadsOrMarksTheProductAsOwn)
{
    configure(kEnabled);
    for (int i = 0; i < 3; ++i)
        worker->cycle();
    for (const auto& r : net->requests)
        EXPECT_FALSE(r.path.contains("127.0.0.1")) << "no image request: " << r.path.toStdString();
    EXPECT_FALSE(agentFlag("WebrootInstalledByWorker"));
    EXPECT_EQ(net->requests.size(), 1u) << "only the configuration";

    // Another product code leaves the ownership setting alone.
    Settings::instance()->set(SettingsType::Agent, "WebrootInstalledByWorker", true);
    configure(R"({"config":{"general":{"enabled":true,"productCode":"webroot"}}})");
    installProduct();
    worker->cycle();
    EXPECT_TRUE(agentFlag("WebrootInstalledByWorker"));
    EXPECT_TRUE(net->to(kNode).empty());
}

TEST_F(Webroot, InstalledProductIsReportedUntilAcknowledgedAndAfterResync)
{
    installProduct();
    dataFile({{"InstanceMID", "inst-1"}, {"DeviceMID", "dev-2"}, {"OSBuild", "host-b"}}, {}, {});
    configure(kEnabled);
    worker->cycle();
    ASSERT_EQ(net->to(kNode).size(), 1u);
    EXPECT_EQ(net->to(kNode)[0]->retries, 10);
    const QJsonObject report = QJsonDocument::fromJson(net->to(kNode)[0]->payload).object();
    EXPECT_EQ(report.value("productCode").toString(), "WEBROOT");
    EXPECT_EQ(report.value("nodeId").toString(), "node-7");
    EXPECT_EQ(report.value("content").toObject().value("machineId").toString(), "inst-1:::dev-2:::dev-2");
    EXPECT_EQ(report.value("content").toObject().value("hostname").toString(), "host-b");
    ASSERT_EQ(net->to(kJobs).size(), 1u) << "jobs requested once";
    EXPECT_EQ(net->to(kJobs)[0]->timestamp, 0);

    ASSERT_TRUE(net->answer(kNode, R"({"resultCode":"ERROR"})"));
    worker->cycle();
    ASSERT_EQ(net->to(kNode).size(), 2u) << "not acknowledged: posted again";
    ASSERT_TRUE(net->answer(kNode, R"({"resultCode":"SUCCESS"})"));
    EXPECT_TRUE(agentFlag("WebrootNotified"));
    worker->cycle();
    EXPECT_EQ(net->to(kNode).size(), 2u);
    EXPECT_EQ(net->to(kJobs).size(), 1u);

    worker->handleResync();
    worker->cycle();
    EXPECT_EQ(net->to(kNode).size(), 3u);

    ASSERT_TRUE(net->answer(kJobs, R"({"resultCode":"SUCCESS","updateTime":"99","jobs":[{"a":1},{"b":2}]})"));
    EXPECT_EQ(worker->jobsUpdateTime(), 99);
    EXPECT_EQ(worker->jobCount(), 2);
}

// Jobs from outside are bounded: 500 listed at once, and listed again and
// again, leave the newest 100 (one per job id) in memory and in each
// answer's copy, and at most 10 copies of answers (and of reports) on disk.
TEST_F(Webroot, ReceivedJobsAndCopiesAreBounded)
{
    auto clock = std::make_shared<Corvanta::Common::ManualClock>(
        Corvanta::Common::Clock::SystemTime(std::chrono::seconds(1700000000)));
    Corvanta::Common::ScopedClock scopedClock(clock);
    auto jobsAnswer = [](int from, int to) {
        QJsonArray jobs;
        for (int i = from; i < to; ++i)
            jobs.append(QJsonObject{{"jobUid", QStringLiteral("job-%1").arg(i)}, {"n", i}});
        return QJsonDocument(QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", "5"}, {"jobs", jobs}}).toJson();
    };
    auto ids = [](const std::vector<QJsonObject>& jobs) {
        QStringList out;
        for (const QJsonObject& j : jobs)
            out << j.value("jobUid").toString();
        return out;
    };
    const QString input = QString::fromStdString(settings.root().file("data")) + "/jsoninput";
    const QString output = QString::fromStdString(settings.root().file("data")) + "/jsonoutput";
    auto copies = [](const QString& folder) {
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        return names;
    };

    worker->getWebrootJobs();
    ASSERT_TRUE(net->answer(kJobs, jobsAnswer(0, 500)));
    EXPECT_EQ(worker->jobCount(), WebrootWorker::kMaxKeptJobs);
    EXPECT_EQ(ids(worker->jobs()).first(), "job-400");
    EXPECT_EQ(ids(worker->jobs()).last(), "job-499");
    ASSERT_EQ(copies(input).size(), 1);
    const QJsonObject copy =
        QJsonDocument::fromJson(QByteArray::fromStdString(readFile((input + "/" + copies(input)[0]).toStdString()))).object();
    EXPECT_EQ(copy.value("jobs").toArray().size(), WebrootWorker::kMaxKeptJobs);
    EXPECT_EQ(copy.value("jobs").toArray().last().toObject().value("jobUid").toString(), "job-499");
    EXPECT_EQ(copy.value("resultCode").toString(), "SUCCESS");

    // The same list again, then one older job listed anew: still 100, the
    // re-listed job is the newest and no id is held twice.
    for (int round = 0; round < 14; ++round) {
        clock->advance(std::chrono::seconds(1));
        worker->getWebrootJobs();
        ASSERT_TRUE(net->answer(kJobs, jobsAnswer(0, 500)));
    }
    clock->advance(std::chrono::seconds(1));
    worker->getWebrootJobs();
    ASSERT_TRUE(net->answer(kJobs, jobsAnswer(450, 451)));
    const QStringList kept = ids(worker->jobs());
    EXPECT_EQ(kept.size(), WebrootWorker::kMaxKeptJobs);
    EXPECT_EQ(kept.last(), "job-450");
    EXPECT_EQ(QStringList(kept).removeDuplicates(), 0);
    const QStringList answers = copies(input);
    EXPECT_EQ(answers.size(), WebrootWorker::kMaxCopies);
    // The newest copy (the last answer's time) is among those kept.
    EXPECT_TRUE(answers.contains("ws.agent.job.antivirus_" +
                                 QDateTime::fromSecsSinceEpoch(1700000015).toString("ddMMyyyy_HH.mm.ss") + ".json"))
        << answers.join(",").toStdString();

    // Reports posted again and again (never acknowledged) keep as few copies.
    installProduct();
    dataFile({{"InstanceMID", "inst-1"}, {"DeviceMID", "dev-2"}, {"OSBuild", "host-b"}}, {}, {});
    configure(kEnabled);
    for (int round = 0; round < 12; ++round) {
        clock->advance(std::chrono::seconds(1));
        worker->cycle();
    }
    EXPECT_EQ(net->to(kNode).size(), 12u);
    EXPECT_EQ(copies(output).size(), WebrootWorker::kMaxCopies);
}

TEST_F(Webroot, DataSetGate)
{
    struct Case {
        const char* name;
        QByteArray config; // empty: none received
        bool failAfter;
        bool added;
    } cases[] = {
        {"no configuration", "", false, false},
        {"enabled", kEnabled, false, true},
        {"enabled, last fetch failed", kEnabled, true, false},
        {"disabled", R"({"config":{"general":{"enabled":false,"productCode":"WEBROOT"}}})", false, false},
        {"enabled as text", R"({"config":{"general":{"enabled":"true","productCode":"WEBROOT"}}})", false, false},
        {"other product", R"({"config":{"general":{"enabled":true,"productCode":"SENTINELONE"}}})", false, false},
    };
    for (const Case& c : cases) {
        auto w = std::make_unique<WebrootWorker>(nullptr, 0);
        w->setNetWorker(net);
        w->setDataDirectory(QString::fromStdString(settings.root().file("data")));
        if (!c.config.isEmpty()) {
            w->getWebrootConfig();
            ASSERT_TRUE(net->answer(kConfig, c.config));
        }
        if (c.failAfter) {
            w->getWebrootConfig();
            ASSERT_TRUE(net->answer(kConfig, "down", false, 500));
        }
        QJsonDocument doc = MonitoringDocumentHelpers::emptyDocument("n");
        w->collectStatusData(doc, QDateTime::currentDateTimeUtc());
        w->collectActiveThreatData(doc, QDateTime::currentDateTimeUtc());
        EXPECT_EQ(!dataset(doc, "antivirusStatus").isEmpty(), c.added) << c.name;
        EXPECT_EQ(!dataset(doc, "antivirusThreat").isEmpty(), c.added) << c.name;
    }
}

TEST_F(Webroot, DataFileMissingMeansProtectionOffAndNoThreats)
{
    configure(kEnabled);
    const QJsonDocument doc = collectBoth();
    const QJsonObject status = point(doc, "antivirusStatus").value("data").toArray().at(0).toObject();
    EXPECT_EQ(status.value("enabled").toBool(true), false);
    EXPECT_EQ(status.value("productCode").toString(), "WEBROOT");
    EXPECT_EQ(status.value("threatDefVersion").toInt(-1), 0);
    const QJsonObject threats = point(doc, "antivirusThreat");
    EXPECT_TRUE(threats.value("data").toArray().isEmpty());
    EXPECT_EQ(threats.value("independentData").toObject().value("activeThreatCount").toInt(-1), 0);
}

TEST_F(Webroot, ProtectionEnabledOnlyForOne)
{
    configure(kEnabled);
    for (const auto& [value, enabled] : std::vector<std::pair<QVariant, bool>>{{1, true}, {2, false}, {0, false}, {"1", true}}) {
        QFile::remove(WebrootWorker::dataFilePath());
        dataFile({}, {{"ProtectionEnabled", value}}, {});
        const QJsonObject status = point(collectBoth(), "antivirusStatus").value("data").toArray().at(0).toObject();
        EXPECT_EQ(status.value("enabled").toBool(), enabled) << value.toString().toStdString();
    }
}

TEST_F(Webroot, ThreatsMergeByNameAndMoveToTheEnd)
{
    configure(kEnabled);
    auto record = [](const char* name, const char* detected, const char* path) {
        return QVariant(QVariantMap{{"ThreatName", name}, {"Detected", detected}, {"ThreatPath", path}});
    };
    dataFile({}, {}, {record("A", "1600000000", "/a1"), record("B", "soon", "/b"), record("A", "1600000500", "/a2")});
    const QJsonObject p = point(collectBoth(), "antivirusThreat");
    const QJsonArray threats = p.value("data").toArray();
    ASSERT_EQ(threats.size(), 2);
    const QJsonObject b = threats.at(0).toObject();
    const QJsonObject a = threats.at(1).toObject();
    EXPECT_EQ(b.value("name").toString(), "B");
    EXPECT_EQ(b.value("threatId").toInt(), 1);
    EXPECT_EQ(b.value("firstSeen").toDouble(-1), 0) << "not a number";
    EXPECT_EQ(a.value("name").toString(), "A");
    EXPECT_EQ(a.value("threatId").toInt(-1), 0);
    EXPECT_EQ(a.value("firstSeen").toDouble(), 1600000000000.0);
    EXPECT_EQ(a.value("_action_").toString(), "insert");
    EXPECT_EQ(a.value("status").toString(), "Active");
    const QJsonArray traces = a.value("traceList").toArray();
    ASSERT_EQ(traces.size(), 2);
    EXPECT_EQ(traces.at(0).toObject().value("traceName").toString(), "/a1");
    EXPECT_EQ(traces.at(1).toObject().value("traceName").toString(), "/a2");
    EXPECT_EQ(traces.at(1).toObject().value("traceType").toString(), "File");
    const QJsonObject summary = p.value("independentData").toObject();
    EXPECT_EQ(summary.value("activeThreatCount").toInt(), 2);
    EXPECT_EQ(summary.value("quarantinedThreatCount").toInt(-1), 0);
    EXPECT_EQ(summary.value("productCode").toString(), "WEBROOT");
}

TEST_F(Webroot, RemovalsEmptyThreatReportReachesTheNextCycleOnce)
{
    installProduct();
    dataFile({}, {}, {QVariant(QVariantMap{{"ThreatName", "A"}, {"Detected", "1"}, {"ThreatPath", "/a"}})});
    Settings::instance()->set(SettingsType::Agent, "WebrootInstalledByWorker", true);
    configure(R"({"config":{"general":{"enabled":false,"productCode":"WEBROOT"}}})");
    worker->cycle(); // disabled, installed, ours: removal

    QJsonDocument doc = collectBoth();
    EXPECT_TRUE(dataset(doc, "antivirusStatus").isEmpty()) << "disabled: no status";
    const QJsonObject p = point(doc, "antivirusThreat");
    EXPECT_TRUE(p.value("data").toArray().isEmpty());
    EXPECT_EQ(p.value("independentData").toObject().value("activeThreatCount").toInt(-1), 0);
    EXPECT_TRUE(dataset(collectBoth(), "antivirusThreat").isEmpty()) << "once only";
}

} // namespace

namespace {

// The monitoring worker reaches the collectors through the status service
// with a document reference.
TEST_F(Webroot, CollectorsAnswerTheMonitoringWorkersStatusService)
{
    configure(kEnabled);
    QJsonDocument doc = MonitoringDocumentHelpers::emptyDocument("n");
    const QDateTime ts = QDateTime::currentDateTimeUtc();
    ISecurityProductStatus& service = *worker;
    service.collectStatusData(doc, ts);
    service.collectActiveThreatData(doc, ts);
    EXPECT_FALSE(dataset(doc, "antivirusStatus").isEmpty());
    EXPECT_FALSE(dataset(doc, "antivirusThreat").isEmpty());
}

} // namespace
