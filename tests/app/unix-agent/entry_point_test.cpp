// The entry point's own decisions: information switches, the root decision,
// what is masked in logged arguments and environment entries, the shared log
// folders (sticky, never through a link), the private fallback of the log
// folder, and the routing
// of Qt's messages into the agent log.

#include "agent_test_env.h"

#include "app/unix-agent/entry_point.h"
#include "app/unix-agent/log_masking.h"

#include "agentlib/logmanager.h"
#include "buildinfo/build_info.h"
#include "logging/program_log.h"
#include "logging/vr_logger.h"
#include "qt-shared/utils.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QtDebug>

#include <iostream>
#include <sstream>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::LogCapture;
using Corvanta::Test::severityOf;
using Corvanta::Test::ScopedEnv;
using Corvanta::Test::TempDir;

namespace {

int modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(InformationSwitches, PrintOneLineEach)
{
    const Corvanta::Common::BuildInfo& build = Corvanta::Common::buildInfo();
    const std::string version = build.appVersion;
    struct Case {
        const char* argument;
        std::string printed;
    } cases[] = {
        {"-bits", "8\n"},
        {"-app-version", version.substr(0, version.find('-')) + "\n"},
        {"-git-version", std::string(build.gitVersion) + "\n"},
        {"-git-branch", std::string(build.gitBranch) + "\n"},
        {"-git-hash", std::string(build.gitHash) + "\n"},
        {"-app-buildts", std::string(build.appBuildTs) + "\n"},
        {"-qt-version", std::string(qVersion()) + "\n"},
    };
    for (const Case& c : cases) {
        char program[] = "corvanta-dadezozo";
        std::string argument = c.argument;
        char* argv[] = {program, argument.data(), nullptr};
        std::ostringstream out;
        EXPECT_TRUE(handleInformationSwitches(2, argv, out)) << c.argument;
        EXPECT_EQ(out.str(), c.printed) << c.argument;
    }

    // Only the first argument counts, exactly.
    for (std::vector<std::string> args : {std::vector<std::string>{"corvanta-dadezozo"},
                                          {"corvanta-dadezozo", "-t", "-bits"},
                                          {"corvanta-dadezozo", "-BITS"},
                                          {"corvanta-dadezozo", " -bits"}}) {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::ostringstream out;
        EXPECT_FALSE(handleInformationSwitches(static_cast<int>(args.size()), argv.data(), out)) << args.back();
        EXPECT_TRUE(out.str().empty());
    }
}

TEST(InformationSwitches, AppVersionIsCutAtTheFirstHyphen)
{
    EXPECT_EQ(appVersionText("11.0.5635-rc1-g1234"), "11.0.5635");
    EXPECT_EQ(appVersionText("11.0.5635"), "11.0.5635");
    EXPECT_EQ(appVersionText("-dirty"), "");
}

TEST(RootDecision, Table)
{
    struct Case {
        const char* user;     // nullptr: unset
        const char* userName; // nullptr: unset
        bool fromInstaller;
        bool root;
    } cases[] = {
        {"root", nullptr, false, true},
        {nullptr, nullptr, false, true},
        {"", "", false, true},
        {"Root", nullptr, false, false},
        {"Root", nullptr, true, true},
        {"alice", nullptr, false, false},
        {nullptr, "root", false, true},
        {nullptr, "bob", false, false},
        {"root", "bob", false, true},
        {"bob", "root", false, false},
    };
    for (const Case& c : cases) {
        ScopedEnv user("USER", c.user);
        ScopedEnv userName("USERNAME", c.userName);
        EXPECT_EQ(isRootProcess(Utils::getCurrentUserName(), c.fromInstaller), c.root)
            << (c.user ? c.user : "(unset)") << " / " << (c.userName ? c.userName : "(unset)") << " installer "
            << c.fromInstaller;
    }
}

TEST(LogMasking, ArgumentsAndEnvironment)
{
    const QStringList args = {"corvanta-dadezozo", "/CREDENTIALS:NTDOMAIN", "/adduser:a",  "/USERNAME:u",
                              "/PASSWORD:Top-Secret", "-set-proxy",         "-PASSWORD", "px-Secret",
                              "-host",                "/password:low-Secret"};
    const QStringList masked = AgentLogMasking::maskArguments(args);
    const QStringList expected = {"corvanta-dadezozo", "/CREDENTIALS:NTDOMAIN", "/adduser:a", "/USERNAME:u",
                                  "/PASSWORD:***",     "-set-proxy",            "-PASSWORD",  "***",
                                  "-host",             "/password:***"};
    EXPECT_EQ(masked, expected);
    EXPECT_EQ(AgentLogMasking::maskedArgument(args, 7), "***");
    EXPECT_EQ(AgentLogMasking::maskedArgument(args, 99), "");

    struct Case {
        const char* entry;
        const char* logged;
    } cases[] = {
        {"HOME=/root", "HOME=/root"},
        {"VEMRA_SECURE_CHAIN_TOKEN=abc", "VEMRA_SECURE_CHAIN_TOKEN=***"},
        {"DB_PASSWORD=abc", "DB_PASSWORD=***"},
        {"api_key=abc", "api_key=***"},
        {"http_proxy=http://bob:pa55@proxy.lan:3128/", "http_proxy=http://bob:***@proxy.lan:3128/"},
        {"https_proxy=http://proxy.lan:3128", "https_proxy=http://proxy.lan:3128"},
        {"EMPTY=", "EMPTY="},
        {"PATH=/usr/bin:/bin", "PATH=/usr/bin:/bin"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AgentLogMasking::maskEnvironmentEntry(c.entry), QString::fromLatin1(c.logged)) << c.entry;
}

TEST(SharedLogFolders, StickyForEverybodyAndNeverThroughALink)
{
    TempDir dir;
    ::umask(022);

    const std::string created = dir.file("vrbar");
    EXPECT_TRUE(prepareSharedLogFolder(created));
    EXPECT_EQ(modeOf(created), 01777);

    const std::string narrow = dir.file("vrdialog");
    ASSERT_EQ(::mkdir(narrow.c_str(), 0755), 0);
    EXPECT_TRUE(prepareSharedLogFolder(narrow));
    EXPECT_EQ(modeOf(narrow), 01777);

    // A link planted in place of the folder: its target stays as it was.
    const std::string target = dir.file("private");
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    const std::string link = dir.file("linked");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(prepareSharedLogFolder(link));
    EXPECT_EQ(modeOf(target), 0700);

    const std::string file = dir.write("plain", "x", 0600);
    EXPECT_FALSE(prepareSharedLogFolder(file));
    EXPECT_EQ(modeOf(file), 0600);
}

// Captures what a statement writes on std::cout and std::cerr.
class ConsoleCapture {
public:
    ConsoleCapture() : out_(std::cout.rdbuf(outText_.rdbuf())), err_(std::cerr.rdbuf(errText_.rdbuf())) {}
    ~ConsoleCapture()
    {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    std::string out() const { return outText_.str(); }
    std::string err() const { return errText_.str(); }

private:
    std::ostringstream outText_, errText_;
    std::streambuf* out_;
    std::streambuf* err_;
};

TEST(SharedLogFolders, InitLoggingPreparesThem)
{
    LogCapture log; // the logger is ready: initLogging keeps it
    AgentTestEnvironment env;
    const std::string logs = env.globals->logsPath;
    ConsoleCapture console;
    EXPECT_TRUE(initLogging(false));
    EXPECT_EQ(modeOf(logs), 0755);
    EXPECT_EQ(modeOf(logs + "/vrbar"), 01777);
    EXPECT_EQ(modeOf(logs + "/vrdialog"), 01777);
    EXPECT_EQ(env.globals->logsPath, logs);
    EXPECT_EQ(console.out() + console.err(), "");
}

TEST(SharedLogFolders, UnusableLogFolderMovesToAPrivateTemporaryFolder)
{
    LogCapture log;
    const std::string fixedName = "/CorvantaAgent-logs-" + std::to_string(::geteuid());
    struct Case {
        const char* label;
        bool plantLink;   // a link of someone else's at the folder's name
        bool tempIsFile;  // the temporary directory is unusable too
    } cases[] = {
        {"fallback", false, false},
        {"name taken by a link", true, false},
        {"no temporary directory", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AgentTestEnvironment env;
        Corvanta::Test::makeDirs(env.globals->dataPath);
        Corvanta::Test::writeFile(env.globals->logsPath, "not a folder");
        const std::string temp = env.dir.file("tmp");
        const std::string elsewhere = env.dir.file("elsewhere");
        if (c.tempIsFile) {
            Corvanta::Test::writeFile(temp, "not a folder");
        } else {
            Corvanta::Test::makeDirs(temp);
            ::chmod(temp.c_str(), 01777);
        }
        if (c.plantLink) {
            Corvanta::Test::makeDirs(elsewhere);
            ::chmod(elsewhere.c_str(), 0755);
            ASSERT_EQ(::symlink(elsewhere.c_str(), (temp + fixedName).c_str()), 0);
        }
        ScopedEnv tmpdir("TMPDIR", temp.c_str());
        const std::string before = env.globals->logsPath;
        ConsoleCapture console;
        const bool ok = initLogging(false);
        const std::string now = env.globals->logsPath;
        if (c.tempIsFile) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(now, before);
            EXPECT_EQ(console.out(), "");
            continue;
        }
        ASSERT_TRUE(ok);
        if (c.plantLink) {
            EXPECT_EQ(now.rfind(temp + fixedName + "-", 0), 0u) << now;
            EXPECT_EQ(modeOf(elsewhere), 0755) << "the link's target is left alone";
        } else {
            EXPECT_EQ(now, temp + fixedName);
        }
        EXPECT_EQ(modeOf(now), 0700);
        struct stat st;
        ASSERT_EQ(::lstat(now.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(console.out(), "Log path changed to: " + now + "\n");
        EXPECT_EQ(console.err(), "Log path changed to: " + now + "\n");
    }
}

TEST(SharedLogFolders, TrimmingDoesNotFollowLinksOutOfThem)
{
    LogCapture log;
    TempDir dir;
    const std::string data = dir.file("programdata");
    const std::string vrbar = data + "/logs/vrbar";
    Corvanta::Test::makeDirs(vrbar);
    const time_t base = ::time(nullptr) - 10000;
    for (int i = 0; i < 20; ++i) {
        const std::string f = dir.write("programdata/logs/vrbar/VemraBAR." + std::to_string(100 + i) + ".log", "x");
        const struct timespec times[2] = {{base + i, 0}, {base + i, 0}};
        ::utimensat(AT_FDCWD, f.c_str(), times, 0);
    }
    // A user's links to files and folders of others, named like tray logs.
    const std::string victim = dir.write("outside/VemraBAR.victim.log", "keep");
    const std::string victimDir = dir.file("outside/dir");
    for (int i = 0; i < 20; ++i)
        dir.write("outside/dir/VemraBAR." + std::to_string(i) + ".log", "keep");
    ASSERT_EQ(::symlink(victim.c_str(), (vrbar + "/VemraBAR.000.log").c_str()), 0);
    ASSERT_EQ(::symlink(victimDir.c_str(), (vrbar + "/sub").c_str()), 0);

    LogManager::setApplicationDataPath(data);
    LogManager::trimLogs(2);
    LogManager::setApplicationDataPath("");

    EXPECT_EQ(Corvanta::Test::readFile(victim), "keep");
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(exists(victimDir + "/VemraBAR." + std::to_string(i) + ".log")) << i;
    EXPECT_FALSE(exists(vrbar + "/VemraBAR.100.log")) << "the tray logs themselves are trimmed";
}

TEST(QtMessages, RoutedIntoTheAgentLogBySeverity)
{
    LogCapture log;
    const QtMessageHandler previous = qInstallMessageHandler(&qtMessageToAgentLog);
    const bool verbose = AgentLogger::instance().verbose();

    AgentLogger::instance().setVerbose(false);
    qDebug() << "qt-debug-quiet";
    qInfo() << "qt-info" << QStringLiteral("text") << 7;
    qWarning("qt-warning {} kept");
    qCritical("qt-critical");
    AgentLogger::instance().setVerbose(true);
    qDebug("qt-debug-verbose");
    AgentLogger::instance().setVerbose(verbose);
    qInstallMessageHandler(previous);

    const std::string text = log.text();
    EXPECT_EQ(text.find("qt-debug-quiet"), std::string::npos);
    EXPECT_NE(text.find("qt-info \"text\" 7"), std::string::npos) << text;
    EXPECT_EQ(severityOf(text, "qt-info"), 'I');
    EXPECT_NE(text.find("qt-warning {} kept"), std::string::npos) << "placeholders are not processed";
    EXPECT_EQ(severityOf(text, "qt-warning"), 'W');
    EXPECT_EQ(severityOf(text, "qt-critical"), 'E');
    EXPECT_EQ(severityOf(text, "qt-debug-verbose"), 'D');
}

} // namespace
