// The Splashtop worker on fakes: the heartbeat's decisions, the package
// handler over real zip files and stand-in deployment scripts, the SUUID
// search and report, and the session-password procedure.

#include "qt-svclib/workers/splashtop/permission_request_argument.h"
#include "qt-svclib/workers/splashtop/splashtop_worker.h"

#include "agent-common/interfaces/i_internet_access.h"
#include "agent-common/settings/settings.h"
#include "common/base/host_files.h"
#include "logging/vr_logger.h"
#include "qt-svclib/workers/product_state_setting_keys.h"
#include "qt-svclib/workers/wamp/fake_invocation.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/recording_distress.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Corvanta::Common;
using json = nlohmann::json;
using Corvanta::Test::ScriptedNetWorker;

const QString kPolicyPath = QStringLiteral("/ws/agent/config/splashtop");

json completePolicy(const std::string& version = "1.0")
{
    return {{"enabled", true},
            {"rmmCode", "RMM-SECRET-77"},
            {"shellScriptUrl", "https://files.test/install.sh"},
            {"downloadUrl", "https://files.test/pkg.zip"},
            {"sha256", "abc"},
            {"version", version},
            {"updateTime", "1700000000"}};
}

// A zip whose entries are written in the given order.
bool writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    std::vector<std::string> keep;
    keep.reserve(entries.size());
    for (const auto& [name, content] : entries) {
        keep.push_back(content);
        zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

// Serves files by URL from memory; records every download.
class FakeDownloads : public Corvanta::Common::Interfaces::IInternetAccess {
public:
    std::map<std::string, std::string> files;
    std::vector<std::string> downloads;

    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName) override
    {
        downloads.push_back(url);
        const auto it = files.find(url);
        if (it == files.end())
            return false;
        QFile out(QString::fromStdString(directory + "/" + fileName));
        if (!out.open(QIODevice::WriteOnly))
            return false;
        out.write(it->second.data(), static_cast<qint64>(it->second.size()));
        return true;
    }
    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName,
                      Corvanta::Common::Interfaces::HttpResponse&, bool) override
    {
        return DownloadFile(url, directory, fileName);
    }
    int ReservedQuery() override { return 0; }
    bool DownloadFileAlternate(const std::string&, const std::string&, const std::string&) override { return false; }
    bool Get(const std::string&, const std::string&, std::string&) override { return false; }
    bool Post(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
    int GetLastHttpCode() override { return 200; }
    int RequestWithResponse(const std::string&, const std::string&, std::string&, bool&) override { return 0; }
};

class SplashtopWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        verbose_ = AgentLogger::instance().verbose();
        AgentLogger::instance().setVerbose(true);
        SplashtopWorker::resetReportCounter();
        applySeams();
    }
    void TearDown() override { AgentLogger::instance().setVerbose(verbose_); }

    void applySeams() { worker_.setSeams(seams()); }
    SplashtopWorker::Seams seams()
    {
        SplashtopWorker::Seams seams;
        seams.net = [this] { return std::static_pointer_cast<INetWorker>(net_); };
        seams.authorize = [this](vemra_wamp_invocation) { return allow_; };
        seams.isRoot = [this] { return root_; };
        seams.installAttempt = [this](const QJsonObject& policy) {
            attempts_.push_back(policy.value("version").toString());
            return installSucceeds_;
        };
        seams.srUtilityPath = QString::fromStdString(files_.file("srs_uri"));
        seams.dataDirectory = QString::fromStdString(files_.file("data"));
        return seams;
    }

    // Heartbeat, then answers an open policy request with the policy.
    void beatWithPolicy(const json& policy)
    {
        worker_.heartbeat();
        net_->answer(200, QByteArray::fromStdString(policy.dump()), true, kPolicyPath);
    }
    // A heartbeat with the hold of the last pass already over.
    void beat()
    {
        worker_.setBusy(false);
        worker_.heartbeat();
    }
    int policyRequests() const
    {
        int n = 0;
        for (const auto& path : net_->paths())
            n += path == kPolicyPath ? 1 : 0;
        return n;
    }
    QVariant agent(const QString& key) const { return Settings::instance()->get(SettingsType::Agent, key); }

    Corvanta::Test::ScopedCoreApplication app_;
    Corvanta::Test::ScopedSettings settings_;
    Corvanta::Test::TempDir files_;
    std::shared_ptr<ScriptedNetWorker> net_ = std::make_shared<ScriptedNetWorker>(nullptr);
    SplashtopWorker worker_{nullptr};
    std::vector<QString> attempts_;
    bool installSucceeds_ = false;
    bool allow_ = true;
    bool root_ = true;
    bool verbose_ = false;
};

// ---- heartbeat -------------------------------------------------------------------

TEST_F(SplashtopWorkerTest, HeartbeatAsksForThePolicyOnlyWhenItMay)
{
    struct Case {
        const char* name;
        bool uninstall;
        bool loggedOn;
        int expectedRequests;
    };
    const Case cases[] = {
        {"normal", false, true, 1},
        {"agent being uninstalled", true, true, 0},
        {"no session key", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net_->requests.clear();
        Settings::instance()->set(SettingsType::Memory, "Uninstall", c.uninstall);
        net_->loggedOn = c.loggedOn;
        worker_.heartbeat();
        EXPECT_EQ(policyRequests(), c.expectedRequests);
    }
    Settings::instance()->set(SettingsType::Memory, "Uninstall", false);
}

TEST_F(SplashtopWorkerTest, PolicyRequestCarriesUpdateTimeOfTheHeldPolicy)
{
    worker_.heartbeat();
    ASSERT_EQ(net_->requests.size(), 1u);
    EXPECT_EQ(net_->requests[0].timestamp, 0);
    EXPECT_EQ(net_->requests[0].retries(), 3);
    EXPECT_TRUE(net_->requests[0].request.attribute(NetRequestAttribute::Secured).toBool())
        << "the policy's answer holds the deployment code and is not logged";
    EXPECT_EQ(net_->requests[0].method, GET);
    json policy = completePolicy();
    policy["enabled"] = false;
    net_->answer(200, QByteArray::fromStdString(policy.dump()));
    EXPECT_EQ(worker_.config().value("updateTime").toString(), "1700000000");
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(files_.file("data/policy/ws.agent.config.splashtop.json"))));

    worker_.getSplashtopConfig();
    EXPECT_EQ(net_->requests.back().timestamp, 1700000000);

    policy["updateTime"] = 1700000000; // a number, not text: counts as 0
    net_->answer(200, QByteArray::fromStdString(policy.dump()));
    worker_.getSplashtopConfig();
    EXPECT_EQ(net_->requests.back().timestamp, 0);
}

TEST_F(SplashtopWorkerTest, FailedAndRefusedPolicyRequests)
{
    worker_.heartbeat();
    net_->answer(500, "oops", false);
    worker_.heartbeat();
    EXPECT_EQ(policyRequests(), 2) << "a failed request is asked again";

    net_->answer(403, R"({"errorMessage":"Node is not approved."})", false);
    EXPECT_TRUE(worker_.nodeNotApproved());
    worker_.heartbeat();
    worker_.heartbeat();
    EXPECT_EQ(policyRequests(), 2) << "a node that is not approved is not asked again";

    auto wire = std::make_shared<Corvanta::Test::WireRecorder>();
    worker_.fetchConfigCall(std::make_shared<Corvanta::WAMP::Invocation>(
        Corvanta::Test::makeInvocation(json::object(), json::array(), json::object(), wire)));
    EXPECT_EQ(policyRequests(), 3) << "a configuration push asks again";
    ASSERT_EQ(wire->sent().size(), 1u);
    EXPECT_EQ(wire->sent()[0][3], json::array({"OK"}));
}

TEST_F(SplashtopWorkerTest, BusyHoldsBackEighteenHeartbeatsAndTheNineteenthGoesOn)
{
    worker_.setBusy(true);
    for (int i = 1; i <= 18; ++i) {
        worker_.heartbeat();
        EXPECT_EQ(worker_.busyTicks(), i);
    }
    EXPECT_EQ(policyRequests(), 0);
    worker_.heartbeat();
    EXPECT_FALSE(worker_.busy());
    EXPECT_EQ(worker_.busyTicks(), 0);
    EXPECT_EQ(policyRequests(), 1) << "the 19th heartbeat carries on";
}

TEST_F(SplashtopWorkerTest, IncompletePolicyIsReportedOncePerPolicyAndNothingInstalls)
{
    struct Case {
        const char* name;
        json policy;
        const char* listed; // empty: complete
    };
    json emptySha = completePolicy();
    emptySha["sha256"] = "";
    json numericSha = completePolicy();
    numericSha["sha256"] = 42;
    json none = {{"enabled", true}};
    const Case cases[] = {
        {"all four missing", none, "rmmCode, shellScriptUrl, downloadUrl, sha256"},
        {"empty sha256", emptySha, "sha256"},
        {"sha256 as a number counts as present", numericSha, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplashtopWorker worker(nullptr);
        worker.setSeams(seams());
        net_->requests.clear();
        attempts_.clear();
        Corvanta::Test::ScopedDistress distress;
        Corvanta::Test::LogCapture log;
        worker.heartbeat();
        net_->answer(200, QByteArray::fromStdString(c.policy.dump()), true, kPolicyPath);
        worker.heartbeat();
        worker.setBusy(false);
        worker.heartbeat();
        const std::string warning =
            std::string("Splashtop policy config is incorrect! Required fields is empty or not found: ") + c.listed;
        if (*c.listed) {
            EXPECT_TRUE(log.contains(warning)) << log.text();
            EXPECT_EQ(distress->codes(), std::vector<std::string>{"COMPONENT_MISSING_FIELDS_SPLASHTOP"});
            EXPECT_TRUE(attempts_.empty());
            // A new policy arms the report again.
            worker.getSplashtopConfig();
            net_->answer(200, QByteArray::fromStdString(c.policy.dump()), true, kPolicyPath);
            worker.heartbeat();
            EXPECT_EQ(distress->codes().size(), 2u);
        } else {
            EXPECT_FALSE(log.contains("Splashtop policy config is incorrect")) << log.text();
            EXPECT_TRUE(distress->codes().empty());
            EXPECT_EQ(attempts_.size(), 2u) << "one failed attempt per heartbeat";
        }
    }
}

TEST_F(SplashtopWorkerTest, DisabledPolicyInstallsNothingAndResetsTheAttempts)
{
    struct Case {
        const char* name;
        json enabled;
    };
    const Case cases[] = {{"false", false}, {"text \"true\"", "true"}, {"absent", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplashtopWorker worker(nullptr);
        worker.setSeams(seams());
        attempts_.clear();
        json policy = completePolicy();
        if (c.enabled.is_null())
            policy.erase("enabled");
        else
            policy["enabled"] = c.enabled;
        worker.heartbeat();
        net_->answer(200, QByteArray::fromStdString(policy.dump()), true, kPolicyPath);
        for (int i = 0; i < 3; ++i) {
            worker.setBusy(false);
            worker.heartbeat();
        }
        EXPECT_TRUE(attempts_.empty());
        EXPECT_EQ(worker.downloadAttempts(), 1);
        EXPECT_FALSE(worker.installing());
    }
}

TEST_F(SplashtopWorkerTest, FiveFailedAttemptsThenStillInstallingUntilDisabled)
{
    Corvanta::Test::LogCapture log;
    beatWithPolicy(completePolicy());
    for (int i = 0; i < 8; ++i)
        beat();
    EXPECT_EQ(attempts_.size(), 5u);
    EXPECT_TRUE(log.contains("Reached maximum number of download attempts"));
    log.reset();
    beat();
    EXPECT_TRUE(log.contains("Splashtop is still installing"));
    EXPECT_EQ(attempts_.size(), 5u);

    json disabled = completePolicy();
    disabled["enabled"] = false;
    worker_.getSplashtopConfig();
    net_->answer(200, QByteArray::fromStdString(disabled.dump()), true, kPolicyPath);
    beat();
    EXPECT_EQ(worker_.downloadAttempts(), 1);
    EXPECT_FALSE(worker_.installing());

    worker_.getSplashtopConfig();
    net_->answer(200, QByteArray::fromStdString(completePolicy().dump()), true, kPolicyPath);
    beat();
    EXPECT_EQ(attempts_.size(), 6u) << "a re-enabled policy tries again";
}

TEST_F(SplashtopWorkerTest, GoodPassCountsAsInstalledUntilTheVersionChanges)
{
    installSucceeds_ = true;
    beatWithPolicy(completePolicy("1.0"));
    beat();
    ASSERT_EQ(attempts_.size(), 1u);
    EXPECT_FALSE(worker_.installing()) << "the pass is closed";
    EXPECT_TRUE(agent(SplashtopInstalledByWorkerKey).toBool());
    EXPECT_EQ(agent(SplashtopVersionKey).toString(), "1.0");
    for (int i = 0; i < 4; ++i)
        beat();
    EXPECT_EQ(attempts_.size(), 1u) << "no reinstall at every heartbeat";

    worker_.getSplashtopConfig();
    net_->answer(200, QByteArray::fromStdString(completePolicy("1.1").dump()), true, kPolicyPath);
    beat();
    beat();
    ASSERT_EQ(attempts_.size(), 2u);
    EXPECT_EQ(attempts_[1], "1.1");
}

TEST_F(SplashtopWorkerTest, StreamerOfAnEarlierRunCountsAsInstalledForItsVersion)
{
    installSucceeds_ = true;
    struct Case {
        const char* name;
        bool installedByWorker;
        const char* storedVersion;
        bool disabledFirst;
        const char* policyVersion;
        bool expectAttempt;
    };
    const Case cases[] = {
        {"same version", true, "1.0", false, "1.0", false},
        {"new version", true, "1.0", false, "2.0", true},
        {"not installed by the worker", false, "1.0", false, "1.0", true},
        {"policy disabled in between", true, "1.0", true, "1.0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attempts_.clear();
        Settings::instance()->set(SettingsType::Agent, SplashtopInstalledByWorkerKey, c.installedByWorker);
        Settings::instance()->set(SettingsType::Agent, SplashtopVersionKey, c.storedVersion);
        SplashtopWorker worker(nullptr); // a new run of the agent
        worker.setSeams(seams());
        worker.heartbeat();
        if (c.disabledFirst) {
            json disabled = completePolicy(c.policyVersion);
            disabled["enabled"] = false;
            net_->answer(200, QByteArray::fromStdString(disabled.dump()), true, kPolicyPath);
            worker.heartbeat();
            worker.getSplashtopConfig();
        }
        net_->answer(200, QByteArray::fromStdString(completePolicy(c.policyVersion).dump()), true, kPolicyPath);
        for (int i = 0; i < 3; ++i) {
            worker.setBusy(false);
            worker.heartbeat();
        }
        EXPECT_EQ(attempts_.size(), c.expectAttempt ? 1u : 0u);
    }
}

TEST_F(SplashtopWorkerTest, WithoutRootNothingIsRemovedOrInstalled)
{
    root_ = false;
    applySeams();
    Corvanta::Test::LogCapture log;
    beatWithPolicy(completePolicy());
    beat();
    EXPECT_TRUE(attempts_.empty());
    EXPECT_TRUE(log.contains("Non-root execution detected")) << log.text();
    EXPECT_FALSE(log.contains("Will attempt to uninstall Splashtop"));
}

TEST_F(SplashtopWorkerTest, UninstallDoesNothingForAStreamerItDidNotInstall)
{
    Corvanta::Test::LogCapture log;
    SplashtopWorker::uninstall();
    EXPECT_TRUE(log.contains("Will attempt to uninstall Splashtop"));
    EXPECT_TRUE(log.contains("Splashtop was not installed by us, or is disabled. Doing nothing."));
}

// ---- package handler -------------------------------------------------------------

TEST_F(SplashtopWorkerTest, PackageHandlerChoosesScriptAndInstallerAndJudgesTheScript)
{
    const std::string recording = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/../args\"\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        bool expected;
        const char* installer; // expected "-i" argument, relative to the extraction directory
    };
    const Case cases[] = {
        {"top-level script after a __MACOSX one",
         {{"__MACOSX/evil.sh", "#!/bin/sh\nexit 0\n"}, {"install.sh", recording}, {"x.pkg", "pkg"}},
         true,
         "x.pkg"},
        {"PKG in capitals, first of two installers",
         {{"install.sh", recording}, {"First.PKG", "a"}, {"second.dmg", "b"}},
         true,
         "First.PKG"},
        {"no installer", {{"install.sh", recording}, {"readme", "x"}}, false, nullptr},
        {"script exits 1", {{"install.sh", "#!/bin/sh\nexit 1\n"}, {"x.pkg", "p"}}, false, nullptr},
        {"script crashes", {{"install.sh", "#!/bin/sh\nkill -SEGV $$\n"}, {"x.pkg", "p"}}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::TempDir dir;
        const std::string package = dir.file("unpack/package.zip");
        QDir().mkpath(QString::fromStdString(dir.file("unpack")));
        ASSERT_TRUE(writeZip(package, c.entries));
        Settings::instance()->set(SettingsType::Agent, SplashtopNotifiedKey, true);
        EXPECT_EQ(SplashtopWorker::installSplashtopComponentHandler(QString::fromStdString(package)), c.expected);
        if (c.installer) {
            QFile args(QString::fromStdString(dir.file("args")));
            ASSERT_TRUE(args.open(QIODevice::ReadOnly));
            EXPECT_EQ(args.readAll().trimmed().toStdString(),
                      "-i " + dir.file("unpack/") + c.installer + " -w 0 -s 0 -v 0 -h 1");
            EXPECT_FALSE(agent(SplashtopNotifiedKey).toBool());
            EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file("unpack"))))
                << "the extraction directory is removed";
        }
    }
}

TEST_F(SplashtopWorkerTest, PackageFromTheComponentsFolderIsDeployedOnceAndOnlyWhenItsDigestMatches)
{
    const std::string runs = files_.file("script-runs");
    Corvanta::Test::TempDir build;
    const std::string zip = build.file("pkg.zip");
    ASSERT_TRUE(writeZip(zip, {{"install.sh", "#!/bin/sh\necho \"$@\" >> " + runs + "\n"}, {"x.pkg", "pkg"}}));
    QFile zipFile(QString::fromStdString(zip));
    ASSERT_TRUE(zipFile.open(QIODevice::ReadOnly));
    const QByteArray bytes = zipFile.readAll();
    const std::string digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();

    struct Case {
        const char* name;
        std::string sha256;
        int expectedRuns;
    };
    const Case cases[] = {{"matching digest", digest, 1}, {"wrong digest", std::string(64, '0'), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(runs));
        auto downloads = std::make_shared<FakeDownloads>();
        downloads->files["https://files.test/pkg.zip"] = bytes.toStdString();
        SplashtopWorker::Seams s = seams();
        s.installAttempt = nullptr; // the real component path
        s.internet = [downloads] { return std::static_pointer_cast<Corvanta::Common::Interfaces::IInternetAccess>(downloads); };
        SplashtopWorker worker(nullptr);
        worker.setSeams(s);
        json policy = completePolicy("2.0");
        policy["sha256"] = c.sha256;
        worker.heartbeat();
        net_->answer(200, QByteArray::fromStdString(policy.dump()), true, kPolicyPath);
        for (int i = 0; i < 3; ++i) {
            worker.setBusy(false);
            worker.heartbeat();
        }
        QFile record(QString::fromStdString(runs));
        const QList<QByteArray> lines =
            record.open(QIODevice::ReadOnly) ? record.readAll().trimmed().split('\n') : QList<QByteArray>();
        EXPECT_EQ(static_cast<int>(lines.size()), c.expectedRuns);
        if (c.expectedRuns == 1) {
            EXPECT_EQ(lines[0].toStdString(),
                      "-i " + files_.file("data/components/Splashtop/x.pkg") + " -w 0 -s 0 -v 0 -h 1");
            EXPECT_EQ(downloads->downloads.size(), 1u) << "two more heartbeats download nothing";
        }
        EXPECT_FALSE(QFileInfo::exists("Splashtop")) << "nothing in the working directory";
    }
}

// ---- SUUID and product report ----------------------------------------------------

TEST_F(SplashtopWorkerTest, SuuidComesFromThePropertyListElseTheLastLogLine)
{
    const std::string plist = "<dict>\n  <key>UUIDString</key>\n  <string> AAAA-1111 </string>\n</dict>\n";
    const std::string plistWithout = "<dict>\n  <key>Other</key>\n  <string>zzz</string>\n</dict>\n";
    const std::string log = "x\n[1] Update Backend Info, UUID = FIRST-1\ny\n[2] Update Backend Info, UUID = SECOND-2\n";
    struct Case {
        const char* name;
        const char* plist; // nullptr: absent
        const char* log;
        const char* expected;
    };
    const Case cases[] = {
        {"plist", plist.c_str(), log.c_str(), "AAAA-1111"},
        {"plist without UUIDString hides the log", plistWithout.c_str(), log.c_str(), ""},
        {"log, last line wins", nullptr, log.c_str(), "SECOND-2"},
        {"neither", nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Corvanta::Test::TempDir dir;
        Corvanta::Common::ScopedHostRoot host(dir.path());
        if (c.plist)
            dir.write("Users/Shared/SplashtopStreamer/Splashtop-Streamer.plist", c.plist);
        if (c.log)
            dir.write("Users/Shared/SplashtopStreamer/SPLOG.txt", c.log);
        EXPECT_EQ(SplashtopWorker::findSuuid().toStdString(), c.expected);
    }
}

TEST_F(SplashtopWorkerTest, ReportIsSentOnceAndAcknowledgedOnlyByResultCode)
{
    Corvanta::Common::ScopedHostRoot host(files_.path());
    files_.write("Users/Shared/SplashtopStreamer/SPLOG.txt", "Update Backend Info, UUID = S-1\n");
    Settings::instance()->set(SettingsType::Agent, "NodeId", "node-9");
    worker_.notifyProductInstall();
    ASSERT_EQ(net_->requests.size(), 1u);
    EXPECT_EQ(net_->requests[0].path, "/ws/agent/setnodeproduct");
    EXPECT_EQ(net_->requests[0].retries(), 10);
    EXPECT_EQ(net_->requests[0].timestamp, -1);
    const json body = json::parse(net_->requests[0].payload.toStdString());
    EXPECT_EQ(body, (json{{"nodeId", "node-9"},
                          {"productCode", "SPLASHTOP"},
                          {"installationStatus", "INSTALLED"},
                          {"activationStatus", "ACTIVATED"},
                          {"enabled", true},
                          {"licenseKey", "S-1"}}));

    net_->answer(200, R"({"resultCode":"NOT_SUCCESS"})");
    EXPECT_FALSE(agent(SplashtopNotifiedKey).toBool()) << "a substring is no acknowledgement";
    worker_.notifyProductInstall();
    ASSERT_EQ(net_->requests.size(), 2u);
    net_->answer(200, R"({"resultCode":"SUCCESS"})");
    EXPECT_TRUE(agent(SplashtopNotifiedKey).toBool());

    // Notified with the same SUUID: six calls return at once, the seventh
    // reads the files again and still sends nothing.
    Corvanta::Test::LogCapture log;
    files_.write("Users/Shared/SplashtopStreamer/SPLOG.txt", "garbage\n");
    for (int i = 0; i < 6; ++i)
        worker_.notifyProductInstall();
    EXPECT_FALSE(log.contains("Empy SUUID")) << "the files were not read";
    worker_.notifyProductInstall();
    EXPECT_TRUE(log.contains("Empy SUUID")) << "the seventh call reads";
    files_.write("Users/Shared/SplashtopStreamer/SPLOG.txt", "Update Backend Info, UUID = S-1\n");
    for (int i = 0; i < 7; ++i)
        worker_.notifyProductInstall();
    EXPECT_EQ(net_->requests.size(), 2u);

    // The SUUID procedure forgets the acknowledgement and reports again.
    auto wire = std::make_shared<Corvanta::Test::WireRecorder>();
    worker_.suuidCall(std::make_shared<Corvanta::WAMP::Invocation>(
        Corvanta::Test::makeInvocation(json::object(), json::array(), json::object(), wire)));
    EXPECT_EQ(net_->requests.size(), 3u);
    EXPECT_EQ(wire->sent()[0][3], json::array({"OK"}));
}

// ---- session password ------------------------------------------------------------

TEST_F(SplashtopWorkerTest, SetPasswordChecksItsArgumentAndCallerAndNeverLogsThePassword)
{
    // A stand-in utility recording its argument.
    const std::string record = files_.file("utility-args");
    files_.write("srs_uri", "#!/bin/sh\necho \"$1\" >> " + record + "\n", 0755);
    auto call = [this](const json& args) {
        auto wire = std::make_shared<Corvanta::Test::WireRecorder>();
        auto raw = Corvanta::Test::makeInvocation(json::object(), args, json::object(), wire);
        worker_.setPasswordCall(std::make_shared<Corvanta::WAMP::Invocation>(raw));
        return wire->sent();
    };
    try {
        call(json::array());
        ADD_FAILURE() << "no argument must fail";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "no argument at index 0");
    }
    EXPECT_THROW(call(json::array({42})), msgpack::type_error);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(record)));

    allow_ = false;
    applySeams();
    auto refused = call(json::array({"hunter2-secret"}));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0][3], json::array({"ERROR"}));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(record))) << "a refused caller runs nothing";

    allow_ = true;
    applySeams();
    Corvanta::Test::LogCapture log;
    auto sent = call(json::array({"hunter2-secret"}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][3], json::array({"OK"}));
    QFile out(QString::fromStdString(record));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll().trimmed().toStdString(), "st-streamer://com.splashtop.streamer/?rmm_session_pwd=hunter2-secret");
    EXPECT_TRUE(worker_.busy()) << "the hold keeps the heartbeat back";
    EXPECT_TRUE(log.contains("Set Password is called")) << log.text();
    EXPECT_FALSE(log.contains("hunter2-secret")) << log.text();
}

TEST_F(SplashtopWorkerTest, AcknowledgedReportHandsTheDeploymentCodeOverWithoutLoggingIt)
{
    Corvanta::Common::ScopedHostRoot host(files_.path());
    files_.write("Users/Shared/SplashtopStreamer/SPLOG.txt", "Update Backend Info, UUID = S-1\n");
    const std::string record = files_.file("utility-args");
    files_.write("srs_uri", "#!/bin/sh\necho \"$1\" >> " + record + "\n", 0755);
    beatWithPolicy(completePolicy());
    Corvanta::Test::LogCapture log;
    worker_.notifyProductInstall();
    ASSERT_TRUE(net_->answer(200, R"({"resultCode":"SUCCESS"})", true, "/ws/agent/setnodeproduct"));
    QFile out(QString::fromStdString(record));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll().toStdString(), "st-streamer://com.splashtop.streamer/?rmm_code=RMM-SECRET-77\n"
                                           "st-streamer://com.splashtop.streamer/?sound=0\n");
    EXPECT_TRUE(log.contains("Run SRUtility")) << log.text();
    EXPECT_FALSE(log.contains("RMM-SECRET-77")) << log.text();
}

TEST_F(SplashtopWorkerTest, MissingUtilityIsTracedAndTheHoldEnds)
{
    Corvanta::Test::LogCapture log;
    worker_.runSrUtility("sound=0", 5);
    EXPECT_TRUE(worker_.busy());
    EXPECT_TRUE(log.contains("srs_uri exists: false"));
    Corvanta::Test::spinUntil([this] { return !worker_.busy(); }, 2000);
    EXPECT_FALSE(worker_.busy());
}

// ---- permission request ----------------------------------------------------------

TEST(PermissionRequestArgument, MapsEveryModeToANonEmptyParameter)
{
    const std::pair<int, const char*> cases[] = {
        {0, "req_perm=0"}, {1, "req_perm=1"}, {2, "req_perm=2"}, {3, "req_perm=1"}, {-1, "req_perm=1"}};
    for (const auto& [mode, expected] : cases)
        EXPECT_STREQ(Corvanta::Common::permissionRequestArgument(mode), expected) << mode;
}

} // namespace
