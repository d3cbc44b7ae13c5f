// The agent program's alerting worker end to end against the development
// server, in a temporary installation root: the condition configuration and
// condition-job downloads after log-in, the stored policy copy, the
// server's ".fetch" calls, the memory, log and files that a policy and a
// condition-job list nested deep cost, and a condition-job list of tens of
// thousands of alerts answered through an outage.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

const QString kConfig = "/ws/agent/config/conditions";
const QString kJobs = "/ws/agent/job/condition";

class AlertingIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        // Debug mode: the alerting worker ticks every 15 s.
        server_.control("POST", "/control/server",
                        QJsonObject{{"node_defaults", QJsonObject{{"bootflags", QJsonArray{"enable_debug"}},
                                                                  {"featureFlags", QJsonArray{"FEATURE_WRK_ALRT"}}}}});
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_);
        startId_ = server_.lastRequestId();
    }

    // A case that stops early must not leave the shared server refusing
    // the next case's reports.
    void TearDown() override
    {
        Corvanta::Test::killAgent(agent_);
        server_.control("DELETE", "/control/script");
    }

    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }

    // A policy of one disabled entry; returns once the agent asked for the
    // server's condition jobs.
    void startWithOneDisabledCondition(const QString& updateTime)
    {
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", kConfig},
                                    {"body", QJsonObject{{"updateTime", updateTime},
                                                         {"config", QJsonObject{{"k1", QJsonObject{{"conditionUid", "t"},
                                                                                                  {"conditionName", "n"},
                                                                                                  {"enabled", false}}}}}}}});
        startAgent();
        ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
        ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 60000)) << console();
    }

    QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(server_, clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    QJsonObject fetch(const QString& what, const QString& role = "backend")
    {
        return Corvanta::Test::callAgent(server_, nodeId().toInt(), ".fetch", role, 10, QJsonArray{what});
    }

    // Ids and paths of the recorded GETs under `path` (with the agent's time suffix).
    std::vector<int> gets(const QString& path, int since)
    {
        std::vector<int> ids;
        for (const QJsonObject& r : Corvanta::Test::requestsUnder(server_, path, since))
            ids.push_back(r.value("id").toInt());
        return ids;
    }
    std::vector<QString> pathsOf(const QString& path, int since)
    {
        std::vector<QString> paths;
        for (const QJsonObject& r : Corvanta::Test::requestsUnder(server_, path, since))
            paths.push_back(r.value("path").toString());
        return paths;
    }

    std::string console(std::size_t tail = 6000) const { return Corvanta::Test::agentLog(root_, tail); }
    std::string dataFile(const std::string& name) const { return root_.file("opt/CorvantaAgent/programdata/" + name); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    int startId_ = 0;
    QProcess agent_;
};

TEST_F(AlertingIntegration, DownloadsConditionsAndJobsAndAnswersFetchCalls)
{
    // An update time near now: the HTTP worker replaces one far from its clock.
    const QString updateTime = QString::number(QDateTime::currentSecsSinceEpoch() - 3600);
    startWithOneDisabledCondition(updateTime);
    if (HasFatalFailure())
        return;

    const std::vector<QString> configs = pathsOf(kConfig, startId_);
    ASSERT_FALSE(configs.empty());
    EXPECT_EQ(configs.front(), kConfig + "/0");
    EXPECT_EQ(pathsOf(kJobs, startId_).front(), kJobs + "/0");
    EXPECT_LT(gets(kConfig, startId_).front(), gets(kJobs, startId_).front());
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dataFile("policy/ws.agent.config.conditions.json")); },
                        10000));
    const QJsonObject stored = QJsonDocument::fromJson(
        QByteArray::fromStdString(Corvanta::Test::readFile(dataFile("policy/ws.agent.config.conditions.json")))).object();
    EXPECT_TRUE(stored.value("config").toObject().contains("k1"));

    // A push from the backend asks for the stored configuration's time.
    int since = server_.lastRequestId();
    QJsonObject answer = fetch("CONDITIONS_CONFIG");
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"OK"})
        << QJsonDocument(answer).toJson().toStdString();
    ASSERT_TRUE(waitFor([&] { return !gets(kConfig, since).empty(); }, 10000)) << console();
    EXPECT_EQ(pathsOf(kConfig, since).front(), kConfig + "/" + updateTime);

    // The same call from another agent is refused and fetches nothing.
    since = server_.lastRequestId();
    answer = fetch("CONDITIONS_CONFIG", "agent");
    EXPECT_EQ(answer.value("result").toObject().value("args").toArray(), QJsonArray{"ERROR"})
        << QJsonDocument(answer).toJson().toStdString();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(gets(kConfig, since).empty());
}

// One figure ("VmRSS", "VmHWM") of a process's status, in kB; -1 when unread.
long statusKb(qint64 pid, const char* field)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(static_cast<int>(qstrlen(field)) + 1).trimmed().split(' ').value(0).toLong();
    return -1;
}

std::uintmax_t logBytes(const TempDir& root)
{
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.file("opt/CorvantaAgent/programdata/logs"), ec))
        total += Corvanta::Test::sizeOfListed(e);
    return total;
}

// A compound entry nested `levels` deep (deeper than the factory takes)
// whose innermost condition carries `padding` bytes.
QJsonObject deepCompound(int levels, int padding)
{
    QJsonObject inner{{"conditionUid", "61147e9c-c5bd-4f3a-ac98-b5ecfc9ab579"},
                      {"conditionName", QString(padding, QLatin1Char('p'))},
                      {"enabled", true},
                      {"parameters", QJsonObject{{"operator", "GT"}, {"threshold", 90}, {"unit", "PERCENT"}}}};
    for (int i = 0; i < levels; ++i)
        inner = QJsonObject{{"conditionUid", "2633d2a1-49c5-4a82-bfce-30d626bf9bb3"},
                            {"conditionName", QStringLiteral("level %1").arg(i)},
                            {"enabled", true},
                            {"parameters", QJsonObject{{"match", "ANY"},
                                                       {"conditions", QJsonArray{QJsonObject{{"sub", inner}}}}}}};
    return inner;
}

TEST_F(AlertingIntegration, APolicyOfDeeplyNestedEntriesIsRefusedAtASmallCost)
{
    const QString updateTime = QString::number(QDateTime::currentSecsSinceEpoch() - 3600);
    const auto setPolicy = [&](const QJsonObject& config) {
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", kConfig}, {"body", QJsonObject{{"updateTime", updateTime}, {"config", config}}}});
    };
    setPolicy(QJsonObject{{"k1", QJsonObject{{"conditionUid", "t"}, {"conditionName", "n"}, {"enabled", false}}}});
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, startId_).empty(); }, 60000)) << console();
    const qint64 pid = agent_.processId();
    const long rssBefore = statusKb(pid, "VmRSS");
    const long peakBefore = statusKb(pid, "VmHWM");
    const std::uintmax_t logBefore = logBytes(root_);
    ASSERT_GT(rssBefore, 0);

    // 100 entries of 20 levels over 36 kB each: a 3.6 MB policy, within the
    // policy's bound (4 MiB).
    QJsonObject config;
    for (int i = 0; i < 100; ++i)
        config.insert(QStringLiteral("deep%1").arg(i), deepCompound(20, 33000));
    ASSERT_GT(QJsonDocument(config).toJson(QJsonDocument::Compact).size(), 3 * 1000 * 1000);
    ASSERT_LT(QJsonDocument(config).toJson(QJsonDocument::Compact).size(), 4 * 1024 * 1024);
    setPolicy(config);
    const int since = server_.lastRequestId();
    ASSERT_EQ(fetch("CONDITIONS_CONFIG").value("result").toObject().value("args").toArray(), QJsonArray{"OK"});
    // The jobs are asked for once the configuration was applied.
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, since).empty(); }, 60000)) << console();
    ASSERT_TRUE(waitFor([&] { return console(SIZE_MAX).find("Condition deep99 is not evaluated") != std::string::npos; },
                        10000))
        << console();

    const long rssGrowthMb = (statusKb(pid, "VmRSS") - rssBefore) / 1024;
    const long peakGrowthMb = (statusKb(pid, "VmHWM") - peakBefore) / 1024;
    const std::uintmax_t logGrowth = logBytes(root_) - logBefore;
    std::cout << "100 refused entries: RSS +" << rssGrowthMb << " MB (peak +" << peakGrowthMb << " MB), log +"
              << logGrowth << " bytes" << std::endl;
    EXPECT_LT(rssGrowthMb, 200);
    EXPECT_LT(logGrowth, std::uintmax_t(5) * 1024 * 1024);
    EXPECT_EQ(agent_.state(), QProcess::Running);
}

// Bytes of the regular files under a folder of the data directory, and the largest.
struct FolderBytes {
    std::uintmax_t total = 0;
    std::uintmax_t largest = 0;
};
FolderBytes folderBytes(const std::string& folder)
{
    FolderBytes bytes;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
        const std::uintmax_t size = Corvanta::Test::sizeOfListed(e);
        bytes.total += size;
        bytes.largest = std::max(bytes.largest, size);
    }
    return bytes;
}

TEST_F(AlertingIntegration, APolicyAndAJobListNestedDeepLeaveSmallCopies)
{
    const QString updateTime = QString::number(QDateTime::currentSecsSinceEpoch() - 3600);
    const QByteArray deep = QByteArray(800, '[') + QByteArray(800, ']');
    // About 360 kB each: entries and server jobs that hold arrays nested 800 deep.
    QByteArray policy = R"({"updateTime":")" + updateTime.toUtf8() + R"(","config":{)";
    QByteArray jobs = R"({"resultCode":"SUCCESS","updateTime":")" + updateTime.toUtf8() + R"(","jobs":[)";
    for (int i = 0; i < 220; ++i) {
        const QByteArray n = QByteArray::number(i);
        policy += (i ? "," : "") + QByteArray("\"deep") + n +
                  R"(":{"conditionUid":"t","conditionName":"n","enabled":false,"parameters":)" + deep + "}";
        jobs += (i ? "," : "") + QByteArray(R"({"jobUid":"job)") + n +
                R"(","jobType":"CONDITION","jobStatus":"TRIGGERED","sourceUid":"t","sourceConfigUid":"deep)" + n +
                R"(","createTime":1700000000,"data":)" + deep + "}";
    }
    policy += "}}";
    jobs += "]}";
    ASSERT_GT(policy.size(), 350 * 1000);
    ASSERT_GT(jobs.size(), 350 * 1000);
    startWithOneDisabledCondition(updateTime);
    if (HasFatalFailure())
        return;
    const qint64 pid = agent_.processId();
    const long rssBefore = statusKb(pid, "VmRSS");
    const long peakBefore = statusKb(pid, "VmHWM");
    ASSERT_GT(rssBefore, 0);

    server_.control("POST", "/control/document", QJsonObject{{"path", kConfig}, {"body_text", QString::fromUtf8(policy)}});
    server_.control("POST", "/control/document", QJsonObject{{"path", kJobs}, {"body_text", QString::fromUtf8(jobs)}});
    const auto jobListCopies = [&] {
        std::error_code ec;
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dataFile("jsoninput"), ec))
            n += e.path().filename().string().rfind("ws.agent.job.condition_", 0) == 0 ? 1 : 0;
        return n;
    };
    const int copiesBefore = jobListCopies();
    const int since = server_.lastRequestId();
    ASSERT_EQ(fetch("CONDITIONS_CONFIG").value("result").toObject().value("args").toArray(), QJsonArray{"OK"});
    // The configuration is applied and copied, then the job list is asked
    // for, and its copy written (after the policy's).
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, since).empty(); }, 60000)) << console();
    const auto copied = [&](const std::string& folder, const char* mark) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dataFile(folder), ec))
            if (Corvanta::Test::sizeOfListed(e) < 10 * 1000 * 1000 &&
                Corvanta::Test::readFile(e.path().string()).find(mark) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor([&] { return copied("jsoninput", "job219") || jobListCopies() > copiesBefore; }, 60000))
        << console();
    EXPECT_TRUE(copied("policy", "deep219"));
    EXPECT_TRUE(copied("jsoninput", "job219"));
    // The agent still answers.
    const QJsonObject ping = Corvanta::Test::callAgent(server_, nodeId().toInt(), ".ping", "backend", 10);
    EXPECT_TRUE(ping.value("error").isNull()) << QJsonDocument(ping).toJson().toStdString();

    const long rssGrowthMb = (statusKb(pid, "VmRSS") - rssBefore) / 1024;
    const long peakGrowthMb = (statusKb(pid, "VmHWM") - peakBefore) / 1024;
    std::cout << "policy and job list nested 800 deep: RSS +" << rssGrowthMb << " MB (peak +" << peakGrowthMb
              << " MB)" << std::endl;
    EXPECT_LT(peakGrowthMb * 1024, Corvanta::Test::residentGrowthBoundKib(200 * 1024));
    for (const char* folder : {"policy", "jsoninput", "jsonoutput"}) {
        const FolderBytes bytes = folderBytes(dataFile(folder));
        std::cout << folder << ": " << bytes.total << " bytes, largest file " << bytes.largest << std::endl;
        EXPECT_LT(bytes.largest, std::uintmax_t(10) * 1000 * 1000) << folder;
    }
    EXPECT_EQ(agent_.state(), QProcess::Running);
}

// A policy just under its bound (4 MiB), of a shape that costs much per
// byte to hold parsed: the agent's peak memory rises by a small multiple of
// its size while it takes the policy, stores it, copies it to disk and
// evaluates with it for several heartbeats. Each shape is served once the
// agent evaluates a small policy; `applied` is a log text that shows it was
// taken. The policy's other members are kept (the next request names its
// "updateTime"), and the agent keeps answering.
class AlertingPolicyMemory : public AlertingIntegration {
protected:
    void SetUp() override
    {
        AlertingIntegration::SetUp();
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
        });
        updateTime_ = QString::number(QDateTime::currentSecsSinceEpoch() - 3600);
        // The job list asked for once the policy is taken is an empty one,
        // whatever an earlier case of the shared server left there: its cost
        // is not the policy's.
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", kJobs},
                                    {"content_type", "application/json"},
                                    {"body_text", R"({"resultCode":"SUCCESS","jobs":[]})"}});
    }

    int evaluations() const
    {
        const std::string log = console(SIZE_MAX);
        int n = 0;
        for (auto at = log.find("stats: m_activeServerJobs"); at != std::string::npos;
             at = log.find("stats: m_activeServerJobs", at + 1))
            ++n;
        return n;
    }

    bool loggedAfter(const std::string& mark, const std::string& text) const
    {
        const std::string log = console(SIZE_MAX);
        const auto at = log.find(mark);
        return at != std::string::npos && log.find(text, at) != std::string::npos;
    }

    // Serves `serve`'s policy (it returns its size) and returns the peak's rise in KiB.
    long peakRiseKib(const std::function<qint64()>& serve, qint64& size, const std::string& applied)
    {
        startWithOneDisabledCondition(updateTime_);
        if (HasFatalFailure())
            return -1;
        const qint64 pid = agent_.processId();
        size = serve();
        EXPECT_TRUE(waitFor([&] { return evaluations() > 0; }, 30000)) << "no evaluation was logged\n" << console();
        {
            std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
            refs << "5";
        }
        const long peakBefore = statusKb(pid, "VmHWM");
        EXPECT_GT(peakBefore, 0);

        const int since = server_.lastRequestId();
        EXPECT_EQ(fetch("CONDITIONS_CONFIG").value("result").toObject().value("args").toArray(), QJsonArray{"OK"});
        EXPECT_TRUE(waitFor([&] { return !gets(kJobs, since).empty(); }, 60000)) << console();
        EXPECT_TRUE(waitFor([&] { return console(SIZE_MAX).find(applied) != std::string::npos; }, 30000))
            << applied << "\n" << console();
        const int evaluated = evaluations();
        EXPECT_TRUE(waitFor([&] { return evaluations() >= evaluated + 3; }, 30000)) << console();
        const QJsonObject ping = Corvanta::Test::callAgent(server_, nodeId().toInt(), ".ping", "backend", 10);
        EXPECT_TRUE(ping.value("error").isNull()) << QJsonDocument(ping).toJson().toStdString();

        const long rise = statusKb(pid, "VmHWM") - peakBefore;
        std::cout << ::testing::UnitTest::GetInstance()->current_test_info()->name() << ": policy of " << size
                  << " bytes: peak +" << rise << " KiB (" << rise * 1024.0 / size << " times its size)" << std::endl;
        EXPECT_TRUE(console(SIZE_MAX).find("can't configure script result conditions") == std::string::npos);

        // The members beside "config" are kept: the next request names the time.
        const int again = server_.lastRequestId();
        EXPECT_EQ(fetch("CONDITIONS_CONFIG").value("result").toObject().value("args").toArray(), QJsonArray{"OK"});
        EXPECT_TRUE(waitFor([&] { return !pathsOf(kConfig, again).empty(); }, 30000)) << console();
        if (!pathsOf(kConfig, again).empty())
            EXPECT_TRUE(pathsOf(kConfig, again).front().endsWith("/" + updateTime_))
                << pathsOf(kConfig, again).front().toStdString();
        EXPECT_EQ(agent_.state(), QProcess::Running);
        return rise;
    }

    // A policy of `count` small values in one "config" entry: `entryHead`
    // opens that entry, `entryTail` closes it and may add others. Just under
    // the bound, or (`exactly`) of the bound's size.
    qint64 serveSmallValues(const QString& entryHead, const QString& entryTail, bool exactly = false)
    {
        QString head = R"({"resultCode":"SUCCESS","updateTime":")" + updateTime_ + R"(","config":{)" + entryHead;
        const QString tail = entryTail + "}}";
        // Elements of one digit fill an odd room exactly; an even one starts
        // with a wider element.
        if (exactly && (kBound - head.size() - tail.size()) % 2 == 0)
            head += "10,";
        const qint64 count = exactly ? (kBound - head.size() - tail.size() + 1) / 2
                                     : (kBound - 64 - head.size() - tail.size()) / 2;
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", kConfig},
                                    {"content_type", "application/json"},
                                    {"body_fill", QJsonObject{{"head", head}, {"item", "0"}, {"separator", ","},
                                                              {"count", count}, {"tail", tail}}}});
        return head.size() + tail.size() + 2 * count - 1;
    }

    static constexpr qint64 kBound = 4 * 1024 * 1024;
    QString updateTime_;
};

// Small values in a list entry (no condition): about two times its size
// (the answer as it arrives and the allocator's own share; four and a half
// when the job list fetched next was an earlier case's), 28 times before (the
// document was parsed whole twice, by Qt and by the policy reader, and
// copied between them). The entry is refused as before.
TEST_F(AlertingPolicyMemory, APolicyOfSmallValuesAtItsBoundCostsASmallMultipleOfItsSize)
{
    qint64 size = 0;
    const long rise = peakRiseKib([&] { return serveSmallValues(R"("conditions":[)", "]"); }, size,
                                  "Condition conditions is not evaluated");
    ASSERT_GT(size, 0);
    EXPECT_LE(rise, Corvanta::Test::residentGrowthBoundKib(6 * size / 1024));
}

// The same shape of exactly the bound's size (the memory bench's policy):
// taken, and as cheap.
TEST_F(AlertingPolicyMemory, APolicyOfSmallValuesOfExactlyItsBoundCostsASmallMultipleOfItsSize)
{
    qint64 size = 0;
    const long rise = peakRiseKib([&] { return serveSmallValues(R"("conditions":[)", "]", true); }, size,
                                  "Condition conditions is not evaluated");
    ASSERT_EQ(size, kBound);
    EXPECT_LE(rise, Corvanta::Test::residentGrowthBoundKib(3 * size / 1024));
}

// One condition of 4 MiB of small values (17 times its size before: held
// parsed by Qt and built again) is left out past the values one condition
// may hold; the condition beside it is kept and evaluated.
TEST_F(AlertingPolicyMemory, OneConditionOfSmallValuesAtThePolicysBoundIsLeftOutAtASmallCost)
{
    qint64 size = 0;
    const long rise = peakRiseKib(
        [&] {
            return serveSmallValues(R"("big":{"conditionUid":"t","conditionName":"n","enabled":false,"v":[)",
                                    R"(]},"small":{"conditionUid":"t","conditionName":"n","enabled":false})");
        },
        size, "Condition big and 0 more left out of the policy: a condition holds at most 65536 values");
    ASSERT_GT(size, 0);
    EXPECT_LE(rise, Corvanta::Test::residentGrowthBoundKib(6 * size / 1024));
    EXPECT_TRUE(loggedAfter("left out of the policy", "m_conditions 1,")) << "the small condition is held";
}

// About 65,000 minimal conditions (28 times its size before: each condition read
// costs about 1.4 kB, and each was logged as of no known type): the first
// 4096 are kept and evaluated, the rest left out with one line.
TEST_F(AlertingPolicyMemory, APolicyOfMinimalConditionsAtItsBoundIsHeldUpToTheirNumbersBound)
{
    QByteArray text = R"({"resultCode":"SUCCESS","updateTime":")" + updateTime_.toUtf8() + R"(","config":{)";
    int count = 0;
    const QByteArray entry = R"(":{"conditionUid":"t","conditionName":"n","enabled":false})";
    for (; text.size() + 64 + entry.size() < kBound; ++count)
        text += (count ? ",\"" : "\"") + QByteArray::number(count) + entry;
    text += "}}";
    ASSERT_GT(count, 60000);
    qint64 size = 0;
    const long rise = peakRiseKib(
        [&] {
            server_.control("POST", "/control/document",
                            QJsonObject{{"path", kConfig}, {"content_type", "application/json"},
                                        {"body_text", QString::fromUtf8(text)}});
            return qint64(text.size());
        },
        size, " more left out of the policy: a policy holds at most 4096 conditions");
    EXPECT_LE(rise, Corvanta::Test::residentGrowthBoundKib(6 * text.size() / 1024));
    EXPECT_TRUE(loggedAfter("left out of the policy", "m_conditions 4096,")) << "the first 4096 are held";
}

// A condition-job list exactly at its bound (32 MiB) of small values, none
// a job: the agent's peak rises by a small multiple of its size while the
// worker takes it, copies it and evaluates after it (9 to 12 times before:
// the list was parsed whole by Qt and every element's uid, empty, was
// listed as heard). The copy holds the whole list, compact.
TEST_F(AlertingPolicyMemory, AConditionJobListOfSmallValuesAtItsBoundCostsASmallMultipleOfItsSize)
{
    startWithOneDisabledCondition(updateTime_);
    if (HasFatalFailure())
        return;
    const qint64 pid = agent_.processId();
    ASSERT_TRUE(waitFor([&] { return evaluations() > 0; }, 30000)) << "no evaluation was logged\n" << console();
    const auto newestCopy = [&] {
        std::error_code ec;
        std::filesystem::path newest;
        std::filesystem::file_time_type at{};
        for (const auto& e : std::filesystem::directory_iterator(dataFile("jsoninput"), ec)) {
            if (e.path().filename().string().rfind("ws.agent.job.condition_", 0) != 0)
                continue;
            const auto written = std::filesystem::last_write_time(e.path(), ec);
            if (newest.empty() || written > at) {
                newest = e.path();
                at = written;
            }
        }
        return newest;
    };
    const std::filesystem::path copyBefore = newestCopy();

    const qint64 bound = 32 * 1024 * 1024;
    const QString tail = "]}";
    QString head = R"({"resultCode":"SUCCESS","jobs":[)";
    // Elements of one digit fill an odd room exactly; an even one starts
    // with a wider element.
    if ((bound - head.size() - tail.size()) % 2 == 0)
        head += "10,";
    const qint64 count = (bound - head.size() - tail.size() + 1) / 2;
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kJobs},
                                {"content_type", "application/json"},
                                {"body_fill", QJsonObject{{"head", head}, {"item", "0"}, {"separator", ","},
                                                          {"count", count}, {"tail", tail}}}});
    const qint64 size = head.size() + 2 * count - 1 + tail.size();
    ASSERT_EQ(size, bound);
    {
        std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
        refs << "5";
    }
    const long peakBefore = statusKb(pid, "VmHWM");
    ASSERT_GT(peakBefore, 0);

    const int since = server_.lastRequestId();
    ASSERT_EQ(fetch("CONDITION_JOB").value("result").toObject().value("args").toArray(), QJsonArray{"OK"});
    ASSERT_TRUE(waitFor([&] { return !gets(kJobs, since).empty(); }, 60000)) << console();
    // Taken once its copy is written; the evaluations that follow come
    // after the worker went through the list.
    ASSERT_TRUE(waitFor([&] {
        const auto copy = newestCopy();
        std::error_code ec;
        return !copy.empty() && copy != copyBefore && std::filesystem::file_size(copy, ec) == std::uintmax_t(size);
    }, 120000)) << console();
    const int evaluated = evaluations();
    EXPECT_TRUE(waitFor([&] { return evaluations() >= evaluated + 3; }, 60000)) << console();
    const QJsonObject ping = Corvanta::Test::callAgent(server_, nodeId().toInt(), ".ping", "backend", 10);
    EXPECT_TRUE(ping.value("error").isNull()) << QJsonDocument(ping).toJson().toStdString();

    const long rise = statusKb(pid, "VmHWM") - peakBefore;
    std::cout << "condition-job list of " << size << " bytes: peak +" << rise << " KiB (" << rise * 1024.0 / size
              << " times its size)" << std::endl;
    EXPECT_LE(rise, Corvanta::Test::residentGrowthBoundKib(3 * size / 1024));
    const std::string copy = Corvanta::Test::readFile(newestCopy().string());
    const std::string copyTail = R"(0,0],"resultCode":"SUCCESS"})";
    const std::string copyHead = std::string(R"({"jobs":[)") + (head.endsWith("10,") ? "10," : "") + "0,0,";
    EXPECT_EQ(copy.rfind(copyHead, 0), 0u) << copy.substr(0, 40);
    ASSERT_GE(copy.size(), copyTail.size());
    EXPECT_EQ(copy.substr(copy.size() - copyTail.size()), copyTail) << copy.substr(copy.size() - 40);
    EXPECT_EQ(agent_.state(), QProcess::Running);
}

// A policy past its bound after a small one: the answer is refused, and
// asking again brings the same: the worker goes on with the small policy
// (its flapping condition goes on raising and resetting alerts), says so
// once, and asks again only at the next push, never at each tick.
TEST_F(AlertingIntegration, APolicyPastItsBoundLeavesTheHeldOneInForceAndIsAskedOncePerPush)
{
    Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
        s.set(SettingsType::Agent, "WorkerHeartbeatMs", 500);
        s.set(SettingsType::Agent, "ConditionJobRetryPauseMs", 2000);
    });
    // Met while any memory is used and reset at once: every evaluation
    // raises and resets an alert.
    const qint64 updateTime = QDateTime::currentSecsSinceEpoch() - 3600;
    const QJsonObject memory{{"conditionUid", "223bbcc1-83d4-48a0-8ae5-546573b61fea"},
                             {"conditionName", "Memory"},
                             {"enabled", true},
                             {"resetThreshold", 0},
                             {"parameters", QJsonObject{{"operator", "GT"}, {"unit", "PERCENT"}, {"threshold", 0}}}};
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kConfig},
                                {"body", QJsonObject{{"updateTime", QString::number(updateTime)},
                                                     {"config", QJsonObject{{"mem", memory}}}}}});
    Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
    QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
    env.remove("SCREENDUPLICATE");
    env.remove("IGNORE_ALERT_DURATION");
    env.remove("IGNORE_ALERT_RESET_THRESHOLD");
    ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    ASSERT_TRUE(waitFor([&] { return !nodeId().isEmpty(); }, 30000)) << "no registration\n" << console();

    const QString submit = "/ws/agent/submit/job";
    // Reports the server took since `since`, TRIGGERED and RESET of "mem".
    const auto taken = [&](int since, const char* status) {
        int n = 0;
        for (const QJsonValue& r : server_.requests(submit, since)) {
            const QJsonObject request = r.toObject();
            const QString body = request.value("body").toString();
            if (request.value("method").toString() == "POST" && request.value("status").toInt() == 200 &&
                body.contains("\"mem\"") && body.contains(QStringLiteral("\"%1\"").arg(status)))
                ++n;
        }
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return taken(startId_, "TRIGGERED") > 0 && taken(startId_, "RESET") > 0; }, 90000))
        << console();

    // The server now answers with a policy past the 4 MiB bound.
    const QString head = R"({"resultCode":"SUCCESS","updateTime":")" + QString::number(updateTime + 1) +
                         R"(","config":{"big":{"conditionUid":"t","conditionName":"n","enabled":false,"v":[)";
    const QString tail = "]}}}";
    server_.control("POST", "/control/document",
                    QJsonObject{{"path", kConfig},
                                {"content_type", "application/json"},
                                {"body_fill", QJsonObject{{"head", head}, {"item", "0"}, {"separator", ","},
                                                          {"count", 2 * 1024 * 1024 + 16}, {"tail", tail}}}});
    const std::string warning = "The policy answer is larger than the 4194304 bytes it may take";
    for (int push = 1; push <= 2; ++push) {
        SCOPED_TRACE(push);
        const int since = server_.lastRequestId();
        EXPECT_EQ(fetch("CONDITIONS_CONFIG").value("result").toObject().value("args").toArray(), QJsonArray{"OK"});
        ASSERT_TRUE(waitFor([&] { return !gets(kConfig, since).empty(); }, 30000)) << console();
        EXPECT_TRUE(waitFor([&] { return console(SIZE_MAX).find(warning) != std::string::npos; }, 30000))
            << console();
        // The held policy evaluates on: alerts raise and reset, several ticks
        // over, and the configuration was asked for once, by the push.
        const int refused = server_.lastRequestId();
        EXPECT_TRUE(waitFor([&] { return taken(refused, "TRIGGERED") >= 3 && taken(refused, "RESET") >= 3; }, 60000))
            << console();
        EXPECT_EQ(gets(kConfig, since).size(), 1u);
    }
    // Said once for the run of refusals.
    const std::string log = console(SIZE_MAX);
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log.substr(0, 4000);
    EXPECT_EQ(agent_.state(), QProcess::Running);
}

// The server lists `listed` condition jobs of conditions the policy no longer
// has: the agent answers with a RESET of each. The answer meets an outage,
// and the server's next list (a push) brings the same jobs again, whose
// answer waits behind the first. Once the outage ends the reports reach the
// server within 120 s, and a SIGTERM then ends the agent within 15 s.
class AlertingOutage : public AlertingIntegration {
protected:
    void run(int listed)
    {
        // Every worker ticks each second; a refused batch goes again after 2 s.
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [](Settings& s) {
            s.set(SettingsType::Agent, "WorkerHeartbeatMs", 1000);
            s.set(SettingsType::Agent, "ConditionJobRetryPauseMs", 2000);
        });
        const QString submit = "/ws/agent/submit/job";
        server_.control("POST", "/control/script",
                        QJsonObject{{"path", submit}, {"method", "POST"}, {"status", 503},
                                    {"body_text", "outage"}, {"times", -1}});
        QJsonArray jobs;
        const qint64 created = QDateTime::currentSecsSinceEpoch() - 3600;
        for (int i = 0; i < listed; ++i)
            jobs.append(QJsonObject{{"jobUid", QStringLiteral("listed-%1").arg(i)},
                                    {"jobType", "CONDITION"},
                                    {"jobStatus", "TRIGGERED"},
                                    {"sourceConfigUid", QStringLiteral("gone-%1").arg(i % 100)},
                                    {"sourceUid", "61147e9c-c5bd-4f3a-ac98-b5ecfc9ab579"},
                                    {"createTime", created}});
        server_.control("POST", "/control/document",
                        QJsonObject{{"path", kJobs},
                                    {"body", QJsonObject{{"resultCode", "SUCCESS"},
                                                         {"updateTime", QString::number(created)},
                                                         {"jobs", jobs}}}});
        startWithOneDisabledCondition(QString::number(created));
        if (HasFatalFailure())
            return;
        // The answer meets the outage.
        ASSERT_TRUE(waitFor([&] { return !posts(submit, startId_).empty(); }, 60000)) << console();
        // The next list brings the same jobs; its answer waits behind.
        int since = server_.lastRequestId();
        fetch("CONDITION_JOB");
        ASSERT_TRUE(waitFor([&] { return !gets(kJobs, since).empty(); }, 30000)) << console();
        // A few refusals later the outage ends.
        since = server_.lastRequestId();
        ASSERT_TRUE(waitFor([&] { return posts(submit, since).size() >= 2; }, 60000)) << console();
        server_.control("DELETE", "/control/script");
        QElapsedTimer clock;
        clock.start();
        const int ended = server_.lastRequestId();
        const bool flowed = waitFor(
            [&] {
                for (const QJsonObject& r : posts(submit, ended))
                    if (r.value("status").toInt() == 200)
                        return true;
                return false;
            },
            120000, 200);
        std::cout << listed << " listed alerts: reports " << (flowed ? "flowed " : "did not flow within ")
                  << clock.elapsed() << " ms after the outage" << std::endl;
        EXPECT_TRUE(flowed) << console();
        // The worker goes on: the answer waiting behind follows.
        EXPECT_TRUE(waitFor(
            [&] {
                int taken = 0;
                for (const QJsonObject& r : posts(submit, ended))
                    taken += r.value("status").toInt() == 200 ? 1 : 0;
                return taken >= 2;
            },
            60000, 200))
            << console();
        clock.restart();
        ::kill(static_cast<pid_t>(agent_.processId()), SIGTERM);
        const bool ended15 = agent_.waitForFinished(static_cast<int>(Corvanta::Test::timeBoundMs(15000)));
        std::cout << "SIGTERM: " << (ended15 ? "ended in " : "still running after ") << clock.elapsed() << " ms"
                  << std::endl;
        EXPECT_TRUE(ended15) << console();
    }

    std::vector<QJsonObject> posts(const QString& path, int since)
    {
        std::vector<QJsonObject> out;
        for (const QJsonValue& v : server_.requests(path, since))
            if (v.toObject().value("method").toString() == "POST")
                out.push_back(v.toObject());
        return out;
    }
};

TEST_F(AlertingOutage, TenThousandAndOneListedAlertsThroughAnOutage) { run(10001); }
TEST_F(AlertingOutage, TwentyThousandListedAlertsThroughAnOutage) { run(20000); }

} // namespace
