// The agent program's scripting worker end to end against the development
// server, in a temporary installation root: the job download and the two
// schedule configurations after log-in, the server's ".fetch" calls, a
// refusal of an unapproved node, and the private policy copies.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "support/immutable_flag.h"
#include "support/sanitizer_cost.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QHash>
#include <QJsonArray>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kJobs = "/ws/agent/job/actionset";
const QString kSchedules = "/ws/agent/config/actionsetschedules";
const QString kTasks = "/ws/agent/config/scheduledTask";
// The message of a final report the agent rebuilt from its run ledger.
const QString kShortFinal =
    "The job's report was cut: too many reports waited for the server; its output is not kept";
const QString kInterrupted = "The agent stopped while the job ran; the job was not run again";

class ScriptingIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        // What an earlier test served to every node (a huge job list, say)
        // is gone.
        for (const QString& path : {kJobs, kSchedules})
            server_.control("POST", "/control/document", QJsonObject{{"path", path}, {"delete", true}});
        // Debug mode: the scripting worker ticks every 15 s.
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                                  {"featureFlags", QJsonArray{"FEATURE_WRK_SRC"}}}}});
        // Documents for every node an earlier test of the program left (a
        // job list, schedules) would answer this test's downloads.
        for (const QString& path : {kJobs, kSchedules})
            server_.control("POST", "/control/document", QJsonObject{{"path", path}, {"delete", true}});
        // Answers an earlier test scripted for good (a server that refuses
        // every report) would meet this test's agent: the cases run in
        // more than one order (ctest runs the program in parts).
        server_.control("DELETE", "/control/script");
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        startId_ = server_.lastRequestId();
    }

    void TearDown() override
    {
        Corvanta::Test::killAgent(agent_);
        Corvanta::Test::killAgent(holder_);
    }

    // `extra` is added to the agent's environment.
    void startAgent(bool appendConsole = false, const QProcessEnvironment& extra = QProcessEnvironment())
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        env.insert(extra);
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, appendConsole));
    }

    // Starts the agent in a mount namespace of its own in which `folder`
    // (relative to the root) is a small tmpfs filled to the last byte; false
    // when the kernel refuses the namespace.
    bool startAgentWithAFullFolder(const std::string& folder) { return startAgentWithSmallFolders({folder}, true); }
    // The same with each of `folders` a small tmpfs of its own, filled at
    // once or left empty (to be filled later with fillAgentFolder).
    bool startAgentWithSmallFolders(const std::vector<std::string>& folders, bool filled)
    {
        const QStringList unshare = ::geteuid() == 0 ? QStringList{"-m", "--propagation", "private"}
                                                     : QStringList{"-r", "-m", "--propagation", "private"};
        if (QProcess::execute("unshare", unshare + QStringList{"true"}) != 0)
            return false;
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        agent_.setProcessEnvironment(env);
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")));
        QString script;
        QStringList arguments{QStringLiteral(CORVANTA_AGENT_BINARY)};
        for (std::size_t i = 0; i < folders.size(); ++i) {
            Corvanta::Test::makeDirs(root_.file(folders[i]));
            const QString at = QString("\"$%1\"").arg(i + 1);
            script += "mount -t tmpfs -o size=64k,mode=0700 none " + at + " || exit 90; ";
            if (filled)
                script += "head -c 1048576 /dev/zero > " + at + "/filler 2>/dev/null; ";
            arguments << QString::fromStdString(root_.file(folders[i]));
        }
        agent_.start("unshare", unshare + QStringList{"/bin/sh", "-c", script + "exec \"$0\""} + arguments);
        return agent_.waitForStarted(10000);
    }
    // Starts the agent in a mount namespace of its own in which its storage
    // folder is a small ext4 file system (kept in an image file in the root),
    // which keeps the immutable flag; false when the kernel refuses the
    // namespace, the loop device or the file system.
    bool startAgentWithStorageOnExt4()
    {
        if (::geteuid() != 0 || QProcess::execute("unshare", {"-m", "--propagation", "private", "true"}) != 0)
            return false;
        const QString image = QString::fromStdString(root_.file("storage.img"));
        std::error_code ec;
        Corvanta::Test::writeFile(image.toStdString(), "");
        std::filesystem::resize_file(image.toStdString(), 16 * 1024 * 1024, ec);
        if (ec || QProcess::execute("mkfs.ext4", {"-q", "-F", image}) != 0)
            return false;
        const std::string storage = dataFile("storage");
        Corvanta::Test::makeDirs(storage);
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        agent_.setProcessEnvironment(env);
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")));
        const QString mount = "mount -o loop \"$1\" \"$2\" || exit 90; chmod 0700 \"$2\" || exit 90; exec \"$0\"";
        agent_.start("unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", mount,
                                 QStringLiteral(CORVANTA_AGENT_BINARY), image, QString::fromStdString(storage)});
        if (!agent_.waitForStarted(10000))
            return false;
        // Mounted, or the shell gave up.
        const QString seen = QStringLiteral("/proc/%1/root%2/lost+found")
                                 .arg(agent_.processId())
                                 .arg(QString::fromStdString(storage));
        waitFor([&] { return QFileInfo::exists(seen) || agent_.state() == QProcess::NotRunning; }, 10000);
        return agent_.state() == QProcess::Running && QFileInfo::exists(seen);
    }
    // `folder` (relative to the root) as the running agent sees it.
    std::string agentsView(const std::string& folder) const
    {
        return "/proc/" + std::to_string(agent_.processId()) + "/root" + root_.file(folder);
    }
    // Fills the agent's small folder to the last byte with a file "filler",
    // or takes that file away again.
    bool fillAgentFolder(const std::string& folder)
    {
        const std::string filler = agentsView(folder) + "/filler";
        QProcess::execute("/bin/sh", {"-c", "head -c 1048576 /dev/zero > \"$0\" 2>/dev/null", QString::fromStdString(filler)});
        struct stat st {};
        return ::stat(filler.c_str(), &st) == 0 && st.st_size > 0;
    }
    bool emptyAgentFolder(const std::string& folder) { return ::unlink((agentsView(folder) + "/filler").c_str()) == 0; }
    // The files the agent sees in its folder `folder` (relative to the root),
    // joined by spaces.
    std::string filesAgentSeesIn(const std::string& folder) const
    {
        return QDir(QString::fromStdString(agentsView(folder)))
            .entryList(QDir::Files | QDir::Hidden | QDir::System)
            .join(' ')
            .toStdString();
    }

    // ---- the agent's wall clock, moved by libfaketime in its environment only
    // The library; empty when it is not installed.
    static QString fakeTimeLibrary() { return Corvanta::Test::wallClockLibrary(); }
    // The environment that runs the agent on a clock offset from the real one
    // by what `fakeTimeFile` holds (read at every look at the clock); the
    // monotonic clock and the waits on it stay real.
    QProcessEnvironment fakeTimeEnvironment() const
    {
        QProcessEnvironment env;
        Corvanta::Test::moveWallClockOnly(env);
        env.insert("FAKETIME_TIMESTAMP_FILE", QString::fromStdString(fakeTimeFile()));
        env.insert("FAKETIME_NO_CACHE", "1");
        return env;
    }
    std::string fakeTimeFile() const { return root_.file("faketime.offset"); }
    // Sets the agent's clock to `when` (seconds since the epoch); it runs on
    // from there. The offset file is replaced whole, never seen half written.
    void setAgentClock(qint64 when)
    {
        agentOffset_ = when - QDateTime::currentSecsSinceEpoch();
        const std::string next = fakeTimeFile() + ".next";
        Corvanta::Test::writeFile(next, (agentOffset_ < 0 ? "" : "+") + std::to_string(agentOffset_) + "\n");
        std::filesystem::rename(next, fakeTimeFile());
    }
    qint64 agentClock() const { return QDateTime::currentSecsSinceEpoch() + agentOffset_; }
    qint64 agentOffset_ = 0;

    // ---- jobs and what the server received of them ----
    // A library script the server serves as /ws/agent/scripting/scripts/<id>.
    void libraryScript(int id, const QString& name, const QString& code)
    {
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", QString("/ws/agent/scripting/scripts/%1").arg(id)},
                                    {"body", QJsonObject{{"name", name}, {"contentId", 1}, {"language", "sh"},
                                                         {"code", QString::fromLatin1(code.toUtf8().toBase64())},
                                                         {"architecture", QJsonArray{"64"}},
                                                         {"operatingSystems", QJsonArray{"LINUX"}}}}});
    }
    static QJsonObject scriptAction(int scriptId, const QString& actionName, const QString& param = QString(),
                                    const QString& runAs = QString())
    {
        QJsonObject parameters{{"scriptParam", param}};
        if (!runAs.isEmpty())
            parameters.insert("runAs", runAs);
        return QJsonObject{{"scriptId", scriptId}, {"scriptName", actionName}, {"actionName", actionName},
                           {"parameters", parameters}};
    }
    QJsonObject actionSetJob(const QString& uid, const QJsonArray& actions)
    {
        return QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"},
                           {"nodeId", nodeId().toInt()}, {"createTime", "2024-05-01T10:00:00Z"},
                           {"content", QJsonObject{{"actionsetScheduleName", "Set " + uid}, {"enabled", true},
                                                   {"actions", actions}}}};
    }
    void pushJobs(const QJsonArray& jobs)
    {
        server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId().toInt()}, {"jobs", jobs}});
        fetch("ACTIONSET_JOB");
    }
    // Every entry the server received for the job, in arrival order.
    QJsonArray jobReports(const QString& uid)
    {
        return server_.control("GET", "/control/job-reports?node=" + nodeId() + "&jobUid=" + uid)
            .toObject().value("reports").toArray();
    }
    // "<jobType> <jobStatus> <jobResult> <sourceName>" of each report (empty
    // ones left out).
    QStringList reportLines(const QString& uid)
    {
        QStringList lines;
        for (const QJsonValue& v : jobReports(uid)) {
            const QJsonObject e = v.toObject();
            QStringList parts;
            for (const char* key : {"jobType", "jobStatus", "jobResult", "sourceName"})
                if (!e.value(key).toString().isEmpty())
                    parts << e.value(key).toString();
            lines << parts.join(' ');
        }
        return lines;
    }
    // A report that ends the whole job reached the server (where it stands
    // among the job's reports is for the test to check).
    bool jobEnded(const QString& uid)
    {
        for (const QJsonValue& v : jobReports(uid)) {
            const QJsonObject e = v.toObject();
            const QString status = e.value("jobStatus").toString();
            if (e.value("jobType").toString() == "ACTIONSET" && (status == "COMPLETED" || status == "CANCELLED"))
                return true;
        }
        return false;
    }
    static QString actionOutput(const QJsonObject& entry)
    {
        return entry.value("data").toObject().value("message").toObject().value("params").toObject()
            .value("output").toString();
    }
    // The entries of the job with that type and status.
    QList<QJsonObject> reportsWith(const QString& uid, const QString& type, const QString& status)
    {
        QList<QJsonObject> out;
        for (const QJsonValue& v : jobReports(uid))
            if (v.toObject().value("jobType").toString() == type && v.toObject().value("jobStatus").toString() == status)
                out << v.toObject();
        return out;
    }
    static std::string joined(const QStringList& lines) { return lines.join("\n").toStdString(); }

    // Living (not zombie) processes of the process group `pgid`.
    static int livingInGroup(pid_t pgid)
    {
        int n = 0;
        DIR* proc = ::opendir("/proc");
        if (!proc)
            return -1;
        while (const dirent* e = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0 || ::getpgid(pid) != pgid)
                continue;
            const std::string stat = Corvanta::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
                continue;
            ++n;
        }
        ::closedir(proc);
        return n;
    }
    static bool living(pid_t pid)
    {
        const std::string stat = Corvanta::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }
    // The pid a script wrote into `file` (first word of its first line); 0 while none.
    static pid_t pidIn(const std::string& file)
    {
        const std::string text = Corvanta::Test::readFile(file);
        return static_cast<pid_t>(std::atoi(text.c_str()));
    }
    // What the agent's script and temporary folders hold that a run left:
    // script files, installer folders, staged downloads.
    std::vector<std::string> leftOvers() const
    {
        std::vector<std::string> found;
        std::error_code ec;
        const std::string temp = root_.file("opt/CorvantaAgent/programdata/tmp");
        for (const auto& e : std::filesystem::directory_iterator(temp + "/scripts", ec))
            found.push_back(e.path().string());
        for (const auto& e : std::filesystem::directory_iterator(temp, ec))
            if (e.path().filename().string().rfind("vrxFile_", 0) == 0)
                found.push_back(e.path().string());
        return found;
    }

    // uid -> "<jobType> <jobStatus> <jobResult>" of every report the server
    // received of each job, in arrival order.
    QHash<QString, QStringList> allReportLines()
    {
        QHash<QString, QStringList> out;
        const QJsonObject all =
            server_.control("GET", "/control/job-reports?node=" + nodeId()).toObject().value("reports").toObject();
        for (auto it = all.begin(); it != all.end(); ++it)
            for (const QJsonValue& v : it.value().toArray()) {
                const QJsonObject e = v.toObject();
                out[it.key()] << QString("%1 %2 %3").arg(e.value("jobType").toString(), e.value("jobStatus").toString(),
                                                        e.value("jobResult").toString()).trimmed();
                if (e.value("jobType").toString() == "ACTION" && e.value("jobStatus").toString() == "COMPLETED")
                    out[it.key()].last() += " [" + actionOutput(e).trimmed() + "]";
            }
        return out;
    }
    // `count` one-action jobs "<prefix>-<n>" of the tally script `scriptId`
    // (which writes its parameter, the job's uid, as a line).
    QJsonArray tallyJobs(const QString& prefix, int count, int scriptId)
    {
        QJsonArray jobs;
        for (int i = 0; i < count; ++i) {
            const QString uid = QString("%1-%2").arg(prefix).arg(i);
            jobs.append(actionSetJob(uid, QJsonArray{scriptAction(scriptId, "tally", uid)}));
        }
        return jobs;
    }
    // The agent (in `env` besides its own) with short heartbeats and report
    // pauses of at most `maxPauseMs`, the library script `scriptId` writing
    // its parameter into `runs` (then running `more`), and the server
    // refusing every job report from now on.
    void startWhileReportsAreRefused(int scriptId, const std::string& runs, const QString& more = QString(),
                                     int maxPauseMs = 30000, const QProcessEnvironment& env = QProcessEnvironment())
    {
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [maxPauseMs](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
            s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", maxPauseMs);
        });
        libraryScript(scriptId, "Tally", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n" + more);
        startAgent(false, env);
        ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
        ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();
        server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                                   {"body_text", "internal error"}, {"times", -1}});
    }
    // Jobs whose successful end the server received.
    int succeededJobs()
    {
        int n = 0;
        for (const QStringList& lines : allReportLines())
            n += lines.contains("ACTIONSET COMPLETED SUCCESS") ? 1 : 0;
        return n;
    }
    static QStringList linesOf(const std::string& file)
    {
        return QString::fromStdString(Corvanta::Test::readFile(file)).split('\n', Qt::SkipEmptyParts);
    }
    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    QJsonObject fetch(const QString& what)
    {
        return Corvanta::Test::callAgent(server_, nodeId().toInt(), ".fetch", "backend", 10, QJsonArray{what});
    }

    // Ids of the recorded GETs under `path` (with the agent's time suffix).
    std::vector<int> gets(const QString& path, int since)
    {
        std::vector<int> ids;
        for (const QJsonObject& r : Corvanta::Test::requestsUnder(server_, path, since))
            ids.push_back(r.value("id").toInt());
        return ids;
    }

    // The tail, for failure messages; the whole log to look for a line.
    std::string console() const { return Corvanta::Test::agentLog(root_); }
    bool logged(const std::string& line) const
    {
        return Corvanta::Test::agentLog(root_, std::string::npos).find(line) != std::string::npos;
    }
    std::string dataFile(const std::string& name) const { return root_.file("opt/CorvantaAgent/programdata/" + name); }
    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // Heartbeats of the agent so far (each writes a line).
    int ticks() const { return count(Corvanta::Test::agentLog(root_, std::string::npos), "timerEvent"); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
    // Holds a mount namespace agents are started into (a test that needs it).
    QProcess holder_;
};

TEST_F(ScriptingIntegration, DownloadsJobsAndConfigurationsAndAnswersFetchCalls)
{
    // The first scheduled-task download is refused for an unapproved node.
    server_.script(QJsonObject{{"path", kTasks}, {"prefix", true}, {"method", "GET"}, {"status", 403},
                               {"body", QJsonObject{{"resultCode", "ERROR"}, {"errorMessage", "Node is not approved."}}},
                               {"times", 1}});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();

    // The first tick asks for the jobs with update time 0; the configurations
    // follow at the next tick.
    ASSERT_TRUE(waitFor([&] { return !gets(kTasks, startId_).empty(); }, 60000)) << console();
    const std::vector<int> jobGets = gets(kJobs, startId_);
    ASSERT_FALSE(jobGets.empty());
    const QJsonArray first =
        server_.control("GET", "/control/requests?prefix=" + kJobs + "&since=" + QString::number(startId_))
            .toObject().value("requests").toArray();
    EXPECT_EQ(first.at(0).toObject().value("path").toString(), kJobs + "/0");
    EXPECT_LT(jobGets.front(), gets(kSchedules, startId_).front());
    EXPECT_LT(jobGets.front(), gets(kTasks, startId_).front());

    // Only the refused download stops: the schedules keep being fetched at
    // every tick while the scheduled tasks are missing.
    ASSERT_TRUE(waitFor([&] { return logged("Node is not approved. Will not retry."); },
                        10000))
        << console();
    const int refusal = gets(kTasks, startId_).front();
    ASSERT_TRUE(waitFor([&] { return gets(kSchedules, refusal).size() >= 2; }, 40000)) << console();
    EXPECT_EQ(gets(kTasks, startId_).size(), 1u) << "the refused download is not repeated by the heartbeat";
    EXPECT_FALSE(std::filesystem::exists(dataFile("policy/ws.agent.config.scheduledTask.json")));

    // Each ".fetch" answers OK and causes its download; the one of the
    // scheduled tasks clears the refusal.
    const struct {
        const char* what;
        QString path;
    } calls[] = {{"SCHEDULEDTASK_CONFIG", kTasks},
                 {"ACTIONSET_JOB", kJobs},
                 {"ALL_CONFIG", kSchedules},
                 {"ACTIONSETSCHEDULES_CONFIG", kSchedules}};
    for (const auto& c : calls) {
        const int since = server_.lastRequestId();
        const QJsonObject answer = fetch(c.what);
        // Every worker that keeps a configuration also takes ALL_CONFIG and
        // the first to answer gives the call's result, so for that one only
        // an answer without error is asked for.
        if (QLatin1String(c.what) == QLatin1String("ALL_CONFIG"))
            EXPECT_TRUE(answer.value("error").isNull()) << QJsonDocument(answer).toJson().toStdString();
        else
            EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
                << c.what << QJsonDocument(answer).toJson().toStdString();
        EXPECT_TRUE(waitFor([&] { return !gets(c.path, since).empty(); }, 10000)) << c.what;
    }

    // ---- a server job runs a library script and its result reaches the server
    const char* secret = "s3cret-Value-91";
    const QString script = "echo \"args=[$1][$2] count=$#\"\necho \"secret-length=${#SECRET_VAR}\"\n";
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", "/ws/agent/scripting/scripts/12"},
                                {"body", QJsonObject{{"name", "Echo"}, {"contentId", 1}, {"language", "sh"},
                                                     {"code", QString::fromLatin1(script.toUtf8().toBase64())},
                                                     {"architecture", QJsonArray{"64"}},
                                                     {"operatingSystems", QJsonArray{"LINUX"}}}}});
    const auto job = [&](const QString& uid) {
        const QJsonObject action{{"scriptId", 12},
                                 {"scriptName", "Echo"},
                                 {"parameters", QJsonObject{{"scriptParam", "alpha 'b c'"}}},
                                 {"scriptVariables", QJsonArray{QJsonObject{{"calculatedName", "SECRET_VAR"},
                                                                            {"value", secret},
                                                                            {"type", "SECURE"}}}}};
        return QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"},
                           {"nodeId", nodeId().toInt()}, {"createTime", "2024-05-01T10:00:00Z"},
                           {"content", QJsonObject{{"actionsetScheduleName", "Set"}, {"enabled", true},
                                                   {"actions", QJsonArray{action}}}}};
    };
    // (jobType, jobStatus, jobResult, data) of the reports of one job.
    const auto reports = [&](const QString& uid, int since) {
        std::vector<QJsonObject> out;
        for (const auto& r : server_.requests("/ws/agent/submit/job", since)) {
            for (const auto& e : r.toObject().value("json").toObject().value("nodes").toArray().at(0).toObject()
                                     .value("jobs").toArray()) {
                if (e.toObject().value("jobUid").toString() == uid)
                    out.push_back(e.toObject());
            }
        }
        return out;
    };
    const auto finished = [&](const QString& uid, int since) {
        for (const QJsonObject& e : reports(uid, since))
            if (e.value("jobType").toString() == "ACTIONSET" && e.value("jobStatus").toString() == "COMPLETED")
                return true;
        return false;
    };

    int since = server_.lastRequestId();
    server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId().toInt()}, {"jobs", QJsonArray{job("job-1")}}});
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(waitFor([&] { return finished("job-1", since); }, 40000)) << console();
    const std::vector<QJsonObject> seen = reports("job-1", since);
    std::string sequence;
    for (const QJsonObject& e : seen)
        sequence += QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString() + "\n";
    ASSERT_EQ(seen.size(), 4u) << sequence;
    // The reports of one job reach the server in the order they were made.
    QStringList got;
    QJsonObject completedAction;
    for (const QJsonObject& e : seen) {
        got << e.value("jobType").toString() + " " + e.value("jobStatus").toString() + " " + e.value("jobResult").toString();
        if (e.value("jobType").toString() == "ACTION" && e.value("jobStatus").toString() == "COMPLETED")
            completedAction = e;
    }
    EXPECT_EQ(got, (QStringList{"ACTIONSET STARTED ", "ACTION STARTED ", "ACTION COMPLETED SUCCESS",
                                "ACTIONSET COMPLETED SUCCESS"}))
        << sequence;
    const QString output = completedAction.value("data").toObject().value("message").toObject().value("params").toObject()
                               .value("output").toString();
    EXPECT_TRUE(output.contains("args=[alpha][b c] count=2")) << output.toStdString();
    EXPECT_TRUE(output.contains(QString("secret-length=%1").arg(std::strlen(secret)))) << output.toStdString();
    // The job left the server's pending list.
    EXPECT_TRUE(server_.control("GET", "/control/node?id=" + nodeId()).toObject().value("pendingJobs").toArray().isEmpty());

    // A second job pushed by the server runs within one heartbeat.
    since = server_.lastRequestId();
    server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId().toInt()}, {"jobs", QJsonArray{job("job-2")}}});
    const auto pushed = std::chrono::steady_clock::now();
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(waitFor([&] { return finished("job-2", since); }, 25000)) << console();
    EXPECT_LT(std::chrono::steady_clock::now() - pushed, std::chrono::seconds(17));

    // The secure value is nowhere: not in the log, the copies or a request.
    const std::string programData = root_.file("opt/CorvantaAgent/programdata");
    for (const auto& e : std::filesystem::recursive_directory_iterator(programData)) {
        if (e.is_regular_file() && e.path().string().find("/scriptlib/") == std::string::npos)
            EXPECT_EQ(Corvanta::Test::readFile(e.path().string()).find(secret), std::string::npos)
                << e.path() << ": "
                << Corvanta::Test::readFile(e.path().string())
                       .substr(Corvanta::Test::readFile(e.path().string()).find(secret) > 300
                                   ? Corvanta::Test::readFile(e.path().string()).find(secret) - 300
                                   : 0,
                               400);
    }
    const QJsonArray all = server_.control("GET", "/control/requests?since=" + QString::number(startId_))
                               .toObject().value("requests").toArray();
    for (const auto& r : all) // what the agent sent (the server's own answers hold the job)
        EXPECT_FALSE(r.toObject().value("body").toString().contains(secret)) << r.toObject().value("path").toString().toStdString();
    // No script file is left.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(programData + "/tmp/scripts", ec))
        ADD_FAILURE() << "left behind: " << e.path();

    // ---- a schedule that runs at once: queued, run, reported, marked once
    const QJsonObject entry{{"enabled", true},
                            {"schedule", QJsonObject{{"scheduleType", "RUN_IMMEDIATELY"}, {"timeZone", "UTC"}}},
                            {"scripts", QJsonArray{QJsonObject{{"scriptId", 12}, {"scriptName", "Echo"}}}}};
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kSchedules}, {"node", nodeId().toInt()},
                                {"body", QJsonObject{{"config", QJsonObject{{"sched-1", entry}}}, {"updateTime", "3"}}}});
    since = server_.lastRequestId();
    fetch("ACTIONSETSCHEDULES_CONFIG");
    const auto scheduledRuns = [&](int from) {
        int n = 0;
        for (const auto& r : server_.requests("/ws/agent/submit/job", from))
            for (const auto& e : r.toObject().value("json").toObject().value("nodes").toArray().at(0).toObject()
                                     .value("jobs").toArray())
                n += e.toObject().value("sourceConfigUid").toString() == "sched-1" &&
                     e.toObject().value("jobType").toString() == "ACTIONSET" &&
                     e.toObject().value("jobStatus").toString() == "COMPLETED" &&
                     e.toObject().value("jobResult").toString() == "SUCCESS";
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return scheduledRuns(since) == 1; }, 70000)) << console();
    Corvanta::Common::setRootOverride(root_.path());
    const std::string actionsFile = Corvanta::Common::programFilesDir() + "/config/actions.conf";
    Corvanta::Common::clearRootOverride();
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::readFile(actionsFile).find("sched-1=1") != std::string::npos; },
                        5000))
        << Corvanta::Test::readFile(actionsFile);
    // Downloaded again: the mark keeps it from running a second time.
    since = server_.lastRequestId();
    fetch("ACTIONSETSCHEDULES_CONFIG");
    ASSERT_TRUE(waitFor([&] { return !gets(kSchedules, since).empty(); }, 10000));
    std::this_thread::sleep_for(std::chrono::seconds(33));
    EXPECT_EQ(scheduledRuns(since), 0);

    // The policy copies are private.
    for (const char* name : {"policy/ws.agent.config.actionsetschedules.json", "policy/ws.agent.config.scheduledTask.json"}) {
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dataFile(name)); }, 10000)) << name;
        struct stat st {};
        ASSERT_EQ(::stat(dataFile(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

} // namespace

// Reports of a job reach the server in the order they happened, the worker
// answers while a script runs, a server cancel ends the script at once, and
// a failure is reported as one with its cause.
TEST_F(ScriptingIntegration, JobReportsAreOrderedTruthfulAndTheWorkerAnswersWhileAScriptRuns)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
    });
    const std::string sleeperPid = root_.file("sleeper.pid");
    const std::string marker = root_.file("next-action.ran");
    libraryScript(21, "Quick", "echo \"quick $1\"\n");
    libraryScript(22, "Sleeper", "echo $$ > \"$1\"\necho started\nsleep 600\n");
    libraryScript(23, "Marker", "echo ran > \"$1\"\n");
    libraryScript(24, "Exit3", "echo partial-before-exit\nexit 3\n");
    libraryScript(25, "Killed", "echo before-kill\nkill -KILL $$\n");
    server_.control("POST", "/control/credential",
                    QJsonObject{{"credentialId", "cred-noaccount-105"}, {"username", "corvanta-no-such-account"},
                                {"password", "pw-105"}, {"domain", ""}});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();

    // ---- 30 jobs of two actions at once: every job's reports in order
    QJsonArray jobs;
    QStringList uids;
    for (int i = 0; i < 30; ++i) {
        uids << QString("order-%1").arg(i);
        jobs.append(actionSetJob(uids.last(), QJsonArray{scriptAction(21, "first", QString::number(i)),
                                                         scriptAction(21, "second", QString::number(i))}));
    }
    pushJobs(jobs);
    ASSERT_TRUE(waitFor([&] {
        for (const QString& uid : uids)
            if (!jobEnded(uid))
                return false;
        return true;
    }, 120000, 500)) << console();
    const QStringList expected{"ACTIONSET STARTED",
                               "ACTION STARTED Action (first)",
                               "ACTION COMPLETED SUCCESS Action (first)",
                               "ACTION STARTED Action (second)",
                               "ACTION COMPLETED SUCCESS Action (second)",
                               "ACTIONSET COMPLETED SUCCESS"};
    for (const QString& uid : uids) {
        const QStringList lines = reportLines(uid);
        EXPECT_EQ(lines, expected) << uid.toStdString() << ":\n" << joined(lines);
        EXPECT_TRUE(actionOutput(reportsWith(uid, "ACTION", "COMPLETED").value(0))
                        .contains("quick " + uid.section('-', 1) + "\n"))
            << uid.toStdString();
    }
    const QJsonArray pending =
        server_.control("GET", "/control/node?id=" + nodeId()).toObject().value("pendingJobs").toArray();
    EXPECT_TRUE(pending.isEmpty()) << QJsonDocument(pending).toJson().toStdString();

    // ---- a long script: calls are answered while it runs
    pushJobs(QJsonArray{actionSetJob("sleeper", QJsonArray{scriptAction(22, "sleep", QString::fromStdString(sleeperPid)),
                                                           scriptAction(23, "after", QString::fromStdString(marker))})});
    ASSERT_TRUE(waitFor([&] { return pidIn(sleeperPid) > 0; }, 30000)) << console();
    const pid_t sleeper = pidIn(sleeperPid);
    ASSERT_TRUE(living(sleeper));
    // The script leads its own process group (its "sleep" is in it).
    ASSERT_EQ(::getpgid(sleeper), sleeper);
    for (const char* what : {"ACTIONSET_JOB", "SCHEDULEDTASK_CONFIG", "ACTIONSET_JOB"}) {
        const auto asked = std::chrono::steady_clock::now();
        const QJsonObject answer = fetch(what);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
            << what << QJsonDocument(answer).toJson().toStdString();
        EXPECT_LT(took, std::chrono::seconds(2)) << what;
    }
    EXPECT_TRUE(living(sleeper)) << "the script still runs";
    // (Reports travel on their own: the action's may still be on its way.)
    EXPECT_TRUE(waitFor([&] {
        return reportLines("sleeper") == QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (sleep)"};
    }, 10000)) << joined(reportLines("sleeper"));

    // ---- the server cancels it: the script's group ends at once, the next
    // action never starts
    server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId().toInt()}, {"cancel", "sleeper"}});
    // Within 2 s of the push (the ".fetch" call included).
    const auto pushed = std::chrono::steady_clock::now();
    fetch("ACTIONSET_JOB");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        pushed + std::chrono::seconds(2) - std::chrono::steady_clock::now());
    EXPECT_TRUE(waitFor([&] { return livingInGroup(sleeper) == 0; }, std::max<int>(0, static_cast<int>(left.count())), 20))
        << livingInGroup(sleeper) << " process(es) of the script left\n" << console();
    ASSERT_TRUE(waitFor([&] { return jobEnded("sleeper"); }, 10000)) << console();
    const QStringList sleeperLines = reportLines("sleeper");
    EXPECT_EQ(sleeperLines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (sleep)",
                                         "ACTION CANCELLED FAILURE Action (sleep)", "ACTIONSET CANCELLED FAILURE"}))
        << joined(sleeperLines);
    const QJsonObject cancelledAction = reportsWith("sleeper", "ACTION", "CANCELLED").value(0);
    EXPECT_EQ(cancelledAction.value("resultContent").toObject().value("errorMessage").toString(),
              "The job was cancelled by the server");
    // What the script printed before it was ended travels with the cause.
    EXPECT_TRUE(actionOutput(cancelledAction).contains("started")) << actionOutput(cancelledAction).toStdString();

    // ---- failures reported as failures, with their causes
    pushJobs(QJsonArray{actionSetJob("exit-3", QJsonArray{scriptAction(24, "exit three")}),
                        actionSetJob("no-credential", QJsonArray{scriptAction(21, "unknown credential", "x",
                                                                              "cred-unknown-105")}),
                        actionSetJob("no-account", QJsonArray{scriptAction(21, "unknown account", "x",
                                                                           "cred-noaccount-105")}),
                        actionSetJob("killed", QJsonArray{scriptAction(25, "killed")})});
    ASSERT_TRUE(waitFor([&] {
        return jobEnded("exit-3") && jobEnded("no-credential") && jobEnded("no-account") && jobEnded("killed");
    }, 60000, 250))
        << console();
    const QStringList exitLines = reportLines("exit-3");
    EXPECT_EQ(exitLines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (exit three)",
                                      "ACTION COMPLETED FAILURE Action (exit three)", "ACTIONSET COMPLETED FAILURE"}))
        << joined(exitLines);
    const QJsonObject exitAction = reportsWith("exit-3", "ACTION", "COMPLETED").value(0);
    EXPECT_EQ(exitAction.value("data").toObject().value("message").toObject().value("params").toObject()
                  .value("result").toString(),
              "FAILURE");
    EXPECT_TRUE(actionOutput(exitAction).contains("partial-before-exit")) << actionOutput(exitAction).toStdString();

    const struct {
        const char* uid;
        const char* name;
        const char* cause;
        const char* printed; // what the script printed, after the cause
    } refused[] = {
        {"no-credential", "unknown credential", "Failed to retrieve credentials from server (credential cred-unknown-105)",
         ""},
        {"no-account", "unknown account", "Failed to find user: no local account corvanta-no-such-account", ""},
        {"killed", "killed", "The script was ended by signal 9 (Killed)\n", "before-kill\n"},
    };
    for (const auto& r : refused) {
        const QStringList lines = reportLines(r.uid);
        const QString action = QString("Action (%1)").arg(r.name);
        EXPECT_EQ(lines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED " + action, "ACTION CANCELLED FAILURE " + action,
                                      "ACTIONSET COMPLETED FAILURE"}))
            << r.uid << ":\n" << joined(lines);
        const QJsonObject failed = reportsWith(r.uid, "ACTION", "CANCELLED").value(0);
        EXPECT_EQ(failed.value("resultContent").toObject().value("errorMessage").toString(), "Failed to execute script.");
        const QString output = actionOutput(failed);
        if (*r.printed)
            EXPECT_TRUE(output.startsWith(r.cause) && output.contains(r.printed)) << r.uid << ": " << output.toStdString();
        else
            EXPECT_EQ(output, r.cause) << r.uid;
    }

    // The cancelled job's next action never ran, though later jobs did.
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the action after the cancelled one ran";
    EXPECT_EQ(reportsWith("sleeper", "ACTION", "STARTED").size(), 1);
    EXPECT_TRUE(waitFor([&] { return leftOvers().empty(); }, 5000))
        << (leftOvers().empty() ? std::string() : leftOvers().front());

    // ---- the agent is stopped while a script runs: it ends, and the script
    // with it
    const std::string lastPid = root_.file("last.pid");
    pushJobs(QJsonArray{actionSetJob("at-stop", QJsonArray{scriptAction(22, "sleep", QString::fromStdString(lastPid))})});
    ASSERT_TRUE(waitFor([&] { return pidIn(lastPid) > 0; }, 30000)) << console();
    const pid_t last = pidIn(lastPid);
    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
    EXPECT_TRUE(agent_.waitForFinished(20000)) << "the agent did not end on SIGTERM\n" << console();
    EXPECT_TRUE(waitFor([&] { return livingInGroup(last) == 0; }, 2000, 20))
        << livingInGroup(last) << " process(es) of the script left";
}

// The agent is killed while a script job runs: the script does not outlive
// it, the next start ends what is left of that run, reports the job
// interrupted once and never runs it again; no script file or staged
// download is left. The same start's time limit (a setting) ends a script
// that runs too long and reports it as a failure with the cause.
TEST_F(ScriptingIntegration, AKilledAgentLeavesNoScriptRunningAndTheJobEndsOnce)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
    });
    // Every start of the script adds a line.
    const std::string starts = root_.file("long.starts");
    libraryScript(31, "Long", "echo \"$$\" >> \"$1\"\necho started\nsleep 30\n");
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();

    pushJobs(QJsonArray{actionSetJob("crashed", QJsonArray{scriptAction(31, "long", QString::fromStdString(starts))})});
    ASSERT_TRUE(waitFor([&] { return pidIn(starts) > 0; }, 30000)) << console();
    const pid_t script = pidIn(starts);
    ASSERT_EQ(::getpgid(script), script);
    ASSERT_FALSE(leftOvers().empty()) << "the running script has its file";
    ASSERT_TRUE(waitFor([&] { return reportLines("crashed").size() == 2; }, 10000)) << joined(reportLines("crashed"));
    // ... and the agent has the server's answers (a report whose answer the
    // agent never saw is sent again after the restart).
    const auto submitted = [&] { return count(Corvanta::Test::agentLog(root_, std::string::npos), "Submitted job #"); };
    ASSERT_TRUE(waitFor([&] { return submitted() >= 2; }, 10000)) << console();

    // kill -9: the script (its group's leader) ends with the agent.
    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGKILL), 0);
    ASSERT_TRUE(agent_.waitForFinished(10000));
    EXPECT_TRUE(waitFor([&] { return !living(script); }, 2000, 20)) << "the script outlived the agent";

    // The next start, with a short time limit for scripts.
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
        s.set(SettingsType::Agent, "ScriptTimeLimitMs", 2000);
    });
    const int restart = server_.lastRequestId();
    startAgent(true);
    // Nothing of the first run is left: what the script started (its
    // "sleep", which would end by itself only 30 s after the start) is ended
    // by the new start.
    EXPECT_TRUE(waitFor([&] { return livingInGroup(script) == 0; }, 15000))
        << livingInGroup(script) << " process(es) of the first run left\n" << console();
    // The line follows the last kill round, which may end after the group did.
    EXPECT_TRUE(waitFor([&] { return logged("process(es) left running by an earlier run of the agent"); }, 10000))
        << console();
    ASSERT_TRUE(waitFor([&] { return jobEnded("crashed"); }, 60000)) << joined(reportLines("crashed")) << console();
    EXPECT_TRUE(waitFor([&] { return leftOvers().empty(); }, 5000))
        << (leftOvers().empty() ? std::string() : leftOvers().front());

    // A job after the restart: run to its end, and cut at the time limit.
    const std::string limitedPid = root_.file("limited.pid");
    pushJobs(QJsonArray{actionSetJob("limited", QJsonArray{scriptAction(31, "limited", QString::fromStdString(limitedPid))})});
    ASSERT_TRUE(waitFor([&] { return jobEnded("limited"); }, 60000)) << joined(reportLines("limited")) << console();
    const QStringList limitedLines = reportLines("limited");
    EXPECT_EQ(limitedLines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (limited)",
                                         "ACTION CANCELLED FAILURE Action (limited)", "ACTIONSET COMPLETED FAILURE"}))
        << joined(limitedLines);
    const QJsonObject timedOut = reportsWith("limited", "ACTION", "CANCELLED").value(0);
    EXPECT_EQ(timedOut.value("resultContent").toObject().value("errorMessage").toString(), "Failed to execute script.");
    EXPECT_TRUE(actionOutput(timedOut).startsWith("The script did not end within 2 s and was ended"))
        << actionOutput(timedOut).toStdString();
    EXPECT_TRUE(actionOutput(timedOut).contains("started")) << actionOutput(timedOut).toStdString();
    ASSERT_GT(pidIn(limitedPid), 0);
    EXPECT_TRUE(waitFor([&] { return livingInGroup(pidIn(limitedPid)) == 0; }, 2000, 20));

    // The interrupted job: reported once as ended and never run again (its
    // script started once in all) while the new agent fetched jobs.
    EXPECT_GT(Corvanta::Test::requestsUnder(server_, kJobs, restart).size(), 0);
    // The action that was running is closed as the job is: no entry of the
    // job stays STARTED on the server.
    const QStringList lines = reportLines("crashed");
    EXPECT_EQ(lines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (long)",
                                  "ACTION CANCELLED FAILURE Action (long)", "ACTIONSET CANCELLED FAILURE"}))
        << joined(lines);
    const QJsonArray reports = jobReports("crashed");
    for (int i : {2, 3})
        EXPECT_EQ(reports.at(i).toObject().value("message").toString(),
                  "The agent stopped while the job ran; the job was not run again")
            << i;
    EXPECT_EQ(QString::fromStdString(Corvanta::Test::readFile(starts)).split('\n', Qt::SkipEmptyParts).size(), 1)
        << Corvanta::Test::readFile(starts);
    EXPECT_TRUE(server_.control("GET", "/control/node?id=" + nodeId()).toObject().value("pendingJobs").toArray().isEmpty());
    EXPECT_TRUE(waitFor([&] { return leftOvers().empty(); }, 5000))
        << (leftOvers().empty() ? std::string() : leftOvers().front());
}

// The server refuses every job report for longer than a short count of tries
// would last, and the agent is killed meanwhile: nothing is dropped, and once
// the server takes reports again every report of the job arrives, in order,
// with the job's real result (not an interruption). The longest pause
// between tries is shortened by a setting so the test runs in seconds.
TEST_F(ScriptingIntegration, ReportsOutlastAnOutageAndARestartWithTheRealResult)
{
    const auto settings = [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
        s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 300);
    };
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, settings);
    libraryScript(41, "Real", "echo real-output-41\n");
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();

    const QString submit = "/ws/agent/submit/job";
    server_.script(QJsonObject{{"path", submit}, {"method", "POST"}, {"status", 503},
                               {"body_text", "down for maintenance"}, {"times", -1}});
    const int outage = server_.lastRequestId();
    pushJobs(QJsonArray{actionSetJob("through-outage", QJsonArray{scriptAction(41, "real")})});
    // The job ran to its end: its last report is written out for sending.
    const auto finalWritten = [&] {
        for (const auto& e : std::filesystem::directory_iterator(dataFile("jsonoutput"))) {
            const std::string text = Corvanta::Test::readFile(e.path().string());
            if (text.find("\"jobUid\": \"through-outage\"") != std::string::npos &&
                text.find("\"jobType\": \"ACTIONSET\"") != std::string::npos &&
                text.find("\"jobStatus\": \"COMPLETED\"") != std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitFor(finalWritten, 30000)) << console();
    // Well past six tries of the first report.
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::requestsUnder(server_, submit, outage, "POST").size() >= 12; },
                        30000))
        << console();
    EXPECT_TRUE(jobReports("through-outage").isEmpty());

    // Killed while the server still refuses; the next start goes on trying.
    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGKILL), 0);
    ASSERT_TRUE(agent_.waitForFinished(10000));
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, settings);
    const int restart = server_.lastRequestId();
    startAgent(true);
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::requestsUnder(server_, submit, restart, "POST").size() >= 3; },
                        30000))
        << console();

    // The server is back: all of it arrives within the pause.
    server_.control("DELETE", "/control/script");
    ASSERT_TRUE(waitFor([&] { return jobEnded("through-outage"); }, 30000)) << console();
    const QStringList lines = reportLines("through-outage");
    EXPECT_EQ(lines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (real)",
                                  "ACTION COMPLETED SUCCESS Action (real)", "ACTIONSET COMPLETED SUCCESS"}))
        << joined(lines);
    EXPECT_TRUE(actionOutput(reportsWith("through-outage", "ACTION", "COMPLETED").value(0)).contains("real-output-41"));
    EXPECT_TRUE(reportsWith("through-outage", "ACTIONSET", "CANCELLED").isEmpty());
    EXPECT_TRUE(server_.control("GET", "/control/node?id=" + nodeId()).toObject().value("pendingJobs").toArray().isEmpty());
}

// One job list of 20,000 jobs the agent does not act on (paused) and one to
// run: the remote call is answered meanwhile, the one job runs, and the
// agent's memory stays bounded.
TEST_F(ScriptingIntegration, AHugeJobListIsTakenQuicklyAndKeepsOnlyJobsToRun)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
    });
    const std::string marker = root_.file("huge-list.ran");
    libraryScript(51, "Marker", "echo ran >> \"$1\"\n");
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();

    QJsonArray jobs;
    for (int i = 0; i < 20000; ++i) {
        QJsonObject paused = actionSetJob(QString("paused-%1").arg(i), QJsonArray{scriptAction(51, "paused", "/nonexistent/x")});
        paused.insert("jobStatus", "PAUSED");
        jobs.append(paused);
    }
    jobs.append(actionSetJob("the-one", QJsonArray{scriptAction(51, "one", QString::fromStdString(marker))}));
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kJobs}, {"body", QJsonObject{{"resultCode", "SUCCESS"}, {"updateTime", "1"},
                                                                       {"jobs", jobs}}}});
    const qint64 pid = agent_.processId();
    const long before = Corvanta::Test::residentKib(pid);
    const long peakBefore = Corvanta::Test::peakResidentKib(pid);
    ASSERT_GT(before, 0);

    // Both calls are answered within 10 s, though the first brought the list.
    for (int i = 0; i < 2; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const QJsonObject answer = fetch("ACTIONSET_JOB");
        EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
            << QJsonDocument(answer).toJson().toStdString();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, Corvanta::Test::timeBound(std::chrono::seconds(10))) << i;
    }
    ASSERT_TRUE(waitFor([&] { return jobEnded("the-one"); }, 60000)) << console();
    EXPECT_EQ(reportLines("the-one"), (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (one)",
                                                   "ACTION COMPLETED SUCCESS Action (one)",
                                                   "ACTIONSET COMPLETED SUCCESS"}));
    EXPECT_EQ(Corvanta::Test::readFile(marker), "ran\n");
    EXPECT_TRUE(logged("listed job(s) of a status the agent does not act on were not taken")) << console();
    // No paused job was taken (none is ever reported).
    const QJsonObject all = server_.control("GET", "/control/job-reports?node=" + nodeId()).toObject();
    EXPECT_EQ(all.value("reports").toObject().keys(), QStringList{"the-one"});
    const long after = Corvanta::Test::residentKib(pid);
    EXPECT_LT(after, Corvanta::Test::residentBoundKib(150 * 1024, before)) << "before " << before << " KiB";
    // Nor did it ever hold the list several times over while taking it.
    const long peak = Corvanta::Test::peakResidentKib(pid);
    std::cout << "resident memory " << before / 1024 << " MiB before the list (peak " << peakBefore / 1024 << " MiB), "
              << after / 1024 << " MiB after, peak " << peak / 1024 << " MiB" << std::endl;
    EXPECT_LT(peak, Corvanta::Test::residentBoundKib(150 * 1024, before)) << "before " << before << " KiB";
}

// Schedule entries whose hour, minute or day is out of range never run (they
// used to run at every heartbeat); one in range beside them runs once.
TEST_F(ScriptingIntegration, OutOfRangeSchedulesNeverRun)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 250);
    });
    const std::string runs = root_.file("schedule.runs");
    libraryScript(61, "Tally", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n");
    const auto scheduled = [&](const QString& kind, int hour, int minute, const QJsonObject& more = {}) {
        QJsonObject schedule{{"scheduleType", kind}, {"scheduleHour", hour}, {"scheduleMinute", minute},
                             {"timeZone", "UTC"}};
        for (auto it = more.begin(); it != more.end(); ++it)
            schedule.insert(it.key(), it.value());
        return schedule;
    };
    const struct {
        const char* uid;
        QJsonObject schedule;
    } entries[] = {
        {"h24", scheduled("DAILY", 24, 0)},
        {"h99", scheduled("DAILY", 99, 2)},
        {"hminus1", scheduled("DAILY", -1, 0)},
        {"m60", scheduled("DAILY", 10, 60)},
        {"mminus5", scheduled("DAILY", 10, -5)},
        {"hourly99", scheduled("HOURLY", 0, 99)},
        {"weekly24", scheduled("WEEKLY", 24, 0, {{"weekDays", QJsonArray{"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"}}})},
        {"day32", scheduled("MONTHLY", 10, 0, {{"dayOfMonth", 32}})},
        {"now", scheduled("RUN_IMMEDIATELY", 0, 0)},
    };
    QJsonObject config;
    for (const auto& e : entries)
        config.insert(e.uid, QJsonObject{{"enabled", true}, {"schedule", e.schedule},
                                         {"actions", QJsonArray{scriptAction(61, e.uid, e.uid)}}});
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kSchedules}, {"body", QJsonObject{{"config", config}, {"updateTime", "1"}}}});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::readFile(runs) == "now\n"; }, 60000))
        << Corvanta::Test::readFile(runs) << console();
    // Many heartbeats later, still only that one run.
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 24; }, 60000)) << console();
    EXPECT_EQ(Corvanta::Test::readFile(runs), "now\n");
    for (const auto& e : entries)
        if (QString(e.uid) != "now")
            EXPECT_TRUE(logged(std::string("Schedule ") + e.uid + " (")) << e.uid;
}

// The agent's clock passes a DAILY slot and the entry runs; the clock is set
// back before the slot and passes it again; the agent restarts on a clock
// before the slot (the schedules come anew, without their next runs) and
// passes it a third time: the slot ran once.
TEST_F(ScriptingIntegration, ADailySlotPassedAgainByTheClockRunsOnce)
{
    ASSERT_FALSE(fakeTimeLibrary().isEmpty()) << "libfaketime is not installed (scripts/setup.sh installs it)";
    const auto settings = [](Settings& s) { s.set(SettingsType::Agent, "WorkerHeartbeatMs", 250); };
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, settings);
    const std::string runs = root_.file("daily.runs");
    libraryScript(71, "Tally", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n");
    // A slot some minutes ahead: the agent's clock is never set behind the
    // real one (the server's certificate would not be valid yet).
    const qint64 slot = (QDateTime::currentSecsSinceEpoch() / 60 + 10) * 60;
    const QTime at = QDateTime::fromSecsSinceEpoch(slot, Qt::UTC).time();
    const QJsonObject entry{
        {"enabled", true},
        {"schedule", QJsonObject{{"scheduleType", "DAILY"}, {"scheduleHour", at.hour()},
                                 {"scheduleMinute", at.minute()}, {"timeZone", "UTC"}}},
        {"actions", QJsonArray{scriptAction(71, "daily", "daily")}}};
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kSchedules},
                                {"body", QJsonObject{{"config", QJsonObject{{"daily", entry}}}, {"updateTime", "1"}}}});

    // Started on the real clock, until the schedule has been given its next
    // run.
    const auto evaluations = [&] { return count(Corvanta::Test::agentLog(root_, std::string::npos), "Scheduled daily "); };
    const auto startBeforeTheSlot = [&](bool appendConsole) {
        setAgentClock(QDateTime::currentSecsSinceEpoch());
        const int seen = evaluations();
        startAgent(appendConsole, fakeTimeEnvironment());
        return waitFor([&] { return evaluations() > seen; }, 60000);
    };
    // The agent's clock is set to 3 s before the slot and runs past it, with
    // a few heartbeats after.
    const auto passTheSlot = [&] {
        setAgentClock(slot - 3);
        if (!waitFor([&] { return agentClock() > slot + 2; }, 10000))
            return false;
        const int seen = ticks();
        return waitFor([&] { return ticks() >= seen + 8; }, 30000);
    };

    ASSERT_TRUE(startBeforeTheSlot(false)) << console();
    ASSERT_TRUE(passTheSlot()) << console();
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::readFile(runs) == "daily\n"; }, 30000))
        << Corvanta::Test::readFile(runs) << console();

    // Set back, passed again.
    ASSERT_TRUE(passTheSlot()) << console();
    EXPECT_EQ(Corvanta::Test::readFile(runs), "daily\n") << "ran again after the clock was set back";

    // Restarted, passed again. The stop waited for every worker's thread
    // (the fake clock leaves the waits on the monotonic clock real).
    Corvanta::Test::stopAgent(agent_, 15000);
    EXPECT_FALSE(logged("Not terminating, still running")) << console();
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, settings);
    ASSERT_TRUE(startBeforeTheSlot(true)) << console();
    ASSERT_TRUE(passTheSlot()) << console();
    EXPECT_EQ(Corvanta::Test::readFile(runs), "daily\n") << "ran again after a restart";
}

// A schedules configuration one of whose keys holds an escape of an
// unpaired surrogate beside two readable entries: that entry alone is left
// out with one line naming it; the two run, the configuration is not asked
// for again at each heartbeat, and a job the server lists then runs.
TEST_F(ScriptingIntegration, AScheduleKeyThatIsNoTextLeavesOutThatEntryAlone)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_,
                                       [](Settings& s) { s.set(SettingsType::Agent, "WorkerHeartbeatMs", 500); });
    const std::string runs = root_.file("tally.runs");
    libraryScript(81, "Tally", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n");
    const auto entry = [](const QString& name) {
        return QJsonObject{{"enabled", true},
                           {"schedule", QJsonObject{{"scheduleType", "RUN_IMMEDIATELY"}, {"timeZone", "UTC"}}},
                           {"actions", QJsonArray{scriptAction(81, name, name)}}};
    };
    const QJsonObject config{{"one", entry("one")}, {"UNREADABLE", entry("unreadable")}, {"two", entry("two")}};
    QByteArray text = QJsonDocument(QJsonObject{{"config", config}, {"updateTime", "1"}}).toJson(QJsonDocument::Compact);
    text.replace("\"UNREADABLE\"", "\"\\ud800x\"");
    ASSERT_TRUE(text.contains("\\ud800x"));
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kSchedules}, {"content_type", "application/json"},
                                {"body_text", QString::fromUtf8(text)}});

    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    const auto ran = [&](const std::string& name) {
        return ("\n" + Corvanta::Test::readFile(runs)).find("\n" + name + "\n") != std::string::npos;
    };
    ASSERT_TRUE(waitFor([&] { return ran("one") && ran("two"); }, 90000))
        << Corvanta::Test::readFile(runs) << console();

    // A job the server lists then runs.
    const int listed = server_.lastRequestId();
    pushJobs(QJsonArray{actionSetJob("after-schedules", QJsonArray{scriptAction(81, "listed", "listed")})});
    ASSERT_TRUE(waitFor([&] { return jobEnded("after-schedules"); }, 60000)) << console();
    EXPECT_TRUE(ran("listed")) << Corvanta::Test::readFile(runs);
    EXPECT_FALSE(ran("unreadable")) << Corvanta::Test::readFile(runs);
    // Heartbeats went by (the job list was fetched after the push), and the
    // configuration was fetched once, at the start.
    EXPECT_FALSE(gets(kJobs, listed).empty());
    EXPECT_EQ(gets(kSchedules, startId_).size(), 1u) << console();
    const std::string log = Corvanta::Test::agentLog(root_, std::string::npos);
    const std::string line = "A member of a JSON document is left out: its name \"\\ud800x\"";
    EXPECT_NE(log.find(line), std::string::npos) << console();
    EXPECT_EQ(log.find(line), log.rfind(line)) << "named more than once";
}

// The schedules and the scheduled tasks past their 16 MiB bound while the
// agent holds neither: each refusal is the same document again, not a
// failure. The worker goes on with none (the jobs the server lists run), each
// is asked for once at the start and once at each push, never at each
// heartbeat, and each refusal is told once.
TEST_F(ScriptingIntegration, ConfigurationsPastTheirBoundAreAskedOncePerPushAndJobsRun)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_,
                                       [](Settings& s) { s.set(SettingsType::Agent, "WorkerHeartbeatMs", 500); });
    const std::string runs = root_.file("tally.runs");
    libraryScript(82, "Tally", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n");
    const struct {
        const char* name;
        QString path;
        const char* fetch;
        const char* warning;
    } rows[] = {
        {"schedules", kSchedules, "ACTIONSETSCHEDULES_CONFIG",
         "The schedules configuration answer is larger than the 16777216 bytes it may take"},
        {"scheduled tasks", kTasks, "SCHEDULEDTASK_CONFIG",
         "The scheduled tasks configuration answer is larger than the 16777216 bytes it may take"},
    };
    // Served to every node: gone for the cases after this one, whatever
    // its end.
    struct Served {
        DevServer& server;
        ~Served()
        {
            for (const QString& path : {kSchedules, kTasks})
                server.control("POST", "/control/document", QJsonObject{{"path", path}, {"delete", true}});
        }
    } served{server_};
    for (const auto& row : rows)
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", row.path},
                                    {"content_type", "application/json"},
                                    {"body_fill", QJsonObject{{"head", R"({"updateTime":"1","config":{"x":[)"},
                                                              {"item", "0"}, {"separator", ","},
                                                              {"count", 8 * 1024 * 1024 + 16}, {"tail", "]}}"}}}});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    const auto logged = [&](const char* line) { return count(Corvanta::Test::agentLog(root_, std::string::npos), line); };
    for (const auto& row : rows)
        ASSERT_TRUE(waitFor([&] { return !gets(row.path, startId_).empty(); }, 60000)) << row.name << "\n" << console();

    // A job the server lists runs, heartbeats after the refusals.
    int since = server_.lastRequestId();
    pushJobs(QJsonArray{actionSetJob("past-bound-1", QJsonArray{scriptAction(82, "listed", "listed")})});
    EXPECT_TRUE(waitFor([&] { return jobEnded("past-bound-1"); }, 60000)) << console();
    EXPECT_NE(Corvanta::Test::readFile(runs).find("listed"), std::string::npos);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(gets(row.path, startId_).size(), 1u) << "asked again at a heartbeat";
        EXPECT_EQ(logged(row.warning), 1);
        // A push asks once more, and the refusal is not told again.
        since = server_.lastRequestId();
        fetch(row.fetch);
        ASSERT_TRUE(waitFor([&] { return !gets(row.path, since).empty(); }, 30000)) << console();
        const int pushed = server_.lastRequestId();
        const QString uid = QString("past-bound-%1").arg(row.fetch);
        pushJobs(QJsonArray{actionSetJob(uid, QJsonArray{scriptAction(82, row.fetch, row.fetch)})});
        ASSERT_TRUE(waitFor([&] { return jobEnded(uid); }, 60000)) << console();
        EXPECT_FALSE(gets(kJobs, pushed).empty());
        EXPECT_EQ(gets(row.path, since).size(), 1u);
        EXPECT_EQ(logged(row.warning), 1);
    }
}

// The agent's temporary folder, where downloads are staged, is full: a
// library script's download cannot be written. The action fails once with
// the write error (not as a script this system does not support), the
// script is not fetched again, and no file of the download is left in the
// temporary folder or the script cache.
TEST_F(ScriptingIntegration, AScriptDownloadThatCannotBeWrittenFailsWithTheWriteError)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
    });
    libraryScript(81, "Unwritable", "echo never\n");
    const std::string temp = "opt/CorvantaAgent/programdata/tmp";
    if (!startAgentWithAFullFolder(temp))
        GTEST_SKIP() << "the kernel refuses a mount namespace here; no full file system can be made for the agent";
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();
    ASSERT_EQ(filesAgentSeesIn(temp), "filler") << console();

    const int since = server_.lastRequestId();
    pushJobs(QJsonArray{actionSetJob("no-room", QJsonArray{scriptAction(81, "unwritable")})});
    ASSERT_TRUE(waitFor([&] { return jobEnded("no-room"); }, 60000)) << console();
    const QStringList lines = reportLines("no-room");
    EXPECT_EQ(joined(lines), "ACTIONSET STARTED\nACTION CANCELLED FAILURE Action (unwritable)\nACTIONSET COMPLETED FAILURE");
    const QList<QJsonObject> failed = reportsWith("no-room", "ACTION", "CANCELLED");
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].value("message").toString(), "The script cannot be written: No space left on device")
        << QJsonDocument(failed[0]).toJson().toStdString();
    EXPECT_FALSE(logged("This script is not supported by this OS")) << console();
    EXPECT_EQ(Corvanta::Test::requestsUnder(server_, "/ws/agent/scripting/scripts/81", since).size(), 1u);
    EXPECT_EQ(filesAgentSeesIn(temp), "filler");
    EXPECT_EQ(filesAgentSeesIn("opt/CorvantaAgent/programdata/scriptlib"), "");
}

// The script cache is full (its own small file system; the staging folder
// has room): the download arrives but cannot be stored. The action fails
// once with the write error, the script is fetched once, no entry (not an
// empty one) is left in the cache, and once there is room again the script
// is fetched, stored and run.
TEST_F(ScriptingIntegration, AFullScriptCacheFailsTheActionWithTheWriteErrorUntilThereIsRoom)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
    });
    const std::string runs = root_.file("roomless.runs");
    libraryScript(82, "Roomless", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n");
    const std::string cache = "opt/CorvantaAgent/programdata/scriptlib";
    // Filled once the worker has started: it empties its cache at start.
    if (!startAgentWithSmallFolders({cache}, false))
        GTEST_SKIP() << "the kernel refuses a mount namespace here; no full file system can be made for the agent";
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();
    ASSERT_TRUE(fillAgentFolder(cache));
    ASSERT_EQ(filesAgentSeesIn(cache), "filler") << console();

    int since = server_.lastRequestId();
    pushJobs(QJsonArray{actionSetJob("cache-full", QJsonArray{scriptAction(82, "roomless", "full")})});
    ASSERT_TRUE(waitFor([&] { return jobEnded("cache-full"); }, 60000)) << console();
    EXPECT_EQ(joined(reportLines("cache-full")),
              "ACTIONSET STARTED\nACTION CANCELLED FAILURE Action (roomless)\nACTIONSET COMPLETED FAILURE");
    const QList<QJsonObject> failed = reportsWith("cache-full", "ACTION", "CANCELLED");
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].value("message").toString(), "The script cannot be written: No space left on device")
        << QJsonDocument(failed[0]).toJson().toStdString();
    const std::string log = Corvanta::Test::agentLog(root_, std::string::npos);
    EXPECT_EQ(count(log, "Cannot store the download of job"), 1) << console();
    EXPECT_FALSE(logged("This script is not supported by this OS")) << console();
    EXPECT_EQ(Corvanta::Test::requestsUnder(server_, "/ws/agent/scripting/scripts/82", since).size(), 1u);
    EXPECT_EQ(filesAgentSeesIn(cache), "filler") << "an entry (or a temporary file) was left in the full cache";
    EXPECT_EQ(Corvanta::Test::readFile(runs), "");

    // Room again: the next job fetches the script, keeps it and runs it.
    ASSERT_TRUE(emptyAgentFolder(cache));
    since = server_.lastRequestId();
    pushJobs(QJsonArray{actionSetJob("cache-room", QJsonArray{scriptAction(82, "roomless", "room")})});
    ASSERT_TRUE(waitFor([&] { return jobEnded("cache-room"); }, 60000)) << console();
    EXPECT_EQ(reportLines("cache-room").last(), "ACTIONSET COMPLETED SUCCESS") << joined(reportLines("cache-room"));
    EXPECT_EQ(Corvanta::Test::readFile(runs), "room\n");
    EXPECT_EQ(Corvanta::Test::requestsUnder(server_, "/ws/agent/scripting/scripts/82", since).size(), 1u);
    EXPECT_EQ(filesAgentSeesIn(cache), "82");
}

// The copies the worker keeps of what the server sent, each in a folder of
// its own small file system that fills up after the first copy: the job
// lists in "jsoninput" (a new dated copy per download) and the schedule
// configuration in "policy" (one copy, replaced). A copy that cannot be
// written leaves the earlier copy as it was, makes no (empty) file, and its
// error is logged once; the worker goes on taking the documents.
TEST_F(ScriptingIntegration, CopiesThatCannotBeWrittenOnAFullDiskKeepThePreviousCopyAndAreLogged)
{
    struct Case {
        const char* what;
        std::string folder;
        QString fetch;  // the ".fetch" that downloads the document again
        QString path;   // its address on the server
        std::string copy; // the copies' names start with this
    };
    const std::vector<Case> cases{
        {"job list", "opt/CorvantaAgent/programdata/jsoninput", "ACTIONSET_JOB", kJobs, "ws.agent.job.actionset_"},
        {"schedules", "opt/CorvantaAgent/programdata/policy", "ACTIONSETSCHEDULES_CONFIG", kSchedules,
         "ws.agent.config.actionsetschedules.json"},
    };
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
    });
    std::vector<std::string> folders;
    for (const Case& c : cases)
        folders.push_back(c.folder);
    if (!startAgentWithSmallFolders(folders, false))
        GTEST_SKIP() << "the kernel refuses a mount namespace here; no full file system can be made for the agent";
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();

    // The copies of each folder the agent sees, name and content.
    const auto copies = [&](const Case& c) {
        std::map<std::string, std::string> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(agentsView(c.folder), ec))
            if (e.path().filename().string().rfind(c.copy, 0) == 0)
                found[e.path().filename().string()] = Corvanta::Test::readFile(e.path().string());
        return found;
    };
    // Log lines that name a failed copy of the case, with its cause.
    const auto failures = [&](const Case& c) {
        const std::string leaf = c.folder.substr(c.folder.rfind('/')) + "/" + c.copy;
        int n = 0;
        for (const QString& line : QString::fromStdString(Corvanta::Test::agentLog(root_, std::string::npos)).split('\n'))
            n += line.contains("Failed to write the data to the file") && line.contains(QString::fromStdString(leaf)) &&
                 line.contains("No space left on device");
        return n;
    };
    std::vector<std::map<std::string, std::string>> before;
    for (const Case& c : cases) {
        ASSERT_TRUE(waitFor([&] { return !copies(c).empty(); }, 60000)) << c.what << "\n" << console();
        before.push_back(copies(c));
        for (const auto& [name, text] : before.back())
            ASSERT_FALSE(text.empty()) << c.what << ": " << name;
        ASSERT_TRUE(fillAgentFolder(c.folder)) << c.what;
    }

    // A schedule the server has now: the copy would change.
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kSchedules},
                                {"body", QJsonObject{{"config", QJsonObject{{"sched-full", QJsonObject{{"enabled", false}}}}}}}});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int since = server_.lastRequestId();
        fetch(c.fetch);
        ASSERT_TRUE(waitFor([&] { return !gets(c.path, since).empty(); }, 15000)) << c.what << "\n" << console();
        EXPECT_TRUE(waitFor([&] { return failures(c) >= 1; }, 15000)) << c.what << ": no error logged\n" << console();
        EXPECT_EQ(failures(c), static_cast<int>(gets(c.path, since).size())) << c.what << ": one line per failed copy";
        EXPECT_EQ(copies(c), before[i]) << c.what << ": the previous copy changed or an empty one was made";
    }
    // No temporary file and no empty file was left in the folders.
    for (const Case& c : cases)
        for (const QFileInfo& entry : QDir(QString::fromStdString(agentsView(c.folder)))
                                          .entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
            EXPECT_TRUE(!entry.fileName().startsWith('.') && entry.size() > 0)
                << c.what << ": " << entry.fileName().toStdString() << " left (" << entry.size() << " bytes)";
    EXPECT_TRUE(agent_.state() == QProcess::Running) << console();
}

// 600 jobs run while the server refuses every job report, more than the
// agent's memory of finished jobs held once; the server, which has heard the
// end of none, lists them all again. None runs a second time, and once the
// server takes reports again each job's end arrives once.
TEST_F(ScriptingIntegration, JobsWhoseEndsWaitAreNeverRunTwiceHoweverMany)
{
    const std::string runs = root_.file("tally.runs");
    ASSERT_NO_FATAL_FAILURE(startWhileReportsAreRefused(71, runs));
    const int count = 600;
    pushJobs(tallyJobs("many", count, 71));
    ASSERT_TRUE(waitFor([&] { return linesOf(runs).size() >= count; }, Corvanta::Test::timeBoundMs(240000), 500))
        << linesOf(runs).size() << " runs\n" << console();
    // Every job has left the agent's list of jobs.
    ASSERT_TRUE(waitFor([&] { return logged(QString("Job many-%1 completed").arg(count - 1).toStdString()); }, 30000))
        << console();

    // The server lists all of them still: one more download, and a few
    // heartbeats for a job taken again to start.
    const int again = server_.lastRequestId();
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, again).empty(); }, 10000)) << console();
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 4; }, 30000)) << console();

    // The server takes reports again.
    server_.control("DELETE", "/control/script");
    ASSERT_TRUE(waitFor([&] { return succeededJobs() >= count; }, 120000, 1000)) << console();

    const QStringList ran = linesOf(runs);
    EXPECT_EQ(ran.size(), count);
    EXPECT_EQ(QSet<QString>(ran.begin(), ran.end()).size(), count) << "a job ran more than once";
    const QHash<QString, QStringList> reports = allReportLines();
    EXPECT_EQ(reports.size(), count);
    for (auto it = reports.begin(); it != reports.end(); ++it) {
        EXPECT_EQ(it.value().count("ACTIONSET COMPLETED SUCCESS"), 1) << it.key().toStdString() << ": "
                                                                       << joined(it.value());
        EXPECT_EQ(it.value().last(), "ACTIONSET COMPLETED SUCCESS") << it.key().toStdString();
        EXPECT_EQ(it.value().filter("CANCELLED").size(), 0) << it.key().toStdString();
    }
    EXPECT_TRUE(server_.control("GET", "/control/node?id=" + nodeId()).toObject().value("pendingJobs").toArray().isEmpty());
}

// 300 jobs of one action each end while the server refuses every report:
// 1,200 reports, more than may wait. What goes are STARTED reports; every
// action's result with its output and every job's end reach the server
// once it takes reports again.
TEST_F(ScriptingIntegration, AtTheReportBoundStartedReportsGoAndResultsStay)
{
    ASSERT_NO_FATAL_FAILURE(startWhileReportsAreRefused(72, root_.file("bound.runs"), "echo \"output of $1\"\n"));
    const int count = 300;
    pushJobs(tallyJobs("bound", count, 72));
    ASSERT_TRUE(waitFor([&] { return logged(QString("Job bound-%1 completed").arg(count - 1).toStdString()); },
                        240000, 500))
        << console();
    ASSERT_TRUE(logged("Too many job reports wait for the server")) << console();

    server_.control("DELETE", "/control/script");
    ASSERT_TRUE(waitFor([&] { return succeededJobs() >= count; }, 120000, 1000)) << console();

    const QHash<QString, QStringList> reports = allReportLines();
    ASSERT_EQ(reports.size(), count);
    int started = 0;
    for (auto it = reports.begin(); it != reports.end(); ++it) {
        const QStringList& lines = it.value();
        started += lines.filter(" STARTED").size();
        // Its action's result with the output, then its end, each once.
        const QStringList results = lines.filter("ACTION COMPLETED SUCCESS [");
        ASSERT_EQ(results.size(), 1) << it.key().toStdString() << ": " << joined(lines);
        EXPECT_TRUE(results.front().endsWith("output of " + it.key() + "]")) << results.front().toStdString();
        EXPECT_EQ(lines.count("ACTIONSET COMPLETED SUCCESS"), 1) << it.key().toStdString();
        EXPECT_EQ(lines.last(), "ACTIONSET COMPLETED SUCCESS") << it.key().toStdString();
    }
    // What went were STARTED reports, as many as were over the bound.
    EXPECT_EQ(started, 1000 - 2 * count) << "of " << 2 * count;
}

// Reports wait for a retry when the wall clock is set back two hours (the
// agent runs under libfaketime, which moves its wall clock only): once the
// server takes reports again, they arrive within their pause, not two hours
// later.
TEST_F(ScriptingIntegration, WaitingReportsGoOutAfterTheClockIsSetBack)
{
    ASSERT_FALSE(fakeTimeLibrary().isEmpty()) << "libfaketime is not installed (scripts/setup.sh installs it)";
    setAgentClock(QDateTime::currentSecsSinceEpoch());
    const QProcessEnvironment clock = fakeTimeEnvironment();
    const int outage = server_.lastRequestId();
    ASSERT_NO_FATAL_FAILURE(startWhileReportsAreRefused(73, root_.file("step.runs"), QString(), 3000, clock));
    pushJobs(tallyJobs("before-step", 1, 73));
    ASSERT_TRUE(waitFor([&] { return logged("Job before-step-0 completed"); }, 60000)) << console();
    ASSERT_TRUE(waitFor([&] {
        return Corvanta::Test::requestsUnder(server_, "/ws/agent/submit/job", outage, "POST").size() >= 3;
    }, 30000)) << console();

    // Set back while the report waits for its next try; then the server is
    // back.
    setAgentClock(QDateTime::currentSecsSinceEpoch() - 7200);
    server_.control("DELETE", "/control/script");
    const auto back = std::chrono::steady_clock::now();

    // A job after the step is reported at once...
    pushJobs(tallyJobs("after-step", 1, 73));
    ASSERT_TRUE(waitFor([&] { return jobEnded("after-step-0"); }, 60000)) << console();
    // ... and so, within 90 s of the server's return, is the one that waited.
    ASSERT_TRUE(waitFor([&] { return jobEnded("before-step-0"); }, 90000, 500))
        << joined(reportLines("before-step-0")) << console();
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(90));
    EXPECT_EQ(reportLines("before-step-0"), (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (tally)",
                                                         "ACTION COMPLETED SUCCESS Action (tally)",
                                                         "ACTIONSET COMPLETED SUCCESS"}));
}

// A job runs to its end while its final report cannot be stored (the agent
// database refuses it, as on a full disk) nor be sent (the server refuses
// reports); the agent is then killed. The next start does not claim that the
// job was interrupted, nor runs it again, though the server lists it still.
TEST_F(ScriptingIntegration, AJobWhoseEndCannotBeStoredIsNeverReportedInterrupted)
{
    const std::string runs = root_.file("unstored.runs");
    ASSERT_NO_FATAL_FAILURE(startWhileReportsAreRefused(74, runs));
    const std::string database = dataFile("storage/agent.sqlite3");
    const auto sql = [&](const QString& statement) {
        return QProcess::execute("sqlite3", {"-cmd", ".timeout 10000", QString::fromStdString(database), statement});
    };
    ASSERT_EQ(sql("CREATE TRIGGER full_disk BEFORE INSERT ON JOB_REPORTS WHEN NEW.final = 1 "
                  "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"),
              0);
    pushJobs(tallyJobs("unstored", 1, 74));
    ASSERT_TRUE(waitFor([&] { return logged("Job unstored-0 completed"); }, 60000)) << console();
    ASSERT_TRUE(logged("A report of job unstored-0 cannot be stored")) << console();
    ASSERT_EQ(linesOf(runs), QStringList{"unstored-0"});

    // Killed; the disk has room again and the server takes reports.
    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGKILL), 0);
    ASSERT_TRUE(agent_.waitForFinished(10000));
    ASSERT_EQ(sql("DROP TRIGGER full_disk;"), 0);
    server_.control("DELETE", "/control/script");
    const int restart = server_.lastRequestId();
    startAgent(true);
    // What was stored arrives; the server lists the job still, and the
    // agent downloads the list and ticks on.
    ASSERT_TRUE(waitFor([&] { return reportLines("unstored-0").size() >= 3; }, 60000)) << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, restart).empty(); }, 30000)) << console();
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 4; }, 30000)) << console();

    // The run ledger kept its end: a short final with its real result
    // closes it after what was stored, naming the full storage.
    ASSERT_TRUE(waitFor([&] { return jobEnded("unstored-0"); }, 30000)) << console();
    const QStringList lines = reportLines("unstored-0");
    EXPECT_EQ(lines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (tally)",
                                  "ACTION COMPLETED SUCCESS Action (tally)", "ACTIONSET COMPLETED SUCCESS"}))
        << joined(lines);
    EXPECT_EQ(jobReports("unstored-0").last().toObject().value("message").toString(),
              "The job's report was cut: the agent's storage was full; its output is not kept");
    EXPECT_EQ(linesOf(runs), QStringList{"unstored-0"}) << "run again";
}

// The agent's storage folder and its database files become immutable while
// a job runs: the agent answers ".ping" all along, the job ends and its
// final report reaches the server, and once the storage takes writes again
// a new job runs to its end.
TEST_F(ScriptingIntegration, StorageThatRefusesEveryWriteStopsNeitherTheAgentNorItsJobs)
{
    // The storage folder is made immutable where the file system of the
    // temporary root keeps the flag; otherwise (tmpfs of older kernels) it
    // is a small ext4 file system mounted there for the agent alone.
    const std::string probe = root_.write("immutable.probe", "probe");
    const std::string refused = Corvanta::Test::setImmutable(probe, true);
    const bool ownFileSystem = !refused.empty();
    if (!ownFileSystem) {
        ASSERT_EQ(Corvanta::Test::setImmutable(probe, false), "");
    }

    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
        s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 500);
    });
    const std::string started = root_.file("locked.started");
    const std::string go = root_.file("locked.go");
    const std::string runs = root_.file("locked.runs");
    libraryScript(81, "Waits", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n: > \"" +
                                   QString::fromStdString(started) + "\"\nwhile [ ! -e \"" + QString::fromStdString(go) +
                                   "\" ]; do sleep 0.1; done\necho locked-output\n");
    if (!ownFileSystem)
        startAgent();
    else if (!startAgentWithStorageOnExt4())
        GTEST_SKIP() << "no immutable flag in the temporary folder (" << refused << ") and no ext4 file system "
                     << "of the test's own";
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();
    const auto pinged = [&] {
        const QJsonObject answer = Corvanta::Test::callAgent(server_, nodeId().toInt(), ".ping", "backend", 10);
        return answer.value("result").toObject().value("args").toArray() == QJsonArray{"OK"};
    };
    ASSERT_TRUE(pinged()) << console();

    pushJobs(QJsonArray{actionSetJob("locked-job", QJsonArray{scriptAction(81, "waits", "locked-job")})});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(started); }, 60000)) << console();

    // Whatever happens from here on, the lock is lifted at the end.
    const std::string storage =
        ownFileSystem ? QStringLiteral("/proc/%1/root%2")
                            .arg(agent_.processId())
                            .arg(QString::fromStdString(dataFile("storage")))
                            .toStdString()
                      : dataFile("storage");
    struct Unlock {
        std::string folder;
        ~Unlock() { Corvanta::Test::setFolderImmutable(folder, false); }
    } unlock{storage};
    ASSERT_EQ(Corvanta::Test::setFolderImmutable(storage, true), "");
    ASSERT_TRUE(std::filesystem::exists(storage + "/agent.sqlite3"));

    // The job ends while nothing can be stored; the agent answers throughout.
    Corvanta::Test::writeFile(go, "go");
    int answered = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            if (!pinged())
                return true; // checked below
            ++answered;
            return logged("Job locked-job completed");
        },
        60000, 200))
        << console();
    ASSERT_TRUE(pinged()) << "no answer after " << answered << " ping(s); the agent "
                          << (agent_.state() == QProcess::NotRunning
                                  ? "ended (exit " + std::to_string(agent_.exitCode()) + ", " +
                                        (agent_.exitStatus() == QProcess::CrashExit ? "crashed)" : "exited)")
                                  : std::string("runs"))
                          << "\n"
                          << console();
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return pinged() && ticks() >= seen + 3; }, 30000)) << console();
    ASSERT_TRUE(pinged()) << console();

    // Writable again: the job's final report arrives, and a new job runs.
    ASSERT_EQ(Corvanta::Test::setFolderImmutable(storage, false), "");
    ASSERT_TRUE(waitFor([&] { return jobEnded("locked-job"); }, 60000)) << console();
    EXPECT_EQ(reportLines("locked-job").filter("ACTIONSET COMPLETED SUCCESS").size(), 1)
        << joined(reportLines("locked-job"));
    EXPECT_TRUE(reportsWith("locked-job", "ACTIONSET", "CANCELLED").isEmpty());

    libraryScript(82, "After", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n");
    pushJobs(QJsonArray{actionSetJob("after-lock", QJsonArray{scriptAction(82, "after", "after-lock")})});
    ASSERT_TRUE(waitFor([&] { return jobEnded("after-lock"); }, 60000)) << console();
    EXPECT_EQ(reportLines("after-lock").filter("ACTIONSET COMPLETED SUCCESS").size(), 1)
        << joined(reportLines("after-lock"));
    EXPECT_EQ(linesOf(runs), (QStringList{"locked-job", "after-lock"}));
    EXPECT_TRUE(pinged()) << console();
    // The refused writes were named once per store, and so was their end.
    const std::string log = Corvanta::Test::agentLog(root_, std::string::npos);
    EXPECT_EQ(count(log, "cannot be stored (job reports)"), 1) << console();
    EXPECT_EQ(count(log, "Writes are taken again (job reports)"), 1) << console();
}

// The record of running jobs is the agent's own: a FIFO in its place (made
// before the start, with no writer) is moved aside, jobs run and are
// recorded in a fresh file, and a SIGTERM ends the agent in time.
TEST_F(ScriptingIntegration, AFifoAtTheRunningJobsRecordHoldsNeitherJobsNorTheStop)
{
    const std::string record = dataFile("storage/scripting-running-jobs.json");
    std::filesystem::create_directories(dataFile("storage"));
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    const std::string runs = root_.file("fifo.runs");
    libraryScript(83, "Runs", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n");
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    QJsonObject ping;
    EXPECT_TRUE(waitFor(
        [&] {
            ping = Corvanta::Test::callAgent(server_, nodeId().toInt(), ".ping", "backend", 5);
            return ping.value("result").toObject().value("args").toArray() == QJsonArray{"OK"};
        },
        60000, 500))
        << QJsonDocument(ping).toJson().toStdString() << console();

    pushJobs(QJsonArray{actionSetJob("fifo-job", QJsonArray{scriptAction(83, "runs", "fifo-job")})});
    ASSERT_TRUE(waitFor([&] { return jobEnded("fifo-job"); }, 60000)) << console();
    EXPECT_EQ(reportLines("fifo-job").filter("ACTIONSET COMPLETED SUCCESS").size(), 1) << joined(reportLines("fifo-job"));
    EXPECT_EQ(linesOf(runs), QStringList{"fifo-job"});
    struct stat st {};
    EXPECT_EQ(::lstat((record + ".aside").c_str(), &st), 0) << console();
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_NE(Corvanta::Test::agentLog(root_, std::string::npos).find("A FIFO stood at " + record), std::string::npos)
        << console();

    const auto stopping = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(agent_.processId()), SIGTERM);
    EXPECT_TRUE(agent_.waitForFinished(static_cast<int>(Corvanta::Test::timeBoundMs(15000))))
        << "SIGTERM was not served\n" << console();
    EXPECT_LE(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(Corvanta::Test::timeBoundMs(15000)));
}

// Reports an earlier run could not send fill the report store near its
// bound (990 results of about 64 KB of coloured output each, nearly 64 MB):
// three starts in a row each come up and answer ".ping", and each reads the
// store only once every worker said it is ready (the start's readiness
// window is about a second, less than reading and checking the store takes
// on a slow machine). The reports still wait for the server.
TEST_F(ScriptingIntegration, AReportStoreNearItsBoundNeverKeepsTheAgentFromStarting)
{
    const auto settings = [](Settings& s) { s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000); };
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, settings);
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();
    Corvanta::Test::stopAgent(agent_);
    ASSERT_EQ(agent_.state(), QProcess::NotRunning);

    // The server refuses every report from now on: each start meets the
    // same store.
    server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                               {"body_text", "internal error"}, {"times", -1}});
    const QString database = QString::fromStdString(dataFile("storage/agent.sqlite3"));
    // The output as the agent stores it: its control characters escaped.
    const QString fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 990) "
        "INSERT INTO JOB_REPORTS(job_uid, final, body) SELECT 'stored-' || i, 0, "
        "'{\"nodes\":[{\"nodeId\":\"" + nodeId() + "\",\"jobs\":[{\"jobUid\":\"stored-' || i || '\",\"jobType\":\"ACTION\","
        "\"jobStatus\":\"COMPLETED\",\"jobResult\":\"SUCCESS\",\"data\":{\"message\":{\"params\":{\"output\":\"' || "
        "replace(hex(zeroblob(2130)), '00', '\\u001b[1;32mok\\u001b[0m line\\n') || '\"}}}}]}]}' FROM n;";
    ASSERT_EQ(QProcess::execute("sqlite3", {"-cmd", ".timeout 10000", database, fill}), 0);
    QProcess size;
    size.start("sqlite3", {database, "SELECT COUNT(*), SUM(LENGTH(body)) FROM JOB_REPORTS;"});
    ASSERT_TRUE(size.waitForFinished(30000));
    const QStringList counts = QString::fromUtf8(size.readAllStandardOutput()).trimmed().split('|');
    ASSERT_EQ(counts.value(0), "990");
    const qint64 bytes = counts.value(1).toLongLong();
    ASSERT_GT(bytes, 60ll * 1024 * 1024);
    ASSERT_LT(bytes, 64ll * 1024 * 1024);

    // The agent's log files, oldest first.
    const auto wholeLog = [&] {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dataFile("logs"), ec))
            if (e.is_regular_file(ec))
                files.push_back(e.path());
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
            std::error_code ignored;
            return std::filesystem::last_write_time(a, ignored) < std::filesystem::last_write_time(b, ignored);
        });
        std::string text;
        for (const auto& file : files)
            text += Corvanta::Test::readFile(file.string());
        return text;
    };
    const std::string quit = "Workers not started and/or ready";
    const std::string ready = "All workers ready to go";
    const std::string restored = "990 job report(s) an earlier run could not send wait for the server";
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const int submits = server_.lastRequestId();
        startAgent(true);
        ASSERT_TRUE(waitFor(
            [&] {
                const QJsonObject answer = Corvanta::Test::callAgent(server_, nodeId().toInt(), ".ping", "backend", 10);
                return answer.value("result").toObject().value("args").toArray() == QJsonArray{"OK"} ||
                       agent_.state() == QProcess::NotRunning;
            },
            90000, 500))
            << console();
        ASSERT_EQ(agent_.state(), QProcess::Running) << console();
        // The store was read, after the start's readiness.
        const std::string pidLine = "Application PID " + std::to_string(agent_.processId());
        ASSERT_TRUE(waitFor(
            [&] {
                const std::string text = wholeLog();
                const std::size_t at = text.rfind(pidLine);
                return at != std::string::npos && text.find(restored, at) != std::string::npos;
            },
            30000))
            << console();
        const std::string log = wholeLog();
        EXPECT_EQ(count(log, quit), 0) << console();
        // This start's records, from its own first line on: the log trim
        // may have removed an older file, so counts of earlier lines are no
        // measure.
        const std::size_t startAt = log.rfind(pidLine);
        ASSERT_NE(startAt, std::string::npos) << console();
        const std::size_t readyAt = log.find(ready, startAt);
        ASSERT_NE(readyAt, std::string::npos) << console();
        EXPECT_LT(readyAt, log.find(restored, startAt)) << "the store was read before the start was ready";
        // Its reports go on waiting for the server.
        ASSERT_TRUE(waitFor(
            [&] { return !Corvanta::Test::requestsUnder(server_, "/ws/agent/submit/job", submits, "POST").empty(); },
            30000))
            << console();
        Corvanta::Test::stopAgent(agent_);
    }
    EXPECT_TRUE(jobReports("stored-1").isEmpty());
}

// ---- the run ledger: a job runs once, and the server hears its end ----------

// 1,100 one-action jobs while the server refuses every job report: more than
// the agent holds at once (the rest come with a later list) and more ends
// than may wait. Two more job lists and a restart later, during the outage:
// every job ran once, and once the server takes reports again it has a
// final report for every job (those past the bound as short finals).
TEST_F(ScriptingIntegration, JobsPastEveryBoundRunOnceAndEachEndReachesTheServer)
{
    const std::string runs = root_.file("outage.runs");
    ASSERT_NO_FATAL_FAILURE(startWhileReportsAreRefused(91, runs));
    const int count = 1100;
    pushJobs(tallyJobs("outage", count, 91));
    // The agent holds 1,000 jobs at most: the first list brings those.
    ASSERT_TRUE(waitFor([&] { return linesOf(runs).size() >= 1000; }, Corvanta::Test::timeBoundMs(300000), 500))
        << linesOf(runs).size() << " runs\n" << console();
    ASSERT_TRUE(waitFor([&] { return logged("Job outage-999 completed"); }, 30000)) << console();
    // Two more lists, each with every job still listed: the first brings the
    // last 100, neither brings a job again.
    for (int round = 0; round < 2; ++round) {
        const int again = server_.lastRequestId();
        fetch("ACTIONSET_JOB");
        ASSERT_TRUE(waitFor([&] { return !gets(kJobs, again).empty(); }, 10000)) << console();
        if (round == 0) {
            ASSERT_TRUE(waitFor([&] { return logged("Job outage-1099 completed"); }, Corvanta::Test::timeBoundMs(120000), 500))
                << linesOf(runs).size() << " runs\n" << console();
        }
        const int seen = ticks();
        ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 4; }, 30000)) << console();
    }
    ASSERT_TRUE(logged("Too many job reports wait for the server")) << console();

    // A clean stop and a start during the outage; the new start downloads
    // the list (every job in it) and ticks on.
    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
    ASSERT_TRUE(agent_.waitForFinished(20000)) << console();
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
        s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 30000);
    });
    const int restart = server_.lastRequestId();
    startAgent(true);
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, restart).empty(); }, 30000)) << console();
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 4; }, 30000)) << console();

    server_.control("DELETE", "/control/script");
    ASSERT_TRUE(waitFor([&] { return succeededJobs() >= count; }, Corvanta::Test::timeBoundMs(240000), 1000))
        << succeededJobs() << " jobs ended on the server\n" << console();

    const QStringList ran = linesOf(runs);
    EXPECT_EQ(ran.size(), count);
    EXPECT_EQ(QSet<QString>(ran.begin(), ran.end()).size(), count) << "a job ran more than once";
    const QHash<QString, QStringList> reports = allReportLines();
    EXPECT_EQ(reports.size(), count);
    int shortFinals = 0;
    for (auto it = reports.begin(); it != reports.end(); ++it) {
        EXPECT_EQ(it.value().count("ACTIONSET COMPLETED SUCCESS"), 1) << it.key().toStdString() << ": "
                                                                       << joined(it.value());
        EXPECT_EQ(it.value().last(), "ACTIONSET COMPLETED SUCCESS") << it.key().toStdString();
        EXPECT_EQ(it.value().filter("CANCELLED").size(), 0) << it.key().toStdString();
        shortFinals += jobReports(it.key()).last().toObject().value("message").toString() == kShortFinal ? 1 : 0;
    }
    // The ends past the bound went out as short finals.
    EXPECT_GE(shortFinals, count - 1000);
    EXPECT_TRUE(server_.control("GET", "/control/node?id=" + nodeId()).toObject().value("pendingJobs").toArray().isEmpty());
}

// 17 jobs whose actions print 4.5 MB each (their results pass the report
// store's byte bound) and 105 small ones, while the server refuses every
// report; SIGTERM and a restart: no script runs a second time, and every job
// ends on the server once it takes reports again.
TEST_F(ScriptingIntegration, JobsWhoseReportsWentAtTheByteBoundNeverRunAgain)
{
    const std::string runs = root_.file("bytes.runs");
    ASSERT_NO_FATAL_FAILURE(startWhileReportsAreRefused(92, runs));
    libraryScript(93, "Loud", "echo \"$1\" >> \"" + QString::fromStdString(runs) +
                                  "\"\nhead -c 4718592 /dev/zero | tr '\\0' x\n");
    QJsonArray loud;
    for (int i = 0; i < 17; ++i)
        loud.append(actionSetJob(QString("loud-%1").arg(i), QJsonArray{scriptAction(93, "loud", QString("loud-%1").arg(i))}));
    pushJobs(loud);
    ASSERT_TRUE(waitFor([&] { return logged("Job loud-16 completed"); }, 120000, 500)) << console();
    pushJobs(tallyJobs("quiet", 105, 92));
    ASSERT_TRUE(waitFor([&] { return logged("Job quiet-104 completed"); }, 120000, 500)) << console();
    ASSERT_EQ(linesOf(runs).size(), 122) << console();

    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
    ASSERT_TRUE(agent_.waitForFinished(20000)) << console();
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
        s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 30000);
    });
    const int restart = server_.lastRequestId();
    startAgent(true);
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, restart).empty(); }, 30000)) << console();
    const int again = server_.lastRequestId();
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, again).empty(); }, 10000)) << console();
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 4; }, 30000)) << console();

    server_.control("DELETE", "/control/script");
    ASSERT_TRUE(waitFor([&] { return allReportLines().size() >= 122 && [&] {
                                  for (const QStringList& lines : allReportLines())
                                      if (!lines.last().startsWith("ACTIONSET COMPLETED"))
                                          return false;
                                  return true;
                              }(); },
                        180000, 1000))
        << console();
    const QStringList ran = linesOf(runs);
    EXPECT_EQ(ran.size(), 122);
    EXPECT_EQ(QSet<QString>(ran.begin(), ran.end()).size(), 122) << "a job ran more than once";
    const QHash<QString, QStringList> reports = allReportLines();
    for (auto it = reports.begin(); it != reports.end(); ++it) {
        EXPECT_EQ(it.value().filter("ACTIONSET COMPLETED SUCCESS").size(), 1) << it.key().toStdString() << ": "
                                                                               << joined(it.value());
        EXPECT_EQ(it.value().filter("CANCELLED").size(), 0) << it.key().toStdString();
    }
}

// The agent's storage folder is a small file system that fills up after the
// agent started; jobs start and end on it while the server refuses reports.
// One ends before a kill -9, one is cut by the kill, one by a SIGTERM; each
// start during the outage finds the storage where the last one left it. No
// job runs twice, and once the server takes reports each has its final
// report: its real result, or CANCELLED where a stop cut it.
TEST_F(ScriptingIntegration, JobsOnAFullStorageRunOnceAndEachEndReachesTheServer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the held mount namespace is entered as root only";
    const std::string storage = "opt/CorvantaAgent/programdata/storage";
    Corvanta::Test::makeDirs(root_.file(storage));
    // A process holds the namespace in which the storage folder is a tmpfs
    // (room for the run ledger and the database, little more).
    holder_.setProcessChannelMode(QProcess::MergedChannels);
    holder_.start("unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                              "mount -t tmpfs -o size=12m,mode=0700 none \"$1\" || exit 90; echo ready; exec sleep 900",
                              "sh", QString::fromStdString(root_.file(storage))});
    if (!holder_.waitForReadyRead(10000) || !holder_.readAll().contains("ready"))
        GTEST_SKIP() << "the kernel refuses a mount namespace here; no full file system can be made for the agent";
    const std::string seenStorage = "/proc/" + std::to_string(holder_.processId()) + "/root" + root_.file(storage);
    const auto startInside = [&](bool append) {
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
            s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 30000);
        });
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        agent_.setProcessEnvironment(env);
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")),
                                     append ? QIODevice::Append : QIODevice::Truncate);
        const int since = server_.lastRequestId();
        agent_.start("nsenter", {"-t", QString::number(holder_.processId()), "-m", QStringLiteral(CORVANTA_AGENT_BINARY)});
        ASSERT_TRUE(agent_.waitForStarted(10000));
        ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty() && !gets(kJobs, since).empty(); }, 30000)) << console();
    };
    const std::string runs = root_.file("full.runs");
    libraryScript(94, "Mark", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n[ \"$2\" = long ] && sleep 60\nexit 0\n");
    const auto job = [&](const QString& uid, bool longRun) {
        return actionSetJob(uid, QJsonArray{scriptAction(94, "mark", uid + (longRun ? " long" : ""))});
    };
    ASSERT_NO_FATAL_FAILURE(startInside(false));
    server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                               {"body_text", "internal error"}, {"times", -1}});
    {
        // Filled to the last byte.
        std::ofstream filler(seenStorage + "/filler", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        while (filler.write(block.data(), block.size()))
            ;
    }
    {
        std::ofstream more(seenStorage + "/more", std::ios::binary);
        const std::string block(4096, 'm');
        more.write(block.data(), block.size());
        more.flush();
        ASSERT_FALSE(more.good()) << "the storage folder is not full";
    }

    // One job ends, the next is cut by kill -9.
    pushJobs(QJsonArray{job("full-ended", false), job("full-killed", true)});
    // (One runs after the other: the second has started once the first ended.)
    ASSERT_TRUE(waitFor([&] { return linesOf(runs).size() == 2; }, 60000)) << console();
    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGKILL), 0);
    ASSERT_TRUE(agent_.waitForFinished(10000));

    // A start during the outage on the full storage: one more job, cut by
    // SIGTERM.
    ASSERT_NO_FATAL_FAILURE(startInside(true));
    pushJobs(QJsonArray{job("full-stopped", true)});
    ASSERT_TRUE(waitFor([&] { return linesOf(runs).size() >= 3; }, 60000)) << console();
    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
    ASSERT_TRUE(agent_.waitForFinished(20000)) << console();

    // And a last start, which lists all three again before the outage ends.
    ASSERT_NO_FATAL_FAILURE(startInside(true));
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 4; }, 30000)) << console();
    server_.control("DELETE", "/control/script");
    for (const char* uid : {"full-ended", "full-killed", "full-stopped"})
        EXPECT_TRUE(waitFor([&] { return jobEnded(uid); }, 60000)) << uid << "\n" << console();

    EXPECT_EQ(linesOf(runs), (QStringList{"full-ended", "full-killed", "full-stopped"}))
        << "a job ran again";
    const struct {
        const char* uid;
        const char* end;
    } ends[] = {{"full-ended", "ACTIONSET COMPLETED SUCCESS"},
                {"full-killed", "ACTIONSET CANCELLED FAILURE"},
                {"full-stopped", "ACTIONSET CANCELLED FAILURE"}};
    for (const auto& e : ends) {
        const QStringList lines = reportLines(e.uid);
        EXPECT_EQ(lines.filter("ACTIONSET C").size(), 1) << e.uid << ": " << joined(lines);
        EXPECT_TRUE(!lines.isEmpty() && lines.last().startsWith(e.end)) << e.uid << ": " << joined(lines);
    }
    EXPECT_TRUE(server_.control("GET", "/control/node?id=" + nodeId()).toObject().value("pendingJobs").toArray().isEmpty());
}

// The running-jobs record cannot be rewritten (made immutable) while a job
// runs; the job ends and the server takes its result. A restart does not
// tell the server the job was interrupted.
TEST_F(ScriptingIntegration, AJobWhoseResultWasTakenIsNeverCancelledWhenItsRecordIsStuck)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
    });
    const std::string go = root_.file("stuck.go");
    libraryScript(95, "Waits", "for i in $(seq 300); do [ -e \"$1\" ] && exit 0; sleep 0.1; done\nexit 3\n");
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();
    pushJobs(QJsonArray{actionSetJob("stuck", QJsonArray{scriptAction(95, "waits", QString::fromStdString(go))})});
    const std::string record = dataFile("storage/scripting-running-jobs.json");
    ASSERT_TRUE(waitFor([&] { return Corvanta::Test::readFile(record).find("stuck") != std::string::npos; }, 30000))
        << console();
    // Immutable: not rewritten, not replaced, not removed.
    const Corvanta::Test::ImmutableUntilScopeEnd locked(record);
    if (!locked.error().empty())
        GTEST_SKIP() << "no immutable flag here: " << locked.error();
    Corvanta::Test::writeFile(go, "go");
    ASSERT_TRUE(waitFor([&] { return jobEnded("stuck"); }, 30000)) << console();
    // The agent saw the server take it.
    const auto submitted = [&] { return count(Corvanta::Test::agentLog(root_, std::string::npos), "Submitted job #"); };
    ASSERT_TRUE(waitFor([&] { return submitted() >= 4; }, 10000)) << console();
    ASSERT_NE(Corvanta::Test::readFile(record).find("stuck"), std::string::npos) << "the record was rewritten";

    for (const int signal : {SIGKILL, SIGTERM}) {
        ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), signal), 0);
        ASSERT_TRUE(agent_.waitForFinished(20000));
        const int restart = server_.lastRequestId();
        startAgent(true);
        ASSERT_TRUE(waitFor([&] { return !gets(kJobs, restart).empty(); }, 30000)) << console();
        const int seen = ticks();
        ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 3; }, 30000)) << console();
    }
    const QStringList lines = reportLines("stuck");
    EXPECT_EQ(lines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (waits)",
                                  "ACTION COMPLETED SUCCESS Action (waits)", "ACTIONSET COMPLETED SUCCESS"}))
        << joined(lines);
}

// A scheduled entry that lists its actions as "scripts" is cut by a kill -9
// while its script runs: the next start closes the open action as it closes
// the job, CANCELLED.
TEST_F(ScriptingIntegration, AKilledScheduledScriptsEntryClosesItsAction)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
    });
    const std::string starts = root_.file("scheduled.starts");
    libraryScript(96, "Long", "echo \"$$\" >> \"$1\"\nsleep 60\n");
    const QJsonObject config{{"scr", QJsonObject{{"enabled", true},
                                                 {"schedule", QJsonObject{{"scheduleType", "RUN_IMMEDIATELY"},
                                                                          {"timeZone", "UTC"}}},
                                                 {"scripts", QJsonArray{scriptAction(96, "long-scr",
                                                                                     QString::fromStdString(starts))}}}}};
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kSchedules}, {"body", QJsonObject{{"config", config}, {"updateTime", "1"}}}});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return pidIn(starts) > 0; }, 60000)) << console();
    // The job the schedule made, and its two STARTED reports taken.
    QString uid;
    ASSERT_TRUE(waitFor([&] {
        const QHash<QString, QStringList> all = allReportLines();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (it.value().size() >= 2 && it.value().at(1).startsWith("ACTION STARTED"))
                uid = it.key();
        return !uid.isEmpty();
    }, 10000)) << console();
    const auto submitted = [&] { return count(Corvanta::Test::agentLog(root_, std::string::npos), "Submitted job #"); };
    ASSERT_TRUE(waitFor([&] { return submitted() >= 2; }, 10000)) << console();

    ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGKILL), 0);
    ASSERT_TRUE(agent_.waitForFinished(10000));
    startAgent(true);
    ASSERT_TRUE(waitFor([&] { return jobEnded(uid); }, 60000)) << joined(reportLines(uid)) << console();
    const QStringList lines = reportLines(uid);
    EXPECT_EQ(lines, (QStringList{"ACTIONSET STARTED", "ACTION STARTED Action (long-scr)",
                                  "ACTION CANCELLED FAILURE Action (long-scr)", "ACTIONSET CANCELLED FAILURE"}))
        << joined(lines);
    const QJsonArray reports = jobReports(uid);
    if (reports.size() == 4) {
        EXPECT_EQ(reports.at(2).toObject().value("message").toString(), kInterrupted);
    }
    EXPECT_EQ(linesOf(starts).size(), 1) << "the entry ran again";
}

// The server answers job reports slowly while jobs of several actions end;
// SIGTERM meanwhile, and a start that finds the server quick again. Five
// rounds: every report of every job reaches the server exactly once (a
// report posted while the agent stops is taken but its answer is never seen,
// and the next start would send it again), and each job ends once.
TEST_F(ScriptingIntegration, ReportsPendingAtAStopReachTheServerOnceAfterTheRestart)
{
    const auto settings = [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
        s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 300);
    };
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, settings);
    const std::string runs = root_.file("stop.runs");
    libraryScript(97, "Tally", "echo \"$1\" >> \"" + QString::fromStdString(runs) + "\"\n");
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();

    const int jobsPerRound = 8;
    const QStringList actions{"one", "two", "three"};
    QStringList uids;
    for (int round = 0; round < 5; ++round) {
        // Each report is answered 0.3 s after it came; the reports of one
        // job go one after another, those of different jobs side by side.
        server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"delay", 0.3},
                                   {"times", -1}});
        QJsonArray jobs;
        QStringList roundUids;
        for (int j = 0; j < jobsPerRound; ++j) {
            roundUids << QString("stop-%1-%2").arg(round).arg(j);
            QJsonArray steps;
            for (const QString& action : actions)
                steps.append(scriptAction(97, action, roundUids.last() + "-" + action));
            jobs.append(actionSetJob(roundUids.last(), steps));
        }
        uids << roundUids;
        pushJobs(jobs);
        // Stopped while reports are on their way: some taken, more waiting.
        const auto taken = [&] {
            int n = 0;
            for (const QString& uid : roundUids)
                n += jobReports(uid).size();
            return n;
        };
        ASSERT_TRUE(waitFor([&] { return taken() >= 2 * jobsPerRound; }, 60000, 20)) << console();
        ASSERT_EQ(::kill(static_cast<pid_t>(agent_.processId()), SIGTERM), 0);
        ASSERT_TRUE(agent_.waitForFinished(20000)) << console();
        server_.control("DELETE", "/control/script");
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, settings);
        startAgent(true);
        ASSERT_TRUE(waitFor([&] {
            for (const QString& uid : roundUids)
                if (!jobEnded(uid))
                    return false;
            return true;
        }, 60000, 100)) << console();
        // What the start still had to send went at its first heartbeats.
        const int seen = ticks();
        ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 3; }, 30000)) << console();
    }

    for (const QString& uid : uids) {
        const QStringList lines = reportLines(uid);
        EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()).size(), lines.size())
            << uid.toStdString() << ": a report came twice\n" << joined(lines);
        EXPECT_EQ(lines.filter(QRegularExpression("^ACTIONSET (COMPLETED|CANCELLED)")).size(), 1)
            << uid.toStdString() << ":\n" << joined(lines);
        EXPECT_TRUE(lines.value(0) == "ACTIONSET STARTED" &&
                    lines.last().contains(QRegularExpression("^ACTIONSET (COMPLETED|CANCELLED)")))
            << uid.toStdString() << ":\n" << joined(lines);
    }
    const QStringList ran = linesOf(runs);
    EXPECT_EQ(QSet<QString>(ran.begin(), ran.end()).size(), ran.size()) << "an action ran twice";
}

// An action set whose "scripts" or "actions" member is there but is no list
// ran nothing: its job fails with a final that says why, never a success.
// One of the server's list for each member, and a schedule entry run at once
// whose "scripts" is a text.
TEST_F(ScriptingIntegration, AnActionSetWhoseListIsNoListFailsSayingWhy)
{
    const auto settings = [](Settings& s) { s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000); };
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, settings);
    const QJsonObject schedules{
        {"config",
         QJsonObject{{"not-a-list-entry",
                      QJsonObject{{"actionsetScheduleName", "Entry"}, {"enabled", true}, {"scripts", "echo hi"},
                                  {"schedule", QJsonObject{{"scheduleType", "RUN_IMMEDIATELY"}, {"timeZone", "UTC"}}}}}}},
        {"updateTime", "1"}};
    server_.control("POST", "/control/document", QJsonObject{{"path", kSchedules}, {"body", schedules}});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();

    const struct {
        const char* uid;
        const char* member;
        QJsonValue value;
    } rows[] = {
        {"scripts-a-text", "scripts", QJsonValue("echo hi")},
        {"actions-an-object", "actions", QJsonObject{{"scriptId", 1}}},
        {"actions-a-number", "actions", QJsonValue(7)},
    };
    QJsonArray jobs;
    for (const auto& row : rows) {
        QJsonObject job = actionSetJob(row.uid, QJsonArray());
        QJsonObject content = job.value("content").toObject();
        content.remove("actions");
        content.insert(row.member, row.value);
        job.insert("content", content);
        jobs.append(job);
    }
    pushJobs(jobs);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uid);
        ASSERT_TRUE(waitFor([&] { return jobEnded(row.uid); }, 60000)) << console();
        const QStringList lines = reportLines(row.uid);
        EXPECT_EQ(lines, QStringList{"ACTIONSET CANCELLED FAILURE"}) << joined(lines);
        EXPECT_THAT(jobReports(row.uid).last().toObject().value("message").toString().toStdString(),
                    ::testing::HasSubstr(std::string("its \"") + row.member + "\" member is not a list"));
    }
    // The schedule entry's run, a job of a uid of the agent's own: no
    // success of any job, and one more final that names its "scripts".
    QStringList entryLines;
    ASSERT_TRUE(waitFor([&] {
        const QJsonObject all = server_.control("GET", "/control/job-reports?node=" + nodeId()).toObject()
                                    .value("reports").toObject();
        entryLines.clear();
        for (auto it = all.begin(); it != all.end(); ++it) {
            bool mine = false;
            for (const auto& row : rows)
                mine |= it.key() == QLatin1String(row.uid);
            for (const QJsonValue& v : it.value().toArray()) {
                const QJsonObject e = v.toObject();
                const QString line = e.value("jobType").toString() + " " + e.value("jobStatus").toString() + " " +
                                     e.value("jobResult").toString();
                if (!mine)
                    entryLines << line + " " + e.value("message").toString();
                EXPECT_FALSE(line.contains("SUCCESS")) << it.key().toStdString() << ": " << line.toStdString();
            }
        }
        return !entryLines.isEmpty();
    }, 60000)) << console();
    EXPECT_EQ(entryLines.size(), 1) << joined(entryLines);
    EXPECT_TRUE(entryLines.value(0).startsWith("ACTIONSET CANCELLED FAILURE")) << joined(entryLines);
    EXPECT_THAT(entryLines.value(0).toStdString(), ::testing::HasSubstr("its \"scripts\" member is not a list"));
}

// Jobs of many built-in actions that end at once (none is one this system
// runs: each is reported CANCELLED "not supported"), more reports than may
// wait for the server. While the server takes every post the runner waits
// for room, so every action's report and every job's end reach the server
// (1,000 of 1,501 and 936 of 1,600 ACTION reports before: the bound dropped
// the rest, and the full final said nothing of it). In an outage the bound
// still drops, and the job's end is then the short final, which says its
// report was cut and closes every action whose result the server has not.
TEST_F(ScriptingIntegration, ReportsOfJobsOfManyActionsWaitForRoomWhileTheServerTakesThem)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
        s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 2000);
    });
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 30000)) << console();

    const struct {
        const char* prefix;
        int jobs;
        int actions;
        bool outage; // the server refuses every post while the jobs run
    } rows[] = {
        {"one-long", 1, 1500, false},
        {"forty", 40, 40, false},
        {"outage-long", 1, 1500, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.prefix);
        const auto drops = [&] {
            return count(Corvanta::Test::agentLog(root_, std::string::npos), "Too many job reports wait for the server");
        };
        const int dropsBefore = drops();
        QJsonArray jobs;
        QStringList uids;
        for (int j = 0; j < row.jobs; ++j) {
            const QString uid = QString("%1-%2").arg(row.prefix).arg(j);
            QJsonArray actions;
            for (int a = 0; a < row.actions; ++a)
                actions.append(QJsonObject{{"actionUid", QString("%1-action-%2").arg(uid).arg(a)},
                                           {"actionName", QString("Unknown %1").arg(a)},
                                           {"actionParams", QJsonObject()}});
            jobs.append(actionSetJob(uid, actions));
            uids << uid;
        }
        if (row.outage)
            server_.script(QJsonObject{{"path", "/ws/agent/submit/job"}, {"method", "POST"}, {"status", 500},
                                       {"body_text", "internal error"}, {"times", -1}});
        pushJobs(jobs);
        if (row.outage) {
            // Every action was taken (the last job's end is logged by the
            // walk after its end was reported) while nothing was taken.
            ASSERT_TRUE(waitFor([&] { return logged(QString("Job %1 completed").arg(uids.last()).toStdString()); },
                                Corvanta::Test::timeBoundMs(180000), 500))
                << console();
            EXPECT_GT(drops(), dropsBefore) << console();
            server_.control("DELETE", "/control/script");
        }
        const auto ended = [&] {
            for (const QString& uid : uids) {
                const QJsonArray reports = jobReports(uid);
                if (reports.isEmpty() || reports.last().toObject().value("jobType").toString() != "ACTIONSET" ||
                    reports.last().toObject().value("jobStatus").toString() != "COMPLETED")
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(waitFor(ended, Corvanta::Test::timeBoundMs(240000), 1000)) << console();
        int actionReports = 0;
        for (const QString& uid : uids) {
            const QJsonArray reports = jobReports(uid);
            // Every action's end, each action named by its uid.
            QSet<QString> closed;
            int finals = 0;
            for (const QJsonValue& v : reports) {
                const QJsonObject e = v.toObject();
                if (e.value("jobType").toString() == "ACTION") {
                    ++actionReports;
                    EXPECT_EQ(e.value("jobStatus").toString(), "CANCELLED");
                    closed.insert(e.value("content").toObject().value("actionStatus").toObject()
                                      .value("actionUid").toString());
                } else if (e.value("jobStatus").toString() != "STARTED") {
                    ++finals;
                }
            }
            EXPECT_EQ(closed.size(), row.actions) << uid.toStdString();
            EXPECT_EQ(finals, 1) << uid.toStdString();
            const QString message = reports.last().toObject().value("message").toString();
            if (row.outage)
                EXPECT_EQ(message, kShortFinal) << uid.toStdString();
            else
                EXPECT_NE(message, kShortFinal) << uid.toStdString();
        }
        if (!row.outage) {
            // Each action once, nothing dropped.
            EXPECT_EQ(actionReports, row.jobs * row.actions);
            EXPECT_EQ(drops(), dropsBefore) << console();
        }
    }
}
