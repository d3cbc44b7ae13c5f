// The agent program stopped (SIGTERM) while a script job is under way and
// the server is slow, then started again: once the stop began no action of
// the job starts, every job ends once at the server, an action that ran is
// never reported cancelled, and a script download cut by the stop is neither
// a script the system cannot run nor a reason for a burst of downloads.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kJobs = "/ws/agent/job/actionset";
const QString kSubmitJob = "/ws/agent/submit/job";
const QString kScripts = "/ws/agent/scripting/scripts/";

class ScriptingStopIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        server_.control("DELETE", "/control/script");
        server_.control("POST", "/control/document", QJsonObject{{"path", kJobs}, {"delete", true}});
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                                  {"featureFlags", QJsonArray{"FEATURE_WRK_SRC"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        startId_ = server_.lastRequestId();
    }
    void TearDown() override
    {
        Corvanta::Test::killAgent(agent_);
        server_.control("DELETE", "/control/script");
    }

    void startAgent()
    {
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
            s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 300);
        });
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
        ASSERT_TRUE(waitFor([&] { return nodeId() != 0; }, 30000)) << "no registration\n" << log();
        ASSERT_TRUE(waitFor([&] { return !Corvanta::Test::requestsUnder(server_, kJobs, startId_).empty(); }, 30000))
            << log();
    }
    // SIGTERM; the moment it was sent (milliseconds since the epoch).
    qint64 terminate()
    {
        const qint64 at = QDateTime::currentMSecsSinceEpoch();
        EXPECT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
        return at;
    }
    void waitForEnd()
    {
        ASSERT_TRUE(agent_.waitForFinished(30000)) << "the agent did not end on SIGTERM\n" << log();
    }

    int nodeId() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }
    // A library script; `code` runs with the action's parameter as $1.
    void libraryScript(int id, const QString& code)
    {
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", kScripts + QString::number(id)},
                                    {"body", QJsonObject{{"name", QString("Script %1").arg(id)}, {"contentId", 1},
                                                         {"language", "sh"},
                                                         {"code", QString::fromLatin1(code.toUtf8().toBase64())},
                                                         {"architecture", QJsonArray{"64"}},
                                                         {"operatingSystems", QJsonArray{"LINUX"}}}}});
    }
    // The script `id` writes "<parameter> <start in ms since the epoch>"
    // into the runs file, then waits until the file "<runs>.<parameter>.go"
    // exists when `gated` (at most 20 s).
    void tallyScript(int id, bool gated)
    {
        QString code = "echo \"$1 $(date +%s%3N)\" >> \"" + runs() + "\"\n";
        if (gated)
            code += "i=0; while [ ! -e \"" + runs() + ".$1.go\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n";
        libraryScript(id, code);
    }
    QString runs() const { return QString::fromStdString(root_.file("runs")); }
    // Parameter -> start times of its runs.
    std::map<std::string, std::vector<qint64>> runsSoFar() const
    {
        std::map<std::string, std::vector<qint64>> out;
        const QString text = QString::fromStdString(Corvanta::Test::readFile(runs().toStdString()));
        for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
            const QStringList parts = line.split(' ');
            out[parts.value(0).toStdString()].push_back(parts.value(1).toLongLong());
        }
        return out;
    }
    void release(const QString& parameter) const { Corvanta::Test::writeFile((runs() + "." + parameter + ".go").toStdString(), ""); }

    static QJsonObject action(int scriptId, const QString& name, const QString& parameter)
    {
        return QJsonObject{{"scriptId", scriptId}, {"scriptName", name}, {"actionName", name},
                           {"parameters", QJsonObject{{"scriptParam", parameter}}}};
    }
    void pushJob(const QString& uid, const QJsonArray& actions)
    {
        const QJsonObject job{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"},
                              {"nodeId", nodeId()}, {"createTime", "2024-05-01T10:00:00Z"},
                              {"content", QJsonObject{{"actionsetScheduleName", "Set " + uid}, {"enabled", true},
                                                      {"actions", actions}}}};
        server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId()}, {"jobs", QJsonArray{job}}});
        Corvanta::Test::callAgent(server_, nodeId(), ".fetch", "backend", 10, QJsonArray{"ACTIONSET_JOB"});
    }
    // What the server took of the job, in order.
    QList<QJsonObject> reports(const QString& uid)
    {
        QList<QJsonObject> out;
        for (const QJsonValue& v : server_.control("GET", "/control/job-reports?node=" + QString::number(nodeId()) +
                                                              "&jobUid=" + uid)
                                       .toObject().value("reports").toArray())
            out << v.toObject();
        return out;
    }
    // "<jobType> <jobStatus> <jobResult> <sourceName>" of each report.
    QStringList lines(const QString& uid)
    {
        QStringList out;
        for (const QJsonObject& e : reports(uid)) {
            QStringList parts;
            for (const char* key : {"jobType", "jobStatus", "jobResult", "sourceName"})
                if (!e.value(key).toString().isEmpty())
                    parts << e.value(key).toString();
            out << parts.join(' ');
        }
        return out;
    }
    int finals(const QString& uid)
    {
        int n = 0;
        for (const QString& line : lines(uid))
            n += line.startsWith("ACTIONSET COMPLETED") || line.startsWith("ACTIONSET CANCELLED");
        return n;
    }
    // Whether a job report holding every one of `needles` reached the server
    // (recorded when it came, before any scripted delay of its answer).
    bool reportPosted(const QStringList& needles, int since)
    {
        for (const QJsonObject& r : Corvanta::Test::requestsUnder(server_, kSubmitJob, since, "POST")) {
            const QString body = r.value("body").toString();
            bool all = true;
            for (const QString& needle : needles)
                all = all && body.contains(needle);
            if (all)
                return true;
        }
        return false;
    }
    int downloads(int scriptId, int since)
    {
        return Corvanta::Test::requestsUnder(server_, kScripts + QString::number(scriptId), since).size();
    }
    std::string log() const { return Corvanta::Test::agentLog(root_); }
    // Heartbeats of the scripting worker so far (each writes a line).
    int ticks() const
    {
        const std::string all = Corvanta::Test::agentLog(root_, std::string::npos);
        int n = 0;
        for (auto at = all.find("timerEvent"); at != std::string::npos; at = all.find("timerEvent", at + 1))
            ++n;
        return n;
    }
    static std::string joined(const QStringList& l) { return l.join("\n").toStdString(); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

// A job of two actions of one (cached) script. The server answers job
// reports 4 s late; the second action's script download is held when the
// first action's result report is posted. SIGTERM comes right after that
// post, during its 4 s, or just after its answer, and the download's answer
// comes during the stop. No action starts after the signal; after a restart
// the job has one final, and an action that ran is reported with its result,
// never cancelled.
TEST_F(ScriptingStopIntegration, NoActionStartsOnceTheStopBeganWhateverTheReportAnswersDo)
{
    const int scriptId = 71;
    tallyScript(scriptId, true);
    startAgent();
    const struct {
        const char* name;
        int afterPostMs; // SIGTERM this long after the report was posted
    } moments[] = {{"right after the post", 0}, {"while its answer is held", 2000}, {"just after its answer", 4300}};
    int round = 0;
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        const QString uid = QString("stop-moment-%1").arg(round);
        const QString first = uid + "-one";
        const QString second = uid + "-two";
        const QString gate = "stop-moment-download-" + QString::number(round) + "-" + clientUid_;
        ++round;
        const int since = server_.lastRequestId();
        pushJob(uid, QJsonArray{action(scriptId, "one", first), action(scriptId, "two", second)});
        ASSERT_TRUE(waitFor([&] { return runsSoFar().count(first.toStdString()) > 0; }, 30000)) << log();
        // From here the job reports wait 4 s for their answer, and the next
        // download of the script is held.
        server_.script(QJsonObject{{"path", kSubmitJob}, {"method", "POST"}, {"delay", 4.0}, {"times", -1}});
        server_.script(QJsonObject{{"path", kScripts + QString::number(scriptId)}, {"hold", gate}});
        release(first);
        ASSERT_TRUE(waitFor([&] { return reportPosted({"\"" + uid + "\"", "Action (one)", "\"COMPLETED\""}, since); }, 30000, 20))
            << log();
        ASSERT_TRUE(waitFor([&] { return downloads(scriptId, since) >= 2; }, 10000, 20)) << log();
        if (moment.afterPostMs > 0)
            waitFor([] { return false; }, moment.afterPostMs, 50);
        const qint64 signalled = terminate();
        // The held download is answered while the agent stops.
        waitFor([&] { return agent_.state() == QProcess::NotRunning; }, 1000, 50);
        server_.control("POST", "/control/gate", QJsonObject{{"name", gate}, {"open", true}});
        waitForEnd();
        const int downloadsAtStop = downloads(scriptId, since);

        // Whatever ran, ran before the signal.
        for (const auto& [parameter, starts] : runsSoFar())
            for (const qint64 start : starts)
                EXPECT_LE(start, signalled) << parameter << " started after the signal";
        EXPECT_LE(downloadsAtStop, 2) << "the cut download was tried again";

        server_.control("DELETE", "/control/script");
        release(second);
        startAgent();
        ASSERT_TRUE(waitFor([&] { return finals(uid) >= 1; }, 60000)) << joined(lines(uid)) << "\n" << log();
        // Time for a second final, were one to come.
        const int seen = ticks();
        ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 3; }, 30000)) << log();
        const QStringList got = lines(uid);
        EXPECT_EQ(finals(uid), 1) << joined(got);
        const auto ran = runsSoFar();
        for (const QString& parameter : {first, second}) {
            const QString which = parameter.section('-', -1);
            const auto found = ran.find(parameter.toStdString());
            const int times = found == ran.end() ? 0 : static_cast<int>(found->second.size());
            EXPECT_LE(times, 1) << parameter.toStdString() << " ran again";
            const bool completed = got.contains("ACTION COMPLETED SUCCESS Action (" + which + ")");
            const bool cancelled = got.filter("ACTION CANCELLED FAILURE Action (" + which + ")").size() > 0;
            if (times > 0) {
                EXPECT_TRUE(completed) << which.toStdString() << " ran; its result is missing\n" << joined(got);
                EXPECT_FALSE(cancelled) << which.toStdString() << " ran, yet was reported cancelled\n" << joined(got);
            } else {
                EXPECT_FALSE(completed) << which.toStdString() << " never ran\n" << joined(got);
            }
        }
    }
}

// SIGTERM while the only action's script download waits for the server: the
// stop does not turn into repeated downloads, and the job is never failed as
// a script this system does not support; after a restart it ends once (run,
// or reported interrupted) with at most two more downloads.
TEST_F(ScriptingStopIntegration, AStopDuringAScriptDownloadIsNoUnsupportedScriptAndNoBurst)
{
    const int scriptId = 72;
    tallyScript(scriptId, false);
    startAgent();
    const QString uid = "stop-download";
    const QString gate = "stop-download-" + clientUid_;
    server_.script(QJsonObject{{"path", kScripts + QString::number(scriptId)}, {"hold", gate}});
    const int since = server_.lastRequestId();
    pushJob(uid, QJsonArray{action(scriptId, "fetched", uid)});
    ASSERT_TRUE(waitFor([&] { return downloads(scriptId, since) >= 1; }, 30000, 20)) << log();
    const qint64 signalled = terminate();
    waitFor([&] { return agent_.state() == QProcess::NotRunning; }, 1000, 50);
    server_.control("POST", "/control/gate", QJsonObject{{"name", gate}, {"open", true}});
    waitForEnd();
    EXPECT_EQ(downloads(scriptId, since), 1) << "the download was tried again while the agent stopped";
    for (const auto& [parameter, starts] : runsSoFar())
        for (const qint64 start : starts)
            EXPECT_LE(start, signalled) << parameter << " started after the signal";

    const int restart = server_.lastRequestId();
    startAgent();
    ASSERT_TRUE(waitFor([&] { return finals(uid) >= 1; }, 60000)) << joined(lines(uid)) << "\n" << log();
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 3; }, 30000)) << log();
    EXPECT_EQ(finals(uid), 1) << joined(lines(uid));
    EXPECT_LE(downloads(scriptId, restart), 2);
    for (const QJsonObject& r : reports(uid)) {
        const QString text = QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
        EXPECT_FALSE(text.contains("not supported")) << text.toStdString();
    }
    const auto ran = runsSoFar();
    const QStringList got = lines(uid);
    if (ran.count(uid.toStdString()))
        EXPECT_TRUE(got.contains("ACTIONSET COMPLETED SUCCESS")) << joined(got);
    else
        EXPECT_TRUE(got.filter("ACTIONSET CANCELLED").size() == 1) << joined(got);
}

} // namespace
