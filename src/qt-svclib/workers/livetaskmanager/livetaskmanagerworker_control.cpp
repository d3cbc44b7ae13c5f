// The operator's actions: process priority, ending a process or its tree,
// and service start, stop, restart and start type. Each is authorised by the
// server for the PID or service it acts on, answered, and then reported as a
// "REMOTE_TOOLS" activity that names the user who asked.

// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker.h"

#include "agent-common/translations/localized_message.h"
#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker_p.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// The user behind the call: the fourth "."-separated field of the router's
// caller_authid, and nothing a caller could put into its own arguments.
std::string callerUserId(const vemra_wamp_invocation& invocation)
{
    const msgpack::object* authid = invocation->findDetail("caller_authid");
    if (!authid || authid->type != msgpack::type::STR)
        return {};
    const QStringList parts = QString::fromUtf8(authid->via.str.ptr, static_cast<int>(authid->via.str.size))
                                  .split(QLatin1Char('.'));
    return parts.size() >= 4 ? parts.at(3).toStdString() : std::string();
}

LocalizedMessage localized(const char* key, std::initializer_list<std::pair<const char*, std::string>> params)
{
    LocalizedMessage m;
    m.key = key;
    for (const auto& [name, value] : params)
        m.addParam(name, value);
    return m;
}

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

QString startTypeName(const std::string& value)
{
    switch (q(value).toInt()) {
    case 0:
        return QStringLiteral("Disabled");
    case 1:
        return QStringLiteral("Enabled");
    case 2:
        return QStringLiteral("Manual");
    case 3:
        return QStringLiteral("Auto");
    case 4:
        return QStringLiteral("AutoDelayed");
    default:
        return QStringLiteral("Unknown");
    }
}

} // namespace

void LiveTaskManagerWorker::handleProcessControl(vemra_wamp_invocation invocation)
{
    const auto pid = invocation->argument<std::uint32_t>(0);
    const auto action = invocation->argument<std::string>(1);
    const auto param = invocation->argument<std::string>(2);
    const auto name = invocation->argument<std::string>(3);
    const nlohmann::json request{
        {"resource", std::to_string(pid)}, {"action", action}, {"uri", "rmm.os.process.control"}};
    if (!authorize(invocation, request)) {
        invocation->result(Strings{"ERROR", "not_authorized"});
        return;
    }
    const std::string user = callerUserId(invocation);
    if (action != "set_priority")
        return; // left unanswered: the WAMP worker says it was not handled

    const std::string pidText = std::to_string(static_cast<std::int32_t>(pid));
    QString error;
    if (d->setProcessPriority(static_cast<int>(pid), q(param), q(name), error)) {
        invocation->result(Strings{"OK"});
        sendActivity(QStringLiteral("REMOTE_TOOLS_SET_PROCESS_PRIORITY_SUCESS"),
                     QStringLiteral("%1 set process priority %2 to process PID : %3 process name : %4")
                         .arg(q(user), q(param), q(pidText), q(name)),
                     localized("agent_ltm_set_process_priority_success",
                               {{"user_uid", user}, {"action_param", param}, {"proc_name", name}, {"pid", pidText}}));
    } else {
        invocation->result(Strings{"ERROR", error.toStdString()});
        sendActivity(QStringLiteral("REMOTE_TOOLS_SET_PROCESS_PRIORITY_FAILED"),
                     QStringLiteral("%1 failed to set process priority %2 to process PID: %3 process name: %4, Error %5")
                         .arg(q(user), q(param), q(pidText), q(name), error),
                     localized("agent_ltm_set_process_priority_failed",
                               {{"user_uid", user}, {"action_param", param}, {"proc_name", name}, {"pid", pidText}}));
    }
}

void LiveTaskManagerWorker::handleProcessTerminate(vemra_wamp_invocation invocation)
{
    if (invocation->argumentCount() == 0)
        throw std::string("Invalid number of arguments.  PID required");
    const auto pid = invocation->argument<std::uint32_t>(0);
    const auto name = invocation->argument<std::string>(1);
    const auto children = invocation->kwArgument<std::string>("terminate_children");
    const nlohmann::json request{
        {"resource", std::to_string(pid)}, {"uri", "rmm.os.process.terminate"}, {"action", "terminate"}};
    if (!authorize(invocation, request)) {
        invocation->result(Strings{"ERROR", "not_authorized"});
        return;
    }
    const std::string user = callerUserId(invocation);
    if (pid == 0) {
        invocation->result(Strings{"ERROR", "not_authorized"});
        return;
    }
    const bool tree = children == "yes";
    const std::string pidText = std::to_string(pid);
    QString error;
    const bool ok = tree ? d->terminateProcessTree(static_cast<std::int32_t>(pid), q(name), error)
                         : d->terminateProcess(pid, q(name), error);
    if (ok)
        invocation->result(Strings{"OK"});
    else
        invocation->result(Strings{"ERROR"},
                           std::map<std::string, std::string>{{"error_message", "Failed to terminate process"},
                                                              {"error_message_key", "TERMINATE_PROCESS_FAILED"},
                                                              {"reason", error.toStdString()}});

    const char* pidName = tree ? "ppid" : "pid";
    const LocalizedMessage message =
        localized(tree ? (ok ? "agent_ltm_terminate_process_tree_success" : "agent_ltm_terminate_process_tree_failed")
                       : (ok ? "agent_ltm_terminate_process_success" : "agent_ltm_terminate_process_failed"),
                  {{"user_uid", user}, {"proc_name", name}, {pidName, pidText}});
    QString text;
    if (tree)
        text = ok ? QStringLiteral("%1 ended process tree, parent PID: %2 process name: %3")
                  : QStringLiteral("%1 failed to end process tree, parent PID: %2 process name: %3");
    else
        text = ok ? QStringLiteral("%1 ended process, PID: %2 process name: %3")
                  : QStringLiteral("%1 failed to end process, PID: %2 process name: %3");
    const QString status = tree ? (ok ? QStringLiteral("REMOTE_TOOLS_TERMINATE_PROCESS_TREE_SUCCESS")
                                      : QStringLiteral("REMOTE_TOOLS_TERMINATE_PROCESS_TREE_FAILED"))
                                : (ok ? QStringLiteral("REMOTE_TOOLS_TERMINATE_PROCESS_SUCCESS")
                                      : QStringLiteral("REMOTE_TOOLS_TERMINATE_PROCESS_FAILED"));
    if (!ok)
        VRLOG_WARN("Ending process {} failed: {}", pid, error);
    sendActivity(status, text.arg(q(user), q(pidText), q(name)), message);
}

void LiveTaskManagerWorker::handleServiceControl(vemra_wamp_invocation invocation)
{
    if (invocation->argumentCount() < 2)
        throw std::string("Invalid number of arguments. NAME and ACTION required");
    const auto name = invocation->argument<std::string>(0);
    const auto command = invocation->argument<std::string>(1);
    const auto value = invocation->argument<std::string>(2);

    const QString typeName = startTypeName(value);
    const std::string action =
        command == "starttype" ? "set_startup_type_" + typeName.toLower().toStdString() : value;
    const nlohmann::json request{{"uri", "rmm.os.service.control"}, {"resource", name}, {"action", action}};
    if (!authorize(invocation, request)) {
        invocation->result(Strings{"ERROR", "not_authorized"});
        return;
    }
    const std::string user = callerUserId(invocation);

    struct Outcome {
        const char* success;
        const char* failure;
        const char* successKey;
        const char* failureKey;
        const char* successText;
        const char* failureText;
    };
    static const std::map<std::string, Outcome> control = {
        {"start",
         {"REMOTE_TOOLS_START_SERVICE_SUCCESS", "REMOTE_TOOLS_START_SERVICE_FAILED", "agent_ltm_start_service_success",
          "agent_ltm_start_service_failed", "%1 started service %2", "%1 failed to start service %2, Error: %3"}},
        {"stop",
         {"REMOTE_TOOLS_STOP_SERVICE_SUCCESS", "REMOTE_TOOLS_STOP_SERVICE_FAILED", "agent_ltm_stop_service_success",
          "agent_ltm_stop_service_failed", "%1 stopped service %2", "%1 failed to stop service %2, Error: %3"}},
        {"restart",
         {"REMOTE_TOOLS_RESTART_SERVICE_SUCCESS", "REMOTE_TOOLS_RESTART_SERVICE_FAILED",
          "agent_ltm_restart_service_success", "agent_ltm_restart_service_failed", "%1 restarted service %2",
          "%1 failed to restart service %2, Error: %3"}},
    };

    QString error;
    if (command == "control") {
        const auto found = control.find(value);
        if (found == control.end())
            return; // left unanswered: the WAMP worker says it was not handled
        bool ok = false;
        if (value == "start")
            ok = d->startService(q(name), error);
        else if (value == "stop")
            ok = d->stopService(q(name), error);
        else
            ok = d->restartService(q(name), error);
        const Outcome& o = found->second;
        invocation->result(ok ? Strings{"OK"} : Strings{"ERROR", error.toStdString()});
        const QString text = ok ? QString::fromLatin1(o.successText).arg(q(user), q(name))
                                : QString::fromLatin1(o.failureText).arg(q(user), q(name), error);
        sendActivity(QString::fromLatin1(ok ? o.success : o.failure), text,
                     localized(ok ? o.successKey : o.failureKey, {{"user_uid", user}, {"svc_name", name}}));
        return;
    }
    if (command != "starttype")
        return; // left unanswered: the WAMP worker says it was not handled

    const bool ok = d->changeServiceStart(q(name), error, q(value));
    invocation->result(ok ? Strings{"OK"} : Strings{"ERROR", error.toStdString()});
    const QString text = ok ? QStringLiteral("%1 changed service %2 starttype to %3").arg(q(user), q(name), typeName)
                            : QStringLiteral("%1 failed to change service %2 starttype to %3")
                                  .arg(q(user), q(name), typeName);
    sendActivity(ok ? QStringLiteral("REMOTE_TOOLS_START_TYPE_CHANGE_SUCCESS")
                    : QStringLiteral("REMOTE_TOOLS_START_TYPE_CHANGE_FAILED"),
                 text,
                 localized(ok ? "agent_ltm_change_starttype_success" : "agent_ltm_change_starttype_failed",
                           {{"user_uid", user}, {"svc_name", name}, {"starttype", typeName.toStdString()}}));
}
