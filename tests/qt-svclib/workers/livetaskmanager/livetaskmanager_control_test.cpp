// The operator's actions: what each procedure asks the server, answers and
// reports, with a stateful systemctl double; and the process operations on
// children this test started.

#include "qt-svclib/workers/wamp/fake_invocation.h"

#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker.h"
#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker_p.h"
#include "qt-svclib/workers/wamp/wamp_worker_ng.h"

#include "agent-common/translations/localized_message.h"
#include "support/fake_command_runner.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Corvanta::Test::FakeAnswer;
using Corvanta::Test::FakeCall;
using Corvanta::Test::makeInvocation;
using Corvanta::Test::WireRecorder;
using nlohmann::json;

class FakeAuthorizer : public Corvanta::WAMP::IAccessAuthorizer {
public:
    bool requestAccess(const std::string& requestJson, std::string& replyBody) override
    {
        requests.push_back(json::parse(requestJson));
        replyBody = allow ? R"({"allow": true})" : R"({"allow": false})";
        return true;
    }
    std::vector<json> requests;
    bool allow = true;
};

struct Activity {
    std::string status;
    std::string message;
    std::string key;
    std::vector<std::pair<std::string, std::string>> params;
    std::string type;
};

struct Call {
    Call(const std::string& procedure, json args, json kwargs = nullptr, const std::string& caller = "a.b.c.user42")
        : wire(std::make_shared<WireRecorder>()),
          raw(makeInvocation({{"procedure", "node.1" + procedure},
                              {"caller", 5},
                              {"caller_authid", caller},
                              {"caller_authrole", "backend"}},
                             args, kwargs, wire))
    {
    }
    vemra_wamp_invocation answer() const { return std::make_shared<Corvanta::WAMP::Invocation>(raw); }
    bool answered() const { return !wire->sent().empty(); }
    json args() const
    {
        const auto sent = wire->sent();
        return sent.empty() ? json() : sent.back().at(3);
    }
    json kwargs() const
    {
        const auto sent = wire->sent();
        return sent.empty() || sent.back().size() < 5 ? json() : sent.back().at(4);
    }
    std::shared_ptr<WireRecorder> wire;
    autobahn::wamp_invocation raw;
};

// systemctl with units in memory: start/restart make a unit active, stop
// inactive, enable/disable set its enablement; startFails makes "start"
// exit 1 and "restart" leave the unit dead.
struct FakeSystemctl {
    std::map<QString, bool> active;
    std::map<QString, QByteArray> enabled;
    bool startFails = false;
    bool stopFails = false;
    QByteArray isEnabledOverride;

    FakeAnswer operator()(const FakeCall& c)
    {
        const QString cmd = c.arguments.value(0);
        const QString unit = c.arguments.value(2);
        if (cmd == "start") {
            if (startFails)
                return FakeAnswer::exit(1, "Job for x failed.\n");
            active[unit] = true;
        } else if (cmd == "restart") {
            active[unit] = !startFails;
        } else if (cmd == "stop") {
            if (!stopFails)
                active[unit] = false;
        } else if (cmd == "status") {
            return active[unit] ? FakeAnswer::output("x\n   Active: active (running) since now\n")
                                : FakeAnswer::exit(3, "x\n   Active: inactive (dead)\n");
        } else if (cmd == "enable" || cmd == "disable") {
            enabled[unit] = cmd == "enable" ? "enabled\n" : "disabled\n";
        } else if (cmd == "is-enabled") {
            if (!isEnabledOverride.isEmpty())
                return FakeAnswer::output(isEnabledOverride);
            return FakeAnswer::output(enabled.count(unit) ? enabled[unit] : QByteArray("disabled\n"));
        }
        return FakeAnswer::output("");
    }
};

class LiveControl : public ::testing::Test {
protected:
    LiveControl()
    {
        manager = std::make_shared<BaseWorker::Manager>(nullptr);
        wamp = manager->add<WampWorkerNG>(QStringLiteral("WORKER_WAMPNG"), manager, nullptr, 0);
        authorizer = std::make_shared<FakeAuthorizer>();
        wamp->setAccessAuthorizer(authorizer);
        worker = std::make_shared<LiveTaskManagerWorker>(manager, 0);
        worker->setActivitySink([this](const QString& status, const QString& message, const LocalizedMessage& l,
                                       const QString& type) {
            activities.push_back({status.toStdString(), message.toStdString(), l.key, l.params, type.toStdString()});
        });
        fake->onProgram("systemctl", [this](const FakeCall& c) { return systemctl(c); });
    }
    ~LiveControl() override
    {
        worker.reset();
        manager->releaseWorkers();
    }

    Call service(json args, const std::string& caller = "a.b.c.user42")
    {
        Call call(".rmm.os.service.control", std::move(args), nullptr, caller);
        worker->handleServiceControl(call.answer());
        return call;
    }
    std::vector<QStringList> systemctlCalls() const
    {
        std::vector<QStringList> out;
        for (const FakeCall& c : fake->callsOf("systemctl"))
            out.push_back(c.arguments);
        return out;
    }

    Corvanta::Test::ScopedCoreApplication app;
    Corvanta::Test::ScopedFakeCommands fake;
    FakeSystemctl systemctl;
    std::shared_ptr<BaseWorker::Manager> manager;
    std::shared_ptr<WampWorkerNG> wamp;
    std::shared_ptr<FakeAuthorizer> authorizer;
    std::shared_ptr<LiveTaskManagerWorker> worker;
    std::vector<Activity> activities;
};

TEST_F(LiveControl, ServiceOutcomesAnswerAndReport)
{
    struct Case {
        const char* what;
        json args;
        std::function<void(FakeSystemctl&)> prepare;
        json answer;
        const char* status;
        const char* key;
        const char* message;
        const char* action;
    } cases[] = {
        {"start", {"sshd", "control", "start"}, nullptr, {"OK"}, "REMOTE_TOOLS_START_SERVICE_SUCCESS",
         "agent_ltm_start_service_success", "user42 started service sshd", "start"},
        {"start fails", {"sshd", "control", "start"}, [](FakeSystemctl& s) { s.startFails = true; },
         {"ERROR", ""}, "REMOTE_TOOLS_START_SERVICE_FAILED", "agent_ltm_start_service_failed",
         "user42 failed to start service sshd, Error: ", "start"},
        {"stop", {"sshd", "control", "stop"}, [](FakeSystemctl& s) { s.active["sshd.service"] = true; }, {"OK"},
         "REMOTE_TOOLS_STOP_SERVICE_SUCCESS", "agent_ltm_stop_service_success", "user42 stopped service sshd", "stop"},
        {"stop leaves it running", {"sshd", "control", "stop"},
         [](FakeSystemctl& s) {
             s.active["sshd.service"] = true;
             s.stopFails = true;
         },
         {"ERROR", ""}, "REMOTE_TOOLS_STOP_SERVICE_FAILED", "agent_ltm_stop_service_failed",
         "user42 failed to stop service sshd, Error: ", "stop"},
        {"restart", {"sshd", "control", "restart"}, nullptr, {"OK"}, "REMOTE_TOOLS_RESTART_SERVICE_SUCCESS",
         "agent_ltm_restart_service_success", "user42 restarted service sshd", "restart"},
        {"restart fails", {"sshd", "control", "restart"}, [](FakeSystemctl& s) { s.startFails = true; },
         {"ERROR", ""}, "REMOTE_TOOLS_RESTART_SERVICE_FAILED", "agent_ltm_restart_service_failed",
         "user42 failed to restart service sshd, Error: ", "restart"},
        {"enable", {"sshd", "starttype", "1"}, nullptr, {"OK"}, "REMOTE_TOOLS_START_TYPE_CHANGE_SUCCESS",
         "agent_ltm_change_starttype_success", "user42 changed service sshd starttype to Enabled",
         "set_startup_type_enabled"},
        {"auto enables", {"sshd", "starttype", "3"}, nullptr, {"OK"}, "REMOTE_TOOLS_START_TYPE_CHANGE_SUCCESS",
         "agent_ltm_change_starttype_success", "user42 changed service sshd starttype to Auto",
         "set_startup_type_auto"},
        {"delayed enables", {"sshd", "starttype", "4"}, nullptr, {"OK"}, "REMOTE_TOOLS_START_TYPE_CHANGE_SUCCESS",
         "agent_ltm_change_starttype_success", "user42 changed service sshd starttype to AutoDelayed",
         "set_startup_type_autodelayed"},
        {"manual disables", {"sshd", "starttype", "2"}, nullptr, {"OK"}, "REMOTE_TOOLS_START_TYPE_CHANGE_SUCCESS",
         "agent_ltm_change_starttype_success", "user42 changed service sshd starttype to Manual",
         "set_startup_type_manual"},
        {"masked", {"sshd", "starttype", "0"}, [](FakeSystemctl& s) { s.isEnabledOverride = "masked\n"; },
         {"ERROR", "masked\n"}, "REMOTE_TOOLS_START_TYPE_CHANGE_FAILED", "agent_ltm_change_starttype_failed",
         "user42 failed to change service sshd starttype to Disabled", "set_startup_type_disabled"},
        {"unknown type", {"sshd", "starttype", "7"}, nullptr, {"ERROR", "Unknown start type"},
         "REMOTE_TOOLS_START_TYPE_CHANGE_FAILED", "agent_ltm_change_starttype_failed",
         "user42 failed to change service sshd starttype to Unknown", "set_startup_type_unknown"},
    };
    for (const auto& c : cases) {
        systemctl = FakeSystemctl();
        if (c.prepare)
            c.prepare(systemctl);
        activities.clear();
        authorizer->requests.clear();
        const Call call = service(c.args);
        EXPECT_EQ(call.args(), c.answer) << c.what;
        ASSERT_EQ(activities.size(), 1u) << c.what;
        EXPECT_EQ(activities[0].status, c.status) << c.what;
        EXPECT_EQ(activities[0].key, c.key) << c.what;
        EXPECT_EQ(activities[0].message, c.message) << c.what;
        EXPECT_EQ(activities[0].type, "REMOTE_TOOLS") << c.what;
        EXPECT_EQ(activities[0].params.at(0), (std::pair<std::string, std::string>{"user_uid", "user42"})) << c.what;
        EXPECT_EQ(activities[0].params.at(1), (std::pair<std::string, std::string>{"svc_name", "sshd"})) << c.what;
        ASSERT_EQ(authorizer->requests.size(), 1u) << c.what;
        EXPECT_EQ(authorizer->requests[0].at("uri"), "rmm.os.service.control") << c.what;
        EXPECT_EQ(authorizer->requests[0].at("resource"), "sshd") << c.what;
        EXPECT_EQ(authorizer->requests[0].at("action"), c.action) << c.what;
        EXPECT_EQ(authorizer->requests[0].at("caller_authid"), "a.b.c.user42") << c.what;
    }
}

TEST_F(LiveControl, StartTypesChooseEnableOrDisable)
{
    const std::pair<const char*, const char*> cases[] = {
        {"0", "disable"}, {"1", "enable"}, {"2", "disable"}, {"3", "enable"}, {"4", "enable"}, {"x", "disable"}};
    for (const auto& [type, word] : cases) {
        fake->clearCalls();
        service({"cron.service", "starttype", type});
        const auto calls = systemctlCalls();
        ASSERT_EQ(calls.size(), 2u) << type;
        EXPECT_EQ(calls[0], (QStringList{word, "--", "cron.service"})) << type;
        EXPECT_EQ(calls[1], (QStringList{"is-enabled", "--", "cron.service"})) << type;
    }
    fake->clearCalls();
    service({"cron", "starttype", "7"});
    EXPECT_TRUE(systemctlCalls().empty()) << "an unknown start type changes nothing";
}

TEST_F(LiveControl, UnitNamesAreCheckedAndNeverOptions)
{
    EXPECT_EQ(LiveTaskManagerWorkerPrivate::unitName("ssh"), "ssh.service");
    EXPECT_EQ(LiveTaskManagerWorkerPrivate::unitName("getty@tty1.service"), "getty@tty1.service");
    EXPECT_EQ(LiveTaskManagerWorkerPrivate::unitName("apt-daily.timer"), "apt-daily.timer");
    EXPECT_EQ(LiveTaskManagerWorkerPrivate::unitName("dbus.socket"), "dbus.socket");
    for (const char* refused : {"-x", "--now", "a;b", "a b", "../x", "", "corvanta-agent", "corvanta-agent.service",
                                "x$(id)", "a\nb"}) {
        EXPECT_EQ(LiveTaskManagerWorkerPrivate::unitName(refused), QString()) << refused;
        fake->clearCalls();
        activities.clear();
        const Call call = service({refused, "control", "stop"});
        EXPECT_EQ(call.args(), (json{"ERROR", "Invalid service name"})) << refused;
        EXPECT_TRUE(systemctlCalls().empty()) << refused;
        ASSERT_EQ(activities.size(), 1u) << refused;
        EXPECT_EQ(activities[0].status, "REMOTE_TOOLS_STOP_SERVICE_FAILED") << refused;
    }
    // The command reaches systemctl after "--".
    fake->clearCalls();
    service({"ssh", "control", "restart"});
    EXPECT_EQ(systemctlCalls().at(0), (QStringList{"restart", "--", "ssh.service"}));
}

TEST_F(LiveControl, RefusalsUnknownCommandsAndBadArguments)
{
    authorizer->allow = false;
    Call refused = service({"sshd", "control", "start"});
    EXPECT_EQ(refused.args(), (json{"ERROR", "not_authorized"}));
    Call refusedKill(".rmm.os.process.terminate", {12345, "sleep"}, {{"terminate_children", "no"}});
    worker->handleProcessTerminate(refusedKill.answer());
    EXPECT_EQ(refusedKill.args(), (json{"ERROR", "not_authorized"}));
    EXPECT_TRUE(activities.empty());
    EXPECT_TRUE(systemctlCalls().empty());
    authorizer->allow = true;

    // Unknown commands or values are left unanswered and unreported.
    for (const json& args : {json{"sshd", "control", "reload"}, json{"sshd", "mask", "1"}}) {
        const Call call = service(args);
        EXPECT_FALSE(call.answered()) << args.dump();
    }
    Call other(".rmm.os.process.control", {123, "suspend", "", "x"});
    worker->handleProcessControl(other.answer());
    EXPECT_FALSE(other.answered());
    EXPECT_TRUE(activities.empty());

    // Argument counts and types: the handler throws before asking the server.
    authorizer->requests.clear();
    Call none(".rmm.os.process.terminate", json::array(), {{"terminate_children", "no"}});
    try {
        worker->handleProcessTerminate(none.answer());
        ADD_FAILURE() << "no throw";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "Invalid number of arguments.  PID required");
    }
    Call one(".rmm.os.service.control", {"sshd"});
    try {
        worker->handleServiceControl(one.answer());
        ADD_FAILURE() << "no throw";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "Invalid number of arguments. NAME and ACTION required");
    }
    Call two(".rmm.os.service.control", {"sshd", "control"});
    EXPECT_THROW(worker->handleServiceControl(two.answer()), std::out_of_range);
    Call noChildren(".rmm.os.process.terminate", {123, "x"});
    EXPECT_THROW(worker->handleProcessTerminate(noChildren.answer()), std::out_of_range);
    Call textPid(".rmm.os.process.control", {"123", "set_priority", "5", "x"});
    EXPECT_THROW(worker->handleProcessControl(textPid.answer()), msgpack::type_error);
    Call negativePid(".rmm.os.process.terminate", {-5, "x"}, {{"terminate_children", "no"}});
    EXPECT_THROW(worker->handleProcessTerminate(negativePid.answer()), msgpack::type_error);
    EXPECT_TRUE(authorizer->requests.empty());

    // PID 0 that the server allows: refused, nothing reported.
    Call zero(".rmm.os.process.terminate", {0, "x"}, {{"terminate_children", "yes"}});
    worker->handleProcessTerminate(zero.answer());
    EXPECT_EQ(zero.args(), (json{"ERROR", "not_authorized"}));
    EXPECT_TRUE(activities.empty());
}

TEST_F(LiveControl, UserComesFromTheRoutersAuthidOnly)
{
    // Three fields: no user, and the message starts with the blank after it.
    service({"sshd", "control", "start"}, "a.b.c");
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].message, " started service sshd");

    // A caller's own "app_user_id" and "nodeEndpoint" change neither the
    // user nor the resource.
    activities.clear();
    authorizer->requests.clear();
    Call call(".rmm.os.service.control", {"sshd", "control", "start"},
              {{"app_user_id", "mallory"}, {"nodeEndpoint", "allowed-service"}}, "a.b.c");
    worker->handleServiceControl(call.answer());
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].message, " started service sshd");
    ASSERT_EQ(authorizer->requests.size(), 1u);
    EXPECT_EQ(authorizer->requests[0].at("resource"), "sshd");
}

// ---- processes the test started --------------------------------------------------

bool gone(pid_t pid)
{
    // Gone, or a zombie nobody reaped yet.
    const std::string stat = Corvanta::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return true;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

bool waitGone(pid_t pid)
{
    for (int i = 0; i < 100 && !gone(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return gone(pid);
}

TEST_F(LiveControl, EndsAProcessByPidAndName)
{
    QProcess child;
    child.start("sleep", {"60"});
    ASSERT_TRUE(child.waitForStarted(5000));
    const auto pid = static_cast<std::uint32_t>(child.processId());

    Call wrongName(".rmm.os.process.terminate", {pid, "bash"}, {{"terminate_children", "no"}});
    worker->handleProcessTerminate(wrongName.answer());
    EXPECT_EQ(wrongName.args(), json{"ERROR"});
    EXPECT_EQ(wrongName.kwargs().value("error_message", ""), "Failed to terminate process");
    EXPECT_EQ(wrongName.kwargs().value("error_message_key", ""), "TERMINATE_PROCESS_FAILED");
    // The names the process goes by: its first argument as started here (a
    // path or not) and the kernel's.
    const std::string reason = wrongName.kwargs().value("reason", "");
    EXPECT_EQ(reason.rfind("Process name does not match: the process is ", 0), 0u) << reason;
    EXPECT_NE(reason.find("sleep"), std::string::npos) << reason;
    EXPECT_EQ(wrongName.kwargs().size(), 3u);
    EXPECT_FALSE(child.waitForFinished(200)) << "a reused PID is not hit";
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].status, "REMOTE_TOOLS_TERMINATE_PROCESS_FAILED");
    EXPECT_EQ(activities[0].message, "user42 failed to end process, PID: " + std::to_string(pid) +
                                         " process name: bash");

    // "Yes" is not "yes": the single process.
    activities.clear();
    Call call(".rmm.os.process.terminate", {pid, "sleep"}, {{"terminate_children", "Yes"}});
    worker->handleProcessTerminate(call.answer());
    EXPECT_EQ(call.args(), json{"OK"});
    EXPECT_TRUE(child.waitForFinished(5000));
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].status, "REMOTE_TOOLS_TERMINATE_PROCESS_SUCCESS");
    EXPECT_EQ(activities[0].key, "agent_ltm_terminate_process_success");
    EXPECT_EQ(activities[0].message, "user42 ended process, PID: " + std::to_string(pid) + " process name: sleep");
    EXPECT_EQ(activities[0].params, (std::vector<std::pair<std::string, std::string>>{
                                        {"user_uid", "user42"}, {"proc_name", "sleep"}, {"pid", std::to_string(pid)}}));

    // The agent itself, PID 1 and PIDs beyond the kernel's limit are refused.
    QString error;
    LiveTaskManagerWorkerPrivate& d = worker->platform();
    EXPECT_FALSE(d.terminateProcess(static_cast<std::uint32_t>(::getpid()), "test_qt_svclib", error));
    EXPECT_FALSE(d.terminateProcess(1, "init", error));
    EXPECT_FALSE(d.terminateProcess(4294967295u, "x", error));
    EXPECT_EQ(error, "Invalid process id");
}

TEST_F(LiveControl, EndsATreeChildrenFirst)
{
    Corvanta::Test::TempDir dir;
    const std::string pids = dir.file("pids");
    // sh -> sh -> two sleeps: the grandchildren write their PIDs.
    QProcess root;
    root.start("sh", {"-c", QString::fromStdString("sh -c 'sleep 60 & echo $! >> " + pids + "; sleep 60 & echo $! >> " +
                                                   pids + "; wait' & wait")});
    ASSERT_TRUE(root.waitForStarted(5000));
    std::vector<pid_t> grandchildren;
    for (int i = 0; i < 200 && grandchildren.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        grandchildren.clear();
        std::istringstream in(Corvanta::Test::readFile(pids));
        for (pid_t p; in >> p;)
            grandchildren.push_back(p);
    }
    ASSERT_EQ(grandchildren.size(), 2u);

    const auto pid = static_cast<std::uint32_t>(root.processId());
    Call call(".rmm.os.process.terminate", {pid, "sh"}, {{"terminate_children", "yes"}});
    worker->handleProcessTerminate(call.answer());
    EXPECT_EQ(call.args(), json{"OK"});
    EXPECT_TRUE(root.waitForFinished(5000));
    for (pid_t g : grandchildren)
        EXPECT_TRUE(waitGone(g)) << g;
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].status, "REMOTE_TOOLS_TERMINATE_PROCESS_TREE_SUCCESS");
    EXPECT_EQ(activities[0].message,
              "user42 ended process tree, parent PID: " + std::to_string(pid) + " process name: sh");
    EXPECT_EQ(activities[0].params.at(2), (std::pair<std::string, std::string>{"ppid", std::to_string(pid)}));

    // The walk itself: deepest first, each branch before its parent, loops safe.
    EXPECT_EQ(LiveTaskManagerWorkerPrivate::descendantsOf(10, {{10, 1}, {11, 10}, {12, 11}, {13, 10}, {14, 99}, {15, 15}}),
              (std::vector<std::int32_t>{12, 11, 13}));
}

TEST_F(LiveControl, SetsPriorityClampedAndReportsFailures)
{
    QProcess child;
    child.start("sleep", {"60"});
    ASSERT_TRUE(child.waitForStarted(5000));
    const auto pid = static_cast<int>(child.processId());
    const std::pair<const char*, int> cases[] = {{"5", 5}, {"100", 19}, {"-3", -3}, {"-99", -20}, {"abc", 0}};
    for (const auto& [text, nice] : cases) {
        activities.clear();
        Call call(".rmm.os.process.control", {pid, "set_priority", text, "sleep"});
        worker->handleProcessControl(call.answer());
        EXPECT_EQ(call.args(), json{"OK"}) << text;
        errno = 0;
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), nice) << text;
        ASSERT_EQ(activities.size(), 1u);
        EXPECT_EQ(activities[0].status, "REMOTE_TOOLS_SET_PROCESS_PRIORITY_SUCESS");
        EXPECT_EQ(activities[0].message, std::string("user42 set process priority ") + text +
                                             " to process PID : " + std::to_string(pid) + " process name : sleep");
    }
    child.kill();
    child.waitForFinished(5000);

    // A process that is gone: the system's reason.
    activities.clear();
    Call late(".rmm.os.process.control", {pid, "set_priority", "1", "sleep"});
    worker->handleProcessControl(late.answer());
    EXPECT_EQ(late.args(), (json{"ERROR", "No such process"}));
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].status, "REMOTE_TOOLS_SET_PROCESS_PRIORITY_FAILED");
    EXPECT_EQ(activities[0].message, "user42 failed to set process priority 1 to process PID: " +
                                         std::to_string(pid) + " process name: sleep, Error No such process");
    // 0 would be the agent itself.
    QString error;
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    EXPECT_FALSE(worker->platform().setProcessPriority(0, own == 19 ? "18" : "19", "test_qt_svclib", error));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);
}

// A process is known by the name the agent listed for its PID, by its first
// argument (nginx workers, "sshd:" sessions, exec -a), or by the kernel's
// short name; one listed by the agent must not have started after the list.
TEST(LiveProcessIdentity, RefusalsByNameAndStartTime)
{
    using D = LiveTaskManagerWorkerPrivate;
    const D::ProcessFacts nginx{"nginx", "nginx:", 500};
    const D::ProcessFacts renamed{"sleep", "renamed-name", 500};
    const D::ProcessFacts path{"cron", "/usr/sbin/cron", 500};
    const D::ProcessFacts longName{"a-very-long-pro", "/opt/x/a-very-long-program-name", 500};
    const D::ListedProcess listedLater{"nginx:", 900};
    const D::ListedProcess listedEarlier{"nginx:", 400};
    struct Case {
        const char* what;
        QString name;
        D::ProcessFacts facts;
        std::optional<D::ListedProcess> listed;
        bool refused;
    } cases[] = {
        {"the process list's name of a worker", "nginx:", nginx, std::nullopt, false},
        {"the kernel's name", "nginx", nginx, std::nullopt, false},
        {"a program started under another name", "renamed-name", renamed, std::nullopt, false},
        {"its program's kernel name", "sleep", renamed, std::nullopt, false},
        {"the base name of a path", "cron", path, std::nullopt, false},
        {"the whole path", "/usr/sbin/cron", path, std::nullopt, false},
        {"a name longer than the kernel keeps", "a-very-long-program-name", longName, std::nullopt, false},
        {"another name", "bash", renamed, std::nullopt, true},
        {"an empty name", "", renamed, std::nullopt, true},
        {"the listed name, listed after the start", "nginx:", nginx, listedLater, false},
        {"a name of the listed PID's process now", "nginx", nginx, listedLater, false},
        {"started after the list was read", "nginx:", nginx, listedEarlier, true},
        {"started after the list, under its own name", "nginx", nginx, listedEarlier, true},
    };
    for (const Case& c : cases) {
        const QString why = D::refusal(c.name, c.facts, c.listed);
        EXPECT_EQ(!why.isEmpty(), c.refused) << c.what << ": " << why.toStdString();
    }
    EXPECT_EQ(D::refusal("bash", renamed, std::nullopt),
              "Process name does not match: the process is renamed-name, sleep");
    EXPECT_TRUE(D::refusal("nginx", nginx, listedEarlier).contains("started after the process list was read"));
}

TEST_F(LiveControl, AProcessStartedUnderAnotherNameIsEndedByThatNameOrTheListedOne)
{
    // As nginx or postgres workers, "sshd: user" sessions or exec -a do.
    QProcess renamed;
    renamed.start("bash", {"-c", "exec -a renamed-name sleep 60"});
    ASSERT_TRUE(renamed.waitForStarted(5000));
    const auto pid = static_cast<std::int32_t>(renamed.processId());
    ASSERT_TRUE(Corvanta::Test::spinUntil(
        [&] { return Corvanta::Test::readFile("/proc/" + std::to_string(pid) + "/cmdline").rfind("renamed-name", 0) == 0; },
        3000));

    Call priority(".rmm.os.process.control", {pid, "set_priority", "3", "renamed-name"});
    worker->handleProcessControl(priority.answer());
    EXPECT_EQ(priority.args(), json{"OK"});
    Call other(".rmm.os.process.control", {pid, "set_priority", "4", "bash"});
    worker->handleProcessControl(other.answer());
    EXPECT_EQ(other.args(), (json{"ERROR", "Process name does not match: the process is renamed-name, sleep"}));
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 3);

    // The name the live view listed for the PID counts too.
    worker->platform().setDatasetSource([pid](const QString& name) {
        if (name != "linuxRunningProcess")
            return QJsonObject();
        return QJsonObject{{"items", QJsonArray{QJsonObject{{"processId", QString::number(pid)},
                                                            {"processName", "listed-as"}}}}};
    });
    ASSERT_FALSE(worker->getLiveEnableData({"process"}, 3).isEmpty());
    Call ended(".rmm.os.process.terminate", {pid, "listed-as"}, {{"terminate_children", "no"}});
    worker->handleProcessTerminate(ended.answer());
    EXPECT_EQ(ended.args(), json{"OK"}) << ended.kwargs().dump();
    EXPECT_TRUE(renamed.waitForFinished(5000));
}

} // namespace
