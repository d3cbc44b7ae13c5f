#include "agent-common/url_helpers.h"

#include "agent-common/commonutils_text.h"
#include "agent-common/settings/proxy_data.h"
#include "logging/vr_log.h"

#include <curl/curl.h>

#include <atomic>
#include <limits>
#include <mutex>

namespace Corvanta::Common {
namespace {

std::mutex g_mutex;
std::function<UrlProxy()> g_proxy;
std::atomic<long> g_timeoutSeconds{120};

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

} // namespace

void setUrlProxyProvider(std::function<UrlProxy()> provider)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_proxy = std::move(provider);
}

UrlProxy currentUrlProxy()
{
    std::function<UrlProxy()> provider;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        provider = g_proxy;
    }
    return provider ? provider() : UrlProxy();
}

void setUrlRequestTimeoutSeconds(long seconds) { g_timeoutSeconds.store(seconds); }

std::string loggableUrl(const std::string& url)
{
    std::string out = url;
    const auto cut = out.find_first_of("?#");
    if (cut != std::string::npos)
        out.erase(cut);
    const auto scheme = out.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const auto pathStart = out.find('/', hostStart);
    const auto at = out.rfind('@', pathStart == std::string::npos ? out.size() : pathStart);
    if (at != std::string::npos && at >= hostStart)
        out.erase(hostStart, at + 1 - hostStart);
    return out;
}

std::size_t fileInfoHeaderCallback(char* bytes, std::size_t size, std::size_t count, void* data)
{
    auto* info = static_cast<UrlFileInfo*>(data);
    if (!info) {
        VRLOG_ERROR("user_data is nullptr");
        return std::numeric_limits<std::size_t>::max();
    }
    const std::size_t n = size * count;
    if (n == 0) {
        VRLOG_DEBUG("src_size is 0");
        return 0;
    }
    std::string line(bytes, n);
    const char* blanks = " \t\n\r\f\v";
    const auto first = line.find_first_not_of(blanks);
    if (first == std::string::npos)
        return n;
    line = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    const std::string lower = CommonUtils::toLowerCopy(line);
    if (lower.size() >= 19 && lower.find("content-disposition") != std::string::npos) {
        const auto pos = lower.find("filename=");
        if (pos != std::string::npos) {
            const std::size_t start = pos + 9;
            const auto end = lower.find(';', start);
            std::string value = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            info->fileName = value;
        }
    }
    return n;
}

std::optional<UrlFileInfo> getFileInfoFromUrl(const std::string& url)
{
    return getFileInfoFromUrl(url, std::string());
}

std::optional<UrlFileInfo> getFileInfoFromUrl(const std::string& url, const std::string& extraCaFile)
{
    return getFileInfoFromUrl(url, extraCaFile, std::function<bool()>());
}

namespace {
int abortWhenStopped(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* stopped = static_cast<const std::function<bool()>*>(data);
    return (*stopped)() ? 1 : 0;
}
} // namespace

std::optional<UrlFileInfo> getFileInfoFromUrl(const std::string& url, const std::string& extraCaFile,
                                              const std::function<bool()>& stopped)
{
    CURL* curl = curl_easy_init();
    if (!curl) {
        VRLOG_ERROR("Failed to initialize curl");
        return std::nullopt;
    }
    VRLOG_INFO("Getting file info from url: {}", loggableUrl(url));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // A script's URL must not turn into file://, ftp:// or anything else.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, g_timeoutSeconds.load());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (stopped) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopped);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopped);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (!extraCaFile.empty()) {
        // The extra file joins the system's store, it does not replace it.
        curl_easy_setopt(curl, CURLOPT_CAINFO, extraCaFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
    }

    const UrlProxy proxy = currentUrlProxy();
    std::string userPwd;
    if (!proxy.host.empty() && proxy.port != 0 && !proxy.bypass) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.host.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
        if (!proxy.user.empty()) {
            userPwd = urlEncode(proxy.user) + ":" + urlEncode(proxy.password);
            curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, userPwd.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        }
        if (proxy.tunnel)
            curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }

    UrlFileInfo info;
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, fileInfoHeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &info);
    curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);

    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        VRLOG_INFO("The agent stops: the file information request for {} is cut", loggableUrl(url));
        curl_easy_cleanup(curl);
        return std::nullopt;
    }
    if (rc != CURLE_OK) {
        VRLOG_ERROR("Failed to get file info: {}", curl_easy_strerror(rc));
        curl_easy_cleanup(curl);
        return std::nullopt;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length != -1)
        info.size = static_cast<std::int64_t>(length);
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        info.effectiveUrl = effective;
    curl_off_t fileTime = -1;
    if (curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &fileTime) == CURLE_OK && fileTime >= 0)
        info.fileTime = static_cast<std::int64_t>(fileTime);
    curl_easy_cleanup(curl);
    return info;
}

bool decodeUrl(std::string& url)
{
    VRLOG_DEBUG("Attempting to decoded url with curl: {}", url);
    CURL* curl = curl_easy_init();
    if (!curl) {
        VRLOG_ERROR("Failed to decod url: {}", url);
        return false;
    }
    int outLength = 0;
    char* decoded = curl_easy_unescape(curl, url.c_str(), static_cast<int>(url.size()), &outLength);
    bool ok = false;
    if (decoded) {
        url.assign(decoded, static_cast<std::size_t>(outLength));
        curl_free(decoded);
        VRLOG_DEBUG("Decoded url: {}", url);
        ok = true;
    }
    curl_easy_cleanup(curl);
    return ok;
}

namespace {

// The length of the valid UTF-8 sequence at text[at] (a character from
// U+0080 on), 0 when the bytes there are none.
std::size_t utf8SequenceAt(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(at + k) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string formDataName(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            if (const std::size_t length = utf8SequenceAt(name, i)) {
                out.append(name, i, length);
                i += length;
                continue;
            }
        }
        if (c < 0x20 || c == 0x7F || c >= 0x80 || c == '"' || c == '\\' || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

std::string formDataDisposition(const std::string& field, const std::string& fileName)
{
    return "form-data; name=\"" + formDataName(field) + "\"; filename=\"" + formDataName(fileName) + "\"";
}

} // namespace Corvanta::Common
