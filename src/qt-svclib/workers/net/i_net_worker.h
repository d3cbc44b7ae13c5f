#pragma once
// What other workers see of the HTTP worker: the one entry for requests to the
// server's API and the logged-on test.

#include "qt-svclib/workers/net/net_job.h"

#include <QByteArray>
#include <QString>

class QObject;

namespace Corvanta::Common::Monitoring {
class Tracer;
}

class INetWorker {
public:
    virtual ~INetWorker() = default;

    // Queues one request into the HTTP worker's thread and returns its job id
    // (1 or more), or 0 when the request was refused (the worker is stopping,
    // or the agent is not logged on and the URL names the server).
    //
    //  - path: "agent/x", "/ws/agent/x" (the base path "/ws/" is put in front
    //    when missing and replaced by the agent's "BasePath" when set), or an
    //    absolute "http://" / "https://" URL used as it is;
    //  - receiver: the object in whose thread `callback` runs, later, queued;
    //    no receiver (or one destroyed before delivery) means no callback;
    //  - setup: called with the request before it is sent (headers and the
    //    NetRequestAttribute values);
    //  - timestamp: when 0 or more, "/" and its value are appended to the path
    //    (a value more than 30 days away from now is replaced by now);
    //  - stop: called with (true, "Wrong agent params: BaseUrl is empty") when
    //    no server host is configured.
    virtual int Iservice(const Corvanta::Common::Monitoring::Tracer& tracer, HttpMethod method, QObject* receiver,
                         QByteArray payload, const QString& path, NetJobCallback callback, NetRequestSetup setup,
                         qint64 timestamp, NetStopCallback stop) = 0;
    // True while the worker holds a session key.
    virtual bool isLoggedOn() = 0;
};
