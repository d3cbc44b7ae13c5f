// The HTTP worker once the agent's stop began: every request whose caller
// would wait for an answer nobody may act on ends at once, delivered as cut
// by the stop; a POST already on its way is still awaited; and whatever the
// worker still holds when it stops reaches its caller, cut, instead of
// leaving it waiting for good.

#include "net_fixture.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <map>

namespace {

using Corvanta::Test::NetFixture;
using Corvanta::Test::spinUntil;

class NetWorkerStopCut : public NetFixture {
protected:
    // Submits with a receiver in this thread; the delivery lands in `got`.
    int submit(const QString& name, HttpMethod method, const QString& path, bool endsWithStop = false)
    {
        return net->Iservice(
            makeTracer(__FILE__, __LINE__, "test"), method, &receiver, QByteArray("{}"), path,
            [this, name](NetJobPtr job) { got[name] = std::move(job); },
            [endsWithStop](QNetworkRequest& request) {
                request.setAttribute(NetRequestAttribute::Retries, 0);
                if (endsWithStop)
                    request.setAttribute(NetRequestAttribute::EndsWithStop, true);
            },
            -1, {});
    }
    void hold(const QString& path, const QString& method, const QString& gate)
    {
        server.script({{"path", path}, {"method", method}, {"hold", gate}, {"status", 200}, {"body_text", "answer"}});
    }

    QObject receiver;
    std::map<QString, NetJobPtr> got;
};

TEST_F(NetWorkerStopCut, EveryWaitButAPostAlreadySentEndsWithTheStop)
{
    const QString gate = "stop-cut-" + nodeId;
    storeFile("stopcut/held.bin", randomBytes(4000, 3));
    hold("/ws/agent/stop-cut/get", "GET", gate);
    hold("/files/stopcut/held.bin", "GET", gate);
    hold("/ws/agent/stop-cut/post", "POST", gate);
    hold("/ws/agent/stop-cut/question", "POST", gate);
    struct Case {
        const char* name;
        HttpMethod method;
        QString path;
        bool endsWithStop;
        bool cut; // ended by the stop, before its answer
    };
    const Case cases[] = {
        {"a GET", GET, "agent/stop-cut/get", false, true},
        {"a download", GETFILE, server.baseUrl() + "/files/stopcut/held.bin", false, true},
        {"a POST already sent", POST, "agent/stop-cut/post", false, false},
        {"a question ending with the stop", POST, "agent/stop-cut/question", true, true},
    };
    const int since = server.lastRequestId();
    for (const Case& c : cases)
        ASSERT_GT(submit(c.name, c.method, c.path, c.endsWithStop), 0) << c.name;
    for (const char* path : {"/ws/agent/stop-cut/get", "/files/stopcut/held.bin", "/ws/agent/stop-cut/post",
                             "/ws/agent/stop-cut/question"})
        ASSERT_EQ(waitForRequests(path, 1, since).size(), 1) << path;

    manager->beginStop();
    ASSERT_TRUE(spinUntil([&] { return got.size() >= 3; }, 3000)) << got.size();
    Corvanta::Test::processEventsFor(200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = got.find(c.name);
        if (!c.cut) {
            EXPECT_EQ(it, got.end()) << "a POST already sent was not awaited";
            continue;
        }
        ASSERT_NE(it, got.end()) << "still waiting once the stop began";
        EXPECT_TRUE(it->second->cutByStop);
        EXPECT_FALSE(it->second->success);
    }

    // Asked once the stop began: a GET is not sent at all.
    const int later = server.lastRequestId();
    ASSERT_GT(submit("a GET after the stop began", GET, "agent/stop-cut/late"), 0);
    ASSERT_TRUE(spinUntil([&] { return got.count("a GET after the stop began") > 0; }, 3000));
    EXPECT_TRUE(got["a GET after the stop began"]->cutByStop);
    EXPECT_TRUE(recorded("/ws/agent/stop-cut/late", later).isEmpty());

    // The POST's answer comes and is seen.
    server.control("POST", "/control/gate", QJsonObject{{"name", gate}, {"open", true}});
    ASSERT_TRUE(spinUntil([&] { return got.count("a POST already sent") > 0; }, 8000));
    EXPECT_TRUE(got["a POST already sent"]->success);
    EXPECT_FALSE(got["a POST already sent"]->cutByStop);
    EXPECT_EQ(got["a POST already sent"]->response, "answer");
}

// A POST still unanswered when the HTTP worker itself stops (the last step
// of the agent's stop) reaches its caller as cut, so no caller waits on.
TEST_F(NetWorkerStopCut, WhatTheWorkerStillHoldsAtItsStopReachesItsCaller)
{
    const QString gate = "stop-hold-" + nodeId;
    hold("/ws/agent/stop-hold/post", "POST", gate);
    const int since = server.lastRequestId();
    ASSERT_GT(submit("held", POST, "agent/stop-hold/post"), 0);
    ASSERT_EQ(waitForRequests("/ws/agent/stop-hold/post", 1, since).size(), 1);
    manager->beginStop();
    Corvanta::Test::processEventsFor(200);
    EXPECT_EQ(got.count("held"), 0u);
    manager->stopAll();
    ASSERT_TRUE(spinUntil([&] { return got.count("held") > 0; }, 3000)) << "the caller waits on";
    EXPECT_TRUE(got["held"]->cutByStop);
    EXPECT_FALSE(got["held"]->success);
    server.control("POST", "/control/gate", QJsonObject{{"name", gate}, {"open", true}});

    // The caller lets go of the job after the worker's thread has ended: its
    // reply goes with it (a deletion left to the ended thread never ran, and
    // the reply with its connection's certificates stayed for good).
    ASSERT_TRUE(spinUntil([&] { return !net->workerThread()->isRunning(); }, 5000));
    ASSERT_TRUE(got["held"]->reply);
    const QPointer<QNetworkReply> reply = got["held"]->reply.get();
    got.clear();
    Corvanta::Test::processEventsFor(100);
    EXPECT_TRUE(reply.isNull()) << "the reply of a job released after the stop is never deleted";
}

} // namespace
