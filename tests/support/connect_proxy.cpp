#include "support/connect_proxy.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Corvanta::Test {

namespace {

int listenLoopback(std::uint16_t& port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
        if (fd >= 0)
            ::close(fd);
        port = 0;
        return -1;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

void sendAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Waits until fd is readable or the stop pipe fires; false on stop.
bool waitReadable(int fd, int stopFd)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return !(fds[1].revents & POLLIN);
}

int connectLoopbackTarget(const std::string& host, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string headerValue(const std::string& request, const std::string& name)
{
    std::string lower = request;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find(key);
    if (at == std::string::npos)
        return {};
    const auto start = request.find_first_not_of(' ', at + key.size());
    const auto end = request.find("\r\n", start);
    return request.substr(start, end - start);
}

} // namespace

ConnectProxy::ConnectProxy(Mode mode) : mode_(mode)
{
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0)
        stopPipe_[0] = stopPipe_[1] = -1;
    listenFd_ = listenLoopback(port_, 16);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy()
{
    if (stopPipe_[1] >= 0)
        (void)::write(stopPipe_[1], "x", 1);
    acceptThread_.join();
    for (std::thread& t : connections_)
        t.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    for (int fd : stopPipe_)
        if (fd >= 0)
            ::close(fd);
}

void ConnectProxy::requireCredentials(const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    expectedCredentials_ = user + ":" + password;
}

std::vector<std::string> ConnectProxy::targets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

std::string ConnectProxy::lastCredentials() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCredentials_;
}

void ConnectProxy::acceptLoop()
{
    while (listenFd_ >= 0 && waitReadable(listenFd_, stopPipe_[0])) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        connections_.emplace_back([this, client] {
            serve(client);
            ::close(client);
        });
    }
}

void ConnectProxy::serve(int client)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (!waitReadable(client, stopPipe_[0]))
            return;
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    if (mode_ == Mode::Stall) {
        waitReadable(stopPipe_[0], stopPipe_[0]);
        return;
    }

    // "CONNECT host:port HTTP/1.1"
    std::string target;
    if (request.rfind("CONNECT ", 0) == 0)
        target = request.substr(8, request.find(' ', 8) - 8);
    std::string credentials;
    const std::string authorization = headerValue(request, "Proxy-Authorization");
    if (authorization.rfind("Basic ", 0) == 0)
        credentials = QByteArray::fromBase64(QByteArray::fromStdString(authorization.substr(6))).toStdString();
    std::string expected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.push_back(target);
        if (!credentials.empty())
            lastCredentials_ = credentials;
        expected = expectedCredentials_;
    }
    if (!expected.empty() && credentials != expected) {
        sendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                        "Content-Length: 0\r\n\r\n");
        // Let the client decide whether it tries again on this connection.
        if (waitReadable(client, stopPipe_[0]) && ::recv(client, buffer, sizeof(buffer), MSG_PEEK) > 0)
            serve(client);
        return;
    }

    const auto colon = target.rfind(':');
    std::string host = colon == std::string::npos ? target : target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    if (host != "127.0.0.1" && host != "localhost") {
        sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    const int upstream = refusing_.load() ? -1 : connectLoopbackTarget(host, port);
    if (upstream < 0) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");

    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 3, -1) < 0)
            continue;
        if (fds[2].revents & POLLIN)
            break;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                closed = true;
            else
                sendAll(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
        }
        if (closed)
            break;
    }
    ::close(upstream);
}

LoopbackListener::LoopbackListener() { fd_ = listenLoopback(port_, 64); }

LoopbackListener::~LoopbackListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::uint16_t closedLoopbackPort()
{
    std::uint16_t port = 0;
    const int fd = listenLoopback(port, 1);
    if (fd >= 0)
        ::close(fd);
    return port;
}

} // namespace Corvanta::Test
