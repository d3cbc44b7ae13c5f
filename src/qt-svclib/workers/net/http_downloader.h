#pragma once
// Blocking HTTP access for code that knows nothing of workers or threads:
// every call hands its request to the HTTP worker ("WORKER_NETNG" of the
// worker manager) and waits, serving the calling thread's own events, until
// the worker delivers the finished job. Results are delivered through the
// application context's main-thread object, so the main thread's event loop
// must run (a call made in the main thread is served by its own wait).
//
// A call returns early, with a failure, when the worker refuses the request
// (it is stopping, or the agent is not logged on) or when the calling thread's
// event loops are told to exit; a delivery after that is dropped.
//
// DownloadFile stores the answer through a temporary file in the target
// directory that is renamed over the target, so a failed download never
// leaves a half-written target behind. Target names are plain file names;
// a missing target folder is created 0700 and the file is 0600.

#include "agent-common/interfaces/i_internet_access.h"
#include "qt-svclib/workers/net/net_job.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class BaseWorker;
class NetWorkerNG;
class QObject;
template <typename Key, typename Worker>
class WorkerManager;

class HttpDownloader : public Corvanta::Common::Interfaces::IInternetAccess {
public:
    using Manager = WorkerManager<QString, BaseWorker>;
    static constexpr unsigned DownloadRetries = 5;

    explicit HttpDownloader(std::weak_ptr<Manager> manager);
    ~HttpDownloader() override;

    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName) override;
    bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName,
                      Corvanta::Common::Interfaces::HttpResponse& response, bool flag) override;
    int ReservedQuery() override;
    bool DownloadFileAlternate(const std::string& url, const std::string& directory,
                               const std::string& fileName) override;
    bool Get(const std::string& tag, const std::string& url, std::string& response) override;
    bool Post(const std::string& tag, const std::string& url, const std::string& body,
              std::string& response) override;
    int GetLastHttpCode() override;
    int RequestWithResponse(const std::string& url, const std::string& body, std::string& response,
                            bool& success) override;

    // A name that stays inside its directory: not empty, no "/", no "..", no NUL.
    static bool isPlainFileName(const std::string& name);

private:
    std::shared_ptr<NetWorkerNG> netWorker() const;
    QObject* deliveryReceiver() const;
    // Submits through `submit` (which gets the result callback and returns
    // the job id) and waits; null when refused or when the wait was ended
    // from outside.
    NetJobPtr submitAndWait(const std::function<int(NetJobCallback)>& submit);
    NetJobPtr simpleRequest(HttpMethod method, const std::string& url, const std::string& body);

    std::weak_ptr<Manager> manager_;
    std::atomic<int> m_lastHttpCode{0};
};
