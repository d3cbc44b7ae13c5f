// The agent program stopped while something waits: the stop ends in bounded
// time whatever is pending. A file-browser act waiting for its authorisation
// and a file-transfer download the server holds both end with the stop
// (nothing is done on them, the next start serves again and sends nothing
// twice), as does a script's installer information request an address
// never answers, and a stop whose shut-down hangs is ended by the enforced
// exit with 0.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/silent_http_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <functional>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kJobs = "/ws/agent/job/actionset";
const QString kAuthorize = "/ws/agent/access/authorize";

// The stop's own bound, with room for a loaded machine: far below the
// enforced exit's 60 s, so that an ending within it is the stop's own.
constexpr int kStopBoundMs = 40000;

class StopBoundIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        server_.control("DELETE", "/control/script");
        server_.control("POST", "/control/document", QJsonObject{{"path", kJobs}, {"delete", true}});
        server_.control("POST", "/control/authorize", QJsonObject{{"default", true}, {"rules", QJsonArray()}});
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                                  {"featureFlags", QJsonArray{"FEATURE_WRK_SRC"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    void TearDown() override
    {
        Corvanta::Test::writeFile(root_.file("release"), "");
        Corvanta::Test::killAgent(agent_);
        server_.control("DELETE", "/control/script");
    }

    // `exitTimes`: the enforced exit shortened to 3 s (nice) and 5 s (rude)
    // through the agent's settings; without, the standard 60 / 90 s hold.
    void startAgent(bool exitTimes = false)
    {
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [exitTimes](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
            s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 300);
            if (exitTimes) {
                s.set(SettingsType::Agent, "EnforceExitNiceMs", 3000);
                s.set(SettingsType::Agent, "EnforceExitRudeMs", 5000);
            }
        });
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        const int since = server_.lastRequestId();
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
        ASSERT_TRUE(waitFor([&] { return nodeId() != 0; }, 30000)) << "no registration\n" << log();
        ASSERT_TRUE(waitFor([&] { return !Corvanta::Test::requestsUnder(server_, kJobs, since).empty(); }, 30000))
            << log();
        ASSERT_TRUE(waitFor([&] { return ping(); }, 30000)) << "no answer to .ping\n" << log();
    }
    bool ping()
    {
        const QJsonObject answer = Corvanta::Test::callAgent(server_, nodeId(), ".ping", "backend", 5);
        return answer.value("result").toObject().value("args").toArray() == QJsonArray{"OK"};
    }
    void signal(int number) { EXPECT_EQ(::kill(static_cast<pid_t>(agent_.processId()), number), 0); }
    // How long the agent took to end (-1: not within waitMs).
    qint64 timeToEnd(int waitMs)
    {
        QElapsedTimer timer;
        timer.start();
        return agent_.waitForFinished(waitMs) ? timer.elapsed() : -1;
    }

    int nodeId() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }
    std::string log() const { return Corvanta::Test::agentLog(root_, 20000); }
    std::string wholeLog() const { return Corvanta::Test::agentLog(root_, std::string::npos); }
    // The agent's log lines that hold any of `needles` (the rest is noise).
    std::string logLines(const QStringList& needles) const
    {
        QStringList out;
        for (const QString& line : QString::fromStdString(wholeLog()).split('\n'))
            for (const QString& n : needles)
                if (line.contains(n)) {
                    out << line.left(400);
                    break;
                }
        return out.join('\n').toStdString();
    }
    int ticks() const
    {
        const std::string all = wholeLog();
        int n = 0;
        for (auto at = all.find("timerEvent"); at != std::string::npos; at = all.find("timerEvent", at + 1))
            ++n;
        return n;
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
    // "<jobType> <jobStatus> <jobResult>" of each report the server took.
    QStringList lines(const QString& uid)
    {
        QStringList out;
        for (const QJsonValue& v : server_.control("GET", "/control/job-reports?node=" + QString::number(nodeId()) +
                                                              "&jobUid=" + uid)
                                       .toObject().value("reports").toArray()) {
            const QJsonObject e = v.toObject();
            QStringList parts;
            for (const char* key : {"jobType", "jobStatus", "jobResult"})
                if (!e.value(key).toString().isEmpty())
                    parts << e.value(key).toString();
            out << parts.join(' ');
        }
        return out;
    }
    // Every report the server took of the job, as compact JSON lines.
    QString reportsText(const QString& uid)
    {
        QStringList out;
        for (const QJsonValue& v : server_.control("GET", "/control/job-reports?node=" + QString::number(nodeId()) +
                                                              "&jobUid=" + uid)
                                       .toObject().value("reports").toArray())
            out << QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
        return out.join('\n');
    }
    int count(const QString& uid, const QString& prefix) { return lines(uid).filter(QRegularExpression("^" + prefix)).size(); }
    int finals(const QString& uid) { return count(uid, "ACTIONSET (COMPLETED|CANCELLED)"); }
    static std::string joined(const QStringList& l) { return l.join("\n").toStdString(); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    QProcess agent_;
};

// A delete waits for its authorisation, which the server holds 45 s; SIGTERM
// during that wait. The agent ends within the stop's bound on its own (the
// enforced exit does not come into it), the folder is still there, and the
// next start answers.
TEST_F(StopBoundIntegration, AnAuthorisationWaitEndsWithTheStopAndNothingIsDeleted)
{
    startAgent();
    const std::string folder = root_.file("keep/folder");
    Corvanta::Test::makeDirs(folder);
    Corvanta::Test::writeFile(folder + "/inside.txt", "still here");
    const QString path = QFileInfo(QString::fromStdString(folder)).canonicalFilePath();
    server_.script(QJsonObject{{"path", kAuthorize}, {"method", "POST"}, {"delay", 45}});
    const int since = server_.lastRequestId();
    std::thread call([&] {
        Corvanta::Test::callAgent(server_, nodeId(), ".rmm.os.filesystem.deleteobject", "backend", 60, {},
                                  QJsonObject{{"objects", QJsonArray{QJsonObject{{"type", "folder"}, {"path", path}}}}});
    });
    const bool asked = waitFor([&] { return !server_.requests(kAuthorize, since).isEmpty(); }, 20000, 20);
    if (asked)
        signal(SIGTERM);
    const qint64 took = asked ? timeToEnd(kStopBoundMs) : -1;
    if (took < 0)
        Corvanta::Test::killAgent(agent_);
    call.join();
    ASSERT_TRUE(asked) << "the delete never asked for its authorisation\n" << log();
    EXPECT_GE(took, 0) << "the agent did not end within " << kStopBoundMs << " ms of SIGTERM\n" << log();
    EXPECT_EQ(agent_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent_.exitCode(), 0);
    EXPECT_EQ(log().find("EnforceExit will execute"), std::string::npos) << "the stop did not end on its own";
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(folder + "/inside.txt"))) << "deleted during the stop";

    server_.control("DELETE", "/control/script");
    startAgent();
    EXPECT_TRUE(ping());
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(folder + "/inside.txt")));
}

// A file-transfer action whose file the server holds 60 s, first its
// information request (HEAD), then its download; SIGTERM during the wait.
// The agent ends within the stop's bound on its own, and after the restart
// the job ends once with its STARTED sent once.
TEST_F(StopBoundIntegration, AFileTransferDownloadEndsWithTheStopAndTheStartIsSentOnce)
{
    const QByteArray payload = QByteArray("held transfer payload\n").repeated(100);
    const QString url = server_
                            .control("POST", "/control/file",
                                     QJsonObject{{"name", "stopbound/held.txt"}, {"body_text", QString::fromLatin1(payload)}})
                            .toObject()
                            .value("url")
                            .toString();
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex());
    const QString destination = QString::fromStdString(root_.file("transfer-destination"));
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", "/ws/agent/scripting/scripts/7801"},
                                {"body", QJsonObject{{"name", "Held transfer"},
                                                     {"contentId", 1},
                                                     {"language", "file_transfer"},
                                                     {"binaryMetaData", QJsonObject{{"installerURL", url},
                                                                                    {"fileName", "held"},
                                                                                    {"fileExtension", "txt"},
                                                                                    {"sha256", sha}}},
                                                     {"fileTransferSettings",
                                                      QJsonObject{{"destination", destination}, {"expand", false}}},
                                                     {"architecture", QJsonArray{"64"}},
                                                     {"operatingSystems", QJsonArray{"LINUX"}}}}});
    const QString filePath = QUrl(url).path();
    const struct {
        const char* name;
        const char* method;
    } waits[] = {{"the file information request", "HEAD"}, {"the download", "GET"}};
    startAgent();
    int round = 0;
    for (const auto& wait : waits) {
        SCOPED_TRACE(wait.name);
        const QString uid = QString("stop-transfer-%1").arg(round++);
        server_.script(QJsonObject{{"path", filePath}, {"method", wait.method}, {"delay", 60}, {"times", -1}});
        const int since = server_.lastRequestId();
        pushJob(uid, QJsonArray{QJsonObject{{"scriptId", 7801}, {"scriptName", "Held transfer"},
                                            {"actionName", "Held transfer"}, {"parameters", QJsonObject()}}});
        ASSERT_TRUE(waitFor([&] { return !Corvanta::Test::requestsUnder(server_, filePath, since, wait.method).isEmpty(); },
                            30000, 20))
            << logLines({"ransfer", "7801", uid, "file info"});
        ASSERT_TRUE(waitFor([&] { return count(uid, "ACTIONSET STARTED") >= 1; }, 20000)) << joined(lines(uid));
        signal(SIGTERM);
        const qint64 took = timeToEnd(kStopBoundMs);
        if (took < 0)
            Corvanta::Test::killAgent(agent_);
        EXPECT_GE(took, 0) << "the agent did not end within " << kStopBoundMs << " ms of SIGTERM\n" << log();
        EXPECT_EQ(agent_.exitCode(), 0);
        EXPECT_EQ(wholeLog().find("EnforceExit will execute"), std::string::npos) << "the stop did not end on its own";
        EXPECT_FALSE(QFileInfo::exists(destination + "/held.txt")) << "placed although its wait was cut";

        server_.control("DELETE", "/control/script");
        startAgent();
        ASSERT_TRUE(waitFor([&] { return finals(uid) >= 1; }, 60000)) << joined(lines(uid)) << "\n" << log();
        // Time for a second report, were one to come.
        const int seen = ticks();
        ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 3; }, 30000)) << log();
        EXPECT_EQ(count(uid, "ACTIONSET STARTED"), 1) << joined(lines(uid));
        EXPECT_EQ(finals(uid), 1) << joined(lines(uid));
        // The cut wait is an interruption, never the transfer's failure.
        const QString reported = reportsText(uid);
        for (const char* failure : {"not reachable", "Failed to download", "Failed to execute script"})
            EXPECT_FALSE(reported.contains(failure)) << failure << "\n" << reported.toStdString();
        EXPECT_TRUE(reported.contains("The agent stopped while the job ran")) << reported.toStdString();
    }
}

// What a file transfer leaves when the agent is killed (kill -9) during it:
// a large upload's copy of its file, a multi-file upload's work folder, a
// download's hidden file beside its target in a user's folder. The next
// start removes each within 60 s, and leaves alone what the user put there
// under a name of the same pattern.
TEST_F(StopBoundIntegration, WhatAKilledTransferLeftIsGoneAfterTheNextStart)
{
    // From 1 MiB on, a file takes the large-file path.
    root_.write("opt/CorvantaAgent/programfiles/config/user_adjustbale.conf", "[General]\nlargeFileUploadThresh=1048576\n");
    const std::string temp = root_.file("opt/CorvantaAgent/programdata/tmp");
    const std::string sources = root_.file("sources");
    Corvanta::Test::makeDirs(sources);
    const QString big = QFileInfo(QString::fromStdString(sources)).canonicalFilePath() + "/big.bin";
    Corvanta::Test::writeFile(big.toStdString(), std::string(8 << 20, 'b'));
    const QString second = QFileInfo(QString::fromStdString(sources)).canonicalFilePath() + "/second.bin";
    Corvanta::Test::writeFile(second.toStdString(), std::string(2 << 20, 's'));
    // A user's folder (uid 65534), with a file of the user's that looks like
    // a download's hidden file.
    const std::string userFolder = root_.file("home-nobody");
    Corvanta::Test::makeDirs(userFolder);
    ASSERT_EQ(::chown(userFolder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(userFolder.c_str(), 0755), 0);
    const std::string decoy = userFolder + "/.payload.bin.decoy1";
    Corvanta::Test::writeFile(decoy, "the user's own");
    ASSERT_EQ(::chown(decoy.c_str(), 65534, 65534), 0);
    const QString payload = server_
                                .control("POST", "/control/file",
                                         QJsonObject{{"name", "stopbound/payload.bin"}, {"body_text", "payload"}})
                                .toObject()
                                .value("url")
                                .toString();

    // Names in a folder that start with `prefix` and belong to root.
    const auto leftovers = [](const std::string& folder, const std::string& prefix) {
        QStringList out;
        for (const QFileInfo& e : QDir(QString::fromStdString(folder))
                                      .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            struct stat st {};
            if (e.fileName().startsWith(QString::fromStdString(prefix)) &&
                ::lstat(e.absoluteFilePath().toLocal8Bit().constData(), &st) == 0 && st.st_uid == 0)
                out << e.fileName();
        }
        return out;
    };
    const struct Row {
        const char* name;
        std::function<void(const QString& uploadUrl)> begin;
        std::string folder;
        std::string prefix;
    } rows[] = {
        {"a large upload",
         [&](const QString& url) {
             Corvanta::Test::callAgent(server_, nodeId(), ".rmm.xfer.upload.file", "backend", 20, {},
                                       QJsonObject{{"url", url}, {"file_spec", big}});
         },
         temp, "vrxFile_upload_"},
        {"an upload of two files",
         [&](const QString& url) {
             Corvanta::Test::callAgent(
                 server_, nodeId(), ".rmm.xfer.upload.file", "backend", 20, {},
                 QJsonObject{{"url", url},
                             {"objects", QJsonArray{QJsonObject{{"type", "file"}, {"path", big}},
                                                    QJsonObject{{"type", "file"}, {"path", second}}}}});
         },
         temp, "vr-temp-"},
        {"a download into a user's folder",
         [&](const QString&) {
             server_.script(QJsonObject{{"path", QUrl(payload).path()}, {"method", "GET"}, {"hold", "download"}});
             Corvanta::Test::callAgent(
                 server_, nodeId(), ".rmm.xfer.download.file", "backend", 20, {},
                 QJsonObject{{"url", payload},
                             {"file_spec", QFileInfo(QString::fromStdString(userFolder)).canonicalFilePath() +
                                               "/payload.bin"}});
         },
         userFolder, ".payload.bin."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An upload endpoint that takes the connection and never answers:
        // the transfer waits with what it made.
        Corvanta::Test::SilentHttpServer silent;
        QString uploadUrl = QString::fromStdString(silent.url("/upload"));
        uploadUrl.replace("http://", "https://");
        startAgent();
        row.begin(uploadUrl);
        ASSERT_TRUE(waitFor([&] { return !leftovers(row.folder, row.prefix).isEmpty(); }, 30000, 10))
            << logLines({"pload", "ownload", "Temp"});
        Corvanta::Test::killAgent(agent_);
        ASSERT_EQ(agent_.state(), QProcess::NotRunning);
        server_.control("DELETE", "/control/script");
        ASSERT_FALSE(leftovers(row.folder, row.prefix).isEmpty()) << "the kill left nothing to remove";

        startAgent();
        EXPECT_TRUE(waitFor([&] { return leftovers(row.folder, row.prefix).isEmpty(); }, 60000))
            << leftovers(row.folder, row.prefix).join(",").toStdString() << "\n" << logLines({"earlier run", "nfinished"});
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(decoy))) << "the user's file was removed";
        Corvanta::Test::killAgent(agent_);
    }
}

// A kill during a write leaves the writer's temporary file; a start within
// the same second removes it all the same (it was written before the
// start). The agent's wall clock starts at a whole second S (libfaketime's
// "start at"; its monotonic clock stays real) and the file was last written
// at S exactly, so the start's sweep runs in that same second.
TEST_F(StopBoundIntegration, AWritersTemporaryLeftJustBeforeTheStartIsRemovedByIt)
{
    startAgent();
    Corvanta::Test::killAgent(agent_);
    QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
    env.remove("SCREENDUPLICATE");
    if (!Corvanta::Test::moveWallClockOnly(env))
        GTEST_SKIP() << "libfaketime is not installed";
    const std::time_t second = ::time(nullptr);
    env.insert("TZ", "UTC");
    env.insert("FAKETIME", "@" + QDateTime::fromSecsSinceEpoch(second, Qt::UTC).toString("yyyy-MM-dd HH:mm:ss"));
    const std::string left = root_.file("opt/CorvantaAgent/programdata/jsonoutput/.jobs.json.~Kq7Zp2");
    Corvanta::Test::writeFile(left, "cut by the kill");
    const struct timespec times[2] = {{second, 0}, {second, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
    ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(QString::fromStdString(left)); }, 30000))
        << logLines({"unfinished", "earlier run", "Start daemon"});
    // Removed by the start itself: its line says so.
    EXPECT_TRUE(waitFor([&] { return wholeLog().find("unfinished temporary file(s) an earlier run left") !=
                                     std::string::npos; }, 30000))
        << logLines({"unfinished", "Start daemon"});
}

// A script whose installer is named only by its address: reading it asks
// that address for the file's name (HEAD), and the address never answers;
// SIGTERM during that wait. The agent ends within the stop's bound on its
// own, the request is logged as cut, and after the restart the job ends
// once, interrupted, never as a failure of the script.
TEST_F(StopBoundIntegration, AScriptsInstallerInformationRequestEndsWithTheStop)
{
    std::atomic<bool> asked{false};
    Corvanta::Test::SilentHttpServer silent([&asked] { asked = true; });
    const QString installer = QString::fromStdString(silent.url("/kits/setup.pkg"));
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", "/ws/agent/scripting/scripts/7803"},
                                {"body", QJsonObject{{"name", "Held installer"},
                                                     {"contentId", 1},
                                                     {"language", "binary_install"},
                                                     {"binaryMetaData", QJsonObject{{"installerURL", installer},
                                                                                    {"fileName", ""},
                                                                                    {"fileExtension", ""},
                                                                                    {"sha256", ""}}},
                                                     {"architecture", QJsonArray{"64"}},
                                                     {"operatingSystems", QJsonArray{"LINUX"}}}}});
    startAgent();
    const QString uid = "stop-installer-head";
    pushJob(uid, QJsonArray{QJsonObject{{"scriptId", 7803}, {"scriptName", "Held installer"},
                                        {"actionName", "Held installer"}, {"parameters", QJsonObject()}}});
    ASSERT_TRUE(waitFor([&] { return asked.load(); }, 30000, 20)) << logLines({"7803", uid, "file info"});
    signal(SIGTERM);
    const qint64 took = timeToEnd(kStopBoundMs);
    std::cout << "the agent ended " << took << " ms after SIGTERM" << std::endl;
    if (took < 0)
        Corvanta::Test::killAgent(agent_);
    EXPECT_GE(took, 0) << "the agent did not end within " << kStopBoundMs << " ms of SIGTERM\n" << log();
    EXPECT_EQ(agent_.exitCode(), 0);
    EXPECT_EQ(wholeLog().find("EnforceExit will execute"), std::string::npos) << "the stop did not end on its own";
    // The scripting worker's thread ended with the stop, not left behind
    // still waiting.
    EXPECT_EQ(wholeLog().find("Not terminating, still running"), std::string::npos)
        << logLines({"still running", "file info"});
    EXPECT_NE(wholeLog().find("The agent stops: the file information request for " + installer.toStdString() +
                              " is cut"),
              std::string::npos)
        << logLines({"7803", "file info", "file information"});
    EXPECT_EQ(silent.heads(), 1);

    startAgent();
    ASSERT_TRUE(waitFor([&] { return finals(uid) >= 1; }, 60000)) << joined(lines(uid)) << "\n" << log();
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 3; }, 30000)) << log();
    EXPECT_EQ(finals(uid), 1) << joined(lines(uid));
    const QString reported = reportsText(uid);
    for (const char* failure : {"not yet supported", "not supported", "could not be found"})
        EXPECT_FALSE(reported.contains(failure)) << failure << "\n" << reported.toStdString();
    EXPECT_TRUE(reported.contains("The agent stopped while the job ran")) << reported.toStdString();
}

// A script still running at SIGTERM: the agent ends within the stop's bound
// and takes the script's processes with it; after the restart the job ends
// once, interrupted (the script is not run again).
TEST_F(StopBoundIntegration, AScriptRunningAtTheStopIsEndedAndReportedInterruptedOnce)
{
    const std::string pidFile = root_.file("script.pid");
    const std::string runs = root_.file("script.runs");
    const QString code = QString::fromStdString("echo run >> \"" + runs + "\"\necho $$ > \"" + pidFile +
                                                "\"\ni=0; while [ ! -e \"" + root_.file("release") +
                                                "\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", "/ws/agent/scripting/scripts/7802"},
                                {"body", QJsonObject{{"name", "Long script"}, {"contentId", 1}, {"language", "sh"},
                                                     {"code", QString::fromLatin1(code.toUtf8().toBase64())},
                                                     {"architecture", QJsonArray{"64"}},
                                                     {"operatingSystems", QJsonArray{"LINUX"}}}}});
    startAgent();
    const QString uid = "stop-script";
    pushJob(uid, QJsonArray{QJsonObject{{"scriptId", 7802}, {"scriptName", "Long script"},
                                        {"actionName", "Long script"}, {"parameters", QJsonObject()}}});
    ASSERT_TRUE(waitFor([&] { return !Corvanta::Test::readFile(pidFile).empty(); }, 30000)) << log();
    const pid_t script = static_cast<pid_t>(std::stol(Corvanta::Test::readFile(pidFile)));
    signal(SIGTERM);
    const qint64 took = timeToEnd(kStopBoundMs);
    if (took < 0)
        Corvanta::Test::killAgent(agent_);
    EXPECT_GE(took, 0) << "the agent did not end within " << kStopBoundMs << " ms of SIGTERM\n" << log();
    EXPECT_EQ(agent_.exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return ::kill(script, 0) != 0; }, 5000)) << "the script outlived the agent";

    startAgent();
    ASSERT_TRUE(waitFor([&] { return finals(uid) >= 1; }, 60000)) << joined(lines(uid)) << "\n" << log();
    const int seen = ticks();
    ASSERT_TRUE(waitFor([&] { return ticks() >= seen + 3; }, 30000)) << log();
    EXPECT_EQ(finals(uid), 1) << joined(lines(uid));
    EXPECT_EQ(count(uid, "ACTIONSET COMPLETED SUCCESS"), 0) << "an interrupted job reported as run\n" << joined(lines(uid));
    EXPECT_EQ(QString::fromStdString(Corvanta::Test::readFile(runs)).count("run"), 1) << "the script ran again";
}

// A stop whose shut-down hangs before the event loop returns: SIGINT stops
// the system service first, and the service manager never answers (its
// command is bounded at 30 s). The enforced exit, shortened through the
// settings, ends the process with 0 at its rude time.
TEST_F(StopBoundIntegration, AShutDownThatHangsIsEndedByTheRudeExitWithZero)
{
    startAgent(true);
    // From now on "service" hangs until the test ends.
    Corvanta::Test::writeFile(root_.file("bin/service"),
                              "#!/bin/sh\ni=0\nwhile [ ! -e \"" + root_.file("release") +
                                  "\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\nexit 0\n");
    ::chmod(root_.file("bin/service").c_str(), 0755);
    signal(SIGINT);
    const qint64 took = timeToEnd(20000);
    if (took < 0)
        Corvanta::Test::killAgent(agent_);
    ASSERT_GE(took, 0) << "the enforced exit did not end the agent\n" << log();
    EXPECT_EQ(agent_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent_.exitCode(), 0);
    const std::string text = wholeLog();
    const auto nice = text.find("EnforceExit will execute (nice)");
    const auto rude = text.find("EnforceExit will execute (rude)");
    EXPECT_NE(text.find("Enforced exit set to 3000 ms (nice) and 5000 ms (rude)"), std::string::npos) << log();
    ASSERT_NE(nice, std::string::npos) << log();
    ASSERT_NE(rude, std::string::npos) << log();
    EXPECT_LT(nice, rude);
    EXPECT_EQ(text.find("Parse result"), std::string::npos) << "the event loop returned: not the case under test";
    EXPECT_GE(took, 4000) << "ended before the rude time";
}

} // namespace
