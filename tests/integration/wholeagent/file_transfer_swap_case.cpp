// File-transfer actions whose destination a local user controls: while the
// server's answer to the download is held, another account (uid 65534)
// swaps its destination folder for a link to the agent's program-data
// folder. The agent places nothing there and reports the refusal; a job
// whose destination is refused outright leaves no download folder behind.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QProcess>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace Corvanta::Test::WholeAgent {
namespace {

namespace fs = std::filesystem;

const QByteArray kPayload = QByteArray("swapped destination payload\n").repeated(2000);
const QString kFile = "wholeagent/swap-payload.bin";
const uid_t kOtherUid = 65534;

// The local user's area: reachable by every account, not inside the agent's root.
TempDir& area()
{
    static TempDir dir;
    return dir;
}

std::string sharedFolder() { return area().file("shared"); }
std::string destination() { return sharedFolder() + "/dest"; }
std::string programData() { return Agent::get().root().file("opt/CorvantaAgent/programdata"); }

QJsonObject transferScript(const QString& url, const std::string& to)
{
    return QJsonObject{{"name", "Fetch to a user's folder"},
                       {"contentId", 1},
                       {"language", "file_transfer"},
                       {"binaryMetaData",
                        QJsonObject{{"installerURL", url},
                                    {"fileName", "swap-payload"},
                                    {"fileExtension", "bin"},
                                    {"sha256", QString::fromLatin1(
                                                   QCryptographicHash::hash(kPayload, QCryptographicHash::Sha256).toHex())}}},
                       {"fileTransferSettings", QJsonObject{{"destination", QString::fromStdString(to)}, {"expand", false}}},
                       {"architecture", QJsonArray{"64"}},
                       {"operatingSystems", QJsonArray{"LINUX"}}};
}

const Preparation prepare("file-transfer destination swapped during the download", [](Setup& s) {
    const QString url = s.file(kFile, kPayload);
    s.document("/ws/agent/scripting/scripts/7711", transferScript(url, destination()));
    s.document("/ws/agent/scripting/scripts/7712",
               transferScript(url, s.root.file("opt/CorvantaAgent/programdata/refused-here")));
});

QJsonObject job(const QString& uid, int scriptId)
{
    const QJsonObject action{{"scriptId", scriptId}, {"scriptName", "Fetch to a user's folder"},
                             {"parameters", QJsonObject()}};
    return QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"},
                       {"nodeId", Agent::get().node()}, {"createTime", "2024-05-01T10:00:00Z"},
                       {"content", QJsonObject{{"actionsetScheduleName", "Transfer " + uid}, {"enabled", true},
                                               {"actions", QJsonArray{action}}}}};
}

QJsonObject completed(const QString& uid, const char* type)
{
    for (const QJsonObject& r : Agent::get().jobReports(uid))
        if (r.value("jobType").toString() == type && r.value("jobStatus").toString() == "COMPLETED")
            return r;
    return QJsonObject();
}

// The output the action's last report carries (a failed action ends CANCELLED).
QString actionOutput(const QString& uid)
{
    QString output;
    for (const QJsonObject& r : Agent::get().jobReports(uid))
        if (r.value("jobType").toString() == "ACTION") {
            const QString text = r.value("data").toObject().value("message").toObject().value("params").toObject()
                                     .value("output").toString();
            if (!text.isEmpty())
                output = text;
        }
    return output;
}

std::string sequence(const QString& uid)
{
    std::string out;
    for (const QJsonObject& r : Agent::get().jobReports(uid))
        out += QJsonDocument(r).toJson(QJsonDocument::Compact).toStdString() + "\n";
    return out;
}

// Download folders of the file-transfer action left in the program data.
std::vector<std::string> transferFolders()
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(programData() + "/download", ec))
        if (e.path().filename().string().rfind("filetransfer-", 0) == 0)
            found.push_back(e.path().string());
    return found;
}

// Every file named like the payload anywhere under the program data.
std::vector<std::string> payloadsInProgramData()
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(programData(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == "swap-payload.bin")
            found.push_back(it->path().string());
    return found;
}

TEST(WholeAgent, AFileTransferWhoseDestinationIsRefusedLeavesNoDownloadFolder)
{
    Agent& agent = Agent::get();
    agent.pushActionSetJobs(QJsonArray{job("wa-transfer-protected", 7712)});
    ASSERT_TRUE(waitFor([&] { return !completed("wa-transfer-protected", "ACTIONSET").isEmpty(); }, 90000))
        << agent.log();
    EXPECT_EQ(completed("wa-transfer-protected", "ACTIONSET").value("jobResult").toString(), "FAILURE")
        << sequence("wa-transfer-protected");
    EXPECT_TRUE(actionOutput("wa-transfer-protected")
                    .startsWith("File Transfer Automation: Destination folder is a protected directory"))
        << sequence("wa-transfer-protected");
    EXPECT_TRUE(transferFolders().empty()) << transferFolders().front();
    EXPECT_FALSE(fs::exists(programData() + "/refused-here"));
}

TEST(WholeAgent, AFileTransferWhoseDestinationIsSwappedDuringTheDownloadPlacesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    Agent& agent = Agent::get();
    DevServer& server = agent.server();

    // The other account owns the folder it later swaps.
    ASSERT_EQ(::chmod(area().path().c_str(), 0711), 0);
    for (const std::string& folder : {sharedFolder(), destination()}) {
        ASSERT_TRUE(fs::create_directory(folder)) << folder;
        ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0) << folder;
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << folder;
    }

    // The download's answer waits at a gate until the swap is done.
    const int since = server.lastRequestId();
    server.control("POST", "/control/script",
                   QJsonObject{{"path", "/files/" + kFile}, {"method", "GET"}, {"hold", "wa-swap"}});
    agent.pushActionSetJobs(QJsonArray{job("wa-transfer-swap", 7711)});
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QJsonValue& r : server.requests("/files/" + kFile, since))
                if (r.toObject().value("held").toString() == "wa-swap")
                    return true;
            return false;
        },
        90000))
        << "the download never started\n" << agent.log();

    QProcess swapper;
    QStringList command = asNobody();
    command << "/bin/sh" << "-c" << R"(mv "$1" "$2" && ln -s "$3" "$1")" << "swapper"
            << QString::fromStdString(destination()) << QString::fromStdString(sharedFolder() + "/old")
            << QString::fromStdString(programData());
    swapper.start(command.takeFirst(), command);
    ASSERT_TRUE(swapper.waitForFinished(20000));
    ASSERT_EQ(swapper.exitCode(), 0) << swapper.readAllStandardError().toStdString();
    ASSERT_TRUE(fs::is_symlink(destination()));
    server.control("POST", "/control/gate", QJsonObject{{"name", "wa-swap"}});

    ASSERT_TRUE(waitFor([&] { return !completed("wa-transfer-swap", "ACTIONSET").isEmpty(); }, 90000))
        << agent.log();
    EXPECT_EQ(completed("wa-transfer-swap", "ACTIONSET").value("jobResult").toString(), "FAILURE")
        << sequence("wa-transfer-swap");
    const QString output = actionOutput("wa-transfer-swap");
    EXPECT_TRUE(output.startsWith("File Transfer Automation: Destination folder was changed during the transfer"))
        << output.toStdString() << "\n" << sequence("wa-transfer-swap");
    EXPECT_TRUE(payloadsInProgramData().empty()) << payloadsInProgramData().front();
    EXPECT_TRUE(fs::is_empty(sharedFolder() + "/old")) << "nothing is placed in the folder that was swapped away";
    EXPECT_TRUE(transferFolders().empty()) << transferFolders().front();
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
