// The real agent's start-up trim of its log folder: files a local user names
// like the agent's logs in the shared tray log folder, and agent logs dated
// ahead by a clock that ran ahead, never cost the agent its own logs or the
// file it has just opened.

#include "agent_under_test.h"
#include "devserver.h"

#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <algorithm>
#include <ctime>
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
    // agent names its process after the trim).
    void startAgent()
    {
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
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

} // namespace
