#pragma once
// A stand-in HTTP worker for a worker's own tests: it records every request
// with the retries and timestamp the worker asked for and leaves it open until
// the test answers it. Header-only: include it from tests that link the
// service library.

#include "qt-svclib/workers/net/i_net_worker.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkRequest>
#include <QString>

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace Corvanta::Test {

class ManualNet : public INetWorker {
public:
    // How the test's paths name requests: the whole path, or its start (for
    // paths the worker extends with update times or file names).
    enum class Match { WholePath, Prefix };
    explicit ManualNet(Match match = Match::WholePath) : match_(match) {}

    struct Request {
        HttpMethod method;
        QString path;
        QByteArray payload;
        int retries;
        qint64 timestamp;
        NetJobCallback callback;
        bool answered = false;
        bool secured = false; // the request-setup marked it secured
    };
    std::deque<Request> requests;
    bool loggedOn = true;

    int Iservice(const Corvanta::Common::Monitoring::Tracer&, HttpMethod method, QObject*, QByteArray payload,
                 const QString& path, NetJobCallback callback, NetRequestSetup setup, qint64 timestamp,
                 NetStopCallback) override
    {
        QNetworkRequest r;
        if (setup)
            setup(r);
        requests.push_back({method, path, payload, r.attribute(NetRequestAttribute::Retries).toInt(), timestamp,
                            std::move(callback)});
        requests.back().secured = r.attribute(NetRequestAttribute::Secured).toBool();
        return static_cast<int>(requests.size());
    }
    bool isLoggedOn() override { return loggedOn; }

    // Answers the oldest open request of `path`; false when none is open.
    // `cutByStop`: ended by the agent's stop after a try that got `status`.
    bool answer(const QString& path, const QByteArray& body, bool success = true, int status = 200,
                bool cutByStop = false)
    {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            Request& r = requests[i];
            if (r.answered || !matches(r, path))
                continue;
            r.answered = true;
            auto job = std::make_shared<NetJob>(static_cast<int>(i + 1), r.method, nullptr, r.payload, QDateTime(), false);
            job->success = success;
            job->httpCode = status;
            job->response = body;
            job->cutByStop = cutByStop;
            if (r.callback)
                r.callback(job);
            return true;
        }
        return false;
    }
    // The requests of `path`, answered or not, in order.
    std::vector<const Request*> to(const QString& path) const
    {
        std::vector<const Request*> out;
        for (const Request& r : requests)
            if (matches(r, path))
                out.push_back(&r);
        return out;
    }

private:
    bool matches(const Request& r, const QString& path) const
    {
        return match_ == Match::Prefix ? r.path.startsWith(path) : r.path == path;
    }

    Match match_;
};

} // namespace Corvanta::Test
