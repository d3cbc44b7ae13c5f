// The last word the server holds for an OS patch job whose end the storage
// could not note: the storage (the run ledger, the running-jobs file) is
// made immutable while the engine applies, the job ends and the server takes
// its COMPLETED, and the agent starts anew once the storage takes writes
// again (after a stop; after kill -9 while it still refused). The start asks
// the server's job list before it reports anything interrupted: the job is
// no longer listed, so COMPLETED stays the server's last word.

#include "agent_under_test.h"
#include "devserver.h"
#include "patch_fixture.h"

#include "agent-common/settings/settings.h"
#include "support/immutable_flag.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <csignal>
#include <filesystem>
#include <sstream>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

namespace Patch = Corvanta::Test::Patch;
using Patch::compact;
using Patch::kApply;
const QString kConfigPath = QString::fromLatin1(Patch::kConfigPath);
const QString kJobsPath = QString::fromLatin1(Patch::kJobsPath);
const std::string kStorage = "opt/CorvantaAgent/programdata/storage";

class OsPatchFinals : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_OSP"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 500);
        });
        setDocument(kConfigPath,
                    compact({{"config", QJsonObject{{"general", QJsonObject{{"enabled", true}}},
                                                    {"controlPatchManagement", QJsonObject{}}}}}));
        setDocument(kJobsPath, R"({"resultCode":"SUCCESS","jobs":[]})");
        startId_ = server_.lastRequestId();
    }
    void TearDown() override
    {
        Corvanta::Test::setFolderImmutable(root_.file(kStorage), false);
        Corvanta::Test::stopAgent(agent_);
    }

    void setDocument(const QString& path, const QString& body) { Patch::setDocument(server_, path, body); }
    void startAgent(const QProcessEnvironment& extra)
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        for (const QString& k : extra.keys())
            env.insert(k, extra.value(k));
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
    }
    int node() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }
    void fetch()
    {
        waitFor([&] {
            const QJsonObject answer =
                Corvanta::Test::callAgent(server_, node(), ".fetch", "backend", 20, QJsonArray{"PATCH_MANAGEMENT_JOB"});
            return answer.value("error").toObject().value("error").toString() != "wamp.error.no_such_procedure";
        }, 30000, 500);
    }
    int gets(const QString& path, int since)
    {
        int n = 0;
        for (const auto& r : server_.requests(path + "/0", since))
            if (r.toObject().value("method").toString() == "GET")
                ++n;
        return n;
    }
    void publishEngine(TempDir& files)
    {
        ASSERT_TRUE(Patch::publishEngine(server_, files, TRELM_STANDIN_PATH)) << "the engine stand-in's zip cannot be made";
    }
    QStringList reportStates(const QString& uid) { return Patch::reportStates(server_, node(), uid); }
    // The engine runs of `command` the stand-in logged in `callsLog`.
    static int engineRuns(const std::string& callsLog, const std::string& command)
    {
        int n = 0;
        std::istringstream in(Corvanta::Test::readFile(callsLog));
        for (std::string line; std::getline(in, line);) {
            const QJsonArray argv = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object().value("argv").toArray();
            n += argv.size() > 1 && argv[1].toString().toStdString() == command;
        }
        return n;
    }
    std::string log() const { return Corvanta::Test::agentLog(root_); }
    // The lines of every log file that hold `what`.
    std::string linesWith(const std::string& what) const
    {
        std::istringstream in(wholeLog());
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.find(what) != std::string::npos && line.find("Payload") == std::string::npos)
                out += line.substr(0, 300) + "\n";
        return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
    }
    static int countOf(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    std::string wholeLog() const { return Corvanta::Test::agentLog(root_, std::string::npos); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

} // namespace

TEST_F(OsPatchFinals, AJobWhoseEndTheStorageCouldNotNoteKeepsTheResultTheServerTook)
{
    const std::string probe = root_.write("immutable.probe", "probe");
    const std::string refused = Corvanta::Test::setImmutable(probe, true);
    Corvanta::Test::setImmutable(probe, false);
    if (!refused.empty())
        GTEST_SKIP() << "no immutable flag in the temporary folder: " << refused;
    TempDir files;
    publishEngine(files);
    // Long enough to make the storage immutable while the engine applies.
    QProcessEnvironment extra;
    extra.insert("TRELM_STANDIN_SCENARIO",
                 QString::fromStdString(files.write(
                     "scenario.json", compact({{"os-apply", QJsonObject{{"sleepMs", 3000}}}}).toStdString())));
    startAgent(extra);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    fetch();

    // How the agent ends and starts again (see the scripting sibling).
    enum class Restart { StopAfterLift, KillThenLift, KillStartRefused };
    const struct {
        const char* uid;
        Restart restart;
    } rows[] = {{"pn-stop", Restart::StopAfterLift},
                {"pn-kill", Restart::KillThenLift},
                {"pn-kill-refused", Restart::KillStartRefused}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uid);
        const QString uid = QString::fromLatin1(row.uid);
        setDocument(kJobsPath, compact({{"resultCode", "SUCCESS"},
                                        {"jobs", QJsonArray{QJsonObject{{"jobUid", uid},
                                                                        {"jobType", "PATCH_MANAGEMENT"},
                                                                        {"jobStatus", "START_REQUESTED"},
                                                                        {"sourceUid", kApply}}}}}));
        fetch();
        ASSERT_TRUE(waitFor([&] { return reportStates(uid) == QStringList{"STARTED/"}; }, 60000)) << log();
        ASSERT_EQ(Corvanta::Test::setFolderImmutable(root_.file(kStorage), true), "");
        ASSERT_TRUE(waitFor([&] { return reportStates(uid).size() >= 2; }, 60000)) << log();
        // Its end as the server took it (the apply's own result).
        const QStringList taken = reportStates(uid);
        ASSERT_EQ(taken.size(), 2) << taken.join(",").toStdString();
        ASSERT_EQ(taken.at(0), "STARTED/");
        ASSERT_TRUE(taken.at(1).startsWith("COMPLETED/")) << taken.join(",").toStdString() << log();
        ASSERT_TRUE(waitFor([&] { return wholeLog().find("The end of OS patch job " + std::string(row.uid) +
                                                         " cannot be recorded") != std::string::npos; },
                            10000))
            << log();

        // Lines counted over every log file (their order is not the order
        // they were written in).
        const auto count = [this](const std::string& what) {
            const std::string log = wholeLog();
            int n = 0;
            for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
                ++n;
            return n;
        };
        const std::string waitLine = "OS patch job " + std::string(row.uid) + " of an earlier run waits for a job list";
        const std::string notesLine = "The OS patch run ledger's notes that waited for storage are written";
        const std::string endedLine =
            "OS patch job " + std::string(row.uid) + " ended before the agent stopped; it is not reported interrupted";
        const int notesBefore = count(notesLine) + count(endedLine);
        const auto startAndList = [&] {
            const int since = server_.lastRequestId();
            startAgent(extra);
            ASSERT_TRUE(waitFor([&] { return gets(kJobsPath, since) >= 3; }, 60000)) << log();
        };
        switch (row.restart) {
        case Restart::StopAfterLift:
            ASSERT_EQ(Corvanta::Test::setFolderImmutable(root_.file(kStorage), false), "");
            Corvanta::Test::stopAgent(agent_);
            ASSERT_EQ(agent_.state(), QProcess::NotRunning);
            ASSERT_NO_FATAL_FAILURE(startAndList());
            break;
        case Restart::KillThenLift:
            Corvanta::Test::killAgent(agent_);
            ASSERT_EQ(Corvanta::Test::setFolderImmutable(root_.file(kStorage), false), "");
            ASSERT_NO_FATAL_FAILURE(startAndList());
            break;
        case Restart::KillStartRefused:
            Corvanta::Test::killAgent(agent_);
            ASSERT_NO_FATAL_FAILURE(startAndList());
            EXPECT_EQ(reportStates(uid), taken) << "told while storage refused\n" << log();
            ASSERT_EQ(Corvanta::Test::setFolderImmutable(root_.file(kStorage), false), "");
            {
                const int since = server_.lastRequestId();
                ASSERT_TRUE(waitFor([&] { return gets(kJobsPath, since) >= 3; }, 60000)) << log();
            }
            break;
        }
        EXPECT_EQ(reportStates(uid), taken) << log();
        // The server no longer lists the job (it took its end): no list
        // names it, so the job waits and nothing of it is told. Stopped after
        // the lift, a retry round or a whole job list may have written the
        // owed notes before the stop, and then the ledger itself knows the
        // end: the start says so.
        bool waits = false;
        bool notesWritten = false;
        waitFor([&] {
            waits = count(waitLine) > 0;
            notesWritten = count(notesLine) + count(endedLine) > notesBefore;
            return waits || (row.restart == Restart::StopAfterLift && notesWritten);
        }, 30000);
        EXPECT_EQ(count("OS patch job " + std::string(row.uid) + " was running when the agent stopped"), 0) << log();
        if (row.restart == Restart::StopAfterLift)
            EXPECT_TRUE(waits || notesWritten) << log();
        else
            EXPECT_TRUE(waits) << log();
    }
}

// An apply's final is refused and kept in the running-jobs file; the
// storage is made immutable and the server takes the final: neither the
// ledger's note nor the file's rewrite can be written. SIGTERM while the
// storage still refuses, then storage takes writes, then a start: the kept
// final waits for a list that names the job, and the server's lists (the job
// left out, or named COMPLETED) drop it unsent. The final reached the server
// once.
TEST_F(OsPatchFinals, AKeptFinalTakenWhileStorageWasImmutableIsNotSentAgainAfterARestart)
{
    const std::string probe = root_.write("immutable.probe", "probe");
    const std::string refused = Corvanta::Test::setImmutable(probe, true);
    Corvanta::Test::setImmutable(probe, false);
    if (!refused.empty())
        GTEST_SKIP() << "no immutable flag in the temporary folder: " << refused;
    TempDir files;
    publishEngine(files);
    QProcessEnvironment extra;
    extra.insert("TRELM_STANDIN_SCENARIO",
                 QString::fromStdString(files.write(
                     "scenario.json", compact({{"os-apply", QJsonObject{{"sleepMs", 300}}}}).toStdString())));
    startAgent(extra);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    fetch();
    const auto refusedFinals = [&](const QString& uid, int since) {
        int n = 0;
        for (const auto& r : server_.requests("/ws/agent/submit/job", since)) {
            const QJsonObject request = r.toObject();
            n += request.value("status").toInt() == 500 && request.value("body").toString().contains(uid) &&
                 request.value("body").toString().contains("\"COMPLETED\"");
        }
        return n;
    };
    const struct {
        const char* uid;
        bool listedDone; // the list names it COMPLETED (else it leaves it out)
    } rows[] = {{"pk-left-out", false}, {"pk-listed-done", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uid);
        const QString uid = QString::fromLatin1(row.uid);
        if (agent_.state() == QProcess::NotRunning) {
            startAgent(extra);
            fetch();
        }
        const int since = server_.lastRequestId();
        setDocument(kJobsPath, compact({{"resultCode", "SUCCESS"},
                                        {"jobs", QJsonArray{QJsonObject{{"jobUid", uid},
                                                                        {"jobType", "PATCH_MANAGEMENT"},
                                                                        {"jobStatus", "START_REQUESTED"},
                                                                        {"sourceUid", kApply}}}}}));
        server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                                   {"body_text", "internal error"}, {"times", -1}});
        fetch();
        ASSERT_TRUE(waitFor([&] { return refusedFinals(uid, since) >= 1; }, 60000)) << log();
        ASSERT_EQ(Corvanta::Test::setFolderImmutable(root_.file(kStorage), true), "");
        server_.control("DELETE", "/control/script");
        ASSERT_TRUE(waitFor([&] { return reportStates(uid).size() >= 1 &&
                                         reportStates(uid).last().startsWith("COMPLETED/"); },
                            60000))
            << log();
        const QStringList taken = reportStates(uid);
        // The server no longer lists it as waiting.
        setDocument(kJobsPath,
                    row.listedDone
                        ? compact({{"resultCode", "SUCCESS"},
                                   {"jobs", QJsonArray{QJsonObject{{"jobUid", uid},
                                                                   {"jobType", "PATCH_MANAGEMENT"},
                                                                   {"jobStatus", "COMPLETED"},
                                                                   {"sourceUid", kApply}}}}})
                        : QString(R"({"resultCode":"SUCCESS","jobs":[]})"));
        Corvanta::Test::stopAgent(agent_);
        ASSERT_EQ(agent_.state(), QProcess::NotRunning);
        ASSERT_EQ(Corvanta::Test::setFolderImmutable(root_.file(kStorage), false), "");
        const int restart = server_.lastRequestId();
        startAgent(extra);
        ASSERT_TRUE(waitFor([&] { return gets(kJobsPath, restart) >= 3; }, 60000)) << log();
        EXPECT_EQ(reportStates(uid), taken) << "the kept final was sent again\n" << linesWith(row.uid);
        EXPECT_EQ(reportStates(uid).filter("COMPLETED/").size(), 1);
    }
}

// An apply runs (its STARTED taken) when the agent is killed (kill -9) or
// stopped (SIGTERM). The first job lists of the next start leave it out: a
// list of another job only, an empty list, a "jobs" that is no list, no
// "jobs" member. None of them settles it; the server's own list, naming it as
// still waiting, then gets one final (interrupted) within a minute, and the
// engine never applies for it again. (Stopped, the apply may still end during
// the stop: its final, kept, is its real end and goes once a list names the
// job as still waiting.)
TEST_F(OsPatchFinals, ListsThatLeaveAnInterruptedJobOutDecideNothingOfIt)
{
    TempDir files;
    publishEngine(files);
    QProcessEnvironment extra;
    // The applies the kill cuts leave no output (an engine that leaves one
    // ends its job with what it did): the first run, then four killed ones,
    // then the stopped ones.
    const QJsonObject applied{{"sleepMs", 2500}};
    const QJsonObject killed{{"sleepMs", 2500}, {"output", "none"}};
    extra.insert("TRELM_STANDIN_SCENARIO",
                 QString::fromStdString(files.write(
                     "scenario.json",
                     compact({{"os-apply", QJsonArray{applied, killed, killed, killed, killed, applied}}}).toStdString())));
    const std::string calls = files.file("calls.log");
    startAgent(extra);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    // A job that ran to its end: the "other job" of the lists below (held
    // by the ledger, it is not run again).
    Patch::listJobs(server_, QJsonArray{Patch::patchJob("pl-other", kApply)});
    fetch();
    ASSERT_TRUE(waitFor([&] { return reportStates("pl-other").size() >= 2; }, 90000)) << log();
    int applies = engineRuns(calls, "os-apply");
    ASSERT_EQ(applies, 1);

    const QJsonObject withJobs[] = {
        QJsonObject{{"resultCode", "SUCCESS"}, {"jobs", QJsonArray{Patch::patchJob("pl-other", kApply, "STARTED")}}},
        QJsonObject{{"resultCode", "SUCCESS"}, {"jobs", QJsonArray{}}},
        QJsonObject{{"resultCode", "SUCCESS"}, {"jobs", "pl"}},
        QJsonObject{{"resultCode", "SUCCESS"}},
    };
    const char* listNames[] = {"another-job", "no-job", "jobs-not-a-list", "no-jobs-member"};
    int n = 0;
    for (const bool kill : {true, false}) {
        for (int list = 0; list < 4; ++list) {
            const QString uid = QString("pl-%1-%2-%3").arg(kill ? "kill" : "term", listNames[list]).arg(++n);
            SCOPED_TRACE(uid.toStdString());
            Patch::listJobs(server_, QJsonArray{Patch::patchJob(uid, kApply)});
            fetch();
            ASSERT_TRUE(waitFor([&] { return engineRuns(calls, "os-apply") == applies + 1; }, 60000)) << log();
            ++applies;
            ASSERT_TRUE(waitFor([&] { return reportStates(uid) == QStringList{"STARTED/"}; }, 20000)) << log();
            if (kill)
                Corvanta::Test::killAgent(agent_);
            else
                Corvanta::Test::stopAgent(agent_);
            ASSERT_EQ(agent_.state(), QProcess::NotRunning);
            // Nothing of its end was told: killed, the apply was cut; stopped,
            // the apply may end during the stop and its final is kept, not
            // posted.
            ASSERT_EQ(reportStates(uid), QStringList{"STARTED/"}) << log();

            Patch::listDocument(server_, withJobs[list]);
            const int refusedBefore = countOf(
                wholeLog(), "wait for the server's job list before they are reported interrupted; it could not be read");
            const int since = server_.lastRequestId();
            startAgent(extra);
            ASSERT_TRUE(waitFor([&] { return gets(kJobsPath, since) >= 4; }, 60000)) << log();
            // What the start does with it: it waits for a list that names it
            // (the line says so), also (stopped) with the end the apply kept.
            const auto waits = [&] {
                const std::string whole = wholeLog();
                return whole.find("OS patch job " + uid.toStdString() + " of an earlier run waits for a job list") !=
                           std::string::npos ||
                       countOf(whole, "wait for the server's job list before they are reported interrupted; it "
                                      "could not be read") > refusedBefore;
            };
            ASSERT_TRUE(waitFor([&] { return waits() || reportStates(uid).size() >= 2; }, 30000))
                << linesWith(uid.toStdString()) << linesWith("earlier run");
            ASSERT_TRUE(waits()) << "told on a list that left the job out\n" << linesWith(uid.toStdString());
            // The engine the earlier run left has ended, and the lists were
            // asked: nothing is told. (A failed list is logged once per
            // start, a list that leaves the job out once per job.)
            EXPECT_EQ(reportStates(uid), QStringList{"STARTED/"}) << "told on a list that left the job out";

            // The server's own list names it as still waiting.
            Patch::listJobs(server_, QJsonArray{Patch::patchJob(uid, kApply, "STARTED")});
            ASSERT_TRUE(waitFor([&] { return reportStates(uid).size() >= 2; }, 60000)) << log();
            const bool endKept = reportStates(uid).value(1) == "COMPLETED/SUCCESS";
            if (endKept) {
                // Stopped, the apply ended during the stop: its kept end is
                // the job's real result, never an interruption.
                ASSERT_FALSE(kill) << "a killed apply's end was kept";
                EXPECT_EQ(reportStates(uid), (QStringList{"STARTED/", "COMPLETED/SUCCESS"}));
            } else {
                EXPECT_EQ(reportStates(uid), (QStringList{"STARTED/", "COMPLETED/FAILURE"})) << log();
                const QList<QJsonObject> reports = Patch::jobReports(server_, node(), uid);
                EXPECT_EQ(reports.last().value("data").toObject().value("message").toObject().value("params").toObject()
                              .value("error").toString(),
                          "Patch job interrupted.");
            }
            fetch();
            const int more = server_.lastRequestId();
            ASSERT_TRUE(waitFor([&] { return gets(kJobsPath, more) >= 2; }, 30000)) << log();
            EXPECT_EQ(engineRuns(calls, "os-apply"), applies) << "the job ran again";
            EXPECT_EQ(reportStates(uid).size(), 2);
        }
    }
}
