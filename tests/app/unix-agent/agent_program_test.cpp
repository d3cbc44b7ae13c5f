// The agent program run as a whole, in a temporary installation root, with
// stand-ins for the service manager first on PATH: the information switches,
// the root decision, the unusable log folder, the proxy and credential
// console switches (secrets never on standard output or in the log).

#include "buildinfo/build_info.h"
#include "support/fake_programs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QProcessEnvironment>

#include <map>

#include <sys/stat.h>
#include <unistd.h>

using Corvanta::Test::FakePrograms;
using Corvanta::Test::TempDir;

namespace {

const QString kProgram = QStringLiteral(CORVANTA_BINARY_DIR "/src/app/corvanta-dadezozo");

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class AgentProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        Corvanta::Test::makeDirs(dir_.file("root/opt/CorvantaAgent/programfiles/config"));
        Corvanta::Test::makeDirs(dir_.file("root/opt/CorvantaAgent/programdata"));
        Corvanta::Test::makeDirs(dir_.file("home"));
        bin_.addRecording("service");
        bin_.addRecording("systemctl");
    }

    Result run(const QStringList& args, const std::map<QString, const char*>& vars = {{"USER", "root"}},
               const QByteArray& input = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment(); // PATH with the stand-ins
        for (const char* name : {"DAEMON_RUN", "RUNFROMINSTALLER", "GENERIC_UNINSTALLER", "VR_DEBUG", "USER",
                                 "USERNAME", "SCREENDUPLICATE"})
            env.remove(name);
        env.insert("CORVANTA_ROOT", QString::fromStdString(dir_.file("root")));
        env.insert("HOME", QString::fromStdString(dir_.file("home")));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(dir_.file("home/.config")));
        for (const auto& [name, value] : vars)
            if (value)
                env.insert(name, QString::fromLatin1(value));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(kProgram, args);
        EXPECT_TRUE(p.waitForStarted(10000));
        if (!input.isEmpty())
            p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(30000)) << args.join(' ').toStdString();
        Result r;
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput().toStdString();
        r.err = p.readAllStandardError().toStdString();
        return r;
    }

    std::string logs() const
    {
        const std::string folder = dir_.file("root/opt/CorvantaAgent/programdata/logs");
        std::string text;
        for (const QString& name : QDir(QString::fromStdString(folder)).entryList({"*.log"}, QDir::Files))
            text += Corvanta::Test::readFile(folder + "/" + name.toStdString());
        return text;
    }
    std::string serverConf() const
    {
        return dir_.read("root/opt/CorvantaAgent/programfiles/config/server.conf");
    }

    TempDir dir_;
    FakePrograms bin_;
};

TEST_F(AgentProgram, InformationSwitchesPrintAndExit)
{
    const Corvanta::Common::BuildInfo& build = Corvanta::Common::buildInfo();
    const std::string version = build.appVersion;
    const std::pair<const char*, std::string> cases[] = {
        {"-bits", "8\n"},
        {"-app-version", version.substr(0, version.find('-')) + "\n"},
        {"-git-hash", std::string(build.gitHash) + "\n"},
        {"-git-branch", std::string(build.gitBranch) + "\n"},
        {"-git-version", std::string(build.gitVersion) + "\n"},
        {"-app-buildts", std::string(build.appBuildTs) + "\n"},
        {"-qt-version", std::string(qVersion()) + "\n"},
    };
    for (const auto& [argument, printed] : cases) {
        const Result r = run({argument});
        EXPECT_EQ(r.exitCode, 0) << argument;
        EXPECT_EQ(r.out, printed) << argument;
    }
    EXPECT_FALSE(QDir(QString::fromStdString(dir_.file("root/opt/CorvantaAgent/programdata/logs"))).exists())
        << "answered before anything was set up";
    EXPECT_TRUE(bin_.calls("service").empty());
}

// Regular files of an extracted archive, by path inside it.
std::map<std::string, std::string> extractArchive(const std::string& archive, const std::string& into)
{
    Corvanta::Test::makeDirs(into);
    QProcess tar;
    tar.start("tar", {"-xzf", QString::fromStdString(archive), "-C", QString::fromStdString(into)});
    tar.waitForFinished(20000);
    std::map<std::string, std::string> files;
    QDirIterator it(QString::fromStdString(into), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const std::string path = it.next().toStdString();
        files[path.substr(into.size() + 1)] = Corvanta::Test::readFile(path);
    }
    return files;
}

TEST_F(AgentProgram, CollectLogsPacksLogsAndFactsWithoutSecrets)
{
    const std::string data = "root/opt/CorvantaAgent/programdata";
    dir_.write(data + "/logs/CorvantaAgent_1.log", "INFO started\n");
    dir_.write(data + "/logs/vrbar/vrbar.log", "tray line\n");
    ::symlink("/etc/hostname", dir_.file(data + "/logs/vrbar/planted").c_str());
    dir_.write("root/opt/CorvantaAgent/programfiles/config/server.conf",
               "[General]\nHost=https://srv.example\nPort=443\nNodeUid=node-uid-SECRET1\nDivisionUID=div-SECRET2\n"
               "ProxyPassword=pw-SECRET3\nV2abc=sealed-SECRET4\nProxyAuthName=bob-SECRET5\nTokenID=123456789\n");
    dir_.write("root/opt/CorvantaAgent/programfiles/config/agent.conf",
               "[General]\nSystemdTimersFlagOn=true\nNodeId=42\nAgentKey=key-SECRET6\nNote=free text SECRET7\n");
    bin_.add("systemctl", "echo \"corvanta-agent.service - state for $*\"\n");

    const Result r = run({"-collect-logs"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string folder = dir_.file(data + "/collected_logs");
    ASSERT_EQ(r.out.rfind(folder + "/corvanta-agent-logs-", 0), 0u) << r.out;
    ASSERT_EQ(r.out.back(), '\n');
    const std::string archive = r.out.substr(0, r.out.size() - 1);
    ASSERT_EQ(archive.find('\n'), std::string::npos) << r.out;
    EXPECT_EQ(archive.substr(archive.size() - 7), ".tar.gz");

    struct stat st {};
    ASSERT_EQ(::lstat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(QDir(QString::fromStdString(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1)
        << "no working files are left";

    const auto files = extractArchive(archive, dir_.file("extracted"));
    const std::string top = "corvanta-agent-logs/";
    ASSERT_TRUE(files.count(top + "logs/CorvantaAgent_1.log")) << files.size();
    EXPECT_EQ(files.at(top + "logs/CorvantaAgent_1.log"), "INFO started\n");
    EXPECT_EQ(files.at(top + "logs/vrbar/vrbar.log"), "tray line\n");
    // A link in the shared log folder stays a link: its target is not read.
    struct stat link {};
    ASSERT_EQ(::lstat(dir_.file("extracted/" + top + "logs/vrbar/planted").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    const std::string version = Corvanta::Common::buildInfo().appVersion;
    EXPECT_EQ(files.at(top + "system/app-version.txt"), version.substr(0, version.find('-')) + "\n");
    EXPECT_NE(files.at(top + "system/service-state.txt").find("state for status corvanta-agent"), std::string::npos);
    EXPECT_FALSE(files.at(top + "system/os-release.txt").empty());
    EXPECT_NE(files.at(top + "system/disk-space.txt").find("Filesystem"), std::string::npos);

    const std::string server = files.at(top + "config/server.conf");
    EXPECT_NE(server.find("Host=https://srv.example\n"), std::string::npos) << server;
    EXPECT_NE(server.find("Port=443\n"), std::string::npos) << server;
    EXPECT_NE(server.find("NodeUid=***********\n"), std::string::npos) << server;
    EXPECT_NE(server.find("TokenID=***********\n"), std::string::npos) << server;
    const std::string agent = files.at(top + "config/agent.conf");
    EXPECT_NE(agent.find("[General]\nSystemdTimersFlagOn=true\nNodeId=42\n"), std::string::npos) << agent;
    for (const auto& [name, content] : files) {
        EXPECT_EQ(content.find("SECRET"), std::string::npos) << name << ":\n" << content;
        EXPECT_EQ(content.find("123456789"), std::string::npos) << name;
    }
}

TEST_F(AgentProgram, CollectLogsFailsWithoutAPrivateFolder)
{
    const std::string data = "root/opt/CorvantaAgent/programdata";
    Corvanta::Test::makeDirs(dir_.file("elsewhere"));
    ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), dir_.file(data + "/collected_logs").c_str()), 0);
    const Result r = run({"-collect-logs"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("Log collection failed: "), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(QDir(QString::fromStdString(dir_.file("elsewhere"))).isEmpty()) << "nothing written through the link";
}

TEST_F(AgentProgram, RootDecidesBetweenServiceStartAndEnvironmentRecord)
{
    struct Case {
        const char* user;
        const char* userName;
        const char* installer;
        bool root;
    } cases[] = {
        {"root", nullptr, nullptr, true},   {nullptr, nullptr, nullptr, true}, {"Root", nullptr, nullptr, false},
        {"Root", nullptr, "1", true},       {"alice", nullptr, nullptr, false}, {nullptr, "root", nullptr, true},
    };
    std::size_t starts = 0;
    for (const Case& c : cases) {
        const Result r = run({}, {{"USER", c.user}, {"USERNAME", c.userName}, {"RUNFROMINSTALLER", c.installer}});
        EXPECT_EQ(r.exitCode, 0);
        if (c.root)
            ++starts;
        EXPECT_EQ(bin_.calls("service").size(), starts) << (c.user ? c.user : "-") << "/" << (c.userName ? c.userName : "-");
    }
    for (const auto& call : bin_.calls("service"))
        EXPECT_EQ(call, (std::vector<std::string>{"corvanta-agent", "start"}));

    const Result stop = run({"-t"});
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_EQ(bin_.calls("service").back(), (std::vector<std::string>{"corvanta-agent", "stop"}));
}

TEST_F(AgentProgram, UninstallStopsAndDisablesWithTheCommandsResults)
{
    FakePrograms failing; // first on PATH now
    failing.addRecording("service", "service-out\n", 3);
    failing.addRecording("systemctl", "", 1);
    const Result r = run({"-u"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(failing.calls("service"), (std::vector<std::vector<std::string>>{{"corvanta-agent", "stop"}}));
    EXPECT_EQ(failing.calls("systemctl"), (std::vector<std::vector<std::string>>{{"disable", "corvanta-agent"}}));
    const std::string log = logs();
    EXPECT_NE(log.find("service stop exit: '3'"), std::string::npos) << log;
    EXPECT_NE(log.find("service stop stdout: service-out"), std::string::npos);
    EXPECT_NE(log.find("systemctl disable exit: '1'"), std::string::npos);
    EXPECT_NE(log.find("Daemon uninstalled"), std::string::npos);
}

TEST_F(AgentProgram, UnusableLogFolderMovesToTheTemporaryDirectory)
{
    dir_.write("root/opt/CorvantaAgent/programdata/logs", "a file where the folder belongs");
    Corvanta::Test::makeDirs(dir_.file("tmp"));
    const std::string moved = dir_.file("tmp") + "/CorvantaAgent-logs-" + std::to_string(::geteuid());
    Result r = run({"-t"}, {{"USER", "root"}, {"TMPDIR", dir_.file("tmp").c_str()}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Log path changed to: " + moved + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Log path changed to: " + moved + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(bin_.calls("service"), (std::vector<std::vector<std::string>>{{"corvanta-agent", "stop"}}));
    // The agent's log is in the new folder.
    const QStringList files = QDir(QString::fromStdString(moved)).entryList({"*.log"}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    EXPECT_NE(Corvanta::Test::readFile(moved + "/" + files[0].toStdString()).find("Unix Agent ["), std::string::npos);

    // Without a usable temporary directory either, the agent ends.
    dir_.write("notadir", "x");
    r = run({}, {{"USER", "root"}, {"TMPDIR", dir_.file("notadir").c_str()}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Log directory isn't writable. Finishing the agent"), std::string::npos) << r.err;
    EXPECT_EQ(bin_.calls("service").size(), 1u);
}

TEST_F(AgentProgram, ProxySwitches)
{
    Result r = run({"-set-proxy", "-HOST", "proxy.lan", "-Port", "3128", "-user", "bob", "-password", "Bin-Secret-7"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Proxy config pending. Thank you."), std::string::npos) << r.out;
    std::string conf = serverConf();
    EXPECT_NE(conf.find("ProxyHost=proxy.lan"), std::string::npos) << conf;
    EXPECT_NE(conf.find("ProxyPort=3128"), std::string::npos);
    EXPECT_NE(conf.find("ProxyType=http"), std::string::npos);
    EXPECT_NE(conf.find("ProxyAuthName=bob"), std::string::npos);
    EXPECT_NE(conf.find("V2PendingProxyAuthPassword="), std::string::npos);
    EXPECT_EQ((conf + r.out + r.err + logs()).find("Bin-Secret-7"), std::string::npos);
    EXPECT_TRUE(bin_.calls("service").empty()) << "a console switch starts nothing";

    // Interactive, fed through standard input.
    r = run({"-set-proxy"}, {{"USER", "root"}}, "other.lan\n8080\ncarol\nStdin-Secret-8\nStdin-Secret-8\n");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Password confirmed."), std::string::npos) << r.out;
    conf = serverConf();
    EXPECT_NE(conf.find("ProxyHost=other.lan"), std::string::npos) << conf;
    EXPECT_NE(conf.find("ProxyAuthName=carol"), std::string::npos);
    EXPECT_EQ((conf + r.out + r.err + logs()).find("Stdin-Secret-8"), std::string::npos);

    // Invalid: nothing stored, the program ends with 1.
    r = run({"-set-proxy", "-host", "third.lan", "-port", "80a"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Invalid proxy host or port, please try again!"), std::string::npos) << r.out;
    EXPECT_EQ(serverConf().find("third.lan"), std::string::npos);

    r = run({"-remove-proxy"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(serverConf().find("PendingProxyRemoval=1"), std::string::npos) << serverConf();
    EXPECT_TRUE(bin_.calls("service").empty());
}

TEST_F(AgentProgram, CredentialTypeIsReadFromTheFirstArgumentAsGiven)
{
    struct Case {
        const char* first;
        const char* answer;
    } cases[] = {
        {"/CREDENTIALS:NTDOMAIN", "completed not found"},
        {"/CREDENTIALS:NTDOMAIN ", "completed not found"},
        // The mode is chosen on the trimmed argument, the type read untrimmed.
        {" /CREDENTIALS:NTDOMAIN", "completed failed unknown resource type requested"},
        {"\t/CREDENTIALS:NTDOMAIN", "completed failed unknown resource type requested"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("[") + c.first + "]");
        const Result r = run({c.first, "/showuser:a"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.answer), std::string::npos) << r.out;
        EXPECT_TRUE(bin_.calls("service").empty());
    }
}

TEST_F(AgentProgram, CredentialSwitchesNeverShowThePassword)
{
    Result r = run({"/CREDENTIALS:NTDOMAIN", "/adduser:web", "/USERNAME:admin", "/PASSWORD:Cred-Secret-3"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("completed"), std::string::npos) << r.out;

    r = run({"/CREDENTIALS:NTDOMAIN", "/adduser:db", "/USERNAME:dba"}, {{"USER", "root"}}, "Stdin-Cred-4\n");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    const Result show = run({"/CREDENTIALS:NTDOMAIN", "/showuser:web"});
    EXPECT_EQ(show.exitCode, 0);
    EXPECT_NE(show.out.find("admin"), std::string::npos) << show.out;

    const std::string everything = r.out + r.err + show.out + show.err + logs();
    EXPECT_EQ(everything.find("Cred-Secret-3"), std::string::npos) << everything;
    EXPECT_EQ(everything.find("Stdin-Cred-4"), std::string::npos);
    EXPECT_NE(logs().find("/PASSWORD:***"), std::string::npos) << "the argument is logged, masked";
    EXPECT_TRUE(QFile::exists(QString::fromStdString(dir_.file("root/opt/CorvantaAgent/programdata/storage/resources.s3db"))));
    EXPECT_TRUE(bin_.calls("service").empty());
}

} // namespace
