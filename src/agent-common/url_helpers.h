#pragma once
// URL helpers for files that scripts and automation actions name (not for the
// agent's own server): a HEAD request for a file's name, size and time, and
// percent-decoding.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Corvanta::Common {

struct UrlFileInfo {
    std::string effectiveUrl;
    std::string fileName;
    std::int64_t size = 0;
    std::int64_t fileTime = 0;
};

// The proxy in force for outside requests; filled by the proxy handler.
struct UrlProxy {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    bool tunnel = false;
    bool bypass = false; // the process-wide bypass is on
};
void setUrlProxyProvider(std::function<UrlProxy()> provider);
// The proxy the installed provider reports (none while no provider is set).
UrlProxy currentUrlProxy();

// Only http and https, also on redirects (at most 10); bounded in time.
std::optional<UrlFileInfo> getFileInfoFromUrl(const std::string& url);
// As above, also trusting the certificates of extraCaFile (PEM) besides the
// system's; an empty text changes nothing.
std::optional<UrlFileInfo> getFileInfoFromUrl(const std::string& url, const std::string& extraCaFile);
// As above; `stopped`, asked about once a second and more often while data
// moves, ends the request at once when it answers true (the agent stops).
std::optional<UrlFileInfo> getFileInfoFromUrl(const std::string& url, const std::string& extraCaFile,
                                              const std::function<bool()>& stopped);
bool decodeUrl(std::string& url);
std::size_t fileInfoHeaderCallback(char* bytes, std::size_t size, std::size_t count, void* info);

// The URL as it may be logged: no user information, no query, no fragment.
std::string loggableUrl(const std::string& url);

// The Content-Disposition value of a file part of a multipart/form-data body:
// form-data; name="<field>"; filename="<name>", each given as the bytes of the
// name. Valid UTF-8 stays as it is; a double quote, a backslash, a percent
// sign, every control character (CR and LF among them) and every byte that
// is no part of valid UTF-8 are written %XX, as form encoding does for the
// quote, CR and LF. No name can end the quoted text or the header line, and
// percent-decoding the value gives back the exact bytes.
std::string formDataDisposition(const std::string& field, const std::string& fileName);
// One such name alone (what goes between the quotes).
std::string formDataName(const std::string& name);

// Overall limit of one request (default 120 s); tests shorten it.
void setUrlRequestTimeoutSeconds(long seconds);

} // namespace Corvanta::Common
