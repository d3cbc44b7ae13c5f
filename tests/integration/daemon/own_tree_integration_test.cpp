// The agent's tree as an earlier run, an administrator or another user left
// it before a start: the real agent program in a temporary root, "another
// user" being uid 65534 (its entries made by chown inside the root).
//
// - With the data folder open to every user, the user's links at `logs`,
//   `storage` and `download`, and links named like the agent's next logs
//   in an open log folder, lead to a file of root's: after the start that
//   file is unchanged and none of the agent's logs, databases or CA bundles
//   lies in a folder the user owns.
// - The user's copy of the crash handler (the right content) left in the
//   open data folder and rewritten after the start: at a SIGSEGV no program
//   of the user runs as root.
// (Root's own link at `logs`: the log trim cases of the IPC program.)

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QUuid>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

struct stat lstatOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

void makeFolder(const std::string& path, mode_t mode, uid_t owner)
{
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

void linkAs(const std::string& target, const std::string& link, uid_t owner)
{
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

// The names the agent's log file takes when it opens within the next three
// minutes (local time, the first counter value).
std::vector<std::string> nextLogNames(int seconds)
{
    std::vector<std::string> names;
    const std::time_t now = std::time(nullptr);
    for (int i = -5; i < seconds; ++i) {
        const std::time_t at = now + i;
        std::tm tm{};
        localtime_r(&at, &tm);
        char name[96];
        std::strftime(name, sizeof name, "CorvantaAgent_%Y%m%dT%H.%M.%S.0.log", &tm);
        names.emplace_back(name);
    }
    return names;
}

// Regular files of root's anywhere below `folder` (which the user owns):
// what the agent would have written there.
std::vector<std::string> rootsFilesBelow(const std::string& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const struct stat st = lstatOf(it->path().string());
        if (S_ISREG(st.st_mode) && st.st_uid == 0)
            found.push_back(it->path().string());
    }
    return found;
}

// Whether every folder from the root's top down to the folder holding the
// real file `path` is root's and writable by nobody else (a sticky one
// aside): no other user can have chosen where it lies.
bool liesInRootsFolders(const std::string& path)
{
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec)
        return false;
    for (fs::path p = real.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        const struct stat st = lstatOf(p.string());
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || ((st.st_mode & 002) != 0 && (st.st_mode & S_ISVTX) == 0))
            return false;
    }
    return true;
}

class OwnTreeIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "another user's entries need root";
        ASSERT_TRUE(server_.running()) << "the development server did not start";
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(root_, server_, clientUid_, [this](Settings& s) { settings(s); });
        Corvanta::Test::writeStandIns(root_, {"systemctl", "service", "crontab"});
        makeFolder(data(), 0755, 0);
    }

    void TearDown() override { Corvanta::Test::killAgent(agent_); }

    virtual void settings(Settings&) {}

    std::string data() const { return root_.file("opt/CorvantaAgent/programdata"); }
    std::string data(const std::string& relative) const { return data() + "/" + relative; }

    void start()
    {
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(agent_, root_, env));
    }

    // The agent's console: its log's copy, wherever the log went.
    std::string console() const { return Corvanta::Test::readFile(root_.file("agent-console.log")); }

    DevServer& server_ = DevServer::instance();
    TempDir root_;
    QString clientUid_;
    QProcess agent_;
};

struct PlantedCase {
    const char* name;
    // What the user leaves before the start; the user's own folders go
    // into `theirs`.
    std::function<void(const std::string& data, const std::string& theirs, const std::string& secret)> plant;
};

TEST_F(OwnTreeIntegration, WhatAUserLeftInAnOpenDataFolderIsNeverUsed)
{
    const PlantedCase cases[] = {
        {"the user's links at logs, storage and download",
         [](const std::string& data, const std::string& theirs, const std::string& secret) {
             for (const char* folder : {"logs", "storage", "download"}) {
                 makeFolder(theirs + "/" + folder, 0755, kOther);
                 linkAs(theirs + "/" + folder, data + "/" + folder, kOther);
             }
             for (const std::string& name : nextLogNames(180))
                 linkAs(secret, theirs + "/logs/" + name, kOther);
         }},
        {"the user's links named like the next logs in an open log folder",
         [](const std::string& data, const std::string&, const std::string& secret) {
             makeFolder(data + "/logs", 0777, 0);
             for (const std::string& name : nextLogNames(60))
                 linkAs(secret, data + "/logs/" + name, kOther);
         }},
    };
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh data folder for each case, open to every user.
        Corvanta::Test::killAgent(agent_);
        fs::remove_all(data());
        makeFolder(data(), 0777, 0);
        const std::string theirs = root_.file(std::string("theirs-") + std::to_string(&c - cases));
        makeFolder(theirs, 0755, kOther);
        const std::string secret = root_.write("secret-" + std::to_string(&c - cases), "root's own\n", 0600);
        c.plant(data(), theirs, secret);

        start();
        // The database and the CA bundle come before the login.
        ASSERT_TRUE(waitFor(
            [&] {
                return ::access(data("storage/agent.sqlite3").c_str(), F_OK) == 0 &&
                       ::access(data("download/corvanta-curl-ca-bundle.crt").c_str(), F_OK) == 0;
            },
            60000))
            << console();
        Corvanta::Test::stopAgent(agent_);

        EXPECT_EQ(Corvanta::Test::readFile(secret), "root's own\n") << "root wrote into the file the user chose";
        EXPECT_EQ(rootsFilesBelow(theirs), std::vector<std::string>{}) << "the agent wrote into the user's folders";
        for (const char* file : {"storage/agent.sqlite3", "download/corvanta-curl-ca-bundle.crt"})
            EXPECT_TRUE(liesInRootsFolders(data(file))) << file;
        int ownLogs = 0;
        for (const auto& e : fs::directory_iterator(data("logs")))
            if (e.path().filename().string().rfind("CorvantaAgent_", 0) == 0 && S_ISREG(lstatOf(e.path().string()).st_mode)) {
                ++ownLogs;
                EXPECT_TRUE(liesInRootsFolders(e.path().string())) << e.path();
            }
        EXPECT_GE(ownLogs, 1) << "no log of the agent's in its log folder";
        // The agent's log is in its own log folder, and the start says what
        // it moved aside.
        const std::string log = Corvanta::Test::agentLog(root_, std::string::npos);
        EXPECT_NE(log.find("Start daemon"), std::string::npos) << console();
        EXPECT_NE(log.find("Moved aside " + data()), std::string::npos) << log.substr(0, 4000);
    }
}

// The crash handler the agent runs as root: the user's copy of it (the very
// program) in the open data folder, rewritten by the user after the start.
class CrashHandlerIntegration : public OwnTreeIntegration {
protected:
    // Crash reporting is on for an internal server.
    void settings(Settings& s) override { s.set(SettingsType::Agent, "InternalTestDomain", "127.0.0.1"); }
};

TEST_F(CrashHandlerIntegration, AtACrashNoProgramOfTheUserRunsAsRoot)
{
    // The user can reach the data folder (as on a real machine).
    for (const std::string& folder : {root_.path(), root_.file("opt"), root_.file("opt/CorvantaAgent")})
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data().c_str(), 0777), 0);
    const std::string handler = data("crashpad_handler");
    fs::copy_file(CORVANTA_CRASH_HANDLER_BINARY, handler);
    ASSERT_EQ(::chmod(handler.c_str(), 0755), 0);
    ASSERT_EQ(::chown(handler.c_str(), kOther, kOther), 0);

    start();
    ASSERT_TRUE(waitFor([&] { return ::access(data("sentry_db/handler-context.json").c_str(), F_OK) == 0; }, 60000))
        << console();
    // The user now writes a program of its own where its copy was (or where
    // it can still write).
    const std::string marker = root_.file("ran-as-root");
    const std::string program = "#!/bin/sh\nid -u > " + marker + "\n";
    QStringList command = Corvanta::Test::asNobody();
    command << "/bin/sh" << "-c"
            << QString::fromStdString("for f in " + data() + "/crashpad_handler*; do printf '%s' '" + program +
                                      "' > \"$f\"; done; true");
    QProcess user;
    user.start(command.takeFirst(), command);
    ASSERT_TRUE(user.waitForFinished(30000));

    ::kill(static_cast<pid_t>(agent_.processId()), SIGSEGV);
    ASSERT_TRUE(agent_.waitForFinished(30000)) << console();
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the user's program ran: " << Corvanta::Test::readFile(marker);
    // The agent's own handler wrote the report.
    bool report = false;
    for (const auto& e : fs::directory_iterator(data("sentry_db")))
        report = report || std::regex_match(e.path().filename().string(), std::regex("crash-.*\\.json"));
    EXPECT_TRUE(report) << console();
    const struct stat st = lstatOf(handler);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
}

} // namespace
