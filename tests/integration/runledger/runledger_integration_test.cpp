// The run ledgers of the scripting and OS patch workers, end to end: the real
// agent against the development server in a temporary root, patch jobs run
// by the engine stand-in the agent installs from the server.
//
// - Storage (programdata/storage) is a 4 MiB file system with about 2 MiB
//   free from the first start: a listed script job and a patch scan each run
//   once and are reported.
// - Uids longer than one ledger slot (150 bytes) or holding a NUL, for
//   script and patch jobs: each runs once and is reported with the uid as
//   the server gave it; a uid past the ledger's bound (4097 bytes) never
//   runs and gets a failed final that names the bound.
// - 70 patch scans end while the server refuses every job report; the job
//   list then comes back empty a few times and lists the 70 again before the
//   outage ends: each scan runs once and each final reaches the server once.
// - Uids that differ only in an unpaired surrogate escape, for script and
//   patch jobs: each is answered once under its own uid (also across a
//   restart), and the jobs listed beside them run.

#include "agent_under_test.h"
#include "devserver.h"
#include "patch_fixture.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QUuid>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kScriptJobs = "/ws/agent/job/actionset";
const QString kSchedules = "/ws/agent/config/actionsetschedules";
namespace Patch = Corvanta::Test::Patch;
const QString kPatchConfig = QString::fromLatin1(Patch::kConfigPath);
const QString kPatchJobs = QString::fromLatin1(Patch::kJobsPath);
const QString kSubmit = "/ws/agent/submit/job";
using Patch::compact;
using Patch::kScan;

class RunLedgerIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults",
                                     QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                 {"featureFlags", QJsonArray{"FEATURE_WRK_SRC", "FEATURE_WRK_OSP"}}}}});
        for (const QString& path : {kScriptJobs, kSchedules})
            server_.control("POST", "/control/document", QJsonObject{{"path", path}, {"delete", true}});
        setDocument(kPatchConfig,
                    compact(QJsonObject{{"config", QJsonObject{{"general", QJsonObject{{"enabled", true}}},
                                                               {"controlPatchManagement", QJsonObject{}}}}}));
        listPatchJobs({});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
            s.set(SettingsType::Agent, "JobReportRetryMaxPauseMs", 2000);
        });
        startId_ = server_.lastRequestId();
        ASSERT_TRUE(Patch::publishEngine(server_, files_, TRELM_STANDIN_PATH)) << "the engine stand-in's zip cannot be made";
        libraryScript(kTally, "echo \"$1\" >> \"" + QString::fromStdString(runsFile()) + "\"\n");
    }
    void TearDown() override
    {
        server_.control("DELETE", "/control/script");
        Corvanta::Test::stopAgent(agent_);
    }

    void setDocument(const QString& path, const QString& body) { Patch::setDocument(server_, path, body); }
    QProcessEnvironment agentEnv()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        env.insert("TRELM_STANDIN_SCENARIO",
                   QString::fromStdString(files_.write("scenario.json", R"({"os-scan":{}})")));
        return env;
    }
    void startAgent() { ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, agentEnv())); }
    // The agent in a mount namespace of its own in which its storage folder
    // is a 4 MiB tmpfs holding 2 MiB already; false when the kernel refuses
    // the namespace.
    bool startAgentOnSmallStorage()
    {
        const QStringList unshare = ::geteuid() == 0 ? QStringList{"-m", "--propagation", "private"}
                                                     : QStringList{"-r", "-m", "--propagation", "private"};
        if (QProcess::execute("unshare", unshare + QStringList{"true"}) != 0)
            return false;
        const std::string storage = root_.file("opt/CorvantaAgent/programdata/storage");
        Corvanta::Test::makeDirs(storage);
        agent_.setProcessEnvironment(agentEnv());
        agent_.setProcessChannelMode(QProcess::MergedChannels);
        agent_.setStandardOutputFile(QString::fromStdString(root_.file("agent-console.log")));
        const QString script = "mount -t tmpfs -o size=4m,mode=0700 none \"$1\" || exit 90; "
                               "head -c 2097152 /dev/zero > \"$1/filler\" || exit 91; exec \"$0\"";
        agent_.start("unshare", unshare + QStringList{"/bin/sh", "-c", script, QStringLiteral(CORVANTA_AGENT_BINARY),
                                                       QString::fromStdString(storage)});
        return agent_.waitForStarted(10000);
    }
    int node() { return Corvanta::Test::nodeIdOf(server_, clientUid_); }
    // One ".fetch" call, repeated while the agent's procedures are not
    // registered yet.
    QJsonObject fetch(const QString& what)
    {
        QJsonObject answer;
        waitFor([&] {
            answer = Corvanta::Test::callAgent(server_, node(), ".fetch", "backend", 20, QJsonArray{what});
            return answer.value("error").toObject().value("error").toString() != "wamp.error.no_such_procedure";
        }, 30000, 500);
        return answer;
    }
    void waitForTheAgent()
    {
        ASSERT_TRUE(waitFor([&] { return node() != 0; }, 60000)) << "no registration\n" << log();
        ASSERT_TRUE(waitFor([&] { return patchListGets(startId_) > 0; }, 60000)) << log();
        fetch("PATCH_MANAGEMENT_JOB");
    }

    // ---- jobs ----
    static constexpr int kTally = 7101;
    void libraryScript(int id, const QString& code)
    {
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", QString("/ws/agent/scripting/scripts/%1").arg(id)},
                                    {"body", QJsonObject{{"name", "Tally"}, {"contentId", 1}, {"language", "sh"},
                                                         {"code", QString::fromLatin1(code.toUtf8().toBase64())},
                                                         {"architecture", QJsonArray{"64"}},
                                                         {"operatingSystems", QJsonArray{"LINUX"}}}}});
    }
    // A one-action job of the tally script, which writes `tag` into runsFile().
    QJsonObject scriptJob(const QString& uid, const QString& tag)
    {
        const QJsonObject action{{"scriptId", kTally}, {"scriptName", "tally"}, {"actionName", "tally"},
                                 {"parameters", QJsonObject{{"scriptParam", tag}}}};
        return QJsonObject{{"jobUid", uid}, {"jobType", "ACTIONSET"}, {"jobStatus", "START_REQUESTED"},
                           {"nodeId", node()}, {"createTime", "2024-05-01T10:00:00Z"},
                           {"content", QJsonObject{{"actionsetScheduleName", "Set"}, {"enabled", true},
                                                   {"actions", QJsonArray{action}}}}};
    }
    void pushScriptJobs(const QJsonArray& jobs)
    {
        server_.control("POST", "/control/jobs", QJsonObject{{"node", node()}, {"jobs", jobs}});
        fetch("ACTIONSET_JOB");
    }
    static QJsonObject patchScan(const QString& uid) { return Patch::patchJob(uid, kScan); }
    void listPatchJobs(const QJsonArray& jobs) { Patch::listJobs(server_, jobs); }
    std::string runsFile() const { return files_.file("runs.log"); }
    // How often the tally script wrote `tag`.
    int scriptRuns(const QString& tag) const
    {
        int n = 0;
        std::istringstream in(Corvanta::Test::readFile(runsFile()));
        for (std::string line; std::getline(in, line);)
            n += line == tag.toStdString();
        return n;
    }
    // The engine's scans, as the stand-in logged them.
    int scans() const
    {
        int n = 0;
        std::istringstream in(Corvanta::Test::readFile(files_.file("calls.log")));
        for (std::string line; std::getline(in, line);) {
            const QJsonArray argv =
                QJsonDocument::fromJson(QByteArray::fromStdString(line)).object().value("argv").toArray();
            n += argv.size() > 1 && argv[1].toString() == "os-scan";
        }
        return n;
    }
    // The finals (a whole job COMPLETED or CANCELLED) the server took, by
    // uid exactly as it arrived, with their results.
    QHash<QString, QStringList> finals()
    {
        QHash<QString, QStringList> out;
        const QJsonObject all =
            server_.control("GET", "/control/job-reports?node=" + QString::number(node())).toObject().value("reports").toObject();
        for (auto it = all.begin(); it != all.end(); ++it)
            for (const QJsonValue& v : it.value().toArray()) {
                const QJsonObject e = v.toObject();
                const QString status = e.value("jobStatus").toString();
                if (e.value("jobType").toString() != "ACTION" && (status == "COMPLETED" || status == "CANCELLED"))
                    out[it.key()] << status + "/" + e.value("jobResult").toString();
            }
        return out;
    }
    // The messages of the job's finals the server took.
    QStringList finalMessages(const QString& uid)
    {
        QStringList out;
        const QJsonObject all =
            server_.control("GET", "/control/job-reports?node=" + QString::number(node())).toObject().value("reports").toObject();
        for (const QJsonValue& v : all.value(uid).toArray()) {
            const QJsonObject e = v.toObject();
            const QString status = e.value("jobStatus").toString();
            if (e.value("jobType").toString() != "ACTION" && (status == "COMPLETED" || status == "CANCELLED"))
                out << e.value("message").toString();
        }
        return out;
    }
    // Final reports the server refused after request `since`, by job.
    QSet<QString> refusedFinals(int since)
    {
        QSet<QString> uids;
        for (const auto& r : server_.requests(kSubmit, since)) {
            const QJsonObject request = r.toObject();
            if (request.value("status").toInt() != 500 || !request.value("body").toString().contains("\"COMPLETED\""))
                continue;
            const QJsonObject body = QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
            uids << body.value("nodes").toArray().first().toObject().value("jobs").toArray().first().toObject()
                        .value("jobUid").toString();
        }
        return uids;
    }
    int scriptListGets(int since) { return Corvanta::Test::requestsUnder(server_, kScriptJobs, since).size(); }
    int patchListGets(int since)
    {
        int n = 0;
        for (const auto& r : server_.requests(kPatchJobs + "/0", since))
            n += r.toObject().value("method").toString() == "GET";
        return n;
    }
    // Waits for `n` more answers of the patch job list.
    bool morePatchListGets(int n, int timeoutMs)
    {
        const int since = server_.lastRequestId();
        return waitFor([&] { return patchListGets(since) >= n; }, timeoutMs);
    }
    std::string log() const { return Corvanta::Test::agentLog(root_); }
    bool logged(const std::string& line) const
    {
        return Corvanta::Test::agentLog(root_, std::string::npos).find(line) != std::string::npos;
    }
    static std::string shown(const QHash<QString, QStringList>& all)
    {
        std::string out;
        for (auto it = all.begin(); it != all.end(); ++it)
            out += QString(it.key()).replace(QChar(0), "\\0").toStdString() + ": " + it.value().join(",").toStdString() + "\n";
        return out;
    }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    TempDir files_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(RunLedgerIntegration, OnAFourMiBStorageFromTheFirstStartAScriptAndAPatchScanRunOnceAndAreReported)
{
    if (!startAgentOnSmallStorage())
        GTEST_SKIP() << "the kernel refuses a mount namespace here";
    waitForTheAgent();
    pushScriptJobs(QJsonArray{scriptJob("small-disk-script", "small-disk")});
    listPatchJobs(QJsonArray{patchScan("small-disk-scan")});
    fetch("PATCH_MANAGEMENT_JOB");
    EXPECT_TRUE(waitFor([&] {
        const auto all = finals();
        return all.contains("small-disk-script") && all.contains("small-disk-scan");
    }, 90000)) << shown(finals()) << log();
    // Listed still (the server's lists change only by the test): neither
    // runs again at the next fetches.
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(morePatchListGets(3, 30000)) << log();
    EXPECT_EQ(scriptRuns("small-disk"), 1);
    EXPECT_EQ(scans(), 1);
    const auto all = finals();
    EXPECT_EQ(all.value("small-disk-script").join(",").toStdString(), "COMPLETED/SUCCESS") << shown(all);
    EXPECT_EQ(all.value("small-disk-scan").join(",").toStdString(), "COMPLETED/SUCCESS") << shown(all);
    EXPECT_FALSE(logged("cannot be opened")) << log();
}

TEST_F(RunLedgerIntegration, UidsLongerThanASlotOrHoldingANulRunOnceAndAreReportedAsGiven)
{
    startAgent();
    waitForTheAgent();
    const QString longScript = "script-" + QString(143, QChar('l'));
    const QString nulScript = QString("script-nul") + QChar(0) + "after";
    const QString longScan = "scan-" + QString(145, QChar('s'));
    const QString nulScan = QString("scan-nul") + QChar(0) + "after";
    ASSERT_EQ(longScript.toUtf8().size(), 150);
    ASSERT_EQ(longScan.toUtf8().size(), 150);
    pushScriptJobs(QJsonArray{scriptJob(longScript, "long-uid"), scriptJob(nulScript, "nul-uid")});
    listPatchJobs(QJsonArray{patchScan(longScan), patchScan(nulScan)});
    fetch("PATCH_MANAGEMENT_JOB");
    const QStringList uids{longScript, nulScript, longScan, nulScan};
    // Past the bound of a uid: never run, a failed final that says why.
    const QString tooLongScript = "script-" + QString(4090, QChar('t'));
    const QString tooLongScan = "scan-" + QString(4092, QChar('t'));
    ASSERT_EQ(tooLongScript.toUtf8().size(), 4097);
    ASSERT_EQ(tooLongScan.toUtf8().size(), 4097);
    pushScriptJobs(QJsonArray{scriptJob(tooLongScript, "too-long-uid")});
    listPatchJobs(QJsonArray{patchScan(longScan), patchScan(nulScan), patchScan(tooLongScan)});
    fetch("PATCH_MANAGEMENT_JOB");
    EXPECT_TRUE(waitFor([&] {
        const auto all = finals();
        for (const QString& uid : uids + QStringList{tooLongScript, tooLongScan})
            if (!all.contains(uid))
                return false;
        return true;
    }, 90000)) << shown(finals()) << log();
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(morePatchListGets(3, 30000)) << log();
    EXPECT_EQ(scriptRuns("long-uid"), 1);
    EXPECT_EQ(scriptRuns("nul-uid"), 1);
    EXPECT_EQ(scans(), 2);
    EXPECT_EQ(scriptRuns("too-long-uid"), 0);
    const auto all = finals();
    for (const QString& uid : uids)
        EXPECT_EQ(all.value(uid).join(",").toStdString(), "COMPLETED/SUCCESS") << shown(all);
    EXPECT_EQ(all.value(tooLongScript).join(",").toStdString(), "CANCELLED/FAILURE") << shown(all);
    EXPECT_EQ(all.value(tooLongScan).join(",").toStdString(), "COMPLETED/FAILURE") << shown(all);
    for (const QString& uid : {tooLongScript, tooLongScan})
        EXPECT_TRUE(finalMessages(uid).join("|").contains("must be 1 to 4096 bytes"))
            << finalMessages(uid).join("|").toStdString();
    EXPECT_EQ(all.size(), uids.size() + 2) << "a report under another uid\n" << shown(all);
}

// Two uids that differ only in an escape no other pairs with ("\ud800",
// "\ud801") are two jobs: the job reader (which refuses such an escape)
// cannot read either, so each is answered with its own failed final under
// its own uid that names the escape, once (kept as text, they were one uid in
// the ledger, and the second was never answered). A uid with a paired escape
// runs.
TEST_F(RunLedgerIntegration, UidsThatDifferOnlyInAnUnpairedSurrogateAreEachAnsweredOnce)
{
    startAgent();
    waitForTheAgent();
    const QString first = QString("lone-") + QChar(0xD800);
    const QString second = QString("lone-") + QChar(0xD801);
    const QString paired = QString("lone-") + QChar(0xD83D) + QChar(0xDE00);
    pushScriptJobs(QJsonArray{scriptJob(first, "lone-first"), scriptJob(second, "lone-second"),
                              scriptJob(paired, "lone-paired")});
    EXPECT_TRUE(waitFor([&] {
        const auto all = finals();
        return all.contains(first) && all.contains(second) && all.contains(paired);
    }, 90000)) << shown(finals()) << log();
    // Two more lists that still name them.
    const int since = server_.lastRequestId();
    fetch("ACTIONSET_JOB");
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(waitFor([&] { return scriptListGets(since) >= 2; }, 30000)) << log();
    EXPECT_EQ(scriptRuns("lone-first"), 0);
    EXPECT_EQ(scriptRuns("lone-second"), 0);
    EXPECT_EQ(scriptRuns("lone-paired"), 1);
    const auto all = finals();
    for (const QString& uid : {first, second}) {
        EXPECT_EQ(all.value(uid).join(",").toStdString(), "CANCELLED/FAILURE") << shown(all);
        EXPECT_TRUE(finalMessages(uid).join("|").contains("surrogate")) << finalMessages(uid).join("|").toStdString();
    }
    EXPECT_EQ(all.value(paired).join(",").toStdString(), "COMPLETED/SUCCESS") << shown(all);
    EXPECT_EQ(all.size(), 3) << "a report under another uid\n" << shown(all);
}

// The same for patch jobs, whose reader refuses such an escape too: the
// list is taken all the same (a scan beside the two runs once), and each of
// the two gets its own failed final under its own uid that names the
// escape, once (the whole list was refused: nothing ran, nothing was
// answered). A third whose final the server refuses is kept over a stop
// and sent once by the next start, which answers none of them again while
// the server lists them still.
TEST_F(RunLedgerIntegration, PatchUidsThatDifferOnlyInAnUnpairedSurrogateAreEachAnsweredOnceAndTheRestRuns)
{
    startAgent();
    waitForTheAgent();
    const QString first = QString("plone-") + QChar(0xD800);
    const QString second = QString("plone-") + QChar(0xD801);
    const QString third = QString("plone-") + QChar(0xDC00);
    const QString scan = "plone-scan";
    listPatchJobs(QJsonArray{patchScan(first), patchScan(scan), patchScan(second)});
    fetch("PATCH_MANAGEMENT_JOB");
    EXPECT_TRUE(waitFor([&] {
        const auto all = finals();
        return all.contains(first) && all.contains(second) && all.contains(scan);
    }, 90000)) << shown(finals()) << log();
    ASSERT_TRUE(morePatchListGets(3, 30000)) << log();
    EXPECT_EQ(scans(), 1);

    // The third's final is refused; the agent stops with it kept.
    server_.script(QJsonObject{{"path", kSubmit}, {"method", "POST"}, {"status", 500}, {"times", -1}});
    const int outage = server_.lastRequestId();
    listPatchJobs(QJsonArray{patchScan(first), patchScan(scan), patchScan(second), patchScan(third)});
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(waitFor([&] { return refusedFinals(outage).contains(third); }, 60000)) << log();
    Corvanta::Test::stopAgent(agent_);
    server_.control("DELETE", "/control/script");

    const int restarted = server_.lastRequestId();
    startAgent();
    ASSERT_TRUE(waitFor([&] { return patchListGets(restarted) >= 1; }, 60000)) << log();
    EXPECT_TRUE(waitFor([&] { return finals().contains(third); }, 60000)) << shown(finals()) << log();
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(morePatchListGets(3, 30000)) << log();
    EXPECT_EQ(scans(), 1) << "a job ran twice";
    const auto all = finals();
    for (const QString& uid : {first, second, third}) {
        EXPECT_EQ(all.value(uid).join(",").toStdString(), "COMPLETED/FAILURE") << shown(all);
        EXPECT_TRUE(finalMessages(uid).join("|").contains("surrogate")) << finalMessages(uid).join("|").toStdString();
    }
    EXPECT_EQ(all.value(scan).join(",").toStdString(), "COMPLETED/SUCCESS") << shown(all);
    EXPECT_EQ(all.size(), 4) << "a report under another uid\n" << shown(all);
}

// A uid past the ledger's bound gets its failed final once, also when the
// agent starts again and the server still lists the job as it was.
TEST_F(RunLedgerIntegration, AnOverLongUidGetsOneFailedFinalAcrossARestart)
{
    startAgent();
    waitForTheAgent();
    const QString tooLong = "restart-" + QString(4089, QChar('r'));
    ASSERT_EQ(tooLong.toUtf8().size(), 4097);
    // A list of its own that the server answers as it is, job after job.
    setDocument(kScriptJobs,
                compact(QJsonObject{{"resultCode", "SUCCESS"}, {"jobs", QJsonArray{scriptJob(tooLong, "restart-long")}}}));
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(waitFor([&] { return finals().contains(tooLong); }, 60000)) << shown(finals()) << log();

    Corvanta::Test::stopAgent(agent_);
    const int restarted = server_.lastRequestId();
    startAgent();
    ASSERT_TRUE(waitFor([&] { return scriptListGets(restarted) >= 1; }, 60000)) << log();
    fetch("ACTIONSET_JOB");
    fetch("ACTIONSET_JOB");
    ASSERT_TRUE(waitFor([&] { return scriptListGets(restarted) >= 3; }, 60000)) << log();
    EXPECT_EQ(finals().value(tooLong).join(",").toStdString(), "CANCELLED/FAILURE") << shown(finals());
    EXPECT_EQ(scriptRuns("restart-long"), 0);
}

TEST_F(RunLedgerIntegration, ScansWhoseFinalsWaitThroughEmptyJobListsRunOnceAndEachFinalIsTakenOnce)
{
    startAgent();
    waitForTheAgent();
    server_.script(QJsonObject{{"path", kSubmit}, {"method", "POST"}, {"status", 500}, {"times", -1}});
    const int since = server_.lastRequestId();
    QJsonArray jobs;
    QStringList uids;
    for (int i = 0; i < 70; ++i) {
        uids << QString("outage-%1").arg(i, 2, 10, QLatin1Char('0'));
        jobs.append(patchScan(uids.last()));
    }
    listPatchJobs(jobs);
    fetch("PATCH_MANAGEMENT_JOB");
    ASSERT_TRUE(waitFor([&] { return refusedFinals(since).size() >= 70; }, 180000))
        << refusedFinals(since).size() << " refused\n" << log();
    ASSERT_EQ(scans(), 70);

    // Three empty lists (and the lists the retries of the finals read), a
    // final refused meanwhile, then the 70 listed again.
    listPatchJobs({});
    const int emptied = server_.lastRequestId();
    ASSERT_TRUE(morePatchListGets(3, 30000)) << log();
    ASSERT_TRUE(waitFor([&] { return !refusedFinals(emptied).isEmpty(); }, 30000)) << log();
    listPatchJobs(jobs);
    ASSERT_TRUE(morePatchListGets(2, 30000)) << log();

    server_.control("DELETE", "/control/script");
    auto completed = [&] {
        int n = 0;
        const auto all = finals();
        for (const QString& uid : uids)
            n += all.value(uid).contains("COMPLETED/SUCCESS");
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return completed() >= 70; }, 120000)) << completed() << " of 70\n" << log();
    // Still listed: a job the ledger let go of would run at one of the next
    // fetches.
    ASSERT_TRUE(morePatchListGets(3, 30000)) << log();
    EXPECT_EQ(scans(), 70) << "a scan ran twice";
    const auto all = finals();
    for (const QString& uid : uids)
        EXPECT_EQ(all.value(uid).join(",").toStdString(), "COMPLETED/SUCCESS") << uid.toStdString();
    EXPECT_FALSE(logged("is no longer listed by the server")) << log();
}

} // namespace
