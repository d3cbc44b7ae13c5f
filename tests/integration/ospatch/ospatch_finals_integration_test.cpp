// The last word the server holds for an OS patch job whose end the storage
// could not note: the storage (the run ledger, the running-jobs file) is
// made immutable while the engine applies, the job ends and the server takes
// its COMPLETED, and the agent starts anew once the storage takes writes
// again (after a stop; after kill -9 while it still refused). The start asks
// the server's job list before it reports anything interrupted: the job is
// no longer listed, so COMPLETED stays the server's last word.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/immutable_flag.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <zip.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kConfigPath = "/ws/agent/config/patchmanagement";
const QString kJobsPath = "/ws/agent/job/patch_management";
const char* kApply = "9b55c184-cb84-4133-9df1-53150deee3fd";
const std::string kStorage = "opt/CorvantaAgent/programdata/storage";

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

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

    void setDocument(const QString& path, const QString& body)
    {
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", path}, {"body_text", body}, {"content_type", "application/json"}});
    }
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
    // The engine stand-in as the component the server offers.
    void publishEngine(TempDir& files)
    {
        const std::string engine = Corvanta::Test::readFile(TRELM_STANDIN_PATH);
        const std::string path = files.file("trelm.zip");
        int err = 0;
        zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        void* copy = std::malloc(engine.size());
        std::memcpy(copy, engine.data(), engine.size());
        zip_file_add(za, "VemraTrelm", zip_source_buffer(za, copy, engine.size(), 1), ZIP_FL_ENC_UTF_8);
        zip_close(za);
        const QByteArray package = QByteArray::fromStdString(Corvanta::Test::readFile(path));
        server_.control("POST", "/control/file", QJsonObject{{"name", "trelm-standin.zip"},
                                                            {"body_b64", QString::fromLatin1(package.toBase64())}});
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
        const QJsonArray manifest{
            QJsonObject{{"code", "PATCH_MGMT_TRELM_LINUX"},
                        {"version", "1.0.0"},
                        {"urlMap", QJsonObject{{"url_x64", server_.baseUrl() + "/files/trelm-standin.zip"}}},
                        {"sha256Map", QJsonObject{{"sha256_x64", sha}}}}};
        setDocument("/ws/agent/patching/components/LINUX", QString::fromUtf8(QJsonDocument(manifest).toJson()));
    }
    QStringList reportStates(const QString& uid)
    {
        QStringList out;
        const QJsonObject answer =
            server_.control("GET", "/control/job-reports?node=" + QString::number(node()) + "&jobUid=" + uid).toObject();
        for (const auto& r : answer.value("reports").toArray())
            out << r.toObject().value("jobStatus").toString() + "/" + r.toObject().value("jobResult").toString();
        return out;
    }
    std::string log() const { return Corvanta::Test::agentLog(root_); }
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

    const struct {
        const char* uid;
        bool killedWhileRefused;
    } rows[] = {{"pn-stop", false}, {"pn-kill", true}};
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

        if (row.killedWhileRefused) {
            Corvanta::Test::killAgent(agent_);
            ASSERT_EQ(Corvanta::Test::setFolderImmutable(root_.file(kStorage), false), "");
        } else {
            ASSERT_EQ(Corvanta::Test::setFolderImmutable(root_.file(kStorage), false), "");
            Corvanta::Test::stopAgent(agent_);
        }
        ASSERT_EQ(agent_.state(), QProcess::NotRunning);
        // The start has handled what the earlier run left once it fetches
        // jobs again and again.
        const int since = server_.lastRequestId();
        startAgent(extra);
        ASSERT_TRUE(waitFor([&] { return gets(kJobsPath, since) >= 3; }, 60000)) << log();
        EXPECT_EQ(reportStates(uid), taken) << log();
        // Killed while refused, the notes never reached the disk: the
        // server's job list settles the job. Stopped after the lift, a retry
        // round or a whole job list may have written the owed notes before
        // the stop, and then the ledger itself knows the end: the start says
        // so.
        const std::string whole = wholeLog();
        const bool settledByList = whole.find("OS patch job " + std::string(row.uid) +
                                              " has its end with the server") != std::string::npos;
        const bool notesWritten =
            whole.find("The OS patch run ledger's notes that waited for storage are written") != std::string::npos ||
            whole.find("OS patch job " + std::string(row.uid) +
                       " ended before the agent stopped; it is not reported interrupted") != std::string::npos;
        if (row.killedWhileRefused)
            EXPECT_TRUE(settledByList) << log();
        else
            EXPECT_TRUE(settledByList || notesWritten) << log();
    }
}
