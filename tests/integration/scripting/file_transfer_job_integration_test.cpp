// A file-transfer action run as a script job by the real agent against the
// development server: the destination folder's write check touches nothing a
// local user put there, whatever its name and kind, and never blocks the
// scripting worker.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>

#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kJobs = "/ws/agent/job/actionset";
const QString kSchedules = "/ws/agent/config/actionsetschedules";
// The name the write check of the destination folder once used for a probe
// file of its own.
const char kProbeName[] = "writetest.txt";
constexpr uid_t kNobody = 65534;

class FileTransferJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                                  {"featureFlags", QJsonArray{"FEATURE_WRK_SRC"}}}}});
        for (const QString& path : {kJobs, kSchedules})
            server_.control("POST", "/control/document", QJsonObject{{"path", path}, {"delete", true}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
        });
        startId_ = server_.lastRequestId();
    }
    void TearDown() override { Corvanta::Test::killAgent(agent_); }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }
    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }
    // A file-transfer library script: the server's file `url` (its name,
    // extension and digest given) into `destination`.
    void transferScript(int id, const QString& url, const QString& sha256, const std::string& destination)
    {
        server_.control(
            "POST", "/control/document",
            QJsonObject{{"path", QString("/ws/agent/scripting/scripts/%1").arg(id)},
                        {"body", QJsonObject{{"name", "Transfer"},
                                             {"contentId", 1},
                                             {"language", "file_transfer"},
                                             {"binaryMetaData", QJsonObject{{"installerURL", url},
                                                                            {"fileName", "payload"},
                                                                            {"fileExtension", "bin"},
                                                                            {"sha256", sha256}}},
                                             {"fileTransferSettings",
                                              QJsonObject{{"destination", QString::fromStdString(destination)},
                                                          {"expand", false}}},
                                             {"architecture", QJsonArray{"64"}},
                                             {"operatingSystems", QJsonArray{"LINUX"}}}}});
    }
    QJsonObject job(const QString& uid, int scriptId)
    {
        const QJsonObject action{{"scriptId", scriptId}, {"scriptName", "transfer"}, {"actionName", "transfer"},
                                 {"parameters", QJsonObject{{"scriptParam", ""}, {"runAs", "system"}}}};
        return QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"},
                           {"nodeId", nodeId().toInt()}, {"createTime", "2024-05-01T10:00:00Z"},
                           {"content", QJsonObject{{"actionsetScheduleName", "Set " + uid}, {"enabled", true},
                                                   {"actions", QJsonArray{action}}}}};
    }
    void pushJob(const QJsonObject& j)
    {
        server_.control("POST", "/control/jobs", QJsonObject{{"node", nodeId().toInt()}, {"jobs", QJsonArray{j}}});
        Corvanta::Test::callAgent(server_, nodeId().toInt(), ".fetch", "backend", 10, QJsonArray{"ACTIONSET_JOB"});
    }
    // "<jobType> <jobStatus> <jobResult>" of each report of the job, in arrival order.
    QStringList reportLines(const QString& uid)
    {
        QStringList lines;
        const QJsonArray reports = server_.control("GET", "/control/job-reports?node=" + nodeId() + "&jobUid=" + uid)
                                       .toObject()
                                       .value("reports")
                                       .toArray();
        for (const QJsonValue& v : reports) {
            const QJsonObject e = v.toObject();
            lines << QString("%1 %2 %3")
                         .arg(e.value("jobType").toString(), e.value("jobStatus").toString(),
                              e.value("jobResult").toString())
                         .trimmed();
        }
        return lines;
    }
    std::string console() const { return Corvanta::Test::agentLog(root_); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

// What a local user's entry is, to see that it stayed as it was.
struct Seen {
    bool exists = false;
    struct stat st {};
    std::string content; // of a regular file, or of what a link or hard link shares
};

Seen look(const std::string& entry, const std::string& shared)
{
    Seen seen;
    seen.exists = ::lstat(entry.c_str(), &seen.st) == 0;
    if (!shared.empty())
        seen.content = Corvanta::Test::readFile(shared);
    else if (seen.exists && S_ISREG(seen.st.st_mode))
        seen.content = Corvanta::Test::readFile(entry);
    return seen;
}

TEST_F(FileTransferJobs, TheDestinationsWriteCheckLeavesAUsersEntryOfAnyKindAsItWas)
{
    const QByteArray payload = QByteArray("payload of the transfer\n").repeated(100);
    const QJsonObject stored =
        server_
            .control("POST", "/control/file",
                     QJsonObject{{"name", "ft/payload.bin"}, {"body_b64", QString::fromLatin1(payload.toBase64())}})
            .toObject();
    const QString url = stored.value("url").toString();
    ASSERT_FALSE(url.isEmpty());
    const QString sha = QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex();

    struct Row {
        const char* name;
        // Makes the user's entry `entry`; returns the file whose content it
        // shares with something elsewhere (empty: none).
        std::function<std::string(const TempDir&, const std::string& entry)> make;
    };
    const Row rows[] = {
        {"a regular file", [](const TempDir&, const std::string& e) {
             Corvanta::Test::writeFile(e, "the user's own data\n");
             return std::string();
         }},
        {"a hard link to a file of the user's elsewhere", [](const TempDir& root, const std::string& e) {
             const std::string shared = root.write("elsewhere/linked.txt", "shared by a hard link\n");
             ::lchown(shared.c_str(), kNobody, kNobody);
             EXPECT_EQ(::link(shared.c_str(), e.c_str()), 0);
             return shared;
         }},
        {"a link to a file of the user's elsewhere", [](const TempDir& root, const std::string& e) {
             const std::string target = root.write("elsewhere/pointed.txt", "pointed at by a link\n");
             ::lchown(target.c_str(), kNobody, kNobody);
             EXPECT_EQ(::symlink(target.c_str(), e.c_str()), 0);
             return target;
         }},
        // Last: an open of it would hold the scripting worker for good.
        {"a FIFO", [](const TempDir&, const std::string& e) {
             EXPECT_EQ(::mkfifo(e.c_str(), 0666), 0);
             return std::string();
         }},
    };

    // One destination folder and one library script per row.
    std::vector<std::string> sharedFiles;
    int scriptId = 9300;
    for (const Row& row : rows) {
        const std::string destination = root_.file("dest/" + std::to_string(scriptId));
        Corvanta::Test::makeDirs(destination);
        ::chmod(destination.c_str(), 0777);
        const std::string entry = destination + "/" + kProbeName;
        sharedFiles.push_back(row.make(root_, entry));
        ::lchown(entry.c_str(), kNobody, kNobody);
        transferScript(scriptId++, url, sha, destination);
    }
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !Corvanta::Test::requestsUnder(server_, kJobs, startId_).isEmpty(); }, 30000))
        << console();

    scriptId = 9300;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const std::string destination = root_.file("dest/" + std::to_string(scriptId));
        const std::string entry = destination + "/" + kProbeName;
        const std::string& shared = sharedFiles[i];
        const Seen before = look(entry, shared);
        ASSERT_TRUE(before.exists);

        const QString uid = QString("transfer-%1").arg(scriptId);
        pushJob(job(uid, scriptId++));
        // Well within the action's time-out: a probe that opened the FIFO
        // would never end.
        const bool ended = waitFor([&] { return reportLines(uid).contains("ACTIONSET COMPLETED SUCCESS") ||
                                                reportLines(uid).contains("ACTIONSET COMPLETED FAILURE"); },
                                   60000, 250);
        EXPECT_TRUE(ended) << reportLines(uid).join("\n").toStdString() << "\n" << console();
        EXPECT_TRUE(reportLines(uid).contains("ACTIONSET COMPLETED SUCCESS")) << reportLines(uid).join("\n").toStdString();
        EXPECT_EQ(Corvanta::Test::readFile(destination + "/payload.bin"), payload.toStdString());

        const Seen after = look(entry, shared);
        if (!after.exists) {
            ADD_FAILURE() << "the user's entry was removed";
            continue;
        }
        EXPECT_EQ(after.st.st_ino, before.st.st_ino);
        EXPECT_EQ(after.st.st_mode, before.st.st_mode);
        EXPECT_EQ(after.st.st_uid, before.st.st_uid);
        EXPECT_EQ(after.st.st_nlink, before.st.st_nlink);
        EXPECT_EQ(after.st.st_size, before.st.st_size);
        EXPECT_EQ(after.content, before.content);
        if (!ended)
            break; // the worker is held: no later job can run
    }

    // Nothing holds the agent: it ends promptly on SIGTERM.
    ::kill(static_cast<pid_t>(agent_.processId()), SIGTERM);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(agent_.waitForFinished(20000)) << console();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
}

} // namespace
