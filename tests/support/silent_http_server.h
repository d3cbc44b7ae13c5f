#pragma once
// A loopback HTTP server that takes one request and never answers it: a
// server gone silent after the request was sent. `arrived` runs (in the
// server's thread) once the whole request has come. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace Corvanta::Test {

class SilentHttpServer {
public:
    explicit SilentHttpServer(std::function<void()> arrived = {}) : arrived_(std::move(arrived))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            client_ = c;
            std::string request;
            char buf[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof(buf));
                if (n <= 0)
                    return;
                request.append(buf, static_cast<std::size_t>(n));
            }
            if (request.rfind("HEAD ", 0) == 0)
                ++heads_;
            if (arrived_)
                arrived_();
        });
    }
    ~SilentHttpServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        if (client_ >= 0)
            ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        if (client_ >= 0)
            ::close(client_);
        ::close(fd_);
    }
    SilentHttpServer(const SilentHttpServer&) = delete;
    SilentHttpServer& operator=(const SilentHttpServer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // HEAD requests that came whole.
    int heads() const { return heads_.load(); }

private:
    std::function<void()> arrived_;
    int fd_ = -1;
    std::atomic<int> client_{-1};
    int port_ = 0;
    std::atomic<int> heads_{0};
    std::thread thread_;
};

} // namespace Corvanta::Test
