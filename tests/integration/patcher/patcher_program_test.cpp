// The updater program end to end: the real binary, installed in a temporary
// root, asks the development server's version manifest over https, installs
// the published packages, ends the running agent and watches the restarted
// one. "systemctl" is a stand-in service manager that runs the installed
// agent program, "uname" a stand-in; tar, gzip and file are the machine's
// own, and nothing else is on PATH. The published agent is a stand-in program
// that reports version 9.9.9 and writes the start-up mark.

#include "agent_under_test.h"
#include "devserver.h"
#include "service_standin.h"

#include "agent-common/commonutils_system.h"
#include "agent-common/settings/settings.h"
#include "agent-common/updates/startup_mark.h"
#include "support/fake_programs.h"
#include "support/qt_app.h"
#include "support/scoped_settings.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Corvanta::Test {
namespace {

std::string hex(const std::string& bytes)
{
    const std::string raw = CommonUtils::sha256(bytes);
    return QByteArray(raw.data(), static_cast<int>(raw.size())).toHex().toStdString();
}

void copyFile(const std::string& from, const std::string& to, int mode)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
}

std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(directory, ec))
        names.push_back(e.path().filename().string());
    return names;
}

// A program started by the test, ended and reaped by it.
class Child {
public:
    explicit Child(const std::string& program)
    {
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("300"), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~Child()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The signal that ended it within timeoutMs; 0 while it still runs.
    int endedBy(int timeoutMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return 0;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class PatcherProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.running()) << "the development server did not start";
        node = server.createNode();
        nodeId = QString::number(node.value("nodeId").toInt());
        clientUid = node.value("clientUid").toString();
        manifestPath = "/ws/agent/version/LINUX/" + clientUid + "/" + nodeId;

        // The agent's settings files, as the agent leaves them.
        Settings* s = Settings::instance();
        s->set(SettingsType::Server, "Host", "https://127.0.0.1");
        s->set(SettingsType::Server, "Port", QString::number(server.httpsPort()));
        s->set(SettingsType::Server, "ClientUID", clientUid);
        s->set(SettingsType::Server, "DivisionUID", node.value("divisionUid").toString());
        s->set(SettingsType::Agent, "NodeId", nodeId);

        makeDirs(programs);
        copyFile(server.caFile().toStdString(), programs + "/corvanta-curl-ca-bundle.crt", 0644);
        copyFile("/bin/sleep", agent, 0755);
        copyFile(CORVANTA_PATCHER_PATH, patcher, 0755);
        agentBefore = readFile(agent);
        patcherBefore = readFile(patcher);

        bin.add("uname", "echo x86_64\n");
        linkSystemTools(tools, {"tar", "gzip", "file"});
    }

    // Publishes both packages under `version`; the agent's package holds the
    // stand-in program (which reports 9.9.9) unless another program is given.
    void publish(const std::string& version = "9.9.9", const std::string& agentDigest = {},
                 const std::string& agentProgram = {}, const std::function<std::string(std::string)>& damage = {})
    {
        newAgent = agentProgram.empty() ? readFile(AGENT_STANDIN_PATH) : agentProgram;
        newPatcher = "#!/bin/sh\necho the new updater\n";
        std::string agentPackage = tarGz({{"corvanta-dadezozo", newAgent}});
        if (damage)
            agentPackage = damage(agentPackage);
        const std::string patcherPackage = tarGz({{"corvanta-dadezozo-patcher", newPatcher}});
        agentPackageSha = hex(agentPackage);
        const QString agentName = "agent-" + nodeId + ".tar.gz";
        const QString patcherName = "patcher-" + nodeId + ".tar.gz";
        // Streamed into the server's files folder: a real program is larger
        // than the control API's JSON bodies may be.
        EXPECT_EQ(server.publishFile(agentName, agentPackage).value("sha256").toString().toStdString(), hex(agentPackage));
        server.publishFile(patcherName, patcherPackage);
        const QJsonObject manifest{
            {"version", QString::fromStdString(version)},
            {"agent_url", server.baseUrl() + "/files/" + agentName + "?signature=abc"},
            {"agent_sha256", QString::fromStdString(agentDigest.empty() ? hex(agentPackage) : agentDigest)},
            {"patcher_url", server.baseUrl() + "/files/" + patcherName},
            {"patcher_sha256", QString::fromStdString(hex(patcherPackage))},
        };
        server.control("POST", "/control/document", QJsonObject{{"path", manifestPath}, {"body", manifest}});
        agentFilePath = "/files/" + agentName;
        patcherFilePath = "/files/" + patcherName;
    }

    // What the updater (and the service manager's stand-in) runs with.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env;
        env.insert("CORVANTA_ROOT", QString::fromStdString(installation.root().path()));
        env.insert("PATH", QString::fromStdString(bin.dir() + ":" + tools));
        env.insert("HOME", QString::fromStdString(installation.root().file("home")));
        env.insert("LC_ALL", "C");
        // The restarted agent is watched for a short while only.
        env.insert("CORVANTA_UPDATE_GRACE_MS", "300");
        env.insert("CORVANTA_UPDATE_START_TIMEOUT_MS", "10000");
        env.insert("CORVANTA_UPDATE_STOP_TIMEOUT_MS", "10000");
        return env;
    }

    // `times`: the run's own waits, by variable name.
    QProcess* startUpdater(const std::map<QString, QString>& times = {})
    {
        auto* process = new QProcess;
        processes.emplace_back(process);
        QProcessEnvironment env = environment();
        for (const auto& [name, value] : times)
            env.insert(name, value);
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(QString::fromStdString(workDir.path()));
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QString::fromStdString(patcher), QStringList());
        process->waitForStarted(10000);
        return process;
    }

    // Exit code of a finished run; -1 when it did not end in time.
    int finish(QProcess* process, int timeoutMs = 60000)
    {
        if (!process->waitForFinished(timeoutMs))
            return -1;
        output += process->readAll().toStdString();
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }

    std::string log() const
    {
        std::string text;
        for (const std::string& name : entries(data + "/logs"))
            text += readFile(data + "/logs/" + name);
        return text;
    }

    QJsonArray requests(const QString& path) { return server.requests(path, startId); }

    // The program folder holds nothing but what was installed (no copies
    // kept aside, no unpacked folders).
    std::vector<std::string> programEntries() const
    {
        std::vector<std::string> names = entries(programs);
        std::sort(names.begin(), names.end());
        return names;
    }
    const std::vector<std::string> expectedProgramEntries{"config", "corvanta-curl-ca-bundle.crt", "corvanta-dadezozo",
                                                          "corvanta-dadezozo-patcher"};

    // The process the stand-in service manager runs, and the program it runs.
    std::string runningProgram()
    {
        const pid_t pid = service.programPid();
        return pid > 0 ? readFile("/proc/" + std::to_string(pid) + "/exe") : std::string();
    }

    ScopedCoreApplication app;
    DevServer& server = DevServer::instance();
    int startId = server.lastRequestId();
    ScopedSettings installation;
    FakePrograms bin;
    TempDir workDir;
    const std::string tools = bin.scratch() + "/tools";
    const std::string programs = Common::programFilesDir();
    const std::string data = Common::programDataDir();
    const std::string agent = programs + "/corvanta-dadezozo";
    const std::string patcher = programs + "/corvanta-dadezozo-patcher";
    ServiceStandIn service{bin, agent};
    QJsonObject node;
    QString nodeId, clientUid, manifestPath, agentFilePath, patcherFilePath;
    std::string agentBefore, patcherBefore, newAgent, newPatcher, agentPackageSha, output;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(PatcherProgram, ReplacesBothProgramsRestartsTheAgentAndKeepsTheReleaseOnceItCameUp)
{
    publish();
    Child installed(agent);
    const std::string elsewhere = installation.root().file("other/corvanta-dadezozo");
    makeDirs(installation.root().file("other"));
    copyFile("/bin/sleep", elsewhere, 0755);
    Child other(elsewhere);
    ASSERT_GT(installed.pid(), 0);
    ASSERT_GT(other.pid(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // both have exec'd

    EXPECT_EQ(finish(startUpdater()), 0) << output << log();
    EXPECT_EQ(readFile(agent), newAgent);
    EXPECT_EQ(readFile(patcher), newPatcher);
    EXPECT_EQ(installed.endedBy(5000), SIGTERM);
    EXPECT_EQ(other.endedBy(300), 0) << "a program of the same name elsewhere was ended";
    // The service was started once the ended agent was gone; the new agent
    // runs and has written its start-up mark.
    EXPECT_EQ(bin.calls("systemctl"), (std::vector<std::vector<std::string>>{{"status", "corvanta-agent"},
                                                                             {"start", "corvanta-agent.service"},
                                                                             {"status", "corvanta-agent"}}));
    EXPECT_EQ(runningProgram(), newAgent);
    const auto mark = Common::Updates::readStartupMark(data);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->pid, service.programPid());
    EXPECT_EQ(service.starts(), 1);
    EXPECT_NE(log().find("completed its start as process"), std::string::npos) << log();

    // One manifest over https, then the agent's package before the updater's.
    const QJsonArray manifest = requests(manifestPath);
    const QJsonArray agentGets = requests(agentFilePath);
    const QJsonArray patcherGets = requests(patcherFilePath);
    ASSERT_EQ(manifest.size(), 1);
    ASSERT_EQ(agentGets.size(), 1);
    ASSERT_EQ(patcherGets.size(), 1);
    EXPECT_LT(agentGets[0].toObject().value("id").toInt(), patcherGets[0].toObject().value("id").toInt());
    EXPECT_EQ(manifest[0].toObject().value("headers").toObject().value("User-Agent").toString(),
              node.value("divisionUid").toString() + "/" + nodeId + " A1.0.0");

    // Nothing unpacked in the working folder, nothing left in the private
    // one, no previous programs kept, nothing recorded as rolled back.
    EXPECT_EQ(entries(workDir.path()), std::vector<std::string>{});
    EXPECT_EQ(entries(data + "/tmp"), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(::lstat((data + "/tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the sweep widened the private folder";
    EXPECT_FALSE(std::filesystem::exists(agent + ".previous"));
    EXPECT_FALSE(std::filesystem::exists(data + "/update-rolled-back.json"));
    EXPECT_NE(readFile(data + "/jsoninput/ws.agent.version_last.json").find("\"9.9.9\""), std::string::npos);
    EXPECT_EQ(programEntries(), expectedProgramEntries);
    EXPECT_EQ(log().find("signature=abc"), std::string::npos);
}

TEST_F(PatcherProgram, WrongDigestChangesNothing)
{
    publish("9.9.9", hex("not the published package"));
    Child installed(agent);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(finish(startUpdater()), 1) << output << log();
    EXPECT_EQ(readFile(agent), agentBefore);
    EXPECT_EQ(readFile(patcher), patcherBefore);
    EXPECT_EQ(installed.endedBy(300), 0);
    EXPECT_EQ(entries(workDir.path()), std::vector<std::string>{});
    EXPECT_EQ(entries(data + "/tmp"), std::vector<std::string>{});
    EXPECT_EQ(programEntries(), expectedProgramEntries);
    EXPECT_TRUE(bin.calls("systemctl").empty());
    EXPECT_EQ(requests(patcherFilePath).size(), 0);
    EXPECT_NE(log().find("SHA-256 Mismatch!"), std::string::npos) << log();
    EXPECT_NE(log().find("Fail on update agent: Hash"), std::string::npos) << log();
    EXPECT_EQ(log().find("Fail on update agent: Download"), std::string::npos) << log();
    // A refused download is tried again by the next run.
    EXPECT_FALSE(std::filesystem::exists(data + "/update-rolled-back.json"));
}

TEST_F(PatcherProgram, DamagedArchiveIsNamedAsSuch)
{
    // Published with the digest of the damaged bytes themselves: cut short,
    // and with one bit flipped in the middle.
    const struct {
        const char* name;
        std::function<std::string(std::string)> damage;
    } cases[] = {
        {"cut short", [](std::string package) { return package.substr(0, package.size() / 2); }},
        {"bit flipped", [](std::string package) {
             package[package.size() / 2] = static_cast<char>(package[package.size() / 2] ^ 0x04);
             return package;
         }},
    };
    for (const auto& c : cases) {
        publish("9.9.9", {}, {}, c.damage);
        const std::size_t before = log().size();
        output.clear();
        EXPECT_EQ(finish(startUpdater()), 1) << c.name << output << log();
        const std::string text = log().substr(before);
        EXPECT_NE(text.find("Damaged update package: the archive cannot be read to its end."), std::string::npos)
            << c.name << "\n" << text;
        EXPECT_NE(text.find("Fail on update agent: Archive"), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(text.find("File count in update package incorrect"), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(readFile(agent), agentBefore) << c.name;
        EXPECT_EQ(programEntries(), expectedProgramEntries) << c.name;
    }
    EXPECT_TRUE(bin.calls("systemctl").empty());
    EXPECT_FALSE(std::filesystem::exists(data + "/update-rolled-back.json"));
}

TEST_F(PatcherProgram, AgentReportingAnotherVersionIsRolledBackAndNotTakenAgain)
{
    publish("9.9.8");
    Child installed(agent);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(finish(startUpdater()), 1) << output << log();
    EXPECT_EQ(readFile(agent), agentBefore);
    EXPECT_EQ(readFile(patcher), patcherBefore);
    EXPECT_EQ(installed.endedBy(300), 0);
    EXPECT_EQ(programEntries(), expectedProgramEntries);
    EXPECT_TRUE(bin.calls("systemctl").empty());
    EXPECT_EQ(requests(patcherFilePath).size(), 0);
    EXPECT_NE(log().find("The new agent reports version \"9.9.9\" instead of \"9.9.8\""), std::string::npos) << log();

    // The agent finds the distress signal pending in its output folder.
    std::string signal;
    for (const std::string& name : entries(data + "/jsonoutput"))
        if (name.find("AGENT_UPDATE_ROLLED_BACK") != std::string::npos && name.size() > 5 &&
            name.compare(name.size() - 5, 5, ".json") == 0)
            signal = readFile(data + "/jsonoutput/" + name);
    EXPECT_NE(signal.find("\"message\": \"update rolled back 9.9.8\""), std::string::npos) << signal;
    EXPECT_NE(signal.find("\"nodeId\": \"" + nodeId.toStdString() + "\""), std::string::npos) << signal;

    // The next run does not fetch that release again.
    const int agentGets = requests(agentFilePath).size();
    output.clear();
    EXPECT_EQ(finish(startUpdater()), 0) << output << log();
    EXPECT_EQ(requests(agentFilePath).size(), agentGets);
    EXPECT_NE(log().find("Version \"9.9.8\" was rolled back on this machine and is not installed again"),
              std::string::npos)
        << log();
    EXPECT_EQ(readFile(agent), agentBefore);
}

// Runs ended while they download leave their files in the private temporary
// folder; the next run removes them first, whatever it then does: its own
// names only, a link among them removed itself, never followed.
TEST_F(PatcherProgram, DownloadsOfEndedRunsAreRemovedByTheNextRun)
{
    publish();
    const std::string tmp = data + "/tmp";
    const auto leftovers = [&] {
        std::vector<std::pair<std::string, std::uintmax_t>> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(tmp, ec))
            if (e.path().filename().string().rfind("patcher_", 0) == 0)
                found.emplace_back(e.path().filename().string(), e.is_regular_file() ? e.file_size() : 0);
        return found;
    };
    // Killed while the agent's package is held back, and once a transfer
    // that broke off part way has left its bytes (the run waits to try again).
    const struct {
        const char* what;
        QJsonObject script;
        bool withBytes;
    } interruptions[] = {
        {"answer held back", QJsonObject{{"path", agentFilePath}, {"hold", "ended-runs"}}, false},
        {"transfer broken off", QJsonObject{{"path", agentFilePath}, {"cut", 2000}}, true},
    };
    for (const auto& i : interruptions) {
        const int since = server.lastRequestId();
        server.script(i.script);
        QProcess* run = startUpdater();
        ASSERT_TRUE(waitFor(
            [&] {
                if (server.requests(agentFilePath, since).isEmpty())
                    return false;
                for (const auto& [name, size] : leftovers())
                    if (name.rfind("patcher_download_", 0) == 0 && (!i.withBytes || size > 0))
                        return true;
                return false;
            },
            30000))
            << i.what << output << log();
        ASSERT_EQ(::kill(static_cast<pid_t>(run->processId()), SIGKILL), 0);
        ASSERT_TRUE(run->waitForFinished(10000));
        EXPECT_FALSE(leftovers().empty()) << i.what << ": the ended run left its download";
    }
    server.control("POST", "/control/gate", QJsonObject{{"name", "ended-runs"}, {"open", true}});

    // What is none of a run's own stays, and so does what a link leads to.
    const std::string outside = installation.root().file("outside");
    makeDirs(outside);
    writeFile(outside + "/precious", "precious");
    writeFile(tmp + "/patcher_download_notes.txt", "not a run's name");
    writeFile(tmp + "/other-tool.tmp", "another program's");
    ASSERT_EQ(::symlink((outside + "/precious").c_str(), (tmp + "/patcher_download_Ab12Cd").c_str()), 0);
    makeDirs(tmp + "/patcher_check_Zz9Yy8/inner");
    writeFile(tmp + "/patcher_check_Zz9Yy8/inner/corvanta-dadezozo", "unpacked");
    ASSERT_EQ(::symlink(outside.c_str(), (tmp + "/patcher_check_Zz9Yy8/inner/away").c_str()), 0);

    output.clear();
    EXPECT_EQ(finish(startUpdater()), 0) << output << log();
    EXPECT_EQ(readFile(agent), newAgent);
    std::vector<std::string> left = entries(tmp);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"other-tool.tmp", "patcher_download_notes.txt"}));
    EXPECT_EQ(readFile(outside + "/precious"), "precious");
    EXPECT_EQ(entries(outside), std::vector<std::string>{"precious"});
}

// An updater ended on its way back from a release that did not come up
// leaves that release held: the next run finishes the way back (the previous
// agent restarted, the release held once it logs in) and installs nothing.
TEST_F(PatcherProgram, AWayBackThatWasEndedIsFinishedNotUndone)
{
    // The installed agent completes its start under the service manager.
    copyFile(AGENT_STANDIN_PATH, agent, 0755);
    const std::string previousAgent = readFile(agent);
    makeDirs(data);
    ASSERT_EQ(service.run("start", environment()), 0);
    const std::string mark = Common::Updates::startupMarkPath(data);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::is_regular_file(mark); }, 10000)) << service.console();
    // From now on no agent can mark a completed start: the way back waits
    // for the previous agent to log in, and the run is ended meanwhile.
    std::filesystem::remove(mark);
    makeDirs(mark);
    writeFile(mark + "/in-the-way", "");

    // A release whose agent runs and never reaches its login.
    const std::string hanging = readFile(AGENT_STANDIN_HANG_PATH);
    publish("9.9.9", {}, hanging);
    QProcess* first = startUpdater({{"CORVANTA_UPDATE_START_TIMEOUT_MS", "2000"},
                                    {"CORVANTA_UPDATE_PREVIOUS_START_TIMEOUT_MS", "120000"}});
    ASSERT_TRUE(waitFor([&] { return log().find("Fail on update agent: Start") != std::string::npos; }, 60000))
        << output << log();
    ASSERT_EQ(::kill(static_cast<pid_t>(first->processId()), SIGKILL), 0);
    ASSERT_TRUE(first->waitForFinished(10000));
    EXPECT_EQ(readFile(agent), previousAgent);
    EXPECT_TRUE(std::filesystem::exists(data + "/update-in-progress.json"));

    // The machine's agent can mark its start again.
    ASSERT_EQ(service.run("stop", environment()), 0);
    std::filesystem::remove_all(mark);
    const int since = server.lastRequestId();
    const std::size_t logBefore = log().size();
    output.clear();
    EXPECT_EQ(finish(startUpdater({{"CORVANTA_UPDATE_PREVIOUS_START_TIMEOUT_MS", "20000"}})), 1) << output << log();
    const std::string second = log().substr(logBefore);
    EXPECT_NE(second.find("The rollback of version 9.9.9 was interrupted: it is finished now"), std::string::npos)
        << second;
    EXPECT_TRUE(server.requests(agentFilePath, since).isEmpty()) << "the release was installed once more";
    EXPECT_TRUE(server.requests(manifestPath, since).isEmpty());
    EXPECT_EQ(readFile(agent), previousAgent);
    EXPECT_NE(readFile(patcher), newPatcher);
    EXPECT_FALSE(std::filesystem::exists(data + "/update-in-progress.json"));
    EXPECT_NE(readFile(data + "/update-rolled-back.json").find(agentPackageSha), std::string::npos);
    EXPECT_EQ(runningProgram(), previousAgent);

    // And the next timer run leaves that release alone.
    output.clear();
    EXPECT_EQ(finish(startUpdater()), 0) << output << log();
    EXPECT_TRUE(server.requests(agentFilePath, since).isEmpty());
    EXPECT_NE(log().find("Version \"9.9.9\" was rolled back on this machine and is not installed again"),
              std::string::npos)
        << log();
    EXPECT_EQ(readFile(agent), previousAgent);
}

TEST_F(PatcherProgram, ServerExtraCaFileIsTrustedBesideTheBundle)
{
    // A manifest without packages: the run ends at the package choice, once
    // the manifest came over https and was read.
    server.control("POST", "/control/document",
                   QJsonObject{{"path", manifestPath}, {"body", QJsonObject{{"version", "9.9.9"}}}});
    const std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
    const std::string devCa = server.caFile().toStdString();
    struct Case {
        const char* name;
        std::string bundle;
        std::string extra;
    } cases[] = {
        // A private server: its CA is only in the extra file.
        {"server CA only in the extra file", systemBundle, devCa},
        {"extra file beside a bundle that holds the server CA", devCa, systemBundle},
        {"extra file that cannot be read", devCa, installation.root().file("missing.pem")},
    };
    for (const Case& c : cases) {
        copyFile(c.bundle, programs + "/corvanta-curl-ca-bundle.crt", 0644);
        Settings::instance()->set(SettingsType::Server, "ExtraCaFile", QString::fromStdString(c.extra));
        Settings::instance()->sync();
        const std::size_t before = log().size();
        EXPECT_EQ(finish(startUpdater(), 5000), 1) << c.name << output << log();
        // This run's lines: the manifest came and was read.
        const std::string text = log().substr(before);
        EXPECT_NE(text.find("x86_64 agent doesn't have an installer"), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(text.find("Error on download file by patcher"), std::string::npos) << c.name << "\n" << text;
    }
    EXPECT_NE(log().find("Extra CA file " + installation.root().file("missing.pem") + " cannot be read"),
              std::string::npos)
        << log();
    EXPECT_EQ(requests(manifestPath).size(), 3);
}

TEST_F(PatcherProgram, SecondRunWhileOneIsBusyEndsAtOnce)
{
    publish();
    // The first run waits for its manifest; it took the lock before asking.
    server.script(QJsonObject{{"path", manifestPath}, {"delay", 6}});
    QProcess* first = startUpdater();
    bool asked = false;
    for (int i = 0; i < 200 && !asked; ++i) {
        asked = requests(manifestPath).size() == 1;
        if (!asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(asked);

    const auto started = std::chrono::steady_clock::now();
    QProcess* second = startUpdater();
    EXPECT_EQ(finish(second, 4000), 0) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(requests(manifestPath).size(), 1);

    EXPECT_EQ(finish(first), 0) << output << log();
    EXPECT_NE(log().find("Another updater run is in progress"), std::string::npos);
    EXPECT_EQ(readFile(agent), newAgent);
}

TEST_F(PatcherProgram, UnusableLogFolderMeansTheConsoleNotASharedFolder)
{
    publish();
    makeDirs(data);
    writeFile(data + "/logs", "not a folder");

    EXPECT_EQ(finish(startUpdater()), 0) << output;
    EXPECT_NE(output.find("Log directory isn't usable, logging to the console only"), std::string::npos) << output;
    EXPECT_NE(output.find("Updating patcher and agent from server"), std::string::npos) << output;
    EXPECT_EQ(output.find("Log path changed to"), std::string::npos);
    EXPECT_EQ(readFile(data + "/logs"), "not a folder");
    EXPECT_EQ(readFile(agent), newAgent);
}

} // namespace
} // namespace Corvanta::Test
