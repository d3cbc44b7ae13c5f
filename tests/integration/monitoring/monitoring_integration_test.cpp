// The agent program's monitoring worker end to end against the development
// server, in a temporary installation root, with a two-second cycle: boot
// data, static and transient submissions, invalidation, activities from a
// `who` stand-in, the logged-on user count, the software inventory, and a
// watched port's activity raised once while the server refuses the static
// submissions or answers them late.

#include "agent_under_test.h"
#include "devserver.h"
#include "process_events.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QUuid>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <csignal>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include <utime.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

QJsonArray datasetsOf(const QJsonObject& document)
{
    return document.value("nodes").toArray().first().toObject().value("datasets").toArray();
}

QJsonObject datasetOf(const QJsonObject& document, const QString& name)
{
    for (const QJsonValue& d : datasetsOf(document))
        if (d.toObject().value("dataspecName").toString() == name)
            return d.toObject();
    return {};
}

QJsonValue firstData(const QJsonObject& dataset)
{
    return dataset.value("datapoints").toArray().first().toObject().value("data");
}

class MonitoringIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "CustomMonitoringInterval", 2);
        });
        setNodeDefaults(QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_MON"}}});
        startId_ = server_.lastRequestId();
        root_.write("who.txt", "");
        root_.write("hide.txt", "");
        root_.write("lsof.txt", "");
    }

    void TearDown() override
    {
        server_.control("DELETE", "/control/script");
        setNodeDefaults(QJsonObject());
        Corvanta::Test::stopAgent(agent_, 15000);
    }

    void setNodeDefaults(const QJsonObject& defaults)
    {
        server_.control("POST", "/control/server", QJsonObject{{"node_defaults", defaults}});
    }

    // commandSource: the collectors ask the tools (the stand-ins answer);
    // otherwise they read the kernel's files as the agent does by default.
    void startAgent(bool commandSource = true)
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        // Listening sockets as the test says (nothing open: lsof's exit 1).
        root_.write("bin/lsof", "#!/bin/sh\nif [ -s \"$CORVANTA_ROOT/lsof.txt\" ]; then\n"
                                "  cat \"$CORVANTA_ROOT/lsof.txt\"\nelse\n  exit 1\nfi\n",
                    0755);
        // Logged-on users and installed packages as the test says.
        root_.write("bin/who", "#!/bin/sh\ncat \"$CORVANTA_ROOT/who.txt\"\n", 0755);
        root_.write("bin/dpkg-query",
                    "#!/bin/sh\nif [ -s \"$CORVANTA_ROOT/hide.txt\" ]; then\n"
                    "  /usr/bin/dpkg-query \"$@\" | grep -v -F -f \"$CORVANTA_ROOT/hide.txt\"\n"
                    "else\n  exec /usr/bin/dpkg-query \"$@\"\nfi\n",
                    0755);
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("VR_DEBUG");
        env.remove("FORCE_ACTIVITY");
        // The stand-in who and dpkg-query answer only through the tools.
        if (commandSource)
            env.insert("CORVANTA_COLLECT_SOURCE", "commands");
        else
            env.remove("CORVANTA_COLLECT_SOURCE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }

    int nodeId() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }

    // This node's recorded requests of a path (and data class).
    std::vector<QJsonObject> requests(const QString& path, const QString& dataClass = QString(), int since = -1)
    {
        std::vector<QJsonObject> out;
        const int node = nodeId();
        for (const QJsonValue& v : server_.requests(path, since < 0 ? startId_ : since)) {
            const QJsonObject r = v.toObject();
            if (r.value("nodeId").toInt() != node)
                continue;
            if (!dataClass.isEmpty() && r.value("headers").toObject().value("X-VR-DATA-CLASS").toString() != dataClass)
                continue;
            out.push_back(r);
        }
        return out;
    }
    std::vector<QJsonObject> statics(int since = -1) { return requests("/ws/agent/submit/data", "Static", since); }

    QJsonObject call(const QString& procedure, const QString& role)
    {
        return Corvanta::Test::callAgent(server_, nodeId(), procedure, role, 10);
    }
    static QJsonArray resultArgs(const QJsonObject& answer)
    {
        return answer.value("result").toObject().value("args").toArray();
    }

    // Every activity the server received for this node, in order.
    QJsonArray activities()
    {
        QJsonArray out;
        const QJsonObject node = server_.control("GET", "/control/node?id=" + QString::number(nodeId())).toObject();
        for (const QJsonValue& document : node.value("activities").toArray())
            for (const QJsonValue& n : document.toObject().value("nodes").toArray())
                for (const QJsonValue& a : n.toObject().value("activities").toArray())
                    out.append(a);
        return out;
    }
    int countActivities(const QString& status, const QString& key = QString())
    {
        int n = 0;
        for (const QJsonValue& a : activities()) {
            const QJsonObject o = a.toObject();
            if (o.value("activityStatus").toString() != status)
                continue;
            if (!key.isEmpty() && o.value("data").toObject().value("message").toObject().value("code").toString() != key)
                continue;
            ++n;
        }
        return n;
    }

    std::string log() const { return Corvanta::Test::agentLog(root_); }
    // The bytes of the agent's log files.
    std::uintmax_t logBytes() const
    {
        std::uintmax_t total = 0;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator(root_.file("opt/CorvantaAgent/programdata/logs"), ec))
            total += Corvanta::Test::sizeOfListed(e);
        return total;
    }

    std::string dataFile(const char* relative) const
    {
        return root_.file(std::string("opt/CorvantaAgent/programdata/") + relative);
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(MonitoringIntegration, BootDataSubmissionsAndInvalidation)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return statics().size() >= 3; }, 90000)) << log();
    ASSERT_EQ(requests("/ws/agent/bootdata").size(), 1u);

    // The first submission carries the whole snapshot; its "os" row is the
    // machine's and the one the server now holds.
    const QJsonObject first = statics().front().value("json").toObject();
    const QJsonObject os = firstData(datasetOf(first, "os")).toObject();
    ASSERT_FALSE(os.isEmpty()) << QJsonDocument(first).toJson().left(2000).toStdString();
    QSettings release("/etc/os-release", QSettings::IniFormat);
    EXPECT_EQ(os.value("name").toString(), release.value("PRETTY_NAME").toString());
    const QJsonObject held = server_.control("GET", "/control/node?id=" + QString::number(nodeId())).toObject();
    const QJsonArray heldOs = held.value("data").toObject().value("Static").toObject().value("os").toArray();
    ASSERT_FALSE(heldOs.isEmpty());
    EXPECT_EQ(heldOs.first().toObject().value("data").toObject(), os);

    // Later cycles leave unchanged data sets out and send the performance
    // snapshot each time.
    const std::vector<QJsonObject> all = statics();
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_TRUE(datasetOf(all[i].value("json").toObject(), "os").isEmpty()) << i;
    // Each cycle's performance snapshot follows its static submission.
    EXPECT_TRUE(waitFor([&] { return requests("/ws/agent/submit/data", "Transient").size() >= all.size(); }, 20000))
        << log();
    EXPECT_EQ(requests("/ws/agent/submit/data", "Transient").front().value("headers").toObject()
                  .value("Content-Type").toString(), "application/json");

    // Only the backend may invalidate.
    EXPECT_EQ(resultArgs(call(".invalidate_dataspec", "agent")), QJsonArray{"ERROR"});
    const int before = server_.lastRequestId();
    const QJsonObject answer = call(".invalidate_dataspec", "backend");
    EXPECT_EQ(resultArgs(answer), QJsonArray{"OK"}) << QJsonDocument(answer).toJson().toStdString();
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QJsonObject& r : statics(before))
                if (!datasetOf(r.value("json").toObject(), "os").isEmpty())
                    return true;
            return false;
        },
        30000))
        << log();
    EXPECT_TRUE(waitFor([&] { return !requests("/ws/agent/bootdata", QString(), before).empty(); }, 30000)) << log();
}

// A performance submission the server answers with 204 is not taken as
// accepted: the stored performance base stays as the last 200 left it.
TEST_F(MonitoringIntegration, ATransientSubmissionAnsweredWith204LeavesThePerformanceBase)
{
    startAgent();
    const QString stored = QString::fromStdString(dataFile("jsonoutput/bootdata_perf.json"));
    const auto storedText = [&] {
        QFile file(stored);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    ASSERT_TRUE(waitFor([&] { return !storedText().isEmpty(); }, 90000)) << log();

    const int before = server_.lastRequestId();
    server_.script(QJsonObject{{"path", "/ws/agent/submit/data"},
                               {"status", 204},
                               {"times", -1},
                               {"match_headers", QJsonObject{{"X-VR-DATA-CLASS", "Transient"}}}});
    const auto answered204 = [&] {
        int n = 0;
        for (const QJsonObject& r : requests("/ws/agent/submit/data", "Transient", before))
            n += r.value("scripted").toBool() ? 1 : 0;
        return n;
    };
    // One submission at a time: once a 204 was asked for, the answer to the
    // one before it has been handled.
    ASSERT_TRUE(waitFor([&] { return answered204() >= 1; }, 30000)) << log();
    const QByteArray base = storedText();
    ASSERT_FALSE(base.isEmpty());
    // Three more cycles, each with its own snapshot answered 204.
    ASSERT_TRUE(waitFor([&] { return answered204() >= 4; }, 30000)) << log();
    EXPECT_EQ(storedText(), base) << "a 204 advanced the performance base";
    server_.control("DELETE", "/control/script");

    // A 200 advances it again.
    ASSERT_TRUE(waitFor([&] { return storedText() != base; }, 30000)) << log();
}

// The monitoring worker's watch carries the worker's key: its start line
// and its thread (an expiry's distress code is made from the same name).
TEST_F(MonitoringIntegration, TheWatchIsNamedByTheWorkersKey)
{
    startAgent();
    const std::string pid = std::to_string(agent_.processId());
    const auto wholeLog = [this] { return Corvanta::Test::agentLog(root_, std::string::npos); };
    const auto threadNames = [&pid] {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
            std::string name = Corvanta::Test::readFile(task.path().string() + "/comm");
            while (!name.empty() && name.back() == '\n')
                name.pop_back();
            names.insert(name);
        }
        return names;
    };
    const struct {
        const char* what;
        std::function<bool()> seen;
    } cases[] = {
        {"start line", [&] { return wholeLog().find("WORKER_MON's watch has begun.") != std::string::npos; }},
        // "watchdog_WORKER_MON" as far as the kernel keeps a thread's name (15 bytes).
        {"thread name", [&] { return threadNames().count("watchdog_WORKER") == 1; }},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(waitFor(c.seen, 60000)) << c.what << "\n" << log();
    EXPECT_EQ(wholeLog().find("MONWRK's watch"), std::string::npos);
}

TEST_F(MonitoringIntegration, APendingNodeAsksForItsBootDataOnce)
{
    setNodeDefaults(QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_MON"}},
                                {"approvalStatus", "PENDING"},
                                {"enforceApproval", true}});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !requests("/ws/agent/bootdata").empty(); }, 60000)) << log();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_EQ(requests("/ws/agent/bootdata").size(), 1u) << log();
    EXPECT_TRUE(statics().empty());
}

TEST_F(MonitoringIntegration, LoginsBecomeOneActivityEachAndTheIdleTimeCount)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return statics().size() >= 2; }, 90000)) << log();
    EXPECT_EQ(call(".get_idle_time", "backend").value("result").toObject().value("kwargs").toObject()
                  .value("loggedOnUserCount").toString(), "0");
    EXPECT_EQ(resultArgs(call(".get_idle_time", "agent")), QJsonArray{"ERROR"});

    root_.write("who.txt", "ann      pts/0        2024-03-05 06:00 (10.0.0.1)\n");
    ASSERT_TRUE(waitFor([&] { return countActivities("USER_LOGGED_IN", "agent_act_user_log_in") >= 1; }, 30000))
        << log();
    const std::string conf = Corvanta::Test::readFile(root_.file("opt/CorvantaAgent/programfiles/config/agent.conf"));
    EXPECT_NE(conf.find("LaunchLoginScript=1"), std::string::npos) << conf;

    root_.write("who.txt", "ann      pts/0        2024-03-05 06:00 (10.0.0.1)\n"
                           "bob      pts/1        2024-03-05 07:00 (10.0.0.2)\n");
    ASSERT_TRUE(waitFor([&] { return countActivities("USER_LOGGED_IN") >= 2; }, 30000)) << log();
    EXPECT_TRUE(waitFor(
        [&] {
            return call(".get_idle_time", "backend").value("result").toObject().value("kwargs").toObject()
                       .value("loggedOnUserCount").toString() == "2";
        },
        15000));
    // Further cycles raise no second activity for the same logins.
    const std::size_t cycles = statics().size();
    ASSERT_TRUE(waitFor([&] { return statics().size() >= cycles + 3; }, 30000));
    EXPECT_EQ(countActivities("USER_LOGGED_IN"), 2);
}

TEST_F(MonitoringIntegration, SoftwareInventoryAndARemovedPackage)
{
    startAgent();
    QProcess list;
    list.start("/usr/bin/dpkg-query", {"--show", "--showformat", "${db:Status-Abbrev}\n"});
    ASSERT_TRUE(list.waitForFinished(30000));
    const int installed = QString::fromUtf8(list.readAllStandardOutput()).count("ii ");
    ASSERT_GT(installed, 0);

    QJsonArray rows;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QJsonObject& r : statics()) {
                const QJsonObject inventory = datasetOf(r.value("json").toObject(), "softwareInventory");
                if (!inventory.isEmpty()) {
                    rows = firstData(inventory).toArray();
                    return true;
                }
            }
            return false;
        },
        90000))
        << log();
    EXPECT_EQ(rows.size(), installed);
    for (const QJsonValue& r : rows)
        ASSERT_EQ(r.toObject().value("_action_").toString(), "insert");
    ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(dataFile("jsonoutput/softwareInventory.json"))); },
                        30000));

    // Hide one installed package from the listing.
    const QString hidden = rows.first().toObject().value("name").toString();
    root_.write("hide.txt", "\t" + hidden.toStdString() + "\t\n");
    const int before = server_.lastRequestId();
    QJsonArray deleted;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QJsonObject& r : statics(before)) {
                const QJsonObject inventory = datasetOf(r.value("json").toObject(), "softwareInventory");
                if (!inventory.isEmpty()) {
                    deleted = firstData(inventory).toArray();
                    return true;
                }
            }
            return false;
        },
        120000))
        << log();
    ASSERT_EQ(deleted.size(), 1);
    EXPECT_EQ(deleted.first().toObject().value("name").toString(), hidden);
    EXPECT_EQ(deleted.first().toObject().value("_action_").toString(), "delete");
    EXPECT_TRUE(waitFor([&] { return countActivities("SOFTWARE_REMOVED") == 1; }, 30000)) << log();
}

// The data folder's trim at the start counts the dated copies alone: 40
// alert batch copies (past the 30 the folder keeps) beside an inventory state
// four days old (past the three-day age) leave the state in place, so the
// restarted agent tells the server of no package again.
TEST_F(MonitoringIntegration, TheInventoryStateOutlivesTheTrimOfTheCopiesBesideIt)
{
    startAgent();
    const std::string state = dataFile("jsonoutput/softwareInventory.json");
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QJsonObject& r : statics())
                if (!datasetOf(r.value("json").toObject(), "softwareInventory").isEmpty())
                    return true;
            return false;
        },
        90000))
        << log();
    // The state is written once the server accepted the inventory.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(state)); }, 30000)) << log();
    Corvanta::Test::stopAgent(agent_, 15000);

    const time_t now = ::time(nullptr);
    for (int i = 0; i < 40; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "jsonoutput/ws.agent.condition.jobs.submit_%02d012024_10.00.%02d.json", 1 + i / 60,
                      i % 60);
        const std::string copy = dataFile(name);
        Corvanta::Test::writeFile(copy, "{\"nodes\":[]}\n");
        const struct utimbuf fresh{now - 60 + i, now - 60 + i};
        ASSERT_EQ(::utime(copy.c_str(), &fresh), 0);
    }
    const struct utimbuf old{now - 4 * 86400, now - 4 * 86400};
    ASSERT_EQ(::utime(state.c_str(), &old), 0);

    const int before = server_.lastRequestId();
    startAgent();
    // The first static submissions of the new run: the inventory is the one
    // the server holds, so none of them lists a package.
    std::vector<QJsonObject> after;
    ASSERT_TRUE(waitFor(
        [&] {
            after = statics(before);
            return after.size() >= 3;
        },
        90000))
        << log();
    for (const QJsonObject& r : after) {
        const QJsonObject inventory = datasetOf(r.value("json").toObject(), "softwareInventory");
        EXPECT_TRUE(firstData(inventory).toArray().isEmpty())
            << firstData(inventory).toArray().size() << " inventory rows sent again";
    }
    EXPECT_TRUE(QFile::exists(QString::fromStdString(state))) << "the trim removed the inventory state";
    // The copies were trimmed all the same.
    std::size_t copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(dataFile("jsonoutput")))
        copies += e.path().filename().string().rfind("ws.agent.condition.jobs.submit_", 0) == 0 ? 1 : 0;
    EXPECT_LE(copies, 30u);
}

// A static submission whose snapshot lists port 80 as listening.
bool listsPort80Open(const QJsonObject& request)
{
    for (const QJsonValue& row : firstData(datasetOf(request.value("json").toObject(), "portStatus")).toArray())
        if (row.toObject().value("portNo").toString() == "80" && row.toObject().value("status").toString() == "Open")
            return true;
    return false;
}

constexpr const char* kNginxListens = "nginx 4242 root 6u IPv4 31337 0t0 TCP *:80 (LISTEN)\n";

TEST_F(MonitoringIntegration, APortOpenedWhileTheServerRefusesIsOneActivity)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return statics().size() >= 2; }, 90000)) << log();
    ASSERT_EQ(countActivities("PORT_OPENED"), 0);

    // Static submissions refused until three that carry the opened port were.
    const int before = server_.lastRequestId();
    server_.script(QJsonObject{{"path", "/ws/agent/submit/data"},
                               {"status", 500},
                               {"times", -1},
                               {"match_headers", QJsonObject{{"X-VR-DATA-CLASS", "Static"}}}});
    root_.write("lsof.txt", kNginxListens);
    const auto refusedWithThePort = [&] {
        int n = 0;
        for (const QJsonObject& r : statics(before))
            n += r.value("scripted").toBool() && listsPort80Open(r) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return refusedWithThePort() >= 3; }, 60000)) << log();
    server_.control("DELETE", "/control/script");

    ASSERT_TRUE(waitFor([&] { return countActivities("PORT_OPENED") >= 1; }, 30000)) << log();
    const std::size_t cycles = statics().size();
    ASSERT_TRUE(waitFor([&] { return statics().size() >= cycles + 3; }, 30000)) << log();
    EXPECT_EQ(countActivities("PORT_OPENED"), 1) << log();
    EXPECT_EQ(countActivities("PORT_CLOSED"), 0);
}

TEST_F(MonitoringIntegration, APortClosedWhileTheServerAnswersLateIsOneActivity)
{
    root_.write("lsof.txt", kNginxListens);
    startAgent();
    ASSERT_TRUE(waitFor([&] { return statics().size() >= 2; }, 90000)) << log();

    // Static submissions answered (and accepted) only after several cycles
    // of two seconds, until one that no longer lists the port went out.
    const int before = server_.lastRequestId();
    server_.script(QJsonObject{{"path", "/ws/agent/submit/data"},
                               {"delay", 7},
                               {"times", -1},
                               {"match_headers", QJsonObject{{"X-VR-DATA-CLASS", "Static"}}}});
    root_.write("lsof.txt", "");
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QJsonObject& r : statics(before))
                if (r.value("scripted").toBool() && !datasetOf(r.value("json").toObject(), "portStatus").isEmpty() &&
                    !listsPort80Open(r))
                    return true;
            return false;
        },
        60000))
        << log();
    server_.control("DELETE", "/control/script");

    ASSERT_TRUE(waitFor([&] { return countActivities("PORT_CLOSED") >= 1; }, 30000)) << log();
    const std::size_t cycles = statics().size();
    ASSERT_TRUE(waitFor([&] { return statics().size() >= cycles + 3; }, 40000)) << log();
    EXPECT_EQ(countActivities("PORT_CLOSED"), 1) << log();
    EXPECT_EQ(countActivities("PORT_OPENED"), 0);
}

TEST_F(MonitoringIntegration, FiveCyclesOfTheDefaultSourceAreCheapQuietAndTimed)
{
    // Counted from outside: every process the agent and its descendants start.
    Corvanta::Tools::ProcessEvents events;
    if (!events.available())
        GTEST_SKIP() << "the kernel's process events need root";
    startAgent(false);
    events.watch(static_cast<pid_t>(agent_.processId()));
    // Past the first, full submission: the cycles as they run from then on.
    ASSERT_TRUE(waitFor([&] { return statics().size() >= 2; }, 90000)) << log();
    const std::size_t first = statics().size();
    events.reset();
    const std::uintmax_t logBefore = logBytes();
    constexpr int Cycles = 5;
    ASSERT_TRUE(waitFor([&] { return statics().size() >= first + Cycles; }, 60000)) << log();
    const long started = events.started();
    const std::uintmax_t logGrowth = logBytes() - logBefore;
    ASSERT_FALSE(events.lost()) << "the kernel dropped process events";
    std::cout << "over " << Cycles << " cycles: " << started << " processes started, " << logGrowth
              << " log bytes" << std::endl;
    EXPECT_LE(started, 3 * Cycles) << log();
    EXPECT_LT(logGrowth, std::uintmax_t(20 * 1024) * Cycles) << Corvanta::Test::agentLog(root_, 30000);
    EXPECT_TRUE(agent_.state() == QProcess::Running);

    // Every activity the agent sent since its start carries its time (the
    // first after a start was once sent without one).
    const QJsonArray all = activities();
    std::cout << all.size() << " activities" << std::endl;
    for (const QJsonValue& a : all) {
        const QJsonValue time = a.toObject().value("activityTime");
        EXPECT_FALSE(time.isNull() || time.isUndefined()) << QJsonDocument(a.toObject()).toJson().toStdString();
    }
}

} // namespace
