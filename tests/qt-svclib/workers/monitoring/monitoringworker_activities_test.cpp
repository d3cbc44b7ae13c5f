// Activity batches built from a cycle's diff, queued activities and their
// submission after an accepted static submission.

#include "monitoring_worker_fixture.h"

#include "qt-svclib/monitors/softwareinventorymonitor.h"
#include "qt-svclib/workers/wamp/fake_invocation.h"

namespace Corvanta::Test {
namespace {

QJsonArray rows(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

QJsonDocument diffOf(const char* name, const QJsonValue& data)
{
    QJsonDocument document = MonitoringWorker::emptyDocument("42");
    MonitoringWorker::addDataspecData(document, QLatin1String(name), QDateTime::fromMSecsSinceEpoch(1709622489000, Qt::UTC),
                                      data);
    return document;
}

QStringList statuses(const QJsonArray& batches)
{
    QStringList out;
    for (const QJsonValue& b : batches)
        for (const QJsonValue& a : b.toObject().value("activities").toArray())
            out << a.toObject().value("activityStatus").toString();
    return out;
}

class MonitoringActivities : public MonitoringWorkerFixture {
protected:
    // Boots, runs one accepted cycle (activities suppressed as after login).
    void steadyState()
    {
        settings.settings().set(SettingsType::Memory, "SuppressInitialActivity", true);
        bootFromServer();
        worker->runCycle();
        net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
        net->answer(net->last("/ws/agent/submit/data", "Transient"), true, 200);
    }
};

TEST_F(MonitoringActivities, ANewLoginGoesOutOnceAfterTheAcceptedSubmission)
{
    staticData["loggedOnUser"] = rows(R"([{"userName":"ann","loggedInTime":"2024-03-05T06:00:00Z","_action_":"insert"}])");
    steadyState();
    EXPECT_EQ(net->count("/ws/agent/submit/activity"), 0u);

    staticData["loggedOnUser"] = rows(R"([{"userName":"ann","loggedInTime":"2024-03-05T06:00:00Z","_action_":"insert"},
                                          {"userName":"bob","loggedInTime":"2024-03-05T07:00:00Z","_action_":"insert"}])");
    worker->runCycle();
    EXPECT_EQ(settings.settings().get(SettingsType::Agent, "LaunchLoginScript").toInt(), 1);
    EXPECT_EQ(net->count("/ws/agent/submit/activity"), 0u); // not before the static reply
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    ASSERT_EQ(net->count("/ws/agent/submit/activity"), 1u);
    const RecordedRequest& sent = net->requests[net->last("/ws/agent/submit/activity")];
    EXPECT_EQ(sent.retries, 10);
    const QJsonArray nodes = sent.body().value("nodes").toArray();
    ASSERT_EQ(statuses(nodes), QStringList{"USER_LOGGED_IN"});
    EXPECT_EQ(nodes.first().toObject().value("nodeId").toString(), "42");
    EXPECT_TRUE(QFile::exists(dataFile("jsonoutput/ws.agent.submit.activity_monitoring_last.json")));

    worker->runCycle();
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    EXPECT_EQ(net->count("/ws/agent/submit/activity"), 1u);
}

TEST_F(MonitoringActivities, ARefusedSubmissionKeepsItsBatchesForTheNextAcceptedOne)
{
    steadyState();
    staticData["diskDrive"] = rows(R"([{"name":"sdb","size":"1","_action_":"insert"}])");
    worker->runCycle();
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 503);
    EXPECT_EQ(statuses(worker->pendingActivityBatches()), QStringList{"DISK_DRIVE_ADDED"});

    staticData["diskPartition"] = rows(R"([{"name":"sdb1","size":"1","_action_":"insert"}])");
    worker->runCycle();
    net->answer(net->last("/ws/agent/submit/data", "Static"), false, -1);
    worker->runCycle();
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    ASSERT_EQ(net->count("/ws/agent/submit/activity"), 1u);
    // The drive stays in every cycle's difference until accepted, but it was
    // added once: each change goes out once.
    const QStringList sent = statuses(net->requests[net->last("/ws/agent/submit/activity")].body().value("nodes").toArray());
    EXPECT_EQ(sent, (QStringList{"DISK_DRIVE_ADDED", "DISK_PARTITION_ADDED"}));
    EXPECT_TRUE(worker->pendingActivityBatches().isEmpty());
    // The accepted snapshot is the base again: nothing more.
    worker->runCycle();
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    EXPECT_EQ(net->count("/ws/agent/submit/activity"), 1u);
}

TEST_F(MonitoringActivities, KeptBatchesAreBounded)
{
    for (int i = 0; i < MonitoringWorker::KeptActivityBatches + 7; ++i) {
        worker->addQueuedActivity("MONITOR", QStringLiteral("S%1").arg(i), "m", "INFORMATION", {});
        worker->generateActivities(MonitoringWorker::emptyDocument("42"), {}, false);
    }
    worker->generateActivities(MonitoringWorker::emptyDocument("42"), {}, false);
    const QStringList kept = statuses(worker->pendingActivityBatches());
    ASSERT_EQ(kept.size(), MonitoringWorker::KeptActivityBatches);
    EXPECT_EQ(kept.first(), "S7");
    EXPECT_EQ(kept.last(), QStringLiteral("S%1").arg(MonitoringWorker::KeptActivityBatches + 6));
}

TEST_F(MonitoringActivities, MaintenanceOrAnUnapprovedNodeEmptiesTheBatchesWithoutSending)
{
    for (int variant = 0; variant < 2; ++variant) {
        worker->notificationsDisabled = [variant] { return variant == 0; };
        worker->nodeApproved = [variant] { return variant != 1; };
        worker->addQueuedActivity("MONITOR", "X", "m", "INFORMATION", {});
        worker->generateActivities(MonitoringWorker::emptyDocument("42"), {}, false);
        worker->submitActivityData("{}");
        EXPECT_EQ(net->count("/ws/agent/submit/activity"), 0u) << variant;
    }
}

TEST_F(MonitoringActivities, AQueuedActivityKeepsItsCycleTime)
{
    steadyState();
    const double cycleTime = double(clock->nowMs());
    advance(std::chrono::seconds(30));
    worker->addQueuedActivity("REMOTE", "SESSION_STARTED", "Session started", "WARNING", QJsonObject{{"k", "v"}});
    advance(std::chrono::seconds(30));
    worker->runCycle();
    net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
    ASSERT_EQ(net->count("/ws/agent/submit/activity"), 1u);
    const QJsonObject activity = net->requests[net->last("/ws/agent/submit/activity")]
                                     .body().value("nodes").toArray().first().toObject()
                                     .value("activities").toArray().first().toObject();
    EXPECT_EQ(activity.value("activityTime").toDouble(), cycleTime);
    EXPECT_EQ(activity.value("activityType").toString(), "REMOTE");
    EXPECT_EQ(activity.value("severity").toString(), "WARNING");
    EXPECT_EQ(activity.value("data").toObject(), (QJsonObject{{"k", "v"}}));
}

TEST_F(MonitoringActivities, GenerationRules)
{
    // Rows passing the perf filter raise nothing: a memory row of the
    // performance data would otherwise count as a new module.
    worker->generateActivities(diffOf("memory", rows(R"([{"tag":"DIMM9","utilizationPercentage":"5"}])")), {}, false);
    EXPECT_TRUE(worker->pendingActivityBatches().isEmpty());

    // Suppress drops only the inventory records; queued ones still go.
    QJsonObject inventory{{"activityStatus", "SOFTWARE_INSTALLED"}, {"message", "vim"}};
    worker->addQueuedActivity("MONITOR", "QUEUED", "q", "INFORMATION", {});
    worker->generateActivities(MonitoringWorker::emptyDocument("42"), {inventory}, true);
    EXPECT_EQ(statuses(worker->pendingActivityBatches()), QStringList{"QUEUED"});
    worker->generateActivities(MonitoringWorker::emptyDocument("42"), {inventory}, false);
    EXPECT_EQ(statuses(worker->pendingActivityBatches()), (QStringList{"QUEUED", "SOFTWARE_INSTALLED"}));
}

TEST_F(MonitoringActivities, ADiffWithoutNodesLeavesQueuedActivitiesQueued)
{
    worker->addQueuedActivity("MONITOR", "WAITING", "w", "INFORMATION", {});
    worker->generateActivities(QJsonDocument(QJsonObject{{"nodes", QJsonArray()}}), {}, false);
    EXPECT_TRUE(worker->pendingActivityBatches().isEmpty());
    worker->generateActivities(MonitoringWorker::emptyDocument("42"), {}, false);
    EXPECT_EQ(statuses(worker->pendingActivityBatches()), QStringList{"WAITING"});
}

TEST_F(MonitoringActivities, BackupVolumeActivitiesAreDroppedInAnyCaseAndTheBatchStays)
{
    QJsonArray list{QJsonObject{{"message", "Disk volume added: '/Volumes/x.BACKUPDB'"}},
                    QJsonObject{{"message", "Disk volume added: '/Volumes/TIME MACHINE BACKUPS'"}},
                    QJsonObject{{"message", "Disk volume added: 'com.apple.timemachine.x'"}},
                    QJsonObject{{"message", "Disk volume added: '/data'"}}, QJsonObject{{"activityStatus", "X"}}};
    MonitoringWorker::removeBackupVolumeActivities(list);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0).toObject().value("message").toString(), "Disk volume added: '/data'");

    worker->addQueuedActivity("MONITOR", "DISK_VOLUME_ADDED", "Disk volume added: '/x.backupdb'", "INFORMATION", {});
    worker->generateActivities(MonitoringWorker::emptyDocument("42"), {}, false);
    const QJsonArray batches = worker->pendingActivityBatches();
    ASSERT_EQ(batches.size(), 1);
    EXPECT_TRUE(batches.first().toObject().value("activities").toArray().isEmpty());
}

TEST_F(MonitoringActivities, VanishedVolumesAreAddedAsForcedRemovals)
{
    worker->setPreviousDocument(diffOf("diskVolume", rows(R"([{"name":"/"},{"name":"/mnt"},{"name":"/usb"}])")));
    staticData["diskVolume"] = rows(R"([{"name":"/"}])");
    QJsonArray data = rows(R"([{"name":"/"}])");
    worker->addForcedVolumeRemovals("diskVolume", "volumeFullPercentage=", data, QJsonObject{{"data", data}});
    // No cycle yet: the last snapshot is empty, so every previous volume vanished.
    EXPECT_EQ(data, rows(R"([{"name":"/"},{"name":"/","forceRemove":true},{"name":"/mnt","forceRemove":true},
                              {"name":"/usb","forceRemove":true}])"));

    QJsonArray other = rows(R"([{"name":"/"}])");
    worker->addForcedVolumeRemovals("diskDrive", "", other, QJsonObject{});
    EXPECT_EQ(other.size(), 1);
}

TEST_F(MonitoringActivities, RebootSetsTheStartupScriptSetting)
{
    worker->setPreviousDocument(diffOf("os", QJsonObject{{"lastBootTime", double(clock->nowMs() - 3600000)}}));
    worker->generateActivities(diffOf("os", QJsonObject{{"lastBootTime", double(clock->nowMs() - 600000)}}), {}, false);
    EXPECT_EQ(statuses(worker->pendingActivityBatches()), QStringList{"SYSTEM_REBOOTED"});
    EXPECT_EQ(settings.settings().get(SettingsType::Agent, "LaunchStartupScript").toInt(), 1);
}

// --- Whole cycles: activities only from real changes ---------------------------------------

class MonitoringChanges : public MonitoringActivities {
protected:
    // The activity statuses every post so far carried, in order ("A,B").
    std::string posted() const
    {
        QStringList out;
        for (std::size_t i : net->indexesOf("/ws/agent/submit/activity"))
            out << statuses(net->requests[i].body().value("nodes").toArray());
        return out.join(',').toStdString();
    }
    // One cycle whose static and performance submissions the server accepts.
    void acceptedCycle()
    {
        advance(std::chrono::seconds(61));
        worker->runCycle();
        net->answer(net->last("/ws/agent/submit/data", "Static"), true, 200);
        net->answer(net->last("/ws/agent/submit/data", "Transient"), true, 200);
    }
    void invalidateFromTheBackend()
    {
        auto wire = std::make_shared<WireRecorder>();
        worker->handleInvalidateDataspec(std::make_shared<WAMP::Invocation>(
            makeInvocation({{"caller_authrole", "backend"}}, nullptr, nullptr, wire, 1)));
        ASSERT_TRUE(worker->resubmitPending());
    }
};

TEST_F(MonitoringChanges, AResubmissionAfterAnInvalidationRaisesOnlyTheCyclesRealChanges)
{
    // Closed watched ports, a drive, an adapter, a memory module and two users:
    // everything a resubmission used to announce as new.
    staticData["portStatus"] = rows(R"([{"portNo":"21","protocol":"tcp","service":"FTP","status":"Closed","_action_":"insert"},
                                        {"portNo":"23","protocol":"tcp","service":"Telnet","status":"Closed","_action_":"insert"},
                                        {"portNo":"161","protocol":"udp","service":"SNMP","status":"Closed","_action_":"insert"},
                                        {"portNo":"22","protocol":"TCP","service":"sshd","status":"Open","_action_":"insert"}])");
    staticData["diskDrive"] = rows(R"([{"name":"sda","size":"1","_action_":"insert"}])");
    staticData["networkInterface"] = rows(R"([{"interfaceName":"eth0","macAddress":"52:54:00:12:34:56","ipAddress":"10.0.0.2","_action_":"insert"}])");
    staticData["memory"] = rows(R"([{"tag":"DIMM0","deviceLocator":"A0","capacity":"8589934592","_action_":"insert"}])");
    staticData["loggedOnUser"] = rows(R"([{"userName":"ann","loggedInTime":"2024-03-05T06:00:00Z","_action_":"insert"},
                                          {"userName":"bob","loggedInTime":"2024-03-05T07:00:00Z","_action_":"insert"}])");
    steadyState();
    acceptedCycle();
    ASSERT_EQ(posted(), "");

    // The server asks for everything again; bob logs out in the same cycle.
    invalidateFromTheBackend();
    staticData["loggedOnUser"] = rows(R"([{"userName":"ann","loggedInTime":"2024-03-05T06:00:00Z","_action_":"insert"}])");
    acceptedCycle();
    // The whole snapshot went out...
    const QStringList sent = namesOf(net->requests[net->last("/ws/agent/submit/data", "Static")].body());
    for (const char* name : {"portStatus", "diskDrive", "networkInterface", "memory", "loggedOnUser"})
        EXPECT_TRUE(sent.contains(QLatin1String(name))) << name;
    // ...with the logout as its only activity.
    EXPECT_EQ(posted(), "USER_LOGGED_OUT");

    // The boot data asked for again and the cycles after it: nothing new.
    advance(std::chrono::seconds(61));
    worker->runCycle();
    net->answer(net->last("/ws/agent/bootdata"), true, 200, serverBootData());
    acceptedCycle();
    acceptedCycle();
    EXPECT_EQ(posted(), "USER_LOGGED_OUT");
}

TEST_F(MonitoringChanges, AWatchedPortOpeningAndClosingRaiseOneActivityEach)
{
    const auto ports = [](const char* port80) {
        return rows(QByteArray(R"([{"portNo":"22","protocol":"TCP","service":"sshd","status":"Open","_action_":"insert"},)") +
                    port80 + "]");
    };
    staticData["portStatus"] = ports(R"({"portNo":"80","protocol":"tcp","service":"HTTP","status":"Closed","_action_":"insert"})");
    steadyState();
    acceptedCycle();
    ASSERT_EQ(posted(), "");

    // Something listens on 80: the port's row changes (an update, not an insert).
    staticData["portStatus"] = ports(R"({"portNo":"80","protocol":"TCP","service":"nginx","status":"Open","_action_":"insert"})");
    acceptedCycle();
    EXPECT_EQ(posted(), "PORT_OPENED");
    const QJsonObject opened = net->requests[net->last("/ws/agent/submit/activity")]
                                   .body().value("nodes").toArray().first().toObject()
                                   .value("activities").toArray().first().toObject();
    EXPECT_EQ(opened.value("message").toString(), "Port opened. PortNo: '80', Protocol: 'TCP', ServiceName: 'nginx'");
    acceptedCycle(); // still open: nothing
    EXPECT_EQ(posted(), "PORT_OPENED");

    staticData["portStatus"] = ports(R"({"portNo":"80","protocol":"tcp","service":"HTTP","status":"Closed","_action_":"insert"})");
    acceptedCycle();
    acceptedCycle();
    EXPECT_EQ(posted(), "PORT_OPENED,PORT_CLOSED");
}

TEST_F(MonitoringChanges, ARefusedOrLateSubmissionRaisesEachPortChangeOnce)
{
    const auto port80 = [](const char* status, const char* service) {
        return rows(QByteArray(R"([{"portNo":"80","protocol":"tcp","service":")") + service + R"(","status":")" +
                    status + R"(","_action_":"insert"}])");
    };
    staticData["portStatus"] = port80("Closed", "HTTP");
    steadyState();
    acceptedCycle();
    ASSERT_EQ(posted(), "");

    const struct {
        const char* what;
        int refusals;   // cycles whose submission is refused before one is accepted
        bool unanswered; // the first submission is answered only after later cycles ran
    } cases[] = {{"three refusals", 3, false}, {"one refusal", 1, false}, {"answered late", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = posted();
        const bool wasOpen = before.size() >= 11 && before.compare(before.size() - 11, 11, "PORT_OPENED") == 0;
        staticData["portStatus"] = wasOpen ? port80("Closed", "HTTP") : port80("Open", "nginx");
        const std::string expected = (before.empty() ? "" : before + ",") + (wasOpen ? "PORT_CLOSED" : "PORT_OPENED");
        for (int i = 0; i < c.refusals; ++i) {
            advance(std::chrono::seconds(61));
            worker->runCycle();
            net->answer(net->last("/ws/agent/submit/data", "Static"), true, i % 2 ? 503 : 400);
            net->answer(net->last("/ws/agent/submit/data", "Transient"), true, 200);
        }
        if (c.unanswered) {
            advance(std::chrono::seconds(61));
            worker->runCycle();
            const std::size_t late = net->last("/ws/agent/submit/data", "Static");
            net->answer(net->last("/ws/agent/submit/data", "Transient"), true, 200);
            for (int i = 0; i < 2; ++i) { // cycles while it is out: nothing new is submitted
                advance(std::chrono::seconds(61));
                worker->runCycle();
                net->answer(net->last("/ws/agent/submit/data", "Transient"), true, 200);
            }
            EXPECT_EQ(net->last("/ws/agent/submit/data", "Static"), late);
            net->answer(late, true, 200);
            EXPECT_EQ(posted(), expected);
        }
        acceptedCycle();
        acceptedCycle();
        EXPECT_EQ(posted(), expected);
    }
}

TEST_F(MonitoringChanges, AChangeOfFiftyPackagesReachesTheServerWithoutActivities)
{
    std::vector<SoftwareInventoryMonitor::Record> machine;
    const auto install = [&machine](int from, int to) {
        for (int i = from; i < to; ++i)
            machine.push_back({"pkg" + std::to_string(i), "1.0", "Debian", "20240115", "dpkg"});
    };
    install(0, 30);
    SoftwareInventoryMonitor::Callbacks callbacks;
    // The listing changes with the machine's packages, as dpkg's does.
    callbacks.readPackages = [&machine] { return QByteArray::number(static_cast<qulonglong>(machine.size())); };
    callbacks.parsePackages = [&machine](const QByteArray&) { return machine; };
    callbacks.readOsVersion = [] { return std::string("Debian GNU/Linux 12"); };
    worker->setSoftwareInventoryMonitor(
        std::make_shared<SoftwareInventoryMonitor>(Common::programDataDir(), callbacks));
    const auto inventoryRows = [this] {
        for (const QJsonValue& d : datasetsOf(net->requests[net->last("/ws/agent/submit/data", "Static")].body()))
            if (d.toObject().value("dataspecName") == QLatin1String("softwareInventory"))
                return d.toObject().value("datapoints").toArray().first().toObject().value("data").toArray();
        return QJsonArray();
    };

    steadyState(); // the first inventory: every package, without activities
    EXPECT_EQ(inventoryRows().size(), 30);
    acceptedCycle();
    EXPECT_TRUE(inventoryRows().isEmpty());

    install(30, 80); // an upgrade brings 50 packages
    acceptedCycle();
    const QJsonArray changed = inventoryRows();
    ASSERT_EQ(changed.size(), 50);
    for (const QJsonValue& row : changed)
        EXPECT_EQ(row.toObject().value("_action_").toString(), "insert");
    EXPECT_EQ(posted(), "");

    // Accepted: the next cycle has nothing left to send.
    acceptedCycle();
    EXPECT_TRUE(inventoryRows().isEmpty());
    EXPECT_EQ(posted(), "");
}

TEST_F(MonitoringChanges, AnActivityQueuedBeforeTheFirstCycleCarriesATime)
{
    const double made = double(clock->nowMs());
    worker->addQueuedActivity("REMOTE", "SESSION_STARTED", "Session started", "WARNING", {});
    steadyState();
    acceptedCycle();
    ASSERT_EQ(posted(), "SESSION_STARTED");
    const QJsonObject activity = net->requests[net->last("/ws/agent/submit/activity")]
                                     .body().value("nodes").toArray().first().toObject()
                                     .value("activities").toArray().first().toObject();
    EXPECT_EQ(activity.value("activityTime").toDouble(), made);
}

} // namespace
} // namespace Corvanta::Test

#include "agent-common/interfaces/i_internet_access.h"
#include "agentlib/core/activity_aggregator.h"

namespace Corvanta::Test {
namespace {

class RecordingPoster final : public Common::Interfaces::IInternetAccess {
public:
    bool DownloadFile(const std::string&, const std::string&, const std::string&) override { return false; }
    bool DownloadFile(const std::string&, const std::string&, const std::string&, Common::Interfaces::HttpResponse&,
                      bool) override
    {
        return false;
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    bool Post(const std::string& tag, const std::string& url, const std::string& body, std::string& response) override
    {
        posts.push_back({tag, url, body});
        response = "{}";
        return accept;
    }
    int GetLastHttpCode() override { return accept ? 200 : 503; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool&) override { return 0; }

    struct Post_ {
        std::string tag, url, body;
    };
    std::vector<Post_> posts;
    bool accept = true;
};

TEST(ActivityPayload, AggregatedActivitiesArePostedAndKeptWhenThePostFails)
{
    ScopedSettings settings;
    settings.settings().set(SettingsType::Agent, "NodeId", "42");
    auto poster = std::make_shared<RecordingPoster>();
    auto aggregator = std::make_shared<AgentLib::Core::ActivityAggregator>([] { return std::string("1"); });
    MonitoringWorker worker(nullptr, poster, aggregator, nullptr, 0);

    worker.sendActivityPayload();
    EXPECT_TRUE(poster->posts.empty()); // nothing aggregated: nothing sent

    auto activity = std::make_shared<AgentLib::Core::Activity>();
    activity->activityType = "PATCH_MANAGEMENT";
    activity->activityStatus = "PATCH_MANAGEMENT_INSTALL_FAILED";
    activity->message = "failed";
    aggregator->add(activity);
    poster->accept = false;
    worker.sendActivityPayload();
    ASSERT_EQ(poster->posts.size(), 1u);
    EXPECT_EQ(poster->posts[0].tag, "ACTIVITY");
    EXPECT_EQ(poster->posts[0].url, "/ws/agent/submit/activity");
    EXPECT_NE(poster->posts[0].body.find("PATCH_MANAGEMENT_INSTALL_FAILED"), std::string::npos);
    EXPECT_EQ(aggregator->size(), 1u);

    poster->accept = true;
    worker.sendActivityPayload();
    ASSERT_EQ(poster->posts.size(), 2u);
    EXPECT_EQ(aggregator->size(), 0u);
}

} // namespace
} // namespace Corvanta::Test
