// Live sessions of the live task manager on a manual clock: tick periods,
// keeping and ending a session, the one tick timer, the channel, the
// sequence, and what goes on the wire (MessagePack maps with sorted keys and
// every number a 64-bit float).

#include "qt-svclib/workers/wamp/fake_invocation.h"

#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker.h"
#include "qt-svclib/workers/livetaskmanager/livetaskmanagerworker_p.h"

#include "base/clock.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>

namespace {

using Corvanta::Common::ManualClock;
using Corvanta::Test::makeInvocation;
using Corvanta::Test::WireRecorder;
using nlohmann::json;
using std::chrono::seconds;

// A call as the router delivers it; an empty role is not disclosed.
json callDetails(const std::string& procedure, const std::string& caller, const std::string& role)
{
    json details{{"procedure", "node.1" + procedure}, {"caller", 5}, {"caller_authid", caller}};
    if (!role.empty())
        details["caller_authrole"] = role;
    return details;
}

struct Call {
    Call(const std::string& procedure, json args, json kwargs, const std::string& caller,
         const std::string& role = "backend")
        : wire(std::make_shared<WireRecorder>()),
          raw(makeInvocation(callDetails(procedure, caller, role), args, kwargs, wire))
    {
    }
    vemra_wamp_invocation answer() const { return std::make_shared<Corvanta::WAMP::Invocation>(raw); }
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

struct Publication {
    std::string topic;
    QByteArray packed;
    json message() const
    {
        return json::from_msgpack(reinterpret_cast<const std::uint8_t*>(packed.constData()),
                                  reinterpret_cast<const std::uint8_t*>(packed.constData()) + packed.size());
    }
};

// Every map's keys ascending, no integer and no 32-bit float anywhere.
void checkWire(const msgpack::object& o, const std::string& path, std::vector<std::string>& faults)
{
    switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
    case msgpack::type::NEGATIVE_INTEGER:
        faults.push_back(path + ": integer");
        break;
    case msgpack::type::FLOAT32:
        faults.push_back(path + ": 32-bit float");
        break;
    case msgpack::type::ARRAY:
        for (std::uint32_t i = 0; i < o.via.array.size; ++i)
            checkWire(o.via.array.ptr[i], path + "[" + std::to_string(i) + "]", faults);
        break;
    case msgpack::type::MAP: {
        std::string previous;
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            const msgpack::object& k = o.via.map.ptr[i].key;
            if (k.type != msgpack::type::STR) {
                faults.push_back(path + ": key not a text");
                continue;
            }
            const std::string key(k.via.str.ptr, k.via.str.size);
            if (i > 0 && !(previous < key))
                faults.push_back(path + ": key " + key + " after " + previous);
            previous = key;
            checkWire(o.via.map.ptr[i].val, path + "." + key, faults);
        }
        break;
    }
    default:
        break;
    }
}

std::vector<std::string> wireFaults(const QByteArray& packed)
{
    const msgpack::object_handle h = msgpack::unpack(packed.constData(), static_cast<std::size_t>(packed.size()));
    std::vector<std::string> faults;
    checkWire(h.get(), "", faults);
    return faults;
}

QJsonObject obj(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

class LiveSession : public ::testing::Test {
protected:
    LiveSession()
    {
        worker = std::make_shared<LiveTaskManagerWorker>(nullptr, 0);
        worker->setClock(clock);
        worker->setAuthorizer([this](const vemra_wamp_invocation&, const json& request) {
            authRequests.push_back(request);
            return allow;
        });
        worker->setPublisher([this](const std::string& topic, const QByteArray& packed) {
            published.push_back({topic, packed});
        });
        worker->setTimestampSource([this](const char* name) {
            watchNames.push_back(name);
            return QStringLiteral("2026-12-17T01:02:03Z");
        });
        worker->platform().setDatasetSource([this](const QString& name) {
            if (name == "linuxRunningProcess")
                return processes;
            if (name == "linuxDaemons")
                return services;
            return QJsonObject();
        });
    }

    Call enable(json kwargs, const std::string& caller = "a.b.c.user1")
    {
        Call call(".live.enable", json::array(), std::move(kwargs), caller);
        worker->handleLiveEnable(call.answer());
        return call;
    }
    Call enable(int interval, json stream, const std::string& caller = "a.b.c.user1")
    {
        return enable(json{{"interval", interval}, {"stream", std::move(stream)}}, caller);
    }
    json continueCall(const std::string& caller = "a.b.c.user1", const std::string& role = "backend")
    {
        Call call(".live.continue", json::array(), nullptr, caller, role);
        worker->handleLiveContinue(call.answer());
        return call.args();
    }
    int timersOfWorker() const
    {
        return QAbstractEventDispatcher::instance()->registeredTimers(worker.get()).size();
    }

    Corvanta::Test::ScopedCoreApplication app;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<LiveTaskManagerWorker> worker;
    bool allow = true;
    std::vector<json> authRequests;
    std::vector<Publication> published;
    std::vector<std::string> watchNames;
    QJsonObject processes = obj(R"({"items": [{"processId": "10", "processName": "init", "priority": 0},
                                              {"processId": "20", "processName": "sshd", "threadCount": "1"}]})");
    QJsonObject services = obj(R"({"items": [{"name": "ssh.service", "state": "running"}]})");
};

TEST_F(LiveSession, IntervalsBecomeTickPeriods)
{
    struct Case {
        int interval;
        int periodMs;
    } cases[] = {{1, 3000}, {0, 3000}, {-5, 3000}, {3, 3000}, {5, 5000}, {3600, 3600000},
                 // Above an hour the period is one hour, never an overflowed one.
                 {3601, 3600000}, {2147484, 3600000}, {2147483647, 3600000}};
    for (const auto& c : cases) {
        const Call call = enable(c.interval, {"process"});
        EXPECT_EQ(call.args().at(0), "OK") << c.interval;
        EXPECT_EQ(worker->tickPeriodMs(), c.periodMs) << c.interval;
        EXPECT_EQ(timersOfWorker(), 1) << c.interval;
    }
}

TEST_F(LiveSession, EnableAnswersChannelAndWholeSnapshot)
{
    const Call call = enable(3, {"process", "service"});
    ASSERT_EQ(call.args().size(), 2u) << call.args().dump();
    EXPECT_EQ(call.args().at(0), "OK");
    const std::string channel = call.args().at(1);
    EXPECT_EQ(channel, worker->channel().toStdString());
    EXPECT_EQ(channel.size(), 36u);
    EXPECT_EQ(QString::fromStdString(channel), QString::fromStdString(channel).toLower());
    EXPECT_EQ(authRequests, (std::vector<json>{{{"uri", "rmm.os.process.live"}}}));

    const json kw = call.kwargs();
    EXPECT_EQ(kw.at("metadata"), (json{{"timestamp", "2026-12-17T01:02:03Z"}}));
    const json data = kw.at("data");
    EXPECT_EQ(data.size(), 6u) << data.dump();
    EXPECT_EQ(data.at("network"), json::object());
    EXPECT_EQ(data.at("disk"), json::object());
    EXPECT_EQ(data.at("cpu").at("systemPct"), 0.0);
    EXPECT_EQ(data.at("memory").at("total"), 0.0);
    EXPECT_EQ(data.at("process").at("20").at("threads"), 1.0);
    EXPECT_EQ(data.at("process").at("20").at("pid"), 20.0);
    EXPECT_EQ(data.at("process").at("20").at("priority"), "0");
    EXPECT_EQ(data.at("service").at("ssh.service").at("status"), "running");
    EXPECT_EQ(watchNames, std::vector<std::string>{"LiveTaskManager:getLiveEnableData"});
    EXPECT_TRUE(worker->isLive());
    EXPECT_EQ(worker->sections(), 48);

    // What the worker hands over: sorted keys, every number a 64-bit float
    // (also the whole ones, which a generic packer would make integers).
    const QByteArray packed = worker->getLiveEnableData({"process", "service", "cpu", "memory"}, 3);
    EXPECT_EQ(wireFaults(packed), std::vector<std::string>{});
    EXPECT_EQ(static_cast<unsigned char>(packed.at(packed.indexOf("threads") + 7)), 0xcbu);
}

TEST_F(LiveSession, TicksPublishChangesOnTheChannel)
{
    const std::string channel = enable(3, {"process", "service"}).args().at(1);
    // Nothing changed since the enable reply: empty sections.
    clock->advance(seconds(3));
    worker->tick();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, channel + ".live.data");
    json m = published[0].message();
    EXPECT_EQ(m.at("metadata"),
              (json{{"sequence", "1"}, {"timeLeft", "117"}, {"timestamp", "2026-12-17T01:02:03Z"}}));
    EXPECT_EQ(m.at("data"), (json{{"cpu", json::object()},
                                  {"memory", json::object()},
                                  {"network", json::object()},
                                  {"disk", json::object()},
                                  {"process", json::object()},
                                  {"service", json::object()}}));
    EXPECT_EQ(watchNames.back(), "LiveTaskManager:timerEvent");

    // sshd ends, a new process starts, init's share changes.
    processes = obj(R"({"items": [{"processId": "10", "processName": "init", "percentProcessorTime": "2.5"},
                                  {"processId": "30", "processName": "cron", "workingSetSize": "1024"}]})");
    clock->advance(seconds(3));
    worker->tick();
    ASSERT_EQ(published.size(), 2u);
    m = published[1].message();
    EXPECT_EQ(m.at("metadata").at("sequence"), "2");
    EXPECT_EQ(m.at("data").at("process").at("10"), (json{{"cpuPct", 2.5}}));
    EXPECT_EQ(m.at("data").at("process").at("20"), (json{{"status", "terminated"}}));
    EXPECT_EQ(m.at("data").at("process").at("30").size(), 14u);
    EXPECT_EQ(m.at("data").at("service"), json::object());
    EXPECT_EQ(wireFaults(published[1].packed), std::vector<std::string>{});

    clock->advance(seconds(3));
    worker->tick();
    EXPECT_EQ(published[2].message().at("data").at("process"), json::object()) << "terminated goes out once";
}

TEST_F(LiveSession, ContinueKeepsTheSessionAndSilenceEndsIt)
{
    enable(10, {"process"});
    clock->advance(seconds(100));
    worker->tick();
    EXPECT_EQ(continueCall(), json::array({"OK"}));
    clock->advance(seconds(110));
    worker->tick();
    EXPECT_TRUE(worker->isLive()) << "the continue restarted the 120 s";
    EXPECT_EQ(published.back().message().at("metadata").at("timeLeft"), "10");

    // 125 s after the last continue: the last message, then the end.
    clock->advance(seconds(15));
    worker->tick();
    EXPECT_EQ(published.back().message().at("metadata").at("timeLeft"), "-5");
    EXPECT_FALSE(worker->isLive());
    EXPECT_TRUE(worker->channel().isEmpty());
    EXPECT_EQ(worker->tickPeriodMs(), 3600000);
    EXPECT_NE(worker->tickTimerId(), 0);
    EXPECT_EQ(timersOfWorker(), 1);

    const std::size_t count = published.size();
    EXPECT_EQ(continueCall(), json::array({"DISABLED", "failed_live_continue"}));
    worker->tick();
    EXPECT_EQ(published.size(), count) << "an ended session publishes nothing";

    // The next session gets a new channel.
    const Call again = enable(3, {"process"});
    EXPECT_EQ(again.args().at(0), "OK");
    EXPECT_FALSE(worker->channel().isEmpty());
}

TEST_F(LiveSession, TheBackendKeepsTheSessionFromAnyOfItsSessionsAndNoOtherRoleDoes)
{
    enable(3, {"process"}, "a.b.c.owner");
    // Not the backend: refused, and the session is not renewed.
    for (const char* role : {"agent", "msp_agent", "Backend", ""}) {
        clock->advance(seconds(10));
        EXPECT_EQ(continueCall("a.b.c.owner", role), json::array({"ERROR", "not_authorized"})) << role;
    }
    clock->advance(seconds(80));
    worker->tick();
    EXPECT_FALSE(worker->isLive()) << "a refused keep-alive renewed nothing";

    // Another session of the backend keeps the owner's live view going.
    enable(3, {"process"}, "a.b.c.owner");
    clock->advance(seconds(100));
    EXPECT_EQ(continueCall("a.b.c.other"), json::array({"OK"}));
    clock->advance(seconds(100));
    worker->tick();
    EXPECT_TRUE(worker->isLive());
}

TEST_F(LiveSession, SecondEnableKeepsChannelAndTheSingleTimer)
{
    const std::string channel = enable(3, {"process"}).args().at(1);
    EXPECT_EQ(timersOfWorker(), 1);
    clock->advance(seconds(3));
    worker->tick();
    const Call second = enable(7, {"service"});
    EXPECT_EQ(second.args().at(1), channel);
    EXPECT_EQ(worker->tickPeriodMs(), 7000);
    EXPECT_EQ(worker->sections(), 32);
    EXPECT_EQ(timersOfWorker(), 1);
    clock->advance(seconds(7));
    processes = QJsonObject();
    worker->tick();
    const json m = published.back().message();
    EXPECT_EQ(m.at("metadata").at("sequence"), "2") << "the sequence goes on counting";
    EXPECT_EQ(m.at("data").at("process"), json::object()) << "process is no longer asked for";
}

TEST_F(LiveSession, SectionListsThatAskForNothingStillPublishSixEmptySections)
{
    for (const json& stream : {json::array(), json::array({"Process", "bogus", ""})}) {
        enable(3, stream);
        EXPECT_TRUE(worker->isLive());
        EXPECT_EQ(worker->sections(), 0);
        worker->tick();
        const json data = published.back().message().at("data");
        EXPECT_EQ(data.size(), 6u);
        for (const auto& [name, section] : data.items())
            EXPECT_EQ(section, json::object()) << name;
    }
    enable(3, {"process", "process"});
    EXPECT_EQ(worker->sections(), 16);
}

TEST_F(LiveSession, SequenceStartsAgainAfterStop)
{
    enable(3, {"process"});
    worker->tick();
    worker->tick();
    EXPECT_EQ(published.back().message().at("metadata").at("sequence"), "2");
    worker->stop();
    EXPECT_FALSE(worker->isLive());
    worker->tick();
    EXPECT_EQ(published.size(), 2u);
    enable(3, {"process"});
    worker->tick();
    EXPECT_EQ(published.back().message().at("metadata").at("sequence"), "1");
}

TEST_F(LiveSession, RefusedOrMalformedEnableChangesNothing)
{
    allow = false;
    const Call refused = enable(3, {"process"});
    EXPECT_EQ(refused.args(), json::array({"ERROR", "not_authorized"}));
    EXPECT_FALSE(worker->isLive());
    EXPECT_TRUE(worker->channel().isEmpty());
    EXPECT_EQ(timersOfWorker(), 0);

    allow = true;
    const json malformed[] = {
        json{{"stream", {"process"}}},                   // no interval
        json{{"interval", 3}},                           // no stream
        json{{"interval", "3"}, {"stream", {"process"}}}, // interval not a number
        json{{"interval", 3.5}, {"stream", {"process"}}}, // nor a float
        json{{"interval", 3}, {"stream", "process"}},     // stream not a list
    };
    for (const json& kw : malformed) {
        Call call(".live.enable", json::array(), kw, "a.b.c.user1");
        EXPECT_ANY_THROW(worker->handleLiveEnable(call.answer())) << kw.dump();
        EXPECT_FALSE(worker->isLive()) << kw.dump();
    }
}

} // namespace
