// The real agent's start-up trim of its log folder: files a local user names
// like the agent's logs in the shared tray log folder, and agent logs dated
// ahead by a clock that ran ahead, never cost the agent its own logs or the
// file it has just opened.

#include "agent_under_test.h"
#include "devserver.h"

#include "support/immutable_flag.h"
#include "support/qt_app.h"
#include "support/sanitizer_cost.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

constexpr time_t kYear2030 = 1893456000;

class LogTrimIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        Corvanta::Test::writeAgentSettings(root_, server_, QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    void TearDown() override { Corvanta::Test::killAgent(agent_); }

    // Starts the agent and waits until its start-up trim is behind it (the
    // agent names its process after the trim). `more` goes into its
    // environment.
    void startAgent(const QProcessEnvironment& more = {})
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        env.insert(more);
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env, true));
        ASSERT_TRUE(waitFor([&] { return Corvanta::Test::readFile(root_.file("agent-console.log")).find(pidLine()) !=
                                         std::string::npos; },
                            60000))
            << Corvanta::Test::readFile(root_.file("agent-console.log"));
    }

    std::string pidLine() const { return "Application PID " + std::to_string(agent_.processId()); }

    // A file below the log folder, owned by `owner`, dated `when`.
    std::string plant(const std::string& rel, uid_t owner, time_t when)
    {
        const std::string path = root_.write("opt/CorvantaAgent/programdata/logs/" + rel, "line\n");
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
        return path;
    }

    // The agent's own log files directly in the log folder.
    std::vector<std::string> agentLogs() const
    {
        std::vector<std::string> found;
        std::error_code ec; // none before the first start
        for (const auto& e : std::filesystem::directory_iterator(logsDir(), ec)) {
            struct stat st;
            if (e.path().filename().string().rfind("CorvantaAgent_", 0) == 0 && ::lstat(e.path().c_str(), &st) == 0 &&
                S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
                found.push_back(e.path().string());
        }
        return found;
    }

    // The agent's own log file on disk that holds what this run logged after
    // its start-up trim; empty when none does.
    std::string logOfThisRun() const
    {
        for (const std::string& path : agentLogs())
            if (Corvanta::Test::readFile(path).find(pidLine()) != std::string::npos)
                return path;
        return {};
    }

    std::string logsDir() const { return root_.file("opt/CorvantaAgent/programdata/logs"); }

    // ---- the agent's clock and zone, in its own environment only
    // The agent's wall clock `offset` ahead of the real one (libfaketime);
    // empty when the library is not installed.
    static QProcessEnvironment clockAhead(const QString& offset)
    {
        QProcessEnvironment env;
        if (Corvanta::Test::moveWallClockOnly(env))
            env.insert("FAKETIME", offset);
        return env;
    }
    // The right clock, in a zone whose midnight comes `seconds` from now:
    // the logger rotates its file at local midnight, so a run of a few
    // seconds passes one rotation.
    static QProcessEnvironment midnightIn(int seconds)
    {
        const long long utc = static_cast<long long>(::time(nullptr)) % 86400;
        const long long west = ((utc - (86400 - seconds)) % 86400 + 86400) % 86400; // local = UTC - west
        QProcessEnvironment env;
        env.insert("TZ", QString::asprintf("CVT+%02lld:%02lld:%02lld", west / 3600, west / 60 % 60, west % 60));
        return env;
    }
    // Runs the agent across one local midnight: started a few seconds before
    // it (as many more as the sanitized agent's slower start needs, so that
    // its first file is still of the last day), stopped once the file of the
    // new day is there (the collector has run by then: it runs before the
    // next file is opened).
    void runPastOneRotation()
    {
        const time_t started = ::time(nullptr);
        startAgent(midnightIn(static_cast<int>(Corvanta::Test::timeBound(std::chrono::seconds(8)).count())));
        // A file of this run from before midnight, and one from after it.
        static const std::regex lastDay(R"(CorvantaAgent_\d{8}T23\.59\.\d{2}\.\d+\.log)");
        static const std::regex newDay(R"(CorvantaAgent_\d{8}T00\.\d{2}\.\d{2}\.\d+\.log)");
        const auto ofThisRun = [&](const std::regex& name) {
            for (const std::string& path : agentLogs()) {
                struct stat st;
                if (std::regex_match(std::filesystem::path(path).filename().string(), name) &&
                    ::stat(path.c_str(), &st) == 0 && st.st_mtime > started)
                    return true;
            }
            return false;
        };
        // The file rotates on the first record after midnight: a peer that
        // comes and goes on the tray socket makes the agent write one.
        auto poked = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitFor(
            [&] {
                if (ofThisRun(lastDay) && ofThisRun(newDay))
                    return true;
                if (std::chrono::steady_clock::now() - poked > std::chrono::seconds(1)) {
                    poked = std::chrono::steady_clock::now();
                    QLocalSocket peer;
                    peer.connectToServer(QString::fromStdString(root_.file("tmp/vrsvc0")));
                    peer.waitForConnected(500);
                    peer.abort();
                }
                return false;
            },
            Corvanta::Test::timeBoundMs(40000)))
            << "the agent's log did not rotate at midnight";
        Corvanta::Test::killAgent(agent_);
        agent_.waitForFinished(10000);
    }
    // An agent log of an earlier run, dated `when`, `bytes` long (sparse).
    std::string earlierLog(const std::string& name, uid_t owner, time_t when, off_t bytes = 5)
    {
        const std::string path = plant(name, owner, when);
        EXPECT_EQ(::truncate(path.c_str(), bytes), 0) << path;
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
        return path;
    }

    DevServer& server_ = DevServer::instance();
    Corvanta::Test::ScopedCoreApplication app_;
    TempDir root_;
    QProcess agent_;
};

// uid 65534 names 30 files like agent logs and 30 like updater logs in the
// tray log folder; neither dated 2030 nor dated just before the start do
// they push out the agent's or the updater's logs, and the agent keeps
// logging into a file on disk.
TEST_F(LogTrimIntegration, LogNamedFilesOfAUserInTheTrayLogFolderRemoveNoneOfTheAgentsLogs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    struct Row {
        const char* name;
        time_t when; // of the user's files, the i-th one second later
    } rows[] = {
        {"dated 2030", kYear2030},
        {"dated a minute before the start", ::time(nullptr) - 60},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const time_t now = ::time(nullptr);
        std::vector<std::string> kept = agentLogs();
        for (int i = 0; i < 10; ++i)
            kept.push_back(plant("CorvantaAgent_20240101T01.02.03." + std::to_string(i) + ".log", 0, now - 20000 + i));
        for (int i = 0; i < 5; ++i)
            kept.push_back(plant("CorvantaPatcher_20240101T01.02.03." + std::to_string(i) + ".log", 0, now - 20000 + i));
        std::vector<std::string> planted;
        for (int i = 0; i < 30; ++i) {
            planted.push_back(plant("vrbar/CorvantaAgent_20300101T01.02.03." + std::to_string(i) + ".log", 65534,
                                    row.when + i));
            planted.push_back(plant("vrbar/CorvantaPatcher_20300101T01.02.03." + std::to_string(i) + ".log", 65534,
                                    row.when + i));
        }

        startAgent();

        for (const std::string& path : kept)
            EXPECT_TRUE(std::filesystem::exists(path)) << path << " was removed";
        EXPECT_TRUE(waitFor([&] { return !logOfThisRun().empty(); }, 5000))
            << "no log file on disk holds what the agent logged after its start";
        // The user's own files are not the agent's to count, nor to remove.
        for (const std::string& path : planted)
            EXPECT_TRUE(std::filesystem::exists(path)) << path << " was removed";

        Corvanta::Test::stopAgent(agent_, 10000);
        for (const std::string& path : planted)
            std::filesystem::remove(path);
    }
}

// 30 agent logs dated 2030, written while the clock ran ahead: the file the
// agent opens at its start is the newest real one and stays, holding the
// run's records; one of the ones dated ahead goes instead.
TEST_F(LogTrimIntegration, AgentLogsDatedAheadNeverPushOutTheOpenLog)
{
    std::vector<std::string> ahead;
    for (int i = 0; i < 30; ++i)
        ahead.push_back(plant("CorvantaAgent_20300101T01.02.03." + std::to_string(i) + ".log", ::geteuid(), kYear2030 + i));

    startAgent();

    ASSERT_TRUE(waitFor([&] { return !logOfThisRun().empty(); }, 5000))
        << "no log file on disk holds what the agent logged after its start";
    const std::string open = logOfThisRun();
    EXPECT_EQ(std::find(ahead.begin(), ahead.end(), open), ahead.end()) << open;
    // Still 30 agent logs: the trim went on with the ones dated ahead.
    EXPECT_EQ(agentLogs().size(), 30u);
    int aheadLeft = 0;
    for (const std::string& path : ahead)
        aheadLeft += std::filesystem::exists(path) ? 1 : 0;
    EXPECT_EQ(aheadLeft, 29);
}

// The agent runs with its clock two years ahead and leaves a log dated
// ahead; with the right clock again it passes two rotations. The rotation
// collector keeps its limits (here the 100 MB of the logs' total size), but
// takes the log dated ahead first: the logs of the earlier correctly dated
// runs stay.
TEST_F(LogTrimIntegration, AfterAClockThatRanAheadTheRotationTakesTheLogsDatedAheadFirst)
{
    const QProcessEnvironment ahead = clockAhead("+730d");
    if (ahead.isEmpty())
        GTEST_SKIP() << "libfaketime is not installed";
    const time_t now = ::time(nullptr);
    std::vector<std::string> earlier;
    for (int i = 0; i < 5; ++i)
        earlier.push_back(earlierLog("CorvantaAgent_20240101T01.02.03." + std::to_string(i) + ".log", 0,
                                     now - (10 - i) * 86400));

    startAgent(ahead);
    Corvanta::Test::stopAgent(agent_, 10000);
    // The stop waited for every worker's thread: the fake clock left the
    // waits on the monotonic clock real.
    EXPECT_EQ(Corvanta::Test::agentLog(root_, std::string::npos).find("Not terminating, still running"),
              std::string::npos);
    std::vector<std::string> datedAhead;
    for (const std::string& path : agentLogs())
        if (std::find(earlier.begin(), earlier.end(), path) == earlier.end())
            datedAhead.push_back(path);
    ASSERT_EQ(datedAhead.size(), 1u) << "the run two years ahead left no log of its own";
    const std::string name = std::filesystem::path(datedAhead[0]).filename().string();
    ASSERT_GT(std::stoi(name.substr(std::string("CorvantaAgent_").size(), 4)), 2024 + 1) << name;
    // What the file system stamps while the machine's clock runs ahead: the
    // file's own date is two years ahead as well. A long run: 100.2 MB.
    const time_t aheadTime = now + 730 * 86400;
    const struct timespec times[2] = {{aheadTime, 0}, {aheadTime, 0}};
    ASSERT_EQ(::truncate(datedAhead[0].c_str(), 100200000), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, datedAhead[0].c_str(), times, 0), 0);

    runPastOneRotation();
    runPastOneRotation();

    for (const std::string& path : earlier)
        EXPECT_TRUE(std::filesystem::exists(path)) << path << ", a log of an earlier run, was removed";
    EXPECT_FALSE(std::filesystem::exists(datedAhead[0])) << "the log dated ahead was kept";
    EXPECT_EQ(Corvanta::Test::agentLog(root_, 1 << 20).find("Attempt to remove"), std::string::npos);
}

// An installer left `logs` writable by everybody and a user put a large
// file named like an agent log into it. The agent makes the folder its own
// again at its start, and the user's file counts for nothing when the log
// rotates: none of root's logs goes.
TEST_F(LogTrimIntegration, ALogFolderWritableByOthersIsTheAgentsAgainAndAUsersFileCountsForNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    const time_t now = ::time(nullptr);
    std::vector<std::string> roots;
    for (int i = 0; i < 5; ++i)
        roots.push_back(earlierLog("CorvantaAgent_20240101T01.02.03." + std::to_string(i) + ".log", 0,
                                   now - (10 - i) * 86400));
    const std::string users = earlierLog("CorvantaAgent_20240101T01.02.03.77.log", 65534, now - 60, 200000000);
    ASSERT_EQ(::chmod(logsDir().c_str(), 0777), 0);

    runPastOneRotation();

    for (const std::string& path : roots)
        EXPECT_TRUE(std::filesystem::exists(path)) << path << " was removed";
    struct stat st {};
    ASSERT_EQ(::lstat(logsDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, 0u);
    // The shared tray folders keep the mode every user needs.
    for (const char* shared : {"/vrbar", "/vrdialog"}) {
        ASSERT_EQ(::lstat((logsDir() + shared).c_str(), &st), 0) << shared;
        EXPECT_EQ(st.st_mode & 07777, 01777u) << shared;
    }
}

// An administrator moved the log folder to another disk: `logs` is root's
// link to a folder of root's holding 35 of the agent's old logs, 4 MB each
// (sparse). The start says it follows the link; through it the start-up
// trim keeps the 30 newest (the open one among them), the rotation's
// collector its 100 MB, and the logger's counter goes on after the highest
// one found.
TEST_F(LogTrimIntegration, RootsLinkAtTheLogFolderIsTrimmedRotatedAndCountedThrough)
{
    const std::string disk = root_.file("disk2/agent-logs");
    std::filesystem::create_directories(disk);
    ASSERT_EQ(::chmod(root_.file("disk2").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(disk.c_str(), 0755), 0);
    std::filesystem::create_directories(std::filesystem::path(logsDir()).parent_path());
    std::filesystem::remove_all(logsDir());
    ASSERT_EQ(::symlink(disk.c_str(), logsDir().c_str()), 0);
    const time_t now = ::time(nullptr);
    for (int i = 0; i < 35; ++i)
        earlierLog("CorvantaAgent_20240101T01.02." + std::string(i < 10 ? "0" : "") + std::to_string(i) + "." +
                       std::to_string(i) + ".log",
                   0, now - (40 - i) * 86400, 4000000);
    const std::regex family(R"(CorvantaAgent_\d{8}T\d{2}\.\d{2}\.\d{2}\.(\d+)\.log)");
    // The family's files by counter, with their lengths.
    const auto logs = [&] {
        std::vector<std::pair<int, off_t>> found;
        for (const auto& e : std::filesystem::directory_iterator(disk)) {
            std::smatch m;
            const std::string name = e.path().filename().string();
            struct stat st {};
            if (std::regex_match(name, m, family) && ::lstat(e.path().c_str(), &st) == 0)
                found.emplace_back(std::stoi(m[1].str()), st.st_size);
        }
        std::sort(found.begin(), found.end());
        return found;
    };

    runPastOneRotation();

    struct stat st {};
    ASSERT_EQ(::lstat(logsDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "root's choice stays";
    const auto found = logs();
    ASSERT_GE(found.size(), 2u);
    EXPECT_LE(found.size(), 30u);
    // The start-up trim took the oldest.
    EXPECT_GE(found.front().first, 6);
    // The collector kept 100 MB of what was there at the rotation (the file
    // opened after it is not among them).
    off_t kept = 0;
    for (std::size_t i = 0; i + 1 < found.size(); ++i)
        kept += found[i].second;
    EXPECT_LE(kept, 100000000);
    // The file of the last day and the one of the new day go on after the
    // highest counter found at the start.
    EXPECT_EQ(found[found.size() - 2].first, 35);
    EXPECT_EQ(found.back().first, 36);
    const std::string console = Corvanta::Test::readFile(root_.file("agent-console.log"));
    EXPECT_NE(console.find("Following " + logsDir() + ": root's link to " + disk), std::string::npos)
        << console.substr(0, 3000);
}

// A log the start-up trim cannot remove is named in the removal's own
// failure line.
TEST_F(LogTrimIntegration, ALogTheTrimCannotRemoveIsNamedInTheRemovalsFailureLine)
{
    const time_t now = ::time(nullptr);
    std::vector<std::string> logs;
    for (int i = 0; i < 32; ++i)
        logs.push_back(earlierLog("CorvantaAgent_20240101T01.02.03." + std::to_string(i) + ".log", ::geteuid(),
                                  now - 90000 + i));
    Corvanta::Test::ImmutableUntilScopeEnd stuck(logs[0]);
    if (!stuck.error().empty())
        GTEST_SKIP() << "the immutable flag cannot be set here: " << stuck.error();

    startAgent();

    EXPECT_TRUE(std::filesystem::exists(logs[0]));
    const std::string text = Corvanta::Test::agentLog(root_, 1 << 20);
    EXPECT_NE(text.find("Attempt to remove " + logs[0] + " but failed (error != 5): Operation not permitted"),
              std::string::npos)
        << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    EXPECT_EQ(text.find("but failed: "), std::string::npos);
}

} // namespace
