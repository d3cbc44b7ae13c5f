// The live task manager end to end: the real agent in a temporary root,
// joined to the development server, answers the live procedures, publishes
// live data on its channel, ends processes the test started and drives a
// systemctl stand-in, each action reported as an activity.

#include "agent_under_test.h"
#include "devserver.h"

#include "agent-common/settings/settings.h"
#include "base/root_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QUuid>

#include <msgpack.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using Corvanta::Test::DevServer;
using Corvanta::Test::TempDir;
using Corvanta::Test::waitFor;

namespace {

// A systemctl that keeps each unit's state in files and logs its arguments.
const char* const kSystemctl = R"SH(#!/bin/sh
dir="$(dirname "$0")/../units"
mkdir -p "$dir"
echo "$*" >> "$dir/calls.log"
cmd="$1"; shift
[ "$1" = "--" ] && shift
unit="$1"
case "$cmd" in
  start|restart) echo active > "$dir/$unit.state" ;;
  stop) echo inactive > "$dir/$unit.state" ;;
  status)
    if [ "$(cat "$dir/$unit.state" 2>/dev/null)" = active ]; then
      echo "   Active: active (running) since Thu 2026-12-17 01:00:00 UTC"; exit 0
    fi
    echo "   Active: inactive (dead)"; exit 3 ;;
esac
exit 0
)SH";

// Numbers anywhere in a MessagePack value by their kind, and whether every
// map's keys come in ascending order.
void numberKinds(const msgpack::object& o, int& integers, int& floats32, int& floats64, bool& sorted)
{
    switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
    case msgpack::type::NEGATIVE_INTEGER:
        ++integers;
        break;
    case msgpack::type::FLOAT32:
        ++floats32;
        break;
    case msgpack::type::FLOAT64:
        ++floats64;
        break;
    case msgpack::type::ARRAY:
        for (std::uint32_t i = 0; i < o.via.array.size; ++i)
            numberKinds(o.via.array.ptr[i], integers, floats32, floats64, sorted);
        break;
    case msgpack::type::MAP: {
        std::string previous;
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            const std::string key = o.via.map.ptr[i].key.as<std::string>();
            if (i > 0 && !(previous < key))
                sorted = false;
            previous = key;
            numberKinds(o.via.map.ptr[i].val, integers, floats32, floats64, sorted);
        }
        break;
    }
    default:
        break;
    }
}

class LiveTaskManagerIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        DevServer& server = DevServer::instance();
        ASSERT_TRUE(server.running()) << "the development server did not start";
        root_ = new TempDir();
        agent_ = new QProcess();
        clientUid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Corvanta::Test::writeAgentSettings(*root_, server, clientUid_);
        server.control("POST", "/control/server",
                       {{"node_defaults",
                         QJsonObject{{"featureFlags", QJsonArray{"FEATURE_WRK_LTM", "FEATURE_WRK_MON"}}}}});

        root_->write("bin/systemctl", kSystemctl, 0755);
        Corvanta::Test::writeStandIns(*root_, {"service", "crontab"});
        QProcessEnvironment env = Corvanta::Test::agentEnvironment(*root_);
        env.remove("SCREENDUPLICATE");
        ASSERT_TRUE(Corvanta::Test::startAgent(*agent_, *root_, env));
        ASSERT_TRUE(waitFor([] { return !nodeId().isEmpty(); }, 30000)) << "no registration";
        // Joined, and the live task manager's procedures are registered.
        QJsonObject answer;
        ASSERT_TRUE(waitFor(
            [&] {
                answer = call(".live.continue", {}, {});
                return answer.value("result").toObject().value("args").toArray().size() == 2;
            },
            30000))
            << QJsonDocument(answer).toJson().toStdString();
    }

    static void TearDownTestSuite()
    {
        Corvanta::Test::stopAgent(*agent_, 20000);
        delete agent_;
        delete root_;
        DevServer::instance().control("POST", "/control/authorize", {{"default", true}, {"rules", QJsonArray()}});
    }

    static QString nodeId()
    {
        const int id = Corvanta::Test::nodeIdOf(DevServer::instance(), clientUid_);
        return id != 0 ? QString::number(id) : QString();
    }

    static QJsonObject call(const QString& procedure, const QJsonArray& args, const QJsonObject& kwargs,
                            const QString& authid = "a.b.c.user42", const QString& role = "backend")
    {
        QJsonObject body{{"node", nodeId().toInt()}, {"procedure", procedure}, {"role", role},
                         {"caller_authid", authid}, {"timeout", 20}, {"args", args}};
        if (!kwargs.isEmpty())
            body.insert("kwargs", kwargs);
        return DevServer::instance().control("POST", "/control/call", body).toObject();
    }
    static QJsonArray argsOf(const QJsonObject& answer)
    {
        return answer.value("result").toObject().value("args").toArray();
    }
    static void refuse(bool refused)
    {
        DevServer::instance().control("POST", "/control/authorize", {{"default", !refused}});
    }
    static std::string logs() { return Corvanta::Test::agentLog(*root_); }
    static QByteArray activities()
    {
        return QJsonDocument(DevServer::instance().control("GET", "/control/node?id=" + nodeId()).toObject())
            .toJson(QJsonDocument::Compact);
    }
    static std::string systemctlCalls() { return Corvanta::Test::readFile(root_->file("bin/../units/calls.log")); }

    static TempDir* root_;
    static QProcess* agent_;
    static QString clientUid_;
};

TempDir* LiveTaskManagerIntegration::root_ = nullptr;
QProcess* LiveTaskManagerIntegration::agent_ = nullptr;
QString LiveTaskManagerIntegration::clientUid_;

TEST_F(LiveTaskManagerIntegration, LiveViewAnswersAndPublishesOnItsChannel)
{
    refuse(true);
    EXPECT_EQ(argsOf(call(".live.enable", {}, {{"interval", 3}, {"stream", QJsonArray{"process"}}})),
              (QJsonArray{"ERROR", "not_authorized"}));
    refuse(false);

    const int since = DevServer::instance().control("GET", "/control/events").toObject().value("events").toArray().size();
    const QJsonObject enabled = call(".live.enable", {}, {{"interval", 3}, {"stream", QJsonArray{"process", "service"}}});
    const QJsonArray args = argsOf(enabled);
    ASSERT_EQ(args.size(), 2) << QJsonDocument(enabled).toJson().toStdString() << logs();
    EXPECT_EQ(args.at(0).toString(), "OK");
    const QString channel = args.at(1).toString();
    EXPECT_EQ(channel.size(), 36);
    const QJsonObject kw = enabled.value("result").toObject().value("kwargs").toObject();
    EXPECT_EQ(kw.value("data").toObject().keys(),
              (QStringList{"cpu", "disk", "memory", "network", "process", "service"}));
    EXPECT_FALSE(kw.value("data").toObject().value("process").toObject().isEmpty()) << "the monitoring data set";
    EXPECT_TRUE(kw.value("metadata").toObject().value("timestamp").toString().endsWith("Z"));

    // The answer as it travelled: its keyword map holds the whole snapshot,
    // every number a float64 and no integer.
    const QJsonArray answers =
        DevServer::instance().control("GET", "/control/answers?procedure=node." + nodeId() + ".live.enable").toObject()
            .value("answers").toArray();
    ASSERT_FALSE(answers.isEmpty());
    {
        const QByteArray frame =
            QByteArray::fromBase64(answers.last().toObject().value("frame_b64").toString().toLatin1());
        const msgpack::object_handle h = msgpack::unpack(frame.constData(), static_cast<std::size_t>(frame.size()));
        const msgpack::object f = h.get();
        ASSERT_EQ(f.type, msgpack::type::ARRAY);
        ASSERT_EQ(f.via.array.size, 5u);
        EXPECT_EQ(f.via.array.ptr[0].as<int>(), 70) << "YIELD";
        int integers = 0, floats32 = 0, floats64 = 0;
        bool sorted = true;
        numberKinds(f.via.array.ptr[4], integers, floats32, floats64, sorted);
        EXPECT_TRUE(sorted);
        EXPECT_EQ(integers, 0);
        EXPECT_EQ(floats32, 0);
        EXPECT_GT(floats64, 0);
    }
    // A process that starts now is a new entry, numbers and all, in the next
    // publication.
    QProcess newcomer;
    newcomer.start("sleep", {"20"});
    ASSERT_TRUE(newcomer.waitForStarted(5000));

    const QString topic = "node." + nodeId() + "." + channel + ".live.data";
    QJsonArray events;
    ASSERT_TRUE(waitFor(
        [&] {
            events = DevServer::instance().control("GET", "/control/events?topic=" + topic).toObject()
                         .value("events").toArray();
            return events.size() >= 2;
        },
        15000))
        << events.size() << " publications\n" << logs();
    (void)since;
    const QJsonObject first = events.at(0).toObject();
    const QJsonObject second = events.at(1).toObject();
    const double gap = second.value("time").toDouble() - first.value("time").toDouble();
    EXPECT_GT(gap, 2.0);
    EXPECT_LT(gap, 4.5);
    int publishedFloats = 0;
    for (int i = 0; i < 2; ++i) {
        const QJsonObject e = events.at(i).toObject();
        const QJsonObject message = e.value("args").toArray().at(0).toObject();
        EXPECT_EQ(message.value("metadata").toObject().value("sequence").toString(), QString::number(i + 1));
        EXPECT_TRUE(message.value("metadata").toObject().value("timeLeft").isString());
        EXPECT_EQ(message.value("data").toObject().size(), 6);

        // The frame as it travelled: no options, one map argument, keys
        // sorted, every number a float64.
        const QByteArray frame = QByteArray::fromBase64(e.value("frame_b64").toString().toLatin1());
        const msgpack::object_handle h = msgpack::unpack(frame.constData(), static_cast<std::size_t>(frame.size()));
        const msgpack::object f = h.get();
        ASSERT_EQ(f.type, msgpack::type::ARRAY);
        ASSERT_EQ(f.via.array.size, 5u);
        EXPECT_EQ(f.via.array.ptr[2].type, msgpack::type::MAP);
        EXPECT_EQ(f.via.array.ptr[2].via.map.size, 0u) << "no publish options";
        EXPECT_EQ(f.via.array.ptr[3].as<std::string>(), topic.toStdString());
        int integers = 0, floats32 = 0, floats64 = 0;
        bool sorted = true;
        numberKinds(f.via.array.ptr[4], integers, floats32, floats64, sorted);
        EXPECT_TRUE(sorted);
        EXPECT_EQ(floats32, 0);
        EXPECT_EQ(integers, 0);
        publishedFloats += floats64;
    }
    EXPECT_GT(publishedFloats, 0) << "the new process's entry";
    EXPECT_TRUE(QJsonDocument(events).toJson().contains("\"" + QByteArray::number(newcomer.processId()) + "\""))
        << "the new process is in a publication";
    newcomer.kill();
    newcomer.waitForFinished(5000);

    // Any session of the backend keeps the view alive; another role does not.
    EXPECT_EQ(argsOf(call(".live.continue", {}, {})), QJsonArray{"OK"});
    EXPECT_EQ(argsOf(call(".live.continue", {}, {}, "a.b.c.someone_else")), QJsonArray{"OK"});
    EXPECT_EQ(argsOf(call(".live.continue", {}, {}, "a.b.c.someone_else", "agent")),
              (QJsonArray{"ERROR", "not_authorized"}));
}

TEST_F(LiveTaskManagerIntegration, EndsProcessesAndDrivesServices)
{
    // A process of the test's own, refused first, then ended.
    QProcess sleeper;
    sleeper.start("sleep", {"120"});
    ASSERT_TRUE(sleeper.waitForStarted(5000));
    const auto pid = static_cast<qint64>(sleeper.processId());

    refuse(true);
    EXPECT_EQ(argsOf(call(".rmm.os.process.terminate", {pid, "sleep"}, {{"terminate_children", "no"}})),
              (QJsonArray{"ERROR", "not_authorized"}));
    EXPECT_FALSE(sleeper.waitForFinished(300)) << "a refused call leaves the process alone";
    refuse(false);

    // The name must be the process's own.
    EXPECT_EQ(argsOf(call(".rmm.os.process.terminate", {pid, "bash"}, {{"terminate_children", "no"}})),
              QJsonArray{"ERROR"});
    EXPECT_EQ(sleeper.state(), QProcess::Running);

    const QJsonObject ended = call(".rmm.os.process.terminate", {pid, "sleep"}, {{"terminate_children", "no"}});
    EXPECT_EQ(argsOf(ended), QJsonArray{"OK"}) << QJsonDocument(ended).toJson().toStdString() << logs();
    EXPECT_TRUE(sleeper.waitForFinished(5000));
    EXPECT_EQ(sleeper.exitStatus(), QProcess::CrashExit);
    const QByteArray expected = "user42 ended process, PID: " + QByteArray::number(pid) + " process name: sleep";
    EXPECT_TRUE(waitFor([&] { return activities().contains(expected); }, 20000)) << logs();
    EXPECT_TRUE(activities().contains("REMOTE_TOOLS_TERMINATE_PROCESS_SUCCESS"));

    // Services through the stand-in, after "--" and with the unit suffix.
    const QJsonObject restarted = call(".rmm.os.service.control", {"ssh", "control", "restart"}, {});
    EXPECT_EQ(argsOf(restarted), QJsonArray{"OK"}) << QJsonDocument(restarted).toJson().toStdString() << logs();
    EXPECT_NE(systemctlCalls().find("restart -- ssh.service\n"), std::string::npos) << systemctlCalls();
    EXPECT_TRUE(waitFor([&] { return activities().contains("user42 restarted service ssh"); }, 20000));

    // A program started under another name (as nginx workers or "sshd:"
    // sessions are listed) is ended by that name.
    QProcess renamed;
    renamed.start("bash", {"-c", "exec -a renamed-name sleep 120"});
    ASSERT_TRUE(renamed.waitForStarted(5000));
    const auto renamedPid = static_cast<qint64>(renamed.processId());
    ASSERT_TRUE(waitFor(
        [&] {
            return Corvanta::Test::readFile("/proc/" + std::to_string(renamedPid) + "/cmdline").rfind("renamed-name", 0) == 0;
        },
        5000));
    const QJsonObject wrong = call(".rmm.os.process.terminate", {renamedPid, "other"}, {{"terminate_children", "no"}});
    EXPECT_EQ(argsOf(wrong), QJsonArray{"ERROR"});
    EXPECT_TRUE(wrong.value("result").toObject().value("kwargs").toObject().value("reason").toString().contains(
        "renamed-name"))
        << QJsonDocument(wrong).toJson().toStdString();
    const QJsonObject endedRenamed =
        call(".rmm.os.process.terminate", {renamedPid, "renamed-name"}, {{"terminate_children", "no"}});
    EXPECT_EQ(argsOf(endedRenamed), QJsonArray{"OK"}) << QJsonDocument(endedRenamed).toJson().toStdString() << logs();
    EXPECT_TRUE(renamed.waitForFinished(5000));

    const QJsonObject own = call(".rmm.os.service.control", {"corvanta-agent", "control", "stop"}, {});
    EXPECT_EQ(argsOf(own).at(0).toString(), "ERROR") << QJsonDocument(own).toJson().toStdString();
    EXPECT_EQ(systemctlCalls().find("corvanta-agent"), std::string::npos) << systemctlCalls();
    EXPECT_EQ(agent_->state(), QProcess::Running);
}

} // namespace
