// Running one script action: the argument splitter, the output text, the
// failures that end a run (each leaving no file, no token and no process),
// the private script file, another account's run and the environment.

#include "qt-svclib/workers/scripting/script_arguments.h"
#include "qt-svclib/workers/scripting/scripting_worker.h"

#include "agent-common/agent_env_variables.h"
#include "agentlib/credentials/credential.h"
#include "agentlib/credentials/credential_manager.h"
#include "agentlib/scripting/action.h"
#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/q_scripting_process.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/services/secure_chain_tokens.h"
#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/scripted_net_worker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Corvanta::AgentLib::Scripting::Action;
using Corvanta::Test::LogCapture;

namespace {

TEST(ScriptArguments, SplitTable)
{
    const QChar nbsp(0x00A0);
    struct Case {
        QString text;
        QStringList expected;
    } cases[] = {
        {R"(-n "hello world" 'x y' z)", {"-n", "hello world", "x y", "z"}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"(a\"b)", {R"(a\"b)"}},
        {R"(a\ b)", {R"(a\)", "b"}},
        {R"(say "it's")", {"say", "it's"}},
        {R"(open "never closed)", {"open", "never closed"}},
        {R"(x "" '' y)", {"x", "y"}},
        {"", {}},
        {"   \t ", {}},
        {QString("a") + nbsp + "b", {"a", "b"}},
        {"  lead  trail  ", {"lead", "trail"}},
        {R"(alpha 'b c')", {"alpha", "b c"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitScriptArguments(c.text), c.expected) << c.text.toStdString();
}

class FakeCredentials : public Corvanta::AgentLib::Credentials::ICredentialManager {
public:
    std::string user = "nobody";
    std::vector<std::string> asked;
    std::unique_ptr<Corvanta::AgentLib::Credentials::Credential> fetchCredentials(const std::string& id,
                                                                                 const std::string& configRef,
                                                                                 const std::string& purpose,
                                                                                 const std::string& auth) override
    {
        asked.push_back(id + "|" + configRef + "|" + purpose + "|" + auth);
        if (user.empty())
            return nullptr;
        return std::make_unique<Corvanta::AgentLib::Credentials::Credential>(user, "pw");
    }
    void GetCredentials(const std::string&, const std::string&, const std::string&,
                        const Corvanta::AgentLib::Credentials::CredentialCallback&) const override
    {
        ADD_FAILURE() << "the script runner asks synchronously";
    }
};

Action builtIn(const char* runAs = "")
{
    return Action(nlohmann::json{{"actionUid", "812efb48-452a-481e-add2-765f0eb1426c"},
                                 {"actionName", "Built in"},
                                 {"actionParams", {{"runAs", runAs}}}},
                  0);
}

Action library(const char* runAs, const char* secret)
{
    return Action(nlohmann::json{{"scriptId", 12},
                                 {"scriptName", "Library"},
                                 {"parameters", {{"runAs", runAs}}},
                                 {"scriptVariables", nlohmann::json::array({
                                                         {{"calculatedName", "PLAIN"}, {"value", "visible"}, {"type", "TEXT"}},
                                                         {{"calculatedName", "SECRET"}, {"value", secret}, {"type", "SECURE"}},
                                                     })}},
                  0);
}

class ScriptExecutionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager = std::make_shared<BaseWorker::Manager>(context);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, credentials, 1000);
    }
    void TearDown() override { manager->releaseWorkers(); }

    bool run(const Action& action, const QString& script, QString& output, int& exitCode, const QString& args = {})
    {
        return worker->executeScript(action, script, args, output, exitCode, true);
    }
    QStringList scriptFiles() const { return QDir(worker->scriptDirectory()).entryList(QDir::Files); }

    // Processes whose group is `pgid`.
    static int processesInGroup(pid_t pgid)
    {
        int n = 0;
        DIR* proc = ::opendir("/proc");
        while (dirent* e = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0 || ::getpgid(pid) != pgid)
                continue;
            // A killed process that nobody has reaped yet is no longer running.
            const std::string stat = Corvanta::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
                continue;
            ++n;
        }
        ::closedir(proc);
        return n;
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedSettings installation;
    std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>();
    std::shared_ptr<ApplicationContext> context = std::make_shared<ApplicationContext>();
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<ScriptingWorker> worker;
};

TEST_F(ScriptExecutionTest, OutputFormat)
{
    struct Case {
        const char* name;
        QString script;
        QString output;
        int exitCode;
    } cases[] = {
        {"hello", "echo hello", "Variables: ---\nhello\n\n", 0},
        {"nothing", "true", "Variables: ---\n\n", 0},
        {"invalid UTF-8", R"(printf 'a\377b\n')", QString("Variables: ---\na") + QChar(0xFFFD) + "b\n\n", 0},
        {"a NUL cuts its line", R"(printf 'ab\000cd\nnext\n')", "Variables: ---\nab\nnext\n\n", 0},
        {"stderr interleaved", "echo one; echo two >&2; echo three", "Variables: ---\none\ntwo\nthree\n\n", 0},
        {"exit 3", "echo x; exit 3", "Variables: ---\nx\n\n", 3},
    };
    for (const Case& c : cases) {
        QString output;
        int exitCode = -1;
        EXPECT_TRUE(run(builtIn(), c.script, output, exitCode)) << c.name;
        EXPECT_EQ(output, c.output) << c.name;
        EXPECT_EQ(exitCode, c.exitCode) << c.name;
    }
    EXPECT_TRUE(scriptFiles().isEmpty());
}

TEST_F(ScriptExecutionTest, OutputIsCappedInMemory)
{
    QString output;
    int exitCode = -1;
    ASSERT_TRUE(run(builtIn(), "head -c 5242880 /dev/zero | tr '\\0' 'a'", output, exitCode));
    EXPECT_TRUE(output.endsWith("[output truncated]"));
    EXPECT_LE(output.size(), ScriptingWorker::kMaxOutputBytes + 100);
    EXPECT_GE(output.size(), ScriptingWorker::kMaxOutputBytes);
}

TEST_F(ScriptExecutionTest, FailedRunsLeaveNothingBehind)
{
    Action action = builtIn();
    const QString token = QString::fromStdString(action.secureChainToken);
    const QString pgidFile = QString::fromStdString(installation.root().file("pgid"));
    struct Case {
        const char* name;
        QString shell;
        int timeoutMs;
        QString script;
    } cases[] = {
        {"missing interpreter", "/nonexistent/bash", 5000, "echo never"},
        {"time-out", "/bin/bash", 700, "echo $$ > " + pgidFile + "; sleep 30 & sleep 30"},
        {"killed by a signal", "/bin/bash", 5000, "echo $$ > " + pgidFile + "; sleep 30 & kill -9 $$"},
    };
    for (const Case& c : cases) {
        QFile::remove(pgidFile);
        worker->setShellProgram(c.shell);
        worker->setScriptTimeoutMs(c.timeoutMs);
        QString output;
        int exitCode = -7;
        EXPECT_FALSE(run(action, c.script, output, exitCode)) << c.name;
        EXPECT_EQ(exitCode, -7) << c.name;
        EXPECT_TRUE(scriptFiles().isEmpty()) << c.name;
        EXPECT_FALSE(Corvanta::Common::secureChainTokens().contains(token)) << c.name;
        QFile f(pgidFile);
        if (f.open(QIODevice::ReadOnly)) {
            const pid_t group = static_cast<pid_t>(f.readAll().trimmed().toInt());
            ASSERT_GT(group, 0);
            // SIGKILL is delivered at once, but the reaping by init may lag.
            for (int i = 0; i < 50 && processesInGroup(group) > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(processesInGroup(group), 0) << c.name;
        }
    }
}

// A script file that cannot be written (no folder; a file-size limit as a
// full disk would) fails with the cause and leaves no file.
TEST_F(ScriptExecutionTest, AScriptFileThatCannotBeWrittenGivesTheCause)
{
    const Corvanta::Test::TempDir folder;
    const QString script = QString(200, QLatin1Char('#'));
    struct Case {
        const char* name;
        std::string directory;
        rlim_t sizeLimit; // RLIM_INFINITY: none
        const char* cause;
    } cases[] = {
        {"no folder", folder.file("missing"), RLIM_INFINITY, "No such file or directory"},
        {"file size limit", folder.path(), 16, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before;
        limited.rlim_cur = c.sizeLimit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        QString path;
        QString error;
        const bool written = worker->createScriptFileContent(c.directory, script, path, &error);
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(written);
        EXPECT_EQ(error, c.cause);
        EXPECT_TRUE(path.isEmpty());
        EXPECT_TRUE(QDir(QString::fromStdString(folder.path())).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(ScriptExecutionTest, PlantedLinksAreLeftAlone)
{
    // A link where an old, predictable name would have been, in the
    // temporary folder and in the account's home.
    Corvanta::Test::TempDir tmp;
    Corvanta::Test::TempDir victimDir;
    const std::string victim = victimDir.write("victim", "untouched");
    const std::string link = tmp.path() + "/vemraAgentCurrentScript_0.sh";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    qputenv("TMPDIR", QByteArray::fromStdString(tmp.path()));
    QString output;
    int exitCode = -1;
    EXPECT_TRUE(run(builtIn(), "echo done", output, exitCode));
    qunsetenv("TMPDIR");
    EXPECT_EQ(Corvanta::Test::readFile(victim), "untouched");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The script folder is the agent's alone.
    const QString dir = worker->scriptDirectory();
    ASSERT_FALSE(dir.isEmpty());
    EXPECT_TRUE(dir.startsWith(worker->dataDirectory()));
    ASSERT_EQ(::stat(dir.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ScriptExecutionTest, AnotherAccountThroughADescriptor)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch accounts";
    const QString out = QString::fromStdString(installation.root().file("as-nobody"));
    ::chmod(installation.root().path().c_str(), 0755);
    Action action = library("cred-7", "s3cr3t-value");
    QString output;
    int exitCode = -1;
    ASSERT_TRUE(run(action,
                    "echo \"uid=$(id -u) user=$USER logname=$LOGNAME home=${HOME-unset} secret=$SECRET src=$0\"",
                    output, exitCode))
        << output.toStdString();
    EXPECT_EQ(credentials->asked, std::vector<std::string>{"cred-7|Library|Run script|no authorization"});
    EXPECT_TRUE(output.contains("uid=65534")) << output.toStdString();
    EXPECT_TRUE(output.contains("user=" + QString(qEnvironmentVariableIsSet("USER") ? "nobody" : "")))
        << output.toStdString();
    // nobody's home (/nonexistent) is not a folder under /home: HOME keeps the agent's value.
    EXPECT_TRUE(output.contains("home=" + qEnvironmentVariable("HOME", "unset"))) << output.toStdString();
    EXPECT_TRUE(output.contains("secret=s3cr3t-value"));
    EXPECT_TRUE(output.contains("src=/dev/fd/")) << output.toStdString();
    EXPECT_TRUE(output.startsWith("Variables: ")) << output.toStdString();
    EXPECT_FALSE(output.section('\n', 0, 0).contains("s3cr3t-value")) << "the summary masks secure values";
    EXPECT_TRUE(scriptFiles().isEmpty());

    // No credential, an unknown account: nothing runs, and the output
    // (what the server is told) names the cause.
    credentials->user = "";
    output.clear();
    EXPECT_FALSE(run(action, "echo x", output, exitCode));
    EXPECT_EQ(output, "Failed to retrieve credentials from server (credential cred-7)");
    credentials->user = "no-such-account-here";
    output.clear();
    EXPECT_FALSE(run(action, "echo x", output, exitCode));
    EXPECT_EQ(output, "Failed to find user: no local account no-such-account-here");
    EXPECT_TRUE(scriptFiles().isEmpty());
}

TEST_F(ScriptExecutionTest, LoggedOnUserRunsAsThatAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch accounts";
    Corvanta::Test::FakePrograms bin;
    bin.add("who", "echo 'nobody   pts/0   2024-05-01 10:00'\n");
    QString output;
    int exitCode = -1;
    ASSERT_TRUE(run(builtIn("loggedonuser"), "id -u", output, exitCode)) << output.toStdString();
    EXPECT_EQ(output, "Variables: ---\n65534\n\n");

    bin.add("who", "exit 0\n");
    output.clear();
    EXPECT_FALSE(run(builtIn("loggedonuser"), "id -u", output, exitCode));
    EXPECT_EQ(output, "No logged on user");
}

TEST_F(ScriptExecutionTest, SecureVariableReachesTheChildOnly)
{
    const char* secret = "pa55-secure-only";
    LogCapture log;
    Action action = library("", secret);
    QString output;
    int exitCode = -1;
    ASSERT_TRUE(run(action, "echo \"[$SECRET][$PLAIN][${VEMRA_SECURE_CHAIN_TOKEN:+token}]\"", output, exitCode,
                    "alpha 'b c'"));
    EXPECT_TRUE(output.contains(QString("[") + secret + "][visible][token]")) << output.toStdString();
    EXPECT_FALSE(log.contains(secret));
    for (const auto& [name, value] : Corvanta::AgentLib::getAgentEnvVariables()->snapshot())
        EXPECT_EQ(value.find(L"pa55-secure-only"), std::wstring::npos);
}

TEST_F(ScriptExecutionTest, AgentVariablesReachTheChild)
{
    Corvanta::AgentLib::getAgentEnvVariables()->set(L"VEMRA_TEST_ONLY", L"from-agent");
    QString output;
    int exitCode = -1;
    ASSERT_TRUE(run(builtIn(), "echo \"$VEMRA_TEST_ONLY|$1|$2\"", output, exitCode, "one \"two three\""));
    Corvanta::AgentLib::getAgentEnvVariables()->set(L"VEMRA_TEST_ONLY", L"");
    EXPECT_EQ(output, "Variables: ---\nfrom-agent|one|two three\n\n");
}

class InstallActionTest : public ScriptExecutionTest {
protected:
    void SetUp() override
    {
        manager = std::make_shared<BaseWorker::Manager>(context);
        net = manager->add<Corvanta::Test::ScriptedNetWorker>("WORKER_NETNG", manager);
        worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, credentials, 1000);
    }
    static Action install(const QString& url)
    {
        return Action(nlohmann::json{{"actionUid", "cf405def-5ea5-4a1c-b39d-160e6244d510"},
                                     {"actionName", "Install"},
                                     {"actionParams", {{"urlPath", url.toStdString()}}}},
                      0);
    }
    static constexpr const char* kScript = "echo \"one=$1\"; echo \"two=$2\"; bash \"$1\"";
    // Runs the action while the stand-in HTTP worker answers with `body`.
    bool runInstall(const QString& url, const QByteArray& body, QString& output, int& exitCode, bool success = true,
                    const QString& script = kScript)
    {
        // A request that was never made leaves this answer unused.
        QTimer::singleShot(0, [this, body, success] { net->answer(200, body, success); });
        return worker->executeScript(install(url), script, "a b  'c'", output, exitCode, true);
    }
    // Everything in the script folder, the installers' folders included.
    QStringList scriptEntries() const
    {
        return QDir(worker->scriptDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    std::shared_ptr<Corvanta::Test::ScriptedNetWorker> net;
};

TEST_F(InstallActionTest, InstallerRunsWithItsPathAndTheWholeArgumentString)
{
    QString output;
    int exitCode = -1;
    ASSERT_TRUE(runInstall("https://127.0.0.1:1/files/setup%2Esh", "echo installer-ran\n", output, exitCode))
        << output.toStdString();
    ASSERT_EQ(net->requests.size(), 1u);
    EXPECT_EQ(net->requests[0].path, "https://127.0.0.1:1/files/setup.sh");
    EXPECT_EQ(net->requests[0].retries(), 10);
    EXPECT_TRUE(net->requests[0].request.attribute(QNetworkRequest::FollowRedirectsAttribute).toBool());
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(output.contains("two=a b  'c'")) << output.toStdString();
    EXPECT_TRUE(output.contains("installer-ran")) << output.toStdString();
    // The installer keeps the URL's name, in a folder of its own.
    const QString installer = output.section("one=", 1).section('\n', 0, 0);
    EXPECT_TRUE(installer.startsWith(worker->scriptDirectory() + "/installer_")) << installer.toStdString();
    EXPECT_TRUE(installer.endsWith("/setup.sh")) << installer.toStdString();
    EXPECT_FALSE(QFile::exists(installer)) << "removed after the run";
    EXPECT_TRUE(scriptEntries().isEmpty()) << scriptEntries().join(' ').toStdString();
}

TEST_F(InstallActionTest, RefusedDownloadsFailTheActionWithTheirReason)
{
    const QString url = "https://127.0.0.1:1/files/setup.sh";
    struct Case {
        const char* name;
        QString url;
        QByteArray body;
        bool success;
        bool accepted; // by the HTTP worker
        bool requested;
        QString reason;
    } cases[] = {
        {"plain http", "http://127.0.0.1:1/files/setup.sh", "echo never-runs\n", true, true, false,
         "Installer address must be an https URL: http://127.0.0.1:1/files/setup.sh"},
        {"no file name", "https://127.0.0.1:1/files/", "echo never-runs\n", true, true, false,
         "Installer address names no file: https://127.0.0.1:1/files/"},
        {"refused by the HTTP worker", url, "echo never-runs\n", true, false, false,
         "The installer download was refused"},
        {"failed download", url, "echo never-runs\n", false, true, true, "Installer download failed: " + url},
        {"nine bytes", url, "123456789", true, true, true, "Downloaded installer is too small (9 bytes)"},
        {"empty body", url, "", true, true, true, "Downloaded installer is too small (0 bytes)"},
    };
    for (const Case& c : cases) {
        net->requests.clear();
        net->accept = c.accepted;
        QString output;
        int exitCode = -5;
        EXPECT_FALSE(runInstall(c.url, c.body, output, exitCode, c.success)) << c.name;
        EXPECT_EQ(output, c.reason) << c.name;
        EXPECT_EQ(exitCode, -5) << c.name;
        EXPECT_EQ(!net->requests.empty(), c.requested) << c.name;
        EXPECT_TRUE(scriptEntries().isEmpty()) << c.name;
        QCoreApplication::processEvents(); // the unused answer timer
    }
}

TEST_F(InstallActionTest, DownloadAndInstallLeavesTheResultInTheProcessObject)
{
    const QString script = QString::fromStdString(
        installation.root().write("install.sh", "echo \"one=$1\"; echo \"two=$2\"; bash \"$1\"; exit 4\n"));
    struct Case {
        const char* name;
        std::string url;
        std::string fileName;
        QString installerName;
    } cases[] = {
        {"name from the URL, query kept", "https://127.0.0.1:1/dl/agent-setup.run?t=1", "", "agent-setup.run?t=1"},
        {"name given", "https://127.0.0.1:1/dl/x", "given.sh", "given.sh"},
    };
    for (const Case& c : cases) {
        auto process = std::make_shared<QScriptingProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        QTimer::singleShot(0, [this] { net->answer(200, "echo installer-ran\n"); });
        worker->DownloadAndInstallApplication(c.url, script, process, "a b", c.fileName);
        // Returned only after the command ended; its output waits in the process.
        EXPECT_EQ(process->state(), QProcess::NotRunning) << c.name;
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(process->exitCode(), 4) << c.name;
        const QString out = QString::fromUtf8(process->readAll());
        EXPECT_TRUE(out.contains("installer-ran\n")) << c.name << out.toStdString();
        EXPECT_TRUE(out.contains("two=a b\n")) << c.name << out.toStdString();
        EXPECT_TRUE(out.section("one=", 1).section('\n', 0, 0).endsWith("/" + c.installerName))
            << c.name << out.toStdString();
        EXPECT_TRUE(scriptEntries().isEmpty()) << c.name;
    }

    // A name that would leave the installer's folder: nothing is fetched or run.
    net->requests.clear();
    auto process = std::make_shared<QScriptingProcess>();
    try {
        worker->DownloadAndInstallApplication("https://127.0.0.1:1/dl/x", script, process, "", "../x");
        ADD_FAILURE() << "a name with a path was taken";
    } catch (const ScriptingWorker::InstallRefused& refused) {
        EXPECT_STREQ(refused.what(), "Installer file name is not usable: ../x");
    }
    EXPECT_TRUE(net->requests.empty());
    EXPECT_EQ(process->processId(), 0);
}

TEST_F(InstallActionTest, TheInstallCommandIsBoundLikeAScript)
{
    // Past the time limit the command ends with everything it started, and the
    // action fails.
    const QString pgidFile = QString::fromStdString(installation.root().file("pgid"));
    worker->setScriptTimeoutMs(500);
    QString output;
    int exitCode = -5;
    EXPECT_FALSE(runInstall("https://127.0.0.1:1/files/setup.sh", "sleep 30 & sleep 30; echo never\n", output,
                            exitCode, true, "echo $$ > " + pgidFile + "; bash \"$1\""));
    EXPECT_FALSE(output.contains("never"));
    EXPECT_EQ(exitCode, -5);
    EXPECT_TRUE(scriptEntries().isEmpty());
    const pid_t group = static_cast<pid_t>(QString::fromStdString(Corvanta::Test::readFile(pgidFile.toStdString()))
                                               .trimmed()
                                               .toInt());
    ASSERT_GT(group, 0);
    // SIGKILL is delivered at once, but the reaping by init may lag.
    for (int i = 0; i < 50 && processesInGroup(group) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(processesInGroup(group), 0);

    // Its output is capped as a script's is.
    worker->setScriptTimeoutMs(ScriptingWorker::kDefaultScriptTimeoutMs);
    output.clear();
    ASSERT_TRUE(runInstall("https://127.0.0.1:1/files/setup.sh", "head -c 5242880 /dev/zero | tr '\\0' 'a'\n",
                           output, exitCode));
    EXPECT_TRUE(output.endsWith("[output truncated]"));
    EXPECT_LE(output.size(), ScriptingWorker::kMaxOutputBytes + 100);
}

// A file-transfer action is carried out by the file-transfer automation
// (its own checks answer here: the script names no destination).
TEST_F(ScriptExecutionTest, FileTransferActionsGoToTheTransferAutomation)
{
    Action action(nlohmann::json{{"scriptId", 13}, {"scriptName", "Copy"}, {"language", "file_transfer"}}, 0);
    ASSERT_TRUE(action.isFileTransfer());
    QString output;
    int exitCode = -1;
    EXPECT_FALSE(run(action, QStringLiteral("https://127.0.0.1:1/f"), output, exitCode));
    EXPECT_EQ(output, "File Transfer Automation: Destination folder path not specified");
}

} // namespace
