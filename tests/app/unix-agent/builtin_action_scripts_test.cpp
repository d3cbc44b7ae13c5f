// The built-in action scripts as the agent carries them: looked up by action
// UID, and run with bash inside a private user, mount and process namespace
// where /home, /opt and /run are empty tmpfs folders, /etc/passwd is a
// fixture and every system command the scripts change the machine with is a
// recording stand-in. Nothing reaches the machine itself.

#include "qt-svclib/application_context.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/scripting/scripting_worker.h"
#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <string>
#include <vector>

using Corvanta::Test::FakePrograms;
using Corvanta::Test::TempDir;
using Calls = std::vector<std::vector<std::string>>;

namespace {

std::string resourceText(const std::string& name)
{
    QFile file(QString::fromStdString(":/scripts/" + name + ".sh"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

const char kPasswd[] = "root:x:0:0:root:/root:/bin/bash\n"
                       "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                       "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n";

struct RunResult {
    int exitCode = -1;
    std::string output; // the script's stdout and stderr, then what `after` printed
};

// One sandbox per test: stand-ins first on PATH, then links to the few real
// tools the scripts use.
class Sandbox {
public:
    Sandbox()
    {
        Corvanta::Test::linkSystemTools(dir_.file("tools"),
                                        {"awk", "sort", "id", "tee", "uname", "readlink", "stat", "find", "rm", "grep",
                                         "tr", "cat", "mkdir", "cp", "tar", "gzip", "ls", "touch", "ln", "chown",
                                         "printf", "sh", "bash"});
        dir_.write("passwd", kPasswd);
    }

    FakePrograms& bin() { return bin_; }
    // One more real tool on the sandbox's PATH.
    void linkTool(const char* tool) { Corvanta::Test::linkSystemTools(dir_.file("tools"), {tool}); }
    void setPasswd(const std::string& text) { dir_.write("passwd", text); }

    // Runs the embedded script `name`; `before` and `after` are shell lines
    // run in the sandbox around it (fixtures and inspection).
    RunResult run(const std::string& name, const std::string& before = {}, const std::string& after = {})
    {
        const std::string text = resourceText(name);
        EXPECT_FALSE(text.empty()) << name;
        const std::string script = dir_.write(name + ".sh", text);
        const std::string sandbox = "set -e\n"
                                    "/usr/bin/mount -t tmpfs tmpfs /home\n"
                                    "/usr/bin/mount -t tmpfs tmpfs /opt\n"
                                    "/usr/bin/mount -t tmpfs tmpfs /run\n"
                                    "/usr/bin/mount --bind \"$FIXTURE_PASSWD\" /etc/passwd\n"
                                    "mkdir -p \"$VEMRA_DATA_PATH\"\n" +
                                    before + "\nset +e\n/bin/bash \"$SCRIPT\"\nrc=$?\necho '=== after'\n" + after +
                                    "\nexit $rc\n";
        QProcessEnvironment env;
        env.insert("PATH", QString::fromStdString(bin_.dir() + ":" + dir_.file("tools")));
        env.insert("FIXTURE_PASSWD", QString::fromStdString(dir_.file("passwd")));
        env.insert("SCRIPT", QString::fromStdString(script));
        env.insert("VEMRA_DATA_PATH", "/opt/CorvantaAgent/programdata");
        env.insert("LC_ALL", "C");
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "--pid", "--fork", "--mount-proc",
                                     "/bin/bash", "-c", QString::fromStdString(sandbox)});
        EXPECT_TRUE(p.waitForFinished(30000)) << name;
        RunResult r;
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.output = p.readAll().toStdString();
        return r;
    }

private:
    TempDir dir_;
    FakePrograms bin_;
};

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

} // namespace

TEST(BuiltInActionScripts, EveryEmbeddedScriptParses)
{
    const QStringList names = QDir(":/scripts").entryList(QDir::Files);
    int checked = 0;
    for (const QString& name : names) {
        if (!name.startsWith("linux_") && name != "emptyTrash.sh")
            continue;
        TempDir dir;
        QFile file(":/scripts/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        EXPECT_TRUE(text.startsWith("#!/bin/bash\n")) << name.toStdString();
        EXPECT_FALSE(text.contains("/opt")) << name.toStdString() << " names the install folder";
        const std::string path = dir.write("s.sh", text.toStdString());
        QProcess p;
        p.start("/bin/bash", {"-n", QString::fromStdString(path)});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0) << name.toStdString() << ": " << p.readAllStandardError().toStdString();
        ++checked;
    }
    // Eleven machine actions and ten patch scripts (five per family).
    EXPECT_EQ(checked, 21);
}

TEST(BuiltInActionScripts, LookupByActionUid)
{
    auto context = std::make_shared<ApplicationContext>();
    auto manager = std::make_shared<BaseWorker::Manager>(context);
    auto worker = manager->add<ScriptingWorker>("WORKER_SCR", manager, nullptr, nullptr, 1000);
    worker->init();
    const std::string reboot = resourceText("linux_rebootMachine");
    ASSERT_FALSE(reboot.empty());
    struct Case {
        const char* uid;
        std::string expected;
    } cases[] = {
        {"812efb48-452a-481e-add2-765f0eb1426c", reboot},
        {"812EFB48-452A-481E-ADD2-765F0EB1426C", reboot},
        {"{812efb48-452a-481e-add2-765f0eb1426c}", reboot},
        {"9d5007bf-d40a-4918-9b11-e80c5dd08f1d", resourceText("linux_firewallEnable")},
        {"13e5be81-147c-4236-a7cc-bb8b512f4ab5", resourceText("emptyTrash")},
        {"b1db58e4-6eef-4ab8-ba64-96bd00df2a35", resourceText("linux_forceLogout")},
        {"dd5c0625-b876-407a-b068-9da8ff52de21", ""}, // fileTransfer: no script
    };
    for (const auto& c : cases)
        EXPECT_EQ(worker->readBuiltInScript(c.uid).toStdString(), c.expected) << c.uid;

    Corvanta::Test::LogCapture log;
    EXPECT_TRUE(worker->readBuiltInScript("0b0b0b0b-0000-4000-8000-000000000000").isEmpty());
    EXPECT_TRUE(log.contains(":/scripts/.sh does not exist: ")) << log.text();
    manager->releaseWorkers();
}

// Scripts that only call system tools: each stand-in's log shows the calls.
TEST(BuiltInActionScripts, MachineActionsCallTheirTools)
{
    const Calls sleepTargets = {{"sleep.target", "suspend.target", "hibernate.target", "hybrid-sleep.target"}};
    struct Case {
        const char* script;
        std::vector<const char*> tools; // stand-ins present
        std::vector<std::pair<const char*, Calls>> calls;
        const char* printed;
    } cases[] = {
        {"linux_rebootMachine", {"shutdown"}, {{"shutdown", {{"-r", "+2"}}}}, "System will be restarted shortly. "},
        {"linux_enablessh",
         {"systemctl"},
         {{"systemctl", {{"enable", "ssh"}, {"enable", "sshd"}, {"start", "ssh"}, {"start", "sshd"}}}},
         ""},
        {"linux_disablessh",
         {"systemctl"},
         {{"systemctl", {{"stop", "ssh"}, {"stop", "sshd"}, {"disable", "ssh"}, {"disable", "sshd"}}}},
         ""},
        {"linux_sleepDisable",
         {"systemctl"},
         {{"systemctl", {{"mask", "sleep.target", "suspend.target", "hibernate.target", "hybrid-sleep.target"}}}},
         ""},
        {"linux_sleepEnable",
         {"systemctl"},
         {{"systemctl", {{"unmask", "sleep.target", "suspend.target", "hibernate.target", "hybrid-sleep.target"}}}},
         ""},
        {"linux_firewallEnable", {"ufw"}, {{"ufw", {{"status"}, {"enable"}}}}, ""},
        {"linux_firewallDisable", {"ufw"}, {{"ufw", {{"status"}, {"disable"}}}}, ""},
        {"linux_firewallEnable",
         {"firewall-cmd", "systemctl"},
         {{"systemctl", {{"enable", "firewalld"}, {"start", "firewalld"}, {"status", "firewalld"}}},
          {"firewall-cmd", {{"--state"}}}},
         ""},
        {"linux_firewallDisable",
         {"firewall-cmd", "systemctl"},
         {{"systemctl", {{"disable", "firewalld"}, {"stop", "firewalld"}, {"status", "firewalld"}}},
          {"firewall-cmd", {{"--state"}}}},
         ""},
        {"linux_firewallEnable", {}, {}, "Unable to find firewall command. Please install ufw or firewall-cmd."},
        {"linux_flushDns",
         {"systemd-resolve", "resolvectl"},
         {{"systemd-resolve", {{"--flush-caches"}}}, {"resolvectl", {}}},
         ""},
        {"linux_flushDns", {"resolvectl"}, {{"resolvectl", {{"flush-caches"}}}}, ""},
    };
    for (const auto& c : cases) {
        Sandbox box;
        for (const char* tool : c.tools)
            box.bin().addRecording(tool);
        const RunResult r = box.run(c.script);
        const std::string label = std::string(c.script) + " with " + std::to_string(c.tools.size()) + " tools";
        EXPECT_EQ(r.exitCode, 0) << label << "\n" << r.output;
        for (const auto& [tool, calls] : c.calls)
            EXPECT_EQ(box.bin().calls(tool), calls) << label << ": " << tool;
        EXPECT_TRUE(has(r.output, c.printed)) << label << "\n" << r.output;
    }
}

TEST(BuiltInActionScripts, ForceLogoutSparesRootAndSystemAccounts)
{
    Sandbox box;
    box.bin().addRecording("who", "root     tty1  2026-12-17 01:00\n"
                                  "daemon   pts/0 2026-12-17 01:10\n"
                                  "alice    pts/1 2026-12-17 01:20\n"
                                  "alice    pts/2 2026-12-17 01:21\n");
    box.bin().addRecording("pkill");
    RunResult r = box.run("linux_forceLogout");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(box.bin().calls("pkill"), (Calls{{"-KILL", "-u", "alice"}}));
    EXPECT_TRUE(has(r.output, "Logging out users: alice\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Skipped: daemon root\n")) << r.output;

    Sandbox empty;
    empty.bin().addRecording("who");
    empty.bin().addRecording("pkill");
    r = empty.run("linux_forceLogout");
    EXPECT_TRUE(has(r.output, "No users logged in")) << r.output;
    EXPECT_TRUE(empty.bin().calls("pkill").empty());
}

TEST(BuiltInActionScripts, EmptyTrashFollowsNoLinks)
{
    // All files here belong to the namespace's root, so the users whose trash
    // may be emptied carry UID 0; carol's trash is not hers.
    Sandbox box;
    box.setPasswd("alice:x:0:0::/home/alice:/bin/bash\n"
                  "bob:x:0:0::/home/bob:/bin/bash\n"
                  "carol:x:1234:1234::/home/carol:/bin/bash\n"
                  "dave:x:0:0::/home/dave:/bin/bash\n");
    const std::string before = "mkdir -p /home/alice/.local/share/Trash/files /opt/precious /opt/other "
                               "/home/bob/.local/share /home/carol/.local/share/Trash /home/dave /opt/elsewhere/share/Trash\n"
                               "touch /home/alice/.local/share/Trash/files/old.txt /opt/precious/keep "
                               "/opt/other/keep /home/carol/.local/share/Trash/c.txt /opt/elsewhere/share/Trash/e.txt\n"
                               "ln -s /opt/other /home/alice/.local/share/Trash/link\n"
                               "ln -s /opt/precious /home/bob/.local/share/Trash\n"
                               "ln -s /opt/elsewhere /home/dave/.local\n";
    const RunResult r = box.run("emptyTrash", before, "find /home /opt | sort");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string after = r.output.substr(r.output.find("=== after"));
    EXPECT_FALSE(has(after, "/home/alice/.local/share/Trash/files")) << after;
    EXPECT_FALSE(has(after, "/home/alice/.local/share/Trash/link")) << after;
    EXPECT_TRUE(has(after, "/home/alice/.local/share/Trash\n")) << after;
    for (const char* kept : {"/opt/other/keep", "/opt/precious/keep", "/home/carol/.local/share/Trash/c.txt",
                             "/opt/elsewhere/share/Trash/e.txt"})
        EXPECT_TRUE(has(after, kept)) << kept << "\n" << after;
}

TEST(BuiltInActionScripts, DebianInstallStepsAndReboot)
{
    struct Case {
        const char* script;
        bool rebootRequired;
        Calls shutdown;
        const char* printed;
    } cases[] = {
        {"linux_deb_install_all_patches", true, {}, "-- End --"},
        {"linux_deb_install_all_patches_reboot", true, {{"-r", "+2"}}, "System will be restarted shortly. "},
        {"linux_deb_install_all_patches_reboot", false, {}, "Reboot is not required"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.bin().addRecording("apt-get", "apt-get ran\n");
        box.bin().addRecording("apt");
        box.bin().addRecording("shutdown");
        const RunResult r = box.run(c.script, c.rebootRequired ? "touch /run/reboot-required" : "",
                                    "cat /opt/CorvantaAgent/programdata/install_all_patches_result");
        EXPECT_EQ(r.exitCode, 0) << c.script << "\n" << r.output;
        EXPECT_EQ(box.bin().calls("apt-get"), (Calls{{"update"}, {"upgrade", "-y", "--with-new-pkgs"}}));
        EXPECT_EQ(box.bin().calls("apt"), (Calls{{"autoremove", "-y"}}));
        EXPECT_EQ(box.bin().calls("shutdown"), c.shutdown) << c.script;
        EXPECT_TRUE(has(r.output, c.printed)) << c.script << "\n" << r.output;
        const std::string result = r.output.substr(r.output.find("=== after"));
        EXPECT_TRUE(has(result, "apt-get ran\nSuccess\napt-get ran\nSuccess\nSuccess\n")) << result;
    }
}

TEST(BuiltInActionScripts, FailedUpdateStopsWithFailure)
{
    struct Case {
        const char* script;
        const char* failing;
        const char* resultFile;
        const char* notCalled;
    } cases[] = {
        {"linux_deb_install_all_patches_reboot", "apt-get", "install_all_patches_result", "apt"},
        {"linux_deb_install_security_patches_reboot", "unattended-upgrade", "install_security_patches_result", "shutdown"},
        {"linux_rh_install_all_patches_reboot", "yum", "install_all_patches_result", "needs-restarting"},
        {"linux_rh_install_security_patches", "yum", "install_security_patches_result", "shutdown"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.bin().addRecording(c.failing, "", 1);
        box.bin().addRecording(c.notCalled);
        box.bin().addRecording("shutdown");
        const RunResult r = box.run(c.script, "", std::string("cat /opt/CorvantaAgent/programdata/") + c.resultFile);
        EXPECT_EQ(r.exitCode, 1) << c.script << "\n" << r.output;
        EXPECT_TRUE(has(r.output, "[ERROR] Process Failed!\n=== after")) << c.script << "\n" << r.output;
        EXPECT_TRUE(has(r.output, "=== after\n[ERROR] Process Failed!\n")) << "kept in the result file\n" << r.output;
        EXPECT_FALSE(has(r.output, "-- End --")) << c.script;
        EXPECT_EQ(box.bin().calls(c.failing).size(), 1u) << c.script;
        EXPECT_TRUE(box.bin().calls(c.notCalled).empty()) << c.script;
    }
}

TEST(BuiltInActionScripts, RedHatStepsAndRebootCheck)
{
    struct Case {
        const char* script;
        Calls yum;
        int needsRestarting; // exit code; -1: not installed
        Calls shutdown;
        const char* printed;
    } cases[] = {
        {"linux_rh_install_all_patches_reboot", {{"update", "-y"}}, 1, {{"-r", "+2"}}, "System will be restarted shortly. "},
        {"linux_rh_install_security_patches_reboot", {{"--security", "update", "-y"}}, 0, {}, "Reboot is not required"},
        {"linux_rh_install_security_patches_reboot",
         {{"--security", "update", "-y"}},
         -1,
         {},
         "Unable to check if reboot is required. Please install yum-utils"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.bin().addRecording("yum");
        box.bin().addRecording("shutdown");
        if (c.needsRestarting >= 0)
            box.bin().addRecording("needs-restarting", "", c.needsRestarting);
        const RunResult r = box.run(c.script);
        EXPECT_EQ(r.exitCode, 0) << c.script << "\n" << r.output;
        EXPECT_EQ(box.bin().calls("yum"), c.yum) << c.script;
        if (c.needsRestarting >= 0)
            EXPECT_EQ(box.bin().calls("needs-restarting"), (Calls{{"-r"}})) << c.script;
        EXPECT_EQ(box.bin().calls("shutdown"), c.shutdown) << c.script;
        EXPECT_TRUE(has(r.output, c.printed)) << c.script << "\n" << r.output;
    }
}

TEST(BuiltInActionScripts, RedHatSecurityListByExitStatus)
{
    struct Case {
        int yumExit;
        int exitCode;
        const char* printed;
    } cases[] = {
        {100, 0, "Updates are available.\nSuccess\n"},
        {0, 0, "System is up to date.\nSuccess\n"},
        {1, 1, "[ERROR 1] Process Failed!\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.bin().addRecording("yum", "[{\"name\":\"x\"}]\n", c.yumExit);
        const RunResult r = box.run("linux_rh_list_security_patches", "",
                                    "cat /opt/CorvantaAgent/programdata/list_security_patches_result");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_EQ(box.bin().calls("yum"), (Calls{{"--security", "format-updates", "json"}}));
        const std::string result = r.output.substr(r.output.find("=== after"));
        EXPECT_TRUE(has(result, std::string("[{\"name\":\"x\"}]\n") + c.printed)) << result;
    }
}

TEST(BuiltInActionScripts, DebianSecurityListAsJson)
{
    const std::string apt = "case \"$1\" in list) command -p cat \"$APT_LIST\" ;; esac\n";
    struct Case {
        const char* listed;
        int entries;
    } cases[] = {
        {"Listing...\nbash/jammy-updates 5.1-6ubuntu1.1 amd64 [upgradable from: 5.1-6ubuntu1]\n", 0},
        {"Listing...\n"
         "openssl/jammy-security,jammy-updates 3.0.2-0ubuntu1.10 amd64 [upgradable from: 3.0.2-0ubuntu1.9]\n"
         "bash/jammy-updates 5.1-6ubuntu1.1 amd64 [upgradable from: 5.1-6ubuntu1]\n",
         1},
    };
    for (const auto& c : cases) {
        Sandbox box;
        const std::string listFile = box.bin().scratch() + "/apt-list";
        Corvanta::Test::writeFile(listFile, c.listed);
        box.bin().add("apt", "APT_LIST='" + listFile + "'\n" + apt);
        box.bin().addRecording("uuidgen", "8c5b2e3d-0c1f-5a7e-9d44-0b9e1a2f3c4d\n");
        const RunResult r = box.run("linux_deb_list_security_patches");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        const std::string printed = r.output.substr(0, r.output.find("=== after"));
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(printed), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << printed;
        const QJsonArray packages = doc.object().value("packages").toArray();
        ASSERT_EQ(packages.size(), c.entries) << printed;
        if (c.entries == 0) {
            EXPECT_EQ(printed, "{\"packages\":[]}\n");
            continue;
        }
        const QJsonObject expected{{"name", "openssl 3.0.2-0ubuntu1.10"},
                                   {"title", "openssl"},
                                   {"source", "jammy-security,jammy-updates"},
                                   {"arch", "amd64"},
                                   {"identifier", "8c5b2e3d-0c1f-5a7e-9d44-0b9e1a2f3c4d"},
                                   {"productIdentifier", "3.0.2-0ubuntu1.10"},
                                   {"impact", "SECURITY"},
                                   {"type", "PATCH"}};
        EXPECT_EQ(packages.at(0).toObject(), expected) << printed;
        EXPECT_EQ(box.bin().calls("uuidgen"),
                  (Calls{{"--sha1", "--namespace", "@oid", "--name", "openssl-3.0.2-0ubuntu1.10"}}));
    }
}

// A stock Debian system has no uuidgen: the identifiers are the same
// name-based UUIDs, made with sha1sum; with neither tool the listing fails
// with the reason instead of reporting patches without identifiers.
TEST(BuiltInActionScripts, DebianSecurityListWithoutUuidgen)
{
    const std::string listed =
        "Listing...\n"
        "openssl/jammy-security,jammy-updates 3.0.2-0ubuntu1.10 amd64 [upgradable from: 3.0.2-0ubuntu1.9]\n"
        "pkg/bookworm-security 1.0 all [upgradable from: 0.9]\n";
    struct Case {
        const char* name;
        bool sha1sum;
        std::vector<std::string> identifiers; // empty: the listing fails
    } cases[] = {
        // The values uuidgen --sha1 --namespace @oid prints for these names.
        {"sha1sum present", true, {"69a40807-cfa6-53df-ba8d-2fdb26541497", "a5359640-3a8c-5674-b877-3877b642d422"}},
        {"no tool to make identifiers", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        if (c.sha1sum)
            box.linkTool("sha1sum");
        const std::string listFile = box.bin().scratch() + "/apt-list";
        Corvanta::Test::writeFile(listFile, listed);
        box.bin().add("apt", "case \"$1\" in list) command -p cat '" + listFile + "' ;; esac\n");
        const RunResult r = box.run("linux_deb_list_security_patches", "",
                                    "cat /opt/CorvantaAgent/programdata/list_security_patches_result");
        const std::string printed = r.output.substr(0, r.output.find("=== after"));
        if (c.identifiers.empty()) {
            EXPECT_NE(r.exitCode, 0) << r.output;
            EXPECT_TRUE(has(printed, "neither uuidgen nor sha1sum is installed")) << r.output;
            EXPECT_FALSE(has(r.output, "\"packages\"")) << r.output;
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.output;
        const QJsonArray packages = QJsonDocument::fromJson(QByteArray::fromStdString(printed))
                                        .object().value("packages").toArray();
        ASSERT_EQ(packages.size(), static_cast<int>(c.identifiers.size())) << printed;
        for (int i = 0; i < packages.size(); ++i)
            EXPECT_EQ(packages.at(i).toObject().value("identifier").toString().toStdString(), c.identifiers[i])
                << printed;
    }
}

TEST(BuiltInActionScripts, MaintenancePacksTheDataFolder)
{
    Sandbox box;
    const std::string data = "/opt/CorvantaAgent/programdata";
    const std::string before = "mkdir -p " + data + "/logs/Trelm " + data + "/policy " + data + "/jsonoutput " + data +
                               "/jsoninput " + data + "/patch/data\n" + "touch " + data + "/logs/agent.log " + data +
                               "/logs/notes.txt " + data + "/logs/Trelm/engine.log " + data + "/policy/p.json " +
                               data + "/jsonoutput/o.json " + data + "/jsoninput/i.json " + data +
                               "/patch/data/state.db " + data + "/logs/ship.tgz\n";
    const RunResult r =
        box.run("linux_vemraMaintenance", before, "ls " + data + "/logs; tar -tzf " + data + "/logs/ship.tgz | sort");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string after = r.output.substr(r.output.find("=== after"));
    EXPECT_FALSE(has(after, "\nship\n")) << "the folder is removed after packing\n" << after;
    for (const char* packed : {"./ship/logs/agent.log", "./ship/logs/notes.txt", "./ship/logs/Trelm/engine.log",
                               "./ship/policy/p.json", "./ship/jsonoutput/o.json", "./ship/jsoninput/i.json",
                               "./ship/patching/state.db"})
        EXPECT_TRUE(has(after, std::string(packed) + "\n")) << packed << "\n" << after;
}

TEST(BuiltInActionScripts, DebianSecurityInstallRunsNonInteractive)
{
    Sandbox box;
    box.bin().add("unattended-upgrade", "echo \"frontend=$DEBIAN_FRONTEND args=$*\"\n");
    box.bin().addRecording("shutdown");
    const RunResult r = box.run("linux_deb_install_security_patches_reboot", "",
                                "cat /opt/CorvantaAgent/programdata/install_security_patches_result");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string result = r.output.substr(r.output.find("=== after"));
    EXPECT_EQ(result, "=== after\nfrontend=noninteractive args=\nSuccess\nReboot is not required\n");
    EXPECT_TRUE(box.bin().calls("shutdown").empty());
}
