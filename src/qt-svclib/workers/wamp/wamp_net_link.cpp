// The log header goes first: it declares a function named like Qt's `emit` keyword.
#include "logging/vr_log.h"

#include "qt-svclib/workers/wamp/wamp_net_link.h"

#include "agent-common/worker_keys.h"
#include "logging/tracer.h"
#include "qt-svclib/workers/base/worker_manager.h"
#include "qt-svclib/workers/net/net_worker_ng.h"

#include <QEventLoop>
#include <QNetworkRequest>
#include <QObject>

#include <mutex>

namespace Corvanta::WAMP {

WampNetLink::WampNetLink(std::weak_ptr<Manager> manager) : m_manager(std::move(manager)) {}

bool WampNetLink::requestAccess(const std::string& requestJson, std::string& replyBody)
{
    // Nothing is done on an answer that comes once the agent stops: the
    // question ends with the stop rather than being awaited as a post.
    return exchange(POST, QStringLiteral("/ws/agent/access/authorize"), QByteArray::fromStdString(requestJson), 10,
                    replyBody, true);
}

bool WampNetLink::fetchServerInfo(std::string& replyBody)
{
    return exchange(GET, QStringLiteral("/ws/agent/server-info"), QByteArray(), 5, replyBody, false);
}

bool WampNetLink::exchange(int method, const QString& path, const QByteArray& body, int retries,
                           std::string& replyBody, bool endsWithStop)
{
    const auto manager = m_manager.lock();
    const auto net = manager ? manager->get<NetWorkerNG>(QString::fromLatin1(Common::WORKER_NETNG)) : nullptr;
    if (!net)
        return false;

    struct WaitState {
        std::mutex mutex;
        bool done = false;
        QEventLoop* loop = nullptr;
        NetJobPtr job;
    };
    auto state = std::make_shared<WaitState>();
    // The answer is delivered into this thread, where the wait below serves it.
    QObject receiver;
    const int id = net->Iservice(
        makeTracer(__FILE__, __LINE__, "Iservice"), static_cast<HttpMethod>(method), &receiver, body, path,
        [state](NetJobPtr job) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->job = std::move(job);
            state->done = true;
            if (QEventLoop* loop = state->loop)
                QMetaObject::invokeMethod(loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
        },
        [retries, endsWithStop](QNetworkRequest& request) {
            request.setAttribute(NetRequestAttribute::Retries, retries);
            if (endsWithStop)
                request.setAttribute(NetRequestAttribute::EndsWithStop, true);
        },
        -1, {});
    if (id <= 0)
        return false;

    QEventLoop loop;
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->done) {
            state->loop = &loop;
            wait = true;
        }
    }
    // A result that came before the loop started is not waited for again.
    if (wait)
        loop.exec();

    std::lock_guard<std::mutex> lock(state->mutex);
    state->loop = nullptr;
    if (!state->job)
        return false;
    if (state->job->cutByStop || manager->stopBegun()) {
        // Whatever came, the caller does nothing on it once the stop began.
        VRLOG_INFO("The agent stops: the answer of {} is not waited for or acted on", path);
        return false;
    }
    if (!state->job->success) {
        VRLOG_DEBUG(" ERROR LAMBDA jobID#{} {}", state->job->id, path);
        return false;
    }
    replyBody.assign(state->job->response.constData(), static_cast<std::size_t>(state->job->response.size()));
    return true;
}

} // namespace Corvanta::WAMP
