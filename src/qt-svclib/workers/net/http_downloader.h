#pragma once
// Blocking HTTP access for code that knows nothing of workers or threads:
// every call hands its request to the HTTP worker ("WORKER_NETNG" of the
// worker manager) and waits, serving the calling thread's own events, until
// the worker delivers the finished job. The HTTP worker's own thread delivers
// it: no other thread's event loop has to run (the main thread's does not
// while the agent stops).
//
// A call returns early, with a failure, when the worker refuses the request
// (it is stopping, or the agent is not logged on) or when the calling thread's
// event loops are told to exit; a delivery after that is dropped. Once the
// agent's stop begins the HTTP worker ends every wait but that of a POST
// already sent at once: the call then fails as "the agent stops" (a
// download's response says agentStops), never as a missing file. A POST
// already on its way when the agent's stop cuts the wait is still waited for
// while the HTTP worker runs, at most kStopAnswerWaitMs (blocking): what it
// posted (a job's final report, say) was either taken, and the caller knows
// it, or is sent again by the next start, never both.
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
    static constexpr int kStopAnswerWaitMs = 5000;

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

    // The agent's stop has begun (or there is no agent any more).
    bool agentStops() const override;

    // A name that stays inside its directory: not empty, no "/", no "..", no NUL.
    static bool isPlainFileName(const std::string& name);

private:
    std::shared_ptr<NetWorkerNG> netWorker() const;
    // Submits through `submit` (which gets the result callback and returns
    // the job id) and waits; null when refused or when the wait was ended
    // from outside. `answerMatters`: a wait the agent's stop cut goes on
    // for the answer while `worker` runs, bounded (see the class comment).
    NetJobPtr submitAndWait(const std::shared_ptr<NetWorkerNG>& worker,
                            const std::function<int(NetJobCallback)>& submit, bool answerMatters);
    NetJobPtr simpleRequest(HttpMethod method, const std::string& url, const std::string& body);

    std::weak_ptr<Manager> manager_;
    std::atomic<int> m_lastHttpCode{0};
};
