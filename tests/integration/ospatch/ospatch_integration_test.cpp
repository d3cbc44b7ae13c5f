// The agent program's OS patch worker against the development server, in a
// temporary installation root: the configuration fetched at start, saved and
// stored in the patching database; the configuration and job pushes (jobs
// once the maintenance configuration is known); a
// non-JSON configuration that changes nothing; and an apply-now job run by
// the patch engine stand-in, which the agent installs from the server's
// component manifest, with its job updates and patch data.

#include "agent_under_test.h"
#include "devserver.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <cstring>
#include <zip.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kConfigPath = "/ws/agent/config/patchmanagement";
const QString kJobsPath = "/ws/agent/job/patch_management";
const char* kApplyNow = "ceb41a0a-bf93-4a08-97cf-c04eba5e6c81";

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QJsonObject config(bool enabled)
{
    return {{"config", QJsonObject{{"general", QJsonObject{{"enabled", enabled}}},
                                   {"controlPatchManagement", QJsonObject{}}}}};
}

class OsPatchIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_OSP"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        setDocument(kConfigPath, compact(config(true)));
        setDocument(kJobsPath, R"({"resultCode":"SUCCESS","jobs":[]})");
        startId_ = server_.lastRequestId();
    }
    void TearDown() override { Corvanta::Test::stopAgent(agent_); }

    void setDocument(const QString& path, const QString& body)
    {
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", path}, {"body_text", body}, {"content_type", "application/json"}});
    }
    void startAgent(const QProcessEnvironment& extra = {})
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.insert("VR_DEBUG", "1");
        for (const QString& k : extra.keys())
            env.insert(k, extra.value(k));
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }
    int node() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }
    // One ".fetch" call; until the agent's procedures are registered the
    // router has none, so the call is repeated for a while.
    QJsonObject fetch(const QString& what)
    {
        QJsonObject answer;
        waitFor([&] {
            answer = Corvanta::Test::callAgent(server_, node(), ".fetch", "backend", 20, QJsonArray{what});
            return answer.value("error").toObject().value("error").toString() != "wamp.error.no_such_procedure";
        }, 30000, 500);
        return answer;
    }
    // GETs of the path followed by "/0", as the worker asks.
    int gets(const QString& path, int since)
    {
        int n = 0;
        for (const auto& r : server_.requests(path + "/0", since))
            if (r.toObject().value("method").toString() == "GET")
                ++n;
        return n;
    }
    std::string data() const { return root_.file("opt/CorvantaAgent/programdata"); }
    std::string savedConfig() const
    {
        return Corvanta::Test::readFile(data() + "/policy/ws.agent.config.patchmanagement.json");
    }
    // The stored OS patching configuration text ("" when there is none).
    std::string storedRow() const
    {
        sqlite3* db = nullptr;
        std::string out;
        if (sqlite3_open_v2((data() + "/storage/corvanta_trelm_patching.db3").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT os_patching_config_json FROM OS_PATCHING_CONFIG", -1, &st, nullptr) ==
                SQLITE_OK) {
                while (sqlite3_step(st) == SQLITE_ROW)
                    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                sqlite3_finalize(st);
            }
        }
        sqlite3_close(db);
        return out;
    }
    std::string log() const { return Corvanta::Test::agentLog(root_); }
    // The agent's lines about OS patching, for failure messages.
    std::string patchLines() const
    {
        std::string out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(data() + "/logs", ec)) {
            std::istringstream in(Corvanta::Test::readFile(e.path().string()));
            for (std::string line; std::getline(in, line);)
                if (line.find("OSPATC") != std::string::npos || line.find("patch") != std::string::npos ||
                    line.find("MMC") != std::string::npos)
                    out += line.substr(0, 400) + "\n";
        }
        return out.size() > 12000 ? out.substr(out.size() - 12000) : out;
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(OsPatchIntegration, ConfigurationAndJobPushes)
{
    startAgent();
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0 && !storedRow().empty(); }, 60000))
        << gets(kConfigPath, startId_) << patchLines();
    ASSERT_TRUE(waitFor([&] { return !savedConfig().empty(); }, 10000)) << log();
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(savedConfig())).object(), config(true));
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(storedRow())).object(), config(true));

    // The pushes answer once their GET has been answered.
    int since = server_.lastRequestId();
    QJsonObject answer = fetch("PATCHMANAGEMENT_CONFIG");
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"}) << compact(answer).toStdString();
    EXPECT_GE(gets(kConfigPath, since), 1);
    // Jobs are fetched only once the maintenance worker has taken in the
    // server's maintenance configuration (at its first heartbeat): a push
    // before that is answered and fetches nothing.
    ASSERT_TRUE(waitFor([&] {
        return !Corvanta::Test::requestsUnder(server_, "/ws/agent/config/maintenancemode", startId_).isEmpty();
    }, 60000)) << patchLines();
    since = server_.lastRequestId();
    ASSERT_TRUE(waitFor([&] {
        answer = fetch("PATCH_MANAGEMENT_JOB");
        return gets(kJobsPath, since) >= 1;
    }, 20000, 500)) << patchLines();
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"}) << compact(answer).toStdString();

    // A document that is not JSON changes neither the saved copy nor the row.
    const std::string saved = savedConfig();
    const std::string row = storedRow();
    setDocument(kConfigPath, "<html>maintenance</html>");
    since = server_.lastRequestId();
    answer = fetch("PATCHMANAGEMENT_CONFIG");
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"});
    EXPECT_GE(gets(kConfigPath, since), 1);
    EXPECT_EQ(savedConfig(), saved);
    EXPECT_EQ(storedRow(), row);
    EXPECT_NE(patchLines().find("OS patching config is not JSON"), std::string::npos) << patchLines();
}

// A zip holding the engine stand-in as "VemraTrelm".
QByteArray enginePackage(const std::string& path)
{
    const std::string engine = Corvanta::Test::readFile(TRELM_STANDIN_PATH);
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    void* copy = std::malloc(engine.size());
    std::memcpy(copy, engine.data(), engine.size());
    zip_file_add(za, "VemraTrelm", zip_source_buffer(za, copy, engine.size(), 1), ZIP_FL_ENC_UTF_8);
    zip_close(za);
    return QByteArray::fromStdString(Corvanta::Test::readFile(path));
}

TEST_F(OsPatchIntegration, ApplyNowJobRunsTheEngine)
{
    TempDir files;
    const QByteArray package = enginePackage(files.file("trelm.zip"));
    server_.control("POST", "/control/file",
                    QJsonObject{{"name", "trelm-standin.zip"}, {"body_b64", QString::fromLatin1(package.toBase64())}});
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    const QJsonArray manifest{QJsonObject{{"code", "PATCH_MGMT_TRELM_LINUX"},
                                          {"version", "1.0.0"},
                                          {"urlMap", QJsonObject{{"url_x64", server_.baseUrl() + "/files/trelm-standin.zip"}}},
                                          {"sha256Map", QJsonObject{{"sha256_x64", sha}}}}};
    setDocument("/ws/agent/patching/components/LINUX", QString::fromUtf8(QJsonDocument(manifest).toJson()));

    // What the engine reports: pkg-1 installed.
    const QJsonObject patch{{"identifier", "pkg-1"}, {"productIdentifier", "debian"}, {"name", "pkg-1"},
                            {"title", "pkg-1 1.2"}, {"impact", "security"}, {"severity", "High"},
                            {"type", "PATCH"}, {"cveNumbers", QJsonArray{}}};
    QJsonObject applied = patch;
    applied.insert("status", "INSTALLED");
    applied.insert("installDate", "1767225600");
    // The rescan after the apply still offers another patch.
    QJsonObject offered = patch;
    offered.insert("identifier", "pkg-2");
    offered.insert("name", "pkg-2");
    offered.insert("status", "APPROVED");
    offered.insert("reboot", "false");
    const QJsonObject scenario{
        {"os-apply", QJsonObject{{"report", QJsonObject{{"os_patch_apply_report", QJsonObject{{"data", QJsonArray{applied}}}},
                                                       {"os_patch_scan_report", QJsonObject{{"data", QJsonArray{offered}}}}}}}}};
    const std::string scenarioPath = files.write("scenario.json", compact(scenario).toStdString());

    const QJsonObject job{{"jobUid", "pj-1"}, {"jobType", "PATCH_MANAGEMENT"}, {"jobStatus", "START_REQUESTED"},
                          {"sourceUid", kApplyNow}, {"content", QJsonObject{{"patchesToApply", QJsonArray{"pkg-1"}}}}};
    QProcessEnvironment extra;
    extra.insert("TRELM_STANDIN_SCENARIO", QString::fromStdString(scenarioPath));
    startAgent(extra);
    ASSERT_TRUE(waitFor([&] { return gets(kConfigPath, startId_) > 0; }, 60000)) << log();
    setDocument(kJobsPath, compact(QJsonObject{{"resultCode", "SUCCESS"}, {"jobs", QJsonArray{job}}}));
    EXPECT_EQ(fetch("PATCH_MANAGEMENT_JOB").value("result").toObject().value("args").toArray(), QJsonArray{"OK"});

    // The next heartbeat runs the job: STARTED, then COMPLETED/SUCCESS.
    auto updates = [&] {
        QStringList out;
        for (const QJsonObject& body : Corvanta::Test::postedBodies(server_, "/ws/agent/submit/job", startId_)) {
            const QJsonObject j = body.value("nodes").toArray().first().toObject().value("jobs").toArray().first().toObject();
            if (j.value("jobUid").toString() == "pj-1")
                out << j.value("jobStatus").toString() + "/" + j.value("jobResult").toString();
        }
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return updates().size() >= 2; }, 90000)) << updates().join(",").toStdString() << log();
    EXPECT_EQ(updates(), (QStringList{"STARTED/", "COMPLETED/SUCCESS"})) << log();

    EXPECT_TRUE(QFile::exists(QString::fromStdString(data() + "/components/app-patching-trelm/VemraTrelm")));
    const std::string calls = Corvanta::Test::readFile(files.file("calls.log"));
    EXPECT_NE(calls.find(R"("os-apply","--mon-time")"), std::string::npos) << calls;
    EXPECT_NE(calls.find(R"("--os-distribution","deb")"), std::string::npos) << calls;

    // The patch data and history reached the server, pkg-1 installed.
    ASSERT_TRUE(waitFor([&] {
        const QJsonObject n = server_.control("GET", "/control/node?id=" + QString::number(node())).toObject();
        const QJsonObject sets = n.value("data").toObject().value("Unclassified").toObject();
        return compact(QJsonObject{{"d", sets.value("patchData")}}).contains(R"("identifier":"pkg-2")") &&
               compact(QJsonObject{{"h", sets.value("patchMgmtHistory")}}).contains(R"("identifier":"pkg-1")") &&
               compact(QJsonObject{{"h", sets.value("patchMgmtHistory")}}).contains(R"("status":"INSTALLED")");
    }, 20000)) << patchLines();

    // Reported done: the job document no longer lists it, so it never runs again.
    const int since = server_.lastRequestId();
    EXPECT_EQ(fetch("PATCH_MANAGEMENT_JOB").value("result").toObject().value("args").toArray(), QJsonArray{"OK"});
    bool listed = false;
    for (const auto& r : server_.requests(kJobsPath + "/0", since))
        listed |= r.toObject().value("answer").toObject().value("body").toString().contains("pj-1");
    EXPECT_FALSE(listed);
}

} // namespace
