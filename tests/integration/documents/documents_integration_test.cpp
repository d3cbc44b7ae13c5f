// The agent program against a development server that answers the
// documents the agent reads nested far deeper than JSON is read to: each
// document 100,000 levels deep (about 200 kB) is refused before anything
// copies, writes or walks it; the agent keeps answering ".ping", keeps the
// configuration in force and names the refusal; a restart while the server
// still serves every such document comes up. A boot-data answer nested 800
// levels deep (read, but many times larger once indented) leaves copies
// within four times its size. An answer larger than the reader takes, with
// its length announced or sent in chunks without one, is aborted before the
// agent holds it: its memory stays far below the answer's size, the request
// fails, and the next answer is taken. One server and one agent for the
// program.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <filesystem>
#include <iostream>
#include <string>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kMaintenance = "/ws/agent/config/maintenancemode";
const QString kPatchConfig = "/ws/agent/config/patchmanagement";
const QString kPatchJobs = "/ws/agent/job/patch_management";
const QString kServerInfo = "/ws/agent/server-info";
const QString kBootData = "/ws/agent/bootdata";

std::string nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

QString text(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The valid documents in force while a case serves its deep one.
QString maintenanceWindow()
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return text({{"type", "SCHEDULED"},
                 {"uid", "window-in-force"},
                 {"action", "SCHEDULED"},
                 {"creationTime", now - 60},
                 {"startTime", now - 60},
                 {"endTime", now + 36000},
                 {"disabledOptions", QJsonArray{"ALERTS"}}});
}
const QString kPatchConfigInForce =
    R"({"config":{"general":{"enabled":true},"controlPatchManagement":{"scanSchedule":{"type":"DAILY"}}}})";
const QString kNoPatchJobs = R"({"resultCode":"SUCCESS","jobs":[]})";

// The boot-data answer: rows the agent does not have (so the next data
// difference lists them as deleted, whole) that hold arrays 800 deep.
QByteArray deepBootData()
{
    const std::string deep = nested(800);
    std::string datasets;
    for (const char* name : {"processor", "networkInterface", "linuxDaemon"}) {
        const std::string key = std::string(name) == "networkInterface" ? "interfaceName" : "name";
        datasets += std::string(datasets.empty() ? "" : ",") + R"({"dataspecName":")" + name +
                    R"(","datapoints":[{"monTime":1700000000000,"action":"insert","data":[{")" + key +
                    R"(":"deep-boot-row","deep":)" + deep + "}]}]}";
    }
    return QByteArray::fromStdString(R"({"resultCode":"SUCCESS","node":{"nodeId":"1","datasets":[)" + datasets +
                                     "]}}");
}

// One agent for the program, started with the valid documents in force.
class Agent {
public:
    static Agent& get()
    {
        static Agent agent;
        return agent;
    }

    DevServer& server = DevServer::instance();
    TempDir root;
    QString clientUid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QProcess process;
    int startId = 0;

    void document(const QString& path, const QString& body)
    {
        server.control("POST", "/control/document",
                       QJsonObject{{"path", path}, {"body_text", body}, {"content_type", "application/json"}});
    }
    // An answer for a path the server answers itself (server information,
    // boot data), until the scripts are cleared.
    void scripted(const QString& path, const QByteArray& body)
    {
        server.script(QJsonObject{{"path", path},
                                  {"method", "GET"},
                                  {"status", 200},
                                  {"body_text", QString::fromUtf8(body)},
                                  {"content_type", "application/json"},
                                  {"times", -1}});
    }

    bool start()
    {
        startId = server.lastRequestId();
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root);
        env.remove("SCREENDUPLICATE");
        return Corvanta::Test::startAgent(process, root, env, /*appendConsole=*/true);
    }
    bool running() const { return process.state() == QProcess::Running; }
    int node() { return Corvanta::Test::nodeIdOf(server, clientUid); }

    // ".fetch" of `what`, repeated while the agent's procedures are not
    // registered yet.
    QJsonObject fetch(const QString& what)
    {
        QJsonObject answer;
        waitFor([&] {
            answer = Corvanta::Test::callAgent(server, node(), ".fetch", "backend", 20, QJsonArray{what});
            return answer.value("error").toObject().value("error").toString() != "wamp.error.no_such_procedure";
        }, 30000, 500);
        return answer;
    }
    bool pings()
    {
        const QJsonObject answer = Corvanta::Test::callAgent(server, node(), ".ping", "backend", 10);
        return running() && answer.value("result").isObject() && answer.value("error").toObject().isEmpty();
    }
    int gets(const QString& path, int since)
    {
        return static_cast<int>(Corvanta::Test::requestsUnder(server, path, since).size());
    }

    std::string data() const { return root.file("opt/CorvantaAgent/programdata"); }
    std::string maintenanceInForce() const { return Corvanta::Test::readFile(data() + "/storage/mm_config.json"); }
    std::string patchConfigInForce() const
    {
        return Corvanta::Test::readFile(data() + "/policy/ws.agent.config.patchmanagement.json");
    }
    std::string log() const { return Corvanta::Test::agentLog(root, SIZE_MAX); }
    int logged(const std::string& needle) const
    {
        const std::string all = log();
        int n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }
    std::string tail() const { return Corvanta::Test::agentLog(root); }

    // Started, registered, its maintenance window and OS patching
    // configuration taken (saved), its procedures registered, answering.
    bool ready()
    {
        // An agent that stopped answering (a worker thread that overran
        // its stack) is ended and started again, so that each case is
        // judged on its own.
        if (running() && !waitFor([&] { return pings(); }, 10000, 500))
            Corvanta::Test::killAgent(process);
        if (!running() && !start())
            return false;
        return waitFor([&] { return node() != 0; }, 30000) &&
               waitFor([&] {
                   return maintenanceInForce().find("window-in-force") != std::string::npos &&
                          !patchConfigInForce().empty();
               }, 60000) &&
               !fetch("PATCHMANAGEMENT_CONFIG").isEmpty() && pings();
    }

private:
    Agent()
    {
        server.control("POST", "/control/server",
                       QJsonObject{{"node_defaults",
                                    QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                {"featureFlags", QJsonArray{"FEATURE_WRK_MAINT", "FEATURE_WRK_OSP",
                                                                            "FEATURE_WRK_MON"}}}}});
        document(kMaintenance, maintenanceWindow());
        document(kPatchConfig, kPatchConfigInForce);
        document(kPatchJobs, kNoPatchJobs);
        scripted(kBootData, deepBootData());
        // Static submissions refused: every cycle compares with the boot
        // data again and writes its difference anew.
        server.script(QJsonObject{{"path", "/ws/agent/submit/data"},
                                  {"method", "POST"},
                                  {"status", 500},
                                  {"body_text", R"({"resultCode":"ERROR"})"},
                                  {"match_headers", QJsonObject{{"X-VR-DATA-CLASS", "Static"}}},
                                  {"times", -1}});
        Corvanta::Test::writeAgentSettings(root, server, clientUid, [](Settings& s) {
            s.set(SettingsType::Agent, "CustomMonitoringInterval", 5);
        });
        Corvanta::Test::writeStandIns(root, {"systemctl", "service", "crontab"});
    }
    ~Agent()
    {
        Corvanta::Test::stopAgent(process);
        server.control("DELETE", "/control/script");
        server.control("POST", "/control/server", QJsonObject{{"node_defaults", QJsonObject()}});
    }
};

// Copies of a boot-data answer nested 800 deep: indented they would be
// megabytes for a few kilobytes received (indentation grows with the square
// of the depth); each stays within four times the answer.
TEST(DocumentsIntegration, BootDataNestedDeepLeavesCopiesWithinFourTimesItsSize)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();
    const qint64 answer = deepBootData().size();
    const std::string bootCopy = agent.data() + "/jsoninput/ws.agent.bootdata.json";
    const std::string diffCopy = agent.data() + "/jsonoutput/ws.agent.submit.data_diff.json";
    // The difference lists the boot data's rows as deleted, whole.
    ASSERT_TRUE(waitFor([&] {
        return Corvanta::Test::readFile(bootCopy).find("deep-boot-row") != std::string::npos &&
               Corvanta::Test::readFile(diffCopy).find("deep-boot-row") != std::string::npos;
    }, 60000)) << agent.tail();
    for (const std::string& copy : {bootCopy, diffCopy}) {
        SCOPED_TRACE(copy);
        const std::string content = Corvanta::Test::readFile(copy);
        // Within four times the compact text of what it holds (the boot
        // data: the answer; the difference: the agent's whole collection
        // besides the rows it lists as deleted).
        const QJsonDocument held = QJsonDocument::fromJson(QByteArray::fromStdString(content));
        ASSERT_FALSE(held.isNull());
        const qint64 compact = held.toJson(QJsonDocument::Compact).size();
        EXPECT_LE(static_cast<qint64>(content.size()), 4 * compact) << "a copy of " << content.size()
                                                                    << " bytes for a compact text of " << compact;
        // Still the whole of what was received (800 levels of a row).
        EXPECT_NE(content.find(nested(800)), std::string::npos);
    }
    EXPECT_LE(static_cast<qint64>(Corvanta::Test::readFile(bootCopy).size()), 4 * answer);
    EXPECT_TRUE(agent.pings());
    agent.server.control("DELETE", "/control/script");
}

// Each document the agent reads, 100,000 levels deep somewhere in it: the
// agent refuses it before any copy, writer or visitor sees it, keeps the
// configuration in force, names the refusal and keeps answering; then a
// restart while the server serves all of them at once comes up.
TEST(DocumentsIntegration, DocumentsNestedFarTooDeepAreRefusedAndTheAgentKeepsAnswering)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();
    const std::string deep = nested(100000);
    const std::string job = std::string(R"({"jobUid":"3f1e8d52-0000-4000-8000-00000000d001","jobType":"PATCH_MANAGEMENT",)") +
                            R"("sourceUid":"9b55c184-cb84-4133-9df1-53150deee3fd","jobStatus":"NEW",)";
    const struct {
        const char* name;
        QString path;
        std::string body;
        QString fetch; // ".fetch" of this; empty: ".change_server"
        QString valid; // what the path serves after the case ("" : nothing)
        const char* refusal;
    } cases[] = {
        {"maintenance configuration", kMaintenance,
         R"({"type":"SCHEDULED","uid":"deep","action":"SCHEDULED","disabledOptions":)" + deep + "}",
         "MAINTENANCEMODE_CONFIG", maintenanceWindow(), "[MMC] maintenance configuration refused"},
        {"OS patching configuration", kPatchConfig, R"({"config":{"general":{"enabled":false},"x":)" + deep + "}}",
         "PATCHMANAGEMENT_CONFIG", kPatchConfigInForce, "OS patching config refused"},
        {"its pre- and post-update scripts", kPatchConfig,
         R"({"config":{"general":{"enabled":true},"controlPatchManagement":{"prePostPatchActionScript":)"
         R"({"preUpdateActionSet":{"enabled":true,"scripts":[{"scriptName":"s","x":)" + deep + "}]}}}}}",
         "PATCHMANAGEMENT_CONFIG", kPatchConfigInForce, "OS patching config refused"},
        {"its schedules", kPatchConfig,
         R"({"config":{"general":{"enabled":true},"controlPatchManagement":{"scanSchedule":)" + deep + "}}}",
         "PATCHMANAGEMENT_CONFIG", kPatchConfigInForce, "OS patching config refused"},
        {"OS patch job content", kPatchJobs,
         R"({"resultCode":"SUCCESS","jobs":[)" + job + R"("content":)" + deep + "}]}", "PATCH_MANAGEMENT_JOB",
         kNoPatchJobs, "OS patch job list refused"},
        {"OS patch job entry", kPatchJobs, R"({"resultCode":"SUCCESS","jobs":[)" + deep + "]}", "PATCH_MANAGEMENT_JOB",
         kNoPatchJobs, "OS patch job list refused"},
        {"OS patch job list result code", kPatchJobs, R"({"jobs":[],"resultCode":)" + deep + "}",
         "PATCH_MANAGEMENT_JOB", kNoPatchJobs, "OS patch job list refused"},
        {"server information after a change of server", kServerInfo,
         R"({"connect":{"realm":"r","url":)" + deep + "}}", QString(), QString(), "server information refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case after one that ended the agent starts it again.
        ASSERT_TRUE(agent.ready()) << agent.tail();
        const std::string maintenance = agent.maintenanceInForce();
        const std::string patchConfig = agent.patchConfigInForce();
        const int refusals = agent.logged(c.refusal);
        const int since = agent.server.lastRequestId();
        if (c.fetch.isEmpty()) {
            agent.scripted(c.path, QByteArray::fromStdString(c.body));
            Corvanta::Test::callAgent(agent.server, agent.node(), ".change_server", "backend", 10, {},
                                      QJsonObject{{"forced", "yes"}});
        } else {
            agent.document(c.path, QString::fromStdString(c.body));
            agent.fetch(c.fetch);
        }
        EXPECT_TRUE(waitFor([&] { return agent.gets(c.path, since) >= 1; }, 30000)) << agent.tail();
        EXPECT_TRUE(waitFor([&] { return agent.logged(c.refusal) > refusals || !agent.running(); }, 15000, 500))
            << agent.tail();
        EXPECT_TRUE(agent.pings()) << "exit " << agent.process.exitCode() << "\n" << agent.tail();
        EXPECT_EQ(agent.logged(c.refusal), refusals + 1) << agent.tail();
        EXPECT_EQ(agent.maintenanceInForce(), maintenance);
        EXPECT_EQ(agent.patchConfigInForce(), patchConfig);
        if (c.valid.isEmpty())
            agent.server.control("DELETE", "/control/script");
        else
            agent.document(c.path, c.valid);
    }

    // Every document at once, over a restart: the workers read them at
    // their start and the agent comes up, with the configuration in force.
    ASSERT_TRUE(agent.ready()) << agent.tail();
    const std::string maintenance = agent.maintenanceInForce();
    const std::string patchConfig = agent.patchConfigInForce();
    const int maintenanceRefusals = agent.logged("[MMC] maintenance configuration refused");
    const int patchRefusals = agent.logged("OS patching config refused");
    for (const auto& c : cases)
        if (!c.fetch.isEmpty())
            agent.document(c.path, QString::fromStdString(c.body));
    Corvanta::Test::stopAgent(agent.process);
    ASSERT_TRUE(agent.start());
    const int since = agent.startId;
    ASSERT_TRUE(waitFor([&] {
        return agent.gets(kMaintenance, since) >= 1 && agent.gets(kPatchConfig, since) >= 1 &&
               agent.logged("[MMC] maintenance configuration refused") > maintenanceRefusals &&
               agent.logged("OS patching config refused") > patchRefusals;
    }, 60000, 500)) << agent.tail();
    agent.fetch("PATCH_MANAGEMENT_JOB");
    EXPECT_TRUE(waitFor([&] { return agent.pings(); }, 30000)) << agent.tail();
    EXPECT_EQ(agent.maintenanceInForce(), maintenance);
    EXPECT_EQ(agent.patchConfigInForce(), patchConfig);
    EXPECT_TRUE(agent.running());
}

// An answer far larger than the JSON reader takes (64 MiB), announced in
// Content-Length or sent in chunks without a length: the HTTP worker ends
// the transfer (refused before reading when announced, counted as it
// arrives when not), no part of the body is held, the agent's peak memory
// stays far below the answer's size, it keeps answering, and the worker
// takes the refusal as the same document again: the window in force stays,
// one warning says so, no failure is logged and no heartbeat asks again; the
// next push's answer of that path is taken.
TEST(DocumentsIntegration, AnAnswerLargerThanTheReaderTakesIsAbortedBeforeTheAgentHoldsIt)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    constexpr qint64 kFlood = 512LL * 1024 * 1024;
    // The maintenance configuration's own bound (1 MiB), below the reader's.
    const char* const aborted = "is larger than 1048576 bytes";
    const char* const failed = "[MMC] [GetServerConfig] ERROR LAMBDA";
    const char* const refused =
        "The maintenance configuration answer is larger than the 1048576 bytes it may take: the maintenance "
        "windows in force stay until the next push";
    const char* const taken = "[MMC] [GetServerConfig] OK! LAMBDA";
    const struct {
        const char* name;
        bool chunked;
        const char* how; // how the log line names the refusal
    } cases[] = {
        {"length announced", false, "bytes announced"},
        {"chunked without a length", true, "bytes received"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(agent.ready()) << agent.tail();
        // The window in force stays (its "synchronized" mark may change).
        const auto windowInForce = [&] {
            const std::string held = agent.maintenanceInForce();
            return held.find("window-in-force") != std::string::npos && held.find("flooded") == std::string::npos;
        };
        ASSERT_TRUE(windowInForce());
        const qint64 pid = agent.process.processId();
        const long peakBefore = Corvanta::Test::peakResidentKib(pid);
        ASSERT_GT(peakBefore, 0);
        const int abortedBefore = agent.logged(aborted);
        const int failedBefore = agent.logged(failed);
        const int refusedBefore = agent.logged(refused);
        const int takenBefore = agent.logged(taken);
        const int since = agent.server.lastRequestId();
        // A valid window followed by blanks: a whole JSON document.
        // (the agent adds its update time to the path)
        agent.server.script(QJsonObject{{"path", kMaintenance},
                                        {"prefix", true},
                                        {"method", "GET"},
                                        {"status", 200},
                                        {"body_text", maintenanceWindow().replace("window-in-force", "flooded")},
                                        {"content_type", "application/json"},
                                        {"flood", kFlood},
                                        {"chunked", c.chunked}});
        agent.fetch("MAINTENANCEMODE_CONFIG");
        ASSERT_TRUE(waitFor([&] {
            return agent.logged(refused) > refusedBefore || agent.logged(failed) > failedBefore ||
                   agent.logged(taken) > takenBefore || !agent.running();
        }, 120000, 200)) << agent.tail();
        const long peakGrowthMb = (Corvanta::Test::peakResidentKib(pid) - peakBefore) / 1024;
        const auto flooded = Corvanta::Test::requestsUnder(agent.server, kMaintenance, since);
        ASSERT_FALSE(flooded.empty());
        std::cout << c.name << ": peak +" << peakGrowthMb << " MB, "
                  << flooded.front().value("flooded").toDouble() << " bytes sent" << std::endl;
        EXPECT_LT(peakGrowthMb * 1024, Corvanta::Test::residentGrowthBoundKib(160 * 1024));
        // The transfer ended early: far from the whole answer was sent.
        EXPECT_LT(flooded.front().value("flooded").toDouble(), kFlood / 2.0) << agent.tail();
        EXPECT_EQ(agent.logged(aborted), abortedBefore + 1) << agent.tail();
        EXPECT_NE(agent.log().find(c.how), std::string::npos);
        EXPECT_EQ(agent.logged(refused), refusedBefore + 1) << agent.tail();
        EXPECT_EQ(agent.logged(failed), failedBefore) << agent.tail();
        EXPECT_EQ(agent.logged(taken), takenBefore);
        EXPECT_TRUE(windowInForce());
        EXPECT_TRUE(agent.pings()) << agent.tail();
        // Asked for once, by the push (a failure would be asked again at
        // the next heartbeat).
        EXPECT_EQ(agent.gets(kMaintenance, since), 1) << agent.tail();
        // The next answer of that path (the window in force) is taken.
        agent.fetch("MAINTENANCEMODE_CONFIG");
        EXPECT_TRUE(waitFor([&] { return agent.logged(taken) > takenBefore; }, 60000, 200)) << agent.tail();
        EXPECT_TRUE(windowInForce());
    }
}

} // namespace
