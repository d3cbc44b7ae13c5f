// The real agent program against a development server that answers a
// maintenance configuration and a job list of 60 MiB of small values (made
// by the server; a real one is some kB): the agent's peak memory rises far
// less than such a document would cost it parsed, what it writes of them
// stays far below their size, the refusal is named once however often the
// server answers so, and the agent keeps answering. A stop while the job
// list arrives ends the agent in time, and the next start leaves no
// temporary file of an unfinished write behind. One server and one agent
// for the program.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
const QString kMaintenance = "/ws/agent/config/maintenancemode";
const QString kJobs = "/ws/agent/job/actionset";

QString text(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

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

// A document of about `bytes` made by the server: `head`, then the small
// values `item` ("{n}" in it numbered from 0) separated by commas up to
// the size, then `tail`.
QJsonObject filled(const QString& head, const QString& item, const QString& tail, qint64 bytes)
{
    const qint64 itemBytes = item.contains("{n}") ? item.size() - 3 + 7 : item.size();
    const qint64 count = (bytes - head.size() - tail.size()) / (itemBytes + 1);
    return QJsonObject{{"head", head}, {"item", item}, {"separator", ","}, {"count", count}, {"tail", tail}};
}

// Whether the name is one the agent's one writer gives its unfinished
// files ("." <name> ".~" and six characters).
bool writerTemporary(const std::string& name)
{
    return name.size() > 10 && name[0] == '.' && name.compare(name.size() - 8, 2, ".~") == 0;
}

long resetPeak(qint64 pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return Corvanta::Test::peakResidentKib(pid);
}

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

    void document(const QString& path, const QJsonObject& answer)
    {
        QJsonObject body = answer;
        body.insert("path", path);
        body.insert("content_type", "application/json");
        server.control("POST", "/control/document", body);
    }
    bool start()
    {
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root);
        return Corvanta::Test::startAgent(process, root, env, /*appendConsole=*/true);
    }
    bool running() const { return process.state() == QProcess::Running; }
    qint64 pid() const { return process.processId(); }
    int node() { return Corvanta::Test::nodeIdOf(server, clientUid); }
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
    // Bytes of every file under the data directory but the logs, and the
    // names of the writer's unfinished files among them.
    qint64 writtenBytes(std::vector<std::string>* temporaries = nullptr) const
    {
        qint64 bytes = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(data(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code e;
            if (!it->is_regular_file(e))
                continue;
            if (temporaries && writerTemporary(it->path().filename().string()))
                temporaries->push_back(it->path().string());
            if (it->path().string().find("/logs/") == std::string::npos)
                bytes += static_cast<qint64>(Corvanta::Test::sizeOfListed(*it));
        }
        return bytes;
    }
    // The writer's unfinished files that stay: one the agent writes right
    // now (a copy of the list the start downloads, its sync waiting for a
    // loaded disk) is gone within moments, one a cut write left is not.
    std::vector<std::string> leftTemporaries() const
    {
        std::vector<std::string> temporaries;
        waitFor([&] {
            temporaries.clear();
            writtenBytes(&temporaries);
            return temporaries.empty();
        }, 10000, 100);
        return temporaries;
    }
    std::string log() const { return Corvanta::Test::agentLog(root, SIZE_MAX); }
    // The bytes of the agent's log files, and their names.
    std::uintmax_t logBytes(std::set<std::string>* names = nullptr) const
    {
        std::uintmax_t total = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(data() + "/logs", ec)) {
            std::error_code e2;
            if (!e.is_regular_file(e2))
                continue;
            total += e.file_size(e2);
            if (names)
                names->insert(e.path().filename().string());
        }
        return total;
    }
    int logged(const std::string& needle) const
    {
        const std::string all = log();
        int n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }
    std::string tail() const { return Corvanta::Test::agentLog(root); }

    // Started, registered, its maintenance window taken, answering.
    bool ready()
    {
        if (!running() && !start())
            return false;
        return waitFor([&] { return node() != 0; }, 30000) &&
               waitFor([&] { return maintenanceInForce().find("window-in-force") != std::string::npos; }, 60000) &&
               !fetch("ACTIONSET_JOB").isEmpty() && waitFor([&] { return pings(); }, 30000, 500);
    }

private:
    Agent()
    {
        server.control("POST", "/control/server",
                       QJsonObject{{"node_defaults",
                                    QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_MAINT", "FEATURE_WRK_SRC"}}}}});
        document(kMaintenance, {{"body_text", maintenanceWindow()}});
        document(kJobs, {{"body_text", R"({"resultCode":"SUCCESS","jobs":[]})"}});
        Corvanta::Test::writeAgentSettings(root, server, clientUid, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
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

// A maintenance configuration and a job list of 60 MiB of small values, each
// asked for several times: the agent's peak rises far less than the
// document would cost parsed (1.6 GB and 574 MB before), the files it
// writes grow far less than its size (a 346 MB indented copy of the job
// list before), the refusal is named once, and the agent keeps answering
// with the maintenance window still in force.
TEST(DocumentMemoryIntegration, DocumentsOfSixtyMebibytesOfSmallValuesCostTheAgentABoundedShare)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();
    const struct {
        const char* name;
        QString path;
        const char* kind;
        QString head;
        QString item;
        QString tail;
        QString restore;
        const char* refusal; // the refusal's line, named once
        // A line the worker writes only when it takes the restored document:
        // the worker takes its answers one after the other, so the large
        // ones were handled before it.
        const char* handled;
    } cases[] = {
        {"maintenance configuration", kMaintenance, "MAINTENANCEMODE_CONFIG",
         R"({"type":"SCHEDULED","uid":"big","action":"SCHEDULED","creationTime":1,"startTime":1,"endTime":2,"small":{)",
         R"("k{n}":0)", "}}", maintenanceWindow(), "is larger than 1048576 bytes", "Entering Maintenance Mode. uid=window-in-force"},
        {"job list", kJobs, "ACTIONSET_JOB", R"({"resultCode":"SUCCESS","jobs":[)", R"({"a":0})", "]}",
         R"({"resultCode":"SUCCESS","jobs":[{"unusable":1}]})", "is larger than 16777216 bytes",
         "] 1 job entries without a usable uid were dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 writtenBefore = agent.writtenBytes();
        const int refusedBefore = agent.logged(c.refusal);
        agent.document(c.path, {{"body_fill", filled(c.head, c.item, c.tail, 60 * kMiB)}});
        const long peakBefore = resetPeak(agent.pid());
        ASSERT_GT(peakBefore, 0);
        const int since = agent.server.lastRequestId();
        for (int i = 0; i < 3; ++i) {
            const int before = agent.server.lastRequestId();
            agent.fetch(c.kind);
            EXPECT_TRUE(waitFor([&] { return agent.gets(c.path, before) > 0; }, 30000)) << agent.tail();
        }
        // The document in force again, taken after the large ones.
        const int handledBefore = agent.logged(c.handled);
        agent.document(c.path, {{"body_text", c.restore}});
        agent.fetch(c.kind);
        EXPECT_TRUE(waitFor([&] { return agent.logged(c.handled) > handledBefore; }, 120000, 500)) << agent.tail();
        EXPECT_TRUE(agent.pings());
        const long peakGrowthMb = (Corvanta::Test::peakResidentKib(agent.pid()) - peakBefore) / 1024;
        const qint64 writtenMb = (agent.writtenBytes() - writtenBefore) / kMiB;
        std::cout << c.name << " of 60 MiB, asked " << agent.gets(c.path, since) << " times: peak +" << peakGrowthMb
                  << " MB, files +" << writtenMb << " MB" << std::endl;
        EXPECT_LT(peakGrowthMb * 1024, Corvanta::Test::residentGrowthBoundKib(600 * 1024));
        EXPECT_LT(writtenMb, 200);
        EXPECT_EQ(agent.logged(c.refusal), refusedBefore + 1) << agent.tail();
        EXPECT_NE(agent.maintenanceInForce().find("window-in-force"), std::string::npos);
    }
}

// A maintenance configuration just under its bound (1 MiB) of small values,
// in the shapes a reader pays most for: options that are no names, an
// unread member of many small members, names that are no option (each
// warned of), one known option repeated. The
// agent's peak rises by a small multiple of the answer (24 times before:
// the document built whole, then written out whole into a log line), the
// window is read as before, and the window in force is back after.
TEST(DocumentMemoryIntegration, AMaintenanceConfigurationAtItsBoundCostsASmallMultipleOfItsSize)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();
    const QString times = R"("creationTime":1,"startTime":1,"endTime":2)";
    const struct {
        const char* name;
        QString head;
        QString item;
        QString tail;
        const char* handled; // the worker's line once it read the answer
        int unknownLines = 0; // "Unknown value" lines it writes
        int countLines = 0; // and lines that count the unknown names not named
    } cases[] = {
        {"options that are no names",
         R"({"type":"SCHEDULED","uid":"big","action":"SCHEDULED",)" + times + R"(,"disabledOptions":[)", "0", "]}",
         "[MMC] Error parsing config"},
        {"an unread member of small members",
         R"({"type":"SCHEDULED","uid":"big","action":"SCHEDULED",)" + times + R"(,"small":{)", R"("k{n}":0)", "}}",
         "[MMC] Error parsing config"},
        {"option names the agent does not know",
         R"({"type":"SCHEDULED","uid":"big","action":"SCHEDULED",)" + times + R"(,"disabledOptions":[)", R"("x")", "]}",
         "[MMC] Error parsing config", 1, 0},
        {"distinct option names the agent does not know",
         R"({"type":"SCHEDULED","uid":"big","action":"SCHEDULED",)" + times + R"(,"disabledOptions":[)", R"("x{n}")",
         "]}", "[MMC] Error parsing config", 10, 1},
        {"one known option repeated",
         R"({"type":"SCHEDULED","uid":"big-known","action":"SCHEDULED",)" + times + R"(,"disabledOptions":[)",
         R"("ALERTS")", "]}", "[MMC] Entering Maintenance Mode. uid=big-known"},
    };
    constexpr qint64 kBound = 1024 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject fill = filled(c.head, c.item, c.tail, kBound - 64);
        agent.document(kMaintenance, {{"body_fill", fill}});
        const qint64 count = static_cast<qint64>(fill.value("count").toDouble());
        const int refusedBefore = agent.logged("is larger than 1048576 bytes");
        const long peakBefore = resetPeak(agent.pid());
        ASSERT_GT(peakBefore, 0);
        const int handledBefore = agent.logged(c.handled);
        const char* const unknownLine = "Unknown value '";
        const char* const countLine = " more unknown values of this configuration are not named";
        const int unknownBefore = agent.logged(unknownLine);
        const int countBefore = agent.logged(countLine);
        std::set<std::string> logsBefore;
        const std::uintmax_t logBefore = agent.logBytes(&logsBefore);
        const int since = agent.server.lastRequestId();
        agent.fetch("MAINTENANCEMODE_CONFIG");
        ASSERT_TRUE(waitFor([&] { return agent.gets(kMaintenance, since) > 0; }, 30000)) << agent.tail();
        ASSERT_TRUE(waitFor([&] { return agent.logged(c.handled) > handledBefore; }, 60000, 200)) << agent.tail();
        EXPECT_TRUE(agent.pings());
        // What the answer wrote to the log is a few lines, whatever it
        // holds (262,000 warnings, 26 MB, of the unknown names before: the
        // log rotated the agent's earlier logs away): the first ten distinct
        // unknown names, then the count of the rest.
        std::set<std::string> logsAfter;
        const std::uintmax_t logAfter = agent.logBytes(&logsAfter);
        EXPECT_LT(logAfter - logBefore, 256u * 1024) << "the log grew by " << logAfter - logBefore << " bytes";
        for (const auto& name : logsBefore)
            EXPECT_EQ(logsAfter.count(name), 1u) << "log " << name << " removed";
        EXPECT_EQ(agent.logged(unknownLine) - unknownBefore, c.unknownLines);
        EXPECT_EQ(agent.logged(countLine) - countBefore, c.countLines);
        const long riseKib = Corvanta::Test::peakResidentKib(agent.pid()) - peakBefore;
        std::cout << c.name << ": " << count << " values, peak +" << riseKib << " KiB for 1 MiB" << std::endl;
        // Measured: 0.3 to 2.4 MB, up to 4.7 MB for the unknown names while
        // they wrote 262,000 warnings (the seconds those took let the other
        // threads' work count too); 10 to 24 MB before.
        EXPECT_LT(riseKib, Corvanta::Test::residentGrowthBoundKib(6 * 1024)) << "peak +" << riseKib << " KiB";
        // Taken, not refused: it is within the bound.
        EXPECT_EQ(agent.logged("is larger than 1048576 bytes"), refusedBefore);
    }
    // The window in force again.
    const int since = agent.server.lastRequestId();
    agent.document(kMaintenance, {{"body_text", maintenanceWindow()}});
    agent.fetch("MAINTENANCEMODE_CONFIG");
    EXPECT_TRUE(waitFor([&] { return agent.gets(kMaintenance, since) > 0; }, 30000)) << agent.tail();
    EXPECT_TRUE(waitFor([&] {
        return agent.maintenanceInForce().find("window-in-force") != std::string::npos &&
               agent.maintenanceInForce().find("big-known") == std::string::npos;
    }, 60000, 200)) << agent.tail();
}

// A job list just under its bound (16 MiB) of small values, in two shapes:
// taken, its copy in "jsoninput" stays near its size (indented for its
// first MiB only: 92 MB of indented lines before), the agent's peak rises
// by a small multiple of it (its jobs are read one at a time; parsed whole
// it cost 9 and 21 times its size), and a SIGTERM while the agent reads and copies
// it ends the agent within 15 s, every worker's thread in time (30 s
// before, with "Not terminating, still running: WORKER_SCR"). The next
// start leaves no temporary of the cut copy.
TEST(DocumentMemoryIntegration, AJobListAtItsBoundIsCopiedNearItsSizeAndAStopWhileItIsReadIsInTime)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    const QString head = R"({"resultCode":"SUCCESS","jobs":[)";
    // Measured: +31 MB and +64 MB (145 MB and 351 MB parsed whole before).
    const struct {
        const char* name;
        QString item;
        long peakBoundMb;
    } shapes[] = {{"numbers", "0", 48}, {"small objects", R"({"a":0})", 96}};
    const char* const taken = "job entries without a usable uid were dropped";
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ASSERT_TRUE(agent.ready()) << agent.tail();
        const QJsonObject fill = filled(head, shape.item, "]}", 16 * kMiB - 64);
        agent.document(kJobs, {{"body_fill", fill}});
        const qint64 writtenBefore = agent.writtenBytes();
        const long peakBefore = resetPeak(agent.pid());
        ASSERT_GT(peakBefore, 0);
        const int takenBefore = agent.logged(taken);
        const int refusedBefore = agent.logged("is larger than 16777216 bytes");
        agent.fetch("ACTIONSET_JOB");
        ASSERT_TRUE(waitFor([&] { return agent.logged(taken) > takenBefore; }, 120000, 200)) << agent.tail();
        EXPECT_TRUE(agent.pings());
        const qint64 writtenMb = (agent.writtenBytes() - writtenBefore) / kMiB;
        const long peakRiseMb = (Corvanta::Test::peakResidentKib(agent.pid()) - peakBefore) / 1024;
        std::cout << "job list of 16 MiB of " << shape.name << ": files +" << writtenMb << " MB, peak +"
                  << peakRiseMb << " MB" << std::endl;
        EXPECT_LT(writtenMb, 40);
        EXPECT_LT(peakRiseMb * 1024, Corvanta::Test::residentGrowthBoundKib(shape.peakBoundMb * 1024));
        EXPECT_EQ(agent.logged("is larger than 16777216 bytes"), refusedBefore) << "a list within its bound was refused";

        // Again, and SIGTERM while its copy is written.
        agent.document(kJobs, {{"body_fill", fill}});
        const int since = agent.server.lastRequestId();
        agent.fetch("ACTIONSET_JOB");
        ASSERT_TRUE(waitFor([&] { return agent.gets(kJobs, since) > 0; }, 30000)) << agent.tail();
        const auto copying = [&] {
            std::vector<std::string> temporaries;
            agent.writtenBytes(&temporaries);
            return !temporaries.empty();
        };
        ASSERT_TRUE(waitFor(copying, 60000, 20)) << agent.tail();
        const int stuckBefore = agent.logged("Not terminating, still running");
        QElapsedTimer stop;
        stop.start();
        ::kill(static_cast<pid_t>(agent.pid()), SIGTERM);
        const bool ended = agent.process.waitForFinished(30000);
        const qint64 took = stop.elapsed();
        std::cout << "the stop while it was copied took " << took << " ms" << std::endl;
        EXPECT_TRUE(ended);
        EXPECT_LT(took, 15000);
        EXPECT_EQ(agent.logged("Not terminating, still running"), stuckBefore) << agent.tail();
        Corvanta::Test::killAgent(agent.process);

        agent.document(kJobs, {{"body_text", R"({"resultCode":"SUCCESS","jobs":[]})"}});
        ASSERT_TRUE(agent.ready()) << agent.tail();
        EXPECT_EQ(agent.leftTemporaries(), std::vector<std::string>{}) << agent.tail();
    }
}

// The schedules copy ("policy/ws.agent.config.actionsetschedules.json") of
// a configuration of 16 MiB of small values stays near its size too (88 MB
// of indented lines before).
TEST(DocumentMemoryIntegration, ASchedulesCopyOfSmallValuesStaysNearItsSize)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();
    const QString path = "/ws/agent/config/actionsetschedules";
    const std::string copy = agent.data() + "/policy/ws.agent.config.actionsetschedules.json";
    agent.document(path, {{"body_fill", filled(R"({"config":{},"updateTime":"1","list":[)", "0", "]}", 16 * kMiB - 64)}});
    agent.fetch("ACTIONSETSCHEDULES_CONFIG");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(copy) && std::filesystem::file_size(copy) > 15 * kMiB; },
                        120000, 200))
        << agent.tail();
    // Written whole (the writer puts it in place at once).
    const auto bytes = std::filesystem::file_size(copy);
    std::cout << "schedules copy of 16 MiB of numbers: " << bytes / kMiB << " MB" << std::endl;
    EXPECT_LT(bytes, static_cast<std::uintmax_t>(40 * kMiB));
    agent.document(path, {{"body_text", R"({"config":{},"updateTime":"2"})"}});
    agent.fetch("ACTIONSETSCHEDULES_CONFIG");
    EXPECT_TRUE(waitFor([&] { return std::filesystem::file_size(copy) < kMiB; }, 60000, 200)) << agent.tail();
}

// SIGTERM while the agent takes a job list of 60 MiB: the agent ends within
// 15 s (30 s before, while it wrote an indented copy). A writer's
// unfinished file left by a kill (planted here, as a killed write leaves
// it) is gone after the next start, and that start leaves none of its own.
TEST(DocumentMemoryIntegration, AStopDuringAJobListEndsTheAgentInTimeAndTheNextStartLeavesNoTemporary)
{
    Agent& agent = Agent::get();
    ASSERT_TRUE(agent.server.running()) << "the development server did not start";
    ASSERT_TRUE(agent.ready()) << agent.tail();
    agent.document(kJobs,
                   {{"body_fill", filled(R"({"resultCode":"SUCCESS","jobs":[)", R"({"a":0})", "]}", 60 * kMiB)}});
    const int since = agent.server.lastRequestId();
    agent.fetch("ACTIONSET_JOB");
    ASSERT_TRUE(waitFor([&] { return agent.gets(kJobs, since) > 0; }, 30000)) << agent.tail();
    QElapsedTimer stop;
    stop.start();
    ::kill(static_cast<pid_t>(agent.pid()), SIGTERM);
    const bool ended = agent.process.waitForFinished(30000);
    const qint64 took = stop.elapsed();
    std::cout << "the stop took " << took << " ms" << std::endl;
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 15000);
    Corvanta::Test::killAgent(agent.process);

    // As a write cut by a kill leaves it: in the job lists' copy folder,
    // written a while ago.
    const std::string left = agent.data() + "/jsoninput/.ws.agent.job.actionset_01012026_00.00.00.json.~Kq81Zp";
    {
        std::filesystem::create_directories(agent.data() + "/jsoninput");
        std::ofstream(left) << std::string(4096, 'x');
        const struct timespec times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
    }
    agent.document(kJobs, {{"body_text", R"({"resultCode":"SUCCESS","jobs":[]})"}});
    ASSERT_TRUE(agent.ready()) << agent.tail();
    EXPECT_EQ(agent.leftTemporaries(), std::vector<std::string>{}) << agent.tail();
    EXPECT_FALSE(std::filesystem::exists(left));
}

} // namespace
