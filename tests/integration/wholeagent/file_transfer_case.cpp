// The scripting worker carries out a file-transfer action with the
// file-transfer automation: the file, fetched from the server, lands in the
// destination folder with the sha256 the script names.

#include "whole_agent.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>

namespace Corvanta::Test::WholeAgent {
namespace {

const QByteArray kPayload = QByteArray("whole agent payload\n").repeated(300);

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

std::string destination() { return Agent::get().root().file("transfer-destination"); }

const Preparation prepare("file-transfer action", [](Setup& s) {
    const QString url = s.file("wholeagent/payload.txt", kPayload);
    s.document("/ws/agent/scripting/scripts/7701",
               QJsonObject{{"name", "Fetch payload"},
                           {"contentId", 1},
                           {"language", "file_transfer"},
                           {"binaryMetaData", QJsonObject{{"installerURL", url},
                                                          {"fileName", "payload"},
                                                          {"fileExtension", "txt"},
                                                          {"sha256", sha256(kPayload)}}},
                           {"fileTransferSettings",
                            QJsonObject{{"destination", QString::fromStdString(s.root.file("transfer-destination"))},
                                        {"expand", false}}},
                           {"architecture", QJsonArray{"64"}},
                           {"operatingSystems", QJsonArray{"LINUX"}}});
});

TEST(WholeAgent, AFileTransferActionPlacesTheFile)
{
    Agent& agent = Agent::get();
    const QJsonObject action{{"scriptId", 7701}, {"scriptName", "Fetch payload"}, {"parameters", QJsonObject()}};
    agent.pushActionSetJobs(QJsonArray{QJsonObject{
        {"jobUid", "wa-transfer"}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"}, {"nodeId", agent.node()},
        {"createTime", "2024-05-01T10:00:00Z"},
        {"content", QJsonObject{{"actionsetScheduleName", "Transfer"}, {"enabled", true}, {"actions", QJsonArray{action}}}}}});

    const auto completed = [&](const char* type) {
        for (const QJsonObject& r : agent.jobReports("wa-transfer"))
            if (r.value("jobType").toString() == type && r.value("jobStatus").toString() == "COMPLETED")
                return r;
        return QJsonObject();
    };
    ASSERT_TRUE(waitFor([&] { return !completed("ACTIONSET").isEmpty(); }, 90000)) << agent.log();
    std::string sequence;
    for (const QJsonObject& r : agent.jobReports("wa-transfer"))
        sequence += QJsonDocument(r).toJson(QJsonDocument::Compact).toStdString() + "\n";
    EXPECT_EQ(completed("ACTIONSET").value("jobResult").toString(), "SUCCESS") << sequence;
    ASSERT_FALSE(completed("ACTION").isEmpty()) << sequence;
    const QString output = completed("ACTION").value("data").toObject().value("message").toObject().value("params")
                               .toObject().value("output").toString();
    EXPECT_TRUE(output.contains("File Transfer Location: " + QString::fromStdString(destination()))) << output.toStdString();

    const QByteArray placed = QByteArray::fromStdString(readFile(destination() + "/payload.txt"));
    EXPECT_EQ(sha256(placed), sha256(kPayload));
    EXPECT_FALSE(agent.logged("File Transfer Automation: not available"));
}

} // namespace
} // namespace Corvanta::Test::WholeAgent
