#pragma once
// The WAMP worker's questions to the server (may this caller do this? where
// is the router now?), carried by the HTTP worker. Each call blocks its
// caller until the HTTP job has ended; meanwhile the calling thread keeps
// serving its own events, so a handler running in a worker's thread does not
// stall that worker.

#include "qt-svclib/workers/wamp/i_access_authorizer.h"

#include <QString>

#include <memory>

class BaseWorker;
template <typename Key, typename Worker>
class WorkerManager;
class QByteArray;

namespace Corvanta::WAMP {

class WampNetLink final : public IAccessAuthorizer, public IServerInfoSource {
public:
    using Manager = WorkerManager<QString, BaseWorker>;

    // The HTTP worker is looked up in the manager under "WORKER_NETNG" for
    // every request.
    explicit WampNetLink(std::weak_ptr<Manager> manager);

    // POST "/ws/agent/access/authorize", 10 retries.
    bool requestAccess(const std::string& requestJson, std::string& replyBody) override;
    // GET "/ws/agent/server-info", 5 retries.
    bool fetchServerInfo(std::string& replyBody) override;

private:
    // False once the agent's stop began, whatever the answer: nothing is
    // acted on after the stop cut the wait (`endsWithStop`: a POST that the
    // stop ends at once instead of awaiting it).
    bool exchange(int method, const QString& path, const QByteArray& body, int retries, std::string& replyBody,
                  bool endsWithStop);

    std::weak_ptr<Manager> m_manager;
};

} // namespace Corvanta::WAMP
