// The last word the server holds for a job, end to end against the
// development server: a job whose end the storage could not note (made
// immutable while the job ran) keeps the result the server took over a
// restart; a job whose reports were lost on a full storage and a stop gets a
// final for every action it started and a text that names the full storage.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "agent-common/storage/run_ledger.h"
#include "qt-svclib/workers/scripting/job_report_store.h"
#include "support/immutable_flag.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kJobs = "/ws/agent/job/actionset";
const QString kSchedules = "/ws/agent/config/actionsetschedules";
const std::string kStorage = "opt/CorvantaAgent/programdata/storage";

class ScriptingFinals : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        for (const QString& path : {kJobs, kSchedules})
            server_.control("POST", "/control/document", QJsonObject{{"path", path}, {"delete", true}});
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                                  {"featureFlags", QJsonArray{"FEATURE_WRK_SRC"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
            s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 500);
        });
        Corvanta::Test::makeDirs(root_.file(kStorage));
    }
    void TearDown() override
    {
        server_.control("DELETE", "/control/script");
        Corvanta::Test::killAgent(agent_);
        if (!seenStorage_.empty())
            Corvanta::Test::setFolderImmutable(seenStorage_, false);
        Corvanta::Test::killAgent(holder_);
    }

    // A process holding a mount namespace in which the storage folder is a
    // file system of its own (`mount` is the shell line that mounts it on
    // "$1"); agents are started into it. False when the kernel refuses.
    bool holdStorage(const QString& mount)
    {
        if (::geteuid() != 0)
            return false;
        holder_.setProcessChannelMode(QProcess::MergedChannels);
        holder_.start("unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                                  mount + " || exit 90; chmod 0700 \"$1\"; echo ready; exec sleep 900", "sh",
                                  QString::fromStdString(root_.file(kStorage))});
        if (!holder_.waitForReadyRead(10000) || !holder_.readAll().contains("ready"))
            return false;
        seenStorage_ = "/proc/" + std::to_string(holder_.processId()) + "/root" + root_.file(kStorage);
        return true;
    }
    // Empty when the storage folder keeps the immutable flag (where the
    // temporary root does not, a small ext4 file system of the test's own
    // holds the storage); else why not.
    std::string storageThatKeepsTheImmutableFlag()
    {
        const std::string probe = root_.write("immutable.probe", "probe");
        const std::string refused = Corvanta::Test::setImmutable(probe, true);
        Corvanta::Test::setImmutable(probe, false);
        if (refused.empty())
            return std::string();
        const std::string image = root_.file("storage.img");
        Corvanta::Test::writeFile(image, "");
        std::error_code ec;
        std::filesystem::resize_file(image, 16 * 1024 * 1024, ec);
        if (ec || QProcess::execute("mkfs.ext4", {"-q", "-F", QString::fromStdString(image)}) != 0 ||
            !holdStorage("mount -o loop \"" + QString::fromStdString(image) + "\" \"$1\""))
            return "no immutable flag in the temporary folder (" + refused + ") and no ext4 file system of the "
                   "test's own";
        return std::string();
    }
    // Fills the storage folder to the last byte; false when it still takes
    // a write.
    bool fillStorage()
    {
        {
            std::ofstream filler(storage() + "/filler", std::ios::binary);
            const std::string block(64 * 1024, 'f');
            while (filler.write(block.data(), block.size()))
                ;
        }
        std::ofstream more(storage() + "/more", std::ios::binary);
        const std::string block(4096, 'm');
        more.write(block.data(), block.size());
        more.flush();
        return !more.good();
    }
    void emptyStorage()
    {
        std::filesystem::remove(storage() + "/filler");
        std::filesystem::remove(storage() + "/more");
    }
    // The storage folder as the agent sees it.
    std::string storage() const { return seenStorage_.empty() ? root_.file(kStorage) : seenStorage_; }

    void startAgent(bool append)
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        agent_.setProcessEnvironment(env);
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")),
                                     append ? QIODevice::Append : QIODevice::Truncate);
        const int since = server_.lastRequestId();
        if (holder_.state() == QProcess::Running)
            agent_.start("nsenter",
                         {"-t", QString::number(holder_.processId()), "-m", QStringLiteral(CORVANTA_AGENT_BINARY)});
        else
            agent_.start(QStringLiteral(CORVANTA_AGENT_BINARY), QStringList{});
        ASSERT_TRUE(agent_.waitForStarted(10000));
        ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty() && !listsSince(since).empty(); }, 30000)) << console();
    }
    void endAgent(int signal)
    {
        ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), signal), 0);
        ASSERT_TRUE(agent_.waitForFinished(20000)) << console();
    }
    // The agent started, asked for the job list, and ticked a few times: what
    // the start tells of an earlier run's jobs has gone.
    void startAndSettle()
    {
        const int since = server_.lastRequestId();
        ASSERT_NO_FATAL_FAILURE(startAgent(true));
        ASSERT_TRUE(waitFor([&] { return !listsSince(since).empty(); }, 30000)) << console();
        const int seen = ticks();
        ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 4; }, 30000)) << console();
    }

    void libraryScript(int id, const QString& name, const QString& code)
    {
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", QString("/ws/agent/scripting/scripts/%1").arg(id)},
                                    {"body", QJsonObject{{"name", name}, {"contentId", 1}, {"language", "sh"},
                                                         {"code", QString::fromLatin1(code.toUtf8().toBase64())},
                                                         {"architecture", QJsonArray{"64"}},
                                                         {"operatingSystems", QJsonArray{"LINUX"}}}}});
    }
    QJsonObject actionSetJob(const QString& uid, const QJsonArray& scripts)
    {
        QJsonArray actions;
        for (const QJsonValue& s : scripts) {
            const QJsonArray pair = s.toArray();
            actions.append(QJsonObject{{"scriptId", pair.at(0).toInt()}, {"scriptName", pair.at(1).toString()},
                                       {"actionName", pair.at(1).toString()},
                                       {"parameters", QJsonObject{{"scriptParam", pair.at(2).toString()}}}});
        }
        return QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"},
                           {"nodeId", nodeId().toInt()}, {"createTime", "2024-05-01T10:00:00Z"},
                           {"content", QJsonObject{{"actionsetScheduleName", "Set " + uid}, {"enabled", true},
                                                   {"actions", actions}}}};
    }
    void pushJob(const QJsonObject& job)
    {
        server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId().toInt()}, {"jobs", QJsonArray{job}}});
        Corvanta::Test::callAgent(server_, nodeId().toInt(), ".fetch", "backend", 10, QJsonArray{"ACTIONSET_JOB"});
    }
    QJsonArray jobReports(const QString& uid)
    {
        return server_.control("GET", "/control/job-reports?node=" + nodeId() + "&jobUid=" + uid)
            .toObject().value("reports").toArray();
    }
    // "<jobType> <jobStatus> <jobResult> <sourceName>" of each report.
    QStringList reportLines(const QString& uid)
    {
        QStringList lines;
        for (const QJsonValue& v : jobReports(uid)) {
            const QJsonObject e = v.toObject();
            lines << QString("%1 %2 %3 %4")
                         .arg(e.value("jobType").toString(), e.value("jobStatus").toString(),
                              e.value("jobResult").toString(), e.value("sourceName").toString())
                         .simplified();
        }
        return lines;
    }
    bool jobEnded(const QString& uid)
    {
        const QStringList lines = reportLines(uid);
        return !lines.filter(QRegularExpression("^ACTIONSET (COMPLETED|CANCELLED)")).isEmpty();
    }
    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }
    std::vector<QJsonObject> listsSince(int since)
    {
        const QList<QJsonObject> found = Corvanta::Test::requestsUnder(server_, kJobs, since);
        return std::vector<QJsonObject>(found.begin(), found.end());
    }
    std::string console() const { return Corvanta::Test::agentLog(root_); }
    std::string wholeLog() const { return Corvanta::Test::agentLog(root_, std::string::npos); }
    int ticks() const
    {
        const std::string log = wholeLog();
        int n = 0;
        for (auto at = log.find("timerEvent"); at != std::string::npos; at = log.find("timerEvent", at + 1))
            ++n;
        return n;
    }
    static std::string joined(const QStringList& lines) { return lines.join("\n").toStdString(); }
    // Reports the agent saw taken (each logged once it left the store).
    int submitted() const
    {
        const std::string log = wholeLog();
        int n = 0;
        for (auto at = log.find("Submitted job #"); at != std::string::npos; at = log.find("Submitted job #", at + 1))
            ++n;
        return n;
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    QProcess agent_;
    QProcess holder_;
    std::string seenStorage_;
};

} // namespace

// The storage (the run ledger, the running-jobs record, the report store)
// is made immutable while a job runs: the job ends, the server takes its
// COMPLETED, and the agent cannot note that. Then the storage takes writes
// again and the agent starts anew (after a stop; after kill -9 while the
// storage still refused; a start while it still refuses): the last word the
// server holds for the job is its COMPLETED, never an interruption.
TEST_F(ScriptingFinals, AJobWhoseEndTheStorageCouldNotNoteKeepsTheResultTheServerTook)
{
    const std::string refused = storageThatKeepsTheImmutableFlag();
    if (!refused.empty())
        GTEST_SKIP() << refused;
    const std::string go = root_.file("locked.go");
    libraryScript(181, "Waits", "while [ ! -e \"$1\" ]; do sleep 0.1; done\necho done\n");
    ASSERT_NO_FATAL_FAILURE(startAgent(false));

    // How the agent ends and starts again: stopped after storage takes
    // writes again; killed while it refuses, started once it takes them;
    // killed while it refuses and started while it still refuses (the
    // ledger cannot be opened), storage freed later.
    enum class Restart { StopAfterLift, KillThenLift, KillStartRefused };
    const struct {
        const char* uid;
        Restart restart;
    } rows[] = {{"noted-not-stop", Restart::StopAfterLift},
                {"noted-not-kill", Restart::KillThenLift},
                {"noted-not-kill-refused", Restart::KillStartRefused}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uid);
        const QString uid = QString::fromLatin1(row.uid);
        std::filesystem::remove(go);
        pushJob(actionSetJob(uid, QJsonArray{QJsonArray{181, "waits", QString::fromStdString(go)}}));
        ASSERT_TRUE(waitFor([&] { return reportLines(uid).size() >= 2; }, 60000)) << console();

        ASSERT_EQ(Corvanta::Test::setFolderImmutable(storage(), true), "");
        Corvanta::Test::writeFile(go, "go");
        ASSERT_TRUE(waitFor([&] { return jobEnded(uid); }, 60000)) << console();
        // The agent saw the server take it, and could not note it.
        ASSERT_TRUE(waitFor([&] { return wholeLog().find("could not note the end of job " + std::string(row.uid)) !=
                                         std::string::npos; },
                            10000))
            << console();
        const QStringList taken = reportLines(uid);
        ASSERT_EQ(taken, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (waits)",
                                      "ACTION COMPLETED SUCCESS Action (waits)", "ACTIONSET COMPLETED SUCCESS"}))
            << joined(taken);
        // Lines counted over every log file (their order is not the order
        // they were written in).
        const auto count = [this](const std::string& what) {
            const std::string log = wholeLog();
            int n = 0;
            for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
                ++n;
            return n;
        };
        const std::string waitLine = "wait for a server's job list that names them";
        const std::string notesLine = "The run ledger's notes that waited for storage are written";
        const std::string endedLine = "Job " + std::string(row.uid) + " ended before the agent stopped; it is not run again";
        const int waitsBefore = count(waitLine);
        const int notesBefore = count(notesLine) + count(endedLine);
        switch (row.restart) {
        case Restart::StopAfterLift:
            ASSERT_EQ(Corvanta::Test::setFolderImmutable(storage(), false), "");
            ASSERT_NO_FATAL_FAILURE(endAgent(SIGTERM));
            ASSERT_NO_FATAL_FAILURE(startAndSettle());
            break;
        case Restart::KillThenLift:
            ASSERT_NO_FATAL_FAILURE(endAgent(SIGKILL));
            ASSERT_EQ(Corvanta::Test::setFolderImmutable(storage(), false), "");
            ASSERT_NO_FATAL_FAILURE(startAndSettle());
            break;
        case Restart::KillStartRefused:
            ASSERT_NO_FATAL_FAILURE(endAgent(SIGKILL));
            ASSERT_NO_FATAL_FAILURE(startAndSettle());
            EXPECT_EQ(reportLines(uid), taken) << "told while storage refused";
            ASSERT_EQ(Corvanta::Test::setFolderImmutable(storage(), false), "");
            {
                const int seen = ticks();
                ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 4; }, 30000)) << console();
            }
            break;
        }

        const QStringList lines = reportLines(uid);
        EXPECT_EQ(lines, taken) << joined(lines);
        // The server no longer lists the job (it took its end): no list
        // names it, so the job waits and nothing of it is told. Stopped after
        // the lift, the notes owed to the disk may have been written before
        // the stop (a heartbeat, or a whole job list), and then the ledger
        // itself knows the end: the start says so.
        const bool waits = count(waitLine) > waitsBefore;
        const bool notesWritten = count(notesLine) + count(endedLine) > notesBefore;
        EXPECT_EQ(count("Job " + std::string(row.uid) + " was running when the agent stopped"), 0) << console();
        if (row.restart == Restart::StopAfterLift)
            EXPECT_TRUE(waits || notesWritten) << console();
        else
            EXPECT_TRUE(waits) << console();
    }
}

// The storage fills while a job of two actions runs and the server takes no
// report: the second action's result and the job's end cannot be stored,
// and a stop loses them. The next start, with room and a server that takes
// reports, sends what was stored, then closes the second action with its
// result and the job with its result, both naming the full storage.
TEST_F(ScriptingFinals, ReportsLostOnAFullStorageAndAStopCloseEveryStartedAction)
{
    if (!holdStorage("mount -t tmpfs -o size=12m,mode=0700 none \"$1\""))
        GTEST_SKIP() << "the kernel refuses a mount namespace here; no full file system can be made for the agent";
    const std::string started = root_.file("second.started");
    const std::string go = root_.file("second.go");
    libraryScript(182, "First", "echo first\n");
    libraryScript(183, "Second", "[ -n \"$1\" ] && : > \"$1\"\nwhile [ ! -e \"$2\" ]; do sleep 0.1; done\nexit 3\n");
    ASSERT_NO_FATAL_FAILURE(startAgent(false));
    server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                               {"body_text", "internal error"}, {"times", -1}});
    const QString uid = "lost-on-full";
    pushJob(actionSetJob(uid, QJsonArray{QJsonArray{182, "one", ""},
                                         QJsonArray{183, "two", QString::fromStdString(started + " " + go)}}));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(started); }, 60000)) << console();

    ASSERT_TRUE(fillStorage()) << "the storage folder is not full";
    Corvanta::Test::writeFile(go, "go");
    ASSERT_TRUE(waitFor([&] { return wholeLog().find("Job lost-on-full completed") != std::string::npos; }, 60000))
        << console();
    ASSERT_NE(wholeLog().find("cannot be stored (job reports)"), std::string::npos) << console();
    ASSERT_NO_FATAL_FAILURE(endAgent(SIGTERM));

    emptyStorage();
    server_.control("DELETE", "/control/script");
    ASSERT_NO_FATAL_FAILURE(startAndSettle());
    ASSERT_TRUE(waitFor([&] { return jobEnded(uid); }, 30000)) << console();

    const QStringList lines = reportLines(uid);
    EXPECT_EQ(lines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (one)", "ACTION COMPLETED SUCCESS Action (one)",
                                  "ACTION STARTED Action (two)", "ACTION COMPLETED FAILURE Action (two)",
                                  "ACTIONSET COMPLETED FAILURE"}))
        << joined(lines);
    const QJsonArray reports = jobReports(uid);
    const QString full = "The job's report was cut: the agent's storage was full; its output is not kept";
    ASSERT_GE(reports.size(), 2);
    EXPECT_EQ(reports.at(reports.size() - 2).toObject().value("message").toString(), full);
    EXPECT_EQ(reports.last().toObject().value("message").toString(), full);
}

// Reports the server took whose rows the storage refused to remove are never
// sent again.
// - Immutable storage while the server takes a running job's STARTED
//   reports; the storage takes writes again and no later report of the job
//   comes before a stop: the removals go at a tick, and the next start sends
//   neither STARTED again (it reports the job interrupted, as the server's
//   list still waits for it).
TEST_F(ScriptingFinals, AStartedReportTakenWhileItsRemovalWasRefusedIsSentOnce)
{
    const std::string refused = storageThatKeepsTheImmutableFlag();
    if (!refused.empty())
        GTEST_SKIP() << refused;
    const std::string go = root_.file("taken.go");
    libraryScript(186, "Waits", "while [ ! -e \"$1\" ]; do sleep 0.1; done\necho done\n");
    ASSERT_NO_FATAL_FAILURE(startAgent(false));
    server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                               {"body_text", "internal error"}, {"times", -1}});
    const QString uid = "started-taken";
    pushJob(actionSetJob(uid, QJsonArray{QJsonArray{186, "waits", QString::fromStdString(go)}}));
    // Both STARTED reports are in the store and the server refuses them.
    ASSERT_TRUE(waitFor([&] { return wholeLog().find("name[Action (waits)] status[STARTED]") != std::string::npos &&
                                     wholeLog().find("A report of job started-taken was not taken") !=
                                         std::string::npos; },
                        60000))
        << console();
    ASSERT_EQ(Corvanta::Test::setFolderImmutable(storage(), true), "");
    server_.control("DELETE", "/control/script");
    ASSERT_TRUE(waitFor([&] { return reportLines(uid).size() >= 2; }, 60000)) << console();
    ASSERT_TRUE(waitFor([&] { return wholeLog().find("The removal of a sent job report cannot be stored") !=
                                     std::string::npos; },
                        30000))
        << console();
    const QStringList taken = reportLines(uid);
    ASSERT_EQ(taken, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (waits)"})) << joined(taken);

    ASSERT_EQ(Corvanta::Test::setFolderImmutable(storage(), false), "");
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 3; }, 30000)) << console();
    ASSERT_NO_FATAL_FAILURE(endAgent(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(startAndSettle());
    ASSERT_TRUE(waitFor([&] { return jobEnded(uid); }, 30000)) << console();

    const QStringList lines = reportLines(uid);
    EXPECT_EQ(lines.filter(QRegularExpression(" STARTED")).size(), 2) << joined(lines);
    EXPECT_EQ(lines.mid(0, 2), taken) << joined(lines);
    EXPECT_EQ(lines.filter(QRegularExpression("^ACTIONSET (COMPLETED|CANCELLED)")).size(), 1) << joined(lines);
}

// - Immutable storage while the server takes every report of a job that ran
//   to its end (its reports were stored while the server refused them):
//   neither the rows' removals nor the ledger's note of the final taken can
//   be written, and the agent ends (SIGTERM, or kill -9) before storage
//   takes writes again. The next start finds every row, the final among
//   them, and waits for a job list: the server's own (the job left it once
//   its end was taken), or one naming the job COMPLETED, drops them unsent.
TEST_F(ScriptingFinals, ReportsTakenWhileStorageWasImmutableAreNotSentAgainAfterARestart)
{
    const std::string refused = storageThatKeepsTheImmutableFlag();
    if (!refused.empty())
        GTEST_SKIP() << refused;
    libraryScript(188, "Quick", "echo quick\n");
    ASSERT_NO_FATAL_FAILURE(startAgent(false));
    const struct {
        const char* uid;
        int signal;
        bool listedDone; // a list names it COMPLETED (else the server's own list leaves it out)
    } rows[] = {{"immutable-taken-term", SIGTERM, false}, {"immutable-taken-kill", SIGKILL, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uid);
        const QString uid = QString::fromLatin1(row.uid);
        server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                                   {"body_text", "internal error"}, {"times", -1}});
        pushJob(actionSetJob(uid, QJsonArray{QJsonArray{188, "quick", ""}}));
        ASSERT_TRUE(waitFor([&] { return wholeLog().find("Job " + std::string(row.uid) + " completed") !=
                                         std::string::npos; },
                            60000))
            << console();
        const int submittedBefore = submitted();
        ASSERT_EQ(Corvanta::Test::setFolderImmutable(storage(), true), "");
        server_.control("DELETE", "/control/script");
        ASSERT_TRUE(waitFor([&] { return jobEnded(uid); }, 60000)) << console();
        const QStringList taken = reportLines(uid);
        ASSERT_EQ(taken, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (quick)",
                                      "ACTION COMPLETED SUCCESS Action (quick)", "ACTIONSET COMPLETED SUCCESS"}))
            << joined(taken);
        // Every report was seen taken (a kill before that would send one
        // again: not this case's matter).
        ASSERT_TRUE(waitFor([&] {
            const std::string log = wholeLog();
            return log.find("The removal of a sent job report cannot be stored") != std::string::npos &&
                   submitted() >= submittedBefore + 4;
        }, 30000)) << console();
        ASSERT_NO_FATAL_FAILURE(endAgent(row.signal));
        ASSERT_EQ(Corvanta::Test::setFolderImmutable(storage(), false), "");
        if (row.listedDone)
            server_.script(QJsonObject{
                {"path", kJobs}, {"prefix", true}, {"method", "GET"},
                {"body", QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", "1"},
                                     {"jobs", QJsonArray{QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"},
                                                                     {"jobStatus", "COMPLETED"}}}}}},
                {"times", -1}});
        ASSERT_NO_FATAL_FAILURE(startAndSettle());
        const QStringList lines = reportLines(uid);
        EXPECT_EQ(lines, taken) << joined(lines);
        if (row.listedDone)
            EXPECT_NE(wholeLog().find("stored report(s) of job " + std::string(row.uid) +
                                      " are not sent: the server has the job's end"),
                      std::string::npos)
                << console();
        server_.control("DELETE", "/control/script");
    }
}

// - A full storage while the server takes every report of a job that ran to
//   its end: the rows cannot go (a removal needs room for its journal), the
//   ledger notes the final as taken in its reserved room, and the agent is
//   killed. The next start, with room again, finds the rows and sends none.
TEST_F(ScriptingFinals, ReportsTakenOnAFullStorageAreNotSentAgainAfterAKill)
{
    if (!holdStorage("mount -t tmpfs -o size=12m,mode=0700 none \"$1\""))
        GTEST_SKIP() << "the kernel refuses a mount namespace here; no full file system can be made for the agent";
    libraryScript(187, "Quick", "echo quick\n");
    ASSERT_NO_FATAL_FAILURE(startAgent(false));
    server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                               {"body_text", "internal error"}, {"times", -1}});
    const QString uid = "taken-on-full";
    pushJob(actionSetJob(uid, QJsonArray{QJsonArray{187, "quick", ""}}));
    ASSERT_TRUE(waitFor([&] { return wholeLog().find("Job taken-on-full completed") != std::string::npos; }, 60000))
        << console();
    ASSERT_TRUE(fillStorage()) << "the storage folder is not full";
    server_.control("DELETE", "/control/script");
    ASSERT_TRUE(waitFor([&] { return jobEnded(uid); }, 60000)) << console();
    const QStringList taken = reportLines(uid);
    ASSERT_EQ(taken, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (quick)",
                                  "ACTION COMPLETED SUCCESS Action (quick)", "ACTIONSET COMPLETED SUCCESS"}))
        << joined(taken);
    ASSERT_NE(wholeLog().find("The removal of a sent job report cannot be stored"), std::string::npos) << console();
    ASSERT_NO_FATAL_FAILURE(endAgent(SIGKILL));

    emptyStorage();
    ASSERT_NO_FATAL_FAILURE(startAndSettle());
    const QStringList lines = reportLines(uid);
    EXPECT_EQ(lines, taken) << joined(lines);
}

// A kill between an action's end and the ledger's note of the job's end,
// as that kill leaves the storage: the running-jobs record holds the
// action's result, the ledger the job as started, and the report store the
// reports up to the action's result (stored, not sent) or up to its STARTED
// (the kill came before the result was stored). The job ran to its end: the
// next start sends every action's result and the job's real final, never
// CANCELLED. A job with an action still to run is interrupted, and the
// action that ended first gets its own result.
TEST_F(ScriptingFinals, AKillBetweenAnActionsEndAndTheJobsEndNoteGivesTheRealFinal)
{
    libraryScript(189, "Quick", "echo quick\n");
    const struct {
        const char* uid;
        QStringList actions;
        QString acts;       // the record's action states the kill left
        QStringList stored; // the store's rows the kill left, as reportLines names them
        QStringList told;   // what the server holds at the end
    } rows[] = {
        {"kill-after-stored-result", {"one"}, "s",
         {"ACTIONSET STARTED", "ACTION STARTED Action (one)", "ACTION COMPLETED SUCCESS Action (one)"},
         {"ACTIONSET STARTED", "ACTION STARTED Action (one)", "ACTION COMPLETED SUCCESS Action (one)",
          "ACTIONSET COMPLETED SUCCESS"}},
        {"kill-before-stored-result", {"one"}, "s", {"ACTIONSET STARTED", "ACTION STARTED Action (one)"},
         {"ACTIONSET STARTED", "ACTION STARTED Action (one)", "ACTION COMPLETED SUCCESS Action (one)",
          "ACTIONSET COMPLETED SUCCESS"}},
        {"kill-before-second-action", {"one", "two"}, "s.", {"ACTIONSET STARTED", "ACTION STARTED Action (one)"},
         {"ACTIONSET STARTED", "ACTION STARTED Action (one)", "ACTION COMPLETED SUCCESS Action (one)",
          "ACTIONSET CANCELLED FAILURE"}},
    };
    ASSERT_NO_FATAL_FAILURE(startAgent(false));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uid);
        const QString uid = QString::fromLatin1(row.uid);
        // Every report is held: the server takes none while the job runs.
        server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                                   {"body_text", "internal error"}, {"times", -1}});
        QJsonArray steps;
        for (const QString& action : row.actions)
            steps.append(QJsonArray{189, action, ""});
        pushJob(actionSetJob(uid, steps));
        ASSERT_TRUE(waitFor([&] { return wholeLog().find("Job " + std::string(row.uid) + " completed") !=
                                         std::string::npos; },
                            60000))
            << console();
        ASSERT_NO_FATAL_FAILURE(endAgent(SIGKILL));

        // The storage as the kill left it.
        {
            JobReportStore store(QString::fromStdString(storage() + "/agent.sqlite3"));
            ASSERT_TRUE(store.isOpen());
            for (const JobReportStore::Row& stored : store.all()) {
                if (stored.jobUid != uid)
                    continue;
                const QJsonObject e = QJsonDocument::fromJson(stored.body).object().value("nodes").toArray().at(0)
                                          .toObject().value("jobs").toArray().at(0).toObject();
                const QString line = QString("%1 %2 %3 %4")
                                         .arg(e.value("jobType").toString(), e.value("jobStatus").toString(),
                                              e.value("jobResult").toString(), e.value("sourceName").toString())
                                         .simplified();
                if (!row.stored.contains(line))
                    store.remove(stored.seq);
            }
            int left = 0;
            for (const JobReportStore::Row& stored : store.all())
                left += stored.jobUid == uid;
            ASSERT_EQ(left, row.stored.size()) << "the store does not hold the reports the case begins with";
        }
        {
            std::string why;
            auto ledger = Corvanta::Common::RunLedger::open(storage() + "/scripting-run-ledger", 65536, &why);
            ASSERT_TRUE(ledger) << why;
            ASSERT_TRUE(ledger->forget(row.uid, &why)) << why;
            ASSERT_TRUE(ledger->markStarted(row.uid, &why)) << why;
        }
        {
            const std::string path = storage() + "/scripting-running-jobs.json";
            QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(Corvanta::Test::readFile(path))).object();
            QJsonArray jobs = record.value("jobs").toArray();
            bool found = false;
            for (int i = 0; i < jobs.size(); ++i) {
                QJsonObject entry = jobs.at(i).toObject();
                if (entry.value("job").toObject().value("jobUid").toString() != uid)
                    continue;
                found = true;
                entry.insert("ended", false);
                entry.insert("action", 0);
                entry.insert("mark", "");
                entry.insert("acts", row.acts);
                jobs.replace(i, entry);
            }
            ASSERT_TRUE(found) << Corvanta::Test::readFile(path);
            record.insert("jobs", jobs);
            Corvanta::Test::writeFile(path, QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString());
        }

        server_.control("DELETE", "/control/script");
        ASSERT_NO_FATAL_FAILURE(startAndSettle());
        ASSERT_TRUE(waitFor([&] { return jobEnded(uid); }, 60000)) << joined(reportLines(uid)) << console();
        const int seen = ticks();
        ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 3; }, 30000)) << console();
        const QStringList lines = reportLines(uid);
        EXPECT_EQ(lines, row.told) << joined(lines);
    }
}

// A job runs (its STARTED reports taken, or held in a report outage) when
// the agent is killed (kill -9) or stopped (SIGTERM). The first job lists of
// the next start leave it out: a list of another job only, an empty list, a
// "jobs" that is no list, no "jobs" member. None of them settles it: it waits
// until the server's own list names it as still waiting, then the server
// hears what was held and the job's interrupted final, once, within a
// minute, and the job never runs again.
TEST_F(ScriptingFinals, ListsThatLeaveAnInterruptedJobOutDecideNothingOfIt)
{
    const std::string runs = root_.file("left-out.runs");
    libraryScript(184, "Counts", "echo run >> \"$1\"\nwhile [ ! -e \"$2\" ]; do sleep 0.1; done\necho done\n");
    ASSERT_NO_FATAL_FAILURE(startAgent(false));
    const QJsonObject other{{"jobUid", "someone-else"}, {"jobType", "ACTIONSET"}, {"jobStatus", "COMPLETED"}};
    const QJsonObject withJobs[] = {
        QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", "1"}, {"jobs", QJsonArray{other}}},
        QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", "1"}, {"jobs", QJsonArray{}}},
        QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", "1"}, {"jobs", "left-out"}},
        QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", "1"}},
    };
    const char* listNames[] = {"another-job", "no-job", "jobs-not-a-list", "no-jobs-member"};
    const struct {
        int signal;
        int list; // index in withJobs
        bool outage;
    } rows[] = {{SIGKILL, 0, false}, {SIGKILL, 1, false}, {SIGKILL, 2, false}, {SIGKILL, 3, false},
                {SIGTERM, 0, false}, {SIGTERM, 1, false}, {SIGTERM, 2, false}, {SIGTERM, 3, false},
                {SIGKILL, 1, true},  {SIGTERM, 0, true}};
    int n = 0;
    for (const auto& row : rows) {
        const QString uid = QString("left-out-%1-%2%3-%4")
                                .arg(row.signal == SIGKILL ? "kill" : "term", listNames[row.list],
                                     row.outage ? "-outage" : "")
                                .arg(++n);
        SCOPED_TRACE(uid.toStdString());
        const std::string go = root_.file(uid.toStdString() + ".go");
        const std::string ran = runs + "." + std::to_string(n);
        if (row.outage)
            server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                                       {"body_text", "internal error"}, {"times", -1}});
        const int submittedBefore = submitted();
        pushJob(actionSetJob(uid, QJsonArray{QJsonArray{184, "counts", QString::fromStdString(ran + " " + go)}}));
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ran); }, 60000)) << console();
        if (row.outage)
            ASSERT_TRUE(waitFor([&] { return wholeLog().find("A report of job " + uid.toStdString() +
                                                             " was not taken") != std::string::npos; },
                                30000))
                << console();
        else
            // Taken, and known taken (out of the store): a kill between the
            // two would send a report again (not this case's matter).
            ASSERT_TRUE(waitFor([&] { return reportLines(uid).size() >= 2 && submitted() >= submittedBefore + 2; },
                                60000))
                << console();
        ASSERT_NO_FATAL_FAILURE(endAgent(row.signal));
        server_.control("DELETE", "/control/script");
        // The next start's lists leave the job out, three of them at least.
        server_.script(QJsonObject{{"path", kJobs}, {"prefix", true}, {"method", "GET"}, {"body", withJobs[row.list]},
                                   {"times", -1}});
        const int since = server_.lastRequestId();
        ASSERT_NO_FATAL_FAILURE(startAgent(true));
        ASSERT_TRUE(waitFor([&] { return listsSince(since).size() >= 3; }, 30000)) << console();
        const QStringList beforeTheList =
            row.outage ? QStringList() : QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (counts)"};
        EXPECT_EQ(reportLines(uid), beforeTheList) << "told on a list that left the job out";
        // Then the server's own lists, which name it as still waiting.
        server_.control("DELETE", "/control/script");
        ASSERT_TRUE(waitFor([&] { return jobEnded(uid); }, 60000)) << joined(reportLines(uid)) << console();
        const QStringList lines = reportLines(uid);
        EXPECT_EQ(lines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (counts)",
                                      "ACTION CANCELLED FAILURE Action (counts)", "ACTIONSET CANCELLED FAILURE"}))
            << joined(lines);
        EXPECT_EQ(Corvanta::Test::readFile(ran), "run\n") << "the job ran again";
        EXPECT_EQ(wholeLog().find("Job " + uid.toStdString() + " has its end with the server"), std::string::npos);
        Corvanta::Test::writeFile(go, "go");
    }
    // Later lists tell nothing new of them.
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 3; }, 30000)) << console();
    n = 0;
    for (const auto& row : rows) {
        const QString uid = QString("left-out-%1-%2%3-%4")
                                .arg(row.signal == SIGKILL ? "kill" : "term", listNames[row.list],
                                     row.outage ? "-outage" : "")
                                .arg(++n);
        EXPECT_EQ(reportLines(uid).size(), 4) << uid.toStdString();
        EXPECT_EQ(Corvanta::Test::readFile(runs + "." + std::to_string(n)), "run\n") << uid.toStdString();
    }
}

// A schedule entry (the agent's own run: no server list ever names it) runs
// while the server takes no report and the storage is full, so its end can
// be neither stored nor sent; SIGTERM; the storage is freed and the server
// takes reports again. The next start tells the server that run's end (a
// short final naming the full storage), without waiting for any list.
TEST_F(ScriptingFinals, AScheduledRunWhoseEndCouldNotBeStoredGetsItsFinalAtTheNextStart)
{
    if (!holdStorage("mount -t tmpfs -o size=12m,mode=0700 none \"$1\""))
        GTEST_SKIP() << "the kernel refuses a mount namespace here; no full file system can be made for the agent";
    const std::string ran = root_.file("scheduled.runs");
    const std::string go = root_.file("scheduled.go");
    libraryScript(185, "Scheduled", "echo run >> \"$1\"\nwhile [ ! -e \"$2\" ]; do sleep 0.1; done\necho done\n");
    const QJsonObject config{
        {"sched-full",
         QJsonObject{{"enabled", true},
                     {"schedule", QJsonObject{{"scheduleType", "RUN_IMMEDIATELY"}, {"timeZone", "UTC"}}},
                     {"actions", QJsonArray{QJsonObject{
                                     {"scriptId", 185}, {"scriptName", "sched"}, {"actionName", "sched"},
                                     {"parameters", QJsonObject{{"scriptParam", QString::fromStdString(ran + " " + go)}}}}}}}}};
    server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                               {"body_text", "internal error"}, {"times", -1}});
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kSchedules}, {"body", QJsonObject{{"config", config}, {"updateTime", "1"}}}});
    ASSERT_NO_FATAL_FAILURE(startAgent(false));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ran); }, 60000)) << console();
    {
        std::ofstream filler(storage() + "/filler", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        while (filler.write(block.data(), block.size()))
            ;
    }
    {
        std::ofstream more(storage() + "/more", std::ios::binary);
        const std::string block(4096, 'm');
        more.write(block.data(), block.size());
        more.flush();
        ASSERT_FALSE(more.good()) << "the storage folder is not full";
    }
    Corvanta::Test::writeFile(go, "go");
    ASSERT_TRUE(waitFor([&] { return wholeLog().find("cannot be stored (job reports)") != std::string::npos &&
                                     std::regex_search(wholeLog(), std::regex("Job [-0-9a-f]+ completed")); },
                        60000))
        << console();
    ASSERT_NO_FATAL_FAILURE(endAgent(SIGTERM));
    // Nothing of the run reached the server.
    const QJsonObject before =
        server_.control("GET", "/control/job-reports?node=" + nodeId()).toObject().value("reports").toObject();
    ASSERT_TRUE(before.isEmpty()) << QJsonDocument(before).toJson().toStdString();

    std::filesystem::remove(storage() + "/filler");
    std::filesystem::remove(storage() + "/more");
    server_.control("DELETE", "/control/script");
    // The entry is not to run again at this start.
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kSchedules}, {"body", QJsonObject{{"config", QJsonObject{}}, {"updateTime", "2"}}}});
    ASSERT_NO_FATAL_FAILURE(startAndSettle());
    QString uid;
    ASSERT_TRUE(waitFor([&] {
        const QJsonObject all =
            server_.control("GET", "/control/job-reports?node=" + nodeId()).toObject().value("reports").toObject();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (!it.key().isEmpty()) {
                uid = it.key();
                return jobEnded(uid);
            }
        return false;
    }, 60000)) << console();
    const QStringList lines = reportLines(uid);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), "ACTIONSET COMPLETED SUCCESS") << joined(lines);
    EXPECT_EQ(lines.filter(QRegularExpression("^ACTIONSET (COMPLETED|CANCELLED)")).size(), 1) << joined(lines);
    EXPECT_EQ(jobReports(uid).last().toObject().value("message").toString(),
              "The job's report was cut: the agent's storage was full; its output is not kept");
    EXPECT_EQ(Corvanta::Test::readFile(ran), "run\n") << "the entry ran again";
}
