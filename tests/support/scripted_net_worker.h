#pragma once
// A stand-in HTTP worker ("WORKER_NETNG") that records every request and lets
// the test answer them one by one, in the test's thread. Header-only: include
// it from tests that link the service library.

#include "qt-svclib/workers/base/base_worker.h"
#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkRequest>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

namespace Corvanta::Test {

class ScriptedNetWorker : public BaseWorker, public INetWorker {
public:
    explicit ScriptedNetWorker(ManagerPtr manager) : BaseWorker(QStringLiteral("FAKNET"), std::move(manager)) {}

    struct Request {
        HttpMethod method;
        QString path;
        QByteArray payload;
        qint64 timestamp;
        QNetworkRequest request;
        NetJobCallback callback;
        QObject* receiver;
        bool answered = false;

        int retries() const { return request.attribute(NetRequestAttribute::Retries).toInt(); }
    };
    std::vector<Request> requests;
    bool accept = true;
    std::atomic<bool> loggedOn{true};

    int Iservice(const Corvanta::Common::Monitoring::Tracer&, HttpMethod method, QObject* receiver, QByteArray payload,
                 const QString& path, NetJobCallback callback, NetRequestSetup setup, qint64 timestamp,
                 NetStopCallback) override
    {
        if (!accept)
            return 0;
        QNetworkRequest request;
        if (setup)
            setup(request);
        requests.push_back({method, path, std::move(payload), timestamp, request, std::move(callback), receiver});
        return static_cast<int>(requests.size());
    }
    bool isLoggedOn() override { return loggedOn; }

    // Answers the oldest open request (of `path` when given); false when none
    // is open.
    bool answer(int status, const QByteArray& body = QByteArray(), bool success = true, const QString& path = QString())
    {
        return deliver(status, body, success, path, false);
    }
    // Ends the oldest open request (of `path` when given) as the agent's stop
    // does: not a success, cut by the stop, with what an earlier try of it
    // answered (`lastStatus`, `body`).
    bool cutByStop(int lastStatus = -1, const QByteArray& body = QByteArray(), const QString& path = QString())
    {
        return deliver(lastStatus, body, false, path, true);
    }
    // Ends the oldest open request (of `path` when given) as the HTTP worker
    // ends one whose answer is past `bound`: failed, no body, answerTooLarge.
    bool refusePastBound(qint64 bound, const QString& path = QString())
    {
        refusedBound_ = bound;
        const bool found = deliver(200, QByteArray(), false, path, false);
        refusedBound_ = 0;
        return found;
    }
    bool deliver(int status, const QByteArray& body, bool success, const QString& path, bool cut)
    {
        for (Request& r : requests) {
            if (r.answered || (!path.isEmpty() && r.path != path))
                continue;
            r.answered = true;
            auto job = std::make_shared<NetJob>(static_cast<int>(&r - requests.data()) + 1, r.method, r.receiver,
                                                QByteArray(), QDateTime(), false);
            job->success = success;
            job->httpCode = status;
            job->response = body;
            job->cutByStop = cut;
            if (refusedBound_ > 0) {
                job->answerTooLarge = true;
                job->errorFinal = true;
                job->maximumAnswerBytes = refusedBound_;
            }
            // A copy: the callback may add requests, which moves the list.
            const NetJobCallback callback = r.callback;
            if (callback)
                callback(job);
            return true;
        }
        return false;
    }
    // Answers the open requests of `path` one after another (including those
    // the answers bring) until none is open; how many were answered.
    int answerAll(const QString& path, int status = 200, const QByteArray& body = "{\"resultCode\":\"SUCCESS\"}",
                  bool success = true)
    {
        int n = 0;
        while (answer(status, body, success, path))
            ++n;
        return n;
    }
    int open() const
    {
        int n = 0;
        for (const Request& r : requests)
            n += r.answered ? 0 : 1;
        return n;
    }
    // Paths of the requests in order.
    std::vector<QString> paths() const
    {
        std::vector<QString> out;
        for (const Request& r : requests)
            out.push_back(r.path);
        return out;
    }

private:
    qint64 refusedBound_ = 0;
};

} // namespace Corvanta::Test
