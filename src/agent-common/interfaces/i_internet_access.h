#pragma once
// Blocking access to the management server for components of the common
// library that must not know about workers or threads. The agent's HTTP
// downloader implements it by carrying each request through the HTTP worker
// and waiting for the finished job; tests implement it with scripted answers.
//
// All texts are byte strings. A "url" is an absolute URL or a path on the
// server's API, completed by the HTTP worker.

#include <map>
#include <string>

namespace Corvanta::Common::Interfaces {

// The answer record of a file download.
struct HttpResponse {
    int httpCode = -1;                             // -1: no HTTP answer (yet)
    std::map<std::string, std::string> headers;    // one value per header name
    std::string storeError;                        // why what came could not be written to its file
    // The agent stops: the download did not complete and no try made now
    // would (the caller neither retries nor takes it for a missing file).
    bool agentStops = false;
};

class IInternetAccess {
public:
    // Downloads url into directory + "/" + fileName; true when the file was stored.
    virtual bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName) = 0;
    // As above, also filling response with the status code and headers. A 304
    // answer leaves the file untouched and still counts as success.
    virtual bool DownloadFile(const std::string& url, const std::string& directory, const std::string& fileName,
                              HttpResponse& response, bool flag) = 0;
    virtual int ReservedQuery() = 0;
    virtual bool DownloadFileAlternate(const std::string& url, const std::string& directory,
                                       const std::string& fileName) = 0;
    // GET of url; on success the body replaces response and the result is true.
    // The tag names the caller's purpose (it forms the distress code of an
    // authorisation failure).
    virtual bool Get(const std::string& tag, const std::string& url, std::string& response) = 0;
    // POST of body to url; like Get otherwise.
    virtual bool Post(const std::string& tag, const std::string& url, const std::string& body,
                      std::string& response) = 0;
    // HTTP status of the last finished Get or Post of this object.
    virtual int GetLastHttpCode() = 0;
    virtual ~IInternetAccess() = default;
    // GET (empty body) or POST with the full answer: fills response and success,
    // returns the HTTP status (-1 without an HTTP answer, 0 when nothing came).
    virtual int RequestWithResponse(const std::string& url, const std::string& body, std::string& response,
                                    bool& success) = 0;
    // True once the agent's stop has begun: the waits of this access end
    // then, and so must any other request its caller makes on the same
    // errand (a HEAD request for a file's name, say). Thread-safe.
    virtual bool agentStops() const { return false; }
};

} // namespace Corvanta::Common::Interfaces
