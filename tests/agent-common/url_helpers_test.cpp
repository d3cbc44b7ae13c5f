// HEAD requests against a tiny loopback server written for the test, and
// percent-decoding.

#include "agent-common/url_helpers.h"

#include "agent-common/settings/proxy_data_handler.h"
#include "support/connect_proxy.h"
#include "support/log_capture.h"
#include "support/silent_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Corvanta::Common;

namespace {

// Answers each request by its path from a fixed table, one connection at a
// time, until stopped.
class TinyHttpServer {
public:
    explicit TinyHttpServer(std::map<std::string, std::string> routes) : routes_(std::move(routes))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyHttpServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void serve()
    {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string request;
            char buf[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof(buf));
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const auto sp1 = request.find(' ');
            const auto sp2 = request.find(' ', sp1 + 1);
            const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
            auto it = routes_.find(path);
            const std::string reply = it != routes_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            ::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }

    std::map<std::string, std::string> routes_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(UrlHelpers, HeadRequestsReadNameSizeTimeAndFollowRedirects)
{
    TinyHttpServer server({
        {"/file", "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"Setup.EXE\"\r\nContent-Length: 1234\r\n"
                  "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\nConnection: close\r\n\r\n"},
        {"/params", "HTTP/1.1 200 OK\r\ncontent-disposition: attachment; filename=report.pdf; size=3\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
        {"/plain", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
        {"/redir", "HTTP/1.1 302 Found\r\nLocation: /file\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"/toftp", "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"/loop", "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    });

    auto info = getFileInfoFromUrl(server.url("/file"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->fileName, "setup.exe");
    EXPECT_EQ(info->size, 1234);
    EXPECT_EQ(info->fileTime, 1704164645);

    info = getFileInfoFromUrl(server.url("/redir"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->effectiveUrl, server.url("/file"));
    EXPECT_EQ(info->size, 1234);

    info = getFileInfoFromUrl(server.url("/params"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->fileName, "report.pdf");

    info = getFileInfoFromUrl(server.url("/plain"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->fileName, "");
    EXPECT_EQ(info->size, 0);
    EXPECT_EQ(info->fileTime, 0);

    Corvanta::Test::LogCapture log;
    EXPECT_FALSE(getFileInfoFromUrl(server.url("/toftp")).has_value()) << "redirect to another scheme followed";
    EXPECT_FALSE(getFileInfoFromUrl(server.url("/loop")).has_value()) << "endless redirects followed";
    EXPECT_FALSE(getFileInfoFromUrl("file:///etc/passwd").has_value());
    EXPECT_FALSE(getFileInfoFromUrl("http://127.0.0.1:1/x").has_value());
    EXPECT_TRUE(log.contains("Failed to get file info: "));
}

// A server gone silent after the request: the request ends at its time-out
// as a failure; asked to end by the agent's stop, it ends within about a
// second and says so, never as a failure.
TEST(UrlHelpers, ASilentServerEndsAtTheTimeOutAndTheStopWithinASecond)
{
    using Clock = std::chrono::steady_clock;
    setUrlRequestTimeoutSeconds(2);
    {
        Corvanta::Test::SilentHttpServer server;
        Corvanta::Test::LogCapture log;
        const auto began = Clock::now();
        EXPECT_FALSE(getFileInfoFromUrl(server.url("/silent")).has_value());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        EXPECT_GE(took, 1500);
        EXPECT_LT(took, 10000);
        EXPECT_TRUE(log.contains("Failed to get file info: "));
    }
    setUrlRequestTimeoutSeconds(30);
    {
        std::atomic<bool> stops{false};
        Corvanta::Test::SilentHttpServer server([&stops] { stops = true; });
        Corvanta::Test::LogCapture log;
        const auto began = Clock::now();
        EXPECT_FALSE(getFileInfoFromUrl(server.url("/held"), std::string(), [&stops] { return stops.load(); })
                         .has_value());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        EXPECT_LT(took, 5000);
        EXPECT_EQ(server.heads(), 1);
        EXPECT_TRUE(log.contains("The agent stops: the file information request for " + server.url("/held") +
                                 " is cut"));
        EXPECT_FALSE(log.contains("Failed to get file info"));
    }
    setUrlRequestTimeoutSeconds(120);
}

TEST(UrlHelpers, LoggedUrlsCarryNoCredentialsOrQuery)
{
    Corvanta::Test::LogCapture log;
    getFileInfoFromUrl("http://user:secret@127.0.0.1:1/path/f.exe?token=abc#frag");
    EXPECT_TRUE(log.contains("Getting file info from url: http://127.0.0.1:1/path/f.exe\n"));
    EXPECT_FALSE(log.contains("secret"));
    EXPECT_FALSE(log.contains("token=abc"));
    EXPECT_EQ(loggableUrl("https://a@b@host/x"), "https://host/x");
}

// The process-wide proxy handler is the URL helpers' proxy source; the
// credentials reach the proxy percent-encoded (curl decodes them again).
TEST(UrlHelpers, RequestsGoThroughTheProxyInForce)
{
    TinyHttpServer server(std::map<std::string, std::string>{
        {"/f", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"}});
    Corvanta::Test::ConnectProxy proxy;
    proxy.requireCredentials("us er", "p@ss:w%rd");
    ProxyDataHandler* handler = ProxyDataHandler::instance();
    handler->setClassicProxy(ProxyData::Classic, "127.0.0.1", proxy.port(), "us er", "p@ss:w%rd", "http", 1);

    const auto info = getFileInfoFromUrl(server.url("/f"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, 7);
    ASSERT_FALSE(proxy.targets().empty());
    EXPECT_EQ(proxy.targets().back(), server.url("").substr(7));
    EXPECT_EQ(proxy.lastCredentials(), "us er:p@ss:w%rd");

    // While bypass is on the request goes direct.
    const std::size_t before = proxy.targets().size();
    handler->setBypassProxy(true);
    EXPECT_TRUE(getFileInfoFromUrl(server.url("/f")).has_value());
    handler->setBypassProxy(false);
    handler->clearProxy(ProxyData::Classic);
    EXPECT_EQ(proxy.targets().size(), before);
}

TEST(UrlHelpers, DecodeUrl)
{
    std::string url = "http://h/a%20b%2Fc+d";
    ASSERT_TRUE(decodeUrl(url));
    EXPECT_EQ(url, "http://h/a b/c+d");
}

// A file name in a multipart header: nothing a local user can put in a name
// ends the quoted text or the header line, and decoding the %XX gives back
// the very bytes.
TEST(UrlHelpers, FormDataNamesAreEscapedAndDecodeToTheirBytes)
{
    struct Case {
        const char* name;
        std::string raw;
        std::string sent;
    };
    const Case cases[] = {
        {"plain", "report 2024.txt", "report 2024.txt"},
        {"quote, CR and LF", "a\"b\r\nContent-Type: x\r\n\r\nz.txt", "a%22b%0D%0AContent-Type: x%0D%0A%0D%0Az.txt"},
        {"a percent sign that looks escaped", "100%22.txt", "100%2522.txt"},
        {"backslash, tab, DEL", "a\\b\tc\x7f", "a%5Cb%09c%7F"},
        {"UTF-8 stays", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bytes that are no UTF-8", "a\xff\xc3(\xed\xa0\x80", "a%FF%C3(%ED%A0%80"},
        {"a sequence cut at the end", "x\xe2\x82", "x%E2%82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sent = formDataName(c.raw);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(sent.find_first_of("\"\r\n"), std::string::npos);
        std::string decoded = sent;
        ASSERT_TRUE(decodeUrl(decoded));
        EXPECT_EQ(decoded, c.raw);
    }
    EXPECT_EQ(formDataDisposition("file", "a\"b.txt"), "form-data; name=\"file\"; filename=\"a%22b.txt\"");
}

} // namespace
